"""Whether a symbolic tree is sound, as every call must leave it, failed or
refused ones too: each node is held once, by its parent, at the place its
path names (its parent's path and its key); each container holds only
children that have it as their parent; each bound dict or list holds what
its spec accepts under its own partial flag.

`check_sound(*values, shared=...)` walks the trees of the given values (a
value below a root is followed up to it) over symbolic dicts, lists and
objects and the Python nodes of `symbolic_host`. A list's element paths go
stale when elements move (an insert, a slice assignment): an element's path
is checked to lie right below the list's path, and to name its present
position only with `exact_lists` (no element moved).
A node in `shared` (stored by a "ref" or "adopt_ref" policy) may stand at
several places, its parent's among them. A node in `let_go` is one a call
replaced without taking it out of the tree: one whose detach failed (a
detach that fails changes nothing), an entry a dict's `__init__` again
stored over (it is not detached). It may keep the parent and path it had
although that parent no longer holds it; its own tree is checked as a
root's. A container that a failed
`__init__` again left unbound holds what it kept unchecked, as the README
says; an unbound container has no spec to meet.
"""
import contextlib

from symbolic_host import NODES, children_of
from vorn import symbolic
from vorn_core import _native as N

# How far a chain of parents is followed before it is taken for a cycle.
MAX_DEPTH = 10_000


def top(node):
    """The root of the tree that holds `node`."""
    for _ in range(MAX_DEPTH):
        parent = getattr(node, "_topo_parent", None)
        if parent is None:
            return node
        node = parent
    raise AssertionError(f"a chain of parents longer than {MAX_DEPTH}: a cycle?")


def places_of(roots):
    """id -> (node, [(holder, key), ...]) for each node below the roots, and
    the containers met, each once."""
    found, containers, todo = {}, {}, list(roots)
    for root in roots:
        found.setdefault(id(root), (root, []))
    while todo:
        holder = todo.pop()
        if isinstance(holder, (N.SymDict, N.SymList)):
            containers[id(holder)] = holder
        for key, value in children_of(holder):
            if not isinstance(value, NODES):
                continue
            places = found.setdefault(id(value), (value, []))[1]
            places.append((holder, key))
            if len(places) == 1:
                todo.append(value)
    return found, list(containers.values())


def check_place(node, places, shared, let_go, exact_lists):
    """`node` is held once (or is shared), by its parent, where its path says."""
    parent = node._topo_parent
    if not places:
        assert parent is None or any(node is d for d in let_go), f"{node!r} is a root of the walk but has a parent {parent!r}"
        return
    if not any(node is s for s in shared):
        assert len(places) == 1, f"{node!r} is held at {len(places)} places: {[str(k) for _, k in places]}"
        assert parent is places[0][0], f"{node!r} is held by a container that is not its parent {parent!r}"
    at = [key for holder, key in places if holder is parent]
    assert at, f"{node!r}'s parent {parent!r} does not hold it"
    path = node._topo_path
    if isinstance(parent, list):
        assert path is not None and path.parent == parent._topo_path and isinstance(path.key, int), \
            f"a list element at path {path!s} below a list at {parent._topo_path!s}"
        assert not exact_lists or path.key in at, f"a list element at {at} has path {path!s}"
    else:
        assert any(path == N.KeyPath(key, parent._topo_path) for key in at), \
            f"a node held at {at} below {parent._topo_path!s} has path {path!s}"


def raw_plain(value):
    """A container as plain dicts and lists, read raw; other values as they are."""
    if isinstance(value, dict):
        return {k: raw_plain(v) for k, v in dict.items(value)}
    if isinstance(value, list):
        return [raw_plain(v) for v in list.__iter__(value)]
    return value


@contextlib.contextmanager
def plain_host():
    """The host's ways off: a check's apply builds no nodes around what it reads."""
    kept = symbolic.wrap_containers, symbolic.bind_containers
    symbolic.wrap_containers = symbolic.bind_containers = False
    try:
        yield
    finally:
        symbolic.wrap_containers, symbolic.bind_containers = kept


def check_accepted(container, spec=None, allow_partial=None):
    """A bound container holds what its spec accepts under its own flag (or
    what `spec` accepts under `allow_partial`)."""
    spec = container._value_spec if spec is None else spec
    flag = container._allow_partial if allow_partial is None else allow_partial
    if spec is None:
        return
    with plain_host():
        try:
            spec.apply(raw_plain(container), allow_partial=flag)
        except Exception as e:  # noqa: BLE001 - reported with what was held
            raise AssertionError(f"a container checked by {spec!r} (partial: {flag}) "
                                 f"holds what it refuses: {raw_plain(container)!r}: {e!r}") from e


def held_by_parent(node):
    parent = node._topo_parent
    return parent is not None and any(v is node for _, v in children_of(parent))


def check_sound(*values, shared=(), let_go=(), exact_lists=False):
    """The trees that hold the given values (nodes; other values are left
    out) are sound. Code the check runs (a spec's validators, a key's hash)
    must not raise on what it is given."""
    let_go = [d for d in let_go if d._topo_parent is not None and not held_by_parent(d)]
    tops = [top(v) for v in values if isinstance(v, NODES)] + let_go
    roots = list({id(r): r for r in tops}.values())
    found, containers = places_of(roots)
    for value in values:
        if isinstance(value, NODES) and value._topo_parent is not None and not any(value is d for d in let_go):
            assert found.get(id(value), (None, []))[1], \
                f"{value!r} has a parent {value._topo_parent!r} that does not hold it"
    for node, places in found.values():
        check_place(node, places, shared, let_go, exact_lists)
    for container in containers:
        check_accepted(container)
