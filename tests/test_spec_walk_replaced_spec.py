"""A container walk applies the value spec its element field holds when the
walk starts: a spec replaced on the field (`field._value = ...`) is the one
the next walk settles by, on every road (the list's fast and general roads,
the open-string-key dict's, a symbolic list's fused construct)."""
import pytest

import symbolic_host as h
from symbolic_host import List
from vorn_core import _native as n
from vorn_core._native import Dict, Field, Float, Int, Schema, Str, StrKey, Tuple

KINDS = {
    "List": (lambda: n.List(Int()), lambda s: s.element, lambda: [1, 2], lambda s, v: s.apply(v)),
    "Tuple": (lambda: Tuple(Int()), lambda s: s.elements[0], lambda: (1, 2), lambda s, v: s.apply(v)),
    "open-key Dict": (lambda: Dict(Schema([Field(StrKey(), Int())], allow_nonconst_keys=True)),
                      lambda s: list(s.schema.values())[0], lambda: {"a": 1, "b": 2}, lambda s, v: s.apply(v)),
    "fused construct": (lambda: n.List(Int()), lambda s: s.element, lambda: [1, 2],
                        lambda s, v: h.plain(List(v, value_spec=s))),
}


@pytest.mark.parametrize("validated", [False, True], ids=["no validator", "validator"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_next_walk_settles_by_the_replaced_spec(kind, validated):
    make, field_of, value, walk = KINDS[kind]
    spec = make()
    field = field_of(spec)
    if validated:
        field.set_validator(lambda v: None)
    assert walk(spec, value()) == value()
    field._value = Str()
    with pytest.raises(TypeError, match="Expect <class 'str'> but encountered <class 'int'>"):
        walk(spec, value())
    field._value = Float()
    out = walk(spec, value())
    assert out == value() and all(type(v) is float for v in (out.values() if isinstance(out, dict) else out))
    field.set_validator(None)


@pytest.mark.parametrize("kind", ["List", "Tuple", "open-key Dict"])
def test_a_spec_its_validator_replaces_is_followed_by_the_same_walk(kind):
    make, field_of, value, walk = KINDS[kind]
    spec = make()
    field = field_of(spec)
    seen = []

    def swap(v):
        seen.append(v)
        field._value = Float()

    field.set_validator(swap)
    out = walk(spec, value())
    field.set_validator(None)
    values = list(out.values() if isinstance(out, dict) else out)
    assert [type(v) for v in values] == [int, float] and [type(v) for v in seen] == [int, float]
