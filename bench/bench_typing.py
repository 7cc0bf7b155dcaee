"""Benchmark: native value specs against pydantic-core, msgspec and plain Python.

Not a test. Build first (`bash scripts/build.sh`), install the other
validators once (`bash scripts/install_bench_deps.sh`; this script finds them
in .toolchain/bench-prefix, or $VORN_BENCH_PREFIX), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_typing.py [--rounds R]

It validates the same data, in one run, with this module, with pydantic-core
(a `SchemaValidator` over an equivalent core schema, strict), with
`msgspec.convert` and with a straightforward plain-Python validator:
  1. a flat dict of 10 constant str keys (int, str, float, bool, a list of
     ints, a nested 3-key dict) against a `Dict` spec;
  2. a leaf: `Int(min_value=0).apply(5)` against pydantic-core's int validator;
  3. an exact list of 1,000 ints against `List(Int())`, with whether each
     side returns the list itself.
It prints the time per call of each, the ratios to this module and the
targets (met / missed). A case whose native side is not built yet is skipped
with the reason; a validator that is not installed is left out.
"""
import argparse
import functools
import os
import sys
import timeit
import typing

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_ROOT = os.environ.get("VORN_CORE_PATH", ROOT)
STANDIN = os.path.join(CORE_ROOT, "standin")
BENCH_SITE = os.path.join(
    os.environ.get("VORN_BENCH_PREFIX", os.path.join(ROOT, ".toolchain", "bench-prefix")),
    "usr", "lib", "python3", "dist-packages")
sys.path[:0] = [STANDIN if os.path.isdir(STANDIN) else os.path.join(ROOT, "standin"), CORE_ROOT]
if os.path.isdir(BENCH_SITE):
    sys.path.append(BENCH_SITE)

from vorn.install import install_all  # noqa: E402
from vorn_core import _native  # noqa: E402

try:
    import pydantic_core
    from pydantic_core import SchemaValidator, core_schema as cs
except ImportError:
    pydantic_core = None
try:
    import msgspec
except ImportError:
    msgspec = None


class NotBuilt(Exception):
    """The native side of a case is not available in this build."""


def native(build):
    """`build()`, with "not available yet" errors and missing classes as NotBuilt."""
    try:
        return build()
    except AttributeError as e:
        raise NotBuilt(str(e)) from None
    except (TypeError, NotImplementedError) as e:
        if "not available" in str(e):
            raise NotBuilt(str(e)) from None
        raise


# The data.

NESTED = {"x": 1, "y": "two", "z": 3.0}
RECORD = {
    "id": 7, "name": "resnet", "lr": 0.1, "train": True, "layers": [64, 128, 256, 512],
    "opt": NESTED, "epochs": 90, "tag": "v1", "decay": 1e-4, "shuffle": False,
}
RECORD_TYPES = [("id", int), ("name", str), ("lr", float), ("train", bool), ("layers", list),
                ("opt", dict), ("epochs", int), ("tag", str), ("decay", float), ("shuffle", bool)]
NESTED_TYPES = [("x", int), ("y", str), ("z", float)]
INTS = list(range(1000))


# This module's specs.

def native_field_spec(t):
    leaf = {int: _native.Int, str: _native.Str, float: _native.Float, bool: _native.Bool}
    if t is list:
        return _native.List(_native.Int())
    if t is dict:
        return native_dict_spec(NESTED_TYPES)
    return leaf[t]()


def native_dict_spec(types):
    fields = [_native.Field(key, native_field_spec(t)) for key, t in types]
    return _native.Dict(_native.Schema(fields))


# pydantic-core schemas (strict: no coercion, like the exact type checks here).

def pyd_field(t):
    if t is list:
        return cs.list_schema(cs.int_schema())
    if t is dict:
        return pyd_dict(NESTED_TYPES)
    return {int: cs.int_schema, str: cs.str_schema, float: cs.float_schema, bool: cs.bool_schema}[t]()


def pyd_dict(types):
    return cs.typed_dict_schema({k: cs.typed_dict_field(pyd_field(t)) for k, t in types},
                                extra_behavior="forbid")


def pyd_validator(schema):
    return SchemaValidator(schema, cs.CoreConfig(strict=True)).validate_python


# msgspec types.

class Nested(typing.TypedDict):
    x: int
    y: str
    z: float


class Record(typing.TypedDict):
    id: int
    name: str
    lr: float
    train: bool
    layers: list[int]
    opt: Nested
    epochs: int
    tag: str
    decay: float
    shuffle: bool


def msgspec_validator(t):
    return functools.partial(msgspec.convert, type=t)


# Plain Python: exact types, as a careful hand-written validator would.

def py_check_dict(value, types):
    if type(value) is not dict:
        raise TypeError(f"expected dict, got {type(value).__name__}")
    if len(value) != len(types):
        raise ValueError(f"expected keys {[k for k, _ in types]}, got {list(value)}")
    for key, t in types:
        if key not in value:
            raise KeyError(key)
        v = value[key]
        if t is list:
            py_check_ints(v)
        elif t is dict:
            py_check_dict(v, NESTED_TYPES)
        elif type(v) is not t:
            raise TypeError(f"{key}: expected {t.__name__}, got {type(v).__name__}")
    return value


def py_check_ints(value):
    if type(value) is not list:
        raise TypeError(f"expected list, got {type(value).__name__}")
    for v in value:
        if type(v) is not int:
            raise TypeError(f"expected int, got {type(v).__name__}")
    return value


def py_check_nonneg(value):
    if type(value) is not int:
        raise TypeError(f"expected int, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{value} is below 0")
    return value


# Timing and report.

def per_call(fn, arg, number, rounds):
    # The setup binds locals of timeit's loop function: a call costs no global lookup.
    timer = timeit.Timer("f(a)", setup="f = _f; a = _a", globals={"_f": fn, "_a": arg})
    return min(timer.repeat(number=number, repeat=rounds)) / number


def others(pyd_schema, msgspec_type, python_fn):
    """The (name, validate) pairs of the installed validators of a case."""
    rows = []
    if pydantic_core is not None:
        rows.append(("pydantic-core", pyd_validator(pyd_schema())))
    if msgspec is not None:
        rows.append(("msgspec", msgspec_validator(msgspec_type)))
    rows.append(("plain Python", python_fn))
    return rows


def run_case(title, build_native, pyd_schema, msgspec_type, python_fn, data, number, rounds):
    """Times every validator on `data`; returns {name: (seconds per call, result)}."""
    print(f"== {title}")
    try:
        spec = native(build_native)
        native(lambda: spec.apply(data))
    except NotBuilt as e:
        print(f"  skipped, the native side is not built yet: {e}")
        return None
    rows = [("vorn_core", spec.apply)] + others(pyd_schema, msgspec_type, python_fn)
    times = {}
    for name, fn in rows:
        result = fn(data)
        if result != data:
            raise AssertionError(f"{name} returned {result!r} for {data!r}")
        times[name] = (per_call(fn, data, number, rounds), result)
    base = times["vorn_core"][0]
    for name, (t, result) in times.items():
        ratio = "" if name == "vorn_core" else f"   ratio {t / base:5.2f}"
        same = ""
        if isinstance(data, (list, dict)):
            same = "   same object" if result is data else "   a copy     "
        print(f"  {name:14} {t * 1e9:9.0f} ns/call{same}{ratio}")
    return times


def target(text, ok):
    print(f"  target: {text} -> {'met' if ok else 'MISSED'}")


def speedup(times, other):
    """How many times faster this module is than `other`, or None when not installed."""
    return times[other][0] / times["vorn_core"][0] if other in times else None


def report_dict(times):
    pyd, ms = speedup(times, "pydantic-core"), speedup(times, "msgspec")
    if pyd is not None:
        target(f"at least as fast as pydantic-core ({pyd:.2f}x)", pyd >= 1.0)
    if ms is not None:
        target(f"within 2x of msgspec (takes {1 / ms:.2f}x its time)", 1 / ms <= 2.0)


def report_leaf(times):
    pyd = speedup(times, "pydantic-core")
    if pyd is not None:
        target(f"at least as fast as pydantic-core's int validator ({pyd:.2f}x)", pyd >= 1.0)


def report_list(times):
    target("the list comes back as the same object", times["vorn_core"][1] is INTS)
    pyd = speedup(times, "pydantic-core")
    if pyd is not None:
        target(f"at least 3x pydantic-core ({pyd:.2f}x)", pyd >= 3.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the best counts")
    args = parser.parse_args()
    install_all()
    print(f"Python {sys.version.split()[0]}; pydantic-core "
          f"{pydantic_core.__version__ if pydantic_core else 'not installed'}; msgspec "
          f"{msgspec.__version__ if msgspec else 'not installed'}")
    if pydantic_core is None or msgspec is None:
        print("  (bash scripts/install_bench_deps.sh installs the missing ones)")
    print("ratio: the other's time per call over vorn_core's (above 1: vorn_core is faster)")
    cases = [
        ("flat dict of 10 constant str keys against Dict", lambda: native_dict_spec(RECORD_TYPES),
         lambda: pyd_dict(RECORD_TYPES), Record, lambda v: py_check_dict(v, RECORD_TYPES),
         RECORD, 20_000, report_dict),
        ("leaf: Int(min_value=0).apply(5)", lambda: _native.Int(min_value=0),
         lambda: cs.int_schema(ge=0), typing.Annotated[int, msgspec.Meta(ge=0)] if msgspec else int,
         py_check_nonneg, 5, 200_000, report_leaf),
        ("exact list of 1,000 ints against List(Int())", lambda: _native.List(_native.Int()),
         lambda: cs.list_schema(cs.int_schema()), list[int], py_check_ints, INTS, 1_000, report_list),
    ]
    for title, build, pyd_schema, ms_type, py_fn, data, number, report in cases:
        times = run_case(title, build, pyd_schema, ms_type, py_fn, data, number, args.rounds)
        if times is not None:
            report(times)


if __name__ == "__main__":
    main()
