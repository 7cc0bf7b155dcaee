"""One node, one place: every road that stores a symbolic node into a dict,
a list or an object, under each assign policy, leaves each node reachable
at one place whose holder is its parent, reports as the old value what the
write replaced, and refuses or clones a node held elsewhere exactly as
`append` of that node does. A node is re-adopted in place only where the
write replaces that very node: a list's stale paths and a literal negative
key do not make a node "already here"."""
import pytest

import symbolic_host as h
from symbolic_host import check_one_place, raw_child as raw
from vorn.objects import host_class
from vorn.symbolic import MISSING_VALUE, Dict, Insertion, List, SharedHoldError
from vorn_core import _native as N

POLICIES = [None, "adopt", "adopt_ref", "clone"]

# What the transforms, validators and hooks reach; emptied after each test,
# so nothing a test built stays reachable from the module's specs and classes.
BOX = {}
UPDATES = []


@pytest.fixture(autouse=True)
def fresh_box():
    yield
    BOX.clear()
    UPDATES.clear()


def made_of(value):
    """The transform: the int 1 is turned into whatever the test put in the box."""
    return BOX["made"] if type(value) is int and value == 1 else value


def reenter(value, by="validator"):
    """The validator (or a parent hook): runs the test's re-entrant write once."""
    write = BOX.pop(by, None)
    if write is not None:
        write()


def notify(self, updates):
    UPDATES.extend(updates)


def dict_spec():
    spec = N.Dict([("a", N.Any(default=None, transform=made_of))])
    spec.schema.get_field("a").set_validator(reenter)
    return spec


def list_spec():
    spec = N.List(N.Any(default=None, transform=made_of))
    spec.element.set_validator(reenter)
    return spec


DICT_SPEC, LIST_SPEC = dict_spec(), list_spec()


def object_class(policy):
    field = N.Field("a", N.Any(default=None, transform=made_of), assign=policy)
    field.set_validator(reenter)
    return host_class([field], name="Obj", attr_write=True, _notify_field_updates=notify)


OBJ = {policy: object_class(policy) for policy in POLICIES}


class Hooked(h.Node):
    """A node whose parent hook runs the test's re-entrant write once."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None:
            reenter(self, "parent hook")

    def sym_clone(self, deep=False):
        return Hooked()


def outcome(run, node):
    """'same' when the node itself was stored, 'clone' for another object,
    else the type of the refusal."""
    try:
        stored = run()
    except Exception as exc:
        return type(exc)
    return "same" if stored is node else "clone"


# --- stale paths, negative keys and insertions --------------------------------------------
# Each case builds a list (maybe nested in a dict) under a policy, does what
# leaves a node's path naming a place that no longer holds it, and gives the
# write of that node with the position it stores to.


def nodes(count):
    return [Dict(n=i) for i in range(count)]


def listed(policy, items, nested=False):
    lst = List(items, assign=policy, onchange_callback=UPDATES.extend)
    root = Dict(l=lst, assign=policy) if nested else lst
    return root, raw(root, "l") if nested else lst


def after(change, write_at, node_at, count=3, nested=False):
    """A case: `change(lst)` reorders or shrinks [n0, n1, ...]; the element
    at `node_at` is then written at `write_at` (its stale path's index)."""
    def build(policy):
        root, lst = listed(policy, nodes(count), nested)
        change(lst)
        node = list.__getitem__(lst, node_at)
        replaced = list.__getitem__(lst, write_at)
        return root, lst, node, lambda: lst.__setitem__(write_at, node), write_at, replaced
    return build


def negative_after_growth(policy):
    root, lst = listed(policy, nodes(1))
    node = Dict(n=9)
    lst[-1] = node          # stored with the literal key [-1]
    lst.append(Dict(n=8))
    return root, lst, node, lambda: lst.__setitem__(-1, node), -1, list.__getitem__(lst, -1)


def insertion(write):
    def build(policy):
        root, lst = listed(policy, nodes(2))
        node = list.__getitem__(lst, 0)
        return root, lst, node, lambda: write(lst, node), 0, MISSING_VALUE
    return build


def sort_down(lst):
    lst.sort(key=lambda d: -d["n"])


MOVES = {
    "reverse": after(lambda lst: lst.reverse(), 0, 2),
    "sort": after(sort_down, 0, 2),
    "pop": after(lambda lst: lst.pop(0), 1, 0),
    "del": after(lambda lst: lst.__delitem__(0), 1, 0),
    "remove": after(lambda lst: lst.remove(list.__getitem__(lst, 0)), 1, 0),
    "insert before": after(lambda lst: lst.insert(0, Dict(n=7)), 0, 1, count=2),
    "reverse, nested in a dict": after(lambda lst: lst.reverse(), 0, 2, nested=True),
    "negative key after growth": negative_after_growth,
    "insert": insertion(lambda lst, node: lst.insert(0, node)),
    "insertion marker": insertion(lambda lst, node: lst.__setitem__(0, Insertion(node))),
    "slice insertion": insertion(lambda lst, node: lst.__setitem__(slice(0, 0), [node])),
}


def stored_by_append(lst, node):
    lst.append(node)
    return list.__getitem__(lst, -1)


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("case", MOVES)
def test_a_node_held_at_another_position_is_held_elsewhere(case, policy):
    root, lst, node, write, at, replaced = MOVES[case](policy)
    _, twin, twin_node, _, _, _ = MOVES[case](policy)
    want = outcome(lambda: stored_by_append(twin, twin_node), twin_node)
    before = list(list.__iter__(lst))
    UPDATES.clear()
    got = outcome(lambda: (write(), list.__getitem__(lst, at))[1], node)
    assert got == want
    if isinstance(got, type):
        assert list(list.__iter__(lst)) == before and UPDATES == []
    else:
        (update,) = UPDATES
        assert update.old_value is replaced
        if replaced is not MISSING_VALUE:
            assert replaced._topo_parent is None
    # adopt_ref stores a node held elsewhere as a shared reference, by design.
    check_one_place(root, shared=[node] if got == "same" else [])


# --- what a field makes of a primitive, and a transform giving back the stored child --------
# Each road writes the int 1 (or constructs with it) where a field turns it
# into the box's node: a fresh node, one held by another container, the
# container itself, or the child already stored at that very key.


def dict_write(policy):
    d = Dict({"a": Dict(n=0)}, value_spec=DICT_SPEC, assign=policy, onchange_callback=UPDATES.extend)
    return d, lambda: d.__setitem__("a", 1), lambda: raw(d, "a"), raw(d, "a")


def dict_use_value_spec(policy):
    d = Dict({"a": 1}, assign=policy)
    return d, lambda: d.use_value_spec(DICT_SPEC), lambda: raw(d, "a"), 1


def list_write(write, at=0, replaces=True):
    def build(policy):
        lst = List([Dict(n=0)], value_spec=LIST_SPEC, assign=policy, onchange_callback=UPDATES.extend)
        first = list.__getitem__(lst, 0)
        return lst, lambda: write(lst), lambda: list.__getitem__(lst, at), first if replaces else MISSING_VALUE
    return build


def list_use_value_spec(policy):
    lst = List([1], assign=policy)
    return lst, lambda: lst.use_value_spec(LIST_SPEC), lambda: list.__getitem__(lst, 0), 1


def object_write(policy):
    o = OBJ[policy](a=Dict(n=0))
    return o, lambda: setattr(o, "a", 1), lambda: raw(o, "a"), raw(o, "a")


# Each write road: (container, write, read of the stored value, the value the write replaces).
WRITES = {
    "dict item write": dict_write,
    "dict use_value_spec": dict_use_value_spec,
    "list item write": list_write(lambda lst: lst.__setitem__(0, 1)),
    "list slice write": list_write(lambda lst: lst.__setitem__(slice(0, 1), [1])),
    "list append": list_write(lambda lst: lst.append(1), at=1, replaces=False),
    "list insert": list_write(lambda lst: lst.insert(0, 1), replaces=False),
    "list use_value_spec": list_use_value_spec,
    "object write": object_write,
}
# Each construct road: (construction under a policy, the key of the made value).
CONSTRUCTS = {
    "dict construct": (lambda p: Dict({"a": 1}, value_spec=DICT_SPEC, assign=p), "a"),
    "list construct": (lambda p: List([1], value_spec=LIST_SPEC, assign=p), 0),
    "object construct": (lambda p: OBJ[p](a=1), "a"),
}
# The roads that replace the element at the key they write.
REPLACING = ["dict item write", "list item write", "list slice write", "object write"]


def made_node(kind, container):
    """(its holder or None, the node) the transform makes of the primitive."""
    if kind == "fresh":
        return None, Dict(n=1)
    if kind == "held":
        holder = Dict(z=Dict(n=1))
        return holder, raw(holder, "z")
    return None, container


def stored_by_write(o, node):
    o.a = node
    return raw(o, "a")


def appended(kind, policy, road):
    """What `append` of such a node does under the policy; for an object, a
    write of the node itself to the field."""
    if road.startswith("object"):
        twin = OBJ[policy]()
        _, node = made_node(kind, twin)
        return outcome(lambda: stored_by_write(twin, node), node)
    twin = List([], assign=policy)
    _, node = made_node(kind, twin)
    return outcome(lambda: stored_by_append(twin, node), node)


# A construction's container does not exist before it: it cannot be made.
MADE = [(road, kind) for road in [*WRITES, *CONSTRUCTS] for kind in ["fresh", "held", "self"]
        if road in WRITES or kind != "self"]


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("road, kind", MADE)
def test_a_node_made_of_a_primitive_is_adopted_as_append_adopts_it(road, kind, policy):
    built, replaced = [], None
    if road in CONSTRUCTS:
        make, key = CONSTRUCTS[road]
        holder, BOX["made"] = made_node(kind, None)
        run = lambda: raw(built.append(make(policy)) or built[0], key)  # noqa: E731
    else:
        container, write, read, replaced = WRITES[road](policy)
        built.append(container)
        holder, BOX["made"] = made_node(kind, container)
        run = lambda: (write(), read())[1]  # noqa: E731
    node = BOX["made"]
    want = appended(kind, policy, road)
    UPDATES.clear()
    got = outcome(run, node)
    assert got == want
    roots = [r for r in (*built, holder) if r is not None]
    check_one_place(*roots, shared=[node] if kind == "held" and got == "same" else [])
    if kind == "fresh" and got == "same":
        assert node._topo_parent is built[0]
    if UPDATES:
        assert UPDATES[-1].old_value is replaced


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("road", REPLACING)
def test_a_transform_giving_back_the_stored_child_keeps_it_in_place(road, policy):
    container, write, read, stored = WRITES[road](policy)
    BOX["made"] = stored
    UPDATES.clear()
    write()
    now = read()
    if policy == "clone":
        # The policy clones every value written, this one too.
        assert now is not stored and stored._topo_parent is None
    else:
        assert now is stored and stored._topo_parent is container
    check_one_place(container)
    # A slice write of the very element it holds reports nothing.
    assert len(UPDATES) == (0 if road == "list slice write" and now is stored else 1)
    assert all(u.old_value is stored and u.new_value is now for u in UPDATES)


@pytest.mark.parametrize("road", ["dict", "list", "object"])
def test_writing_the_stored_child_back_keeps_it_in_place(road):
    container = {"dict": lambda: Dict(a=Dict(n=0), onchange_callback=UPDATES.extend),
                 "list": lambda: List([Dict(n=0)], onchange_callback=UPDATES.extend),
                 "object": lambda: OBJ[None](a=Dict(n=0))}[road]()
    key = 0 if road == "list" else "a"
    child = raw(container, key)
    UPDATES.clear()
    if road == "object":
        container.a = container.a
    else:
        container[key] = raw(container, key)
    assert raw(container, key) is child and child._topo_parent is container and UPDATES == []
    if road != "object":
        # Adoption asked directly re-adopts the element stored at that key in place.
        assert container._assign_child(key, child) is child and child._topo_parent is container
        with pytest.raises(SharedHoldError):
            container._assign_child("b" if road == "dict" else 1, child)
    check_one_place(container)


# --- a write of the same key while the write runs ---------------------------------------------
# The key holds A; the write of C runs a validator (or C's parent hook) that
# first writes B at the same key. C must replace B: A and B end detached,
# and the updates say A -> B, then B -> C.


def reentrant(road, policy):
    a, b = Dict(n=0), Dict(n=1)
    if road == "dict":
        d = Dict({"a": a}, value_spec=DICT_SPEC, assign=policy, onchange_callback=UPDATES.extend)
        return d, lambda v: d.__setitem__("a", v), lambda: raw(d, "a"), a, b
    if road == "list":
        lst = List([a], value_spec=LIST_SPEC, assign=policy, onchange_callback=UPDATES.extend)
        return lst, lambda v: lst.__setitem__(0, v), lambda: list.__getitem__(lst, 0), a, b
    o = OBJ[policy](a=a)
    return o, lambda v: setattr(o, "a", v), lambda: raw(o, "a"), a, b


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("by", ["validator", "parent hook"])
@pytest.mark.parametrize("road", ["dict", "list", "object"])
def test_a_write_of_the_same_key_meanwhile_is_what_the_write_replaces(road, by, policy):
    container, write, read, a, b = reentrant(road, policy)
    c = Hooked() if by == "parent hook" else Dict(n=2)
    UPDATES.clear()
    BOX[by] = lambda: write(b)
    write(c)
    now = read()
    assert now is c or (policy == "clone" and isinstance(now, type(c)))
    assert [(u.old_value, u.new_value) for u in UPDATES] == [(a, b), (b, now)]
    assert a._topo_parent is None and b._topo_parent is None
    check_one_place(container)


# --- a shared value replaced or deleted ---------------------------------------------------
# A "ref" field stores a node without adopting it, and an "adopt_ref" field
# keeps a node that another tree holds as a shared reference. When the field
# is replaced or deleted, the node stays where its holder put it; only a
# child the container parents is detached (a list keeps the child's path).


def sharer_class(policy):
    field = N.Field("f", N.Any(default=None), assign=policy)
    return host_class([field], name="Sharer", attr_write=True, _notify_field_updates=notify)


def field_spec(policy):
    spec = N.Dict([("f", N.Any(default=None))])
    spec.schema.get_field("f")._assign = policy
    return spec


SHARE_POLICIES = [None, "ref", "adopt_ref"]
SHARERS = {p: sharer_class(p) for p in SHARE_POLICIES}
FIELD_SPECS = {p: field_spec(p) for p in SHARE_POLICIES}


def an_object(change):
    def build(policy):
        o = SHARERS[policy]()
        return o, lambda v: setattr(o, "f", v), lambda: change(o)
    return build


def a_dict(change, by_field):
    def build(policy):
        d = Dict(value_spec=FIELD_SPECS[policy]) if by_field else Dict(assign=policy)
        return d, lambda v: d.__setitem__("f", v), lambda: change(d)
    return build


def a_list(change):
    def build(policy):
        lst = List([None], assign=policy)
        return lst, lambda v: lst.__setitem__(0, v), lambda: change(lst)
    return build


def delete_f(d):
    del d["f"]


# Each road: (container, its store of a value, the change that replaces or deletes it).
SHARING = {
    "object write": an_object(lambda o: setattr(o, "f", None)),
    "object write of another node": an_object(lambda o: setattr(o, "f", Dict(n=7))),
    "object write of the missing value": an_object(lambda o: setattr(o, "f", MISSING_VALUE)),
    "dict field write": a_dict(lambda d: d.__setitem__("f", None), True),
    "dict field delete": a_dict(delete_f, True),
    "dict write, the dict's policy": a_dict(lambda d: d.__setitem__("f", Dict(n=7)), False),
    "dict delete, the dict's policy": a_dict(delete_f, False),
    "list item write": a_list(lambda lst: lst.__setitem__(0, None)),
    "list slice write": a_list(lambda lst: lst.__setitem__(slice(0, 1), [None])),
}


@pytest.mark.parametrize("policy", ["ref", "adopt_ref"])
@pytest.mark.parametrize("road", SHARING)
def test_a_shared_value_replaced_stays_with_its_holder(road, policy):
    node, holder = Dict(n=1), Dict()
    container, store, change = SHARING[road](policy)
    if policy == "adopt_ref":
        holder["k"] = node      # held first, then shared
        store(node)
    else:
        store(node)             # shared, then adopted by another tree
        holder["k"] = node
    assert node._topo_parent is holder
    change()
    assert node._topo_parent is holder and str(node._topo_path) == "k"
    assert raw(holder, "k") is node
    check_one_place(holder)
    with pytest.raises(SharedHoldError):
        Dict()["z"] = node


@pytest.mark.parametrize("road", SHARING)
def test_a_child_replaced_is_detached(road):
    node = Dict(n=1)
    container, store, change = SHARING[road](None)
    store(node)
    assert node._topo_parent is container
    change()
    assert node._topo_parent is None
    assert str(node._topo_path) == ("[0]" if road.startswith("list") else "")
    other = Dict()
    other["z"] = node
    assert node._topo_parent is other

