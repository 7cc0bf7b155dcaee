"""The node-state interface over both layouts: role reads and writes, the
layout test, and what the tree operations of an object or a record do of
their own: the parent and path hooks, the children re-path override, the
topology gates. What every node kind shares (paths, parents, blank nodes,
sealing, origins) is in test_node_kinds.py."""
import pytest

import symbolic_host as h
from object_host import PKeyPath, SymbolicModeError, made, probe, probe_class
from vorn.objects import host_class
from vorn_core import _native as N

Obj = probe_class("Obj")
Flat = probe_class("Flat", topo=False)


class Recording:
    """Host hooks that record their calls."""

    def on_topo_parent_change(self, old, new):
        self.calls.append(("parent", old, new))

    def on_topo_path_change(self, old, new):
        self.calls.append(("path", str(old) if old is not None else None, str(new) if new is not None else None))


Hooked = probe_class("Hooked", on_topo_parent_change=Recording.on_topo_parent_change,
                     on_topo_path_change=Recording.on_topo_path_change)


def hooked(fields=None, path=None):
    o = made(Hooked, {} if fields is None else fields, path)
    o.calls = []
    return o


def record_class(reserved=9, name="Rec"):
    base = probe._kernel_make_record(name, ["a"], reserved, True)

    class Rec(base):
        def _require_topo(self, name):
            return None

        def on_topo_parent_change(self, old, new):
            self.__class__.calls.append((old, new))

    Rec.calls = []
    return Rec


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


# --- role reads and writes ---------------------------------------------------

def test_object_roles():
    o = made(Obj, {})
    parent, origin = object(), object()
    for role, value in ((0, parent), (1, PKeyPath("p")), (5, origin)):
        probe._probe_node_set(o, role, value)
        assert probe._probe_node_get(o, role) is value
        probe._probe_node_set(o, role)
        assert probe._probe_node_get(o, role) is None
    assert probe._probe_node_get(o, 4) is True
    assert probe._probe_node_get(o, 6) is None
    assert probe._probe_node_set(o, 6, object()) is None
    assert probe._probe_node_get(o, 7) is None and probe._probe_node_get(o, 99) is None


@pytest.mark.parametrize("value,stored", [(0, False), ("x", True), (None, False), (BadBool(), False), ([1], True)])
def test_flag_roles_store_the_truth(value, stored):
    o = made(Obj, {})
    rec = record_class()()
    for inst in (o, rec):
        probe._probe_node_set(inst, 2, True)
        probe._probe_node_set(inst, 2, value)
        assert probe._probe_node_get(inst, 2) is stored
    assert o._sealed is stored


def test_record_roles():
    rec = record_class()()
    probe._probe_node_set(rec, 1)
    assert probe._probe_node_get(rec, 1) is None
    probe._probe_node_set(rec, 1, "p")
    assert probe._probe_node_get(rec, 1) == "p"
    assert probe._slot_node_get(rec, 1) == "p"
    with pytest.raises(RuntimeError, match="node-state role 8 out of range"):
        probe._probe_node_get(rec, 8)
    with pytest.raises(RuntimeError, match="out of range"):
        probe._probe_node_set(rec, 8, 1)


class FakeRecord:
    __slot_field_offsets__ = {"a": 16}


@pytest.mark.parametrize("inst", [object(), FakeRecord(), 5, record_class(3)()],
                         ids=["object", "fake-offsets", "int", "region-too-small"])
def test_refused_shapes(inst):
    for call in (lambda: probe._probe_node_get(inst, 5), lambda: probe._probe_node_set(inst, 5, 1)):
        with pytest.raises(TypeError, match=r"^node-state ABI: `inst` is neither a SymObject nor an inline-slot "
                                            r"record$"):
            call()


def test_small_region_answers_its_own_roles():
    rec = record_class(3)()
    probe._probe_node_set(rec, 2, 1)
    assert probe._probe_node_get(rec, 2) is True


@pytest.mark.parametrize("role,exc", [(-1, OverflowError), (2**70, OverflowError), ("1", TypeError)])
def test_role_conversion(role, exc):
    with pytest.raises(exc, match="role"):
        probe._probe_node_get(made(Obj, {}), role)


def test_role_write_under_a_hold_is_the_internal_error():
    o = made(Obj, {})
    with pytest.raises(BaseException, match="^Already borrowed") as info:
        probe.object_held(o, False, lambda: probe._probe_node_set(o, 0, 1))
    assert type(info.value).__name__ == "NativeInternalError"


# --- parent ------------------------------------------------------------------

def test_parent_hook_fires_on_a_change_by_identity():
    o = hooked()
    a, b = object(), object()
    o.topo_setparent(a)
    o.topo_setparent(a)
    o.topo_setparent(b)
    o.topo_setparent(None)
    o.topo_setparent(None)
    assert o.calls == [("parent", None, a), ("parent", a, b), ("parent", b, None)]
    assert o._topo_parent is None


def test_parent_hook_error_keeps_the_new_parent():
    cls = probe_class("Failing", on_topo_parent_change=lambda self, old, new: 1 / 0)
    o = made(cls, {})
    p = object()
    with pytest.raises(ZeroDivisionError):
        o.topo_setparent(p)
    assert o._topo_parent is p


def test_record_parent_decides_the_hook_from_its_class():
    rec_cls = record_class()
    rec = rec_cls()
    a = object()
    probe._node_setparent(rec, a)
    probe._node_setparent(rec, parent=a)
    assert rec_cls.calls == [(None, a)]
    assert probe._probe_node_get(rec, 0) is a


@pytest.mark.parametrize("op", [lambda o: o.topo_setparent(None), lambda o: o.topo_setpath(PKeyPath("a"))])
def test_topo_false_refuses_the_position_operations(op):
    with pytest.raises(SymbolicModeError, match=r"^`topo_set(parent|path)` requires a symbolic tree, but Flat"):
        op(made(Flat, {}))


def test_record_topology_gate_is_its_own():
    base = probe._kernel_make_record("Gated", ["a"], 9, True)

    class Gated(base):
        def _require_topo(self, name):
            raise SymbolicModeError(f"gate {name}")

    with pytest.raises(SymbolicModeError, match="^gate topo_setparent$"):
        probe._node_setparent(Gated(), None)


# --- path --------------------------------------------------------------------

class Child:
    """A topology-aware child that records its re-paths."""

    def __init__(self, enable_topo=True):
        self.enable_topo = enable_topo
        self.paths = []

    def topo_setpath(self, path):
        self.paths.append(str(path))


def test_path_change_repaths_children_then_fires_the_hook():
    c, off, nested = Child(), Child(enable_topo=False), made(Obj, {})
    o = hooked({"c": c, "off": off, "n": nested, "plain": 1})
    o.topo_setpath(PKeyPath("root"))
    assert c.paths == ["root.c"] and off.paths == []
    assert str(nested._topo_path) == "root.n"
    assert o.calls == [("path", None, "root")]
    o.topo_setpath(PKeyPath("root"))  # equal keys: nothing happens
    assert c.paths == ["root.c"] and len(o.calls) == 1
    probe._node_setpath(o, PKeyPath("other"))
    assert c.paths == ["root.c", "other.c"] and o.calls[-1] == ("path", "root", "other")
    with pytest.raises(AssertionError) as info:
        o.topo_setpath(None)  # cleared, re-paths nothing and fires no hook
    assert info.value.args == () and o._topo_path is None
    assert c.paths == ["root.c", "other.c"] and len(o.calls) == 2


def test_a_children_repath_override_replaces_the_native_one_and_the_hook():
    calls = []
    cls = probe_class("Custom", _update_children_paths=lambda self, old, new: calls.append((old, str(new))),
                      on_topo_path_change=Recording.on_topo_path_change)
    c = Child()
    o = made(cls, {"c": c})
    o.calls = []
    o.topo_setpath(PKeyPath("x"))
    assert calls == [(None, "x")] and c.paths == [] and o.calls == []
    o.topo_setpath("y")  # no key path: the override takes it as any other
    assert calls[-1] == (PKeyPath("x"), "y") and o._topo_path == "y"


# Fields that hold only fixed built-ins (a tuple too, whatever it holds: it
# is no node) are re-pathed by nothing; a node among them is re-pathed.
@pytest.mark.parametrize("fields, repathed", [
    (lambda: {}, []),
    (lambda: {"i": 1, "s": "x", "f": 1.5, "b": True, "n": None, "y": b"y"}, []),
    (lambda: {"t": (1, Child())}, []),
    (lambda: {"i": 1, "c": Child()}, ["root.c", "other.c"]),
    (lambda: {"i": 1, "l": [Child()]}, []),
], ids=["empty", "scalars", "tuple", "node", "plain list"])
@pytest.mark.parametrize("override", [False, True], ids=["native", "override"])
def test_the_children_repath_of_fields_without_nodes(fields, repathed, override):
    calls = []
    attrs = {"on_topo_path_change": Recording.on_topo_path_change}
    if override:
        attrs["_update_children_paths"] = lambda self, old, new: calls.append(str(new))
    fields = fields()
    o = made(probe_class("Fields", **attrs), fields)
    o.calls = []
    o.topo_setpath(PKeyPath("root"))
    probe._node_setpath(o, PKeyPath("other"))
    assert str(o._topo_path) == "other"
    children = [v for v in fields.values() if isinstance(v, Child)]
    children += [x for v in fields.values() if isinstance(v, (tuple, list)) for x in v if isinstance(x, Child)]
    if override:  # the override replaces the native re-path and the hook, whatever the fields hold
        assert calls == ["root", "other"] and o.calls == []
        assert all(c.paths == [] for c in children)
    else:
        assert o.calls == [("path", None, "root"), ("path", "root", "other")]
        assert [p for c in children for p in c.paths] == repathed


def test_record_path_goes_to_the_class_repath():
    base = probe._kernel_make_record("RP", ["a"], 9, True)
    seen = []

    class RP(base):
        def _require_topo(self, name):
            return None

        def _update_children_paths(self, old, new):
            seen.append((old, new))

    rec = RP()
    probe._node_setpath(rec, "p")
    probe._node_setpath(rec, "p")
    assert seen == [(None, "p")]


# --- seal --------------------------------------------------------------------

def test_seal_refuses_another_instance():
    with pytest.raises(TypeError, match="^node-state ABI: `inst` is neither a SymObject nor an inline-slot record$"):
        probe._node_seal(object())


# --- the replaced or deleted field value ---------------------------------------
# A field write detaches the child it replaces or deletes when the child has
# no parent, or when the object parents it under that field; a child that
# another tree, or another field of the object (through a "ref" or
# "adopt_ref" field), holds keeps its parent and path.


def _ignore_updates(self, updates):
    pass


def sharing_class(policy):
    """Fields "a..." adopt, fields "r..." share under `policy`; both take the
    missing value as a deletion."""
    fields = [N.Field(N.StrKey(regex="a"), N.Any(default=None)),
              N.Field(N.StrKey(regex="r"), N.Any(default=None), assign=policy)]
    return host_class(fields, name="Sharing", attr_write=True, open_schema=True,
                      _notify_field_updates=_ignore_updates)


SHARING_CLASSES = {p: sharing_class(p) for p in (None, "ref", "adopt_ref")}

OBJECT_CHANGES = {
    "replace": lambda o, name: setattr(o, name, None),
    "delete": lambda o, name: setattr(o, name, h.symbolic.MISSING_VALUE),
}


@pytest.mark.parametrize("node", h.DETACH_NODES)
@pytest.mark.parametrize("change", OBJECT_CHANGES)
@pytest.mark.parametrize("row", h.DETACH_ROWS)
def test_the_replaced_or_deleted_field_value_leaves_only_from_its_own_place(row, change, node):
    policy, setup = h.DETACH_ROWS[row]
    o, holder, x = SHARING_CLASSES[policy](), h.Dict(), h.DETACH_NODES[node]()
    name, leaves = setup(lambda key, value: setattr(o, key, value), x, holder)
    before = x._topo_parent, x._topo_path
    getattr(x, "calls", []).clear()
    OBJECT_CHANGES[change](o, name)
    h.detach_outcome(x, leaves, before)
    assert (name in o.field_dict()) is (change == "replace")
    h.check_parents_hold(o, holder, shared=(x,) if policy else ())
