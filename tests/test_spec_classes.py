"""The value-spec classes: registration, class frame, constructor arguments,
subscriptions and copies."""
import copy
import inspect
import re
import typing
import weakref

import pytest

from spec_host import MISSING, MissingValue, forward_target, fresh_name
from vorn import typing_bridge
from vorn_core import _native as n

CLASS_ORDER = ["SpecBase", "Bool", "Str", "Int", "Float", "Enum", "Any", "List", "Tuple", "Union",
               "Object", "Type", "Dict", "Callable", "Functor"]
LEAF_CLASSES = ["Bool", "Str", "Int", "Float", "Enum", "Any", "Object", "Type"]


def NumpyBool(value):
    """An object whose class is named like NumPy's bool scalar."""
    cls = type("numpy.bool", (), {"__bool__": lambda self: value})
    return cls()


# --- class frame ------------------------------------------------------------------

def test_classes_are_registered_in_order_with_their_bases():
    names = [k for k in vars(n) if k in CLASS_ORDER]
    assert names == CLASS_ORDER
    assert n.SpecBase.__bases__ == (object,)
    for name in CLASS_ORDER[1:]:
        base = n.Callable if name == "Functor" else n.SpecBase
        assert getattr(n, name).__bases__ == (base,)
        assert getattr(n, name).__module__ == "vorn_core._native"


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_only_specbase_and_callable_take_subclasses(name):
    cls = getattr(n, name)
    if name in ("SpecBase", "Callable"):
        assert issubclass(type("Sub", (cls,), {}), cls)
    else:
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("name", CLASS_ORDER[1:])
def test_serialization_keys(name):
    assert getattr(n, name).__serialization_key__ == f"vorn.typing.{name}"


def test_key_is_read_through_an_instance_and_specs_are_formattable():
    assert n.Int().__serialization_key__ == "vorn.typing.Int"
    assert n.SpecBase.__vorn_formattable__ is True and n.Str.__vorn_formattable__ is True


SIGNATURES = {
    "Bool": "(default=..., default_factory=None, is_noneable=False, frozen=False, strict=None)",
    "Int": "(default=..., default_factory=None, min_value=None, max_value=None, is_noneable=False, "
           "frozen=False, strict=None, gt=None, ge=None, lt=None, le=None)",
    "Str": "(default=..., default_factory=None, regex=None, is_noneable=False, frozen=False, strict=None)",
    "Enum": "(values, default=..., default_factory=None, frozen=False, strict=None)",
    "Any": "(default=..., default_factory=None, annotation=..., transform=None, frozen=False, strict=None)",
    "Object": "(t, default=..., default_factory=None, transform=None, is_noneable=False, frozen=False, "
              "strict=None)",
    "Type": "(t, default=..., default_factory=None, is_noneable=False, frozen=False, strict=None)",
    "Dict": "(schema=None, default=..., default_factory=None, transform=None, is_noneable=False, "
            "frozen=False, strict=None, *, symbolic=None, auto_wrap=True)",
    "Functor": "(args=None, kw=None, returns=None, default=..., default_factory=None, transform=None, "
               "is_noneable=False, frozen=False, strict=None)",
    "List": "(element_value, default=..., default_factory=None, min_size=None, max_size=None, size=None, "
            "transform=None, is_noneable=False, frozen=False, strict=None, *, min_length=None, "
            "max_length=None, symbolic=None, auto_wrap=True)",
    "Tuple": "(element_values, default=..., default_factory=None, min_size=None, max_size=None, size=None, "
             "transform=None, is_noneable=False, frozen=False, strict=None, *, min_length=None, "
             "max_length=None)",
    "Union": "(candidates, default=..., default_factory=None, is_noneable=False, frozen=False, strict=None)",
    "Callable": "(args=None, kw=None, returns=None, default=..., default_factory=None, transform=None, "
                "callable_type=None, is_noneable=False, frozen=False, strict=None)",
}
SIGNATURES["Float"] = SIGNATURES["Int"]


@pytest.mark.parametrize("name, text", SIGNATURES.items())
def test_text_signatures(name, text):
    assert getattr(n, name).__text_signature__ == text


def test_method_signatures():
    assert str(inspect.signature(n.SpecBase.apply)) == (
        "(self, /, value, allow_partial=False, child_transform=None, root_path=None, inplace=True)")
    assert str(inspect.signature(n.SpecBase._apply)) == (
        "(self, /, value, allow_partial, child_transform, root_path, inplace=True)")
    assert n.SpecBase.freeze.__text_signature__ == "($self, permanent_value=..., apply_before_use=True)"
    assert str(inspect.signature(n.SpecBase.format)) == (
        "(self, /, compact=False, verbose=True, root_indent=0, **kwargs)")
    assert str(inspect.signature(n.Int.with_type_args)) == "(type_args)"


def test_specs_have_no_dict_and_no_weak_references():
    s = n.Int()
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(s)


@pytest.mark.parametrize("name", ["Bool", "Any"])
def test_classes_without_subscription(name):
    with pytest.raises(TypeError, match="is not subscriptable"):
        getattr(n, name)[int]


# --- argument binding and conversion ------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: n.Int(x=1), "Int.__new__() got an unexpected keyword argument 'x'"),
    (lambda: n.Int(*range(12)), "Int.__new__() takes from 0 to 11 positional arguments but 12 were given"),
    (lambda: n.Int(1, default=2), "Int.__new__() got multiple values for argument 'default'"),
    (lambda: n.Enum(), "Enum.__new__() missing 1 required positional argument: 'values'"),
    (lambda: n.Object(), "Object.__new__() missing 1 required positional argument: 't'"),
    (lambda: n.Type(default=1), "Type.__new__() missing 1 required positional argument: 't'"),
    (lambda: n.Bool(transform=str), "Bool.__new__() got an unexpected keyword argument 'transform'"),
    (lambda: n.Str(transform=str), "Str.__new__() got an unexpected keyword argument 'transform'"),
    (lambda: n.Enum([1], is_noneable=True), "Enum.__new__() got an unexpected keyword argument 'is_noneable'"),
    (lambda: n.Any(is_noneable=True), "Any.__new__() got an unexpected keyword argument 'is_noneable'"),
    (lambda: n.Int(is_noneable=1), "argument 'is_noneable': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int(frozen=None), "argument 'frozen': 'None' is not an instance of 'bool'"),
    (lambda: n.Str(strict=0), "argument 'strict': 'int' object is not an instance of 'bool'"),
    (lambda: n.Float(strict="yes"), "argument 'strict': 'str' object is not an instance of 'bool'"),
    (lambda: n.Enum([1], frozen=1.0), "argument 'frozen': 'float' object is not an instance of 'bool'"),
    (lambda: n.Int(is_noneable=1, frozen=2), "argument 'is_noneable': 'int' object is not an instance of 'bool'"),
    (lambda: n.Int(frozen=2, strict=3), "argument 'frozen': 'int' object is not an instance of 'bool'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("kw, attr, expected", [
    ({"is_noneable": NumpyBool(True)}, "is_noneable", True),
    ({"frozen": NumpyBool(False)}, "frozen", False),
    ({"strict": NumpyBool(True)}, "_strict", True),
    ({"strict": None}, "_strict", None),
    ({"strict": False}, "_strict", False),
    ({"default_factory": None}, "default_factory", None),
])
def test_flags_accept_bools_and_numpy_bool_scalars(kw, attr, expected):
    assert getattr(n.Int(**kw), attr) is expected


@pytest.mark.parametrize("default, exc, text", [
    (None, ValueError, "Value cannot be None. (Path='', ValueSpec=Int())"),
    (..., TypeError, "Expect <class 'int'> but encountered <class 'ellipsis'>: Ellipsis. (path=)"),
    ("1", TypeError, "Expect <class 'int'> but encountered <class 'str'>: 1. (path=)"),
])
def test_a_given_default_is_applied_by_the_new_spec(default, exc, text):
    with pytest.raises(exc) as info:
        n.Int(default=default)
    assert str(info.value) == text


def test_default_and_factory_rules():
    assert n.Int().default is MISSING
    assert n.Int(default=None, is_noneable=True).default is None
    with pytest.raises(ValueError, match=r"^Cannot specify both `default` and `default_factory`\.$"):
        n.Int(default=1, default_factory=lambda: 1)
    with pytest.raises(TypeError, match=r"^`default_factory` must be a zero-arg callable. Encountered: 3\.$"):
        n.Int(default_factory=3)
    s = n.Int(default_factory=int)
    assert s.default is MISSING and s.default_factory is int
    assert n.Int(default=3, frozen=True).frozen


# --- Bool and Str ---------------------------------------------------------------------

def test_bool_keeps_its_default():
    assert n.Bool().default is MISSING
    assert n.Bool(default=False).default is False and n.Bool(True).default is True
    assert n.Bool()._value_type is bool


@pytest.mark.parametrize("regex", [None, "", 0])
def test_str_without_pattern(regex):
    assert n.Str(regex=regex).regex is None


def test_str_pattern_is_compiled_and_shared():
    s = n.Str(regex="a+")
    assert isinstance(s.regex, re.Pattern) and s.regex.pattern == "a+" and s._regex is s.regex
    compiled = re.compile("b")
    assert n.Str(regex=compiled).regex is compiled
    assert copy.deepcopy(s).regex is s.regex


@pytest.mark.parametrize("kw, exc", [
    ({"regex": "("}, re.error),
    ({"regex": 5}, TypeError),
    ({"regex": "(", "default": 1}, re.error),
])
def test_str_bad_pattern_is_reported_first(kw, exc):
    with pytest.raises(exc):
        n.Str(**kw)


def test_str_subscription():
    assert n.Str["a"].regex.pattern == "a"
    assert n.Str.with_type_args("b").regex.pattern == "b"
    assert n.Str[None].regex is None and n.Str[""].regex is None
    for args, shown in [((1, 2), "(1, 2)"), ((), "()")]:
        with pytest.raises(TypeError) as info:
            n.Str[args]
        assert str(info.value) == (
            "`vn.typing.Str` requires 1 argument as the regular expression for matching the str value. "
            f"Encountered: {shown}.")


# --- Int and Float ----------------------------------------------------------------

@pytest.mark.parametrize("cls, kw, bounds", [
    (n.Int, {"gt": 0}, (1, None)),
    (n.Int, {"lt": 10}, (None, 9)),
    (n.Int, {"ge": 0, "le": 1}, (0, 1)),
    (n.Int, {"min_value": 2, "max_value": 2}, (2, 2)),
    (n.Int, {"min_value": 1, "gt": None}, (1, None)),
    (n.Int, {"ge": "a"}, ("a", None)),
    (n.Float, {"ge": 0, "le": 1}, (0, 1)),
    (n.Float, {"min_value": 0.5}, (0.5, None)),
])
def test_number_bounds(cls, kw, bounds):
    s = cls(**kw)
    assert (s.min_value, s.max_value) == bounds
    assert (s._min_value, s._max_value) == bounds
    assert type(s.min_value) is type(bounds[0])


EM = "\u2014"


@pytest.mark.parametrize("cls, kw, text", [
    (n.Int, {"gt": True}, "Int: `gt` must be an int (the exclusive-bound rewrite is exact for ints only). "
                          "Encountered: True."),
    (n.Int, {"gt": 1.5}, "Int: `gt` must be an int (the exclusive-bound rewrite is exact for ints only). "
                         "Encountered: 1.5."),
    (n.Int, {"lt": "x"}, "Int: `lt` must be an int (the exclusive-bound rewrite is exact for ints only). "
                         "Encountered: 'x'."),
    (n.Float, {"gt": 0}, f"Float: `gt` (an EXCLUSIVE bound) is not representable on Float {EM} use `ge` (inclusive)."),
    (n.Float, {"lt": 1.0}, f"Float: `lt` (an EXCLUSIVE bound) is not representable on Float {EM} use `le` (inclusive)."),
    (n.Int, {"min_value": 1, "ge": 0}, "Int: `min_value` and its aliases (`ge`/`gt`) are mutually exclusive. "
                                       "Use one spelling."),
    (n.Int, {"min_value": 1, "gt": 1.5}, "Int: `min_value` and its aliases (`ge`/`gt`) are mutually exclusive. "
                                         "Use one spelling."),
    (n.Float, {"ge": 0, "gt": 0}, "Float: `ge` and `gt` are mutually exclusive."),
    (n.Int, {"max_value": 1, "lt": 0}, "Int: `max_value` and its aliases (`le`/`lt`) are mutually exclusive. "
                                       "Use one spelling."),
    (n.Int, {"le": 0, "lt": 0}, "Int: `le` and `lt` are mutually exclusive."),
    (n.Int, {"gt": 1.5, "le": 0, "lt": 0}, "Int: `gt` must be an int (the exclusive-bound rewrite is exact for "
                                           "ints only). Encountered: 1.5."),
    (n.Int, {"gt": 0, "lt": 1}, '"max_value" must be equal or greater than "min_value". '
                                "Encountered: min_value=1, max_value=0."),
    (n.Float, {"min_value": 2, "max_value": 1}, '"max_value" must be equal or greater than "min_value". '
                                                "Encountered: min_value=2, max_value=1."),
    (n.Int, {"min_value": 0, "max_value": 5, "default": 6}, "Value 6 is out of range (min=0, max=5). (path=)"),
])
def test_number_bound_errors(cls, kw, text):
    with pytest.raises(ValueError) as info:
        cls(**kw)
    assert str(info.value) == text


def test_bound_pair_comparison_error_propagates():
    with pytest.raises(TypeError, match="'>' not supported"):
        n.Int(ge="a", le=1)


def test_number_subscription():
    s = n.Int[0, 10]
    assert type(s) is n.Int and (s.min_value, s.max_value) == (0, 10)
    assert n.Int[None, 10].min_value is None
    f = n.Float.with_type_args((0.5, 1.5))
    assert type(f) is n.Float and (f.min_value, f.max_value) == (0.5, 1.5)
    for args, shown in [(5, "5"), ((1, 2, 3), "(1, 2, 3)")]:
        with pytest.raises(TypeError) as info:
            n.Int[args]
        assert str(info.value) == (
            "`vn.typing.Int` requires 2 arguments as the min value and the max value for the field. "
            f"Encountered: {shown}")
    with pytest.raises(TypeError, match="`vn.typing.Float` requires 2 arguments"):
        n.Float[1]


# --- Enum and Any ---------------------------------------------------------------------

@pytest.mark.parametrize("values, shown", [([], "[]"), ((1, 2), "(1, 2)"), ("ab", "'ab'")])
def test_enum_values_must_be_a_non_empty_list(values, shown):
    with pytest.raises(ValueError) as info:
        n.Enum(values)
    assert str(info.value) == f"Values for Enum should be a non-empty list. Found {shown}."


@pytest.mark.parametrize("kw", [{"default": 3}, {"default": 3, "default_factory": int}])
def test_enum_default_must_be_a_candidate(kw):
    with pytest.raises(ValueError) as info:
        n.Enum([1, 2], **kw)
    assert str(info.value) == "Enum default value 3 is not in candidate list [1, 2]."
    with pytest.raises(ValueError, match="^Enum default value None is not in candidate list"):
        n.Enum([1, 2], default=None)
    assert n.Enum([1, 2], default=2).default == 2


class Name(str):
    pass


@pytest.mark.parametrize("values, value_type, noneable", [
    ([1, 2], int, False),
    ([1, True], int, False),
    ([True, 1], int, False),
    (["a", "b"], str, False),
    ([Name("a"), Name("b")], str, False),
    ([1, "a"], None, False),
    ([1, 1.5], None, False),
    ([None, "x"], str, True),
    ([None, 1], int, True),
    ([None], None, True),
])
def test_enum_derives_value_type_and_noneability(values, value_type, noneable):
    s = n.Enum(values)
    assert s._value_type is value_type and s.is_noneable is noneable


def test_enum_shares_the_callers_list():
    vals = [1, 2]
    s = n.Enum(vals)
    vals.append(3)
    assert s.values is vals and s._values is vals and s.values == [1, 2, 3]
    assert copy.copy(s).values is vals
    assert copy.deepcopy(s).values == vals and copy.deepcopy(s).values is not vals


def test_enum_subscription():
    s = n.Enum["a", "b"]
    assert type(s) is n.Enum and s.values == ["a", "b"] and s.default is MISSING
    with pytest.raises(TypeError) as info:
        n.Enum[1]
    assert str(info.value) == (
        "`vn.typing.Enum` requires at least 2 arguments as the candidate values for the enum Encountered: 1")


def test_any():
    a = n.Any()
    assert a._value_type is object and a.is_noneable and a._annotation is MISSING
    assert n.Any(annotation=None)._annotation is None
    assert a.annotate(int) is a and a._annotation is int
    t = n.Any(transform=str)
    assert t.transform is str


# --- Object and Type --------------------------------------------------------------

class Thing:
    pass


@typing.no_type_check
def unchecked():
    pass


def test_object_targets():
    o = n.Object(Thing)
    assert o._value_type is Thing and o.cls is Thing and o.forward_refs == frozenset()
    assert n.Object(unchecked)._value_type is object
    g = n.Object(typing.List[int])
    assert g._value_type == typing.List[int]


def test_object_by_name_and_by_forward_reference():
    name = fresh_name("LaterThing")
    o = n.Object(name)
    assert o._value_type == name and o.cls is None and not o.type_resolved
    (ref,) = o.forward_refs
    assert isinstance(ref, typing_bridge.ForwardRef) and ref.name == name

    class LaterThing:
        pass

    with forward_target(name, LaterThing):
        assert o.cls is LaterThing and o.type_resolved and o.value_type is LaterThing
    ref2 = typing_bridge.ForwardRef(fresh_name("LaterThing"))
    o2 = n.Object(ref2)
    assert o2._value_type is ref2 and o2.forward_refs == {ref2}


@pytest.mark.parametrize("t, text", [
    (None, '"cls" for Object spec cannot be None.'),
    (object, "<class 'object'> is too general for Object spec."),
    (3, '"cls" for Object spec should be a type or str. Encountered: 3.'),
])
def test_object_refusals(t, text):
    with pytest.raises(TypeError) as info:
        n.Object(t)
    assert str(info.value) == text


class WithSchema:
    __schema__ = "the schema"


class BrokenSchema:
    @property
    def __schema__(self):
        raise RuntimeError


def test_object_schema():
    assert n.Object(WithSchema).schema == "the schema"
    assert n.Object(Thing).schema is None
    assert n.Object(type("Meta", (), {"__schema__": property(lambda self: 1 / 0)})).schema is not None


def test_type_targets():
    t = n.Type(int)
    assert t.type is int and t._value_type is type
    assert n.Type(typing.Any).type is typing.Any
    assert n.Type(typing.List[int]).type == typing.List[int]
    name = fresh_name("LaterThing")
    named = n.Type(name)
    assert named.type is None and not named.type_resolved

    class LaterThing:
        pass

    with forward_target(name, LaterThing):
        assert named.type is LaterThing


@pytest.mark.parametrize("t, shown", [(None, "None"), (3, "3"), (typing_bridge.ForwardRef("X"), "ForwardRef('X')")])
def test_type_refusals(t, shown):
    with pytest.raises(TypeError) as info:
        n.Type(t)
    assert str(info.value) == f"{shown} is not a type."


def test_object_and_type_subscription():
    o = n.Object[int]
    assert type(o) is n.Object and o.cls is int and o.default is MISSING
    assert type(n.Type.with_type_args(int)) is n.Type
    with pytest.raises(TypeError) as info:
        n.Object[int, str]
    assert str(info.value) == "`vn.typing.Object` requires 1 type argument. Encountered: (<class 'int'>, <class 'str'>)"
    with pytest.raises(TypeError) as info:
        n.Type[()]
    assert str(info.value) == "`vn.typing.Type` requires 1 type argument. Encountered: ()."


def test_subscription_under_type_checking(monkeypatch):
    monkeypatch.setattr(typing, "TYPE_CHECKING", True)
    # Object and Type hand out the spec's `annotation` then; Int, Float, Str
    # and Enum subscriptions stay specs.
    for make in (lambda: n.Object[int], lambda: n.Type[int]):
        try:
            result = make()
        except AttributeError as e:
            assert "annotation" in str(e)
        else:
            assert not isinstance(result, n.SpecBase)
    assert type(n.Int[0, 1]) is n.Int and type(n.Enum[1, 2]) is n.Enum and type(n.Str["a"]) is n.Str


# --- copies ---------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: n.Bool(default=True), lambda: n.Str(regex="a", default="a"), lambda: n.Int(min_value=0),
    lambda: n.Float(default=1.5), lambda: n.Enum(["a"]), lambda: n.Any(default=[1]),
    lambda: n.Object(Thing), lambda: n.Type(int),
])
def test_copy_shares_and_deepcopy_copies_the_default(make):
    s = make()
    c = copy.copy(s)
    assert type(c) is type(s) and c is not s and c.default is s.default
    d = copy.deepcopy(s)
    assert type(d) is type(s) and d is not s and repr(d) == repr(s)
    assert d._value_type is s._value_type


def test_deepcopy_copies_containers_and_shares_callables():
    factory, transform = list, (lambda v: v)
    s = n.Any(default=[1, [2]], transform=transform)
    d = copy.deepcopy(s)
    assert d.default == [1, [2]] and d.default is not s.default and d.transform is transform
    f = copy.deepcopy(n.Int(default_factory=factory))
    assert f.default_factory is factory
    a = n.Any(annotation=[int])
    assert copy.deepcopy(a)._annotation == [int] and copy.deepcopy(a)._annotation is not a._annotation
    assert copy.copy(a)._annotation is a._annotation


def test_deepcopy_honours_the_memo():
    s = n.Int(default=1)
    memo = {}
    d = copy.deepcopy(s, memo)
    assert memo[id(s)] is d and memo[id(memo)][-1] is s
    assert copy.deepcopy(s, memo) is d
    pair = copy.deepcopy([s, s])
    assert pair[0] is pair[1] and pair[0] is not s


@pytest.mark.parametrize("memo", [None, [], 5])
def test_deepcopy_with_a_memo_that_is_not_a_dict(memo):
    s = n.Str(default="x")
    d = s.__deepcopy__(memo)
    assert type(d) is n.Str and d is not s and d.default == "x"


def test_deepcopy_memo_errors():
    s = n.Int()
    with pytest.raises(TypeError) as info:
        s.__deepcopy__({id(s): 5})
    assert str(info.value) == "'int' object is not an instance of 'Int'"
    bad = {}
    bad[id(bad)] = 3
    with pytest.raises(AttributeError, match="append"):
        s.__deepcopy__(bad)


def test_deepcopy_of_a_default_referring_back_to_the_spec():
    holder = []
    s = n.Any(default=holder)
    holder.append(s)
    d = copy.deepcopy(s)
    assert d.default[0] is d
    # Specs are not collected: break the cycles by hand.
    holder.clear()
    d.default.clear()


def test_skip_user_transform():
    s = n.Int()
    assert s.skip_user_transform is s
    t = n.Any(default=1, transform=abs, frozen=True, strict=False)
    u = t.skip_user_transform
    assert type(u) is n.Any and u is not t and u.transform is None
    assert (u.default, u.frozen, u._strict, u._value_type) == (1, True, False, object)
    assert t.transform is abs


@pytest.mark.parametrize("name", CLASS_ORDER[1:])
def test_copy_family_members_of_each_class(name):
    members = vars(getattr(n, name))
    assert "__copy__" in members and "__deepcopy__" in members
    # Functor keeps Callable's skip_user_transform.
    assert ("skip_user_transform" in members) is (name != "Functor")
    assert ("with_type_args" in members) is (name not in ("Bool", "Any"))


def test_specbase_itself_holds_a_spec_accepting_anything():
    s = n.SpecBase()
    assert type(s) is n.SpecBase and s._is_any_type and s.apply(object) is object and s.apply(None) is None
