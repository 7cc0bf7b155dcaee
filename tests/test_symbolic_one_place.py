"""One node, one place: every road that stores a symbolic node into a dict,
a list or an object, under each assign policy, leaves each node reachable
at one place whose holder is its parent, reports as the old value what the
write replaced, and refuses or clones a node held elsewhere exactly as
`append` of that node does. A node is re-adopted in place only where the
write replaces that very node: a list's stale paths and a literal negative
key do not make a node "already here"."""
import copy

import pytest

import symbolic_host as h
from symbolic_host import check_one_place, raw_child as raw
from vorn.objects import host_class
from vorn.records import host_record_class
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


# A sharing field applies its spec over the node it keeps as over any
# container, so it hands the node its holder's partial flag, also a node that
# a strict parent owns: a required entry of that node can then be deleted
# under the strict owner. A copy, or a holder with the owner's flag, keeps the
# owner's node strict.
SHARING_STORES = {
    "dict construct": lambda policy, v, flag: Dict({"f": v}, value_spec=FIELD_SPECS[policy], allow_partial=flag),
    "dict item write": lambda policy, v, flag: Dict(value_spec=FIELD_SPECS[policy], allow_partial=flag)
    .__setitem__("f", v),
    "object attribute write": lambda policy, v, flag: setattr(SHARERS[policy](allow_partial=flag), "f", v),
    "object construct": lambda policy, v, flag: SHARERS[policy](f=v, allow_partial=flag),
}
SHARING_STORE_ROADS = [(p, road) for p in ("ref", "adopt_ref") for road in SHARING_STORES]


@pytest.mark.parametrize("how, loosened", [("the node, partial holder", True), ("a copy, partial holder", False),
                                           ("the node, strict holder", False)])
@pytest.mark.parametrize("policy, road", SHARING_STORE_ROADS)
def test_a_partial_sharing_field_makes_a_strictly_owned_node_partial(policy, road, how, loosened):
    entry = N.Dict(N.Schema([N.Field("k", N.Int())]))
    owner = Dict({"x": Dict(k=1)}, value_spec=N.Dict(N.Schema([N.Field("x", entry)])), allow_partial=False)
    x = raw(owner, "x")
    SHARING_STORES[road](policy, copy.deepcopy(x) if how.startswith("a copy") else x, how.endswith("partial holder"))
    assert x._topo_parent is owner and not owner._allow_partial
    assert x._allow_partial is loosened
    if loosened:
        del x["k"]
        assert raw(owner, "x") is x and raw(x, "k") == MISSING_VALUE
    else:
        with pytest.raises(ValueError, match="Required value"):
            del x["k"]
        assert dict(dict.items(x)) == {"k": 1}




# An object's or a record's construct stores a node another tree holds as it
# is under "ref" and "adopt_ref": the node keeps its owner and path, while
# "adopt_ref" still adopts a free node.
@pytest.mark.parametrize("make", [host_class, host_record_class], ids=["object", "record"])
@pytest.mark.parametrize("policy", ["ref", "adopt_ref"])
def test_a_construct_leaves_a_shared_node_with_its_owner(make, policy):
    cls = make([N.Field("f", N.Any(default=None), assign=policy)], name="Holder")
    owner = Dict(x=Dict(k=1))
    x, free = raw(owner, "x"), Dict(k=2)
    held, adopted = cls(f=x), cls(f=free)
    assert held.f is x and (x._topo_parent, str(x._topo_path)) == (owner, "x")
    check_one_place(owner)
    if policy == "adopt_ref":
        assert (free._topo_parent, str(free._topo_path)) == (adopted, "f")


# --- the replaced child against the searching model, on random sequences ------------------
# Random stores (fresh nodes, nodes of another tree, the container's own
# nodes shared again at another place under "ref" or "adopt_ref", a node the
# container shares adopted at a second place), reorders, replacements and
# deletions. Each replaced or deleted child leaves the tree exactly when the
# plain model says so, which searches the whole container: no parent; or
# the container parents it and its path names the place vacated, or the
# container holds it nowhere now. While no policy shared a node, every node
# is at one place and its parent holds it.

SHARE_KINDS = {"a": None, "r": "ref", "s": "adopt_ref"}


def _policy_fields():
    return [N.Field(N.StrKey(regex=prefix), N.Any(default=None), assign=policy)
            for prefix, policy in SHARE_KINDS.items()]


SharingObject = host_class(_policy_fields(), name="SharingObject", attr_write=True, open_schema=True,
                           _notify_field_updates=notify)


class ListBox:
    """A list whose element policy is switched for each store."""
    keeps_path = True

    def __init__(self):
        self.spec = N.List(N.Any(default=None))
        self.c = List(value_spec=self.spec)

    def places(self):
        return list(range(len(self.c)))

    def new_place(self, rng, prefix):
        return None

    def store(self, place, x, prefix):
        self.spec.element._assign = SHARE_KINDS[prefix]
        if place is None:
            self.c.append(x)
        else:
            self.c[place] = x

    def names(self, place):
        return place, place % len(self.c)

    def replace(self, place, rng):
        if rng.random() < 0.5:
            self.c[place] = None
        else:
            self.c[place:place + 1] = [None]

    def delete(self, place, rng):
        if rng.random() < 0.5:
            del self.c[place]
        else:
            self.c.pop(place)
        return False    # a list's removal detaches nothing

    def reorder(self, rng):
        way = rng.choice(["reverse", "sort", "insert", "pop", "del", "none"])
        if way == "reverse":
            self.c.reverse()
        elif way == "sort":
            order = {id(v): rng.random() for v in list.__iter__(self.c)}
            self.c.sort(key=lambda v: order[id(v)])
        elif way == "insert":
            self.c.insert(0, None)
        elif self.c and way in ("pop", "del"):
            self.c.pop(0) if way == "pop" else self.c.__delitem__(0)


class KeyedBox:
    """A dict or an object whose keys "a.." adopt, "r.." share under "ref"
    and "s.." under "adopt_ref"."""
    keeps_path = False

    def __init__(self, kind):
        self.kind = kind
        if kind == "dict":
            self.c = Dict(value_spec=N.Dict(N.Schema(_policy_fields(), allow_nonconst_keys=True)))
        else:
            self.c = SharingObject()
        self.count = 0

    def places(self):
        return [k for k, _ in h.children_of(self.c)]

    def new_place(self, rng, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def store(self, place, x, prefix):
        if self.kind == "dict":
            self.c[place] = x
        else:
            setattr(self.c, place, x)

    def names(self, place):
        return (place,)

    def replace(self, place, rng):
        self.store(place, None, None)

    def delete(self, place, rng):
        if self.kind == "dict" and rng.random() < 0.5:
            del self.c[place]
        else:
            self.store(place, MISSING_VALUE, None)
        return True

    def reorder(self, rng):
        pass


def _fresh(rng):
    return Dict(n=rng.randrange(10)) if rng.random() < 0.5 else h.Node()


def _check_taken(box, x, before, names, detaches):
    leaves = detaches and h.leaves_by_model(before, box.c, box.c._topo_path, names, h.holds(box.c, x))
    h.detach_outcome(x, leaves, before, keeps_path=box.keeps_path)


def _step(box, holder, rng):
    action = rng.choice(["fresh", "fresh", "held elsewhere", "share own", "adopt shared", "replace", "replace",
                         "delete", "reorder"])
    shared = False
    places = box.places()
    nodes = [v for _, v in h.children_of(box.c) if isinstance(v, h.NODES)]
    if action == "fresh":
        prefix = rng.choice("aars")
        box.store(box.new_place(rng, prefix), _fresh(rng), prefix)
        shared = prefix != "a"
    elif action == "held elsewhere":
        key = f"k{rng.randrange(1000)}"
        holder[key] = x = _fresh(rng)
        prefix = rng.choice("rs")
        box.store(box.new_place(rng, prefix), x, prefix)
        shared = True
    elif action == "share own" and nodes:
        prefix = rng.choice("rs")
        box.store(box.new_place(rng, prefix), rng.choice(nodes), prefix)
        shared = True
    elif action == "adopt shared":
        free = [x for x in nodes if x._topo_parent is None]
        if free:
            box.store(box.new_place(rng, "a"), rng.choice(free), "a")
    elif action in ("replace", "delete") and places:
        place = rng.choice(places)
        x = h.raw_child(box.c, place)
        if not isinstance(x, h.NODES):
            return False
        before = x._topo_parent, x._topo_path
        names = box.names(place)
        getattr(x, "calls", []).clear()
        detaches = True
        if action == "replace":
            box.replace(place, rng)
        else:
            detaches = box.delete(place, rng)
        _check_taken(box, x, before, names, detaches)
    elif action == "reorder":
        box.reorder(rng)
    return shared


BOXES = {"list": ListBox, "dict": lambda: KeyedBox("dict"), "object": lambda: KeyedBox("object")}


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("kind", BOXES)
def test_a_replaced_child_leaves_as_the_searching_model_says(kind, seed):
    import random
    rng = random.Random(seed)
    box, holder = BOXES[kind](), Dict()
    shared = False
    for _ in range(120):
        shared |= _step(box, holder, rng)
        if not shared:
            check_one_place(box.c, holder)
        else:
            h.check_parents_hold(box.c, holder, shared=[v for _, v in h.children_of(box.c)])


# --- which roads may leave one node at two places ------------------------------------------
# A container holds a node at more than one place only after a store that
# keeps a value as it is without making it its child there: a "ref" or
# "adopt_ref" share, a node whose tree is off (switched on later), a store
# while the container's own tree is off (switched on later), a topology-aware
# value that is no symbolic node (stamped wherever it is written). Each road
# below ends with `x` at two places and the container parenting it; a write
# over either place then decides as the searching model does.


class AwareValue:
    """Topology-aware but not symbolic, keeping the parent and path it gets."""

    def __init__(self):
        self._topo_parent = self._topo_path = None
        self.calls = []

    def topo_setpath(self, path):
        self._topo_path = path
        self.calls.append(("path", path))

    def topo_setparent(self, parent):
        self._topo_parent = parent
        self.calls.append(("parent", parent))


def _twice(first, second):
    """`x` stored at two places of one container, under the policy `first`,
    then `second` ("ref" while free and then adopted, or the reverse)."""
    def build(kind):
        x = Dict(n=1)
        if kind == "list":
            c = List(value_spec=N.List(N.Any(default=None)))
            for policy in (first, second):
                c._value_spec.element._assign = policy
                c.append(x)
        else:
            c = Dict(value_spec=N.Dict(N.Schema(_policy_fields(), allow_nonconst_keys=True)))
            for i, policy in enumerate((first, second)):
                c[f"{'r' if policy else 'a'}{i}"] = x
        return c, x
    return build


def _tree_switched_on_later(kind):
    """A node stored while its tree was off, then adopted once it is on."""
    x = Dict(n=1, under_topo=False)
    c = List([x]) if kind == "list" else Dict(a=x)
    x.__init__({"n": 1}, under_topo=True)
    c.append(x) if kind == "list" else c.__setitem__("b", x)
    return c, x


def _container_tree_switched_on_later(kind):
    """Stored while the container's tree was off, then adopted once it is on."""
    x = Dict(n=1)
    c = Dict(under_topo=False)
    c["a"] = x
    c.__init__({"b": x}, under_topo=True)
    return c, x


def _aware_value_twice(kind):
    x = AwareValue()
    return (List([x, x]) if kind == "list" else Dict(a=x, b=x)), x


TWICE = {
    "adopted, then shared (ref)": (_twice(None, "ref"), ("list", "dict")),
    "shared free, then adopted (ref)": (_twice("ref", None), ("list", "dict")),
    "a node's tree switched on later": (_tree_switched_on_later, ("list", "dict")),
    "the container's tree switched on later": (_container_tree_switched_on_later, ("dict",)),
    "a topology-aware value": (_aware_value_twice, ("list", "dict")),
}


@pytest.mark.parametrize("at", [0, 1])
@pytest.mark.parametrize("road, kind", [(r, k) for r, (_, kinds) in TWICE.items() for k in kinds])
def test_a_node_held_twice_leaves_as_the_searching_model_says(road, kind, at):
    c, x = TWICE[road][0](kind)
    places = [k for k, v in h.children_of(c) if v is x]
    assert len(places) == 2 and x._topo_parent is c
    place = places[at]
    before = x._topo_parent, x._topo_path
    x.calls.clear() if hasattr(x, "calls") else None
    c[place] = None
    names = (place,)
    leaves = h.leaves_by_model(before, c, c._topo_path, names, h.holds(c, x))
    assert (x._topo_parent, leaves) == ((None, True) if leaves else (c, False))
    if not leaves:
        assert x._topo_path == before[1]


# The two sharing marks live in one byte of the node: the container's "may
# hold a node twice" and the value's "kept shared somewhere". Each store sets
# only its own mark, and a node may carry both.


@pytest.mark.parametrize("policy", ["ref", "adopt_ref"])
def test_a_share_marks_the_container_and_the_value_each_once(policy):
    inner = List([Dict(n=1)])           # a list that will share, then be shared
    x = list.__getitem__(inner, 0)
    assert h.probe.sharing_flags(inner) == (False, False) and h.probe.sharing_flags(x) == (False, False)
    sharer = List(value_spec=N.List(N.Any(default=None)))
    sharer._value_spec.element._assign = policy
    sharer.append(x)                    # kept shared by `sharer`, still a child of `inner`
    assert h.probe.sharing_flags(sharer) == (True, False)
    assert h.probe.sharing_flags(x) == (False, True) and x._topo_parent is inner
    outer = Dict(value_spec=N.Dict(N.Schema(_policy_fields(), allow_nonconst_keys=True)))
    outer["r0"] = sharer                # the sharer kept shared in turn: both marks
    assert h.probe.sharing_flags(sharer) == (True, True)
    assert h.probe.sharing_flags(outer) == (True, False) and h.probe.sharing_flags(inner) == (False, False)


# --- roads that keep one node at one place --------------------------------------------------
# Without a sharing policy, no gated road stores a node the container parents
# at a second place: each refuses or clones it, or keeps it where it is. The
# container then decides a replaced child's detach from its parent alone
# (and so does one that shared, for a node no store ever shared). What shows
# it: a node once shared elsewhere, stored a second time behind the
# container's back (a base class's ungated write, outside the guarantees),
# is taken for the only one when a write replaces that second place.


def counts_as_sharing(lst):
    """Whether `lst` holds itself able to keep a node at two places (changes it)."""
    x = Dict(n=0)
    Dict(assign="ref")["k"] = x     # kept shared there, so no longer known to stand at one place
    lst.append(x)
    list.append(lst, x)
    lst[len(lst) - 1] = None
    return x._topo_parent is lst


def _refused(do):
    def road(lst):
        with pytest.raises(SharedHoldError):
            do(lst)
        return lst
    return road


LIST_ROADS = {
    "append": lambda lst: lst.append(Dict(n=5)) or lst,
    "+= itself": lambda lst: lst.__iadd__(lst),
    "extend by itself": lambda lst: lst.extend(lst) or lst,
    "*= 3": lambda lst: lst.__imul__(3),
    "* 2": lambda lst: lst * 2,
    "+ itself": lambda lst: lst + lst,
    "copy": lambda lst: lst.copy(),
    "slice assignment from itself": lambda lst: lst.__setitem__(slice(None), lst) or lst,
    "reversed slice assignment from itself": _refused(lambda lst: lst.__setitem__(slice(None), lst[::-1])),
    "slice insertion of itself": _refused(lambda lst: lst.__setitem__(slice(1, 1), lst)),
    "__init__ again with its own elements": _refused(lambda lst: lst.__init__(list(list.__iter__(lst)))),
    "insert of an own element": _refused(lambda lst: lst.insert(0, list.__getitem__(lst, 1))),
    "item write of an own element": _refused(lambda lst: lst.__setitem__(0, list.__getitem__(lst, 1))),
    "sort and reverse": lambda lst: (lst.sort(key=lambda d: -d["n"]), lst.reverse()) and lst,
    "pop and append again": _refused(lambda lst: lst.append(lst.pop(0))),
}


@pytest.mark.parametrize("road", LIST_ROADS)
def test_no_gated_road_stores_a_list_element_twice(road):
    lst = List([Dict(n=i) for i in range(3)])
    result = LIST_ROADS[road](lst)
    for out in {id(lst): lst, id(result): result}.values():
        check_one_place(out)
        assert not counts_as_sharing(out)


@pytest.mark.parametrize("policy", ["ref", "adopt_ref"])
def test_a_list_that_shared_counts_as_sharing(policy):
    lst = List([Dict(n=i) for i in range(3)], value_spec=N.List(N.Any(default=None)))
    lst._value_spec.element._assign = policy
    lst.append(list.__getitem__(lst, 0))
    lst._value_spec.element._assign = None
    assert counts_as_sharing(lst)


# A construction whose "ref" field shares the node another field adopts: the
# object, and the attributes container a record's view builds over its
# fields, count as sharing.
PAIR_FIELDS = [N.Field("a", N.Any(default=None)), N.Field("r", N.Any(default=None), assign="ref")]
PairObject = host_class(PAIR_FIELDS, name="PairObject", attr_write=True, _notify_field_updates=notify)
PairRecord = host_record_class(PAIR_FIELDS, name="PairRecord")


def _pair_object(x):
    o = PairObject(a=x, r=x)
    return o, o, lambda name: setattr(o, name, None)


def _pair_record_view(x):
    rec = PairRecord(a=x, r=x)
    view = rec._sym_attributes
    return view, rec, lambda name: view.__setitem__(name, None)


@pytest.mark.parametrize("replaced", ["a", "r"])
@pytest.mark.parametrize("build", [_pair_object, _pair_record_view])
def test_a_construction_that_shares_leaves_the_node_as_the_searching_model_says(build, replaced):
    x = Dict(n=1)
    holder, owner, write = build(x)
    before = x._topo_parent, x._topo_path
    assert before[0] is owner and str(before[1]) == "a"
    write(replaced)
    leaves = h.leaves_by_model(before, owner, holder._topo_path, (replaced,), h.holds(holder, x))
    assert leaves is (replaced == "a")
    h.detach_outcome(x, leaves, before)


def test_a_node_never_shared_leaves_a_list_that_shared_from_its_parent_alone():
    lst = List([Dict(n=i) for i in range(3)], value_spec=N.List(N.Any(default=None)))
    lst._value_spec.element._assign = "ref"
    lst.append(list.__getitem__(lst, 0))
    lst._value_spec.element._assign = None
    x = Dict(n=9)
    lst.append(x)
    list.append(lst, x)
    lst[len(lst) - 1] = None
    # Behind the list's back it still holds x: outside the guarantees.
    assert x._topo_parent is None and h.holds(lst, x)


# --- a sharing list's counted places against the whole storage -------------------------------
# A list that once shared keeps a count of the places that hold each
# element, read from its storage when a write first asks and kept up by its
# writes; a base method that changes the length behind its back (an
# ungated `list.append` or `list.insert`) makes the next question read the
# storage again. Random sequences over lists of some length, with reorders,
# gated and ungated stores, slice insertions and deletions: each replaced
# child leaves exactly as the rule says on the storage read whole, with the
# flags the rule reads (the list may share; the child is a native node no
# store kept shared, which leaves by its parent alone).

import _vorn_probe as probe  # noqa: E402


def leaves_by_rule(before, lst, names, x, shares, kept):
    parent, _ = before
    if parent is lst and (not shares or (isinstance(x, (N.SymDict, N.SymList)) and not kept)):
        return True
    return h.leaves_by_model(before, lst, lst._topo_path, names, h.holds(lst, x))


class CountedList:
    """A list whose element policy is switched for each store, grown to
    `size` nodes, some of them shared at a second place under "ref"."""

    def __init__(self, rng, size):
        self.rng = rng
        self.spec = N.List(N.Any(default=None))
        self.c = List(value_spec=self.spec, root_path=N.KeyPath("root"))
        self.holder = Dict()
        for _ in range(size):
            self.store(None, self.fresh(), "a")
        for x in rng.sample(self.nodes(), size // 4):
            self.store(None, x, "r")

    def fresh(self):
        return Dict(n=self.rng.randrange(10)) if self.rng.random() < 0.7 else h.Node()

    def nodes(self):
        return [v for v in list.__iter__(self.c) if isinstance(v, h.NODES)]

    def store(self, place, x, prefix):
        self.spec.element._assign = SHARE_KINDS[prefix]
        try:
            if place is None:
                self.c.append(x)
            else:
                self.c[place] = x
        finally:
            self.spec.element._assign = None

    def step(self):
        rng, c = self.rng, self.c
        action = rng.choice(["fresh", "share own", "held elsewhere", "ungated", "ungated", "reorder", "reorder",
                             "slice insertion", "delete", "replace", "replace", "replace", "replace"])
        nodes = self.nodes()
        if action == "fresh":
            prefix = rng.choice("aars")
            self.store(None, self.fresh(), prefix)
        elif action == "share own" and nodes:
            self.store(None, rng.choice(nodes), rng.choice("rs"))
        elif action == "held elsewhere":
            self.holder[f"k{rng.randrange(10**6)}"] = x = self.fresh()
            self.store(None, x, rng.choice("rs"))
        elif action == "ungated":
            x = rng.choice(nodes) if nodes and rng.random() < 0.6 else self.fresh()
            if rng.random() < 0.5:
                list.append(c, x)
            else:
                list.insert(c, rng.randrange(len(c) + 1), x)
        elif action == "reorder":
            way = rng.choice(["reverse", "sort", "insert", "pop", "del"])
            if way == "reverse":
                c.reverse()
            elif way == "sort":
                order = {id(v): rng.random() for v in list.__iter__(c)}
                c.sort(key=lambda v: order[id(v)])
            elif way == "insert":
                c.insert(rng.randrange(len(c) + 1), self.fresh())
            elif c:
                c.pop(0) if way == "pop" else c.__delitem__(rng.randrange(len(c)))
        elif action == "slice insertion":
            at = rng.randrange(len(c) + 1)
            c[at:at] = [self.fresh() for _ in range(rng.randrange(1, 4))]
        elif action == "delete" and c:
            c.pop(rng.randrange(len(c)))
        elif action == "replace" and c:
            self.replace(rng.randrange(len(c)))

    def replace(self, place):
        c = self.c
        x = list.__getitem__(c, place)
        if not isinstance(x, h.NODES):
            return
        before = x._topo_parent, x._topo_path
        shares = probe.sharing_flags(c)[0]
        kept = isinstance(x, (N.SymDict, N.SymList)) and probe.sharing_flags(x)[1]
        names = (place, place % len(c))
        getattr(x, "calls", []).clear()
        if self.rng.random() < 0.5:
            c[place] = None
        else:
            c[place:place + 1] = [None]
        leaves = leaves_by_rule(before, c, names, x, shares, kept)
        h.detach_outcome(x, leaves, before, keeps_path=True)


# The sanitizer suite and the leak hunt run two sequences of each size: the
# others drive the same native code in other orders.
SEEDS = [pytest.param(seed, marks=() if seed < 2 else pytest.mark.sampled_out) for seed in range(16)]


@pytest.mark.parametrize("size", [3, 40])
@pytest.mark.parametrize("seed", SEEDS)
def test_a_sharing_list_decides_each_replaced_child_as_its_whole_storage_says(seed, size):
    import random
    box = CountedList(random.Random(seed), size)
    for _ in range(250):
        box.step()
        h.check_parents_hold(box.c, box.holder, shared=list(list.__iter__(box.c)))
    # Every place replaced in turn, in an order that leaves stale paths behind.
    box.c.reverse()
    for place in range(len(box.c)):
        box.replace(place)
