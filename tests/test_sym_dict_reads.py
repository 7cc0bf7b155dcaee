"""SymDict reads: inferential values resolved by the user-facing reads, raw
symbolic reads, the attribute fallback, and iteration in schema order."""
import pytest

import symbolic_host as h
from schema_support import raises_internal
from symbolic_host import Dict
from vorn.schema_host import create_schema
from vorn_core import _native


def stored(**entries):
    d = Dict()
    for k, v in entries.items():
        dict.__setitem__(d, k, v)
    return d


def test_inferential_values_are_resolved_by_user_reads_only():
    ref = h.Inferential(value=42)
    d = stored(r=ref, p=1)
    assert d["r"] == 42 and d.get("r") == 42 and d.r == 42
    assert d["p"] == 1 and d.p == 1
    assert d._sym_getattr("r") is ref and list(d.sym_values()) == [ref, 1]
    assert dict(d.sym_items()) == {"r": ref, "p": 1}


def test_an_inferential_value_without_an_answer_reads_as_absent():
    err = AttributeError("nothing to infer")
    d = stored(k=h.Inferential(error=err))
    with pytest.raises(KeyError) as e:
        d["k"]
    assert e.value.args == ("k",)
    assert d.get("k", 5) == 5 and d.get("k") is None
    with pytest.raises(AttributeError) as e:
        d.k
    assert e.value is err
    assert d.sym_hasattr("k") and isinstance(d._sym_getattr("k"), h.Inferential)


@pytest.mark.parametrize("read", [lambda d: d["k"], lambda d: d.get("k"), lambda d: d.k])
def test_other_inference_errors_propagate(read):
    d = stored(k=h.Inferential(error=LookupError("broken")))
    with pytest.raises(LookupError, match="broken"):
        read(d)


@pytest.mark.parametrize("key", ["absent", ("a", 1), 0])
def test_absent_keys(key):
    d = stored(k=1)
    with pytest.raises(KeyError) as e:
        d[key]
    assert e.value.args == (key,)
    with pytest.raises(KeyError) as e:
        d._sym_getattr(key)
    assert e.value.args == (key,)
    assert d.get(key) is None and d.get(key, "dflt") == "dflt" and d.get(key, None) is None
    assert d.sym_hasattr(key) is False


@pytest.mark.parametrize("read", [
    lambda d: d[[]], lambda d: d.get([]), lambda d: d.sym_hasattr([]), lambda d: d._sym_getattr([]),
])
def test_unhashable_keys(read):
    with pytest.raises(TypeError, match="unhashable"):
        read(stored(k=1))


def test_attribute_fallback():
    d = stored(x=1, keys=2, _sealed=3)
    assert d.x == 1
    assert callable(d.keys) and d._sealed is False  # the class's names hide stored ones
    with pytest.raises(AttributeError) as e:
        d.zz
    assert str(e.value) == "Attribute 'zz' does not exist in <class 'vorn.symbolic.Dict'>."
    with pytest.raises(AttributeError, match=r"does not exist in <class 'vorn_core._native.SymDict'>\.$"):
        _native.SymDict().zz


def test_attribute_fallback_after_the_instance_dict():
    d = stored(x=1)
    d.__dict__["x"] = "instance"
    assert d.x == "instance"


# --- schema order ------------------------------------------------------------


def bound(d, schema):
    d._value_spec = h.SpecStandIn(schema)
    return d


def schema_b_a_x():
    return create_schema([("b", int), ("a", int), (_native.StrKey(), int)], allow_nonconst_keys=True)


def test_schema_order_puts_constant_keys_first():
    d = bound(stored(a=1, x=2, b=3), schema_b_a_x())
    assert list(d.sym_keys()) == ["b", "a", "x"]
    assert list(d.sym_values()) == [3, 1, 2]
    assert list(d.sym_items()) == [("b", 3), ("a", 1), ("x", 2)]
    assert list(d) == ["a", "x", "b"]  # the dict protocol keeps storage order


@pytest.mark.parametrize("entries, schema, order", [
    ({"x": 1, "a": 2}, "b_a_x", ["a", "x"]),
    ({"y": 1, "x": 2}, "b_a_x", ["y", "x"]),
    ({"y": 1, "x": 2}, "nonconst", ["y", "x"]),
    ({"b": 1, "a": 2}, None, ["b", "a"]),
    ({}, "b_a_x", []),
    ({}, None, []),
])
def test_schema_order_cases(entries, schema, order):
    schemas = {
        "b_a_x": schema_b_a_x(),
        "nonconst": create_schema([(_native.StrKey(), int)], allow_nonconst_keys=True),
        None: None,
    }
    d = bound(stored(**entries), schemas[schema])
    assert list(d.sym_keys()) == order
    assert [k for k, _ in d.sym_items()] == order


def test_only_native_constant_key_specs_lead():
    class HostConst:
        is_const = True
        text = "b"

        def __hash__(self):
            return hash("b")

        def __eq__(self, other):
            return other == "b"

    d = bound(stored(a=1, b=2), h.SchemaStandIn({}, keys=[HostConst(), _native.ConstStrKey("a")]))
    assert list(d.sym_keys()) == ["a", "b"]


def test_iterators_are_snapshots():
    d = bound(stored(a=1, b=2), schema_b_a_x())
    keys, items = d.sym_keys(), d.sym_items()
    dict.__setitem__(d, "c", 3)
    dict.__delitem__(d, "a")
    assert list(keys) == ["b", "a"] and list(items) == [("b", 2), ("a", 1)]
    plain = stored(a=1)
    values = plain.sym_values()
    dict.clear(plain)
    assert list(values) == [1]


@pytest.mark.parametrize("failing", ["schema", "keys", "iter"])
def test_schema_errors_propagate(failing):
    class Spec:
        @property
        def schema(self):
            if failing == "schema":
                raise LookupError("schema")
            return Schema()

    class Schema:
        def keys(self):
            if failing == "keys":
                raise LookupError("keys")
            return self

        def __iter__(self):
            raise LookupError("iter")

    d = stored(a=1)
    d._value_spec = Spec()
    reads = [d.sym_keys, d.sym_values, d.sym_items] + ([d._clone_if_primitive] if failing == "schema" else [])
    for read in reads:
        with pytest.raises(LookupError, match=failing):
            read()


# --- hostile subclasses and callbacks ------------------------------------------------


class Liar(Dict):
    """Overrides the dict protocol; native reads must not see it."""

    def __getitem__(self, key):
        return "lie"

    def keys(self):
        return ["lie"]

    def __iter__(self):
        return iter(["lie"])

    def items(self):
        return [("lie", "lie")]

    def values(self):
        return ["lie"]


def test_overridden_dict_protocol_does_not_change_native_reads():
    d = Liar()
    for k, v in {"a": 1, "b": 2}.items():
        dict.__setitem__(d, k, v)
    assert list(d.sym_keys()) == ["a", "b"] and list(d.sym_items()) == [("a", 1), ("b", 2)]
    assert d._sym_getattr("a") == 1 and d.get("a") == 1 and d.a == 1 and d.sym_hasattr("b")
    clone = d._clone_if_primitive()
    assert dict(dict.items(clone)) == {"a": 1, "b": 2}
    d._value_spec = h.SpecStandIn(schema_b_a_x())
    assert list(d.sym_items()) == [("b", 2), ("a", 1)]


def test_schema_keys_that_mutate_the_dict():
    d = stored(a=1, b=2, z=3)

    class GrowingSchema:
        def keys(self):
            yield _native.ConstStrKey("b")
            dict.__setitem__(d, "late", 4)
            yield _native.ConstStrKey("a")

    d._value_spec = h.SpecStandIn(GrowingSchema())
    assert list(d.sym_items()) == [("b", 2), ("a", 1), ("z", 3), ("late", 4)]

    class ShrinkingSchema:
        def keys(self):
            yield _native.ConstStrKey("b")
            dict.pop(d, "b", None)

    d._value_spec = h.SpecStandIn(ShrinkingSchema())
    assert raises_internal(lambda: list(d.sym_values())) == "dictionary changed size during iteration"
    assert list(d.sym_keys()) == ["a", "z", "late"]


class Colliding:
    """A key hashing like "a" whose comparison with the str "a", once armed,
    runs `on_compare` (compared before "a" when stored first)."""

    def __init__(self):
        self.on_compare = None

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        if type(other) is str and self.on_compare:
            action, self.on_compare = self.on_compare, None
            action()
        return self is other


def pop_a(d):
    dict.pop(d, "a")


def replace_a(d):
    dict.pop(d, "a")
    dict.__setitem__(d, "late", 2)


@pytest.mark.parametrize("read", ["sym_values", "sym_items"])
@pytest.mark.parametrize("change, text", [
    (pop_a, "dictionary changed size during iteration"),
    (replace_a, "dictionary keys changed during iteration"),
], ids=["deleted", "replaced"])
def test_a_schema_key_removed_while_its_value_is_read(read, change, text):
    key = Colliding()
    d = Dict(value_spec=_native.Dict(_native.Schema([_native.Field("a", _native.Int(default=0))])))
    # The inherited pop and update are ungated; "a" comes back after the
    # colliding key, so a lookup of "a" compares with that key first.
    d.pop("a")
    d.update({key: 0})
    d["a"] = 1
    assert list(d.sym_keys()) == ["a", key]
    key.on_compare = lambda: change(d)
    assert raises_internal(lambda: getattr(d, read)()) == text
    assert "a" not in d
