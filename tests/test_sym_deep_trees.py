"""Deep symbolic trees raise or free without a crash: a construct nested as
deep as the stack allows ends in RecursionError, and freeing a long chain of
nodes keeps to a bounded stack even where the stack cannot grow as far as the
interpreter believes. Each case runs in a child interpreter, so a crash fails
its test instead of the run."""
import os

import pytest

from conftest import run_python
from test_memory_errors import asan_loaded

CHILD_PRELUDE = """
import resource
import sys
import symbolic_host  # noqa: F401  (installs the stand-in host)
from vorn import symbolic
from vorn.symbolic import Dict, List
"""


def run_child(code, timeout=300):
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(f"import sys\nsys.path.insert(0, {tests!r})\n" + CHILD_PRELUDE + code, timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-3000:]}"
    return proc.stdout


# --- a construct nested as deep as the stack allows ------------------------------------

# The wrapping host makes every nested plain container a node built inside the
# construct of the one around it. The child finds the deepest level a first
# construct reaches before RecursionError, then builds every depth just below
# and above it: the innermost constructs then run at the stack's end, where
# any native recursion without the interpreter's check overflows it.
NESTED_CONSTRUCT = """
symbolic.wrap_containers = symbolic.bind_containers = True
sys.setrecursionlimit(10**6)
kind = {kind!r}


def nest(depth):
    x = 1
    for i in range(depth):
        x = {{"a": x}} if kind == "dict" else [x]
    return x


def build(depth, raising=False):
    try:
        if kind == "list":
            List(nest(depth))
        else:
            Dict({{"a": nest(depth)}})
    except RecursionError:
        if raising:
            raise
        return False
    return True


def reached(depth):
    # How many levels the construct entered: the frames of the host's wrap
    # function the error passed on its way out.
    try:
        build(depth, raising=True)
    except RecursionError as e:
        tb, levels = e.__traceback__, 0
        while tb:
            levels += tb.tb_frame.f_code.co_name == "wrap_value"
            tb = tb.tb_next
        return levels
    raise AssertionError("no RecursionError")


deepest = reached(20_000)
outcomes = {{build(d) for d in range(deepest - {below}, deepest + 3)}}
print(sorted(outcomes))
"""


@pytest.mark.skipif(hasattr(__import__("sys"), "gettotalrefcount"),
                    reason="the debug interpreter builds each attempt too slowly for the sweep")
@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_construct_nested_to_the_stack_end_raises_recursion_error(kind):
    # The sanitizer's builds are slow at this depth: fewer depths below the
    # deepest still run the innermost constructs at the stack's end.
    below = 3 if "libasan" in os.environ.get("LD_PRELOAD", "") else 8
    out = run_child(NESTED_CONSTRUCT.format(kind=kind, below=below))
    assert out.split() == ["[False,", "True]"]


# --- freeing a long chain --------------------------------------------------------------

# Each builder links `n` nodes one below the other without re-pathing them.
CHAINS = """
import gc
import weakref

from object_host import made, probe_class
from symbolic_host import KeyPath
from vorn.records import host_record_class
from vorn_core import _native as N


def dicts(n):
    root = node = Dict()
    for _ in range(n):
        child = Dict()
        dict.__setitem__(node, "a", child)
        node = child
    return root


def lists(n):
    root = node = List()
    for _ in range(n):
        child = List()
        list.append(node, child)
        node = child
    return root


def mixed(n):
    root = node = Dict()
    for i in range(n):
        child = List() if i % 2 == 0 else Dict()
        if type(node) is List:
            list.append(node, child)
        else:
            dict.__setitem__(node, "a", child)
        node = child
    return root


Link = probe_class("Link")


def objects(n):
    node = made(Link)
    for _ in range(n):
        node = made(Link, {"a": node})
    return node


Rec = host_record_class([N.Field("a", N.Any())], name="Rec", topo=False)


def records(n):
    node = None
    for _ in range(n):
        node = Rec(a=node)
    return node


# User code runs while frees wait: finalizers that now and then collect and
# list every object the collector tracks, weak references whose callbacks
# collect, and paths (freed through their count word) between the links.
class Finalized(Dict):
    freed = 0

    def __del__(self):
        Finalized.freed += 1
        if Finalized.freed % 20_000 == 0:
            gc.collect()
            gc.get_objects()


REFS = []


def finalizers(n):
    node = Finalized()
    for i in range(n):
        link = Finalized()
        dict.__setitem__(link, "a", KeyPath([node]) if i % 3 == 0 else node)
        if i % 10_000 == 0:
            REFS.append(weakref.ref(link, lambda ref: gc.collect()))
        node = link
    return node
"""

# The stack may grow to 1 MB from here on, a fraction of what the
# interpreter measured when it started: a free that nests once per level
# would run past it long before the interpreter defers anything.
FREE_UNDER_SHORT_STACK = CHAINS + """
tree = KIND(COUNT)
resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
del tree
print("freed")
"""


@pytest.mark.parametrize("kind, n", [("dicts", 10**6), ("lists", 200_000), ("mixed", 200_000),
                                     ("objects", 200_000), ("records", 200_000),
                                     ("finalizers", 200_000)])
def test_a_long_chain_frees_in_a_bounded_stack(kind, n):
    code = FREE_UNDER_SHORT_STACK.replace("KIND", kind).replace("COUNT", str(n))
    assert run_child(code).split() == ["freed"]


# The same chains built from the probe's own copy of the native core, whose
# C++ allocations the probe can make fail: the factory's classes over dict
# and list, a class made from them in Python, run-time classes (those of
# records) collected or not, paths, and a chain whose every link also holds a
# leaf of the other collection kind, so that frees of both kinds wait at once.
PROBE_CHAINS = """
import _vorn_probe as probe

Collected = probe.make_runtime_probe("p.Collected", 2)
Uncollected = probe.make_runtime_probe("p.Uncollected", 2, gc=False)
Path = probe.keypath_class()


class SubDict(probe.DictProbe):
    pass


def probe_containers(cls, n):
    root = node = cls()
    for _ in range(n):
        child = cls()
        if isinstance(node, dict):
            dict.__setitem__(node, "a", child)
        else:
            list.append(node, child)
        node = child
    return root


def probe_links(classes, n):
    node = None
    for i in range(n):
        cls = classes[i % len(classes)]
        link, leaf = cls(), classes[(i + 1) % len(classes)]()
        link.set_cell(0, node)
        link.set_cell(1, leaf)
        node = link
    return node


def probe_paths(n):
    p = Path(["end"])
    for _ in range(n):
        p = Path([p])
    return p


PROBE_BUILDERS = {
    "probe dicts": lambda n: probe_containers(probe.DictProbe, n),
    "probe lists": lambda n: probe_containers(probe.ListProbe, n),
    "probe subclass": lambda n: probe_containers(SubDict, n),
    "probe collected": lambda n: probe_links([Collected], n),
    "probe uncollected": lambda n: probe_links([Uncollected], n),
    "probe both": lambda n: probe_links([Collected, Uncollected], n),
    "probe paths": probe_paths,
}

"""

# A free that would nest deeper waits without taking memory: the chain frees
# while every allocation fails (the interpreter's, and the probe core's C++
# ones; under the sanitizer, whose operator new the probe cannot replace,
# the interpreter's only), in a thread with a 1 MB stack and in the main
# thread once its stack may grow to 1 MB only, a fraction of what the
# interpreter measured (it then defers no collected object's free itself).
FREE_WHILE_ALLOCATIONS_FAIL = CHAINS + PROBE_CHAINS + """
import threading

import _testcapi

build = PROBE_BUILDERS.get("KIND") or globals().get("KIND")


def free_failing(held):
    clear = held.clear
    _testcapi.set_nomemory(0)
    probe.fail_native_alloc(clear)
    _testcapi.remove_mem_hooks()


# No other thread takes the interpreter's lock while allocations fail.
sys.setswitchinterval(1000)
held = [build(COUNT)]
threading.stack_size(1 << 20)
thread = threading.Thread(target=free_failing, args=(held,))
thread.start()
thread.join()
print("thread", not held)
held = [build(COUNT)]
resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
free_failing(held)
print("main", not held)
"""


@pytest.mark.parametrize("kind", ["dicts", "lists", "mixed", "objects", "records", "probe dicts", "probe lists",
                                  "probe subclass", "probe collected", "probe uncollected", "probe both",
                                  "probe paths"])
def test_a_long_chain_frees_in_a_bounded_stack_while_allocations_fail(kind):
    code = FREE_WHILE_ALLOCATIONS_FAIL.replace("KIND", kind).replace("COUNT", "200_000")
    assert run_child(code).split() == ["thread", "True", "main", "True"]


# A re-path of a long chain that runs out of address space raises
# MemoryError (or RecursionError first, where the interpreter's frames are
# larger); the chain is freed at exit with the address space still full,
# where no page can be added to the stack.
REPATH_OUT_OF_MEMORY = CHAINS + """
from symbolic_host import KeyPath

tree = dicts(100_000)
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
print("limited", flush=True)
tree.topo_setpath(KeyPath("x"))
"""


@pytest.mark.skipif(asan_loaded() or not os.path.exists("/proc/self/statm"),
                    reason="needs an address-space limit (not under the sanitizer)")
def test_an_uncaught_memory_error_over_a_long_chain_exits_without_a_crash():
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(f"import sys\nsys.path.insert(0, {tests!r})\n" + CHILD_PRELUDE + REPATH_OUT_OF_MEMORY,
                      timeout=300)
    assert proc.stdout.split() == ["limited"]
    last = proc.stderr.rstrip().splitlines()[-1] if proc.stderr.strip() else ""
    assert proc.returncode == 1 and last.startswith(("MemoryError", "RecursionError")), proc.stderr[-3000:]
