import copy
import pickle
import threading

import pytest

import gc_stress
import vorn_core._native as native
from gc_stress import Canary
from vorn_core._native import MissingValue, missing_value_singleton

# These tests repeat and measure on their own; the leak hunt need not repeat them.
pytestmark = pytest.mark.no_refleak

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


needs_keypath = pytest.mark.skipif(not hasattr(native, "KeyPath"), reason="KeyPath not built yet")
needs_keypath_set = pytest.mark.skipif(not hasattr(native, "KeyPathSet"), reason="KeyPathSet not built yet")
needs_format = pytest.mark.skipif(not hasattr(native, "format"), reason="format not built yet")


def _keypath_ops():
    KeyPath = native.KeyPath
    p = KeyPath.parse("a.b[0][x.y]")
    big = KeyPath(["a", 2 ** 70, 1.5, (1, 2)])
    return [
        lambda: KeyPath.parse("a.b[0][x.y]"),
        lambda: KeyPath(["a", 0, 2 ** 70], parent=p),
        lambda: (str(KeyPath(["a", "b.c"])), hash(KeyPath([1, "x"])), big.path_str(False)),
        lambda: (p + "c[1]", p + big, p - "a", (p + 0) - p),
        lambda: (p < KeyPath.parse("a.c"), p == "a.b[0][x.y]", p >= KeyPath(["a"]), p.is_relative_to("a.b")),
        lambda: (copy.copy(big), copy.deepcopy(big), KeyPath.from_json(p.to_json())),
        lambda: (p.keys, p.key, p.parent, KeyPath.from_value("q"), KeyPath.from_value(3)),
        lambda: pytest.raises(ValueError, KeyPath.parse, "a[b"),
        lambda: pytest.raises(TypeError, lambda: p < 1.5),
    ]


@needs_keypath
@pytest.mark.parametrize("index", range(9))
def test_keypath_operations_do_not_grow(index):
    gc_stress.assert_no_growth(_keypath_ops()[index])


@needs_keypath
def test_a_canary_key_dies_with_its_paths():
    def build():
        c = Canary("key")
        p = native.KeyPath(["a", c])
        return [p + "b", copy.deepcopy(p), p.parent, native.KeyPath([c]) == p]

    gc_stress.churn(build)


def _keypath_set_ops():
    KeyPath, KeyPathSet = native.KeyPath, native.KeyPathSet
    paths = ["a.b", "a.c[0]", "d", KeyPath(["e", 2 ** 70])]
    s = KeyPathSet(paths)
    return [
        lambda: KeyPathSet(paths, include_intermediate=True),
        lambda: (list(s), "a.b" in s, s.has_prefix("a"), s.subtree("a"), bool(s)),
        lambda: (s.union(KeyPathSet(["x"]), copy=True), s + s, s.difference(KeyPathSet(["d"]))),
        lambda: (s.intersection(KeyPathSet(["a.b", "q"])), s == KeyPathSet(paths), copy.deepcopy(s)),
        lambda: _mutate(KeyPathSet(paths)),
    ]


def _mutate(s):
    s.add("x.y", True)
    s.remove("a.b")
    s.rebase("r[1]")
    s.update(native.KeyPathSet(["z"]))
    s.difference_update(native.KeyPathSet(["z"]))
    s.intersection_update(s.copy())
    s.clear()


@needs_keypath_set
@pytest.mark.parametrize("index", range(5))
def test_keypath_set_operations_do_not_grow(index):
    gc_stress.assert_no_growth(_keypath_set_ops()[index])


@needs_keypath_set
def test_keypath_sets_in_cycles_are_freed():
    def build():
        # The set's trie holds a key object that holds the set: only the collector frees it.
        key = Canary()
        s = native.KeyPathSet(["a.b", native.KeyPath(["c", key, 0])])
        sub = s.subtree("c")  # a second set sharing a node of the first
        sub.add(native.KeyPath(["x", Canary("in subtree")]))
        s.union(copy.copy(s) + sub)
        key.tag = s  # last: copies deep-copy key objects, which would now recurse

    with gc_stress.frequent_collections():
        gc_stress.churn(build, rounds=30)


@needs_format
def test_format_keeps_nothing_it_renders():
    class Self:
        __vorn_formattable__ = True

        def __init__(self):
            self.canary = Canary("self")

        def format(self, **kw):
            return "S"

    def build():
        tree = gc_stress.nested(lambda: [Canary("leaf"), Self(), {"k": Canary("v")}], depth=3)
        native.format(tree, compact=False, list_wrap_threshold=10)
        native.format(gc_stress.cycle(tree), compact=True, markdown=True)
        native.kvlist_str([("a", tree, None)], label="T", compact=False)

    gc_stress.churn(build, rounds=20)
    gc_stress.assert_no_growth(build, batch=10)
