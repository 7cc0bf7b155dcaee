"""Constructing record classes (`slots=True`): the same screening and
validation as the dict layout, the construction options and node-state
seeding, the finish step, the blank-record reads and the module seams."""
import re

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from construct_tables import FAILURES, LAYOUTS, ROADS, SUCCESSES, fields_xy, stored
from symbolic_host import KeyPath, Node, forced, plain
from vorn import object_bridge, symbolic
from vorn.records import host_record_class
from vorn_core import _native as N

F = N.Field


def values_of(obj, names):
    if isinstance(obj, N.SymObject):
        return {k: obj.field_dict()[k] for k in names}
    return N._slot_record_inline_fields(obj, list(names))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fields, kwargs, exc, message", FAILURES.values(), ids=FAILURES)
def test_both_layouts_fail_alike(layout, fields, kwargs, exc, message):
    cls = LAYOUTS[layout](fields(), name="P")
    with pytest.raises(exc, match=re.escape(message)):
        cls(**kwargs)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fields, kwargs, expected", SUCCESSES.values(), ids=SUCCESSES)
def test_both_layouts_store_alike(layout, fields, kwargs, expected):
    obj = LAYOUTS[layout](fields(), name="P")(**kwargs)
    assert values_of(obj, expected) == expected


def container_fields():
    return [F("x", N.List(N.Int())), F("y", N.Dict([("a", N.Int())])), F("z", N.List(N.Str(), default=["d"])),
            F("w", N.Dict([(N.StrKey(), N.Int())], default={}))]


@pytest.mark.parametrize("wrap", [False, True], ids=["plain wrap_value", "wrapping wrap_value"])
@pytest.mark.parametrize("transform", ["none", "marked", "unmarked"])
@pytest.mark.parametrize("road", ROADS)
def test_container_fields_under_every_symbolic_transform(monkeypatch, road, transform, wrap):
    """A host whose symbolic transform is None hands the fields none, as the
    container constructs take it: List and Dict fields are stored as under
    the host's own identity transforms."""
    monkeypatch.setattr(symbolic, "transform_kind", transform)
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    _, construct = ROADS[road](container_fields())
    obj = construct(dict(x=[1, 2], y={"a": 3}, w={"k": 4}))
    assert plain(stored(obj)) == {"x": [1, 2], "y": {"a": 3}, "z": ["d"], "w": {"k": 4}}
    with pytest.raises(TypeError, match="Expect <class 'int'> but encountered <class 'str'>"):
        construct(dict(x=[1, "bad"], y={"a": 3}))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_extra_ignore_drops_unknown_keywords_but_refuses_aliases(layout):
    cls = LAYOUTS[layout](fields_xy(), name="P", aliases={"xx": "x"}, __extra_ignore__=True)
    assert values_of(cls(x=1, z=2), ["x", "y"]) == {"x": 1, "y": "d"}
    with pytest.raises(TypeError, match="reserved as the alias of field 'x'"):
        cls(x=1, xx=2)


# --- options and node state -------------------------------------------------------


def rec_cls(**kw):
    return host_record_class(fields_xy(), name="R", **kw)


def cells(rec):
    return [N._slot_node_get(rec, r) for r in range(6)]


def test_seeded_node_state():
    r = rec_cls(attr_write=True)(x=1)
    assert cells(r) == [None, KeyPath(), False, False, True, None]
    assert r._topo_path is object_bridge.HANDLES["empty_key_path"]
    path = KeyPath("p")
    assert N._slot_node_get(rec_cls()(x=1, root_path=path), 1) is path


@pytest.mark.parametrize("frozen, sealed, expected", [
    (True, False, False), (False, True, True), (True, None, True), (False, None, False)])
def test_sealed_keyword_wins_over_frozen(frozen, sealed, expected):
    assert rec_cls(frozen=frozen)(x=1, sealed=sealed)._sealed is expected


def test_allow_partial_none_is_refused():
    with pytest.raises(TypeError, match="argument 'allow_partial'"):
        rec_cls()(x=1, allow_partial=None)


def test_forced_allow_partial_skips_missing_but_cell_keeps_the_argument():
    with forced(N._FLAG_ALLOW_PARTIAL, True):
        r = rec_cls()()
    assert r._allow_partial is False
    assert N._slot_record_inline_fields(r, ["x"]) == {"x": object_bridge.MISSING_VALUE}


def test_origin_under_forced_tracking():
    with forced(N._FLAG_ORIGIN_TRACKING, True):
        r = rec_cls()(x=1)
    assert (r._sym_origin.source, r._sym_origin.tag) == (None, "__init__")
    assert rec_cls()(x=1)._sym_origin is None


def test_explicit_init_is_not_supported():
    with pytest.raises(NotImplementedError, match=r"^R: `slots=True` does not yet support `explicit_init`"):
        rec_cls()(x=1, explicit_init=True)


def test_positional_arguments_go_to_the_class_init_and_leave_the_record_blank():
    cls = host_record_class(fields_xy(), name="R", __init__=lambda self, *a, **k: None)
    N._install_native_record_tp_init(cls)
    with pytest.raises(RuntimeError, match="native record tp_init"):
        cls(1)
    r = cls.__new__(cls)
    with pytest.raises(ValueError, match=r"R.__init__ should call `super\(\).__init__`."):
        r._topo_path


def test_non_symbolic_fields_are_seeded_and_post_init_runs():
    calls = []
    cls = rec_cls(_sym_post_init_is_noop=False, on_sym_post_init=lambda self: calls.append(self))
    r = cls(x=1)
    assert r.n == 0 and calls == [r]


def test_all_leaf_record_validates_without_child_paths():
    with pytest.raises(TypeError) as info:
        rec_cls(root_path=None)(x="bad", root_path=KeyPath("p"))
    assert "(path=)" in str(info.value)


def test_topo_false_refuses_an_inferential_that_needs_the_tree():
    from symbolic_host import Inferential

    class NeedsTree(Inferential):
        def needs_topo(self):
            return True

    cls = host_record_class([F("a", N.Any())], name="T", topo=False)
    with pytest.raises(object_bridge.SymbolicModeError, match="inferential attribute `a`"):
        cls(a=NeedsTree(1))


# --- metadata -------------------------------------------------------------------------


def test_meta_is_per_class_and_a_stale_entry_is_replaced():
    base = rec_cls()
    base(x=1)
    meta = vars(base)["__native_record_meta__"]
    assert type(meta) is N.RecordMeta
    sub = type("Sub", (base,), {"__slots__": ()})
    N._install_native_record_tp_init(sub)
    sub(x=1)
    assert vars(sub)["__native_record_meta__"] is not meta
    stale = rec_cls(__native_record_meta__="junk")
    stale(x=1)
    assert type(vars(stale)["__native_record_meta__"]) is N.RecordMeta


@pytest.mark.parametrize("names, message", [
    ("x", "Can't extract `str` to `Vec`"), ([1], "'int' object is not an instance of 'str'")])
def test_field_names_must_be_a_sequence_of_str(names, message):
    cls = rec_cls(__slot_field_names__=names)
    with pytest.raises(TypeError, match=re.escape(message)):
        cls(x=1)
    assert "__native_record_meta__" not in vars(cls)


def test_class_without_field_names_raises_attribute_error():
    cls = rec_cls()
    for klass in cls.__mro__:
        if "__slot_field_names__" in vars(klass):
            delattr(klass, "__slot_field_names__")
    with pytest.raises(AttributeError, match="__slot_field_names__"):
        cls(x=1)


# --- the module seams -------------------------------------------------------------------


def test_construct_seam_drops_ignored_keys_from_the_callers_dict():
    cls = rec_cls(__extra_ignore__=True)
    r = cls.__new__(cls)
    N._slot_record_init_node_state(r)
    kwargs = {"x": 1, "zz": 2}
    N._slot_record_construct(r, ["x", "y"], kwargs)
    assert kwargs == {"x": 1} and r.x == 1


@pytest.mark.parametrize("call, message", [
    (lambda r: N._slot_record_construct(r, ["x"], kwargs=[]), "argument 'kwargs'"),
    (lambda r: N._slot_record_construct(r, "x"), "argument 'field_names'"),
    (lambda r: N._slot_record_construct(r, ["x"], allow_partial=None), "allow_partial"),
    (lambda r: N._slot_record_init_node_state(r, sealed=1), "argument 'sealed'"),
    (lambda r: N._slot_record_node_read(r, -1), "role"),
    (lambda r: N._slot_record_construct(r, ["nope"], {"nope": 1}), "nope"),
])
def test_seam_argument_errors(call, message):
    cls = rec_cls()
    r = cls.__new__(cls)
    with pytest.raises((TypeError, OverflowError, RuntimeError, ValueError, KeyError), match=message):
        call(r)


def test_field_outside_the_layout_is_a_runtime_error():
    cls = rec_cls()
    r = cls.__new__(cls)
    N._slot_record_init_node_state(r)
    with pytest.raises(RuntimeError, match="not in the Record's inline-slot layout"):
        N._slot_record_construct(r, ["x", "q"], {"x": 1}, child_transform=None)


@pytest.mark.parametrize("reserved", [0, 1, 2, 3, 5])
def test_init_node_state_refuses_a_region_without_the_seeded_roles(reserved):
    cls = host_record_class(fields_xy(), name="Small", reserved=reserved)
    r = cls.__new__(cls)
    with pytest.raises(TypeError, match="node-state role 5"):
        N._slot_record_init_node_state(r)


@pytest.mark.parametrize("reserved", [1, 2, 3, 4, 9])
def test_fieldless_records_blank_test_reads_inside_the_object(reserved):
    cls = host_record_class([], name="Empty", reserved=reserved)
    r = cls.__new__(cls)
    blank = N._slot_record_inline_fields(r, [])
    assert blank is None
    if reserved >= 6:
        N._slot_record_init_node_state(r)
        assert N._slot_record_inline_fields(r, []) == {}
        assert N._slot_record_node_read(r, 3) is False
    elif reserved:
        with pytest.raises(ValueError, match="should call"):
            N._slot_record_node_read(r, 0)


def test_node_read_of_a_constructed_record_and_out_of_range_role():
    r = rec_cls()(x=1)
    assert N._slot_record_node_read(r, 2) is False
    with pytest.raises(RuntimeError, match="out of range"):
        N._slot_record_node_read(r, 8)


def test_construction_holds_no_reference_to_its_children_after_a_failure():
    child = Node()
    cls = host_record_class([F("a", N.Any()), F("b", N.Int())], name="C")
    with pytest.raises(TypeError):
        cls(a=child, b="bad")
    assert child._topo_parent is None
