"""The field classification, the funnel and the spec probes.

They have no Python surface of their own: `_vorn_funnel_probe` links its own
copy of the core, whose class registry takes the module's own classes at
import, so the routines run natively over real specs and fields. Key paths
handed to the probe are the probe's own (`KP`); the path texts are what
matter. The funnel is only a shortcut: wherever it claims a value, the
result must be what `Field.apply` gives (the last section checks that as a
property over a table of specs).
"""
import copy

import pytest
from hypothesis import given, settings, strategies as st

from spec_host import MISSING
from vorn import typing_bridge
from vorn_core import _native as n
from vorn_core._native import Any, Bool, Enum, Field, Float, Int, Object, Str

import _vorn_funnel_probe as fp

fp._install_typing_bridge(**typing_bridge.HANDLES)
KP = fp.keypath_class()
INTERNAL = fp.internal_error_type()
NONE_T = type(None)
FAST_SCALARS = {int, str, float, bool, NONE_T, bytes, tuple, set, frozenset}


def make_field(spec, validator=None, **field_kw):
    f = Field("k", spec, **field_kw)
    if validator is not None:
        f.set_validator(validator)
    return f


def facts(spec, **field_kw):
    return fp.field_meta(make_field(spec, **field_kw)).facts()


def transformed(spec):
    spec.set_transform(lambda v: v)
    return spec


def _available(name, *args):
    try:
        getattr(n, name)(*args)
    except (NotImplementedError, TypeError, RuntimeError) as e:
        if "not available" in str(e):
            return False
        raise
    return True


needs_containers = pytest.mark.skipif(not _available("List", Int()), reason="container specs not built")


class C:
    pass


class D(C):
    pass


class Custom:
    """A custom-typed class: its hook replaces the value it is applied to."""

    __vorn_custom_typing__ = True

    def __init__(self, n=0):
        self.n = n

    def custom_apply(self, path, spec, allow_partial=False, child_transform=None):
        return (False, Custom(self.n + 1))

    def __eq__(self, other):
        return type(other) is Custom and other.n == self.n

    __hash__ = None


class Partial:
    """A class that may hold partial values; each instance says whether it does."""

    __vorn_maybe_partial__ = True

    def __init__(self, partial):
        self.sym_partial = partial


class PySpec:
    """A value spec written in Python: the classification reads it by name."""

    def __init__(self, exact=None, checked=None, symbolic=None, has_default=False,
                 default=MISSING, default_factory=None, frozen=False):
        attrs = dict(_exact_leaf_type=exact, _checked_leaf_type=checked, symbolic=symbolic,
                     has_default=has_default, default=default, default_factory=default_factory,
                     frozen=frozen)
        for name, value in attrs.items():
            # a subclass may define any of them as a property
            if value is not _ABSENT and not hasattr(type(self), name):
                setattr(self, name, value)
        self.paths = []

    def _validate(self, path, value):
        self.paths.append(path)
        if value == -1:
            raise ValueError(f"bad {value} (path={path})")

    def apply(self, value, **kwargs):
        return value

    def extend(self, base):
        return self

    def _materialize_strict(self):
        pass


_ABSENT = object()


# --- spec probes ---------------------------------------------------------------

class IntSub(int):
    pass


@pytest.mark.parametrize("value, scalar", [
    (None, True), (b"", True), (0, True), (1.5, True), ("", True), (True, True),
    (IntSub(1), False), ([], False), ((), False), (bytearray(), False), (C(), False),
])
def test_is_scalar_value(value, scalar):
    assert fp.is_scalar_value(value) is scalar


@pytest.mark.parametrize("make, exact, checked", [
    (lambda: Int(), int, None),
    (lambda: Int(min_value=0), None, int),
    (lambda: Float(max_value=1.0), None, float),
    (lambda: Float(), float, None),
    (lambda: Str(), str, None),
    (lambda: Str(regex="a+"), None, str),
    (lambda: Bool(), bool, None),
    (lambda: Enum(["a", "b"]), None, str),
    (lambda: Any(), object, None),
    (lambda: Object(C), None, None),
    (lambda: n.Type(int), None, None),
    (lambda: Int().freeze(3), None, None),
    (lambda: Int(min_value=0).freeze(3), None, None),
    (lambda: transformed(Int()), None, None),
    (lambda: transformed(Str(regex="a")), None, None),
    (lambda: transformed(Any()), None, None),
])
def test_leaf_probes_over_native_specs(make, exact, checked):
    spec = make()
    assert fp.spec_exact_leaf_type(spec) is exact
    assert fp.checked_leaf_type(spec) is checked
    assert fp.proven_scalar_leaf(spec) is (exact in (int, str, float, bool, bytes, NONE_T))


@pytest.mark.parametrize("make, cls", [
    (lambda: Object(C), C),
    (lambda: Object(C).freeze(C()), None),
    (lambda: transformed(Object(C)), None),
    (lambda: Int(), None),
    (lambda: PySpec(exact=C), None),
])
def test_object_candidate(make, cls):
    spec = make()
    assert fp.is_object_candidate(spec) is cls
    assert fp.is_container_candidate(spec) is False


class Info:
    def __init__(self, eligible, value_type):
        self.is_eligible = eligible
        self.value_type = value_type


class Foreign:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize("spec, exact, checked", [
    (Foreign(_exact_leaf_type=int), int, None),
    (Foreign(_exact_leaf_type=None, fast_apply_info=Info(True, str)), None, None),
    (Foreign(fast_apply_info=Info(True, str)), str, None),
    (Foreign(fast_apply_info=Info(0, str)), None, None),
    (Foreign(fast_apply_info=Info(True, None)), None, None),
    (Foreign(_exact_leaf_type=bytes, _checked_leaf_type=int), bytes, int),
    (Foreign(_exact_leaf_type=None, _checked_leaf_type=None), None, None),
])
def test_leaf_probes_read_other_specs_by_name(spec, exact, checked):
    assert fp.spec_exact_leaf_type(spec) is exact
    assert fp.checked_leaf_type(spec) is checked


@pytest.mark.parametrize("spec, exc", [
    (Foreign(), AttributeError),                          # neither attribute
    (Foreign(fast_apply_info=Foreign()), AttributeError),  # no is_eligible
    (Foreign(fast_apply_info=Info([1], str), _x=0), None),
])
def test_foreign_leaf_probe_errors_pass_on(spec, exc):
    if exc is None:
        assert fp.spec_exact_leaf_type(spec) is str
    else:
        with pytest.raises(exc):
            fp.spec_exact_leaf_type(spec)


def test_checked_leaf_probe_passes_errors_on():
    class Boom:
        @property
        def _checked_leaf_type(self):
            raise LookupError("boom")
    with pytest.raises(LookupError, match="boom"):
        fp.checked_leaf_type(Boom())


def test_scalar_identity_transform_is_presence_only():
    def f(v):
        return v
    assert fp.is_scalar_identity_transform(f) is False
    f._vorn_scalar_identity = False
    assert fp.is_scalar_identity_transform(f) is True

    class Boom:
        def __getattr__(self, name):
            raise KeyError(name)
    with pytest.raises(KeyError):
        fp.is_scalar_identity_transform(Boom())


@pytest.mark.parametrize("cls, value, allow_partial, accepted", [
    (C, C(), False, True),
    (C, D(), False, False),
    (D, C(), False, False),
    (Partial, Partial(False), False, True),
    (Partial, Partial(True), False, False),
    (Partial, Partial(True), True, True),
])
def test_object_accept(cls, value, allow_partial, accepted):
    assert fp.object_accept(cls, value, allow_partial) is (value if accepted else None)


def test_object_accept_passes_the_partiality_error_on():
    class Bad(Partial):
        @property
        def sym_partial(self):
            raise ArithmeticError("unreadable")
    with pytest.raises(ArithmeticError, match="unreadable"):
        fp.object_accept(Bad, Bad.__new__(Bad), False)


def test_fill_info_of_leaf_and_foreign_specs():
    assert fp.container_fill_info(Int()) == ("none", False)
    assert fp.container_fill_info(PySpec()) == ("none", False)


@needs_containers
@pytest.mark.parametrize("make, info", [
    (lambda: n.List(Int()), ("list_or_dict", True)),
    (lambda: n.List(Int(min_value=0)), ("list_or_dict", False)),
    (lambda: n.List(Any()), ("list_or_dict", False)),
    (lambda: n.Tuple([Int(), Str()]), ("tuple", True)),
    (lambda: n.Tuple([Int(), Object(C)]), ("tuple", False)),
    (lambda: n.Dict(), ("list_or_dict", False)),
])
def test_fill_info_of_containers(make, info):
    spec = make()
    assert fp.container_fill_info(spec) == info
    assert fp.is_container_candidate(spec) is True
    assert fp.is_container_candidate(transformed(make())) is False


# --- classification --------------------------------------------------------------

def classes(f):
    return {"exact": set(f["exact"]), "checked": [c for c, _ in f["checked"]],
            "subclass": f["subclass"]}


@pytest.mark.parametrize("make, exact, checked, subclass, flags", [
    (lambda: Int(), {int}, [], [], {}),
    (lambda: Int(min_value=0), set(), [int], [], {}),
    (lambda: Int(is_noneable=True), {int, NONE_T}, [], [], {}),
    (lambda: Int(min_value=0, is_noneable=True), {NONE_T}, [int], [], {}),
    (lambda: Float(), {float}, [], [], {"widen_to_float": True}),
    (lambda: Float(strict=True), {float}, [], [], {}),
    (lambda: Float(strict=False), {float}, [], [], {"widen_to_float": True}),
    (lambda: Float(min_value=0.0), set(), [float], [], {"widen_to_float": True}),
    (lambda: Str(regex="x"), set(), [str], [], {}),
    (lambda: Enum([1, 2]), set(), [int], [], {}),
    (lambda: Bool(), {bool}, [], [], {}),
    (lambda: Any(), FAST_SCALARS | {object}, [], [], {}),
    (lambda: Object(C), set(), [], [C], {}),
    (lambda: Object(C).freeze(C()), set(), [], [], {"custom_apply": True, "frozen": True,
                                                    "has_default": True}),
    (lambda: transformed(Object(C)), set(), [], [], {"custom_apply": True}),
    (lambda: transformed(Int()), set(), [], [], {"custom_apply": True}),
    # a transformed or frozen Float has its own answer for an int: no widening
    (lambda: transformed(Float()), set(), [], [], {"custom_apply": True}),
    (lambda: Float().freeze(2.5), set(), [], [], {"custom_apply": True, "frozen": True,
                                                  "has_default": True}),
    (lambda: n.Type(int), set(), [], [], {"custom_apply": True}),
    (lambda: Int().freeze(1), set(), [], [], {"custom_apply": True, "frozen": True,
                                              "has_default": True}),
    (lambda: Int(default=4), {int}, [], [], {"has_default": True}),
])
def test_classification_table(make, exact, checked, subclass, flags):
    f = facts(make())
    assert classes(f) == {"exact": exact, "checked": checked, "subclass": subclass}
    expected = dict(validation=True, accept_any=False, widen_to_float=False, wrap=False,
                    custom_apply=False, default_missing=False, has_default=False, frozen=False,
                    scalar_elements=False)
    expected.update(flags)
    assert {k: f[k] for k in expected} == expected
    assert f["key"] == "k"


def test_checked_pairs_carry_the_spec_itself():
    spec = Int(min_value=0)
    assert facts(spec)["checked"] == [(int, spec)]


@pytest.mark.parametrize("field_kw", [dict(enable_validation=False),
                                      dict(enable_init=False)])
def test_a_field_that_does_not_validate_accepts_anything(field_kw):
    f = facts(Int(min_value=0), **field_kw)
    assert f["accept_any"] is True and f["validation"] is False
    assert f["exact"] == f["checked"] == f["subclass"] == []
    assert not (f["wrap"] or f["custom_apply"] or f["widen_to_float"])


def test_enable_validation_wins_over_enable_init():
    assert facts(Int(), enable_init=False, enable_validation=True)["accept_any"] is False


@pytest.mark.parametrize("make", [lambda: Int(), lambda: Any(), lambda: Float()])
def test_a_validator_takes_every_tier_away(make):
    f = facts(make(), validator=lambda v: None)
    assert f["custom_apply"] is True and f["validation"] is True
    assert f["exact"] == f["checked"] == f["subclass"] == []
    assert not (f["accept_any"] or f["widen_to_float"] or f["wrap"])


@pytest.mark.parametrize("spec, has_default, missing", [
    (PySpec(has_default=False, default=[MISSING]), False, False),
    (PySpec(has_default=True, default=1), True, False),
    (PySpec(has_default=True, default=[MISSING], default_factory=list), True, False),
    (PySpec(has_default=True, default=[MISSING], symbolic=False), False, True),
    (PySpec(has_default=True, default=[MISSING], symbolic=True), True, True),
    (PySpec(has_default=True, default=[MISSING], symbolic=None), True, True),
    (PySpec(has_default=True, default={"a": (MISSING,)}, symbolic=_ABSENT), True, True),
    (PySpec(has_default=True, default=[MISSING], symbolic=0), True, True),
])
def test_defaults_and_the_missing_value(spec, has_default, missing):
    f = facts(spec)
    assert (f["has_default"], f["default_missing"]) == (has_default, missing)


@pytest.mark.parametrize("symbolic, expected", [
    (True, True), (False, False), (None, None), (1, None), ("yes", None), (_ABSENT, None),
])
def test_symbolic_is_a_real_bool_or_unset(symbolic, expected):
    assert facts(PySpec(symbolic=symbolic))["symbolic"] is expected


def test_an_unreadable_symbolic_counts_as_unset_but_interrupts_pass():
    class Raising(PySpec):
        error = LookupError

        @property
        def symbolic(self):
            raise self.error("no")
    assert facts(Raising())["symbolic"] is None
    spec = Raising()
    spec.error = KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        facts(spec)


@pytest.mark.parametrize("attr", ["has_default", "frozen"])
def test_errors_of_the_spec_reads_pass_on(attr):
    class Raising(PySpec):
        pass
    setattr(Raising, attr, property(lambda self: 1 / 0))
    with pytest.raises(ZeroDivisionError):
        facts(Raising())


def test_build_field_meta_reads_any_field_object_by_name():
    class HostField:
        enable_validation = True
        default_value = MISSING
        validator = None
    spec = Int(min_value=1)
    f = fp.build_field_meta(None, HostField(), spec).facts()
    assert f["key"] is None and f["checked"] == [(int, spec)]
    HostField.enable_validation = 0
    assert fp.build_field_meta("t", HostField(), spec).facts()["accept_any"] is True


def test_foreign_spec_candidates_are_classified_through_their_attributes():
    f = facts(PySpec(exact=bytes, checked=int))
    assert classes(f) == {"exact": {bytes}, "checked": [int], "subclass": []}
    assert facts(PySpec())["custom_apply"] is True


def test_candidate_specs_of_a_plain_spec():
    spec = Int()
    assert fp.candidate_specs(spec) == [spec]
    assert fp.candidate_specs(3) == [3]


@needs_containers
class TestContainerClassification:
    def test_union_candidates(self):
        a, b = Int(), Str()
        u = n.Union([a, b])
        assert fp.candidate_specs(u) == [a, b]

    @pytest.mark.parametrize("make, exact, checked, flags", [
        (lambda: n.Union([Int(), Float()]), {int, float}, [], {}),
        (lambda: n.Union([Int(min_value=0), Float()]), {float}, [int], {}),
        (lambda: n.Union([Float(), Int(min_value=0)]), {float}, [int], {}),
        # a union leaves an int to its own coercion: no widening
        (lambda: n.Union([Str(), Float()]), {str, float}, [], {}),
        (lambda: n.Union([Float(), Enum([10, "a"])]), {float}, [], {"custom_apply": True}),
        (lambda: n.Union([Float(min_value=0.0), Str()]), {str}, [float], {}),
        (lambda: n.Union([Any(), Int(min_value=0)]),
         FAST_SCALARS - {int, bool} | {object}, [int], {}),
        (lambda: n.Union([Str(), n.Type(int)]), {str}, [], {"custom_apply": True}),
        (lambda: n.Union([Int(), n.List(Int())]), {int}, [], {"wrap": True}),
        (lambda: n.Union([Any(), n.Tuple([Int()])]),
         FAST_SCALARS - {tuple} | {object}, [], {"wrap": True}),
        (lambda: n.List(Int()), set(), [], {"wrap": True, "scalar_elements": True}),
        (lambda: n.List(Int(min_value=0)), set(), [], {"wrap": True}),
        (lambda: n.Callable(), set(), [], {"custom_apply": True}),
    ])
    def test_table(self, make, exact, checked, flags):
        f = facts(make())
        assert (set(f["exact"]), [c for c, _ in f["checked"]]) == (exact, checked)
        for k in ("widen_to_float", "wrap", "custom_apply", "scalar_elements"):
            assert f[k] is flags.get(k, False), k

    def test_a_transformed_union_takes_no_tier(self):
        u = n.Union([Int(), Str()])
        u.set_transform(lambda v: v)
        f = facts(u)
        assert f["custom_apply"] is True and f["exact"] == []


# --- the classification cache -------------------------------------------------------

def test_the_record_is_cached_until_a_writer_runs():
    f = Field("k", Int())
    first = fp.field_meta(f)
    assert fp.field_meta(f).record_id() == first.record_id()
    f.set_validator(lambda v: None)
    second = fp.field_meta(f)
    assert second.record_id() != first.record_id()
    assert second.facts()["custom_apply"] is True
    assert first.facts()["exact"] == [int]   # an older holder keeps its facts


def _key(f):
    f._key = n.ConstStrKey("other")


def _value(f):
    f._value = Int(min_value=0)


WRITERS = {
    "set_validator": lambda f: f.set_validator(lambda v: None),
    "_validator": lambda f: setattr(f, "_validator", None),
    "_key": _key,
    "_value": _value,
    "_assign": lambda f: setattr(f, "_assign", "x"),
    "_enable_init": lambda f: setattr(f, "_enable_init", False),
    "_enable_validation": lambda f: setattr(f, "_enable_validation", False),
    "_own_value_spec": lambda f: f._own_value_spec(),
    "_materialize_strict": lambda f: f._materialize_strict(),
    "extend": lambda f: f.extend(Field("k", PySpec())),
}
BYSTANDERS = {
    "set_description": lambda f: f.set_description("d"),
    "set_alias": lambda f: f.set_alias("wire"),
    "set_origin": lambda f: f.set_origin(C),
    "_description": lambda f: setattr(f, "_description", "d"),
    "_origin": lambda f: setattr(f, "_origin", C),
    "_metadata": lambda f: setattr(f, "_metadata", {"m": 1}),
    "_alias": lambda f: setattr(f, "_alias", "w"),
    "_enable_repr": lambda f: setattr(f, "_enable_repr", False),
    "_enable_compare": lambda f: setattr(f, "_enable_compare", False),
    "_enable_hash": lambda f: setattr(f, "_enable_hash", False),
    "_enable_clone": lambda f: setattr(f, "_enable_clone", False),
}


def _spec_for(name):
    # extend needs a value spec that extends by name
    return PySpec(exact=int) if name == "extend" else Int()


@pytest.mark.parametrize("name", sorted(WRITERS))
def test_each_listed_writer_drops_the_record(name):
    f = Field("k", _spec_for(name))
    before = fp.field_meta(f)
    WRITERS[name](f)
    after = fp.field_meta(f)
    assert after.record_id() != before.record_id()
    assert fp.field_meta(f).record_id() == after.record_id()


@pytest.mark.parametrize("name", sorted(BYSTANDERS))
def test_other_setters_keep_the_record(name):
    f = Field("k", Int())
    before = fp.field_meta(f)
    BYSTANDERS[name](f)
    assert fp.field_meta(f).record_id() == before.record_id()


@pytest.mark.parametrize("name, check", [
    ("_key", lambda m: m["key"] == "other"),
    ("_value", lambda m: [c for c, _ in m["checked"]] == [int] and m["exact"] == []),
    ("_enable_validation", lambda m: m["accept_any"] is True),
    ("_enable_init", lambda m: m["accept_any"] is True),
    ("set_validator", lambda m: m["custom_apply"] is True),
])
def test_the_rebuilt_record_shows_the_change(name, check):
    f = Field("k", Int())
    fp.field_meta(f)
    WRITERS[name](f)
    assert check(fp.field_meta(f).facts())


def test_recomputing_a_schemas_caches_drops_the_records_of_its_fields():
    f, g = Field("a", Int()), Field("b", Str())
    schema = n.Schema([f, g])
    before = [fp.field_meta(x) for x in (f, g)]  # held, so no address is reused
    schema._recompute_caches()
    after = [fp.field_meta(x) for x in (f, g)]
    assert all(a.record_id() != b.record_id() for a, b in zip(before, after))


def test_changes_inside_the_spec_are_not_seen_until_the_field_owns_a_copy():
    spec = Int()
    f = Field("k", spec)
    old = fp.field_meta(f)
    spec.set_transform(lambda v: v)
    assert fp.field_meta(f).record_id() == old.record_id()
    f._own_value_spec()
    assert fp.field_meta(f).facts()["custom_apply"] is True


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copies_start_with_an_empty_cache(copier):
    f = Field("k", Int())
    mine = fp.field_meta(f)
    other = copier(f)
    assert fp.field_meta(other).record_id() != mine.record_id()
    assert fp.field_meta(f).record_id() == mine.record_id()


def test_a_failed_build_leaves_the_cache_empty():
    class Flaky(PySpec):
        fail = True

        @property
        def frozen(self):
            if Flaky.fail:
                raise OSError("not yet")
            return False
    f = Field("k", Flaky(exact=int))
    with pytest.raises(OSError):
        fp.field_meta(f)
    Flaky.fail = False
    assert fp.field_meta(f).facts()["exact"] == [int]


def test_a_build_that_reenters_itself_stores_the_last_record():
    seen = []

    class Reentrant(PySpec):
        @property
        def frozen(self):
            if not seen:
                seen.append(None)
                seen[0] = fp.field_meta(f).record_id()
            return False
    f = Field("k", Reentrant(exact=int))
    try:
        outer = fp.field_meta(f)
        assert seen and seen[0] != outer.record_id()
        assert fp.field_meta(f).record_id() == outer.record_id()
    finally:
        f = None  # fields are not collected: break the cycle through the closure


def test_the_key_text_is_read_through_the_key_spec():
    f = Field(n.StrKey(), Int())
    assert fp.field_meta(f).facts()["key"] is None


# --- funnel ----------------------------------------------------------------------

def meta(spec, **field_kw):
    return fp.field_meta(make_field(spec, **field_kw))


BIG = 10 ** 400


@pytest.mark.parametrize("make, value, leaf, full", [
    (lambda: Int(), 3, ("verbatim", 3), ("verbatim", 3)),
    (lambda: Int(), True, ("deferred", None), ("deferred", None)),
    (lambda: Int(), 3.0, ("deferred", None), ("deferred", None)),
    (lambda: Int(), None, ("deferred", None), ("deferred", None)),
    (lambda: Int(is_noneable=True), None, ("verbatim", None), ("verbatim", None)),
    (lambda: Float(), 2, ("produced", 2.0), ("produced", 2.0)),
    (lambda: Float(), 2.5, ("verbatim", 2.5), ("verbatim", 2.5)),
    (lambda: Float(), True, ("deferred", None), ("deferred", None)),
    (lambda: Float(strict=True), 2, ("deferred", None), ("deferred", None)),
    (lambda: Float(min_value=0.0), 2, ("produced", 2.0), ("produced", 2.0)),
    (lambda: Float(min_value=0.0), 2.5, ("deferred", None), ("verbatim", 2.5)),
    (lambda: Int(min_value=0), 5, ("deferred", None), ("verbatim", 5)),
    (lambda: Int(min_value=0), "5", ("deferred", None), ("deferred", None)),
    (lambda: Str(regex="a+"), "aa", ("deferred", None), ("verbatim", "aa")),
    (lambda: Enum(["a", "b"]), "b", ("deferred", None), ("verbatim", "b")),
    (lambda: Object(C), C, None, None),
    (lambda: Any(), [1], ("deferred", None), ("deferred", None)),
    (lambda: transformed(Int()), 3, ("deferred", None), ("deferred", None)),
])
def test_funnel_table(make, value, leaf, full):
    m = meta(make())
    if value is C:
        value = C()
        leaf, full = ("deferred", None), ("verbatim", value)
    assert m.leaf(value) == leaf
    assert m.accept(value, "k") == full


@pytest.mark.parametrize("value", [[1, 2], C(), object(), {"a": 1}, MISSING, 1.5])
def test_accept_any_takes_everything_verbatim(value):
    m = meta(Int(), enable_validation=False)
    assert m.leaf(value) == ("verbatim", value)
    assert m.accept(value, "k") == ("verbatim", value)


def test_a_huge_int_fails_the_widening():
    with pytest.raises(OverflowError):
        meta(Float()).leaf(BIG)
    with pytest.raises(OverflowError):
        meta(Float()).accept(BIG, "k")


@pytest.mark.parametrize("make, value, message", [
    (lambda: Int(min_value=0), -1, "Value -1 is out of range (min=0, max=None). (path=a.k)"),
    (lambda: Float(min_value=0.0), -1,
     "Value -1.0 is out of range (min=0.0, max=None). (path=a.k)"),
])
def test_the_checked_tier_raises_the_spec_error_on_the_child_path(make, value, message):
    spec = make()
    with pytest.raises(ValueError) as e:
        meta(spec).accept(value, "k", root_path=KP.parse("a"))
    assert str(e.value) == message
    with pytest.raises(ValueError) as e2:
        Field("k", spec).apply(value, root_path=n.KeyPath.parse("a.k"))
    assert str(e2.value) == message


@pytest.mark.parametrize("kw, path", [
    ({}, "k"),
    ({"root_path": "a.b"}, "a.b.k"),
    ({"root_path": "a", "omit_paths": True}, None),
    ({"omit_paths": True}, None),
    ({"root_path": "a.b", "path_is_child": True}, "a.b"),
    ({"path_is_child": True}, None),
    ({"root_path": "a", "omit_paths": True, "path_is_child": True}, None),
])
def test_the_path_given_to_validate(kw, path):
    spec = PySpec(checked=int)
    m = fp.build_field_meta("k", Field("k", Int()), spec)
    kw = dict(kw)
    if "root_path" in kw:
        kw["root_path"] = KP.parse(kw["root_path"])
    assert m.accept(7, "k", **kw) == ("verbatim", 7)
    got = spec.paths[-1]
    assert (None if got is None else str(got)) == path
    assert fp.check_path("k", kw.get("root_path"), kw.get("omit_paths", False),
                         kw.get("path_is_child", False)) == got


def test_a_produced_float_is_checked_by_the_float_pair():
    spec = PySpec(checked=float)
    m = fp.build_field_meta("k", Field("k", Float()), spec)
    # a foreign spec is not a Float: no widening, so the int is left alone
    assert m.accept(2, "k") == ("deferred", None)
    fspec = Float(max_value=1.0)
    with pytest.raises(ValueError, match=r"Value 2.0 is out of range"):
        meta(fspec).accept(2, "k")


@pytest.mark.parametrize("value, allow_partial, tag", [
    (C(), False, "verbatim"),
    (D(), False, "deferred"),
    (Partial(True), False, "deferred"),
    (Partial(True), True, "verbatim"),
    (Partial(False), False, "verbatim"),
])
def test_the_object_tier(value, allow_partial, tag):
    cls = C if isinstance(value, C) else Partial
    got = meta(Object(cls)).accept(value, "k", allow_partial=allow_partial)
    assert got == ((tag, value) if tag == "verbatim" else ("deferred", None))


@pytest.mark.parametrize("make, tag", [
    (lambda: Object(Custom), "verbatim"),   # its exact instance passes before its hook
    (lambda: Any(), "deferred"),            # the hook runs
    (lambda: Int(), "deferred"),
    (lambda: transformed(Object(Custom)), "deferred"),
])
def test_custom_typed_values(make, tag):
    spec = make()
    value = Custom()
    got = meta(spec).accept(value, "k")
    assert got[0] == tag
    if tag == "verbatim":
        assert Field("k", spec).apply(value) is value


@needs_containers
def test_a_union_leaves_custom_typed_values_to_its_own_hook():
    spec = n.Union([Object(Custom), Int()])
    value = Custom()
    assert meta(spec).accept(value, "k") == ("deferred", None)
    assert Field("k", spec).apply(value) == Custom(1)
    assert meta(n.Union([Object(C), Int()])).accept(C(), "k")[0] == "verbatim"


def test_the_wrap_tier_only_runs_for_native_container_specs():
    m = meta(Int())
    assert m.accept([1, 2], "k") == ("deferred", None)


@needs_containers
class TestWrapTier:
    def test_a_list_of_plain_ints(self):
        m = meta(n.List(Int()))
        value = [1, 2]
        got = m.accept(value, "k")
        assert got[0] == "wrap" and got[1] is value
        assert m.accept([1, "x"], "k") == ("deferred", None)
        assert m.accept((1, 2), "k") == ("deferred", None)

    @pytest.mark.parametrize("make, value, wraps", [
        (lambda: n.Tuple([Int(), Str()]), (1, "a"), True),
        (lambda: n.Tuple(Int()), (1, True), False),
        (lambda: n.Dict(Int()), {"a": 1}, True),
        (lambda: n.Dict(Int()), {"a": "x"}, False),
        (lambda: n.Dict(), {1: object()}, True),
        # the funnel passes its flag off: Any elements must be scalars
        (lambda: n.List(Any()), [1, "a", None], True),
        (lambda: n.List(Any()), [1, {}], False),
        # the tier runs on the field's own spec: a union of containers is deferred
        (lambda: n.Union([Int(), n.List(Int())]), [1], False),
    ])
    def test_containers_the_tier_takes(self, make, value, wraps):
        got = meta(make()).accept(value, "k")
        assert got == (("wrap", value) if wraps else ("deferred", None))
        if wraps:
            assert got[1] is value


# --- the funnel is a shortcut of Field.apply --------------------------------------

def _spec_table():
    table = [
        lambda: Int(), lambda: Int(min_value=0), lambda: Int(max_value=10, is_noneable=True),
        lambda: Float(), lambda: Float(strict=True), lambda: Float(min_value=0.0),
        lambda: Float(max_value=1e300), lambda: Str(), lambda: Str(regex="a+"),
        lambda: Bool(), lambda: Enum([1, 2, "x"]), lambda: Any(), lambda: Object(C),
        lambda: Int().freeze(2), lambda: transformed(Int()), lambda: transformed(Any()),
        lambda: Int(default=1), lambda: Str(is_noneable=True), lambda: Object(Custom),
        lambda: Object(Partial), lambda: transformed(Float()), lambda: Float().freeze(2.5),
        lambda: Float(max_value=1.0, is_noneable=True),
    ]
    if _available("List", Int()):
        table += [
            lambda: n.Union([Int(), Float()]), lambda: n.Union([Int(min_value=0), Float()]),
            lambda: n.Union([Float(min_value=0.0), Int()]), lambda: n.Union([Any(), Int(min_value=0)]),
            lambda: n.Union([Str(regex="a"), Int(), n.List(Int())]), lambda: n.List(Int()),
            lambda: n.List(Float()), lambda: n.Tuple([Int(), Str()]), lambda: n.Dict(),
            lambda: n.Union([Object(C), Int(min_value=3)]),
            lambda: n.Union([Object(Custom), Str()]),
            lambda: n.Union([Float(), Enum([10, "a"])]), lambda: n.Union([Float(max_value=-1.0), Str()]),
            lambda: n.Union([Enum([b"a", "a"]), Float()]), lambda: n.Union([Str(), Float()]),
            lambda: n.Union([Float(min_value=0.0), Bool()], is_noneable=True),
        ]
    return table


SPECS = _spec_table()
VALUES = st.one_of(
    st.integers(min_value=-3, max_value=12), st.integers(), st.just(BIG), st.booleans(),
    st.floats(allow_nan=False), st.sampled_from(["", "a", "aa", "b", "x", "5"]), st.none(),
    st.binary(max_size=2), st.lists(st.integers(-2, 3), max_size=3),
    st.lists(st.one_of(st.integers(), st.text(max_size=1)), max_size=3),
    st.tuples(st.integers(), st.text(max_size=2)), st.builds(C), st.builds(D),
    st.builds(Custom), st.builds(Partial, st.booleans()),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2), st.just(MISSING),
)


def _outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the outcome is the error itself
        return ("error", type(e), str(e))


@settings(max_examples=1500, deadline=None)
@given(index=st.integers(0, len(SPECS) - 1), value=VALUES, partial=st.booleans())
def test_the_funnel_never_answers_differently_from_apply(index, value, partial):
    spec = SPECS[index]()
    field = Field("k", spec)
    m = fp.field_meta(field)
    got = _outcome(lambda: m.accept(value, "k", root_path=KP.parse("r"), allow_partial=partial))
    if got[0] == "ok" and got[1][0] == "deferred":
        return
    applied = _outcome(lambda: field.apply(value, allow_partial=partial,
                                           root_path=n.KeyPath.parse("r.k")))
    if got[0] == "error":
        assert applied == got
        return
    tag, produced = got[1]
    assert applied[0] == "ok", applied
    result = applied[1]
    if tag == "verbatim":
        assert result is value
    else:
        assert type(result) is type(produced) and result == produced


# --- holds -----------------------------------------------------------------------

def _raises_conflict(fn):
    with pytest.raises(BaseException) as e:
        fn()
    assert type(e.value) is INTERNAL, repr(e.value)
    assert str(e.value).startswith("Already mutably borrowed")


@pytest.mark.parametrize("probe", [
    fp.spec_exact_leaf_type, fp.checked_leaf_type, fp.is_object_candidate,
    fp.is_container_candidate, fp.proven_scalar_leaf, fp.container_fill_info,
])
def test_a_spec_held_exclusively_is_an_internal_error_for_the_probes(probe):
    spec = Int()
    fp.while_held_exclusive(spec, lambda: _raises_conflict(lambda: probe(spec)))
    assert probe(spec) in (int, None, False, True, ("none", False))


def test_a_field_held_exclusively_is_an_internal_error_for_its_record():
    f = Field("k", Int())
    fp.while_held_exclusive(f, lambda: _raises_conflict(lambda: fp.field_meta(f)))
    fp.field_meta(f)
    fp.while_held_exclusive(f, lambda: _raises_conflict(lambda: fp.field_meta(f)))


def test_the_classification_meets_a_held_value_spec():
    # the first read by name is the spec's own property, which refuses its receiver
    spec = Int()

    def build():
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            facts(spec)
    fp.while_held_exclusive(spec, build)


@needs_containers
def test_the_wrap_tier_meets_a_held_value_spec():
    spec = n.List(Int())
    m = meta(spec)
    fp.while_held_exclusive(spec, lambda: _raises_conflict(lambda: m.accept([1], "k")))
    # the leaf tier does not touch the spec
    fp.while_held_exclusive(spec, lambda: m.leaf([1]))


# --- failing native allocations ---------------------------------------------------

def test_a_failed_native_allocation_is_a_memory_error(subpython):
    out = subpython("""
        import sys
        sys.path.insert(0, 'tests')
        import _vorn_funnel_probe as fp
        from vorn import typing_bridge
        from vorn_core._native import Any, Field, Int, Union, Str
        typing_bridge.install()
        fp._install_typing_bridge(**typing_bridge.HANDLES)
        if not fp.native_alloc_fails():
            print("UNSUPPORTED")
            raise SystemExit(0)
        for spec in (Int(), Any(), Union([Int(min_value=0), Str()])):
            f = Field("k", spec)
            try:
                fp.fail_native_alloc(fp.field_meta, f)
            except MemoryError:
                print("OK")
            print(sorted(t.__name__ for t in fp.field_meta(f).facts()["exact"])[:2])
    """).split("\n")
    if out[0] == "UNSUPPORTED":
        pytest.skip("the sanitizer runtime owns operator new")
    assert out[:-1] == ["OK", "['int']", "OK", "['NoneType', 'bool']", "OK", "['str']"]
