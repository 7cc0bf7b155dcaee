"""Reference-leak hunt for the test suite, in the manner of CPython's `-R`.

With `--refleak` (debug interpreter only), every test file runs once as
usual, then its tests run again `warmups + runs` times without reporting.
After each repetition the interpreter's caches are reset and the collector
runs; then `sys.gettotalrefcount()` and `sys.getallocatedblocks()` are read.
A file leaks when every measured repetition grows a counter by at least one:
a single noisy repetition (a cache filled late, a free list) does not count,
a steady growth does. A leaking file is reported as a failed `refleak` item,
with the tests that leak on their own when they can be singled out.

Hypothesis tests draw new examples on every run, so by default they run only
in the reported run; `--refleak-hypothesis` repeats them too, derandomized.
Tests that fail in the reported run are not repeated either: the rest of their
file is still hunted, so a failing test does not hide a leak beside it.
Rows of large tables marked `sampled_out` are left out of the hunt (the rows
it keeps run the same native code; the test suite runs them all), and so are
tests marked `refleak_out`, whose work runs in child processes (the hunt
measures none of their references; the test suite and the sanitizer suite
run them). Tests marked
`no_refleak` are never repeated, nor are tests that started a
child process in their reported run (the child's references are its own), nor
tests that ran under `gc_stress.frequent_collections` (their canaries already
prove that what they built was freed): repeating those only costs time.
"""
import collections
import copyreg
import gc
import linecache
import sys
import time
import warnings

import pytest
from _pytest.reports import TestReport
from _pytest.runner import runtestprotocol


def pytest_addoption(parser):
    group = parser.getgroup("refleak", "reference-leak hunt (debug interpreter)")
    group.addoption("--refleak", action="store_true",
                    help="repeat each test file's tests and fail when reference counts "
                         "or allocated blocks keep growing")
    # Over the suite, the reported run and the first repetition fill the
    # caches, the second still grows a little, and from the third on a file
    # measures zero. A leak that grows every repetition fails two measured runs
    # as surely as three; what the third run bought was a guard against noise
    # that grows two measured runs in a row, which was never seen.
    group.addoption("--refleak-runs", default="2:2", metavar="WARMUPS:RUNS",
                    help="repetitions before measuring, then measured repetitions (default 2:2)")
    group.addoption("--refleak-hypothesis", action="store_true",
                    help="repeat hypothesis tests too, with derandomized examples")


def pytest_configure(config):
    config.addinivalue_line("markers", "no_refleak: never repeat this test in the reference-leak hunt")
    config.addinivalue_line("markers", "refleak_out: a test whose work runs in child processes, which the "
                                       "reference-leak hunt leaves out (it measures none of their references)")
    config.addinivalue_line("markers", "sampled_out: a row of a large table that the sanitizer suite and the "
                                       "reference-leak hunt leave out (rows beside it that they keep run the same "
                                       "native code)")
    if not config.getoption("refleak"):
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleak needs a debug interpreter (python3.14d)")
    try:
        warmups, runs = (int(n) for n in config.getoption("refleak_runs").split(":"))
    except ValueError:
        raise pytest.UsageError("--refleak-runs takes WARMUPS:RUNS, e.g. 2:2") from None
    if warmups < 1 or runs < 1:
        raise pytest.UsageError("--refleak-runs needs at least one warm-up and one measured run")
    if config.getoption("refleak_hypothesis"):
        _derandomize_hypothesis()
    config.pluginmanager.register(Hunter(warmups, runs, config.getoption("refleak_hypothesis")),
                                  "refleak-hunter")


def _derandomize_hypothesis():
    from hypothesis import settings
    settings.register_profile("refleak", derandomize=True, database=None)
    settings.load_profile("refleak")


def _is_hypothesis(item):
    # The marker also covers state machines run from a plain test function.
    return (item.get_closest_marker("hypothesis") is not None
            or getattr(getattr(item, "obj", None), "is_hypothesis_test", False))


MAX_CULPRITS = 3
HINT = ("A test that keeps state across runs grows the counters too: a parametrized object "
        "that records its calls, a reused exception instance (each raise adds to its traceback), "
        "a cache filled by the test. Build such objects inside the test, or mark the test "
        "`no_refleak` when it cannot be repeated (a one-shot iterator).")


_HOST_RECORDERS = (
    ("vorn.schema_host", ("FORWARD_REF_TARGETS", "MERGE_FN_CALLS")),
    ("vorn.typing_bridge", ("CALLABLE_VALIDATE_CALLS",)),
)


class _Cleaner:
    """Puts back the process-wide caches that fill as a side effect of running tests."""

    def __init__(self):
        self.filters = warnings.filters[:]
        self.dispatch = copyreg.dispatch_table.copy()
        self.importers = sys.path_importer_cache.copy()
        self.lines = linecache.cache.copy()

    def __call__(self):
        warnings.filters[:] = self.filters
        copyreg.dispatch_table.clear()
        copyreg.dispatch_table.update(self.dispatch)
        sys.path_importer_cache.clear()
        sys.path_importer_cache.update(self.importers)
        linecache.cache.clear()
        linecache.cache.update(self.lines)
        for mod in list(sys.modules.values()):
            if hasattr(mod, "__warningregistry__"):
                del mod.__warningregistry__
        if "re" in sys.modules:
            sys.modules["re"].purge()
        # The stand-in host keeps its latest calls for inspection.
        for name, attrs in _HOST_RECORDERS:
            mod = sys.modules.get(name)
            for attr in attrs if mod is not None else ():
                getattr(mod, attr, []).clear()
        if "typing" in sys.modules:
            for clear in sys.modules["typing"]._cleanups:
                clear()
        _settle_scan_cache()
        _clear_abc_caches()
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        sys._clear_internal_caches()


# How many texts the module's scanned-text cache keeps, and how many misses a
# full cache takes before it is emptied and refilled.
_SCAN_CACHE_ENTRIES = 1024
_SCAN_CACHE_MISSES_BEFORE_REFILL = 8 * _SCAN_CACHE_ENTRIES
_settle_generation = [0]


def _settle_scan_cache():
    """Leaves the process-wide cache of scanned key-path texts in one known
    state: just refilled with texts of our own.

    A repetition that parses many distinct texts leaves the cache at a point
    of its fill-and-refill cycle that depends on everything parsed before, so
    the blocks it holds differ between repetitions. Whether a text is cached
    shows from outside: a cached text's paths share their key objects. New
    texts are parsed until the cache is full (a text stays uncached), then
    until it is emptied (a text is cached again), then until it is full
    again; every entry is then one of ours, of one shape, and the entries of
    the previous settle were released.
    """
    native = sys.modules.get("vorn_core._native")
    if native is None:
        return
    parse = native.KeyPath.parse
    gen = _settle_generation[0] = (_settle_generation[0] + 1) % 3
    texts = (f"__refleak{gen}.k{i:05d}" for i in range(10 * _SCAN_CACHE_MISSES_BEFORE_REFILL))

    def cached(text):
        return parse(text).keys[0] is parse(text).keys[0]

    limit = 2 * (_SCAN_CACHE_ENTRIES + _SCAN_CACHE_MISSES_BEFORE_REFILL)
    for want in (False, True):  # full, then just emptied and refilled
        for _ in range(limit):
            if cached(next(texts)) is want:
                break
        else:
            raise AssertionError("the scanned-text cache did not reach a known state")
    for _ in range(_SCAN_CACHE_ENTRIES - 1):
        parse(next(texts))


def _clear_abc_caches():
    import collections.abc as cabc
    for name in cabc.__all__:
        abc = getattr(cabc, name)
        if isinstance(abc, type) and hasattr(abc, "_abc_caches_clear"):
            for cls in [abc] + abc.__subclasses__():
                if hasattr(cls, "_abc_caches_clear"):
                    cls._abc_caches_clear()


class _Counters:
    """Reads the two debug counters; pooled ints keep the readings from allocating."""

    def __init__(self):
        self.pool = {n: n for n in range(-1000, 1000)}

    def pooled(self, n):
        return self.pool.setdefault(n, n)

    def read(self):
        gc.collect()
        gc.collect()
        blocks = sys.getallocatedblocks() - sys.getunicodeinternedsize(_only_immortal=True)
        return sys.gettotalrefcount(), blocks


def _run_once(items, failures):
    """Runs `items` once without reporting; notes the first few failures."""
    for j, item in enumerate(items):
        nxt = items[j + 1] if j + 1 < len(items) else None
        for rep in runtestprotocol(item, log=False, nextitem=nxt):
            if rep.failed and len(failures) < 5:
                last = (rep.longreprtext.strip().splitlines() or [""])[-1]
                crash = getattr(getattr(rep.longrepr, "reprcrash", None), "message", "")
                failures.append(f"{rep.nodeid} ({rep.when}): {last}" + (f"\n    {crash[:2000]}" if crash else ""))


def _stress_count():
    """How many blocks of frequent collections the tests have entered so far."""
    stress = sys.modules.get("gc_stress")
    return stress.STRESSED[0] if stress is not None else 0


class _Spawns:
    """Counts child processes started, through the interpreter's audit events."""

    def __init__(self):
        self.count = 0
        sys.addaudithook(self._hook)

    def _hook(self, event, args):
        if event in ("subprocess.Popen", "os.posix_spawn", "os.fork"):
            self.count += 1


class Hunter:
    def __init__(self, warmups, runs, with_hypothesis):
        self.warmups = warmups
        self.runs = runs
        self.with_hypothesis = with_hypothesis
        self.counters = _Counters()
        self.results = []
        self.spawns = _Spawns()
        self.spawning = set()
        self.stressing = set()
        self.failing = set()

    def _repeatable(self, item):
        if item.get_closest_marker("no_refleak") or item.nodeid in self.spawning or item.nodeid in self.stressing:
            return False
        if item.nodeid in self.failing:
            return False
        return self.with_hypothesis or not _is_hypothesis(item)

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failing.add(report.nodeid)

    def pytest_collection_modifyitems(self, config, items):
        def out(item):
            return item.get_closest_marker("sampled_out") or item.get_closest_marker("refleak_out")

        left_out = [item for item in items if out(item)]
        if left_out:
            config.hook.pytest_deselected(items=left_out)
            items[:] = [item for item in items if not out(item)]

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        if session.testsfailed and not session.config.option.continue_on_collection_errors:
            raise session.Interrupted(f"{session.testsfailed} errors during collection")
        if session.config.option.collectonly:
            return True
        files = collections.OrderedDict()
        for item in session.items:
            files.setdefault(item.nodeid.split("::")[0], []).append(item)
        session.testscollected += len(files)  # one `refleak` item per file
        self.cleaner = _Cleaner()
        for nodeid, items in files.items():
            for i, item in enumerate(items):
                nxt = items[i + 1] if i + 1 < len(items) else None
                spawned, stressed = self.spawns.count, _stress_count()
                item.ihook.pytest_runtest_protocol(item=item, nextitem=nxt)
                if self.spawns.count != spawned:
                    self.spawning.add(item.nodeid)
                if _stress_count() != stressed:
                    self.stressing.add(item.nodeid)
                if session.shouldfail:
                    raise session.Failed(session.shouldfail)
                if session.shouldstop:
                    raise session.Interrupted(session.shouldstop)
            self._report(session, nodeid, items[0], self._check_file(items))
            if session.shouldfail:
                raise session.Failed(session.shouldfail)
        return True

    def _check_file(self, items):
        """Returns (outcome, text) for the file's `refleak` item."""
        repeat = [item for item in items if self._repeatable(item)]
        if not repeat:
            return "skipped", "nothing to repeat"
        start = time.perf_counter()
        deltas, failures = self._hunt(repeat)
        self.results.append((items[0].nodeid.split("::")[0], deltas, time.perf_counter() - start))
        if failures:
            return "failed", "tests fail when repeated:\n" + "\n".join(failures)
        leaks = self._leaks(deltas)
        if not leaks:
            return "passed", None
        lines = [f"leaked {name}: {d}, sum={sum(d)}" for name, d in leaks]
        if len(repeat) > 1:
            culprits = self._culprits(repeat, [])
            more = " (the first found; there may be more)" if len(culprits) >= MAX_CULPRITS else ""
            lines.append("leaking on their own: " + (", ".join(culprits) or "none (only together)") + more)
        left_out = sum(item.nodeid in self.failing for item in items)
        if left_out:
            lines.append(f"not repeated: the {left_out} test(s) of the file that failed")
        lines.append(HINT)
        return "failed", "\n".join(lines)

    def _culprits(self, items, found):
        """Narrows a leak down by halves to tests that leak on their own; stops
        after a few, since each step repeats the tests again."""
        if len(items) == 1:
            found.append(items[0].nodeid)
            return found
        mid = len(items) // 2
        for half in (items[:mid], items[mid:]):
            if len(found) < MAX_CULPRITS and self._leaks(self._hunt(half)[0]):
                self._culprits(half, found)
        return found

    def _hunt(self, items):
        """Repeats `items`; returns the measured deltas and the failures met."""
        read, pooled = self.counters.read, self.counters.pooled
        total = self.warmups + self.runs
        rc_deltas = [0] * total
        block_deltas = [0] * total
        failures = []
        self.cleaner()
        rc_before, blocks_before = read()
        for i in range(total):
            _run_once(items, failures)
            self.cleaner()
            rc_after, blocks_after = read()
            rc_deltas[i] = pooled(rc_after - rc_before)
            block_deltas[i] = pooled(blocks_after - blocks_before)
            rc_before, blocks_before = rc_after, blocks_after
        measured = slice(self.warmups, None)
        return {"references": rc_deltas[measured], "memory blocks": block_deltas[measured]}, failures

    @staticmethod
    def _leaks(deltas):
        return [(name, d) for name, d in deltas.items() if all(x >= 1 for x in d)]

    def _report(self, session, file_nodeid, first, result):
        outcome, text = result
        nodeid = f"{file_nodeid}::refleak"
        location = (first.location[0], None, f"refleak {file_nodeid}")
        longrepr = text
        if outcome == "skipped":
            longrepr = (str(first.path), None, f"Skipped: {text}")
        rep = TestReport(nodeid, location, {}, outcome, longrepr, "call")
        hook = session.config.hook
        hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        hook.pytest_runtest_logreport(report=rep)
        hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)

    def pytest_terminal_summary(self, terminalreporter):
        if terminalreporter.verbosity < 1 or not self.results:
            return
        terminalreporter.section("reference-leak hunt: deltas of the measured runs")
        for nodeid, deltas, seconds in self.results:
            terminalreporter.write_line(
                f"{nodeid}: " + ", ".join(f"{name} {d}" for name, d in deltas.items())
                + f" ({seconds:.1f}s)")
