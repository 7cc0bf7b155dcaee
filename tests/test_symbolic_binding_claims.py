"""A bound container holds what its bound spec accepts under its partial
flag, whichever road bound the spec or changed the flag: a construct, a
re-bind, a parent's construct or write, an object's or a record's construct
or field write, or a spec applied over it directly. The binding is checked
once by the operation that made it (after the spec's own transform, through
a Union's candidates, under a foreign compatible spec, on a re-bind), and an
operation that fails leaves the binding and the flag as they were, so a
retry is checked again. A container bound by an apply takes that apply's
partial flag.

Every case is checked against the specs' own apply of a plain copy: the
road succeeds exactly when the applied spec and the node's own bound spec
accept the content under the flag the road gives it.
"""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import check_settled, children_of, plain
from vorn import symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field
MISSING = symbolic.MISSING_VALUE


@pytest.fixture(params=[False, True], ids=["plain-host", "wrapping-host"])
def host(request, monkeypatch):
    """The stand-in host keeping plain containers plain, or wrapping and
    binding them as the host package does."""
    monkeypatch.setattr(symbolic, "wrap_containers", request.param)
    monkeypatch.setattr(symbolic, "bind_containers", request.param)
    return request.param


# --- reading a tree raw ------------------------------------------------------------


def bound_nodes(*roots):
    found, todo = [], list(roots)
    while todo:
        value = todo.pop()
        if isinstance(value, (N.SymDict, N.SymList)) and value._value_spec is not None:
            found.append(value)
        todo.extend(v for _, v in children_of(value))
    return found


def check_claims(*roots):
    """Every bound container below the roots holds what its spec accepts
    under its own flag."""
    for node in bound_nodes(*roots):
        node._value_spec.apply(plain(node), allow_partial=node._allow_partial)


def state(node, content=True):
    """What a refused call leaves as it was: the binding, the flag, the
    parent, and what the node holds unless the spec's own transform changed
    it in place (a change that stays, as every write an apply made does)."""
    return node._value_spec, node._allow_partial, node._topo_parent, plain(node) if content else None


def accepts(spec, value, partial):
    try:
        spec.apply(plain(value), allow_partial=partial)
    except (ValueError, TypeError, KeyError):
        return False
    return True


# --- the roads that bind a value under a spec ------------------------------------------


def raw_at(container, key):
    if isinstance(container, N.SymObject):
        return container.field_dict()[key]
    return (dict.__getitem__ if isinstance(container, dict) else list.__getitem__)(container, key)


def notified(cls):
    cls._notify_field_updates = lambda self, updates: None
    return cls


def obj_class(spec, attr_write=False):
    return notified(host_class([F("c", spec)], name="Holder", attr_write=attr_write))


def rec_class(spec):
    # A record's field write is the host's own: the native core builds none.
    return notified(host_record_class([F("c", spec)], name="RecHolder"))


def by_apply(spec, value, partial, valid):
    return spec.apply(value, allow_partial=partial), None


def by_dict_construct(spec, value, partial, valid):
    d = Dict({"c": value}, value_spec=N.Dict([("c", spec)]), allow_partial=partial)
    return raw_at(d, "c"), d


def by_dict_write(spec, value, partial, valid):
    d = Dict({"c": valid()}, value_spec=N.Dict([("c", spec)]), allow_partial=partial)
    d["c"] = value
    return raw_at(d, "c"), d


def by_list_construct(spec, value, partial, valid):
    lst = List([value], value_spec=N.List(spec), allow_partial=partial)
    return raw_at(lst, 0), lst


def by_list_write(spec, value, partial, valid):
    lst = List([valid()], value_spec=N.List(spec), allow_partial=partial)
    lst[0] = value
    return raw_at(lst, 0), lst


def by_list_append(spec, value, partial, valid):
    lst = List([], value_spec=N.List(spec), allow_partial=partial)
    lst.append(value)
    return raw_at(lst, 0), lst


def by_object_construct(spec, value, partial, valid):
    o = obj_class(spec)(c=value, allow_partial=partial)
    return raw_at(o, "c"), o


def by_object_write(spec, value, partial, valid):
    o = obj_class(spec, attr_write=True)(c=valid(), allow_partial=partial)
    o.c = value
    return raw_at(o, "c"), o


def by_record_construct(spec, value, partial, valid):
    r = rec_class(spec)(c=value, allow_partial=partial)
    return r.c, r


ROADS = {
    "apply": by_apply,
    "dict construct": by_dict_construct,
    "dict write": by_dict_write,
    "list construct": by_list_construct,
    "list write": by_list_write,
    "list append": by_list_append,
    "object construct": by_object_construct,
    "object write": by_object_write,
    "record construct": by_record_construct,
}


@pytest.fixture(params=list(ROADS))
def road(request):
    return ROADS[request.param]


# --- the specs and what they hold ---------------------------------------------------------


def dict_spec(**kw):
    return N.Dict([("x", N.Int()), ("y", N.Int(default=0))], **kw)


def list_spec(**kw):
    return N.List(N.Int(), **kw)


def sort_in_place(value):
    list.sort(value)
    return value


def set_y_in_place(value):
    dict.__setitem__(value, "y", 7)
    return value


# (spec factory, node class, a content the spec accepts strictly, one it
# refuses, whether the spec's transform changes the node in place)
SPECS = {
    "dict": (dict_spec, Dict, {"x": 1}, {"x": "a"}, False),
    "dict, identity transform": (lambda: dict_spec(transform=lambda v: v), Dict, {"x": 1}, {"x": "a"}, False),
    "dict, changed copy": (lambda: dict_spec(transform=lambda v: {**plain(v), "y": 5}), Dict, {"x": 1}, {"x": "a"},
                           False),
    "dict, in-place change": (lambda: dict_spec(transform=set_y_in_place), Dict, {"x": 1}, {"x": "a"}, True),
    "list": (list_spec, List, [2, 1], [1, "a"], False),
    "list, identity transform": (lambda: list_spec(transform=lambda v: v), List, [2, 1], [1, "a"], False),
    "list, changed copy": (lambda: list_spec(transform=lambda v: plain(v) + [9]), List, [2, 1], ["a"], False),
    "list, in-place change": (lambda: list_spec(transform=sort_in_place), List, [2, 1], ["a", 1], True),
}


@pytest.fixture(params=list(SPECS))
def kind(request):
    return SPECS[request.param]


def run(road, spec, value, partial, valid):
    """The road's outcome: (placed node, root), or the exception it raised."""
    try:
        return road(spec, value, partial, valid)
    except (ValueError, TypeError, KeyError) as e:
        return e


# --- a plain value or a free node: bound, checked, or refused whole --------------------


@pytest.mark.parametrize("accepted", [True, False], ids=["accepted-content", "refused-content"])
@pytest.mark.parametrize("given", ["plain", "node", "partial node"])
@pytest.mark.parametrize("partial", [False, True], ids=["strict", "partial"])
def test_a_road_binds_only_what_the_spec_accepts(host, road, kind, accepted, given, partial):
    make_spec, cls, good, bad, in_place = kind
    content = good if accepted else bad
    spec = make_spec()
    value = plain(content) if given == "plain" else cls(plain(content), allow_partial=given == "partial node")
    before = state(value, not in_place) if given != "plain" else None
    expected = accepts(make_spec(), content, partial)
    outcome = run(road, spec, value, partial, lambda: cls(plain(good)) if host else plain(good))
    if isinstance(outcome, Exception):
        assert not expected, outcome
        if before is not None:
            assert state(value, not in_place) == before
        return
    assert expected
    placed, root = outcome
    check_claims(placed, *([root] if root is not None else []))
    if isinstance(placed, (N.SymDict, N.SymList)) and placed._value_spec is not None:
        # A node bound by the apply takes the apply's flag.
        assert placed._allow_partial is partial or placed is not value


def test_a_refused_call_leaves_the_node_unbound_and_the_retry_is_checked_again(road):
    spec = dict_spec()
    node = Dict({"z": 3})
    for _ in range(2):
        with pytest.raises((ValueError, KeyError)):
            road(spec, node, False, lambda: {"x": 0})
        assert node._value_spec is None and node._allow_partial is False and plain(node) == {"z": 3}


def test_an_unbound_node_takes_the_flag_of_the_apply_that_binds_it(road):
    node = List([1], allow_partial=True)
    placed, root = road(list_spec(), node, False, lambda: [0])
    assert placed is node and node._value_spec is not None and node._allow_partial is False
    with pytest.raises(ValueError, match="Required value is not specified"):
        node[0] = MISSING
    strict = List([1])
    placed, root = road(list_spec(), strict, True, lambda: [0])
    assert placed._allow_partial is True
    placed[0] = MISSING
    check_claims(placed, *([root] if root is not None else []))


# --- a node bound before: its own spec under a flag turned strict ----------------------------


def partial_holding_missing():
    """A dict bound to its spec, built partial, holding a missing value."""
    spec = dict_spec()
    return spec, Dict({"x": MISSING}, value_spec=spec, allow_partial=True)


FOREIGN = {
    "the own spec": lambda own: own,
    "an equal spec": lambda own: dict_spec(),
    "Dict()": lambda own: N.Dict(),
    "Any()": lambda own: N.Any(),
    "a Union holding the own spec": lambda own: N.Union([own, N.Int()]),
    "a Union holding an equal spec": lambda own: N.Union([dict_spec(), N.Int()]),
    "the own spec with an identity transform": lambda own: dict_spec(transform=lambda v: v),
}


@pytest.mark.parametrize("applied", list(FOREIGN))
def test_a_strict_apply_over_a_partial_node_checks_its_own_spec(road, applied):
    own, node = partial_holding_missing()
    before = state(node)
    with pytest.raises(ValueError, match="Required value is not specified"):
        road(FOREIGN[applied](own), node, False, lambda: Dict({"x": 0}))
    assert state(node) == before


@pytest.mark.parametrize("applied", list(FOREIGN))
def test_a_strict_apply_over_a_partial_node_that_holds_no_missing_value_makes_it_strict(road, applied):
    own = dict_spec()
    node = Dict({"x": 1}, value_spec=own, allow_partial=True)
    placed, root = road(FOREIGN[applied](own), node, False, lambda: Dict({"x": 0}))
    if placed is node:
        assert node._allow_partial is False and node._value_spec is own
    check_claims(node, *([root] if root is not None else []))


def test_a_foreign_list_spec_over_a_partial_list_checks_the_own_spec():
    own = list_spec()
    node = List([1, MISSING], value_spec=own, allow_partial=True)
    for foreign in (N.List(N.Any()), N.Any(), N.Union([own, N.Int()])):
        with pytest.raises(ValueError, match="Required value is not specified"):
            foreign.apply(node)
        assert node._allow_partial is True and node._value_spec is own


def test_a_strict_re_bind_of_a_partial_node_is_checked_and_put_back_when_refused():
    own, node = partial_holding_missing()
    with pytest.raises(ValueError, match="Required value is not specified"):
        node.use_value_spec(own, allow_partial=False)
    assert node._allow_partial is True and node._value_spec is own
    node["x"] = 4
    node.use_value_spec(own, allow_partial=False)
    assert node._allow_partial is False
    node.use_value_spec(own, allow_partial=True)
    node["x"] = MISSING
    assert node._allow_partial is True and plain(node) == {"x": MISSING, "y": 0}
    check_claims(node)


def test_a_strict_re_bind_of_a_partial_list_is_checked_and_put_back_when_refused():
    own = list_spec()
    node = List([1, MISSING], value_spec=own, allow_partial=True)
    with pytest.raises(ValueError, match="Required value is not specified"):
        node.use_value_spec(own, allow_partial=False)
    assert node._allow_partial is True and node._value_spec is own


def test_a_refused_binding_leaves_the_dict_free_for_the_spec_that_fits():
    node = Dict({"x": 1})
    with pytest.raises(KeyError):
        node.use_value_spec(N.Dict([("z", N.Int())]))
    assert node._value_spec is None
    fits = dict_spec()
    node.use_value_spec(fits)
    assert node._value_spec is fits and plain(node) == {"x": 1, "y": 0}


def test_nested_nodes_turned_strict_by_a_foreign_spec_are_checked_with_their_parent():
    inner = dict_spec()
    own = N.Dict([("a", inner)])
    node = Dict({"a": {"x": MISSING}}, value_spec=own, allow_partial=True)
    child = raw_at(node, "a")
    with pytest.raises(ValueError, match="Required value is not specified"):
        N.Dict().apply(node)
    assert node._allow_partial is True
    assert not isinstance(child, N.SymDict) or child._allow_partial is True


# --- the check itself ---------------------------------------------------------------


def test_the_check_of_a_foreign_apply_runs_no_transform_again():
    calls = []
    own = N.Dict([("x", N.Int(min_value=0, max_value=6).set_transform(lambda v: calls.append(v) or v * 2))])
    node = Dict({"x": 3}, value_spec=own, allow_partial=True)
    assert plain(node) == {"x": 6} and calls == [3]
    N.Dict().apply(node)
    # 6 is what the field made; doubling it again would refuse it.
    assert node._allow_partial is False and plain(node) == {"x": 6} and calls == [3]


def test_a_spec_with_a_transform_binds_and_checks_once():
    calls = []

    def transform(value):
        calls.append(plain(value))
        return value

    node = List(["3"], value_spec=N.List(N.Int().set_transform(int), transform=transform))
    assert plain(node) == [3] and calls == [["3"]]


def test_a_custom_apply_called_outside_an_apply_binds_as_it_says():
    spec = dict_spec()
    node = Dict({"x": "a"})
    assert node.custom_apply(None, spec, allow_partial=True) == (True, node)
    assert node._value_spec is spec and node._allow_partial is True
    assert node.custom_apply(None, spec, allow_partial=True) == (False, node)
    assert node.custom_apply(None, spec, allow_partial=False) == (True, node)
    assert node._allow_partial is False


def test_a_hook_that_raises_after_binding_leaves_nothing_bound():
    class Failing(Dict):
        def custom_apply(self, *args, **kwargs):
            super().custom_apply(*args, **kwargs)
            raise RuntimeError("after binding")

    node = Failing({"x": 1})
    with pytest.raises(RuntimeError, match="after binding"):
        dict_spec().apply(node)
    assert node._value_spec is None and node._allow_partial is False


@pytest.mark.parametrize("items, accepted", [([1], False), ([], False), ([1, 2], True)])
def test_a_list_spec_bound_up_front_is_checked_once_the_list_is_built(items, accepted):
    calls = []
    spec = N.List(N.Int().set_transform(lambda v: calls.append(v) or v), min_size=2, auto_wrap=False)
    if not accepted:
        with pytest.raises(ValueError, match=r"min size \(2\)"):
            List(items, value_spec=spec)
        return
    lst = List(items, value_spec=spec)
    # Its elements met the element field once, as they were formalized.
    assert lst._value_spec is spec and plain(lst) == items and calls == items


# --- constructs that bind without an apply --------------------------------------------


def no_three(value):
    if dict.get(value, "x") == 3:
        raise ValueError("x must not be 3")
    return value


@pytest.mark.parametrize("content, accepted", [({"x": 3}, False), ({"x": 4}, True)])
def test_a_dict_construct_runs_the_spec_s_own_transform(content, accepted):
    spec = dict_spec(transform=no_three)
    if not accepted:
        with pytest.raises(ValueError, match="x must not be 3"):
            Dict(content, value_spec=spec)
        return
    d = Dict(content, value_spec=spec)
    assert d._value_spec is spec and plain(d) == {"x": 4, "y": 0}


def test_a_dict_construct_makes_the_spec_s_in_place_change():
    d = Dict({"x": 1}, value_spec=dict_spec(transform=set_y_in_place))
    assert plain(d) == {"x": 1, "y": 7}


@pytest.mark.parametrize("held, given, spec, accepted", [
    ({"x": 1, "extra": "e"}, {"x": 2}, dict_spec, False),
    ({"x": "a"}, {"y": 2}, dict_spec, False),
    ({"x": 1}, {"y": 2}, dict_spec, True),
    (["a"], [1], list_spec, False),
    ([1], [2], list_spec, True),
], ids=["dict-extra-key", "dict-refused-entry", "dict-merged", "list-refused-element", "list-appended"])
def test_init_again_with_a_spec_checks_what_the_container_ends_up_holding(held, given, spec, accepted):
    node = (Dict if isinstance(held, dict) else List)(held)
    if not accepted:
        with pytest.raises((ValueError, TypeError, KeyError)):
            node.__init__(given, value_spec=spec())
        assert node._value_spec is None
        return
    node.__init__(given, value_spec=spec())
    check_claims(node)


# A container initialised again that is given itself under a field that
# clones: the clone, made while the call's binding awaits its check, holds
# what the container held before, which that binding never met.
CLONING_DICT = N.Dict(N.Schema([F("a", N.Int()), F("n", N.Any(default=None)),
                                F("b", N.Any(default=None), assign="clone")]))
CLONED_AGAIN = {
    # (what the container holds first, the call): a clone of primitives is the one-pass clone
    "dict of primitives": (lambda: Dict({}), lambda d: d.__init__({"b": d, "a": 1}, value_spec=CLONING_DICT)),
    "dict, a refused entry": (lambda: Dict({"a": "x"}),
                              lambda d: d.__init__({"b": d, "a": 1}, value_spec=CLONING_DICT)),
    # ... and one that holds a container the host's own clone, entry by entry
    "dict holding a container": (lambda: Dict({"n": {"q": 1}}),
                                 lambda d: d.__init__({"b": d, "a": 1}, value_spec=CLONING_DICT)),
    "list": (lambda: List([]), lambda lst: lst.__init__([lst, 1], value_spec=N.List(N.Any(), min_size=2),
                                                       assign="clone")),
}


@pytest.mark.parametrize("road", list(CLONED_AGAIN))
def test_a_clone_made_while_the_binding_awaits_its_check_is_not_bound(host, road):
    make, call = CLONED_AGAIN[road]
    node = make()
    held = plain(node)
    call(node)
    clone = raw_at(node, "b" if isinstance(node, dict) else 0)
    assert clone is not node and plain(clone) == held and clone._value_spec is None
    check_claims(node)


def test_a_clone_left_unbound_keeps_what_its_source_s_ref_field_held_without_a_parent(host):
    """The clone's entries stay as its source's fields stored them: a node a
    "ref" field held has no parent there either."""
    spec = N.Dict(N.Schema([F("r", N.Dict([("k", N.Int())]), assign="ref"),
                            F("b", N.Any(default=None), assign="clone")]))
    d = Dict()
    d.__init__({"r": {"k": 0}, "b": d}, value_spec=spec)
    clone = raw_at(d, "b")
    assert clone._value_spec is None and plain(clone) == {"r": {"k": 0}}
    kept = raw_at(clone, "r")
    if isinstance(kept, N.SymDict):  # a host that wraps plain dicts
        assert kept is not raw_at(d, "r") and kept._topo_parent is None


# --- a call that stores several values and fails on a later one -------------------------------

ITEM = N.Union([dict_spec(), N.Int()])
LATER_FAILS = {
    "extend": lambda node: List([], value_spec=N.List(ITEM), allow_partial=True).extend([node, "bad"]),
    "list construct": lambda node: List([node, "bad"], value_spec=N.List(ITEM), allow_partial=True),
    "dict construct": lambda node: Dict(
        {"a": node, "b": "bad"}, value_spec=N.Dict([("a", ITEM), ("b", ITEM)]), allow_partial=True),
    "object construct": lambda node: host_class([F("a", ITEM), F("b", ITEM)], name="Two")(
        a=node, b="bad", allow_partial=True),
    "growing slice": lambda node: List([], value_spec=N.List(ITEM), allow_partial=True).__setitem__(
        slice(0, 0), [node, "bad"]),
    "dict write, nested": lambda node: Dict(
        {}, value_spec=N.Dict([("z", N.Dict([("a", ITEM), ("b", ITEM)]))]), allow_partial=True).__setitem__(
        "z", {"a": node, "b": "bad"}),
}


# The calls that keep what they stored before the failing value: the caller's
# list keeps the node where the call stored it.
KEEPS_WHAT_IT_STORED = ("extend",)


@pytest.mark.parametrize("call", list(LATER_FAILS))
def test_a_call_that_fails_later_puts_back_the_flag_it_gave_a_node_it_does_not_keep(host, call):
    """The call stores the strict node under a partial field, then fails:
    the node it gives back is strict again; the node a list keeps stays
    with the binding it was stored with."""
    node = Dict({"x": 1}, value_spec=dict_spec())
    before = state(node)
    with pytest.raises((TypeError, ValueError)):
        LATER_FAILS[call](node)
    if call in KEEPS_WHAT_IT_STORED:
        holder = node._topo_parent
        assert isinstance(holder, List) and list.__getitem__(holder, 0) is node
        assert node._value_spec is before[0] and node._allow_partial is True
        check_claims(holder)
        return
    assert state(node) == before
    with pytest.raises(ValueError, match="Required value is not specified"):
        node["x"] = MISSING


# --- a flag turned strict by a spec that meets no children -----------------------------------

NARROWING = {
    "Any().apply": lambda node: N.Any().apply(node, allow_partial=False),
    "Dict().apply": lambda node: N.Dict().apply(node, allow_partial=False),
    "record construct, Any field": lambda node: host_record_class([F("a", N.Any())], name="RecAny")(a=node),
    "object construct, Any field": lambda node: host_class([F("a", N.Any())], name="ObjAny")(a=node),
}


def partial_with_child(q):
    inner = N.Dict([("k", N.Int())])
    node = Dict({"p": Dict({"k": 1}), "q": q}, value_spec=N.Dict([("p", inner), ("q", N.Any())]),
                allow_partial=True)
    return node, dict.__getitem__(node, "p")


@pytest.mark.parametrize("road", list(NARROWING))
def test_a_node_turned_strict_takes_the_children_it_owns_with_it(road):
    node, child = partial_with_child(None)
    assert child._allow_partial is True
    NARROWING[road](node)
    assert node._allow_partial is False and child._allow_partial is False
    with pytest.raises(ValueError, match="Required value is not specified"):
        del child["k"]
    check_claims(node)


@pytest.mark.parametrize("road", list(NARROWING))
def test_a_child_that_refuses_the_strict_flag_puts_the_whole_change_back(road):
    held = Dict({"k": MISSING}, value_spec=N.Dict([("k", N.Int())]), allow_partial=True)
    node, child = partial_with_child(held)
    assert held._allow_partial is True and held._topo_parent is node
    before = [state(n) for n in (node, child, held)]
    with pytest.raises(ValueError, match="Required value is not specified"):
        NARROWING[road](node)
    assert [state(n) for n in (node, child, held)] == before


# --- a failed apply whose element transform copies ---------------------------------------------


def plain_copy(value):
    return dict(value)


def copying_containers(kind):
    """A container bound partial without an apply (over what the spec made,
    its strict apply would run no transform) whose spec's element spec hands
    back a plain copy of each element: the first accepted strictly, the
    second missing its `k`. Returns the container and its spec."""
    element = N.Dict([("k", N.Int(max_value=5))], transform=plain_copy)
    if kind == "dict":
        spec = N.Dict([("a", element), ("b", element)])
        return Dict({"a": {"k": 1}, "b": {}}, value_spec=spec, allow_partial=True, pass_through=True), spec
    spec = N.List(element)
    return List([{"k": 1}, {}], value_spec=spec, allow_partial=True, pass_through=True), spec


@pytest.mark.parametrize("binds", [False, True], ids=["wrapping host", "wrapping and binding host"])
@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_failed_strict_apply_leaves_no_unbound_node_in_the_bound_container(monkeypatch, kind, binds):
    """The strict apply writes back the node made of the first element's
    copy, then refuses the second: the container keeps its partial binding
    and the node written back, which keeps the binding it was stored with
    and refuses what its spec refuses."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", binds)
    container, spec = copying_containers(kind)
    first = raw_at(container, "a" if kind == "dict" else 0)
    with pytest.raises(ValueError, match="Required value is not specified"):
        spec.apply(container, allow_partial=False)
    assert container._value_spec is spec and container._allow_partial is True
    written = raw_at(container, "a" if kind == "dict" else 0)
    assert written is not first and isinstance(written, Dict) and written._topo_parent is container
    for node in [v for _, v in children_of(container) if isinstance(v, Dict)]:
        assert node._value_spec is not None
        with pytest.raises(ValueError, match="out of range"):
            node["k"] = 6
    check_claims(container)
    check_settled(container)
