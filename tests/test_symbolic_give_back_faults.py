"""The give-back under hostile callbacks and failed allocations.

While a call runs, the thread's notes of what it took are read and written
around code that a key, a finalizer or a collection brings in: a
str-subclass key whose hash or comparison stores the node again while the
give-back asks the dict whether it still holds the node there, a key whose
finalizer builds containers and takes nodes (the notes grow and move) when
a write places the node anew, a finalizer that the give-back's collection
frees and that moves a node between the wrappers the call built. None of
them crashes, and each leaves every node at one place.

A failed allocation, one at a time at every step of a road, leaves each
node where it was or where it went, never between: a detach of a replaced
wrapper completes or changes nothing, a failed give-back gives a node back
whole or leaves it whole, and no error is left set behind a success. The
address index the give-back keeps updates a key it holds without
allocating."""
import gc
import itertools
import os
import sys
import weakref

import _testcapi
import _vorn_probe as probe
import pytest

from conftest import run_python
from symbolic_host import NODES, Node, check_one_place, check_parents_hold, children_of, raw_child
from test_symbolic_give_back import COPYING, HOME, PLAIN, ROADS, Finalized, carried, top
from test_symbolic_give_back import host  # noqa: F401 - the fixture of the host's ways
from vorn import symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, List, SharedHoldError
from vorn_core import _native as N


def notify(self, updates):
    pass


def check_tree(*roots, shared=()):
    """Each node reachable from the trees of `roots` is held at one place
    (but those in `shared`, which an assign policy shares), by its parent,
    and a node that a dict or an object holds has the path of its key
    there."""
    roots = list({id(top(r)): top(r) for r in roots}.values())
    check_parents_hold(*roots, shared=shared)
    todo = list(roots)
    while todo:
        holder = todo.pop()
        for key, value in children_of(holder):
            if not isinstance(value, NODES) or value._topo_parent is not holder:
                continue
            todo.append(value)
            # A list's paths go stale after its elements move (an insert); a
            # shared node keeps the path of the place that adopted it.
            if not isinstance(holder, list) and not any(value is x for x in shared):
                assert value._topo_path == N.KeyPath(key, holder._topo_path), (key, value._topo_path)


def check_where_it_was_or_went(node, *roots, shared=()):
    """`node` is a root at HOME again (given back), or held whole in a tree
    as `check_tree` says."""
    if node._topo_parent is None:
        assert node._topo_path == HOME
        check_tree(node)
    else:
        check_tree(node, *roots, shared=shared)


# --- the notes around a key's code ---------------------------------------------------------


# What the next hash or comparison ("hash") and the next finalization
# ("del") of a `Key` runs.
ARMED = {"hash": [], "del": []}
BUILT = []  # what the armed code built, kept


def fire(kind):
    if ARMED[kind]:
        ARMED[kind].pop()()


class Key(str):
    """A str key whose hash, comparison and finalization run what is armed."""

    def __hash__(self):
        fire("hash")
        return str.__hash__(self)

    def __eq__(self, other):
        fire("hash")
        return str.__eq__(self, other)

    def __del__(self):
        fire("del")


def build_nodes():
    """Builds a list of new nodes: the calls' notes grow and move. (What a
    list takes in is held by a name as well: an append that fails while an
    allocation fails frees what it took last, which trips the debug
    interpreter's own checks.)"""
    nodes = [None] * 64
    for i in range(64):
        nodes[i] = Dict(i=i)
    built = List(nodes)
    BUILT.append(built)


BOUND = N.List(N.Dict([("z", N.Int())]))


class KeyRoad:
    """A write `d["x"] = ...` whose validator stores `node` at a `Key` of
    `d`, a field that shares under "adopt_ref", then takes the dict's own
    reference to that key away (an ungated pop), so that the call's note
    of the node holds it alone, then arms `act` and places the node anew
    (`again`), and raises at the end when `fails`. The keys are made
    beforehand (a str subclass made while an allocation fails trips the
    debug interpreter's own checks), each handed out once."""

    def __init__(self, act, again, fails):
        self.node = Dict(k=1, root_path=HOME)
        spec = N.Dict(N.Schema([
            N.Field(N.StrKey(regex="k.*"), N.Any(default=None), assign="adopt_ref"),
            N.Field("x", N.Any(default=None)),
        ], allow_nonconst_keys=True))
        self.d = Dict(value_spec=spec)
        spec.schema.get_field("x").set_validator(validate_road)
        self.act, self.again, self.fails = act, again, fails
        self.keys = {"k": [Key("k"), Key("k")], "k2": [Key("k2")], "k3": [Key("k3")]}

    def key(self, text):
        return self.keys[text].pop()

    def validate(self, value):
        d, node = self.d, self.node
        d[self.key("k")] = node
        dict.pop(d, "k")
        List([Dict(z=1)], value_spec=BOUND)  # a binding the write's keep meets
        self.again(self)
        if self.fails:
            raise ValueError("refused after the store")

    def run(self):
        ROAD[:] = [self]
        try:
            self.d["x"] = Dict(q=1)
        finally:
            ROAD.clear()


ROAD = []  # the road whose write runs: its field's validator finds it here, so that no spec holds a road


def validate_road(value):
    if ROAD:
        ROAD[-1].validate(value)


def in_the_place_test(road):
    """The act runs while the give-back asks the dict whether it holds the
    node at the note's key (the key's hash and comparison)."""
    act = lambda: road.act(road)  # noqa: E731 - held by a name (see build_nodes)
    ARMED["hash"].append(act)


def in_the_key_release(road):
    """The act runs when the next write places the node at another key and
    the note lets go of its key, the last reference."""
    act = lambda: road.act(road)  # noqa: E731 - held by a name (see build_nodes)
    ARMED["del"].append(act)
    road.d[road.key("k2")] = road.node


KEY_ACTS = {
    "stores the node again at an equal key": lambda r: r.d.__setitem__(r.key("k"), r.node),
    "stores the node again at another key": lambda r: r.d.__setitem__(r.key("k3"), r.node),
    "builds nodes": lambda r: build_nodes(),
}
KEY_MOMENTS = {"while the place is tested": in_the_place_test, "when the note's key is released": in_the_key_release}


@pytest.fixture
def armed():
    yield ARMED
    for hooks in ARMED.values():
        hooks.clear()
    BUILT.clear()


@pytest.mark.parametrize("fails", [False, True], ids=["the write succeeds", "the write fails"])
@pytest.mark.parametrize("act", list(KEY_ACTS))
@pytest.mark.parametrize("moment", list(KEY_MOMENTS))
def test_a_keys_code_meets_notes_that_hold_what_they_use(armed, moment, act, fails):
    """The key's code runs where the notes are in use; the write succeeds or
    raises its own error, every node is at one place (the node shared at
    the keys its "adopt_ref" field stores it under), and the notes stay
    usable."""
    road = KeyRoad(KEY_ACTS[act], KEY_MOMENTS[moment], fails)
    if fails:
        with pytest.raises(ValueError, match="refused after the store"):
            road.run()
    else:
        road.run()
    assert not ARMED["hash"] and not ARMED["del"]  # the code ran
    check_where_it_was_or_went(road.node, road.d, *BUILT, shared=[road.node])
    check_one_place(List([Dict(k=1), {"n": Dict()}]))  # a call after it notes and settles as usual


# --- a finalizer the give-back's collection frees ----------------------------------------


MET = []  # weak references to the wrappers the carrier's transform met
MOVED = []  # what the finalizers did


def move_into(wrapper):
    """Moves the node that another wrapper the transform met holds into
    `wrapper`, when it holds none."""
    for ref in MET:
        other = ref()
        node = None if other is None or other is wrapper else dict.get(other, "n")
        if node is not None and dict.get(wrapper, "n") is None:
            try:
                wrapper["n"] = node
            except SharedHoldError:
                MOVED.append("refused")
            else:
                MOVED.append("moved")
            return


def met(value):
    """The carrier's transform: leaves garbage that moves a node into the
    wrapper when the collector frees it."""
    if isinstance(value, N.SymDict):
        MET.append(weakref.ref(value))
        Finalized(value, move_into)
    return value


MOVING_CARRIER = N.Dict([("n", N.Any(default=None)), ("k", N.Int())], transform=met)
MOVING_LIST = N.List(MOVING_CARRIER)
MOVING_DICT = N.Dict([("a", MOVING_CARRIER), ("b", MOVING_CARRIER), ("c", MOVING_CARRIER)])


def elements(node, other, bad):
    return [{"n": node, "k": 1}, {"n": None, "k": 1}, {"n": other, "k": "bad" if bad else 1}]


def extended(values):
    lst = List([], value_spec=MOVING_LIST)
    MOVING_ROADS_KEPT.append(lst)
    lst.extend(values)
    return lst


MOVING_ROADS_KEPT = []
MOVING_ROADS = {
    "list construct": lambda values: List(values, value_spec=MOVING_LIST),
    "extend": extended,
    "+": lambda values: List([], value_spec=MOVING_LIST) + values,
    "dict construct": lambda values: Dict(dict(zip("abc", values)), value_spec=MOVING_DICT),
}


@pytest.fixture
def moving():
    """The tables emptied after the test; no automatic collection meanwhile,
    so that only the give-back's own collection frees the garbage."""
    threshold = gc.get_threshold()
    gc.collect()
    gc.set_threshold(10**9)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        MET.clear()
        MOVING_ROADS_KEPT.clear()
        gc.collect()  # the garbage the give-back left, finalized with nothing left to move
        MOVED.clear()


def live_wrappers():
    return [w for w in (ref() for ref in MET) if w is not None]


@pytest.mark.parametrize("road", list(MOVING_ROADS))
def test_a_finalizer_the_collection_frees_moves_no_node_into_two_places(host, moving, road):
    """The carrier's transform leaves each wrapper in garbage; the third
    value fails the call, whose give-back finds its wrapper held and
    collects the youngest generation: the finalizers run and try to move
    the node one wrapper holds into another. A node the settling call's
    wrappers hold is not lent meanwhile: the move is refused, and every
    node ends at one place, given back or kept whole."""
    node, other = Dict(k=1, root_path=HOME), Dict(k=2, root_path=HOME)
    with pytest.raises(TypeError):
        MOVING_ROADS[road](elements(node, other, bad=True))
    assert MOVED == ["refused"]  # by the finalizers the give-back's collection ran
    for n in (node, other):
        check_where_it_was_or_went(n, *MOVING_ROADS_KEPT)
    check_tree(*MOVING_ROADS_KEPT, *live_wrappers())


# --- the address index ---------------------------------------------------------------------


@pytest.mark.skipif(not probe.native_alloc_fails(), reason="operator new cannot be replaced under a sanitizer")
@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64])
def test_the_address_index_updates_a_key_it_holds_without_allocating(n):
    """With every native allocation failing, each key the index holds is
    mapped anew (half the slots used or not); a key it does not hold takes
    a free slot, or fails with MemoryError and leaves the index as it was."""
    updated, added, kept = probe.address_index_updates(n)
    assert updated and kept
    assert added == (n not in (0, 8, 16, 32, 64))


# --- failed allocations, one at a time -----------------------------------------------------
# A failing allocation reaches every thread of the process, the test
# runner's own among them: each sweep runs in a fresh interpreter, the
# host's ways set there, with what is reported as unraisable kept apart.
# The leak hunt, which measures no child's references, leaves them out.

HOSTS = {"wrapping": (True, False), "wrapping and binding": (True, True)}
TESTS = os.path.dirname(os.path.abspath(__file__))


def in_fresh_interpreter(sweep_name, **args):
    """Runs `sweep_name(host, **args)` of this module under each of the
    host's ways in a fresh interpreter, which prints OK once it passed."""
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import test_symbolic_give_back_faults as t
        for host in t.HOSTS:
            t.{sweep_name}(host, **{args!r})
        print("OK")
    """)
    assert proc.returncode == 0 and proc.stdout.split()[-1:] == ["OK"], (proc.stdout[-2000:], proc.stderr[-4000:])


def sweep(host, attempt, check, prepare=lambda: None):
    """Under `host`'s ways, runs `attempt()` with the k-th allocation
    failing, for k = 0, 1, ... until a run ends before its failing
    allocation, and `check(error)` after each (what it raised, None for
    nothing); `prepare()` runs before each, with no allocation failing. An
    error left set behind a success makes the next call fail with
    SystemError. What a run reports as unraisable is a MemoryError."""
    symbolic.wrap_containers, symbolic.bind_containers = HOSTS[host]
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(u.exc_type)
    for k in itertools.count():
        error = None
        prepare()
        _testcapi.set_nomemory(k, k + 1)
        try:
            try:
                attempt()
            except Exception as e:  # noqa: BLE001 - checked below
                error = e
            reached = not fails_within(k + 1)
        finally:
            _testcapi.remove_mem_hooks()
        check(error)
        assert set(unraisable) <= {MemoryError}, unraisable
        if not reached:
            assert k > 0
            return


def fails_within(n):
    """Whether one of the next `n` allocations fails."""
    try:
        for _ in range(n):
            bytearray(64)
    except MemoryError:
        return True
    return False


def memory_error_or(*expected):
    def check(error):
        assert error is None or isinstance(error, (MemoryError, *expected)), repr(error)
    return check


def sweep_built(host, attempt, check, expected=()):
    """`sweep` where `attempt(built)` records in the dict `built` what it
    builds before its step, and `check(error, **built)` looks at that once
    the error is checked (None, MemoryError or one of `expected`); a run
    whose allocation failed before anything was built is checked no
    further."""
    built = {}

    def checked(error):
        memory_error_or(*expected)(error)
        if built:
            check(error, **built)
        built.clear()

    sweep(host, lambda: attempt(built), checked)


Obj = host_class([N.Field("a", N.Any(default=None))], name="Obj", attr_write=True, _notify_field_updates=notify)


def dict_holding(value):
    c = Dict()
    c["a"] = value
    return c, "a", lambda: c.__setitem__("a", 5)


def dict_deleting(value):
    c, key, _ = dict_holding(value)
    return c, key, lambda: c.__delitem__("a")


def list_holding(value):
    c = List([])
    c.append(value)
    return c, 0, lambda: c.__setitem__(0, 5)


def list_deleting(value):
    c, key, _ = list_holding(value)
    return c, key, lambda: c.__delitem__(0)


def object_holding(value):
    c = Obj()
    c.a = value
    return c, "a", lambda: setattr(c, "a", 5)


# Each builds a container holding `value` (what the host builds of it)
# and the write that replaces or deletes it: (container, key, write).
DETACHING = {
    "dict item write": dict_holding,
    "dict deletion": dict_deleting,
    "list item write": list_holding,
    "list deletion": list_deleting,
    "object field write": object_holding,
}
# A list lets go of a detached element's parent only: its path stays.
REPATHING = [road for road in DETACHING if not road.startswith("list")]


def check_detached_or_untouched(c, key, wrapper, node, node_key, repaths):
    """The wrapper left the tree whole (no parent; the empty path, where
    the detach re-paths, and its node at the path of its key in it), or the
    detach changed nothing (its parent and path, and its node's path, as
    they were)."""
    assert node._topo_parent is wrapper
    if wrapper._topo_parent is None and repaths:
        assert str(wrapper._topo_path) == ""
    else:
        assert wrapper._topo_parent in (c, None) and wrapper._topo_path == N.KeyPath(key)
    assert node._topo_path == N.KeyPath(node_key, wrapper._topo_path)


def sweep_detach(host, road, wrapper):
    def attempt(built):
        node = Dict(k=1)
        c, key, write = DETACHING[road]({"n": node} if wrapper == "dict" else [node])
        built.update(c=c, key=key, wrapper=raw_child(c, key), node=node)
        write()

    def check(error, **built):
        check_detached_or_untouched(**built, node_key="n" if wrapper == "dict" else 0, repaths=road in REPATHING)

    sweep_built(host, attempt, check)


@pytest.mark.refleak_out
@pytest.mark.parametrize("wrapper", ["dict", "list"])
@pytest.mark.parametrize("road", list(DETACHING))
def test_a_failed_detach_of_a_replaced_wrapper_changes_nothing(road, wrapper):
    """The host built a wrapper around the node; a write replaces or
    deletes the wrapper, one allocation failing at a time: the detach
    completes or changes nothing."""
    in_fresh_interpreter("sweep_detach", road=road, wrapper=wrapper)


class RefusingPath(Node):
    """A node kept in Python attributes whose re-path to the empty path raises."""

    def topo_setpath(self, path):
        if path is not None and str(path) == "":
            raise ValueError("no empty path")
        super().topo_setpath(path)


@pytest.mark.parametrize("road", REPATHING)
def test_a_detach_whose_repath_raises_changes_nothing(road):
    """The replaced child refuses its new path after it let go of its
    parent: it gets its parent and path back, and the write reports the
    error."""
    child = RefusingPath()
    c, key, write = DETACHING[road](child)
    before = child._topo_parent, child._topo_path
    assert before[0] is c
    with pytest.raises(ValueError, match="no empty path"):
        write()
    assert (child._topo_parent, child._topo_path) == before


# The carrier applied as it is given, and copied by its transform (the copy
# takes the wrapper's node on loan).
ROAD_SETS = {"as given": PLAIN, "copied": COPYING["transform"]}


def sweep_road(host, roads, road, bad):
    made = []
    roads = ROAD_SETS[roads]

    def attempt():
        node = Dict(k=1, c=Dict(x=1, d=Dict(y=2)), root_path=HOME)
        made[:] = [node, carried(node, 1)]
        made.append(roads.run(road, made[1], bad=bad))

    def check(error):
        memory_error_or(TypeError, ValueError, KeyError)(error)
        if made:
            check_where_it_was_or_went(made[0], *[r for r in made[2:] + [roads.kept] if isinstance(r, NODES)])
            assert not isinstance(error, SharedHoldError)
        made.clear()

    sweep(host, attempt, check)


@pytest.mark.refleak_out
@pytest.mark.parametrize("bad", [True, False], ids=["a failing call", "a call that succeeds"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("roads", list(ROAD_SETS))
def test_a_failed_allocation_leaves_each_node_where_it_was_or_where_it_went(roads, road, bad):
    """Every road that stores a wrapper the host built around the node (a
    tree of its own), one allocation failing at a time: the call succeeds,
    raises MemoryError or its own error, and the node is a root at its path
    again or held whole in the tree the call left (a kept prefix, the
    caller's value, a dropped wrapper whose give-back failed), its own
    nodes at their paths below it."""
    in_fresh_interpreter("sweep_road", roads=roads, road=road, bad=bad)


def sweep_key_road(host, moment, act, fails):
    roads = []

    def prepare():
        for hooks in ARMED.values():
            hooks.clear()
        roads[:] = [KeyRoad(KEY_ACTS[act], KEY_MOMENTS[moment], fails)]

    def check(error):
        memory_error_or(ValueError)(error)
        road = roads.pop()
        check_where_it_was_or_went(road.node, road.d, *BUILT, shared=[road.node])
        BUILT.clear()

    sweep(host, lambda: roads[0].run(), check, prepare)


@pytest.mark.refleak_out
@pytest.mark.parametrize("fails", [False, True], ids=["the write succeeds", "the write fails"])
@pytest.mark.parametrize("act", list(KEY_ACTS))
@pytest.mark.parametrize("moment", list(KEY_MOMENTS))
def test_a_failed_allocation_beside_a_keys_code_leaves_the_node_whole(moment, act, fails):
    """The roads of the hostile keys, one allocation failing at a time (a
    keep of the bindings that fails after the write is reported apart, as
    unraisable)."""
    in_fresh_interpreter("sweep_key_road", moment=moment, act=act, fails=fails)


# A node given twice to one call: inside a plain container the call wraps
# (the wrapper takes it) and again at a place of its own (which borrows it
# from the wrapper and is refused when the call settles the loan). Each
# road is run over a container without a spec and one bound to a spec that
# takes anything: (the container, the road).
TWICE_LIST_SPEC = N.List(N.Any())
TWICE_DICT_SPEC = N.Dict([("x", N.Any(default=None)), ("a", N.Any(default=None)), ("c", N.Any(default=None))])


def iadd(c, values):
    c += values


GIVEN_TWICE = {
    "extend": (lambda spec: List([1], value_spec=spec), lambda c, n: c.extend([{"b": n}, n])),
    "+=": (lambda spec: List([1], value_spec=spec), lambda c, n: iadd(c, [{"b": n}, n])),
    "list __init__ again": (lambda spec: List([1], value_spec=spec), lambda c, n: c.__init__([{"b": n}, n])),
    "dict __init__ again": (lambda spec: Dict(x=1, value_spec=spec),
                            lambda c, n: c.__init__({"a": {"b": n}, "c": n})),
}


def sweep_given_twice(host, road, bound):
    make, run = GIVEN_TWICE[road]
    spec = (TWICE_DICT_SPEC if road.startswith("dict") else TWICE_LIST_SPEC) if bound else None
    short = []

    def attempt(built):
        c, node = make(spec), Dict(k=1)
        built.update(c=c, node=node)
        run(c, node)

    def check(error, c, node):
        check_one_place(c, node)
        if isinstance(error, MemoryError):
            short.append(True)  # not the error: its traceback holds the run's nodes
        elif error is not None:  # refused as without a failing allocation: the wrapper keeps the node
            wrapper = node._topo_parent
            assert isinstance(wrapper, Dict) and raw_child(wrapper, "b") is node and wrapper._topo_parent is c
            assert all(v is not node for _, v in children_of(c))

    sweep_built(host, attempt, check, (SharedHoldError, TypeError))
    assert short


@pytest.mark.refleak_out
@pytest.mark.parametrize("bound", [False, True], ids=["unbound", "bound"])
@pytest.mark.parametrize("road", list(GIVEN_TWICE))
def test_a_failed_allocation_leaves_a_node_given_twice_at_one_place(road, bound):
    """The road refuses the node given twice; one allocation failing at a
    time: the node ends at one place (its wrapper, or where the call left
    it when giving it back failed, its wrapper giving it up), and a
    MemoryError the give-back met reaches the caller. A refusal the caller
    gets leaves the node in its wrapper, as without a failing allocation."""
    in_fresh_interpreter("sweep_given_twice", road=road, bound=bound)


# A bind refused on the loan its copy took from the caller's node, which
# goes back to its place: over a dict, a list, and one level down.
COPIED_SECTION = N.Dict([("leaf", N.Dict([("v", N.Int())]))])
COPIED_SECTION.set_transform(dict)
INSERTING = []  # the list the inserting section's transform inserts into, once per bind


def copy_inserting(value):
    """Copies the section; the first call of a bind inserts into the list
    being bound, ahead of the element being copied, which the walk then
    meets again."""
    if INSERTING:
        list.insert(INSERTING.pop(), 0, 7)
    return dict(value)


INSERTING_SECTION = N.Dict([("leaf", N.Dict([("v", N.Int())]))])
INSERTING_SECTION.set_transform(copy_inserting)


def inserted_into(lst):
    INSERTING[:] = [lst]
    return lst


BOUND_OVER = {
    "a dict": (lambda: Dict({"s": {"leaf": {"v": 1}}}), ["s"], N.Dict([("s", COPIED_SECTION)])),
    "a list": (lambda: List([{"leaf": {"v": 1}}]), [0], N.List(COPIED_SECTION)),
    # refused by its last element after the walk met the first one twice
    "a list code inserts into": (lambda: inserted_into(List([{"leaf": {"v": 1}}, {"leaf": {"v": 2}},
                                                             {"leaf": {"v": "x"}}])), [0], N.List(INSERTING_SECTION)),
    "a dict one level down": (lambda: Dict({"a": {"s": {"leaf": {"v": 1}}}}), ["a", "s"],
                              N.Dict([("a", N.Dict([("s", COPIED_SECTION)]))])),
}


def sweep_refused_bind(host, shape, bind):
    make, keys, spec = BOUND_OVER[shape]

    def attempt(built):
        c = make()
        holder, node = None, c
        for key in keys:
            holder, node = node, raw_child(node, key)
        built.update(c=c, holder=holder, node=node)
        if bind == "use_value_spec":
            c.use_value_spec(spec)
        else:
            spec.apply(c)

    def check(error, c, holder, node):
        roots = list({id(top(x)): top(x) for x in (c, node)}.values())
        check_one_place(*roots)
        check_parents_hold(*roots)
        if isinstance(error, (SharedHoldError, TypeError)):  # refused as without a failing allocation
            # Back at its place, which code's insertion may have moved in a list.
            held = list.__iter__(holder) if isinstance(holder, list) else [raw_child(holder, keys[-1])]
            assert any(v is node for v in held) and node._topo_parent is holder
            check_tree(c)

    sweep_built(host, attempt, check, (SharedHoldError,))


@pytest.mark.refleak_out
@pytest.mark.parametrize("bind", ["use_value_spec", "the spec's apply"])
@pytest.mark.parametrize("shape", list(BOUND_OVER))
def test_a_failed_allocation_in_a_refused_bind_leaves_each_node_at_one_place(shape, bind):
    """A bind whose copy borrows the nodes of the caller's node, refused,
    one allocation failing at a time: every node stands at one place, held
    by its parent; refused as without a failing allocation, the caller's
    node is back at its place. A node lent along a chain of copies whose
    give-back fails stays with the last copy: each container it was lent
    through gives it up, the caller's node among them."""
    in_fresh_interpreter("sweep_refused_bind", shape=shape, bind=bind)
