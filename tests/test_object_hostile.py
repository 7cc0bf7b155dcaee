"""Hostile callers of the object layer: hooks, inferential values and
callbacks that re-enter or tear down the object they are called for,
classes whose attributes misbehave while the metadata is built, running out
of native memory, and the collector."""
import gc
import weakref

import pytest

import gc_stress
from object_host import PKeyPath, made, probe, probe_class
from vorn.objects import ObjectMethods, Options

Obj = probe_class("Obj")


def test_infer_that_blanks_its_object():
    class Blanking:
        def infer(self):
            probe.object_set_fields(owner, None)
            return "late"

    owner = made(Obj, {"x": Blanking()})
    assert owner._topo_field("x") == "late"
    assert owner.field_dict() is None
    with pytest.raises(AttributeError, match="^_sym_attributes$"):
        owner._topo_field("x")


class HashLike(str):
    """A str key whose comparison runs Python code."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        probe.object_set_fields(owner_box[0], None)
        return str.__eq__(self, other)


owner_box = []


def test_key_comparison_that_blanks_the_object_mid_lookup():
    fields = {HashLike("x"): 1}
    obj = made(Obj, fields)
    owner_box[:] = [obj]
    del fields
    assert obj._topo_field("x") == 1
    assert obj.field_dict() is None


def test_fast_slot_key_comparison_that_blanks_the_object():
    cls = probe_class("FastHostile")
    probe._install_native_tp_getattro_fast(cls)
    obj = made(cls, {HashLike("x"): 1})
    owner_box[:] = [obj]
    assert obj.x == 1
    owner_box.clear()


def test_parent_hook_that_reenters():
    def hook(self, old, new):
        self.calls.append(new)
        if new is not None and len(self.calls) < 3:
            self.topo_setparent(None)
            self._sealed = True

    cls = probe_class("Reenter", on_topo_parent_change=hook)
    o = made(cls, {})
    o.calls = []
    o.topo_setparent(object())
    assert o.calls[1] is None and o._topo_parent is None and o._sealed is True


def test_path_hook_that_changes_the_path_again():
    def hook(self, old, new):
        if str(new) == "a":
            self.topo_setpath(PKeyPath("b"))

    cls = probe_class("Repath", on_topo_path_change=hook)
    o = made(cls, {})
    o.topo_setpath(PKeyPath("a"))
    assert str(o._topo_path) == "b"


def test_child_that_grows_the_fields_while_repathed():
    class Growing:
        enable_topo = True

        def topo_setpath(self, path):
            o.field_dict()[f"k{len(o.field_dict())}"] = 1

    o = made(Obj, {"c": Growing()})
    with pytest.raises(BaseException, match="dictionary changed size during iteration") as info:
        o.topo_setpath(PKeyPath("p"))
    assert type(info.value).__name__ == "NativeInternalError"
    assert str(o._topo_path) == "p"


def test_child_that_seals_its_parent_back():
    class Child:
        enable_topo = True

        def sym_clone(self, deep=False):
            return self

        def sym_seal(self, is_seal=True):
            o.sym_seal(not is_seal)

    o = made(Obj, {"c": Child()})
    with pytest.raises(RecursionError):
        o.sym_seal()


def test_origin_whose_source_read_fails():
    class BadOrigin:
        @property
        def source(self):
            raise LookupError("no source")

    o = made(Obj, {})
    o._sym_origin = BadOrigin()
    with pytest.raises(LookupError):
        o.sym_setorigin("s", "t")


def test_repr_of_a_source_that_fails():
    class Src:
        def __repr__(self):
            raise LookupError("no repr")

    o = made(Obj, {})
    o.sym_setorigin(Src(), "t")
    with pytest.raises(LookupError, match="no repr"):
        o.sym_setorigin("other", "t")


# --- metadata builds over misbehaving classes -------------------------------------

class Deleting(type):
    """Drops the cache on every read of `sym_fields`."""

    def __getattribute__(cls, name):
        if name == "sym_fields":
            try:
                type.__delattr__(cls, "__native_ctor_meta__")
            except AttributeError:
                pass
        return type.__getattribute__(cls, name)


class NoStore(type):
    def __setattr__(cls, name, value):
        if name == "__native_ctor_meta__":
            raise PermissionError("read-only class")
        type.__setattr__(cls, name, value)


def node(cls):
    o = cls.__new__(cls)
    o._topo_path = PKeyPath("a")
    return o


def test_a_class_that_drops_its_cache_during_the_build():
    cls = Deleting("D", (ObjectMethods, probe.SymObject), {"__sym_options__": Options()})
    o = node(cls)
    assert str(o.topo_path) == "a" and str(o.topo_path) == "a"


def test_a_class_that_refuses_the_cache():
    cls = NoStore("R", (ObjectMethods, probe.SymObject), {"__sym_options__": Options()})
    with pytest.raises(PermissionError):
        node(cls).topo_path
    assert "__native_ctor_meta__" not in vars(cls)


class RaisingFields:
    def __iter__(self):
        raise LookupError("broken fields")


@pytest.mark.parametrize("attrs,exc", [
    ({"_sym_init_fields": RaisingFields()}, LookupError),
    ({"_sym_init_fields": [("x",)]}, IndexError),
    ({"_sym_init_fields": [5]}, TypeError),
    ({"_sym_alias_maps": ()}, IndexError),
    ({"__sym_options__": object()}, AttributeError),
])
def test_broken_field_tables(attrs, exc):
    cls = probe_class("Broken", **attrs)
    with pytest.raises(exc):
        node(cls).topo_path


native_memory = pytest.mark.skipif(not probe.native_alloc_fails(),
                                   reason="operator new cannot be replaced here (a sanitizer runtime provides it)")


@native_memory
def test_out_of_native_memory_in_the_build():
    cls = probe_class("Alloc")
    with pytest.raises(MemoryError):
        probe.fail_native_alloc(lambda: node(cls).topo_path)
    assert "__native_ctor_meta__" not in vars(cls)


@native_memory
def test_out_of_native_memory_in_the_repr():
    o = made(Obj, {"x": 1, "y": "s" * 100})
    with pytest.raises(MemoryError):
        probe.fail_native_alloc(probe._render_object_fast, o, "Obj", True, 0, lambda v: None)


def test_repr_indent_error_that_is_no_exception_propagates():
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe._render_object_fast(made(Obj, {}), "Obj", True, Interrupting(), lambda v: None)


# --- the collector and the native parent chain ---------------------------------------

def test_cycles_through_fields_and_parents_are_collected():
    with gc_stress.no_survivors():
        for _ in range(50):
            a, b = made(Obj, {}), made(Obj, {})
            a.field_dict()["b"] = b
            b._topo_parent = a
            b._sym_origin = gc_stress.Canary(a)
            b.field_dict()["canary"] = gc_stress.Canary("leaf")
            del a, b


def test_an_object_only_its_own_field_holds_dies():
    o = made(Obj, {})
    o.field_dict()["me"] = o
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


def test_cycle_guard_walks_native_object_parents():
    top, mid = made(Obj, {}), made(Obj, {})
    mid._topo_parent = top
    with pytest.raises(ValueError, match="would create a cycle"):
        probe.guard_no_cycle(mid, top, PKeyPath("x"))
    loop = made(Obj, {})
    loop._topo_parent = loop
    assert probe.guard_no_cycle(loop, made(Obj, {}), PKeyPath("x")) is None
