"""The read-only properties of value specs."""
import pytest

from spec_host import MISSING, forward_target, fresh_name
from vorn import typing_bridge
from vorn_core import _native as n


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


# spec, _exact_leaf_type, _checked_leaf_type, _validate_is_noop, _has_custom_validate, _is_any_type
KIND_TABLE = [
    (lambda: n.Bool(), bool, None, True, False, False),
    (lambda: n.Str(), str, None, True, True, False),
    (lambda: n.Str(regex="a"), None, str, False, True, False),
    (lambda: n.Int(), int, None, True, True, False),
    (lambda: n.Int(min_value=0), None, int, False, True, False),
    (lambda: n.Float(max_value=1.0), None, float, False, True, False),
    (lambda: n.Enum([1, 2]), None, int, False, True, False),
    (lambda: n.Enum([1, "a"]), None, None, False, True, False),
    (lambda: n.Enum([int, str]), None, None, False, True, False),
    (lambda: n.Any(), object, None, True, False, True),
    (lambda: n.Object(int), None, None, True, False, False),
    (lambda: n.Type(int), None, None, False, True, False),
]


@pytest.mark.parametrize("make, exact, checked, noop, custom_validate, is_any", KIND_TABLE)
def test_kind_level_properties(make, exact, checked, noop, custom_validate, is_any):
    s = make()
    assert s._exact_leaf_type is exact
    assert s._checked_leaf_type is checked
    assert s._validate_is_noop is noop
    assert s._has_custom_validate is custom_validate
    assert s._is_any_type is is_any
    assert s._has_custom_apply is isinstance(s, n.Object)
    assert s._is_inherit_marker is False
    info = s.fast_apply_info
    assert isinstance(info, typing_bridge.FastApplyInfo)
    assert (info.is_eligible, info.value_type) == ((True, exact) if exact else (False, None))


@pytest.mark.parametrize("make", [
    lambda: n.Bool(default=True, frozen=True), lambda: n.Any(transform=abs), lambda: n.Enum([1], default=1, frozen=True),
])
def test_frozen_or_transformed_specs_are_not_leaf_eligible(make):
    s = make()
    assert s._exact_leaf_type is None and s._checked_leaf_type is None
    assert s.fast_apply_info.is_eligible is False


def test_common_state_and_aliases():
    f = abs
    s = n.Any(default=3, transform=f, frozen=True, strict=True)
    assert (s.default, s._default, s.transform, s._transform) == (3, 3, f, f)
    assert (s.frozen, s._frozen, s.is_noneable, s._is_noneable) == (True, True, True, True)
    assert (s.strict, s._strict) == (True, True)
    g = n.Int(default_factory=int)
    assert g.default_factory is int and g._default_factory is int and g.default is MISSING
    assert n.Int(is_noneable=True).is_noneable is True


def test_has_default():
    assert n.Int().has_default is False
    assert n.Int(default=1).has_default is True
    assert n.Int(default_factory=int).has_default is True
    assert n.Int(default=None, is_noneable=True).has_default is True


def test_value_types_and_forward_references():
    a, b = n.Int(), n.Str()
    assert a.forward_refs is b.forward_refs and a.forward_refs == frozenset()
    assert a.type_resolved is True and a.value_type is int and a._value_type is int
    assert n.Enum([1, "a"]).value_type is None and n.Enum([1, "a"])._value_type is None
    name = fresh_name("NamedLater")
    o = n.Object(name)
    assert o.type_resolved is False and o._value_type == name and o.value_type is None
    assert len(o.forward_refs) == 1 and type(o.forward_refs) is set

    class NamedLater:
        pass

    with forward_target(name, NamedLater):
        assert o.type_resolved is True and o.value_type is NamedLater


@pytest.mark.parametrize("make, plain", [
    (lambda: n.Int(), True), (lambda: n.Object(WithMeta), False), (lambda: n.Enum([1, "a"]), False),
    (lambda: n.Object("Later"), False),
])
def test_value_type_plain(make, plain):
    assert make()._value_type_plain is plain


def test_properties_have_no_setters():
    s = n.Int()
    for name in ("default", "frozen", "strict", "value_type", "min_value"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
