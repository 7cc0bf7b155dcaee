"""A forced allow-partial flag scope changes the flag an apply runs under,
never the flag a container's own binding stored from its argument: the
dict's and the list's `use_value_spec`, their constructs with a value spec
and `__init__` again keep the flag they were given, while the spec's apply
(and so the container's hook) receives the scope's. A container met as
another's value (a parent's field, another spec applied over it, a direct
`custom_apply` call) takes the flag of the apply that meets it."""
import contextlib
import copy

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import forced, plain
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

MISSING = symbolic.MISSING_VALUE
ALLOW_PARTIAL = N._FLAG_ALLOW_PARTIAL


class HookedDict(Dict):
    """Keeps the partial flag of every hook call."""

    def custom_apply(self, *args, **kwargs):
        self.__dict__.setdefault("hooks", []).append(kwargs["allow_partial"])
        return super().custom_apply(*args, **kwargs)


class HookedList(List):
    def custom_apply(self, *args, **kwargs):
        self.__dict__.setdefault("hooks", []).append(kwargs["allow_partial"])
        return super().custom_apply(*args, **kwargs)


def scoped(scope):
    return contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope)


def effective(flag, scope):
    return flag if scope is None else scope


# --- the kinds: a container class, its spec, and contents -------------------------------


class Kind:
    def __init__(self, cls, spec, contents):
        self.cls, self.spec, self.contents = cls, spec, contents


def keep(value):
    return value


# Each spec has a transform of its own (that keeps the value), so that every
# construct takes the road that applies it.
KINDS = {
    "dict": Kind(HookedDict, lambda: N.Dict([("a", N.Int()), ("b", N.Int())]).set_transform(keep),
                 {"complete": {"a": 1, "b": 2}, "missing a value": {"a": 1, "b": MISSING}}),
    "list": Kind(HookedList, lambda: N.List(N.Int()).set_transform(keep),
                 {"complete": [1], "missing a value": [1, MISSING]}),
}


def holding(kind, raw, **kwargs):
    """A container holding `raw` as it is (the missing value included)."""
    node = kind.cls(**kwargs)
    (dict.update if isinstance(node, dict) else list.extend)(node, copy.deepcopy(raw))
    return node


# --- the container's own binding roads ----------------------------------------------------


def construct(kind, raw, spec, flag):
    return kind.cls(raw, value_spec=spec, allow_partial=flag)


def bind(kind, raw, spec, flag):
    return holding(kind, raw).use_value_spec(spec, allow_partial=flag)


def bind_again(kind, raw, spec, flag):
    """Bound to that very spec under the other flag, without an apply, then bound again."""
    node = holding(kind, raw, value_spec=spec, allow_partial=not flag, pass_through=True)
    return node.use_value_spec(spec, allow_partial=flag)


def init_again(kind, raw, spec, flag):
    node = kind.cls(kind.contents["complete"], value_spec=spec, allow_partial=not flag, pass_through=True)
    node.__init__(raw, value_spec=spec, allow_partial=flag)
    return node


OWN_ROADS = {"construct": construct, "use_value_spec": bind, "use_value_spec again": bind_again,
             "__init__ again": init_again}
FLAGS = [(True, False), (False, True), (True, True), (False, False), (True, None), (False, None)]


@pytest.mark.parametrize("flag, scope", FLAGS, ids=[f"argument {f}, scope {s}" for f, s in FLAGS])
@pytest.mark.parametrize("content", ["complete", "missing a value"])
@pytest.mark.parametrize("road", list(OWN_ROADS))
@pytest.mark.parametrize("kind_name", list(KINDS))
def test_the_own_binding_keeps_its_flag_and_applies_under_the_scope(kind_name, road, content, flag, scope):
    kind = KINDS[kind_name]
    raw = kind.contents[content]
    spec = kind.spec()
    runs = effective(flag, scope)
    with scoped(scope):
        if content == "missing a value" and not runs:
            with pytest.raises(ValueError, match="Required value is not specified"):
                OWN_ROADS[road](kind, raw, spec, flag)
            return
        node = OWN_ROADS[road](kind, raw, spec, flag)
    assert node._allow_partial is flag
    assert node._value_spec is spec
    assert node.hooks[-1] is runs
    tail = plain(node)[-len(raw):] if isinstance(raw, list) else plain(node)
    assert tail == kind.spec().apply(copy.deepcopy(raw), allow_partial=runs)


@pytest.mark.parametrize("kind_name", list(KINDS))
def test_a_refused_own_binding_under_a_scope_puts_the_binding_back(kind_name):
    """The argument's flag is stored before the apply; the apply, refused
    under the scope, puts the binding and the flag back. Without the scope
    the same binding succeeds and keeps its flag."""
    kind = KINDS[kind_name]
    raw = kind.contents["missing a value"]
    node = holding(kind, raw)
    spec = kind.spec()
    with forced(ALLOW_PARTIAL, False), pytest.raises(ValueError):
        node.use_value_spec(spec, allow_partial=True)
    assert node._value_spec is None and node._allow_partial is False
    node.use_value_spec(spec, allow_partial=True)
    assert node._value_spec is spec and node._allow_partial is True


@pytest.mark.parametrize("kind_name", list(KINDS))
def test_a_strict_binding_under_a_partial_scope_stays_strict(kind_name):
    """What the scope let in stays; the container's own flag stays strict, so
    a write after the scope is checked strictly."""
    kind = KINDS[kind_name]
    spec = kind.spec()
    with forced(ALLOW_PARTIAL, True):
        node = kind.cls(kind.contents["missing a value"], value_spec=spec)
    assert node._allow_partial is False and node._value_spec is spec
    assert MISSING in (list(dict.values(node)) if isinstance(node, dict) else list(node))
    key = "a" if isinstance(node, dict) else 0
    with pytest.raises(ValueError, match="Required value is not specified"):
        node[key] = MISSING
    with forced(ALLOW_PARTIAL, True):
        node[key] = MISSING


# --- a container met as another's value takes the apply's flag -----------------------------


def dict_parent(kind, node, flag):
    parent = Dict({"x": node}, value_spec=N.Dict([("x", kind.spec())]), allow_partial=flag)
    return parent


def list_parent(kind, node, flag):
    return List([node], value_spec=N.List(kind.spec()), allow_partial=flag)


def dict_write(kind, node, flag):
    parent = Dict({}, value_spec=N.Dict([("x", kind.spec())]), allow_partial=flag, pass_through=True)
    parent["x"] = node
    return parent


def other_spec(kind, node, flag):
    return kind.spec().apply(node, allow_partial=flag)


def direct_hook(kind, node, flag):
    return node.custom_apply(None, kind.spec(), allow_partial=flag)


FOREIGN_ROADS = {"dict parent construct": dict_parent, "list parent construct": list_parent,
                 "dict parent write": dict_write, "another spec applied": other_spec,
                 "direct custom_apply": direct_hook}
# The apply's flag: the parent's effective flag on a parent's road; what the
# caller passes to `apply` or `custom_apply`, whatever the scope.
PARENT_ROADS = {"dict parent construct", "list parent construct", "dict parent write"}


@pytest.mark.parametrize("flag, scope", FLAGS, ids=[f"apply {f}, scope {s}" for f, s in FLAGS])
@pytest.mark.parametrize("road", list(FOREIGN_ROADS))
@pytest.mark.parametrize("kind_name", list(KINDS))
@pytest.mark.parametrize("bound", [False, True], ids=["unbound child", "bound child"])
def test_a_container_met_as_another_s_value_takes_the_apply_s_flag(bound, kind_name, road, flag, scope):
    kind = KINDS[kind_name]
    applied = effective(flag, scope) if road in PARENT_ROADS else flag
    extra = {"value_spec": kind.spec(), "pass_through": True} if bound else {}
    node = kind.cls(kind.contents["complete"], allow_partial=not applied, **extra)
    with scoped(scope):
        FOREIGN_ROADS[road](kind, node, flag)
    assert node._allow_partial is applied
    assert node._value_spec is not None
