"""What the README says of taking nodes out of a list, slices, `__init__`
again on a child, a spec's own transform at a container's root, building a
Dict spec, and an interrupt during a give-back: each as stated there."""
import copy

import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List
from vorn.symbolic import MISSING_VALUE, SharedHoldError
from vorn_core import _native as n

TAKE_OUT = {
    "pop": lambda lst, node: lst.pop(0),
    "remove": lambda lst, node: lst.remove(node) or node,
    "del": lambda lst, node: lst.__delitem__(0) or node,
    "clear": lambda lst, node: lst.clear() or node,
}
MOVES = {
    "freed first": lambda node: (node.topo_setparent(None), node)[1],
    "a copy": copy.deepcopy,
}


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("take", TAKE_OUT)
def test_a_node_taken_out_of_a_list_keeps_it_as_parent_and_moves_as_the_readme_says(take, move):
    node = h.Dict(a=1)
    lst, other = List([node, 2]), List([0])
    out = TAKE_OUT[take](lst, node)
    assert out is node and node._topo_parent is lst and node._topo_path == KeyPath.parse("[0]")
    with pytest.raises(SharedHoldError, match="it is already held by another parent"):
        other.append(node)
    moved = MOVES[move](node)
    other.append(moved)
    assert moved._topo_parent is other and moved._topo_path == KeyPath.parse("[1]") and h.plain(other) == [0, {"a": 1}]


def test_a_slice_assignment_fills_with_the_missing_value_and_a_slice_deletion_is_refused():
    lst = List([1, 2, 3])
    lst[0:2] = []
    assert h.plain(lst) == [MISSING_VALUE, MISSING_VALUE, 3]
    lst = List([1, 2, 3])
    lst[0:2] = [9]
    assert h.plain(lst) == [9, MISSING_VALUE, 3]
    with pytest.raises(TypeError):
        del lst[0:2]
    assert h.plain(lst) == [9, MISSING_VALUE, 3]


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_init_again_on_a_child_makes_it_a_root_its_parent_still_holds(kind):
    parent = h.Dict(c=h.Dict(a=1) if kind == "dict" else List([1]))
    child = dict.__getitem__(parent, "c")
    child.__init__({"b": 2} if kind == "dict" else [2])
    assert child._topo_parent is None and child._topo_path == KeyPath()
    assert dict.__getitem__(parent, "c") is child


def test_a_spec_s_own_transform_at_a_container_s_root_keeps_the_entries_and_validates_its_result():
    seen = []
    field = n.Field("a", n.Int())
    field.set_validator(seen.append)
    spec = n.Dict(n.Schema([field]), transform=lambda d: {"a": 100})
    d = h.Dict({"a": 1}, value_spec=spec)
    assert h.plain(d) == {"a": 1} and sorted(seen) == [1, 100]
    lseen = []
    lspec = n.List(n.Int(), transform=lambda v: [100])
    lspec.element.set_validator(lseen.append)
    lst = List([1], value_spec=lspec)
    assert h.plain(lst) == [1] and sorted(lseen) == [1, 100]


def test_building_a_dict_spec_runs_the_defaults_validators_and_transforms():
    seen = []
    inner = n.Dict(n.Schema([n.Field("x", n.Int()), n.Field("y", n.Int(default=1))]),
                   transform=lambda v: seen.append(("transform", dict(v))) or v)
    sub = n.Field("sub", inner)
    sub.set_validator(lambda v: seen.append(("sub", dict(v))))
    number = n.Field("i", n.Int(default=3))
    number.set_validator(lambda v: seen.append(("i", v)))
    required = n.Field("r", n.Int())
    required.set_validator(lambda v: seen.append(("r", v)))
    n.Dict(n.Schema([sub, number, required]))
    placeholder = {"x": MISSING_VALUE, "y": 1}
    assert seen == [("transform", placeholder), ("sub", placeholder), ("i", 3)]


class InterruptedHook(h.Node):
    """Its second `topo_setparent` (the give-back's) raises KeyboardInterrupt."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is None:
            raise KeyboardInterrupt


def test_an_interrupt_during_a_give_back_is_reported_and_leaves_the_node_where_it_was():
    spec = n.List(n.Any())
    spec.element.set_validator(lambda v: (_ for _ in ()).throw(ValueError("bad")) if v == "bad" else None)
    node = InterruptedHook()
    with pytest.raises(KeyboardInterrupt):
        List([node, "bad"], value_spec=spec)
    # As after an allocation failure there: whole, at its place in the list
    # the failed construct built.
    assert isinstance(node._topo_parent, List) and node._topo_path == KeyPath.parse("[0]")
