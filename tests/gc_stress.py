"""Garbage-collection stress helpers for the tests.

Build structures, drop them, run the collector, and check that nothing is
left. Two probes:

- `Canary`: a weakly referenceable marker to bury inside a structure. Native
  objects often take no weak references; a canary stored in them dies with
  them, so a surviving canary names a structure that was kept alive (a leaked
  reference, a missing traverse or clear, an uncollectable cycle).
- `assert_no_growth`: repeats an operation in batches and fails when every
  measured batch raises the interpreter's counters: allocated blocks, and on
  the debug interpreter the total reference count. This also sees leaks of
  objects that cannot hold a canary (strings, ints, native instances).

Typical use:

    with gc_stress.no_survivors():
        for _ in range(100):
            tree = build_tree(leaf=gc_stress.Canary("leaf"))
            tree.parent_link = tree          # a cycle for the collector
            del tree

    gc_stress.assert_no_growth(lambda: KeyPath.parse("a.b[0]"))

A test that measures with `assert_no_growth` can be marked `no_refleak`: the
leak hunt (tests/_refleak.py) would only repeat the same measurement.
"""
import contextlib
import gc
import itertools
import sys
import threading
import weakref

_serials = itertools.count()
_alive = weakref.WeakValueDictionary()


class Canary:
    """A marker whose survival after a collection means a leak."""

    __slots__ = ("tag", "serial", "__weakref__")

    def __init__(self, tag=""):
        self.tag = tag
        self.serial = next(_serials)
        _alive[self.serial] = self

    def __repr__(self):
        # Only a text tag is shown: a tag may be the structure that holds the canary.
        tag = repr(self.tag) if isinstance(self.tag, str) else f"<{type(self.tag).__name__}>"
        return f"Canary({tag}, #{self.serial})"


def collect(max_rounds=10):
    """Runs full collections until one frees nothing; returns the objects freed.

    Fails when the collector finds garbage it cannot free (`gc.garbage`).
    """
    freed = 0
    for _ in range(max_rounds):
        n = gc.collect()
        freed += n
        if n == 0:
            break
    assert not gc.garbage, f"uncollectable garbage: {gc.garbage[:5]!r}"
    return freed


def _holders(obj, skip, limit=4):
    """Short descriptions of what refers to `obj` (other than `skip`), for failure messages."""
    out = []
    for r in gc.get_referrers(obj):
        if r is skip or type(r).__name__ == "frame":
            continue
        out.append(type(r).__qualname__)
        if len(out) == limit:
            break
    return out


def survivors(since=0):
    """Canaries made at or after serial `since` that are still alive, after a collection."""
    collect()
    return [c for s, c in sorted(_alive.items()) if s >= since]


@contextlib.contextmanager
def no_survivors():
    """Fails at exit when a canary made inside the block is still alive."""
    start = next(_serials)
    yield
    left = survivors(start)
    if left:
        # Indexing, not a loop variable: this frame must not show as a holder.
        shown = [f"{left[i]!r} held by {_holders(left[i], left)}" for i in range(min(5, len(left)))]
        raise AssertionError(f"{len(left)} canaries survived the collection: " + "; ".join(shown))


# How many blocks of frequent collections were entered. The reference-leak
# hunt does not repeat a test that entered one: such a test proves with its
# canaries that what it built was freed, and under the debug interpreter it is
# among the slowest, so repeating it only costs time.
STRESSED = [0]


@contextlib.contextmanager
def frequent_collections(threshold=1):
    """Makes the collector run on almost every allocation inside the block, so
    that traversal meets objects in every half-built or half-torn-down state."""
    STRESSED[0] += 1
    old = gc.get_threshold()
    was_enabled = gc.isenabled()
    gc.enable()
    gc.set_threshold(threshold, 1, 1)
    try:
        yield
    finally:
        gc.set_threshold(*old)
        if not was_enabled:
            gc.disable()


def run_threads(work, count=4, switch_interval=1e-6):
    """Runs `work` on `count` threads at once, the interpreter switching
    between them every `switch_interval` seconds, and waits for them all."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    try:
        threads = [threading.Thread(target=work) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)


def churn(build, rounds=100, collect_every=10):
    """Calls `build()` `rounds` times and drops each result, collecting every
    `collect_every` rounds; every canary made must be gone at the end."""
    with no_survivors():
        for i in range(rounds):
            build()
            if i % collect_every == 0:
                gc.collect()


def cycle(*objs):
    """A list holding `objs` and itself: only the collector can free it."""
    box = list(objs)
    box.append(box)
    return box


def nested(leaf, depth=3, width=2):
    """A tree of lists, dicts and tuples, `depth` levels deep, with `leaf()` at the bottom."""
    if depth == 0:
        return leaf()
    kids = [nested(leaf, depth - 1, width) for _ in range(width)]
    return [dict(enumerate(kids)), tuple(kids)]


def run_in_child(code, timeout=120):
    """Runs `code` in a fresh interpreter (a crash there fails the test, not
    the run) and returns what it printed, stripped; fails when it exits
    with an error. The child imports the build this run imports (the
    sanitizer's, the debug interpreter's), not the source tree's."""
    from conftest import run_python
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def can_measure_growth():
    """Whether `assert_no_growth` can see anything: under PYTHONMALLOC=malloc
    a release interpreter counts no blocks."""
    return hasattr(sys, "gettotalrefcount") or sys.getallocatedblocks() > 0


def _counters():
    collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return refs, sys.getallocatedblocks()


def assert_no_growth(op, batch=100, warmups=2, runs=4):
    """Runs `op()` `batch` times per round; fails when, after `warmups` rounds,
    every one of `runs` rounds raised a counter by at least `batch // 2`.

    A leak of one object per call grows a counter by about `batch` per round;
    caches and free lists settle during the warm-up rounds.
    """
    threshold = max(1, batch // 2)
    deltas = {"references": [], "allocated blocks": []}
    before = _counters()
    for i in range(warmups + runs):
        for _ in range(batch):
            op()
        after = _counters()
        if i >= warmups:
            deltas["references"].append(after[0] - before[0])
            deltas["allocated blocks"].append(after[1] - before[1])
        before = after
    grown = {name: d for name, d in deltas.items() if all(x >= threshold for x in d)}
    assert not grown, f"{op!r} grows per round of {batch} calls: {grown}"
