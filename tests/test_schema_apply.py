"""Schema.apply and Schema.validate on the all-constant, open-plan and general roads."""
import copy
import os

import pytest
from hypothesis import given, settings, strategies as st

import symbolic_host
from vorn import install, schema_host
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native

import _vorn_funnel_probe as probe

install.install_all()
N = _native


@pytest.fixture(scope="module", autouse=True)
def probe_bridge():
    from vorn import typing_bridge

    probe._install_typing_bridge(**typing_bridge.HANDLES)
Schema, Field, StrKey, KeyPath = N.Schema, N.Field, N.StrKey, N.KeyPath


def missing_value():
    from vorn import typing_bridge

    return typing_bridge.HANDLES["missing_value"]


def identity_transform(calls=None):
    def transform(path, field, value):
        if calls is not None:
            calls.append((str(path), value))
        return value

    return transform


class SubDict(dict):
    """A dict subclass: always the general road. Counts item writes."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append(key)
        super().__setitem__(key, value)


def const_schema():
    """b has a default, a is required, c has a default: declared b, a, c."""
    return Schema([Field("b", N.Int(default=2)), Field("a", N.Int()), Field("c", N.Str(default="c"))])


def open_schema():
    """a before the wildcard, c after it."""
    return Schema(
        [Field("a", N.Int(default=1)), Field(StrKey(), N.Int()), Field("c", N.Str(default="c"))],
        allow_nonconst_keys=True,
    )


# Roads as (name, schema factory, how the dict is given, extra apply kwargs).
ROADS = {
    "const": (const_schema, dict, {}),
    "general-transform": (const_schema, dict, {"child_transform": identity_transform()}),
    "general-subclass": (const_schema, SubDict, {}),
}


# Extra keys.


@pytest.mark.parametrize(
    "road, listed",
    [("const", "['x', 'y', 'z']"), ("general-transform", "['z', 'x', 'y']"), ("general-subclass", "['z', 'x', 'y']")],
)
def test_extra_keys_are_listed_sorted_on_the_constant_road_and_in_input_order_elsewhere(road, listed):
    make, cls, kw = ROADS[road]
    d = cls({"z": 1, "a": 1, "x": 2, "y": 3})
    with pytest.raises(KeyError) as e:
        make().apply(d, **kw)
    assert e.value.args == (f"Keys {listed} are not allowed in Schema. (parent='None')",)
    if road == "const":
        # Constant fields are applied and written before the refusal.
        assert d == {"z": 1, "a": 1, "x": 2, "y": 3, "b": 2, "c": "c"}
    else:
        assert d == {"z": 1, "a": 1, "x": 2, "y": 3}


def test_plan_road_refuses_no_key_every_other_str_key_is_the_wildcards():
    d = {"z": 5, "a": 2, "q": 7}
    assert open_schema().apply(d) is d
    assert d == {"z": 5, "a": 2, "q": 7, "c": "c"}


def test_open_schema_with_a_non_str_key_takes_the_general_road():
    with pytest.raises(KeyError) as e:
        open_schema().apply({"z": 5, 3: 1, (1, 2): 2})
    assert e.value.args == ("Keys [3, (1, 2)] are not allowed in Schema. (parent='None')",)


@pytest.mark.parametrize(
    "root, parent", [(None, "None"), (KeyPath(["outer", 1]), "outer[1]"), (KeyPath(), "")]
)
def test_root_path_shows_in_the_key_error(root, parent):
    with pytest.raises(KeyError) as e:
        const_schema().apply({"a": 1, "q": 0}, root_path=root)
    assert e.value.args == (f"Keys ['q'] are not allowed in Schema. (parent='{parent}')",)


def test_unorderable_extra_keys_of_the_constant_road_raise_the_sort_error():
    with pytest.raises(TypeError, match="'<' not supported"):
        const_schema().apply({"a": 1, 1: 0, "q": 0})


@pytest.mark.parametrize("kw", [{}, {"child_transform": identity_transform()}])
def test_schema_without_fields(kw):
    with pytest.raises(KeyError) as e:
        Schema([]).apply({"y": 1, "x": 2}, **kw)
    listed = "['x', 'y']" if not kw else "['y', 'x']"
    assert e.value.args == (f"Keys {listed} are not allowed in Schema. (parent='None')",)
    d = {}
    assert Schema([]).apply(d) is d and d == {}


# Failures stop the apply; earlier writes stay.


def failing_schema(extra=()):
    # first: filled from its default; bad: fails; last: never reached.
    return Schema(
        [Field("first", N.Int(default=1)), Field("bad", N.Int(min_value=0)), *extra, Field("last", N.Int(default=3))],
        allow_nonconst_keys=bool(extra),
    )


@pytest.mark.parametrize(
    "extra, cls, kw",
    [
        ((), dict, {}),
        ((), dict, {"child_transform": identity_transform()}),
        ((), SubDict, {}),
        ((Field(StrKey(), N.Int()),), dict, {}),
    ],
    ids=["const", "general-transform", "general-subclass", "plan"],
)
def test_a_failing_field_stops_the_apply_and_earlier_writes_stay(extra, cls, kw):
    d = cls({"bad": -1})
    with pytest.raises(ValueError, match=r"bad"):
        failing_schema(extra).apply(d, **kw)
    assert dict(d) == {"bad": -1, "first": 1}


def test_the_plan_road_stops_at_a_failing_wildcard_value_after_the_constants_before_it():
    d = {"w": "no", "x": 1}
    with pytest.raises(TypeError, match="path=w"):
        open_schema().apply(d)
    assert d == {"w": "no", "x": 1, "a": 1}


# Defaults and partial values.


@pytest.mark.parametrize("road", list(ROADS))
def test_absent_fields_take_their_defaults_in_declaration_order(road):
    make, cls, kw = ROADS[road]
    d = cls({"a": 5})
    out = make().apply(d, **kw)
    assert out is d and dict(d) == {"a": 5, "b": 2, "c": "c"}
    assert list(d) == ["a", "b", "c"]


def test_absent_constants_of_the_plan_road_are_appended_before_then_after_the_wildcard():
    d = {"z": 1}
    open_schema().apply(d)
    assert list(d) == ["z", "a", "c"]


@pytest.mark.parametrize("road", list(ROADS))
def test_a_required_field_is_reported_unless_partial_values_are_allowed(road):
    make, cls, kw = ROADS[road]
    with pytest.raises(ValueError) as e:
        make().apply(cls({}), **kw)
    assert str(e.value) == "Required value is not specified. (Path='a', ValueSpec=Int())"
    out = make().apply(cls({}), allow_partial=True, **kw)
    assert dict(out) == {"b": 2, "a": missing_value(), "c": "c"}


def test_missing_value_stored_under_a_key_is_filled_like_an_absent_key_on_the_general_road():
    d = SubDict({"b": missing_value(), "a": 1})
    const_schema().apply(d)
    assert dict(d) == {"b": 2, "a": 1, "c": "c"}


def test_missing_fill_of_a_field_without_validation_takes_the_default_without_apply():
    s = Schema([Field("a", N.Int(default=4), enable_validation=False)])
    assert s.apply({}) == {"a": 4}
    assert s.apply({"a": "anything"}) == {"a": "anything"}


def test_missing_fill_runs_the_validator_on_the_default():
    seen = []
    f = Field("a", N.Int(default=4))
    f.set_validator(seen.append)
    Schema([f]).apply({})
    assert seen == [4]


# Values, write-back and transforms.


def test_values_are_applied_and_only_changed_values_are_written_back():
    s = Schema([Field("i", N.Int()), Field("f", N.Float())])
    d = SubDict({"i": 1, "f": 2})
    s.apply(d)
    assert d == {"i": 1, "f": 2.0} and type(d["f"]) is float
    assert d.writes == ["f"]


def test_sym_getattr_is_the_getter_when_the_dict_offers_one():
    class SymLike(dict):
        def sym_getattr(self, key, default):
            return {"a": 7}.get(key, default)

    d = SymLike({"a": 1})
    const_schema().apply(d)
    assert d["a"] == 7


@pytest.mark.parametrize(
    "respect, called",
    [(None, ["a", "x"]), (False, ["x"]), (True, ["a", "x"])],
)
def test_respect_raw_storage_drops_the_transform_only_for_a_non_symbolic_constant_field(respect, called):
    calls = []
    s = Schema([Field("a", N.Int()), Field(StrKey(), N.Str())], allow_nonconst_keys=True)
    s.apply({"a": 1, "x": "s"}, child_transform=identity_transform(calls), respect_raw_storage=respect)
    assert [p for p, _ in calls] == called


def test_respect_raw_storage_changes_nothing_without_a_transform():
    s = Schema([Field("a", N.Int()), Field(StrKey(), N.Str())], allow_nonconst_keys=True)
    assert s.apply({"a": 1, "x": "s"}, respect_raw_storage=False) == {"a": 1, "x": "s"}


def test_transform_gets_the_child_path_under_the_root_path():
    calls = []
    const_schema().apply({"a": 1}, child_transform=identity_transform(calls), root_path=KeyPath("r"))
    assert calls == [("r.b", 2), ("r.a", 1), ("r.c", "c")]


# Copies.


@pytest.mark.parametrize("make", [const_schema, open_schema], ids=["const", "plan"])
def test_inplace_false_on_an_exact_dict_reorders_a_new_dict(make):
    src = {"z": 9, "a": 5, "c": "x"} if make is open_schema else {"c": "x", "a": 5}
    before = dict(src)
    out = make().apply(src, inplace=False)
    assert out is not src and src == before
    expected = ["a", "c", "z"] if make is open_schema else ["b", "a", "c"]
    assert list(out) == expected


def test_inplace_false_on_a_dict_subclass_returns_its_shallow_copy_not_reordered():
    src = SubDict({"c": "x", "a": 5})
    out = const_schema().apply(src, inplace=False)
    assert type(out) is SubDict and out is not src
    assert list(out) == ["c", "a", "b"] and list(src) == ["c", "a"]


def test_inplace_false_on_the_general_road_of_an_exact_dict_reorders_too():
    out = const_schema().apply({"c": "x", "a": 5}, inplace=False, child_transform=identity_transform())
    assert list(out) == ["b", "a", "c"]


def test_inplace_false_shares_nested_values_with_the_input():
    inner = [1]
    s = Schema([Field("a", N.Any())])
    out = s.apply({"a": inner}, inplace=False)
    assert out["a"] is inner


def test_validate_applies_to_a_deep_copy_and_returns_none():
    seen = []
    f = Field("a", N.Any())
    f.set_validator(seen.append)
    inner = {"k": [1, 2]}
    src = {"a": inner}
    s = Schema([f, Field("b", N.Float(default=1))])
    assert s.validate(src) is None
    assert src == {"a": {"k": [1, 2]}} and src["a"] is inner
    assert seen == [inner] and seen[0] is not inner


def test_validate_raises_what_apply_raises():
    with pytest.raises(KeyError, match=r"\['q'\]"):
        const_schema().validate({"a": 1, "q": 1}, root_path=None)
    with pytest.raises(ValueError, match="Required value"):
        const_schema().validate({})
    assert const_schema().validate({}, allow_partial=True) is None


# Arguments.


@pytest.mark.parametrize(
    "kw, name",
    [({"allow_partial": 1}, "allow_partial"), ({"inplace": None}, "inplace"), ({"respect_raw_storage": 0}, "respect_raw_storage")],
)
def test_non_bool_flags_raise_type_error_naming_the_argument(kw, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        const_schema().apply({"a": 1}, **kw)


def test_validate_flags_are_strict_bools_too():
    with pytest.raises(TypeError, match=r"^argument 'allow_partial': "):
        const_schema().validate({"a": 1}, allow_partial="yes")


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda s: s.extend(Schema([Field("q", N.Int())])), "Cannot mutate this object"),
        (lambda s: s._recompute_caches(), "Already borrowed"),
    ],
    ids=["extend", "recompute"],
)
def test_a_transform_that_mutates_the_schema_during_its_apply_is_refused(mutate, message):
    s = const_schema()

    def transform(path, field, value):
        mutate(s)
        return value

    try:
        with pytest.raises(RuntimeError) as e:
            s.apply({"a": 1}, child_transform=transform)
        assert str(e.value).startswith(message)
        assert list(s.fields) == ["b", "a", "c"]
    finally:
        # The stand-in host records the field-merge functions it makes.
        schema_host.MERGE_FN_CALLS.clear()


# The write-back rule.


def test_set_if_changed_writes_through_the_item_protocol_and_skips_the_same_object():
    d = SubDict({"k": 1})
    v = object()
    probe.set_if_changed(d, "k", d["k"])
    probe.set_if_changed(d, "n", v)
    probe.set_if_changed(d, "n", v)
    assert d.writes == ["n"]


def test_set_if_changed_on_a_present_key_of_a_non_dict_mapping_is_refused():
    class Mapping:
        def __contains__(self, key):
            return True

        def __setitem__(self, key, value):
            raise AssertionError("not reached")

    with pytest.raises(TypeError, match=r"^'.*Mapping' object is not an instance of 'dict'$"):
        probe.set_if_changed(Mapping(), "k", 1)


# The wrap step: what is stored for a container the funnel built natively.
# (The funnel answers Wrap once the container fast paths accept containers;
# the native wrap-node builder is reached once the symbolic side fills its
# cell. Here the cell is empty, so the child transform serves.)


def wrap_field():
    return Field("k", N.List(N.Int()))


def recorder(calls, **marks):
    def transform(path, field, value):
        calls.append((str(path), field, value))
        return ("T", value)

    for name, mark in marks.items():
        setattr(transform, name, mark)
    return transform


def test_wrap_without_transform_or_for_a_non_symbolic_field_stores_the_container():
    f, w = wrap_field(), [1]
    assert probe.wrap_field_value(f, w, "k")[0] is w
    calls = []
    assert probe.wrap_field_value(f, w, "k", recorder(calls), symbolic_default=False)[0] is w
    assert calls == []


@pytest.mark.parametrize("wrap_child_path, path", [(True, "k"), (False, "")])
def test_wrap_calls_the_transform_with_the_child_or_the_empty_path(wrap_child_path, path):
    calls, f, w = [], wrap_field(), [1]
    out, scalar = probe.wrap_field_value(f, w, "k", recorder(calls), wrap_child_path=wrap_child_path)
    assert out == ("T", w) and calls == [(path, f, w)]
    # Not a scalar itself: proven scalar through the field's scalar elements.
    assert scalar is True


@pytest.mark.parametrize(
    "w, marks, transformed",
    [
        ((1,), {"_vorn_scalar_identity": False}, False),
        ([1], {"_vorn_scalar_identity": None}, True),
        ([1], {"_vorn_scalar_identity": None, "_vorn_allow_partial": True}, True),
        ({"a": 1}, {"_vorn_scalar_identity": None, "_vorn_allow_partial": False}, True),
    ],
    ids=["tuple-kept", "no-allow-partial-mark", "builder-cell-empty-list", "builder-cell-empty-dict"],
)
def test_wrap_with_a_scalar_identity_transform(w, marks, transformed):
    calls, f = [], wrap_field()
    out, _ = probe.wrap_field_value(f, w, "k", recorder(calls, **marks))
    assert (out == ("T", w)) is transformed and (out is w) is (not transformed)
    assert len(calls) == int(transformed)


def test_wrap_proven_scalar_is_clear_for_elements_that_are_not_proven():
    f = Field("k", N.List(N.Int(min_value=0)))
    assert probe.wrap_field_value(f, [1], "k") == ([1], False)


# --- every road that feeds the funnel answers as Field.apply ---------------------------
# The funnel claims a value only when Field.apply would give the same answer:
# on each road below the stored value (its type too) or the error (class and
# message) is what Field.apply gives for the value under the same path.


def _one(spec):
    return Schema([Field("k", spec)])


def _open(spec):
    return Schema([Field("k", spec), Field(StrKey(), N.Any())], allow_nonconst_keys=True)


def _object_write(spec, value):
    cls = host_class([Field("k", spec)], name="W", attr_write=True, _notify_field_updates=lambda self, u: None)
    obj = cls(allow_partial=True)
    obj.k = value
    return obj.k


def _sym_dict_write(spec, value):
    d = symbolic_host.Dict(value_spec=N.Dict(_one(spec)), allow_partial=True)
    d["k"] = value
    return d["k"]


# name: (road, the paths its errors may name: "k", or None for no path; a
# record class leaves the paths out when none of its fields is symbolic).
FUNNEL_ROADS = {
    "all-constant": (lambda s, v: _one(s).apply({"k": v})["k"], "k"),
    "open plan": (lambda s, v: _open(s).apply({"k": v})["k"], "k"),
    "open plan, wildcard": (
        lambda s, v: Schema([Field(StrKey(), s)], allow_nonconst_keys=True).apply({"k": v})["k"], "k"),
    "general": (lambda s, v: _one(s).apply(SubDict(k=v))["k"], "k"),
    "Dict spec": (lambda s, v: N.Dict(_one(s)).apply({"k": v})["k"], "k"),
    "native, constant": (lambda s, v: probe.validate_fields_native(_one(s), {"k": v})[0]["k"], "k"),
    "native, open": (lambda s, v: probe.validate_fields_native(_open(s), {"k": v})[0]["k"], "k"),
    "object construct": (lambda s, v: host_class([Field("k", s)], name="C")(k=v).k, "k"),
    "object construct, no topo": (lambda s, v: host_class([Field("k", s)], name="C", topo=False)(k=v).k, "k"),
    "object construct, open": (
        lambda s, v: host_class([Field("k", s), Field(StrKey(), N.Any())], name="C", open_schema=True)(k=v).k, "k"),
    "record construct": (lambda s, v: host_record_class([Field("k", s)], name="R")(k=v).k, ("k", None)),
    "object write": (_object_write, "k"),
    "symbolic dict construct": (lambda s, v: symbolic_host.Dict(k=v, value_spec=N.Dict(_one(s)))["k"], "k"),
    "symbolic dict construct, open": (
        lambda s, v: symbolic_host.Dict(k=v, value_spec=N.Dict(_open(s)))["k"], "k"),
    "symbolic dict write": (_sym_dict_write, "k"),
    "formalize": (lambda s, v: symbolic_host.Dict()._formalized_value("k", Field("k", s), v), "k"),
}
# The open symbolic dict construct formalizes each value and then applies the
# whole spec again, so a transform runs twice there whatever the funnel does.
TWICE_TRANSFORMED = {"symbolic dict construct, open"}


def _outcome(fn):
    try:
        value = fn()
    except Exception as e:  # noqa: BLE001 - the outcome is the error itself
        return ("error", type(e), str(e))
    return ("ok", type(value), value)


def _field_apply(spec, value, path):
    root = None if path is None else KeyPath.parse(path)
    return _outcome(lambda: Field("k", spec).apply(value, root_path=root))


def _disagreements(make, value, skip=()):
    """{road: (its outcome, Field.apply's)} for the roads that answer otherwise."""
    found = {}
    for name, (road, path) in FUNNEL_ROADS.items():
        if name in skip:
            continue
        paths = path if isinstance(path, tuple) else (path,)
        got = _outcome(lambda: road(make(), value))
        wants = [_field_apply(make(), value, p) for p in paths]
        if got not in wants:
            found[name] = (got, wants[0])
    return found


def _doubled(spec):
    spec.set_transform(lambda v: v * 2)
    return spec


Float, Int, Str, Bool, Enum, Union = N.Float, N.Int, N.Str, N.Bool, N.Enum, N.Union
OUT_OF_CANDIDATES = "Value {} is not in candidate list [b'a', 'a']. (path=k)"
NOT_FLOAT_OR_STR = "Expect (<class 'float'>, <class 'str'>) but encountered <class 'int'>: {}. (path=k)"

# (spec, value, what Field.apply gives: the value, or (error class, message)).
WIDENING_CASES = {
    "union: an int enum value is kept": (lambda: Union([Float(), Enum([10, "a"])]), 10, 10),
    "union: the float's bound is not the answer": (lambda: Union([Float(max_value=-1.0), Enum([10, "a"])]), 10, 10),
    "union: a failed float leaves the union's TypeError": (
        lambda: Union([Float(max_value=-1.0), Str()]), 10, (TypeError, NOT_FLOAT_OR_STR.format(10))),
    "union: the first candidate refuses": (
        lambda: Union([Enum([b"a", "a"]), Float()]), 0, (ValueError, OUT_OF_CANDIDATES.format(0))),
    "union: below a float minimum": (
        lambda: Union([Float(min_value=0.0), Str()]), -1, (TypeError, NOT_FLOAT_OR_STR.format(-1))),
    "union: within a float minimum": (lambda: Union([Float(min_value=0.0), Str()]), 3, 3.0),
    "union of int and float": (lambda: Union([Int(), Float()]), 10, 10),
    "union of float and int": (lambda: Union([Float(), Int()]), 10, 10),
    "union of a bounded int and float, out of range": (
        lambda: Union([Int(min_value=0), Float()]), -1,
        (ValueError, "Value -1 is out of range (min=0, max=None). (path=k)")),
    "union of float and a bounded int": (lambda: Union([Float(), Int(min_value=0)]), 5, 5),
    "union of str and float": (lambda: Union([Str(), Float()]), 10, 10.0),
    "noneable union, an int": (lambda: Union([Str(), Float()], is_noneable=True), 3, 3.0),
    "noneable union, None": (lambda: Union([Str(), Float()], is_noneable=True), None, None),
    "union of float and bool, a bool": (lambda: Union([Float(), Bool()]), True, True),
    "union of float and bool, an int": (lambda: Union([Float(), Bool()]), 2, 2.0),
    "union of float and str, a bool": (lambda: Union([Float(), Str()]), True, 1.0),
    "union with a transformed float": (lambda: Union([Str(), _doubled(Float())]), 10, 40.0),
    "float": (lambda: Float(), 3, 3.0),
    "float, a bool": (lambda: Float(), True, 1.0),
    "float, a huge int": (lambda: Float(), 10 ** 400, (OverflowError, "int too large to convert to float")),
    "noneable float": (lambda: Float(is_noneable=True), 3, 3.0),
    "bounded float, within": (lambda: Float(min_value=0.0), 3, 3.0),
    "bounded float, below": (
        lambda: Float(min_value=0.0), -1, (ValueError, "Value -1.0 is out of range (min=0.0, max=None). (path=k)")),
    "bounded float, above": (
        lambda: Float(max_value=1.0), 5, (ValueError, "Value 5.0 is out of range (min=None, max=1.0). (path=k)")),
    "strict float": (
        lambda: Float(strict=True), 3, (TypeError, "Expect <class 'float'> but encountered <class 'int'>: 3. (path=k)")),
    "transformed float": (lambda: _doubled(Float()), 10, 20.0),
    "transformed bounded float": (lambda: _doubled(Float(min_value=0.0)), 10, 20.0),
    "frozen float": (lambda: Float().freeze(2.5), 10, (
        ValueError, "Frozen field is not assignable. (Path='k', ValueSpec=Float(default=2.5, frozen=True), "
        "AssignedValue=10)")),
}


@pytest.mark.parametrize("make, value, applied", WIDENING_CASES.values(), ids=WIDENING_CASES.keys())
def test_every_funnel_road_gives_field_applys_answer(make, value, applied):
    got = _field_apply(make(), value, "k")
    if isinstance(applied, tuple):
        assert got == ("error",) + applied
    else:
        assert got == ("ok", type(applied), applied)
    skip = TWICE_TRANSFORMED if _has_transform(make()) else ()
    assert _disagreements(make, value, skip) == {}


def _has_transform(spec):
    specs = spec.candidates if isinstance(spec, Union) else [spec]
    return any(s.transform is not None for s in specs)


def test_the_open_roads_take_the_open_plan():
    assert _open(Float())._open_plan_info() is not None
    assert Schema([Field(StrKey(), Float())], allow_nonconst_keys=True)._open_plan_info() is not None


# Unions without a candidate type map (two candidates share a class) hand a
# value to the first candidate whose value type takes it: a later
# candidate's leaf class must not let the funnel keep the value.
UNION_ORDER_CASES = {
    "bool to a bounded int before Bool": (lambda: Union([Int(min_value=5), Bool(), Enum([10, "a"])]), False),
    "bool to a bounded int before an Object": (lambda: Union([Int(min_value=5), Bool(), N.Object(int)]), True),
    "str to an enum before Str": (lambda: Union([Enum(["x", "y"]), Int(), Str()]), ""),
    "int to Any before a bounded Int": (lambda: Union([N.Any(), Int(min_value=0), Enum([1, "a"])]), -1),
    "str to Any before a regex": (lambda: Union([N.Any(), Str(regex="a+"), Enum([1, "a"])]), "b"),
    "int to a bounded Int before Any": (lambda: Union([Int(min_value=0), N.Any(), Enum([1, "a"])]), -1),
    "float after an int-only enum": (lambda: Union([Enum([1, 2]), Float(min_value=0.0), Int()]), 1.5),
}


@pytest.mark.parametrize("make, value", UNION_ORDER_CASES.values(), ids=UNION_ORDER_CASES.keys())
def test_unions_without_a_type_map_keep_their_candidate_order(make, value):
    assert make()._candidate_type_map is None
    assert _disagreements(make, value) == {}


# Random unions of a few candidate kinds (or one spec alone), random values.
_FLOATS = st.builds(
    lambda strict, bounds, noneable: Float(strict=strict, min_value=bounds[0], max_value=bounds[1],
                                           is_noneable=noneable),
    st.sampled_from([None, False, True]),
    st.sampled_from([(None, None), (0.0, None), (None, -1.0), (-5.0, 5.0)]), st.booleans())
_CANDIDATES = {
    "float": _FLOATS,
    "int": st.builds(lambda strict, low: Int(strict=strict, min_value=low), st.sampled_from([None, True]),
                     st.sampled_from([None, 0, 5])),
    "str": st.sampled_from([lambda: Str(), lambda: Str(regex="a+")]).map(lambda make: make()),
    "bool": st.builds(Bool),
    "any": st.builds(N.Any),
    "enum": st.sampled_from([[10, "a"], [b"a", "a"], [0, 2.5], ["x", "y"]]).map(Enum),
}


@st.composite
def _specs(draw):
    kinds = draw(st.lists(st.sampled_from(sorted(_CANDIDATES)), min_size=1, max_size=3, unique=True))
    specs = [draw(_CANDIDATES[k]) for k in kinds]
    if len(specs) == 1:
        return specs[0]
    return Union(specs, is_noneable=draw(st.booleans()))


_VALUES = st.one_of(
    st.integers(-3, 12), st.integers(), st.just(10 ** 400), st.booleans(), st.floats(allow_nan=False),
    st.sampled_from(["", "a", "aa", "x"]), st.none(), st.just(b"a"),
)


@settings(max_examples=int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150")), deadline=None)
@given(spec=_specs(), value=_VALUES)
def test_funnel_roads_and_field_apply_agree_on_random_unions(spec, value):
    assert _disagreements(lambda: spec, value) == {}
