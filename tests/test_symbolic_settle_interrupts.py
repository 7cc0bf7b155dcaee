"""An error that may not be swallowed, met while a call that succeeded
settles what it took (a key's `__hash__` raising KeyboardInterrupt when the
call keeps the bindings of what it stored), reaches the caller: never the
unraisable hook. What the call stored stays stored, its parent and path
kept."""
import sys

import pytest

from test_symbolic_callback_faults import KEYED, InterruptingKey
from tree_soundness import check_sound
from vorn.symbolic import Dict
from vorn_core import _native as N



def item_write(node):
    d = Dict(value_spec=KEYED)
    return d, lambda: d.__setitem__(InterruptingKey("d1"), node)


def item_write_over(node):
    d = Dict({"d1": Dict(x=0)}, value_spec=KEYED)
    return d, lambda: d.__setitem__(InterruptingKey("d1"), node)


def init_again(node):
    d = Dict(value_spec=KEYED)
    return d, lambda: d.__init__({InterruptingKey("d1"): node}, value_spec=KEYED)


ROADS = {"an item write": item_write, "an item write over a node": item_write_over, "__init__ again": init_again}


def run(road, at):
    """Runs the road with the `at`-th hash raising (None: none): what it
    raised, the dict, the node written, the node it replaced, the hashes."""
    node = Dict(x=1)
    d, step = ROADS[road](node)
    replaced = dict.get(d, "d1")
    InterruptingKey.calls, InterruptingKey.at = 0, at
    try:
        step()
    except KeyboardInterrupt as e:
        return e, d, node, replaced, InterruptingKey.calls
    finally:
        InterruptingKey.at = None
    return None, d, node, replaced, InterruptingKey.calls


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(repr(u.exc_value)))
    return seen


@pytest.mark.parametrize("road", ROADS)
def test_an_interrupt_while_settling_reaches_the_caller_and_the_store_stands(road, unraisable):
    error, d, node, _, count = run(road, None)
    assert error is None and dict.get(d, "d1") is node
    for at in range(1, count + 1):
        error, d, node, replaced, _ = run(road, at)
        assert isinstance(error, KeyboardInterrupt), (at, error)
        assert not unraisable, (at, unraisable)
        if at == count:
            # The last hash is the settling's: the write's store stands.
            assert dict.get(d, "d1") is node
            assert node._topo_parent is d and node._topo_path == N.KeyPath("d1", d._topo_path)
        roots = [d, node] + ([replaced] if replaced is not None else [])
        check_sound(*roots)
