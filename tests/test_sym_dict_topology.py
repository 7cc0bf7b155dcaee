"""SymDict topology: re-pathing children, parents and the attributes
container, sealing, origins; reads and re-pathing from two threads."""
import threading

import pytest

import symbolic_host as h
from schema_support import raises_internal
from symbolic_host import Dict, KeyPath, PKeyPath, ProbeDict, adopt_into, probe
from vorn.schema_host import create_schema
from vorn_core import _native


def path_of(node):
    return node._topo_path


def test_moving_the_root_repaths_a_subtree_of_depth_three():
    root = h.tree({"a": {"b": {"c": {}}, "s": 1}, "z": {}})
    leaf_node = h.Node()
    adopt_into(root["a"]["b"]["c"], "n", leaf_node)
    assert path_of(root["a"]["b"]["c"]) == KeyPath(["a", "b", "c"])
    root.topo_setpath(KeyPath("r"))
    assert path_of(root) == KeyPath("r")
    assert path_of(root["a"]) == KeyPath(["r", "a"]) and path_of(root["z"]) == KeyPath(["r", "z"])
    assert path_of(root["a"]["b"]["c"]) == KeyPath(["r", "a", "b", "c"])
    assert leaf_node._topo_path == KeyPath(["r", "a", "b", "c", "n"])
    assert root["a"]["b"]["c"]._topo_parent is root["a"]["b"]


def test_an_equal_path_visits_no_child():
    root = Dict()
    root.topo_setpath(KeyPath("r"))
    child = h.Node()
    adopt_into(root, "k", child)
    child.calls.clear()
    root.topo_setpath(KeyPath("r"))
    assert child.calls == []


def test_setting_no_path_clears_it_then_asserts():
    root = h.tree({"a": {}})
    root.topo_setpath(KeyPath("r"))
    with pytest.raises(AssertionError) as e:
        root.topo_setpath(None)
    assert e.value.args == ()
    assert root._topo_path is None
    Dict.__new__(Dict).topo_setpath(None)  # unchanged: nothing to re-path


def test_update_children_paths_asserts_the_path_type_first():
    d = ProbeDict()
    probe.symdict_set(d, enable_topo=False)
    child = h.Node()
    dict.__setitem__(d, "k", child)
    with pytest.raises(AssertionError):
        d._update_children_paths(None, "a")
    d._update_children_paths(None, PKeyPath("x"))
    assert child.calls == []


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


def test_an_ordinary_dict_keeps_its_childrens_parents():
    root = h.tree({"a": {}})
    new_parent = Dict()
    root.topo_setparent(new_parent)
    assert root._topo_parent is new_parent and root["a"]._topo_parent is root
    root.topo_setparent(None)
    assert root._topo_parent is None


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


# --- sealing -----------------------------------------------------------------------------


def test_seal_reaches_symbolic_children_and_is_reversible():
    root = h.tree({"a": {"b": {}}, "x": 1})
    node = h.Node()
    adopt_into(root, "n", node)
    assert root.sym_seal() is root
    assert root._sealed and root["a"]._sealed and root["a"]["b"]._sealed and node.sealed is True
    assert root.sym_seal(False) is root
    assert not root._sealed and not root["a"]["b"]._sealed and node.sealed is False


def test_sealing_an_already_sealed_dict_returns_at_once():
    root = h.tree({"a": {}})
    root._sealed = True
    root.sym_seal(True)
    assert root["a"]._sealed is False


def test_seal_skips_children_without_a_tree_and_needs_a_flag():
    root = Dict()
    off = h.Node()
    off.enable_topo = False
    dict.__setitem__(root, "off", off)
    root.sym_seal(True)
    assert off.sealed is None
    root.sym_seal(False)

    class NoFlag(h.Symbolic):
        enable_topo = property(lambda self: (_ for _ in ()).throw(AttributeError("enable_topo")))

    dict.__setitem__(root, "nf", NoFlag())
    with pytest.raises(AttributeError):
        root.sym_seal(True)
    assert root._sealed is False


def test_seal_needs_a_bool():
    with pytest.raises(TypeError, match="is_seal"):
        Dict().sym_seal(1)


# --- origins -----------------------------------------------------------------------------


def test_set_origin_builds_it_through_the_host_origin_class():
    d = Dict()
    source = object()
    assert d.sym_setorigin(source, "tag") is None
    o = d._sym_origin
    assert (o.source, o.tag, o.stacktrace, o.stacklimit, o.stacktop) == (source, "tag", None, None, -2)
    d.sym_setorigin(source, "again", stacktrace=True, stacklimit=3, stacktop=5)
    o = d._sym_origin
    assert (o.tag, o.stacktrace, o.stacklimit, o.stacktop) == ("again", True, 3, 4)


def test_set_origin_refuses_a_different_source():
    d = Dict()
    d.sym_setorigin([1], "t")
    with pytest.raises(ValueError) as e:
        d.sym_setorigin([1], "t")
    assert str(e.value) == "Cannot set the origin with a different source value. Origin source: [1], New source: [1]."
    d._sym_origin.source = None
    d.sym_setorigin("anything", "t")
    assert d._sym_origin.source == "anything"


@pytest.mark.parametrize("stacktop, error", [
    (-2**63, OverflowError), (2**63, OverflowError), (-2**63 - 1, OverflowError), ("5", TypeError), (1.0, TypeError),
])
def test_set_origin_stacktop_range(stacktop, error):
    d = Dict()
    with pytest.raises(error):
        d.sym_setorigin(None, "t", stacktop=stacktop)
    assert d._sym_origin is None
    d.sym_setorigin(None, "t", stacktop=-2**63 + 1)
    assert d._sym_origin.stacktop == -2**63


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
