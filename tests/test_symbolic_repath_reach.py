"""How far a re-path reaches: every node's path is its parent's path and its
key; a re-path stops at a node that another parent owns (a "ref" child keeps
its owner's path, and a move costs the same whatever that node's size); a
loop below a node that a re-path would follow without end (through a
symbolic object's fields, or below a node that user code re-paths inside
another re-path) is refused before anything changes, and a loop through a
Python node the guard cannot look into ends in RecursionError.

The runaway cases run in a fresh interpreter with a capped address space
and a timeout, so that a regression fails there instead of taking the
machine."""
import json
import os
import time

import pytest

import symbolic_host as h
from conftest import run_python
from symbolic_host import Dict, KeyPath, List, host  # noqa: F401  (a fixture)
from vorn import symbolic
from vorn.symbolic import WritePermissionError
from vorn_core import _native as N

REPATH_CYCLE = "would never end: a container below it holds one of its own ancestors (a cycle in its symbolic tree)."
INSERT_CYCLE = "would create a cycle: the target container belongs to the inserted value's own symbolic tree."


def expected_path(parent, key):
    return KeyPath(key, parent._topo_path) if parent._topo_path is not None else KeyPath(key)


def check_paths(root, shared=()):
    """Each node below `root` held by its parent has its parent's path and its
    key; each node in `shared` (held by reference) keeps its owner's."""
    todo = [root]
    while todo:
        node = todo.pop()
        for key, child in h.children_of(node):
            if not isinstance(child, h.NODES) or any(child is s for s in shared):
                continue
            assert child._topo_parent is node, (key, child)
            assert child._topo_path == expected_path(node, key), (str(child._topo_path), key)
            todo.append(child)


# --- a shared node keeps its owner's path -------------------------------------------


def sharing_records(size, count=20):
    """A node of `size` entries owned by one dict, and a list of `count`
    records each sharing it through a "ref" field."""
    shared = Dict({f"k{i}": Dict(v=i) for i in range(size)})
    owner = Dict(home=shared)
    records = List([Dict({"id": i, "defaults": shared}, assign="ref") for i in range(count)])
    return owner, shared, records


@pytest.mark.parametrize("move", ["re-path the list", "re-path each record", "store the list"])
def test_a_node_shared_by_reference_keeps_its_owners_path(move):
    owner, shared, records = sharing_records(3)
    if move == "re-path the list":
        records.topo_setpath(KeyPath("moved"))
    elif move == "re-path each record":
        for record in list.__iter__(records):
            record.topo_setpath(KeyPath("elsewhere"))
    else:
        Dict(at=records)
    assert shared._topo_parent is owner and shared._topo_path == KeyPath("home")
    check_paths(owner)
    for record in list.__iter__(records):
        check_paths(record, shared=[shared])


def test_a_python_node_shared_by_reference_keeps_its_path():
    node, other = h.Node(), object()
    node._topo_parent = other
    d = Dict(assign="ref")
    d["n"] = node
    node.calls.clear()
    d.topo_setpath(KeyPath("moved"))
    assert node.calls == []


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="timed only on the release build")
def test_moving_records_costs_the_same_whatever_the_shared_nodes_size():
    def per_move(size):
        _, _, records = sharing_records(size)
        best = float("inf")
        for round_ in range(5):
            start = time.process_time()
            records.topo_setpath(KeyPath(f"r{round_}"))
            best = min(best, time.process_time() - start)
        return best

    small, large = per_move(100), per_move(10_000)
    assert large < 5 * small + 1e-4, (small, large)


# --- a cycle that no re-path may follow -----------------------------------------------


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_direct_repath_names_itself(kind):
    node = Dict(a=1) if kind == "dict" else List([1])
    ungated(node, node)
    with pytest.raises(ValueError) as info:
        node.topo_setpath(KeyPath("z"))
    assert str(info.value) == f"Re-pathing '{type(node).__name__}' to path 'z' {REPATH_CYCLE}"
    assert node._topo_path == KeyPath()


class Shortening(h.Node):
    """Empties the list that holds it when it is re-pathed or sealed there."""

    def __init__(self, holder):
        super().__init__()
        self.holder = holder

    def topo_setpath(self, path):
        super().topo_setpath(path)
        list.clear(self.holder)

    def sym_seal(self, is_seal=True):
        super().sym_seal(is_seal)
        list.clear(self.holder)


# A child's hook that shortens the list: the walk goes on over what the list
# still holds, and the list gets the new path (or seal) all the same.
@pytest.mark.parametrize("op", ["re-path", "seal"])
def test_a_list_that_a_child_shortens_mid_walk_is_walked_as_it_stands(host, op):
    lst = List([Dict(a=1)])
    first, hook = lst[0], Shortening(lst)
    list.extend(lst, [hook, Dict(b=2), Dict(c=3)])
    if op == "re-path":
        lst.topo_setpath(KeyPath("r"))
        assert (lst._topo_path, first._topo_path, hook._topo_path) == (KeyPath("r"), KeyPath(["r", 0]),
                                                                        KeyPath(["r", 1]))
    else:
        lst.sym_seal()
        assert hook.sealed
        for write in [lambda: lst.append(1), lambda: first.__setitem__("z", 1)]:
            with pytest.raises(WritePermissionError):
                write()
    assert list(lst) == []


def ungated(holder, value):
    if isinstance(holder, dict):
        dict.update(holder, {"loop": value})
    else:
        list.append(holder, value)


# The loops below run in a fresh interpreter (`HARNESS`), with the address
# space capped and a timeout: each case builds its nodes, the nodes whose
# state must not change (`watched`) and the call, which runs once.
HARNESS = """
import json, sys, time
from vorn import install
install.install_all()
from vorn.symbolic import Dict, List
from vorn.objects import host_class
from vorn_core import _native as N
KeyPath = N.KeyPath
from symbolic_host import Forwarding
Obj = host_class([N.Field("x", N.Any(default=None))], name="Obj")


def ungated(holder, value):
    if isinstance(holder, dict):
        dict.update(holder, {"loop": value})
    else:
        list.append(holder, value)


def object_loop(kind):
    # An object holding a container that holds the object back.
    inner = Dict(a=1) if kind == "dict" else List([1])
    obj = Obj(x=inner)
    ungated(inner, obj)
    return obj, inner


def forwarding_loop():
    # A list holding a dict and a Python node that wraps a dict, below which
    # a list holds the wrapped dict back: the list's re-path walks its dict,
    # then the node starts the wrapped dict's re-path inside it.
    wrapped = Dict(sub=List([1]))
    list.append(wrapped["sub"], wrapped)
    top = List([Dict(a=1)])
    list.append(top, Forwarding(wrapped))
    return top, [wrapped, wrapped["sub"]]


def own_child_loop():
    wrapped = Dict(a=1)
    dict.update(wrapped, {"w": Forwarding(wrapped)})
    return wrapped


def store(node):
    parent = Dict()
    try:
        parent["k"] = node
    finally:
        assert dict(parent) == {}


def case(name):
    if name.startswith("object loop"):
        obj, inner = object_loop("dict" if "dict" in name else "list")
        if "store" in name:
            return [obj, inner], lambda: store(obj)
        node = obj if "the object" in name else inner
        return [obj, inner], lambda: node.topo_setpath(KeyPath("r"))
    if name == "forwarding":
        top, watched = forwarding_loop()
        return watched, lambda: top.topo_setpath(KeyPath("r"))
    wrapped = own_child_loop()
    return [], lambda: wrapped.topo_setpath(KeyPath("r"))


sys.setrecursionlimit(int(sys.argv[2]))
watched, call = case(sys.argv[1])
before = [(n._topo_parent, n._topo_path) for n in watched]
start = time.perf_counter()
try:
    call()
    error, message = None, None
except (ValueError, RecursionError) as e:
    error, message = type(e).__name__, str(e)
seconds = time.perf_counter() - start
unchanged = [(n._topo_parent, n._topo_path) for n in watched] == before
print(json.dumps(dict(error=error, message=message, seconds=seconds, unchanged=unchanged)))
"""

# case: (what it raises, the start of its message)
LOOPS = {
    "object loop via a dict, re-path the object": ("ValueError", "Re-pathing 'Obj' to path 'r'"),
    "object loop via a list, re-path the object": ("ValueError", "Re-pathing 'Obj' to path 'r'"),
    "object loop via a dict, re-path the container": ("ValueError", "Re-pathing 'Dict' to path 'r'"),
    "object loop via a list, re-path the container": ("ValueError", "Re-pathing 'List' to path 'r'"),
    "object loop via a dict, store the object": ("ValueError", "Inserting 'Obj' at path 'k'"),
    "object loop via a list, store the object": ("ValueError", "Inserting 'Obj' at path 'k'"),
    "forwarding": ("ValueError", "Re-pathing 'Dict' to path 'r[1]'"),
    "a Python node's own child": ("RecursionError", None),
}


def run_loop(name, limit):
    limited = "asan" not in os.environ.get("LD_PRELOAD", "")
    prelude = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n" if limited else ""
    tests = os.path.dirname(os.path.abspath(__file__))
    code = prelude + "import sys\nsys.path.insert(0, %r)\nsys.argv[1:] = %r\n" % (tests, [name, str(limit)]) + HARNESS
    proc = run_python(code, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("name, limit", [(name, limit) for name in LOOPS for limit in (1_000, 100_000)
                                         if limit == 1_000 or LOOPS[name][0] == "ValueError"])
def test_a_loop_no_repath_may_follow_ends_at_once(name, limit):
    """A loop the guard sees (through a symbolic object's fields, or below a
    node that user code re-paths inside another re-path) is refused with
    the cycle error before anything changes, whatever the recursion limit;
    one through a Python node the guard cannot look into raises
    RecursionError within the recursion limit: quickly and in little memory
    either way."""
    error, start = LOOPS[name]
    out = run_loop(name, limit)
    assert out["error"] == error
    assert out["seconds"] < 2.0
    if start is not None:
        cycle = REPATH_CYCLE if start.startswith("Re-pathing") else INSERT_CYCLE
        assert out["message"] == f"{start} {cycle}"
        assert out["unchanged"]


# --- below a section whose spec's transform copies --------------------------------------


def section_spec():
    """A section whose transform returns a plain copy: the wrapping host makes
    the copy a new node, which takes over the node below."""
    return N.Dict([("leaf", N.Dict([("v", N.Int())]))], transform=lambda d: dict(d))


def section():
    return {"leaf": {"v": 1}}


# placement: (the spec of the root, the root's value holding one section)
PLACEMENTS = {
    "a field of an open-key root": (lambda: N.Dict([(N.StrKey(), section_spec())]), lambda: {"s": section()}),
    "two levels under a closed root": (lambda: N.Dict([("a", N.Dict([("s", section_spec())]))]),
                                       lambda: {"a": {"s": section()}}),
    "inside a list element": (lambda: N.List(N.Dict([("s", section_spec())])), lambda: [{"s": section()}]),
    "a list element": (lambda: N.List(section_spec()), lambda: [section()]),
}


def node_of(value):
    return (Dict if isinstance(value, dict) else List)(value)


def construct(spec, make):
    return type(node_of(make()))(make(), value_spec=spec)


def use_value_spec(spec, make):
    node = node_of(make())
    node.use_value_spec(spec)
    return node


def init_again(spec, make):
    node = construct(spec, make)
    node.__init__(make(), value_spec=spec)
    return node


def written(spec, make):
    """Each entry written again (appended, for a list) into the bound root."""
    node = construct(spec, make)
    value = make()
    for key, entry in (enumerate(value) if isinstance(value, list) else value.items()):
        node.append(entry) if isinstance(value, list) else node.__setitem__(key, entry)
    return node


ROADS = {"construct": construct, "use_value_spec": use_value_spec, "__init__ again": init_again,
         "write (append)": written}


def leaves_of(root):
    if isinstance(root, list):
        sections = [e.get("s") or e for e in list.__iter__(root)]
    else:
        sections = [root.get("s") or root["a"]["s"]]
    return [s["leaf"] for s in sections]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("placement", PLACEMENTS)
def test_below_a_copying_transform_each_path_is_its_parents_and_its_key(monkeypatch, placement, road):
    # The wrapping host makes the copy a node (the plain host leaves it plain).
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)
    make_spec, make_value = PLACEMENTS[placement]
    root = ROADS[road](make_spec(), make_value)
    check_paths(root)
    for leaf in leaves_of(root):
        with pytest.raises(TypeError) as info:
            leaf["v"] = "bad"
        assert str(info.value).endswith(f"(path={leaf._topo_path}.v)")
