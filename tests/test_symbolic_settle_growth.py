"""Two roads whose settling cost once grew with the call around them, and
what they answer:

- extend, `+=` and `+` of plain dicts each holding a node into a list whose
  element field stores a copy of the wrapper the host makes (it clones it,
  or the element spec's transform returns a plain copy): each element
  judges the wrapper it dropped by the references of its own notes, not by
  those of every element before it;
- a construct whose validator stores a symbolic object (or a dict holding
  one) in another container: the keep's walk goes down through the object
  to the nodes below it, instead of asking about every binding change the
  construct has open.

Each cost case times the operation per element at a small and a large size
(best of a few rounds of CPU time) and allows a generous factor: a cost
that grows with the size is tens of times slower at the large one."""

import pytest

from timing import best_ops, release_only
from vorn import install, symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

timed_only = release_only

install.install_all()
ALLOWED = 5.0
INNER = N.Dict([("y", N.Int())])
POINT = host_class([N.Field("a", N.Int()), N.Field("inner", INNER)], name="Point")
ELEMENT = N.Dict([("x", N.Int())])
LOGGED = []


@pytest.fixture
def wrapping(monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", True)


def best_per_op(build, size):
    return best_ops(build, size, after_run=LOGGED.clear)


def plain_copy(value):
    return dict(value)


def logged_copy(value):
    LOGGED.append(value)
    return dict(value)


def copying_spec(clone, transform=plain_copy, validator=None):
    """A list spec whose element field stores a copy of what it gets."""
    if clone:
        spec = N.List(N.Any(default=None))
        spec.element._assign = "clone"
    else:
        spec = N.List(N.Dict([("n", N.Any(default=None))], transform=transform))
    if validator:
        spec.element.set_validator(validator)
    return spec


def run_op(op, lst, values):
    """`op` of `values` into `lst`: the list that holds them after."""
    if op == "extend":
        lst.extend(values)
        return lst
    if op == "+=":
        box = [lst]
        box[0] += values
        return box[0]
    return lst + values


OPS = ["extend", "+=", "+"]


# --- the copying roads ------------------------------------------------------------------------


def copies_into(op, clone):
    def build(size):
        values = [{"n": Dict(x=i)} for i in range(size)]
        lst = List([], value_spec=copying_spec(clone))
        return (lambda: run_op(op, lst, values)), size
    return build


@timed_only
@pytest.mark.parametrize("clone", [False, True], ids=["transform copies", "field clones"])
@pytest.mark.parametrize("op", OPS)
def test_a_copying_element_field_costs_the_same_per_element_whatever_the_call(op, clone, wrapping):
    build = copies_into(op, clone)
    small, large = best_per_op(build, 100), best_per_op(build, 8_000)
    assert large < ALLOWED * small, (op, clone, small, large)


@pytest.mark.parametrize("clone", [False, True], ids=["transform copies", "field clones"])
@pytest.mark.parametrize("op", OPS)
def test_a_dropped_wrapper_gives_its_node_back_and_a_kept_one_keeps_it(op, clone, wrapping):
    """Every other element's wrapper is kept by the field's code (a log):
    it keeps its node; the dropped ones give theirs back, with no parent
    and their paths as before."""
    def keep_odd(value):
        if dict.__getitem__(value, "n")["x"] % 2:
            LOGGED.append(value)
        return dict(value) if not clone else None

    spec = copying_spec(clone, transform=keep_odd, validator=keep_odd if clone else None)
    given = [Dict(x=i, root_path=N.KeyPath("home")) for i in range(6)]
    try:
        result = run_op(op, List([], value_spec=spec), [{"n": node} for node in given])
        held = list(list.__iter__(result))
        assert len(held) == 6
        for node, value in zip(given, held):
            if clone:
                assert type(value) is Dict and value._topo_parent is result and value["n"] == node
                assert dict.__getitem__(value, "n") is not node
            else:
                assert type(value) is dict and value["n"] is node
            if node["x"] % 2:
                (wrapper,) = [w for w in LOGGED if dict.__getitem__(w, "n") is node]
                assert node._topo_parent is wrapper and wrapper._topo_parent is None
            else:
                assert node._topo_parent is None and node._topo_path == N.KeyPath("home")
    finally:
        LOGGED.clear()


def refuse_nine(value):
    if dict.__getitem__(value, "n")["x"] == 9:
        raise ValueError("nine")


@pytest.mark.parametrize("clone", [False, True], ids=["transform copies", "field clones"])
def test_a_failed_extend_of_copies_keeps_what_it_stored_and_gives_back_the_rest(clone, wrapping):
    spec = copying_spec(clone, validator=refuse_nine)
    given = [Dict(x=i) for i in range(4)] + [Dict(x=9)]
    lst = List([], value_spec=spec)
    with pytest.raises(ValueError, match="nine"):
        lst.extend([{"n": node} for node in given])
    assert len(lst) == 4 and lst._value_spec is spec
    assert all(node._topo_parent is None for node in given)


# --- a validator that stores a symbolic object elsewhere ---------------------------------------


def stored_by_validator(make_value):
    def build(size):
        items, sink = [Dict(x=i) for i in range(size)], List()
        spec = N.List(ELEMENT)
        spec.element.set_validator(lambda value: sink.append(make_value()))
        return (lambda: List(items, value_spec=spec)), size
    return build


STORED = {
    "a symbolic object": lambda: POINT(a=1, inner=Dict(y=1)),
    "a Dict holding a symbolic object": lambda: Dict(p=POINT(a=1, inner=Dict(y=1))),
}


@timed_only
@pytest.mark.parametrize("what", list(STORED))
def test_a_validator_storing_an_object_elsewhere_costs_the_same_whatever_the_construct(what):
    build = stored_by_validator(STORED[what])
    small, large = best_per_op(build, 100), best_per_op(build, 10_000)
    assert large < ALLOWED * small, (what, small, large)


def points_of(sink):
    values = list(list.__iter__(sink))
    return [dict.__getitem__(v, "p") if isinstance(v, Dict) else v for v in values]


@pytest.mark.parametrize("what", list(STORED))
@pytest.mark.parametrize("fails", [False, True], ids=["construct succeeds", "construct fails"])
def test_what_a_validator_stored_keeps_its_bindings_whatever_the_construct_does(what, fails):
    """The objects stored elsewhere, and the nodes below them, keep the
    bindings they got inside the construct's call; a construct that fails
    puts back only its own elements' bindings and gives them back."""
    items, sink = [Dict(x=i) for i in range(5)], List()
    spec = N.List(ELEMENT)
    spec.element.set_validator(lambda value: sink.append(STORED[what]()))
    given = items + (["bad"] if fails else [])
    if fails:
        with pytest.raises(TypeError):
            List(given, value_spec=spec)
        assert all(v._value_spec is None and v._topo_parent is None for v in items)
    else:
        lst = List(given, value_spec=spec)
        assert all(v._value_spec is ELEMENT and v._topo_parent is lst for v in items)
    points = points_of(sink)
    assert len(points) == 5 and all(type(p) is POINT for p in points)
    for p in points:
        inner = p.inner
        assert type(inner) is Dict and inner._topo_parent is p and inner == {"y": 1}
        assert inner._value_spec is INNER
    holders = list(list.__iter__(sink))
    assert all(v._topo_parent is sink for v in holders)
