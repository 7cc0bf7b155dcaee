"""The value-spec engine, driven through the probe's `ProbeSpec` class.

`ProbeSpec(kind, value_type=..., **payload)` builds an engine of any kind
directly, so the engine's state, pipeline, checks and copies are tested here
apart from the module's own spec classes. The probe links its own copy of
the core: its typing bridge and kvlist cell are installed once below.
"""
import copy
import dataclasses
import numbers
import re

import pytest

import _vorn_probe as p
from vorn_core import _native
from vorn.typing_bridge import HANDLES

MISSING = HANDLES["missing_value"]
MissingValue = HANDLES["missing_type"]
_RECORDER = []  # holds the list of the test that records, if any


def _recording_kvlist(*args, **kwargs):
    if _RECORDER:
        _RECORDER[0].append(kwargs)
    return _native.kvlist_str(*args, **kwargs)


@pytest.fixture
def kvlist_calls():
    """The keywords of every kvlist_str call the engine makes during the test."""
    calls = []
    _RECORDER.append(calls)
    yield calls
    _RECORDER.clear()


class RawText(str):
    """The host's raw text: shown as it is."""

    def __repr__(self):
        return str(self)


p._install_typing_bridge(**dict(HANDLES, raw_text_cls=RawText))
p.install_kvlist(_recording_kvlist)
S = p.ProbeSpec
INTERNAL = p.internal_error_type()
KeyPath = p.keypath_class()
KP = KeyPath.parse


def Int(**kw):
    return S("Int", value_type=int, **kw)


def Float(**kw):
    return S("Float", value_type=float, **kw)


def Str(**kw):
    return S("Str", value_type=str, **kw)


class ForwardRef:
    def __init__(self, name, cls=None):
        self.name = name
        self.cls = cls

    @property
    def resolved(self):
        return self.cls is not None


class Field:
    def __init__(self, value):
        self.value = value


class FakeSchema:
    _const_bulk_check = None

    def __init__(self, fields):
        self.fields = fields

    def apply(self, d, allow_partial=False, **options):
        return {"derived": allow_partial, "input": d}

    def values(self):
        return list(self.fields.values())


class Custom:
    """A custom-typed value: its custom_apply answers (go_on, value)."""
    __vorn_custom_typing__ = True

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def custom_apply(self, path, value_spec, **kw):
        self.calls.append((path, value_spec, kw))
        return self.answer


# --- construction, defaults and factories ---------------------------------

def test_build_refuses_default_with_factory_and_non_callable_factory():
    with pytest.raises(ValueError, match=r"^Cannot specify both `default` and `default_factory`\.$"):
        Int(default=1, default_factory=int)
    with pytest.raises(TypeError, match=r"^`default_factory` must be a zero-arg callable\. Encountered: 3\.$"):
        Int(default_factory=3)
    s = Int(default_factory=int)
    assert s.default is MISSING and s.default_factory is int


@pytest.mark.parametrize("spec, default, expected", [
    (Float, 1, 1.0),
    (Int, True, True),
    (Int, MissingValue(), MISSING),
])
def test_default_is_resolved_through_apply(spec, default, expected):
    got = spec(default=default).default
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("default, exc, text", [
    ("x", TypeError, "Expect <class 'int'> but encountered <class 'str'>: x. (path=)"),
    (None, ValueError, "Value cannot be None. (Path='', ValueSpec=Int())"),
    (-1, ValueError, "Value -1 is out of range (min=0, max=None). (path=)"),
])
def test_default_failing_its_spec_is_not_built(default, exc, text):
    with pytest.raises(exc) as e:
        Int(default=default, min_value=0 if default == -1 else None)
    assert str(e.value) == text.replace("Int()", "Int()")


def test_frozen_spec_with_default_is_constructible_and_default_missing_keeps_factory():
    s = Int(default=1, frozen=True)
    assert s.frozen and s.default == 1
    f = Int(default_factory=list)
    f.set_default(MISSING)
    assert f.default_factory is list
    f.set_default(5)
    assert f.default == 5 and f.default_factory is None
    f.set_default_factory(int)
    assert f.default is MISSING and f.default_factory is int
    f.set_default_factory(None)
    assert f.default is MISSING and f.default_factory is None


def test_custom_typed_default_is_resolved_with_a_spec_object_of_the_kind():
    value = Custom((False, 42))
    s = Float(default=value)
    assert s.default == 42
    path, spec_obj, kw = value.calls[0]
    assert isinstance(spec_obj, S) and str(path) == ""
    assert kw == {"allow_partial": True, "child_transform": None}


def test_dict_default_is_derived_from_schema():
    schema = FakeSchema({})
    derived = S("Dict", value_type=dict, schema=schema)
    assert derived.default == {"derived": True, "input": {}} and derived.derived_default is True
    # A given default goes through the schema's apply, with partial values allowed.
    explicit = S("Dict", value_type=dict, schema=schema, default={"a": 1})
    assert explicit.default == {"derived": True, "input": {"a": 1}} and explicit.derived_default is False
    assert S("Dict", value_type=dict).derived_default is False


def test_set_default_without_apply_stores_as_given():
    s = Int()
    s.set_default("x", False)
    assert s.default == "x"
    with pytest.raises(TypeError):
        s.set_default("y")
    assert s.default == "x"


# --- copy_default_value ----------------------------------------------------

@dataclasses.dataclass
class DC:
    x: list


class Marked:
    __vorn_copy_if_default__ = None


class MaybePartial:
    __vorn_maybe_partial__ = False


class Plain:
    pass


@pytest.mark.parametrize("value, copied", [
    (1, False), ("s", False), (None, False), (b"b", False), (1.5, False),
    ([1, [2]], True), ({"a": []}, True), ({1}, True), ((1, []), True), (bytearray(b"x"), True),
    (DC([1]), True), (Marked(), True), (MaybePartial(), True),
    (Plain(), False), (DC, False), (int, False),
])
def test_copy_default_value(value, copied):
    got = p.copy_default_value(value)
    if copied and not isinstance(value, tuple):
        assert got is not value
    elif not copied:
        assert got is value
    if not isinstance(value, (Marked, MaybePartial, Plain)):
        assert got == value


class Shelf(list):
    pass


def members(value):
    if isinstance(value, dict):
        return [*value.keys(), *value.values()]
    return list(value)


@pytest.mark.parametrize("value", [
    [], [1, "a", None, 2.5, b"b", True], {"a": 1, 2: None, None: "n"}, {}, (), (1, "a"), (1, [2]), [1, [2]],
    {"a": [1]}, [1, (2, 3)], Shelf([1, 2]), {1, 2}, bytearray(b"x"),
], ids=repr)
def test_copy_default_value_copies_as_deepcopy_does(value):
    got, want = p.copy_default_value(value), copy.deepcopy(value)
    assert type(got) is type(want) and got == want
    assert (got is value) == (want is value)
    for g, w, v in zip(members(got), members(want), members(value)):
        assert (g is v) == (w is v)


def test_copy_default_value_registers_shared_objects_in_the_memo():
    obj = Plain()
    memo = {}
    assert p.copy_default_value(obj, memo) is obj
    assert memo[id(obj)] is obj
    other = Plain()
    memo[id(other)] = "replacement"
    assert p.copy_default_value(other, memo) == "replacement"
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        p.copy_default_value(obj, [])
    lst = [1]
    memo = {}
    assert p.copy_default_value(lst, memo) is memo[id(lst)]


# --- deep clone --------------------------------------------------------------

class PlainElement:
    """An element spec that takes every value as it is."""
    _exact_leaf_type = None

    def apply(self, value, **options):
        return value


def test_deep_clone_copies_containers_and_shares_callables():
    element = PlainElement()
    transform = lambda v: v  # noqa: E731
    s = S("List", value_type=list, element=element, element_field=Field(element),
          transform=transform, default=[[1]])
    memo = {}
    c = s.deep_clone(memo)
    assert c.element_field is not s.element_field
    assert c.element is c.element_field.value and c.element is not element
    assert c.transform is transform and c._value_type is list
    assert c.default == [[1]] and c.default is not s.default

    e = S("Enum", value_type=str, values=["a", "b"])
    ce = e.deep_clone()
    assert ce.values == ["a", "b"] and ce.values is not e.values


def test_deep_clone_rebuilds_union_map_and_refuses_non_list_copies():
    class Cand:
        forward_refs = frozenset()

        def __init__(self, vt):
            self._value_type = vt

    u = S("Union", value_type=(int, str), candidates=[Cand(int), Cand(str)])
    cu = u.deep_clone({})
    assert sorted(t.__name__ for t in cu.candidate_type_map) == ["int", "str"]
    assert all(c._value_type in (int, str) for c in cu.candidate_type_map.values())
    assert set(map(id, cu.candidate_type_map.values())).isdisjoint(map(id, u.candidate_type_map.values()))

    class Tupled(list):
        def __deepcopy__(self, memo):
            return (1,)

    bad = S("Enum", value_type=int, values=Tupled([1]))
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        bad.deep_clone()


@pytest.mark.parametrize("memo", [None, [], 5])
def test_deep_clone_ignores_a_memo_that_is_not_a_dict(memo):
    s = Int(default=1)
    assert s.deep_clone(memo).default == 1


# --- the pipeline's early steps ---------------------------------------------

def test_missing_and_none():
    s = Int()
    with pytest.raises(ValueError) as e:
        s.apply(MISSING)
    assert str(e.value) == "Required value is not specified. (Path='', ValueSpec=Int())"
    fresh = s.apply(MISSING, allow_partial=True)
    assert isinstance(fresh, MissingValue) and fresh is not MISSING
    with pytest.raises(ValueError) as e:
        s.apply(None, root_path=KP("a.b"))
    assert str(e.value) == "Value cannot be None. (Path='a.b', ValueSpec=Int())"
    assert Int(is_noneable=True).apply(None) is None


def test_frozen_rule_runs_before_none_and_never_calls_the_transform():
    calls = []
    default = 1000
    s = Int(default=default, frozen=True, transform=lambda v: calls.append(v) or v)
    calls.clear()
    assert s.apply(1000) is default
    assert s.apply(MISSING) is default
    with pytest.raises(ValueError) as e:
        s.apply(None, root_path=KP("x"))
    assert str(e.value) == ("Frozen field is not assignable. (Path='x', "
                            "ValueSpec=Int(default=1000, frozen=True), AssignedValue=None)")
    assert calls == []


def test_frozen_placeholder_default_applies_values_normally():
    s = Int(frozen=True)
    s.set_default(HANDLES["frozen_placeholder"], False)
    assert s.apply(5) == 5


@pytest.mark.parametrize("answer, expected", [((False, "kept"), "kept"), ((True, 7), 14)])
def test_custom_apply_hook(answer, expected):
    value = Custom(answer)
    s = Int(transform=lambda v: v * 2, min_value=0)
    assert s.apply(value) == expected
    path, spec_obj, kw = value.calls[0]
    assert type(path) is KeyPath and str(path) == "" and spec_obj is s


def test_custom_apply_flag_must_be_a_bool_and_value_spec_is_passed():
    with pytest.raises(TypeError):
        Int().apply(Custom((1, 2)))
    value = Custom((True, 3))
    Int().apply(value, root_path=KP("r"), allow_partial=True, child_transform=len)
    path, _, kw = value.calls[0]
    assert str(path) == "r" and kw == {"allow_partial": True, "child_transform": len}


def test_transform_result_reenters_the_pipeline():
    s = Int(transform=lambda v: None)
    with pytest.raises(ValueError, match=r"^Value cannot be None\."):
        s.apply(1)
    seen = []

    class Spy(Custom):
        def custom_apply(self, path, value_spec, **kw):
            seen.append(value_spec)
            return (False, 5)

    t = Int(transform=lambda v: Spy(None))
    assert t.apply(1) == 5
    assert isinstance(seen[0], S) and seen[0] is not t and seen[0].transform is None


def test_missing_value_never_reaches_the_transform():
    s = S("Any", value_type=object, transform=lambda v: pytest.fail("called"))
    assert isinstance(s.apply(MISSING, allow_partial=True), MissingValue)
    # The hook's missing value skips the transform and the early steps.
    assert s.apply(Custom((True, MISSING))) is MISSING


class NeedsTwo(Exception):
    def __init__(self, a, b):
        super().__init__(a, b)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# Exceptions are made per call: a reused instance keeps growing its traceback.
# The unprintable case reports an unraisable error, which pytest keeps.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("make_error, exc_type, text", [
    (lambda: ValueError("bad"), ValueError, "bad (path=a.b[0])"),
    (lambda: KeyError("k"), KeyError, "\"'k' (path=a.b[0])\""),
    (lambda: NeedsTwo(1, 2), TypeError, None),
    pytest.param(lambda: Unprintable(), Unprintable, None, marks=pytest.mark.no_refleak),
    (lambda: ValueError("\ud800"), ValueError, "? (path=a.b[0])"),
])
def test_transform_errors_keep_their_type_and_gain_the_path(make_error, exc_type, text):
    def transform(v):
        raise make_error()

    with pytest.raises(exc_type) as e:
        Int(transform=transform).apply(1, root_path=KP("a.b[0]"))
    if text is not None:
        assert str(e.value) == text
    if exc_type is Unprintable:
        assert e.value.args == ("<unprintable Unprintable object> (path=a.b[0])",)
    assert e.value.__cause__ is None


# --- type check and coercion -------------------------------------------------

class Accepting:
    @staticmethod
    def __vn_accept__(value):
        return NotImplemented if value == "no" else ("accepted", value)


@pytest.mark.parametrize("spec, value, expected", [
    (Float(), 3, 3.0),
    (Float(), True, 1.0),
    (Int(), True, True),
    (S("Int", value_type=(int, bool), strict=True), True, True),
    (S("Any", value_type=object, strict=True), True, True),
    (S("Object", value_type=Accepting), "x", ("accepted", "x")),
    (S("Int", value_type=numbers.Integral, strict=True), True, True),
])
def test_type_check_accepts_or_coerces(spec, value, expected):
    got = spec.apply(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("spec, value, text", [
    (Float(strict=True), 3, "Expect <class 'float'> but encountered <class 'int'>: 3. (path=p)"),
    (Int(strict=True), True, "Expect <class 'int'> but encountered <class 'bool'>: True. (path=p)"),
    (Str(), 1, "Expect <class 'str'> but encountered <class 'int'>: 1. (path=p)"),
    (S("Object", value_type=Accepting), "no",
     "Expect <class 'test_spec_engine.Accepting'> but encountered <class 'str'>: no. (path=p)"),
])
def test_type_mismatch_messages(spec, value, text):
    with pytest.raises(TypeError) as e:
        spec.apply(value, root_path=KP("p"))
    assert str(e.value) == text


@pytest.mark.parametrize("spec, value, exc", [
    (Str(regex=re.compile("^a")), 1, TypeError),       # type check before the value checks
    (Int(min_value=0), "-1", TypeError),
    (Int(default=1, frozen=True), MISSING, None),       # frozen before missing
    (Int(transform=lambda v: "x", min_value=5), 1, TypeError),  # transform before the type check
])
def test_pipeline_order_on_values_breaking_two_rules(spec, value, exc):
    if exc is None:
        assert spec.apply(value) == 1
    else:
        with pytest.raises(exc):
            spec.apply(value)


def test_float_coercion_overflow_propagates():
    with pytest.raises(OverflowError):
        Float().apply(10 ** 400)


def test_unresolved_forward_reference_skips_the_type_check():
    ref = ForwardRef("Later")
    s = S("Object", value_type=ref, forward_ref=ref)
    assert s.apply("anything") == "anything"
    ref.cls = int
    with pytest.raises(TypeError, match="^Expect "):
        s.apply("anything")


class Cand:
    forward_refs = frozenset()
    _value_type = None
    value_type = None

    def __init__(self, behaviour):
        self.behaviour = behaviour

    def apply(self, value, root_path=None, **options):
        if options:  # the per-kind application's call takes the coerced value
            return value
        if isinstance(self.behaviour, type) and issubclass(self.behaviour, BaseException):
            raise self.behaviour("refused")
        return self.behaviour(value)


def test_union_coercion_tries_candidates_in_order():
    u = S("Union", value_type=(int,), candidates=[Cand(KeyError), Cand(ValueError), Cand(int)])
    assert u.apply("12") == 12
    stop = S("Union", value_type=(int,), candidates=[Cand(AttributeError), Cand(int)])
    with pytest.raises(AttributeError):
        stop.apply("12")
    none = S("Union", value_type=(int,), candidates=[Cand(TypeError)])
    with pytest.raises(TypeError, match=r"^Expect \(<class 'int'>,\) but encountered <class 'str'>: x\. \(path=\)$"):
        none.apply("x")


# --- value checks --------------------------------------------------------------

@pytest.mark.parametrize("spec, value, text", [
    (Str(regex=re.compile("^a")), "ba", "String 'ba' does not match regular expression '^a'. (path=)"),
    (Str(regex=re.compile("a")), "ba", "String 'ba' does not match regular expression 'a'. (path=)"),
    (Int(min_value=0, max_value=10), 11, "Value 11 is out of range (min=0, max=10). (path=)"),
    (Int(max_value=5), 6, "Value 6 is out of range (min=None, max=5). (path=)"),
    (S("Enum", value_type=str, values=["a", "b"]), "c", "Value 'c' is not in candidate list ['a', 'b']. (path=)"),
    (S("List", value_type=list, element=Int(), min_size=1), [], "Length of list [] is less than min size (1). (path=)"),
    (S("List", value_type=list, element=Int(), max_size=1), [1, 2],
     "Length of list [1, 2] is greater than max size (1). (path=)"),
    (S("Type", value_type=type, t=int), str, "<class 'str'> is not a subclass of <class 'int'> (path=)"),
])
def test_value_check_messages(spec, value, text):
    with pytest.raises(ValueError) as e:
        spec._validate(None, value)
    assert str(e.value) == text


@pytest.mark.parametrize("spec, value", [
    (Str(regex=re.compile("^a")), "ab"),
    (Int(min_value=0, max_value=10), 0),
    (Int(min_value=0, max_value=10), 10),
    (S("List", value_type=list, element=Int(), min_size=1), [1, 2, 3]),
    (S("Type", value_type=type, t=int), bool),
    (S("Type", value_type=type, t="Later", forward_ref=ForwardRef("Later")), str),
    (S("Tuple", value_type=tuple, elements=[]), object()),
    (S("Union", value_type=None, candidates=[]), object()),
    (S("Dict", value_type=dict), object()),
    (S("Object", value_type=object), object()),
])
def test_value_checks_that_pass(spec, value):
    assert spec._validate(KP("p"), value) is None


def test_value_check_runs_in_the_pipeline_with_the_path():
    with pytest.raises(ValueError) as e:
        Int(min_value=0).apply(-1, root_path=KP("a[1]"))
    assert str(e.value) == "Value -1 is out of range (min=0, max=None). (path=a[1])"
    with pytest.raises(ValueError, match=r"\(path=x\)$"):
        Int(min_value=True).apply(False, root_path=KP("x"))


def test_callable_check_calls_the_host(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        from vorn_core import _native
        seen = []
        p._install_typing_bridge(**dict(HANDLES, callable_validate=lambda *a: seen.append(a)))
        p.install_kvlist(_native.kvlist_str)
        s = p.ProbeSpec("Callable", value_type=None, args=[1], kw=[("a", 2)])
        s._validate(p.keypath_class()("x"), len)
        for arg in seen[0]:
            print(repr(arg))
        """
    )
    assert out.splitlines() == [
        "[1]", "[('a', 2)]", "None", "\"Callable(args=[1], kw=[('a', 2)])\"", "'x'",
        "<built-in function len>"]


# --- forward references -----------------------------------------------------

def test_forward_refs_by_kind():
    a, b = Int(), Str()
    assert a.forward_refs is b.forward_refs and a.type_resolved
    ref = ForwardRef("Later")
    obj = S("Object", value_type=ref, forward_ref=ref)
    assert obj.forward_refs == {ref} and not obj.type_resolved
    assert obj.value_type is None  # the reference's cls, read while unresolved
    ref.cls = Plain
    assert obj.type_resolved and obj.value_type is Plain
    d = S("Dict", value_type=dict)
    assert type(d.forward_refs) is set and d.forward_refs == set()


def test_list_returns_its_elements_set_and_containers_collect():
    class E:
        forward_refs = {"r1"}
    element = E()
    assert S("List", value_type=list, element=element).forward_refs is E.forward_refs
    c = S("Callable", value_type=None, args=[E()], kw=[("k", type("K", (), {"forward_refs": {"r2"}})())],
          return_value=type("R", (), {"forward_refs": {"r3"}})())
    assert c.forward_refs == {"r1", "r2", "r3"}
    t = S("Tuple", value_type=tuple, elements=[Field(E())])
    assert t.forward_refs == {"r1"}
    d = S("Dict", value_type=dict, schema=FakeSchema({"k": Field(E())}))
    assert d.forward_refs == {"r1"}


def test_union_value_type_is_rebuilt_while_references_exist():
    ref = ForwardRef("Later", Plain)
    obj = S("Object", value_type=ref, forward_ref=ref)
    u = S("Union", value_type=(object,), candidates=[obj, Int(), Int()])
    assert u.value_type == (Plain, int)
    plain = S("Union", value_type=(int, float), candidates=[Int(), Float()])
    assert plain.value_type == (int, float)


# --- __call__ ------------------------------------------------------------------

@pytest.mark.parametrize("spec, args, kwargs, expected", [
    (Int(), ("12",), {}, 12),
    (Int(default=3), (), {}, 3),
    (Int(), (), {}, 0),
    (Str(), ("x",), {"ignored": 1}, "x"),
    (Int(default_factory=lambda: 4), (), {}, 4),
    (Float(default_factory=lambda: 4), (), {}, 4.0),
    (S("Enum", value_type=str, values=["a", "b"]), ("b",), {}, "b"),
    (S("Type", value_type=type, t=int), (), {}, int),
    (S("Type", value_type=type, t="P", forward_ref=ForwardRef("P", Plain)), (), {}, Plain),
    (S("Dict", value_type=dict), (), {"a": 1}, {"a": 1}),
    (S("Object", value_type=complex), (1, 2), {}, complex(1, 2)),
    (Int(default=5, frozen=True), ("9",), {}, 5),
])
def test_call_builds_a_value(spec, args, kwargs, expected):
    got = spec(*args, **kwargs)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("kind", ["Any", "Union", "Callable", "Functor"])
def test_call_refuses_kinds_without_values(kind):
    spec = S(kind, value_type=None, candidates=[])
    with pytest.raises(TypeError, match=r" cannot be instantiated\.$"):
        spec()


def test_call_applies_the_pipeline():
    with pytest.raises(ValueError, match="out of range"):
        Int(min_value=0)("-3")


# --- holds -----------------------------------------------------------------------

def test_hold_conflicts():
    s = Int()
    with pytest.raises(INTERNAL, match="^Already mutably borrowed: HoldConflictError$"):
        s.while_exclusive(lambda: s.apply(1))
    with pytest.raises(INTERNAL, match="^Already mutably borrowed: HoldConflictError$"):
        s.while_exclusive(lambda: s(1))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.while_exclusive(lambda: s._validate(None, 1))
    # Specs are not tracked by the collector: the transform reaches its spec
    # through a holder that the test empties, so no cycle outlives the test.
    holder = []
    holder.append(Int(transform=lambda v: holder[0].set_default(v, False)))
    with pytest.raises(RuntimeError, match="^Cannot mutate this object while another operation holds it"):
        holder[0].apply(1)
    holder.clear()


# --- formatting ---------------------------------------------------------------

def test_leaf_repr_is_cached_until_a_change(kvlist_calls):
    s = Int(min_value=0)
    kvlist_calls.clear()
    assert repr(s) == "Int(min=0)"
    assert repr(s) == "Int(min=0)"
    assert len(kvlist_calls) == 1
    s.set_default(3)
    assert repr(s) == "Int(default=3, min=0)"
    assert len(kvlist_calls) == 2


def test_non_leaf_repr_is_not_cached_and_union_threshold(kvlist_calls):
    u = S("Union", value_type=None, candidates=[])
    kvlist_calls.clear()
    repr(u)
    repr(u)
    u.format()
    assert [c["list_wrap_threshold"] for c in kvlist_calls] == [80, 80, 20]
    kvlist_calls.clear()
    Int().format()
    assert "list_wrap_threshold" not in kvlist_calls[0]
    assert list(kvlist_calls[0]) == ["label", "compact", "verbose", "root_indent"]


@pytest.mark.parametrize("spec, text", [
    (S("Bool", value_type=bool), "Bool()"),
    (Float(strict=False), "Float(strict=False)"),
    (Str(regex=re.compile("a+")), "Str(regex='a+')"),
    (S("Enum", value_type=str, values=["a"], default="a"), "Enum(default='a', values=['a'])"),
    (S("Any", value_type=object, annotation=int), "Any(annotation=<class 'int'>)"),
    (S("Object", value_type=Plain), "Object(Plain)"),
    (S("Object", value_type=ForwardRef("Later"), forward_ref=ForwardRef("Later")), "Object(Later)"),
    (S("Type", value_type=type, t=int), "Type(<class 'int'>)"),
    (S("Functor", value_type=None), "Functor()"),
    (S("Dict", value_type=dict, default={}), "Dict()"),
    (S("Tuple", value_type=tuple, elements=[Field(1), Field(2)], fixed_length=True, min_size=2, max_size=2),
     "Tuple([1, 2])"),
])
def test_compact_texts(spec, text):
    assert repr(spec) == text


# --- utilities and helpers ------------------------------------------------------

def test_small_utilities():
    t = (int, str)
    assert p.as_type_args(t) is t and p.as_type_args(int) == (int,)
    assert p.root_path_texts(None) == ("", "None")
    assert p.root_path_texts(KP("a.b")) == ("a.b", "a.b")
    assert str(p.child_path(3, KP("a"))) == "a[3]" and str(p.child_path(0)) == "[0]"
    empty = p.ensure_keypath(None)
    assert type(empty) is KeyPath and str(empty) == ""
    k = KP("x")
    assert p.ensure_keypath(k) is k
    assert p.opt_str(None) == "None" and p.opt_str(1.5) == "1.5"


@pytest.mark.parametrize("a, b, regex, expected", [
    (None, None, False, True),
    (1, None, False, False),
    (1, 1, False, True),
    (None, None, True, True),
    (re.compile("a"), re.compile("a"), True, True),
    (re.compile("a"), re.compile("a", re.I), True, False),
    (re.compile("a"), None, True, False),
])
def test_optional_equality(a, b, regex, expected):
    assert p.optional_eq(a, b, regex) is expected


def test_native_readers():
    assert p.native_readers(object()) == [None] * 5
    assert p.native_readers(Int(strict=True)) == [True, False, False, False, False]
    assert p.native_readers(Int(is_noneable=True)) == [False, False, True, False, False]
    assert p.native_readers(S("Any", value_type=object)) == [False, False, False, True, False]
    assert p.native_readers(S("Object", value_type=Plain)) == [False, False, False, False, Plain]
    assert p.native_readers(S("Object", value_type=Plain, transform=id))[4] is False
    assert p.native_readers(S("Tuple", value_type=tuple, elements=[]))[1] is True


def test_wrap_transform_error_directly():
    with pytest.raises(ValueError, match=r"^m \(path=q\)$"):
        p.wrap_transform_error(ValueError("m"), "q")


class Typed:
    forward_refs = frozenset()

    def __init__(self, vt, refs=frozenset()):
        self._value_type = vt
        self.forward_refs = refs


@pytest.mark.parametrize("candidates, expected", [
    ([Typed(int), Typed(str)], {int: 0, str: 1}),
    ([Typed((int, float)), Typed(str)], {int: 0, float: 0, str: 1}),
    ([Typed(int), Typed((str, int))], None),
    ([Typed(int), Typed(None)], None),
    ([Typed(int), Typed(str, {"ref"})], None),
])
def test_candidate_type_map(candidates, expected):
    u = S("Union", value_type=(object,), candidates=candidates)
    got = u.candidate_type_map
    if expected is None:
        assert got is None
    else:
        assert got == {t: candidates[i] for t, i in expected.items()}
    assert S("Union", candidates=candidates).candidate_type_map is None


# The host's plain string key class (final; its `regex` is the compiled pattern or None).
PatternKey = HANDLES["str_key_cls"]


@pytest.mark.parametrize("fields, has_open", [
    ({PatternKey(): Field("spec")}, True),
    ({PatternKey(re.compile("a")): Field("spec")}, False),
    ({"const": Field("spec")}, False),
    ({PatternKey(): Field("spec"), "b": Field(2)}, False),
])
def test_open_str_value_spec(fields, has_open):
    d = S("Dict", value_type=dict, schema=FakeSchema(fields))
    assert d.open_str_value_spec == ("spec" if has_open else None)


def test_object_kind_refuses_partial_objects_unless_allowed():
    class Partial:
        __vorn_maybe_partial__ = True
        sym_partial = True

        def __str__(self):
            return "P"

    s = S("Object", value_type=Partial)
    v = Partial()
    assert s.apply(v, allow_partial=True) is v
    with pytest.raises(ValueError, match=r"^Object P is not fully bound\. \(path=k\)$"):
        s.apply(v, root_path=KP("k"))
    Partial.sym_partial = False
    assert s.apply(v) is v


def test_host_backed_utilities(monkeypatch):
    import typing

    assert p.missing_default() is MISSING
    assert p.any_if_no_annotation(MISSING) is typing.Any
    assert p.any_if_no_annotation(int) is int
    assert p.regex_pattern_str(None) is None and p.regex_pattern_str(re.compile("a+")) == "a+"

    class BadPattern:
        pattern = b"a"
    with pytest.raises(TypeError, match="'bytes' object is not an instance of 'str'"):
        p.regex_pattern_str(BadPattern())

    class Compat:
        def __init__(self, answer):
            self.answer = answer

        def is_compatible(self, other):
            return self.answer
    assert p.spec_is_compatible(Compat(True), None) is True
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        p.spec_is_compatible(Compat(1), None)

    class WithAnnotation:
        annotation = "the annotation"
    spec = WithAnnotation()
    assert p.generic_getitem_result(spec) is spec
    monkeypatch.setattr(typing, "TYPE_CHECKING", True)
    assert p.generic_getitem_result(spec) == "the annotation"


def test_union_getitem_and_from_annotation_call_the_host(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        class U:
            def __class_getitem__(cls, item):
                return ("union", item)
        class V:
            @classmethod
            def from_annotation(cls, annotation, **kw):
                return (annotation, kw)
        p._install_typing_bridge(**dict(HANDLES, union_cls=U, value_spec_cls=V))
        print(p.union_getitem(int, str))
        print(p.from_annotation(list))
        """
    )
    assert out.splitlines() == [
        "('union', (<class 'int'>, <class 'str'>))",
        "(<class 'list'>, {'auto_typing': True})",
    ]
