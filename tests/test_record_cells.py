"""Record cells by role and by field name, and the hostile calls the kernel
refuses without touching any memory."""
import pytest

import _vorn_probe as probe
import vorn_core._native as native
from vorn import install

install.install_all()


def record(reserved=9, fields=("a", "b"), kernel=native):
    return kernel._kernel_make_record("R", list(fields), reserved)()


ROLE_FUNCTIONS = [
    lambda inst, role: native._slot_node_get(inst, role),
    lambda inst, role: native._slot_node_set(inst, role, "v"),
    lambda inst, role: native._slot_node_set(inst, role),
    lambda inst, role: native._slot_node_set_if_absent(inst, role, "v"),
]


@pytest.mark.parametrize("call", ROLE_FUNCTIONS)
def test_role_out_of_range(call):
    inst = record()
    inst.a = "kept"
    with pytest.raises(RuntimeError, match=r"^slot record: node-state role 8 out of range \(0\.\.8; "):
        call(inst, 8)
    assert inst.a == "kept"
    assert native._kernel_probe_traverse_visits(inst) == 2


def test_role_round_trips():
    inst = record()
    marker = object()
    native._slot_node_set(inst, 0, marker)
    assert native._slot_node_get(inst, 0) is marker
    native._slot_node_set(inst, 0)
    assert native._slot_node_get(inst, 0) is None
    native._slot_node_set(inst, 0, marker)
    native._slot_node_set(inst, 0, None)
    assert native._slot_node_get(inst, 0) is None
    assert native._kernel_probe_traverse_visits(inst) == 1


def test_set_if_absent():
    inst = record()
    a, b = object(), object()
    assert native._slot_node_set_if_absent(inst, 7, a) is a
    assert native._slot_node_set_if_absent(inst, 7, b) is a
    assert native._slot_node_get(inst, 7) is a
    assert native._slot_node_set_if_absent(inst, 5, None) is None
    assert native._kernel_probe_traverse_visits(inst) == 3


def test_roles_live_in_the_root_region_of_a_subtype():
    base = native._kernel_make_record("R", ["a"], 9)
    sub = native._kernel_make_record_subtype(base, "Sub", ["c"], 0)
    inst = sub()
    native._slot_node_set(inst, 7, "caches")
    inst.a, inst.c = "a", "c"
    assert (native._slot_node_get(inst, 7), inst.a, inst.c) == ("caches", "a", "c")


@pytest.mark.parametrize("role,exc", [(-1, OverflowError), ("0", TypeError), (1.0, TypeError), (2**70, OverflowError)])
def test_role_argument(role, exc):
    with pytest.raises(exc, match="argument 'role'"):
        native._slot_node_get(record(), role)


class Forged:
    __slot_field_offsets__ = {"x": 16, "y": 4096}
    __slot_reserved__ = 9


def small_record():
    inst = record(reserved=2, fields=["a"])
    inst.a = "kept"
    return inst


HOSTILE_ROLE_TARGETS = {
    "int": lambda: 12345,
    "dict": lambda: {"k": "kept"},
    "plain object": lambda: Forged(),
    "record without reserved cells": lambda: record(reserved=0, fields=["a"]),
    "record too small for the role": small_record,
    "python subclass of a small record": lambda: type("S", (type(small_record()),), {})(),
}


@pytest.mark.parametrize("target", HOSTILE_ROLE_TARGETS)
@pytest.mark.parametrize("call", ROLE_FUNCTIONS)
def test_role_functions_refuse(target, call):
    inst = HOSTILE_ROLE_TARGETS[target]()
    before = dict(inst) if isinstance(inst, dict) else None
    with pytest.raises(TypeError, match="is not a record whose reserved region holds node-state role 5"):
        call(inst, 5)
    if before is not None:
        assert inst == before
    if target == "record too small for the role":
        assert inst.a == "kept"


# --- field cells by name (native operations, through the probe's kernel) ----

def probe_record(**values):
    inst = record(kernel=probe)
    for k, v in values.items():
        setattr(inst, k, v)
    return inst


def test_read_and_write_by_name():
    inst = probe_record(a=1)
    assert probe.record_read_slot(inst, "a") == 1
    assert probe.record_read_slot(inst, "b") is None
    assert probe.record_field_written(inst, "a") is True
    assert probe.record_field_written(inst, "b") is False
    assert probe.record_read_slots(inst, ["b", "a"]) == {"b": None, "a": 1}
    assert list(probe.record_read_slots(inst, ["b", "a"])) == ["b", "a"]
    probe.record_write_slots(inst, ["a", "b"], {"b": 2})
    assert (inst.a, inst.b) == (1, 2)


def test_write_stops_at_a_name_outside_the_layout():
    inst = probe_record()
    with pytest.raises(RuntimeError, match=r'^slot record: field "zz\\n" is not in the Record\'s inline-slot layout$'):
        probe.record_write_slots(inst, ["a", "zz\n", "b"], {"a": 1, "b": 2})
    assert inst.a == 1
    assert probe.record_field_written(inst, "b") is False


def test_view_set_if_absent():
    inst = probe_record()
    first, second = {"a": 1}, {"a": 2}
    assert probe.record_set_view_if_absent(inst, first) is first
    assert probe.record_set_view_if_absent(inst, second) is first
    assert inst.a == 1


FIELD_CALLS = [
    lambda inst: probe.record_read_slot(inst, "x"),
    lambda inst: probe.record_read_slots(inst, ["x"]),
    lambda inst: probe.record_write_slots(inst, ["x"], {"x": 1}),
    lambda inst: probe.record_field_written(inst, "x"),
]


@pytest.mark.parametrize("target", [12345, {"x": 1}, Forged(), type("T", (), {"__slot_field_offsets__": {"x": 16}})()])
@pytest.mark.parametrize("call", FIELD_CALLS)
def test_field_operations_refuse_non_records(target, call):
    with pytest.raises(TypeError, match="is not an inline-slot record"):
        call(target)


def test_field_operations_refuse_another_kernels_records():
    inst = record()
    with pytest.raises(TypeError, match="is not an inline-slot record"):
        probe.record_read_slot(inst, "a")


# --- forged layouts ---------------------------------------------------------

def test_forged_offsets_on_a_record_class_change_nothing():
    T = native._kernel_make_record("R", ["a"], 9)
    inst = T()
    inst.a = "kept"
    T.__slot_field_offsets__ = {"a": 4096}
    assert inst.a == "kept"


def test_foreign_descriptor_on_a_subclass_is_not_read_raw():
    far = native._kernel_make_record("Far", [f"f{i}" for i in range(40)], 9)
    near = native._kernel_make_record("Near", ["a"], 0)
    Sub = type("Sub", (near,), {"x": far.__dict__["f39"]})
    native._install_native_record_tp_getattro(Sub)
    inst = Sub()
    with pytest.raises(TypeError, match="doesn't apply to a 'Sub' object"):
        inst.x
