"""The engine's fast paths and the container element rules.

A fast path settles a value that already satisfies the spec before the rest
of the apply pipeline runs: it accepts the value itself, declines (the full
pipeline goes on) or raises what the full pipeline would. Through the
module's own `apply`, the container paths are visible by identity: with
`inplace=False` the full pipeline copies a plain list, builds a new tuple
and copies a dict it hands to a schema, so a container that comes back as
the same object was taken by the fast path. The tables drive the paths and
the element rules directly through `_vorn_funnel_probe`.
"""
import collections
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from spec_host import MISSING
from vorn import typing_bridge
from vorn_core import _native as n
from vorn_core._native import (Any, Bool, Callable, Dict, Enum, Field, Float, Int, List, Object, Schema,
                               Str, StrKey, Tuple, Type, Union)

import _vorn_funnel_probe as fp
import test_spec_engine as probe_host  # the probe's spec class, for Dict specs over any schema object

fp._install_typing_bridge(**typing_bridge.HANDLES)


class C:
    pass


class D(C):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class Custom:
    __vorn_custom_typing__ = True


class Partial:
    """A class that may hold partial values; each instance says whether it does."""

    __vorn_maybe_partial__ = True

    def __init__(self, partial):
        self.sym_partial = partial


def marked(calls):
    def transform(path, field, value):
        calls.append(value)
        return value

    transform._vorn_scalar_identity = True
    return transform


def plain(calls):
    def transform(path, field, value):
        calls.append(value)
        return value

    return transform


def transformed(spec):
    spec.set_transform(lambda v: v)
    return spec


def _over(schema):
    """A Dict spec over any schema object (the probe module's own spec class)."""
    return probe_host.S("Dict", value_type=dict, schema=schema, default={})


def const_schema(**types):
    leaf = {int: Int, str: Str, float: Float, bool: Bool}
    return Schema([Field(k, leaf[t]()) for k, t in types.items()])


# --- identity through apply ------------------------------------------------------

SAME, COPY = True, False


@pytest.mark.parametrize("make, value, same", [
    (lambda: List(Int()), [1, 2, 3], SAME),
    (lambda: List(Int()), [], SAME),
    (lambda: List(Int()), [1, True], COPY),           # bool is not exactly int
    (lambda: List(Int()), [1, IntSub(2)], COPY),
    (lambda: List(Int(min_value=0)), [1, -2], ValueError),
    (lambda: List(Dict(Schema([Field("a", Int(min_value=0))]))), [{"a": -1}], ValueError),
    (lambda: List(Str(), max_size=3), ["a", "b", "c"], SAME),
    (lambda: List(Any()), [1, "a", None, (1,), {}, [], object()], COPY),   # object() is not a fast value
    (lambda: List(Any()), [1, "a", None, (1,), frozenset(), {}, []], SAME),
    (lambda: List(Object(C)), [C(), C()], SAME),
    (lambda: List(Object(C)), [C(), D()], COPY),
    (lambda: List(Object(Partial)), [Partial(False)], SAME),
    (lambda: List(Object(Partial)), [Partial(True)], ValueError),   # not fully bound
    (lambda: List(List(Int())), [[1], [2]], COPY),    # a container element spec has no rule
    (lambda: Tuple([Int(), Str()]), (1, "a"), SAME),
    (lambda: Tuple([Int(), Str()]), (1, StrSub("a")), COPY),
    (lambda: Tuple(Int()), (1, 2, 3), SAME),
    (lambda: Tuple(Int()), (), SAME),
    (lambda: Tuple(Int()), (1, True), COPY),
    (lambda: Dict(const_schema(a=int, b=str)), {"a": 1, "b": "x"}, SAME),
    (lambda: Dict(const_schema(a=int, b=str)), {"b": "x", "a": 1}, SAME),
    (lambda: Dict(const_schema(a=int, b=str)), {"a": True, "b": "x"}, COPY),
    (lambda: Dict(const_schema()), {}, SAME),
    (lambda: Dict(Int()), {"a": 1, "b": 2}, SAME),    # open string keys
    (lambda: Dict(Int()), {}, SAME),
    (lambda: List(Dict(const_schema(a=int))), [{"a": 1}, {"a": 2}], SAME),
    (lambda: List(Dict(const_schema(a=int))), [{"a": 1}, collections.OrderedDict(a=2)], COPY),
    (lambda: List(Dict(const_schema(a=int))), [{"a": 1, "b": 2}], KeyError),   # extra key
])
def test_a_container_the_fast_path_takes_comes_back_as_itself(make, value, same):
    spec = make()
    if same not in (SAME, COPY):
        with pytest.raises(same):
            spec.apply(value, inplace=False)
        return
    out = spec.apply(value, inplace=False)
    assert (out is value) is same
    assert out == value


# Checked, noneable, union and record elements are checked inline: an apply
# in place hands the container back, one not in place still copies it.
@pytest.mark.parametrize("make, value", [
    (lambda: List(Int(min_value=0)), [1, 2]),
    (lambda: List(Int(is_noneable=True)), [1, None]),
    (lambda: List(Union([Int(), Str()])), [1, "a"]),
    (lambda: List(Dict(Schema([Field("a", Int(min_value=0))]))), [{"a": 1}]),
    (lambda: Tuple([Int(min_value=0), Str(regex="a")]), (1, "a")),
    (lambda: Dict(Int(min_value=0)), {"a": 1}),
])
def test_inline_checked_containers_are_copied_unless_in_place(make, value):
    spec = make()
    assert spec.apply(value) is value
    out = spec.apply(value, inplace=False)
    assert out is not value and out == value


def test_a_schema_not_in_place_copies_inline_checked_field_values():
    spec = Dict(Schema([Field("xs", List(Int(min_value=0))), Field("ys", List(Int()))]))
    value = {"xs": [1, 2], "ys": [3]}
    out = spec.apply(value, inplace=False)
    assert out == value and out is not value
    assert out["xs"] is not value["xs"]
    assert out["ys"] is value["ys"]   # an exact-type rule, as before
    kept = spec.apply(value)
    assert kept["xs"] is value["xs"]


@pytest.mark.parametrize("make, value", [
    (lambda: Dict(), {1: "x", (2, 3): None}),
    (lambda: Dict(const_schema(a=int)), {"a": 1}),
])
def test_dict_without_checks_or_matching_constant_keys_is_accepted(make, value):
    assert make().apply(value, inplace=False) is value


@pytest.mark.parametrize("spec, value, error", [
    (List(Int(), min_size=2), [1], "less than min size"),
    (List(Int(), max_size=1), [1, 2], "greater than max size"),
    (Tuple([Int(), Int()]), (1, 2, 3), "Length of input tuple"),
    (Tuple([Int(), Int()]), (1, "x"), "Expect"),
    (Dict(const_schema(a=int, b=str)), {"a": 1}, "Required value"),
])
def test_what_the_fast_path_declines_meets_the_full_pipeline_checks(spec, value, error):
    with pytest.raises((ValueError, TypeError, KeyError), match=error):
        spec.apply(value)


def test_subclass_transformed_and_frozen_specs_take_the_full_pipeline():
    seen = []

    class Watched(list):
        def sym_getattr(self, i):
            seen.append(i)
            return self[i]

    value = Watched([1, 2])
    assert List(Int()).apply(value) is value and seen == [0, 1]
    applied = []
    spec = List(Int(), transform=lambda v: applied.append(v) or v)
    assert spec.apply([1]) == [1] and applied == [[1]]
    frozen = List(Int(), default=[1], frozen=True)
    with pytest.raises(ValueError, match="Frozen field is not assignable"):
        frozen.apply([2])
    frozen_int = Int(default=1, frozen=True)
    with pytest.raises(ValueError, match="Frozen field is not assignable"):
        frozen_int.apply(2)


@pytest.mark.parametrize("make", [lambda c: List(Int()), lambda c: Dict(Int())])
def test_child_transform_must_be_the_marked_scalar_identity(make):
    value = [1, 2] if isinstance(make(None), List) else {"a": 1, "b": 2}
    calls = []
    assert make(None).apply(value, child_transform=marked(calls), inplace=False) is value
    assert calls == []
    make(None).apply(value, child_transform=plain(calls))
    assert calls == [1, 2]


def test_child_transform_marker_error_is_the_result():
    class Loud:
        def __getattr__(self, name):
            raise RuntimeError(f"asked for {name}")

        def __call__(self, *args):
            return args[-1]

    with pytest.raises(RuntimeError, match="asked for _vorn_scalar_identity"):
        List(Int()).apply([1], child_transform=Loud())


def test_a_huge_exact_list_is_accepted_without_a_copy():
    big = list(range(1_000_000))
    assert List(Int()).apply(big, inplace=False) is big


# --- the paths one by one ---------------------------------------------------------

ACCEPT, DECLINE = "accept", "decline"


@pytest.mark.parametrize("make, value, answer", [
    # exact type
    (Int, 5, ACCEPT),
    (Int, True, DECLINE),
    (Int, IntSub(5), DECLINE),
    (Float, 1.5, ACCEPT),
    (Float, 1, DECLINE),
    (Bool, False, ACCEPT),
    (Str, "x", ACCEPT),
    (Str, StrSub("x"), DECLINE),
    (Any, object(), ACCEPT),
    (Any, {"a": 1}, ACCEPT),
    (Any, C(), ACCEPT),
    (Any, MISSING, DECLINE),
    (Any, Custom(), DECLINE),
    (lambda: transformed(Int()), 5, DECLINE),
    (lambda: Int(default=5, frozen=True), 5, DECLINE),
    (lambda: transformed(Any()), object(), DECLINE),
    # constrained primitives: the checks still run
    (lambda: Int(min_value=0), 5, ACCEPT),
    (lambda: Int(min_value=0), True, DECLINE),
    (lambda: Float(max_value=2.0), 1.0, ACCEPT),
    (lambda: Str(regex="a+"), "aa", ACCEPT),
    (lambda: Enum(["a", "b"]), "a", ACCEPT),
    (lambda: Enum([1, 2]), 1, ACCEPT),
    (lambda: Enum([1, 2]), True, DECLINE),
    # union by the value's exact class
    (lambda: Union([Int(), Str()]), 5, ACCEPT),
    (lambda: Union([Int(), Str()]), "x", ACCEPT),
    (lambda: Union([Int(), Str()]), True, DECLINE),
    (lambda: Union([Int(min_value=0), Str()]), 5, DECLINE),
    (lambda: Union([Int(), Str()]), 1.5, DECLINE),
    (lambda: transformed(Union([Int(), Str()])), 5, DECLINE),
    # object accept
    (lambda: Object(C), C(), ACCEPT),
    (lambda: Object(C), D(), DECLINE),
    (lambda: Object(Partial), Partial(False), ACCEPT),
    (lambda: Object(Partial), Partial(True), DECLINE),
    # no fast path
    (lambda: Type(int), int, DECLINE),
    (lambda: Callable([]), len, DECLINE),
    # containers
    (lambda: List(Int()), [1, 2], ACCEPT),
    (lambda: List(Int()), ListSub([1, 2]), DECLINE),
    (lambda: List(Int()), (1, 2), DECLINE),
    (lambda: Tuple(Int()), (1, 2), ACCEPT),
    (lambda: Tuple([Int()]), (1, 2), DECLINE),
    (lambda: Dict(), {1: 2}, ACCEPT),
    (lambda: Dict(), collections.OrderedDict(), DECLINE),
    (lambda: Dict(Int()), {"a": 1, 2: 1}, DECLINE),
])
def test_fast_path_answers(make, value, answer):
    assert fp.fast_path(make(), value) == answer


def test_object_path_takes_partial_values_when_allowed():
    assert fp.fast_path(Object(Partial), Partial(True), None, True) == ACCEPT


@pytest.mark.parametrize("spec, value", [
    (Int(min_value=0), -1),
    (Float(min_value=0.0, max_value=1.0), 1.5),
    (Str(regex="a+"), "b"),
    (Enum(["a", "b"]), "c"),
    (Enum([1, 2]), 3),
])
def test_constrained_path_raises_what_the_pipeline_raises(spec, value):
    path = n.KeyPath.parse("cfg.x")
    with pytest.raises(ValueError) as fast:
        spec.apply(value, root_path=path)
    with pytest.raises(ValueError) as direct:
        spec._validate(path, value)
    assert str(fast.value) == str(direct.value) and "cfg.x" in str(fast.value)
    with pytest.raises(ValueError):
        fp.fast_path(spec, value)


def test_a_foreign_schema_offers_its_bulk_check_by_attribute():
    class Foreign:
        fields = {}

        def __init__(self, check):
            self._const_bulk_check = check

        def apply(self, value, **kwargs):
            return dict(value)

    # The schema's apply copies: a dict that comes back as itself was accepted.
    for check, same in [((("a", int),), True), (None, False), ((), False), ((("a", bool),), False)]:
        value = {"a": 1}
        assert (_over(Foreign(check)).apply(value) is value) is same
    with pytest.raises(TypeError, match="_const_bulk_check must be a tuple or None, not list"):
        _over(Foreign([("a", int)])).apply({"a": 1})
    with pytest.raises(IndexError):
        _over(Foreign((("a",),))).apply({"a": 1})


# --- element rules -------------------------------------------------------------------

class ForeignLeaf:
    _exact_leaf_type = object


@pytest.mark.parametrize("make, flag, rule", [
    (Int, False, ("exact_type", int)),
    (Str, True, ("exact_type", str)),
    (lambda: Int(min_value=0), True, ("checked", int)),
    (lambda: Str(regex="a"), True, ("checked", str)),
    (lambda: Enum(["a", "b"]), True, ("checked", str)),
    (lambda: Union([Int(), Str()]), True, ("one_of", None)),
    (lambda: transformed(Int()), True, ("no_rule", None)),
    (Any, False, ("any_fast", False)),
    (Any, True, ("any_fast", True)),
    (lambda: transformed(Any()), True, ("no_rule", None)),
    (lambda: Any(default=1, frozen=True), True, ("no_rule", None)),
    (lambda: Object(C), False, ("object_candidate", C)),
    (lambda: List(Int()), True, ("no_rule", None)),
    (ForeignLeaf, True, ("exact_type", object)),
])
def test_elem_rule(make, flag, rule):
    assert fp.elem_rule(make(), flag) == rule


@pytest.mark.parametrize("make, flag, value, ok", [
    (Int, False, 1, True),
    (Int, False, True, False),
    (Any, False, (1, 2), True),
    (Any, False, frozenset(), True),
    (Any, False, {}, False),
    (Any, True, {}, True),
    (Any, True, [], True),
    (Any, True, ListSub(), False),
    (lambda: Object(C), False, D(), False),
    (lambda: Object(Partial), False, Partial(True), False),
    (lambda: Object(Partial), False, Partial(False), True),
    (ForeignLeaf, False, object(), True),
    (ForeignLeaf, False, C(), False),
])
def test_rule_matches(make, flag, value, ok):
    assert fp.rule_matches(make(), flag, value) is ok


def test_elements_all_match_walks_any_iterable():
    assert fp.elements_all_match(Int(), iter([1, 2]), False) is True
    assert fp.elements_all_match(Int(), (i for i in [1, "x"]), False) is False
    assert fp.elements_all_match(Int(), [], False) is True

    class Untouchable:
        def __iter__(self):
            raise AssertionError("walked")

    assert fp.elements_all_match(List(Int()), Untouchable(), False) is False
    with pytest.raises(AssertionError, match="walked"):
        fp.elements_all_match(Int(), Untouchable(), False)


def test_partiality_read_errors_pass_on():
    class Broken:
        __vorn_maybe_partial__ = True

        @property
        def sym_partial(self):
            raise LookupError("no partiality")

    with pytest.raises(LookupError, match="no partiality"):
        List(Object(Broken)).apply([Broken()])


def test_an_element_spec_held_exclusively_is_a_borrow_conflict():
    element = Any()
    spec = List(element)
    with pytest.raises(BaseException) as info:
        fp.while_held_exclusive(element, lambda: spec.apply([1]))
    assert type(info.value).__name__ == "NativeInternalError"
    assert str(info.value).startswith("Already mutably borrowed")


# --- hostile callers ----------------------------------------------------------------------

def test_a_partiality_read_that_empties_the_list_being_walked():
    victim = []

    class Shrinks:
        __vorn_maybe_partial__ = True

        @property
        def sym_partial(self):
            victim.clear()
            return False

    victim.extend(Shrinks() for _ in range(5))
    assert fp.elements_all_match(Object(Shrinks), victim, False) is True
    victim.extend(Shrinks() for _ in range(5))
    assert List(Object(Shrinks)).apply(victim, inplace=False) is victim


def test_a_partiality_read_that_changes_the_dict_being_walked():
    victim = {}

    class Grows:
        __vorn_maybe_partial__ = True

        @property
        def sym_partial(self):
            for i in range(50):
                victim[f"k{i}"] = Grows.__new__(Grows)
            return False

    victim.update(a=Grows(), b=Grows())
    # The values walked are those present when the walk began.
    out = Dict(Object(Grows)).apply(victim, inplace=False)
    assert out is victim and len(victim) == 52


def test_threads_applying_while_others_mutate_the_list():
    data = list(range(1000))
    spec = List(Int())
    stop = threading.Event()
    errors = []

    def mutate():
        while not stop.is_set():
            data.append(1)
            data.pop()
            data[0] = "x"
            data[0] = 0

    def apply():
        try:
            for _ in range(300):
                spec.apply(data)
        except TypeError:
            pass  # saw the string: the full pipeline's type error
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=mutate)] + [threading.Thread(target=apply) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers[1:]:
        w.join()
    stop.set()
    workers[0].join()
    assert errors == []


def test_deep_nested_dict_specs_fail_cleanly():
    spec = Int()
    for _ in range(100_000):
        spec = List(spec)
    value = [1]
    for _ in range(100_000):
        value = [value]
    # The outer rule is derived from one element spec only: no recursion.
    assert fp.elem_rule(spec, True) == ("no_rule", None)
    with pytest.raises(RecursionError):
        spec.apply(value)


def test_a_partiality_read_that_empties_a_tuple_spec_s_element_fields():
    spec = None

    class Empties:
        __vorn_maybe_partial__ = True

        @property
        def sym_partial(self):
            spec.elements.clear()
            return False

    spec = Tuple([Object(Empties), Object(Empties)])
    value = (Empties(), Empties())
    # The walk stops where the fields are gone and the full pipeline reports it.
    with pytest.raises(ValueError, match=r"does not match the length of spec \(0\)"):
        spec.apply(value)


# --- the leaf shortcut of the container paths against the derived rule --------------------

LEAF_ELEMENTS = [Int, lambda: Int(is_noneable=True), Float, Bool, Str, Any, lambda: Int(min_value=0),
                 lambda: transformed(Int()), lambda: Int(default=5, frozen=True), lambda: Str(regex="a+"),
                 lambda: Union([Int(), Str()]), lambda: Object(C)]
LEAF_CONTAINERS = [[1, 2], [1, None], [None], [], [True], [1.0], ["a"], [IntSub(1)], [object()], [C()],
                   (1, 2), (1, None), (), ("a", "aa")]


def derived_answer(element, container, inplace):
    """What the container path answers from the element's derived rule: accept
    when every element matches it, unless the rule takes more than the exact
    class (None, a check) and the apply is not in place."""
    name, _ = fp.elem_rule(element, False)
    if name == "no_rule":
        return False
    extended = name not in ("exact_type", "object_candidate", "any_fast") or (
        name == "exact_type" and fp.rule_matches(element, False, None))
    if extended and not inplace:
        return False
    return fp.elements_all_match(element, container, False)


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize("container", LEAF_CONTAINERS,
                         ids=lambda c: f"{type(c).__name__}[{','.join(type(x).__name__ for x in c)}]")
@pytest.mark.parametrize("make", LEAF_ELEMENTS)
def test_leaf_element_shortcut_answers_as_the_derived_rule(make, container, inplace):
    element = make()
    outer = (List if isinstance(container, list) else Tuple)(element)
    taken = fp.container_fast_path(outer, container, None, False, inplace)
    assert (taken is container) == derived_answer(element, container, inplace)


LEAF_KINDS = {"int": Int, "float": Float, "bool": Bool, "str": Str, "any": Any}
LEAF_VALUES = st.sampled_from([0, 7, -1, True, False, 1.5, "a", "", None, IntSub(2), StrSub("s"), b"x", C()])


@st.composite
def leaf_elements(draw):
    kind = draw(st.sampled_from(sorted(LEAF_KINDS)))
    make = LEAF_KINDS[kind]
    spec = make(is_noneable=True) if kind != "any" and draw(st.booleans()) else make()
    return transformed(spec) if draw(st.booleans()) and draw(st.booleans()) else spec


@settings(max_examples=300, deadline=None, database=None)
@given(element=leaf_elements(), items=st.lists(LEAF_VALUES, max_size=6), as_tuple=st.booleans(),
       inplace=st.booleans())
def test_leaf_element_shortcut_on_generated_inputs(element, items, as_tuple, inplace):
    container = tuple(items) if as_tuple else items
    outer = (Tuple if as_tuple else List)(element)
    taken = fp.container_fast_path(outer, container, None, False, inplace)
    assert (taken is container) == derived_answer(element, container, inplace)


# --- an element field with a validator ----------------------------------------------------
#
# A List's, a Tuple's or an open-string Dict's element field that has a
# validator runs whole (value spec, then validator) on every element, on
# every walk and fast road, checked when the walk runs: a validator set after
# the spec was built counts. Fields without one keep their skips.


class Validator:
    """A validator that counts the values it sees and refuses when told."""

    def __init__(self, refuse=False):
        self.seen, self.refuse = [], refuse

    def __call__(self, value):
        self.seen.append(value)
        if self.refuse:
            raise ValueError("refused")


def open_dict(value_spec, validator):
    return Dict(Schema([Field(StrKey(), value_spec).set_validator(validator)], allow_nonconst_keys=True))


def open_dict_set_later(value_spec, validator):
    spec = Dict(Schema([Field(StrKey(), value_spec)], allow_nonconst_keys=True))
    next(iter(spec.schema.fields.values())).set_validator(validator)
    return spec


def element_of(spec, validator):
    spec.element.set_validator(validator)
    return spec


def tuple_at(spec, validator, *positions):
    for i in positions or range(len(spec.elements)):
        spec.elements[i].set_validator(validator)
    return spec


def nested_in_dict(value_spec, validator):
    return Dict([("a", element_of(List(value_spec), validator))])


# name: (spec from a validator, the input, the values the validator sees, the
# path of the first element)
WALKS = {
    "List of Str": (lambda v: element_of(List(Str()), v), ["a", "b"], ["a", "b"], "[0]"),
    "List of constrained Str": (lambda v: element_of(List(Str(regex="a.*")), v), ["a", "ab"], ["a", "ab"], "[0]"),
    "List of Int": (lambda v: element_of(List(Int()), v), [1, 2], [1, 2], "[0]"),
    "List of bounded Int": (lambda v: element_of(List(Int(min_value=0)), v), [1, 2], [1, 2], "[0]"),
    "List of noneable Int": (lambda v: element_of(List(Int(is_noneable=True)), v), [None, 1], [None, 1], "[0]"),
    "List of Any": (lambda v: element_of(List(Any()), v), [1, {}, []], [1, {}, []], "[0]"),
    "List of Union": (lambda v: element_of(List(Union([Int(), Str()])), v), [1, "a"], [1, "a"], "[0]"),
    "List of Object": (lambda v: element_of(List(Object(C)), v), [C()], None, "[0]"),
    "List of List": (lambda v: List(element_of(List(Str()), v)), [["a"], ["b"]], ["a", "b"], "[0][0]"),
    "List of Dict of List": (lambda v: List(nested_in_dict(Str(), v)), [{"a": ["s"]}], ["s"], "[0].a[0]"),
    "Dict of List": (lambda v: nested_in_dict(Str(), v), {"a": ["s", "t"]}, ["s", "t"], "a[0]"),
    "fixed Tuple": (lambda v: tuple_at(Tuple([Str(), Int()]), v), ("a", 1), ["a", 1], "[0]"),
    "fixed Tuple, one position": (lambda v: tuple_at(Tuple([Str(), Int()]), v, 1), ("a", 1), [1], "[1]"),
    "variable Tuple": (lambda v: tuple_at(Tuple(Int()), v), (1, 2), [1, 2], "[0]"),
    "Tuple of List": (lambda v: Tuple([element_of(List(Int()), v)]), ([1],), [1], "[0][0]"),
    "open Dict of Str": (lambda v: open_dict(Str(), v), {"k": "s"}, ["s"], "k"),
    "open Dict of constrained Str": (lambda v: open_dict(Str(regex="s.*"), v), {"k": "s"}, ["s"], "k"),
    "open Dict of Int": (lambda v: open_dict(Int(), v), {"k": 1, "j": 2}, [1, 2], "k"),
    "open Dict of Any": (lambda v: open_dict(Any(), v), {"k": {}, "j": None}, [{}, None], "k"),
    "open Dict, validator set later": (lambda v: open_dict_set_later(Str(), v), {"k": "s"}, ["s"], "k"),
    "open Dict of List": (lambda v: open_dict(List(Int()), v), {"k": [1]}, [[1]], "k"),
    "List of Float, ints": (lambda v: element_of(List(Float()), v), [1, 2.5], [1.0, 2.5], "[0]"),
    "List of bounded Float, ints": (lambda v: element_of(List(Float(min_value=0)), v), [1, True], [1.0, 1.0],
                                    "[0]"),
    "variable Tuple of Float, ints": (lambda v: tuple_at(Tuple(Float()), v), (1, 2), [1.0, 2.0], "[0]"),
    "open Dict of Float, ints": (lambda v: open_dict(Float(), v), {"k": 1, "j": 2.5}, [1.0, 2.5], "k"),
}


def through_field(spec, value, **kw):
    return Field("x", spec).apply(value, **kw)


def through_schema(spec, value, **kw):
    return Schema([Field("x", spec)]).apply({"x": value}, **kw)["x"]


# name: (apply, the path prefix it adds)
ENTRIES = {
    "spec.apply": (lambda s, v: s.apply(v), ""),
    "spec.apply not in place": (lambda s, v: s.apply(v, inplace=False), ""),
    "spec.apply with a marked identity": (lambda s, v: s.apply(v, child_transform=marked([])), ""),
    "Field.apply": (through_field, ""),
    "Schema.apply": (through_schema, "x"),
}


def joined(prefix, path):
    if not prefix:
        return path
    return prefix + ("" if path.startswith("[") else ".") + path


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("walk", WALKS)
def test_an_element_field_s_validator_runs_once_per_element(walk, entry):
    make, value, seen, _ = WALKS[walk]
    run, _ = ENTRIES[entry]
    validator = Validator()
    spec = make(validator)
    run(spec, value)
    if seen is None:
        seen = list(value)
    assert validator.seen == seen


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("walk", WALKS)
def test_a_refusing_element_validator_refuses_on_every_walk(walk, entry):
    make, value, _, path = WALKS[walk]
    run, prefix = ENTRIES[entry]
    validator = Validator(refuse=True)
    spec = make(validator)
    with pytest.raises(ValueError) as info:
        run(spec, value)
    assert str(info.value) == f"refused (path={joined(prefix, path)})"
    assert len(validator.seen) == 1


def test_an_element_without_a_validator_keeps_its_skips():
    spec = List(Str())
    value = ["a", "b"]
    assert spec.apply(value, inplace=False) is value
    spec.element.set_validator(Validator())
    assert spec.apply(value, inplace=False) is not value
    spec.element.set_validator(None)
    assert spec.apply(value, inplace=False) is value


@pytest.mark.parametrize("walk", WALKS)
def test_the_funnel_defers_a_container_whose_element_validates(walk):
    make, value, _, _ = WALKS[walk]
    validator = Validator()
    assert fp.field_meta(Field("x", make(validator))).accept(value, "x") == ("deferred", None)
    assert validator.seen == []


# --- the fast walk against the general road ------------------------------------------------
#
# Whatever the walk skips or settles at once, it answers as the general road
# does: each element through its field's apply in order (`Field.apply`), an
# open-string dict through its schema (`Schema.apply`). Same result, same
# error, and the same values seen by the validator, with and without one.

DIFF_ELEMENTS = {"str": Str, "int": Int, "bounded int": lambda: Int(min_value=0), "float": Float, "any": Any,
                 "noneable int": lambda: Int(is_noneable=True), "regex str": lambda: Str(regex="a.*"),
                 "int or str": lambda: Union([Int(), Str()])}
DIFF_VALUES = st.sampled_from([0, 7, -1, True, 1.5, "a", "b", "", None, IntSub(2), StrSub("a"), {}, [], C()])


class Picky(Validator):
    """Refuses the values whose text holds a 7 or a "b"."""

    def __call__(self, value):
        self.seen.append(value)
        if "7" in repr(value) or "b" in repr(value):
            raise ValueError(f"refused {value!r}")


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return type(e).__name__, str(e)


def general_sequence(field, items, as_tuple):
    """Each item through the element field's apply under its child path."""
    results = [field.apply(v, root_path=n.KeyPath(i)) for i, v in enumerate(items)]
    return tuple(results) if as_tuple else results


def walk_spec(value_spec, container, validator):
    """A List, Tuple or open-string Dict of `value_spec` and its element
    field, which gets `validator` when one is given."""
    if container == "open dict":
        field = Field(StrKey(), value_spec)
        spec = Dict(Schema([field], allow_nonconst_keys=True))
    else:
        spec = List(value_spec) if container == "list" else Tuple(value_spec)
        field = spec.element if container == "list" else spec.elements[0]
    if validator:
        field.set_validator(validator)
    return spec, field


@settings(max_examples=400, deadline=None, database=None)
@given(element=st.sampled_from(sorted(DIFF_ELEMENTS)), items=st.lists(DIFF_VALUES, max_size=5),
       container=st.sampled_from(["list", "tuple", "open dict"]), validates=st.booleans(), inplace=st.booleans())
def test_the_fast_walk_answers_as_the_general_road(element, items, container, validates, inplace):
    fast_validator, general_validator = Picky(), Picky()
    make = DIFF_ELEMENTS[element]
    spec, _ = walk_spec(make(), container, validates and fast_validator)
    general_spec, general_field = walk_spec(make(), container, validates and general_validator)
    if container == "open dict":
        given_value = {f"k{i}": v for i, v in enumerate(items)}
        fast = outcome(lambda: spec.apply(dict(given_value), inplace=inplace))
        general = outcome(lambda: general_spec.schema.apply(dict(given_value)))
    else:
        given_value = tuple(items) if container == "tuple" else list(items)
        fast = outcome(lambda: spec.apply(given_value, inplace=inplace))
        general = outcome(lambda: general_sequence(general_field, items, container == "tuple"))
    assert fast == general
    assert fast_validator.seen == general_validator.seen


# --- ints met by a Float element, converted inline ------------------------------------------
#
# A List, Tuple or open-string Dict walk turns an exact int or bool met by a
# plain Float element spec into its float itself, and runs the element
# field's validator (when it has one) on it, without the field's apply. The
# answer is the general road's, each element through the field's apply
# under its child path: the same values of the same classes, the same
# errors and messages (an int too large for a float included), the same
# values seen by the validator, and the same container left behind.


class FloatOverride(int):
    """An int whose own float is another number."""

    def __float__(self):
        return 7.5


class IndexOverride(int):
    """An int whose own index is another number."""

    def __index__(self):
        return 3


HUGE = 2 ** 1100
FLOAT_SPECS = {"float": Float, "bounded float": lambda: Float(min_value=0.0, max_value=1e300),
               "float with int bounds": lambda: Float(min_value=-5, max_value=10 ** 20),
               "noneable float": lambda: Float(is_noneable=True), "strict float": lambda: Float(strict=True),
               "transformed float": lambda: transformed(Float())}
INT_LIKE = st.one_of(
    st.integers(min_value=-10, max_value=10), st.integers(), st.booleans(),
    st.sampled_from([HUGE, -HUGE, 2 ** 1023, 2 ** 1024, 10 ** 20, 10 ** 20 + 1]),
    st.builds(IntSub, st.integers(-9, 9)), st.builds(FloatOverride, st.integers(-9, 9)),
    st.builds(IndexOverride, st.integers(-9, 9)), st.floats(allow_nan=False),
    st.sampled_from(["a", "7", None, 2.5]))


def typed(value):
    """A value with the class of every element: 1 and 1.0 differ."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [typed(v) for v in value]
    return type(value).__name__, repr(value)


def typed_outcome(call):
    kind, value = outcome(call)
    return (kind, typed(value)) if kind == "ok" else (kind, value)


def general_walk(field, container, keys, root, inplace):
    """Each element through the field's apply under its child path, written
    back where the walk writes (into the container itself when in place)."""
    if isinstance(container, tuple):
        return tuple(field.apply(container[i], root_path=n.KeyPath(i, root)) for i in keys)
    working = container if inplace else type(container)(container)
    for k in keys:
        result = field.apply(working[k], root_path=n.KeyPath(k, root))
        if result is not working[k]:
            working[k] = result
    return working


@settings(max_examples=500, deadline=None, database=None)
@given(element=st.sampled_from(sorted(FLOAT_SPECS)), items=st.lists(INT_LIKE, max_size=6),
       container=st.sampled_from(["list", "tuple", "open dict"]), validates=st.booleans(), inplace=st.booleans(),
       rooted=st.booleans())
def test_an_int_met_by_a_float_element_answers_as_the_general_road(element, items, container, validates, inplace,
                                                                   rooted):
    root = n.KeyPath("r") if rooted else None
    fast_validator, general_validator = Picky(), Picky()
    spec, _ = walk_spec(FLOAT_SPECS[element](), container, validates and fast_validator)
    _, general_field = walk_spec(FLOAT_SPECS[element](), container, validates and general_validator)
    if container == "open dict":
        keys = [f"k{i}" for i in range(len(items))]
        make = lambda: dict(zip(keys, items))  # noqa: E731
    else:
        keys = list(range(len(items)))
        make = (lambda: tuple(items)) if container == "tuple" else (lambda: list(items))
    fast_input, general_input = make(), make()
    fast = typed_outcome(lambda: spec.apply(fast_input, inplace=inplace, root_path=root))
    general = typed_outcome(lambda: general_walk(general_field, general_input, keys, root, inplace))
    assert fast == general
    assert [typed(v) for v in fast_validator.seen] == [typed(v) for v in general_validator.seen]
    # The container left behind: the input written in place (up to a
    # failure), or untouched when not in place.
    assert typed(fast_input) == typed(general_input)
    if fast[0] == "ok" and inplace and container != "tuple":
        assert spec.apply(fast_input, root_path=root) is fast_input


@pytest.mark.parametrize("container", ["list", "tuple", "open dict"])
def test_an_int_too_large_for_a_float_raises_the_general_road_s_error(container):
    spec = List(Float()) if container == "list" else Tuple(Float()) if container == "tuple" else Dict(
        Schema([Field(StrKey(), Float())], allow_nonconst_keys=True))
    value = [1, HUGE] if container == "list" else (1, HUGE) if container == "tuple" else {"a": 1, "b": HUGE}
    with pytest.raises(OverflowError) as info:
        spec.apply(value)
    with pytest.raises(OverflowError) as general:
        Float().apply(HUGE)
    assert str(info.value) == str(general.value) == "int too large to convert to float"


@pytest.mark.parametrize("value, expected", [
    ([1, True, False, 2.5], [1.0, 1.0, 0.0, 2.5]),
    ([-(2 ** 53) - 1, 2 ** 63], [float(-(2 ** 53) - 1), float(2 ** 63)]),
])
def test_ints_and_bools_become_their_floats(value, expected):
    out = List(Float()).apply(value)
    assert out is value and out == expected and all(type(v) is float for v in out)


def test_a_converted_element_out_of_bounds_raises_the_canonical_error_with_its_path():
    spec = List(Float(min_value=0.0))
    with pytest.raises(ValueError) as info:
        spec.apply([1, 2, -3], root_path=n.KeyPath("r"))
    assert str(info.value) == "Value -3.0 is out of range (min=0.0, max=None). (path=r[2])"


def test_a_converted_element_meets_its_validator_once_as_a_float():
    validator = Validator()
    spec = element_of(List(Float()), validator)
    value = [1, 2.5, True]
    assert spec.apply(value) is value and value == [1.0, 2.5, 1.0]
    assert [(type(v), v) for v in validator.seen] == [(float, 1.0), (float, 2.5), (float, 1.0)]


def test_an_element_field_whose_value_spec_is_replaced_walks_by_its_own_spec():
    # The field's apply applies the field's own value spec; the walk settles
    # by that spec, read again when the validator replaces it.
    spec = List(Int())
    field = spec.element
    seen = []

    def swap(value):
        seen.append(value)
        field._value = Str()

    field._value = Float()
    field.set_validator(swap)
    with pytest.raises(TypeError, match=r"Expect <class 'str'> but encountered <class 'int'>: 2\. \(path=\[1\]\)"):
        spec.apply([1, 2])
    field.set_validator(None)  # a field is no collected object: the validator's hold on it goes
    assert seen == [1.0] and type(seen[0]) is float


@pytest.mark.parametrize("element, items", [(Int, [1, 2, 3]), (Float, [1, 2, 3])])
def test_a_validator_that_removes_itself_runs_once_and_the_rest_pass_unvalidated(element, items):
    spec = List(element())
    seen = []

    def once(value):
        seen.append(value)
        spec.element.set_validator(None)

    spec.element.set_validator(once)
    assert spec.apply(items) == items and seen == [1]


def test_a_validator_that_shortens_the_list_ends_the_walk_as_the_general_road_does():
    spec = List(Int())
    value = [1, 2, 3]

    def shorten(v):
        del value[1:]

    spec.element.set_validator(shorten)
    with pytest.raises(IndexError):
        spec.apply(value)
