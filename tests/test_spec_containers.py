"""The container, union and callable spec classes: construction, subscription
and getters of List, Tuple, Dict, Union, Callable and Functor."""
import copy
import gc

import pytest

import gc_stress
from gc_stress import Canary
from spec_host import MISSING, fresh_name
from vorn import typing_bridge
from vorn_core import _native as n

needs_schema_apply = pytest.mark.skipif(not hasattr(n.Schema, "apply"),
                                        reason="the schema's apply is not built yet")


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


def key_texts(fields):
    return [(str(f.key), f.description) for f in fields]


# --- List ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, min_size, max_size", [
    ({}, 0, None),
    ({"size": 3}, 3, 3),
    ({"min_size": 1, "max_size": 4}, 1, 4),
    ({"min_length": 2}, 2, None),
    ({"max_length": 5}, 0, 5),
    ({"min_size": None, "max_size": None, "size": None}, 0, None),
    ({"min_size": 2, "max_size": 2}, 2, 2),
])
def test_list_sizes_reach_the_payload_and_the_element_key(kwargs, min_size, max_size):
    s = n.List(int, **kwargs)
    assert (s.min_size, s.max_size) == (min_size, max_size)
    assert str(s.element.key) == f"ListKey(min_value={min_size}, max_value={max_size})"
    assert s.element.description == "Field of list element"
    assert type(s.element.value) is n.Int


@pytest.mark.parametrize("call, error", [
    (lambda: n.List(int, size=3, min_size=1),
     (ValueError, 'Either "size" or "min_size"/"max_size" pair can be specified. '
                  "Encountered: size=3, min_size=1, max_size=None.")),
    (lambda: n.List(int, size=3, max_length=4),
     (ValueError, 'Either "size" or "min_size"/"max_size" pair can be specified. '
                  "Encountered: size=3, min_size=None, max_size=4.")),
    (lambda: n.List(int, min_size=1, min_length=2),
     (ValueError, "List: `min_size` and `min_length` are mutually exclusive. Use one spelling.")),
    (lambda: n.List(int, max_size=1, max_length=2),
     (ValueError, "List: `max_size` and `max_length` are mutually exclusive. Use one spelling.")),
    (lambda: n.List(int, min_size=-1),
     (ValueError, '"min_size" of List must be no less than 0. Encountered: -1.')),
    (lambda: n.List(int, size=-2), (ValueError, '"min_size" of List must be no less than 0. Encountered: -2.')),
    (lambda: n.List(int, min_size=3, max_size=2),
     (ValueError, '"max_size" of List must be no less than "min_size". Encountered: min_size=3, max_size=2')),
    (lambda: n.List(int, min_size="x"),
     (TypeError, "argument 'min_size': 'str' object cannot be interpreted as an integer")),
    (lambda: n.List(int, max_length=1.5),
     (TypeError, "argument 'max_length': 'float' object cannot be interpreted as an integer")),
    (lambda: n.List(int, symbolic=1), (TypeError, "argument 'symbolic': 'int' object is not an instance of 'bool'")),
    (lambda: n.List(int, auto_wrap=None), (TypeError, "argument 'auto_wrap': 'None' is not an instance of 'bool'")),
    (lambda: n.List(int, is_noneable=1),
     (TypeError, "argument 'is_noneable': 'int' object is not an instance of 'bool'")),
    (lambda: n.List(), (TypeError, "List.__new__() missing 1 required positional argument: 'element_value'")),
    (lambda: n.List(int, 1, None, None, None, None, None, False, False, None, 3),
     (TypeError, "List.__new__() takes from 1 to 10 positional arguments but 11 were given")),
    (lambda: n.List(int, default=[1, "a"]), (TypeError, "Expect <class 'int'> but encountered <class 'str'>: a. "
                                                        "(path=[1])")),
    (lambda: n.List(int, default=[], default_factory=list),
     (ValueError, "Cannot specify both `default` and `default_factory`.")),
    (lambda: n.List[int, str], (TypeError, "`vn.typing.List` requires 1 type argument. "
                                           "Encountered: (<class 'int'>, <class 'str'>).")),
    (lambda: n.List.with_type_args(()), (TypeError, "`vn.typing.List` requires 1 type argument. Encountered: ().")),
])
def test_list_construction_errors(call, error):
    assert error_of(call) == error


def test_list_size_outside_64_bits_is_an_overflow():
    with pytest.raises(OverflowError):
        n.List(int, max_size=2**64)


def test_list_converts_the_element_before_testing_sizes_but_after_folding_aliases():
    with pytest.raises(TypeError, match="cannot make a value spec"):
        n.List("not an annotation", min_size=-1)
    with pytest.raises(ValueError, match="mutually exclusive"):
        n.List("not an annotation", min_size=1, min_length=1)


def test_list_getters_and_flags():
    s = n.List(n.Int(), symbolic=True, auto_wrap=False, default=[1])
    assert s.element is s._element is s.element
    assert s.symbolic is True and s.auto_wrap is False and s._nested_dict_bulk_check is None
    assert n.List(int).symbolic is None and n.List(int).auto_wrap is True
    assert s.default == [1] and s._value_type is list


def test_list_subscription_builds_a_plain_list_spec():
    s = n.List[int]
    assert type(s) is n.List and repr(s) == repr(n.List(int))
    assert (s.min_size, s.max_size, s.symbolic, s.auto_wrap) == (0, None, None, True)
    assert repr(n.List.with_type_args(str)) == repr(n.List(str))


def test_list_keeps_the_element_spec_object():
    element = n.Int(min_value=0)
    s = n.List(element)
    assert s.element.value is element


# --- Tuple --------------------------------------------------------------------------

def test_fixed_length_tuple():
    s = n.Tuple([int, str])
    assert s.fixed_length is True and len(s) == 2 and (s.min_size, s.max_size) == (2, 2)
    assert key_texts(s.elements) == [("TupleKey(index=0)", "Field of tuple element at 0"),
                                     ("TupleKey(index=1)", "Field of tuple element at 1")]
    assert [type(f.value) for f in s.elements] == [n.Int, n.Str]
    assert s.elements is s.elements


def test_variable_length_tuple():
    s = n.Tuple(int, min_size=1, max_length=3)
    assert s.fixed_length is False and len(s) == 0 and (s.min_size, s.max_size) == (1, 3)
    assert key_texts(s.elements) == [("TupleKey(index=None)", "Field of variable-length tuple element")]


@pytest.mark.parametrize("kwargs", [{"size": 2}, {"min_size": 2, "max_size": 2}, {"min_length": 2, "max_size": 2}])
def test_equal_bounds_give_a_fixed_tuple_sharing_one_spec(kwargs):
    s = n.Tuple(int, **kwargs)
    assert s.fixed_length is True and len(s) == 2 and (s.min_size, s.max_size) == (2, 2)
    assert s.elements[0].value is s.elements[1].value
    assert [str(f.key) for f in s.elements] == ["TupleKey(index=0)", "TupleKey(index=1)"]


@pytest.mark.parametrize("kwargs", [{"size": 0}, {"max_size": 0}])
def test_zero_bounds_give_a_fixed_tuple_without_fields(kwargs):
    s = n.Tuple(int, **kwargs)
    assert s.fixed_length is True and s.elements == [] and len(s) == 0


def test_a_tuple_of_annotations_is_fixed_length_too():
    s = n.Tuple((int, n.Float(), str))
    assert len(s) == 3 and [type(f.value) for f in s.elements] == [n.Int, n.Float, n.Str]


@pytest.mark.parametrize("call, error", [
    (lambda: n.Tuple([]), (ValueError, "Argument 'element_values' must be a non-empty list.")),
    (lambda: n.Tuple(()), (ValueError, "Argument 'element_values' must be a non-empty list.")),
    (lambda: n.Tuple([int], size=1),
     (ValueError, '"size", "min_size" and "max_size" are not applicable for fixed-length Tuple with elements: '
                  "[<class 'int'>]")),
    (lambda: n.Tuple([int], min_length=0),
     (ValueError, '"size", "min_size" and "max_size" are not applicable for fixed-length Tuple with elements: '
                  "[<class 'int'>]")),
    (lambda: n.Tuple(int, min_size=3, max_size=2),
     (ValueError, '"max_size" of List must be no less than "min_size". Encountered: min_size=3, max_size=2.')),
    (lambda: n.Tuple(int, min_size=-1), (ValueError, '"min_size" of List must be no less than 0. Encountered: -1.')),
    (lambda: n.Tuple(int, size=1, min_size=1),
     (ValueError, 'Either "size" or "min_size"/"max_size" pair can be specified. '
                  "Encountered: size=1, min_size=1, max_size=None.")),
    (lambda: n.Tuple(int, max_size=1, max_length=1),
     (ValueError, "Tuple: `max_size` and `max_length` are mutually exclusive. Use one spelling.")),
    (lambda: n.Tuple[()], (ValueError, "Argument 'element_values' must be a non-empty list.")),
    (lambda: n.Tuple([int, "bad"]), (TypeError, "cannot make a value spec from 'bad'")),
    (lambda: n.Tuple(int, size="2"), (TypeError, "argument 'size': 'str' object cannot be interpreted as an integer")),
    (lambda: n.Tuple([int], default=(1, 2)),
     (ValueError, "Length of input tuple (2) does not match the length of spec (1). Input: (1, 2), "
                  "Spec: Tuple([Int()]) (path=)")),
])
def test_tuple_construction_errors(call, error):
    assert error_of(call) == error


@pytest.mark.parametrize("args, fixed, count", [
    ((int, ...), False, 1),
    (int, True, 1),
    ((int,), True, 1),
    ((int, str), True, 2),
    ((int, str, float), True, 3),
])
def test_tuple_subscription(args, fixed, count):
    s = n.Tuple[args]
    assert type(s) is n.Tuple and s.fixed_length is fixed and len(s.elements) == count
    assert repr(n.Tuple.with_type_args(args)) == repr(s)


# --- Dict ---------------------------------------------------------------------------

def test_schemaless_dict():
    s = n.Dict()
    assert s.schema is None and s.symbolic is None and s.auto_wrap is True
    assert s.default is MISSING and s._value_type is dict


def test_schemaless_dict_keeps_its_default_factory():
    s = n.Dict(default_factory=dict)
    assert s.default_factory is dict and s.default is MISSING


def test_dict_of_one_value_type_has_an_open_string_key():
    s = n.Dict(int, default={})
    [(key, field)] = s.schema.fields.items()
    assert type(key) is n.StrKey and key.regex is None and type(field.value) is n.Int
    assert n.Dict(n.Int(), default={}).schema is not s.schema


def test_dict_keeps_a_given_schema_object():
    schema = n.Schema([n.Field(n.ConstStrKey("a"), n.Int())])
    s = n.Dict(schema, default=None, is_noneable=True, symbolic=False, auto_wrap=False)
    assert s.schema is schema and s.symbolic is False and s.auto_wrap is False


@pytest.mark.parametrize("material", [{"a": int}, [("a", int)]])
def test_dict_makes_a_schema_from_dicts_and_lists(material):
    s = n.Dict(material, default=None, is_noneable=True)
    assert type(s.schema) is n.Schema and [str(k) for k in s.schema.fields] == ["a"]
    assert s.schema.allow_nonconst_keys is True


@pytest.mark.parametrize("call, error", [
    (lambda: n.Dict(symbolic=1), (TypeError, "argument 'symbolic': 'int' object is not an instance of 'bool'")),
    (lambda: n.Dict(auto_wrap=None), (TypeError, "argument 'auto_wrap': 'None' is not an instance of 'bool'")),
    (lambda: n.Dict(default={}, default_factory=dict),
     (ValueError, "Cannot specify both `default` and `default_factory`.")),
    (lambda: n.Dict[int], (TypeError, "`vn.typing.Dict` accepts 1 dict type argument or TypedDict class as the "
                                      "schema, or 2 type arguments as the key type and value type. "
                                      "Encountered: (<class 'int'>,).")),
    (lambda: n.Dict[()], (TypeError, "`vn.typing.Dict` accepts 1 dict type argument or TypedDict class as the "
                                     "schema, or 2 type arguments as the key type and value type. Encountered: ().")),
    (lambda: n.Dict[int, str, float], (TypeError, "`vn.typing.Dict` accepts 1 dict type argument or TypedDict "
                                                  "class as the schema, or 2 type arguments as the key type and value "
                                                  "type. Encountered: (<class 'int'>, <class 'str'>, <class "
                                                  "'float'>).")),
    (lambda: n.Dict(int, default={"a": "x"}), (TypeError, "Expect <class 'int'> but encountered <class 'str'>: x. "
                                                          "(path=a)")),
    (lambda: n.Dict("bad"), (TypeError, "cannot make a value spec from 'bad'")),
])
def test_dict_construction_errors(call, error):
    assert error_of(call) == error


def test_dict_with_another_key_type_is_schemaless():
    s = n.Dict[int, "never read"]
    assert type(s) is n.Dict and s.schema is None


@needs_schema_apply
def test_dict_with_a_schema_derives_its_default():
    s = n.Dict[str, int]
    assert s.default == {} and s._value_type is dict
    f = n.Dict({"a": n.Int(default=1)}, default_factory=dict)
    assert f.default == {"a": 1} and f.default_factory is None


# --- Union --------------------------------------------------------------------------

def test_union_takes_a_tuple_into_a_new_list():
    candidates = (int, str)
    s = n.Union(candidates)
    assert type(s.candidates) is list and [type(c) for c in s.candidates] == [n.Int, n.Str]
    assert s.candidates is s.candidates
    assert s._candidate_type_map is s._candidate_type_map
    assert s._candidate_type_map == {int: s.candidates[0], str: s.candidates[1]}


@pytest.mark.parametrize("candidates, text", [
    ([int], "[<class 'int'>]"),
    ([], "[]"),
    ({1, 2}, "{1, 2}"),
    ({"a": 1, "b": 2}, "{'a': 1, 'b': 2}"),
    ("ab", "ab"),
])
def test_union_needs_a_list_of_two(candidates, text):
    assert error_of(lambda: n.Union(candidates)) == (
        ValueError, f"Argument 'candidates' must be a list of at least 2 elements. Encountered {text}.")


def test_union_refuses_two_specs_of_one_class_and_value_type():
    assert error_of(lambda: n.Union([n.Int(min_value=0), n.Int(max_value=1)])) == (
        ValueError, "Found 2 value specs of the same type (<class 'vorn_core._native.Int'>, <class 'int'>).")
    assert error_of(lambda: n.Union([int, str, n.Str(regex="a"), n.Str()])) == (
        ValueError, "Found 3 value specs of the same type (<class 'vorn_core._native.Str'>, <class 'str'>).")


@pytest.mark.parametrize("candidates, value_type, mapped", [
    ([n.Int(), n.Float()], (int, float), [int, float]),
    ([int, str], (int, str), [int, str]),
    ([n.Union([int, str]), float], (int, str, float), [int, str, float]),
    ([n.Union([int, str]), n.Str(regex="x")], (int, str), None),  # str claimed twice
    ([n.Int(), n.Callable()], None, None),
])
def test_union_value_type_and_type_map(candidates, value_type, mapped):
    s = n.Union(candidates)
    assert s._value_type == value_type
    m = s._candidate_type_map
    assert (None if m is None else list(m)) == mapped


def test_a_class_claimed_twice_leaves_no_type_map():
    s = n.Union([n.Int(), n.Object(int)])
    assert s._value_type == (int,) and s._candidate_type_map is None


def test_a_candidate_with_forward_references_leaves_no_type_map():
    s = n.Union([n.Object(fresh_name("Later")), n.Int()])
    assert s._candidate_type_map is None


def test_a_noneable_candidate_makes_the_union_noneable():
    assert n.Union([n.Int(is_noneable=True), str], is_noneable=False).is_noneable is True
    assert n.Union([int, str]).is_noneable is False
    assert n.Union([int, str], is_noneable=True).is_noneable is True


def test_union_takes_no_transform():
    with pytest.raises(TypeError, match="unexpected keyword argument 'transform'"):
        n.Union([int, str], transform=str)
    assert n.Union([int, str]).transform is None


@pytest.mark.parametrize("args, check", [
    ((int, None), lambda s: type(s) is n.Int and s.is_noneable),
    ((None, str), lambda s: type(s) is n.Str and s.is_noneable),
    ((int, str, None), lambda s: type(s) is n.Union and s.is_noneable and len(s.candidates) == 2),
    ((int, str), lambda s: type(s) is n.Union and not s.is_noneable),
])
def test_union_subscription(args, check):
    assert check(n.Union[args]) and check(n.Union.with_type_args(args))


@pytest.mark.parametrize("call, error", [
    (lambda: n.Union[int], (TypeError, "`vn.typing.Union` requires at least 2 type arguments. "
                                       "Encountered: <class 'int'>.")),
    (lambda: n.Union.with_type_args((int,)), (TypeError, "`vn.typing.Union` requires at least 2 type arguments. "
                                                         "Encountered: (<class 'int'>,).")),
    (lambda: n.Union[None, None], (ValueError, "Argument 'candidates' must be a list of at least 2 elements. "
                                               "Encountered [].")),
])
def test_union_subscription_errors(call, error):
    assert error_of(call) == error


class Compat(n.SpecBase):
    """A spec whose compatibility answers come from a table of names."""

    def __init__(self, name, accepts=()):
        self.name = name
        self.accepts = set(accepts)

    @property
    def _value_type(self):
        return self.name

    def is_compatible(self, other):
        return getattr(other, "name", None) in self.accepts

    def __repr__(self):
        return self.name


class CompatB(Compat):
    pass


def test_get_candidate_prefers_a_same_class_candidate():
    a, b = CompatB("b"), Compat("a")
    u = n.Union([a, b])
    assert u.get_candidate(Compat("x", accepts={"a", "b"})) is b
    assert u.get_candidate(CompatB("y", accepts={"a", "b"})) is a


def test_get_candidate_recurses_into_nested_unions_in_order():
    inner = n.Union([Compat("i1"), CompatB("i2")])
    u = n.Union([CompatB("o1"), inner, Compat("o2")])
    assert u.get_candidate(Compat("x", accepts={"i1", "o2"})) is u.candidates[2]  # same class first
    assert u.get_candidate(Compat("x", accepts={"i1", "i2"})) is inner.candidates[0]
    assert u.get_candidate(CompatB("x", accepts={"i2", "o1"})) is u.candidates[0]
    assert u.get_candidate(Compat("x", accepts=set())) is None


def test_get_candidate_needs_bool_answers():
    class Loose(Compat):
        def is_compatible(self, other):
            return 1

    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        n.Union([Compat("a"), CompatB("b")]).get_candidate(Loose("x"))


def test_get_candidate_doc():
    assert n.Union.get_candidate.__doc__ == (
        "The first candidate compatible with `dest_spec` (same-class first, then recursing into nested "
        "Unions / any compatible spec).")


# --- Callable and Functor -----------------------------------------------------------

def test_empty_callable_and_functor():
    c = n.Callable()
    assert c.args == [] and c.kw == [] and c.return_value is None and c._value_type is None
    assert c.args is c.args and c.kw is c.kw
    f = n.Functor()
    assert f._value_type is typing_bridge.Functor and isinstance(f, n.Callable) and type(f) is n.Functor


@pytest.mark.parametrize("args", [None, (), 0, [], ""])
def test_false_args_mean_none(args):
    assert n.Callable(args=args).args == [] and n.Callable(kw=args).kw == []


def test_callable_converts_every_annotation():
    c = n.Callable([int, n.Str()], kw=[("a", int), ("b", str)], returns=float, callable_type=5)
    assert [type(a) for a in c.args] == [n.Int, n.Str]
    assert [(k, type(v)) for k, v in c.kw] == [("a", n.Int), ("b", n.Str)]
    assert all(type(pair) is tuple for pair in c.kw)
    assert type(c.return_value) is n.Float and c._value_type == 5


def test_kw_names_stay_the_given_objects():
    class Name(str):
        pass

    name = Name("a")
    assert n.Callable(kw=[(name, int)]).kw[0][0] is name


@pytest.mark.parametrize("kwargs, text", [
    ({"args": (int,)}, "'args' should be a list of ValueSpec objects. Encountered: (<class 'int'>,)."),
    ({"args": int}, "'args' should be a list of ValueSpec objects. Encountered: <class 'int'>."),
    ({"kw": {"a": int}}, "'kw' should be a list of (name, value_spec) tuples. Encountered: {'a': <class 'int'>}."),
    ({"kw": [("a", int, 1)]},
     "'kw' should be a list of (name, value_spec) tuples. Encountered: [('a', <class 'int'>, 1)]."),
    ({"kw": [["a", int]]}, "'kw' should be a list of (name, value_spec) tuples. Encountered: [['a', <class 'int'>]]."),
    ({"kw": [("a", int), (1, int)]},
     "'kw' should be a list of (name, value_spec) tuples. Encountered: [('a', <class 'int'>), (1, <class 'int'>)]."),
    ({"args": ["bad"], "kw": 5}, "cannot make a value spec from 'bad'"),
    ({"kw": [("a", "bad")], "returns": "worse"}, "cannot make a value spec from 'bad'"),
    ({"kw": [("a", int), ("b",)], "returns": "worse"},
     "'kw' should be a list of (name, value_spec) tuples. Encountered: [('a', <class 'int'>), ('b',)]."),
    ({"returns": "worse"}, "cannot make a value spec from 'worse'"),
])
def test_callable_argument_errors_in_order(kwargs, text):
    assert error_of(lambda: n.Callable(**kwargs)) == (TypeError, text)


def test_callable_default_and_factory_clash():
    assert error_of(lambda: n.Callable(default=len, default_factory=lambda: len)) == (
        ValueError, "Cannot specify both `default` and `default_factory`.")


@pytest.mark.parametrize("args, arg_types, return_type", [
    ((int, str), [n.Int], n.Str),
    (([int, str], None), [n.Int, n.Str], n.Object),
    ((..., int), [], n.Int),
    (([], int), [], n.Int),
])
def test_callable_subscription(args, arg_types, return_type):
    for cls in (n.Callable, n.Functor):
        s = cls[args]
        assert type(s) is cls and [type(a) for a in s.args] == arg_types
        assert type(s.return_value) is return_type and s.kw == []
        assert repr(cls.with_type_args(args)) == repr(s)


def test_callable_subscription_with_none_return_converts_the_none_type():
    assert n.Callable[[int], None].return_value.cls is type(None)
    assert n.Callable(returns=None).return_value is None


class MyCallable(n.Callable):
    pass


@pytest.mark.parametrize("call, text", [
    (lambda: n.Callable[int], "`vn.typing.Callable` requires 2 type arguments. Encountered: (<class 'int'>,)"),
    (lambda: n.Functor[int], "`vn.typing.Functor` requires 2 type arguments. Encountered: (<class 'int'>,)"),
    (lambda: MyCallable[int, str, float],
     "`vn.typing.MyCallable` requires 2 type arguments. Encountered: (<class 'int'>, <class 'str'>, <class 'float'>)"),
    (lambda: n.Callable[(int, str), int],
     "'args' should be a list of ValueSpec objects. Encountered: (<class 'int'>, <class 'str'>)."),
])
def test_callable_subscription_errors(call, text):
    assert error_of(call) == (TypeError, text)


def test_subclass_instances_and_their_copies():
    s = MyCallable([int], transform=lambda f: f)
    assert type(s) is MyCallable and [type(a) for a in s.args] == [n.Int]
    assert type(MyCallable[[int], int]) is n.Callable
    for made in (copy.copy(s), copy.deepcopy(s), s.skip_user_transform):
        assert type(made) is n.Callable
    plain = MyCallable()
    assert plain.skip_user_transform is plain


def test_functor_copies_keep_the_functor_payload():
    f = n.Functor(transform=lambda v: v)
    skipped = f.skip_user_transform
    assert type(skipped) is n.Callable and skipped._value_type is typing_bridge.Functor
    assert repr(skipped).startswith("Functor(") and skipped.transform is None
    assert type(copy.copy(f)) is n.Functor and type(copy.deepcopy(f)) is n.Functor


def test_callable_subclass_cycles_through_the_dict_are_collected():
    assert gc.is_tracked(MyCallable()) and not gc.is_tracked(n.Callable())

    def build():
        s = MyCallable([int])
        s.me = s
        s.canary = Canary("callable subclass")
        s.box = gc_stress.cycle(s, Canary("in a cycle"))
        return s.apply(len)

    with gc_stress.frequent_collections():
        gc_stress.churn(build)


# --- copies of the new kinds --------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: n.List(n.Int(), default=[1]),
    lambda: n.Tuple([int, str]),
    lambda: n.Union([int, str]),
    lambda: n.Dict(int, default={"a": 1}),
    lambda: n.Callable([int], kw=[("a", str)], returns=int),
    lambda: n.Functor([int]),
])
def test_copies_keep_the_class_and_the_text(make):
    s = make()
    for made in (copy.copy(s), copy.deepcopy(s)):
        assert type(made) is type(s) and repr(made) == repr(s)
