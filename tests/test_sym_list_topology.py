"""SymList node state of the list's own: the gates and their flag scopes,
the cycle check between lists, the dict adopting a list child, and the
replaced element's detach. What every node kind shares is in
test_node_kinds.py."""
import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List
from vorn_core import _native as n


# --- gates ---------------------------------------------------------------------


@pytest.mark.parametrize("flag, prop, method, args", [
    (n._FLAG_SEALED, "_sealed", "append", (1,)),
])
def test_forced_none_is_the_nodes_flag(flag, prop, method, args):
    lst = List(sealed=True)
    with h.forced(flag, None), pytest.raises(h.symbolic.WritePermissionError):
        getattr(lst, method)(*args)


def test_the_partial_scope_reaches_the_element_field():
    lst = h.Recorded([1], value_spec=n.List(n.Int()))
    with h.forced(n._FLAG_ALLOW_PARTIAL, True):
        lst.use_value_spec(n.List(n.Int()))
    (_, kwargs), = lst.hooks
    # the hook saw the scope differ from the node's flag, so it proceeded under
    # it; the list keeps the flag its own binding stored
    assert kwargs["allow_partial"] is True and lst._allow_partial is False


# --- parents ------------------------------------------------------------------


def test_a_list_in_a_list_is_cycle_checked():
    root = List()
    child = List()
    root.append(child)
    with pytest.raises(ValueError, match="would create a cycle"):
        child.append(root)
    with pytest.raises(ValueError, match="would create a cycle"):
        root.append(root)


def test_the_dict_reads_a_list_child_natively():
    lst = List()
    d = h.Dict()
    h.adopt_into(d, "l", lst)
    assert lst._topo_parent is d and lst._topo_path == KeyPath("l")
    with pytest.raises(h.symbolic.SharedHoldError):
        h.adopt_into(h.Dict(), "x", lst)


# --- the replaced element -----------------------------------------------------
# A write detaches the element it replaces (no parent, the path kept) when
# the element has no parent, or when the list parents it at that index: its
# path names the index, or the list holds it nowhere now (a list's paths go
# stale after moves). An element that another tree, or another index of the
# list, holds keeps its parent and path. A removed element is not detached.


class SharingList:
    """A list whose "a" stores adopt and whose "r" stores share under
    `policy` (its element field's policy, switched for each store); the
    index of each store is kept by its key."""

    def __init__(self, policy):
        self.spec = n.List(n.Any(default=None))
        self.lst = List(value_spec=self.spec)
        self.policy = policy
        self.index = {}

    def store(self, key, x):
        self.spec.element._assign = self.policy if key == "r" else None
        self.index[key] = len(self.lst)
        self.lst.append(x)


def moved(store, x, holder):
    store("a", x)
    store.__self__.lst.insert(0, None)
    return "moved", True


def moved_and_shared(store, x, holder):
    """Held at two indices, the owner's path naming neither after a move."""
    store("a", x)
    store("r", x)
    store.__self__.lst.insert(0, None)
    return "moved", False


def negative(store, x, holder):
    """The owner's index written as a negative one, shared at another."""
    store("a", x)
    store("r", x)
    return "negative", True


LIST_ROWS = {
    **h.DETACH_ROWS,
    "this list, moved from the index its path names": (None, moved),
    "this list at an index its path does not name, shared at another (adopt_ref)": ("adopt_ref", moved_and_shared),
    "this list at this index written from the end, shared at another (adopt_ref)": ("adopt_ref", negative),
}

LIST_CHANGES = {
    "item write": lambda lst, i: lst.__setitem__(i, None),
    "core write": lambda lst, i: lst._set_item_without_permission_check(i, None),
    "slice assignment": lambda lst, i: lst.__setitem__(slice(i % len(lst), i % len(lst) + 1), [None]),
    "deletion": lambda lst, i: lst.__delitem__(i),
}


def changed_index(sharing, key):
    if key == "moved":
        return sharing.index["a"] + 1
    if key == "negative":
        return sharing.index["a"] - len(sharing.lst)
    return sharing.index[key]


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("change", LIST_CHANGES)
@pytest.mark.parametrize("row", LIST_ROWS)
def test_the_replaced_element_leaves_only_from_its_own_place(row, change, node):
    policy, setup = LIST_ROWS[row]
    sharing, holder, x = SharingList(policy), h.Dict(), h.DETACH_NODES[node]()
    key, leaves = setup(sharing.store, x, holder)
    before = x._topo_parent, x._topo_path
    getattr(x, "calls", []).clear()
    LIST_CHANGES[change](sharing.lst, changed_index(sharing, key))
    # A removed element keeps its parent and path.
    h.detach_outcome(x, leaves and change != "deletion", before, keeps_path=True)
    h.check_parents_hold(sharing.lst, holder, shared=(x,) if policy else ())
