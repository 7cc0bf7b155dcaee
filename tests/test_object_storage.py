"""The clone and storage functions: the inline test and the live field
dict, the no-check write, the shallow clone and the clone construct, over
inline objects, records of several reserved sizes and plain values."""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, Node
from vorn import object_bridge
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import List
from vorn_core import _native as N

F = N.Field


def fields(non_symbolic=True):
    extra = [F("n", N.Int(default=0), enable_init=False)] if non_symbolic else []
    return [F("x", N.Int()), F("y", N.Any(default=None))] + extra


def obj_cls(non_symbolic=True, **kw):
    return host_class(fields(non_symbolic), name="O", **kw)


def flat_cls(**kw):
    """A class whose fields are all in the inline dict: the shallow clone serves it."""
    return obj_cls(non_symbolic=False, **kw)


def rec_cls(reserved=None, **kw):
    return host_record_class(fields(), name="R", reserved=reserved, **kw)


# --- inline test and field dict ----------------------------------------------------


def test_inline_fields_is_the_live_dict():
    o = obj_cls(attr_write=True, _notify_field_updates=lambda self, updates: None)(x=1)
    d = N._native_object_inline_fields(o)
    assert N._probe_object_is_inline(o) is True
    o.x = 2
    assert d["x"] == 2 and d is o.field_dict()


@pytest.mark.parametrize("value", [{}, None, 1, "rec"])
def test_non_objects(value):
    if value == "rec":
        value = rec_cls()(x=1)
    assert N._native_object_inline_fields(value) is None
    assert N._native_object_clone_inline_shallow(value) is None
    with pytest.raises(TypeError, match="argument 'obj'"):
        N._probe_object_is_inline(value)


def test_blank_object():
    cls = flat_cls()
    blank = cls.__new__(cls)
    assert N._probe_object_is_inline(blank) is False
    assert N._native_object_inline_fields(blank) is None
    assert N._native_object_clone_inline_shallow(blank) is None
    with pytest.raises(AttributeError, match="_sym_attributes"):
        N._native_object_set_item_no_check(blank, "x", 1)


# --- the no-check write -----------------------------------------------------------------


def test_set_item_no_check_on_a_sealed_object_returns_the_update_and_notifies_nothing():
    notified = []
    cls = obj_cls(_notify_field_updates=lambda self, u: notified.append(u))
    o = cls(x=1, sealed=True)
    update = N._native_object_set_item_no_check(o, "x", 5)
    assert o.x == 5 and (update.old_value, update.new_value) == (1, 5) and notified == []
    assert N._native_object_set_item_no_check(o, "x", 5) is None


def test_set_item_no_check_validates():
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        N._native_object_set_item_no_check(obj_cls()(x=1), "x", "bad")


def test_set_item_no_check_delegates_for_a_record_and_a_non_field():
    r = rec_cls()(x=1, sealed=True)
    N._native_object_set_item_no_check(r, "x", 2)
    assert N._slot_record_is_materialized(r) and r.x == 2 and r._sym_attributes["x"] == 2
    o = obj_cls()(x=1)
    with pytest.raises(KeyError, match="zz"):
        N._native_object_set_item_no_check(o, "zz", 2)


# --- the shallow clone --------------------------------------------------------------------


def test_shallow_clone_of_scalars():
    o = flat_cls(attr_write=True)(x=1, root_path=KeyPath("r"), allow_partial=True)
    c = N._native_object_clone_inline_shallow(o)
    assert type(c) is type(o) and c.field_dict() == o.field_dict() and c.field_dict() is not o.field_dict()
    assert (c._sealed, c._allow_partial, c._accessor_writable) == (False, True, True)
    assert c._topo_parent is None and c._topo_path is object_bridge.HANDLES["empty_key_path"] and c._sym_origin is None
    assert o._topo_path == KeyPath("r")


@pytest.mark.parametrize("topo", [True, False])
def test_shallow_clone_declines_a_class_with_non_symbolic_fields(topo):
    # They live beside the inline dict: a copy of that dict would drop them.
    o = obj_cls(topo=topo)(x=1)
    vars(o)["n"] = 7
    assert o.n == 7
    assert N._native_object_clone_inline_shallow(o) is None
    assert N._native_object_clone_inline_shallow(flat_cls(topo=topo)(x=1)) is not None


def test_shallow_clone_declines_a_topo_object_with_a_child():
    assert N._native_object_clone_inline_shallow(flat_cls()(x=1, y=Node())) is None


def test_shallow_clone_without_topo_clones_lists_and_shares_objects():
    inner = flat_cls()(x=2)
    lst = List([1])
    o = flat_cls(topo=False)(x=1, y=lst)
    c = N._native_object_clone_inline_shallow(o)
    assert c.y is not lst and list(c.y) == [1]
    o2 = flat_cls(topo=False)(x=1, y=inner)
    assert N._native_object_clone_inline_shallow(o2).y is inner


def test_shallow_clone_new_must_give_a_sym_object():
    cls = flat_cls(__new__=lambda c: object())
    o = N.SymObject.__new__(cls)
    N._native_object_clone_construct(o, False, False, {"x": 1}, None, False, None)
    with pytest.raises(TypeError, match="SymObject"):
        N._native_object_clone_inline_shallow(o)


# --- the clone construct --------------------------------------------------------------------


def test_clone_construct_of_an_object_copies_non_symbolic_fields():
    src = obj_cls()(x=1)
    vars(src)["n"] = 7
    cls = obj_cls()
    new = cls.__new__(cls)
    assert N._native_object_clone_construct(new, False, True, {"x": 3}, src, False, None) is True
    assert new.x == 3 and vars(new)["n"] == 7 and new._sealed is True


@pytest.mark.parametrize("reserved", [0, 2, 5, 6, 8])
def test_clone_construct_declines_records_too_small_for_node_state(reserved):
    cls = rec_cls(reserved=reserved)
    r = cls.__new__(cls)
    assert N._native_object_clone_construct(r, False, False, {"x": 1}, None, False, None) is False
    assert N._slot_record_inline_fields(r, ["x"]) is None


def test_clone_construct_of_a_record_writes_cells_then_seals():
    src = rec_cls()(x=1)
    child = Node()
    cls = rec_cls()
    r = cls.__new__(cls)
    assert N._native_object_clone_construct(r, False, True, {"x": 4, "y": child}, src, False, None) is True
    assert (r.x, r.y, r.n) == (4, child, 0)
    assert r._sealed is True and child.sealed is True and child._topo_parent is r
    assert child._topo_path == KeyPath("y")


@pytest.mark.parametrize("value", [None, 1, "x", object()])
def test_clone_construct_declines_plain_values(value):
    assert N._native_object_clone_construct(value, False, False, {}, None, False, None) is False


@pytest.mark.parametrize("args, name", [
    ((1, False, {}, None, False, None), "allow_partial"),
    ((False, None, {}, None, False, None), "sealed"),
    ((False, False, [], None, False, None), "kwargs"),
    ((False, False, {}, None, 0, None), "deep"),
])
def test_clone_construct_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        N._native_object_clone_construct(None, *args)
