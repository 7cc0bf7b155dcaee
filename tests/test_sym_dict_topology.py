"""SymDict topology of the dict's own: re-pathing in schema order and under
a child that changes the dict, the parent its children get and the
attributes container that hands its parent on; reads and re-pathing from
two threads. What every node kind shares is in test_node_kinds.py."""
import threading

import pytest

import symbolic_host as h
from schema_support import raises_internal
from symbolic_host import Dict, KeyPath
from vorn.schema_host import create_schema
from vorn_core import _native


def test_children_are_repathed_in_schema_order_through_the_host_path_class():
    d = Dict()
    order = []

    class Recorder(h.Node):
        def topo_setpath(self, path):
            order.append(path)
            super().topo_setpath(path)

    for key in ("x", "a", "b"):
        dict.__setitem__(d, key, Recorder())
    dict.__setitem__(d, "off", h.Node())
    d["off"].enable_topo = False
    d._value_spec = h.SpecStandIn(
        create_schema([("b", int), ("a", int), (_native.StrKey(), int)], allow_nonconst_keys=True))
    d._update_children_paths("ignored", KeyPath("p"))
    assert order == [KeyPath(["p", "b"]), KeyPath(["p", "a"]), KeyPath(["p", "x"])]
    assert d["off"].calls == []


def test_a_child_that_mutates_its_parent_while_being_repathed():
    d = Dict()

    class Meddler(h.Node):
        def topo_setpath(self, path):
            super().topo_setpath(path)
            dict.clear(d)

    kids = [Meddler() for _ in range(3)]
    for i, kid in enumerate(kids):
        dict.__setitem__(d, i, kid)
    d.topo_setpath(KeyPath("m"))
    assert [k._topo_path for k in kids] == [KeyPath(["m", i]) for i in range(3)]


# --- parents ------------------------------------------------------------------------------


def test_parent_for_children():
    d = Dict()
    assert d._topo_parent_for_children() is d
    d._as_object_attributes_container = True
    assert d._topo_parent_for_children() is None
    owner = h.Plain()
    d._topo_parent = owner
    assert d._topo_parent_for_children() is owner


def test_an_attributes_container_hands_its_parent_on():
    d = Dict()
    d._as_object_attributes_container = True
    d._value_spec = h.SpecStandIn(h.SchemaStandIn({"r": "ref"}))
    owner = h.Plain()
    calls = []

    class Recording(Dict):
        def topo_setparent(self, parent):
            calls.append(parent)
            super().topo_setparent(parent)

    plain, ref, off, aware = h.Node(), h.Node(), h.Node(), h.TopoAware()
    already, orphan = Recording(), Recording()
    off.enable_topo = False
    already._topo_parent = owner
    children = {"p": plain, "r": ref, "o": off, "t": aware, "a": already, "e": orphan, "i": 1}
    for key, value in children.items():
        dict.__setitem__(d, key, value)
    d.topo_setparent(owner)
    assert plain.calls == [("parent", owner)] and aware.calls == [("parent", owner)]
    assert ref.calls == [] and off.calls == []
    assert calls == [owner] and orphan._topo_parent is owner and already._topo_parent is owner
    d.topo_setparent(None)
    assert plain.calls[-1] == ("parent", None)


def test_handing_a_parent_on_refuses_a_changing_dict():
    d = Dict()
    d._as_object_attributes_container = True

    class Grower(h.Node):
        def topo_setparent(self, parent):
            dict.__setitem__(d, object(), 1)

    dict.__setitem__(d, "g", Grower())
    dict.__setitem__(d, "h", 2)
    assert raises_internal(d.topo_setparent, h.Plain()) == "dictionary changed size during iteration"


# --- the replaced or deleted child ---------------------------------------------------------
# A write detaches the child it replaces or deletes when the child has no
# parent, or when the dict parents it at that key; a child that another
# tree, or another key of the dict, holds keeps its parent and path.


def sharing_dict(policy):
    """A dict whose "a" keys adopt and whose "r" keys share under `policy`."""
    return Dict(value_spec=_native.Dict(_native.Schema([
        _native.Field(_native.StrKey(regex="a"), _native.Any(default=None)),
        _native.Field(_native.StrKey(regex="r"), _native.Any(default=None), assign=policy),
    ], allow_nonconst_keys=True)))


DICT_CHANGES = {
    "replace": lambda d, key: d.__setitem__(key, None),
    "delete": lambda d, key: d.__delitem__(key),
    "write the missing value": lambda d, key: d.__setitem__(key, h.symbolic.MISSING_VALUE),
}


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("change", DICT_CHANGES)
@pytest.mark.parametrize("row", h.DETACH_ROWS)
def test_the_replaced_or_deleted_child_leaves_only_from_its_own_place(row, change, node):
    policy, setup = h.DETACH_ROWS[row]
    d, holder, x = sharing_dict(policy), Dict(), h.DETACH_NODES[node]()
    key, leaves = setup(d.__setitem__, x, holder)
    before = x._topo_parent, x._topo_path
    getattr(x, "calls", []).clear()
    DICT_CHANGES[change](d, key)
    h.detach_outcome(x, leaves, before)
    h.check_parents_hold(d, holder, shared=(x,) if policy else ())


def test_an_attributes_container_detaches_a_child_its_owner_parents_at_the_key():
    owner = h.Node()
    d = sharing_dict("ref")
    d._as_object_attributes_container = True
    d.topo_setparent(owner)
    x, y = h.Node(), h.Node()
    d["a"] = x
    d["a2"] = y
    d["r"] = y
    assert x._topo_parent is owner and y._topo_parent is owner
    d["a"] = None
    del d["r"]
    assert x._topo_parent is None and str(x._topo_path) == ""
    assert y._topo_parent is owner and y._topo_path == KeyPath("a2")


# Every key of a dict holding several children, some shared: the replaced or
# deleted child leaves exactly when the plain model, which searches the dict,
# says so.


def _adopted_then_shared(d, holder):
    d["r"] = dict.__getitem__(d, "a1")


def _shared_then_adopted(d, holder):
    x = h.Node()
    d["r"] = x
    d["a9"] = x


def _of_another_tree(d, holder):
    holder["k"] = h.Node()
    d["r"] = holder["k"]


DICT_SHARES = {
    "not shared": (None, lambda d, holder: None),
    **{f"adopted, then shared ({p})": (p, _adopted_then_shared) for p in ("ref", "adopt_ref")},
    "shared free, then adopted (ref)": ("ref", _shared_then_adopted),
    **{f"of another tree ({p})": (p, _of_another_tree) for p in ("ref", "adopt_ref")},
}


def shared_dict(share, node):
    policy, setup = DICT_SHARES[share]
    d, holder = sharing_dict(policy), Dict()
    for i in range(3):
        d[f"a{i}"] = h.DETACH_NODES[node]()
    setup(d, holder)
    return d, holder, policy


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("change", DICT_CHANGES)
@pytest.mark.parametrize("share", DICT_SHARES)
def test_each_replaced_or_deleted_child_leaves_as_the_searching_model_says(share, change, node):
    for key in list(shared_dict(share, node)[0]):
        d, holder, policy = shared_dict(share, node)
        x = dict.__getitem__(d, key)
        before = x._topo_parent, x._topo_path
        getattr(x, "calls", []).clear()
        DICT_CHANGES[change](d, key)
        h.detach_outcome(x, h.leaves_by_model(before, d, d._topo_path, (key,), h.holds(d, x)), before)
        h.check_parents_hold(d, holder, shared=[v for _, v in h.children_of(d)] if policy else ())


# --- threads -------------------------------------------------------------------------------


def test_two_threads_reading_and_repathing_one_tree():
    root = h.tree({f"k{i}": {"a": {"b": {}}, "v": i} for i in range(20)})
    errors = []
    start = threading.Barrier(2)

    def repath():
        start.wait()
        for i in range(300):
            root.topo_setpath(KeyPath(f"r{i % 7}"))

    def read():
        start.wait()
        for _ in range(300):
            for key, child in root.sym_items():
                assert child._topo_parent is root
                assert child.topo_path.key == key
                assert child["v"] == child.get("v") == child.v
                list(child["a"].sym_values())

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return run

    threads = [threading.Thread(target=guarded(repath)), threading.Thread(target=guarded(read))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert root["k3"]["a"]["b"]._topo_path == KeyPath(["r5", "k3", "a", "b"])
