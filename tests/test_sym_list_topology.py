"""SymList node state of the list's own: the gates and their flag scopes,
the cycle check between lists, the dict adopting a list child, and the
replaced element's detach. What every node kind shares is in
test_node_kinds.py."""
import gc
import time

import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List
from timing import release_only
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


# --- the replaced element after a reorder ---------------------------------------------
# After a reorder the elements' paths no longer name their indexes. A write
# that replaces an element decides its detach as the plain model does with a
# search of the list: the element leaves when it has no parent, or when the
# list parents it and its path names the index written (or the position), or
# the list holds it nowhere now. Only a list that shared a node by policy
# holds one node twice. A deletion detaches nothing.


def _rank(lst):
    """The sort key that reverses the list's present order."""
    order = {id(v): i for i, v in enumerate(list.__iter__(lst))}
    return lambda v: -order[id(v)]


REORDERS = {
    "none": lambda lst: None,
    "reverse": lambda lst: lst.reverse(),
    "sort": lambda lst: lst.sort(key=_rank(lst)),
    "insert(0)": lambda lst: lst.insert(0, None),
    "pop(0)": lambda lst: lst.pop(0),
    "del [0]": lambda lst: lst.__delitem__(0),
}


def _not_shared(sharing, holder, make):
    pass


def _shared(sharing, holder, make):
    """The element at index 1 stored again at the end under the policy."""
    sharing.store("r", list.__getitem__(sharing.lst, 1))


def _from_another_tree(sharing, holder, make):
    holder["k"] = make()
    sharing.store("r", holder["k"])


SHARES = {
    "not shared": (None, _not_shared),
    **{f"shared at another index ({p})": (p, _shared) for p in ("ref", "adopt_ref")},
    **{f"held by another tree ({p})": (p, _from_another_tree) for p in ("ref", "adopt_ref")},
}

# Each change of the element at storage position `p` (the list has `n`
# elements), with the names of the place it vacates: the index as written
# and the position. None: a removal, which detaches nothing.
REPLACES = {
    "item write": (lambda lst, p: lst.__setitem__(p, None), lambda p, n: (p,)),
    "item write from the end": (lambda lst, p: lst.__setitem__(p - len(lst), None), lambda p, n: (p - n, p)),
    "core write": (lambda lst, p: lst._set_item_without_permission_check(p, None), lambda p, n: (p,)),
    "slice assignment": (lambda lst, p: lst.__setitem__(slice(p, p + 1), [None]), lambda p, n: (p,)),
    "deletion": (lambda lst, p: lst.__delitem__(p), None),
    "pop": (lambda lst, p: lst.pop(p), None),
}


def reordered_list(share, reorder, node):
    policy, setup = SHARES[share]
    sharing, holder = SharingList(policy), h.Dict()
    for _ in range(4):
        sharing.store("a", h.DETACH_NODES[node]())
    setup(sharing, holder, h.DETACH_NODES[node])
    REORDERS[reorder](sharing.lst)
    return sharing.lst, holder, policy


def check_against_model(lst, x, before, names, leaves_if_removed=False):
    """Checks the element `x` a change took against the plain model."""
    leaves = leaves_if_removed if names is None else h.leaves_by_model(
        before, lst, lst._topo_path, names, h.holds(lst, x))
    h.detach_outcome(x, leaves, before, keeps_path=True)


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("change", REPLACES)
@pytest.mark.parametrize("share", SHARES)
@pytest.mark.parametrize("reorder", REORDERS)
def test_a_reordered_element_leaves_as_the_searching_model_says(reorder, share, change, node):
    size = len(reordered_list(share, reorder, node)[0])
    for p in range(size):
        lst, holder, policy = reordered_list(share, reorder, node)
        x = list.__getitem__(lst, p)
        if x is None:
            continue
        before = x._topo_parent, x._topo_path
        getattr(x, "calls", []).clear()
        do, names = REPLACES[change]
        do(lst, p)
        check_against_model(lst, x, before, names and names(p, size))
        h.check_parents_hold(lst, holder, shared=[v for _, v in h.children_of(lst)] if policy else ())


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("share", SHARES)
@pytest.mark.parametrize("reorder", REORDERS)
def test_a_reordered_list_assigned_whole_detaches_as_the_model_does_slot_by_slot(reorder, share, node):
    lst, holder, policy = reordered_list(share, reorder, node)
    before = list(list.__iter__(lst))
    nodes = {id(x): x for x in before if x is not None}
    state = {key: (x._topo_parent, x._topo_path) for key, x in nodes.items()}
    detaches = dict.fromkeys(nodes, 0)
    # The slots are stored in order, each replaced element decided as it goes.
    for p, x in enumerate(before):
        if x is None:
            continue
        after = [None] * (p + 1) + before[p + 1:]
        if h.leaves_by_model(state[id(x)], lst, lst._topo_path, (p,), any(v is x for v in after)):
            state[id(x)] = None, state[id(x)][1]
            detaches[id(x)] += 1
    for x in nodes.values():
        getattr(x, "calls", []).clear()
    lst[:] = [None] * len(lst)
    for key, x in nodes.items():
        assert (x._topo_parent, x._topo_path) == state[key]
        if hasattr(x, "calls"):
            assert x.calls == [("parent", None)] * detaches[key]
    h.check_parents_hold(lst, holder)


# --- what the decision costs ------------------------------------------------------------------
# The detach decision costs the same whatever the list's length and order:
# replacing every element of a reversed list of 40,000 nodes costs what the
# list in order costs (a search of the list per write made it some twenty
# times more), by item writes and by one slice assignment, also in a list
# that shares one of its nodes at a second index (only that node may stand
# at two places, and only its writes search).

REPLACE_ALL = {
    "item writes": lambda lst: [lst.__setitem__(i, 0) for i in range(len(lst))],
    "slice assignment": lambda lst: lst.__setitem__(slice(None), [0] * len(lst)),
}


def _seconds_to_replace_all(nodes, reverse, shares, replace):
    # Adopts the nodes the last round let go.
    lst = List(nodes, value_spec=n.List(n.Any(default=None)))
    if shares:
        lst._value_spec.element._assign = "ref"
        lst.append(nodes[0])
    if reverse:
        lst.reverse()
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        replace(lst)
        return time.perf_counter() - start
    finally:
        if enabled:
            gc.enable()


@release_only
@pytest.mark.parametrize("shares", [False, True], ids=["no sharing", "one node shared"])
@pytest.mark.parametrize("way", REPLACE_ALL)
def test_replacing_a_reversed_list_costs_what_the_list_in_order_costs(way, shares):
    nodes = [h.Dict(n=i) for i in range(40_000)]
    best = {False: float("inf"), True: float("inf")}
    for _ in range(3):
        for reverse in best:
            best[reverse] = min(best[reverse], _seconds_to_replace_all(nodes, reverse, shares, REPLACE_ALL[way]))
    assert best[True] < 3 * best[False], best
