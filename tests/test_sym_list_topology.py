"""SymList node state: the gates and their flag scopes, the properties,
parents, paths and re-pathing through nested containers, sealing, and
origins."""
import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List
from vorn.symbolic import Origin
from vorn_core import _native as n


# --- properties --------------------------------------------------------------


@pytest.mark.parametrize("name", ["_sealed", "_allow_partial", "_accessor_writable", "_wrap"])
def test_bool_properties_take_only_bools(name):
    lst = List()
    setattr(lst, name, True)
    assert getattr(lst, name) is True
    with pytest.raises(TypeError, match="argument 'v'"):
        setattr(lst, name, 1)
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(lst, name)


@pytest.mark.parametrize("name", ["_topo_parent", "_topo_path", "_sym_origin", "_value_spec", "_onchange_callback"])
def test_reference_properties_store_anything_and_none_unsets(name):
    lst = List()
    value = object()
    setattr(lst, name, value)
    assert getattr(lst, name) is value
    setattr(lst, name, None)
    assert getattr(lst, name) is None
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(lst, name)


@pytest.mark.parametrize("name", ["enable_topo", "topo_parent", "topo_path"])
def test_read_only_properties(name):
    lst = List()
    with pytest.raises(AttributeError):
        setattr(lst, name, None)


def test_gated_reads_pass_with_a_tree():
    parent = object()
    lst = List(root_path=KeyPath("r"))
    lst.topo_setparent(parent)
    assert lst.topo_parent is parent and lst.topo_path == KeyPath("r")


def test_properties_refuse_another_receiver():
    prop = n.SymList.__dict__["_sealed"]
    with pytest.raises(TypeError):
        prop.__get__([], list)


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
    # the hook saw the scope differ from the node's flag, so it proceeded and took it over
    assert kwargs["allow_partial"] is True and lst._allow_partial is True


# --- parents and paths -------------------------------------------------------------


def test_setparent_stores_only():
    child = h.Node()
    lst = List([child])
    child.calls.clear()
    parent = h.Node()
    lst.topo_setparent(parent)
    assert lst._topo_parent is parent and child.calls == [] and parent.calls == []
    lst.topo_setparent(None)
    assert lst._topo_parent is None


def test_setpath_repaths_aware_enabled_elements():
    d, inner, off = h.Dict(), List(), h.Node()
    off.enable_topo = False
    lst = List([d, 1, inner, off])
    off.calls.clear()
    lst.topo_setpath(KeyPath("p"))
    assert d._topo_path == KeyPath(["p", 0]) and inner._topo_path == KeyPath(["p", 2])
    assert off.calls == []


def test_an_equal_path_visits_no_element():
    child = h.Node()
    lst = List([child], root_path=KeyPath("r"))
    child.calls.clear()
    lst.topo_setpath(KeyPath("r"))
    assert child.calls == []


def test_setting_no_path_stores_none_then_asserts():
    lst = List([h.Dict()], root_path=KeyPath("r"))
    with pytest.raises(AssertionError) as e:
        lst.topo_setpath(None)
    assert e.value.args == () and lst._topo_path is None


def test_update_children_paths_wants_a_key_path_even_without_a_tree():
    lst = List()
    with pytest.raises(AssertionError):
        lst._update_children_paths(None, "a")
    lst._update_children_paths("ignored", KeyPath("x"))


def test_a_repath_error_stops_the_walk():
    class Refuses(h.Node):
        def topo_setpath(self, path):
            raise KeyError("no")

    first, last = h.Node(), h.Node()
    lst = List(wrap=False)
    list.extend(lst, [first, Refuses(), last])
    with pytest.raises(KeyError):
        lst._update_children_paths(None, KeyPath("z"))
    assert first._topo_path == KeyPath(["z", 0]) and last.calls == []


def test_a_list_in_a_dict_in_a_list_follows_the_root():
    leaf = List([h.Node()])
    middle = h.Dict()
    h.adopt_into(middle, "k", leaf)
    root = List([middle])
    assert leaf._topo_path == KeyPath([0, "k"]) and leaf._topo_parent is middle
    root.topo_setpath(KeyPath("top"))
    assert middle._topo_path == KeyPath(["top", 0])
    assert leaf._topo_path == KeyPath(["top", 0, "k"])
    assert leaf._sym_getattr(0)._topo_path == KeyPath(["top", 0, "k", 0])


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


# --- sealing -----------------------------------------------------------------------


def test_sealing_reaches_symbolic_tree_enabled_elements_first():
    on, off = h.Node(), h.Node()
    off.enable_topo = False
    lst = List(wrap=False)
    list.extend(lst, [on, off, 1])
    assert lst.sym_seal() is lst and lst._sealed
    assert on.sealed is True and off.sealed is None
    on.sealed = "untouched"
    assert lst.sym_seal(True) is lst and on.sealed == "untouched"
    lst.sym_seal(False)
    assert on.sealed is False and not lst._sealed
    with pytest.raises(TypeError, match="argument 'is_seal'"):
        lst.sym_seal(1)


def test_a_seal_error_leaves_the_flag():
    class Refuses(h.Node):
        def sym_seal(self, is_seal=True):
            raise KeyError("no")

    lst = List(wrap=False)
    list.append(lst, Refuses())
    with pytest.raises(KeyError):
        lst.sym_seal()
    assert not lst._sealed


def test_a_nested_seal():
    inner = h.Dict()
    lst = List([List([inner])])
    lst.sym_seal()
    assert lst._sym_getattr(0)._sealed and inner._sealed


# --- origin ------------------------------------------------------------------------


def test_origin_calls():
    lst = List()
    source = object()
    lst.sym_setorigin(source, "tag")
    origin = lst._sym_origin
    assert isinstance(origin, Origin) and origin.source is source and origin.stacktop == -2
    lst.sym_setorigin(source, "again", stacktop=5)
    assert lst._sym_origin is not origin and lst._sym_origin.stacktop == 4
    with pytest.raises(ValueError) as e:
        lst.sym_setorigin(1, "other")
    assert str(e.value).startswith("Cannot set the origin with a different source value. Origin source: <object")
    assert lst._sym_origin.tag == "again"


@pytest.mark.parametrize("stacktop, error", [(-2**63, OverflowError), (2**63, OverflowError), ("1", TypeError)])
def test_origin_stacktop_conversion(stacktop, error):
    with pytest.raises(error):
        List().sym_setorigin(None, "t", stacktop=stacktop)
