"""A value that a container's own field made never meets that field's user
code again, nor that of the fields inside it. Where the apply that made it
ran the field with other inputs than the container's own write would (no
transform where the own write hands the host's, a transform the host
makes none of, a plain container the own write wraps first, a host
transform that does not mark itself as leaving scalars alone, a flag scope
forced to the other flag), the own write completes it: its wrapping, then
its field under its own transform, every user transform and field validator
off. The check of a value made already covers only that value's fields: an
apply that other code starts meanwhile (a hook, a host callable, a
construct, another thread) runs as anywhere."""
import contextlib
import copy
import threading

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import forced, plain
from vorn import symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field
ALLOW_PARTIAL = N._FLAG_ALLOW_PARTIAL


class Tally:
    """Counts the calls of each user transform and validator."""

    def __init__(self):
        self.calls = {}

    def counted(self, name, fn):
        def run(value):
            self.calls[name] = self.calls.get(name, 0) + 1
            return fn(value)
        return run

    def validator(self, name):
        return self.counted(name, lambda value: None)


# --- fields whose user code is not idempotent ------------------------------------------


def splitting(t):
    return N.Any().set_transform(t.counted("split", lambda s: s.split(",")))


def doubling(t):
    return N.Int().set_transform(t.counted("double", lambda n: n * 2))


def growing_list(t):
    return N.List(doubling(t)).set_transform(t.counted("grow", lambda v: list(v) + [1]))


KINDS = {"split": (splitting, "x,y"), "double": (doubling, 10), "grow": (growing_list, [10])}


@contextlib.contextmanager
def host(monkeypatch, transform="marked", wrap=False, bind=False, scope=None):
    monkeypatch.setattr(symbolic, "transform_kind", transform)
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    monkeypatch.setattr(symbolic, "bind_containers", bind)
    with contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope):
        yield


# --- the roads: each stores the raw value at "a" / position 0 through the own field ------


def schema_spec(*fields):
    return N.Dict(N.Schema(list(fields), allow_nonconst_keys=True))


def field_of(build, t):
    return F("a", build(t)).set_validator(t.validator("validator"))


def open_field_of(build, t):
    return F(N.StrKey(), build(t)).set_validator(t.validator("validator"))


def element_spec(build, t):
    spec = N.List(build(t))
    spec.element.set_validator(t.validator("validator"))
    return spec


def dict_construct(build, t, raw):
    return Dict({"a": raw}, value_spec=schema_spec(open_field_of(build, t)))


def holding(cls, raw):
    """A container of `cls` holding `raw` as it is, at "a" or position 0."""
    node = cls()
    if isinstance(node, dict):
        dict.__setitem__(node, "a", raw)
    else:
        list.append(node, raw)
    return node


def dict_bind(build, t, raw):
    return holding(Dict, raw).use_value_spec(schema_spec(field_of(build, t)))


def dict_init_again(build, t, raw):
    spec = schema_spec(field_of(build, t))
    d = Dict({}, value_spec=spec, pass_through=True)
    d.__init__({"a": raw}, value_spec=spec)
    return d


def dict_applied_unbound(build, t, raw):
    d = holding(Dict, raw)
    schema_spec(field_of(build, t)).apply(d)
    return d


def list_construct(build, t, raw):
    return List([raw], value_spec=element_spec(build, t))


def list_applied_unbound(build, t, raw):
    lst = holding(List, raw)
    element_spec(build, t).apply(lst)
    return lst


ROADS = {"dict construct": dict_construct, "dict use_value_spec": dict_bind, "dict __init__ again": dict_init_again,
         "dict spec applied unbound": dict_applied_unbound, "list construct": list_construct,
         "list spec applied unbound": list_applied_unbound}

# The hosts and the fields that showed a second run under them.
CASES = {
    "host transform none, a container-making field": (dict(transform="none"), "split"),
    "host transform none, wrapping, a container-making field": (dict(transform="none", wrap=True), "split"),
    "a container spec's own transform": (dict(), "grow"),
    "wrapping, a container spec's own transform": (dict(wrap=True), "grow"),
    "wrapping and binding, a container spec's own transform": (dict(wrap=True, bind=True), "grow"),
    "unmarked host transform": (dict(transform="unmarked"), "double"),
    "unmarked host transform, wrapping": (dict(transform="unmarked", wrap=True), "grow"),
    "scope forced partial over strict": (dict(scope=True), "double"),
    "scope forced partial over strict, binding": (dict(scope=True, bind=True), "grow"),
}


def passing(path, field, value):
    return value


def plain_apply(road, build, raw):
    """What the field's plain apply stores, and the calls it makes: without a
    child transform a List applies its element's value spec alone, so its
    field's validator runs only when every field runs (an identity child
    transform). Either is one run."""
    calls = []
    for transform in (None, passing):
        t = Tally()
        if road.startswith("list"):
            stored = element_spec(build, t).apply([copy.deepcopy(raw)], child_transform=transform)[0]
        else:
            stored = schema_spec(field_of(build, t)).apply({"a": copy.deepcopy(raw)}, child_transform=transform)["a"]
        calls.append(t.calls)
    return plain(stored), calls


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(CASES))
def test_each_user_transform_and_validator_runs_once(monkeypatch, case, road):
    settings, kind = CASES[case]
    build, raw = KINDS[kind]
    expected, expected_calls = plain_apply(road, build, raw)
    t = Tally()
    with host(monkeypatch, **settings):
        container = ROADS[road](build, t, copy.deepcopy(raw))
    stored = plain(container)["a" if isinstance(container, dict) else 0]
    assert stored == expected
    assert t.calls in expected_calls


# --- what the completion makes -----------------------------------------------------------


def copying_dict(t):
    """A Dict whose own transform copies: what it makes is a plain dict holding a plain list."""
    inner = N.List(N.Int())
    return N.Dict([("l", inner)]).set_transform(t.counted("copy", dict)), inner


def calls_of_plain_apply(spec_of, raw):
    """The calls the plain apply of a fresh spec makes (its default's included)."""
    t = Tally()
    spec_of(t).apply(copy.deepcopy(raw))
    return t.calls


@pytest.mark.parametrize("bind", [False, True], ids=["wrapping host", "wrapping and binding host"])
def test_a_completed_value_holds_nodes_bound_as_the_own_write_binds_them(monkeypatch, bind):
    """A spec applied over an unbound node, without a child transform: the
    field made a plain dict, which the own write wraps and checks with its
    own transform, so the stored value and the plain list inside it are
    nodes bound to their fields' specs."""
    expected = calls_of_plain_apply(lambda t: N.Dict([("a", copying_dict(t)[0])]), {"a": {"l": [1]}})
    t = Tally()
    spec, inner = copying_dict(t)
    with host(monkeypatch, wrap=True, bind=bind):
        d = holding(Dict, {"l": [1]})
        N.Dict([("a", spec)]).apply(d)
    a = dict.__getitem__(d, "a")
    assert isinstance(a, N.SymDict) and a._value_spec is spec and a._topo_parent is d
    l = dict.__getitem__(a, "l")
    assert isinstance(l, N.SymList) and l._value_spec is inner and l._topo_parent is a
    assert plain(d) == {"a": {"l": [1]}} and t.calls == expected


def test_a_completion_runs_the_own_field_s_checks():
    """A caller's transform made a value the own field refuses: the
    completion refuses it, without running the field's transform again."""
    t = Tally()
    spec = schema_spec(F("a", N.Int(min_value=0).set_transform(t.counted("double", lambda n: n * 2))))
    d = holding(Dict, 1)
    with pytest.raises(ValueError, match="min"):
        spec.apply(d, child_transform=lambda path, field, value: -value)
    assert t.calls == {"double": 1}


# --- the check of a made value covers only that value's fields ---------------------------


class Probe:
    """A custom-typing value whose hook applies a spec of its own, as user
    code may, and keeps what that apply gives."""

    __vorn_custom_typing__ = True

    def __init__(self, run):
        self.run = run
        self.results = []

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        self.results.append(self.run())
        return False, self


def own_apply():
    return N.Int().set_transform(int).apply("5")


def own_construct():
    cls = host_class([F("x", N.Int().set_transform(int))], name="Converted")
    return cls(x="5").x


def own_dict_construct():
    return dict(Dict({"x": "5"}, value_spec=N.Dict([("x", N.Int().set_transform(int))])))["x"]


RUNS = {"an apply": (own_apply, 5), "an object construct": (own_construct, 5),
        "a dict construct": (own_dict_construct, 5)}


def foreign_strict_check(value, t):
    """A partial dict bound to a spec, applied strictly by a compatible spec
    that checks nothing: the node's bound spec checks a plain copy of it."""
    spec = schema_spec(F("a", N.Any()).set_validator(t.validator("validator")), F("b", N.Int()))
    d = Dict({"a": value, "b": 1}, value_spec=spec, allow_partial=True)
    t.calls.clear()
    N.Dict().apply(d)
    assert d._allow_partial is False


def completion(value, t):
    """A spec applied over an unbound node: its field's own transform makes a
    new list, which the own write completes."""
    spec = schema_spec(F("a", N.List(N.Any()).set_transform(list)).set_validator(t.validator("validator")))
    spec.apply(holding(Dict, [value]))


CHECKS = {"a binding check": foreign_strict_check, "a completion": completion}


@pytest.mark.parametrize("check", list(CHECKS))
@pytest.mark.parametrize("run", list(RUNS))
def test_code_that_a_check_runs_applies_as_anywhere(check, run):
    fn, expected = RUNS[run]
    probe = Probe(fn)
    t = Tally()
    CHECKS[check](probe, t)
    assert probe.results and all(r == expected for r in probe.results)


def test_the_checked_fields_validators_do_not_run_in_a_binding_check():
    t = Tally()
    foreign_strict_check(Probe(own_apply), t)
    assert t.calls == {}


def test_a_host_transform_applies_as_anywhere_in_a_completion(monkeypatch):
    """The binding host's transform runs in the completion; an apply it
    starts runs the user transform."""
    seen = []
    bound_node = symbolic._bound_node

    def binding(*args):
        seen.append(own_apply())
        return bound_node(*args)

    monkeypatch.setattr(symbolic, "_bound_node", binding)
    expected = calls_of_plain_apply(lambda t: N.Dict([("a", copying_dict(t)[0])]), {"a": {"l": [1]}})
    t = Tally()
    spec, _ = copying_dict(t)
    with host(monkeypatch, bind=True):
        d = holding(Dict, {"l": [1]})
        N.Dict([("a", spec)]).apply(d)
    assert isinstance(dict.__getitem__(d, "a"), N.SymDict)
    assert seen and set(seen) == {5} and t.calls == expected


class LoggedSchema(N.Schema):
    """A schema whose `apply` is Python code calling the native one."""

    def apply(self, *args, **kwargs):
        return super().apply(*args, **kwargs)


def test_a_python_apply_override_stays_within_the_completion():
    def spec_of(t):
        inner = N.Dict(LoggedSchema([F("n", doubling(t))]))
        return N.Dict([("a", N.Dict([("d", inner)]).set_transform(t.counted("copy", dict)))])

    expected = calls_of_plain_apply(spec_of, {"a": {"d": {"n": 10}}})
    t = Tally()
    d = holding(Dict, {"d": {"n": 10}})
    spec_of(t).apply(d)
    assert plain(d) == {"a": {"d": {"n": 20}}} and t.calls == expected


def test_another_thread_applies_as_anywhere_during_a_check():
    """A thread inside a completion, held in a hook, does not switch off the
    user transforms of another thread."""
    entered, release = threading.Event(), threading.Event()
    other = []

    def held():
        entered.set()
        release.wait(10)
        return own_apply()

    def worker():
        entered.wait(10)
        other.append(own_apply())
        release.set()

    thread = threading.Thread(target=worker)
    thread.start()
    probe = Probe(held)
    completion(probe, Tally())
    thread.join(10)
    assert other == [5] and probe.results and set(probe.results) == {5}


# --- a node that its spec's own transform replaced ---------------------------------------


def replacing_spec(t):
    """A Dict spec whose own transform returns a plain copy of the node."""
    return N.Dict([("k", doubling(t))]).set_transform(t.counted("copy", dict))


def parent_write(spec, node):
    parent = Dict({}, value_spec=N.Dict([("a", spec)]), pass_through=True)
    parent["a"] = node
    return dict.__getitem__(parent, "a")


def spec_applied(spec, node):
    return spec.apply(node)


# Each road with the plain apply that makes the same calls.
REPLACING_ROADS = {
    "a parent's write": (parent_write, lambda t: N.Dict([("a", replacing_spec(t))]).apply({"a": {"k": 10}})),
    "the spec applied": (spec_applied, lambda t: replacing_spec(t).apply({"k": 10})),
}


@pytest.mark.parametrize("road", list(REPLACING_ROADS))
@pytest.mark.parametrize("bound", [False, True], ids=["unbound node", "node bound partial"])
def test_a_node_met_as_another_s_value_that_the_transform_replaced_is_left_as_it_was(road, bound):
    """What the apply's caller keeps is the transform's result: the node's
    binding and flag go back, nothing of the spec runs on the node itself."""
    run, plain_run = REPLACING_ROADS[road]
    expected = Tally()
    plain_run(expected)
    t = Tally()
    spec = replacing_spec(t)
    extra = {"value_spec": spec, "pass_through": True, "allow_partial": True} if bound else {}
    node = Dict({"k": 10}, **extra)
    kept = run(spec, node)
    assert kept is not node and plain(kept) == {"k": 20}
    assert dict(node) == {"k": 10} and node._value_spec is (spec if bound else None)
    assert node._allow_partial is bound
    assert t.calls == expected.calls


def test_the_own_binding_keeps_the_node_its_transform_replaced_and_checks_it():
    t = Tally()
    spec = replacing_spec(t)
    node = Dict({"k": 10}).use_value_spec(spec)
    assert node._value_spec is spec and plain(node) == {"k": 20}


def test_a_hook_that_applies_the_very_spec_being_checked_runs_its_transform():
    """The spec a completion is applying, applied again by a value's hook: that
    apply is the hook's, and runs the spec's transform."""
    element = N.Any().set_transform(lambda v: v if isinstance(v, Probe) else int(v))
    probe = Probe(lambda: element.apply("5"))
    spec = schema_spec(F("a", N.List(element).set_transform(list)))
    spec.apply(holding(Dict, [probe]))
    assert probe.results and set(probe.results) == {5}


def nested_spec(t, depth):
    spec = doubling(t)
    for _ in range(depth):
        spec = N.Dict([("d", spec)])
    return N.Dict([("d", spec)]).set_transform(t.counted("copy", dict))


def nested_value(depth):
    value = 10
    for _ in range(depth + 1):
        value = {"d": value}
    return value


@pytest.mark.parametrize("wrap", [False, True], ids=["plain host", "wrapping host"])
def test_a_deep_value_is_completed_with_each_transform_run_once(monkeypatch, wrap):
    depth = 60
    expected = calls_of_plain_apply(lambda t: N.Dict([("a", nested_spec(t, depth))]), {"a": nested_value(depth)})
    t = Tally()
    spec = N.Dict([("a", nested_spec(t, depth))])
    with host(monkeypatch, wrap=wrap):
        d = holding(Dict, nested_value(depth))
        spec.apply(d)
    leaf = plain(d)["a"]
    for _ in range(depth + 1):
        leaf = leaf["d"]
    assert leaf == 20 and t.calls == expected
