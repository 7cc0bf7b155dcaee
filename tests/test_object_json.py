"""Object JSON: the constant-key and open-schema to-JSON of dict-layout
objects with their declines, and the plain-JSON test of from-JSON, both
bounded for cyclic and very deep values."""
import sys

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native as N

F = N.Field
KEY = "test.Obj"


def obj(topo=False, **values):
    cls = host_class([F("x", N.Int(default=0)), F("y", N.Any(default=None)), F("z", N.Any(default=None))],
                     topo=topo, __serialization_key__=KEY)
    return cls(**values)


def to_json(o, plan=("x", "y", "z")):
    return N._native_inline_object_to_json(o, list(plan))


def test_constant_key_object():
    y = [1, 2]
    out = to_json(obj(x=1, y=y))
    assert out == {"_type": KEY, "x": 1, "y": [1, 2], "z": None}
    assert list(out) == ["_type", "x", "y", "z"] and out["y"] is not y


def test_nested_plain_values_are_copied():
    value = {"a": [1, {"b": 2}], 3: "c"}
    out = to_json(obj(y=value))["y"]
    assert out == value and out is not value and out["a"] is not value["a"]


SHARED = [1]
DECLINES = {
    "same list in two fields": lambda: dict(y=SHARED, z=SHARED),
    "list nested twice": lambda: dict(y=[SHARED, SHARED]),
    "tuple": lambda: dict(y=(1,)),
    "set": lambda: dict(y={1}),
    "bytes": lambda: dict(y=b"x"),
    "list subclass": lambda: dict(y=type("L", (list,), {})()),
    "tuple marker first": lambda: dict(y=["__tuple__", 1]),
    "escaped tuple marker first": lambda: dict(y=["\\\\__tuple__", 1]),
    "ref key": lambda: dict(y={"__ref__": 1}),
    "nested object": lambda: dict(y=obj()),
}


@pytest.mark.parametrize("make", DECLINES.values(), ids=DECLINES)
def test_declines(make):
    assert to_json(obj(**make())) is None


def test_self_containing_list_declines():
    y = [1]
    y.append(y)
    assert to_json(obj(y=y)) is None


def test_marker_later_in_the_list_and_non_str_keys_pass():
    assert to_json(obj(y=[1, "__tuple__"]))["y"] == [1, "__tuple__"]
    assert to_json(obj(y={1: 2, 3: None}))["y"] == {1: 2, 3: None}


def test_plan_name_missing_from_storage():
    assert to_json(obj(x=1), plan=["x", "nope"]) is None


def test_very_deep_list_raises_recursion_error():
    deep = []
    for _ in range(sys.getrecursionlimit() * 3):
        deep = [deep]
    with pytest.raises(RecursionError):
        to_json(obj(y=deep))


@pytest.mark.parametrize("value", ["record", "blank", 1, None])
def test_non_objects_give_none(value):
    if value == "record":
        value = host_record_class([F("x", N.Int())], name="R", __serialization_key__=KEY)(x=1)
    elif value == "blank":
        cls = type(obj())
        value = cls.__new__(cls)
    assert N._native_inline_object_to_json(value, ["x"]) is None
    if value is not None and value != 1 and hasattr(type(value), "__schema__"):
        assert N._native_inline_object_to_json_open(value) is None


def test_missing_serialization_key_raises():
    o = host_class([F("x", N.Int(default=0))])()
    with pytest.raises(AttributeError, match="__serialization_key__"):
        to_json(o, ["x"])


def test_plan_that_cannot_be_iterated_raises():
    with pytest.raises(TypeError):
        N._native_inline_object_to_json(obj(), 5)


# --- open schema ----------------------------------------------------------------------


def open_obj(**values):
    cls = host_class([F("a", N.Int(default=1)), F(N.StrKey(), N.Any()), F("b", N.Int(default=2))],
                     open_schema=True, topo=False, __serialization_key__=KEY)
    return cls(**values)


def test_open_order_constants_residue_constants():
    o = open_obj(q=[1], p=3)
    out = N._native_inline_object_to_json_open(o)
    assert list(out.items()) == [("_type", KEY), ("a", 1), ("q", [1]), ("p", 3), ("b", 2)]


def test_open_declines_a_non_str_key_and_a_marker_residue():
    o = open_obj(p=1)
    o.field_dict()[5] = 1
    assert N._native_inline_object_to_json_open(o) is None
    o2 = open_obj()
    o2.field_dict()["\\_type"] = 1
    assert N._native_inline_object_to_json_open(o2) is None


def test_open_without_schema_raises_and_a_const_schema_declines():
    class Plain:
        pass

    with pytest.raises(AttributeError, match="__schema__"):
        N._native_inline_object_to_json_open(Plain())
    assert N._native_inline_object_to_json_open(obj()) is None


# --- from-JSON plain test --------------------------------------------------------------


def all_plain(value, safe=("a", "b")):
    return N._native_from_json_all_plain(value, set(safe))


PLAIN = {
    "primitives and bytes": ({"a": 1, "b": [1, {"c": b"x"}]}, True),
    "key not raw safe": ({"a": 1, "zz": 2}, False),
    "child with _type": ({"a": {"_type": "x"}}, False),
    "child with __symbolic__": ({"a": {"__symbolic__": 1}}, False),
    "child with escaped marker key": ({"a": {"\\__ref__": 1}}, False),
    "tuple-headed list": ({"a": ["__tuple__", 1]}, False),
    "escaped tuple word passes the equality test": ({"a": ["\\__tuple__", 1]}, True),
    "tuple value": ({"a": (1,)}, False),
    "dict subclass": (type("D", (dict,), {})(a=1), False),
}


@pytest.mark.parametrize("value, expected", PLAIN.values(), ids=PLAIN)
def test_all_plain(value, expected):
    assert all_plain(value) is expected


def test_all_plain_non_dict_is_false():
    assert all_plain([1]) is False


def test_all_plain_refuses_a_dict_subclass_before_reading_it():
    class Subclass(dict):
        pass

    class Refusing:
        def __contains__(self, key):
            raise AssertionError("consulted")

    value = Subclass(a=1, b=[1, {"c": b"x"}])
    assert N._native_from_json_all_plain(value, Refusing()) is False
    assert N._native_from_json_all_plain(dict(value), {"a", "b"}) is True


@pytest.mark.parametrize("shape", ["list", "dict", "mixed"])
def test_cyclic_values_are_not_plain(shape):
    x = [] if shape != "dict" else {}
    if shape == "list":
        x.append(x)
    elif shape == "dict":
        x["k"] = x
    else:
        x.append({"k": x})
    assert all_plain({"a": x}) is False


def test_very_deep_values_raise_recursion_error():
    deep = {}
    for _ in range(sys.getrecursionlimit() * 3):
        deep = {"k": [deep]}
    with pytest.raises(RecursionError):
        all_plain({"a": deep})


def test_comparison_and_membership_errors_propagate():
    class Bad:
        def __eq__(self, other):
            raise LookupError("eq")

        __hash__ = object.__hash__

    with pytest.raises(LookupError):
        all_plain({"a": [Bad()]})

    class NoContains:
        def __contains__(self, key):
            raise KeyError("contains")

    with pytest.raises(KeyError):
        N._native_from_json_all_plain({"a": 1}, NoContains())


def test_a_mutating_comparison_is_harmless():
    outer = {"a": None}

    class Mutating:
        def __eq__(self, other):
            outer.clear()
            inner.clear()
            return False

        __hash__ = object.__hash__

    inner = [Mutating(), [1], {"k": 2}]
    outer["a"] = inner
    assert all_plain(outer) is False
