"""`__init__` again on a symbolic dict or list: `c.__init__(data,
value_spec=spec)` on a container that was constructed before builds the
very tree that the construct `Dict(data, value_spec=spec)` /
`List(data, value_spec=spec)` builds (node classes, parents, key paths,
bound specs, partial flags, plain containers against nodes), running each
field's user code as often as the construct does, under every host of the
stand-in and every flag scope. It holds its binding claim from start to
end; a failure keeps the entries before the failing one, adopted, each
node with the binding it was stored with, and leaves the container unbound
with the call's partial flag.
"""
import contextlib
import os
import sys
import threading

import pytest

from run_once_roads import ABSENT, DICT_SHAPES, KINDS, LIST_SHAPES, Kind, Tally, counted_int, fresh
from symbolic_host import Node, check_one_place, check_settled, forced, host, plain  # noqa: F401 (host: a fixture)
from test_symbolic_claims_threads import INIT_CONFLICT, Paused, pausing
from test_symbolic_run_once_hosts import ALLOW_PARTIAL, configuration  # noqa: F401 (configuration: a fixture)
from tree_soundness import check_sound
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

# --- the trees, as data ------------------------------------------------------------------


def entries(container):
    """(key, raw value) of a symbolic or plain dict or list."""
    if isinstance(container, dict):
        return list(dict.items(container))
    return list(enumerate(list.__iter__(container)))


def tree_of(value, parent=None):
    """What a tree is made of, as comparable data: each node's class, key
    path, whether its parent is the container holding it, the spec it is
    bound to (by identity), its partial flag and its entries; a plain dict
    or list as such; any other value by its class and repr."""
    if isinstance(value, (N.SymDict, N.SymList)):
        spec = value._value_spec
        return (type(value).__name__, str(value._topo_path), value._topo_parent is parent,
                None if spec is None else id(spec), value._allow_partial,
                tuple((k, tree_of(v, value)) for k, v in entries(value)))
    if type(value) in (dict, list):
        return (type(value).__name__, tuple((k, tree_of(v)) for k, v in entries(value)))
    return ("leaf", type(value).__name__, repr(value))


def outcome(make, tally):
    """The tree `make()` gives (or the error it raises) and the calls of the
    counted user code it ran."""
    tally.clear()
    try:
        return tree_of(make()), dict(tally)
    except Exception as exc:  # noqa: BLE001 - a refusal is an outcome to compare
        return (type(exc).__name__, str(exc)), dict(tally)


# --- the table ------------------------------------------------------------------------------

# Field kinds whose containers the host binds to the spec that made them:
# a Union's container candidates, and a default container filled in.
CANDIDATES = [
    Kind("Union dict candidate", lambda t: N.Union([N.Dict([("k", counted_int(t, "candidate"))]), N.Str()]),
         {"k": 1}),
    Kind("Union list candidate", lambda t: N.Union([N.List(counted_int(t, "candidate")), N.Str()]), [1]),
    Kind("default Dict", lambda t: N.Dict([("k", N.Int(default=3))]), ABSENT),
]
TABLE_KINDS = KINDS + CANDIDATES


def cases(shapes):
    return [(kind, shape) for kind in TABLE_KINDS for shape in shapes.values() if not kind.absent or shape.absent]


def scoped(scope):
    return contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope)


def init_again(container, data, spec, flag):
    container.__init__(fresh(data), value_spec=spec, allow_partial=flag)
    return container


# The dict roads: `__init__` again on a dict constructed empty, and on one
# that holds the input's very keys (bound as given under the other flag, or
# schemaless), each compared with the construct of the input.
DICT_STARTS = {
    "an empty dict": lambda data, spec, flag: Dict(),
    "a dict holding the keys, bound as given": lambda data, spec, flag: Dict(
        fresh(data), value_spec=spec, pass_through=True, allow_partial=not flag),
    "a schemaless dict holding the keys": lambda data, spec, flag: Dict(fresh(data)),
}


def dict_mismatches(kind, shape, flag):
    tally = Tally()
    spec = shape.spec(kind, tally)
    data = shape.given(kind.raw)
    expected = outcome(lambda: Dict(fresh(data), value_spec=spec, allow_partial=flag), tally)
    found = []
    for start, make in DICT_STARTS.items():
        container = make(data, spec, flag)
        got = outcome(lambda: init_again(container, data, spec, flag), tally)
        if got != expected:
            found.append(f"{kind.name} / {shape.name} / {start} / flag {flag}:\n  construct {expected}\n"
                         f"  again     {got}")
    return found


def new_elements(result, held):
    """The outcome with only the list's elements from `held` on (a refusal
    by its class alone: the construct of the whole meets the elements held
    first)."""
    (tree, calls) = result
    if tree[0] != "List":
        return (tree[0],), calls
    return tree[:5] + (tree[5][held:],), calls


def list_mismatches(kind, shape, flag):
    """A list constructed empty and initialised again gives the construct's
    list; one that its construct filled with the input takes the input
    again after the elements it holds, as the construct of the input twice
    builds them, running the user code of the new ones only."""
    tally = Tally()
    spec = shape.spec(kind, tally)
    data = shape.given(kind.raw)
    expected = outcome(lambda: List(fresh(data), value_spec=spec, allow_partial=flag), tally)
    found = []
    got = outcome(lambda: init_again(List(), data, spec, flag), tally)
    if got != expected:
        found.append(f"empty list: construct {expected}\n  again {got}")
    if expected[0][0] == "List":
        held = List(fresh(data), value_spec=spec, allow_partial=flag)
        twice = outcome(lambda: List(fresh(data) + fresh(data), value_spec=spec, allow_partial=flag), tally)
        got = new_elements(outcome(lambda: init_again(held, data, spec, flag), tally), len(data))
        want = new_elements((twice[0], expected[1]), len(data))
        if got != want:
            found.append(f"list holding the input: construct twice {want}\n  again {got}")
    return [f"{kind.name} / {shape.name} / flag {flag}: {m}" for m in found]


@pytest.mark.parametrize("container, shapes, mismatches", [
    ("dict", DICT_SHAPES, dict_mismatches), ("list", LIST_SHAPES, list_mismatches)], ids=["dict", "list"])
def test_init_again_builds_the_tree_the_construct_builds(configuration, container, shapes, mismatches):
    failures = []
    with scoped(configuration):
        for kind, shape in cases(shapes):
            for flag in (False, True):
                failures += mismatches(kind, shape, flag)
    assert not failures, "\n".join(failures)


def test_a_union_s_dict_candidate_taken_in_again_stays_bound(monkeypatch):
    """The node a host builds of a Union's dict candidate is bound to the
    candidate, as the construct binds it: a write it refuses is refused."""
    monkeypatch.setattr(symbolic, "bind_containers", True)
    candidate = N.Dict([("k", N.Int())])
    spec = N.Dict(N.Schema([N.Field(N.StrKey(), N.Union([candidate, N.Str()]))], allow_nonconst_keys=True))
    d = Dict()
    d.__init__({"a": {"k": 1}}, value_spec=spec)
    assert d["a"]._value_spec is candidate
    with pytest.raises(TypeError):
        d["a"]["k"] = "bad"
    assert plain(d) == {"a": {"k": 1}}


# --- the claim, held from start to end -------------------------------------------------------


def item_spec(validator=None):
    field_spec = N.Int()
    return N.Dict([("x", field_spec)]), field_spec


def spec_for(kind, validator):
    """The spec of a dict or list initialised again, whose field at "b" or
    element runs `validator`, and the input it takes: 1 at "a", 2 at "b"."""
    if kind == "dict":
        return N.Dict(N.Schema([N.Field("a", N.Int()), N.Field("b", N.Int()).set_validator(validator)])), \
            {"a": 1, "b": 2}
    spec = N.List(N.Int())
    spec.element.set_validator(validator)
    return spec, [1, 2]


def str_spec(kind):
    return N.Dict([("a", N.Str(default="s")), ("b", N.Str(default="t"))]) if kind == "dict" else N.List(N.Str())


CONTAINERS = {"dict": Dict, "list": List}

# What another operation does to the container meanwhile.
REBINDS = {
    "binds it to a Str spec": lambda c, kind, spec: c.use_value_spec(str_spec(kind)),
    "binds the same spec partial": lambda c, kind, spec: c.use_value_spec(spec, allow_partial=True),
    "unbinds it": lambda c, kind, spec: c.use_value_spec(None),
}


@pytest.mark.parametrize("rebind", list(REBINDS))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_another_thread_cannot_rebind_a_container_initialised_again(kind, rebind):
    paused = Paused()
    spec, data = spec_for(kind, paused)
    c = CONTAINERS[kind]()
    with pausing(paused, lambda: c.__init__(data, value_spec=spec)) as result:
        with pytest.raises(RuntimeError) as raised:
            REBINDS[rebind](c, kind, spec)
        assert str(raised.value) == INIT_CONFLICT
        assert c._value_spec is spec
    assert result == ["done"]
    assert c._value_spec is spec and c._allow_partial is False and plain(c) == data
    check_settled(c)


@pytest.mark.parametrize("swallowed", [False, True], ids=["raised", "swallowed"])
@pytest.mark.parametrize("rebind", list(REBINDS))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_validator_of_the_call_cannot_rebind_the_container(kind, rebind, swallowed):
    """The call's own code asking for a binding of the container meets the
    mutation-conflict error: raised, it stops the call, which keeps the
    entry before (the dict unbound, with the call's flag); swallowed, the
    call goes on as it would."""
    met, held = [], {}

    def validator(value):
        # The second entry's: a list's first element meets it too.
        if met or value != 2:
            return
        try:
            REBINDS[rebind](held["c"], kind, held["spec"])
        except RuntimeError as exc:
            met.append(str(exc))
            if not swallowed:
                raise

    spec, data = spec_for(kind, validator)
    c = CONTAINERS[kind]()
    # Let go of at the end: the collector does not see a cycle through a field's validator.
    held.update(c=c, spec=spec)
    try:
        if swallowed:
            c.__init__(data, value_spec=spec)
            assert c._value_spec is spec and plain(c) == data
        else:
            with pytest.raises(RuntimeError, match="Cannot mutate"):
                c.__init__(data, value_spec=spec)
            assert c._value_spec is None and c._allow_partial is False
            assert plain(c) == ({"a": 1} if kind == "dict" else [1])
    finally:
        held.clear()
    assert met == [INIT_CONFLICT]
    check_settled(c)


# --- a failed __init__ again ----------------------------------------------------------------

ITEM = N.Dict([("x", N.Int())])


def failing_input(kind, item):
    """The input whose second entry the item spec refuses, the first `item`."""
    return {"a": item, "b": {"x": "bad"}} if kind == "dict" else [item, {"x": "bad"}]


def first_entry(c):
    return dict.__getitem__(c, "a") if isinstance(c, dict) else list.__getitem__(c, 0)


@pytest.fixture(params=["plain", "wrapping", "wrapping and binding"])
def any_host(request, monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", request.param != "plain")
    monkeypatch.setattr(symbolic, "bind_containers", request.param == "wrapping and binding")
    return request.param


@pytest.mark.parametrize("auto_wrap", [True, False])
@pytest.mark.parametrize("given", ["a node", "a plain dict"])
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_failed_init_again_keeps_the_node_it_stored_bound(any_host, kind, given, auto_wrap):
    """The node stored before the failing entry is kept with the binding it
    was stored with: a write its spec refuses is refused."""
    spec = again_spec(kind, auto_wrap)
    item = Dict(x=1) if given == "a node" else {"x": 1}
    c = CONTAINERS[kind]()
    with pytest.raises(TypeError):
        c.__init__(failing_input(kind, item), value_spec=spec)
    assert plain(c) == ({"a": {"x": 1}} if kind == "dict" else [{"x": 1}])
    kept = first_entry(c)
    if not isinstance(kept, N.SymDict):
        return  # a plain dict no host made a node of
    assert kept._value_spec is ITEM and kept._topo_parent is c
    with pytest.raises(TypeError):
        kept["x"] = "str"
    check_one_place(c)
    check_settled(c)


def blank_holding_one(kind):
    """A container as `__new__` leaves it (its path field unset), given
    one entry afterwards."""
    c = CONTAINERS[kind].__new__(CONTAINERS[kind])
    if kind == "dict":
        c["z"] = 1
    else:
        c.append(5)
    return c


@pytest.mark.parametrize("given", ["a node", "a plain dict"])
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_container_whose_path_is_unset_and_that_holds_entries_is_initialised_again(any_host, kind, given):
    """Such a container fails as `__init__` again fails: it keeps what it
    held and the entries before the failing one, a node with the binding
    it was stored with, and is left unbound."""
    item = Dict(x=1) if given == "a node" else {"x": 1}
    if kind == "dict":
        spec = N.Dict([("z", N.Int()), ("a", ITEM), ("b", N.Int()), ("c", ITEM)])
        data, kept = {"a": item, "b": 3, "c": {"x": "bad"}}, {"z": 1, "a": {"x": 1}, "b": 3}
    else:
        spec = N.List(N.Union([ITEM, N.Int()]))
        data, kept = [item, 3, {"x": "bad"}, 4], [5, {"x": 1}, 3]
    c = blank_holding_one(kind)
    with pytest.raises(TypeError):
        c.__init__(data, value_spec=spec)
    assert plain(c) == kept and c._value_spec is None
    stored = first_entry(c) if kind == "dict" else list.__getitem__(c, 1)
    if given == "a node":
        assert stored is item
    if isinstance(stored, N.SymDict):
        assert stored._topo_parent is c and stored._value_spec is ITEM
    check_one_place(c)
    check_settled(c)


COPYING = N.Dict([("k", N.Int())], transform=lambda d: dict(d))


@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_container_whose_path_is_unset_keeps_what_it_held_when_a_field_copied_it(any_host, kind):
    """A plain dict it held, which its field's transform copies (a host
    that wraps makes a node of the copy) before a later entry fails, stays."""
    if kind == "dict":
        c = Dict.__new__(Dict)
        dict.__setitem__(c, "x", {"k": 0})
        with pytest.raises(TypeError):
            c.__init__({"y": "bad"}, value_spec=N.Dict([("x", COPYING), ("y", N.Int())]))
        assert plain(c) == {"x": {"k": 0}}
    else:
        c = List.__new__(List)
        list.append(c, {"k": 0})
        list.append(c, 7)
        with pytest.raises(TypeError):
            c.__init__([], value_spec=N.List(COPYING))
        assert plain(c) == [{"k": 0}, 7]
    check_one_place(c)
    check_settled(c)


def again_spec(kind, auto_wrap):
    return N.Dict([("a", ITEM), ("b", ITEM)], auto_wrap=auto_wrap) if kind == "dict" else N.List(
        ITEM, auto_wrap=auto_wrap)


# The spec a container is initialised again with: a plain one, which takes
# the entries in one by one, or one that meets the whole input first.
AGAIN_SPECS = {
    "plain": again_spec,
    "with its own transform": lambda kind, auto_wrap: again_spec(kind, auto_wrap).set_transform(lambda v: v),
    "frozen": lambda kind, auto_wrap: again_spec(kind, auto_wrap).freeze(
        {"a": {"x": 1}, "b": {"x": 2}} if kind == "dict" else [{"x": 1}]),
}

# How the container is bound before the call.
BEFORE = {
    "unbound": lambda cls, spec: cls(),
    "bound strict": lambda cls, spec: cls(value_spec=spec, pass_through=True),
    "bound partial": lambda cls, spec: cls(value_spec=spec, pass_through=True, allow_partial=True),
}


@pytest.mark.parametrize("before", list(BEFORE))
@pytest.mark.parametrize("flag", [False, True], ids=["strict call", "partial call"])
@pytest.mark.parametrize("auto_wrap", [True, False])
@pytest.mark.parametrize("road", list(AGAIN_SPECS))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_failed_init_again_leaves_the_container_unbound_with_the_call_s_flag(kind, road, auto_wrap, flag, before):
    spec = AGAIN_SPECS[road](kind, auto_wrap)
    c = BEFORE[before](CONTAINERS[kind], spec)
    with pytest.raises((TypeError, ValueError)):
        c.__init__(failing_input(kind, {"x": 1}), value_spec=spec, allow_partial=flag)
    assert c._value_spec is None and c._allow_partial is flag
    check_settled(c)


@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_spec_with_its_own_transform_builds_the_construct_s_tree_and_holds_its_claim(any_host, kind):
    """A spec that meets the whole input first takes it in whole, as its
    construct does, holding its claim from start to end."""
    paused = Paused()
    spec = again_spec(kind, True).set_transform(paused)
    data = {"a": {"x": 1}, "b": {"x": 2}} if kind == "dict" else [{"x": 1}, {"x": 2}]
    built = CONTAINERS[kind](fresh(data), value_spec=spec)
    c = CONTAINERS[kind]()
    with pausing(paused, lambda: c.__init__(fresh(data), value_spec=spec)) as result:
        with pytest.raises(RuntimeError, match="Cannot mutate"):
            c.use_value_spec(None)
    assert result == ["done"]
    assert tree_of(c) == tree_of(built)


# --- the paths it leaves ---------------------------------------------------------------------

HOLDS = N.Dict([("x", N.Any(default=None))])


def holding(kind):
    """A container that holds a node with a node below it, at "a" or 0."""
    kept = Dict(x=Dict(y=1))
    return Dict(a=kept) if kind == "dict" else List([kept])


def child_made_root(c):
    Dict(c=c)  # its parent holds it at "c"


def moved_on_to(odd):
    """Moves the root to a key path, then to `odd`, a path that is no key
    path (stored as given, with a bare AssertionError), below which its
    children stay where they stood."""
    def place(c):
        c.topo_setpath(N.KeyPath("r"))
        with pytest.raises(AssertionError):
            c.topo_setpath(odd)
    return place


# Where the container stands before the call, and the call's own keywords.
PLACES = {
    "a root at its path": (lambda c: None, {}),
    "a root moved first": (lambda c: c.topo_setpath(N.KeyPath("r")), {}),
    "a root moved on to None": (moved_on_to(None), {}),
    "a root moved on to a str": (moved_on_to("q"), {}),
    "a child made a root": (child_made_root, {}),
    "a root given a root path": (lambda c: None, {"root_path": N.KeyPath("q")}),
    "a child given a root path": (child_made_root, {"root_path": N.KeyPath("q")}),
}


def paths_spec(kind, transform=None):
    spec = N.Dict([(N.StrKey(), HOLDS)]) if kind == "dict" else N.List(HOLDS)
    return spec if transform is None else spec.set_transform(transform)


# What the call is given, by the container: (input, value spec), and how
# it ends: it succeeds, fails once it began, or refuses an argument before
# it stores anything.
CALLS = {
    "no spec": (lambda kind: ({"b": Dict(x=2)} if kind == "dict" else [Dict(x=2)], None), "succeeds"),
    "a plain spec": (lambda kind: ({"b": {"x": 2}} if kind == "dict" else [{"x": 2}], paths_spec(kind)), "succeeds"),
    "a spec with its own transform": (
        lambda kind: ({"b": {"x": 2}} if kind == "dict" else [{"x": 2}], paths_spec(kind, lambda v: v)), "succeeds"),
    "a plain spec, failing on the second entry": (lambda kind: (
        {"b": Dict(x=2), "c": "bad"} if kind == "dict" else [Dict(x=2), "bad"], paths_spec(kind)), "fails"),
    "a schema refusing a key": (lambda kind: (
        {"b": {"x": 2}, "zz": 3} if kind == "dict" else [{"x": 2}] * 3,
        N.Dict([("a", HOLDS), ("b", HOLDS)]) if kind == "dict" else N.List(HOLDS, max_size=3)), "fails"),
    "a spec of the other container": (lambda kind: (
        {"b": {"x": 2}} if kind == "dict" else [{"x": 2}], paths_spec("list" if kind == "dict" else "dict")),
        "refuses"),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_every_node_stands_at_its_parent_s_path_after_init_again(any_host, kind, place, call):
    """The container takes its new path, the empty one or the call's root
    path, and what it keeps follows it, also when the call fails after; an
    argument refused before anything is stored moves nothing."""
    c = holding(kind)
    kept = dict.__getitem__(c, "a") if kind == "dict" else list.__getitem__(c, 0)
    make_place, kwargs = PLACES[place]
    make_place(c)
    parent, path, kept_path = c._topo_parent, c._topo_path, kept._topo_path
    make_call, ends = CALLS[call]
    given, spec = make_call(kind)
    try:
        c.__init__(given, value_spec=spec, **kwargs)
    except (TypeError, KeyError, ValueError):
        assert ends != "succeeds"
    else:
        assert ends == "succeeds"
    if ends == "refuses":
        assert c._topo_parent is parent and c._topo_path == path
    else:
        assert c._topo_parent is None and c._topo_path == kwargs.get("root_path", N.KeyPath())
    if ends != "refuses":
        kept_path = N.KeyPath("a" if kind == "dict" else 0, c._topo_path)
    assert kept._topo_parent is c and kept._topo_path == kept_path
    if isinstance(c._topo_path, N.KeyPath):  # below any other, the children stand where they stood
        check_sound(c, exact_lists=True)


@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_child_made_a_root_written_at_its_place_again_stays_a_root(any_host, kind):
    """Writing the node itself at the key or position its old parent holds
    it at is a write of the value held there: nothing changes, and the node
    stays a root; a new node written there takes the place."""
    c = holding(kind)
    key = "a" if kind == "dict" else 0
    kept = dict.__getitem__(c, "a") if kind == "dict" else list.__getitem__(c, 0)
    kept.__init__({"z": 1})
    c[key] = kept
    assert kept._topo_parent is None and kept._topo_path == N.KeyPath()
    c[key] = Dict(z=1)
    new = dict.__getitem__(c, "a") if kind == "dict" else list.__getitem__(c, 0)
    assert new is not kept and new._topo_parent is c and kept._topo_parent is None
    check_sound(c, kept, exact_lists=True)



class Refusing(Node):
    """A Python node whose `topo_setpath` raises once, once armed."""

    armed = False

    def topo_setpath(self, path):
        if self.armed:
            self.armed = False
            raise LookupError("no new path")
        super().topo_setpath(path)


# Where the container stands when the call runs (at `r` first, its children
# below it, then moved to a root path that is no KeyPath, or with its path
# field cleared), and the path the call gives it.
FAILED_MOVES = {
    "from r to the empty path": (N.KeyPath("r"), {}),
    "from a str to the empty path": ("x.y", {}),
    "from an int to the empty path": (3, {}),
    "from an unset path to q": (None, {"root_path": N.KeyPath("q")}),
}


# How the move fails once the first child took its new path: the second
# refuses its own, or holds the container again, a loop the cycle guard
# refuses: (the second child, what arms it, the error).
FAILURES = {
    "a child refuses its new path": (
        Refusing, lambda c, second: setattr(second, "armed", True), (LookupError, "no new path")),
    "a loop through a child": (
        Dict, lambda c, second: dict.__setitem__(second, "back", c), (ValueError, "would never end")),
}


@pytest.mark.parametrize("failure", list(FAILURES))
@pytest.mark.parametrize("move", list(FAILED_MOVES))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_move_that_fails_part_way_leaves_the_container_and_its_children_where_they_were(kind, move, failure,
                                                                                         monkeypatch):
    """A child refuses its new path, or the cycle guard a loop through it,
    after a sibling took its own: the call fails before anything else
    changes, the container at the very path it had, the sibling back at its
    old path (the one it had below `r`, also when the container's path names
    no child), the container bound as it was."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    spec = N.Dict([(N.StrKey(), N.Any(default=None))]) if kind == "dict" else N.List(N.Any(default=None))
    second_cls, arm, (error, text) = FAILURES[failure]
    first, second = Dict(x=Dict(y=1)), second_cls()
    items = {"a": first, "b": second} if kind == "dict" else [first, second]
    c = CONTAINERS[kind](items, value_spec=spec)
    c.topo_setpath(N.KeyPath("r"))
    at, root_path = FAILED_MOVES[move]
    if not isinstance(at, N.KeyPath):
        with pytest.raises(AssertionError):
            c.topo_setpath(at)
    arm(c, second)
    with pytest.raises(error, match=text):
        c.__init__(items, value_spec=spec, **root_path)
    if isinstance(second, dict):
        dict.pop(second, "back")  # the loop undone, for the checks below
    assert not unraisable and not getattr(second, "armed", False)
    assert (c._topo_path == at if isinstance(at, N.KeyPath) else c._topo_path is at) and c._value_spec is spec
    assert str(first._topo_path) == ("r.a" if kind == "dict" else "r[0]")
    assert str(first["x"]._topo_path) == ("r.a.x" if kind == "dict" else "r[0].x")
    assert str(second._topo_path) == ("r.b" if kind == "dict" else "r[1]")
    if isinstance(at, N.KeyPath):
        check_sound(c, exact_lists=True)
    else:  # below a path that names no child, the children keep the paths they had
        check_one_place(c)
    check_settled(c)


# What the call is given as its root path, and the calls a kept Python node
# gets: none when the container's path does not change (it is not walked).
ROOT_PATHS = {
    "none, at the empty path": ({}, []),
    "an equal path": ({"root_path": N.KeyPath()}, []),
    "a new path": ({"root_path": N.KeyPath("q")}, [("path", N.KeyPath("q", None))]),
}


@pytest.mark.parametrize("root_path", list(ROOT_PATHS))
@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_a_container_that_keeps_its_path_does_not_walk_its_children(kind, root_path):
    node = Node()
    c = CONTAINERS[kind]({"a": node} if kind == "dict" else [node])
    node.calls.clear()
    kwargs, calls = ROOT_PATHS[root_path]
    c.__init__(**kwargs)
    key = "a" if kind == "dict" else 0
    assert node.calls == [(what, N.KeyPath(key, path)) for what, path in calls]


# --- keys of a str subclass -----------------------------------------------------------------


class Key(str):
    """A key of a str subclass."""


def keyed(*pairs):
    return {Key(k): v for k, v in pairs}


KEY_SCHEMAS = {
    "constant keys": lambda field: N.Dict([(k, field) for k in "abc"]),
    "a pattern key": lambda field: N.Dict(N.Schema([N.Field(N.StrKey("[abc]"), field)], allow_nonconst_keys=True)),
}


@pytest.mark.parametrize("failing", range(3))
@pytest.mark.parametrize("schema", list(KEY_SCHEMAS))
def test_keys_of_a_str_subclass_keep_the_prefix_rule(any_host, schema, failing):
    """The entries before the failing one are kept, as each was stored; the
    failing one and those after it are not; each field ran once on what it
    took in."""
    tally = Tally()
    spec = KEY_SCHEMAS[schema](N.Dict(N.Schema([N.Field("x", N.Int()).set_validator(tally.validator("x"))])))
    nodes = [Dict(x=i, root_path=N.KeyPath("home")) for i in range(3)]
    data = keyed(*((k, {"x": "bad"} if i == failing else nodes[i]) for i, k in enumerate("abc")))
    d = Dict()
    with pytest.raises(TypeError):
        d.__init__(data, value_spec=spec)
    assert plain(d) == {k: {"x": i} for i, k in enumerate("abc") if i < failing}
    assert tally["x"] == failing
    for i, node in enumerate(nodes):
        if i < failing:
            assert node._topo_parent is d and node._value_spec is spec.schema.get_field(Key("abc"[i]) if
                                                                                          schema == "constant keys"
                                                                                          else "a").value
        else:
            assert node._topo_parent is None and str(node._topo_path) == "home"
    check_one_place(d)
    check_settled(d)


@pytest.mark.parametrize("schema", list(KEY_SCHEMAS))
def test_keys_of_a_str_subclass_build_the_construct_s_tree(any_host, schema):
    tally = Tally()
    spec = KEY_SCHEMAS[schema](N.Dict([("x", counted_int(tally, "x"))]))
    data = keyed(("a", {"x": 1}), ("b", {"x": 2}), ("c", {"x": 3}))
    built = outcome(lambda: Dict(fresh(data), value_spec=spec), tally)
    d = Dict()
    assert outcome(lambda: init_again(d, data, spec, False), tally) == built
    # Initialised again with the same spec, a dict keeps what it holds under
    # such a key as made: its field does not run on it again.
    tally.clear()
    d.__init__(keyed(("b", {"x": 4})), value_spec=spec)
    assert dict(tally) == {"x": 1} and plain(d) == {"a": {"x": 2}, "b": {"x": 8}, "c": {"x": 6}}


class Meddling(str):
    """A key whose hash and comparison write into the dict being initialised."""

    target = None

    def __hash__(self):
        if Meddling.target is not None:
            dict.__setitem__(Meddling.target, "z", 0)
        return str.__hash__(self)

    def __eq__(self, other):
        if Meddling.target is not None:
            dict.pop(Meddling.target, "z", None)
        return str.__eq__(self, other)


@pytest.mark.parametrize("schema", list(KEY_SCHEMAS))
def test_a_key_whose_hash_writes_into_the_dict_neither_crashes_nor_runs_a_field_twice(host, schema):
    tally = Tally()
    spec = KEY_SCHEMAS[schema](N.Dict(N.Schema([N.Field("x", N.Int()).set_validator(tally.validator("x"))])))
    d = Dict()
    Meddling.target = d
    try:
        d.__init__({Meddling(k): {"x": i} for i, k in enumerate("abc")}, value_spec=spec)
    except Exception:  # noqa: BLE001 - user code that reaches into the call is beyond its accounting
        pass
    finally:
        Meddling.target = None
    assert tally["x"] <= 3
    plain(d)


# --- allocation failures ----------------------------------------------------------------------

SWEEP = """
import sys
sys.path.insert(0, {tests!r})
import _testcapi
import symbolic_host as h
from vorn_core import _native as N

KIND = {kind!r}
ITEM = N.Dict([("n", N.Int())])
SPEC = N.Dict(N.Schema([N.Field(N.StrKey(), ITEM)], allow_nonconst_keys=True)) if KIND == "dict" else N.List(ITEM)
KEYS = ["a", "b", "c", "d"]

done = failed = 0
for start in range(4000):
    nodes = [h.Dict(n=i, root_path=N.KeyPath("home")) for i in range(4)]
    c = h.Dict() if KIND == "dict" else h.List()
    given = dict(zip(KEYS, nodes)) if KIND == "dict" else list(nodes)
    _testcapi.set_nomemory(start, start + 1)
    try:
        c.__init__(given, value_spec=SPEC)
    except MemoryError:
        failed += 1
        ok = False
    else:
        ok = True
    finally:
        _testcapi.remove_mem_hooks()
    held = list(dict.values(c)) if KIND == "dict" else list(list.__iter__(c))
    assert held == nodes[:len(held)], (start, held)
    if KIND == "dict":
        assert list(dict.keys(c)) == KEYS[:len(held)], start
    assert (c._value_spec is SPEC) == ok and c._allow_partial is False, start
    for i, node in enumerate(nodes):
        if i < len(held):
            assert node._topo_parent is c and node._value_spec is ITEM, start
        else:
            assert node._topo_parent is None and str(node._topo_path) == "home", start
    h.check_one_place(c)
    h.check_settled(c)
    done = done + 1 if ok else 0
    if done == 50:
        break
print(failed, done)
"""


@pytest.mark.parametrize("kind", list(CONTAINERS))
def test_init_again_failing_at_any_allocation_keeps_a_prefix_unbound(subpython, kind):
    tests = os.path.dirname(os.path.abspath(__file__))
    failed, done = map(int, subpython(SWEEP.format(tests=tests, kind=kind)).split())
    assert failed > 10 and done == 50
