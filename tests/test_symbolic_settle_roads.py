"""The settlement's short roads give the answers of the roads that read.

A write that stores nodes for good, a failed call that gives nodes back and
a write that judges the wrapper it built each have a road whose cost follows
what the call itself touched, and a general road that reads the thread's
notes or the whole container. Each case here runs both roads over the same
story, under every host of the stand-in (plain, wrapping, wrapping and
binding), and checks that they end in the same tree, bindings included.
"""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from vorn import symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

HOSTS = {"plain": (False, False), "wrapping": (True, False), "wrapping and binding": (True, True)}


@pytest.fixture(params=list(HOSTS))
def any_host(request, monkeypatch):
    wrap, bind = HOSTS[request.param]
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    monkeypatch.setattr(symbolic, "bind_containers", bind)
    return request.param


# --- a write inside a call keeps the bindings of the nodes it stores ---------------------
# A list construct whose element validator binds two fresh nodes (changes
# the construct's call notes) and writes one of them, alone or in plain dicts,
# into another list; the construct then fails, which puts back the bindings
# its calls changed, but for the nodes a write stored for good. The write
# lists the nodes it stored and those below them when they hold fewer
# entries than there are notes (`extra` unstored bound nodes make notes),
# and asks every note otherwise (`pad` entries beside the node).

SPEC = N.Dict([("x", N.Int()), (N.StrKey(), N.Int())])
KEEP_ROADS = {"listed": dict(pad=0, extra=24), "asked": dict(pad=40, extra=0)}
DEPTHS = {"the node": 0, "in a plain dict": 1, "two plain dicts down": 2}


def padding(pad):
    return {f"p{i}": i for i in range(pad)}


def stored_in_a_failed_construct(depth, pad, extra, twice):
    sink, made = List(), {}

    def validator(value):
        if made:
            return
        x = Dict({"x": 1, **(padding(pad) if depth == 0 else {})})
        y = Dict({"x": 1})
        if twice:
            x.use_value_spec(SPEC, allow_partial=True)  # a second change, of the flag
        for node in (x, y, *(Dict({"x": 1}) for _ in range(extra))):
            node.use_value_spec(SPEC)
        made.update(x=x, y=y)
        top = x
        for _ in range(depth):
            top = {"n": top}
        if depth:
            top.update(padding(pad))
        sink.append(top)

    spec = N.List(N.Int())
    spec.element.set_validator(validator)
    with pytest.raises(TypeError):
        List([1, "bad"], value_spec=spec)
    return made["x"], made["y"], sink


@pytest.mark.parametrize("twice", [False, True], ids=["bound once", "bound twice"])
@pytest.mark.parametrize("depth", list(DEPTHS))
def test_a_write_keeps_the_bindings_of_what_it_stored_on_both_roads(any_host, depth, twice):
    ends = {}
    for road, sizes in KEEP_ROADS.items():
        x, y, sink = stored_in_a_failed_construct(DEPTHS[depth], twice=twice, **sizes)
        stored = list.__getitem__(sink, 0)
        adopted = x._topo_parent is not None
        assert y._value_spec is None                    # not stored: put back
        assert (x._value_spec is SPEC) == adopted      # stored as a node below the sink: kept
        assert x._allow_partial is False or not adopted
        ends[road] = (x._value_spec, x._allow_partial, adopted, type(stored))
    assert ends["listed"] == ends["asked"]
    assert ends["listed"][2] == (DEPTHS[depth] == 0 or any_host != "plain")
