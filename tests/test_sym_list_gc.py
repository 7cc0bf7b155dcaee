"""SymList and the cycle collector, where the list differs from the other
node kinds: reads, constructions and writes that keep nothing, and refused
writes that keep nothing. Cycles, deep chains, traversal and the operations
every kind shares are in test_node_kinds.py."""
import pytest

import gc_stress
import symbolic_host as h
from symbolic_host import List
from vorn_core import _native as n


@pytest.mark.no_refleak
@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="no allocation counters")
@pytest.mark.parametrize("op", [
    lambda: list(List([1, h.Inferential(2)], wrap=False)),
    lambda: List([1, 2, 3], value_spec=n.List(n.Int())),
    lambda: List([1, 2.5], value_spec=n.List(n.Float())),
    lambda: h.Recorded([1]).extend([2, 3]),
])
def test_operations_keep_nothing(op):
    gc_stress.assert_no_growth(op)


def test_refused_writes_keep_nothing():
    def refused():
        lst = List([1], value_spec=n.List(n.Int(), max_size=1))
        for call in (lambda: lst.append(2), lambda: lst.extend([2]), lambda: lst.remove(9), lambda: lst.pop(5)):
            try:
                call()
            except (ValueError, IndexError):
                pass

    if gc_stress.can_measure_growth():
        gc_stress.assert_no_growth(refused)
