"""Hostile calls into the record kernel: each raises TypeError and leaves
every object as it was. The sanitizer run of the suite checks that none of
them reads or writes outside an object of a kernel-made type."""
import pytest

import _vorn_probe as probe
import vorn_core._native as native
from vorn import install

install.install_all()


class Plain:
    def __init__(self, x=1):
        self.x = x


class Forged:
    """A plain class that claims a record layout through its attributes."""
    __slot_field_offsets__ = {"x": 16, "far": 1 << 20}
    __slot_reserved__ = 9


def small_record():
    inst = native._kernel_make_record("Small", ["a"], 2)()
    inst.a = "kept"
    return inst


def state(obj):
    """What a refused call must leave unchanged."""
    if isinstance(obj, (dict, int)):
        return repr(obj)
    if isinstance(obj, type):
        return (dict(obj.__dict__), native._kernel_tp_getattro_is_native(obj), obj.__init__)
    if isinstance(obj, Forged):
        return vars(obj).copy()
    return (native._kernel_probe_traverse_visits(obj), obj.a)  # a small record


CASES = {
    "role get on an int": (lambda: 12345, lambda o: native._slot_node_get(o, 0)),
    "role set on a dict": (lambda: {"k": 1}, lambda o: native._slot_node_set(o, 1, "v")),
    "role set-if-absent on a dict": (lambda: {"k": 1}, lambda o: native._slot_node_set_if_absent(o, 7, "v")),
    "role beyond a small record": (small_record, lambda o: native._slot_node_set(o, 5, "v")),
    "view role of a small record": (small_record, lambda o: native._slot_node_get(o, 6)),
    "role on a forged plain class": (Forged, lambda o: native._slot_node_set(o, 0, "v")),
    "field read on a forged plain class": (Forged, lambda o: probe.record_read_slot(o, "far")),
    "field write on a forged plain class": (Forged, lambda o: probe.record_write_slots(o, ["far"], {"far": 1})),
    "dict as a record base": (lambda: dict, lambda o: native._kernel_make_record_subtype(o, "S", ["a"], 0)),
    "plain class as a record base": (lambda: Plain, lambda o: native._kernel_make_record_subtype(o, "S", [], 9)),
    "object installer on int": (lambda: int, native._install_native_tp_getattro),
    "object initialiser on dict": (lambda: dict, native._install_native_tp_init),
    "fast read on a plain class": (lambda: Plain, native._install_native_tp_getattro_fast),
    "object initialiser on a plain class": (lambda: Plain, native._install_native_tp_init),
    "record read on a plain class": (lambda: Plain, native._install_native_record_tp_getattro),
    "record initialiser on a plain class": (lambda: Plain, native._install_native_record_tp_init),
    "record read on int": (lambda: int, native._install_native_record_tp_getattro),
    "generic setattr on a type": (lambda: Plain, lambda o: native._kernel_generic_setattr(o, "x", 1)),
    "generic delattr on a type": (lambda: Plain, lambda o: native._kernel_generic_delattr(o, "__init__")),
}


@pytest.mark.parametrize("case", CASES)
def test_hostile_call_is_refused_and_touches_nothing(case):
    make, call = CASES[case]
    target = make()
    before = state(target)
    with pytest.raises(TypeError):
        call(target)
    assert state(target) == before
