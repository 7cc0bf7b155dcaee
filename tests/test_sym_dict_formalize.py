"""SymDict formalization: `_formalized_value` and `_formalized_value_with_assign`
on their primitive and general roads, the wrap choice, default filling, the
assign policy and adoption."""
import pytest

from symbolic_host import Dict, KeyPath, Node, adopt_into
from vorn.topology._missing import MISSING_VALUE
from vorn_core import _native as N


class RecordingField:
    """A field as formalization reads it, recording its `apply` calls."""

    def __init__(self, value=None, key=None, enable_validation=True, assign=None, default_value=None,
                 validator=None, result=None):
        self.value = value if value is not None else N.Int()
        self.key = key if key is not None else N.ConstStrKey("x")
        self.enable_validation = enable_validation
        self.assign = assign
        self.default_value = default_value
        self.validator = validator
        self.result = result
        self.calls = []

    def apply(self, value, allow_partial=False, transform_fn=None, root_path=None):
        self.calls.append((value, allow_partial, transform_fn, root_path))
        return value if self.result is None else self.result


class SpecWithSymbolic:
    def __init__(self, symbolic):
        self.symbolic = symbolic


def test_primitive_without_field_is_returned_unchanged():
    d = Dict()
    v = 10**30
    assert d._formalized_value("k", None, v) is v


@pytest.mark.parametrize("value, applied", [(5, False), (True, True), ("s", True)])
def test_primitive_exact_leaf_type_skips_apply(value, applied):
    d = Dict()
    f = RecordingField(value=N.Int())
    assert d._formalized_value("x", f, value) is value
    assert bool(f.calls) is applied
    if applied:
        _, partial, transform, path = f.calls[0]
        assert (partial, transform, path) == (False, None, KeyPath("x"))


def test_primitive_with_validator_goes_through_apply():
    f = RecordingField(validator=lambda v: None)
    Dict()._formalized_value("x", f, 5)
    assert len(f.calls) == 1


def test_primitive_with_validation_off_is_kept_even_when_wrong():
    f = RecordingField(enable_validation=False)
    assert Dict()._formalized_value("x", f, "not an int") == "not an int"
    assert f.calls == []


def test_enable_validation_must_be_a_bool():
    f = RecordingField(enable_validation=1)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        Dict()._formalized_value("x", f, "s")


def test_missing_value_takes_the_default_and_validates_it():
    f = RecordingField(default_value=7)
    d = Dict()
    assert d._formalized_value("x", f, MISSING_VALUE) == 7
    assert f.calls[0][0] == 7
    assert f.calls[0][2] is not None  # the symbolic transform: wrap is on


def test_missing_value_with_validation_off_is_the_default_unchanged():
    sentinel = object()
    f = RecordingField(default_value=sentinel, enable_validation=False)
    assert Dict()._formalized_value("x", f, MISSING_VALUE) is sentinel


def test_plain_value_goes_through_apply_with_path_under_the_dict():
    d = Dict()
    d.topo_setpath(KeyPath("a"))
    f = RecordingField(value=N.Any())
    v = [1]
    assert d._formalized_value("x", f, v) is v
    (_, partial, transform, path), = f.calls
    assert path == KeyPath.parse("a.x")


def test_field_assign_must_be_a_str():
    f = RecordingField(value=N.Any(), assign=3)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        Dict()._formalized_value("x", f, [1])


def test_argument_types_are_checked():
    d = Dict()
    with pytest.raises(TypeError, match="seen"):
        d._formalized_value("x", None, [1], seen=[])
    with pytest.raises(TypeError, match="assign_override"):
        d._formalized_value_with_assign("x", None, [1], None, 3)


def test_symbolic_child_is_adopted_with_its_path():
    d = Dict()
    n = Node()
    assert d._formalized_value("k", None, n) is n
    assert n._topo_parent is d and n._topo_path == KeyPath("k")


def test_assign_override_clones_a_held_child_and_field_policy_wins():
    held = Node()
    adopt_into(Dict(), "a", held)
    d = Dict()
    clone = d._formalized_value_with_assign("k", None, held, None, "adopt")
    assert clone is not held and clone._topo_parent is d
    f = RecordingField(value=N.Any(), assign="ref")
    assert d._formalized_value_with_assign("k", f, held, None, "adopt") is held


def test_unbuilt_cycle_is_refused():
    d = Dict()
    with pytest.raises(ValueError, match="would create a cycle"):
        d._formalized_value("k", None, d)
