"""Allocation failures inside the native core come back as MemoryError.

A C++ allocation that fails throws, and a throw that reaches a noexcept
function or the interpreter ends the process. Every case runs in a fresh
interpreter, so such an ending fails the one test instead of the run; the
child prints OK once the MemoryError is caught and the interpreter carries on.

Two ways of making allocations fail:
- a real shortage: an address-space limit a little above what the child
  already uses, with keys of hundreds of megabytes, so that a second copy of
  the key text does not fit;
- the probe's failing operator new, which makes every C++ allocation of the
  probe's own copy of the core fail during one call. It reaches the small
  allocations (installer records, trie walk stacks) that a limit cannot hit
  reliably.
"""
import os
import resource
import textwrap

import pytest

from conftest import run_python

MB = 2**20


def asan_loaded():
    # The sanitizer runtime reserves terabytes of shadow memory: it cannot run
    # under an address-space limit, and it brings its own operator new.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return True
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def limit_unavailable():
    if not os.path.exists("/proc/self/statm"):
        return "no /proc/self/statm to measure the address space"
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if hard != resource.RLIM_INFINITY and hard < 4096 * MB:
        return "RLIMIT_AS hard limit too low"
    if asan_loaded():
        return "AddressSanitizer cannot run under an address-space limit"
    return None


def run_child(code):
    proc = run_python(code)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr}"
    return proc.stdout.split()


# A real shortage.

LIMIT_PRELUDE = """
import resource

from vorn_core._native import KeyPath, KeyPathSet, format

BIG = 200_000_000  # one key text; a second copy must not fit


def limit(headroom=350 * 2**20):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, hard))


def expect_memory_error(fn):
    try:
        fn()
    except MemoryError:
        print("OK")
    else:
        print("no-MemoryError")


limit()
"""

# Each case builds its values under the limit, then runs the step that needs
# far more memory than is left.
LIMIT_CASES = {
    "str": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: str(p))",
    "repr": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: repr(p))",
    "hash": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: hash(p))",
    "path property": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: p.path)",
    "path_str": "p = KeyPath(['a', 'x' * BIG]); "
                "expect_memory_error(lambda: p.path_str(preserve_complex_keys=False))",
    "bracketed complex key": "p = KeyPath(['a', '.' * BIG]); expect_memory_error(lambda: str(p))",
    "int key after a long key": "p = KeyPath(['x' * BIG, 7]); expect_memory_error(lambda: str(p))",
    "format method": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: p.format())",
    "to_json": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: p.to_json())",
    "equality with a str": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: p == 'a.x')",
    "order against a str": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: p < 'a.x')",
    "subtraction message": "p = KeyPath(['a', 'x' * BIG]); "
                           "expect_memory_error(lambda: p - KeyPath(['b']))",
    "unsupported subtraction message": "p = KeyPath(['a', 'x' * BIG]); "
                                       "expect_memory_error(lambda: p - 1.5)",
    "parse into many keys": "t = 'a.' * (BIG // 4); expect_memory_error(lambda: KeyPath.parse(t))",
    "native format of a path": "p = KeyPath(['a', 'x' * BIG]); expect_memory_error(lambda: format(p))",
    "native format of a str": "s = 'x' * BIG; expect_memory_error(lambda: format(s))",
    "native format of a list": "s = ['x' * BIG]; expect_memory_error(lambda: format(s))",
    "set text": "s = KeyPathSet([KeyPath(['a', 'x' * BIG])]); expect_memory_error(lambda: str(s))",
    "set format": "s = KeyPathSet([KeyPath(['a', 'x' * BIG])]); expect_memory_error(lambda: s.format())",
    "reserved key message": "p = KeyPath(['$', 'x' * BIG]); "
                            "expect_memory_error(lambda: KeyPathSet().add(p))",
}


@pytest.mark.skipif(limit_unavailable() is not None, reason=str(limit_unavailable()))
@pytest.mark.parametrize("case", LIMIT_CASES.values(), ids=LIMIT_CASES.keys())
def test_shortage_is_memory_error(case):
    assert run_child(LIMIT_PRELUDE + case + "\nprint('alive')\n") == ["OK", "alive"]


@pytest.mark.skipif(limit_unavailable() is not None, reason=str(limit_unavailable()))
def test_bracketed_dots_reserve_room_for_one_key():
    # Dots inside brackets do not split the key: room is reserved for one key,
    # not for one per dot (which would not fit under the limit).
    out = run_child(LIMIT_PRELUDE + textwrap.dedent("""
        n = 50_000_000
        p = KeyPath.parse('[' + '.' * n + ']')
        print(len(p), len(p.key) == n)
    """))
    assert out == ["1", "True"]


@pytest.mark.skipif(limit_unavailable() is not None, reason=str(limit_unavailable()))
def test_rendering_takes_one_buffer_of_the_final_size():
    # The key, the native text and the str: three copies fit in the headroom.
    # A buffer grown by doubling for the closing "[7]" would need a fourth.
    out = run_child(LIMIT_PRELUDE + textwrap.dedent("""
        n = 100_000_000
        p = KeyPath(['x' * n, 7])
        print(len(str(p)) == n + 3)
    """))
    assert out == ["True"]


@pytest.mark.skipif(limit_unavailable() is not None, reason=str(limit_unavailable()))
def test_path_renders_again_once_memory_is_back():
    out = run_child(LIMIT_PRELUDE + textwrap.dedent("""
        p = KeyPath(['a', 'x' * BIG])
        expect_memory_error(lambda: str(p))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        t = str(p)
        print(len(t) == BIG + 2, t[:3], str(p) is t)
    """))
    assert out == ["OK", "True", "a.x", "True"]


# Failing C++ allocations in the probe's core.

PROBE_PRELUDE = """
import _vorn_probe as probe

if not probe.native_alloc_fails():
    print("UNSUPPORTED")
    raise SystemExit(0)

KP = probe.keypath_class()
KS = probe.keypath_set_class()


def expect_memory_error(fn, *args):
    try:
        probe.fail_native_alloc(fn, *args)
    except MemoryError:
        print("OK")
    else:
        print("no-MemoryError")


# The argument parser interns each signature's names on its first call; the
# calls below make those first calls with allocation working.
for name in ("remove", "intersection", "intersection_update", "difference",
             "difference_update"):
    getattr(KS(), name)(KS()) if name != "remove" else KS().remove("x")
for installer in (probe._install_typing_bridge, probe._install_formatting_bridge):
    try:
        installer()
    except TypeError:
        pass
"""

# Each case fails once under failing allocations, then shows with working
# allocations that nothing was lost or half-done.
PROBE_CASES = {
    "path text": """
        p = KP(['a', 'b' * 40])
        expect_memory_error(str, p)
        print(str(p) == 'a.' + 'b' * 40)
    """,
    "set remove": """
        s = KS(['a.b', 'a.c'])
        expect_memory_error(s.remove, 'a.b')
        print(('a.b' in s, s.remove('a.b'), 'a.b' in s) == (True, True, False))
    """,
    "set iteration": """
        s = KS(['a.b', 'a.c'])
        expect_memory_error(list, s)
        print([str(p) for p in s] == ['a.b', 'a.c'])
    """,
    "set intersection": """
        s, o = KS(['a.b', 'a.c', 'd']), KS(['a.c'])
        expect_memory_error(s.intersection, o)
        print([str(p) for p in s.intersection(o)] == ['a.c'])
    """,
    "set intersection_update": """
        s, o = KS(['a.b', 'a.c', 'd']), KS(['a.c'])
        expect_memory_error(s.intersection_update, o)
        s.intersection_update(o)
        print([str(p) for p in s] == ['a.c'])
    """,
    "set difference": """
        s, o = KS(['a.b', 'a.c', 'd']), KS(['a.c', 'd'])
        expect_memory_error(s.difference, o)
        print([str(p) for p in s.difference(o)] == ['a.b'])
    """,
    "set difference_update": """
        s, o = KS(['a.b', 'a.c', 'd']), KS(['a.c', 'd'])
        expect_memory_error(s.difference_update, o)
        s.difference_update(o)
        print([str(p) for p in s] == ['a.b'])
    """,
    "repr text": """
        expect_memory_error(probe.py_repr, 'r' * 40)
        print(probe.py_repr('r' * 40) == repr('r' * 40))
    """,
    "path suffix": """
        expect_memory_error(probe.message_on_path, 'm' * 40, 'p')
        print(probe.message_on_path('m' * 40, 'p') == 'm' * 40 + ' (path=p)')
    """,
    "typing bridge installer": """
        from vorn.typing_bridge import HANDLES
        h = dict(HANDLES)
        h['is_generic'] = lambda t: True
        expect_memory_error(lambda: probe._install_typing_bridge(**h))
        # The failed call installed nothing: the next one is the first.
        probe._install_typing_bridge(**h)
        print(probe.call_is_generic(int))
    """,
    "native pattern matcher": """
        import re
        pattern = re.compile(r'^[a-z]+[0-9]+$')
        expect_memory_error(probe.native_regex_match, pattern, 'item1')
        print(probe.native_regex_match(pattern, 'item1') is True)
    """,
    "formatting bridge installer": """
        expect_memory_error(probe._install_formatting_bridge, print, print, lambda: False)
        print(probe._install_formatting_bridge(print, print, lambda: False) is None)
    """,
}


@pytest.mark.parametrize("case", PROBE_CASES.values(), ids=PROBE_CASES.keys())
def test_failed_native_allocation_is_memory_error(case):
    out = run_child(PROBE_PRELUDE + textwrap.dedent(case) + "\nprint('alive')\n")
    if out == ["UNSUPPORTED"]:
        pytest.skip("operator new cannot be replaced here (a sanitizer runtime provides it)")
    assert out == ["OK", "True", "alive"]
