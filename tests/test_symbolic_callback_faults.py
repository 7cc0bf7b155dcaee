"""Each user callback of a road raising in turn.

A road (an item or attribute write, a construct, `__init__` again, a slice
assignment, an `extend`, a bind by `use_value_spec` or a spec's apply)
runs the user's code at many steps: a field's
validator, a spec's transform, a str-subclass key's hash, a Python node's
parent and path setters, a symbolic object's parent hook (a detach of the
value a write replaces among them). As the allocation-failure sweeps do for
allocations, a clean run counts the callbacks; then the road runs again
once per callback, that one raising. A road either succeeds or ends with a
value its validator refuses, so that the callbacks of the give-back after a
failure raise too. Each run reports the error raised (or the refusal, when
it came first: the call's own error is the one reported), not another nor
none, and leaves every tree it touched sound (tests/tree_soundness.py):
each node held once by its parent at its path, each bound container holding
what its spec accepts, a failed `__init__` again holding only entries that
passed their fields."""
import sys

import pytest

from symbolic_host import NODES, Node, children_of
from tree_soundness import check_accepted, check_sound
from vorn import symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field


class Blown(Exception):
    """What a callback raises when its turn comes."""


class Refused(ValueError):
    """What a validator raises for the value a failing road ends with."""


REFUSE = "refuse"  # a value a validator refuses (or a dict holding it under "n")


def refused(value):
    return value == REFUSE or (isinstance(value, dict) and dict.get(value, "n") == REFUSE)


class Fuse:
    """Counts the callbacks run while active; the one at `at` raises."""

    def __init__(self):
        self.active = False
        self.count = 0
        self.at = None
        self.raised = None
        self.refusal = None

    def tick(self, what):
        if not self.active:
            return
        k = self.count
        self.count += 1
        if k == self.at:
            self.raised = Blown(f"{what} (callback {k})")
            raise self.raised

    def run(self, step, at=None):
        """Runs `step()` with the callback at `at` raising (None: none);
        returns what it raised."""
        self.count, self.at, self.raised, self.refusal, self.active = 0, at, None, None, True
        try:
            step()
        except Exception as e:  # noqa: BLE001 - compared with what was raised
            return e
        finally:
            self.active = False
        return None


FUSE = Fuse()


def transform(value):
    FUSE.tick("transform")
    return value


def validator(value):
    FUSE.tick("validator")
    if refused(value):
        error = Refused("refused")
        if FUSE.active and FUSE.refusal is None:
            FUSE.refusal, FUSE.refused_first = error, FUSE.raised is None
        raise error


class Key(str):
    """A key whose hash is user code."""

    def __hash__(self):
        FUSE.tick("key hash")
        return str.__hash__(self)

    __eq__ = str.__eq__


class PyNode(Node):
    """A node kept in Python attributes whose setters are user code."""

    def topo_setparent(self, parent):
        FUSE.tick("topo_setparent")
        super().topo_setparent(parent)

    def topo_setpath(self, path):
        FUSE.tick("topo_setpath")
        super().topo_setpath(path)


def parent_hook(self, old, new):
    FUSE.tick("on_topo_parent_change")


def notify(self, updates):
    pass


def entry_spec():
    return N.Dict([("x", N.Int()), ("n", N.Any(default=None))]).set_transform(transform)


def any_spec():
    return N.Any(default=None).set_transform(transform)


DICT_SPEC = N.Dict(N.Schema([
    F(N.StrKey(regex="d.*"), entry_spec()).set_validator(validator),
    F(N.StrKey(regex="n.*"), any_spec()).set_validator(validator),
], allow_nonconst_keys=True))
LIST_OF_DICTS = N.List(entry_spec())
LIST_OF_DICTS.element.set_validator(validator)
LIST_OF_ANY = N.List(any_spec())
LIST_OF_ANY.element.set_validator(validator)

Hooked = host_class([F("v", N.Any(default=None))], name="Hooked", attr_write=True,
                    on_topo_parent_change=parent_hook, _notify_field_updates=notify)
Obj = host_class([F("d", entry_spec()).set_validator(validator), F("n", any_spec()).set_validator(validator)],
                 name="Obj", attr_write=True, on_topo_parent_change=parent_hook, _notify_field_updates=notify)


class Made:
    """The nodes a case built, kept for the check; each value built anew per run."""

    def __init__(self):
        self.nodes = []
        self.refuse = False  # the values made end with a refused one

    def __call__(self, node):
        self.nodes.append(node)
        return node

    def py(self):
        return self(PyNode())

    def hooked(self):
        return self(Hooked(v=self.py()))

    def plain_entry(self, x):
        return {"x": x, "n": self.py()}

    def node_entry(self, x):
        return self(Dict(x=x, n=self.hooked()))

    def entries(self):
        return [self.plain_entry(1), self.node_entry(2)] + ([{"x": 3, "n": REFUSE}] if self.refuse else [])

    def anys(self):
        return [self.hooked(), self.py(), self.plain_entry(3)] + ([REFUSE] if self.refuse else [])

    def any_value(self):
        return REFUSE if self.refuse else self.hooked()

    def dict_value(self):
        return {Key("d1"): self.plain_entry(1), Key("d2"): self.node_entry(2),
                Key("n1"): self.hooked(), Key("n2"): self.py(), **({Key("n9"): REFUSE} if self.refuse else {})}


# --- the roads: (build the start from a `Made`, the step over it) -------------------------------


def dict_start(made):
    return made(Dict(made.dict_value(), value_spec=DICT_SPEC))


def list_start(spec, values):
    return lambda made: made(List(values(made), value_spec=spec))


def obj_start(made):
    return made(Obj(d=made.plain_entry(0), n=made.hooked()))


def dict_writes(d, made):
    d[Key("n1")] = made.py()
    d[Key("d2")] = made.node_entry(5)
    d[Key("n3")] = made.any_value()


def list_writes(values):
    def step(lst, made):
        new = values(made)
        lst[1] = new[0]
        lst[0] = new[1]
        if made.refuse:
            lst[1] = new[-1]
    return step


def obj_writes(o, made):
    o.n = made.py()
    o.d = made.node_entry(5)
    o.n = made.any_value()


ROADS = {
    "dict item write": (dict_start, dict_writes),
    "dict construct": (lambda made: None, lambda _, made: made(Dict(made.dict_value(), value_spec=DICT_SPEC))),
    "dict __init__ again": (dict_start, lambda d, made: d.__init__(made.dict_value(), value_spec=DICT_SPEC)),
    "object attribute write": (obj_start, obj_writes),
    "object construct": (lambda made: None, lambda _, made: made(Obj(d=made.node_entry(1), n=made.any_value()))),
}


def bound_by(bind, make, spec):
    """A step that builds an unbound container of what `make(made)` gives
    and binds `spec` to it, by `use_value_spec` or by the spec's apply."""
    def step(_, made):
        c = made(make(made))
        if bind == "use_value_spec":
            c.use_value_spec(DICT_SPEC if spec is None else spec)
        else:
            (DICT_SPEC if spec is None else spec).apply(c)
    return step


BINDS = ("use_value_spec", "spec.apply")
for bind in BINDS:
    ROADS[f"dict {bind}"] = (lambda made: None, bound_by(bind, lambda made: Dict(made.dict_value()), None))
LISTS = {"list of dicts": (LIST_OF_DICTS, Made.entries), "list of anything": (LIST_OF_ANY, Made.anys)}
for name, (spec, values) in LISTS.items():
    for bind in BINDS:
        ROADS[f"{name}: {bind}"] = (lambda made: None, bound_by(bind, lambda made, v=values: List(v(made)), spec))
    ROADS.update({
        f"{name}: item write": (list_start(spec, values), list_writes(values)),
        f"{name}: construct": (lambda made: None, lambda _, made, s=spec, v=values: made(List(v(made), value_spec=s))),
        f"{name}: __init__ again":
            (list_start(spec, values), lambda lst, made, s=spec, v=values: lst.__init__(v(made), value_spec=s)),
        f"{name}: slice assignment":
            (list_start(spec, values), lambda lst, made, v=values: lst.__setitem__(slice(1, 2), v(made))),
        f"{name}: extend": (list_start(spec, values), lambda lst, made, v=values: lst.extend(v(made))),
    })

# The `__init__` again roads and the spec each gives.
INIT_AGAIN = {"dict __init__ again": DICT_SPEC, **{f"{name}: __init__ again": spec for name, (spec, _) in LISTS.items()}}


def moved_first(c):
    c.topo_setpath(N.KeyPath("r"))
    return c


def made_a_child(c):
    Dict(c=c)  # its parent holds it at "c"
    return c


# The same roads over a container that a re-path moved first, and over one
# that a parent holds: the call moves it to the empty path, what it keeps
# following it.
MOVED = {"a root moved first": moved_first, "a child made a root": made_a_child}
for road, spec in list(INIT_AGAIN.items()):
    start, step = ROADS[road]
    for moved, move in MOVED.items():
        ROADS[f"{road}, {moved}"] = (lambda made, s=start, m=move: m(s(made)), step)
        INIT_AGAIN[f"{road}, {moved}"] = spec


def check_failed_init_again(c, spec):
    """A failed `__init__` again leaves the container unbound (or, failing
    before it changed anything, bound as it was: to the same spec here),
    holding what it kept: entries that each passed their field (the failing
    one left out), though some its spec requires may be missing."""
    assert c._value_spec is None or c._value_spec is spec, c._value_spec
    check_accepted(c, spec, allow_partial=True)


HOSTS = {"plain": (False, False), "wrapping": (True, False), "wrapping and binding": (True, True)}

# Faults of the roads known apart, with their own fixes under way: the
# cases where the sweep meets them (road -> (the fault, the endings and the
# hosts it shows under)). None is known now.
KNOWN = {}
ENDINGS = {False: "a road that succeeds", True: "a road refused at its end"}


def case_params():
    """Every road under every host, with each ending; the sanitizer suite
    and the leak hunt keep one host per road and ending, the hosts taking
    turns."""
    for h, host in enumerate(HOSTS):
        for r, road in enumerate(ROADS):
            for refuse, ending in ENDINGS.items():
                reason, endings, hosts = KNOWN.get(road, (None, (), ()))
                known = refuse in endings and host in hosts
                marks = [pytest.mark.xfail(strict=False, reason=reason)] if known else []
                if (r + refuse) % len(HOSTS) != h:
                    marks.append(pytest.mark.sampled_out)
                yield pytest.param(road, host, refuse, id=f"{road}, {host} host, {ending}", marks=marks)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(repr(u.exc_value)))
    return seen


TOPOLOGY_CALLBACKS = ("topo_setparent", "topo_setpath", "on_topo_parent_change")


def names_a_place_of_its_parent(node):
    parent = node._topo_parent
    return parent is not None and node._topo_path is not None and node._topo_path.parent == parent._topo_path


def run_road(road, at, refuse):
    """Builds the road's start, runs its step with the callback at `at`
    raising; returns the error reported, what was built and what the step
    let go of while it may keep its parent and path: a replaced value whose
    detach raised (a detach that fails changes nothing), an entry a dict's
    `__init__` again stored over (it does not detach them)."""
    start, step = ROADS[road]
    made = Made()
    c = start(made)
    made.refuse = refuse
    before = [(v, v._topo_parent, k) for k, v in children_of(c) if isinstance(v, NODES)] if c else []
    error = FUSE.run(lambda: step(c, made), at)
    let_go = []
    if road.startswith("dict __init__ again"):
        let_go = [v for v, parent, k in before
                  if v._topo_parent is parent and v._topo_path == N.KeyPath(k, c._topo_path)]
    if FUSE.raised is not None and str(FUSE.raised).startswith(TOPOLOGY_CALLBACKS):
        let_go += [v for v in made.nodes + [v for v, _, _ in before] if names_a_place_of_its_parent(v)]
    return error, made.nodes, let_go, c


def is_the_error(error, raised):
    """`error` is what the callback raised (a transform's error comes as
    one of its class whose message adds the path)."""
    return error is raised or (type(error) is type(raised) and str(error).startswith(f"{raised} (path="))


def check_step(road, c, nodes, let_go, expected, error):
    """What the caller got, and the trees after the step."""
    assert expected is None and error is None or is_the_error(error, expected), \
        f"{expected!r} raised, the caller got {error!r}"
    check_sound(*nodes, let_go=let_go, exact_lists="slice" not in road)
    if road in INIT_AGAIN and error is not None:
        check_failed_init_again(c, INIT_AGAIN[road])


@pytest.mark.parametrize(("road", "host", "refuse"), list(case_params()))
def test_each_callback_raising_in_turn_leaves_the_trees_sound(road, host, refuse, monkeypatch, unraisable):
    """The clean run passes (or the road's last value is refused) and counts
    the callbacks; then each raises in turn: the caller gets that very
    error (the refusal, when it came first: the call's own error), or the
    call's own result stands and the error is reported apart, as
    unraisable, when it came from settling that result; every tree the run
    touched is sound."""
    monkeypatch.setattr(symbolic, "wrap_containers", HOSTS[host][0])
    monkeypatch.setattr(symbolic, "bind_containers", HOSTS[host][1])
    error, nodes, let_go, c = run_road(road, None, refuse)
    check_step(road, c, nodes, let_go, FUSE.refusal, error)
    assert (FUSE.refusal is not None) == refuse
    count = FUSE.count
    assert count > 0
    for k in range(count):
        error, nodes, let_go, c = run_road(road, k, refuse)
        assert FUSE.raised is not None or FUSE.refusal is not None, f"callback {k} of {count} did not run"
        try:
            if unraisable == [repr(FUSE.raised)]:
                # The call's own result stands (its success, its refusal):
                # what failed in settling it is reported apart.
                expected = FUSE.refusal
            else:
                assert not unraisable, unraisable
                expected = FUSE.refusal if FUSE.refusal is not None and FUSE.refused_first else FUSE.raised
            unraisable.clear()
            check_step(road, c, nodes, let_go, expected, error)
        except AssertionError as e:
            raise AssertionError(f"callback {k} of {count} raising ({FUSE.raised!r}): {e}") from None


# --- an error that may not be swallowed, after the store ---------------------------------------


class InterruptingKey(str):
    """A key whose hash raises KeyboardInterrupt at its `at`-th call."""

    calls = 0
    at = None

    def __hash__(self):
        InterruptingKey.calls += 1
        if InterruptingKey.calls == InterruptingKey.at:
            raise KeyboardInterrupt("from the key's hash")
        return str.__hash__(self)

    __eq__ = str.__eq__


KEYED = N.Dict(N.Schema([F(N.StrKey(regex="d.*"), N.Dict([("x", N.Int())]))], allow_nonconst_keys=True))


def keyed_write(at):
    """A write of a node at an `InterruptingKey` into a bound dict; returns
    the dict and the number of hashes it ran."""
    d = Dict(value_spec=KEYED)
    InterruptingKey.calls, InterruptingKey.at = 0, at
    try:
        d[InterruptingKey("d1")] = Dict(x=1)
    finally:
        InterruptingKey.at = None
    return d, InterruptingKey.calls


def test_an_interrupt_from_a_keys_hash_after_the_store_reaches_the_caller(unraisable):
    """Each hash of the key the write runs raises KeyboardInterrupt in turn
    (the last one when the write keeps the bindings of what it stored): the
    caller gets it, never the unraisable hook."""
    _, count = keyed_write(None)
    for at in range(1, count + 1):
        with pytest.raises(KeyboardInterrupt):
            keyed_write(at)
        assert not unraisable, (at, unraisable)
