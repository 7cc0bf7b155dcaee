"""`__init__` again on a symbolic dict or list that refuses or fails: an
argument refused before anything is stored changes nothing; the element a
list's validator refuses is the one taken out, whatever that validator did
to the list, and what the list keeps as made is what the call made; a
dict's take-out of a refused entry neither loses an error that may not be
swallowed nor leaves the entry stored; a refused copy gives back the
caller's nodes as they were; and a list that shares nodes keeps counting
their places across its own `__init__` again.
"""
import time

import pytest

from symbolic_host import check_settled, plain, sharing_list
from timing import release_only
from vorn import symbolic
from vorn.symbolic import Dict, List, SharedHoldError
from vorn_core import _native as N

# --- an argument refused before anything is stored ---------------------------------------

INT_DICT = N.Dict([("a", N.Int())])
INT_LIST = N.List(N.Int())

# (the container bound to its spec, what it holds, a write its spec refuses)
BOUND = {
    "dict": (lambda: Dict({"a": 1}, value_spec=INT_DICT), {"a": 1}, lambda c: c.__setitem__("a", "bad")),
    "list": (lambda: List([1], value_spec=INT_LIST), [1], lambda c: c.append("bad")),
}

# What the call is given: (input, keyword arguments), by the container.
BAD_ARGUMENTS = {
    "a spec of the other container": lambda kind: (
        BOUND[kind][1], {"value_spec": INT_LIST if kind == "dict" else INT_DICT}),
    "an int as the spec": lambda kind: (BOUND[kind][1], {"value_spec": 42}),
    "a str as the spec": lambda kind: (BOUND[kind][1], {"value_spec": "List(Int())"}),
    "an int as the input": lambda kind: (42, {"value_spec": INT_DICT if kind == "dict" else INT_LIST}),
    "a str as the partial flag": lambda kind: (BOUND[kind][1], {"allow_partial": "yes"}),
}


@pytest.mark.parametrize("bad", list(BAD_ARGUMENTS))
@pytest.mark.parametrize("kind", list(BOUND))
def test_an_argument_refused_before_anything_is_stored_changes_nothing(kind, bad):
    make, held, refused_write = BOUND[kind]
    c = make()
    spec, path = c._value_spec, str(c._topo_path)
    given, kwargs = BAD_ARGUMENTS[bad](kind)
    with pytest.raises(TypeError):
        c.__init__(given, **{"allow_partial": True, **kwargs})
    assert c._value_spec is spec and c._allow_partial is False
    assert plain(c) == held and str(c._topo_path) == path
    with pytest.raises(TypeError):
        refused_write(c)
    assert plain(c) == held
    check_settled(c)


# --- a refused copy of a node the caller keeps ----------------------------------------------

COPIED = N.Dict([("l", N.List(N.Int()))], transform=lambda d: dict(d))
COPYING = {"dict": N.Dict([("f1", COPIED)]), "open-key dict": N.Dict([(N.StrKey(), COPIED)]), "list": N.List(COPIED)}
# A spec with a transform of its own: the entries are stored, then the spec's apply runs over them all.
COPYING_AFTER_STORE = {**COPYING, "dict, transformed": N.Dict([("f1", COPIED)], transform=lambda d: d),
                       "list, transformed": N.List(COPIED, transform=lambda d: d)}
# The container before the call: constructed empty, or holding an entry
# where the call stores (bound, strict).
STARTS = {
    "empty": lambda kind: Dict() if not kind.startswith("list") else List(),
    "holding the entry": lambda kind: List([{"l": [2]}], value_spec=COPYING_AFTER_STORE[kind]) if kind.startswith("list")
    else Dict({"f1": {"l": [2]}}, value_spec=COPYING_AFTER_STORE[kind]),
}


@pytest.fixture
def binding_host(monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)


def entries_of(c):
    """The keys (a list's positions) and the values, by identity, that `c` holds."""
    pairs = dict.items(c) if isinstance(c, dict) else enumerate(list.__iter__(c))
    return [(k, id(v)) for k, v in pairs]


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("kind", list(COPYING_AFTER_STORE))
def test_a_refused_copy_of_a_node_the_caller_keeps_stores_nothing_of_its_entry(binding_host, kind, start):
    """The field's transform copies a node the caller keeps, whose child the
    copy would move: the call is refused, the entry keeps what it held
    before, the caller's nodes come back with the bindings and places they
    had, and the container is left unbound with the call's flag. (A dict's
    spec with a transform of its own stores every entry first, over the
    one its key held, which it does not keep: the key is left empty.)"""
    c = STARTS[start](kind)
    before = entries_of(c)
    held = [v for v in (dict.values(c) if not kind.startswith("list") else list.__iter__(c))]  # their ids stay theirs
    child = List([1])
    given = Dict(l=child)
    with pytest.raises(SharedHoldError):
        c.__init__({"f1": given} if not kind.startswith("list") else [given], value_spec=COPYING_AFTER_STORE[kind],
                   allow_partial=True)
    assert c._value_spec is None and c._allow_partial is True
    assert entries_of(c) == ([] if kind == "dict, transformed" else before) and len(held) == len(before)
    assert given._topo_parent is None and given._value_spec is None
    assert child._topo_parent is given and str(child._topo_path) == "l" and child._value_spec is None
    check_settled(c, given)


@pytest.mark.parametrize("kind", list(COPYING_AFTER_STORE))
def test_a_refused_copy_of_the_node_the_entry_holds_leaves_it_there(binding_host, kind):
    """The same node given again at the place that holds it, its child
    borrowed by the copy: the call is refused, and the node stays at its
    place with its parent, path and binding, its child below it."""
    child = List([1])
    given = Dict(l=child)
    c = Dict({"f1": given}) if not kind.startswith("list") else List([given])
    key = "f1" if not kind.startswith("list") else 0
    before = entries_of(c)
    with pytest.raises(SharedHoldError):
        c.__init__({"f1": given} if not kind.startswith("list") else [given], value_spec=COPYING_AFTER_STORE[kind],
                   allow_partial=True)
    assert entries_of(c) == before
    assert given._topo_parent is c and given._topo_path == N.KeyPath(key) and given._value_spec is None
    assert child._topo_parent is given and child._topo_path == N.KeyPath("l", given._topo_path)
    check_settled(c)


# --- a list's validator that moves the list -------------------------------------------------

# What the third element's validator does to the list before it answers.
MOVES = {
    "reverses it": lambda lst: lst.reverse(),
    "inserts first": lambda lst: lst.insert(0, 0),
    "deletes the first": lambda lst: lst.__delitem__(0),
    "appends behind its back": lambda lst: list.append(lst, 7),
}


def moving_spec(move, held, refuse):
    """A List(Int()) spec whose element validator, on 3, moves the list in
    `held["c"]` and then refuses (`refuse`) or accepts."""
    def validator(value):
        if value == 3 and held:
            c = held.pop("c")
            move(c)
            if refuse:
                raise ValueError("three refused")
    spec = N.List(N.Int())
    spec.element.set_validator(validator)
    return spec


@pytest.mark.parametrize("move", list(MOVES))
def test_the_element_a_validator_refuses_is_the_one_taken_out_whatever_it_did_to_the_list(move):
    held = {}
    spec = moving_spec(MOVES[move], held, refuse=True)
    lst = List()
    held["c"] = lst
    with pytest.raises(ValueError, match="three refused"):
        lst.__init__([1, 2, 3], value_spec=spec)
    model = [1, 2, 3]
    MOVES[move](model)
    model.remove(3)
    assert plain(lst) == model
    assert lst._value_spec is None
    check_settled(lst)


@pytest.mark.parametrize("move", list(MOVES))
def test_an_element_a_validator_moved_is_not_taken_for_one_the_call_made(move):
    """A value the list held before the call, unchecked, that the validator
    moves to where the call stored an element, still meets the spec: a
    list bound at the end holds what its spec accepts."""
    held = {}
    spec = moving_spec(MOVES[move], held, refuse=False)
    lst = List(["bad"])
    held["c"] = lst
    try:
        lst.__init__([1, 2, 3], value_spec=spec)
    except TypeError:
        assert lst._value_spec is None and "bad" in plain(lst)
    else:
        assert lst._value_spec is spec and "bad" not in plain(lst)
    check_settled(lst)


# --- a dict's take-out of a refused entry ---------------------------------------------------


class ArmedKey(str):
    """A key whose `__hash__` raises `ArmedKey.error` once armed."""

    error = None

    def __hash__(self):
        if ArmedKey.error is not None:
            raise ArmedKey.error()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def arming_spec(error):
    """An open-key dict spec whose field refuses every value after arming
    the key's hash with `error`."""
    def validator(value):
        ArmedKey.error = error
        raise ValueError("refused")
    field = N.Dict([("x", N.Int())])
    spec = N.Dict(N.Schema([N.Field(N.StrKey("[ab]"), field).set_validator(validator)], allow_nonconst_keys=True))
    return spec


@pytest.fixture
def disarmed():
    yield
    ArmedKey.error = None


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_a_refused_new_entry_is_taken_out_without_its_key_s_hash(disarmed, error):
    d = Dict()
    with pytest.raises(ValueError, match="refused"):
        d.__init__({ArmedKey("a"): {"x": 1}}, value_spec=arming_spec(error))
    ArmedKey.error = None
    assert plain(d) == {}
    assert d._value_spec is None
    check_settled(d)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_error_of_the_put_back_that_may_not_be_swallowed_reaches_the_caller(disarmed, error):
    """The entry held before the call goes back under its key, whose hash
    runs: an interrupt or an allocation failure there is the call's error,
    the field's refusal its context."""
    d = Dict({ArmedKey("a"): {"x": 0}})
    with pytest.raises(error) as raised:
        d.__init__({ArmedKey("a"): {"x": 1}}, value_spec=arming_spec(error))
    ArmedKey.error = None
    assert isinstance(raised.value.__context__, ValueError)
    assert d._value_spec is None


# --- the places of a list that shares, across its own __init__ again -----------------------


@release_only
def test_a_write_after_init_again_of_a_list_that_shares_costs_the_same_whatever_its_length():
    def per_write(n, rounds=3):
        best = float("inf")
        for _ in range(rounds):
            lst = sharing_list(n)
            lst.reverse()  # the writes replace children whose paths name other places
            lst[-1] = 0  # the first question reads the list once
            start = time.process_time()
            for i in range(50):
                lst.__init__([0])
                lst[i] = 0
            best = min(best, (time.process_time() - start) / 50)
        return best

    small, large = per_write(100), per_write(20_000)
    assert large < 5.0 * small, (small, large)
