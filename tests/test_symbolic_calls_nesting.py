"""Calls that store values nest on one thread, and each one finds where its
own record begins only once something is recorded while it runs. What a
failed call puts back must not depend on when that happened: a binding that
an inner call changed before the outer one took anything, a node taken
after inner calls came and went, several levels that took nothing until the
innermost did, and threads doing all of it at once."""
import pytest

from symbolic_host import check_settled, run_at_once, switching_often
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

HOME = N.KeyPath("home")
OUTSIDE_SPEC = N.Dict([("k", N.Int())])


class Action:
    """A transform that, once armed, runs `action()` on its first call and
    raises on its call number `raise_on` (0: never); it hands every other
    value on. It counts its calls: it is not idempotent."""

    def __init__(self, action, raise_on):
        self.action, self.raise_on = action, raise_on
        self.armed, self.calls = False, 0

    def __call__(self, value):
        if not self.armed:
            return value
        self.calls += 1
        if self.calls == 1:
            self.action()
        if self.calls == self.raise_on:
            raise ValueError("refused by the transform")
        return value


# The roads that store one value, with no sibling to fail on.
ONE = ("dict write", "append", "object field write")


def roads(field):
    """Every kind of storing call: name -> a setup that builds the container
    written to, and the call storing one non-primitive value through
    `field` (a plain list; then a bad sibling or a second value where the
    road takes several), so that a transform raising or the sibling makes
    it fail."""
    dict_spec = N.Dict([("t", field), ("o", N.Int(default=0))])
    list_spec = N.List(field)
    obj = host_class([N.Field("t", field), N.Field("o", N.Int(default=0))], name="Obj", attr_write=True,
                     _notify_field_updates=lambda self, updates: None)
    return {
        "dict construct": (lambda: None, lambda _, v: Dict({"t": v, "o": "bad"}, value_spec=dict_spec)),
        "list construct": (lambda: None, lambda _, v: List([v, [2]], value_spec=list_spec)),
        "object construct": (lambda: None, lambda _, v: obj(t=v, o="bad")),
        "extend": (lambda: List([], value_spec=list_spec), lambda lst, v: lst.extend([v, [2]])),
        "dict write": (lambda: Dict({"t": [0]}, value_spec=dict_spec), lambda d, v: d.__setitem__("t", v)),
        "append": (lambda: List([], value_spec=list_spec), lambda lst, v: lst.append(v)),
        "object field write": (lambda: obj(t=[0]), lambda o, v: setattr(o, "t", v)),
    }


ROAD_NAMES = list(roads(N.Any()))


def run(road, field, transform, value):
    """Runs the road armed: the transform counts only the call's own runs."""
    setup, call = roads(field)[road]
    target = setup()
    transform.armed = True
    call(target, value)


def fails(road, field, transform, value):
    with pytest.raises((ValueError, TypeError)):
        run(road, field, transform, value)


@pytest.mark.parametrize("road", ROAD_NAMES)
def test_a_binding_an_inner_call_changed_before_anything_was_taken_goes_back(road):
    """The field's transform binds a node outside the call and then raises:
    the outer call had recorded nothing when the inner one succeeded."""
    outside = Dict(k=1)
    transform = Action(lambda: outside.use_value_spec(OUTSIDE_SPEC), raise_on=1)
    fails(road, N.Any().set_transform(transform), transform, [1])
    assert transform.calls == 1
    assert outside._value_spec is None
    check_settled(outside)


@pytest.mark.parametrize("road", ROAD_NAMES)
def test_a_binding_changed_by_an_inner_call_stays_unless_the_outer_call_fails(road):
    """The same inner binding, the outer call failing on a later value where
    it takes several, succeeding where it takes one."""
    outside = Dict(k=1)
    transform = Action(lambda: outside.use_value_spec(OUTSIDE_SPEC), raise_on=2)
    field = N.Any().set_transform(transform)
    if road in ONE:
        run(road, field, transform, [1])
        assert outside._value_spec is OUTSIDE_SPEC
    else:
        fails(road, field, transform, [1])
        assert outside._value_spec is None
    check_settled(outside)


@pytest.mark.parametrize("road", ROAD_NAMES)
def test_a_node_taken_after_inner_calls_came_and_went_goes_back(road):
    """Inner calls that took nodes into containers they built and dropped ran
    before the outer call took its node; the outer call then fails (the
    roads of one value: its own field refuses it after the transform)."""
    node = Dict(k=1, root_path=HOME)

    def inner():
        Dict({"n": Dict(k=2)})
        List([Dict(k=3)])

    transform = Action(inner, raise_on=2)
    if road in ONE:
        field = N.List(N.Dict([("k", N.Str())])).set_transform(transform)
    else:
        field = N.Any().set_transform(transform)
    fails(road, field, transform, [node])
    assert node._topo_parent is None and node._topo_path == HOME
    check_settled(node)


def test_levels_that_took_nothing_until_the_innermost_did_all_give_back():
    """A chain of constructs, each level's field building the next one from
    its transform, takes its first node at the bottom; the top fails."""
    node = Dict(k=1, root_path=HOME)
    depth = 6
    built = [0]

    def level(i):
        def transform(value):
            if i == depth:
                Dict({"n": node})
            else:
                Dict({"v": 0}, value_spec=specs[i + 1])
            built[0] += 1
            return value
        return N.Int().set_transform(transform)

    specs = {}
    for i in range(depth, 0, -1):
        specs[i] = N.Dict([("v", level(i)), ("o", N.Int(default=0))])
    try:
        with pytest.raises(TypeError):
            Dict({"v": 0, "o": "bad"}, value_spec=specs[1])
    finally:
        specs.clear()  # the transforms refer to the specs: no cycle through a spec may outlive the test
    assert built[0] == depth
    assert node._topo_parent is None and node._topo_path == HOME
    check_settled(node)


def test_threads_nesting_failing_calls_give_back_only_their_own():
    """Threads each run nested failing calls over their own nodes and
    bindings, switching as often as they can: each thread's record is its
    own, so every node ends a root again and every binding as it was."""
    rounds = 30

    def worker():
        for _ in range(rounds):
            node = Dict(k=1, root_path=HOME)
            outside = Dict(k=1)

            def inner():
                outside.use_value_spec(OUTSIDE_SPEC)
                Dict({"n": Dict(k=2)})

            transform = Action(inner, raise_on=0)
            transform.armed = True
            spec = N.Dict([("t", N.Any().set_transform(transform)), ("o", N.Int())])
            try:
                Dict({"t": [node], "o": "bad"}, value_spec=spec)
            except TypeError:
                pass
            else:
                raise AssertionError("the construct took a bad sibling")
            assert node._topo_parent is None and node._topo_path == HOME
            assert outside._value_spec is None
            check_settled(node, outside)

    with switching_often():
        raised = run_at_once(*[worker] * 4)
    assert raised == [None] * 4
