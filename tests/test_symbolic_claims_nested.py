"""Calls that nest on one node. A transform of the spec being applied, or of
one of its children, applies the same spec to the node being bound, binds
or re-binds it, or writes into it; the call around it then fails. Every
node goes back to the binding and flag it had before the outer call (the
state before the change that call made first, whatever order the inner
calls finished in), nothing is left marked unchecked, and the values
written stay written. One exception keeps the claim true: a strict node
that took a missing value meanwhile (written under the outer call's
partial flag) stays partial, and so does an unbound one that a partial
call made partial and that holds a missing value.
"""
import pytest

import _vorn_probe as probe
from symbolic_host import check_settled, plain, run_at_once  # (importing it installs the stand-in host)
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

MISSING = symbolic.MISSING_VALUE


def missing(value):
    """A missing value: the host's one, or another instance an apply made."""
    return type(value) is type(MISSING)


class Hook:
    """A transform that runs `action(node)` the first time it is called once
    armed (a count, not a guard on the value: it is not idempotent), then
    hands the value on, or raises when `raises`."""

    def __init__(self):
        self.armed = False
        self.calls = 0
        self.action = None
        self.raises = False
        self.inner_error = None

    def __call__(self, value):
        if not self.armed:
            return value
        self.calls += 1
        if self.calls == 1:
            try:
                self.action()
            except Exception as exc:  # the inner call's refusal is its own
                self.inner_error = exc
            if self.raises:
                raise ValueError("refused by the transform")
        return value


def dict_spec(child, own):
    return N.Dict([("w", N.Int().set_transform(child) if child else N.Int()), ("x", N.Int()), ("v", N.Int()),
                   ("y", N.Int(default=0))], transform=own)


def list_spec(child, own):
    return N.List(N.Dict([("k", N.Int())], transform=child), transform=own)


@pytest.fixture
def hook():
    """A Hook, let go of its action after the test: specs are not tracked by
    the collector, so no cycle through a spec may outlive the test."""
    made = Hook()
    yield made
    made.action = made.inner_error = None


# kind -> (node class, the spec made of a child's transform and its own, the
# content made of the value held, where it sits, where the inner writes go,
# the value they write)
KINDS = {
    "dict": (Dict, dict_spec, lambda held: {"w": 1, "x": held, "v": 1}, "x", "v", 5),
    "list": (List, list_spec, lambda held: [{"k": 1}, {"k": held}], 1, 0, {"k": 5}),
}

ACTIONS = {
    "applies the spec partially": lambda node, spec, at, value: spec.apply(node, allow_partial=True),
    "applies the spec strictly": lambda node, spec, at, value: spec.apply(node, allow_partial=False),
    "binds it partial": lambda node, spec, at, value: node.use_value_spec(spec, allow_partial=True),
    "binds it strict": lambda node, spec, at, value: node.use_value_spec(spec, allow_partial=False),
    "writes into it": lambda node, spec, at, value: node.__setitem__(at, value),
    "writes a missing value into it": lambda node, spec, at, value: node.__setitem__(at, MISSING),
}


PARTIAL_ACTIONS = ("applies the spec partially", "binds it partial")


def parent_spec(spec):
    return N.Dict([("n", spec), ("z", N.Int())])


def parent_apply(node, spec, parent, partial):
    """The parent's spec applied over a symbolic dict that holds the node
    (built before the call): the binding of that dict is the call's."""
    holder = Dict({"n": node, "z": "bad"})
    return holder, lambda: parent.apply(holder, allow_partial=partial)


# The outer call, made ready before the hooks are armed: (the node's holder
# after the call, the call).
OUTER = {
    "apply": lambda node, spec, parent, partial: (None, lambda: spec.apply(node, allow_partial=partial)),
    "use_value_spec": lambda node, spec, parent, partial: (
        None, lambda: node.use_value_spec(spec, allow_partial=partial)),
    "parent construct": lambda node, spec, parent, partial: (
        None, lambda: Dict({"n": node, "z": "bad"}, value_spec=parent, allow_partial=partial)),
    "parent apply": parent_apply,
}

# (the node before: unbound / partial / strict, what it holds, the outer
# call, its flag, how it fails: its strict check, the transform raising, or
# a sibling the parent refuses)
SCENARIOS = {
    "unbound, strict apply meets a missing value": ("unbound", MISSING, "apply", False, "check"),
    "unbound, strict bind meets a missing value": ("unbound", MISSING, "use_value_spec", False, "check"),
    "unbound, parent construct meets a missing value": ("unbound", MISSING, "parent construct", False, "check"),
    "unbound, parent apply refuses a sibling": ("unbound", 1, "parent apply", False, "sibling"),
    "partial, strict apply meets a missing value": ("partial", MISSING, "apply", False, "check"),
    "partial, strict re-bind meets a missing value": ("partial", MISSING, "use_value_spec", False, "check"),
    "strict, partial apply whose transform raises": ("strict", 1, "apply", True, "raises"),
    "strict, partial parent construct refuses a sibling": ("strict", 1, "parent construct", True, "sibling"),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
@pytest.mark.parametrize("action", list(ACTIONS))
@pytest.mark.parametrize("where", ["own transform", "child transform"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_failing_call_puts_each_node_back_to_its_state_before_the_call(hook, kind, where, action, scenario):
    cls, make, content, _, write_at, value = KINDS[kind]
    start, held, outer, partial, fails = SCENARIOS[scenario]
    spec = make(hook if where == "child transform" else None, hook if where == "own transform" else None)
    parent = parent_spec(spec)
    # Bound without an apply: over what its spec made, the spec's apply
    # with the other flag would run no transform.
    bound = {} if start == "unbound" else dict(value_spec=spec, allow_partial=start == "partial", pass_through=True)
    node = cls(content(held), **bound)
    holder, call = OUTER[outer](node, spec, parent, partial)
    before = (node._value_spec, node._allow_partial)
    hook.action = lambda: ACTIONS[action](node, spec, write_at, value)
    hook.raises = fails == "raises"
    hook.armed = True
    with pytest.raises((ValueError, TypeError, KeyError)):
        call()
    assert hook.calls >= 1
    written = {"writes into it": value, "writes a missing value into it": MISSING}.get(action)
    # A strict node that took a missing value stays partial; so does an
    # unbound one that an inner call made partial and that holds one.
    entries = plain(node).values() if kind == "dict" else plain(node)
    kept_partial = (start == "strict" and missing(plain(node)[write_at])) or (
        start == "unbound" and action in PARTIAL_ACTIONS and any(missing(v) for v in entries))
    assert node._value_spec is before[0]
    assert node._allow_partial is (True if kept_partial else before[1])
    if written is not None and where == "own transform" and hook.inner_error is None:
        assert plain(node)[write_at] == written or missing(written) and missing(plain(node)[write_at])
    assert node._topo_parent is holder
    check_settled(holder if holder is not None else node)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_strict_node_given_a_missing_value_under_a_failed_partial_call_stays_partial(hook, kind):
    cls, make, content, _, at, _ = KINDS[kind]
    spec = make(None, hook)
    node = cls(content(1), value_spec=spec, pass_through=True)
    hook.action = lambda: node.__setitem__(at, MISSING)
    hook.raises = True
    hook.armed = True
    with pytest.raises(ValueError, match="refused by the transform"):
        spec.apply(node, allow_partial=True)
    # The write stays, and the strict flag would claim what the spec refuses.
    assert missing(plain(node)[at]) and node._value_spec is spec and node._allow_partial is True
    check_settled(node)
    # Once what it holds is accepted strictly, a strict bind holds again.
    node[at] = 2 if kind == "dict" else {"k": 2}
    node.use_value_spec(spec, allow_partial=False)
    assert node._allow_partial is False
    check_settled(node)


def test_an_inner_call_that_fails_gives_the_outer_call_its_pending_binding_back():
    """The outer call's binding, pending when an inner call changed the flag
    and failed, is pending again for the outer call to check and settle."""
    calls = []
    node = Dict({"x": 1})
    # The transform reaches its spec and the node through a holder emptied
    # at the end: specs are not tracked by the collector.
    holder = []

    def transform(value):
        if not holder:  # the spec's own construction
            return value
        calls.append(len(calls))
        spec, bound = holder
        if len(calls) == 1:
            with pytest.raises(ValueError, match="inner"):
                spec.apply(bound, allow_partial=True)
            assert probe.claim_pending(bound) and bound._value_spec is spec and bound._allow_partial is False
        elif len(calls) == 2:
            raise ValueError("inner")
        return value

    spec = N.Dict([("x", N.Int()), ("y", N.Int(default=0))], transform=transform)
    holder += [spec, node]
    spec.apply(node)
    holder.clear()
    assert len(calls) == 2
    assert node._value_spec is spec and node._allow_partial is False and plain(node) == {"x": 1, "y": 0}
    check_settled(node)


class CopyOnce:
    """The spec's own transform: once armed, a plain copy of what it is
    given the first time (the apply goes on with the copy, so the call lets
    the node go), the value itself after."""

    def __init__(self):
        self.armed = False
        self.calls = 0

    def __call__(self, value):
        if not self.armed:
            return value
        self.calls += 1
        return (dict if isinstance(value, dict) else list)(value) if self.calls == 1 else value


class ApplyOnce:
    """A validator that, once armed, applies `spec` partially to `node` the
    first time it runs."""

    def __init__(self):
        self.armed = False
        self.calls = 0
        self.spec = self.node = None

    def __call__(self, value):
        if self.armed:
            self.calls += 1
            if self.calls == 1:
                self.spec.apply(self.node, allow_partial=True)


def copying_spec(kind, copy, validator):
    """A spec whose field `k` (an element's, in a list) has the validator."""
    field = N.Field("k", N.Int())
    field.set_validator(validator)
    if kind == "dict":
        return N.Dict(N.Schema([field, N.Field("z", N.Int(default=0))]), transform=copy)
    return N.List(N.Dict(N.Schema([field])), transform=copy)


# The outer call applies the parent's spec strictly over a holder of the
# node, which fails on a sibling.
NESTED_OUTER = {
    "parent apply": lambda parent, node: parent.apply(Dict({"n": node, "q": "bad"}), allow_partial=False),
    "parent construct": lambda parent, node: Dict({"n": node, "q": "bad"}, value_spec=parent),
}


@pytest.mark.parametrize("outer", list(NESTED_OUTER))
@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_nested_apply_inside_a_call_that_lets_the_node_go_leaves_no_claim_behind(kind, outer):
    """The outer call turns the partial node strict (its claim pending);
    the spec's transform copies the node, and a validator run on the copy
    applies the spec to the node partially, which notes the outer call's
    pending state as its own "before". The outer call lets the node go,
    then fails on a sibling: the node is partial and free again, and
    another thread binds and unbinds it."""
    copy, validator = CopyOnce(), ApplyOnce()
    spec = copying_spec(kind, copy, validator)
    # Bound without an apply: over what its spec made, the spec's strict
    # apply would run no transform or validator.
    bound = dict(value_spec=spec, allow_partial=True, pass_through=True)
    node = Dict({"k": 1, "z": 0}, **bound) if kind == "dict" else List([Dict({"k": 1})], **bound)
    parent = N.Dict([("n", spec), ("q", N.Int())])
    validator.spec, validator.node = spec, node
    copy.armed = validator.armed = True
    try:
        with pytest.raises(TypeError, match="bad"):
            NESTED_OUTER[outer](parent, node)
    finally:
        validator.spec = validator.node = None
    assert copy.calls >= 1 and validator.calls >= 1
    assert node._value_spec is spec and node._allow_partial is True
    check_settled(node)
    other = N.Dict([("k", N.Int()), ("z", N.Int())]) if kind == "dict" else N.List(N.Dict([("k", N.Int())]))
    assert run_at_once(lambda: node.use_value_spec(None), lambda: None) == [None, None]
    assert run_at_once(lambda: node.use_value_spec(other), lambda: None) == [None, None]
    assert node._value_spec is other


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_write_whose_field_turns_the_container_strict_stores_nothing(hook, kind):
    """A transform of the written value's spec that re-binds the container
    being written strictly: the write, formalized under the partial flag,
    stores nothing (the strict check did not see its value), and the re-bind
    made inside it goes back with it."""
    child = N.Dict([("k", N.Int())], transform=hook, is_noneable=True, default=None)
    spec = N.Dict([("c", child)]) if kind == "dict" else N.List(child)
    cls, empty = (Dict, {}) if kind == "dict" else (List, [])
    node = cls(empty, value_spec=spec, allow_partial=True)
    before = plain(node)
    hook.action = lambda: node.use_value_spec(spec, allow_partial=False)
    hook.armed = True
    with pytest.raises(RuntimeError, match="Cannot mutate this object while another operation holds it"):
        if kind == "dict":
            node["c"] = {"k": MISSING}
        else:
            node.append({"k": MISSING})
    assert hook.inner_error is None and node._allow_partial is True and plain(node) == before
    check_settled(node)


def test_an_interrupt_inside_the_spec_s_transform_leaves_nothing_held():
    """A BaseException from a transform passes on; the binding goes back
    and no operation holds the node after."""
    def interrupt(value):
        raise KeyboardInterrupt

    spec = N.Dict([("x", N.Int())], transform=interrupt)
    node = Dict({"x": 1})
    with pytest.raises(KeyboardInterrupt):
        spec.apply(node)
    assert node._value_spec is None and not probe.claim_pending(node)
    with pytest.raises(KeyboardInterrupt):
        node.use_value_spec(spec)
    assert node._value_spec is None and not probe.claim_pending(node)


def test_a_deep_chain_refused_at_its_bottom_puts_every_level_back():
    depth = 60
    spec = N.Dict([("x", N.Int())])
    for _ in range(depth):
        spec = N.Dict([("c", spec)], transform=lambda value: value)
    node = Dict({"x": "refused"})
    levels = [node]
    for _ in range(depth):
        node = Dict({"c": node})
        levels.append(node)
    with pytest.raises(TypeError):
        spec.apply(node)
    assert all(level._value_spec is None and level._allow_partial is False for level in levels)
    check_settled(node)
