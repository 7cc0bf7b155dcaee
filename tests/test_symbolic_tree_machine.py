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

Copies are not driven here. Objects are constructed with scalars and get
their containers by attribute writes.
"""
import os

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from symbolic_host import check_one_place  # (importing it installs the stand-in host)
from vorn import object_bridge, symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, Insertion, List, SharedHoldError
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

Obj = host_class([N.Field("x", N.Int(default=0)), N.Field("y", N.Any(default=None))], name="Obj",
                 attr_write=True, __serialization_key__="Obj", _notify_field_updates=lambda self, updates: None)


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


def fresh(kind, scalar):
    """A new (native value, model value) pair of the given kind."""
    if kind == "dict":
        return Dict(), MDict()
    if kind == "list":
        return List([]), MList()
    if kind == "object":
        x = scalar if type(scalar) is int else 0
        return Obj(x=x), MObj(x)
    return scalar, scalar


# --- the machine --------------------------------------------------------------------


class SymbolicTree(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.root = Dict()
        self.model = MDict()
        self.sealed = False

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

    def store(self, action, model_change, replaced=None):
        """Runs a write: refused and without effect while sealed, else applied to the model."""
        if self.sealed:
            before = model_json(self.model)
            try:
                action()
            except WRITE_ERRORS:
                assert model_json(self.model) == before
                return
            raise AssertionError("a sealed tree took a write")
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
        getattr(self, op)(data)

    def write_dict_entry(self, data):
        key, kind, scalar = data.draw(KEYS), data.draw(KINDS), data.draw(SCALARS)
        path, m, node = self.pick(data, MDict)
        value, mvalue = fresh(kind, scalar)
        old = dict.get(node, key)
        self.store(lambda: node.__setitem__(key, value), lambda: m.__setitem__(key, place(m, key, mvalue)), old)

    def delete_dict_entry(self, data):
        path, m, node = self.pick(data, MDict, nonempty=True)
        key = choose(data, sorted(m, key=repr))
        old = dict.__getitem__(node, key)
        self.store(lambda: node.__delitem__(key), lambda: m.__delitem__(key), old)

    def add_list_element(self, data):
        kind, scalar, at_end = data.draw(KINDS), data.draw(SCALARS), data.draw(st.booleans())
        path, m, node = self.pick(data, MList)
        value, mvalue = fresh(kind, scalar)
        at = len(m) if at_end else data.draw(INDEX) % (len(m) + 1)
        self.store(lambda: node.insert(at, value), lambda: m.insert(at, place(m, at, mvalue)))

    def pop_list_element(self, data):
        path, m, node = self.pick(data, MList, nonempty=True)
        at = data.draw(INDEX) % len(m)
        if self.sealed:
            self.store(lambda: node.pop(at), lambda: None)
            return
        old = node.pop(at)
        assert model_json(m.pop(at)) == model_json_of_native(old)

    def delete_list_element(self, data):
        path, m, node = self.pick(data, MList, nonempty=True)
        at = data.draw(INDEX) % (2 * len(m)) - len(m)
        self.store(lambda: node.__delitem__(at), lambda: m.__delitem__(at))

    def reorder_list(self, data):
        # A reorder moves no path: each element keeps the one it was stored with.
        path, m, node = self.pick(data, MList, nonempty=True)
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
        value, mvalue = fresh(kind, scalar)
        old = list.__getitem__(node, at)
        self.store(lambda: node.__setitem__(at, value), lambda: m.__setitem__(at, place(m, at, mvalue)))
        # A list clears a replaced element's parent and leaves its path.
        if not self.sealed and isinstance(old, (N.SymDict, N.SymList, N.SymObject)):
            assert old._topo_parent is None

    def move_node(self, data):
        """Writes a node of the tree somewhere: at its own place a write
        changes nothing; anywhere else it is held elsewhere and refused,
        whatever its (maybe stale) path says."""
        src, _ = choose(data, [(p, mm) for p, mm in containers(self.model) if p])
        moved = self.native_at(src)
        # Mostly into its own container, at the key its path names.
        near = data.draw(NEAR) > 0
        everywhere = list(containers(self.model))
        path, m = (src[:-1], dict(everywhere)[src[:-1]]) if near else choose(data, everywhere)
        target = self.native_at(path)
        stale = moved._topo_path.key if near else None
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
        here = key is not None and self.stored_at(target, key) is moved
        if self.sealed or here:
            self.store(write, lambda: None)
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
        pairs = [fresh(data.draw(KINDS), data.draw(SCALARS)) for _ in range(stop - start + data.draw(INDEX) % 3)]
        replaced = [list.__getitem__(node, i) for i in range(start, stop)]

        def change():
            m[start:stop] = [place(m, start + i, mvalue) for i, (_, mvalue) in enumerate(pairs)]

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
            self.store(lambda: setattr(node, "x", x), lambda: m.fields.__setitem__("x", x))
            return
        value, mvalue = fresh(kind, scalar)
        old = node.field_dict()["y"]
        self.store(lambda: setattr(node, "y", value), lambda: m.fields.__setitem__("y", place(m, "y", mvalue)), old)

    def fail_a_write(self, data):
        """A free node inside a plain container whose wrapping fails (a key
        no dict takes): the node is a root again and the tree unchanged."""
        path, m = choose(data, list(containers(self.model)))
        node = self.native_at(path)
        free = Dict(k=Dict())
        value = {"n": free, 1.5: 0}
        if isinstance(m, MObj):
            write = lambda: setattr(node, "y", value)  # noqa: E731
        elif isinstance(m, MDict):
            key = data.draw(KEYS)
            write = lambda: node.__setitem__(key, value)  # noqa: E731
        else:
            write = {"append": lambda: node.append(value), "extend": lambda: node.extend([free, {1.5: 0}])}[
                data.draw(st.sampled_from(["append", "extend"]))]
        before = model_json(self.model)
        saved, symbolic.wrap_containers = symbolic.wrap_containers, True
        try:
            with pytest.raises(WRITE_ERRORS if self.sealed else KeyError):
                write()
        finally:
            symbolic.wrap_containers = saved
        assert model_json(self.model) == before
        assert free._topo_parent is None and free._topo_path == N.KeyPath()
        assert dict.__getitem__(free, "k")._topo_parent is free

    def seal_tree(self, data):
        seal = data.draw(st.booleans())
        assert self.root.sym_seal(seal) is self.root
        self.sealed = seal

    def repath_tree(self, data):
        prefix = data.draw(PREFIXES)
        self.root.topo_setpath(N.KeyPath(prefix))
        # An unchanged path re-paths nothing.
        if tuple(prefix) != self.model.path:
            for path, m in containers(self.model):
                m.path = tuple(prefix) + path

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
            assert node._topo_path == N.KeyPath(list(m.path)), path
            if path:
                assert node._topo_parent is self.native_at(path[:-1]), path
            assert bool(node._sealed) is self.sealed, path


def model_json_of_native(value):
    out = N._native_to_json_walk(value)
    return DECLINE if out is None and value is not None else out


@pytest.mark.hypothesis
def test_symbolic_tree_follows_its_model():
    run_state_machine_as_test(SymbolicTree, settings=machine_settings)
