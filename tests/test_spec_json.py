"""The JSON form of value specs (key order, omission rules, nested values
through the host's writer) and the rebuild of every class from it."""
import re

import pytest

from spec_host import MISSING, raises_internal
from spec_kinds import needs_containers, needs_schemas
from vorn_core import _native as n


def shout(v):
    return v


class Probe:
    """A value whose JSON form records the keywords it was written with."""

    def __init__(self):
        self.seen = []

    def to_json(self, **kwargs):
        self.seen.append(kwargs)
        return "probe"


# --- key order per kind ---------------------------------------------------------

LEAF_FORMS = [
    (lambda: n.Bool(), {"_type": "vorn.typing.Bool"}),
    (lambda: n.Bool(True, is_noneable=True, strict=False, frozen=True),
     {"_type": "vorn.typing.Bool", "default": True, "is_noneable": True, "strict": False, "frozen": True}),
    (lambda: n.Str(), {"_type": "vorn.typing.Str"}),
    (lambda: n.Str("ab", regex="a.*", strict=True),
     {"_type": "vorn.typing.Str", "default": "ab", "regex": "a.*", "strict": True}),
    (lambda: n.Int(1, min_value=0, max_value=10, is_noneable=True),
     {"_type": "vorn.typing.Int", "default": 1, "min_value": 0, "max_value": 10, "is_noneable": True}),
    (lambda: n.Int(max_value=3), {"_type": "vorn.typing.Int", "max_value": 3}),
    (lambda: n.Int(2, is_noneable=True, strict=True, frozen=True),
     {"_type": "vorn.typing.Int", "default": 2, "is_noneable": True, "strict": True, "frozen": True}),
    (lambda: n.Float(min_value=0.5), {"_type": "vorn.typing.Float", "min_value": 0.5}),
    (lambda: n.Int(None, is_noneable=True), {"_type": "vorn.typing.Int", "default": None, "is_noneable": True}),
    (lambda: n.Enum(["a", "b"], "a", frozen=True, strict=False),
     {"_type": "vorn.typing.Enum", "default": "a", "values": ["a", "b"], "frozen": True, "strict": False}),
    (lambda: n.Enum([None, 1]), {"_type": "vorn.typing.Enum", "values": [None, 1]}),
    (lambda: n.Any(), {"_type": "vorn.typing.Any"}),
    (lambda: n.Any(1, annotation=int, transform=shout, frozen=True, strict=True),
     {"_type": "vorn.typing.Any", "default": 1, "annotation": int, "transform": shout, "frozen": True,
      "strict": True}),
    (lambda: n.Object(ValueError, transform=shout, is_noneable=True),
     {"_type": "vorn.typing.Object", "t": ValueError, "transform": shout, "is_noneable": True}),
    (lambda: n.Type(int, strict=True), {"_type": "vorn.typing.Type", "t": int, "strict": True}),
]


@pytest.mark.parametrize("make, form", LEAF_FORMS)
def test_leaf_forms_and_key_order(make, form):
    j = make().to_json()
    assert j == form
    assert list(j) == list(form)


@pytest.mark.parametrize("make", [
    lambda: n.Int(default_factory=lambda: 1),
    lambda: n.Str(),
    lambda: n.Enum([1, 2]),
])
def test_no_default_and_no_factory_are_written(make):
    j = make().to_json()
    assert "default" not in j and "default_factory" not in j


@pytest.mark.parametrize("make", [
    lambda: n.Bool().set_transform(shout),
    lambda: n.Str().set_transform(shout),
    lambda: n.Int().set_transform(shout),
    lambda: n.Enum([1]).set_transform(shout),
    lambda: n.Type(int).set_transform(shout),
])
def test_transforms_of_leaf_kinds_are_not_written(make):
    assert "transform" not in make().to_json()


def test_enum_and_any_never_write_is_noneable():
    assert "is_noneable" not in n.Any().to_json()
    assert n.Any().is_noneable
    assert "is_noneable" not in n.Enum([1, None]).to_json()


def test_subclass_writes_the_key_of_its_kind():
    class Host(n.SpecBase):
        pass
    assert Host().to_json() == {"_type": "vorn.typing.Any"}


def test_object_given_by_name_writes_the_resolved_class():
    from spec_host import forward_target, fresh_name
    name = fresh_name("JsonTarget")
    spec = n.Object(name)
    with forward_target(name, KeyError):
        assert spec.to_json()["t"] is KeyError
    assert spec.to_json()["t"] is None


def test_keywords_reach_every_nested_write():
    default, annotation = Probe(), Probe()
    j = n.Any(default, annotation=annotation).to_json(depth=2, mode="x")
    assert j == {"_type": "vorn.typing.Any", "default": "probe", "annotation": "probe"}
    assert default.seen == annotation.seen == [{"depth": 2, "mode": "x"}]


def test_write_errors_propagate():
    class Bad:
        def to_json(self, **kwargs):
            raise LookupError("no json")
    with pytest.raises(LookupError, match="no json"):
        n.Any(Bad()).to_json()


def test_bytes_pattern_is_refused():
    with pytest.raises(TypeError, match="'bytes' object is not an instance of 'str'"):
        n.Str(regex=re.compile(b"a")).to_json()


def test_to_json_signature():
    assert n.SpecBase.to_json.__text_signature__ == "($self, **kwargs)"
    with pytest.raises(TypeError):
        n.Int().to_json(1)


# --- to_json_schema ---------------------------------------------------------------

def test_to_json_schema_without_and_with_the_function(subpython):
    out = subpython("""
        from vorn import typing_bridge
        from vorn_core import _native as n
        typing_bridge.install()
        spec = n.Int()
        try:
            spec.to_json_schema()
        except BaseException as e:
            print(type(e).__name__, e)
        calls = []
        def schema(*args, **kwargs):
            calls.append((args, kwargs))
            return {"type": "integer"}
        n._install_json_schema_fn(schema)
        print(spec.to_json_schema(), spec.to_json_schema(draft=7))
        print(calls[0][0][0] is spec, calls[0][1], calls[1][1])
    """)
    assert out.splitlines() == [
        "NativeInternalError json-schema fn not installed",
        "{'type': 'integer'} {'type': 'integer'}",
        "True {} {'draft': 7}",
    ]


# --- rebuild -----------------------------------------------------------------------

LEAF_SPECS = [
    (n.Bool, lambda: n.Bool()),
    (n.Bool, lambda: n.Bool(False, is_noneable=True, frozen=True, strict=True)),
    (n.Str, lambda: n.Str("x", regex="x+", strict=False)),
    (n.Int, lambda: n.Int(3, min_value=1, max_value=5, is_noneable=True)),
    (n.Float, lambda: n.Float(1.5, min_value=0.0, frozen=True)),
    (n.Enum, lambda: n.Enum(["a", "b"], "b", strict=True)),
    (n.Any, lambda: n.Any(annotation=int, transform=shout)),
    (n.Any, lambda: n.Any(4, frozen=True)),
    (n.Object, lambda: n.Object(KeyError, transform=shout, is_noneable=True)),
    (n.Type, lambda: n.Type(Exception, strict=True)),
]


@pytest.mark.parametrize("cls, make", LEAF_SPECS)
def test_leaf_round_trip(cls, make):
    spec = make()
    back = cls.from_json(spec.to_json())
    assert type(back) is cls
    assert back == spec and back is not spec
    assert back.to_json() == spec.to_json()


def test_rebuild_ignores_type_entry_and_unknown_entries():
    spec = n.Int.from_json({"_type": "vorn.typing.Str", "min_value": 1, "regex": "x", "other": 2})
    assert type(spec) is n.Int and spec.min_value == 1


def test_rebuild_reads_the_dict_storage_of_a_subclass():
    class Json(dict):
        def __getitem__(self, key):
            raise AssertionError("not used")
    spec = n.Int.from_json(Json(max_value=4))
    assert spec.max_value == 4


def test_rebuild_passes_bound_aliases_to_the_constructor():
    assert n.Int.from_json({"gt": 1, "le": 9}).to_json() == {"_type": "vorn.typing.Int", "min_value": 2,
                                                            "max_value": 9}
    with pytest.raises(ValueError, match="mutually exclusive"):
        n.Int.from_json({"min_value": 1, "ge": 1})


def test_rebuild_default_and_its_absence():
    assert n.Int.from_json({}).default is MISSING
    assert n.Int.from_json({"default": 5}).default == 5
    spec = n.Any.from_json({"default": {"_type": "vorn.typing.Int", "min_value": 1}})
    assert spec.default == n.Int(min_value=1)


def test_any_and_enum_read_but_drop_is_noneable():
    assert n.Any.from_json({"is_noneable": False}).is_noneable
    assert not n.Enum.from_json({"values": [1], "is_noneable": True}).is_noneable
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        n.Any.from_json({"is_noneable": 1})


@pytest.mark.parametrize("cls, json_value, exc, message", [
    (n.Int, [], TypeError, "'list' object is not an instance of 'dict'"),
    (n.Int, None, TypeError, "'None' is not an instance of 'dict'"),
    (n.Int, {"strict": None}, TypeError, "'None' is not an instance of 'bool'"),
    (n.Int, {"is_noneable": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    (n.Int, {"frozen": "yes"}, TypeError, "'str' object is not an instance of 'bool'"),
    (n.Enum, {}, ValueError, "Enum json missing 'values'."),
    (n.Object, {}, ValueError, "Object json missing 't'."),
    (n.Type, {"default": int}, ValueError, "Type json missing 't'."),
    (n.List, {}, ValueError, "List json missing 'element_value'."),
    (n.Tuple, {}, ValueError, "Tuple json missing 'element_values'."),
    (n.Union, {}, ValueError, "Union json missing 'candidates'."),
    (n.Int, {"min_value": 5, "max_value": 1}, ValueError, '"max_value" must be equal or greater'),
    (n.Enum, {"values": []}, ValueError, "Values for Enum should be a non-empty list."),
])
def test_rebuild_errors(cls, json_value, exc, message):
    with pytest.raises(exc) as info:
        cls.from_json(json_value)
    assert str(info.value).startswith(message)


def test_common_entries_are_checked_before_required_ones():
    with pytest.raises(TypeError, match="bool"):
        n.Enum.from_json({"strict": 0})


def test_from_json_is_a_class_method_of_every_class():
    for name in ("Bool", "Str", "Int", "Float", "Enum", "Any", "List", "Tuple", "Union", "Object", "Type",
                 "Dict", "Callable", "Functor"):
        cls = getattr(n, name)
        assert cls.from_json.__self__ is cls
        assert cls.from_json.__text_signature__ == "($cls, json_value, **kwargs)"


# --- fields carry their value spec through JSON -------------------------------------

def test_field_round_trip_with_a_native_value_spec():
    f = n.Field("x", n.Int(2, min_value=1), "the x")
    j = f.to_json()
    assert j["value_spec"] == {"_type": "vorn.typing.Int", "default": 2, "min_value": 1}
    back = n.Field.from_json(j)
    assert back == f and back.value == f.value and type(back.value) is n.Int


# --- container kinds ------------------------------------------------------------------

@needs_containers
@pytest.mark.parametrize("make, keys", [
    (lambda: n.List(n.Str()), ["_type", "element_value", "min_size"]),
    (lambda: n.List(n.Int(), [1], min_size=1, max_size=3, transform=shout, is_noneable=True, strict=True,
                    frozen=True, symbolic=False, auto_wrap=False),
     ["_type", "default", "element_value", "symbolic", "auto_wrap", "min_size", "max_size", "transform",
      "is_noneable", "strict", "frozen"]),
    (lambda: n.Tuple([n.Int(), n.Str()]), ["_type", "element_values"]),
    (lambda: n.Tuple(n.Int(), min_size=1, transform=shout), ["_type", "element_values", "min_size", "transform"]),
    (lambda: n.Union([n.Int(), n.Str()], is_noneable=True), ["_type", "candidates", "is_noneable"]),
    (lambda: n.Dict(transform=shout, is_noneable=True, strict=False, frozen=True, default={}, symbolic=True),
     ["_type", "default", "transform", "symbolic", "is_noneable", "frozen", "strict"]),
    (lambda: n.Callable(), ["_type"]),
    (lambda: n.Callable([n.Int()], [("x", n.Str())], n.Bool(), transform=shout),
     ["_type", "args", "kw", "returns", "transform"]),
    (lambda: n.Functor([n.Int()]), ["_type", "args"]),
])
def test_container_key_order(make, keys):
    assert list(make().to_json()) == keys


@needs_containers
def test_container_value_forms():
    assert n.List(n.Str()).to_json() == {"_type": "vorn.typing.List", "element_value": {"_type": "vorn.typing.Str"},
                                         "min_size": 0}
    fixed = n.Tuple([n.Int(), n.Str()]).to_json()
    assert fixed["element_values"] == [{"_type": "vorn.typing.Int"}, {"_type": "vorn.typing.Str"}]
    variable = n.Tuple(n.Int()).to_json()
    assert variable["element_values"] == {"_type": "vorn.typing.Int"} and variable["min_size"] == 0
    assert n.List(n.Int(), symbolic=False).to_json()["symbolic"] is False
    assert n.Functor().to_json()["_type"] == "vorn.typing.Functor"
    assert "callable_type" not in n.Functor().to_json()


@needs_containers
@pytest.mark.parametrize("cls, make", [
    (n.List, lambda: n.List(n.Int(min_value=1), [1, 2], min_size=1, max_size=4, symbolic=True, auto_wrap=False)),
    (n.Tuple, lambda: n.Tuple([n.Int(), n.Str(regex="a")], is_noneable=True)),
    (n.Tuple, lambda: n.Tuple(n.Int(), min_size=1, max_size=3)),
    (n.Union, lambda: n.Union([n.Int(), n.Str()], 1)),
    (n.Dict, lambda: n.Dict(symbolic=False, auto_wrap=False)),
    (n.Callable, lambda: n.Callable([n.Int()], [("x", n.Str())], n.Bool())),
    (n.Functor, lambda: n.Functor([n.Int()], returns=n.Str())),
])
def test_container_round_trip(cls, make):
    spec = make()
    back = cls.from_json(spec.to_json())
    assert type(back) is cls and back == spec


@needs_containers
def test_list_rebuild_flags_and_sizes():
    base = {"element_value": {"_type": "vorn.typing.Int"}}
    spec = n.List.from_json(base)
    assert spec.auto_wrap is True and spec.symbolic is None
    assert n.List.from_json({**base, "auto_wrap": False}).auto_wrap is False
    assert n.List.from_json({**base, "min_size": True}).min_size == 1
    assert n.List.from_json({**base, "size": 7}).max_size is None
    with pytest.raises(TypeError, match="'None' is not an instance of 'bool'"):
        n.List.from_json({**base, "symbolic": None})
    with pytest.raises(OverflowError):
        n.List.from_json({**base, "max_size": 2**70})
    with pytest.raises(ValueError):
        n.List.from_json({**base, "min_size": 1, "min_length": 1})


@needs_containers
def test_functor_rebuild_ignores_callable_type():
    class Call:
        def __call__(self):
            pass
    assert n.Callable.from_json({"callable_type": Call}).to_json()["callable_type"] is Call
    assert "callable_type" not in n.Functor.from_json({"callable_type": Call}).to_json()


@needs_schemas
def test_dict_with_schema_round_trip_and_derived_default():
    spec = n.Dict([("x", n.Int(1))])
    assert "default" not in spec.to_json()
    spec.set_default({"x": 2})
    assert spec.to_json()["default"] == {"x": 2}
    back = n.Dict.from_json(n.Dict([("x", n.Int(1))]).to_json())
    assert back == n.Dict([("x", n.Int(1))])


@needs_containers
def test_field_round_trip_with_a_container_value_spec():
    f = n.Field("x", n.List(n.Int(min_value=1), max_size=3), "xs")
    back = n.Field.from_json(f.to_json())
    assert back == f and type(back.value) is n.List


@needs_containers
@pytest.mark.parametrize("op", [
    lambda s: s.to_json(),
    lambda s: s.annotation,
    lambda s: n.Tuple(n.Int()).is_compatible(s),
    lambda s: s.is_compatible(n.Tuple(n.Int())),
])
def test_emptied_tuple_elements_raise_instead_of_reading_past_the_end(op):
    spec = n.Tuple(n.Int())
    spec.elements.clear()
    with pytest.raises(IndexError):
        op(spec)
