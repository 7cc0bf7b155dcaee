"""A failed call gives back what it took, and adoption refuses or clones a
held node before the field runs on it.

Giving back: with the host wrapping plain containers (each wrapper adopts
the nodes it holds), every road that stores values leaves a node it was
given, directly or one and two levels down a plain container, a root again
with the path it had when the call fails, and the same call with a fixed
value then succeeds.

Adopting first: a node that another tree or another field holds is refused,
or cloned and the clone applied, before its field runs, so that a write
never changes the other tree's node, whatever its content; "ref" and
"adopt_ref" share on purpose and decide after the field as before."""
import copy
import gc
import sys
import weakref

import pytest

from symbolic_host import GARBAGE, NODES, check_one_place, check_parents_hold, check_settled, plain, raw_child
from node_kinds import KINDS, kind_id
from tree_soundness import check_sound
from vorn import object_bridge, symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import Dict, Insertion, List, SharedHoldError
from vorn_core import _native as N

HOME = N.KeyPath("home")


@pytest.fixture(params=["wrapping", "wrapping and binding"])
def host(request, monkeypatch):
    """The stand-in wrapping plain containers into nodes, and also binding
    them to their field's spec as the real host does."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", request.param != "wrapping")
    return request.param


def notify(self, updates):
    pass


# --- giving back -----------------------------------------------------------------------------------


class Roads:
    """Every road that stores a value whose field applies `carrier`. The
    roads of one value take it with its own `k` deciding whether the
    carrier accepts it; the roads of several take it (its `k` good) before
    a sibling that is bad or good, so that it has been taken when the call
    fails."""

    def __init__(self, carrier, validator=None):
        fields = [N.Field("t", carrier), N.Field("o", N.Int(default=0))]
        dict_spec = N.Dict([("t", carrier), ("o", N.Int(default=0))])
        list_spec = N.List(carrier)
        if validator is not None:  # the carrier's field on every road
            for field in (fields[0], dict_spec.schema.get_field("t"), list_spec.element):
                field.set_validator(validator)
        obj = host_class(fields, name="Obj", attr_write=True, _notify_field_updates=notify)
        rec = host_record_class(fields, name="Rec")

        def dict_write(value):
            d = Dict({"t": {"k": 1}}, value_spec=dict_spec)
            d["t"] = value
            return d

        def list_write(value):
            lst = List([{"k": 1}], value_spec=list_spec)
            lst[0] = value
            return lst

        def appended(value):
            lst = List([], value_spec=list_spec)
            lst.append(value)
            return lst

        def inserted(value):
            lst = List([{"k": 1}], value_spec=list_spec)
            lst.insert(0, value)
            return lst

        def object_write(value):
            o = obj(t={"k": 1})
            o.t = value
            return o

        def record_write(value):
            """A write through the record's attributes view, whose children
            the record parents."""
            r = rec(t={"k": 1})
            r._sym_attributes["t"] = value
            return r

        def extended(value, sibling):
            lst = List([], value_spec=list_spec)
            self.kept = lst  # the list whose prefix a failed extend keeps
            lst.extend([value, sibling])
            return lst

        def grown_slice(value, sibling):
            lst = List([{"k": 1}], value_spec=list_spec)
            lst[0:1] = [value, sibling]
            return lst

        self.one = {
            "dict write": dict_write,
            "list write": list_write,
            "append": appended,
            "insert": inserted,
            "object field write": object_write,
            "record field write": record_write,
        }
        self.several = {
            "dict construct": (lambda v, s: Dict({"t": v, "o": s}, value_spec=dict_spec), "bad", 0),
            "dict construct, schemaless": (lambda v, s: Dict({"t": v, s: 0}), 1.5, "o"),
            "list construct": (lambda v, s: List([v, s], value_spec=list_spec), "bad", {"k": 1}),
            "extend": (extended, "bad", {"k": 1}),
            "+": (lambda v, s: List([], value_spec=list_spec) + [v, s], "bad", {"k": 1}),
            "growing slice": (grown_slice, "bad", {"k": 1}),
            "object construct": (lambda v, s: obj(t=v, o=s), "bad", 0),
            "record construct": (lambda v, s: rec(t=v, o=s), "bad", 0),
        }

    kept = None

    def run(self, name, value, bad):
        if name in self.one:
            value["k"] = "bad" if bad else 1
            return self.one[name](value)
        value["k"] = 1
        write, bad_sibling, good_sibling = self.several[name]
        return write(value, bad_sibling if bad else good_sibling)


# What every road's field applies: `k` decides whether it accepts.
CARRIER = N.Dict([("n", N.Any(default=None)), ("m", N.Any(default=None)), ("k", N.Int())])
PLAIN = Roads(CARRIER)
ROADS = list(PLAIN.one) + list(PLAIN.several)
# The constructs apply the field in place to the caller's plain dict: what
# the apply writes there stays, a node it built included.
IN_PLACE = ("object construct", "record construct")
# A failed extend keeps what it stored before the failing item, nodes
# included: its list is the caller's.
KEPT_PREFIX = ("extend",)


def carried(node, depth):
    """The value written: the node itself, or the node one level (a dict)
    or two levels (a list in a dict) down."""
    return node if depth == 0 else ({"n": node} if depth == 1 else {"m": [node]})


def wrapper_in(road, value):
    """The node an in-place apply wrote into the caller's value in place
    of its list, or None."""
    written = value.get("m") if type(value) is dict else None
    if not isinstance(written, N.SymList):
        return None
    assert road in IN_PLACE
    return written


def top(node):
    while node._topo_parent is not None:
        node = node._topo_parent
    return node


def given_back_or_kept(road, node, value, roads):
    """After a failed call the node is a root again with its path, unless a
    node the call wrote into the caller's value holds it, which then
    keeps it as its own, or the prefix a failed extend keeps holds it (the
    list stores it, or the node it stored holds it). True when it is kept."""
    wrapper = wrapper_in(road, value)
    if road in KEPT_PREFIX:
        assert len(roads.kept) == 1  # the item stored before the failing one
        if node._topo_parent is not None:
            assert top(node) is roads.kept
            check_one_place(roads.kept)
            return True
    if wrapper is None:
        assert node._topo_parent is None and node._topo_path == HOME
    else:
        assert node._topo_parent is wrapper and wrapper._topo_parent is None
        check_one_place(wrapper)
    return False


@pytest.mark.parametrize("depth", [0, 1, 2], ids=["direct", "one level down", "two levels down"])
@pytest.mark.parametrize("road", ROADS)
def test_a_failed_call_gives_the_node_back(host, road, depth):
    fails_then_succeeds(PLAIN, road, depth)


def fails_then_succeeds(roads, road, depth):
    """The call with a bad value fails (not for a shared hold) and gives
    the node back, or leaves it where the caller's value or the kept prefix
    of a list keeps it; the retry with the caller's value fixed succeeds
    (when the node is not kept in a list), and so does the call with a
    fresh node."""
    node = Dict(k=1, root_path=HOME)
    value = carried(node, depth)
    with pytest.raises((TypeError, ValueError, KeyError)) as failure:
        roads.run(road, value, bad=True)
    assert not isinstance(failure.value, SharedHoldError)
    if not given_back_or_kept(road, node, value, roads):
        check_one_place(roads.run(road, value, bad=False))
    fresh = Dict(k=1, root_path=HOME)
    check_one_place(roads.run(road, carried(fresh, depth), bad=False))


# A write of a plain container holding a node and the container written
# into: the wrapper takes the node, then the cycle guard refuses the write.
CYCLE_WRITES = {
    "dict item write": (Dict, lambda c, v: c.__setitem__("d", v)),
    "list append": (List, lambda c, v: c.append(v)),
    "list insert": (List, lambda c, v: c.insert(0, v)),
}


@pytest.mark.parametrize("before", [N.KeyPath(), N.KeyPath("r")], ids=["from the empty path", "from r"])
@pytest.mark.parametrize("root", ["x.y", "z", 3, None, HOME], ids=repr)
@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@pytest.mark.parametrize("write", list(CYCLE_WRITES))
def test_a_refused_write_gives_back_a_node_under_any_root_path(host, write, kind, root, before):
    """A node whose root path is kept as given (one that is no key path
    too, its children at the paths of the key path it had before) goes back
    from the dropped wrapper as any node does: no parent, its path as it
    was, its children where they were."""
    make, call = CYCLE_WRITES[write]
    node = kind.make([Dict()], path=before)
    if isinstance(root, N.KeyPath):
        node.topo_setpath(root)
    else:
        with pytest.raises(AssertionError):
            node.topo_setpath(root)
    child = kind.child(node, 0)
    child_path = child._topo_path
    c = make()
    with pytest.raises(ValueError):
        call(c, [node, c])
    assert len(c) == 0
    assert kind.read(node, "parent") is None
    assert kind.read(node, "path") is root or kind.read(node, "path") == root
    assert child._topo_parent is node and child._topo_path == child_path


def refuse_after_the_fields(self):
    held = self.t  # the node the construct built of the value, in hand when the hook raises
    if held["k"] == "bad":
        raise ValueError("refused after the fields")


HOOKED_CARRIER = N.Dict([("n", N.Any(default=None)), ("k", N.Any())])
HOOKED = {
    "object construct": host_class([N.Field("t", HOOKED_CARRIER)], name="Hooked", on_sym_post_init=refuse_after_the_fields,
                                   _sym_post_init_overridden=True, _notify_field_updates=notify),
    "record construct": host_record_class([N.Field("t", HOOKED_CARRIER)], name="HookedRec",
                                          on_sym_post_init=refuse_after_the_fields, _sym_post_init_is_noop=False),
}


@pytest.mark.parametrize("road", list(HOOKED))
def test_a_node_the_failing_hook_had_in_hand_goes_back(host, road):
    """The construct's hook reads the node built of the value, then raises:
    the frame the error keeps holds that node, which still goes with the
    failed call, and gives the node it took back."""
    node = Dict(k=1, root_path=HOME)
    value = {"n": node, "k": "bad"}
    with pytest.raises(ValueError, match="refused after the fields"):
        HOOKED[road](t=value)
    assert node._topo_parent is None and node._topo_path == HOME
    value["k"] = 1
    check_one_place(HOOKED[road](t=value))


# An object or a record whose construct fails after it stored the nodes it
# built of two plain values, each holding a node: a hook that raises, or a
# node given at both places (the second wrapper borrows it from the first,
# which the construct stores, and the construct refuses the loan when it
# is about to succeed). Both wrappers go out of its fields, and each node
# it took goes back to no parent with its path, however many it took.
TWO_FIELDS = [N.Field("t", N.Any(default=None)), N.Field("u", N.Any(default=None))]
TWO_HOOKED = {
    "object construct": host_class(TWO_FIELDS, name="TwoHooked", on_sym_post_init=refuse_after_the_fields,
                                   _sym_post_init_overridden=True, _notify_field_updates=notify),
    "record construct": host_record_class(TWO_FIELDS, name="TwoHookedRec", on_sym_post_init=refuse_after_the_fields,
                                          _sym_post_init_is_noop=False),
}
TWO_PLAIN = {
    "object construct": host_class(TWO_FIELDS, name="Two", _notify_field_updates=notify),
    "record construct": host_record_class(TWO_FIELDS, name="TwoRec"),
}
TWO_SPEC = N.Dict([(field.key, field.value) for field in TWO_FIELDS])
TWO_ROADS = {
    **{f"{road}, the hook raising": (cls, ValueError) for road, cls in TWO_HOOKED.items()},
    **{f"{road}, one node at both": (cls, SharedHoldError) for road, cls in TWO_PLAIN.items()},
    "dict construct, one node at both": (lambda t, u: Dict({"t": t, "u": u}, value_spec=TWO_SPEC), SharedHoldError),
    "list construct, one node at both": (lambda t, u: List([t, u], value_spec=N.List(N.Any())), SharedHoldError),
}


@pytest.mark.parametrize("depth", [1, 2], ids=["in a dict", "in a list"])
@pytest.mark.parametrize("road", list(TWO_ROADS))
def test_a_construct_that_fails_after_two_wrappers_gives_their_nodes_back(monkeypatch, road, depth):
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)
    make, error = TWO_ROADS[road]
    call = make if "list" in road or "dict" in road else lambda t, u: make(t=t, u=u)
    node = Dict(k=1, root_path=HOME)
    other = node if error is SharedHoldError else Dict(k=1, root_path=HOME)
    t, u = carried(node, depth), carried(other, depth)
    if error is ValueError:
        t["k"] = "bad"  # what the hook refuses
    with pytest.raises(error):
        call(t, u)
    for given in (node, other):
        assert given._topo_parent is None and given._topo_path == HOME
    if error is ValueError:
        t["k"] = 1
        check_one_place(call(t, u))
    else:
        check_one_place(call(t, carried(Dict(k=1), depth)))


# A road that keeps what it stored before a failure, given one node inside
# a plain container and then directly: the wrapper it built of the first
# takes the node and is kept, the second place borrows it from that wrapper,
# and the call refuses the loan (or fails at a later bad item before it
# settles it). The node goes back to the wrapper alone, out of the place
# that borrowed it.
KEEPING_ROADS = {
    "extend": lambda c, n, rest: c.extend([{"b": n}, n, *rest]),
    "+=": lambda c, n, rest: c.__iadd__([{"b": n}, n, *rest]),
    "list __init__ again": lambda c, n, rest: c.__init__([{"b": n}, n, *rest]),
    "dict __init__ again": lambda c, n, rest: c.__init__({"a": {"b": n}, "c": n, **dict(enumerate(rest))}),
}


@pytest.mark.parametrize("later", ["nothing", "a bad item"])
@pytest.mark.parametrize("road", list(KEEPING_ROADS))
def test_a_kept_prefix_gives_back_a_node_it_borrowed_from_its_own_wrapper(host, road, later):
    container = Dict(z=3) if road.startswith("dict") else List([3])
    node = Dict(k=1, root_path=HOME)
    rest = [{1.5: 0}] if later == "a bad item" else []  # a key no dict takes
    with pytest.raises(KeyError if rest else SharedHoldError):
        KEEPING_ROADS[road](container, node, rest)
    wrapper = node._topo_parent
    assert isinstance(wrapper, N.SymDict) and dict.__getitem__(wrapper, "b") is node
    assert wrapper._topo_parent is container
    check_one_place(container)


@pytest.mark.parametrize("failing", ["its own value", "a sibling"])
@pytest.mark.parametrize("road", IN_PLACE)
def test_a_node_written_into_the_callers_value_keeps_what_it_holds(monkeypatch, road, failing):
    """The construct writes the node it built of the caller's list into the
    caller's dict, then fails: the node stays there with what it holds, so
    that the retry with the caller's value stores the node once."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)
    write, bad_sibling, good_sibling = PLAIN.several[road]
    free = Dict(k=1, root_path=HOME)
    value = {"m": [free], "k": "bad" if failing == "its own value" else 1}
    with pytest.raises(TypeError):
        write(value, good_sibling if failing == "its own value" else bad_sibling)
    wrapper = value["m"]
    assert isinstance(wrapper, List) and free._topo_parent is wrapper
    value["k"] = 1
    made = write(value, good_sibling)
    check_one_place(made)
    with pytest.raises(SharedHoldError):
        Dict({"x": free})


def copy_dict(value):
    return dict(value)


def copy_list(value):
    return list(value)


def copying(how):
    """A carrier whose dict and list specs hand back plain copies of what
    they are given, through the constructor's transform or `set_transform`."""
    if how == "transform":
        inner = N.List(N.Any(), default=[], transform=copy_list)
        return N.Dict([("n", N.Any(default=None)), ("m", inner), ("k", N.Int())], transform=copy_dict)
    inner = N.List(N.Any(), default=[])
    inner.set_transform(copy_list)
    outer = N.Dict([("n", N.Any(default=None)), ("m", inner), ("k", N.Int())])
    outer.set_transform(copy_dict)
    return outer


COPYING = {how: Roads(copying(how)) for how in ("transform", "set_transform")}


@pytest.mark.parametrize("depth", [1, 2], ids=["in a dict", "in a list"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("how", list(COPYING))
def test_a_transforms_copy_of_a_wrapper_stores_the_node_it_holds(host, how, road, depth):
    """The write wraps the plain value (the wrapper takes the node), the
    spec's transform copies the wrapper, and the node built of the copy
    takes the node the dropped wrapper held: nothing is refused, the node
    is held once, and a failed call gives it back."""
    fails_then_succeeds(COPYING[how], road, depth)


@pytest.mark.parametrize("how", list(COPYING))
def test_a_list_construct_stores_what_append_stores(host, how):
    """Of a value whose spec copies the wrapper: the construct's element is
    what `append` of the same value to the same spec stores."""
    roads = COPYING[how]
    built = roads.several["list construct"][0]({"n": Dict(k=1), "k": 1}, {"k": 1})
    appended = roads.one["append"]({"n": Dict(k=1), "k": 1})
    assert plain(list.__getitem__(built, 0)) == plain(list.__getitem__(appended, 0))
    assert type(list.__getitem__(built, 0)) is type(list.__getitem__(appended, 0))
    check_one_place(built, appended)


# --- a copy of a container the call replaces ----------------------------------------------------


def copy_of(value):
    """A plain copy of the container it is given, which is kept as well:
    by user code (stashed) or by garbage (a kept error), as `GIVEN` says."""
    for keep in GIVEN:
        keep(value)
    return dict(value) if isinstance(value, dict) else list(value)


GIVEN = []  # what the copying transform does with the container it is given
REPLACED_CARRIER = N.Dict([("n", N.Any(default=None)), ("m", N.List(N.Any(), default=[], transform=copy_of)),
                           ("k", N.Int())], transform=copy_of)
REPLACED_DICT = N.Dict([("t", REPLACED_CARRIER), ("o", N.Int(default=0))])
REPLACED_LIST = N.List(REPLACED_CARRIER)


def bound(container, spec):
    container.use_value_spec(spec)
    return container


def applied(container, spec, **flags):
    spec.apply(container, **flags)
    return container


# The roads that hand the carrier's spec a node the call has not built (a
# node of the container, or the clone its field takes) and put what the
# spec makes of its copy in the node's place: (the road; the container
# holding the node before the call, None where the road takes the plain
# value; the key of the node in what the road gives).
REPLACING = {
    "dict use_value_spec": (lambda d: bound(d, REPLACED_DICT), lambda v: Dict({"t": v}), "t"),
    "dict apply over a node": (lambda d: applied(d, REPLACED_DICT), lambda v: Dict({"t": v}), "t"),
    "dict apply over a bound node, the other flag": (
        lambda d: applied(d, REPLACED_DICT, allow_partial=True),
        lambda v: Dict({"t": Dict(v)}, value_spec=REPLACED_DICT, pass_through=True), "t"),
    "list use_value_spec": (lambda lst: bound(lst, REPLACED_LIST), lambda v: List([v]), 0),
    "list apply over a node": (lambda lst: applied(lst, REPLACED_LIST), lambda v: List([v]), 0),
    "dict construct, cloning": (lambda v: Dict({"t": v}, value_spec=REPLACED_DICT, assign="clone"), None, "t"),
    "list construct, cloning": (lambda v: List([v], value_spec=REPLACED_LIST, assign="clone"), None, 0),
}


def raw(container, key):
    return (dict.__getitem__ if isinstance(container, dict) else list.__getitem__)(container, key)


def replacing(road):
    """Runs the road over a fresh node: the node, the container it was in
    before the call (None), and what the road gives."""
    run, before, key = REPLACING[road]
    node = Dict(k=1, root_path=HOME)
    value = carried(node, depth=REPLACING_DEPTH[0])
    value["k"] = 1
    container = before(value) if before else None
    return node, container, run(container if before else value)


REPLACING_DEPTH = [1]


@pytest.fixture(params=[1, 2], ids=["in a dict", "in a list"])
def depth(request):
    REPLACING_DEPTH[0] = request.param
    return request.param


@pytest.mark.parametrize("road", list(REPLACING))
def test_a_copy_of_a_container_the_call_replaces_takes_its_nodes(host, collections, road, depth):
    """The spec's transform copies the node it is given, which nothing
    outside the call holds, and the call puts what is built of the copy in
    its place: the call succeeds, and every node is held once. The node
    built of the copy (where the host makes one) holds the node, or under
    "clone" its clone, the node going back. No count says held, and the
    collector does not run."""
    node, container, made = replacing(road)
    assert not collections
    check_one_place(made)
    if container is None:  # the field stored a clone
        assert node._topo_parent is None and node._topo_path == HOME
    elif isinstance(raw(made, REPLACING[road][2]), NODES):
        assert top(node) is made


@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("road", list(REPLACING))
def test_a_copy_of_a_container_only_garbage_holds_takes_its_nodes(host, held_off, road, depth, garbage):
    """The same, with the transform leaving the replaced container in garbage."""
    GIVEN[:] = [GARBAGE[garbage]]
    try:
        node, container, made = replacing(road)
    finally:
        GIVEN.clear()
    check_one_place(made)
    if container is not None and isinstance(raw(made, REPLACING[road][2]), NODES):
        assert top(node) is made


@pytest.mark.parametrize("holder", ["the transform", "the caller"])
@pytest.mark.parametrize("road", list(REPLACING))
def test_a_copy_of_a_container_held_outside_the_call_is_refused(host, road, depth, holder):
    """The same, with the replaced container held outside the call (kept by
    the transform, or read by the caller before the call): where the road
    builds a node of the copy, the call is refused with the shared-hold
    error, and the container the call was over holds what it held, the
    held container back at its place; either way the held container keeps
    what it holds, held once."""
    run, before, key = REPLACING[road]
    if holder == "the caller" and before is None:
        pytest.skip("the clone is made inside the call")
    builds = isinstance(raw(replacing(road)[2], key), NODES)
    GIVEN[:] = [STASH.append] if holder == "the transform" else []
    STASH.clear()
    try:
        node = Dict(k=1, root_path=HOME)
        value = carried(node, depth)
        value["k"] = 1
        container = before(value) if before else None
        was = raw(container, key) if before else None
        held = [was] if holder == "the caller" else STASH
        try:
            made = run(container if before else value)
        except SharedHoldError:
            made = None
    finally:
        GIVEN.clear()
    assert (made is None) == builds
    if before is None and node._topo_parent is None:  # a clone was held, the node went back
        assert node._topo_path == HOME
    elif made is None and before is not None:  # refused: what the container held stands where it stood
        assert raw(container, key) is was and was._topo_parent is container and top(node) is top(container)
    else:  # the container held keeps it
        assert any(top(node) is h for h in held)
    check_held_once(node, *[c for c in (container, made) if c is not None], *held)


def caller_item_write(v):
    d = Dict({}, value_spec=REPLACED_DICT, allow_partial=True)
    d["t"] = v
    return d


# Roads that take the caller's own node: (the road, the key of what it stores).
CALLERS_NODE = {
    "dict item write": (caller_item_write, "t"),
    "dict construct": (lambda v: Dict({"t": v}, value_spec=REPLACED_DICT), "t"),
    "list construct": (lambda v: List([v], value_spec=REPLACED_LIST), 0),
}


@pytest.mark.parametrize("road", list(CALLERS_NODE))
def test_a_copy_of_a_node_the_caller_hands_in_keeps_off_its_nodes(host, road):
    """A schemaless node that the caller hands in from its variable, which
    the spec's transform copies: the caller keeps it, so no node built of
    the copy takes its nodes (the binding host's write is refused), and
    the caller's node keeps what it holds."""
    write, key = CALLERS_NODE[road]
    node = Dict(k=1, root_path=HOME)
    given = Dict({"n": node, "k": 1})
    try:
        made = write(given)
    except SharedHoldError:
        made = None
    assert (made is None) == (host == "wrapping and binding")
    assert node._topo_parent is given and given._topo_parent is None
    check_held_once(node, given, *([made] if made is not None else []))


REPLACED_OBJ = host_class([N.Field("t", REPLACED_CARRIER), N.Field("o", N.Int(default=0))], name="ReplacedObj",
                          attr_write=True, _notify_field_updates=notify)


def item_write_of(made):
    d = Dict({}, value_spec=REPLACED_DICT, allow_partial=True)
    d["t"] = made()
    return d


def list_item_write_of(made):
    lst = List([{"k": 1}], value_spec=REPLACED_LIST)
    lst[0] = made()
    return lst


def appended_of(made):
    lst = List([], value_spec=REPLACED_LIST)
    lst.append(made())
    return lst


def attribute_write_of(made):
    o = REPLACED_OBJ(t={"k": 1})
    o.t = made()
    return o


# Roads that store what `made()` gives, written in the road's own argument:
# a temporary of the caller when `made` builds the node there, the
# caller's own node when `made` gives one the caller keeps. (The road, the
# key of what it stores, whether the interpreter tells the road's
# temporary: a construct receives its arguments packed in a tuple and its
# keywords in a dict, which hold them as well.)
HANDED_IN = {
    "dict item write": (item_write_of, "t", True),
    "list item write": (list_item_write_of, 0, True),
    "append": (appended_of, 0, True),
    "object field write": (attribute_write_of, "t", True),
    "dict construct": (lambda made: Dict({"t": made()}, value_spec=REPLACED_DICT), "t", False),
    "dict construct by keywords": (lambda made: Dict(t=made(), value_spec=REPLACED_DICT), "t", False),
    "list construct": (lambda made: List([made()], value_spec=REPLACED_LIST), 0, False),
}


@pytest.mark.parametrize("road", list(HANDED_IN))
def test_a_copy_of_a_temporary_the_caller_hands_in_takes_its_nodes(host, collections, road):
    """A schemaless node built in the road's own argument (nothing but the
    caller's instruction holds it), which the spec's transform copies:
    where the interpreter tells the temporary, the node that the binding
    host builds of the copy takes its nodes, as from a container the call
    replaces, and the collector does not run; a construct, which receives
    its arguments packed, stays refused under the binding host. Where no
    node is built of the copy, the temporary keeps its node. Every node is
    held once."""
    write, key, told = HANDED_IN[road]
    node = Dict(k=1, root_path=HOME)
    try:
        made = write(lambda: Dict({"n": node, "k": 1}))
    except SharedHoldError:
        made = None
    binding = host == "wrapping and binding"
    assert (made is None) == (binding and not told)
    stored = raw_field(made, key) if made is not None else None
    assert isinstance(stored, NODES) == (binding and told)
    if isinstance(stored, NODES):
        assert node._topo_parent is stored and top(node) is made
        assert not collections
    else:
        given = node._topo_parent
        assert isinstance(given, Dict) and raw(given, "n") is node and given._topo_parent is None
    check_held_once(node, *([made] if made is not None else []))


@pytest.mark.parametrize("road", list(HANDED_IN))
def test_a_copy_of_a_node_the_caller_keeps_keeps_off_its_nodes_on_every_road(host, road):
    """The same roads given a node the caller keeps in a variable: no node
    built of the copy takes its nodes (the binding host refuses the road),
    and the caller's node keeps what it holds."""
    write, key, told = HANDED_IN[road]
    node = Dict(k=1, root_path=HOME)
    given = Dict({"n": node, "k": 1})
    try:
        made = write(lambda: given)
    except SharedHoldError:
        made = None
    assert (made is None) == (host == "wrapping and binding")
    assert node._topo_parent is given and given._topo_parent is None
    check_held_once(node, given, *([made] if made is not None else []))


@pytest.mark.parametrize("holder", ["the transform", *GARBAGE])
@pytest.mark.parametrize("road", [road for road, (_, _, told) in HANDED_IN.items() if told])
def test_a_temporary_that_the_transform_keeps_keeps_its_nodes(host, held_off, road, holder):
    """The same temporary, kept by the copying transform as well: the road
    is refused under the binding host and the kept container holds its
    node. Kept by garbage only (a caught error the transform keeps), it is
    held by the caller's instruction alone once the collector has run: the
    node built of the copy takes its nodes."""
    write, key, told = HANDED_IN[road]
    GIVEN[:] = [STASH.append if holder == "the transform" else GARBAGE[holder]]
    STASH.clear()
    try:
        node = Dict(k=1, root_path=HOME)
        try:
            made = write(lambda: Dict({"n": node, "k": 1}))
        except SharedHoldError:
            made = None
    finally:
        GIVEN.clear()
    binding = host == "wrapping and binding"
    assert (made is None) == (binding and holder == "the transform")
    if binding and made is not None:
        assert node._topo_parent is raw_field(made, key)
    else:  # the temporary, kept or dropped, keeps its node
        given = node._topo_parent
        assert isinstance(given, Dict) and raw(given, "n") is node
        assert holder != "the transform" or any(given is h for h in STASH)
    check_held_once(node, *([made] if made is not None else []), *STASH)
    STASH.clear()


def refuse_when_asked(value):
    if REFUSING:
        raise ValueError("refused by the field's validator")


REFUSING = []
REFUSING_DICT = N.Dict([("t", REPLACED_CARRIER), ("o", N.Int(default=0))])
REFUSING_DICT.schema.get_field("t").set_validator(refuse_when_asked)


def test_a_failed_write_of_a_temporary_gives_its_nodes_back(host):
    """A write of the same temporary whose field's validator refuses what
    the copy made: the write fails with the validator's error, the node
    goes back to the temporary with the path it had there, and the dict
    keeps what it held."""
    node = Dict(k=1, root_path=HOME)
    d = Dict({}, value_spec=REFUSING_DICT, allow_partial=True)
    REFUSING.append(True)
    try:
        with pytest.raises(ValueError, match="validator"):
            d["t"] = Dict({"n": node, "k": 1})
    finally:
        REFUSING.clear()
    given = node._topo_parent
    assert isinstance(given, Dict) and raw(given, "n") is node and node._topo_path == N.KeyPath("n")
    assert raw(d, "t")["n"] is None
    check_held_once(node, d)


def item_write_from_variable(made):
    given = made()
    d = Dict({}, value_spec=REPLACED_DICT, allow_partial=True)
    d["t"] = given
    return d, given


def list_item_write_from_variable(made):
    given = made()
    lst = List([{"k": 1}], value_spec=REPLACED_LIST)
    lst[0] = given
    return lst, given


def appended_from_variable(made):
    given = made()
    lst = List([], value_spec=REPLACED_LIST)
    lst.append(given)
    return lst, given


def attribute_write_from_variable(made):
    given = made()
    o = REPLACED_OBJ(t={"k": 1})
    o.t = given
    return o, given


# The roads that tell a temporary, given a node that the road's own
# variable alone holds: the write reads it from the variable without a
# reference of the stack's own, so that the node's count is that of a
# temporary, and the road uses the variable after the write.
FROM_VARIABLE = {
    "dict item write": item_write_from_variable,
    "list item write": list_item_write_from_variable,
    "append": appended_from_variable,
    "object field write": attribute_write_from_variable,
}


@pytest.mark.parametrize("road", list(FROM_VARIABLE))
def test_a_copy_of_a_node_only_the_callers_variable_holds_keeps_off_its_nodes(host, road):
    """A schemaless node that only the caller's variable holds has the
    reference count of a temporary, but the caller keeps it: no node built
    of the copy takes its nodes (the binding host refuses the road), and
    the caller's node keeps what it holds."""
    node = Dict(k=1, root_path=HOME)
    try:
        made, given = FROM_VARIABLE[road](lambda: Dict({"n": node, "k": 1}))
    except SharedHoldError:
        made, given = None, node._topo_parent
    assert (made is None) == (host == "wrapping and binding")
    assert node._topo_parent is given and isinstance(given, Dict) and given._topo_parent is None
    check_held_once(node, given, *([made] if made is not None else []))


def raw_field(container, key):
    return container.field_dict()[key] if isinstance(container, N.SymObject) else raw(container, key)


def top(node):
    while node._topo_parent is not None:
        node = node._topo_parent
    return node


def check_held_once(node, *holders):
    """No node reachable twice from the trees of `holders` (any objects)
    and of `node`, and each one's parent holds it."""
    roots = {}
    for h in holders + (node,):
        if isinstance(h, NODES):
            roots.setdefault(id(top(h)), top(h))
    check_one_place(*roots.values())


STASH = []


def keep_it(value):
    STASH.append(value)
    return value


KEEPING = Roads(N.Dict([("n", N.Any(default=None)), ("m", N.Any(default=None)), ("k", N.Int())],
                       transform=keep_it))


@pytest.mark.parametrize("depth", [1, 2], ids=["in a dict", "in a list"])
@pytest.mark.parametrize("road", list(KEEPING.several))
def test_a_wrapper_a_transform_keeps_keeps_its_node(host, road, depth):
    """The spec's transform keeps what it is given, a wrapper the call built
    holding the node, and the call then fails on a sibling: the wrapper
    keeps the node; handing the kept wrapper on succeeds."""
    STASH.clear()
    node = Dict(k=1, root_path=HOME)
    value = carried(node, depth)
    with pytest.raises((TypeError, ValueError, KeyError)):
        KEEPING.run(road, value, bad=True)
    check_held_once(node, *STASH)
    holder = node._topo_parent
    if holder is None:
        assert node._topo_path == HOME
        retry = value
    elif top(holder) is wrapper_in(road, value):
        retry = value
    elif road in KEPT_PREFIX and top(holder) is KEEPING.kept:
        check_held_once(node, KEEPING.kept, *STASH)  # the prefix the list kept holds it
        return
    else:
        retry = top(holder)
        assert any(retry is s for s in STASH)
    STASH.clear()
    made = KEEPING.run(road, retry, bad=False)
    check_held_once(node, made, *STASH)


HOSTILE = {
    "keeps the wrapper, returns a copy": lambda v: (STASH.append(v), dict(v))[1],
    "returns a copy beside the wrapper": lambda v: {"n": [dict(v), v], "k": 1},
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("transform", list(HOSTILE))
def test_a_copy_never_takes_the_node_of_a_wrapper_still_held(host, transform, road):
    """A wrapper the call built that something still holds (user code, the
    transform's own result) does not lend its node to the copy: the write
    is refused with the shared-hold error, or stores what holds the node
    once; either way no node is held twice."""
    STASH.clear()
    roads = Roads(N.Dict([("n", N.Any(default=None)), ("k", N.Int())], transform=HOSTILE[transform]))
    node = Dict(k=1, root_path=HOME)
    value = {"n": node}
    try:
        made = roads.run(road, value, bad=False)
    except SharedHoldError:
        made = None
    check_held_once(node, made, *STASH)


# --- holders that only garbage keeps -------------------------------------------------------------


# Whether user code holds the value as well, past the call.
OUTSIDE = ["garbage only", "user code too"]
# The roads that apply the carrier (a schemaless construct has no field).
CARRYING = [road for road in ROADS if road != "dict construct, schemaless"]


def garbage_user_code(keep, outside, copy=False):
    """User code that leaves the value it is given in garbage (`keep`), and
    stashes it too when user code holds it past the call; it hands back the
    value, or a plain copy of it."""
    def run(value):
        keep(value)
        if outside == "user code too":
            STASH.append(value)
        return dict(value) if copy else value
    return run


def garbage_roads(where, garbage, outside, copy=False):
    """The roads of a carrier whose transform or field validator is that user code."""
    user = garbage_user_code(GARBAGE[garbage], outside, copy)
    fields = [("n", N.Any(default=None)), ("m", N.Any(default=None)), ("k", N.Int())]
    if where == "transform":
        return Roads(N.Dict(fields, transform=user))
    return Roads(N.Dict(fields), validator=lambda value: user(value) and None)


@pytest.fixture
def held_off():
    """Automatic collections held off: one that ran while user code still
    held its garbage would move that garbage out of the youngest generation,
    which is all a give-back collects, and the garbage would hold on."""
    threshold = gc.get_threshold()
    gc.set_threshold(10**9)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)


@pytest.fixture
def collections(held_off):
    """How many collections run (automatic ones held off meanwhile)."""
    ran = []

    def count(phase, info):
        if phase == "start":
            ran.append(info["generation"])

    gc.callbacks.append(count)
    try:
        yield ran
    finally:
        gc.callbacks.remove(count)


def stashed_holder(node):
    """Where user code holds a wrapper (and not only the caller's plain
    value), the node is held once, by that wrapper."""
    if not any(isinstance(s, NODES) for s in STASH):
        return False
    assert any(node._topo_parent is s for s in STASH)
    check_held_once(node, *STASH)
    return True


@pytest.mark.parametrize("outside", OUTSIDE)
@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("where", ["transform", "validator"])
@pytest.mark.parametrize("road", list(PLAIN.several))
def test_a_wrapper_only_garbage_holds_gives_its_node_back(host, collections, road, where, garbage, outside):
    """The carrier's transform or validator leaves the wrapper the call
    built around the node in garbage, then a sibling fails the call: the
    node is given back and the retry succeeds. A wrapper that user code
    holds as well keeps the node."""
    roads = garbage_roads(where, garbage, outside)
    STASH.clear()  # of what the classes' setup ran
    node = Dict(k=1, root_path=HOME)
    value = {"n": node}
    with pytest.raises((TypeError, ValueError, KeyError)) as failure:
        roads.run(road, value, bad=True)
    assert not isinstance(failure.value, SharedHoldError)
    if road == "dict construct, schemaless":  # no field: no user code holds anything
        assert not collections
    # Only the youngest generation, where the garbage user code just made is.
    assert set(collections) <= {0}
    if outside == "user code too" and stashed_holder(node):
        return
    if not given_back_or_kept(road, node, value, roads):
        check_one_place(roads.run(road, value, bad=False))


@pytest.fixture
def collector_off():
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("road", [road for road in CARRYING if road in PLAIN.several and road not in IN_PLACE])
def test_with_the_collector_off_garbage_counts_as_a_holder(host, collections, collector_off, road, garbage):
    """With the collector disabled nothing is collected: the wrapper that
    only garbage holds counts as held, and keeps its node, which the
    program's own collection then frees with it."""
    roads = garbage_roads("validator", garbage, "garbage only")
    STASH.clear()
    node = Dict(k=1, root_path=HOME)
    value = {"n": node}
    with pytest.raises((TypeError, ValueError, KeyError)):
        roads.run(road, value, bad=True)
    assert not collections
    wrapper = node._topo_parent
    assert isinstance(wrapper, NODES)
    if road in KEPT_PREFIX:
        assert top(node) is roads.kept
    check_one_place(top(node))


@pytest.mark.parametrize("outside", OUTSIDE)
@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("road", CARRYING)
def test_a_copy_takes_the_node_of_a_wrapper_only_garbage_holds(host, held_off, road, garbage, outside):
    """The carrier's transform leaves the wrapper in garbage and hands back
    a plain copy of it: the call succeeds, and the node the binding host
    builds of the copy takes the node, held once. A wrapper that user code
    holds as well keeps the node: the binding host's write is refused."""
    roads = garbage_roads("transform", garbage, outside, copy=True)
    STASH.clear()
    node = Dict(k=1, root_path=HOME)
    try:
        made = roads.run(road, {"n": node}, bad=False)
    except SharedHoldError:
        assert outside == "user code too" and host == "wrapping and binding"
        made = None
    if outside == "user code too" and stashed_holder(node):
        assert made is None or host == "wrapping"
    elif host == "wrapping and binding":
        assert made is not None and node._topo_parent is not None
    check_held_once(node, made, *STASH)


class Finalized:
    """Garbage that holds the value it is given and, when the collector
    frees it, runs `last(value)`."""

    def __init__(self, value, last):
        self.value, self.last, self.me = value, last, self

    def __del__(self):
        self.last(self.value)


def refuse_to_go(value):
    raise RuntimeError("finalizer failed")


FINALIZERS = {"stashes the wrapper": STASH.append, "raises": refuse_to_go}


@pytest.mark.parametrize("finalizer", list(FINALIZERS))
@pytest.mark.parametrize("road", list(PLAIN.several))
def test_what_the_collection_runs_is_met_as_user_code(host, monkeypatch, road, finalizer):
    """The collection the give-back runs calls a finalizer of the garbage
    that holds the wrapper: one that stashes the wrapper makes it held, and
    it keeps the node; one that raises is reported as unraisable, the
    call's own error stays, and the node goes back."""
    unraisable = []
    # Its message only: the error's traceback holds the finalizer's frame.
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(str(u.exc_value)))
    roads = Roads(N.Dict([("n", N.Any(default=None)), ("m", N.Any(default=None)), ("k", N.Int())],
                         transform=lambda v: (Finalized(v, FINALIZERS[finalizer]), v)[1]))
    STASH.clear()
    node = Dict(k=1, root_path=HOME)
    value = {"n": node}
    try:
        with pytest.raises((TypeError, ValueError, KeyError)) as failure:
            roads.run(road, value, bad=True)
        assert not isinstance(failure.value, SharedHoldError)
        if finalizer == "stashes the wrapper" and stashed_holder(node):
            return
        assert set(unraisable) <= {"finalizer failed"}
        if not given_back_or_kept(road, node, value, roads):
            check_one_place(roads.run(road, value, bad=False))
    finally:
        gc.collect()  # what no give-back collected finalizes under this hook


@pytest.mark.parametrize("road", [road for road in ROADS if road not in IN_PLACE])
@pytest.mark.parametrize("roads", [PLAIN, COPYING["transform"]], ids=["as given", "copied"])
def test_a_call_that_nothing_outside_holds_from_runs_no_collection(host, collections, roads, road):
    """The collector runs only where a count says that something outside
    the call holds a container it built: not on a call that fails or
    succeeds with nothing else holding one, a copy's loan included."""
    for depth in (1, 2):
        fails_then_succeeds(roads, road, depth)
    assert not collections


SHARED = [N.Field("r", N.Any(default=None), assign="ref"), N.Field("o", N.Int(default=0))]
SHARING = {
    "dict construct": lambda v, s: Dict({"r": v, "o": s}, value_spec=N.Dict(N.Schema(SHARED))),
    "object construct": lambda v, s: host_class(SHARED, name="Sharing")(r=v, o=s),
}


@pytest.mark.parametrize("road", list(SHARING))
def test_a_failed_construct_gives_back_a_node_in_a_wrapper_that_a_field_shares(host, road):
    """A field that keeps a reference does not parent the wrapper the call
    built around the node: the wrapper goes with the failed call."""
    node = List([1], root_path=HOME)
    with pytest.raises(TypeError):
        SHARING[road]({"n": node}, "bad")
    assert node._topo_parent is None and node._topo_path == HOME
    SHARING[road]({"n": node}, 1)


def cloning_roads(spec):
    """The roads of a field that stores a clone of what it is given."""
    fields = [N.Field("c", spec, assign="clone")]
    dict_spec = N.Dict(N.Schema(fields))
    obj = host_class(fields, name="Cloning", attr_write=True, _notify_field_updates=notify)

    def dict_write(v):
        d = Dict({}, value_spec=dict_spec)
        d["c"] = v
        return d

    def object_write(v):
        o = obj()
        o.c = v
        return o

    return {
        "dict construct": lambda v: Dict({"c": v}, value_spec=dict_spec),
        "dict write": dict_write,
        "object construct": lambda v: obj(c=v),
        "object field write": object_write,
    }


CLONED = cloning_roads(N.Any(default=None))


@pytest.mark.parametrize("road", list(CLONED))
def test_a_wrapper_a_field_cloned_gives_its_nodes_back(host, road):
    """The field stores a clone of the wrapper the call built: the wrapper
    is dropped, and the node it took is a root again."""
    node = Dict(k=1, root_path=HOME)
    CLONED[road]({"n": node})
    assert node._topo_parent is None and node._topo_path == HOME
    check_one_place(List([node]))


@pytest.mark.parametrize("outside", OUTSIDE)
@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("road", list(CLONED))
def test_a_wrapper_a_field_cloned_past_garbage_gives_its_nodes_back(host, held_off, road, garbage, outside):
    """The field's transform leaves the wrapper the call built in garbage
    before the field stores its clone: the call succeeds and the node is a
    root again. A wrapper that user code holds as well keeps the node."""
    roads = cloning_roads(N.Any(default=None, transform=garbage_user_code(GARBAGE[garbage], outside)))
    STASH.clear()
    node = Dict(k=1, root_path=HOME)
    roads[road]({"n": node})
    if outside == "user code too" and stashed_holder(node):
        return
    assert node._topo_parent is None and node._topo_path == HOME
    check_one_place(List([node]))


def test_a_failed_construct_again_keeps_its_entries_and_the_node(host):
    """A dict initialised again is the caller's: what the failed construct
    stored stays, the wrapper holding the node included."""
    node = Dict(k=1, root_path=HOME)
    d = Dict({"a": 1, "b": Dict()})
    kept = dict.__getitem__(d, "b")
    with pytest.raises(KeyError):
        d.__init__({"x": 2, "t": {"n": node}, "b": kept, 1.5: 0})
    wrapper = dict.__getitem__(d, "t")
    assert dict.keys(d) == {"a", "x", "t", "b"} and dict.__getitem__(d, "x") == 2 and kept._topo_parent is d
    assert node._topo_parent is wrapper and wrapper._topo_parent is d
    check_one_place(d)


# --- a failed call keeps the prefix it stored ------------------------------------------------------

PREFIX_ITEM = N.Union([N.Int(), N.Dict([("n", N.Any(default=None))])])
PREFIX_SPEC = N.List(PREFIX_ITEM)


class Notified(List):
    """A list whose notification raises once armed: the call fails after
    everything is stored."""

    armed = False

    def _notify_field_updates(self, updates):
        if self.armed:
            raise RuntimeError("notified")


def add_in_place(lst, items):
    lst += items


def init_list_again(lst, items, policy):
    lst.__init__(items, value_spec=PREFIX_SPEC, **({} if policy is None else {"assign": policy}))


# call -> (how it stores the items into a list holding [0], what the list
# holds after it fails on the last item, of `[1, value, 3, last]`)
PREFIX_CALLS = {
    "extend": (lambda lst, items, policy: lst.extend(items), lambda items: [0] + items[:3]),
    "+=": (lambda lst, items, policy: add_in_place(lst, items), lambda items: [0] + items[:3]),
    # Every value is formalized before the first is stored: nothing is written.
    "slice assignment": (lambda lst, items, policy: lst.__setitem__(slice(1, 1), items), lambda items: [0]),
    # Each item validated by the element field before it is stored, as `extend` does.
    "list construct again": (init_list_again, lambda items: [0] + items[:3]),
}


def reaches(container, target):
    """Whether `target` is `container` or held below it, read raw through
    plain and symbolic dicts and lists."""
    todo, seen = [container], set()
    while todo:
        value = todo.pop()
        if value is target:
            return True
        if id(value) in seen or not isinstance(value, (dict, list)):
            continue
        seen.add(id(value))
        todo.extend(dict.values(value) if isinstance(value, dict) else list.__iter__(value))
    return False


def check_prefix_kept(container, node, held, policy):
    """`held`: the failed call kept the item carrying the node, and stores
    it as it is (no clone). Then the node stays where the call put it, in
    one place (a shared reference under "ref"), its parent among what the
    container holds, each node stored with the binding it was stored with;
    else the node is a root again with its path."""
    if held:
        assert reaches(container, node)
        assert node._topo_parent is None or reaches(container, node._topo_parent)
        nodes = [v for v in children_of(container) if isinstance(v, NODES)]
        check_one_place(container, shared=tuple(nodes) if policy == "ref" else ())
        check_settled(*nodes)
    else:
        assert not reaches(container, node)
        assert node._topo_parent is None and node._topo_path == HOME


def children_of(container):
    return dict.values(container) if isinstance(container, dict) else list.__iter__(container)


@pytest.fixture(params=["plain", "wrapping", "wrapping and binding"])
def any_host(request, monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", request.param != "plain")
    monkeypatch.setattr(symbolic, "bind_containers", request.param == "wrapping and binding")
    return request.param


# A construct notifies nothing.
PREFIX_FAILURES = [(call, fails) for call in PREFIX_CALLS for fails in ("on a later item", "in its notification")
                   if not (call == "list construct again" and fails == "in its notification")]


@pytest.mark.parametrize("depth", [0, 1], ids=["the node", "a plain dict holding it"])
@pytest.mark.parametrize("policy", [None, "ref", "clone"])
@pytest.mark.parametrize("call, fails", PREFIX_FAILURES, ids=[f"{c}-{f}" for c, f in PREFIX_FAILURES])
def test_a_failed_call_keeps_the_nodes_of_the_prefix_it_keeps(any_host, call, fails, policy, depth):
    """A list of ints and dicts takes `[1, value, 3, last]` and fails on the
    last item (or when it notifies, everything stored): the plain values it
    stored stay, and so does the node between them, adopted; what it never
    stored is given back."""
    store, kept = PREFIX_CALLS[call]
    node = Dict(n=1, root_path=HOME)
    value = node if depth == 0 else {"n": node}
    lst = Notified([0], value_spec=PREFIX_SPEC, **({} if policy is None else {"assign": policy}))
    lst.armed = fails == "in its notification"
    items = [1, value, 3, "bad" if fails == "on a later item" else 4]
    with pytest.raises((TypeError, RuntimeError), match="notified" if lst.armed else None):
        store(lst, items, policy)
    expected = [0] + items if lst.armed else kept(items)
    assert plain(lst) == plain(expected)
    # A plain dict that no host wraps is stored as it is, whatever the policy.
    as_is = policy != "clone" or (depth == 1 and any_host == "plain")
    check_prefix_kept(lst, node, len(expected) > 2 and as_is, policy)


@pytest.mark.parametrize("depth", [0, 1], ids=["the node", "a plain dict holding it"])
@pytest.mark.parametrize("policy", [None, "ref", "clone"])
def test_a_failed_dict_construct_again_keeps_the_nodes_it_stored(any_host, policy, depth):
    """A dict initialised again keeps the entries it stored before the one
    it refuses, a node among them."""
    node = Dict(n=1, root_path=HOME)
    value = node if depth == 0 else {"n": node}
    assign = {} if policy is None else {"assign": policy}
    d = Dict({"z": 0}, **assign)
    with pytest.raises(KeyError):
        d.__init__({"a": 1, "x": value, "c": 3, 1.5: 0}, **assign)
    assert plain(d) == {"z": 0, "a": 1, "x": plain(value), "c": 3}
    check_prefix_kept(d, node, policy != "clone" or (depth == 1 and any_host == "plain"), policy)


# A section whose transform copies what it takes, inside the list of an
# entry: the list and the section wrapped from the plain input are made by
# the call; the failing call keeps the entry, as its prefix.
MADE_SECTION = N.Dict([("e", N.Int(default=0)), ("a", N.Any(default=None))], transform=lambda d: dict(d))
MADE_ENTRY = N.Dict([("c", N.List(MADE_SECTION))])
MADE_LIST = N.List(MADE_ENTRY)
MADE_DICT = N.Dict([("c", N.List(MADE_SECTION)), ("d", N.Dict(default={}))])
# road -> (the container, the call given its last input, the bad and the good last input, the kept entry)
MADE_ROADS = {
    "dict __init__ again": (lambda: Dict({"d": "abc"}), lambda c, last: c.__init__(
        {"c": [{"a": 1}], "d": last}, value_spec=MADE_DICT), "abc", {}, lambda c: c),
    "list __init__ again": (lambda: List([]), lambda c, last: c.__init__(
        [{"c": [{"a": 1}]}, last], value_spec=MADE_LIST), 5, {"c": []}, lambda c: c[0]),
    "extend": (lambda: List([], value_spec=MADE_LIST), lambda c, last: c.extend([{"c": [{"a": 1}]}, last]),
               5, {"c": []}, lambda c: c[0]),
    "+=": (lambda: List([], value_spec=MADE_LIST), lambda c, last: add_in_place(c, [{"c": [{"a": 1}]}, last]),
           5, {"c": []}, lambda c: c[0]),
}


@pytest.mark.parametrize("road", list(MADE_ROADS))
def test_a_failed_call_keeps_what_its_spec_made_of_what_it_made(host, road):
    """The call wraps a plain value, its field's spec copies the wrapper,
    and a later entry fails: the entry it keeps holds what the spec made,
    as the same call that succeeds does; the wrapper, which was never the
    caller's, is not put back."""
    make, call, bad, good, entry = MADE_ROADS[road]
    done = make()
    call(done, good)
    failed = make()
    with pytest.raises(TypeError):
        call(failed, bad)
    made, kept = raw_child(entry(done), "c"), raw_child(entry(failed), "c")
    assert plain(kept) == plain(made) == [{"e": 0, "a": 1}]
    assert [(type(k), getattr(k, "_value_spec", None)) for k in kept] == [
        (type(m), getattr(m, "_value_spec", None)) for m in made]
    check_sound(failed)


# --- a failed __init__ again keeps the entries before the failing one ------------------------------
#
# A list or dict bound to a spec and initialised again with it takes each
# entry in as `extend` does: validated by its field, then stored. A failure
# keeps the entries stored before the failing one, adopted, and stores
# nothing of the failing one or of those after it: their nodes are roots
# again. A dict takes its entries in input order, whatever its schema's
# order.

AGAIN_ITEM = N.Dict([("n", N.Any(default=None)), ("k", N.Int(default=0))])
# An item whose transform copies what it takes: the prefix kept holds the copies.
COPIED_ITEM = N.Dict([("n", N.Any(default=None)), ("k", N.Int(default=0))], transform=lambda d: dict(d))
AGAIN_KEYS = ["a", "b", "c", "d"]  # the order of the input
AGAIN_SPECS = {
    "list": N.List(AGAIN_ITEM),
    "dict": N.Dict([(key, AGAIN_ITEM) for key in ["z", *reversed(AGAIN_KEYS)]]),
    "list, its items copied": N.List(COPIED_ITEM),
    "dict, its items copied": N.Dict([(key, COPIED_ITEM) for key in ["z", *reversed(AGAIN_KEYS)]]),
}
AGAIN_FIRST = {kind: [{"k": 9}] if kind.startswith("list") else {"z": {"k": 9}} for kind in AGAIN_SPECS}
DEFAULT_ITEM = {"n": None, "k": 0}


def again_item(i, failing, depth):
    """The item at input position `i` and the node it carries: the item
    itself, or held in a plain dict. The failing one's `k` is refused."""
    k = "bad" if i == failing else i
    if depth == 0:
        node = Dict(k=k, root_path=HOME)
        return node, node
    node = Dict(k=1, root_path=HOME)
    return {"n": node, "k": k}, node


def stored_again(container, kind, failing, depth):
    """What the container holds after the items before `failing` were taken in."""
    made = [{"n": {"k": 1} if depth else None, "k": i} for i in range(failing)]
    first = {"n": None, "k": 9}
    if kind.startswith("list"):
        return [first] + made
    kept = {key: DEFAULT_ITEM for key in AGAIN_KEYS}
    return {"z": first, **kept, **dict(zip(AGAIN_KEYS, made))}


@pytest.mark.parametrize("depth", [0, 1], ids=["the node", "a plain dict holding it"])
@pytest.mark.parametrize("policy", [None, "ref", "clone"])
@pytest.mark.parametrize("failing", range(len(AGAIN_KEYS)))
@pytest.mark.parametrize("kind", list(AGAIN_SPECS))
def test_a_failed_construct_again_keeps_the_entries_before_the_failing_one(any_host, kind, failing, policy, depth):
    spec = AGAIN_SPECS[kind]
    assign = {} if policy is None else {"assign": policy}
    cls = List if kind.startswith("list") else Dict
    container = cls(copy.deepcopy(AGAIN_FIRST[kind]), value_spec=spec, **assign)
    items, nodes = zip(*(again_item(i, failing, depth) for i in range(len(AGAIN_KEYS))))
    given = list(items) if kind.startswith("list") else dict(zip(AGAIN_KEYS, items))
    with pytest.raises(TypeError, match="bad"):
        container.__init__(given, value_spec=spec, **assign)
    assert plain(container) == stored_again(container, kind, failing, depth)
    # What it keeps holds what the spec accepts: the spec applied again takes it as it is.
    spec.apply(plain(container))
    as_is = policy != "clone" or (depth == 1 and any_host == "plain")
    if "copied" in kind:  # the copy of an item holds its node as the same call that succeeds holds it
        done = cls(copy.deepcopy(AGAIN_FIRST[kind]), value_spec=spec, **assign)
        item, node = again_item(0, None, depth)
        done.__init__([item] if kind.startswith("list") else {AGAIN_KEYS[0]: item}, value_spec=spec, **assign)
        as_is = reaches(done, node)
    for i, node in enumerate(nodes):
        check_prefix_kept(container, node, i < failing and as_is, policy)


def to_ints(values):
    """Turns the list's elements into ints where they stand."""
    list.__setitem__(values, slice(None), [int(v) for v in list.__iter__(values)])
    return values


def test_a_spec_with_its_own_transform_takes_the_whole_input_first(any_host):
    """A spec whose own transform reshapes what it is given meets the whole
    input before any element's field does: a list initialised again with it
    stores every element, then applies it over them all, and a failure keeps
    what it stored."""
    spec = N.List(N.Int()).set_transform(to_ints)
    lst = List(["1"], value_spec=spec)
    lst.__init__(["2", "3"], value_spec=spec)
    assert plain(lst) == [1, 2, 3]
    with pytest.raises(ValueError):
        lst.__init__(["4", "x", "5"], value_spec=spec)
    assert plain(lst) == [1, 2, 3, "4", "x", "5"]


# A spec with a transform of its own over items its field copies: the call
# stores the whole input, then applies the spec, which stores the copies;
# failing on the last item, it keeps the copies stored before it, as the
# same call that succeeds stores them, and a node of yours given there (one
# without child nodes) goes back as it was.
WHOLE_KEYS = AGAIN_KEYS[:3]
WHOLE_INPUT = {
    "list": (List, N.List(COPIED_ITEM, transform=lambda l: l), list),
    "dict": (Dict, N.Dict([(key, COPIED_ITEM) for key in WHOLE_KEYS], transform=lambda d: d),
             lambda items: dict(zip(WHOLE_KEYS, items))),
}


@pytest.mark.parametrize("policy", [None, "ref"])
@pytest.mark.parametrize("given", ["a plain dict", "a node of yours"])
@pytest.mark.parametrize("kind", list(WHOLE_INPUT))
def test_a_spec_with_its_own_transform_keeps_the_copies_it_stored(any_host, kind, given, policy):
    cls, spec, shape = WHOLE_INPUT[kind]
    assign = {} if policy is None else {"assign": policy}

    def taken(last):
        nodes = [Dict(k=i, root_path=HOME) if given == "a node of yours" else {"k": i} for i in range(2)]
        return shape(nodes + [{"k": last}]), nodes

    done = cls(value_spec=spec, **assign)
    done.__init__(taken(2)[0], value_spec=spec, **assign)
    failed = cls(value_spec=spec, **assign)
    items, nodes = taken("bad")
    with pytest.raises(TypeError, match="bad"):
        failed.__init__(items, value_spec=spec, **assign)
    places = [0, 1, 2] if kind == "list" else WHOLE_KEYS
    expected = plain(done)
    expected[places[2]] = {"k": "bad"}
    # The limit: a node stored by reference (yours, or the one made of your
    # plain dict) goes back in place of its copy.
    by_reference = policy == "ref" and (given == "a node of yours" or any_host != "plain")
    for i, node in enumerate(nodes):
        if by_reference:
            expected[places[i]] = {"k": i}
        assert reaches(failed, node) is (by_reference and given == "a node of yours")
        if given == "a node of yours":
            assert node._topo_parent is None and node._topo_path == HOME
    assert plain(failed) == expected
    if by_reference:
        check_one_place(failed, shared=tuple(raw_child(failed, place) for place in places))
    else:
        check_sound(failed)


def again_markers(value):
    return [Insertion({"k": 1}), value, Insertion({"k": 3})]


# How the input of a list initialised again carries the failing entry.
AGAIN_INPUTS = {
    "after an insertion marker": (again_markers({"k": "bad"}), [{"k": 1}]),
    "in an insertion marker": ([{"k": 1}, Insertion({"k": "bad"}), {"k": 3}], [{"k": 1}]),
    "the missing value": ([{"k": 1}, object_bridge.MISSING_VALUE, {"k": 3}], [{"k": 1}]),
}


@pytest.mark.parametrize("given", list(AGAIN_INPUTS))
def test_a_list_construct_again_takes_markers_and_the_missing_value_in_order(any_host, given):
    items, kept = AGAIN_INPUTS[given]
    spec = N.List(N.Dict([("k", N.Int(default=0))]))
    lst = List([{"k": 9}], value_spec=spec)
    with pytest.raises((TypeError, ValueError)):
        lst.__init__(items, value_spec=spec)
    assert plain(lst) == [{"k": 9}] + kept


def clear_it(container):
    (list.clear if isinstance(container, list) else dict.clear)(container)


def write_it_raw(container):
    if isinstance(container, list):
        list.append(container, 7)
    else:
        dict.__setitem__(container, "z", 7)


def init_it_again(container):
    container.__init__(type(container)(), value_spec=container._value_spec)


HOSTILE_VALIDATORS = {"clears it": clear_it, "writes it raw": write_it_raw, "initialises it again": init_it_again}


@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("hostile", list(HOSTILE_VALIDATORS))
def test_a_validator_that_changes_the_container_initialised_again(host, kind, hostile):
    """User code that reaches into the construct is beyond its accounting,
    but neither crashes it nor makes it raise more than an Exception."""
    cls = List if kind == "list" else Dict
    item = N.Dict([("n", N.Any(default=None)), ("k", N.Int(default=0))])
    spec = N.List(item) if kind == "list" else N.Dict([(key, item) for key in ["z", *AGAIN_KEYS]])
    container = cls(copy.deepcopy(AGAIN_FIRST[kind]), value_spec=spec)
    fields = [spec.element] if kind == "list" else [spec.schema.get_field(key) for key in AGAIN_KEYS]
    # Held weakly: the collector does not see a cycle through a field's validator.
    held, met = weakref.ref(container), []

    def validator(value):
        met.append(None)
        if len(met) == 2:
            HOSTILE_VALIDATORS[hostile](held())

    for field in fields:
        field.set_validator(validator)
    items = [{"k": i, "n": Dict(k=i, root_path=HOME)} for i in range(3)]
    try:
        container.__init__(items if kind == "list" else dict(zip(AGAIN_KEYS, items)), value_spec=spec)
    except Exception:
        pass
    assert len(met) >= 2
    plain(container)


def test_a_failure_after_the_store_keeps_what_the_write_stored(host):
    class Failing(Dict):
        def _notify_field_updates(self, updates):
            raise RuntimeError("notified")

    node = Dict(k=1, root_path=HOME)
    d = Failing()
    with pytest.raises(RuntimeError, match="notified"):
        d["t"] = {"n": node}
    wrapper = dict.__getitem__(d, "t")
    assert node._topo_parent is wrapper and wrapper._topo_parent is d
    check_one_place(d)


def test_a_wrapper_another_container_took_meanwhile_keeps_its_nodes(host):
    """A validator stores the wrapper the write made elsewhere before the
    write fails: the other container keeps it, and it keeps the node."""
    keeper = Dict()
    spec = N.Dict([("t", N.Dict([("n", N.Any()), ("k", N.Int())]))])
    node = Dict(k=1, root_path=HOME)
    d = Dict(value_spec=spec, allow_partial=True)
    spec.schema.get_field("t").set_validator(lambda value: keeper.__setitem__("kept", value))
    with pytest.raises(SharedHoldError):
        d["t"] = {"n": node, "k": 1}
    wrapper = dict.__getitem__(keeper, "kept")
    assert node._topo_parent is wrapper and wrapper._topo_parent is keeper
    check_one_place(keeper, d)


# --- deep chains ------------------------------------------------------------------------------------
# A chain of plain dicts, each wrapped as its holder adopts it, deeper than
# a judgment of the give-back climbs: each level's construct settles the
# notes of every level below it, and a failure at any level gives the node
# at the bottom back.

DEEP = 150


def chain(bottom, bad_at=None):
    """DEEP plain dicts, each holding the next under "c", `bottom` in the
    last; the one `bad_at` levels down also holds a key no dict takes."""
    levels = [{"c": bottom}]
    for _ in range(DEEP - 1):
        levels.insert(0, {"c": levels[0]})
    if bad_at is not None:
        levels[bad_at][1.5] = 0
    return levels[0]


def chain_levels(root):
    levels = [root]
    while isinstance(dict.get(levels[-1], "c"), N.SymDict):
        levels.append(dict.__getitem__(levels[-1], "c"))
    return levels


def test_a_deep_chain_comes_out_as_built_from_the_top(host):
    node = Dict(k=1, root_path=HOME)
    built = Dict(chain(node))
    written = top_level = Dict()
    for _ in range(DEEP - 1):
        written["c"] = Dict()
        written = dict.__getitem__(written, "c")
    written["c"] = Dict(k=1)
    got, want = chain_levels(built), chain_levels(top_level)
    assert len(got) == len(want) == DEEP + 1 and got[-1] is node
    for level, (a, b) in enumerate(zip(got, want)):
        assert a._topo_path == b._topo_path and str(a._topo_path) == ".".join(["c"] * level)
        assert (a._topo_parent is None) if level == 0 else (a._topo_parent is got[level - 1])
    check_one_place(built)


@pytest.mark.parametrize("bad_at", [0, 1, DEEP // 2, DEEP - 1], ids=["top", "below the top", "middle", "bottom"])
def test_a_failure_anywhere_in_a_deep_chain_gives_the_node_back(host, bad_at):
    node = Dict(k=1, root_path=HOME)
    with pytest.raises(KeyError, match="Key must be string or int type"):
        Dict(chain(node, bad_at))
    assert node._topo_parent is None and node._topo_path == HOME
    built = Dict(chain(node))
    assert chain_levels(built)[-1] is node and str(node._topo_path) == ".".join(["c"] * DEEP)
    check_one_place(built)


# --- adopting before the field ----------------------------------------------------------------------

POLICIES = [None, "ref", "clone", "adopt", "adopt_ref"]
# The field's spec: it fills `c` and needs an int `x`.
FIELD_SPEC = N.Dict([("c", N.Int(default=5)), ("x", N.Int())])
CONTENT = {"accepted": 3, "refused": "bad"}


def state_of(node):
    return (node._value_spec, node._allow_partial, node._sealed, dict(node), node._topo_parent, node._topo_path)


def object_class(policy):
    fields = [N.Field("a", N.Any(default=None)), N.Field("t", FIELD_SPEC, assign=policy)]
    return host_class(fields, name="Obj", attr_write=True, _notify_field_updates=notify)


def record_class(policy):
    fields = [N.Field("a", N.Any(default=None)), N.Field("t", FIELD_SPEC, assign=policy)]
    return host_record_class(fields, name="Rec")


OBJECTS = {policy: object_class(policy) for policy in POLICIES}
RECORDS = {policy: record_class(policy) for policy in POLICIES}
TARGET_SPEC = N.Dict([("a", N.Any(default=None)), ("t", FIELD_SPEC)])




def with_a(node):
    return {} if node is None else {"a": node}


# Each write road: (the target, holding `node` as its own field or element
# `a` unless it is None; its own node `a`; the write; what it stored).
WRITES = {
    "dict write": (lambda p, n: Dict(with_a(n), value_spec=TARGET_SPEC, allow_partial=True, assign=p),
                   lambda t: dict.__getitem__(t, "a"), lambda t, n: t.__setitem__("t", n),
                   lambda t: dict.__getitem__(t, "t")),
    # Stored unvalidated, so that an element may hold content the spec refuses.
    "list write": (lambda p, n: List(([] if n is None else [n]) + [{"x": 1}], value_spec=N.List(FIELD_SPEC),
                                     allow_partial=True, assign=p, pass_through=True),
                   lambda t: list.__getitem__(t, 0), lambda t, n: t.__setitem__(len(t) - 1, n),
                   lambda t: list.__getitem__(t, -1)),
    "append": (lambda p, n: List([] if n is None else [n], value_spec=N.List(FIELD_SPEC), allow_partial=True,
                                 assign=p, pass_through=True),
               lambda t: list.__getitem__(t, 0), lambda t, n: t.append(n), lambda t: list.__getitem__(t, -1)),
    "object field write": (lambda p, n: OBJECTS[p](allow_partial=True, **with_a(n)), lambda t: t.field_dict()["a"],
                           lambda t, n: setattr(t, "t", n), lambda t: t.field_dict()["t"]),
    "record field write": (lambda p, n: RECORDS[p](allow_partial=True, **with_a(n))._sym_attributes,
                           lambda t: dict.__getitem__(t, "a"), lambda t, n: t.__setitem__("t", n),
                           lambda t: dict.__getitem__(t, "t")),
}
CONSTRUCTS = {
    "dict construct": (lambda p, n: Dict({"t": n}, value_spec=TARGET_SPEC, allow_partial=True, assign=p),
                       lambda t: dict.__getitem__(t, "t")),
    "list construct": (lambda p, n: List([n], value_spec=N.List(FIELD_SPEC), allow_partial=True, assign=p),
                       lambda t: list.__getitem__(t, 0)),
    "object construct": (lambda p, n: OBJECTS[p](t=n, allow_partial=True), lambda t: t.field_dict()["t"]),
    "record construct": (lambda p, n: RECORDS[p](t=n, allow_partial=True),
                         lambda t: N._slot_record_inline_fields(t, ["t"])["t"]),
}


class Counted(Dict):
    """A node that counts the clones made of it."""

    clones = 0

    def sym_clone(self, deep=False):
        Counted.clones += 1
        return super().sym_clone(deep)


@pytest.fixture(autouse=True)
def no_clones_yet():
    Counted.clones = 0


def held_by_another_tree(content):
    tree = Dict({"a": Counted(x=content)})
    return tree, dict.__getitem__(tree, "a")


def expect(policy, content, write, stored_of, node, before):
    """Runs the write; checks its outcome and the node's state against what the policy gives."""
    if policy is None:
        with pytest.raises(SharedHoldError):
            write()
    elif content == "refused":
        with pytest.raises((TypeError, ValueError)) as failure:
            write()
        assert not isinstance(failure.value, SharedHoldError)
    else:
        target = write()
        stored = stored_of(target)
        assert (stored is node) == (policy in ("ref", "adopt_ref"))
        if stored is not node:  # one clone, the one the field ran on
            assert dict(stored) == {"c": 5, "x": 3} and stored._topo_parent is not None
            assert Counted.clones == 1
    if policy not in ("ref", "adopt_ref"):  # which share on purpose, deciding after the field
        assert state_of(node) == before


@pytest.mark.parametrize("content", list(CONTENT))
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("holder", ["another tree", "another field"])
@pytest.mark.parametrize("road", list(WRITES))
def test_a_write_leaves_a_held_node_as_it_is(host, road, holder, policy, content):
    make, own, write, stored_of = WRITES[road]
    if holder == "another tree":
        tree, node = held_by_another_tree(CONTENT[content])
        target = make(policy, None)
    else:
        target = make(policy, Counted(x=CONTENT[content]))
        tree, node = target, own(target)
    before = state_of(node)
    Counted.clones = 0

    def run():
        write(target, node)
        return target

    expect(policy, content, run, stored_of, node, before)
    if holder == "another tree":
        check_one_place(tree, shared=(node,) if policy in ("ref", "adopt_ref") else ())


@pytest.mark.parametrize("content", list(CONTENT))
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("road", list(CONSTRUCTS))
def test_a_construct_leaves_a_node_another_tree_holds_as_it_is(host, road, policy, content):
    build, stored_of = CONSTRUCTS[road]
    tree, node = held_by_another_tree(CONTENT[content])
    before = state_of(node)
    expect(policy, content, lambda: build(policy, node), stored_of, node, before)
    check_one_place(tree, shared=(node,) if policy in ("ref", "adopt_ref") else ())


# --- a refused bind ----------------------------------------------------------------------------
# A bind over a container whose entry is the caller's node, which its
# field's spec copies: the node built of the copy borrows the caller's
# nodes, and the call is refused when it settles the loan (the caller
# holds the node), or a later entry is refused after the copy took the
# node's place.

COPIED = []  # the ids of what the copying transforms were given (the nodes, which the bind keeps alive)


def copy_noted(value):
    COPIED.append(id(value))
    return dict(value) if isinstance(value, dict) else list(value)


LEAF = N.Dict([("v", N.Int())])
SECTION = N.Dict([("leaf", LEAF)])
SECTION.set_transform(copy_noted)
ELEMENTS = N.List(LEAF)
ELEMENTS.set_transform(copy_noted)
MIDDLE = N.Dict([("s", SECTION)])
MIDDLE.set_transform(copy_noted)
COPIED_LEAF = N.Dict([("v", N.Int())])
COPIED_LEAF.set_transform(copy_noted)
COPIED_ELEMENTS = N.List(N.Union([COPIED_LEAF, N.List(N.Int())]))
COPIED_ELEMENTS.set_transform(copy_noted)


def refusing(later):
    return "x" if later else 1


# The container (its later entry refused or not), the keys down to the
# caller's node, and the spec bound.
BIND_SHAPES = {
    "a copied dict": (lambda later: Dict({"s": {"leaf": {"v": 1}}, "t": refusing(later)}), ["s"],
                      N.Dict([("s", SECTION), ("t", N.Int())])),
    "a copied list": (lambda later: Dict({"s": [{"v": 1}], "t": refusing(later)}), ["s"],
                      N.Dict([("s", ELEMENTS), ("t", N.Int())])),
    "a copied dict one level down": (lambda later: Dict({"a": {"s": {"leaf": {"v": 1}}}, "t": refusing(later)}),
                                     ["a", "s"], N.Dict([("a", N.Dict([("s", SECTION)])), ("t", N.Int())])),
    "a copied dict in a list": (lambda later: List([{"leaf": {"v": 1}}, {"leaf": {"v": refusing(later)}}]), [0],
                                N.List(SECTION)),
    # the middle of three levels copied, and what it holds copied in turn
    "a copied dict in a copied dict": (lambda later: Dict({"a": {"s": {"leaf": {"v": 1}}}, "t": refusing(later)}),
                                       ["a"], N.Dict([("a", MIDDLE), ("t", N.Int())])),
    # the list's copy takes its second element as it is, and the first one's
    # copy replaces that one, which stays in the list as its child: you
    # reach the list through it
    "a copied list with a copied element": (lambda later: Dict({"s": [{"v": 1}, [1]], "t": refusing(later)}), ["s"],
                                            N.Dict([("s", COPIED_ELEMENTS), ("t", N.Int())])),
    # the copy of the entry before it, which only the container holds, took that entry's nodes for good
    "a copied dict after another": (lambda later: Dict({"r": {"leaf": {"v": 1}}, "s": {"leaf": {"v": 1}},
                                                        "t": refusing(later)}), ["s"],
                                    N.Dict([("r", SECTION), ("s", SECTION), ("t", N.Int())])),
}
BINDS = {
    "use_value_spec": lambda c, spec, partial: c.use_value_spec(spec, allow_partial=partial),
    "the spec's apply": lambda c, spec, partial: spec.apply(c, allow_partial=partial),
}


def inside_another_bind(bind):
    """The bind run by the validator of another bind, of a dict of its own,
    which goes on: its error is raised once that bind has succeeded."""
    def run(c, spec, partial):
        caught = []

        def validator(value):
            try:
                bind(c, spec, partial)
            except Exception as e:  # noqa: BLE001 - raised again below
                caught.append(e)

        N.Dict(N.Schema([N.Field("a", N.Int()).set_validator(validator)])).apply(Dict(a=1))
        if caught:
            raise caught[0]
    return run


BINDS.update({f"{name} inside another bind": inside_another_bind(bind) for name, bind in list(BINDS.items())})


class Mirror:
    """A plain model of what a container holds, kept from the field updates
    its listener receives (identity of each value; a deletion, or a store
    of the missing value, takes the entry out of the model)."""

    def __init__(self, container):
        self.container = container
        self.model = self.entries()
        container._onchange_callback = self.take

    def entries(self):
        c = self.container
        if isinstance(c, dict):
            return {k: v for k, v in dict.items(c) if type(v) is not type(symbolic.MISSING_VALUE)}
        return list(list.__iter__(c))

    def take(self, updates):
        for u in updates:
            key, gone = u.path.key, type(u.new_value) is type(symbolic.MISSING_VALUE)
            if isinstance(self.model, dict):
                if gone:
                    self.model.pop(key, None)
                else:
                    self.model[key] = u.new_value
            elif gone:
                del self.model[key]
            elif type(u.old_value) is type(symbolic.MISSING_VALUE):
                self.model.insert(key, u.new_value)
            else:
                self.model[key] = u.new_value

    def check(self):
        now = self.entries()
        assert (now.keys() if isinstance(now, dict) else range(len(now))) == (
            self.model.keys() if isinstance(now, dict) else range(len(self.model)))
        items = now.items() if isinstance(now, dict) else enumerate(now)
        assert all(v is self.model[k] for k, v in items), (now, self.model)


def same_state(node, before):
    """`node` has the parent (told by its id: the state read holds no node),
    path, binding, flag and entries it had (`before`: None to read them)."""
    now = id(node._topo_parent), node._topo_path, node._value_spec, node._allow_partial, plain(node)
    if before is None:
        return now
    assert now[2] is before[2], (now, before)
    assert now[:2] == before[:2] and now[3:] == before[3:], (now, before)
    return now


@pytest.mark.parametrize("partial", [False, True], ids=["strict", "partial"])
@pytest.mark.parametrize("held", [True, False], ids=["the caller keeps the node", "only the container holds it"])
@pytest.mark.parametrize("later", [False, True], ids=["refused on the loan", "a later entry refused"])
@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("shape", list(BIND_SHAPES))
def test_a_refused_bind_leaves_the_container_holding_what_it_held(host, shape, bind, later, held, partial):
    """The bind is refused (where a node is built of the copy of a node the
    caller keeps, or by a later entry): the container holds what it held,
    the node back at its place with its entries, parent, path, binding and
    flag, and so are the nodes below it, the tree sound; the transform ran
    once on each value. A copy of a node that only the container holds
    takes its nodes when the bind succeeds."""
    make, keys, spec = BIND_SHAPES[shape]
    c = make(later)
    holder, node = None, c
    for key in keys:
        holder, node = node, raw(node, key)
    below = next(v for v in (dict.values(node) if isinstance(node, dict) else node) if isinstance(v, NODES))
    nodes = [c, holder, node, below]
    before = [same_state(x, None) for x in nodes]
    # Listeners on the container and the holder of the node: the updates
    # they receive describe them after the call, failed or not.
    mirrors = [Mirror(x) for x in {id(c): c, id(holder): holder}.values()]
    ref = weakref.ref(node)
    if not held:
        del node, nodes[2]
    COPIED.clear()
    refused = None
    try:
        BINDS[bind](c, spec, partial)
    except (SharedHoldError, TypeError) as e:
        refused = type(e)
    # The transform met each value once: the put-back applies nothing again.
    given = list(COPIED)
    COPIED.clear()
    assert given and len(set(given)) == len(given)
    if refused is None:  # nothing borrows the nodes (the own write-back stores the plain copy as it is), or it may
        assert not later and (not held or host == "wrapping" and bind.startswith("use_value_spec"))
        check_sound(c, below)
        # A list's write-backs of what its spec converted are not reported.
        for mirror in mirrors:
            if isinstance(mirror.container, dict):
                mirror.check()
        return
    assert (refused is TypeError) == later
    node = ref()
    assert node is not None and raw(holder, keys[-1]) is node
    nodes[2:2] = [] if held else [node]
    for x, was in zip(nodes, before):
        same_state(x, was)
    check_sound(c, node, below)
    for mirror in mirrors:
        mirror.check()


def raise_handling_another():
    try:
        raise KeyError("its own")
    except KeyError:
        raise ValueError("listener")


# What a listener does when it is told of the put-back (its second update),
# the error the call raises then, and the errors down its context.
LISTENERS = {
    "raises": (lambda c, spec: exec("raise ValueError('listener')"), ValueError, [TypeError]),
    "raises handling its own error": (lambda c, spec: raise_handling_another(), ValueError, [KeyError, TypeError]),
    "is interrupted": (lambda c, spec: exec("raise KeyboardInterrupt"), KeyboardInterrupt, [TypeError]),
    "binds the spec again": (lambda c, spec: pytest.raises(TypeError, c.use_value_spec, spec), TypeError, []),
}


def contexts(error):
    found = []
    while error.__context__ is not None:
        error = error.__context__
        found.append(type(error))
    return found


@pytest.mark.parametrize("keys", [["s"], ["r", "s"]], ids=["one put-back", "two put-backs"])
@pytest.mark.parametrize("listener", list(LISTENERS))
def test_a_listener_told_of_a_put_back_runs_after_the_call(host, monkeypatch, listener, keys):
    """The put-back's update reaches the listener once the refused call is
    done: its error is raised in the call's place, as an error raised in a
    `finally` clause is, the call's error at the end of its context, and
    the other put-backs are still told (after an interrupt, none is); a
    bind it makes is a call of its own, which puts the node back in turn
    and says so."""
    act, raised, context = LISTENERS[listener]
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    c = Dict({**{k: {"leaf": {"v": 1}} for k in keys}, "t": "x"})
    nodes = [raw(c, k) for k in keys]
    spec = N.Dict([*((k, SECTION) for k in keys), ("t", N.Int())])
    mirror = Mirror(c)
    acted = []

    def listen(updates):
        mirror.take(updates)
        if not acted and any(u.new_value is node for u in updates for node in nodes):
            acted.append(updates)
            act(c, spec)

    c._onchange_callback = listen
    with pytest.raises(raised) as error:
        spec.apply(c)
    assert acted and reported == [] and contexts(error.value) == context
    assert all(raw(c, k) is node and node._topo_parent is c for k, node in zip(keys, nodes))
    if raised is not KeyboardInterrupt or len(keys) == 1:
        mirror.check()
    check_sound(c, *nodes)


# Fields after the copied one whose transform runs your code first, then
# refuses "x": the code writes the caller's node back over the copy that
# took its place (the field copies it again, borrowing what the copy there
# borrowed), once or at each field, or another value there.
REWRITES = {
    "the node itself": (lambda node: node, 1),
    "the node itself, twice": (lambda node: node, 2),
    "a plain value": (lambda node: {"leaf": {"v": 5}}, 1),
}


@pytest.mark.parametrize("later", [False, True], ids=["refused on the loan", "a later entry refused"])
@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("rewrite", list(REWRITES))
def test_a_refused_bind_puts_back_the_node_your_code_wrote_over_its_copy(host, rewrite, bind, later):
    """Your code writes at the place of the caller's node while the bind
    runs: when the bind is refused, the container holds what it held, the
    node at its place with its entries, and the nodes below it at one
    place; when it is not, the tree is sound."""
    c = Dict({"s": {"leaf": {"v": 1}}, "t": 1, "u": refusing(later)})
    node = raw(c, "s")
    below = raw(node, "leaf")
    before = [same_state(x, None) for x in (c, node, below)]
    value, times = REWRITES[rewrite]
    pending = [lambda: c.__setitem__("s", value(node))] * times

    def runs_code_first(v):
        if pending:
            pending.pop()()
        if v == "x":
            raise ValueError("not x")
        return v

    runs_code = N.Any()
    runs_code.set_transform(runs_code_first)
    try:
        BINDS[bind](c, N.Dict([("s", SECTION), ("t", runs_code), ("u", runs_code)]), False)
    except (SharedHoldError, ValueError) as e:
        assert (type(e) is ValueError) == later
    else:
        assert not later
        check_sound(c, node, below)
        return
    assert not pending and raw(c, "s") is node
    for x, was in zip((c, node, below), before):
        same_state(x, was)
    check_sound(c, node, below)


# A later field's code, run once the copy stands at the caller's node's
# place: it writes a new node over the copy, or moves the caller's node,
# which the copy replaced, into another dict.
TAKERS = {
    "a new node written over the copy": lambda c, node, elsewhere: c.__setitem__("s", {"leaf": {"v": 9}}),
    "the node moved into another dict": lambda c, node, elsewhere: elsewhere.__setitem__("n", node),
}


@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("taker", list(TAKERS))
def test_a_copy_that_gives_back_what_it_borrowed_claims_no_spec(host, taker, bind):
    """The bind is refused after your code took the copy's place, or the
    caller's node: the caller's node gets back what its copy borrowed, and
    the copy, which no longer holds what its spec made, is left unbound,
    wherever it stands; every tree is sound and settled."""
    c = Dict({"s": {"leaf": {"v": 1}}, "t": 1, "u": "x"})
    node, elsewhere, seen = raw(c, "s"), Dict(), []

    def runs_code_first(v):
        if not seen:
            seen.append(raw(c, "s"))
            TAKERS[taker](c, node, elsewhere)
        if v == "x":
            raise ValueError("not x")
        return v

    runs_code = N.Any()
    runs_code.set_transform(runs_code_first)
    with pytest.raises(ValueError):
        BINDS[bind](c, N.Dict([("s", SECTION), ("t", runs_code), ("u", runs_code)]), False)
    copy = seen[0]  # a plain dict where the host binds nothing and the own write keeps it plain
    assert copy is not node and getattr(copy, "_value_spec", None) is None
    assert isinstance(dict.__getitem__(node, "leaf"), NODES) and raw(node, "leaf")._topo_parent is node
    check_settled(c, elsewhere)
    if isinstance(copy, NODES):
        check_settled(copy)


# A container that holds the caller's node as a root of its own (made one
# by `__init__` again, or held by reference), its later entry refused.
ROOTS_HELD = {
    "a dict": (lambda: Dict({"s": {"leaf": {"v": 1}}, "t": "x"}), "s", N.Dict([("s", SECTION), ("t", N.Int())])),
    "a list": (lambda: List([{"leaf": {"v": 1}}, {"leaf": {"v": "x"}}]), 0, N.List(SECTION)),
    'a "ref" list': (lambda: List([{"leaf": {"v": 1}}, {"leaf": {"v": "x"}}], assign="ref"), 0, N.List(SECTION)),
}


@pytest.mark.parametrize("root", ["z", 3, None, HOME], ids=repr)
@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("held", list(ROOTS_HELD))
def test_a_root_under_any_path_gets_back_what_its_copy_borrowed(host, held, bind, root):
    """The node, a root whose path is kept as given, is copied by the bind,
    the copy borrowing its child: the refused bind puts it back as it was,
    holding its child again, whatever its path names."""
    make, key, spec = ROOTS_HELD[held]
    c = make()
    node = raw(c, key)
    node.__init__({"leaf": {"v": 1}}, root_path=HOME)
    if isinstance(root, N.KeyPath):
        node.topo_setpath(root)
    else:
        with pytest.raises(AssertionError):
            node.topo_setpath(root)
    leaf = raw(node, "leaf")
    leaf_path = leaf._topo_path
    with pytest.raises(TypeError):
        BINDS[bind](c, spec, False)
    assert raw(c, key) is node and node._topo_parent is None
    assert node._topo_path is root or node._topo_path == root
    assert raw(node, "leaf") is leaf and leaf._topo_parent is node and leaf._topo_path == leaf_path
    check_one_place(node)


def copying_spec(spec, copies):
    if copies:
        spec.set_transform(copy_dict if isinstance(spec, N.Dict) else copy_list)
    return spec


# A list of entries, each holding a list that holds, inside a plain dict,
# the caller's node as a root of its own (as a failed call leaves a node in
# a transform's plain copy on a host that binds nothing), the entry's later
# field refused: (whether the entries' list, the inner list and the plain
# dict's section copy what they are given). The inner list's copy is always
# made, and a node built of it (the wrapper of the plain dict) took the node.
ROOTS_IN_PLAIN = {
    "a copied list": (False, True, False),
    "a copied list of copied sections": (False, True, True),
    "a copied list in a copied list": (True, True, False),
}


@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("copies", list(ROOTS_IN_PLAIN))
def test_a_root_in_a_plain_dict_goes_back_from_the_copy_that_took_it(host, copies, bind):
    """The refused bind puts the inner list back in its entry, and what it
    built of the copy leaves with what it took: the node stays in its plain
    dict, with no parent and its own path, holding its child."""
    outer, inner, section = ROOTS_IN_PLAIN[copies]
    node = Dict({"leaf": {"v": 1}}, root_path=HOME)
    leaf = raw(node, "leaf")
    held = List([])
    list.append(held, {"a": node})
    lst = List([Dict(c=held, k=0)])
    spec = copying_spec(N.List(N.Dict([
        ("c", copying_spec(N.List(copying_spec(N.Dict([("a", N.Dict([("leaf", LEAF)]))]), section)), inner)),
        ("k", N.Str())])), outer)
    with pytest.raises(TypeError):
        BINDS[bind](lst, spec, False)
    entry = raw(lst, 0)
    assert raw(entry, "c") is held and held._topo_parent is entry and raw(raw(held, 0), "a") is node
    assert node._topo_parent is None and node._topo_path == HOME
    assert raw(node, "leaf") is leaf and leaf._topo_parent is node
    check_parents_hold(lst, node)


def copied_field(policy=None):
    return N.Field("a", SECTION, assign=policy), N.Field("b", SECTION, assign=policy), N.Field("t", N.Int())


def ref_fields(node):
    fields = [N.Field(k, N.Any(default=None), assign="ref") for k in "abt"]
    c = Dict(value_spec=N.Dict(N.Schema(fields)))
    c["a"], c["b"], c["t"] = node, node, "x"
    c.use_value_spec(None)
    return c


# A container holding the caller's node by reference at two places, each
# copied by the bind, its later entry refused: (the container, its places,
# the spec).
SHARED_BY_REFERENCE = {
    'a "ref" dict': (lambda node: Dict({"a": node, "b": node, "t": "x"}, assign="ref"), ["a", "b"],
                     N.Dict(N.Schema(list(copied_field())))),
    'two "ref" fields': (ref_fields, ["a", "b"], N.Dict(N.Schema(list(copied_field("ref"))))),
    'a "ref" list': (lambda node: List([node, node, {"leaf": {"v": "x"}}], assign="ref"), [0, 1], N.List(SECTION)),
}


@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("held", list(SHARED_BY_REFERENCE))
def test_a_node_held_by_reference_at_two_places_goes_back_to_both(host, held, bind):
    """The refused bind copied the node at each place: it goes back to
    both, with no parent and its own path, holding its child; what the
    dict's listeners were told describes it."""
    make, places, spec = SHARED_BY_REFERENCE[held]
    node = Dict({"leaf": {"v": 1}}, root_path=HOME)
    leaf = raw(node, "leaf")
    c = make(node)
    mirror = Mirror(c)
    with pytest.raises((TypeError, SharedHoldError)):
        BINDS[bind](c, spec, False)
    assert all(raw(c, k) is node for k in places)
    assert node._topo_parent is None and node._topo_path == HOME
    assert raw(node, "leaf") is leaf and leaf._topo_parent is node
    mirror.check()
    check_parents_hold(c, shared=(node,))


# Your code moves the list's elements while a bind copies them: it inserts
# before them (through the list's own insert or the base list's), or
# appends after them; or it writes the first element back over its copy.
MOVES = {
    "an insertion before them": lambda lst, first: lst.insert(0, {"leaf": {"v": 7}}),
    "an ungated insertion before them": lambda lst, first: list.insert(lst, 0, 5),
    # farther than a search near the noted place looks
    "twenty ungated insertions before them": lambda lst, first: list.__setitem__(lst, slice(0, 0), [5] * 20),
    "twenty ungated insertions between them": lambda lst, first: list.__setitem__(lst, slice(1, 1), [5] * 20),
    "an append after them": lambda lst, first: lst.append({"leaf": {"v": 7}}),
    "the first written back": lambda lst, first: lst.__setitem__(0, first),
}


@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("move", list(MOVES))
def test_a_refused_bind_puts_each_element_back_where_its_copy_stands_now(host, move, bind):
    """The elements' copies are made, your code moves them, and the bind is
    refused (by the last element, or as the caller keeps the elements):
    each element goes back where its copy stands now, in the order it had,
    with what it holds; what your code stored stays; the transform never
    met its own output; the tree is sound."""
    lst = List([{"leaf": {"v": 1}}, {"leaf": {"v": 2}}, {"leaf": {"v": "x"}}])
    elements = list(list.__iter__(lst))
    calls, made = [], []

    def copy_moving(value):
        calls.append(value)
        if len(calls) == len(elements):
            MOVES[move](lst, elements[0])
        made.append(dict(value))
        return made[-1]

    section = N.Dict([("leaf", LEAF)])
    section.set_transform(copy_moving)
    with pytest.raises((TypeError, SharedHoldError)):
        BINDS[bind](lst, N.List(section), False)
    assert not any(v is m for v in calls for m in made)
    now = list(list.__iter__(lst))
    assert [v for v in now if any(v is e for e in elements)] == elements
    for e in elements:
        assert e._topo_parent is lst and isinstance(dict.__getitem__(e, "leaf"), NODES)
    check_sound(lst, *elements)


# Your code reorders the list at each of the bind's first calls (the
# elements, how many calls move them, the move): the walk copies an element
# twice, through the copy it made first, and writes over others.
REORDERS = {
    "reversed at each of three calls": (4, 3, lambda lst: lst.reverse()),
    "an ungated insertion before them at each of two calls": (2, 2, lambda lst: list.insert(lst, 0, 5)),
}


@pytest.mark.parametrize("bind", list(BINDS))
@pytest.mark.parametrize("reorder", list(REORDERS))
def test_a_bind_over_a_list_your_code_reorders_leaves_each_node_at_one_place(host, reorder, bind):
    """The bind is refused (the caller keeps the elements): each element,
    in the list or written over, holds what it held, and no node stands at
    two places, whichever copies the collector freed; the tree is sound."""
    count, moving, move = REORDERS[reorder]
    lst = List([{"leaf": {"v": i}} for i in range(count)])
    elements = list(list.__iter__(lst))
    leaves = [raw(e, "leaf") for e in elements]
    calls = []

    def copy_moving(value):
        calls.append(value)
        if len(calls) <= moving:
            move(lst)
        return dict(value)

    section = N.Dict([("leaf", LEAF)])
    section.set_transform(copy_moving)
    try:
        BINDS[bind](lst, N.List(section), False)
    except SharedHoldError:
        pass
    else:  # the host binds nothing: the plain copies stay as the write-backs stored them
        assert host == "wrapping" and bind.startswith("use_value_spec")
        # The spec, which the collector does not walk, holds the list through its transform.
        lst.use_value_spec(None)
        return
    for e, leaf in zip(elements, leaves):
        assert raw(e, "leaf") is leaf and leaf._topo_parent is e
    check_sound(lst, *elements)
