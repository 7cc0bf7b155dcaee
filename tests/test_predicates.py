"""Native predicates, memo helpers and argument helpers, through the test-only probe module."""
import abc
import copy

import pytest

import _vorn_probe as probe


@pytest.mark.parametrize("value, containers, expected", [
    (None, False, True), (1, False, True), ("s", False, True), (1.5, False, True),
    (True, False, True), (b"b", False, True), ((1,), False, True), ({1}, False, True),
    (frozenset(), False, True), ({}, False, False), ({}, True, True), ([], True, True),
    (type("D", (dict,), {})(), True, False), (object(), True, False),
    (type("I", (int,), {})(1), False, False),
])
def test_is_any_fast_type(value, containers, expected):
    assert probe.is_any_fast_type(value, containers) is expected


def test_any_fast_scalar_types_order():
    assert probe.any_fast_scalar_types() == (
        int, str, float, bool, type(None), bytes, tuple, set, frozenset)


class Marked:
    __vorn_custom_typing__ = False
    __vorn_maybe_partial__ = None


class MarkedChild(Marked):
    pass


class Meta(type):
    __vorn_copy_if_default__ = 0


class ViaMeta(metaclass=Meta):
    pass


def test_marker_presence_on_type():
    assert probe.is_custom_typing(Marked()) and probe.is_maybe_partial(MarkedChild())
    assert not probe.is_copy_if_default(Marked())
    assert probe.is_copy_if_default(ViaMeta())
    inst = type("Plain", (), {})()
    inst.__vorn_custom_typing__ = True  # an instance attribute does not count
    assert not probe.is_custom_typing(inst)


def test_marker_lookup_error_other_than_attribute_error_propagates():
    class BadMeta(type):
        def __getattribute__(cls, name):
            if name == "__vorn_custom_typing__":
                raise RuntimeError("boom")
            return super().__getattribute__(name)

    class Bad(metaclass=BadMeta):
        pass
    with pytest.raises(RuntimeError, match="boom"):
        probe.is_custom_typing(Bad())


@pytest.mark.parametrize("t, expected", [
    (int, True), (Marked, True), ((), True), ((int, str), True), ((int, ViaMeta), False),
    (abc.ABC, False), (ViaMeta, False), (1, False), ("int", False),
])
def test_is_plain_value_type(t, expected):
    assert probe.is_plain_value_type(t) is expected


@pytest.mark.parametrize("t, expected", [
    (int, True), (float, True), (str, True), (bool, True), (bytes, False),
    (type("I", (int,), {}), False), (None, False),
])
def test_is_primitive_value_type(t, expected):
    assert probe.is_primitive_value_type(t) is expected


def test_message_on_path():
    assert probe.message_on_path("M", "P") == "M (path=P)"
    assert probe.message_on_path("M", "") == "M (path=)"


def test_py_repr():
    assert probe.py_repr("é") == "'é'"
    with pytest.raises(UnicodeEncodeError):
        probe.py_repr(type("R", (), {"__repr__": lambda s: "\ud800"})())


def test_read_sym_partial_probe_then_attribute(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        class O:
            sym_partial = 1
        print(p.read_sym_partial(O()))
        try:
            p.read_sym_partial(3)
        except AttributeError:
            print("AttributeError")
        p.install_int_probe()
        print(p.read_sym_partial(3), p.read_sym_partial(0), p.read_sym_partial(O()))
        """
    )
    assert out.splitlines() == ["True", "AttributeError", "True False True"]


def test_memo_helpers_follow_the_copy_protocol():
    obj, cp = object(), object()
    memo = {}
    assert probe.memo_hit(memo, obj) is None
    probe.memo_register(memo, obj, cp)
    assert memo[id(obj)] is cp and memo[id(memo)] == [obj]
    assert probe.memo_hit(memo, obj) is cp
    other = object()
    probe.memo_register(memo, other, 1)
    assert memo[id(memo)] == [obj, other]
    # A tuple is kept as one object, not spread into arguments.
    pair = (1, 2)
    probe.memo_register(memo, pair, 2)
    assert memo[id(memo)] == [obj, other, pair]
    # The helpers agree with the standard copy module's own bookkeeping.
    std = {}
    copy.deepcopy([1], std)
    assert isinstance(std[id(std)], list)


@pytest.mark.parametrize("memo", [None, [], 5])
def test_memo_helpers_ignore_non_dicts(memo):
    before = copy.copy(memo)
    assert probe.memo_hit(memo, 1) is None
    probe.memo_register(memo, 1, 2)
    assert memo == before


def test_memo_keep_alive_entry_must_append():
    memo = {}
    memo[id(memo)] = 5
    with pytest.raises(AttributeError):
        probe.memo_register(memo, object(), 1)


def test_memo_lookup_bypasses_subclass_hooks():
    class M(dict):
        def __missing__(self, key):
            return "hooked"
    assert probe.memo_hit(M(), object()) is None


class Spec:
    def __init__(self, symbolic):
        self.symbolic = symbolic


class Raising:
    @property
    def symbolic(self):
        raise ValueError("nope")


class Interrupting:
    @property
    def symbolic(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("spec, default, expected", [
    (Spec(True), False, True), (Spec(False), True, False), (Spec(None), True, True),
    (Spec(1), False, False), (object(), True, True), (Raising(), False, False),
])
def test_spec_storage(spec, default, expected):
    assert probe.spec_storage(spec, default) is expected


def test_spec_storage_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        probe.spec_storage(Interrupting(), True)


@pytest.mark.parametrize("value, expected", [(True, True), (False, False)])
def test_strict_bool_accepts_bools(value, expected):
    assert probe.strict_bool("flag", value) is expected


@pytest.mark.parametrize("value, text", [
    (1, "argument 'flag': 'int' object is not an instance of 'bool'"),
    (0, "argument 'flag': 'int' object is not an instance of 'bool'"),
    (None, "argument 'flag': 'None' is not an instance of 'bool'"),
    ("yes", "argument 'flag': 'str' object is not an instance of 'bool'"),
])
def test_strict_bool_refuses_others(value, text):
    with pytest.raises(TypeError) as info:
        probe.strict_bool("flag", value)
    assert str(info.value) == text


RECEIVER, INTERNAL, MUTATION = 0, 1, 2
MUTATION_TEXT = (
    "Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
    "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns.")


@pytest.mark.parametrize("first, second, policy, exc, text", [
    ("x", "s", RECEIVER, RuntimeError, "Already mutably borrowed"),
    ("s", "x", RECEIVER, RuntimeError, "Already borrowed"),
    ("x", "x", RECEIVER, RuntimeError, "Already borrowed"),
    ("x", "s", INTERNAL, None, "Already mutably borrowed: HoldConflictError"),
    ("s", "x", INTERNAL, None, "Already borrowed: HoldConflictError"),
    ("s", "x", MUTATION, RuntimeError, MUTATION_TEXT),
])
def test_hold_conflicts(first, second, policy, exc, text):
    exc = exc or probe.internal_error_type()
    with pytest.raises(exc) as info:
        probe.hold_conflict(first, second, policy)
    assert str(info.value) == text


def test_shared_holds_stack():
    assert probe.hold_conflict("s", "s", RECEIVER) is None


def test_internal_error_is_not_an_exception():
    t = probe.internal_error_type()
    assert t.__bases__ == (BaseException,)
    assert not issubclass(t, Exception)
