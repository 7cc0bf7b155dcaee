"""A container written by the user code its own construct runs.

The fused typed list construct, the dict's single-pass and fused
constructs, and the general roads run field validators (or a key's own
hash) while the container they build is still unbound: that code can
reach the container and write into it, through its gated writes or the
base class's ungated ones. Whatever it does, a construct that ends bound
holds what its spec accepts, under its own flag, and a construct that
fails leaves the container unbound. (Such code reaches into the operation
that runs it: the list's construct still runs each validator once on what
it made, and the dict's may run it once more.)
"""
import pytest

import symbolic_host as h
from symbolic_host import Dict, List, host  # noqa: F401  (the fixture)
from vorn_core import _native as n


class IntSub(int):
    """An element the fused list construct does not settle: the general road."""


class Wide:
    """A validator that counts the values it sees and, on its first call,
    runs `write(container)` on the container the construct builds. The
    container, which holds the spec that holds the validator, is let go of
    once the construct ends: native specs are not tracked by the collector,
    so the loop would never be freed."""

    def __init__(self, write):
        self.write = write
        self.container = None
        self.seen = []

    def __call__(self, value):
        self.seen.append(value)
        if len(self.seen) == 1:
            self.write(self.container)


# --- the list --------------------------------------------------------------------------

# (what the validator does, whether it is a write the list's gates see)

LIST_WRITES = {
    "append a str": (lambda lst: lst.append("not an int"), True),
    "append an int": (lambda lst: lst.append(7), True),
    "append a str, ungated": (lambda lst: list.append(lst, "not an int"), False),
    "append an int, ungated": (lambda lst: list.append(lst, 7), False),
    "insert a str first": (lambda lst: lst.insert(0, "not an int"), True),
    "extend with a str": (lambda lst: lst.extend(["not an int"]), True),
    "take the list in again": (lambda lst: lst.__init__(["not an int"]), True),
}

# The roads: the items, and whether the list was constructed before (its
# `__init__` runs again).
LIST_ROADS = {
    "fused construct": ([1, 2, 3], False),
    "general road": ([1, 2, IntSub(3)], False),
    "init again": ([1, 2, 3], True),
}


def list_outcome(write, road, auto_wrap):
    items, again = LIST_ROADS[road]
    validator = Wide(write)
    spec = n.List(n.Int(), auto_wrap=auto_wrap)
    spec.element.set_validator(validator)
    lst = List() if again else List.__new__(List)
    validator.container = lst
    try:
        lst.__init__(items, value_spec=spec)
        error = None
    except (TypeError, ValueError, RuntimeError) as e:  # RuntimeError: the claim `__init__` again holds
        error = e
    validator.container = None
    return lst, spec, validator, error


@pytest.mark.parametrize("auto_wrap", [True, False], ids=["wraps", "does not wrap"])
@pytest.mark.parametrize("road", LIST_ROADS)
@pytest.mark.parametrize("write", LIST_WRITES)
def test_a_list_built_while_its_validator_writes_holds_what_its_spec_accepts(write, road, auto_wrap, host):
    do, gated = LIST_WRITES[write]
    lst, spec, validator, error = list_outcome(do, road, auto_wrap)
    seen = list(validator.seen)
    # A construct that fails leaves the list unbound (the validator's own
    # `__init__` again may unbind it too).
    assert error is None or lst._value_spec is None
    # The general road runs the validators in the spec's apply, with the
    # list bound: a write the gates do not see is what an ungated write
    # into a bound list always is.
    if gated or road != "general road" or not auto_wrap:
        h.check_settled(lst)
    # Each element a construct of a new list made met the validator once:
    # the apply after a write passed over them. (`__init__` again names the
    # elements it made by their positions, which a write before them shifts.)
    made = [v for v in seen if v in (1, 2, 3)]
    assert sorted(made) == [1, 2, 3] or error is not None or road == "init again", seen


@pytest.mark.parametrize("write", ["append a str", "append a str, ungated", "insert a str first"])
def test_the_fused_construct_refuses_what_its_validator_stored(write):
    lst, spec, validator, error = list_outcome(LIST_WRITES[write][0], "fused construct", True)
    assert isinstance(error, TypeError) and "not an int" in str(error)
    assert lst._value_spec is None and "not an int" in list(lst)
    # The elements of the construct met their validator once, before it stored them.
    assert validator.seen == [1, 2, 3]


def test_the_fused_construct_keeps_what_its_validator_stored_when_the_spec_accepts_it():
    lst, spec, validator, error = list_outcome(LIST_WRITES["append an int"][0], "fused construct", True)
    assert error is None and lst._value_spec is spec
    assert list(lst) == [7, 1, 2, 3]
    # The appended element met the validator in the list's own append (the
    # list was unbound then: no validator) or in the apply, once; the
    # construct's own elements once each, before they were stored.
    assert sorted(validator.seen) == [1, 2, 3, 7]


def test_a_failing_construct_after_such_a_write_leaves_the_list_unbound():
    def refuse_the_third(value):
        seen.append(value)
        if len(seen) == 1:
            building[0].append("not an int")
        if len(seen) == 3:
            raise ValueError("no third")

    seen = []
    spec = n.List(n.Int())
    spec.element.set_validator(refuse_the_third)
    lst = List.__new__(List)
    building = [lst]
    with pytest.raises(ValueError, match="no third"):
        lst.__init__([1, 2, 3], value_spec=spec)
    building.clear()
    assert lst._value_spec is None and "not an int" in list(lst)


# --- the dict ----------------------------------------------------------------------------

# (what the validator does, whether the construct must see it: an ungated
# write that replaces an entry leaves the number of entries as it was, and
# is what such a write into a bound dict always is)
DICT_WRITES = {
    "add a key": (lambda d: d.__setitem__("extra", "bad"), True),
    "add a key, ungated": (lambda d: dict.__setitem__(d, "extra", "bad"), True),
    "replace a stored entry": (lambda d: d.__setitem__("a", "bad"), True),
    "replace a stored entry, ungated": (lambda d: dict.update(d, a="bad"), False),
    "replace a stored entry with an int": (lambda d: d.__setitem__("a", 5), True),
    "delete a stored entry": (lambda d: d.__delitem__("a"), True),
    "pop a stored entry, ungated": (lambda d: dict.pop(d, "a"), True),
    "write an entry still to come": (lambda d: d.__setitem__("c", 0), True),
    "take the dict in again": (lambda d: d.__init__({"a": "bad"}), True),
}


def dict_spec(validator, auto_wrap=True):
    """"a", then "b" with the validator, then "c", a nested dict: the
    single-pass road (the fused one takes scalars only)."""
    b = n.Field("b", n.Int())
    b.set_validator(validator)
    inner = n.Dict(n.Schema([n.Field("x", n.Int())]))
    return n.Dict(n.Schema([n.Field("a", n.Int()), b, n.Field("c", inner)]), auto_wrap=auto_wrap)


@pytest.mark.parametrize("again", [False, True], ids=["construct", "init again"])
@pytest.mark.parametrize("write", DICT_WRITES)
def test_a_dict_built_while_its_validator_writes_holds_what_its_spec_accepts(write, again, host):
    do, seen_by_construct = DICT_WRITES[write]
    validator = Wide(do)
    spec = dict_spec(validator)
    d = Dict() if again else Dict.__new__(Dict)
    validator.container = d
    try:
        d.__init__({"a": 1, "b": 2, "c": {"x": 1}}, value_spec=spec)
        error = None
    except (KeyError, TypeError, ValueError, RuntimeError) as e:  # RuntimeError: the claim `__init__` again holds
        error = e
    validator.container = None
    seen = list(validator.seen)
    # A construct that fails leaves the dict unbound (the validator's own
    # `__init__` again may unbind it too).
    assert error is None or d._value_spec is None
    if seen_by_construct or again:
        h.check_settled(d)
    # The validator ran on the value given; a construct that saw the write
    # binds the dict by the spec's apply, which runs it once more (the
    # validator reached into its own construct).
    assert seen in ([2], [2, 2])


def test_the_single_pass_construct_refuses_the_key_its_validator_added():
    validator = Wide(DICT_WRITES["add a key"][0])
    d = Dict.__new__(Dict)
    validator.container = d
    with pytest.raises(KeyError, match="'extra'"):
        d.__init__({"a": 1, "b": 2, "c": {"x": 1}}, value_spec=dict_spec(validator))
    validator.container = None
    assert d._value_spec is None


def test_the_single_pass_construct_binds_over_an_entry_its_validator_wrote_that_the_spec_accepts():
    validator = Wide(DICT_WRITES["replace a stored entry with an int"][0])
    spec = dict_spec(validator)
    d = Dict.__new__(Dict)
    validator.container = d
    d.__init__({"a": 1, "b": 2, "c": {"x": 1}}, value_spec=spec)
    validator.container = None
    assert d._value_spec is spec and h.plain(d) == {"a": 5, "b": 2, "c": {"x": 1}}
    # The spec's apply that bound it ran the validator once more.
    assert validator.seen == [2, 2]


class WritingKey(str):
    """A key whose own hash writes into the dict being built, once."""

    target = None

    def __hash__(self):
        if WritingKey.target is not None:
            d, WritingKey.target = WritingKey.target, None
            dict.__setitem__(d, "extra", "bad")
        return str.__hash__(self)

    __eq__ = str.__eq__


def test_the_fused_construct_refuses_what_a_key_wrote_while_it_was_stored():
    spec = n.Dict(n.Schema([n.Field("a", n.Int()), n.Field("b", n.Int())]))
    d = Dict.__new__(Dict)
    items = {"a": 1, WritingKey("b"): 2}
    WritingKey.target = d
    with pytest.raises(KeyError, match="'extra'"):
        d.__init__(items, value_spec=spec)
    assert d._value_spec is None


@pytest.mark.parametrize("writing_field", [1, 9, 11])
def test_a_wide_dict_built_while_a_validator_writes_refuses_what_it_wrote(writing_field):
    validator = Wide(lambda d: d.__setitem__("f0", "bad"))
    fields = [n.Field(f"f{i}", n.Int()) for i in range(12)]
    fields[writing_field].set_validator(validator)
    fields.append(n.Field("inner", n.Dict(n.Schema([n.Field("x", n.Int())]))))
    spec = n.Dict(n.Schema(fields))
    d = Dict.__new__(Dict)
    validator.container = d
    with pytest.raises(TypeError, match="bad"):
        d.__init__({**{f"f{i}": i for i in range(12)}, "inner": {"x": 1}}, value_spec=spec)
    validator.container = None
    assert d._value_spec is None and validator.seen == [writing_field]
