"""The field an object's roads take is the one their step names: a field
write validates through the write's own field (the funnel tiers included),
and construct adoption asks the class schema for each field's assign
policy, also while the schema's `fields` dict has changed and its caches
have not been recomputed."""
import pytest

import symbolic_host
from vorn.objects import host_class
from vorn_core import _native as N

F = N.Field


def notify(self, updates):
    vars(self).setdefault("updates", []).extend(updates)


def host():
    return host_class([F("x", N.Int()), F("y", N.Str(default=""))], name="W", attr_write=True,
                      _notify_field_updates=notify)


def outcome(run):
    """The value a write stored, or the error's type."""
    try:
        return ("stored", run())
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return ("error", type(e).__name__)


def stored(obj, write):
    write()
    value = obj.field_dict()["x"]
    (update,) = obj.updates
    assert update.new_value is value
    return type(value).__name__, value


def store_method(obj, field, value):
    cls = type(obj)
    return lambda: obj.store_symbolic_field(cls, "x", value, field, True, cls.__schema__)


def attribute_write(obj, field, value):
    """The host's steps after a field is replaced, short of recomputing the
    schema's caches: the live fields, the init-field table, the metadata."""
    cls = type(obj)
    cls.__schema__.fields["x"] = field
    cls._sym_init_fields = [("x", field), ("y", cls.__schema__.get_field("y"))]
    del cls.__native_ctor_meta__
    return lambda: setattr(obj, "x", value)


# (the write's field, value): the schema's caches still hold `x: Int()`.
WRITES = [
    (F("x", N.Str()), 5),
    (F("x", N.Str()), "text"),
    (F("x", N.Float()), 1),
    (F("x", N.Int(min_value=10)), 5),
    (F("x", N.Int(min_value=10)), 12),
    (F("x", N.Int()), 5),
]


@pytest.mark.parametrize("road", [store_method, attribute_write], ids=["store_symbolic_field", "obj.x = v"])
@pytest.mark.parametrize("field, value", WRITES, ids=lambda v: repr(v))
def test_write_validates_through_its_own_field(road, field, value):
    obj = host()(x=20)
    got = outcome(lambda: stored(obj, road(obj, field, value)))
    expected = outcome(lambda: (lambda v: (type(v).__name__, v))(field.apply(value)))
    assert got == expected


def test_construct_asks_the_schema_for_the_policy():
    """A field replaced in the class schema's fields dict after the first
    construct declares the policy the next construct adopts under."""
    cls = host_class([F("a", N.Object(symbolic_host.Node)), F("x", N.Int())])
    held = symbolic_host.Node(parent=object())
    with pytest.raises(Exception, match="already held by another parent"):
        cls(a=held, x=1)
    cls.__schema__.fields["a"] = F("a", N.Object(symbolic_host.Node), assign="adopt")
    obj = cls(a=held, x=1)
    assert obj.a is not held and obj.a._topo_parent is obj
    del cls.__schema__.fields["a"]
    with pytest.raises(Exception, match="already held by another parent"):
        cls(a=held, x=1)
