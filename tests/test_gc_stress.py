import copy
import pickle
import threading

import pytest

import gc_stress
import vorn_core._native as native
from gc_stress import Canary
from vorn_core._native import MissingValue, missing_value_singleton

needs_counters = pytest.mark.skipif(not gc_stress.can_measure_growth(),
                                    reason="the allocator counts no blocks (PYTHONMALLOC=malloc)")


# The helpers must see what they are meant to see, or every later use is vacuous.

def test_a_kept_canary_is_reported():
    kept = []
    with pytest.raises(AssertionError, match=r"1 canaries survived.*Canary\('kept'.*held by \['list'\]"):
        with gc_stress.no_survivors():
            kept.append(Canary("kept"))
            Canary("dropped")


def test_a_canary_in_a_dropped_cycle_is_freed():
    with gc_stress.no_survivors():
        gc_stress.cycle(Canary("in a cycle"))


@needs_counters
def test_steady_growth_is_reported():
    sink = []
    with pytest.raises(AssertionError, match="grows per round"):
        gc_stress.assert_no_growth(lambda: sink.append(object()))


@needs_counters
def test_a_settling_cache_is_not_growth():
    cache = {}
    gc_stress.assert_no_growth(lambda: cache.setdefault(len(cache) % 50, object()))


# The module's objects under the helpers.

MISSING_OPS = [
    MissingValue,
    missing_value_singleton,
    lambda: copy.copy(missing_value_singleton()),
    lambda: copy.deepcopy([missing_value_singleton()]),
    lambda: pickle.loads(pickle.dumps(MissingValue())),
    lambda: MissingValue.from_json(MissingValue().to_json(extra=1)),
    lambda: (MissingValue().format(compact=True), str(MissingValue()), hash(MissingValue())),
    lambda: MissingValue() == missing_value_singleton(),
]


@pytest.mark.parametrize("op", MISSING_OPS)
def test_missing_value_operations_do_not_grow(op):
    gc_stress.assert_no_growth(op)


def test_missing_values_in_dropped_cycles_are_freed():
    def build():
        tree = gc_stress.nested(lambda: [MissingValue(), Canary("leaf")], depth=3)
        gc_stress.cycle(tree, missing_value_singleton())

    with gc_stress.frequent_collections():
        gc_stress.churn(build, rounds=50)


def test_flag_scopes_in_short_lived_threads_do_not_grow():
    def op():
        def body():
            for flag in range(5):
                native._flag_scope_set(flag, flag % 2 == 0)
                native._flag_scope_get(flag, None)
        t = threading.Thread(target=body)
        t.start()
        t.join()

    gc_stress.assert_no_growth(op, batch=20)
