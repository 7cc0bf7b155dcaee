"""A value that a symbolic container stores goes through its field's apply
once, the field's transform included, on every road: construction, binding a
spec, writes, and the containers a field wraps into nodes. What each road
stores is what the plain apply of the same spec gives (`Dict.apply`,
`List.apply`, `Field.apply`). The write-back of an apply over a symbolic
container still passes the container's gates and reports its update, and
the results of another spec applied over a bound container meet the
container's own field."""
import contextlib
import copy
import os
import threading

import pytest
from hypothesis import given, settings, strategies as st

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, check_settled, containers_below, forced, plain, raw_child
from vorn import object_bridge, symbolic
from vorn.objects import host_class, install_slots
from vorn.records import host_record_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field


class Leaf:
    """A leaf spec whose transform logs its calls: doubling an Int, or
    `str.split` on Any, which fails when it runs on its own result."""

    def __init__(self, spec_cls, transform, raw):
        self.spec_cls = spec_cls
        self.transform = transform
        self.raw = raw
        self.calls = []

    def spec(self):
        def logged(value):
            self.calls.append(value)
            return self.transform(value)

        return self.spec_cls().set_transform(logged)


LEAVES = {
    "doubling": lambda: Leaf(N.Int, lambda v: v * 2, 10),
    "split": lambda: Leaf(N.Any, str.split, "x y"),
}


@pytest.fixture(params=list(LEAVES))
def leaf(request):
    return LEAVES[request.param]()


@pytest.fixture(params=[False, True], ids=["plain-containers", "wrapped-containers"])
def wrapping(request, monkeypatch):
    """wrap_value keeping plain containers plain, or making them nodes as the host does."""
    monkeypatch.setattr(symbolic, "wrap_containers", request.param)
    return request.param


def leaf_count(value):
    """How many leaf values a given value holds."""
    if isinstance(value, dict):
        return sum(leaf_count(v) for v in value.values())
    if isinstance(value, list):
        return sum(leaf_count(v) for v in value)
    return 1


# --- value specs, each built fresh for the road and for the plain apply ------------


def const(leaf):
    return N.Dict([("a", leaf.spec())])


def open_key(leaf):
    return N.Dict([(N.StrKey(), leaf.spec())])


def pattern_key(leaf):
    return N.Dict([(N.StrKey("a.*"), leaf.spec())])


def const_and_open(leaf):
    return N.Dict([("a", leaf.spec()), (N.StrKey(), leaf.spec())])


def dict_in_const(leaf):
    return N.Dict([("a", N.Dict([("b", leaf.spec())]))])


def list_in_const(leaf):
    return N.Dict([("a", N.List(leaf.spec()))])


def dict_in_open(leaf):
    return N.Dict([(N.StrKey(), N.Dict([(N.StrKey(), leaf.spec())]))])


def list_of(leaf):
    return N.List(leaf.spec())


def list_of_lists(leaf):
    return N.List(N.List(leaf.spec()))


def list_of_dicts(leaf):
    return N.List(N.Dict([(N.StrKey(), leaf.spec())]))


# --- roads: each gives what it stored, with only the measured step's transform calls logged


def constructed(spec_of, given, **kw):
    return lambda leaf: Dict(given(leaf.raw), value_spec=spec_of(leaf), **kw)


def bound(spec_of, given):
    return lambda leaf: Dict(given(leaf.raw)).use_value_spec(spec_of(leaf))


def dict_write(spec_of, key, given, start=None):
    """`d[key] = value` on a dict bound without an apply (pass-through)."""
    def road(leaf):
        d = Dict(start or {}, value_spec=spec_of(leaf), pass_through=True)
        d[key] = given(leaf.raw)
        return d
    return road


def list_constructed(spec_of, given, **kw):
    return lambda leaf: List(given(leaf.raw), value_spec=spec_of(leaf), **kw)


def list_bound(spec_of, given):
    return lambda leaf: List(given(leaf.raw)).use_value_spec(spec_of(leaf))


def list_write(spec_of, write, given, start=()):
    def road(leaf):
        lst = List(list(start), value_spec=spec_of(leaf), pass_through=True)
        write(lst, given(leaf.raw))
        return lst
    return road


def iadd(lst, items):
    lst += items


def item_assign(lst, value):
    lst[0] = value


def slice_assign(lst, items):
    lst[0:1] = items


def one(raw):
    return {"a": raw}


def one_nested(raw):
    return {"a": {"b": raw}}


def one_listed(raw):
    return {"a": [raw]}


def listed(raw):
    return [raw]


def nested_list(raw):
    return [[raw]]


def nested_dict(raw):
    return [{"b": raw}]


DICT_ROADS = {
    "dict construct, constant key": (constructed(const, one), const, one),
    "dict construct, open key": (constructed(open_key, one), open_key, one),
    "dict construct, pattern key": (constructed(pattern_key, one), pattern_key, one),
    "dict construct, constant and open keys": (
        constructed(const_and_open, lambda r: {"a": r, "z": r}), const_and_open, lambda r: {"a": r, "z": r}),
    "dict construct, open key, wrap off": (constructed(open_key, one, wrap=False), open_key, one),
    "dict construct, nested dict at a constant key": (constructed(dict_in_const, one_nested), dict_in_const,
                                                      one_nested),
    "dict construct, nested list at a constant key": (constructed(list_in_const, one_listed), list_in_const,
                                                      one_listed),
    "dict construct, nested dict at an open key": (constructed(dict_in_open, one_nested), dict_in_open, one_nested),
    "dict use_value_spec, constant key": (bound(const, one), const, one),
    "dict use_value_spec, open key": (bound(open_key, one), open_key, one),
    "dict use_value_spec, nested dict": (bound(dict_in_open, one_nested), dict_in_open, one_nested),
    "dict write, constant key": (dict_write(const, "a", lambda r: r, {"a": 0}), const, one),
    "dict write, open key": (dict_write(open_key, "a", lambda r: r), open_key, one),
    "dict write, nested dict": (dict_write(dict_in_const, "a", lambda r: {"b": r}, {"a": None}), dict_in_const,
                                one_nested),
    "dict write, nested list": (dict_write(list_in_const, "a", listed, {"a": None}), list_in_const, one_listed),
    "dict write, nested dict at an open key": (dict_write(dict_in_open, "a", lambda r: {"b": r}), dict_in_open,
                                               one_nested),
}

LIST_ROADS = {
    "list construct": (list_constructed(list_of, listed), list_of, listed),
    "list construct, wrap off": (list_constructed(list_of, listed, wrap=False), list_of, listed),
    "list construct, nested list": (list_constructed(list_of_lists, nested_list), list_of_lists, nested_list),
    "list construct, nested dict": (list_constructed(list_of_dicts, nested_dict), list_of_dicts, nested_dict),
    "list use_value_spec": (list_bound(list_of, listed), list_of, listed),
    "list use_value_spec, nested list": (list_bound(list_of_lists, nested_list), list_of_lists, nested_list),
    "list append": (list_write(list_of, List.append, lambda r: r), list_of, listed),
    "list append, nested list": (list_write(list_of_lists, List.append, listed), list_of_lists, nested_list),
    "list append, nested dict": (list_write(list_of_dicts, List.append, lambda r: {"b": r}), list_of_dicts,
                                 nested_dict),
    "list insert": (list_write(list_of, lambda lst, v: lst.insert(0, v), lambda r: r), list_of, listed),
    "list insert, nested list": (list_write(list_of_lists, lambda lst, v: lst.insert(0, v), listed), list_of_lists,
                                 nested_list),
    "list extend": (list_write(list_of, List.extend, listed), list_of, listed),
    "list extend, nested list": (list_write(list_of_lists, List.extend, nested_list), list_of_lists, nested_list),
    "list +=": (list_write(list_of, iadd, listed), list_of, listed),
    "list +=, nested list": (list_write(list_of_lists, iadd, nested_list), list_of_lists, nested_list),
    "list item assignment": (list_write(list_of, item_assign, lambda r: r, [0]), list_of, listed),
    "list item assignment, nested list": (list_write(list_of_lists, item_assign, listed, [None]), list_of_lists,
                                          nested_list),
    "list slice assignment": (list_write(list_of, slice_assign, listed, [0]), list_of, listed),
    "list slice assignment, nested list": (list_write(list_of_lists, slice_assign, nested_list, [None]),
                                           list_of_lists, nested_list),
}


@pytest.mark.parametrize("road, spec_of, given", (DICT_ROADS | LIST_ROADS).values(),
                         ids=list(DICT_ROADS | LIST_ROADS))
def test_a_container_road_stores_the_plain_apply(leaf, wrapping, road, spec_of, given):
    expected = spec_of(leaf).apply(given(leaf.raw))
    applied_calls = len(leaf.calls)
    leaf.calls.clear()
    stored = plain(road(leaf))
    assert stored == expected
    assert len(leaf.calls) == applied_calls == leaf_count(given(leaf.raw))


# --- objects and records: what `Field.apply` gives ---------------------------------


class Notified:
    def _notify_field_updates(self, updates):
        vars(self).setdefault("updates", []).extend(updates)


def object_class(value_spec):
    cls = host_class([F("x", value_spec)], name="Once", attr_write=True)
    return install_slots(type("Once", (Notified, cls), {}))


def object_construct(value_spec, given, leaf):
    return object_class(value_spec)(x=given(leaf.raw)).field_dict()["x"]


def object_write(value_spec, given, leaf):
    obj = object_class(value_spec)(x=given(leaf.raw))
    leaf.calls.clear()
    obj.x = given(leaf.raw)
    return obj.field_dict()["x"]


def record_construct(value_spec, given, leaf):
    rec = host_record_class([F("x", value_spec)], name="OnceRec")(x=given(leaf.raw))
    return N._slot_record_inline_fields(rec, ["x"])["x"]


FIELD_VALUES = {
    "scalar field": (lambda leaf: leaf.spec(), lambda r: r),
    "list field": (list_of, listed),
    "dict field": (lambda leaf: N.Dict([("b", leaf.spec())]), lambda r: {"b": r}),
}
FIELD_ROADS = {"object construct": object_construct, "object write": object_write,
               "record construct": record_construct}


@pytest.mark.parametrize("value_kind", list(FIELD_VALUES))
@pytest.mark.parametrize("road", FIELD_ROADS.values(), ids=list(FIELD_ROADS))
def test_an_object_road_stores_the_field_apply(leaf, wrapping, road, value_kind):
    spec_of, given = FIELD_VALUES[value_kind]
    expected = F("x", spec_of(leaf)).apply(given(leaf.raw))
    leaf.calls.clear()
    stored = plain(road(spec_of(leaf), given, leaf))
    assert stored == expected
    assert len(leaf.calls) == 1


# --- what the write-back of an apply keeps ---------------------------------------------


@pytest.fixture
def events(monkeypatch):
    """wrap_value calls and delivered updates, in the order they happen."""
    log = []
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "wrap_calls", log)

    def notify(self, updates):
        log.extend(("update", u.path, u.old_value, u.new_value) for u in updates)

    monkeypatch.setattr(symbolic.ContainerMethods, "_notify_field_updates", notify)
    return log


def wraps_and_updates(log):
    return [e if isinstance(e, tuple) else ("wrap", plain(e["value"]), e["root_path"]) for e in log]


def test_a_wrapped_dict_write_makes_its_calls_and_updates_in_order(events):
    leaf = Leaf(N.Int, lambda v: v * 2, 10)
    inner = N.Dict([("b", leaf.spec())])
    d = Dict({"a": None}, value_spec=N.Dict([("a", inner)]), pass_through=True)
    d["a"] = {"b": 10}
    node = d["a"]
    assert wraps_and_updates(events) == [
        ("wrap", {"b": 10}, KeyPath("a")),
        ("update", KeyPath("b", KeyPath("a")), 10, 20),
        ("update", KeyPath("a"), None, node),
    ]
    assert node._value_spec is inner and node._topo_parent is d and leaf.calls == [10]


def test_a_wrapped_list_append_makes_its_calls_and_updates_in_order(events):
    leaf = Leaf(N.Int, lambda v: v * 2, 10)
    inner = N.List(leaf.spec())
    lst = List([], value_spec=N.List(inner))
    lst.append([10])
    node = lst[0]
    assert wraps_and_updates(events) == [
        ("wrap", [10], KeyPath(0)),
        ("update", KeyPath(0), object_bridge.MISSING_VALUE, node),
    ]
    assert node._value_spec is inner and node._topo_parent is lst and list(node) == [20]


def test_the_write_back_still_passes_the_gates():
    d = Dict({"a": 10}, accessor_writable=False)
    with pytest.raises(symbolic.WritePermissionError, match="accessor_writable"):
        d.use_value_spec(N.Dict([(N.StrKey(), Leaf(N.Int, lambda v: v * 2, 10).spec())]))
    assert dict(d) == {"a": 10}


def test_only_the_applied_container_takes_the_value_as_applied():
    leaf = Leaf(N.Int, lambda v: v * 2, 10)
    target = Dict({}, value_spec=open_key(leaf))

    class Forwarding(dict):
        """Passes every write on to `target`, which owes it its own apply."""

        def __setitem__(self, key, value):
            target[key] = value
            super().__setitem__(key, value)

    assert open_key(leaf).apply(Forwarding(a=10)) == {"a": 20}
    assert dict(target) == {"a": 40} and leaf.calls == [10, 20]


def test_a_mark_is_the_marking_thread_s_own():
    """Another thread's write of the very key and value meanwhile runs the field."""
    leaf = Leaf(N.Int, lambda v: v * 2, 10)
    paused, resume = threading.Event(), threading.Event()

    class Pausing(N.Schema):
        """Pauses the apply's write-back of 20 inside the dict's own item
        write, where it looks the field up: the mark is set meanwhile."""

        def get_field(self, key):
            if threading.current_thread() is applying and not paused.is_set():
                paused.set()
                resume.wait(10)
            return super().get_field(key)

    d = Dict({"a": 10})
    spec = N.Dict(Pausing([F(N.StrKey(), leaf.spec())], allow_nonconst_keys=True))
    applying = threading.Thread(target=d.use_value_spec, args=(spec,))
    applying.start()
    try:
        assert paused.wait(10)
        Dict.__setitem__(d, "a", 20)
        assert dict(d) == {"a": 40}
    finally:
        resume.set()
        applying.join(10)
    assert dict(d) == {"a": 20} and leaf.calls == [10, 20]


# --- another spec's apply over a bound container --------------------------------------
#
# A bound container goes on with the apply of another, compatible spec. That
# spec's results are written back through the container's own write, which
# runs the container's own field on them: only a result made by that very
# field is stored without running it again.


class WriteBackRoad:
    """A bound container holding the leaf value 1 (or `leaf`) somewhere
    inside: `spec_of` builds the whole spec around a leaf spec; `target`
    gives the innermost container and `key` is where the leaf sits in it."""

    def __init__(self, cls, spec_of, raw, target, key, wrapped=False):
        self.cls, self.spec_of, self.raw = cls, spec_of, raw
        self.target, self.key, self.wrapped = target, key, wrapped

    def build(self, own, leaf=None, cls=None, **kw):
        raw = copy.deepcopy(self.raw)
        if leaf is not None:
            self.target(raw)[self.key] = leaf
        return (cls or self.cls)(raw, value_spec=own, **kw)

    def build_as_given(self, own, leaf=None, cls=None, **kw):
        """The container bound to `own` without an apply, the nested node
        to its field's spec likewise: what it holds never met those fields,
        so the apply of `own` with the other flag runs them, once."""
        raw = copy.deepcopy(self.raw)
        if leaf is not None:
            self.target(raw)[self.key] = leaf
        cls = cls or self.cls
        if self.wrapped:
            outer = "a" if isinstance(raw, dict) else 0
            raw[outer] = cls(self.target(raw), value_spec=field_at(own, outer).value, pass_through=True, **kw)
        return cls(raw, value_spec=own, pass_through=True, **kw)

    def leaf_field(self, container):
        """The field that the innermost container formalizes the leaf with."""
        return field_at(self.target(container)._value_spec, self.key)

    def leaf_value(self, container):
        inner = self.target(container)
        return (dict.__getitem__ if isinstance(inner, dict) else list.__getitem__)(inner, self.key)

    def write(self, container, value):
        self.target(container)[self.key] = value


def at_a(d):
    return dict.__getitem__(d, "a")


def at_0(lst):
    return list.__getitem__(lst, 0)


WRITE_BACK_ROADS = {
    "constant key (schema road)": WriteBackRoad(Dict, lambda s: N.Dict([("a", s)]), {"a": 1}, lambda d: d, "a"),
    "open key (open-string loop)": WriteBackRoad(Dict, lambda s: N.Dict([(N.StrKey(), s)]), {"a": 1},
                                                 lambda d: d, "a"),
    "open key beside a constant one (schema road)": WriteBackRoad(
        Dict, lambda s: N.Dict([("b", N.Int()), (N.StrKey(), s)]), {"a": 1, "b": 0}, lambda d: d, "a"),
    "list": WriteBackRoad(List, N.List, [1], lambda lst: lst, 0),
    "dict node in a dict": WriteBackRoad(Dict, lambda s: N.Dict([("a", N.Dict([("b", s)]))]), {"a": {"b": 1}},
                                         at_a, "b", wrapped=True),
    "list node in a list": WriteBackRoad(List, lambda s: N.List(N.List(s)), [[1]], at_0, 0, wrapped=True),
}


def constantly(value):
    return N.Int().set_transform(lambda v: value)


@pytest.fixture(params=list(WRITE_BACK_ROADS))
def write_back_road(request, monkeypatch):
    road = WRITE_BACK_ROADS[request.param]
    monkeypatch.setattr(symbolic, "wrap_containers", road.wrapped)
    return road


def test_another_spec_s_result_that_the_own_field_refuses_is_refused(write_back_road):
    road = write_back_road
    twin = road.build(road.spec_of(N.Int(min_value=0)))
    with pytest.raises(ValueError) as direct:
        road.write(twin, -5)
    own = road.spec_of(N.Int(min_value=0))
    container = road.build(own)
    bound = road.target(container)._value_spec
    with pytest.raises(ValueError) as applied:
        road.spec_of(constantly(-5)).apply(container, allow_partial=True)
    assert str(applied.value) == str(direct.value)
    assert road.leaf_value(container) == 1
    assert container._value_spec is own and road.target(container)._value_spec is bound


@pytest.mark.parametrize("own_transform, stored, own_calls", [
    (None, 5, []),
    (lambda v: v + 100, 105, [5]),
], ids=["no own transform", "own transform"])
def test_another_spec_s_result_that_the_own_field_accepts_is_stored_as_the_own_field_makes_it(
        write_back_road, own_transform, stored, own_calls):
    road = write_back_road
    calls = []
    leaf = N.Int(min_value=0)
    if own_transform:
        leaf = leaf.set_transform(lambda v: calls.append(v) or own_transform(v))
    own = road.spec_of(leaf)
    container = road.build(own)
    calls.clear()
    road.spec_of(constantly(5)).apply(container, allow_partial=True)
    assert road.leaf_value(container) == stored and calls == own_calls
    assert container._value_spec is own


def test_an_equal_but_distinct_spec_s_result_meets_the_own_field(write_back_road):
    road = write_back_road
    leaf = Leaf(N.Int, lambda v: v * 2, 1)
    logged = leaf.spec()._transform
    own = road.spec_of(N.Int(min_value=0).set_transform(logged))
    twin = road.spec_of(N.Int(min_value=0).set_transform(logged))
    assert twin == own and twin is not own
    container = road.build(own)
    twin.apply(container, allow_partial=True)
    assert leaf.calls == [1, 2, 4] and road.leaf_value(container) == 8


@pytest.mark.parametrize("allow_partial", [False, True])
def test_the_bound_spec_applied_again_runs_its_field_once(write_back_road, allow_partial):
    """Over what the construct made, the other flag changes the flag and runs
    nothing; over what a pass-through construct stored, the field runs once."""
    road = write_back_road
    leaf = Leaf(N.Int, lambda v: v * 2, 1)
    own = road.spec_of(leaf.spec())
    container = road.cls(copy.deepcopy(road.raw), value_spec=own, allow_partial=not allow_partial)
    assert leaf.calls == [1]
    own.apply(container, allow_partial=allow_partial)
    assert leaf.calls == [1] and road.leaf_value(container) == 2
    assert container._value_spec is own and container._allow_partial == allow_partial
    given = road.build_as_given(own)
    own.apply(given, allow_partial=True)
    assert leaf.calls == [1, 1] and road.leaf_value(given) == 2


# --- the flags of a spec applied over a node -------------------------------------------
#
# The node's own flag, the apply's flag and the allow-partial flag scope
# apart from each other. The plain apply takes its flag from its argument,
# whatever the scope; so does the apply over a node, which stores that flag
# on the node: each transform and validator runs once, and what the node
# holds is what the plain apply gives (a required value left out is the
# missing value under a partial apply, refused under a strict one).

SCOPES = {"scope unforced": None, "scope forced partial": True, "scope forced strict": False}


def counted_fields(leaf, validated):
    """A doubling field `a` with a logging validator, and a required `r`."""
    return N.Dict(N.Schema([F("a", leaf.spec()).set_validator(validated.append), F("r", N.Int())]))


FLAG_NODES = {
    "dict": (Dict, counted_fields, {"a": 10}),
    "list": (List, lambda leaf, validated: N.List(counted_fields(leaf, validated)), [{"a": 10}]),
}


@pytest.mark.parametrize("scope", SCOPES.values(), ids=list(SCOPES))
@pytest.mark.parametrize("flag", [False, True], ids=["apply strict", "apply partial"])
@pytest.mark.parametrize("node_flag", [False, True], ids=["node strict", "node partial"])
@pytest.mark.parametrize("node_kind", list(FLAG_NODES))
def test_a_spec_applied_over_a_node_runs_once_whatever_the_flags(node_kind, node_flag, flag, scope):
    cls, spec_of, given = FLAG_NODES[node_kind]
    leaf, validated = Leaf(N.Int, lambda v: v * 2, 10), []
    try:
        expected = plain(spec_of(leaf, validated).apply(copy.deepcopy(given), allow_partial=flag))
    except ValueError:
        expected = None
    calls, checks = list(leaf.calls), list(validated)
    leaf.calls.clear(), validated.clear()
    node = cls(copy.deepcopy(given), allow_partial=node_flag)
    spec = spec_of(leaf, validated)
    with contextlib.nullcontext() if scope is None else forced(2, scope):
        if expected is None:
            with pytest.raises(ValueError, match="Required value"):
                spec.apply(node, allow_partial=flag)
            return
        spec.apply(node, allow_partial=flag)
    assert plain(node) == expected and node._allow_partial == flag
    assert (leaf.calls, validated) == (calls, checks) == ([10], [20])


# --- the bound spec applied again over what it made ----------------------------------
#
# A construct stores what its spec's fields made. The very spec applied over
# the node again (bound again with `use_value_spec`, or met as a field's spec
# by a parent's apply or construct) with the other flag stores that flag, in
# the nested nodes bound to their fields' specs too, and checks what the
# node holds under it: no user transform or validator runs (a strict flag
# refuses a required value left out). What a pass-through construct stored
# never met the fields: the other flag runs them, once. Another spec, even an
# equal one, runs its own fields.


def doubling_tree(calls, checked):
    """Doubling Int leaves at the top, in a nested dict and in a list of
    dicts; the top leaf's field has a logging validator."""
    def double(value):
        calls.append(value)
        return value * 2

    def leaf():
        return N.Int().set_transform(double)
    return N.Dict(N.Schema([F("a", leaf()).set_validator(checked.append), F("n", N.Dict([("b", leaf())])),
                            F("l", N.List(N.Dict([("c", leaf())])))]))


TREE = {"a": 1, "n": {"b": 1}, "l": [{"c": 1}]}
MADE_TREE = {"a": 2, "n": {"b": 2}, "l": [{"c": 2}]}
AGAIN_NODES = {
    "dict": (Dict, doubling_tree, lambda t: t),
    "list": (List, lambda calls, checked: N.List(doubling_tree(calls, checked)), lambda t: [t]),
}
AGAIN_ROADS = {
    "apply": lambda spec, node, flag: spec.apply(node, allow_partial=flag),
    "use_value_spec": lambda spec, node, flag: node.use_value_spec(spec, allow_partial=flag),
}


@pytest.fixture(params=[False, True], ids=["plain host", "wrapping and binding host"])
def binding_host(request, monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", request.param)
    monkeypatch.setattr(symbolic, "bind_containers", request.param)


@pytest.mark.parametrize("first", [False, True], ids=["made strict, again partial", "made partial, again strict"])
@pytest.mark.parametrize("road", list(AGAIN_ROADS))
@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_the_bound_spec_again_over_what_it_made_runs_nothing(binding_host, node_kind, road, first):
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    spec = spec_of(calls, checked)
    node = cls(shaped(copy.deepcopy(TREE)), value_spec=spec, allow_partial=first)
    assert (calls, checked) == ([1, 1, 1], [2])
    AGAIN_ROADS[road](spec, node, not first)
    assert (calls, checked) == ([1, 1, 1], [2])
    assert plain(node) == shaped(MADE_TREE) and node._allow_partial == (not first)
    if road == "apply":
        # The nested nodes bound to their fields' specs take the flag too.
        assert all(n._allow_partial == (not first) for n in containers_below(node))
    AGAIN_ROADS[road](spec, node, first)
    assert (calls, checked) == ([1, 1, 1], [2]) and plain(node) == shaped(MADE_TREE)
    check_settled(node)


def parent_construct(parent, node, flag):
    return Dict({"p": node}, value_spec=parent, allow_partial=flag)


def parent_apply(parent, node, flag):
    holder = Dict({"p": node})
    parent.apply(holder, allow_partial=flag)
    return holder


@pytest.mark.parametrize("first", [False, True], ids=["made strict, parent partial", "made partial, parent strict"])
@pytest.mark.parametrize("road", [parent_construct, parent_apply])
@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_a_parent_s_spec_meeting_what_the_field_s_spec_made_runs_nothing(binding_host, node_kind, road, first):
    """The node meets its field's spec, the very spec it is bound to, as
    another's value: it takes the parent's flag, and nothing runs again."""
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    spec = spec_of(calls, checked)
    node = cls(shaped(copy.deepcopy(TREE)), value_spec=spec, allow_partial=first)
    holder = road(N.Dict([("p", spec)]), node, not first)
    assert (calls, checked) == ([1, 1, 1], [2])
    assert raw_child(holder, "p") is node and plain(node) == shaped(MADE_TREE) and node._allow_partial == (not first)


@pytest.mark.parametrize("road", list(AGAIN_ROADS))
@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_the_bound_spec_again_strict_refuses_the_value_its_partial_apply_left_out(node_kind, road):
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    spec = spec_of(calls, checked)
    node = cls(shaped({"n": {"b": 1}, "l": []}), value_spec=spec, allow_partial=True)
    assert calls == [1]
    with pytest.raises(ValueError, match="Required value"):
        AGAIN_ROADS[road](spec, node, False)
    assert (calls, checked) == ([1], []) and node._allow_partial is True
    check_settled(node)


@pytest.mark.parametrize("first", [False, True], ids=["strict, then partial", "partial, then strict"])
@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_the_bound_spec_runs_once_over_what_a_pass_through_construct_stored(binding_host, node_kind, first):
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    spec = spec_of(calls, checked)
    node = cls(shaped(copy.deepcopy(TREE)), value_spec=spec, pass_through=True, allow_partial=first)
    spec.apply(node, allow_partial=first)
    assert (calls, checked) == ([], [])
    spec.apply(node, allow_partial=not first)
    assert (calls, checked) == ([1, 1, 1], [2]) and plain(node) == shaped(MADE_TREE)
    # What that apply made is made: the flag back runs nothing.
    spec.apply(node, allow_partial=first)
    assert (calls, checked) == ([1, 1, 1], [2]) and plain(node) == shaped(MADE_TREE)


@pytest.mark.parametrize("first", [False, True], ids=["made strict, again partial", "made partial, again strict"])
@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_an_equal_spec_over_what_the_bound_one_made_runs_its_fields(monkeypatch, node_kind, first):
    """The equal spec's fields run on what the nodes hold, and the nodes'
    own fields on what they give (a host that makes nested nodes)."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    node = cls(shaped(copy.deepcopy(TREE)), value_spec=spec_of(calls, checked), allow_partial=first)
    calls.clear(), checked.clear()
    spec_of(calls, checked).apply(node, allow_partial=not first)
    assert sorted(calls) == [2, 2, 2, 4, 4, 4] and checked == [4, 8]
    assert plain(node) == shaped({"a": 8, "n": {"b": 8}, "l": [{"c": 8}]})


@pytest.mark.parametrize("node_kind", list(AGAIN_NODES))
def test_init_again_runs_the_fields_on_what_a_pass_through_construct_stored(node_kind):
    """The entries a pass-through construct stored never met the spec's
    fields: `__init__` again keeps them, and they meet their fields once."""
    cls, spec_of, shaped = AGAIN_NODES[node_kind]
    calls, checked = [], []
    spec = spec_of(calls, checked)
    node = cls(shaped(copy.deepcopy(TREE)), value_spec=spec, pass_through=True)
    node.__init__(type(node)(), value_spec=spec)
    assert (calls, checked) == ([1, 1, 1], [2]) and plain(node) == shaped(MADE_TREE)


# --- a container initialised again with the spec it is bound to ------------------------
#
# `__init__` again keeps what the new input leaves out: the entries of a dict,
# the elements a list appends after. What the spec's fields made of them does
# not meet those fields' user code again; the new values do, once. Another
# spec, even an equal one, did not make them: its fields run on them.


def defaulted_dict(leaf, validated):
    return N.Dict(N.Schema([F("a", N.Int(default=3).set_transform(leaf.spec()._transform)).set_validator(
        validated.append), F("b", N.Int()), F("n", N.Dict([("x", leaf.spec())]))]))


def doubled_list(leaf, validated):
    spec = N.List(N.Dict([("x", leaf.spec())]))
    # Logs a plain copy: a node kept by its own field's validator would make a
    # cycle through the field that the collector does not see.
    spec.element.set_validator(lambda value: validated.append(plain(value)))
    return spec


# (class, spec, first input, new input, what each __init__ again stores after the first)
INIT_AGAIN = {
    "dict, a default and a nested dict kept": (
        Dict, defaulted_dict, {"b": 1, "n": {"x": 1}}, {"b": 2},
        lambda rounds: {"b": 2, "a": 6, "n": {"x": 2}}),
    "list, its elements kept before the new ones": (
        List, doubled_list, [{"x": 1}], [{"x": 5}], lambda rounds: [{"x": 2}] + [{"x": 10}] * rounds),
}


@pytest.mark.parametrize("case", list(INIT_AGAIN))
def test_init_again_keeps_what_its_spec_made(wrapping, case):
    cls, spec_of, first, new, stored = INIT_AGAIN[case]
    leaf, validated = Leaf(N.Int, lambda v: v * 2, 1), []
    spec = spec_of(leaf, validated)
    node = cls(copy.deepcopy(first), value_spec=spec)
    for rounds in (1, 2, 3):
        leaf.calls.clear(), validated.clear()
        node.__init__(copy.deepcopy(new), value_spec=spec)
        assert plain(node) == stored(rounds)
        # Each new value met its field once; nothing kept met it again.
        assert len(leaf.calls) == (1 if cls is List else 0) and len(validated) == (1 if cls is List else 0)
    assert node._value_spec is spec


def taking_in(kind, leaf, validated):
    """The spec of a container whose entries carry a doubled `k`, each
    entry's field logging what it accepts."""
    item = N.Dict([("k", leaf.spec())])
    if kind == "list":
        spec = N.List(item)
        spec.element.set_validator(lambda value: validated.append(plain(value)))
        return spec
    return N.Dict(N.Schema([F(key, item).set_validator(lambda value: validated.append(plain(value)))
                            for key in "zabc"]))


@pytest.mark.parametrize("failing", [0, 1, 2, None], ids=["first", "second", "third", "none"])
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_init_again_runs_each_field_once_on_what_it_takes_in(wrapping, kind, failing):
    """Each entry up to the failing one meets its field once, those after it
    never; what the call keeps, from before or taken in, its spec's apply
    does not run again."""
    leaf, validated = Leaf(N.Int, lambda v: v * 2, 1), []
    spec = taking_in(kind, leaf, validated)
    first = [{"k": 5}] if kind == "list" else {key: {"k": 5} for key in "zabc"}
    node = (List if kind == "list" else Dict)(first, value_spec=spec)
    raw = ["bad" if i == failing else i + 1 for i in range(3)]
    given = [{"k": k} for k in raw]  # a plain container's field may write into it
    leaf.calls.clear(), validated.clear()
    if failing is None:
        node.__init__(given if kind == "list" else dict(zip("abc", given)), value_spec=spec)
    else:
        with pytest.raises(TypeError, match="bad"):
            node.__init__(given if kind == "list" else dict(zip("abc", given)), value_spec=spec)
    taken = len(given) if failing is None else failing
    assert leaf.calls == raw[:taken + 1]
    made = [{"k": 2 * (i + 1)} for i in range(taken)]
    assert validated == made
    if kind == "list":
        assert plain(node) == [{"k": 10}] + made
    else:
        assert plain(node) == {"z": {"k": 10}, **dict(zip("abc", made + [{"k": 10}] * (3 - taken)))}
    if failing is None:
        assert node._value_spec is spec
        spec.apply(node)
        assert len(leaf.calls) == len(given) and len(validated) == len(given)


def test_init_again_runs_another_spec_s_fields_on_what_it_keeps():
    leaf, validated = Leaf(N.Int, lambda v: v * 2, 1), []
    node = Dict({"b": 1, "n": {"x": 1}}, value_spec=defaulted_dict(leaf, validated))
    equal = defaulted_dict(leaf, validated)
    leaf.calls.clear(), validated.clear()
    node.__init__({"b": 2}, value_spec=equal)
    assert plain(node) == {"b": 2, "a": 12, "n": {"x": 4}} and leaf.calls == [6, 2] and validated == [12]


@pytest.mark.parametrize("cls, spec, first", [
    (Dict, N.Dict([("a", N.Int().set_transform(lambda v: v * 2))]), {}),
    (List, N.List(N.Dict([("a", N.Int())])), [{}]),
], ids=["dict", "list"])
def test_init_again_checks_what_it_keeps_under_its_new_flag(cls, spec, first):
    """A required value left out under the partial flag is refused when the
    container is initialised again strict."""
    node = cls(copy.deepcopy(first), value_spec=spec, allow_partial=True)
    with pytest.raises(ValueError, match="Required value"):
        node.__init__(type(first)(), value_spec=spec)


# --- what the own write would still do --------------------------------------------------
#
# A write-back skips the container's own field only where that write would do
# nothing more. A road that ran the field's value spec alone (the open-string
# loop, a List apply without a child transform) still owes the field's
# validator; a value spec cached before the field was extended, a caller's
# child transform and a subclass's own item write each leave a value that
# the own field has to meet.


def field_at(spec, key):
    """The field that a Dict or List spec gives the value at `key`."""
    return spec.element if isinstance(spec, N.List) else spec.schema.get_field(key)


def refusing_negatives(log):
    def validator(value):
        log.append(value)
        if value < 0:
            raise ValueError(f"{value} is negative")
    return validator


def logging_shift(log, step):
    return N.Int().set_transform(lambda v: log.append(v) or v + step)


@pytest.mark.parametrize("step", [-2, 1], ids=["refused", "accepted"])
def test_the_field_s_validator_runs_once_on_a_written_back_result(write_back_road, step):
    road = write_back_road
    transformed, validated = [], []
    own = road.spec_of(logging_shift(transformed, step))
    container = road.build_as_given(own, leaf=1 + step)
    bound = road.target(container)._value_spec
    road.leaf_field(container).set_validator(refusing_negatives(validated))
    before = road.leaf_value(container)
    transformed.clear()
    if step < 0:
        twin = road.build(own, leaf=5)
        with pytest.raises(ValueError) as direct:
            road.write(twin, before)
        with pytest.raises(ValueError) as applied:
            own.apply(container, allow_partial=True)
        assert str(applied.value) == str(direct.value)
        assert road.leaf_value(container) == before
    else:
        own.apply(container, allow_partial=True)
        assert road.leaf_value(container) == before + step
        assert transformed == [before] and validated == [before + step]
    assert container._value_spec is own and road.target(container)._value_spec is bound


BINDINGS = {
    "construct": lambda cls, raw, spec, wrap: cls(raw, value_spec=spec, wrap=wrap),
    "use_value_spec": lambda cls, raw, spec, wrap: cls(raw, wrap=wrap).use_value_spec(spec),
}


@pytest.mark.parametrize("wrap", [False, True], ids=["wrap off", "wrap on"])
@pytest.mark.parametrize("binding", list(BINDINGS))
@pytest.mark.parametrize("road_name", ["open key (open-string loop)", "list"])
def test_binding_runs_the_field_s_validator_on_what_the_value_spec_changed(road_name, binding, wrap):
    road = WRITE_BACK_ROADS[road_name]
    own = road.spec_of(logging_shift([], -2))
    field_at(own, road.key).set_validator(refusing_negatives([]))
    twin = road.build(own, leaf=5)
    with pytest.raises(ValueError) as direct:
        road.write(twin, 1)
    with pytest.raises(ValueError) as bound:
        BINDINGS[binding](road.cls, copy.deepcopy(road.raw), own, wrap)
    assert str(bound.value) == str(direct.value)


def extend_field(spec, key, base):
    """Field.extend over the very field: its value spec becomes a narrowed copy."""
    key_spec = N.ListKey() if isinstance(spec, N.List) else N.StrKey()
    field_at(spec, key).extend(F(key_spec, base))


def extend_shallow_copy(spec, key, base):
    """List.extend on a shallow copy, whose element field is the spec's own."""
    copy.copy(spec).extend(N.List(base))


CACHING_ROADS = [
    ("open key (open-string loop)", extend_field),
    ("list", extend_field),
    ("list", extend_shallow_copy),
    ("list node in a list", extend_field),
    ("list node in a list", extend_shallow_copy),
]


@pytest.mark.parametrize("base, stored", [
    (lambda: N.Int(max_value=2), None),
    (lambda: N.Int(min_value=0), 3),
], ids=["refused", "accepted"])
@pytest.mark.parametrize("road_name, extend", CACHING_ROADS,
                         ids=[f"{name}, {extend.__name__}" for name, extend in CACHING_ROADS])
def test_a_field_extended_after_binding_meets_its_spec_as_it_now_stands(monkeypatch, road_name, extend, base, stored):
    """The road applies the value spec the field holds when the walk starts,
    the extended one, once (2 -> 3): not the one the container spec was
    built with."""
    road = WRITE_BACK_ROADS[road_name]
    monkeypatch.setattr(symbolic, "wrap_containers", road.wrapped)
    calls = []
    own = road.spec_of(logging_shift(calls, 1))
    container = road.build_as_given(own, leaf=2)
    inner = road.target(container)._value_spec
    extend(inner, road.key, base())
    calls.clear()
    if stored is None:
        with pytest.raises(ValueError) as applied:
            own.apply(container, allow_partial=True)
        assert road.leaf_value(container) == 2 and calls == [2]
        assert str(applied.value).startswith("Value 3 is out of range (min=None, max=2).")
    else:
        own.apply(container, allow_partial=True)
        assert road.leaf_value(container) == stored and calls == [2]
    assert container._value_spec is own and road.target(container)._value_spec is inner


def returning(value):
    """A caller's child transform that puts `value` in place of every int."""
    return lambda path, field, v: value if type(v) is int else v


@pytest.mark.parametrize("allow_partial", [False, True])
def test_a_caller_s_child_transform_result_that_the_own_field_refuses_is_refused(write_back_road, allow_partial):
    road = write_back_road
    twin = road.build(road.spec_of(N.Int(min_value=0)))
    with pytest.raises(ValueError) as direct:
        road.write(twin, -5)
    own = road.spec_of(N.Int(min_value=0))
    container = road.build(own, allow_partial=not allow_partial)
    bound = road.target(container)._value_spec
    with pytest.raises(ValueError) as applied:
        own.apply(container, allow_partial=allow_partial, child_transform=returning(-5))
    assert str(applied.value) == str(direct.value)
    assert road.leaf_value(container) == 1
    assert container._value_spec is own and road.target(container)._value_spec is bound


@pytest.mark.parametrize("allow_partial", [False, True])
def test_a_caller_s_child_transform_result_meets_the_own_field_s_checks_only(write_back_road, allow_partial):
    """The own field made the value with the caller's transform: the own
    write completes it with the field's checks, its transform not run again."""
    road = write_back_road
    calls = []
    own = road.spec_of(N.Int(min_value=0).set_transform(lambda v: calls.append(v) or v + 100))
    container = road.build_as_given(own, leaf=101, allow_partial=not allow_partial)
    calls.clear()
    own.apply(container, allow_partial=allow_partial, child_transform=returning(5))
    assert road.leaf_value(container) == 5 and calls == [101]
    assert container._value_spec is own


class AppendingDict(Dict):
    """A dict whose item write appends `extra` to a list value first."""

    extra = None

    def __setitem__(self, key, value):
        if self.extra is not None and type(value) is list:
            value.append(self.extra)
        super().__setitem__(key, value)


class AppendingList(List):
    """A list whose core write appends `extra` to a list value first."""

    extra = None

    def _set_item_without_permission_check(self, key, value):
        if self.extra is not None and type(value) is list:
            value.append(self.extra)
        return super()._set_item_without_permission_check(key, value)


def overriding_write(container, key, value):
    """The write that the subclass overrides: item assignment, or the list's core write."""
    if isinstance(container, dict):
        container[key] = value
    else:
        container._set_item_without_permission_check(key, value)


@pytest.mark.parametrize("extra, stored", [(-1, None), (7, [1, 7])], ids=["refused", "accepted"])
@pytest.mark.parametrize("road_name", ["constant key (schema road)", "open key (open-string loop)",
                                       "open key beside a constant one (schema road)", "list"])
def test_a_subclass_s_item_write_that_changes_the_value_meets_the_own_field(road_name, extra, stored):
    road = WRITE_BACK_ROADS[road_name]
    cls = AppendingList if road.cls is List else AppendingDict
    calls = []
    own = road.spec_of(N.List(N.Int(min_value=0)).set_transform(lambda v: calls.append(list(v)) or list(v)))
    twin, container = road.build(own, leaf=[1], cls=cls), road.build_as_given(own, leaf=[1], cls=cls)
    twin.extra = container.extra = extra
    calls.clear()
    if stored is None:
        with pytest.raises(ValueError) as direct:
            overriding_write(twin, road.key, [1])
        with pytest.raises(ValueError) as applied:
            own.apply(container, allow_partial=True)
        assert str(applied.value) == str(direct.value)
        assert road.leaf_value(container) == [1]
    else:
        own.apply(container, allow_partial=True)
        assert road.leaf_value(container) == stored and calls == [[1], [1, 7]]
    assert container._value_spec is own


# --- random nestings: construct and bind against the plain apply -------------------

shapes = st.recursive(
    st.just(("leaf",)),
    lambda inner: st.one_of(
        st.tuples(st.just("const"), st.dictionaries(st.sampled_from(["a", "b", "c"]), inner, min_size=1, max_size=3)),
        st.tuples(st.just("open"), inner),
        st.tuples(st.just("list"), inner),
    ),
    max_leaves=6,
)


def spec_of_shape(shape, leaf, symbolic_values=None):
    """The spec of a shape; `symbolic_values` (an iterator) gives each
    container spec's `symbolic` in the order they are built, None once it
    runs out."""
    if shape[0] == "leaf":
        return leaf.spec()
    sym = next(symbolic_values, None) if symbolic_values is not None else None
    if shape[0] == "const":
        return N.Dict([(k, spec_of_shape(s, leaf, symbolic_values)) for k, s in shape[1].items()], symbolic=sym)
    if shape[0] == "open":
        return N.Dict([(N.StrKey(), spec_of_shape(shape[1], leaf, symbolic_values))], symbolic=sym)
    return N.List(spec_of_shape(shape[1], leaf, symbolic_values), symbolic=sym)


def value_of_shape(draw, shape, gaps=False, most=3):
    """A value of the shape; with `gaps`, its constant keys may be absent."""
    if shape[0] == "leaf":
        return draw(st.integers(-5, 5))
    if shape[0] == "const":
        present = {k: s for k, s in shape[1].items() if not gaps or draw(st.booleans())}
        return {k: value_of_shape(draw, s, gaps, most) for k, s in present.items()}
    n = draw(st.integers(0, most))
    if shape[0] == "open":
        return {f"k{i}": value_of_shape(draw, shape[1], gaps, most) for i in range(n)}
    return [value_of_shape(draw, shape[1], gaps, most) for _ in range(n)]


@st.composite
def shaped_values(draw):
    shape = draw(shapes.filter(lambda s: s[0] != "leaf"))
    return shape, value_of_shape(draw, shape)


ROOT_ROADS = {
    "construct": lambda cls, value, spec, partial, wrap: cls(value, value_spec=spec, allow_partial=partial, wrap=wrap),
    "bind": lambda cls, value, spec, partial, wrap: cls(value, allow_partial=partial, wrap=wrap).use_value_spec(
        spec, allow_partial=partial),
}


@contextlib.contextmanager
def host_settings(wrap_containers, bind_containers, scope):
    """The stand-in host's wrapping and binding, and the allow-partial flag
    scope forced to `scope` (None: not forced), inside the block."""
    saved = symbolic.wrap_containers, symbolic.bind_containers
    symbolic.wrap_containers, symbolic.bind_containers = wrap_containers, bind_containers
    try:
        with contextlib.nullcontext() if scope is None else forced(2, scope):
            yield
    finally:
        symbolic.wrap_containers, symbolic.bind_containers = saved


@settings(max_examples=int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150")), deadline=None)
@given(shaped_values(), st.sampled_from(sorted(ROOT_ROADS)), st.booleans(), st.booleans(), st.booleans(),
       st.booleans(), st.booleans(), st.lists(st.sampled_from([None, True, False]), max_size=8))
def test_random_nestings_store_the_plain_apply(shaped, road, wrap, bind, partial, own_wrap, forcing, symbolic_values):
    """With the host wrapping and binding plain containers or not, the root
    partial or not (the flag scope forced to the root's flag or not), its
    wrap flag on or off, and each container spec symbolic, not, or open,
    every leaf's transform runs once. A flag scope forced to the other flag
    or a child under another flag: see test_symbolic_write_back_inputs.py."""
    shape, value = shaped
    leaf = LEAVES["doubling"]()
    expected = spec_of_shape(shape, leaf).apply(copy.deepcopy(value))
    applied_calls = len(leaf.calls)
    leaf.calls.clear()
    cls = List if shape[0] == "list" else Dict
    spec = spec_of_shape(shape, leaf, iter(symbolic_values))
    with host_settings(wrap, bind, partial if forcing else None):
        stored = plain(ROOT_ROADS[road](cls, copy.deepcopy(value), spec, partial, own_wrap))
    assert stored == expected
    assert len(leaf.calls) == applied_calls == leaf_count(value)


class ShiftedLeaf:
    """A leaf spec for the foreign apply: an Int less one, unchecked."""

    @staticmethod
    def spec():
        return N.Int().set_transform(lambda v: v - 1)


class CheckedLeaf(Leaf):
    """The bound spec's leaf: a doubling Int that refuses negatives."""

    def __init__(self):
        super().__init__(lambda: N.Int(min_value=0), lambda v: v * 2, 0)


class ChecksOnlyLeaf:
    """The bound spec's leaf as its checks see a value made already: no
    transform, no validator."""

    @staticmethod
    def spec():
        return N.Int(min_value=0)


def absolute(value):
    """The value with each leaf made non-negative."""
    if isinstance(value, dict):
        return {k: absolute(v) for k, v in value.items()}
    if isinstance(value, list):
        return [absolute(v) for v in value]
    return abs(value)


def leaf_fields(spec):
    """The fields of every leaf position of a nesting of Dict and List specs."""
    fields = [spec.element] if isinstance(spec, N.List) else list(spec.schema.fields.values())
    return [f for field in fields for f in ([field] if isinstance(field.value, N.Int) else leaf_fields(field.value))]


def refusing_over(limit):
    def validator(value):
        if value > limit:
            raise ValueError(f"{value} is over {limit}")
    return validator


def with_limit(spec, limit):
    """The spec, its leaf fields refusing values over `limit` (None: no validator)."""
    if limit is not None:
        for field in leaf_fields(spec):
            field.set_validator(refusing_over(limit))
    return spec


def passing(path, field, value):
    """A child transform that keeps every value: each one goes through its field's apply."""
    return value


@settings(max_examples=int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150")), deadline=None)
@given(shaped_values(), st.booleans(), st.sampled_from(["foreign", "own"]), st.none() | st.integers(0, 40),
       st.sampled_from([None, -3, 2, 7]))
def test_random_nestings_store_what_the_own_fields_make(shaped, allow_partial, applied, limit, shift):
    """A foreign spec, or the bound spec itself, applied with the other flag
    over a bound tree of nodes whose leaf fields may have validators, with or
    without a caller's child transform, stores at every leaf what the bound
    spec's fields make of a foreign apply's result (each leaf field runs
    once), and what their checks alone make of the bound spec's own, which
    runs no leaf field's user code on what it made; and is refused where
    they refuse."""
    shape, value = shaped
    own_leaf = CheckedLeaf()
    child_transform = None if shift is None else (lambda path, field, v: v + shift if type(v) is int else v)
    cls = List if shape[0] == "list" else Dict
    saved = symbolic.wrap_containers
    symbolic.wrap_containers = True
    try:
        container = cls(absolute(value), value_spec=spec_of_shape(shape, own_leaf), allow_partial=not allow_partial)
        own = with_limit(container._value_spec, limit)
        applying = own if applied == "own" else spec_of_shape(shape, ShiftedLeaf)
        stored = plain(container)
        try:
            result = stored
            if applied == "own":
                twin = checking = spec_of_shape(shape, ChecksOnlyLeaf)
            else:
                twin, checking = spec_of_shape(shape, ShiftedLeaf), with_limit(spec_of_shape(shape, own_leaf), limit)
            result = twin.apply(copy.deepcopy(stored), child_transform=child_transform)
            expected = checking.apply(result, child_transform=passing)
        except ValueError:
            with pytest.raises(ValueError):
                applying.apply(container, allow_partial=allow_partial, child_transform=child_transform)
            return
        own_leaf.calls.clear()
        applying.apply(container, allow_partial=allow_partial, child_transform=child_transform)
    finally:
        symbolic.wrap_containers = saved
    assert plain(container) == expected
    assert len(own_leaf.calls) == (0 if applied == "own" else leaf_count(stored))
