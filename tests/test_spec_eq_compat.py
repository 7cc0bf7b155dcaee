"""Equality, `|`, unhashability and compatibility of value specs, as tables
of pairs across kinds."""
import pytest

from spec_host import Adder, Base, Sub
from spec_kinds import needs_containers, needs_schemas
from vorn import typing_bridge
from vorn_core import _native as n


def double(v):
    return v * 2


class NoCall:
    pass


SHARED_REF = typing_bridge.make_forward_ref("EqTargetNeverResolved")
OTHER_REF = typing_bridge.make_forward_ref("EqTargetNeverResolved")

# --- equality -----------------------------------------------------------------------

EQUAL_PAIRS = [
    (lambda: n.Int(), lambda: n.Int()),
    (lambda: n.Int(strict=False), lambda: n.Int()),
    (lambda: n.Int(1, min_value=0, max_value=3), lambda: n.Int(1, min_value=0, max_value=3)),
    (lambda: n.Float(min_value=1.0), lambda: n.Float(min_value=1)),
    (lambda: n.Str(regex="a+"), lambda: n.Str(regex="a+")),
    (lambda: n.Bool(True, frozen=True), lambda: n.Bool(True, frozen=True)),
    (lambda: n.Enum([1, 2]), lambda: n.Enum([1, 2])),
    (lambda: n.Any(), lambda: n.Any()),
    (lambda: n.Any(annotation=int), lambda: n.Any(annotation=int)),
    (lambda: n.Object(Base), lambda: n.Object(Base)),
    (lambda: n.Object(SHARED_REF), lambda: n.Object(SHARED_REF)),
    (lambda: n.Type(Base), lambda: n.Type(Base)),
    (lambda: n.Int().set_transform(double), lambda: n.Int().set_transform(double)),
    (lambda: n.Int(default_factory=int), lambda: n.Int(default_factory=int)),
]

UNEQUAL_PAIRS = [
    (lambda: n.Int(), lambda: n.Float()),
    (lambda: n.Int(), lambda: 1),
    (lambda: n.Int(), lambda: n.Any()),
    (lambda: n.Int(strict=True), lambda: n.Int()),
    (lambda: n.Int(1), lambda: n.Int(2)),
    (lambda: n.Int(1), lambda: n.Int()),
    (lambda: n.Int(min_value=1), lambda: n.Int(min_value=2)),
    (lambda: n.Int(max_value=3), lambda: n.Int()),
    (lambda: n.Int(), lambda: n.Int(is_noneable=True)),
    (lambda: n.Int(1), lambda: n.Int(1, frozen=True)),
    (lambda: n.Str(regex="a"), lambda: n.Str(regex="b")),
    (lambda: n.Str(regex="a"), lambda: n.Str()),
    (lambda: n.Enum([1, 2]), lambda: n.Enum([2, 1])),
    (lambda: n.Any(annotation=int), lambda: n.Any()),
    (lambda: n.Object(Base), lambda: n.Object(Sub)),
    (lambda: n.Object(SHARED_REF), lambda: n.Object(OTHER_REF)),
    (lambda: n.Type(Base), lambda: n.Type(Sub)),
    (lambda: n.Int().set_transform(double), lambda: n.Int().set_transform(lambda v: v)),
    (lambda: n.Int().set_transform(double), lambda: n.Int()),
    (lambda: n.Int(default_factory=int), lambda: n.Int()),
]


@pytest.mark.parametrize("make_a, make_b", EQUAL_PAIRS)
def test_equal_pairs(make_a, make_b):
    a, b = make_a(), make_b()
    assert a == b and b == a
    assert not (a != b)


@pytest.mark.parametrize("make_a, make_b", UNEQUAL_PAIRS)
def test_unequal_pairs(make_a, make_b):
    a, b = make_a(), make_b()
    assert a != b and not (a == b)


def test_identity_and_orderings():
    s = n.Int()
    assert s == s and not (s != s)
    with pytest.raises(TypeError):
        n.Int() < n.Int()
    with pytest.raises(TypeError):
        n.Int() >= n.Int()


@pytest.mark.parametrize("make", [lambda: n.Int(), lambda: n.Any(), lambda: n.Enum([1]), lambda: n.SpecBase()])
def test_specs_are_unhashable(make):
    with pytest.raises(TypeError, match="unhashable type"):
        hash(make())
    with pytest.raises(TypeError):
        {make()}


class HostSpec(n.SpecBase):
    """A host spec: compared through its Python attributes."""
    default_reads = 0

    @property
    def default(self):
        HostSpec.default_reads += 1
        raise LookupError("no default here")


def test_other_operand_is_read_through_its_attributes():
    with pytest.raises(LookupError, match="no default here"):
        HostSpec() == HostSpec()


def test_strict_attribute_of_other_must_be_a_bool():
    class OddStrict(n.SpecBase):
        strict = 1
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        OddStrict() == OddStrict()


# --- the | operator ------------------------------------------------------------------

@needs_containers
@pytest.mark.parametrize("make, kinds", [
    (lambda: n.Int() | n.Str(), [n.Int, n.Str]),
    (lambda: n.Str() | n.Int(), [n.Str, n.Int]),
    (lambda: n.Int() | str, [n.Int, n.Str]),
    (lambda: str | n.Int(), [n.Str, n.Int]),
])
def test_or_builds_a_union_left_first(make, kinds):
    u = make()
    assert type(u) is n.Union
    assert [type(c) for c in u.candidates] == kinds


# --- compatibility ----------------------------------------------------------------------

COMPATIBLE = [
    (lambda: n.Int(min_value=0, max_value=10), lambda: n.Int(min_value=2, max_value=5), True),
    (lambda: n.Int(min_value=2, max_value=5), lambda: n.Int(min_value=0, max_value=10), False),
    (lambda: n.Int(min_value=0), lambda: n.Int(), False),
    (lambda: n.Int(max_value=0), lambda: n.Int(), False),
    (lambda: n.Int(), lambda: n.Int(min_value=-5), True),
    (lambda: n.Float(max_value=1.0), lambda: n.Float(max_value=1), True),
    (lambda: n.Int(), lambda: n.Float(), False),
    (lambda: n.Float(), lambda: n.Int(), False),
    (lambda: n.Int(), lambda: n.Int(is_noneable=True), False),
    (lambda: n.Int(is_noneable=True), lambda: n.Int(), True),
    (lambda: n.Bool(), lambda: n.Bool(True, frozen=True), True),
    (lambda: n.Str(regex="a"), lambda: n.Str(regex="b"), True),
    (lambda: n.Enum([1, 2, 3]), lambda: n.Int(2, frozen=True), True),
    (lambda: n.Enum([1, 2, 3]), lambda: n.Int(4, frozen=True), False),
    (lambda: n.Enum([1, 2, 3]), lambda: n.Enum([1, 3]), True),
    (lambda: n.Enum([1, 2, 3]), lambda: n.Enum([1, 4]), False),
    (lambda: n.Enum(["a", "b"]), lambda: n.Str("a", frozen=True), True),
    (lambda: n.Any(), lambda: 5, True),
    (lambda: n.Any(), lambda: n.Int(is_noneable=True), True),
    (lambda: n.Int(), lambda: 5, False),
    (lambda: n.Object(Base), lambda: n.Object(Sub), True),
    (lambda: n.Object(Sub), lambda: n.Object(Base), False),
    (lambda: n.Object(SHARED_REF), lambda: n.Object(int), True),
    (lambda: n.Object(Base), lambda: n.Object(SHARED_REF), True),
    (lambda: n.Type(Base), lambda: n.Type(Sub), True),
    (lambda: n.Type(Sub), lambda: n.Type(Base), False),
    (lambda: n.Object(Base), lambda: n.Type(Base), False),
]


@pytest.mark.parametrize("make_receiver, make_other, expected", COMPATIBLE)
def test_compatibility_pairs(make_receiver, make_other, expected):
    assert make_receiver().is_compatible(make_other()) is expected


def test_a_spec_is_compatible_with_itself():
    s = n.Int(min_value=3)
    assert s.is_compatible(s) is True


def test_enum_asks_a_non_spec_for_frozen():
    with pytest.raises(AttributeError):
        n.Enum([1]).is_compatible(5)


def test_a_host_spec_of_another_class_is_not_compatible():
    class Host(n.SpecBase):
        is_noneable = "not read"
    assert n.Int().is_compatible(Host()) is False


def test_is_compatible_signature():
    assert n.SpecBase.is_compatible.__text_signature__ == "($self, other)"


# --- containers ----------------------------------------------------------------------------

@needs_containers
@pytest.mark.parametrize("make_a, make_b, equal", [
    (lambda: n.List(n.Int()), lambda: n.List(n.Int()), True),
    (lambda: n.List(n.Int()), lambda: n.List(n.Int(), symbolic=False), False),
    (lambda: n.List(n.Int(), symbolic=True), lambda: n.List(n.Int(), symbolic=True), True),
    (lambda: n.List(n.Int()), lambda: n.List(n.Int(), auto_wrap=False), False),
    (lambda: n.List(n.Int()), lambda: n.List(n.Str()), False),
    (lambda: n.Tuple(n.Int(), max_size=3), lambda: n.Tuple(n.Int()), False),
    (lambda: n.Tuple([n.Int(), n.Str()]), lambda: n.Tuple([n.Int(), n.Str()]), True),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Union([n.Str(), n.Int()]), True),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Union([n.Int(), n.Bool()]), False),
    (lambda: n.Callable([n.Int()]), lambda: n.Callable([n.Int()]), True),
    (lambda: n.Callable([n.Int()], returns=n.Str()), lambda: n.Callable([n.Int()]), False),
    (lambda: n.Callable(kw=[("x", n.Int())]), lambda: n.Callable(kw=[("y", n.Int())]), False),
    (lambda: n.Dict(), lambda: n.Dict(), True),
    (lambda: n.Dict(), lambda: n.Dict(symbolic=False), False),
])
def test_container_equality(make_a, make_b, equal):
    assert (make_a() == make_b()) is equal


@needs_containers
@pytest.mark.parametrize("make_receiver, make_other, expected", [
    (lambda: n.List(n.Int(), max_size=5), lambda: n.List(n.Int()), False),
    (lambda: n.List(n.Int(), max_size=5), lambda: n.List(n.Int(min_value=1), max_size=3), True),
    (lambda: n.List(n.Int(min_value=1)), lambda: n.List(n.Int()), False),
    (lambda: n.Tuple(n.Int(), min_size=2), lambda: n.Tuple([n.Int()]), False),
    (lambda: n.Tuple(n.Int(), min_size=1), lambda: n.Tuple([n.Int(), n.Int()]), True),
    (lambda: n.Tuple([n.Int()]), lambda: n.Tuple(n.Int()), False),
    (lambda: n.Tuple([n.Int(), n.Str()]), lambda: n.Tuple([n.Int(), n.Str()]), True),
    (lambda: n.Tuple([n.Int(), n.Str()]), lambda: n.Tuple([n.Int()]), False),
    (lambda: n.Tuple(n.Int(), max_size=3), lambda: n.Tuple(n.Int()), False),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Int(), True),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Union([n.Int(), n.Str()]), True),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Float(), False),
    (lambda: n.Union([n.Int(), n.Str()]), lambda: n.Union([n.Int(), n.Float()]), False),
    (lambda: n.Callable([n.Int()]), lambda: n.Callable([n.Int(), n.Int()]), True),
    (lambda: n.Callable([n.Int(), n.Int()]), lambda: n.Callable([n.Int()]), False),
    (lambda: n.Callable(kw=[("x", n.Int())]), lambda: n.Callable(), False),
    (lambda: n.Callable(kw=[("x", n.Int())]), lambda: n.Callable(kw=[("x", n.Int(min_value=1))]), True),
    (lambda: n.Callable(returns=n.Int(min_value=0)), lambda: n.Callable(returns=n.Int()), False),
    (lambda: n.Callable(returns=n.Int()), lambda: n.Callable(), True),
    (lambda: n.Dict(), lambda: n.Dict(), True),
])
def test_container_compatibility(make_receiver, make_other, expected):
    assert make_receiver().is_compatible(make_other()) is expected


@needs_containers
def test_callable_accepts_an_object_spec_with_a_plain_call():
    # Repeated: the host's signature check is Python code whose interpreter
    # caches settle only after several calls (the leak hunt repeats this test).
    for _ in range(10):
        assert n.Callable().is_compatible(n.Object(Adder)) is True
    assert n.Callable().is_compatible(n.Object(NoCall)) is False


@needs_schemas
@pytest.mark.parametrize("make_receiver, make_other, expected", [
    (lambda: n.Dict(), lambda: n.Dict([("x", n.Int())]), True),
    (lambda: n.Dict([("x", n.Int())]), lambda: n.Dict(), False),
    (lambda: n.Dict([("x", n.Int())]), lambda: n.Dict([("x", n.Int())]), True),
])
def test_dict_compatibility_through_schemas(make_receiver, make_other, expected):
    assert make_receiver().is_compatible(make_other()) is expected


@needs_schemas
def test_dict_equality_through_schemas():
    assert n.Dict([("x", n.Int())]) == n.Dict([("x", n.Int())])
    assert n.Dict([("x", n.Int())]) != n.Dict([("x", n.Str())])
    assert n.Dict([("x", n.Int())]) != n.Dict()
