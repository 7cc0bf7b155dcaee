"""Native type slots: installers, probes, the slot frames, the generic and
record reads, and the generic attribute functions."""
import os
import sys

import pytest

import _vorn_probe as probe
import vorn_core._native as native
from vorn import install, records
from vorn.inferred import Lazy

install.install_all()

INSTALLERS = [
    native._install_native_tp_init,
    native._install_native_record_tp_init,
    native._install_native_tp_getattro,
    native._install_native_tp_getattro_fast,
    native._install_native_record_tp_getattro,
]
OBJECT_INSTALLERS = INSTALLERS[0:1] + INSTALLERS[2:4]
RECORD_INSTALLERS = [INSTALLERS[1], INSTALLERS[4]]
PROBES = [native._kernel_tp_getattro_is_native, native._kernel_tp_getattro_is_fast,
          native._kernel_roundtrip_tp_init, native._kernel_probe_type_layout]


class Plain:
    def __init__(self, x=1):
        self.x = x


@pytest.mark.parametrize("fn", INSTALLERS + PROBES)
def test_cls_must_be_a_class(fn):
    with pytest.raises(TypeError, match="argument 'cls'"):
        fn(Plain())


@pytest.mark.parametrize("fn", INSTALLERS)
@pytest.mark.parametrize("cls", [int, dict])
def test_installers_refuse_static_types(fn, cls):
    with pytest.raises(TypeError, match="not a heap type"):
        fn(cls)
    assert not native._kernel_tp_getattro_is_native(cls)
    assert cls(5 if cls is int else {"k": 1}) in (5, {"k": 1})
    assert (3).real == 3


@pytest.mark.parametrize("fn", OBJECT_INSTALLERS)
@pytest.mark.parametrize("cls", [Plain, records.record_class("Rec", ["a"])])
def test_object_installers_refuse_non_symbolic_object_classes(fn, cls):
    with pytest.raises(TypeError, match="not a SymObject subclass"):
        fn(cls)
    assert not native._kernel_tp_getattro_is_native(cls)


@pytest.mark.parametrize("fn", RECORD_INSTALLERS)
def test_record_installers_refuse_non_record_classes(fn):
    with pytest.raises(TypeError, match="not a record type"):
        fn(Plain)
    assert Plain(x=3).x == 3
    assert native._kernel_roundtrip_tp_init(Plain)


def test_record_read_is_not_a_native_object_read():
    Rec = records.record_class("Rec", ["a"])
    native._install_native_record_tp_getattro(Rec)
    assert not native._kernel_tp_getattro_is_native(Rec)
    assert not native._kernel_tp_getattro_is_fast(Rec)


def test_type_layout_probe():
    assert native._kernel_probe_type_layout(Plain) == (Plain.__basicsize__, Plain.__dictoffset__,
                                                       "Plain")
    assert native._kernel_probe_type_layout(int)[2] == "int"


def test_record_read_slot():
    Rec = records.record_class("Rec", ["a", "b"])
    native._install_native_record_tp_getattro(Rec)
    inst = Rec.__new__(Rec)
    inst.a = 1
    assert inst.a == 1
    with pytest.raises(ValueError, match=r"^Rec\.__init__ should call"):
        inst.b
    assert inst.__class__ is Rec
    assert callable(inst.__init__)


class Options:
    def __init__(self, attr_read):
        self.attr_read = attr_read


def symbolic_record(attr_read):
    base = native._kernel_make_record("Sym", ["a"], 9)

    class Sym(base):
        __sym_options__ = Options(attr_read)

        def sym_hasattr(self, name):
            return name.startswith("x")

        def sym_inferred(self, name):
            return ("inferred", name)
    native._install_native_record_tp_getattro(Sym)
    return Sym


def test_generic_read_fallback():
    inst = symbolic_record(True)()
    assert inst.xyz == ("inferred", "xyz")
    with pytest.raises(AttributeError, match="'Sym' object has no attribute 'other'"):
        inst.other
    inst = symbolic_record(False)()
    with pytest.raises(AttributeError, match="'Sym' object has no attribute 'xyz'"):
        inst.xyz


def test_generic_read_without_options_raises_the_options_error():
    Rec = records.record_class("Rec", ["a"])
    native._install_native_record_tp_getattro(Rec)
    with pytest.raises(AttributeError, match="__sym_options__"):
        Rec().missing


def host_frames(fn):
    """The host package's record frames entered while `fn` runs."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == records.__file__:
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen


def test_slots_replace_the_host_frames():
    Rec = records.record_class("Rec", ["x", "y"], kernel=probe)
    assert host_frames(lambda: Rec(x=1)) == ["__init__"]
    inst = Rec(x=1)
    assert host_frames(lambda: inst.x) == ["__getattribute__"]
    probe.install_fill_init(Rec)
    probe._install_native_record_tp_getattro(Rec)
    made = []
    assert host_frames(lambda: made.append(Rec(x=1, y=[2]))) == []
    assert host_frames(lambda: made.append(made[0].x)) == []
    assert made[1:] == [1]
    assert made[0].y == [2]


def test_module_record_read_slot_runs_no_host_frame():
    Rec = records.record_class("Rec", ["x"])
    inst = Rec(x=5)
    native._install_native_record_tp_getattro(Rec)
    assert host_frames(lambda: inst.x) == []


def test_record_initialiser_needs_a_record_class():
    Rec = records.record_class("Rec", ["x"])
    native._install_native_record_tp_init(Rec)
    with pytest.raises(AttributeError, match="__slot_field_names__"):
        Rec(x=1)


class Refusing:
    def __init__(self, *args, **kwargs):
        raise TypeError(f"refused {args} {kwargs}")


class Accepting:
    def __init__(self, *args, **kwargs):
        pass


def test_initialiser_defers_positional_arguments():
    Rec = records.record_class("Rec", ["x"], kernel=probe)
    probe.install_fill_init(Rec)
    Rec.__init__ = Refusing.__init__
    probe.install_fill_init(Rec)
    with pytest.raises(TypeError, match=r"^refused \(1,\) \{'x': 2\}$"):
        Rec(1, x=2)
    Rec.__init__ = Accepting.__init__
    probe.install_fill_init(Rec)
    with pytest.raises(RuntimeError, match="^probe tp_init: positional `__init__` returned without raising"):
        Rec(1)
    assert Rec(x=3).x == 3


# A C++ throw cannot be intercepted when the sanitizer runtime is preloaded
# into an interpreter that loads the C++ runtime later.
throws_unavailable = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="C++ exceptions under a preloaded sanitizer runtime")


@pytest.mark.parametrize("install,exc,match", [
    pytest.param(probe.install_panicking_init, RuntimeError, "^panic in native slot$", marks=throws_unavailable),
    pytest.param(probe.install_exhausted_init, MemoryError, "^$", marks=throws_unavailable),
    (probe.install_failing_init, LookupError, "^body failed$"),
])
def test_initialiser_failures(install, exc, match):
    Rec = records.record_class("Rec", ["x"], kernel=probe)
    install(Rec)
    with pytest.raises(exc, match=match):
        Rec()


@throws_unavailable
def test_read_slot_panic():
    Rec = records.record_class("Rec", ["x"], kernel=probe)
    probe.install_panicking_read(Rec)
    with pytest.raises(RuntimeError, match="^panic in native slot$"):
        Rec().x


# --- generic attribute functions ----------------------------------------------

class Guarded:
    def __setattr__(self, name, value):
        raise AttributeError("guarded")

    def __delattr__(self, name):
        raise AttributeError("guarded")


def test_generic_attribute_functions():
    obj = Guarded()
    native._kernel_generic_setattr(obj, "x", None)
    assert native._kernel_generic_getattr(obj, "x") is None
    assert obj.x is None
    native._kernel_generic_delattr(obj, "x")
    with pytest.raises(AttributeError):
        native._kernel_generic_getattr(obj, "x")


@pytest.mark.parametrize("call,match", [
    (lambda: native._kernel_generic_setattr(Plain, "x", 1), "__setattr__"),
    (lambda: native._kernel_generic_setattr(int, "x", 1), "__setattr__"),
    (lambda: native._kernel_generic_delattr(Plain, "__init__"), "__delattr__"),
    (lambda: native._kernel_generic_getattr(Plain, "__init__"), "__getattribute__"),
])
def test_generic_attribute_functions_refuse_types(call, match):
    with pytest.raises(TypeError, match=f"can't apply this {match} to type object"):
        call()
    assert "x" not in Plain.__dict__
    assert "__init__" in Plain.__dict__


@pytest.mark.parametrize("call", [
    lambda: native._kernel_generic_setattr(5, "x", 1),
    lambda: native._kernel_generic_setattr({}, "x", 1),
    lambda: native._kernel_generic_getattr(Plain(), 5),
])
def test_generic_attribute_functions_on_other_objects(call):
    with pytest.raises((AttributeError, TypeError)):
        call()


class Meta(type):
    def infer(cls):
        return 1


@pytest.mark.parametrize("value,expected", [
    (Lazy(), True),
    (type("Sub", (Lazy,), {})(), True),
    (Meta("M", (), {})(), False),
    (5, False),
    (None, False),
])
def test_kernel_inferential_test(value, expected):
    assert native._kernel_is_inferential(value) is expected
