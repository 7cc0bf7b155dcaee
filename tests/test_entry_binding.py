"""Declared entries with many parameters, through the probe module's
`wide_entry`: forty parameters, p0 to p2 required, p3 to p19 positional or
keyword, p20 to p39 keyword-only; p7 and p39 bind None as absent. The entry
returns what it bound, Ellipsis for an absent argument."""
import inspect

import pytest

import _vorn_probe as probe

ABSENT = ...


def bound(*args, **kwargs):
    return probe.wide_entry(*args, **kwargs)


def expected(**given):
    return tuple(given.get(f"p{i}", ABSENT) for i in range(40))


@pytest.mark.parametrize("args, kwargs, want", [
    ((1, 2, 3), {}, expected(p0=1, p1=2, p2=3)),
    (tuple(range(20)), {}, expected(**{f"p{i}": i for i in range(20) if i != 7}, p7=7)),
    ((1, 2), {"p2": 3, "p39": 39, "p38": 38}, expected(p0=1, p1=2, p2=3, p38=38, p39=39)),
    ((), {f"p{i}": i for i in reversed(range(40))}, expected(**{f"p{i}": i for i in range(40)})),
    ((1, 2, 3), {"p39": None, "p7": None, "p6": None, "p38": None},
     expected(p0=1, p1=2, p2=3, p6=None, p38=None)),
    ((1, 2, 3, 4, 5, 6, 7, None), {}, expected(p0=1, p1=2, p2=3, p3=4, p4=5, p5=6, p6=7)),
], ids=["required", "all-positional", "mixed", "all-keywords-reversed", "none-as-absent",
        "positional-none-as-absent"])
def test_wide_entry_binds_every_parameter(args, kwargs, want):
    assert bound(*args, **kwargs) == want


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2), {}, "wide_entry() missing 1 required positional argument: 'p2'"),
    ((), {"p39": 1}, "wide_entry() missing 3 required positional arguments: 'p0', 'p1', and 'p2'"),
    (tuple(range(21)), {}, "wide_entry() takes from 3 to 20 positional arguments but 21 were given"),
    ((1, 2, 3), {"p40": 1}, "wide_entry() got an unexpected keyword argument 'p40'"),
    ((1, 2, 3), {"p0": 1}, "wide_entry() got multiple values for argument 'p0'"),
])
def test_wide_entry_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        bound(*args, **kwargs)
    assert str(info.value) == message


def test_wide_entry_signature_lists_every_parameter():
    params = list(inspect.signature(probe.wide_entry).parameters.values())
    assert [p.name for p in params] == [f"p{i}" for i in range(40)]
    kinds = {p.name: p.kind for p in params}
    assert kinds["p19"] == inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert kinds["p20"] == inspect.Parameter.KEYWORD_ONLY
    assert [p.name for p in params if p.default is inspect.Parameter.empty] == ["p0", "p1", "p2"]
