"""The apply pipeline end to end through the module's spec classes: the
kind-specific steps that only the engine decides (the spec object a default
is resolved with, the fast paths agreeing with the full pipeline, the Object
spec's partial check, Any's acceptance rules)."""
import re

import pytest

from spec_host import KeyPath, MISSING
from vorn_core import _native as n


class Recorder:
    """A custom-typed value that records the spec object it was applied with."""
    __vorn_custom_typing__ = True

    def __init__(self, result):
        self.result = result
        self.specs = []

    def custom_apply(self, path, value_spec, **kw):
        self.specs.append(value_spec)
        return (False, self.result)


@pytest.mark.parametrize("make, cls", [
    (lambda d: n.Float(default=d), n.Float),
    (lambda d: n.Int(default=d), n.Int),
    (lambda d: n.Str(default=d), n.Str),
    (lambda d: n.Bool(default=d), n.Bool),
])
def test_custom_typed_default_sees_a_spec_of_its_own_class(make, cls):
    value = Recorder("resolved")
    spec = make(value)
    assert spec.default == "resolved"
    (seen,) = value.specs
    assert type(seen) is cls and seen is not spec


@pytest.mark.parametrize("spec, value", [
    (n.Int(min_value=0), -1),
    (n.Float(max_value=1.0), 2.0),
    (n.Str(regex="^a"), "ba"),
    (n.Enum(["a", "b"]), "c"),
])
def test_constrained_values_fail_alike_on_both_paths(spec, value):
    """An exact primitive takes the fast path; a frozen-free spec with a
    transform takes the full pipeline: the message is the same."""
    root = KeyPath.parse("a.b")
    with pytest.raises(ValueError) as fast:
        spec.apply(value, root_path=root)
    slow_spec = spec.__deepcopy__({}).set_transform(lambda v: v)
    with pytest.raises(ValueError) as slow:
        slow_spec.apply(value, root_path=root)
    assert str(fast.value) == str(slow.value)
    assert str(fast.value).endswith(" (path=a.b)")


class Partial:
    __vorn_maybe_partial__ = True

    def __init__(self, partial):
        self.sym_partial = partial

    def __str__(self):
        return "Partial()"


def test_object_spec_refuses_a_partial_object_unless_allowed():
    spec = n.Object(Partial)
    whole, part = Partial(False), Partial(True)
    assert spec.apply(whole) is whole
    assert spec.apply(part, allow_partial=True) is part
    with pytest.raises(ValueError, match=re.escape("Object Partial() is not fully bound. (path=x[0])")):
        spec.apply(part, root_path=KeyPath.parse("x[0]"))


def test_any_accepts_everything_but_routes_hooks_and_missing_through_the_pipeline():
    spec = n.Any()
    plain = object()
    assert spec.apply(plain) is plain
    assert spec.apply([1]) == [1]
    hooked = Recorder("hooked")
    assert spec.apply(hooked) == "hooked" and hooked.specs == [spec]
    with pytest.raises(ValueError, match=r"^Required value is not specified\."):
        spec.apply(MISSING)


def test_transform_reentry_uses_the_spec_without_its_transform():
    spec = n.Int()
    hooked = Recorder(7)
    spec.set_transform(lambda v: hooked)
    assert spec.apply(1) == 7
    (seen,) = hooked.specs
    assert type(seen) is n.Int and seen is not spec and seen.transform is None


def test_strict_bool_rule_and_coercion_through_classes():
    assert n.Float().apply(True) == 1.0
    with pytest.raises(TypeError, match=r"^Expect <class 'float'> but encountered <class 'bool'>: True\. \(path=\)$"):
        n.Float().set_strict(True).apply(True)
    assert n.Int().apply(True) is True
