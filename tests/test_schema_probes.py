"""The funnel probes of Schema, the classification introspection, and the funnel
as the schema drivers use it (the same outcome as Field.apply, Dict specs end to end)."""
import pytest

from vorn import install
from vorn_core import _native as N

install.install_all()
Schema, Field, StrKey, KeyPath = N.Schema, N.Field, N.StrKey, N.KeyPath


class C:
    pass


class D(C):
    pass


class CountingAny(N.SpecBase):
    """An Any-kind spec whose `apply` counts its calls: a hook the funnel must not reach for
    values it accepts itself."""

    calls = []

    def apply(self, value, **kw):
        CountingAny.calls.append(value)
        return super().apply(value, **kw)


def one(spec, **field_kw):
    return Schema([Field("n", spec, **field_kw)])


# _funnel_leaf


@pytest.mark.parametrize(
    "spec, value, expected",
    [
        (lambda: N.Int(), 3, ("verbatim", 3)),
        (lambda: N.Int(), True, ("deferred", None)),
        (lambda: N.Int(), 3.0, ("deferred", None)),
        (lambda: N.Float(), 3, ("produced", 3.0)),
        (lambda: N.Float(), 2.5, ("verbatim", 2.5)),
        (lambda: N.Float(strict=True), 3, ("deferred", None)),
        (lambda: N.Int(min_value=0), 5, ("deferred", None)),
        (lambda: N.List(N.Int()), [1, 2], ("deferred", None)),
        (lambda: N.Any(), [1], ("deferred", None)),
        (lambda: N.Any(), (1,), ("verbatim", (1,))),
        (lambda: N.Object(C), C, ("deferred", None)),
    ],
)
def test_funnel_leaf(spec, value, expected):
    tag, out = one(spec())._funnel_leaf("n", value)
    assert (tag, out) == expected and type(out) is type(expected[1])


def test_probes_find_the_field_by_equality_with_its_key_text():
    class Eq:
        def __eq__(self, other):
            return other == "n"

    assert one(N.Int())._funnel_leaf(Eq(), 3) == ("verbatim", 3)


@pytest.mark.parametrize(
    "schema, key",
    [
        (lambda: one(N.Int()), "zz"),
        (lambda: Schema([Field(StrKey(), N.Int())], allow_nonconst_keys=True), "zz"),
        (lambda: Schema([Field("n", N.Int()), Field(StrKey(), N.Int())], allow_nonconst_keys=True), "n"),
    ],
    ids=["absent-key", "only-a-str-key", "mixed-schema-constant-key"],
)
def test_probes_refuse_a_key_without_a_precomputed_classification(schema, key):
    s = schema()
    for call in (lambda: s._funnel_leaf(key, 1), lambda: s._funnel_validate_field(key, 1)):
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (f"No precomputed FieldMeta for key {key!r}.",)


def test_a_schema_with_a_str_key_has_no_classifications():
    s = Schema([Field("a", N.Int()), Field(StrKey(), N.Int())], allow_nonconst_keys=True)
    assert s._field_meta_classes() == []


# _funnel_validate_field


@pytest.mark.parametrize(
    "spec, value, expected",
    [
        (lambda: N.Int(), 3, 3),
        (lambda: N.Float(), 3, 3.0),
        (lambda: N.Int(min_value=0), 5, 5),
        (lambda: N.Float(min_value=0.0), 2, 2.0),
        (lambda: N.List(N.Int()), [1, 2], [1, 2]),
        (lambda: N.Str(regex="a.*"), "abc", "abc"),
    ],
)
def test_funnel_validate_field_returns_the_validated_value(spec, value, expected):
    out = one(spec())._funnel_validate_field("n", value)
    assert out == expected and type(out) is type(expected)


@pytest.mark.parametrize(
    "spec, value, error, text",
    [
        (lambda: N.Int(min_value=0), -1, ValueError, "path=r.n"),
        (lambda: N.Int(), "x", TypeError, "path=r.n"),
        (lambda: N.List(N.Int()), [1, "x"], TypeError, "path=r.n[1]"),
    ],
    ids=["checked-tier", "deferred", "deferred-nested"],
)
def test_funnel_validate_field_errors_name_the_root_path_plus_the_key(spec, value, error, text):
    with pytest.raises(error) as e:
        one(spec())._funnel_validate_field("n", value, root_path=KeyPath("r"))
    assert text in str(e.value)


def test_funnel_validate_field_allow_partial_must_be_a_bool():
    with pytest.raises(TypeError, match=r"^argument 'allow_partial': "):
        one(N.Int())._funnel_validate_field("n", 1, allow_partial=1)


def test_a_field_without_validation_accepts_anything_unchanged():
    s = one(N.Int(), enable_validation=False)
    assert s._field_meta_classes()[0]["accept_any"] is True
    v = object()
    assert s._funnel_leaf("n", v) == ("verbatim", v)
    assert s._funnel_validate_field("n", v) is v


# _field_meta_classes

ANY_EXACT = {int, str, float, bool, type(None), bytes, tuple, set, frozenset, object}


def classes(spec, **field_kw):
    return one(spec, **field_kw)._field_meta_classes()[0]


@pytest.mark.parametrize(
    "spec, expected",
    [
        (lambda: N.Int(), dict(exact={int}, custom_apply=False, has_default=False)),
        (lambda: N.Int(default=1), dict(exact={int}, has_default=True)),
        (lambda: N.Int(is_noneable=True), dict(exact={int, type(None)})),
        (lambda: N.Int(min_value=0), dict(exact=set(), checked={int})),
        (lambda: N.Float(), dict(exact={float}, widen_to_float=True)),
        (lambda: N.Float(strict=True), dict(exact={float}, widen_to_float=False)),
        (lambda: N.Str(regex="a"), dict(exact=set(), checked={str})),
        (lambda: N.Any(), dict(exact=ANY_EXACT, checked=set(), custom_apply=False)),
        (lambda: N.Any(transform=str), dict(exact=set(), custom_apply=True)),
        (lambda: CountingAny(), dict(exact=ANY_EXACT, custom_apply=False)),
        (lambda: N.Object(C), dict(subclass=(C,), exact=set(), custom_apply=False)),
        (lambda: N.Type(C), dict(subclass=(), custom_apply=True)),
        (lambda: N.List(N.Int()), dict(wrap=True, custom_apply=False, exact=set(), symbolic=None)),
        (lambda: N.Union([N.Int(), N.Float()]), dict(exact={int, float}, widen_to_float=False)),
        (lambda: N.Union([N.Int(min_value=0), N.Float()]), dict(exact={float}, checked={int}, widen_to_float=False)),
    ],
    ids=[
        "int", "int-default", "int-noneable", "int-bounded", "float", "float-strict", "str-regex", "any",
        "any-transformed", "spec-subclass", "object", "type", "list", "union-int-float", "union-bounded-int-float",
    ],
)
def test_field_meta_classes_table(spec, expected):
    got = classes(spec())
    assert list(got) == [
        "key", "accept_any", "exact", "checked", "widen_to_float", "subclass", "wrap", "custom_apply",
        "symbolic", "has_default",
    ]
    assert got["key"] == "n" and got["accept_any"] is False
    for name, value in expected.items():
        assert got[name] == value, name


def test_a_field_with_a_validator_serves_no_tier():
    f = Field("n", N.Int())
    f.set_validator(lambda v: None)
    got = Schema([f])._field_meta_classes()[0]
    assert got["custom_apply"] is True and got["exact"] == set() and got["checked"] == set()
    assert Schema([f])._funnel_leaf("n", 1) == ("deferred", None)


def test_field_meta_classes_lists_every_constant_field_in_declaration_order():
    s = Schema([Field("b", N.Int()), Field("a", N.Str())])
    assert [c["key"] for c in s._field_meta_classes()] == ["b", "a"]


# The classification cache: a change inside the value spec is seen only after a
# listed writer dropped the field's classification.

WRITERS = {
    "set_validator": lambda f, s: f.set_validator(None),
    "_validator": lambda f, s: setattr(f, "_validator", None),
    "_key": lambda f, s: setattr(f, "_key", f.key),
    "_value": lambda f, s: setattr(f, "_value", f.value),
    "_assign": lambda f, s: setattr(f, "_assign", None),
    "_enable_init": lambda f, s: setattr(f, "_enable_init", True),
    "_enable_validation": lambda f, s: setattr(f, "_enable_validation", None),
    "_own_value_spec": lambda f, s: f._own_value_spec(),
    "_materialize_strict": lambda f, s: f._materialize_strict(),
    "_recompute_caches": lambda f, s: s._recompute_caches(),
}
KEEPERS = {
    "set_description": lambda f, s: f.set_description("x"),
    "set_origin": lambda f, s: f.set_origin(C),
    "set_alias": lambda f, s: f.set_alias("x"),
}


@pytest.mark.parametrize("writer, drops", [(w, True) for w in WRITERS.items()] + [(k, False) for k in KEEPERS.items()],
                         ids=list(WRITERS) + list(KEEPERS))
def test_classification_is_rebuilt_after_exactly_the_listed_writers(writer, drops):
    f = Field("n", N.Int())
    s = Schema([f])
    assert s._field_meta_classes()[0]["has_default"] is False
    f.value.set_default(3)
    assert s._field_meta_classes()[0]["has_default"] is False  # cached
    writer[1](f, s)
    assert s._field_meta_classes()[0]["has_default"] is drops


# The funnel is a shortcut: for every field and value its outcome equals Field.apply's.

SPECS = [
    lambda: N.Int(),
    lambda: N.Int(min_value=0),
    lambda: N.Int(is_noneable=True),
    lambda: N.Float(),
    lambda: N.Float(strict=True),
    lambda: N.Float(min_value=0.0),
    lambda: N.Bool(),
    lambda: N.Str(),
    lambda: N.Str(regex="^a"),
    lambda: N.Any(),
    lambda: N.Object(C),
    lambda: N.List(N.Int()),
    lambda: N.Union([N.Int(), N.Float()]),
    lambda: N.Union([N.Int(min_value=0), N.Float()]),
    lambda: N.Union([N.Any(), N.Int(max_value=3)]),
]
VALUES = [0, 5, -1, True, 2.5, -2.5, 10**400, "a", "b", b"a", None, [1], [1, "x"], (1,), C(), D(), object()]


def outcome(fn):
    try:
        v = fn()
    except Exception as e:  # noqa: BLE001 - the outcome is compared, type and text
        return ("error", type(e), str(e))
    return ("value", type(v), v if isinstance(v, (int, float, str, bytes, list, tuple, type(None))) else id(v))


@pytest.mark.parametrize("spec", SPECS)
def test_funnel_outcome_equals_field_apply(spec):
    for value in VALUES:
        s = one(spec())
        field = s["n"]
        via_funnel = outcome(lambda: s._funnel_validate_field("n", value))
        via_apply = outcome(lambda: field.apply(value, root_path=KeyPath("n")))
        assert via_funnel == via_apply, value


def test_union_of_bounded_int_and_float_keeps_an_int():
    s = one(N.Union([N.Int(min_value=0), N.Float()]))
    out = s.apply({"n": 5})["n"]
    assert out == 5 and type(out) is int


# Dict specs end to end.


def counting_schema():
    return Schema([Field("a", CountingAny()), Field("b", CountingAny()), Field("c", N.Int(min_value=0))])


def test_a_valid_dict_under_a_dict_spec_comes_back_as_itself_without_a_python_call_per_field():
    spec = N.Dict(counting_schema())  # builds its default through the specs
    CountingAny.calls.clear()
    value = {"a": 1, "b": "s", "c": 3}
    assert spec.apply(value) is value
    assert value == {"a": 1, "b": "s", "c": 3}
    assert CountingAny.calls == []


def test_a_value_the_funnel_defers_reaches_the_specs_apply():
    spec = N.Dict(counting_schema())
    CountingAny.calls.clear()
    nested = [1]
    spec.apply({"a": nested, "b": 1, "c": 0})
    assert CountingAny.calls == [nested]


def test_dict_spec_applies_its_schema_on_each_road():
    schema = Schema([Field("a", N.Int()), Field("f", N.Float(default=1.0))])
    assert N.Dict(schema).apply({"a": 1}) == {"a": 1, "f": 1.0}
    with pytest.raises(KeyError, match=r"\['x', 'y'\]"):
        N.Dict(schema).apply({"a": 1, "y": 0, "x": 0})
    open_schema = Schema([Field("a", N.Int()), Field(StrKey(), N.Float())], allow_nonconst_keys=True)
    assert N.Dict(open_schema).apply({"a": 1, "w": 2}) == {"a": 1, "w": 2.0}
