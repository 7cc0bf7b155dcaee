"""A symbolic tree of dicts, lists and objects driven by random writes,
deletes, re-pathing and sealing, against a plain-Python model: after every
step the native to-JSON walk gives the model's JSON (or declines exactly
where the model has a key or list head the wire would misread), every node
knows its parent and its path, no node is reachable twice, and a replaced
or deleted child is detached. Lists take inserts, pops, deletions,
reversals, sorts, writes at negative indexes (the node keeps the literal
key in its path) and slice assignments of at least as many values as the
slice covers; their elements keep the paths they were stored with. A node
of the tree written anywhere but at its own place is refused as held
elsewhere, however stale its path. A write that fails, with the host
wrapping plain containers, gives back the free node it was given inside
one and leaves the tree as it was.

Every node has a listener (see `Listener`) that plays the field updates it
hears onto a plain copy of the node's entries: after each step on a road
that reports its changes, the copy holds what the node holds. The root also
moves to paths that are no KeyPath, below which every write that would
report a change is refused with the TypeError of `KeyPath(key, path)` and a
write of what a place holds changes nothing.

Copies are not driven here. Objects are constructed with scalars and get
their containers by attribute writes.

The second machine (below) drives bound containers: dicts, lists, objects
and records built, written, bound, re-bound (by specs whose fields copy
what they take, too) and applied over by random specs, initialised again
(a root moved to a path of its own first, too), deep-copied and pickled,
with the stand-in wrapping and binding plain containers as the host does,
and by a few threads at once on one container; after every step a
bound container holds what its spec accepts under its partial flag and owns
what it holds, no operation holds a node, and a failed step (of one thread)
changes nothing. It also listens to every dict, list and object (a refused
bind included: the updates heard describe the container after the call),
writes through the base classes' own methods, and moves roots to paths that
are no KeyPath (a construct's `root_path`, `topo_setpath`, `__init__` again
with such a `root_path`), below which writes are refused as above.
"""
import contextlib
import copy
import os
import pickle

import pytest
from hypothesis import HealthCheck, note, settings
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

import _vorn_probe as probe
from symbolic_host import check_one_place, run_at_once, switching_often  # (importing it installs the stand-in host)
from vorn import object_bridge, symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import Dict, Insertion, List, SharedHoldError
from vorn.topology._missing import MISSING_VALUE
from vorn_core import _native as N

EXAMPLES = int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150"))
machine_settings = settings(max_examples=max(10, EXAMPLES // 8), stateful_step_count=30, deadline=None,
                            database=None, suppress_health_check=[HealthCheck.too_slow])

MARKERS = {"_type", "__ref__", "__root__", "__tuple__", "__context__"}
KEYS = st.sampled_from(["a", "b", "c", "d", "e", 1, "_type", "\\__ref__"])
SCALARS = st.one_of(st.integers(-3, 3), st.sampled_from(["s", "", "__tuple__", None, True, 2.5]))
KINDS = st.sampled_from(["scalar", "dict", "list", "object"])
PREFIXES = st.lists(st.sampled_from(["r", "s", 0]), max_size=2)
NEAR = st.integers(0, 3)
LIST_WRITES = st.sampled_from(["item", "insert", "marker", "slice"])
WRITE_ERRORS = (symbolic.WritePermissionError, object_bridge.WritePermissionError)



# --- the listeners ------------------------------------------------------------------
#
# Every dict, list and object the machines build has a listener: a dict or a
# list gets it as its change callback (at its construction, or set on it
# afterwards), an object through its class's `_notify_field_updates`. The
# listener plays each update it hears onto a plain copy of its node's
# entries; after a step on a road that reports its changes, the copy holds
# what the node holds. After a road that reports nothing by design (a list's
# reorder and clear, a failed extend, `+=` or slice assignment, which keep
# what they stored; `__init__` again; a bound List spec's converted elements;
# threads, whose reports need not come in the order of their stores), the
# machine takes the copy from the node again.

# The listener of each object, which its class's `_notify_field_updates` finds.
OBJECT_LISTENERS = {}


def tell_listener(obj, updates):
    listener = OBJECT_LISTENERS.get(id(obj))
    if listener is not None and listener.node is obj:
        listener(updates)


def is_missing(value):
    """The missing value, the host's own or another instance."""
    return type(value) is type(MISSING_VALUE)


def entries_of(node):
    """A node's entries, read raw: a dict (an object's fields) or a list."""
    if isinstance(node, N.SymObject):
        return dict(node.field_dict() or {})
    if isinstance(node, dict):
        return dict(dict.items(node))
    return list(list.__iter__(node))


def held(value):
    """A value as the listeners compare it: nodes by identity, plain
    containers by what they hold, every missing value as one."""
    if is_missing(value):
        return ("missing",)
    if isinstance(value, (N.SymDict, N.SymList, N.SymObject)) or hasattr(type(value), "__slot_field_names__"):
        return ("node", id(value))
    if isinstance(value, dict):
        return ("dict", tuple((k, held(v)) for k, v in dict.items(value)))
    if isinstance(value, list):
        return ("list", tuple(held(v) for v in list.__iter__(value)))
    return (type(value).__name__, value)


class Absent:
    def __repr__(self):
        return "nothing"


ABSENT = Absent()


def entries_held(entries):
    if isinstance(entries, dict):
        return {k: held(v) for k, v in entries.items()}
    return [held(v) for v in entries]


def field_of(node, key):
    """The field an update of a write at `key` of `node` names."""
    if isinstance(node, N.SymObject):
        return type(node).__schema__.get_field(key)
    spec = node._value_spec
    if spec is None:
        return None
    if isinstance(node, N.SymList):
        return spec.element
    return spec.schema.get_field(key) if spec.schema is not None else None


def keypath_refusal(key, path):
    """The text of the TypeError that `KeyPath(key, path)` raises, or None
    when `path` takes children (a KeyPath, or None)."""
    try:
        N.KeyPath(key, path)
    except TypeError as exc:
        return str(exc)
    return None


class Listener:
    """Plays the field updates that one node reports onto `mirror`, a plain
    copy of its entries.

    At a dict's key, the missing value as the new value deletes the entry,
    but at a constant field of the dict's schema, where it is stored (a
    partial dict holds it there); an object's field always takes its new
    value. A list's updates name positions, and what they do there is the
    road's (`road`): "insert" (append, insert, extend, `+=`), "replace" (an
    item write; the default), "remove" (pop, del), or a simple slice
    assignment `(start, covered)`, which replaces the positions it covers
    and inserts after them. The old value of each update must be what the
    mirror holds there. With `check_field`, the update must name the field
    of the node's binding at its key (a write on the step's own target,
    whose binding stays). An update of another node (a dict's clone of
    primitives keeps its source's change callback) is kept in `others`.

    A listener never raises into the call that reports: what does not fit
    is kept in `problems`."""

    def __init__(self, node=None):
        self.road, self.check_field = "replace", False
        self.attach(node)

    def attach(self, node):
        self.node = node
        self.sync()

    def sync(self):
        """Takes the mirror from the node again."""
        self.mirror = entries_of(self.node) if self.node is not None else None
        self.heard, self.problems, self.took_missing, self.others = 0, [], set(), []

    def __call__(self, updates):
        if self.node is None:  # a construct that is not done yet: the mirror starts from what it made
            return
        for update in updates:
            self.heard += 1
            try:
                self.play(update)
            except Exception as exc:  # noqa: BLE001 - raising would change the call that reports
                self.problems.append(f"{update!r}: {type(exc).__name__}: {exc}")

    def play(self, update):
        node, mirror = self.node, self.mirror
        if update.target is not node:
            self.others.append(update.target)
            return
        key = update.path.key
        assert update.path == N.KeyPath(key, node._topo_path), f"the update's path is below {node._topo_path!r}"
        if self.check_field:
            assert update.field is field_of(node, key), f"the update names {update.field!r}"
        new = update.new_value
        if isinstance(mirror, dict):
            assert held(mirror.get(key, MISSING_VALUE)) == held(update.old_value), f"the mirror held {mirror.get(key, MISSING_VALUE)!r}"
            stores = isinstance(node, N.SymObject) or update.field is not None and isinstance(update.field.key, N.ConstStrKey)
            if is_missing(new) and not stores:
                mirror.pop(key, None)
                return
            mirror[key] = new
            if is_missing(new):
                self.took_missing.add(key)
            return
        at = key + len(mirror) if key < 0 else key
        road = self.road
        if isinstance(road, tuple):
            road = "replace" if at < road[0] + road[1] else "insert"
        if road == "insert":
            assert is_missing(update.old_value) and 0 <= at <= len(mirror), f"an insertion at {at} of {len(mirror)}"
            mirror.insert(at, new)
            return
        assert 0 <= at < len(mirror), f"position {at} of {len(mirror)}"
        assert held(mirror[at]) == held(update.old_value), f"the mirror held {mirror[at]!r}"
        if road == "remove":
            del mirror[at]
        else:
            mirror[at] = new

    def disagreement(self, show=repr):
        """What the updates heard since the last check say otherwise than the
        node (each place where they differ, its values shown by `show`), or
        None; the next check starts from here."""
        problems, self.problems, self.heard, self.took_missing = self.problems, [], 0, set()
        self.others = []
        if problems:
            return "updates that do not fit: " + "; ".join(problems)
        mirror, now = self.mirror, entries_of(self.node)
        if entries_held(mirror) == entries_held(now):
            return None
        self.mirror = now
        if isinstance(now, list):
            places = range(max(len(mirror), len(now)))
            at = lambda seq, i: seq[i] if i < len(seq) else ABSENT  # noqa: E731
        else:
            places = sorted({*mirror, *now}, key=repr)
            at = lambda entries, k: entries.get(k, ABSENT)  # noqa: E731
        return "; ".join(f"at {k!r} the updates make {show(at(mirror, k))}, the node holds {show(at(now, k))}"
                         for k in places if held(at(mirror, k)) != held(at(now, k)))


Obj = host_class([N.Field("x", N.Int(default=0)), N.Field("y", N.Any(default=None))], name="Obj",
                 attr_write=True, __serialization_key__="Obj", _notify_field_updates=tell_listener)


class Listening:
    """What both machines do with their listeners: `listeners` maps the id of
    each node listened to to its listener; `quiet` and `unreported` name the
    nodes whose listener must hear nothing in the step under way, and those
    whose changes in it go unreported by design (the listener takes what
    the node holds after the step)."""

    def listen(self, node, listener=None):
        """Gives `node` a listener: `listener`, its change callback since its
        construct, or a new one, set as its callback (an object's is found
        by its class)."""
        if listener is None:
            listener = Listener()
            if isinstance(node, N.SymObject):
                OBJECT_LISTENERS[id(node)] = listener
            else:
                node._onchange_callback = listener
        listener.attach(node)
        self.listeners[id(node)] = listener

    @contextlib.contextmanager
    def told(self, node, road="replace"):
        """A write on `node`: its updates read by `road` and name the fields
        of its binding."""
        listener = self.listeners[id(node)]
        listener.road, listener.check_field = road, True
        try:
            yield
        finally:
            listener.road, listener.check_field = "replace", False

    def unheard(self, *nodes):
        """Roads that report nothing: the listeners of `nodes` hear nothing
        in this step."""
        ids = {id(n) for n in nodes}
        self.quiet |= ids
        self.unreported |= ids


# --- the model ----------------------------------------------------------------------


# Each model container carries the key path its native node should report:
# set where it is stored, and recomputed only when the whole tree is
# re-pathed, since a list does not re-path the elements an insertion or a
# removal moves.
class MDict(dict):
    path = ()


class MList(list):
    path = ()


class MObj:
    path = ()

    def __init__(self, x=0):
        self.fields = {"x": x, "y": None}


def place(parent, key, value):
    """`value` (a model value) as stored under `key` of `parent`."""
    if isinstance(value, (MDict, MList, MObj)):
        value.path = parent.path + (key,)
    return value


DECLINE = object()


def marker_like(key):
    return isinstance(key, str) and key.lstrip("\\") in MARKERS


def model_json(m):
    """The JSON the walk gives for the model, or DECLINE."""
    if isinstance(m, MObj):
        fields = {k: model_json(v) for k, v in m.fields.items()}
        return DECLINE if DECLINE in fields.values() else {"_type": "Obj", **fields}
    if isinstance(m, MDict):
        out = {k: model_json(v) for k, v in m.items()}
        return DECLINE if any(map(marker_like, m)) or DECLINE in out.values() else out
    if isinstance(m, MList):
        out = [model_json(v) for v in m]
        return DECLINE if (m and marker_like(m[0])) or DECLINE in out else out
    return m


def model_children(m):
    return m.fields.items() if isinstance(m, MObj) else m.items() if isinstance(m, MDict) else enumerate(m)


def repath_model(m, path):
    """A model node moved to `path`, with what is below it; one whose path
    stays walks nothing below it."""
    if not isinstance(m, (MDict, MList, MObj)) or m.path == path:
        return
    m.path = path
    for key, value in model_children(m):
        repath_model(value, path + (key,))


def containers(m, path=()):
    """(path, model node) for every container of the model tree."""
    yield path, m
    children = m.fields.items() if isinstance(m, MObj) else m.items() if isinstance(m, MDict) else enumerate(m)
    for key, value in children:
        if isinstance(value, (MDict, MList, MObj)):
            yield from containers(value, path + (key,))


def child(node, key):
    """A stored value, read raw."""
    if isinstance(node, N.SymObject):
        return node.field_dict()[key]
    return dict.__getitem__(node, key) if isinstance(node, dict) else list.__getitem__(node, key)


# Draws from sequences that change go through one fixed strategy: strategies
# made per draw would fill the strategy cache, which the leak hunt takes for
# growth.
INDEX = st.integers(0, 2**16)


def choose(data, seq):
    """An item of `seq`."""
    return seq[data.draw(INDEX) % len(seq)]


def fresh(kind, scalar, listener=None, root_path=None):
    """A new (native value, model value) pair of the given kind: a container
    made with `listener` as its change callback, at `root_path` when given."""
    where = {} if root_path is None else {"root_path": root_path}
    if kind == "dict":
        return Dict(onchange_callback=listener, **where), MDict()
    if kind == "list":
        return List([], onchange_callback=listener, **where), MList()
    if kind == "object":
        x = scalar if type(scalar) is int else 0
        return Obj(x=x, **where), MObj(x)
    return scalar, scalar


# Root paths that are no KeyPath: those a construct is given, and those
# `topo_setpath` stores (None too, below which a child takes the path of its
# key alone).
ODD_ROOT_PATHS = ("z", 3)
ODD_SET_PATHS = ("q", 3, None)
PRIMITIVES = (int, str, float, bytes, bool, type(None))
KEYPATH = object()  # the first machine's root stands at a KeyPath


# --- the machine --------------------------------------------------------------------


class SymbolicTree(Listening, RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.listeners = {}
        self.quiet, self.unreported = set(), set()
        self.root = Dict()
        self.listen(self.root)
        self.model = MDict()
        self.sealed = False
        self.odd = KEYPATH  # or the root path that is no KeyPath the root holds

    def teardown(self):
        OBJECT_LISTENERS.clear()

    def fresh(self, data, kind, scalar):
        """`fresh`, listened to: a container gets its listener at its
        construct or afterwards; now and then it is made at a root path that
        is no KeyPath, which the write that stores it replaces."""
        root_path = choose(data, ODD_ROOT_PATHS) if data.draw(NEAR) == 0 else None
        listener = Listener() if kind in ("dict", "list") and data.draw(st.booleans()) else None
        value, mvalue = fresh(kind, scalar, listener, root_path)
        if kind != "scalar":
            self.listen(value, listener)
        return value, mvalue

    def refusal(self, node, key):
        """What a write at `key` of `node` that would report a change is
        refused with: the TypeError of `KeyPath(key, path)` below a root
        path that is no KeyPath (only the root's own entries are below it;
        its children keep their KeyPaths), or None."""
        return None if node is not self.root or self.odd is KEYPATH else keypath_refusal(key, self.odd)

    def native_at(self, path):
        node = self.root
        for key in path:
            node = child(node, key)
        return node

    def found(self, kind, nonempty=False):
        return [(p, m) for p, m in containers(self.model) if isinstance(m, kind) and (m or not nonempty)]

    def pick(self, data, kind, nonempty=False):
        """A (path, model, native) container of the model type `kind`."""
        path, m = choose(data, self.found(kind, nonempty))
        return path, m, self.native_at(path)

    def store(self, action, model_change, replaced=None, refused=None, given=None):
        """Runs a write: refused and without effect while sealed; refused
        with `refused`, the TypeError of the key's path, before anything
        changes below a root path that is no KeyPath (`given`, a node, stays
        where it was); else applied to the model."""
        if self.sealed:
            before = model_json(self.model)
            try:
                action()
            except WRITE_ERRORS:
                assert model_json(self.model) == before
                return
            raise AssertionError("a sealed tree took a write")
        if refused is not None:
            parent = getattr(given, "_topo_parent", None)
            with pytest.raises(TypeError) as info:
                action()
            assert str(info.value) == refused
            assert getattr(given, "_topo_parent", None) is parent
            return
        action()
        model_change()
        if isinstance(replaced, (N.SymDict, N.SymList, N.SymObject)):
            assert replaced._topo_parent is None
            assert replaced._topo_path == N.KeyPath()

    # Each operation with the container type it needs and its weight.
    OPERATIONS = [
        ("write_dict_entry", MDict, False, 4), ("delete_dict_entry", MDict, True, 2),
        ("add_list_element", MList, False, 3), ("pop_list_element", MList, True, 1),
        ("delete_list_element", MList, True, 1), ("reorder_list", MList, True, 2),
        ("write_list_from_end", MList, True, 2), ("assign_list_slice", MList, False, 2),
        ("set_object_field", MObj, False, 3), ("seal_tree", None, False, 1), ("repath_tree", None, False, 1),
        ("move_node", "node", False, 2), ("fail_a_write", None, False, 2),
    ]

    def usable(self, kind, nonempty):
        if kind == "node":  # a container below the root
            return len(list(containers(self.model))) > 1
        return kind is None or self.found(kind, nonempty)

    @rule(data=st.data())
    def operate(self, data):
        usable = [op for op, kind, nonempty, weight in self.OPERATIONS
                  for _ in range(weight) if self.usable(kind, nonempty)]
        op = choose(data, usable)
        note(op)
        getattr(self, op)(data)

    def write_dict_entry(self, data):
        key, kind, scalar = data.draw(KEYS), data.draw(KINDS), data.draw(SCALARS)
        path, m, node = self.pick(data, MDict)
        old = dict.get(node, key)
        if key in m and data.draw(NEAR) == 0:
            # The value the key holds, written back: nothing changes, below
            # any root path, and nothing is reported.
            with self.told(node):
                self.store(lambda: node.__setitem__(key, old), lambda: None)
            return
        value, mvalue = self.fresh(data, kind, scalar)
        same = key in m and old is value  # a scalar the key holds already
        with self.told(node):
            self.store(lambda: node.__setitem__(key, value), lambda: m.__setitem__(key, place(m, key, mvalue)), old,
                       None if same else self.refusal(node, key), value)

    def delete_dict_entry(self, data):
        path, m, node = self.pick(data, MDict, nonempty=True)
        key = choose(data, sorted(m, key=repr))
        old = dict.__getitem__(node, key)
        with self.told(node):
            self.store(lambda: node.__delitem__(key), lambda: m.__delitem__(key), old, self.refusal(node, key))

    def add_list_element(self, data):
        kind, scalar, at_end = data.draw(KINDS), data.draw(SCALARS), data.draw(st.booleans())
        path, m, node = self.pick(data, MList)
        value, mvalue = self.fresh(data, kind, scalar)
        at = len(m) if at_end else data.draw(INDEX) % (len(m) + 1)
        with self.told(node, "insert"):
            self.store(lambda: node.insert(at, value), lambda: m.insert(at, place(m, at, mvalue)))

    def pop_list_element(self, data):
        path, m, node = self.pick(data, MList, nonempty=True)
        at = data.draw(INDEX) % len(m)
        with self.told(node, "remove"):
            if self.sealed:
                self.store(lambda: node.pop(at), lambda: None)
                return
            old = node.pop(at)
        assert model_json(m.pop(at)) == model_json_of_native(old)

    def delete_list_element(self, data):
        path, m, node = self.pick(data, MList, nonempty=True)
        at = data.draw(INDEX) % (2 * len(m)) - len(m)
        with self.told(node, "remove"):
            self.store(lambda: node.__delitem__(at), lambda: m.__delitem__(at))

    def reorder_list(self, data):
        # A reorder moves no path: each element keeps the one it was stored
        # with; nor does it report anything.
        path, m, node = self.pick(data, MList, nonempty=True)
        self.unheard(node)
        if data.draw(st.booleans()):
            self.store(node.reverse, m.reverse)
            return
        ranks = [data.draw(INDEX) for _ in m]
        order = sorted(range(len(m)), key=lambda i: ranks[i])
        keys = iter(ranks)  # the key function is called once per element, in order

        def reorder_model():
            m[:] = [m[i] for i in order]

        self.store(lambda: node.sort(key=lambda _: next(keys)), reorder_model)

    def write_list_from_end(self, data):
        # The written value's path keeps the negative index as given.
        kind, scalar = data.draw(KINDS), data.draw(SCALARS)
        path, m, node = self.pick(data, MList, nonempty=True)
        at = -1 - data.draw(INDEX) % len(m)
        value, mvalue = self.fresh(data, kind, scalar)
        old = list.__getitem__(node, at)
        with self.told(node):
            self.store(lambda: node.__setitem__(at, value), lambda: m.__setitem__(at, place(m, at, mvalue)))
        # A list clears a replaced element's parent and leaves its path.
        if not self.sealed and isinstance(old, (N.SymDict, N.SymList, N.SymObject)):
            assert old._topo_parent is None

    def move_node(self, data):
        """Writes a node of the tree somewhere: at its own place a write
        changes nothing; anywhere else it is held elsewhere and refused,
        whatever its (maybe stale) path says, or, into the root below a path
        that is no KeyPath, refused for that path first."""
        src, _ = choose(data, [(p, mm) for p, mm in containers(self.model) if p])
        moved = self.native_at(src)
        # Mostly into its own container, at the key its path names.
        near = data.draw(NEAR) > 0
        everywhere = list(containers(self.model))
        path, m = (src[:-1], dict(everywhere)[src[:-1]]) if near else choose(data, everywhere)
        target = self.native_at(path)
        stale = moved._topo_path.key if near else None
        road = "replace"
        if isinstance(m, MObj):
            key, write = "y", lambda: setattr(target, "y", moved)
        elif isinstance(m, MDict):
            key = stale if near and stale in ("a", "b", "c", "d", "e", 1) else data.draw(KEYS)
            write = lambda: target.__setitem__(key, moved)  # noqa: E731
        else:
            road = data.draw(LIST_WRITES) if m else "insert"
            at = data.draw(INDEX) % (2 * len(m)) - len(m) if m else 0
            if near and type(stale) is int and -len(m) <= stale < len(m):
                at = stale
            write = {"item": lambda: target.__setitem__(at, moved),
                     "insert": lambda: target.insert(at, moved),
                     "marker": lambda: target.__setitem__(at, Insertion(moved)),
                     "slice": lambda: target.__setitem__(slice(at, at), [moved])}[road]
            key = at if road == "item" else None  # an insertion replaces nothing
            road = "replace" if road == "item" else "insert"
        here = key is not None and self.stored_at(target, key) is moved
        with self.told(target, road):
            if self.sealed or here:
                self.store(write, lambda: None)
                return
            refused = self.refusal(target, key)
            if refused is not None:
                self.store(write, lambda: None, refused=refused, given=moved)
                return
            before = model_json(self.model)
            with pytest.raises(SharedHoldError):
                write()
        assert model_json(self.model) == before

    def stored_at(self, target, key):
        try:
            return child(target, key)
        except (KeyError, IndexError):
            return None

    def assign_list_slice(self, data):
        # As many values as the slice covers, or more: a shorter run of
        # values keeps the list's length with missing values in the gap.
        path, m, node = self.pick(data, MList)
        start = data.draw(INDEX) % (len(m) + 1)
        stop = start + data.draw(INDEX) % (len(m) - start + 1)
        pairs = [self.fresh(data, data.draw(KINDS), data.draw(SCALARS))
                 for _ in range(stop - start + data.draw(INDEX) % 3)]
        replaced = [list.__getitem__(node, i) for i in range(start, stop)]

        def change():
            m[start:stop] = [place(m, start + i, mvalue) for i, (_, mvalue) in enumerate(pairs)]

        with self.told(node, (start, stop - start)):
            self.store(lambda: node.__setitem__(slice(start, stop), [v for v, _ in pairs]), change)
        # A list clears a replaced element's parent and leaves its path.
        for old in replaced if not self.sealed else ():
            if isinstance(old, (N.SymDict, N.SymList, N.SymObject)):
                assert old._topo_parent is None

    def set_object_field(self, data):
        kind, scalar, field_x = data.draw(KINDS), data.draw(SCALARS), data.draw(st.booleans())
        path, m, node = self.pick(data, MObj)
        if field_x:
            x = scalar if type(scalar) is int else 7
            with self.told(node):
                self.store(lambda: setattr(node, "x", x), lambda: m.fields.__setitem__("x", x))
            return
        value, mvalue = self.fresh(data, kind, scalar)
        old = node.field_dict()["y"]
        with self.told(node):
            self.store(lambda: setattr(node, "y", value), lambda: m.fields.__setitem__("y", place(m, "y", mvalue)),
                       old)

    def fail_a_write(self, data):
        """A free node inside a plain container whose wrapping fails (a key
        no dict takes): the node is a root again and the tree unchanged. A
        failed extend keeps what it stored before the failing item, and
        reports none of it: the free node it took first stays at the list's
        end. Into the root below a path that is no KeyPath, the write is
        refused for that path first."""
        path, m = choose(data, list(containers(self.model)))
        node = self.native_at(path)
        free = Dict(k=Dict())
        self.listen(free)
        self.listen(dict.__getitem__(free, "k"))
        value = {"n": free, 1.5: 0}
        extend, refused = False, None
        if isinstance(m, MObj):
            write = lambda: setattr(node, "y", value)  # noqa: E731
        elif isinstance(m, MDict):
            key = data.draw(KEYS)
            write = lambda: node.__setitem__(key, value)  # noqa: E731
            refused = self.refusal(node, key)
        else:
            extend = data.draw(st.sampled_from(["append", "extend"])) == "extend"
            write = (lambda: node.extend([free, {1.5: 0}])) if extend else (lambda: node.append(value))
        before = model_json(self.model)
        saved, symbolic.wrap_containers = symbolic.wrap_containers, True
        try:
            with pytest.raises(WRITE_ERRORS if self.sealed else TypeError if refused else KeyError) as info:
                write()
        finally:
            symbolic.wrap_containers = saved
        if refused and not self.sealed:
            assert str(info.value) == refused
        assert model_json(self.model) == before
        if extend and not self.sealed:
            self.unheard(node)
            assert free._topo_parent is node and list.__getitem__(node, -1) is free
            kept = place(m, len(m), MDict(k=MDict()))
            kept["k"] = place(kept, "k", kept["k"])
            m.append(kept)
        else:
            assert free._topo_parent is None and free._topo_path == N.KeyPath()
        assert dict.__getitem__(free, "k")._topo_parent is free

    def seal_tree(self, data):
        seal = data.draw(st.booleans())
        assert self.root.sym_seal(seal) is self.root
        self.sealed = seal

    def repath_tree(self, data):
        if data.draw(NEAR) == 0:
            # A root path that is no KeyPath: stored, with a bare
            # AssertionError for the children, which keep their paths (the
            # path the root holds already changes nothing).
            odd = choose(data, ODD_SET_PATHS)
            if self.odd is not KEYPATH and type(self.odd) is type(odd) and self.odd == odd:
                self.root.topo_setpath(odd)
                return
            with pytest.raises(AssertionError):
                self.root.topo_setpath(odd)
            self.odd = odd
            self.model.path = ()  # below None, a child placed takes the path of its key
            return
        prefix = data.draw(PREFIXES)
        self.root.topo_setpath(N.KeyPath(prefix))
        # An unchanged path re-paths nothing: the root's from a path that is
        # no KeyPath changes; below it, a node whose path stays walks none
        # of its children (a list's elements keep stale paths then).
        if tuple(prefix) != self.model.path or self.odd is not KEYPATH:
            self.model.path = tuple(prefix)
            for key, value in model_children(self.model):
                repath_model(value, tuple(prefix) + (key,))
        self.odd = KEYPATH

    @invariant()
    def json_agrees(self):
        expected = model_json(self.model)
        assert N._native_to_json_walk(self.root) == (None if expected is DECLINE else expected)

    @invariant()
    def one_node_one_place(self):
        check_one_place(self.root)

    @invariant()
    def nodes_know_their_place(self):
        for path, m in containers(self.model):
            node = self.native_at(path)
            if not path and self.odd is not KEYPATH:
                assert type(node._topo_path) is type(self.odd) and node._topo_path == self.odd
            else:
                assert node._topo_path == N.KeyPath(list(m.path)), path
            if path:
                assert node._topo_parent is self.native_at(path[:-1]), path
            assert bool(node._sealed) is self.sealed, path

    @invariant()
    def updates_tell_every_change(self):
        """Each node's listener, playing what it heard, holds what the node
        holds, but after a road that reports nothing; a container keeps its
        listener as its callback."""
        quiet, unreported = self.quiet, self.unreported
        self.quiet, self.unreported = set(), set()
        for listener in self.listeners.values():
            node = listener.node
            if id(node) in quiet:
                assert not listener.heard, f"a road that reports nothing reported {listener.heard} updates"
            if id(node) in unreported:
                listener.sync()
                continue
            assert not listener.others, f"updates of {listener.others!r} told the listener of {node!r}"
            problem = listener.disagreement()
            assert problem is None, problem
            if not isinstance(node, N.SymObject):
                assert node._onchange_callback is listener


def model_json_of_native(value):
    out = N._native_to_json_walk(value)
    return DECLINE if out is None and value is not None else out


@pytest.mark.hypothesis
def test_symbolic_tree_follows_its_model():
    run_state_machine_as_test(SymbolicTree, settings=machine_settings)


# =====================================================================================
# A bound container holds what its spec accepts, and owns what it holds
# =====================================================================================
#
# The second machine builds symbolic dicts, lists, objects and records from
# plain content and existing nodes, writes and deletes their entries, binds
# and re-binds value specs, applies foreign specs over them and moves nodes
# between them, with the stand-in wrapping plain containers and binding them
# as a real host does (and in some runs not). After every step:
# - every bound container reachable from the roots holds what its spec
#   accepts under its own partial flag: the spec's apply of a plain deep copy,
#   built from raw storage, succeeds;
# - every node is held at one place by its parent, every parent holds its
#   child, and every tree hangs from a root the machine knows (no node is
#   claimed by a container nobody holds);
# - no value spec's default changed or is held by a container.
# A step whose outcome the plain apply decides (plain content, or free
# unbound nodes) must succeed exactly when the plain apply of the result
# does; a failed step changes nothing observable, except what the rules
# keep: values an apply already wrote back into a node it was given stay, and
# a failed `__init__` of an existing container keeps what it stored.

MISSING = symbolic.HANDLES["missing_value"]
F = N.Field
ROLL = st.integers(0, 99)
BAD = 8  # in a hundred: a leaf of the wrong type
GONE = 8  # a missing value instead of a field's value
HELD = 8  # the value a place holds, written back
ELSEWHERE = 12  # an existing node instead of a plain container
POLICIES = ("ref", "clone", "adopt", "adopt_ref")
# The policies that may store a node as a shared reference: its parent is
# another holder, or none (`ref` never parents what it stores).
SHARING = ("ref", "adopt_ref")
# A host that binds without wrapping builds the node of a plain container in
# its transform, which a Union field hands the Union, not the candidate that
# takes the value: such a node stays unbound, so that mode is left out.
MODES = st.sampled_from([(True, True)] * 4 + [(False, False), (True, False)])


def missing(value):
    """A missing value: the host's one, or another instance an apply made."""
    return type(value) is type(MISSING)


def identity(value):
    return value


def set_t(value):
    """An in-place transform of a dict: `t` becomes 1."""
    value["t"] = 1
    return value


def no_three(value):
    """A transform that refuses a `k` of 3, as a validating transform does."""
    if value.get("k") == 3:
        raise ValueError("k must not be 3")
    return value


def copied(value):
    """A transform that returns a new dict: what the field stores is the copy."""
    return dict(value)


def sort_in_place(value):
    if all(type(v) is int for v in value):
        value.sort()
    return value


def is_record(value):
    return hasattr(type(value), "__slot_field_names__")


def is_node(value):
    return isinstance(value, (N.SymDict, N.SymList, N.SymObject)) or is_record(value)


def is_container(value):
    return isinstance(value, (N.SymDict, N.SymList))


def raw_items(node):
    """(key, value) of every entry, read from raw storage."""
    if isinstance(node, N.SymObject):
        return list((node.field_dict() or {}).items())
    if is_record(node):
        return list(N._slot_record_inline_fields(node, list(type(node).__slot_field_names__)).items())
    if isinstance(node, dict):
        return list(dict.items(node))
    return list(enumerate(list.__iter__(node)))


def plain(value, seen=()):
    """A plain deep copy: symbolic dicts and lists become dicts and lists;
    objects, records and leaves stay themselves."""
    if isinstance(value, (dict, list)):
        if id(value) in seen:
            raise AssertionError(f"a cycle through {type(value).__name__}")
        seen = (*seen, id(value))
        if isinstance(value, dict):
            return {k: plain(v, seen) for k, v in dict.items(value)}
        return [plain(v, seen) for v in list.__iter__(value)]
    return value


def given(value):
    """A value given to a symbolic road, as the plain apply must see it: a
    symbolic dict fills a missing entry with its field's default (a plain
    apply refuses it), so a missing dict entry is an absent one."""
    if isinstance(value, dict):
        return {k: given(v) for k, v in dict.items(value) if not missing(v)}
    if isinstance(value, list):
        return [given(v) for v in list.__iter__(value)]
    return value


def comparable(value):
    """A stored value to compare with what an apply gives: as `given` sees
    it, with objects and records by their class (a field's policy may store
    a clone)."""
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in dict.items(value) if not missing(v)}
    if isinstance(value, list):
        return [comparable(v) for v in list.__iter__(value)]
    return type(value).__name__ if is_node(value) else value


def without_missing(value):
    """A value with the missing values it holds left out, as a copy (whose
    writes leave them out) holds it."""
    if isinstance(value, dict):
        return {k: without_missing(v) for k, v in value.items() if not missing(v)}
    if isinstance(value, list):
        return [without_missing(v) for v in value if not missing(v)]
    return value


def typed(value):
    """A value's structure with the type of each container, to compare."""
    if isinstance(value, dict):
        return (type(value).__name__, tuple((k, typed(v)) for k, v in dict.items(value)))
    if isinstance(value, list):
        return (type(value).__name__, tuple(typed(v) for v in list.__iter__(value)))
    return value


def nodes_in(value):
    """The nodes a plain value holds (itself, when it is one), outermost ones."""
    if is_node(value):
        return [value]
    if type(value) is dict:
        return [n for v in value.values() for n in nodes_in(v)]
    if type(value) is list:
        return [n for v in value for n in nodes_in(v)]
    return []


def in_a_list(node):
    """Whether a list is among the node's holders up its tree."""
    seen, up = set(), node._topo_parent
    while up is not None and id(up) not in seen:
        if isinstance(up, list):
            return True
        seen.add(id(up))
        up = up._topo_parent
    return False


def mutable_parts(value):
    """The plain dicts and lists a value is made of."""
    if type(value) in (dict, list):
        yield value
        for v in (value.values() if type(value) is dict else value):
            yield from mutable_parts(v)


def accepts(fn):
    try:
        fn()
    except Exception:
        return False
    return True


class Violation(AssertionError):
    """A broken rule; `kind` names the rule."""

    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind


# --- value shapes: a value spec and the values drawn for it -------------------------


class Leaf:
    GOOD = {"int": 1, "str": "s"}
    WRONG = {"int": "x", "str": 5}

    def __init__(self, spec, kind):
        self.spec, self.kind = spec, kind

    def draw(self, m, data, depth):
        if self.kind == "any":
            return m.draw_any(data, depth)
        roll = data.draw(ROLL)
        if roll < BAD:
            return self.WRONG[self.kind]
        return roll % 4 if self.kind == "int" else "s" * (roll % 3)

    def repair(self, value):
        if self.kind == "any":
            return None if missing(value) else value
        return value if type(value) is type(self.GOOD[self.kind]) else self.GOOD[self.kind]


class DictShape:
    """A Dict spec: constant fields, an open string key, or no schema."""

    def __init__(self, spec, fields=None, open_value=None):
        self.spec, self.fields, self.open_value = spec, fields, open_value

    def field_shape(self, key, any_shape):
        if self.fields is not None:
            return self.fields.get(key)
        return self.open_value or any_shape

    def keys(self):
        if self.fields is not None:
            return [*self.fields, "zz"]  # "zz": a key the schema refuses
        return ["a", "b", "c"]

    def draw(self, m, data, depth):
        if m.node_fits(depth) and data.draw(ROLL) < ELSEWHERE:
            return m.pick_node(data, N.SymDict)
        out = {}
        for key in self.keys():
            roll = data.draw(ROLL)
            if self.fields is not None and key in self.fields and roll < 75 or key == "zz" and roll < 4 \
                    or self.fields is None and roll < 40:
                shape = self.field_shape(key, m.world.any) or m.world.any
                # The missing value only for a constant field: an open key
                # fills it with its field's default, a schemaless dict drops it.
                gone = self.fields is not None and key in self.fields and data.draw(ROLL) < GONE
                out[key] = MISSING if gone else shape.draw(m, data, depth + 1)
        return out

    def repair(self, value):
        if missing(value) or not isinstance(value, dict):
            value = {}
        elif type(value) is not dict:
            return value  # a node stays as it is
        if self.fields is None:
            shape = self.open_value
            return {k: shape.repair(v) if shape else v for k, v in value.items() if not missing(v)}
        return {k: shape.repair(value.get(k, MISSING)) for k, shape in self.fields.items()}


class ListShape:
    def __init__(self, spec, element, max_size=None):
        self.spec, self.element, self.max_size = spec, element, max_size

    def draw(self, m, data, depth):
        if m.node_fits(depth) and data.draw(ROLL) < ELSEWHERE:
            return m.pick_node(data, N.SymList)
        # The missing value only in a list given directly: wrapping a plain
        # list inside another value drops it, a plain apply refuses it.
        return [MISSING if not depth and data.draw(ROLL) < GONE else self.element.draw(m, data, depth + 1)
                for _ in range(data.draw(ROLL) % 4)]

    def repair(self, value):
        if missing(value) or not isinstance(value, list):
            value = []
        elif type(value) is not list:
            return value
        out = [self.element.repair(v) for v in value]
        return out[:self.max_size] if self.max_size is not None else out


class UnionShape:
    def __init__(self, spec, candidates):
        self.spec, self.candidates = spec, candidates

    def draw(self, m, data, depth):
        return choose(data, self.candidates).draw(m, data, depth)

    def repair(self, value):
        for shape in self.candidates:
            if isinstance(shape, DictShape) and isinstance(value, dict):
                return shape.repair(value)
        return self.candidates[-1].repair(value)


class World:
    """The value specs and classes of one run, built fresh: a spec's default
    is state that a fault may change."""

    def __init__(self):
        self.specs = []
        self.any = self.leaf("any")
        P = self.dict([("k", self.leaf("int"), {}), ("s", self.leaf("str", default="s"), {})])
        opt_p = self.dict([("k", self.leaf("int"), {})], is_noneable=True)
        self.dicts = {
            "P": P,
            "P-identity": self.dict([("k", self.leaf("int"), {}), ("t", self.leaf("int", default=0), {})],
                                    transform=identity),
            "P-in-place": self.dict([("k", self.leaf("int"), {}), ("t", self.leaf("int", default=0), {})],
                                    transform=set_t),
            "P-no-3": self.dict([("k", self.leaf("int"), {})], transform=no_three),
            "Q": self.dict([
                ("p", P, {}), ("l", self.list(self.leaf("int"), default=[]), {}),
                ("a", self.leaf("any", default=None), {}), ("u", self.union([P, self.leaf("int")], default=0), {}),
                ("o", opt_p, {}), ("lp", self.list(P, default=[]), {}),
            ]),
            "open": self.dict(open_value=self.leaf("int")),
            "open-P": self.dict(open_value=P),
            "holder": self.dict([(name + "-" + (policy or "none"), shape, {"assign": policy})
                                 for policy in (None, *POLICIES)
                                 for name, shape in (("a", self.leaf("any", default=None)), ("p", opt_p))]),
            "schemaless": self.dict(),
        }
        self.lists = {
            "int": self.list(self.leaf("int")),
            "int-identity": self.list(self.leaf("int"), transform=identity),
            "int-sorted": self.list(self.leaf("int"), transform=sort_in_place),
            "int-max-3": self.list(self.leaf("int"), max_size=3),
            "P": self.list(P),
            # Elements that their field copies: a failed `__init__` again keeps the copies it stored.
            "P-copied": self.list(self.dict([("k", self.leaf("int"), {}), ("s", self.leaf("str", default="s"), {})],
                                            transform=copied)),
            "any": self.list(self.any),
        }
        # An absent symbolic field takes its default even when the default
        # holds the missing value (the classes' usable-default rule), so a
        # strict object may hold P's derived default {k: MISSING}. The
        # objects' Dict fields have complete defaults instead, so that what
        # they hold reads as their schema's apply of it.
        P_complete = self.dict([("k", self.leaf("int"), {}), ("s", self.leaf("str", default="s"), {})],
                               default={"k": 0, "s": "s"})
        opt_p_none = self.dict([("k", self.leaf("int"), {})], is_noneable=True, default=None)
        # No Union field here: the object and record constructs apply a
        # Union before they build the node of a plain container it takes,
        # and the host's builder is handed the Union, not the candidate that
        # took it, so the node stays unbound (the dict's writes build the
        # node first, and the candidate binds it).
        obj_fields = [("p", P_complete, {}), ("a", self.leaf("any", default=None), {}),
                      ("l", self.list(self.leaf("int"), default=[]), {}),
                      ("r", self.leaf("any", default=None), {"assign": "ref"}),
                      ("ad", opt_p_none, {"assign": "adopt"})]
        self.object_shape = self.dict(obj_fields)
        self.Obj = host_class([F(name, shape.spec, **kw) for name, shape, kw in obj_fields], name="Obj",
                              attr_write=True, _notify_field_updates=tell_listener, sym_clone=clone_node)
        rec_fields = obj_fields[:3]
        self.record_shape = self.dict(rec_fields)
        self.Rec = host_record_class([F(name, shape.spec, **kw) for name, shape, kw in rec_fields], name="Rec",
                                     sym_clone=clone_node)
        self.defaults = [(spec, typed(spec.default)) for spec in self.specs]
        self.default_parts = {id(p): p for spec in self.specs for p in mutable_parts(spec.default)}

    def keep(self, spec):
        self.specs.append(spec)
        return spec

    def leaf(self, kind, **opts):
        return Leaf(self.keep({"int": N.Int, "str": N.Str, "any": N.Any}[kind](**opts)), kind)

    def dict(self, fields=None, open_value=None, **opts):
        if fields is not None:
            spec = N.Dict(N.Schema([F(name, shape.spec, **kw) for name, shape, kw in fields]), **opts)
            return DictShape(self.keep(spec), {name: shape for name, shape, _ in fields})
        if open_value is not None:
            schema = N.Schema([F(N.StrKey(), open_value.spec)], allow_nonconst_keys=True)
            return DictShape(self.keep(N.Dict(schema, **opts)), open_value=open_value)
        return DictShape(self.keep(N.Dict(**opts)))

    def list(self, element, **opts):
        return ListShape(self.keep(N.List(element.spec, **opts)), element, opts.get("max_size"))

    def union(self, candidates, **opts):
        return UnionShape(self.keep(N.Union([c.spec for c in candidates], **opts)), candidates)

    def shape_of(self, spec):
        for shape in (*self.dicts.values(), *self.lists.values()):
            if shape.spec is spec:
                return shape
        return None


def clone_node(self, deep=False):
    """The host's clone of an object or a record: the same fields, symbolic
    children cloned, built by the native clone construct."""
    new = type(self).__new__(type(self))
    fields = {k: v.sym_clone(deep) if hasattr(type(v), "sym_clone") else v for k, v in raw_items(self)}
    N._native_object_clone_construct(new, self._allow_partial, False, fields, self, deep, None)
    return new


# --- the machine ----------------------------------------------------------------------

FAILED = object()


def holds_missing(value):
    """The missing value, or a plain dict or list that holds one, at any depth."""
    if missing(value):
        return True
    if is_node(value):
        return False
    if isinstance(value, dict):
        return any(holds_missing(v) for v in dict.values(value))
    if isinstance(value, list):
        return any(holds_missing(v) for v in list.__iter__(value))
    return False


def token(value):
    """A stored value as a snapshot compares it: nodes by identity."""
    if is_node(value):
        return ("node", id(value))
    if isinstance(value, dict):
        return ("dict", tuple((k, token(v)) for k, v in dict.items(value)))
    if isinstance(value, list):
        return ("list", tuple(token(v) for v in list.__iter__(value)))
    return (type(value).__name__, value)


def state_of(node):
    """What a failed call must leave as it was: content, binding, flag, parent, path."""
    content = tuple((k, token(v)) for k, v in raw_items(node))
    binding = node._value_spec if is_container(node) else None
    return content, binding, node._allow_partial, node._topo_parent, node._topo_path


class BoundContainers(Listening, RuleBasedStateMachine):
    OPERATIONS = [
        ("construct_dict", 3), ("construct_list", 2), ("construct_object", 2), ("construct_record", 1),
        ("reinit", 1), ("write_key", 5), ("delete_key", 2), ("set_field", 3), ("list_op", 5),
        ("bind", 3), ("apply_foreign", 2), ("bind_copying", 2), ("copy_tree", 1), ("retry", 3),
        ("concurrently", 1), ("odd_root", 1), ("write_ungated", 1),
    ]

    def __init__(self):
        super().__init__()
        self.world = World()
        self.tracked = {}  # id -> every node the machine has met
        self.shared = {}  # id -> a node its field's policy keeps as a shared reference
        # id -> the container a node was taken out of by a list removal or
        # stored over by `__init__` again: those roads leave its parent as
        # it was (the list's rule: only a replaced element is detached).
        self.left_with = {}
        self.names = {}
        self.pending = None  # the last failed call, to run again with a fixed value
        self.threads_ran = False  # see `concurrently`
        self.host = (symbolic.wrap_containers, symbolic.bind_containers)
        # id -> the listener of each node but the records (see `Listener`).
        self.listeners = {}
        # In the step under way: the nodes whose listener must hear nothing,
        # and those whose changes go unreported by design (the listener
        # takes what the node holds after the step).
        self.quiet, self.unreported = set(), set()
        self.call = None  # the last call of the step, which a listener's check names
        self.scan()

    @initialize(mode=MODES)
    def host_mode(self, mode):
        symbolic.wrap_containers, symbolic.bind_containers = mode
        note(f"symbolic.wrap_containers, symbolic.bind_containers = {mode}")

    def teardown(self):
        symbolic.wrap_containers, symbolic.bind_containers = self.host
        OBJECT_LISTENERS.clear()

    # --- the trees

    def name(self, node):
        return self.names.setdefault(id(node), f"n{len(self.names)}")

    def show(self, value):
        if is_node(value):
            return self.name(value)
        if type(value) is dict:
            return "{" + ", ".join(f"{k!r}: {self.show(v)}" for k, v in value.items()) + "}"
        if type(value) is list:
            return "[" + ", ".join(self.show(v) for v in value) + "]"
        return "MISSING" if missing(value) else repr(value)

    def show_held(self, value):
        """A value a listener compares, nodes by name and by whether the step
        made them."""
        if is_node(value):
            return self.name(value) + (" (made in the step)" if id(value) not in self.listened else "")
        return self.show(value) if not isinstance(value, Absent) else "nothing"

    def track(self, node, listener=None):
        self.tracked.setdefault(id(node), node)
        self.name(node)
        if id(node) not in self.listeners and not is_record(node):
            self.listen(node, listener)

    # --- the listeners

    def construct_listener(self, data, cls):
        """A listener to give a dict's or a list's construct as its change
        callback, or None (the machine sets one on the node afterwards)."""
        return Listener() if cls in (Dict, List) and data.draw(st.booleans()) else None

    def unreported_lists(self, *nodes):
        """A bound List spec writes the elements it converts without an
        update: the lists below `nodes`, over which a spec may be applied,
        change unreported in this step."""
        self.unreported |= {key for key in self.subtree(*nodes) if isinstance(self.tracked.get(key), N.SymList)}

    def took_missing(self):
        """The containers whose listener heard the missing value stored at a
        key that holds it still."""
        return {key for key, listener in self.listeners.items() if is_container(listener.node)
                and any(is_missing(entries_of(listener.node).get(k)) for k in listener.took_missing)}

    def hear_out(self):
        """After a step: every listener, playing what it heard, holds what
        its node holds, but where the step's road reports nothing; a
        container keeps its listener as its change callback."""
        quiet, unreported = self.quiet, self.unreported
        self.quiet, self.unreported = set(), set()
        # A node made in the step may report to the callback of the node it
        # was cloned from (a dict's clone of primitives keeps it) until it
        # gets its own listener, now.
        for key, listener in self.listeners.items():
            node = listener.node
            if key in quiet and listener.heard:
                raise Violation("a road that reports nothing reported",
                                f"{self.call}: {self.name(node)} heard {listener.heard} updates")
            for other in listener.others:
                if id(other) in self.listened:
                    raise Violation("an update of another node told a listener",
                                    f"{self.call}: {self.name(other)}'s told {self.name(node)}'s")
            if key in unreported or self.threads_ran:
                listener.sync()
                continue
            problem = listener.disagreement(self.show_held)
            if problem is not None:
                raise Violation("the updates heard do not make the node", f"{self.call}: {self.name(node)}: {problem}")
            if is_container(node) and node._onchange_callback is not listener:
                raise Violation("a container lost its change callback", self.name(node))

    # --- root paths that are no KeyPath

    @staticmethod
    def refusal(node, key):
        """What a write at `key` of `node` that would report a change is
        refused with below a root path that is no KeyPath (the TypeError of
        `KeyPath(key, path)`), or None where children can be placed."""
        return keypath_refusal(key, node._topo_path)

    def below_odd_path(self, node, key, what, action, changes, refusable):
        """A write at `key` of a node whose root path is no KeyPath: one that
        would report a change (`changes`) is refused with the TypeError of
        `KeyPath(key, path)` before anything changes (where its field or a
        size limit refuses it too, `refusable`, with either error); one that
        writes back what the place holds changes nothing and raises
        nothing. Where the value stored is the missing value or what a
        field fills in for it, which may be the very object the place holds
        or not (`changes` None), it is the one or the other."""
        note(what)
        self.call = what
        message = self.refusal(node, key)
        self.scan()
        self.listed = set()
        before = {id(n): (n, state_of(n)) for n in self.tracked.values()}
        try:
            action()
        except Exception as exc:
            note(f"  -> {type(exc).__name__}: {exc}")
            if changes is False:
                raise Violation("a write of what the place holds refused below a root path that is no KeyPath",
                                f"{what}: {exc!r}") from exc
            if not refusable and (type(exc) is not TypeError or str(exc) != message):
                raise Violation("a change below a root path that is no KeyPath refused otherwise",
                                f"{what}: {exc!r}, not TypeError({message!r})") from exc
        else:
            if changes is True:
                raise Violation("a change taken below a root path that is no KeyPath", what)
        self.unchanged(before, set(), set(), what)

    def scan(self):
        """Walks the trees from the roots: `order` holds every reachable node
        once, `places` its holders, `frozen` the nodes under a shared one."""
        self.order, self.places, walked = [], {}, set()

        def walk(node):
            if id(node) in walked:
                return
            walked.add(id(node))
            self.order.append(node)
            for key, value in raw_items(node):
                if is_node(value):
                    self.places.setdefault(id(value), []).append((node, key))
                    walk(value)

        for node in list(self.tracked.values()):
            if node._topo_parent is None:
                walk(node)
        for node in self.order:
            self.track(node)
        for key, holders in self.places.items():
            if any(self.policy(h, k) in SHARING for h, k in holders):
                self.shared[key] = self.tracked[key]
        self.frozen = set()
        for node in self.shared.values():
            self.frozen |= self.subtree(node)

    def subtree(self, *nodes):
        out = set()

        def walk(node):
            if id(node) not in out:
                out.add(id(node))
                for _, value in raw_items(node):
                    if is_node(value):
                        walk(value)

        for node in nodes:
            walk(node)
        return out

    def root_of(self, node):
        seen = set()
        while node._topo_parent is not None and id(node) not in seen:
            seen.add(id(node))
            node = node._topo_parent
        return node

    def targets(self, kind):
        return [n for n in self.order if isinstance(n, kind) and id(n) not in self.frozen]

    def pick_node(self, data, kind=None):
        """An existing node: a free one, or one another tree or field holds."""
        found = [n for n in self.tracked.values() if kind is None or isinstance(n, kind)]
        if not found:
            return {} if kind is N.SymDict else [] if kind is N.SymList else None
        return choose(data, found)

    def node_fits(self, depth):
        """Whether a value drawn at `depth` may be an existing node: a value
        given directly (depth 1), or, when the host wraps plain containers,
        one inside them. A host that keeps plain containers plain does not
        make the nodes inside them children of anything."""
        return depth == 1 or depth > 1 and symbolic.wrap_containers

    def draw_any(self, data, depth):
        roll = data.draw(ROLL)
        if depth > 2 or roll < 45 or roll >= 75 and not self.node_fits(depth):
            return choose(data, [0, 1, "s", None, True, 2.5])
        if roll < 62:
            return {k: self.draw_any(data, depth + 1) for k in ("a", "b")[:data.draw(ROLL) % 3]}
        if roll < 75:
            return [self.draw_any(data, depth + 1) for _ in range(data.draw(ROLL) % 3)]
        return self.pick_node(data)

    def shape_of(self, node):
        spec = node._value_spec
        world = self.world
        if isinstance(node, N.SymDict):
            found = world.shape_of(spec) if spec is not None else None
            return found or next((s for s in world.dicts.values() if s.spec == spec), world.dicts["schemaless"])
        found = world.shape_of(spec) if spec is not None else None
        return found or next((s for s in world.lists.values() if s.spec == spec), world.lists["any"])

    # --- the plain apply decides

    def decidable(self, value, target=None):
        """Whether the plain apply can tell the outcome: every node the value
        holds is free, not the target's own tree, given once, holds no
        bound container (a bound node meets a field through its own binding),
        and stands at a path below which it takes children (what a field
        writes into a node at a root path that is no KeyPath, before the node
        is taken, is refused)."""
        nodes = nodes_in(value)
        if len({id(n) for n in nodes}) != len(nodes):
            return False
        home = self.root_of(target) if target is not None else None
        for node in nodes:
            if node._topo_parent is not None or node is home or id(node) in self.shared:
                return False
            if self.refusal(node, 0) is not None:
                return False
            if is_container(node) and any(
                    is_container(n) and n._value_spec is not None
                    for n in self.order if id(n) in self.subtree(node)):
                return False
            # An unbound container holding the missing value (what a failed
            # `__init__` again stored) names keys a field may not know.
            if any(is_container(n) and any(missing(v) for _, v in raw_items(n))
                   for n in self.order if id(n) in self.subtree(node)):
                return False
        return True

    def expect(self, fn, value, target=None):
        return accepts(fn) if self.decidable(value, target) else None

    def attempt(self, what, action, expect=None, applied=(), kept=None, reinit=None):
        """Runs one call. A failure must leave everything as it was, except
        what the rules keep: the content of the nodes in `applied` (an apply
        ran over them, and what it wrote back stays); the elements that the
        list `kept` stored or replaced before the failing one (a list's
        extend and slice assignment keep the writes before the failure, nodes
        included); and the container `reinit` initialises again (a failed
        `__init__` keeps the entries it stored, nodes included)."""
        note(what)
        self.call = what
        self.scan()
        before = {id(n): (n, state_of(n)) for n in self.tracked.values()}
        # A list's insert and removals leave the paths of the items behind
        # as they were; a walk that re-paths a tree sets them right again.
        self.listed = {key for key, (n, _) in before.items() if in_a_list(n)}
        loose = self.subtree(*applied)
        reset = self.subtree(reinit) if reinit is not None else set()
        if kept is not None:
            loose.add(id(kept))
            reset |= self.subtree(*(v for _, v in raw_items(kept) if is_node(v)))
        # The plain dicts and lists an apply may write into: a node that
        # shares one (a list's `+` copies its items as they are) changes too.
        shared_parts = {id(p) for key in loose | reset if key in self.tracked
                        for _, v in raw_items(self.tracked[key]) for p in mutable_parts(v)}
        loose |= {key for key, (n, _) in before.items()
                  if any(id(p) in shared_parts for _, v in raw_items(n) for p in mutable_parts(v))}
        try:
            result = action()
        except Exception as exc:
            if isinstance(exc, RuntimeError) and ("borrowed" in str(exc) or "panic" in str(exc)):
                raise Violation("hold conflict", f"{what}: {exc!r}") from exc
            if expect is True:
                raise Violation("refused what the plain apply accepts", f"{what}: {exc!r}") from exc
            note(f"  -> {type(exc).__name__}: {exc}")
            for holder in (kept, reinit):
                if holder is not None:
                    reset |= self.subtree(*(v for _, v in raw_items(holder) if is_node(v)))
            self.unchanged(before, loose, reset, what, {id(n) for n in applied}, self.took_missing())
            return FAILED
        if expect is False:
            raise Violation("accepted what the plain apply refuses", what)
        return result

    def unchanged(self, before, loose, reset, what, given=frozenset(), partial=frozenset()):
        """A failed call left each node as it was (see `attempt`); a
        container in `partial`, which the call stored the missing value in
        (under its partial flag), stays partial."""
        parts = ("content", "binding", "partial flag", "parent", "path")
        for key, (node, old) in before.items():
            if key in reset:
                continue
            new = state_of(node)
            for i, part in enumerate(parts):
                if i == 0 and key in loose:
                    continue
                if part == "partial flag" and key in partial:
                    if new[i] is not True:
                        raise Violation("a failed call left strict a container that took the missing value",
                                        f"{what}: {self.name(node)} holds {plain(node)!r}")
                    continue
                # A dict or a list, bound or not, that a failed partial apply
                # ran over keeps the partial flag while it holds a missing
                # value, wherever from.
                if part == "partial flag" and new[i] is True \
                        and isinstance(node, (N.SymDict, N.SymList)) and key in given \
                        and any(is_missing(v) for _, v in raw_items(node)):
                    continue
                # A node a field keeps as a shared reference (and what is
                # below it) takes its path from the last tree whose path
                # walk met it: its path says nothing of the call.
                if part == "path" and (key in self.frozen or key in self.listed):
                    continue
                # A node whose holder's content may change (an apply ran over
                # it and wrote) and that it no longer holds was replaced.
                holder = old[3]
                if part in ("parent", "path") and holder is not None and id(holder) in loose \
                        and not any(v is node for _, v in raw_items(holder)):
                    continue
                # A node given back takes its path as it was; the nodes below
                # it take theirs from where they sit in it now (a list's
                # insert leaves the paths of the items after it as they were).
                if part == "path" and key in loose and key not in given:
                    continue
                same = old[i] == new[i] if part in ("content", "path") else old[i] is new[i]
                if not same:
                    raise Violation(f"a failed call changed a node's {part}",
                                    f"{what}: {self.name(node)} {old[i]!r} -> {new[i]!r}")

    # --- the rules

    @precondition(lambda self: not self.threads_ran)
    @rule(data=st.data())
    def operate(self, data):
        self.scan()
        usable = [op for op, weight in self.OPERATIONS for _ in range(weight) if self.usable(op)]
        self.listened = set(self.listeners)
        getattr(self, choose(data, usable))(data)
        self.scan()
        self.hear_out()

    def usable(self, op):
        needs = {"write_key": N.SymDict, "delete_key": N.SymDict, "set_field": N.SymObject,
                 "list_op": N.SymList, "bind": (N.SymDict, N.SymList), "apply_foreign": (N.SymDict, N.SymList),
                 "reinit": (N.SymDict, N.SymList), "concurrently": (N.SymDict, N.SymList),
                 "bind_copying": (N.SymDict, N.SymList), "copy_tree": (N.SymDict, N.SymList)}
        if op == "retry":
            return self.pending is not None
        if op == "reinit":
            return any(n._topo_parent is None for n in self.targets(needs[op]))
        if op == "delete_key":
            return any(len(n) for n in self.targets(N.SymDict))
        if op == "odd_root":
            return bool(self.roots())
        if op == "write_ungated":
            return bool(self.unbound())
        return op not in needs or bool(self.targets(needs[op]))

    def remember(self, shape, value, redo):
        """A failed call given a value: the retry runs it again with the value fixed."""
        self.pending = (shape, value, redo)

    def retry(self, data):
        shape, value, redo = self.pending
        self.pending = None
        redo(shape.repair(value))

    def construct_dict(self, data):
        name = choose(data, [None, *self.world.dicts])
        shape = self.world.dicts[name or "schemaless"]
        self.construct(shape, name, shape.draw(self, data, 0), data.draw(st.booleans()), Dict,
                       self.draw_root_path(data), self.construct_listener(data, Dict))

    def construct_list(self, data):
        name = choose(data, [None, *self.world.lists])
        shape = self.world.lists[name or "any"]
        self.construct(shape, name, shape.draw(self, data, 0), data.draw(st.booleans()), List,
                       self.draw_root_path(data), self.construct_listener(data, List))

    @staticmethod
    def draw_root_path(data):
        """Now and then a root path that is no KeyPath for a construct."""
        return choose(data, ODD_ROOT_PATHS) if data.draw(ROLL) < 10 else None

    def construct(self, shape, name, value, partial, cls, root_path=None, listener=None):
        spec = shape.spec if name else None
        if isinstance(value, dict) and self.loosens(getattr(spec, "schema", None), value.items(), partial):
            return

        def plain_apply():
            return spec.apply(given(value), allow_partial=partial) if spec is not None else None

        expect = self.expect(plain_apply, value)
        if root_path is not None:
            expect = None if expect else expect  # a child it would place is refused
        where = {} if root_path is None else {"root_path": root_path}
        told = {} if listener is None else {"onchange_callback": listener}
        self.unreported_lists(*nodes_in(value))
        made = self.attempt(f"{cls.__name__}({self.show(value)}, value_spec={name}, allow_partial={partial}"
                            + "".join(f", {k}={v!r}" for k, v in where.items()) + ")",
                            lambda: cls(value, value_spec=spec, allow_partial=partial, **where, **told),
                            expect, applied=nodes_in(value))
        if made is FAILED:
            self.remember(shape, value, lambda v: self.construct(shape, name, v, partial, cls, root_path))
            return
        self.track(made, listener)
        if root_path is not None:
            self.places_nothing(made, root_path)
        elif expect and spec is not None:
            self.stores_what_the_apply_gives(made, plain_apply())

    def places_nothing(self, node, root_path):
        """A node made at a root path that is no KeyPath keeps that path as
        given, and no child below it (a value a field keeps by reference
        has another place, or none)."""
        if type(node._topo_path) is not type(root_path) or node._topo_path != root_path:
            raise Violation("a root path not kept as given", f"{self.name(node)} at {node._topo_path!r}, "
                                                             f"given {root_path!r}")
        for key, value in raw_items(node):
            if is_node(value) and value._topo_parent is node:
                raise Violation("a child placed below a root path that is no KeyPath",
                                f"{self.name(node)}[{key!r}] = {self.name(value)}")

    def stores_what_the_apply_gives(self, node, expected):
        got = {k: plain(v) for k, v in raw_items(node)} if not is_container(node) else plain(node)
        if not isinstance(node, N.SymList):
            got = {k: v for k, v in got.items() if k in expected}
        # A partial dict may leave a required entry absent where the apply
        # stores the missing value: the same to every reader.
        if comparable(got) != comparable(expected):
            raise Violation("stores other than the plain apply", f"{self.name(node)}: {got!r} != {expected!r}")

    def construct_object(self, data):
        self.construct_node(self.world.object_shape, self.world.Obj, data, root_path=self.draw_root_path(data))

    def construct_record(self, data):
        self.construct_node(self.world.record_shape, self.world.Rec, data, root_path=self.draw_root_path(data))

    def construct_node(self, shape, cls, data, kwargs=None, partial=None, root_path=None):
        kwargs = shape.draw(self, data, 0) if kwargs is None else kwargs
        kwargs.pop("zz", None)
        partial = data.draw(st.booleans()) if partial is None else partial
        schema = cls.sym_fields.schema
        if self.loosens(schema, kwargs.items(), partial):
            return

        def plain_apply():
            # A missing keyword is the missing value, not an absent one.
            return schema.apply({k: v if missing(v) else given(v) for k, v in kwargs.items()},
                                allow_partial=partial)

        expect = self.expect(plain_apply, kwargs)
        if root_path is not None:
            expect = None if expect else expect  # a child it would place is refused
        where = {} if root_path is None else {"root_path": root_path}
        self.unreported_lists(*nodes_in(kwargs))
        made = self.attempt(f"{cls.__name__}(**{self.show(kwargs)}, allow_partial={partial}"
                            + "".join(f", {k}={v!r}" for k, v in where.items()) + ")",
                            lambda: cls(**kwargs, allow_partial=partial, **where), expect, applied=nodes_in(kwargs))
        if made is FAILED:
            self.remember(shape, kwargs, lambda v: self.construct_node(shape, cls, None, v, partial, root_path))
            return
        self.track(made)
        if root_path is not None:
            self.places_nothing(made, root_path)
        elif expect:
            self.stores_what_the_apply_gives(made, plain_apply())

    def reinit(self, data):
        node = choose(data, [n for n in self.targets((N.SymDict, N.SymList)) if n._topo_parent is None])
        if data.draw(ROLL) < 15:
            self.reinit_at_odd_path(node, data)
            return
        table = self.world.dicts if isinstance(node, N.SymDict) else self.world.lists
        name = choose(data, [None, *table])
        shape = table[name] if name else self.shape_of(node) if node._value_spec is None else table[next(iter(table))]
        value = shape.draw(self, data, 0)
        partial = data.draw(st.booleans())
        roll = data.draw(ROLL)
        moved = roll < 30
        if moved:
            # A root moved to a path of its own first, a KeyPath or one that
            # is none (stored with a bare AssertionError): the call moves it
            # to the empty path, and what it keeps follows.
            to = N.KeyPath(["r", 0]) if roll < 20 else choose(data, ODD_SET_PATHS)
            note(f"{self.name(node)}.topo_setpath({to!r})")
            try:
                node.topo_setpath(to)
            except AssertionError:
                if isinstance(to, N.KeyPath):
                    raise
        root_path = None
        if 30 <= roll < 45:
            # A root whose path field is unset, as `__new__` and a dict's
            # `sym_clone` leave it: the call to a new path moves what it
            # keeps there, as from the empty path.
            note(f"{self.name(node)}._topo_path = None")
            node._topo_path = None
            root_path = N.KeyPath(["q", 1])
        listener = self.listeners[id(node)] if data.draw(st.booleans()) else None
        self.do_reinit(node, shape, name, value, partial, moved, listener, root_path)

    def reinit_at_odd_path(self, node, data):
        """`__init__` again, without a spec, at a root path that is no
        KeyPath: the container takes the path as given and the entries as
        the first construct with the same arguments takes them (and fails
        where that construct fails, with its error), and the nodes it keeps
        stay at their paths. Like every `__init__` again, it reports nothing
        and keeps the change callback the call gives (none here)."""
        cls = type(node)
        shape = self.world.dicts["schemaless"] if isinstance(node, N.SymDict) else self.world.lists["any"]
        value = shape.draw(self, data, 0)
        partial = data.draw(st.booleans())
        root_path = choose(data, ODD_ROOT_PATHS)
        if nodes_in(value):
            return  # the construct to compare with cannot take them too
        try:
            twin = cls(copy.deepcopy(value), allow_partial=partial, root_path=root_path)
        except Exception as exc:  # noqa: BLE001 - the call must fail with it
            twin = exc
        content = plain(node)
        kept = [(v, v._topo_path) for _, v in raw_items(node) if is_node(v) and v._topo_parent is node]
        before = [v for _, v in raw_items(node) if is_node(v)]
        errors = []

        def call():
            try:
                node.__init__(value, allow_partial=partial, root_path=root_path)
            except Exception as exc:
                errors.append(exc)
                raise

        self.unheard(node)
        what = f"{self.name(node)}.__init__({self.show(value)}, allow_partial={partial}, root_path={root_path!r})"
        done = self.attempt(what, call, reinit=node)
        for child in before:
            if not any(v is child for _, v in raw_items(node)):
                self.left_with[id(child)] = node
        callback, node._onchange_callback = node._onchange_callback, self.listeners[id(node)]
        if isinstance(twin, Exception):
            if done is not FAILED:
                raise Violation("took what the construct refuses", f"{what}; the construct: {twin!r}")
            if type(errors[0]) is not type(twin) or str(errors[0]) != str(twin):
                raise Violation("refused otherwise than the construct", f"{what}: {errors[0]!r}, not {twin!r}")
            return
        if done is FAILED:
            raise Violation("refused what the construct takes", f"{what}: {errors[0]!r}")
        if callback is not None:
            raise Violation("kept a change callback the call did not give", what)
        if type(node._topo_path) is not type(root_path) or node._topo_path != root_path:
            raise Violation("a root path not kept as given", f"{what}: at {node._topo_path!r}")
        if isinstance(node, N.SymDict):
            expected = {**content, **plain(twin)}
        else:
            expected = content + plain(twin)
        if comparable(plain(node)) != comparable(expected) or node._value_spec is not twin._value_spec \
                or node._allow_partial is not twin._allow_partial:
            raise Violation("stores other than the construct",
                            f"{what}: {plain(node)!r} (spec {node._value_spec!r}, partial {node._allow_partial}), "
                            f"not {expected!r} (partial {twin._allow_partial})")
        for child, path in kept:
            if any(v is child for _, v in raw_items(node)) and (child._topo_parent is not node
                                                                or child._topo_path != path):
                raise Violation("a node kept left its path", f"{what}: {self.name(child)} at {child._topo_path!r}, "
                                                             f"was {path!r}")

    def closes_a_cycle(self, target, schema, items):
        """Whether a field that shares (`ref`, `adopt_ref`) would store the
        target or one of its ancestors, or a plain container holding one (its
        wrapper adopts it): those policies keep the value before the cycle
        check, and a tree holding itself is the caller's doing."""
        home = set()
        node = target
        while node is not None and id(node) not in home:
            home.add(id(node))
            node = node._topo_parent
        for key, value in items:
            field = schema.get_field(key) if schema is not None else None
            if field is not None and field.assign in SHARING and any(id(n) in home for n in nodes_in(value)):
                return True
        return False

    @staticmethod
    def loosens(schema, items, partial, holder=None):
        """Whether a field that shares (`ref`, `adopt_ref`) would run under
        a partial flag over a node that a strict parent other than the
        holder owns: the field applies its spec over the node as over any
        container and gives it the partial flag, so that a required entry
        could go from under the strict owner (the README names it; a copy,
        or the owner's flag on the sharing field, is the way). The model
        does not offer such a store."""
        if not partial or schema is None:
            return False
        for key, value in items:
            field = schema.get_field(key)
            if field is None or field.assign not in SHARING or not is_node(value) or value._allow_partial:
                continue
            owner = value._topo_parent
            if owner is not None and owner is not holder and not owner._allow_partial:
                return True
        return False

    def do_reinit(self, node, shape, name, value, partial, moved=False, listener=None, root_path=None):
        """`__init__` again (to `root_path` when given); it reports nothing,
        and keeps the change callback it is given (`listener`, the node's
        own), else none."""
        spec = shape.spec if name else None
        if self.closes_a_cycle(node, getattr(spec, "schema", None), value.items() if isinstance(value, dict) else ()):
            return
        if isinstance(node, N.SymDict) and self.loosens(getattr(spec, "schema", None),
                                                        [*raw_items(node), *value.items()], partial, node):
            return
        if isinstance(node, N.SymDict):
            # A key given the missing value is filled afresh: what the
            # container held under it goes.
            merged = {k: v for k, v in plain(node).items() if not (k in value and missing(value[k]))}
            merged.update(given(value))
        else:
            merged = plain(node) + given(value)
        # The construct checks what it is given; the entries the container
        # keeps must pass the spec too, but a given content that lacks one of
        # them may be refused.
        expect = self.expect(lambda: spec.apply(merged, allow_partial=partial) if spec is not None else None,
                             value, node)
        expect = None if expect else expect
        before = [child for _, child in raw_items(node) if is_node(child)]
        held = [v for _, v in raw_items(node)]
        told = {} if listener is None else {"onchange_callback": listener}
        where = {} if root_path is None else {"root_path": root_path}
        self.unheard(node)
        self.unreported_lists(*nodes_in(value))
        done = self.attempt(f"{self.name(node)}.__init__({self.show(value)}, value_spec={name}, "
                            f"allow_partial={partial}" + (", onchange_callback=its listener" if told else "")
                            + (f", root_path={root_path!r})" if where else ")"),
                            lambda: node.__init__(value, value_spec=spec, allow_partial=partial, **told, **where),
                            expect, applied=nodes_in(value), reinit=node)
        callback, node._onchange_callback = node._onchange_callback, self.listeners[id(node)]
        if done is not FAILED and callback is not listener:
            raise Violation("a change callback other than the call gives", f"{self.name(node)}: {callback!r}")
        for child in before:
            if not any(v is child for _, v in raw_items(node)):
                self.left_with[id(child)] = node
        if moved or where:
            self.follow_the_move(node, *where.values())
        if done is FAILED:
            # The entries stored before the failure stay, and the container
            # is left unbound: a node that a `ref` field stored keeps its
            # other holder.
            if isinstance(node, N.SymList) and spec is not None:
                self.kept_prefix(node, spec, held, value, partial, blank=root_path is not None and not held)
            stored = [child for _, child in raw_items(node)]
            for child in stored:
                if is_node(child) and (child._topo_parent is not node or sum(v is child for v in stored) > 1):
                    self.shared[id(child)] = child
                # A clone the call took of the container itself, left
                # unbound, keeps what its source's `ref` fields held
                # unadopted.
                if is_container(child) and child._value_spec is None:
                    for _, inner in raw_items(child):
                        if is_node(inner) and inner._topo_parent is None:
                            self.shared[id(inner)] = inner
            self.remember(shape, value, lambda v: self.do_reinit(node, shape, name, v, partial)
                          if node._topo_parent is None else None)

    @staticmethod
    def kept_prefix(lst, spec, held, value, partial, blank=False):
        """A list initialised again with `spec` that failed on plain elements
        (no node, no missing value) keeps the elements it `held` and those
        it stored before the failure: with a spec of no transform of its own,
        which takes them one by one, those before the first its element
        refuses (none over a maximum size it exceeds, which it checks first);
        else all of them (its apply meets them once stored), its transform
        maybe reordering the list. A `blank` list, its path field unset and
        empty, is built as the construct builds one, which binds at the end.
        An element held is kept as itself or as its copy, which the
        binding's apply over the whole list may make (and fill) before it
        fails."""
        if blank or nodes_in(value) or any(missing(v) for v in value):
            return
        now = [v for _, v in raw_items(lst)]

        def kept_held():
            return len(now) >= len(held) and all(a is b or token(a) == token(b) or replaced(a, b)
                                                 for a, b in zip(now, held))

        def replaced(now, was):
            """A plain container held, which the element field's transform
            copied (and filled, a host that wraps making a node of the copy)
            before the apply failed: a plain value the apply replaced stays
            replaced."""
            return type(was) in (dict, list) and isinstance(now, type(was))

        if spec.transform is not None:
            count = len(value)
        elif held and spec.max_size is not None and len(held) + len(value) > spec.max_size:
            count = 0
        else:
            count = next((i for i, v in enumerate(value) if not accepts(
                lambda v=v: spec.element.apply(copy.deepcopy(given(v)), allow_partial=partial))), len(value))
        if len(now) != len(held) + count or spec.transform is None and not kept_held():
            raise Violation("a failed __init__ again kept another prefix",
                            f"{len(held)} held and {count} of {len(value)} stored before the failure: {plain(lst)!r}")

    def follow_the_move(self, node, path=N.KeyPath()):
        """`node`, initialised again after a move (or moved), stands at the
        empty path (or `path`), and each node it parents at its key (a list's
        at its index) below it."""
        if not isinstance(node._topo_path, N.KeyPath) or node._topo_path != path:
            raise Violation("a node moved kept its old path", f"{self.name(node)} at {node._topo_path!r}")
        items = raw_items(node)
        for key, child in items:
            # A node a field shares stands at several places: its path names one.
            if not is_node(child) or id(child) in self.shared or sum(v is child for _, v in items) > 1:
                continue
            if child._topo_parent is node and child._topo_path != N.KeyPath(key, path):
                raise Violation("a child left behind by the move",
                                f"{self.name(child)} at {key!r} has path {child._topo_path}")

    def write_key(self, data):
        node = choose(data, self.targets(N.SymDict))
        shape = self.shape_of(node)
        key = choose(data, sorted({*shape.keys(), *(k for k in dict.keys(node) if isinstance(k, str))}))
        field = shape.field_shape(key, self.world.any) or self.world.any
        roll = data.draw(ROLL)
        value = MISSING if roll < GONE else dict.__getitem__(node, key) if roll >= 100 - HELD and key in node \
            else field.draw(self, data, 1)
        self.do_write(node, key, value, field)

    def delete_key(self, data):
        node = choose(data, [n for n in self.targets(N.SymDict) if len(n)])
        key = choose(data, sorted(dict.keys(node), key=repr))
        self.do_write(node, key, MISSING, self.world.any, delete=True)

    def field_expect(self, spec, key, value, flag, node):
        """What the field's apply says of a value written at `key`."""
        if missing(value) and key not in node:
            return True  # the missing value itself at an absent key is the old value: nothing to do
        field = spec.schema.get_field(key) if spec.schema is not None else None
        if spec.schema is not None and field is None:
            return False
        if missing(value):
            if field is None or isinstance(field.key, N.StrKey):
                return True  # a deletion
            return accepts(lambda: field.apply(copy.deepcopy(field.default_value), allow_partial=flag))
        if field is None:
            return self.expect(lambda: None, value, node)
        return self.expect(lambda: field.apply(given(value), allow_partial=flag), value, node)

    def do_write(self, node, key, value, shape, delete=False):
        spec, flag = node._value_spec, node._allow_partial
        if self.closes_a_cycle(node, getattr(spec, "schema", None), [(key, value)]) \
                or self.loosens(getattr(spec, "schema", None), [(key, value)], flag, node):
            return
        if spec is not None:
            expect = self.field_expect(spec, key, value, flag, node)
        else:
            expect = self.expect(lambda: None, value, node)
        if delete:
            what, action = f"del {self.name(node)}[{key!r}]", lambda: node.__delitem__(key)
        else:
            what, action = f"{self.name(node)}[{key!r}] = {self.show(value)}", lambda: node.__setitem__(key, value)

        def changes():
            # Only the missing value where the key holds none (the host's
            # one: another instance is a value), or the value the key holds,
            # written back, changes nothing; the missing value at a constant
            # field (written or deleted) stores what the field fills in,
            # maybe the object the key holds.
            if key not in dict.keys(node):
                return not missing(value)
            held = dict.__getitem__(node, key)
            if not delete and held is value:
                return False
            if delete or missing(value):
                field = field_of(node, key)
                return None if field is not None and isinstance(field.key, N.ConstStrKey) else held is not MISSING
            return True

        again = None if delete else lambda v: self.do_write(node, key, v, shape) if id(node) not in self.frozen else None
        self.write_at(node, key, value, shape, what, action, expect, changes, again)

    def write_at(self, node, key, value, shape, what, action, expect, changes, again):
        """The write `action` of `value` at `key` of `node`: below a root path
        that is no KeyPath, refused where it `changes()` anything; elsewhere
        attempted, and a failed one remembered to run `again` with a value
        of `shape` that may pass."""
        if self.refusal(node, key) is not None:
            with self.told(node):
                self.below_odd_path(node, key, what, action, changes(), expect is False)
            return
        self.unreported_lists(*nodes_in(value))
        with self.told(node):
            failed = self.attempt(what, action, expect, applied=nodes_in(value)) is FAILED
        if failed and again is not None:
            self.remember(shape, value, again)

    @staticmethod
    def policy(holder, key):
        """The assign policy of the field that holds `key`."""
        if is_container(holder):
            spec = holder._value_spec if isinstance(holder, N.SymDict) else None
            schema = getattr(spec, "schema", None)
        else:
            schema = type(holder).__schema__
        field = schema.get_field(key) if schema is not None else None
        return field.assign if field is not None else None

    def set_field(self, data):
        node = choose(data, self.targets(N.SymObject))
        key = choose(data, list(self.world.object_shape.fields))
        shape = self.world.object_shape.fields[key]
        roll = data.draw(ROLL)
        value = MISSING if roll < GONE else node.field_dict()[key] if roll >= 100 - HELD else shape.draw(self, data, 1)
        self.do_set_field(node, key, value, shape)

    def do_set_field(self, node, key, value, shape):
        if self.closes_a_cycle(node, type(node).__schema__, [(key, value)]) \
                or self.loosens(type(node).__schema__, [(key, value)], node._allow_partial, node):
            return
        spec = type(node).__schema__
        field = spec.get_field(key)
        flag = node._allow_partial
        if missing(value):
            expect = accepts(lambda: field.apply(copy.deepcopy(field.default_value), allow_partial=flag))
        else:
            expect = self.expect(lambda: field.apply(given(value), allow_partial=flag), value, node)
        what, action = f"{self.name(node)}.{key} = {self.show(value)}", lambda: setattr(node, key, value)
        # Only the value the field holds, written back, changes nothing; the
        # missing value stores what the field fills in.
        changes = lambda: None if missing(value) else node.field_dict()[key] is not value  # noqa: E731
        again = lambda v: self.do_set_field(node, key, v, shape) if id(node) not in self.frozen else None  # noqa: E731
        self.write_at(node, key, value, shape, what, action, expect, changes, again)

    LIST_OPS = ["append", "insert", "extend", "add", "iadd", "item", "slice", "pop", "del",
                "sort", "reverse", "clear", "imul"]

    def list_op(self, data):
        node = choose(data, self.targets(N.SymList))
        shape = self.shape_of(node)
        op = choose(data, self.LIST_OPS)
        count = len(node)

        def draw():
            return MISSING if data.draw(ROLL) < GONE else shape.element.draw(self, data, 1)

        if op in ("item", "pop", "del") and not count:
            op = "append"
        at = data.draw(INDEX) % (count + 1) if op in ("insert", "slice") else \
            data.draw(INDEX) % max(count, 1) if op in ("item", "pop", "del") else None
        stop = at + data.draw(INDEX) % (count - at + 1) if op == "slice" else None
        if op in ("item", "slice") and data.draw(ROLL) >= 100 - HELD:
            # What the places hold, written back.
            values = list.__getitem__(node, at) if op == "item" else list(list.__iter__(node))[at:stop]
        else:
            values = [draw() for _ in range(data.draw(ROLL) % 3)] if op in ("extend", "add", "iadd", "slice") \
                else draw() if op in ("append", "insert", "item") else None
        if op in ("sort", "reverse", "clear", "imul"):
            values = [data.draw(INDEX) for _ in range(count)] if op == "sort" else data.draw(ROLL) % 2
            self.rearrange(node, op, values)
            return
        self.do_list_op(node, shape, op, at, stop, values)

    def rearrange(self, node, op, values):
        """`sort` (by the ranks `values`), `reverse`, `clear` and `*=` (by
        `values`, 0 or 1): the first three work below any root path and
        report nothing; `*= 0` empties the list as `clear` does (the nodes
        it takes out keep the list as their parent) but reports each
        element it takes out, each at its position in the list as it was, a
        change, which a root path that is no KeyPath refuses; `*= 1`
        changes nothing."""
        was = list(list.__iter__(node))
        name = self.name(node)
        if op == "sort":
            keys = iter(values)  # the key function is called once per element, in order
            expected = [was[i] for i in sorted(range(len(was)), key=lambda i: values[i])]
            what, action = f"{name}.sort(key=<the ranks {values}>)", lambda: node.sort(key=lambda _: next(keys))
        elif op == "reverse":
            expected, what, action = was[::-1], f"{name}.reverse()", node.reverse
        elif op == "clear":
            expected, what, action = [], f"{name}.clear()", node.clear
        else:
            expected, what, action = was if values else [], f"{name} *= {values}", lambda: node.__imul__(values)
        if op == "imul" and self.refusal(node, 0) is not None:
            with self.told(node, "remove"):
                self.below_odd_path(node, 0, what, action, bool(was) and not values, False)
            return
        if op == "imul" and not values:
            self.unreported.add(id(node))
        elif op != "imul":
            self.unheard(node)
        self.attempt(what, action, True)
        now = list(list.__iter__(node))
        if len(now) != len(expected) or any(a is not b for a, b in zip(now, expected)):
            raise Violation("a list rearranged otherwise", f"{what}: {self.show(now)}, not {self.show(expected)}")
        for value in was:
            if is_node(value) and not any(value is v for v in now):
                self.left_with[id(value)] = node

    def do_list_op(self, node, shape, op, at, stop, values):
        spec, flag = node._value_spec, node._allow_partial
        passed = values if isinstance(values, list) else [values]
        content = plain(node)
        new = given(values)
        limit = spec.max_size if spec is not None else None

        def simulate():
            # Appending the missing value stores nothing (an append or an
            # extend skips it, after the size check); an insertion and an
            # item or slice write store it; a slice given fewer values than
            # it covers fills the gap with missing values; `+` builds a
            # strict copy and extends it.
            out = list(content)
            if op in ("append", "insert") and limit is not None and len(out) >= limit:
                raise ValueError("max size")
            if op in ("extend", "iadd", "add") and limit is not None and len(out) + len(new) > limit:
                raise ValueError("max size")
            if op == "append":
                out += [new] if not missing(new) else []
            elif op == "insert":
                out.insert(at, new)
            elif op in ("extend", "iadd", "add"):
                out += [v for v in new if not missing(v)]
            elif op == "item":
                out[at] = new
            elif op == "slice":
                covered = len(range(*slice(at, stop).indices(len(out))))
                out[at:stop] = new + [MISSING] * (covered - len(new))
            else:
                out.pop(at)
            if spec is not None:
                spec.apply(out, allow_partial=False if op == "add" else flag)

        expect = self.expect(simulate, passed, node)
        if op == "add" and any(is_container(v) for _, v in raw_items(node)):
            # The copy is strict: the clones of the containers it holds may
            # turn strict with it, each checked against its own spec, as
            # the element spec's hooks decide; the invariants judge it.
            expect = None
        show = self.show(values)
        what, action = {
            "append": (f"{self.name(node)}.append({show})", lambda: node.append(values)),
            "insert": (f"{self.name(node)}.insert({at}, {show})", lambda: node.insert(at, values)),
            "extend": (f"{self.name(node)}.extend({show})", lambda: node.extend(values)),
            "add": (f"{self.name(node)} + {show}", lambda: node + values),
            "iadd": (f"{self.name(node)} += {show}", lambda: node.__iadd__(values)),
            "item": (f"{self.name(node)}[{at}] = {show}", lambda: node.__setitem__(at, values)),
            "slice": (f"{self.name(node)}[{at}:{stop}] = {show}", lambda: node.__setitem__(slice(at, stop), values)),
            "pop": (f"{self.name(node)}.pop({at})", lambda: node.pop(at)),
            "del": (f"del {self.name(node)}[{at}]", lambda: node.__delitem__(at)),
        }[op]
        held = list(list.__iter__(node))
        # A slice's bounds as a plain list reads them (a retry may meet a shorter list).
        start, covered = (slice(at, stop).indices(len(held))[0], len(range(*slice(at, stop).indices(len(held))))) \
            if op == "slice" else (at, None)
        road = "insert" if op in ("append", "insert", "extend", "iadd") else "remove" if op in ("pop", "del") \
            else (start, covered) if op == "slice" else "replace"
        if op != "add" and self.refusal(node, 0) is not None:
            # Only values that store nothing (the missing value appended or
            # extended with), or those the places hold, written back, change
            # nothing; a size limit may refuse first.
            def same(value, there):
                """False: another value; None: two missing values; True: the very object."""
                return True if value is there else None if missing(value) and missing(there) else False

            if op == "append":
                changes = not missing(values)
            elif op in ("extend", "iadd"):
                changes = any(not missing(v) for v in values)
            elif op in ("item", "slice"):
                pairs = [(values, held[at] if at < len(held) else ABSENT)] if op == "item" \
                    else list(zip(values, held[start:start + covered]))
                sames = [same(v, h) for v, h in pairs]
                if op == "slice":
                    # A slice takes in each value before it compares: a node
                    # or a missing value written back so is refused.
                    sames = [False if type(v) not in PRIMITIVES else s for s, (v, _) in zip(sames, pairs)]
                changes = op == "slice" and len(values) != covered or False in sames or (None if None in sames else False)
            else:
                changes = True
            sized = limit is not None and (op in ("append", "insert") and len(held) >= limit
                                           or op in ("extend", "iadd") and len(held) + len(values) > limit) \
                or op == "item" and at >= len(held)  # a retry on a shorter list
            with self.told(node, road):
                self.below_odd_path(node, 0, what, action, True if sized else changes, expect is False or sized)
            return
        kept = node if op in ("extend", "iadd", "slice") else None
        removed = list.__getitem__(node, at) if op in ("pop", "del") else None
        self.unreported_lists(*nodes_in(passed))
        if op == "add":
            self.quiet.add(id(node))
        with self.told(node, road):
            result = self.attempt(what, action, expect, applied=nodes_in(passed), kept=kept)
        if result is not FAILED and is_node(removed):
            self.left_with[id(removed)] = node
        if result is FAILED and kept is not None:
            # A failed extend, `+=` or slice assignment keeps what it stored
            # before the failure, and reports none of it.
            self.unheard(node)
        if result is FAILED:
            if values is not None:
                fixed = ListShape(None, shape.element) if isinstance(values, list) else shape.element
                self.remember(fixed, values, lambda v: self.do_list_op(node, shape, op, at, stop, v)
                              if id(node) not in self.frozen else None)
            return
        if op == "add":
            self.track(result)
        elif op == "pop" and is_node(result):
            self.track(result)

    def bind(self, data):
        """`use_value_spec`: the bound spec again (partial or strict), an equal
        copy of it, another spec, or None."""
        node = choose(data, self.targets((N.SymDict, N.SymList)))
        table = self.world.dicts if isinstance(node, N.SymDict) else self.world.lists
        bound = node._value_spec
        # Only a root is unbound: a child left without its spec would take
        # what its parent's field refuses, and that is the caller's choice.
        ways = ["same", "equal", "other", "other"] + ["none"] * (node._topo_parent is None)
        how = choose(data, ways if bound is not None else ["other"])
        spec = {"same": bound, "equal": copy.deepcopy(bound) if how == "equal" else None, "none": None,
                "other": table[choose(data, list(table))].spec if how == "other" else None}[how]
        # A child made partial under a strict parent would take what the
        # parent's field refuses: also the caller's choice.
        partial = data.draw(st.booleans()) if node._topo_parent is None or node._allow_partial else False
        # Nor one that a sharing field would hand a node a strict parent owns (`loosens`).
        if any(self.loosens(getattr(s, "schema", None), raw_items(node), partial, node) for s in (spec, bound)):
            partial = False
        inner = [n for n in self.order if id(n) in self.subtree(node) and n is not node]
        if spec is None or any(is_container(n) and n._value_spec is not None for n in inner) \
                or bound is not None and bound != spec:
            expect = None if spec is not None else True
        elif bound is not None and (partial or partial == node._allow_partial):
            # The flag is stored first; what the bound spec accepted under
            # the stricter flag, or the same one, it accepts still: nothing
            # is applied again.
            expect = True
        elif spec is bound:
            # The bound spec itself turning the flag off checks what the
            # container holds as it is, without its own transform (a write
            # ran each value's field, never the whole's transform); an equal
            # copy is applied in full.
            checked = spec.skip_user_transform if spec.transform is not None else spec
            expect = accepts(lambda: checked.apply(plain(node), allow_partial=partial))
        else:
            expect = accepts(lambda: spec.apply(plain(node), allow_partial=partial))
        label = "None" if spec is None else "its own spec" if spec is bound else \
            "an equal copy" if how == "equal" else next(k for k, s in table.items() if s.spec is spec)
        if self.refusal(node, 0) is not None:
            expect = None  # what it would write at a child's path is refused
        if any(not missing(v) and holds_missing(v) for _, v in raw_items(node)):
            # A plain container holding the missing value (what a failed
            # construct stored): the binding fills its field's default
            # there, where the plain apply refuses it.
            expect = None
        self.unreported_lists(node)
        self.attempt(f"{self.name(node)}.use_value_spec({label}, allow_partial={partial})",
                     lambda: node.use_value_spec(spec, allow_partial=partial), expect, applied=[node])

    def copy_tree(self, data):
        """`copy.deepcopy` or a pickle round trip of a container: a new
        unbound root of the same class holding what it holds (its nodes
        copied, the missing values left out), the container itself
        unchanged."""
        node = choose(data, self.targets((N.SymDict, N.SymList)))
        how = choose(data, ["deepcopy", "pickle"])
        below = [n for n in self.order if id(n) in self.subtree(node)]
        if any(id(n) in self.shared or not is_container(n) for n in below):
            return  # a shared node is copied at each place it stands; the run's classes do not pickle
        content = plain(node)
        self.quiet.add(id(node))
        made = self.attempt(f"{how} of {self.name(node)}",
                            (lambda: copy.deepcopy(node)) if how == "deepcopy" else
                            (lambda: pickle.loads(pickle.dumps(node))), True)
        if type(made) is not type(node) or made._topo_parent is not None or made._value_spec is not None:
            raise Violation("a copy that is no new unbound root", f"{how} of {self.name(node)}: {made!r}")
        if without_missing(comparable(plain(made))) != without_missing(comparable(content)):
            raise Violation("a copy that holds other than its source", f"{plain(made)!r} != {content!r}")
        if made._onchange_callback is not None:
            raise Violation("a copy that keeps the change callback", f"{how} of {self.name(node)}")
        self.track(made)

    def roots(self):
        return [n for n in self.order if n._topo_parent is None and id(n) not in self.frozen]

    def unbound(self):
        return [n for n in self.targets((N.SymDict, N.SymList)) if n._value_spec is None]

    def write_ungated(self, data):
        """A plain value (a scalar, or a plain dict or list of scalars)
        stored through the base class's own method (`dict.update`,
        `list.append(l, x)`) in an unbound container, at a key that holds
        no node: it meets no field, and reports nothing."""
        node = choose(data, self.unbound())
        value = choose(data, [0, "s", None, {"x": 1}, {"x": 1, "y": "s"}, [1, 2]])
        value = copy.deepcopy(value)
        if isinstance(node, N.SymDict):
            key = choose(data, ["a", "b", "c"])
            if is_node(dict.get(node, key)):
                return
            self.call = f"dict.update({self.name(node)}, {{{key!r}: {value!r}}})"
            dict.update(node, {key: value})
        else:
            self.call = f"list.append({self.name(node)}, {value!r})"
            list.append(node, value)
        note(self.call)
        self.unheard(node)

    def odd_root(self, data):
        """A root moved to a path that is no KeyPath (None too): the move
        stores it and refuses, with a bare AssertionError, to re-path what
        is below, which keeps its paths, and the rest stays as it was; a
        move to the path the node holds changes nothing. Back at a KeyPath,
        the node re-paths what it parents below it."""
        node = choose(data, self.roots())
        path = node._topo_path
        if not isinstance(path, N.KeyPath) and data.draw(st.booleans()):
            to = N.KeyPath(["r", 0])
            note(f"{self.name(node)}.topo_setpath({to!r})")
            node.topo_setpath(to)
            self.follow_the_move(node, to)
            return
        to = choose(data, ODD_SET_PATHS)
        what = f"{self.name(node)}.topo_setpath({to!r})"
        note(what)
        self.call = what
        stays = type(path) is type(to) and path == to
        self.scan()
        self.listed = set()
        before = {id(n): (n, state_of(n)) for n in self.tracked.values()}
        try:
            node.topo_setpath(to)
        except AssertionError:
            if stays:
                raise Violation("a move to the path the node holds refused", what) from None
        else:
            if not stays:
                raise Violation("a path that is no KeyPath taken without a word", what)
        if type(node._topo_path) is not type(to) or node._topo_path != to:
            raise Violation("a root path not kept as given", f"{what}: at {node._topo_path!r}")
        content, binding, flag, parent, _ = before[id(node)][1]
        before[id(node)] = (node, (content, binding, flag, parent, node._topo_path))
        self.unchanged(before, set(), set(), what)

    def bind_copying(self, data):
        """A bind (`use_value_spec` or the spec's apply) whose fields copy
        the containers a container holds (a transform that returns
        `dict(d)`) and take anything else, maybe but for one scalar, which
        its field then refuses after the copies were made. The machine
        keeps every node, so a copy of a node is refused, or stored as it is
        where the host binds nothing; a refused bind leaves the container
        holding the nodes it held, each with its parent, path, binding and
        flag (a plain value it replaced stays replaced). No copy meets the
        transform again in the bind (a later bind of an equal spec applies
        it in full, the transform too)."""
        node = choose(data, self.targets((N.SymDict, N.SymList)))
        outputs = []
        # Checked while this bind runs only: a later bind of an equal copy of
        # the spec (which shares the transform) is another spec's apply, whose
        # results meet the container's own field, this transform, again.
        running = [True]

        def copies(value):
            if not running[0]:
                # A host that wraps but binds nothing stores the plain copy
                # as it is, with the nodes it holds: left out, as below.
                if symbolic.wrap_containers and not symbolic.bind_containers and nodes_in(dict(value)):
                    return value
                return dict(value)
            assert not any(value is out for out in outputs), "a transform met its own output"
            outputs.append(dict(value))
            return outputs[-1]

        section = N.Dict()
        section.set_transform(copies)
        items = raw_items(node)
        # A host that wraps but binds nothing stores the plain copy of a node
        # as it is, sharing the node's own children with it: beyond the
        # tree's rules (the README's limit), and left out here.
        if symbolic.wrap_containers and not symbolic.bind_containers and any(
                is_node(v) and any(is_node(x) for _, x in raw_items(v)) for _, v in items):
            return
        refuse = data.draw(st.booleans())
        if isinstance(node, N.SymDict):
            if not all(isinstance(k, str) for k, _ in items):
                return  # a key no constant field names
            fields = [(k, section if isinstance(v, dict) else N.Any()) for k, v in items]
            scalar = [i for i, (k, v) in enumerate(items) if not is_node(v) and type(v) is not int]
            if refuse and scalar:
                fields.append((fields.pop(scalar[-1])[0], N.Int()))  # last: refused after the copies
            spec = N.Dict(N.Schema([F(k, v) for k, v in fields]))
        else:
            spec = N.List(section if any(isinstance(v, dict) for _, v in items) else N.Any())
        partial = data.draw(st.booleans()) if node._topo_parent is None or node._allow_partial else False
        how = choose(data, ["use_value_spec", "apply"])
        call = (lambda: node.use_value_spec(spec, allow_partial=partial)) if how == "use_value_spec" else \
            (lambda: spec.apply(node, allow_partial=partial))
        # A plain value the bind replaced stays replaced (only nodes go back):
        # the container's content is checked node by node.
        held = [(k, v) for k, v in items if is_node(v)]
        self.unreported_lists(node)
        result = self.attempt(f"{how} of a copying spec over {self.name(node)} (partial={partial})", call,
                              applied=[node])
        running[0] = False
        outputs.clear()
        if result is FAILED:
            now = dict(raw_items(node))
            for k, v in held:
                if now.get(k) is not v:
                    raise Violation("a refused bind left a node off its place", f"{self.name(v)} at {k!r}")
        elif is_node(result):
            self.track(result)

    def apply_foreign(self, data):
        """A compatible spec applied over a container: `Dict()`, `Any()`,
        `List(Any())`, a Union holding its own spec, or its own spec."""
        node = choose(data, self.targets((N.SymDict, N.SymList)))
        own = node._value_spec
        kinds = ["Any()", "Dict()" if isinstance(node, N.SymDict) else "List(Any())"]
        if own is not None:
            kinds += ["Union([own, Int()])", "own"]
        kind = choose(data, kinds)
        spec = {"Any()": lambda: N.Any(), "Dict()": lambda: N.Dict(), "List(Any())": lambda: N.List(N.Any()),
                "Union([own, Int()])": lambda: N.Union([own, N.Int()]), "own": lambda: own}[kind]()
        # As for `bind`: a child made partial under a strict parent is the
        # caller's choice.
        partial = data.draw(st.booleans()) if node._topo_parent is None or node._allow_partial else False
        if self.loosens(getattr(own, "schema", None), raw_items(node), partial, node):
            partial = False
        inner = [n for n in self.order if id(n) in self.subtree(node) and n is not node]
        if any(is_container(n) and n._value_spec is not None for n in inner):
            expect = None
        elif own is not None and own.transform is not None and partial and not node._allow_partial:
            # A flag turned on: the applied spec runs the own transform, or,
            # through a Union, finds the flag its hook stored and does
            # nothing; what an item write stored was never through it.
            expect = None
        elif own is not None and partial == node._allow_partial:
            # A compatible spec over a container bound with that flag: nothing to do.
            expect = spec.is_compatible(own)
        elif spec is own:
            # The bound spec itself under the other flag checks what the
            # container holds as it is, without its own transform, as
            # `use_value_spec` does.
            checked = own.skip_user_transform if own.transform is not None else own
            expect = accepts(lambda: checked.apply(plain(node), allow_partial=partial))
        else:
            # Another spec (a Union holding the bound one too) runs, its
            # own transform too; a flag turned off is then checked against
            # the bound spec, on what the container holds as it is (its
            # values are what its fields made).
            checked = own.skip_user_transform if own is not None and own.transform is not None else own
            expect = accepts(lambda: spec.apply(plain(node), allow_partial=partial)) and (
                own is None or spec.is_compatible(own)
                and (partial or accepts(lambda: checked.apply(plain(node), allow_partial=partial))))
        if self.refusal(node, 0) is not None:
            expect = None  # what it would write at a child's path is refused
        self.unreported_lists(node)
        result = self.attempt(f"{kind}.apply({self.name(node)}, allow_partial={partial})",
                              lambda: spec.apply(node, allow_partial=partial), expect, applied=[node])
        if is_node(result):
            self.track(result)

    # --- threads

    def concurrent_call(self, data, node):
        """A bind, a foreign apply or a write of a plain value (drawn deep
        enough to hold no node) on `node`: (what, call)."""
        table = self.world.dicts if isinstance(node, N.SymDict) else self.world.lists
        partial = data.draw(st.booleans()) if node._topo_parent is None or node._allow_partial else False
        own = node._value_spec
        kind = choose(data, ["bind", "foreign", "write"])
        if kind != "write" and self.loosens(getattr(own, "schema", None), raw_items(node), partial, node):
            partial = False
        if kind == "bind":
            spec = own if own is not None and data.draw(st.booleans()) else table[choose(data, list(table))].spec
            if self.loosens(getattr(spec, "schema", None), raw_items(node), partial, node):
                partial = False
            what = f"use_value_spec(..., allow_partial={partial})"
            return what, lambda: node.use_value_spec(spec, allow_partial=partial)
        if kind == "foreign":
            spec = choose(data, [N.Any(), N.Dict() if isinstance(node, N.SymDict) else N.List(N.Any())])
            return f"{spec!r}.apply(..., allow_partial={partial})", lambda: spec.apply(node, allow_partial=partial)
        shape = self.shape_of(node)
        if isinstance(node, N.SymDict):
            key = choose(data, sorted(shape.keys()) or ["a"])
            value = (shape.field_shape(key, self.world.any) or self.world.any).draw(self, data, 3)
            return f"[{key!r}] = {self.show(value)}", lambda: node.__setitem__(key, value)
        value = shape.element.draw(self, data, 3)
        return f".append({self.show(value)})", lambda: node.append(value)

    def concurrently(self, data):
        """Two to four calls on one container at once, each on its own
        thread, the threads free to switch anywhere (a tiny switch interval).
        Which of them succeed depends on the order they meet, so nothing is
        expected of each, and a call may meet another's pending claim (the
        mutation-conflict error); after the step, as after every step, every
        bound container holds what its spec accepts under its flag and owns
        what it holds, and no operation holds a node.

        The state the threads leave differs from run to run, and what the
        later steps draw depends on the state: the run draws nothing after
        this step (only `idle` runs), so that the same draws always replay
        the same run, which shrinking and the generation's bookkeeping
        need."""
        node = choose(data, self.targets((N.SymDict, N.SymList)))
        calls = [self.concurrent_call(data, node) for _ in range(2 + data.draw(ROLL) % 3)]
        note(f"at once on {self.name(node)}: " + "; ".join(what for what, _ in calls))
        with switching_often():
            raised = run_at_once(*(call for _, call in calls))
        for (what, _), exc in zip(calls, raised):
            if exc is None:
                continue
            if not isinstance(exc, Exception):
                raise exc
            note(f"  {what} -> {type(exc).__name__}: {exc}")
            if isinstance(exc, RuntimeError) and ("borrowed" in str(exc) or "panic" in str(exc)):
                raise Violation("hold conflict", f"{what}: {exc!r}") from exc
        self.pending = None
        self.threads_ran = True

    @precondition(lambda self: self.threads_ran)
    @rule()
    def idle(self):
        """The steps after threads ran: the invariants alone."""

    # --- after every step

    @invariant()
    def bound_containers_hold_what_their_spec_accepts(self):
        self.scan()
        for node in self.order:
            if is_container(node):
                spec = node._value_spec
                # A container's own transform runs when the spec is applied,
                # not on each item write (a write runs the item's field), so
                # what it refuses of the whole may come later by a write.
                if spec is not None and spec.transform is not None:
                    spec = spec.skip_user_transform
            else:
                spec = type(node).sym_fields.schema
            if spec is None:
                continue
            content = {k: plain(v) for k, v in raw_items(node)} if not is_container(node) else plain(node)
            try:
                spec.apply(content, allow_partial=node._allow_partial)
            except Exception as exc:
                raise Violation("holds what its spec refuses",
                                f"{self.name(node)} (partial={node._allow_partial}) {content!r}: {exc!r}") from exc

    @invariant()
    def nodes_are_owned_once(self):
        self.scan()
        reachable = {id(n) for n in self.order}
        for node in self.order:
            if id(node) in self.shared:
                continue
            holders = self.places.get(id(node), [])
            parent = node._topo_parent
            if len(holders) > 1:
                raise Violation("a node held twice", f"{self.name(node)} at {holders!r}")
            if holders and parent is not holders[0][0]:
                raise Violation("a holder that is not the parent",
                                f"{self.name(node)} held by {self.name(holders[0][0])}, parent {parent!r}")
        # A node a removal left with its container, and all below it, keep
        # their parents: they are out of the trees by the removal's rule.
        left = self.subtree(*(n for n in self.tracked.values() if id(n) in self.left_with))
        for node in self.tracked.values():
            parent = node._topo_parent
            if parent is None or id(node) in self.shared:
                continue
            if id(node) in left and id(node) not in reachable:
                continue
            if id(parent) not in reachable:
                raise Violation("a node claimed by a container outside the trees",
                                f"{self.name(node)}'s parent is {type(parent).__name__} {plain(parent)!r}")
            if not any(v is node for _, v in raw_items(parent)):
                if self.left_with.get(id(node)) is parent:
                    continue
                raise Violation("a parent that does not hold its child",
                                f"{self.name(node)}'s parent {self.name(parent)}")

    @invariant()
    def no_operation_holds_a_node(self):
        for node in self.order:
            if is_container(node) and probe.claim_pending(node):
                raise Violation("a node left held by an operation", self.name(node))

    @invariant()
    def spec_defaults_stay_their_own(self):
        for spec, before in self.world.defaults:
            if typed(spec.default) != before:
                raise Violation("a spec's default changed", f"{spec!r}: {before!r} -> {typed(spec.default)!r}")
        parts = self.world.default_parts
        for node in self.order:
            for key, value in raw_items(node):
                if not is_node(value) and any(parts.get(id(p)) is p for p in mutable_parts(value)):
                    raise Violation("a container holds a spec's default", f"{self.name(node)}[{key!r}]")


bound_settings = settings(max_examples=max(10, EXAMPLES // 2), stateful_step_count=30, deadline=None,
                          report_multiple_bugs=False,
                          database=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


@pytest.mark.hypothesis
def test_bound_containers_hold_what_their_spec_accepts_and_own_what_they_hold():
    run_state_machine_as_test(BoundContainers, settings=bound_settings)
