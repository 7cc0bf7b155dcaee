"""Shared pieces of the symbolic-dict tests: the stand-in host installed, the
host's `Dict`, the probe's own `SymDict` classes, the `host` fixture (the
stand-in's plain and wrapping ways), value kinds for the capability markers,
and tree builders.
"""
import _vorn_probe as probe
from vorn import install, object_bridge, symbolic
import contextlib
import sys
import threading

import pytest

from vorn.symbolic import DictMethods, Dict, Insertion, List
from vorn_core import _native

install.install_all()
# The probe links its own copy of the core: its own KeyPath among them.
PKeyPath = probe.KeyPath


class ProbeDict(DictMethods, probe.SymDict):
    """The host's dict over the probe module's own SymDict, whose native
    state the probe can set."""


probe._install_container_bridge(**dict(symbolic.HANDLES, keypath_cls=PKeyPath, empty_key_path=PKeyPath()))
probe._install_object_bridge(**dict(object_bridge.HANDLES, keypath_cls=PKeyPath, empty_key_path=PKeyPath(),
                                    dict_cls=ProbeDict))

KeyPath = _native.KeyPath


# --- the host's ways -----------------------------------------------------------


@pytest.fixture(params=["plain host", "wrapping host"])
def host(request, monkeypatch):
    """The stand-in as the tests usually run it, and as a real host runs it:
    plain containers made nodes, and those a field applied bound to its spec."""
    wrapping = request.param == "wrapping host"
    monkeypatch.setattr(symbolic, "wrap_containers", wrapping)
    monkeypatch.setattr(symbolic, "bind_containers", wrapping)
    return wrapping


HOSTS = {"plain": (False, False), "wrapping": (True, False), "wrapping and binding": (True, True)}


@pytest.fixture(params=list(HOSTS))
def any_host(request, monkeypatch):
    """Each of the stand-in's three ways, the host that wraps plain
    containers but binds none among them: (wraps, binds)."""
    wraps, binds = HOSTS[request.param]
    monkeypatch.setattr(symbolic, "wrap_containers", wraps)
    monkeypatch.setattr(symbolic, "bind_containers", binds)
    return wraps, binds


# --- value kinds -------------------------------------------------------------


class Plain:
    pass


class Symbolic:
    """Symbolic by its method name alone, with a tree switch and no parent."""

    enable_topo = True
    _topo_parent = None

    def sym_clone(self, deep=False):
        return type(self)()


class TopoAware:
    """Topology-aware, not symbolic: records the calls it gets."""

    def __init__(self):
        self.calls = []

    def topo_setpath(self, path):
        self.calls.append(("path", path))

    def topo_setparent(self, parent):
        self.calls.append(("parent", parent))


class Node(TopoAware):
    """A symbolic, topology-aware node kept in Python attributes."""

    enable_topo = True

    def __init__(self, parent=None, path=None):
        super().__init__()
        self._topo_parent = parent
        self._topo_path = path
        self.sealed = None

    def topo_setpath(self, path):
        super().topo_setpath(path)
        self._topo_path = path

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        self._topo_parent = parent

    def sym_clone(self, deep=False):
        return type(self)()

    def sym_seal(self, is_seal=True):
        self.sealed = is_seal


class Forwarding:
    """A Python node that forwards its path to the dict it wraps: its own
    re-path starts the wrapped dict's."""

    enable_topo = True

    def __init__(self, inner):
        self.inner = inner

    def topo_setpath(self, path):
        self.inner.topo_setpath(path)

    def topo_setparent(self, parent):
        pass
        return self

    def __hash__(self):
        return id(self)


class Inferential:
    """Stands for another value, computed on read."""

    def __init__(self, value=None, error=None):
        self.value = value
        self.error = error

    def infer(self):
        if self.error is not None:
            raise self.error
        return self.value


class SymbolicInferential(Inferential, Node):
    def __init__(self, parent=None, path=None, value=None):
        Inferential.__init__(self, value)
        Node.__init__(self, parent, path)


class ReferenceLike(Node):
    """A node that refers to other places: cloned, never refused."""

    def reference_paths(self):
        return []


# --- trees -------------------------------------------------------------------


def adopt_into(d, key, value):
    """Stores `value` under `key` the way a write will: adopt, then store."""
    stored = d._assign_child(key, value)
    dict.__setitem__(d, key, stored)
    return stored


def tree(shape, cls=Dict):
    """A symbolic tree from nested plain dicts: each dict a node of `cls`."""
    root = cls()
    for key, value in shape.items():
        adopt_into(root, key, tree(value, cls) if isinstance(value, dict) else value)
    return root


# --- one node, one place ---------------------------------------------------------


NODES = (_native.SymDict, _native.SymList, _native.SymObject, Node)


def raw_child(container, key):
    """The value stored under `key`, read raw."""
    if isinstance(container, _native.SymObject):
        return container.field_dict()[key]
    return dict.__getitem__(container, key) if isinstance(container, dict) else list.__getitem__(container, key)


def children_of(container):
    """(key, raw value) for each entry of a dict, list or object."""
    if isinstance(container, _native.SymObject):
        return list((container.field_dict() or {}).items())
    if isinstance(container, dict):
        return list(dict.items(container))
    if isinstance(container, list):
        return list(enumerate(list.__iter__(container)))
    return []


def plain(value):
    """What a container holds, as plain dicts and lists, read raw."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in dict.items(value)}
    if isinstance(value, list):
        return [plain(v) for v in list.__iter__(value)]
    return value


def places_of(*roots):
    """id -> (node, [(holder, key), ...]) for every node reachable from the roots."""
    found = {}

    def walk(holder):
        for key, value in children_of(holder):
            if isinstance(value, NODES):
                places = found.setdefault(id(value), (value, []))[1]
                places.append((holder, key))
                if len(places) == 1:
                    walk(value)

    for root in roots:
        walk(root)
    return found


def check_one_place(*roots, shared=()):
    """No node is reachable twice, and each one's parent is its holder. A
    node in `shared` (stored as a shared reference by its assign policy) is
    exempt."""
    for node, places in places_of(*roots).values():
        if any(node is s for s in shared):
            continue
        assert len(places) == 1, places
        assert node._topo_parent is places[0][0], places


def check_parents_hold(*roots, shared=()):
    """Each node reachable from the roots is held by its parent when it has
    one, and only a node in `shared` (a reference its assign policy shares)
    is reachable twice."""
    for node, places in places_of(*roots).values():
        if not any(node is s for s in shared):
            assert len(places) == 1, places
        parent = node._topo_parent
        assert parent is None or any(holder is parent for holder, _ in places), places


# --- a replaced or deleted child ---------------------------------------------------
# The rows of the detach table: how the child `x` came to the place a write
# then replaces or deletes, in a container whose "a" keys adopt and whose
# "r" keys share under the row's policy. `store(key, x)` stores into the
# container, `unparent(x)` takes its parent away, `holder` is another
# tree's dict. Each gives the key changed and whether `x` leaves the tree
# with the change (no parent, and a dict or an object empties its path).


def _no_parent(store, x, holder):
    store("a", x)
    x.topo_setparent(None)
    return "a", True


def _here(store, x, holder):
    store("a", x)
    return "a", True


def _here_and_shared_at_another_key(store, x, holder):
    store("a", x)
    store("r", x)
    return "a", True


def _shared_at_another_key(store, x, holder):
    store("a", x)
    store("r", x)
    return "r", False


def _held_by_another_tree(store, x, holder):
    holder["k"] = x
    store("r", x)
    return "r", False


DETACH_ROWS = {
    "no parent": (None, _no_parent),
    "this container at this key": (None, _here),
    **{f"this container at this key, shared at another ({p})": (p, _here_and_shared_at_another_key)
       for p in ("ref", "adopt_ref")},
    **{f"this container at another key ({p})": (p, _shared_at_another_key) for p in ("ref", "adopt_ref")},
    **{f"another tree ({p})": (p, _held_by_another_tree) for p in ("ref", "adopt_ref")},
}

# The child's kinds: a native node, and one whose tree state is Python
# attributes (it records the calls it gets).
DETACH_NODES = {"native": lambda: Dict(n=1), "python": Node}


def leaves_by_model(before, owner, holder_path, names, held_after):
    """The detach rule on plain data, the container searched: a child whose
    parent and path were `before` and that a write took from the place that
    `names` name (the key as written, the storage position) of a container
    whose path is `holder_path` and that gives its children `owner` leaves
    the tree when it had no parent, or when `owner` parented it and its path
    named that place or the container holds it nowhere now
    (`held_after` false)."""
    parent, path = before
    if parent is None:
        return True
    if parent is not owner:
        return False
    return any(path == KeyPath(k, holder_path) for k in names) or not held_after


def holds(container, x):
    """Whether `container` (a dict, a list or an object) holds `x` anywhere, read raw."""
    return any(v is x for _, v in children_of(container))


def detach_outcome(x, leaves, before, keeps_path=False):
    """Checks `x` after the change: gone from the tree (no parent; its path
    emptied unless `keeps_path`), or with the parent and path it had."""
    parent, path = before
    calls = getattr(x, "calls", None)
    if not leaves:
        assert x._topo_parent is parent and x._topo_path == path
        assert not calls
        return
    assert x._topo_parent is None
    assert x._topo_path == path if keeps_path else str(x._topo_path) == ""
    if calls is not None:
        assert [c[0] for c in calls] == (["parent"] if keeps_path else ["parent", "path"]), calls


# --- holders that only garbage keeps ----------------------------------------------


def kept_error(value):
    """Keeps the error it caught: the error's traceback holds this frame,
    which holds the error and `value`, a cycle that only the collector frees."""
    try:
        raise ValueError("caught")
    except ValueError as caught:
        error = caught  # noqa: F841


def kept_exc_info(value):
    try:
        raise ValueError("caught")
    except ValueError:
        info = sys.exc_info()  # noqa: F841


def gathered_errors(value):
    """Gathers what it caught for an ExceptionGroup that it never raises."""
    errors = []
    try:
        raise ValueError("caught")
    except ValueError as caught:
        errors.append(caught)


GARBAGE = {"a kept error": kept_error, "a kept exc_info": kept_exc_info, "errors gathered for a group": gathered_errors}


# --- binding claims and threads ---------------------------------------------------


def containers_below(*roots):
    """Every SymDict and SymList reachable from the roots (raw reads)."""
    found, todo = [], list(roots)
    while todo:
        value = todo.pop()
        if isinstance(value, (_native.SymDict, _native.SymList)):
            found.append(value)
        todo.extend(v for _, v in children_of(value))
    return found


def check_settled(*roots):
    """No operation holds a node below the roots, every bound one holds what
    its spec accepts under its own flag, and every node is in one place."""
    for node in containers_below(*roots):
        assert not probe.claim_pending(node), plain(node)
        if node._value_spec is not None:
            node._value_spec.apply(plain(node), allow_partial=node._allow_partial)
    check_one_place(*roots)


@contextlib.contextmanager
def switching_often():
    """Threads switch as often as the interpreter lets them inside the block."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def run_at_once(*calls):
    """Runs each call on its own thread, all started before any is joined:
    what each raised (None for nothing), in order."""
    raised = [None] * len(calls)

    def body(i):
        try:
            calls[i]()
        except BaseException as exc:  # handed to the caller, not lost in the thread
            raised[i] = exc

    threads = [threading.Thread(target=body, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return raised


class SpecStandIn:
    """A bound value spec as the dict reads it: its `schema` and nothing else."""

    def __init__(self, schema=None):
        self.schema = schema

    def __repr__(self):
        return f"SpecStandIn({self.schema!r})"


class FieldStandIn:
    def __init__(self, assign=None):
        self.assign = assign


class SchemaStandIn:
    """`get_field(key)` gives a field whose `assign` comes from `policies`."""

    def __init__(self, policies, keys=()):
        self.policies = policies
        self._keys = list(keys)

    def get_field(self, key):
        if key not in self.policies:
            return None
        return FieldStandIn(self.policies[key])

    def keys(self):
        return iter(self._keys)


# --- lists -------------------------------------------------------------------


@contextlib.contextmanager
def forced(flag, value):
    """Forces one of the calling thread's flag scopes inside the block."""
    _native._flag_scope_set(flag, value)
    try:
        yield
    finally:
        _native._flag_scope_del(flag)


class Recorded(List):
    """A host list that keeps every batch of updates and every hook call."""

    def __init__(self, *args, **kwargs):
        self.batches = []
        self.hooks = []
        super().__init__(*args, **kwargs)

    def _notify_field_updates(self, updates):
        self.batches.append(list(updates))

    def custom_apply(self, *args, **kwargs):
        self.hooks.append((args, kwargs))
        return super().custom_apply(*args, **kwargs)


def updates_of(lst):
    """(key path, old, new) of every update delivered, batch by batch."""
    return [[(u.path, u.old_value, u.new_value) for u in batch] for batch in lst.batches]


class HandsOutCached:
    """A mixin whose `__new__` hands out the instance its class keeps in
    `cache`, when it keeps one."""
    cache = None

    def __new__(cls, *args, **kwargs):
        return cls.cache if cls.cache is not None else super().__new__(cls)


@pytest.fixture
def handing_out():
    """Sets what a `HandsOutCached` class hands out for the test's duration."""
    classes = []

    def hand_out(cls, node):
        classes.append(cls)
        cls.cache = node

    yield hand_out
    for cls in classes:
        cls.cache = None


def sharing_list(n):
    """A list of n nodes that stores each a second time as a shared
    reference (the element field's "ref" policy)."""
    spec = _native.List(_native.Any(default=None))
    lst = List([Dict(x=i) for i in range(n)], value_spec=spec)
    spec.element._assign = "ref"
    for node in list(list.__iter__(lst)):
        lst.append(node)
    spec.element._assign = None
    return lst
