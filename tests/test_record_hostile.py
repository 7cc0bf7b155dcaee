"""Hostile record shapes and hooks: every record shape (reserved region,
fields or none, blank or constructed) through every clone, storage, JSON
and record function, and hooks that materialize or re-path a record in the
middle of its construction. Nothing may crash or leak a BaseException."""
import gc

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, Node
from vorn.records import host_record_class
from vorn_core import _native as N

F = N.Field

RESERVED = [1, 2, 3, 4, 5, 6, 8, 9]


def shapes():
    for reserved in RESERVED:
        for fielded in (True, False):
            fields = [F("a", N.Any(default=None)), F("k", N.Int(default=0))] if fielded else []
            yield pytest.param(reserved, fields, id=f"r{reserved}-{'fields' if fielded else 'fieldless'}")


def instances(reserved, fields):
    cls = host_record_class(fields, name="H", reserved=reserved, __serialization_key__="h",
                            _sym_post_init_is_noop=False)
    blank = cls.__new__(cls)
    out = [blank]
    try:
        out.append(cls(a=Node()) if fields else cls())
    except Exception:
        pass
    return out


CALLS = {
    "inline_fields": lambda r: N._native_object_inline_fields(r),
    "shallow": lambda r: N._native_object_clone_inline_shallow(r),
    "clone_construct": lambda r: N._native_object_clone_construct(r, False, True, {"a": Node()}, r, False, None),
    "set_item": lambda r: N._native_object_set_item_no_check(r, "a", 1),
    "is_inline": lambda r: N._probe_object_is_inline(r),
    "to_json": lambda r: N._native_inline_object_to_json(r, ["a"]),
    "to_json_open": lambda r: N._native_inline_object_to_json_open(r),
    "materialize": lambda r: N._slot_record_materialize(r, type(r).__slot_field_names__),
    "materialize_no_names": lambda r: N._slot_record_materialize(r, []),
    "is_materialized": lambda r: N._slot_record_is_materialized(r),
    "adopt": lambda r: N._slot_record_adopt_children(r, type(r).__slot_field_names__),
    "repath": lambda r: N._slot_record_repath_children(r, KeyPath("p")),
    "node_read": lambda r: [N._slot_record_node_read(r, role) for role in range(9)],
    "inline": lambda r: N._slot_record_inline_fields(r, type(r).__slot_field_names__),
    "inline_no_names": lambda r: N._slot_record_inline_fields(r, []),
    "init_state": lambda r: N._slot_record_init_node_state(r, True, True, KeyPath("q")),
    "construct": lambda r: N._slot_record_construct(r, type(r).__slot_field_names__, {}),
    "seal": lambda r: N._node_seal(r, True),
    "setpath": lambda r: N._node_setpath(r, KeyPath("z")),
    "setparent": lambda r: N._node_setparent(r, Node()),
    "probe_get": lambda r: [N._probe_node_get(r, role) for role in range(9)],
    "probe_set": lambda r: [N._probe_node_set(r, role, 1) for role in range(9)],
}


@pytest.mark.parametrize("reserved, fields", list(shapes()))
def test_every_shape_through_every_function(reserved, fields):
    for inst in instances(reserved, fields):
        for name, call in CALLS.items():
            try:
                call(inst)
            except Exception:
                pass
    gc.collect()


class Hooked(Node):
    """Calls `hook(parent)` from inside its parent link."""

    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None:
            self.hook(parent)


def rec_cls():
    return host_record_class([F("a", N.Any()), F("b", N.Any(default=None)), F("c", N.Any(default=None))],
                             name="Q")


HOOKS = {
    "materialize": lambda p: p._sym_attributes,
    "materialize twice": lambda p: (p._sym_attributes, N._slot_record_materialize(p, ["a"])),
    "re-path": lambda p: p.topo_setpath(KeyPath("moved")),
    "re-path children": lambda p: N._slot_record_repath_children(p, KeyPath("x")),
    "seal": lambda p: p.sym_seal(True),
    "adopt again": lambda p: N._slot_record_adopt_children(p, ["a", "b", "c"]),
    "clear the cell": lambda p: N._slot_record_construct(p, ["a"], {"a": 1}),
    "reseed": lambda p: N._slot_record_init_node_state(p),
}


@pytest.mark.parametrize("hook", HOOKS.values(), ids=HOOKS)
def test_hooks_mid_construction(hook):
    nodes = [Hooked(hook), Hooked(hook), Node()]
    try:
        r = rec_cls()(a=nodes[0], b=nodes[1], c=nodes[2])
    except Exception:
        return
    for n in nodes:
        assert len([c for c in n.calls if c[0] == "parent"]) <= 2
    try:
        r._sym_attributes
    except Exception:
        pass
    gc.collect()


def test_materializing_hook_parents_each_child_once():
    nodes = [Hooked(lambda p: p._sym_attributes) for _ in range(3)]
    r = rec_cls()(a=nodes[0], b=nodes[1], c=nodes[2])
    assert all([c for c in n.calls if c[0] == "parent"] == [("parent", r)] for n in nodes)
    assert all(r._sym_attributes[k] is n for k, n in zip("abc", nodes))


def test_cyclic_lists_in_plain_json_checks():
    for depth in range(1, 5):
        x = []
        tip = x
        for _ in range(depth):
            nxt = []
            tip.append({"k": nxt})
            tip = nxt
        tip.append(x)
        assert N._native_from_json_all_plain({"a": x}, {"a"}) is False


def test_records_die_with_their_views():
    import weakref
    r = rec_cls()(a=Node())
    r._sym_attributes
    r._sym_attributes.topo_setparent(r)  # a cycle through the view cell
    dead = weakref.ref(r)
    del r
    gc.collect()
    assert dead() is None
