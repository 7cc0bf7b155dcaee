"""Binding claims across threads. A node's pending claim (bound, or turned
strict, and not yet checked) belongs to the operation that made it until
it settles: an operation of another thread that would bind the node,
change its flag, check it or put it back stops at once with the
mutation-conflict RuntimeError and changes nothing. Threads that apply,
bind, re-bind, write, fail and retry on shared nodes and their children,
with transforms that yield at a tiny switch interval, leave every bound
container holding what its spec accepts under its flag, no node marked
unchecked, and every node in one place.
"""
import contextlib
import gc
import random
import threading
import time

import pytest

import _vorn_probe as probe
from gc_stress import run_in_child
from symbolic_host import check_settled, plain, run_at_once, switching_often  # (installs the stand-in host)
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

MISSING = symbolic.MISSING_VALUE
CONFLICT = ("Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
            "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns.")
# The same while another thread's `__init__` holds the node.
INIT_CONFLICT = ("Cannot mutate this object while its `__init__` holds it (e.g. a call from a validator or "
                 "transform that `__init__` runs, or from another thread): mutate it after `__init__` returns.")


@pytest.fixture(params=[False, True], ids=["plain-host", "wrapping-host"])
def host(request, monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", request.param)
    monkeypatch.setattr(symbolic, "bind_containers", request.param)
    return request.param


@pytest.fixture
def switching():
    with switching_often():
        yield


def run_threads(count, work):
    """Runs `work(i)` on `count` threads; what escaped any of them is raised."""
    raised = [exc for exc in run_at_once(*(lambda i=i: work(i) for i in range(count))) if exc is not None]
    if raised:
        raise raised[0]


REFUSALS = (ValueError, TypeError, KeyError, IndexError)


def refused_or_conflict(exc):
    """What an operation may meet among threads: a refusal of what it was
    given, or another thread's pending claim."""
    if isinstance(exc, RuntimeError) and not isinstance(exc, REFUSALS):
        assert str(exc) in (CONFLICT, INIT_CONFLICT), exc
    else:
        assert isinstance(exc, REFUSALS), exc


def yielding(value):
    time.sleep(0)
    return value


# --- another thread's pending claim -------------------------------------------------------


class Paused:
    """A transform that stops the thread it runs on once armed, inside the
    apply of its spec (the node's change awaiting its check), until released."""

    def __init__(self):
        self.armed = False
        self.inside = threading.Event()
        self.release = threading.Event()

    def __call__(self, value):
        if self.armed:
            self.armed = False
            self.inside.set()
            assert self.release.wait(30)
        return value


@contextlib.contextmanager
def pausing(paused, call):
    """Runs `call` on a thread until it pauses inside `paused`, runs the
    block, then lets the thread go and joins it. Yields the list that takes
    the call's outcome: "done", or the Exception it raised."""
    outcome = []

    def body():
        try:
            call()
            outcome.append("done")
        except Exception as exc:
            outcome.append(exc)

    thread = threading.Thread(target=body)
    paused.armed = True
    thread.start()
    try:
        assert paused.inside.wait(30)
        yield outcome
    finally:
        paused.release.set()
        thread.join()


def dict_spec(transform=None):
    return N.Dict([("x", N.Int()), ("y", N.Int(default=0))], transform=transform)


def list_spec(transform=None):
    return N.List(N.Dict([("k", N.Int())]), transform=transform)


# kind -> (node class, spec maker, content the spec accepts strictly, content
# it takes only partially)
KINDS = {
    "dict": (Dict, dict_spec, {"x": 1}, {"x": MISSING}),
    "list": (List, list_spec, [{"k": 1}], [{"k": MISSING}]),
}

# How the first thread's operation leaves the claim pending: (the node's
# binding before, what it holds, the operation, under its spec's paused
# transform). A node bound before is bound without an apply: over what its
# spec made, the spec's apply with the other flag runs no transform.
PENDING = {
    "binding an unbound node": (None, "accepted", lambda node, spec: spec.apply(node)),
    "binding it by use_value_spec": (None, "accepted", lambda node, spec: node.use_value_spec(spec)),
    "turning a partial node strict": (True, "accepted", lambda node, spec: spec.apply(node)),
    "binding a node it refuses": (None, "partial", lambda node, spec: spec.apply(node)),
}


def other_spec(kind):
    return dict_spec() if kind == "dict" else list_spec()


# What the second thread tries while the claim is pending.
MEETS = {
    "applies the same spec": lambda node, spec, kind: spec.apply(node),
    "applies the same spec partially": lambda node, spec, kind: spec.apply(node, allow_partial=True),
    "applies an equal spec": lambda node, spec, kind: other_spec(kind).apply(node),
    "applies Any()": lambda node, spec, kind: N.Any().apply(node),
    "binds it": lambda node, spec, kind: node.use_value_spec(spec),
    "binds it partial": lambda node, spec, kind: node.use_value_spec(spec, allow_partial=True),
    "unbinds it": lambda node, spec, kind: node.use_value_spec(None),
    "calls its hook": lambda node, spec, kind: node.custom_apply(None, spec, allow_partial=True),
    "initialises it again": lambda node, spec, kind: node.__init__(plain(node)),
    "applies a parent's spec over a dict holding it": lambda node, spec, kind: N.Dict([("n", spec)]).apply(
        {"n": node}),
    "constructs a parent holding it": lambda node, spec, kind: Dict({"n": node}, value_spec=N.Dict([("n", spec)])),
}


def state(node):
    return node._value_spec, node._allow_partial, node._topo_parent, node._topo_path, plain(node)


@pytest.mark.parametrize("meets", list(MEETS))
@pytest.mark.parametrize("pending", list(PENDING))
@pytest.mark.parametrize("kind", list(KINDS))
def test_another_thread_s_pending_claim_stops_an_operation_that_changes_nothing(kind, pending, meets):
    cls, make, good, partial_only = KINDS[kind]
    partial_before, held, first = PENDING[pending]
    paused = Paused()
    spec = make(paused)
    content = good if held == "accepted" else partial_only
    node = cls(plain(content), **({} if partial_before is None else dict(value_spec=spec, allow_partial=True,
                                                                          pass_through=True)))
    with pausing(paused, lambda: first(node, spec)) as outcome:
        assert probe.claim_pending(node)
        before = state(node)
        with pytest.raises(RuntimeError) as raised:
            MEETS[meets](node, spec, kind)
        assert str(raised.value) == CONFLICT
        assert state(node) == before and probe.claim_pending(node)
    # The first operation settles its claim as it would alone.
    if held == "accepted":
        assert outcome == ["done"]
        assert node._value_spec is spec and node._allow_partial is False
    else:
        assert len(outcome) == 1 and isinstance(outcome[0], ValueError)
        assert node._value_spec is None
    check_settled(node)


def test_a_write_from_another_thread_under_a_pending_partial_binding_keeps_the_claim_true():
    """Writes are no binding: one made under another thread's pending
    partial claim is validated under that flag; when the claim is put back
    strict, the node stays partial over the missing value it took. (The
    node is bound without an apply, so that the partial apply runs its
    spec's transform.)"""
    paused = Paused()
    spec = N.Dict([("x", N.Int()), ("y", N.Int(default=0))], transform=paused)
    node = Dict({"x": 1, "y": 0}, value_spec=spec, pass_through=True)
    failing = N.Dict([("n", spec), ("z", N.Int())])
    holder = Dict({"n": node, "z": "bad"})
    with pausing(paused, lambda: failing.apply(holder, allow_partial=True)) as outcome:
        assert node._allow_partial is True
        node["x"] = MISSING
    assert len(outcome) == 1 and isinstance(outcome[0], TypeError)
    assert node._value_spec is spec and node._allow_partial is True and type(plain(node)["x"]) is type(MISSING)
    check_settled(holder)


# --- many threads on shared nodes ------------------------------------------------------------


def test_four_threads_applying_a_spec_that_refuses_the_node_leave_it_unbound(switching):
    """Each thread alone leaves the node unbound; so do four together."""
    for round_ in range(30):
        spec = dict_spec(transform=yielding)
        node = Dict({"x": "a"})

        def work(i):
            rnd = random.Random(round_ * 8 + i)
            for _ in range(4):
                try:
                    spec.apply(node, allow_partial=rnd.random() < 0.5)
                except Exception as exc:
                    refused_or_conflict(exc)

        run_threads(4, work)
        assert node._value_spec is None and node._allow_partial is False, round_
        check_settled(node)


def test_a_partial_apply_inside_a_failing_parent_apply_never_leaves_a_refused_binding(switching):
    """The same with a parent: threads applying the spec strictly (which
    refuses the node) and partially inside parent applies that fail on a
    sibling. The node may end bound partial (a partial binding that settled
    before another thread's change, which the parent's failure then leaves
    alone), never strict."""
    for round_ in range(20):
        spec = dict_spec(transform=yielding)
        parent = N.Dict([("n", spec), ("z", N.Int())])
        node = Dict({"x": MISSING})
        holders = [Dict({"z": "bad"}) for _ in range(4)]

        def work(i):
            for _ in range(3):
                try:
                    if i % 2:
                        spec.apply(node)
                    else:
                        dict.__setitem__(holders[i], "n", node)
                        try:
                            parent.apply(holders[i], allow_partial=True)
                        finally:
                            dict.__delitem__(holders[i], "n")
                except Exception as exc:
                    refused_or_conflict(exc)

        run_threads(4, work)
        assert node._value_spec is None or node._allow_partial is True, round_
        check_settled(node)


class World:
    """Shared nodes for the threads: a root bound partial to a parent spec,
    two children bound to the child spec (each with a list child), and a
    free node. Every transform yields."""

    def __init__(self):
        self.item = N.Dict([("k", N.Int())], transform=yielding)
        self.spec = N.Dict([("x", N.Int().set_transform(yielding)), ("y", N.Int(default=0)),
                            ("l", N.List(self.item, default=[]))], transform=yielding)
        self.parent = N.Dict([("a", self.spec), ("b", self.spec)], transform=yielding)
        self.children = [Dict({"x": 1}), Dict({"x": 2})]
        self.root = Dict(dict(zip("ab", self.children)), value_spec=self.parent, allow_partial=True)
        self.free = Dict({"x": 3})

    def nodes(self):
        return [*self.children, self.free]


def pick_value(rnd):
    return rnd.choice([1, 2, "a", MISSING])


def pick_list(rnd):
    return [{"k": rnd.choice([1, "a", MISSING])} for _ in range(rnd.randrange(3))]


def list_operation(node, rnd):
    """An append or a slice assignment on a child's list, when it is a node."""
    items = dict.get(node, "l")
    if not isinstance(items, List):
        return lambda: node.__setitem__("l", pick_list(rnd))
    if rnd.random() < 0.5:
        value = pick_list(rnd)[:1] or [{"k": 1}]
        return lambda: items.append(value[0])
    value = pick_list(rnd)
    return lambda: items.__setitem__(slice(0, 1), value)


def operation(world, rnd):
    """One operation on the shared nodes, drawn from `rnd`."""
    node = rnd.choice(world.nodes())
    flag = rnd.random() < 0.5
    roll = rnd.randrange(10)
    if roll == 0:
        return lambda: world.spec.apply(node, allow_partial=flag)
    if roll == 1:
        return lambda: node.use_value_spec(world.spec, allow_partial=flag)
    if roll == 2:
        value = pick_value(rnd)
        return lambda: node.__setitem__("x", value)
    if roll == 3:
        value = pick_list(rnd)
        return lambda: node.__setitem__("l", value)
    if roll == 4:
        return lambda: world.parent.apply(world.root, allow_partial=True)
    if roll == 5:
        return lambda: N.Any().apply(node, allow_partial=flag)
    if roll == 6 and node is world.free:
        return lambda: node.use_value_spec(None)
    if roll == 7 and node is world.free:
        return lambda: node.__init__({"x": 4}, value_spec=world.spec, allow_partial=flag)
    if roll == 8:
        return list_operation(node, rnd)
    return lambda: world.root.use_value_spec(world.parent, allow_partial=True)


@pytest.mark.parametrize("threads", [2, 4, 8])
def test_threads_on_shared_nodes_leave_every_claim_settled(host, switching, threads):
    for round_ in range(3):
        world = World()

        def work(i):
            rnd = random.Random(f"{threads}-{round_}-{i}")
            for _ in range(12):
                call = operation(world, rnd)
                for _attempt in range(2):  # a failed call is tried once more
                    try:
                        call()
                        break
                    except Exception as exc:
                        refused_or_conflict(exc)

        run_threads(threads, work)
        check_settled(world.root, world.free)


# --- writes that run while the binding changes ------------------------------------------------


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_write_formalized_before_another_thread_turned_the_container_strict_stores_nothing(kind):
    """The strict check of the other thread did not see the value the write
    formalized under the partial flag: the write refuses its store."""
    paused = Paused()
    child = N.Dict([("k", N.Int())], transform=paused, is_noneable=True, default=None)
    spec = N.Dict([("c", child)]) if kind == "dict" else N.List(child)
    cls, empty = (Dict, {}) if kind == "dict" else (List, [])
    node = cls(empty, value_spec=spec, allow_partial=True)
    write = (lambda: node.__setitem__("c", {"k": MISSING})) if kind == "dict" else (
        lambda: node.append({"k": MISSING}))
    before = plain(node)
    with pausing(paused, write) as outcome:
        node.use_value_spec(spec, allow_partial=False)
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError) and str(outcome[0]) == CONFLICT
    assert plain(node) == before and node._allow_partial is False
    check_settled(node)


class PausingCalls:
    """The stand-in's record of wrap calls, pausing the thread that makes one."""

    def __init__(self, paused):
        self.paused = paused

    def append(self, call):
        self.paused(call)


def test_a_write_formalized_before_another_thread_bound_the_container_stores_nothing(monkeypatch):
    paused = Paused()
    monkeypatch.setattr(symbolic, "wrap_calls", PausingCalls(paused))
    spec = N.Dict([("k", N.Int())])
    node = Dict({"k": 1})
    # The unbound dict takes anything; the spec bound meanwhile refuses it.
    with pausing(paused, lambda: node.__setitem__("k", {"a": 1})) as outcome:
        node.use_value_spec(spec)
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError) and str(outcome[0]) == CONFLICT
    assert plain(node) == {"k": 1} and node._value_spec is spec
    check_settled(node)


# --- a write whose spec is replaced by one built where it lay ---------------------------------
# The write validates under the spec bound when it began. Meanwhile the
# container is unbound, that spec is let go and collected, and a narrower
# spec is bound, built right after so that it may take the freed spec's
# place in memory. The write still sees the binding change: it stores
# nothing the narrower spec refuses.


def wide_spec(kind):
    return N.Dict([("a", N.Int())]) if kind == "dict" else N.List(N.Int())


def validated_field(spec, kind):
    return spec.schema.get_field("a") if kind == "dict" else spec.element


def narrow_part(kind):
    """What a narrower spec is built of (`Int(max_value=0)`), made before
    the wide spec is let go, so that building the spec itself is the first
    allocation of its size."""
    return N.Schema([N.Field("a", N.Int(max_value=0))]) if kind == "dict" else N.Int(max_value=0)


def rebind_narrower(node, kind, address, part):
    """Unbinds `node`, collects, and binds a narrower spec: the one of many
    built from `part` that lies at `address` when the allocator gives that
    place back, else the first. Returns the spec bound."""
    node.use_value_spec(None)
    gc.collect()
    made = []
    for _ in range(5000):
        made.append(N.Dict(part) if kind == "dict" else N.List(part))
        if id(made[-1]) == address:
            break
    narrow = made[-1] if id(made[-1]) == address else made[0]
    del made
    node.use_value_spec(narrow)
    return narrow


# (kind, the write of 500, which the narrower spec refuses)
NARROWED_WRITES = {
    "dict item write": ("dict", lambda node: node.__setitem__("a", 500)),
    "dict core write": ("dict", lambda node: node._set_item_without_permission_check("a", 500)),
    "list item write": ("list", lambda node: node.__setitem__(0, 500)),
    "list append": ("list", lambda node: node.append(500)),
    "list insert": ("list", lambda node: node.insert(0, 500)),
    "list extend": ("list", lambda node: node.extend([500])),
    "list slice assignment": ("list", lambda node: node.__setitem__(slice(0, 1), [500])),
    "list +=": ("list", lambda node: node.__iadd__([500])),
}


def holding_minus_one(kind, spec):
    return Dict({"a": -1}, value_spec=spec) if kind == "dict" else List([-1], value_spec=spec)


def check_refused_by_narrow(node, kind, outcome, narrow, put_back=False):
    """The write stopped with the mutation conflict and stored nothing. The
    narrower binding stays, or, made inside a failing call that puts back
    the bindings it changed (`put_back`), is put back to none."""
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError) and str(outcome[0]) == CONFLICT
    assert plain(node) == ({"a": -1} if kind == "dict" else [-1])
    assert node._value_spec is narrow or (put_back and node._value_spec is None)
    check_settled(node)


@pytest.mark.parametrize("write", list(NARROWED_WRITES))
def test_a_write_whose_spec_another_thread_replaced_by_a_narrower_one_stores_nothing(host, write):
    kind, run = NARROWED_WRITES[write]
    paused = Paused()
    spec = wide_spec(kind)
    validated_field(spec, kind).set_validator(paused)
    node = holding_minus_one(kind, spec)
    address, part = id(spec), narrow_part(kind)
    del spec
    with pausing(paused, lambda: run(node)) as outcome:
        narrow = rebind_narrower(node, kind, address, part)
    check_refused_by_narrow(node, kind, outcome, narrow)


@pytest.mark.parametrize("write", list(NARROWED_WRITES))
def test_a_write_whose_validator_replaced_its_spec_by_a_narrower_one_stores_nothing(host, write):
    kind, run = NARROWED_WRITES[write]
    box = {}

    def validator(value):
        if box.pop("armed", False):
            box["narrow"] = rebind_narrower(box["node"], kind, box["address"], box["part"])

    spec = wide_spec(kind)
    validated_field(spec, kind).set_validator(validator)
    node = holding_minus_one(kind, spec)
    box.update(node=node, address=id(spec), part=narrow_part(kind), armed=True)
    del spec
    outcome = []
    try:
        run(node)
    except Exception as exc:
        outcome.append(exc)
    narrow = box.pop("narrow")
    box.clear()
    check_refused_by_narrow(node, kind, outcome, narrow, put_back=True)


# In a fresh interpreter (this one is not forked with its threads): another
# thread's apply holds the node, its transform waiting, when the process
# forks. The child has no such thread: it unbinds the node and binds it
# again, and so does the parent once that apply is over.
FORKED = """
import os, threading, warnings
from vorn import install
install.install_all()
from vorn.symbolic import Dict, List
from vorn_core import _native as N

entered, release = threading.Event(), threading.Event()

def waiting(value):
    entered.set()
    release.wait()
    return value

KIND = {kind!r}
spec = (N.Dict([("x", N.Int())], transform=waiting) if KIND == "dict"
        else N.List(N.Int(), transform=waiting))
other = N.Dict([("x", N.Int())]) if KIND == "dict" else N.List(N.Int())
node = Dict({{"x": 1}}) if KIND == "dict" else List([1])
held = threading.Thread(target=lambda: spec.apply(node, allow_partial={partial}))
held.start()
entered.wait()
try:
    node.use_value_spec(None)
    raise SystemExit("the node was not held")
except RuntimeError as exc:
    assert "another operation holds it" in str(exc), exc

warnings.simplefilter("ignore", DeprecationWarning)
pid = os.fork()
if pid == 0:
    status = 0
    try:
        node.use_value_spec(None)
        assert node._value_spec is None
        node.use_value_spec(other, allow_partial=True)
        node.use_value_spec(other)
        assert node._value_spec is other and node._allow_partial is False
        node.use_value_spec(None)
    except BaseException as exc:
        print("child:", repr(exc), flush=True)
        status = 1
    os._exit(status)
release.set()
held.join()
node.use_value_spec(None)
node.use_value_spec(other)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("partial", [False, True], ids=["strict", "partial"])
@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_forked_child_frees_the_claims_of_the_threads_it_has_not(kind, partial):
    assert run_in_child(FORKED.format(kind=kind, partial=partial)).splitlines()[-1] == "0"
