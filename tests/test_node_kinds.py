"""The node state every kind of symbolic node shares, one table over the
kinds (dict, list, object, record): the native properties and the gated
reads, re-pathing and its gates, parents, blank nodes, sealing, origins and
their stack top, and the collector (cycles, deep chains, traversal,
operations that keep nothing). What only one kind does stays in its own
file."""
import gc

import pytest

import gc_stress
import symbolic_host as h
from gc_stress import Canary
from node_kinds import KINDS, KeyPath, by_name, kind_id, with_props
from vorn.object_bridge import SymbolicModeError
from vorn.symbolic import Origin
from vorn_core import _native as N

CONTAINERS = by_name("dict", "list")
PROPERTY_KINDS = by_name("dict", "list", "object")


def kinds(*names):
    return pytest.mark.parametrize("kind", by_name(*names) if names else KINDS, ids=kind_id)


def off_tree():
    """A symbolic, topology-aware child that is switched off the tree."""
    node = h.Node()
    node.enable_topo = False
    return node


# --- size ------------------------------------------------------------------------


@pytest.mark.parametrize("cls, base", [(N.SymDict, dict), (N.SymList, list)], ids=["dict", "list"])
def test_a_container_node_costs_eighty_bytes_beyond_its_base(cls, base):
    # Three references (parent, path, origin), the claim word with the
    # three flags and the sharing byte, the stamp; the spec, the options and
    # the hold of the container.
    assert cls.__basicsize__ == base.__basicsize__ + 80
    assert {N.SymDict: 128, N.SymList: 120}[cls] == cls.__basicsize__


# --- properties ----------------------------------------------------------------


def props_state(kind, node, leave=()):
    return {p: getattr(node, p) for p in kind.ref_props + kind.flag_props if p not in leave}


@pytest.mark.parametrize("kind, name", with_props("ref_props"), ids=kind_id)
def test_reference_properties_store_any_value_and_none_unsets(kind, name):
    node = kind.make()
    others = props_state(kind, node, leave=(name,))
    token = object()
    setattr(node, name, token)
    assert getattr(node, name) is token
    setattr(node, name, 5)
    assert getattr(node, name) == 5
    setattr(node, name, None)
    assert getattr(node, name) is None
    assert props_state(kind, node, leave=(name,)) == others


@pytest.mark.parametrize("kind, name", with_props("flag_props"), ids=kind_id)
def test_flag_properties_take_bools_only(kind, name):
    node = kind.make()
    for value in (True, False):
        setattr(node, name, value)
        assert getattr(node, name) is value
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="argument 'v'"):
            setattr(node, name, bad)
    assert getattr(node, name) is False


class FakeNumpyBool:
    """A class the flag properties take for a NumPy bool scalar."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("type_name", ["bool", "bool_"])
@pytest.mark.parametrize("kind, name", with_props("flag_props"), ids=kind_id)
def test_flag_properties_take_a_numpy_bool_by_its_type_name(kind, name, type_name):
    numpy_bool = type(type_name, (FakeNumpyBool,), {"__module__": "numpy"})
    other = type(type_name, (FakeNumpyBool,), {"__module__": "numpyish"})
    node = kind.make()
    setattr(node, name, numpy_bool(True))
    assert getattr(node, name) is True
    setattr(node, name, numpy_bool(False))
    assert getattr(node, name) is False
    with pytest.raises(TypeError):
        setattr(node, name, other(True))


@pytest.mark.parametrize("kind, name", with_props("ref_props", "flag_props"), ids=kind_id)
def test_properties_have_no_deleter(kind, name):
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(kind.make(), name)


@pytest.mark.parametrize("name", ["enable_topo", "topo_path", "topo_parent"])
@pytest.mark.parametrize("kind", PROPERTY_KINDS, ids=kind_id)
def test_public_properties_are_read_only(kind, name):
    with pytest.raises(AttributeError):
        setattr(kind.make(), name, None)


@pytest.mark.parametrize("kind", PROPERTY_KINDS, ids=kind_id)
def test_properties_refuse_another_receiver(kind):
    prop = kind.native.__dict__["_sealed"]
    for foreign in ([], {}, object()):
        with pytest.raises(TypeError):
            prop.__get__(foreign, type(foreign))


@pytest.mark.parametrize("kind", PROPERTY_KINDS, ids=kind_id)
def test_writing_sealed_does_not_seal_children(kind):
    node = kind.make([kind.make()])
    node._sealed = True
    assert node._sealed and kind.read(kind.child(node, 0), "sealed") is False


@pytest.mark.parametrize("kind", PROPERTY_KINDS, ids=kind_id)
def test_gated_reads_pass_with_a_tree(kind):
    root = kind.make([kind.make()])
    child = kind.child(root, 0)
    assert root.topo_path == KeyPath() and root.topo_parent is None
    assert child.topo_path == kind.path_of(0) and child.topo_parent is root
    parent = object()
    root.topo_setparent(parent)
    root.topo_setpath(KeyPath("r"))
    assert root.topo_parent is parent and root.topo_path == KeyPath("r")
    assert child.topo_path == kind.path_of(0, KeyPath("r")) and child.topo_parent is root


@pytest.mark.parametrize("kind", by_name("dict", "object"), ids=kind_id)
def test_gated_reads_refuse_a_node_without_a_tree(kind):
    node = kind.flat()
    kind.write(node, "path", "x")
    assert node.enable_topo is False
    for name in ("topo_path", "topo_parent"):
        with pytest.raises(SymbolicModeError) as info:
            getattr(node, name)
        assert str(info.value) == (f"`{name}` requires a symbolic tree, but {type(node).__name__} was declared "
                                   "with `topo=False`. Declare the class with `topo=True` to use it.")
    assert kind.read(node, "path") == "x"


# --- paths ---------------------------------------------------------------------


def descend(kind, node, depth):
    """The node `depth` levels down the first children."""
    for _ in range(depth):
        node = kind.child(node, 0)
    return node


@kinds()
def test_moving_the_root_repaths_every_tree_enabled_descendant(kind):
    leaf, off = h.Node(), off_tree()
    others = [other.make() for other in KINDS]
    root = kind.make([kind.make([kind.make([kind.make([leaf])])]), off, 1] + others)
    assert leaf._topo_path == KeyPath([kind.key(0)] * 4)
    off.calls.clear()
    root.topo_setpath(KeyPath("r"))
    path = KeyPath("r")
    assert kind.read(root, "path") == path
    for depth in range(1, 4):
        path = kind.path_of(0, path)
        node = descend(kind, root, depth)
        assert kind.read(node, "path") == path and kind.read(node, "parent") is descend(kind, root, depth - 1)
    assert leaf._topo_path == kind.path_of(0, path) and leaf._topo_parent is descend(kind, root, 3)
    for i, (other_kind, other) in enumerate(zip(KINDS, others), start=3):
        assert other_kind.read(other, "path") == kind.path_of(i, KeyPath("r"))
    assert off.calls == []


@kinds()
def test_an_equal_path_visits_no_child(kind):
    child = h.Node()
    node = kind.make([child], path=KeyPath("r"))
    child.calls.clear()
    node.topo_setpath(KeyPath("r"))
    assert child.calls == []


@kinds()
def test_paths_that_are_no_key_paths_compare_by_value(kind):
    child = h.Node()
    node = kind.make([child])
    kind.write(node, "path", "same")
    child.calls.clear()
    node.topo_setpath("same")
    assert child.calls == []
    with pytest.raises(AssertionError):
        node.topo_setpath("other")
    assert kind.read(node, "path") == "other"


@kinds()
def test_setting_no_path_clears_it_then_asserts(kind):
    child = kind.make()
    node = kind.make([child], path=KeyPath("r"))
    with pytest.raises(AssertionError) as info:
        node.topo_setpath(None)
    assert info.value.args == ()
    assert kind.read(node, "path") is None and kind.read(child, "path") == kind.path_of(0, KeyPath("r"))
    node.topo_setpath(None)  # unchanged: nothing to re-path


@kinds("dict", "list", "record")
def test_update_children_paths_wants_a_key_path(kind):
    child = h.Node()
    node = kind.make([child])
    child.calls.clear()
    with pytest.raises(AssertionError):
        node._update_children_paths(None, "a")
    assert child.calls == []
    node._update_children_paths("ignored", KeyPath("x"))
    assert child._topo_path == kind.path_of(0, KeyPath("x"))


@kinds("dict", "record")
def test_a_node_without_a_tree_repaths_no_child(kind):
    node, child = kind.flat(), h.Node()
    kind.put(node, 0, child)
    with pytest.raises(AssertionError):
        node._update_children_paths(None, "a")
    node._update_children_paths(None, kind.flat_keypath("x"))
    assert child.calls == []


class RefusesRepath(h.Node):
    def topo_setpath(self, path):
        raise KeyError("no")


@kinds()
def test_a_repath_error_stops_the_walk(kind):
    first, last = h.Node(), h.Node()
    node = kind.raw([first, RefusesRepath(), last])
    with pytest.raises(KeyError):
        node.topo_setpath(KeyPath("z"))
    assert first._topo_path == kind.path_of(0, KeyPath("z")) and last.calls == []


@kinds()
def test_a_node_in_a_dict_in_a_node_follows_the_root(kind):
    leaf = kind.make([h.Node()])
    middle = h.Dict()
    h.adopt_into(middle, "k", leaf)
    root = kind.make([middle])
    assert kind.read(leaf, "path") == KeyPath([kind.key(0), "k"]) and kind.read(leaf, "parent") is middle
    root.topo_setpath(KeyPath("top"))
    assert middle._topo_path == kind.path_of(0, KeyPath("top"))
    assert kind.read(leaf, "path") == KeyPath(["top", kind.key(0), "k"])
    assert kind.child(leaf, 0)._topo_path == KeyPath(["top", kind.key(0), "k", kind.key(0)])


# --- parents -------------------------------------------------------------------


@kinds()
def test_setparent_stores_only(kind):
    child = h.Node()
    node = kind.make([child])
    child.calls.clear()
    parent = h.Node()
    node.topo_setparent(parent)
    assert kind.read(node, "parent") is parent and child.calls == [] and parent.calls == []
    assert child._topo_parent is node
    node.topo_setparent(None)
    assert kind.read(node, "parent") is None


# --- blank nodes -----------------------------------------------------------------

PARENT = object()
BLANK_OPS = {
    "setparent": lambda node: node.topo_setparent(PARENT),
    "setpath": lambda node: node.topo_setpath(KeyPath("a")),
    "setpath None": lambda node: node.topo_setpath(None),
    "setorigin": lambda node: node.sym_setorigin("s", "t"),
    "seal": lambda node: node.sym_seal(),
    # The node functions the object's methods share with the record's.
    "node setparent": lambda node: N._node_setparent(node, PARENT),
    "node setpath": lambda node: N._node_setpath(node, KeyPath("a")),
    "node setorigin": lambda node: N._node_setorigin(node, "s", "t"),
    "node seal": lambda node: N._node_seal(node),
}
CONTAINER_OPS = ["setparent", "setpath", "setpath None", "setorigin", "seal"]


@pytest.mark.parametrize("kind, op", [(k, op) for k in CONTAINERS for op in CONTAINER_OPS], ids=kind_id)
def test_a_blank_container_takes_every_operation(kind, op):
    node = kind.blank()
    BLANK_OPS[op](node)
    if op == "setparent":
        assert kind.read(node, "parent") is PARENT


@pytest.mark.parametrize("kind, op", [(k, op) for k in by_name("object", "record") for op in BLANK_OPS],
                         ids=kind_id)
def test_a_blank_object_takes_a_parent_and_refuses_the_rest(kind, op):
    node = kind.blank()
    if "setparent" in op:
        BLANK_OPS[op](node)
        assert kind.read(node, "parent") is PARENT
        return
    with pytest.raises(ValueError) as info:
        BLANK_OPS[op](node)
    assert str(info.value) == f"{kind.cls.__name__}.__init__ should call `super().__init__`."


# --- sealing ---------------------------------------------------------------------


SEAL_CALLS = {
    "method": lambda node, *value: node.sym_seal(*value),
    "node function": lambda node, *value: N._node_seal(node, *value),
}
# The object's methods and the node functions (which the record's methods call).
SEAL_VIAS = [(k, "method") for k in KINDS] + [(by_name("object")[0], "node function")]


@pytest.mark.parametrize("kind, via", SEAL_VIAS, ids=kind_id)
def test_seal_reaches_tree_enabled_symbolic_descendants_and_is_reversible(kind, via):
    on, off, inner = h.Node(), off_tree(), h.Node()
    node = kind.make([on, off, 1, kind.make([kind.make([inner])])])
    nested = kind.child(node, 3)
    assert SEAL_CALLS[via](node) is (node if via == "method" else None)
    assert kind.read(node, "sealed") is True and on.sealed is True and off.sealed is None
    assert kind.read(nested, "sealed") is True and kind.read(kind.child(nested, 0), "sealed") is True
    assert inner.sealed is True
    assert SEAL_CALLS[via](node, False) is (node if via == "method" else None)
    assert kind.read(node, "sealed") is False and on.sealed is False and off.sealed is None
    assert kind.read(kind.child(nested, 0), "sealed") is False and inner.sealed is False


# A record seals its children again however its flag stands.
@kinds("dict", "list", "object")
def test_sealing_a_sealed_node_touches_no_child(kind):
    child = h.Node()
    node = kind.make([child])
    node.sym_seal()
    child.sealed = "untouched"
    assert node.sym_seal(True) is node and child.sealed == "untouched"
    child = h.Node()
    node = kind.make([child])
    kind.write(node, "sealed", True)
    node.sym_seal(True)
    assert child.sealed is None


class RefusesSeal(h.Node):
    def sym_seal(self, is_seal=True):
        raise KeyError("no")


class NoTreeFlag(h.Symbolic):
    """Symbolic, but its tree switch cannot be read: no default stands in."""

    enable_topo = property(lambda self: (_ for _ in ()).throw(AttributeError("enable_topo")))


@pytest.mark.parametrize("refusing, error", [(RefusesSeal, KeyError), (NoTreeFlag, AttributeError)],
                         ids=["sym_seal raises", "enable_topo unreadable"])
@kinds()
def test_a_child_refusing_the_seal(kind, refusing, error):
    first = h.Node()
    node = kind.raw([first, refusing()])
    with pytest.raises(error):
        node.sym_seal()
    assert first.sealed is True
    # The flag is stored first by some kinds, last by the others.
    assert kind.read(node, "sealed") is kind.seals_flag_first


@pytest.mark.parametrize("value", [1, 0, None])
@pytest.mark.parametrize("kind, via", SEAL_VIAS, ids=kind_id)
def test_seal_wants_a_bool(kind, via, value):
    node = kind.make()
    with pytest.raises(TypeError, match="argument 'is_seal'"):
        SEAL_CALLS[via](node, value)
    assert kind.read(node, "sealed") is False


# --- origins ---------------------------------------------------------------------

ORIGIN_CALLS = {
    "method": lambda node, *args, **kwargs: node.sym_setorigin(*args, **kwargs),
    "node function": lambda node, *args, **kwargs: N._node_setorigin(node, *args, **kwargs),
}
# A record's own method forwards to the node function; both are entries.
ORIGIN_VIAS = SEAL_VIAS + [(by_name("record")[0], "node function")]


@pytest.mark.parametrize("kind, via", ORIGIN_VIAS, ids=kind_id)
def test_origin_is_made_by_the_host_origin_class(kind, via):
    node, source = kind.make(), object()
    assert ORIGIN_CALLS[via](node, source, "tag") is None
    o = kind.read(node, "origin")
    assert isinstance(o, Origin)
    assert (o.source, o.tag, o.stacktrace, o.stacklimit, o.stacktop) == (source, "tag", None, None, -2)
    ORIGIN_CALLS[via](node, source, "again", stacktrace=True, stacklimit=3, stacktop=5)
    again = kind.read(node, "origin")
    assert again is not o and (again.tag, again.stacktrace, again.stacklimit, again.stacktop) == ("again", True, 3, 4)


@kinds()
def test_origin_refuses_a_different_source(kind):
    node = kind.make()
    node.sym_setorigin([1], "t")
    kept = kind.read(node, "origin")
    with pytest.raises(ValueError) as info:
        node.sym_setorigin([1], "other")  # equal, but not the same value
    assert str(info.value) == "Cannot set the origin with a different source value. Origin source: [1], New source: [1]."
    assert kind.read(node, "origin") is kept and kept.tag == "t"


@kinds()
def test_a_stored_source_of_none_gives_way(kind):
    node = kind.make()
    node.sym_setorigin(None, "first")
    node.sym_setorigin("a", "second")
    assert kind.read(node, "origin").source == "a"
    kind.read(node, "origin").source = None
    node.sym_setorigin("anything", "third")
    assert kind.read(node, "origin").source == "anything"


OUT_OF_RANGE = "argument 'stacktop': int out of range for a signed 64-bit integer"


@pytest.mark.parametrize("stacktop, error, text", [
    (-2**63, OverflowError, "stacktop -9223372036854775808 cannot be decremented"),
    (2**63, OverflowError, OUT_OF_RANGE),
    (-2**63 - 1, OverflowError, OUT_OF_RANGE),
    ("5", TypeError, "argument 'stacktop': 'str' object is not an instance of 'int'"),
    (1.0, TypeError, "argument 'stacktop': 'float' object is not an instance of 'int'"),
], ids=["lowest", "above", "below", "str", "float"])
@pytest.mark.parametrize("kind, via", ORIGIN_VIAS, ids=kind_id)
def test_origin_stacktop(kind, via, stacktop, error, text):
    node = kind.make()
    with pytest.raises(error) as info:
        ORIGIN_CALLS[via](node, None, "t", stacktop=stacktop)
    assert type(info.value) is error and str(info.value) == text
    assert kind.read(node, "origin") is None
    ORIGIN_CALLS[via](node, None, "t", stacktop=-2**63 + 1)
    assert kind.read(node, "origin").stacktop == -2**63


# --- the collector -----------------------------------------------------------------


def self_holding(kind):
    node = kind.raw([Canary("self")])
    kind.put(node, 1, node)
    kind.write(node, "parent", node)
    kind.write(node, "origin", node)


def nested(kind):
    """A node in a dict in a node, the root its own origin."""
    middle = h.Dict()
    h.adopt_into(middle, "k", kind.make([Canary("leaf")]))
    root = kind.make([middle])
    root.sym_setorigin(root, "cycle")


def callback_back(kind):
    node = kind.make([Canary("callback")])
    node._onchange_callback = lambda updates: node
    kind.write(node, "origin", Canary("origin"))
    if kind.name == "list":
        node.append(1)
    else:
        node["late"] = 1


def spec_back(kind):
    node = kind.make()
    node._value_spec = h.SpecStandIn(node)
    node._topo_path = [node, Canary("path")]


def clone_cycle(kind):
    node = kind.make([kind.make([Canary("clone")])])
    clone = node.sym_clone()
    kind.write(clone, "parent", node)
    kind.write(node, "parent", clone)


CYCLES = [(k, build) for k in KINDS for build in (self_holding, nested)] + [
    (k, build) for k in CONTAINERS for build in (callback_back, spec_back, clone_cycle)]
STRESSED_CYCLES = [(k, build) for k, build in CYCLES if build is not spec_back]


def cycle_id(value):
    return kind_id(value) or getattr(value, "__name__", None)


@pytest.mark.parametrize("kind, build", CYCLES, ids=cycle_id)
def test_cycles_are_collected(kind, build):
    gc_stress.churn(lambda: build(kind), rounds=30)


@pytest.mark.parametrize("kind, build", STRESSED_CYCLES, ids=cycle_id)
def test_cycles_under_frequent_collections(kind, build):
    with gc_stress.frequent_collections(), gc_stress.no_survivors():
        for _ in range(10):
            build(kind)


def chain(kinds, depth, back_links):
    """The root of a chain `depth` nodes deep, the kinds taken in turn, each
    node holding the next raw and, with `back_links`, the next's parent."""
    nodes = [kinds[i % len(kinds)].link() for i in range(depth)]
    for i in range(depth - 1):
        kinds[i % len(kinds)].put(nodes[i], 0, nodes[i + 1])
        if back_links:
            kinds[(i + 1) % len(kinds)].write(nodes[i + 1], "parent", nodes[i])
    kinds[(depth - 1) % len(kinds)].put(nodes[-1], 0, Canary("deep"))
    return nodes[0]


def chain_param(kinds):
    # The canaries prove a chain freed; the leak hunt repeats only the
    # containers' chains (the object and record links are slower to make).
    marks = [] if all(k in CONTAINERS for k in kinds) else [pytest.mark.no_refleak]
    return pytest.param(kinds, marks=marks, id="-".join(k.name for k in kinds))


CHAINS = [chain_param([k]) for k in KINDS] + [chain_param(list(KINDS))]


@pytest.mark.parametrize("chain_kinds", CHAINS)
def test_a_deep_chain_frees(chain_kinds):
    root = chain(chain_kinds, 100_000, back_links=True)
    with gc_stress.no_survivors():
        del root
        gc.collect()


@pytest.mark.parametrize("chain_kinds", CHAINS)
def test_a_deep_chain_without_back_links_frees_by_reference_count(chain_kinds):
    root = chain(chain_kinds, 100_000, back_links=False)
    with gc_stress.no_survivors():
        del root


def reaches(node, value):
    """Whether the collector sees `value` from `node`, directly or through
    the dict that holds the node's fields."""
    seen = gc.get_referents(node)
    held = [v for r in seen if type(r) is dict for v in r.values()]
    return any(r is value for r in seen + held)


@kinds()
def test_traversal_reports_children_and_the_native_references(kind):
    child = h.Plain()
    node = kind.raw([child])
    refs = [h.Plain() for _ in ("parent", "path", "origin")]
    for role, value in zip(("parent", "path", "origin"), refs):
        kind.write(node, role, value)
    if kind in CONTAINERS:
        refs += [h.Plain(), h.Plain()]
        node._value_spec, node._onchange_callback = refs[-2:]
    assert all(reaches(node, v) for v in [child, *refs])


KEEP_NOTHING = {
    "repath a tree": lambda kind: kind.make([kind.make([1]), h.Node(), h.Dict(), h.List([2])]).topo_setpath(
        KeyPath("r")),
    "seal, then clone": lambda kind: kind.make([kind.make()]).sym_seal(True).sym_clone(),
    "set the origin": lambda kind: kind.make().sym_setorigin(None, "t"),
    "clone a node of primitives": lambda kind: kind.make([1, "a"])._clone_if_primitive(),
}


@pytest.mark.no_refleak
@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="no allocation counters")
@pytest.mark.parametrize("kind, op", [(k, op) for k in KINDS for op in KEEP_NOTHING
                                      if op != "clone a node of primitives" or k in CONTAINERS], ids=kind_id)
def test_operations_keep_nothing(kind, op):
    gc_stress.assert_no_growth(lambda: KEEP_NOTHING[op](kind))
