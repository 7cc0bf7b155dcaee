"""The object bridge and the shared object operations (topology gate, positional deferral, keyword pop, the refusal of
tree-walking inferential values)."""
import inspect

import pytest

import _vorn_probe as probe
import vorn_core._native as native
from vorn import install, object_bridge
from vorn.inferred import Lazy, LazyNoTree, LazyTree

install.install_all()
import symbolic_host  # noqa: E402,F401  (installs the probe copy's bridges, first install wins)

HANDLE_NAMES = list(object_bridge.HANDLES)

# The object functions whose bodies are still to be built.
def test_the_bridge_has_24_handles():
    assert len(HANDLE_NAMES) == 24
    sig = inspect.signature(native._install_object_bridge)
    assert list(sig.parameters) == HANDLE_NAMES
    assert all(p.kind is p.KEYWORD_ONLY and p.default is p.empty for p in sig.parameters.values())
    assert native._install_object_bridge.__doc__.startswith("Hand the host package's")


def test_install_once_and_argument_errors(subpython):
    out = subpython("""
        import vorn_core._native as native
        from vorn import object_bridge
        from vorn.object_bridge import HANDLES

        T = native._kernel_make_record("R", ["a"], 9, False)
        class Lazy:
            def infer(self):
                return 1
        inst = T()
        inst.a = Lazy()

        def read():
            try:
                inst.a
            except BaseException as e:
                return f"{type(e).__name__}: {e}"

        print(read())
        partial = dict(HANDLES)
        del partial["is_pure_symbolic"]
        for call in (lambda: native._install_object_bridge(**partial),
                     lambda: native._install_object_bridge(1, **HANDLES),
                     lambda: native._install_object_bridge(**HANDLES, extra=1)):
            try:
                call()
            except TypeError as e:
                print("TypeError")
        print(read())

        class First(Exception):
            pass
        class Second(Exception):
            pass
        print(native._install_object_bridge(**dict(HANDLES, symbolic_mode_error=First)))
        print(native._install_object_bridge(**dict(HANDLES, symbolic_mode_error=Second)))
        print(read())
    """)
    lines = out.splitlines()
    assert lines[0] == "NativeInternalError: object bridge not installed"
    assert lines[1:4] == ["TypeError"] * 3
    assert lines[4] == "NativeInternalError: object bridge not installed"
    assert lines[5:7] == ["None", "None"]
    assert lines[7].startswith("First: inferential attribute `a` resolves through the symbolic tree, but R ")


# --- shared operations (through the probe's copy of the object layer) --------

class Node:
    pass


def test_require_topo():
    assert probe.object_require_topo(Node(), True, "topo_path") is None
    with pytest.raises(object_bridge.SymbolicModeError) as info:
        probe.object_require_topo(Node(), False, "topo_parent")
    assert str(info.value) == ("`topo_parent` requires a symbolic tree, but Node was declared with `topo=False`. "
                               "Declare the class with `topo=True` to use it.")


class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            raise LookupError("no name")
        return super().__getattribute__(name)


def test_require_topo_with_an_unreadable_class_name():
    node = NamelessMeta("N", (), {})()
    with pytest.raises(LookupError, match="no name"):
        probe.object_require_topo(node, False, "topo_path")


class Raising:
    def __init__(self, *args, **kwargs):
        raise TypeError("positional refused")


class Returning:
    def __init__(self, *args, **kwargs):
        self.args = args


@pytest.mark.parametrize("args,kwargs,expected", [
    (None, None, False),
    ((), {"a": 1}, False),
])
def test_defer_nothing(args, kwargs, expected):
    assert probe.object_defer_positional(Returning.__new__(Returning), args, kwargs, "native tp_init") is expected


@pytest.mark.parametrize("cls,args,kwargs,exc,match", [
    (Raising, (1,), None, TypeError, "^positional refused$"),
    (Raising, (1,), {"a": 2}, TypeError, "^positional refused$"),
    (Returning, (1,), None, RuntimeError,
     "^native record tp_init: positional `__init__` returned without raising — the keyword-only construct "
     "invariant was violated$"),
    (Returning, [1], None, TypeError, "'list' object is not an instance of 'tuple'"),
    (Returning, (1,), [("a", 1)], TypeError, "'list' object is not an instance of 'dict'"),
])
def test_defer_positional(cls, args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        probe.object_defer_positional(cls.__new__(cls), args, kwargs, "native record tp_init")


def test_pop_kw():
    kwargs = {"a": 1, "b": 2}
    assert probe.object_pop_kw(kwargs, "a") == (True, 1)
    assert kwargs == {"b": 2}
    assert probe.object_pop_kw(kwargs, "zz") == (False, None)
    assert kwargs == {"b": 2}
    with pytest.raises(TypeError, match="unhashable"):
        probe.object_pop_kw(kwargs, [])


class Inst:
    pass


@pytest.mark.parametrize("value,refused", [
    (1, False), ("s", False), (None, False), ([1], False),
    (LazyNoTree(), False), (LazyTree(), True), (Lazy(), True),
])
def test_refuse_tree_walking_inferential(value, refused):
    if not refused:
        assert probe.object_refuse_inferential(Inst(), "f", value) is None
        return
    with pytest.raises(object_bridge.SymbolicModeError, match="^inferential attribute `f` resolves through the "
                                                             "symbolic tree, but Inst was declared"):
        probe.object_refuse_inferential(Inst(), "f", value)
