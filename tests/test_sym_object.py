"""SymObject: the blank object, the node-state properties and their gates,
field reads (the method, the native getter, the fast attribute slot), the
native parent read and garbage collection."""
import gc
import os
import weakref

import pytest

from object_host import PKeyPath, SymbolicModeError, made, probe, probe_class
from vorn.inferred import Lazy, LazyNoTree, LazyTree
from vorn_core import _native

Obj = probe_class("Obj")
Flat = probe_class("Flat", topo=False)
NODE_PROPS = ["_topo_parent", "_topo_path", "_sym_origin", "_sealed", "_allow_partial", "_accessor_writable"]


# --- the blank object and the node-state properties --------------------------

def test_new_ignores_arguments_and_is_blank():
    o = Obj.__new__(Obj, 1, x=2)
    assert type(o) is Obj and o.field_dict() is None
    for name in NODE_PROPS:
        with pytest.raises(ValueError, match=r"^Obj.__init__ should call `super\(\).__init__`.$"):
            getattr(o, name)
    with pytest.raises(ValueError, match="should call"):
        o.node_read_guard()
    o._topo_path = PKeyPath("a")
    assert o.node_read_guard() is None
    assert (o._topo_parent, str(o._topo_path), o._sealed, o._allow_partial, o._accessor_writable) == \
        (None, "a", False, False, True)


def test_blank_guard_is_not_an_attribute_error():
    with pytest.raises(ValueError):
        hasattr(Obj.__new__(Obj), "_sealed")


@pytest.mark.parametrize("prop", ["_topo_parent", "_topo_path", "_sym_origin"])
def test_reference_properties_store_anything_and_none_clears(prop):
    o = made(Obj, {})
    marker = object()
    setattr(o, prop, marker)
    assert getattr(o, prop) is marker
    setattr(o, prop, None)
    assert getattr(o, prop) is None


@pytest.mark.parametrize("prop", ["_sealed", "_allow_partial", "_accessor_writable"])
@pytest.mark.parametrize("bad", [1, None, "yes"])
def test_flag_properties_take_bools_only(prop, bad):
    o = made(Obj, {})
    setattr(o, prop, True)
    assert getattr(o, prop) is True
    with pytest.raises(TypeError, match="'bool'"):
        setattr(o, prop, bad)
    assert getattr(o, prop) is True


@pytest.mark.parametrize("prop", NODE_PROPS)
def test_properties_have_no_deleter(prop):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(made(Obj, {}), prop)


def test_property_write_under_a_hold_is_a_receiver_error():
    o = made(Obj, {})
    with pytest.raises(RuntimeError, match="^Already borrowed"):
        probe.object_held(o, False, lambda: setattr(o, "_sealed", True))
    assert o._sealed is False


def test_property_read_under_an_exclusive_hold_is_the_internal_error():
    o = made(Obj, {})
    with pytest.raises(BaseException, match="^Already mutably borrowed") as info:
        probe.object_held(o, True, lambda: o._sealed)
    assert type(info.value).__name__ == "NativeInternalError"


def test_gated_properties():
    o = made(Obj, {}, PKeyPath("p"))
    parent = object()
    o._topo_parent = parent
    assert o.topo_parent is parent and str(o.topo_path) == "p"
    f = made(Flat, {})
    f._topo_parent = parent
    assert f._topo_parent is parent
    for name in ("topo_parent", "topo_path"):
        with pytest.raises(SymbolicModeError, match=f"^`{name}` requires a symbolic tree, but Flat was declared"):
            getattr(f, name)
    # The gate comes before the blank guard.
    with pytest.raises(SymbolicModeError):
        Flat.__new__(Flat).topo_path
    with pytest.raises(ValueError, match="should call"):
        Obj.__new__(Obj).topo_path


def test_subclass_keeps_an_instance_dict_and_weak_references():
    o = made(Obj, {"x": 1})
    o.extra = 5
    assert o.__dict__ == {"extra": 5}
    assert weakref.ref(o)() is o


# --- field reads -------------------------------------------------------------

class Counting:
    calls = 0

    def infer(self):
        type(self).calls += 1
        return "resolved"


@pytest.mark.parametrize("value", [1, "s", [1, 2], None, {"a": 1}])
def test_plain_values_read_as_stored(value):
    for cls in (Obj, Flat):
        assert made(cls, {"x": value})._topo_field("x") is value


def test_inferential_values_resolve_on_every_read_and_stay_stored():
    lazy = Counting()
    o = made(Obj, {"x": lazy})
    Counting.calls = 0
    assert o._topo_field("x") == "resolved" and o._topo_field("x") == "resolved"
    assert Counting.calls == 2
    assert o.field_dict()["x"] is lazy


@pytest.mark.parametrize("value,refused", [(LazyNoTree(1), False), (LazyTree(1), True), (Lazy(1), True)])
def test_inferential_values_on_a_topo_false_class(value, refused):
    o = made(Flat, {"x": value})
    if not refused:
        assert o._topo_field("x") == ("inferred", 1)
        return
    with pytest.raises(SymbolicModeError, match="^inferential attribute `x` resolves through the symbolic tree, "
                                                "but Flat was declared with `topo=False`"):
        o._topo_field("x")


def test_read_errors():
    with pytest.raises(AttributeError, match="^_sym_attributes$"):
        Obj.__new__(Obj)._topo_field("x")
    o = made(Obj, {"x": 1})
    with pytest.raises(KeyError) as info:
        o._topo_field("y")
    assert info.value.args == ("y",)
    with pytest.raises(KeyError) as info:
        o._topo_field(("t", 1))
    assert info.value.args == (("t", 1),)
    with pytest.raises(TypeError, match="unhashable"):
        o._topo_field([])
    boom = made(Obj, {"x": type("Boom", (), {"infer": lambda self: 1 / 0})()})
    with pytest.raises(ZeroDivisionError):
        boom._topo_field("x")


def test_attributes_view_of_a_blank_object():
    with pytest.raises(AttributeError, match="^'Obj' object has no attribute '_sym_attributes'$"):
        Obj.__new__(Obj)._sym_attributes


def test_read_under_an_exclusive_hold():
    o = made(Obj, {"x": 1})
    with pytest.raises(BaseException, match="^Already mutably borrowed") as info:
        probe.object_held(o, True, lambda: o._topo_field("x"))
    assert type(info.value).__name__ == "NativeInternalError"
    assert probe.object_held(o, False, lambda: o._topo_field("x")) == 1


def test_an_infer_may_read_its_own_object():
    class SelfReading:
        def infer(self):
            return owner._topo_field("y") + 1

    owner = made(Obj, {"x": SelfReading(), "y": 1})
    assert owner._topo_field("x") == 2


def test_field_getter():
    get = probe.SymFieldGetter("x")
    assert get.name == "x" and get.__name__ == "x"
    assert probe.SymFieldGetter(name="y").name == "y"
    assert get(made(Obj, {"x": 3})) == 3
    assert get(obj=made(Obj, {"x": Counting()})) == "resolved"
    with pytest.raises(TypeError, match="^'object' object is not an instance of 'SymObject'$"):
        get(object())
    with pytest.raises(TypeError):
        get()
    with pytest.raises(TypeError):
        probe.SymFieldGetter()


def test_field_getter_as_a_property():
    cls = probe_class("WithProp", x=property(probe.SymFieldGetter("x")))
    o = made(cls, {"x": 7})
    assert o.x == 7
    with pytest.raises(AttributeError, match="property 'x' of 'WithProp' object has no setter"):
        o.x = 1


# --- the fast attribute slot -------------------------------------------------

class Fast(probe_class("FastBase")):
    def method(self):
        return "method"


probe._install_native_tp_getattro_fast(Fast)


def test_the_object_installers_accept_symobject_classes_only():
    for installer in (probe._install_native_tp_getattro, probe._install_native_tp_init):
        with pytest.raises(TypeError, match="not a SymObject subclass"):
            installer(type("Plain", (), {}))
    assert probe._kernel_tp_getattro_is_fast(Fast)
    # The module's own class is no subclass of the probe copy's SymObject.
    with pytest.raises(TypeError, match="not a SymObject subclass"):
        probe._install_native_tp_getattro(type("M", (_native.SymObject,), {}))


def test_fast_slot_reads():
    o = made(Fast, {"x": 1, "lazy": Counting(), "method": "shadowed"})
    assert o.x == 1 and o.lazy == "resolved"
    assert o.method == "shadowed"
    o2 = made(Fast, {})
    assert o2.method() == "method"
    assert Fast.__new__(Fast).method() == "method"  # blank: the generic read
    with pytest.raises(AttributeError):
        o2.nothing


class IntLike(int):
    pass


class FastChild(Fast):
    pass


probe._install_native_tp_getattro_fast(FastChild)


@pytest.mark.parametrize("value", [1, 2**70, "s", 1.5, True, None, b"b", IntLike(3), [1], {"a": 1}, (1,),
                                   Counting(), LazyTree(5)])
@pytest.mark.parametrize("cls", [Fast, FastChild])
def test_fast_slot_reads_what_the_field_read_reads(cls, value):
    o = made(cls, {"x": value, "y": 0})
    expected = o._topo_field("x")
    got = o.x
    assert got == expected and type(got) is type(expected)
    if not hasattr(value, "infer"):
        assert got is value


@pytest.mark.parametrize("fields", [{}, {"y": 1}, None])
def test_fast_slot_without_the_field_reads_as_the_generic_slot(fields):
    slow = probe_class("SlowRead")
    probe._install_native_tp_getattro(slow)
    results = []
    for cls in (Fast, slow):
        o = made(cls, fields) if fields is not None else cls.__new__(cls)
        with pytest.raises(AttributeError) as info:
            o.nothing
        results.append((type(info.value), info.value.args, info.value.name, info.value.obj is o))
    assert results[0][0] is results[1][0] and results[0][2:] == results[1][2:]


class Name(str):
    pass


def test_fast_slot_reads_with_a_str_subclass_name():
    o = made(Fast, {"x": 4})
    assert getattr(o, Name("x")) == 4


# A C++ throw cannot be intercepted when the sanitizer runtime is preloaded
# into an interpreter that loads the C++ runtime later.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="C++ exceptions under a preloaded sanitizer runtime")
def test_fast_slot_read_under_an_exclusive_hold_panics():
    o = made(Fast, {"x": 1})
    with pytest.raises(RuntimeError, match="^panic in native slot$"):
        probe.object_held(o, True, lambda: o.x)


def test_fast_slot_on_a_topo_false_class():
    cls = probe_class("FastFlat", topo=False)
    probe._install_native_tp_getattro_fast(cls)
    o = made(cls, {"ok": LazyNoTree(2), "no": Lazy()})
    assert o.ok == ("inferred", 2)
    with pytest.raises(SymbolicModeError, match="^inferential attribute `no`"):
        o.no


# --- the native parent read and garbage collection ---------------------------

def test_native_parent_read():
    o = made(Obj, {})
    parent = object()
    assert probe.object_native_parent(o) == (True, None)
    o._topo_parent = parent
    assert probe.object_native_parent(o) == (True, parent)
    assert probe.object_native_parent(object()) == (False, None)


def test_collector_clear_drops_references_and_keeps_flags():
    o = made(Obj, {"x": 1})
    o._topo_parent = o
    o._sym_origin = [o]
    o._sealed = True
    o._allow_partial = True
    o._accessor_writable = False
    ref = weakref.ref(o)
    cycle_fields = o.field_dict()
    cycle_fields["self"] = o
    del o, cycle_fields
    gc.collect()
    assert ref() is None


def test_clear_leaves_a_blank_object_with_its_flags():
    o = made(Obj, {"x": 1}, PKeyPath("a"))
    o._sym_origin = "origin"
    o._sealed = True
    o._accessor_writable = False
    probe.object_clear(o)
    assert o.field_dict() is None
    with pytest.raises(ValueError, match="should call"):
        o._sealed
    o._topo_path = PKeyPath("b")
    assert (o._topo_parent, o._sym_origin, o._sealed, o._allow_partial, o._accessor_writable) == \
        (None, None, True, False, False)
