"""Benchmark: native value specs against pydantic-core, msgspec and plain Python.

Not a test. Build first (`bash scripts/build.sh`), install the other
validators once (`bash scripts/install_bench_deps.sh`; this script finds them
in .toolchain/bench-prefix, or $VORN_BENCH_PREFIX), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_typing.py [--rounds R]

It validates the same data, in one run, with this module, with pydantic-core
(a `SchemaValidator` over an equivalent core schema, strict), with
`msgspec.convert` and with a straightforward plain-Python validator:
  1. a dict of 10 fields with constant str keys (int, str, float, bool, a
     list of ints, a nested 3-key dict) against a `Dict` spec;
  2. a leaf: `Int(min_value=0).apply(5)` against pydantic-core's int validator;
  3. an exact list of 1,000 ints against `List(Int())`.
  4. the shapes of the general pipeline, each a list (same data for every
     validator): constrained ints, strs with a pattern, bounded floats, enum
     values, a union of int and str, noneable ints with Nones, 5-field
     records and dicts of 10 bounded ints. Each prints the time per element;
  5. elements a walk settles inline: the List, Tuple, open-key Dict and
     symbolic list construct whose element field has a validator, against
     the plain calls of that validator, and ints met by a Float element spec
     (a list, an open-key dict, the symbolic list construct) against
     pydantic-core (which converts ints to floats in strict mode too),
     msgspec and plain Python.
It prints the time per call of each, whether each side hands back the object
it was given or a copy, the ratios (the other's time over vorn_core's; above
1, vorn_core is faster) and the targets (met / missed), then the table of
bench/report.py (`rows` feeds bench/run_all.py's table). A case whose native
side is not built yet is skipped with the reason; a validator that is not
installed is left out.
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
sys.path[:0] = [STANDIN if os.path.isdir(STANDIN) else os.path.join(ROOT, "standin"), CORE_ROOT,
                os.path.dirname(os.path.abspath(__file__))]
if os.path.isdir(BENCH_SITE):
    sys.path.append(BENCH_SITE)

from report import Row, print_table  # noqa: E402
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


# The shapes of the general pipeline: (title, native spec, pydantic-core
# schema, msgspec type, data). Every data list validates unchanged.

PATTERN = r"^[a-z]+[0-9]+$"
SHORT = 200  # records per list

FIVE_TYPES = [("id", int), ("name", str), ("score", float), ("ok", bool), ("tags", "strs")]


def five_native():
    leaf = {int: _native.Int, str: _native.Str, float: _native.Float, bool: _native.Bool}
    fields = [_native.Field(k, _native.List(_native.Str()) if t == "strs" else leaf[t]())
              for k, t in FIVE_TYPES]
    return _native.Dict(_native.Schema(fields))


def five_pyd():
    leaf = {int: cs.int_schema, str: cs.str_schema, float: cs.float_schema, bool: cs.bool_schema}
    return cs.typed_dict_schema(
        {k: cs.typed_dict_field(cs.list_schema(cs.str_schema()) if t == "strs" else leaf[t]())
         for k, t in FIVE_TYPES}, extra_behavior="forbid")


class Five(typing.TypedDict):
    id: int
    name: str
    score: float
    ok: bool
    tags: list[str]


TEN_KEYS = [f"k{i}" for i in range(10)]
Ten = typing.TypedDict("Ten", {k: typing.Annotated[int, msgspec.Meta(ge=0)] if msgspec else int
                               for k in TEN_KEYS})


def ten_native():
    return _native.Dict(_native.Schema([_native.Field(k, _native.Int(min_value=0)) for k in TEN_KEYS]))


def ten_pyd():
    return cs.typed_dict_schema({k: cs.typed_dict_field(cs.int_schema(ge=0)) for k in TEN_KEYS},
                                extra_behavior="forbid")


def meta(t, **kw):
    return typing.Annotated[t, msgspec.Meta(**kw)] if msgspec else t


def shapes():
    n = len(INTS)
    return [
        ("Int(min_value=0)", lambda: _native.Int(min_value=0), lambda: cs.int_schema(ge=0),
         meta(int, ge=0), INTS),
        ("Str(regex=...)", lambda: _native.Str(regex=PATTERN), lambda: cs.str_schema(pattern=PATTERN),
         meta(str, pattern=PATTERN), [f"item{i}" for i in range(n)]),
        ("Float(max_value=1e9)", lambda: _native.Float(max_value=1e9), lambda: cs.float_schema(le=1e9),
         meta(float, le=1e9), [i * 0.5 for i in range(n)]),
        ('Enum(["a","b","c"])', lambda: _native.Enum(["a", "b", "c"]),
         lambda: cs.literal_schema(["a", "b", "c"]), typing.Literal["a", "b", "c"],
         [("a", "b", "c")[i % 3] for i in range(n)]),
        ("Union([Int(), Str()])", lambda: _native.Union([_native.Int(), _native.Str()]),
         lambda: cs.union_schema([cs.int_schema(), cs.str_schema()]), typing.Union[int, str],
         [i if i % 2 else str(i) for i in range(n)]),
        ("Int(is_noneable=True), half None", lambda: _native.Int(is_noneable=True),
         lambda: cs.nullable_schema(cs.int_schema()), typing.Optional[int],
         [None if i % 2 else i for i in range(n)]),
        ("5-field record (int, str, float, bool, list of str)", five_native, five_pyd, Five,
         [{"id": i, "name": f"n{i}", "score": i * 0.5, "ok": bool(i % 2), "tags": ["a", "b", "c"]}
          for i in range(SHORT)]),
        ("dict of 10 Int(min_value=0)", ten_native, ten_pyd, Ten,
         [{k: i + j for j, k in enumerate(TEN_KEYS)} for i in range(SHORT)]),
    ]


def run_shapes(rounds):
    """Times every shape as a list; prints ns per element and the ratios; returns the rows."""
    result = []
    print("== shapes of the general pipeline, as lists "
          "(ns per element; ratio: the other's time over vorn_core's, above 1: vorn_core faster)")
    for title, build, pyd_schema, ms_type, data in shapes():
        try:
            spec = native(lambda: _native.List(build()))
            native(lambda: spec.apply(data))
        except NotBuilt as e:
            print(f"  {title}: skipped, the native side is not built yet: {e}")
            continue
        validators = [("vorn_core", spec.apply)]
        if pydantic_core is not None:
            validators.append(("pydantic-core", pyd_validator(cs.list_schema(pyd_schema()))))
        if msgspec is not None:
            validators.append(("msgspec", msgspec_validator(list[ms_type])))
        per, same = {}, {}
        for name, fn in validators:
            out = fn(data)
            if out != data:
                raise AssertionError(f"{name} changed the data of {title}")
            same[name] = out is data
            per[name] = per_call(fn, data, max(1, 20_000 // len(data)), rounds) / len(data)
        base = per["vorn_core"]
        ratios = "".join(f"   ratio {name} {t / base:5.2f}" for name, t in per.items()
                         if name != "vorn_core")
        others_text = "".join(f"   {name} {t * 1e9:6.1f}" for name, t in per.items()
                              if name != "vorn_core")
        print(f"  {title:52} vorn_core {base * 1e9:6.1f}{others_text}{ratios}")
        result += [Row(f"List apply, per element: {title}", base, name, t, kept(same, name))
                   for name, t in per.items() if name != "vorn_core"]
        pyd = per.get("pydantic-core")
        if pyd is not None:
            target(f"{title}: at least as fast as pydantic-core", base <= pyd)
        if "record" in title or "dict of" in title:
            ms = per.get("msgspec")
            if ms is not None:
                target(f"{title}: within 2x of msgspec", base <= 2 * ms)
    return result


# The elements a walk settles inline: an element field's validator on
# elements its value spec takes unchanged, and ints met by a Float element
# spec. Each row is per element over 1,000 elements.

N_INLINE = 1000
KEYED = {f"k{i}": i for i in range(N_INLINE)}


def count_nothing(value):
    """The element validator of the rows: it accepts every value."""
    return None


def with_validator(spec, field):
    field.set_validator(count_nothing)
    return spec


def validator_calls(values):
    """The plain calls of the validator, one per element (the floor of a validating walk)."""
    return list(map(count_nothing, values))


def sym_list_class():
    from vorn import symbolic
    return symbolic.List


def validator_walks():
    """(title, native callable, its argument, the validator calls' argument)."""
    lst = native(lambda: _native.List(_native.Int()))
    with_validator(lst, lst.element)
    tup = native(lambda: _native.Tuple(_native.Int()))
    with_validator(tup, tup.elements[0])
    open_dict = native(lambda: _native.Dict(_native.Schema(
        [_native.Field(_native.StrKey(), _native.Int()).set_validator(count_nothing)], allow_nonconst_keys=True)))
    sym_list = sym_list_class()
    return [
        ("List(Int()) with an element validator", lst.apply, INTS, INTS),
        ("Tuple(Int()) with an element validator", tup.apply, tuple(INTS), INTS),
        ("open-key Dict(StrKey -> Int()) with an entry validator", open_dict.apply, KEYED, list(KEYED.values())),
        ("SymList construct, List(Int()) with an element validator",
         lambda items: sym_list(items, value_spec=lst), INTS, INTS),
    ]


def float_cases():
    """(title, native callable, pydantic-core schema, msgspec type, plain Python, data): ints met by Float."""
    floats = native(lambda: _native.List(_native.Float()))
    open_floats = native(lambda: _native.Dict(_native.Schema(
        [_native.Field(_native.StrKey(), _native.Float())], allow_nonconst_keys=True)))
    sym_list = sym_list_class()
    list_schema = lambda: cs.list_schema(cs.float_schema())  # noqa: E731
    return [
        ("1,000 ints against List(Float()), not in place", lambda v: floats.apply(v, inplace=False),
         list_schema, list[float], lambda v: [float(x) for x in v], INTS),
        ("open-key dict of 1,000 ints against Dict(StrKey -> Float()), not in place",
         lambda v: open_floats.apply(v, inplace=False),
         lambda: cs.dict_schema(cs.str_schema(), cs.float_schema()), dict[str, float],
         lambda v: {k: float(x) for k, x in v.items()}, KEYED),
        ("SymList construct of 1,000 ints, List(Float())", lambda v: sym_list(v, value_spec=floats),
         list_schema, list[float], lambda v: [float(x) for x in v], INTS),
    ]


def run_inline(rounds):
    """Times the inline element rows; prints ns per element; returns the rows."""
    result = []
    print("== elements settled inline (ns per element)")
    number = max(1, 20_000 // N_INLINE)
    try:
        walks, conversions = validator_walks(), float_cases()
    except NotBuilt as e:
        print(f"  skipped, the native side is not built yet: {e}")
        return result
    for title, fn, arg, values in walks:
        base = per_call(fn, arg, number, rounds) / N_INLINE
        calls = per_call(validator_calls, values, number, rounds) / N_INLINE
        print(f"  {title:64} native {base * 1e9:6.1f}   validator calls {calls * 1e9:6.1f}")
        result.append(Row(f"per element: {title}", base, "validator calls", calls))
    for title, fn, pyd_schema, ms_type, python_fn, data in conversions:
        expected = python_fn(data)
        validators = [("vorn_core", fn), ("plain Python", python_fn)]
        if pydantic_core is not None:
            validators.append(("pydantic-core", pyd_validator(pyd_schema())))
        if msgspec is not None:
            validators.append(("msgspec", msgspec_validator(ms_type)))
        per = {}
        for name, validate in validators:
            out = validate(data)
            if out != expected or any(type(x) is not float for x in (out.values() if isinstance(out, dict) else out)):
                raise AssertionError(f"{name} did not convert the data of {title}")
            per[name] = per_call(validate, data, number, rounds) / len(data)
        base = per["vorn_core"]
        others_text = "".join(f"   {name} {t * 1e9:6.1f}" for name, t in per.items() if name != "vorn_core")
        print(f"  {title:64} native {base * 1e9:6.1f}{others_text}")
        result += [Row(f"per element: {title}", base, name, t) for name, t in per.items() if name != "vorn_core"]
        if "pydantic-core" in per and "SymList" not in title:
            target(f"{title}: below pydantic-core", base < per["pydantic-core"])
    return result


# Timing and report.

def per_call(fn, arg, number, rounds):
    # The setup binds locals of timeit's loop function: a call costs no global lookup.
    timer = timeit.Timer("f(a)", setup="f = _f; a = _a", globals={"_f": fn, "_a": arg})
    return min(timer.repeat(number=number, repeat=rounds)) / number


def others(pyd_schema, msgspec_type, python_fn):
    """The (name, validate) pairs of the installed validators of a case."""
    validators = []
    if pydantic_core is not None:
        validators.append(("pydantic-core", pyd_validator(pyd_schema())))
    if msgspec is not None:
        validators.append(("msgspec", msgspec_validator(msgspec_type)))
    validators.append(("plain Python", python_fn))
    return validators


def run_case(title, build_native, pyd_schema, msgspec_type, python_fn, data, number, rounds):
    """Times every validator on `data`; returns {name: (seconds per call, result)}."""
    print(f"== {title}")
    try:
        spec = native(build_native)
        native(lambda: spec.apply(data))
    except NotBuilt as e:
        print(f"  skipped, the native side is not built yet: {e}")
        return None
    validators = [("vorn_core", spec.apply)] + others(pyd_schema, msgspec_type, python_fn)
    times = {}
    for name, fn in validators:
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


def kept(same, name):
    """Whether vorn_core handed back the object it was given where `name`
    built a copy, by {validator: whether it handed back the same object}."""
    return same["vorn_core"] and not same[name]


def speedup(times, other):
    """How many times faster this module is than `other`, or None when not installed."""
    return times[other][0] / times["vorn_core"][0] if other in times else None


def report_dict(times):
    pyd, ms = speedup(times, "pydantic-core"), speedup(times, "msgspec")
    if pyd is not None:
        target(f"at least as fast as pydantic-core ({pyd:.2f}x)", pyd >= 1.0)
    if ms is not None:
        target(f"within 2x of msgspec's time: ratio at least 0.50 ({ms:.2f}x)", ms >= 0.5)


def report_leaf(times):
    pyd = speedup(times, "pydantic-core")
    if pyd is not None:
        target(f"at least as fast as pydantic-core's int validator ({pyd:.2f}x)", pyd >= 1.0)


def report_list(times):
    target("the list comes back as the same object", times["vorn_core"][1] is INTS)
    pyd = speedup(times, "pydantic-core")
    if pyd is not None:
        target(f"at least 3x pydantic-core ({pyd:.2f}x)", pyd >= 3.0)


def cases():
    """(title, native spec, pydantic-core schema, msgspec type, plain-Python check, data,
    calls per round, report) of the single-value cases."""
    return [
        ("Dict(10 fields).apply(a valid dict: scalars, a list, a dict)", lambda: native_dict_spec(RECORD_TYPES),
         lambda: pyd_dict(RECORD_TYPES), Record, lambda v: py_check_dict(v, RECORD_TYPES),
         RECORD, 20_000, report_dict),
        ("Int(min_value=0).apply(5)", lambda: _native.Int(min_value=0),
         lambda: cs.int_schema(ge=0), typing.Annotated[int, msgspec.Meta(ge=0)] if msgspec else int,
         py_check_nonneg, 5, 200_000, report_leaf),
        ("List(Int()).apply(a list of 1,000 ints)", lambda: _native.List(_native.Int()),
         lambda: cs.list_schema(cs.int_schema()), list[int], py_check_ints, INTS, 1_000, report_list),
    ]


def rows(rounds=7):
    """Runs every case; prints the details and returns the comparisons."""
    install_all()
    print(f"Python {sys.version.split()[0]}; pydantic-core "
          f"{pydantic_core.__version__ if pydantic_core else 'not installed'}; msgspec "
          f"{msgspec.__version__ if msgspec else 'not installed'}")
    if pydantic_core is None or msgspec is None:
        print("  (bash scripts/install_bench_deps.sh installs the missing ones)")
    print("ratio: the other's time per call over vorn_core's (above 1: vorn_core is faster)")
    result = []
    for title, build, pyd_schema, ms_type, py_fn, data, number, report in cases():
        times = run_case(title, build, pyd_schema, ms_type, py_fn, data, number, rounds)
        if times is not None:
            report(times)
            same = {name: isinstance(data, (list, dict)) and out is data for name, (_, out) in times.items()}
            result += [Row(title, times["vorn_core"][0], name, t, kept(same, name))
                       for name, (t, _) in times.items() if name != "vorn_core"]
    return result + run_shapes(rounds) + run_inline(rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the best counts")
    args = parser.parse_args()
    print_table("bench_typing", rows(args.rounds))


if __name__ == "__main__":
    main()
