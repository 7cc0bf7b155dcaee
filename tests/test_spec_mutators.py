"""The definition-time mutators of value specs."""
import pytest

from spec_host import MISSING, KeyPath, MissingValue
from vorn_core import _native as n


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("call, text", [
    (lambda: n.Int().set_strict(1), "argument 'strict': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int().set_default(1, use_default_apply=1),
     "argument 'use_default_apply': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int().materialize_default(allow_partial=None),
     "argument 'allow_partial': 'None' is not an instance of 'bool'"),
    (lambda: n.Int(default=1).freeze(apply_before_use="no"),
     "argument 'apply_before_use': 'str' object is not an instance of 'bool'"),
    (lambda: n.Int().noneable(is_noneable=0), "argument 'is_noneable': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int().noneable(True, 1), "argument 'use_none_as_default': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int().set_default(), "SpecBase.set_default() missing 1 required positional argument: 'default'"),
    (lambda: n.Int()._materialize_strict(1), "SpecBase._materialize_strict() takes 0 positional arguments but 1 was given"),
    (lambda: n.Int().set_transform(5), "`transform` must be a single-arg callable. Encountered: 5."),
    (lambda: n.Int().set_default_factory(3), "`default_factory` must be a zero-arg callable. Encountered: 3."),
])
def test_argument_errors(call, text):
    assert error_of(call) == (TypeError, text)


def test_mutators_return_the_spec():
    s = n.Int()
    for result in (s.set_strict(True), s.set_transform(None), s.set_default_factory(None), s.set_default(1),
                   s.noneable(), s.freeze()):
        assert result is s
    assert n.Int()._materialize_strict() is None


def test_set_strict_has_three_states():
    s = n.Int()
    assert (s.strict, s._strict) == (False, None)
    s.set_strict(False)
    assert (s.strict, s._strict) == (False, False)
    s.set_strict(True)
    assert (s.strict, s._strict) == (True, True)
    s.set_strict(None)
    assert (s.strict, s._strict) == (False, None)


def test_set_transform():
    s = n.Any()
    s.set_transform(abs)
    with pytest.raises(TypeError):
        s.set_transform(5)
    assert s.transform is abs and s.apply(-2) == 2
    s.set_transform(None)
    assert s.transform is None and s.apply(-2) == -2


def test_default_and_factory_states():
    s = n.Int(default=1)
    s.set_default_factory(list)
    assert s.default is MISSING and s.default_factory is list and s.has_default
    s.set_default_factory(None)
    assert s.default is MISSING and s.default_factory is None and not s.has_default
    f = n.Int(default_factory=int)
    f.set_default(MISSING)
    assert f.default_factory is int
    f.set_default(4)
    assert f.default == 4 and f.default_factory is None


def test_set_default_applies_unless_told_not_to():
    s = n.Int(default=1)
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        s.set_default("x")
    assert s.default == 1
    assert s.set_default("x", use_default_apply=False).default == "x"
    with pytest.raises(ValueError, match=r"^Value cannot be None\."):
        n.Int().set_default(None)
    assert n.Int().set_default(None, False).default is None
    with pytest.raises(ValueError, match=r"\(path=z\)$"):
        n.Int(max_value=1).set_default(5, root_path=KeyPath.parse("z"))
    assert n.Float().set_default(1).default == 1.0


def test_materialize_default():
    made = []
    s = n.Int(default_factory=lambda: made.append(1) or 3)
    partial = s.materialize_default(allow_partial=True)
    assert isinstance(partial, MissingValue) and partial is not MISSING and made == []
    assert s.materialize_default() == 3 and made == [1]
    with pytest.raises(ValueError, match="out of range"):
        n.Int(max_value=1, default_factory=lambda: 3).materialize_default()
    default = [1, [2]]
    got = n.Any(default=default).materialize_default()
    assert got == default and got is not default
    assert n.Int(default=3).materialize_default(True) == 3
    assert n.Int().materialize_default() is MISSING


def test_freeze():
    with pytest.raises(ValueError) as info:
        n.Int().freeze()
    assert str(info.value) == "Cannot freeze Int() without a default value."
    calls = []
    f = n.Int(default_factory=lambda: calls.append(1) or 5).freeze()
    assert (f.default, f.default_factory, f.frozen, calls) == (5, None, True, [1])
    assert n.Int(default=2).freeze().default == 2
    assert n.Float().freeze(3).default == 3.0
    assert n.Int().freeze("x", apply_before_use=False).default == "x"
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        n.Int().freeze("x")


def test_freezing_again_passes_the_frozen_rule():
    s = n.Int(default=3).freeze()
    assert s.freeze(3).default == 3
    with pytest.raises(ValueError) as info:
        s.freeze(4)
    assert str(info.value) == (
        "Frozen field is not assignable. (Path='', ValueSpec=Int(default=3, frozen=True), AssignedValue=4)")
    assert s.default == 3


def test_noneable():
    s = n.Int().noneable()
    assert s.is_noneable and s.default is None and s.apply(None) is None
    s.noneable(False)
    assert not s.is_noneable and s.default is MISSING
    assert n.Int(default=1).noneable().default == 1
    assert n.Int().noneable(use_none_as_default=False).default is MISSING
    f = n.Int(default_factory=int).noneable()
    assert f.default is MISSING and f.default_factory is int


def test_enum_noneable_edits_its_candidates():
    vals = ["a", "b"]
    e = n.Enum(vals).noneable()
    assert vals == ["a", "b", None] and e.is_noneable and e.default is MISSING
    e.noneable()
    assert vals == ["a", "b", None]
    e.set_default(None)
    e.noneable(False)
    assert vals == ["a", "b"] and e.default is MISSING and not e.is_noneable


def test_materialize_strict_sets_only_an_unset_bit():
    s = n.Int()
    s._materialize_strict()
    assert s._strict is True
    kept = n.Int(strict=False)
    kept._materialize_strict()
    assert kept._strict is False
    o = n.Object(int)
    o._materialize_strict()
    assert o._strict is True
