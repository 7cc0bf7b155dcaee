"""What a failed or refused write leaves.

A write whose store is done keeps what it stored, whatever fails after it:
a replaced element whose detach raises leaves the new node stored with its
parent and path. A failed fill gives back each node it took, and a node
whose give-back fails stays where it was, at its place among the others. A
failed apply that turned a container's partial flag on gives the flag back,
even over values stored through an ungated method that its spec refuses,
but for a dict or a list that holds a missing value, wherever from, which
keeps the flag under which the apply ran.
The maximum size of a list holds when the store happens, also after a
validator grew the list meanwhile."""
import pytest

import test_symbolic_costs as costs
from symbolic_host import Node, check_parents_hold
from symbolic_host import any_host, host  # noqa: F401 - the fixtures of the host's ways
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N


class Sticky(Node):
    """A node whose leaving (its parent set to None) raises an `error` once armed."""

    error = None

    def topo_setparent(self, parent):
        if parent is None and self.error is not None:
            raise self.error()
        super().topo_setparent(parent)


FAILURES = {"an error": ZeroDivisionError, "no memory": MemoryError}


# --- a stored node keeps its place when the replaced one cannot leave ------------


def list_item(old, new):
    c = List([0, old])
    return c, (lambda: c.__setitem__(1, new)), 1


def dict_item(old, new):
    c = Dict(z=0, a=old)
    return c, (lambda: c.__setitem__("a", new)), "a"


def list_slice(old, new):
    c = List([0, old])
    return c, (lambda: c.__setitem__(slice(1, 2), [new])), 1


WRITES = {"list item": list_item, "dict item": dict_item, "list slice": list_slice}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("write", WRITES)
def test_a_stored_node_keeps_its_parent_when_the_replaced_one_cannot_leave(host, write, failure):
    old, new = Sticky(), Dict(x=1)
    c, run, key = WRITES[write](old, new)
    old.error = FAILURES[failure]
    with pytest.raises(FAILURES[failure]):
        run()
    assert c[key] is new
    assert new._topo_parent is c and new._topo_path == N.KeyPath(key, c._topo_path)
    check_parents_hold(c)


# --- a node that cannot be given back stays at its place ---------------------------


CAUGHT = []  # what the construct of a `Kept` raised


class Kept(List):
    """A list that its caller keeps although its construct failed."""

    def __init__(self, *args, **kwargs):
        try:
            super().__init__(*args, **kwargs)
        except (ValueError, MemoryError) as e:
            CAUGHT.append(e)


def refuse_bad(value):
    if value == "bad":
        raise ValueError("refused")


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("stuck", [0, 1, 2])
def test_a_node_that_cannot_be_given_back_stays_at_its_place(stuck, failure):
    """It keeps its place and the path that names it: the nodes before it,
    whose leaving would move it, stay as well; those after it go. The
    call's refusal is the error reported, but for an allocation that
    failed while giving back: that MemoryError is, the refusal as its
    context."""
    nodes = [Sticky() for _ in range(3)]
    nodes[stuck].error = FAILURES[failure]
    spec = N.List(N.Any())
    spec.element.set_validator(refuse_bad)
    given = [10, nodes[0], nodes[1], 11, nodes[2], 12, "bad"]
    CAUGHT.clear()
    lst = Kept(given, value_spec=spec)
    error = CAUGHT.pop()
    assert type(error) is (MemoryError if failure == "no memory" else ValueError)
    if failure == "no memory":
        assert isinstance(error.__context__, ValueError)
    kept = [v for v in given if not isinstance(v, Sticky) or nodes.index(v) <= stuck]
    assert list.__getitem__(lst, slice(0, len(kept))) == kept
    assert all(list.__getitem__(lst, i) is v for i, v in enumerate(kept))
    for i, node in enumerate(nodes):
        assert (node._topo_parent is lst) == (i <= stuck)
        assert (node._topo_parent is None) == (node._topo_path is None)
        if i <= stuck:
            assert node._topo_path == N.KeyPath(given.index(node), lst._topo_path)
    check_parents_hold(lst)


# --- a failed apply gives the partial flag back ------------------------------------

REQUIRED = N.Dict([("a", N.Int()), ("b", N.Int())])
ELEMENTS = N.List(N.Int(), min_size=2)


def bad_dict():
    c = Dict(a=1, b=2, value_spec=REQUIRED)
    dict.__setitem__(c, "b", "bad")
    return c, REQUIRED, lambda: c.__delitem__("a")


def bad_list():
    c = List([1, 2], value_spec=ELEMENTS)
    list.__setitem__(c, 1, "bad")
    return c, ELEMENTS, lambda: c.__setitem__(0, symbolic.MISSING_VALUE)


@pytest.mark.parametrize("make", [bad_dict, bad_list], ids=["dict", "list"])
def test_a_failed_apply_gives_the_partial_flag_back(make):
    c, spec, unfill = make()
    with pytest.raises(TypeError):
        spec.apply(c, allow_partial=True)
    assert c._allow_partial is False and c._value_spec is spec
    with pytest.raises((ValueError, TypeError)):
        unfill()


PARTIAL_BINDS = {
    "use_value_spec": lambda c, spec: c.use_value_spec(spec, allow_partial=True),
    "the spec's apply": lambda c, spec: spec.apply(c, allow_partial=True),
}


def bound_with_a_popped():
    """Bound strict, `a` taken by the ungated `pop`, `b` refused."""
    c = Dict(a=1, b=2, value_spec=REQUIRED)
    dict.__setitem__(c, "b", "bad")
    c.pop("a")
    return c


# the dict before the bind, and the binding it gets back
PARTIAL_STARTS = {"unbound": (lambda: Dict({"b": "bad"}), None), "bound strict": (bound_with_a_popped, REQUIRED)}
# A bound dict's own `use_value_spec` of its spec does not apply it again: only the spec's apply is refused.
REFUSED_PARTIAL_BINDS = [(start, bind) for start in PARTIAL_STARTS for bind in PARTIAL_BINDS
                         if start == "unbound" or bind == "the spec's apply"]


@pytest.mark.parametrize("start, bind", REFUSED_PARTIAL_BINDS, ids=[f"{s}-{b}" for s, b in REFUSED_PARTIAL_BINDS])
def test_a_refused_partial_bind_that_stored_a_missing_value_stays_partial(host, start, bind):
    """The bind fills the absent required entry with the missing value, then
    refuses a later one: the dict gets its binding back, unbound or bound,
    but keeps the partial flag under which it took the missing value, which
    it holds."""
    make, binding = PARTIAL_STARTS[start]
    c = make()
    with pytest.raises(TypeError):
        PARTIAL_BINDS[bind](c, REQUIRED)
    assert dict(dict.items(c)) == {"b": "bad", "a": symbolic.MISSING_VALUE}
    assert c._value_spec is binding and c._allow_partial is True
    c["b"] = 2
    PARTIAL_BINDS[bind](c, REQUIRED)
    assert c._value_spec is REQUIRED and c._allow_partial is True


def missing_by_transform():
    """An element transform the bind runs returns the missing value for 2."""
    spec = N.List(N.Int().set_transform(lambda v: symbolic.MISSING_VALUE if v == 2 else v))
    return List([1, 2, "bad"]), spec


# How the list comes to hold a missing value at [1] -> (the list, the spec).
LIST_MISSING = {
    "a slice assignment": lambda: ((lambda c: (c.__setitem__(slice(0, 2), [1]), c)[1])(List([1, 2, "bad"])),
                                   N.List(N.Int())),
    "an item write": lambda: ((lambda c: (c.__setitem__(1, symbolic.MISSING_VALUE), c)[1])(List([1, 2, "bad"])),
                              N.List(N.Int())),
    "insert": lambda: ((lambda c: (c.insert(1, symbolic.MISSING_VALUE), c)[1])(List([1, "bad"])), N.List(N.Int())),
    "the bind's element transform": missing_by_transform,
}


@pytest.mark.parametrize("missing", LIST_MISSING)
@pytest.mark.parametrize("bind", list(PARTIAL_BINDS))
def test_a_refused_partial_bind_over_a_list_holding_a_missing_value_stays_partial(any_host, bind, missing):
    """However the list came to hold a missing value, its own write or the
    bind's element transform: the refused partial bind leaves it unbound
    with the partial flag, as a dict (what the bind stored stays stored)."""
    c, spec = LIST_MISSING[missing]()
    with pytest.raises(TypeError):
        PARTIAL_BINDS[bind](c, spec)
    assert list(c) == [1, symbolic.MISSING_VALUE, "bad"]
    assert c._value_spec is None and c._allow_partial is True


# --- the size limit holds at the store ----------------------------------------------


def grows(lst, spec, times=1):
    """The element validator appends to `lst` itself, `times` times."""
    left = [times]

    def validator(value):
        if left[0] > 0:
            left[0] -= 1
            lst.append(9)

    spec.element.set_validator(validator)


ROADS = {
    "extend": lambda lst: lst.extend([3, 4]),
    "+=": lambda lst: lst.__iadd__([3, 4]),
    "slice insertion": lambda lst: lst.__setitem__(slice(2, 2), [3, 4]),
    "slice insertion at the front": lambda lst: lst.__setitem__(slice(0, 0), [3, 4]),
}


@pytest.mark.parametrize("road", ROADS)
def test_the_maximum_size_holds_when_the_store_happens(road):
    spec = N.List(N.Int(), max_size=4)
    lst = List([1, 2], value_spec=spec)
    grows(lst, spec)
    try:
        with pytest.raises(ValueError, match="max size"):
            ROADS[road](lst)
        assert len(lst) <= 4 and list(lst)[:3] == [1, 2, 9]
    finally:
        spec.element.set_validator(None)  # the spec holds the validator, which holds the list


# --- a failed write costs the same whatever the container ------------------------------


class Unplaceable(Node):
    """A node that refuses the path an adoption gives it."""

    def topo_setpath(self, path):
        raise ValueError("refused")


FAILED_CALLS = 100


def failed_calls(container, call, error):
    def run():
        for _ in range(FAILED_CALLS):
            with pytest.raises(error):
                call(container)
    return run, FAILED_CALLS


def failed_slice(size):
    lst = List([Dict(x=i) for i in range(size)], value_spec=N.List(ELEMENT))
    return failed_calls(lst, lambda c: c.__setitem__(slice(size, size), [Dict(x=1), {"x": "bad"}]), TypeError)


def failed_list_again(size):
    lst = List([Dict(x=i) for i in range(size)])
    return failed_calls(lst, lambda c: c.__init__([Dict(x=1), Unplaceable()]), ValueError)


def failed_dict_again(size):
    d = Dict({f"k{i}": Dict(x=i) for i in range(size)})
    return failed_calls(d, lambda c: c.__init__({"new": Dict(x=1), "z": Unplaceable()}), ValueError)


ELEMENT = N.Dict([("x", N.Int())])
FAILED = {"slice assignment": failed_slice, "list __init__ again": failed_list_again,
          "dict __init__ again": failed_dict_again}


@costs.pytestmark
@pytest.mark.parametrize("case", FAILED)
def test_a_failed_call_that_took_a_node_costs_the_same_whatever_the_container(case):
    small, large = costs.best_ops(FAILED[case], costs.SMALL), costs.best_ops(FAILED[case], costs.LARGE)
    assert large < costs.ALLOWED * small, (case, small, large)


class Shifting(Node):
    """A node that, given its path, inserts before everything in `lst` and refuses."""

    def __init__(self, lst):
        super().__init__()
        self.lst = lst

    def topo_setpath(self, path):
        if self.lst is not None:
            self.lst, lst = None, self.lst
            lst.insert(0, 0)
            raise ValueError("refused")
        super().topo_setpath(path)


@pytest.mark.parametrize("again", [True, False], ids=["__init__ again", "extend"])
def test_a_node_stored_then_moved_by_user_code_stays_stored(again):
    """The failing element inserts before what the call stored: the node it
    stored, moved from the place it was written to, stays."""
    lst = List([Dict(x=0), Dict(x=1)])
    first = Dict(x=2)
    with pytest.raises(ValueError):
        (lst.__init__ if again else lst.extend)([first, Shifting(lst)])
    assert [x is first for x in list.__iter__(lst)] == [False] * 3 + [True] and first._topo_parent is lst
    check_parents_hold(lst)
