"""A container that holds itself, or one of its ancestors.

Ungated writes (the dict's inherited `update`, the base class's
`list.append`) and shared references can make a tree that reaches back up
to a container it holds. Re-pathing such a tree would never end, each round
of the loop a key longer. Adopting it, storing it under a parent, copying
it, pickling it, or re-pathing it directly is refused with the cycle error
that adoption raises, quickly, and changes nothing.
"""
import copy
import pickle
import re
import time

import pytest

import symbolic_host as h
from symbolic_host import Dict, KeyPath, List
from timing import TIMED
from tree_soundness import check_sound
from vorn import symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native as N

CYCLE = "would create a cycle: the target container belongs to the inserted value's own symbolic tree."
REPATH_CYCLE = "would never end: a container below it holds one of its own ancestors (a cycle in its symbolic tree)."


def link(holder, value):
    """Stores `value` into `holder` through its ungated base class write."""
    if isinstance(holder, dict):
        dict.update(holder, {f"k{len(holder)}": value})
    else:
        list.append(holder, value)


def ring(kinds):
    """A cycle of new containers of the given kinds (each holding the next,
    the last the first): its first container, and all of them."""
    nodes = [Dict(a=1) if kind == "dict" else List([1]) for kind in kinds]
    for i, node in enumerate(nodes):
        link(node, nodes[(i + 1) % len(nodes)])
    return nodes[0], nodes


def below(shape):
    """A fresh dict holding, ungated, a container whose tree loops below it."""
    inner, nodes = ring(shape)
    top = Dict(b=2)
    link(top, inner)
    return top, [top] + nodes


def shared_self():
    """A dict whose "ref" key shares the dict itself: adoption stores a
    shared reference as it is."""
    d = Dict(assign="ref")
    d["me"] = d
    return d, [d]


SHAPES = {
    "dict holds itself": lambda: ring(["dict"]),
    "list holds itself": lambda: ring(["list"]),
    "a dict and a list hold each other": lambda: ring(["dict", "list"]),
    "a deeper cycle": lambda: ring(["dict", "list", "list", "dict", "list"]),
    "a cycle below a fresh dict": lambda: below(["list", "dict"]),
    "a dict sharing itself by reference": shared_self,
}


def adopt(node):
    parent = Dict()
    try:
        parent["k"] = node
    finally:
        assert dict(parent) == {}


def store(node):
    parent = List()
    try:
        parent.append(node)
    finally:
        assert list.__len__(parent) == 0


OPS = {
    "adopt": adopt,
    "store under a list": store,
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "pickle": lambda node: pickle.loads(pickle.dumps(node)),
    "re-path": lambda node: node.topo_setpath(KeyPath("r")),
    "re-path the children": lambda node: node._update_children_paths(None, KeyPath("r")),
    "__init__ again at a new path": lambda node: node.__init__(root_path=KeyPath("r")),
}
# A re-path names itself; every other operation inserts the tree somewhere.
REPATHS = ("re-path", "re-path the children", "__init__ again at a new path")


def state_of(nodes):
    """The tree state and the raw entries (by identity) of each node."""
    return [(n._topo_parent, n._topo_path, [id(v) for _, v in h.children_of(n)]) for n in nodes]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_tree_that_reaches_itself_is_refused_unchanged(shape, op):
    root, nodes = SHAPES[shape]()
    before = state_of(nodes)
    with pytest.raises(ValueError, match=re.escape(REPATH_CYCLE if op in REPATHS else CYCLE)):
        OPS[op](root)
    assert state_of(nodes) == before


@pytest.mark.parametrize("op", ["adopt", "store under a list", "copy.copy", "re-path"])
def test_a_cycle_of_ten_thousand_containers_is_refused_at_once(op):
    root, nodes = ring(["dict", "list"] * 5_000)
    before = state_of(nodes[:3] + nodes[-3:])
    start = time.perf_counter()
    with pytest.raises(ValueError, match=re.escape(REPATH_CYCLE if op in REPATHS else CYCLE)):
        OPS[op](root)
    assert time.perf_counter() - start < 0.5 or not TIMED
    assert state_of(nodes[:3] + nodes[-3:]) == before


def test_a_hundred_thousand_deep_loop_is_walked_without_the_c_stack():
    root, nodes = ring(["list"] * 100_000)
    with pytest.raises(ValueError, match=re.escape(REPATH_CYCLE)):
        root.topo_setpath(KeyPath("r"))
    assert root._topo_path == KeyPath()


def test_the_error_names_the_container_and_its_new_path():
    root, _ = ring(["dict", "list"])
    with pytest.raises(ValueError) as info:
        adopt_at = Dict(x=Dict())
        adopt_at["x"]["y"] = root
    assert str(info.value) == f"Inserting 'Dict' at path 'x.y' {CYCLE}"
    assert dict(adopt_at["x"]) == {}


# --- every path as it was, wherever the loop runs ----------------------------------------

Obj = host_class([N.Field("x", N.Any(default=None))], name="Obj")
Rec = host_record_class([N.Field("x", N.Any(default=None))], name="Rec")


def through(kind):
    """A node of `kind` holding a dict, the nodes of the loop that the dict
    holding the node back makes, and the ungated write that closes it."""
    inner = Dict(m=1)
    if kind == "a dict":
        node = Dict(i=inner)
    elif kind == "a list":
        node = List([inner])
    elif kind == "an object":
        node = Obj(x=inner)
    elif kind == "a record":
        node = Rec(x=inner)
    else:  # the loop lies below a node whose own re-path starts the wrapped dict's
        wrapped = Dict(sub=List([1]))
        return h.Forwarding(wrapped), [wrapped, wrapped["sub"]], lambda: list.append(wrapped["sub"], wrapped)
    return node, [node, inner], lambda: link(inner, node)


def a_long_loop(length=50):
    """A chain of `length` dicts and lists, longer than a re-path looks up,
    and the ungated write that makes it a loop."""
    nodes = [Dict() if i % 2 == 0 else List() for i in range(length)]
    for holder, value in zip(nodes, nodes[1:]):
        if isinstance(holder, dict):
            holder["k"] = value
        else:
            holder.append(value)
    return nodes[0], nodes, lambda: link(nodes[-1], nodes[0])


# The last one is met only by the check of the tree below a node deep on the walk.
LONG_LOOPS = {"a long loop": 50, "a loop deeper than the tree check": 1100}
LOOP_KINDS = ["a dict", "a list", "an object", "a record", "a Python node's nested re-path", *LONG_LOOPS]


def tree_around(kind):
    """A tree whose re-path re-paths other nodes before, and between, the
    nodes of a loop: its root, and every node of it. The loop hangs from the
    tree as ungated writes leave it, with no parent, so that a re-path of the
    tree follows it."""
    loop, loop_nodes, close = a_long_loop(LONG_LOOPS[kind]) if kind in LONG_LOOPS else through(kind)
    before = Dict(x=Dict(y=List([Dict(z=1)])))
    root = Dict(before=before, middle=List([Dict(w=1), Dict()]), after=Dict(v=1))
    link(root["middle"][1], loop)
    close()
    nodes = [root, before, before["x"], before["x"]["y"], before["x"]["y"][0], root["middle"],
             root["middle"][0], root["middle"][1], root["after"]]
    return root, nodes + loop_nodes


def places(nodes):
    return [(n._topo_parent, n._topo_path) for n in nodes]


@pytest.mark.parametrize("op", ["re-path", "adopt"])
@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_a_refused_loop_leaves_every_path_as_it_was(kind, op):
    root, nodes = tree_around(kind)
    before = places(nodes)
    # The refusal names the re-path that met the loop: the one the Python
    # node starts is no insertion's.
    inserts = op not in REPATHS and kind != "a Python node's nested re-path"
    with pytest.raises(ValueError, match=re.escape(CYCLE if inserts else REPATH_CYCLE)):
        OPS[op](root)
    assert places(nodes) == before


Pair = host_class([N.Field("a", N.Any(default=None)), N.Field("b", N.Any(default=None))], name="Pair")
PairRec = host_record_class([N.Field("a", N.Any(default=None)), N.Field("b", N.Any(default=None))], name="PairRec")
PAIRS = {"a dict": lambda a, b: Dict(a=a, b=b), "a list": lambda a, b: List([a, b]),
         "an object": lambda a, b: Pair(a=a, b=b), "a record": lambda a, b: PairRec(a=a, b=b)}
# The root paths a node can hold: one that is no KeyPath is stored as given,
# and the children stay where they stood.
ROOTS = {"a str": "x.y", "an int": 3, "None": None, "a KeyPath": KeyPath("p")}


def looping_root(kind, root):
    """A node of `kind` at root path `root`, its children standing below
    "h": `a` (with a node below it), which a re-path moves first, then `b`,
    which holds the node again. Its nodes."""
    a, b = Dict(m=Dict()), Dict()
    node = PAIRS[kind](a, b)
    node.topo_setpath(KeyPath("h"))
    if isinstance(root, KeyPath):
        node.topo_setpath(root)
    else:
        with pytest.raises(AssertionError):
            node.topo_setpath(root)
    link(b, node)
    return [node, a, a["m"], b]


# An object's own `_update_children_paths` leaves its fields to its native re-path.
@pytest.mark.parametrize("kind, op", [(kind, op) for kind in PAIRS for op in ("re-path", "re-path the children")
                                      if (kind, op) != ("an object", "re-path the children")])
@pytest.mark.parametrize("root", ROOTS)
def test_a_refused_loop_through_a_root_leaves_its_path_and_its_children_s(kind, op, root):
    """The node the re-path starts from gets back its root path, the very
    object, and its children the paths they had below it, whatever kind of
    path it holds."""
    nodes = looping_root(kind, ROOTS[root])
    before, path = places(nodes), nodes[0]._topo_path
    with pytest.raises(ValueError, match=re.escape(REPATH_CYCLE)):
        OPS[op](nodes[0])
    assert places(nodes) == before and nodes[0]._topo_path is path


# --- what is no cycle ------------------------------------------------------------------


def test_a_node_shared_at_two_places_is_repathed_not_refused():
    shared = Dict(v=1)
    d = Dict(assign="ref")
    d["a"] = List([shared])
    d["b"] = shared
    parent = Dict()
    parent["k"] = d
    assert d._topo_path == KeyPath("k")
    assert str(shared._topo_path) in ("k.a[0]", "k.b")


def test_a_deep_tree_is_repathed_whole():
    top = node = Dict()
    for _ in range(500):
        child = List()
        link(node, child)
        child.topo_setparent(node)
        node = child
    top.topo_setpath(KeyPath("r"))
    assert len(node._topo_path.keys) == 501


def test_a_loop_through_a_container_whose_tree_is_off_is_not_walked():
    flat = h.ProbeDict()
    h.probe.symdict_set(flat, enable_topo=False)
    dict.__setitem__(flat, "me", flat)
    top = h.ProbeDict()
    dict.__setitem__(top, "flat", flat)
    top.topo_setpath(h.PKeyPath("r"))
    assert top._topo_path == h.PKeyPath("r")


# --- a write that replaces a node holding itself by reference ---------------------------

# A dict whose field "a" shares its value by reference: once the dict holds
# itself there and a write replaces it, the detach takes its parent away,
# and with no parent its tree reaches back to it.
SELF_SHARING = N.Dict(N.Schema([N.Field("a", N.Any(default=None), assign="ref")]))


def item_write():
    v = Dict({"d": Dict(a=1)}, value_spec=N.Dict(N.Schema([N.Field("d", SELF_SHARING)])))
    return v, lambda: v["d"], lambda new: v.__setitem__("d", new)


def attribute_write():
    cls = host_class([N.Field("d", SELF_SHARING)], name="SelfSharing", attr_write=True,
                     _notify_field_updates=lambda self, updates: None)
    o = cls(d=Dict(a=1))
    return o, lambda: o.d, lambda new: setattr(o, "d", new)


def element_write():
    v = List([Dict(a=1)], value_spec=N.List(SELF_SHARING))
    return v, lambda: v[0], lambda new: v.__setitem__(0, new)


WRITES = {"item write": item_write, "attribute write of an object": attribute_write,
          "list element write": element_write}
NEW_VALUES = {"a plain dict": lambda: {"a": "s"}, "a Dict": lambda: Dict(a="s")}


@pytest.fixture(params=["plain", "wrapping", "wrapping and binding"])
def any_host(request, monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", request.param != "plain")
    monkeypatch.setattr(symbolic, "bind_containers", request.param == "wrapping and binding")
    return request.param


@pytest.mark.parametrize("new", NEW_VALUES)
@pytest.mark.parametrize("write", WRITES)
def test_a_node_holding_itself_by_reference_is_replaced(any_host, write, new):
    holder, stored, put = WRITES[write]()
    old = stored()
    old["a"] = old
    assert old._topo_parent is holder
    put(NEW_VALUES[new]())
    now = stored()
    assert now is not old and now["a"] == "s"
    # The replaced node leaves with no parent, holding itself still; the
    # path it keeps is its own tree's root path.
    assert old._topo_parent is None and dict.__getitem__(old, "a") is old
    assert old._topo_path == KeyPath("d") or old._topo_path == KeyPath(0)
    check_sound(holder)
