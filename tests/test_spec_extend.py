"""Spec extension: the common checks in their order, every per-kind rule
with its messages, and what a refused extension leaves behind."""
import re

import pytest

from spec_host import MUTATION_CONFLICT, Adder, Base, Sub
from spec_kinds import needs_containers, needs_schemas
from vorn_core import _native as n


def keep(v):
    return v


def expect_refusal(spec, base, tail):
    """spec.extend(base) raises TypeError "{spec!r} cannot extend {base!r}{tail}"."""
    text = f"{spec!r} cannot extend {base!r}{tail}"
    with pytest.raises(TypeError) as info:
        spec.extend(base)
    assert str(info.value) == text


# --- frozen rules -------------------------------------------------------------------------

@pytest.mark.parametrize("make_spec", [lambda: n.Int(), lambda: n.Int(2, frozen=True), lambda: n.Int(1)])
def test_frozen_base_refuses(make_spec):
    spec, base = make_spec(), n.Int(1, frozen=True)
    with pytest.raises(TypeError) as info:
        spec.extend(base)
    assert str(info.value) == f"{spec!r} cannot extend a frozen value spec: {base!r}"


def test_frozen_spec_with_the_frozen_base_default_passes():
    spec = n.Int(1, frozen=True)
    assert spec.extend(n.Int(1, frozen=True)) is spec


def test_frozen_spec_over_enum_gives_a_new_frozen_enum():
    spec, base = n.Str("a", frozen=True), n.Enum(["a", "b"])
    before = repr(spec)
    out = spec.extend(base)
    assert type(out) is n.Enum and out is not spec
    assert out.values == ["a", "b"] and out.default == "a" and out.frozen
    assert repr(spec) == before


def test_frozen_spec_over_enum_without_its_value():
    spec, base = n.Str("c", frozen=True), n.Enum(["a", "b"])
    with pytest.raises(TypeError) as info:
        spec.extend(base)
    assert str(info.value) == f"{spec!r} cannot extend {base!r} with incompatible frozen value: 'c' "


# --- inheritance of transform and strictness ---------------------------------------------------

def test_transform_and_strict_are_inherited_only_when_unset():
    base = n.Int(strict=False).set_transform(keep)
    spec = n.Int()
    spec.extend(base)
    assert spec.transform is keep and spec._strict is False
    own = n.Int(strict=True).set_transform(abs)
    own.extend(base)
    assert own.transform is abs and own._strict is True


def test_inherited_state_stays_when_a_later_check_fails():
    base = n.Int(strict=True).set_transform(keep)
    spec = n.Int(is_noneable=True)
    with pytest.raises(TypeError, match="None is not allowed in base spec"):
        spec.extend(base)
    assert spec.transform is keep and spec._strict is True


def test_any_base_accepts_every_refinement():
    for spec in (n.Str(is_noneable=True), n.Object(Base), n.Enum([1])):
        assert spec.extend(n.Any()) is spec
    spec = n.Int()
    spec.extend(n.Any(strict=True))
    assert spec._strict is True


# --- class and noneability checks -----------------------------------------------------------------

def test_incompatible_type():
    expect_refusal(n.Str(), n.Int(), ": incompatible type.")
    expect_refusal(n.Int(), n.Float(), ": incompatible type.")


def test_enum_extends_a_base_of_any_class():
    spec = n.Enum(["a", "b"])
    assert spec.extend(n.Str()) is spec


def test_noneable_spec_over_a_base_that_is_not():
    expect_refusal(n.Int(is_noneable=True), n.Int(), ": None is not allowed in base spec.")
    spec = n.Int()
    assert spec.extend(n.Int(is_noneable=True)) is spec


def test_base_that_is_not_a_spec():
    with pytest.raises(AttributeError):
        n.Int().extend(5)


def test_non_bool_frozen_is_a_type_error():
    class Odd(n.SpecBase):
        frozen = "no"
    with pytest.raises(TypeError, match="'str' object is not an instance of 'bool'"):
        n.Int().extend(Odd())


# --- Int and Float ---------------------------------------------------------------------------------

def test_bounds_taken_from_the_base():
    spec = n.Int()
    spec.extend(n.Int(min_value=1, max_value=10))
    assert (spec.min_value, spec.max_value) == (1, 10)
    own = n.Int(min_value=7)
    own.extend(n.Int(min_value=5))
    assert own.min_value == 7


@pytest.mark.parametrize("make_spec, make_base, tail", [
    (lambda: n.Int(min_value=0), lambda: n.Int(min_value=5), ": min_value is smaller."),
    (lambda: n.Float(max_value=2.0), lambda: n.Float(max_value=1.0), ": max_value is larger."),
    (lambda: n.Int(max_value=5), lambda: n.Int(min_value=10),
     ": min_value (10) is greater than max_value (5) after extension."),
])
def test_bound_refusals_leave_the_bounds(make_spec, make_base, tail):
    spec, base = make_spec(), make_base()
    bounds = (spec.min_value, spec.max_value)
    expect_refusal(spec, base, tail)
    assert (spec.min_value, spec.max_value) == bounds


def test_bound_rule_drops_the_cached_text():
    spec = n.Int()
    repr(spec)
    spec.extend(n.Int(min_value=3))
    assert "min=3" in repr(spec)


# --- Str, Bool, Any, Enum, Object, Type -----------------------------------------------------------------

def test_str_takes_the_base_pattern_object_only_when_it_has_none():
    base = n.Str(regex="a+")
    spec = n.Str()
    spec.extend(base)
    assert spec.regex is base.regex
    own = n.Str(regex="b")
    own.extend(base)
    assert own.regex.pattern == "b"


@pytest.mark.parametrize("make", [lambda: n.Bool(), lambda: n.Any()])
def test_bool_and_any_are_left_unchanged(make):
    spec = make()
    assert spec.extend(make()) is spec and spec == make()


def test_enum_values_must_be_accepted_by_the_base():
    spec, base = n.Enum([1, -1, 2]), n.Int(min_value=0)
    expect_refusal(spec, base, ": -1 is not an acceptable value.")
    assert n.Enum([1, 2]).extend(n.Int(min_value=0)).values == [1, 2]


def test_enum_rule_passes_other_errors_on():
    class Strange(n.SpecBase):
        def apply(self, value):
            raise LookupError(value)
    with pytest.raises(LookupError):
        n.Enum([1]).extend(Strange())


@pytest.mark.parametrize("make_spec, make_base, label", [
    (lambda: n.Object(Base), lambda: n.Object(Sub), "class"),
    (lambda: n.Type(Base), lambda: n.Type(Sub), "type"),
])
def test_class_rule(make_spec, make_base, label):
    expect_refusal(make_spec(), make_base(), f": incompatible {label}.")
    narrower = make_base()
    assert narrower.extend(make_spec()) is narrower


# --- holds ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_base, unchanged", [
    # The bound rule's first write.
    (lambda: n.Int(min_value=0), "min_value"),
    # The inheritance of strictness.
    (lambda: n.Int(strict=True), "_strict"),
])
def test_extension_while_the_spec_is_applied_fails_at_its_first_write(make_base, unchanged):
    base = make_base()
    spec = n.Int()
    seen = []

    def transform(v):
        try:
            spec.extend(base)
        except RuntimeError as e:
            seen.append(str(e))
        return v
    spec.set_transform(transform)
    assert spec.apply(3) == 3
    spec.set_transform(None)  # specs are not collected: break the cycle through the closure
    assert seen == [MUTATION_CONFLICT]
    assert getattr(spec, unchanged) is None


# --- fields narrow their native value specs ----------------------------------------------------------------

def test_field_extend_narrows_its_value_spec():
    f = n.Field("x", n.Int())
    f.extend(n.Field("x", n.Int(min_value=1, max_value=3)))
    assert (f.value.min_value, f.value.max_value) == (1, 3)


def test_field_extend_keeps_the_new_frozen_enum():
    f = n.Field("x", n.Str("a", frozen=True))
    f.extend(n.Field("x", n.Enum(["a", "b"])))
    assert type(f.value) is n.Enum and f.value.frozen


def test_field_extend_refusal_names_both_specs():
    f = n.Field("x", n.Int(min_value=0))
    with pytest.raises(TypeError, match=re.escape("min_value is smaller.")):
        f.extend(n.Field("x", n.Int(min_value=1)))


# --- containers ------------------------------------------------------------------------------------------------

@needs_containers
def test_union_base_gives_way_to_its_candidate():
    spec = n.Int()
    spec.extend(n.Union([n.Int(min_value=1), n.Str()]))
    assert spec.min_value == 1
    expect_refusal(n.Str(), n.Union([n.Int(), n.Bool()]), ": no compatible type found in Union.")


@needs_containers
def test_union_rule_extends_each_candidate():
    spec = n.Union([n.Int(), n.Str()])
    spec.extend(n.Union([n.Str(regex="a"), n.Int(max_value=9)]))
    assert spec.candidates[0].max_value == 9 and spec.candidates[1].regex.pattern == "a"
    bad = n.Union([n.Int(), n.Float()])
    base = n.Union([n.Int(), n.Str()])
    with pytest.raises(TypeError) as info:
        bad.extend(base)
    assert str(info.value) == f"{bad!r} cannot extend {base!r}: incompatible value spec {bad.candidates[1]!s}."


@needs_containers
def test_object_over_a_compatible_callable_returns_at_once():
    spec = n.Object(Adder, is_noneable=True)
    base = n.Callable()
    assert spec.extend(base) is spec  # neither the class nor the None check applies
    with pytest.raises(TypeError, match="incompatible type"):
        n.Object(Base).extend(base)


@needs_containers
def test_callable_rule_takes_only_what_the_spec_leaves_open():
    base = n.Callable([n.Int(), n.Str()], [("x", n.Int())], n.Bool())
    spec = n.Callable()
    spec.extend(base)
    assert spec.args == base.args and spec.args is not base.args
    assert spec.kw == base.kw and spec.return_value is base.return_value
    own = n.Callable([n.Int(min_value=1)], returns=n.Bool(True))
    own.extend(base)
    assert len(own.args) == 1 and own.kw == base.kw and own.return_value == n.Bool(True)


@needs_containers
def test_list_rule_extends_the_element_field_and_sizes():
    spec = n.List(n.Int(), min_size=2)
    spec.extend(n.List(n.Int(min_value=1), min_size=1, max_size=4))
    assert spec.element.value.min_value == 1
    assert spec.to_json()["element_value"]["min_value"] == 1  # the spec's own element spec follows
    assert (spec.min_size, spec.max_size) == (2, 4)


@needs_containers
def test_list_rule_refused_by_the_element_key_leaves_the_spec():
    spec = n.List(n.Int())
    with pytest.raises(TypeError, match="min_value is smaller"):
        spec.extend(n.List(n.Int(min_value=1), min_size=1))
    assert spec.min_size == 0 and spec.element.value == n.Int()


@needs_containers
@pytest.mark.parametrize("make_spec, make_base, tail", [
    (lambda: n.Tuple(n.Int()), lambda: n.Tuple([n.Int()]),
     ": a variable length tuple cannot extend a fixed length tuple."),
    (lambda: n.Tuple(n.Int(), min_size=1), lambda: n.Tuple(n.Int(), min_size=2), " as it has smaller min size."),
    (lambda: n.Tuple(n.Int(), max_size=5), lambda: n.Tuple(n.Int(), max_size=3), " as it has greater max size."),
    (lambda: n.Tuple([n.Int(), n.Int()]), lambda: n.Tuple([n.Int()] * 3), ": unmatched number of elements."),
    (lambda: n.Tuple([n.Int()] * 3), lambda: n.Tuple(n.Int(), min_size=4),
     " as it has less elements than required."),
    (lambda: n.Tuple([n.Int()] * 3), lambda: n.Tuple(n.Int(), max_size=2),
     " as it has more elements than required."),
])
def test_tuple_refusals(make_spec, make_base, tail):
    expect_refusal(make_spec(), make_base(), tail)


@needs_containers
def test_tuple_sizes_taken_from_the_base():
    spec = n.Tuple(n.Int())
    spec.extend(n.Tuple(n.Int(min_value=0), min_size=2, max_size=5))
    assert (spec.min_size, spec.max_size, spec.fixed_length) == (2, 5, False)
    assert spec.elements[0].value.min_value == 0


@needs_schemas
def test_dict_without_schema_takes_copies_of_the_base_schema_and_default():
    base = n.Dict([("x", n.Int(1))])
    spec = n.Dict()
    spec.extend(base)
    assert spec.schema == base.schema and spec.schema is not base.schema
    assert spec.default == base.default and spec.default is not base.default


@needs_schemas
def test_dict_extension_leaves_a_shared_schema_unchanged():
    shared = n.Dict([("x", n.Int())]).schema
    spec, sibling = n.Dict(shared), n.Dict(shared)
    spec.extend(n.Dict([("y", n.Str("a"))]))
    assert "y" in [str(k) for k in spec.schema.fields]
    assert [str(k) for k in shared.fields] == ["x"]
    assert sibling.schema is shared and spec.schema is not shared


@needs_schemas
def test_dict_base_without_schema_changes_nothing():
    spec = n.Dict([("x", n.Int())])
    schema = spec.schema
    spec.extend(n.Dict())
    assert spec.schema is schema


@needs_containers
def test_tuple_sizes_stay_stored_when_the_element_extension_fails():
    spec = n.Tuple(n.Int())
    with pytest.raises(TypeError, match=re.escape("Int() cannot extend Str(): incompatible type.")):
        spec.extend(n.Tuple(n.Str(), min_size=2, max_size=4))
    assert (spec.min_size, spec.max_size) == (2, 4)


@needs_containers
def test_union_candidates_before_a_refused_one_stay_extended():
    spec = n.Union([n.Int(), n.Float()])
    with pytest.raises(TypeError, match="incompatible value spec Float()"):
        spec.extend(n.Union([n.Int(min_value=1), n.Str()]))
    assert spec.candidates[0].min_value == 1
