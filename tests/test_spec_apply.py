"""Applying the leaf value specs: the pipeline's order and messages, the
type check and coercion, defaults, frozen and noneable specs, the entries
`apply`, `_apply`, `_validate` and `__call__`, and hold conflicts met
through a transform that re-enters its own spec."""
import copy

import pytest

from spec_host import MISSING, MUTATION_CONFLICT, KeyPath, MissingValue, raises_internal
from vorn import typing_bridge
from vorn_core import _native as n

KP = KeyPath.parse


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


# --- the pipeline's early steps ---------------------------------------------------

@pytest.mark.parametrize("spec, value, root, text", [
    (n.Int(), MISSING, None, "Required value is not specified. (Path='', ValueSpec=Int())"),
    (n.Int(), MISSING, "a[0]", "Required value is not specified. (Path='a[0]', ValueSpec=Int())"),
    (n.Str(), None, "x", "Value cannot be None. (Path='x', ValueSpec=Str())"),
    (n.Int(default=1, frozen=True), 2, "a.b",
     "Frozen field is not assignable. (Path='a.b', ValueSpec=Int(default=1, frozen=True), AssignedValue=2)"),
])
def test_early_refusals_quote_the_path_and_the_spec(spec, value, root, text):
    root_path = KP(root) if root else None
    assert error_of(lambda: spec.apply(value, root_path=root_path)) == (ValueError, text)


def test_missing_value_with_partial_values_allowed_is_a_fresh_one():
    out = n.Int().apply(MISSING, allow_partial=True)
    assert isinstance(out, MissingValue) and out is not MISSING


def test_none_on_a_noneable_spec():
    assert n.Int(is_noneable=True).apply(None) is None
    assert n.Any().apply(None) is None


@pytest.mark.parametrize("spec, value, exc, text", [
    # A frozen spec refuses before the type is looked at.
    (n.Int(default=0, max_value=0, frozen=True), "x", ValueError, "Frozen field is not assignable."),
    # The type check comes before the value checks.
    (n.Int(max_value=0), "x", TypeError, "Expect <class 'int'> but encountered <class 'str'>: x. (path=)"),
    (n.Str(regex="^a"), 5, TypeError, "Expect <class 'str'> but encountered <class 'int'>: 5. (path=)"),
    # None is refused before the type check.
    (n.Int(max_value=0), None, ValueError, "Value cannot be None."),
])
def test_pipeline_order_on_inputs_breaking_two_rules(spec, value, exc, text):
    kind, message = error_of(lambda: spec.apply(value))
    assert kind is exc and message.startswith(text)


def test_frozen_spec_returns_its_default_and_never_transforms():
    calls = []
    default = 10**20
    s = n.Int(default=default, frozen=True)
    assert s.apply(10**20) is default and s.apply(MISSING) is default
    t = n.Any(default=1, frozen=True, transform=lambda v: calls.append(v) or v)
    calls.clear()
    assert t.apply(1) == 1 and calls == []


def test_frozen_placeholder_default_applies_values():
    s = n.Int()
    s.set_default(typing_bridge.FROZEN_PLACEHOLDER, use_default_apply=False)
    s.freeze()
    assert s.apply(5) == 5


# --- value checks -----------------------------------------------------------------

@pytest.mark.parametrize("spec, value, text", [
    (n.Str(regex="^a"), "ba", "String 'ba' does not match regular expression '^a'."),
    (n.Str(regex="a"), "ba", "String 'ba' does not match regular expression 'a'."),
    (n.Int(min_value=0, max_value=10), 11, "Value 11 is out of range (min=0, max=10)."),
    (n.Int(max_value=5), 6, "Value 6 is out of range (min=None, max=5)."),
    (n.Float(min_value=0.5), 0.25, "Value 0.25 is out of range (min=0.5, max=None)."),
    (n.Enum(["a", "b"]), "c", "Value 'c' is not in candidate list ['a', 'b']."),
    (n.Type(int), str, "<class 'str'> is not a subclass of <class 'int'>"),
])
@pytest.mark.parametrize("root", [None, "k", "a.b[2]"])
def test_value_check_messages_carry_the_path(spec, value, text, root):
    path = root or ""
    expected = (ValueError, f"{text} (path={path})")
    assert error_of(lambda: spec.apply(value, root_path=KP(root) if root else None)) == expected
    assert error_of(lambda: spec._validate(KP(root) if root else None, value)) == expected


@pytest.mark.parametrize("spec, value", [
    (n.Str(regex="^a"), "ab"), (n.Int(min_value=0, max_value=10), 0), (n.Int(min_value=0, max_value=10), 10),
    (n.Enum([1, 2]), 2), (n.Type(int), bool), (n.Float(max_value=1), 1),
])
def test_values_that_pass_the_checks(spec, value):
    assert spec.apply(value) == value
    assert spec._validate(None, value) is None


def test_unresolved_forward_reference_skips_type_and_subclass_checks():
    assert n.Object("NeverDefinedA").apply(3) == 3
    assert n.Type("NeverDefinedB").apply(int) is int


# --- transforms -------------------------------------------------------------------

class NeedsTwo(Exception):
    def __init__(self, a, b):
        super().__init__(a, b)


def raise_(exc):
    raise exc


@pytest.mark.parametrize("error, exc, text", [
    (lambda: ValueError("bad"), ValueError, "bad (path=a.b[0])"),
    (lambda: ZeroDivisionError("division by zero"), ZeroDivisionError, "division by zero (path=a.b[0])"),
    (lambda: KeyError("q"), KeyError, "\"'q' (path=a.b[0])\""),
])
def test_transform_errors_keep_their_type_and_gain_the_path(error, exc, text):
    s = n.Any(transform=lambda v: raise_(error()))
    kind, message = error_of(lambda: s.apply(1, root_path=KP("a.b[0]")))
    assert kind is exc and message == text


def test_transform_error_whose_type_needs_two_arguments():
    s = n.Any(transform=lambda v: raise_(NeedsTwo(1, 2)))
    kind, message = error_of(lambda: s.apply(1))
    assert kind is TypeError and "missing 1 required positional argument" in message


def test_transform_result_reenters_the_pipeline():
    s = n.Object(int, transform=lambda v: None)
    assert error_of(lambda: s.apply(1))[1].startswith("Value cannot be None.")
    calls = []
    t = n.Any(transform=lambda v: calls.append(v) or v * 2)
    assert t.apply(3) == 6 and calls == [3]
    assert t.apply(MISSING, allow_partial=True) is not MISSING and calls == [3]
    o = n.Object(float, transform=lambda v: v + 1)
    out = o.apply(1)
    assert out == 2.0 and type(out) is float


# --- type check and coercion ------------------------------------------------------

class Accepting:
    @classmethod
    def __vn_accept__(cls, value):
        if value == "accept":
            return cls()
        if value == "other":
            return "converted"
        return NotImplemented


@pytest.mark.parametrize("spec, value, expected", [
    (n.Float(), 3, 3.0),
    (n.Float(), True, 1.0),
    (n.Int(), True, True),
    (n.Any(), object, object),
])
def test_coercion_and_acceptance(spec, value, expected):
    out = spec.apply(value)
    assert out == expected and type(out) is type(expected)


@pytest.mark.parametrize("spec, value, text", [
    (n.Float(strict=True), 3, "Expect <class 'float'> but encountered <class 'int'>: 3. (path=)"),
    (n.Int(strict=True), True, "Expect <class 'int'> but encountered <class 'bool'>: True. (path=)"),
    (n.Str(), 1, "Expect <class 'str'> but encountered <class 'int'>: 1. (path=)"),
    (n.Bool(), 1, "Expect <class 'bool'> but encountered <class 'int'>: 1. (path=)"),
    (n.Object(Accepting), "no", "Expect <class 'test_spec_apply.Accepting'> but encountered <class 'str'>: no. (path=)"),
    (n.Object(Accepting, strict=True), "accept",
     "Expect <class 'test_spec_apply.Accepting'> but encountered <class 'str'>: accept. (path=)"),
])
def test_type_mismatches(spec, value, text):
    assert error_of(lambda: spec.apply(value)) == (TypeError, text)


def test_vn_accept_converts_and_strict_bool_rule_spares_exact_bool_specs():
    assert isinstance(n.Object(Accepting).apply("accept"), Accepting)
    assert n.Object(Accepting).apply("other") == "converted"
    assert n.Bool(strict=True).apply(True) is True


def test_float_coercion_overflow_propagates():
    with pytest.raises(OverflowError):
        n.Float().apply(10**400)


# --- custom_apply -----------------------------------------------------------------

class Custom:
    __vorn_custom_typing__ = True

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def custom_apply(self, path, value_spec, allow_partial, child_transform):
        self.seen.append((path, value_spec, allow_partial, child_transform))
        return self.answer


def test_custom_apply_can_end_or_continue_the_pipeline():
    calls = []
    s = n.Int(max_value=5)
    s_t = n.Any(transform=lambda v: calls.append(v) or v)
    c = Custom((False, "kept"))
    assert s.apply(c) == "kept"
    path, value_spec, allow_partial, child_transform = c.seen[0]
    assert isinstance(path, KeyPath) and str(path) == "" and value_spec is s
    assert allow_partial is False and child_transform is None
    assert s.apply(Custom((True, 3))) == 3
    assert error_of(lambda: s.apply(Custom((True, 9))))[1] == "Value 9 is out of range (min=None, max=5). (path=)"
    assert s_t.apply(Custom((True, 4))) == 4 and calls == [4]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        s.apply(Custom((1, 3)))


# --- defaults, factories, frozen and noneable ------------------------------------------

def test_defaults_and_factories():
    assert n.Int(default=3).default == 3
    assert n.Float(default=1).default == 1.0
    assert n.Str(default="a", regex="a").default == "a"
    with pytest.raises(ValueError, match="does not match"):
        n.Str(default="b", regex="a")
    s = n.Int(default_factory=lambda: 7)
    assert s.default is MISSING and s.has_default and s.materialize_default() == 7
    assert n.Int(is_noneable=True).default is MISSING


# --- __call__, _apply, _validate ------------------------------------------------------

@pytest.mark.parametrize("spec, args, kwargs, expected", [
    (n.Int(), (" 12",), {}, 12),
    (n.Int(), (), {}, 0),
    (n.Int(default=3), (), {}, 3),
    (n.Int(default_factory=lambda: 7), (), {}, 7),
    (n.Int(default=2, frozen=True), (5,), {}, 2),
    (n.Str(), ("a",), {"x": 1}, "a"),
    (n.Bool(), (1,), {}, True),
    (n.Float(), ("2.5",), {}, 2.5),
    (n.Enum(["a", "b"]), ("b",), {}, "b"),
    (n.Object(complex), (1, 2), {}, 1 + 2j),
    (n.Object(dict), (), {"a": 1}, {"a": 1}),
    (n.Type(int), (), {}, int),
])
def test_call_builds_a_value(spec, args, kwargs, expected):
    out = spec(*args, **kwargs)
    assert out == expected and type(out) is type(expected)


def test_call_applies_the_pipeline_and_refuses_any():
    with pytest.raises(ValueError, match="out of range"):
        n.Int(max_value=5)(9)
    with pytest.raises(ValueError, match="is not in candidate list"):
        n.Enum([1])(2)
    assert error_of(lambda: n.Any()()) == (TypeError, "Any() cannot be instantiated.")


def test_factory_result_of_call_is_applied():
    with pytest.raises(ValueError, match="out of range"):
        n.Int(max_value=5, default_factory=lambda: 9)()


def test_apply_kind_runs_only_the_per_kind_step():
    assert n.Int(max_value=0)._apply("x", False, None, None) == "x"
    assert n.Int()._apply(MISSING, False, None, None) is MISSING
    with pytest.raises(TypeError, match="missing 3 required positional arguments"):
        n.Int()._apply(1)


@pytest.mark.parametrize("call, text", [
    (lambda s: s.apply(1, allow_partial=1), "argument 'allow_partial': 'int' object is not an instance of 'bool'"),
    (lambda s: s.apply(1, inplace=None), "argument 'inplace': 'None' is not an instance of 'bool'"),
    (lambda s: s._apply(1, "yes", None, None), "argument 'allow_partial': 'str' object is not an instance of 'bool'"),
    (lambda s: s.apply(), "SpecBase.apply() missing 1 required positional argument: 'value'"),
    (lambda s: s._validate(1), "SpecBase._validate() missing 1 required positional argument: 'value'"),
])
def test_entry_argument_errors(call, text):
    assert error_of(lambda: call(n.Int())) == (TypeError, text)


def test_apply_with_none_options_and_a_str_root_path():
    assert n.Int().apply(1, child_transform=None, root_path=None) == 1
    assert error_of(lambda: n.Int().apply("x", root_path="p.q"))[1].endswith("(path=p.q)")


# --- hold conflicts ---------------------------------------------------------------

class Reentrant:
    """A rejected argument whose repr runs `probe` while its mutator holds the spec."""

    def __init__(self, probe):
        self.probe = probe
        self.error = None

    def __repr__(self):
        try:
            self.probe()
        except BaseException as e:  # the error is what the test looks at
            self.error = e
        return "R"


@pytest.mark.parametrize("probe, exc_name, text", [
    (lambda s: s.apply(1), "NativeInternalError", "Already mutably borrowed: HoldConflictError"),
    (lambda s: s(1), "NativeInternalError", "Already mutably borrowed: HoldConflictError"),
    (lambda s: s.set_default(1), "NativeInternalError", "Already mutably borrowed: HoldConflictError"),
    (lambda s: s.materialize_default(), "NativeInternalError", "Already mutably borrowed: HoldConflictError"),
    (lambda s: copy.deepcopy(s), "NativeInternalError", "Already mutably borrowed: HoldConflictError"),
    (lambda s: s.default, "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.min_value, "RuntimeError", "Already mutably borrowed"),
    (lambda s: s._validate(None, 1), "RuntimeError", "Already mutably borrowed"),
    (lambda s: repr(s), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.format(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: copy.copy(s), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.skip_user_transform, "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.set_strict(True), "RuntimeError", MUTATION_CONFLICT),
])
@pytest.mark.parametrize("mutator", ["set_transform", "set_default_factory"])
def test_entries_met_while_a_mutator_holds_the_spec(probe, exc_name, text, mutator):
    s = n.Int(min_value=0)
    r = Reentrant(lambda: probe(s))
    with pytest.raises(TypeError, match="Encountered: R."):
        getattr(s, mutator)(r)
    assert type(r.error).__name__ == exc_name and str(r.error) == text


@pytest.mark.parametrize("mutate", [
    lambda s: s.set_default(1, False), lambda s: s.set_default_factory(int), lambda s: s.set_transform(None),
    lambda s: s.set_strict(True), lambda s: s.noneable(), lambda s: s.freeze(1, False),
    lambda s: s._materialize_strict(),
])
def test_a_transform_mutating_its_own_spec_is_refused(mutate):
    holder = []
    s = n.Any(transform=lambda v: mutate(holder[0]))
    holder.append(s)
    # The transform's error gains the path suffix like any other.
    assert error_of(lambda: s.apply(1)) == (RuntimeError, MUTATION_CONFLICT + " (path=)")
    assert s.transform is not None and s.frozen is False
    holder.clear()  # specs are not collected: the transform's cycle is broken by hand


def test_annotate_from_a_transform_is_refused_and_reads_succeed():
    holder = []
    a = n.Any(transform=lambda v: holder[0].annotate(int))
    holder.append(a)
    assert error_of(lambda: a.apply(1, root_path=KP("x"))) == (RuntimeError, MUTATION_CONFLICT + " (path=x)")
    seen = []
    b = n.Any(transform=lambda v: seen.append((holder[1].materialize_default(), holder[1].default)) or v)
    holder.append(b)
    b.set_default(5, use_default_apply=False)
    assert b.apply(1) == 1 and seen[-1] == (5, 5)
    holder.clear()


def test_internal_error_is_not_an_exception():
    s = n.Int()
    r = Reentrant(lambda: s.apply(1))
    with pytest.raises(TypeError):
        s.set_transform(r)
    assert not isinstance(r.error, Exception)
    with raises_internal("Already mutably borrowed: HoldConflictError"):
        raise r.error
