"""Benchmark: the hot paths of native symbolic dicts, objects and lists.

Not a test. Build first (`bash scripts/build.sh`), install pydantic-core once
(`bash scripts/install_bench_deps.sh`; this script finds it in
.toolchain/bench-prefix, or $VORN_BENCH_PREFIX), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_symbolic.py [--rounds R]

It measures, side by side in one run:
  1. `d["x"] = v` on a symbolic dict bound to a spec with one `Int` field,
     against a plain-Python sequence doing the same observable work.
     - The native side validates the value through the field, reads the old
       value, stores, builds the update through the bridge's field-update
       class (a fresh key path, the dict, the field, old and new value) and
       calls `_notify_field_updates` by name on the dict with a one-element
       list: the stand-in host's method, which reads `_onchange_callback`
       and calls it.
     - The plain side reads the old value of a plain dict, stores, builds the
       same field-update class with a fresh `KeyPath`, and calls the same
       `_notify_field_updates` function by name on a plain-Python node
       (`PlainNode`) whose `_onchange_callback` is the same callback.
     Two writes a call, straight-line on both sides. Before timing, both
     sides must deliver equal updates. Target: at most 1.3x the plain time.
  2. Constructing a symbolic dict of 10 scalar constant fields against its
     `Dict` spec (the fused single-pass road), against pydantic-core
     validating the same record into a dict (a strict typed-dict schema).
     Target: at least as fast.
  3. The attribute read `obj.x` of a field of a native symbolic object (its
     class has the fast native read slot), against a read that the
     interpreter cannot specialize either (a built-in property, `int.real`):
     the floor of any read through a native slot. Target: at most 1.4x its
     time. For reference it also times the same field behind a `property`
     over the native getter `SymFieldGetter`, and an instance attribute of a
     plain Python object (which the interpreter specializes). The object's
     fields are set through the test probe module.
  4. `lst.append(v)` on a symbolic list bound to a `List(Int())` spec,
     against a plain-Python sequence doing the same observable work.
     - The native side validates the element, appends it, builds the update
       (the element's index as a fresh key path, the missing value as the old
       value) and calls `_notify_field_updates` by name on the list.
     - The plain side appends to a plain list, builds the same update and
       calls the same `_notify_field_updates` function on a `PlainNode`.
     Each timed call makes a fixed number of appends (one loop of the same
     shape on both sides) onto a list emptied before the timer starts, so no
     undo is timed. Before timing, both sides must deliver equal updates.
     Target: at most 1.5x the plain time.
  5. Constructing a symbolic list of 1,000 ints against its `List(Int())`
     spec (the fused typed construct), against pydantic-core validating the
     same list of ints (a strict list schema). Target: faster.
  6. Constructing a host class over `SymObject` with five typed fields (int,
     str, float, bool, list of int) by keywords, against a plain `dataclass`
     with the same fields (no validation) and against pydantic's `BaseModel`
     with the same annotations (when pydantic is installed in the bench
     prefix). The host's container classes are installed, so the class's list
     becomes a native symbolic list node (built by the wrap-node builder).
     The object and its list node refer to each other, a cycle that the
     collector frees; this row is timed with the collector on (timeit turns it
     off by default, and the heap would then only grow). Targets: at most 3x the dataclass's time and at most 0.55x the
     BaseModel's. The same class declared with `topo=False`, whose list stays
     a plain list: at most 2x the dataclass's time.
It prints the time per call of each, whether the target is met, with the
ratio of the other's time over vorn_core's (above 1: vorn_core is faster; a
target "at most K times the other's time" is a ratio of at least 1/K), then
the rows of the shared report (bench/report.py), one per target.
"""
import argparse
import gc
import os
import sys
import timeit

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
from vorn.symbolic import ContainerMethods, Dict, FieldUpdate, List  # noqa: E402
from vorn.topology._missing import MISSING_VALUE  # noqa: E402
from vorn_core import _native  # noqa: E402

try:
    import pydantic_core
    from pydantic_core import SchemaValidator, core_schema as cs
except ImportError:
    pydantic_core = None

N = _native


def on_change(updates):
    """The change callback both sides call."""


class PlainNode(ContainerMethods):
    """The plain side's node: it inherits the very `_notify_field_updates`
    function of the host's containers, which reads `_onchange_callback` and
    calls it, as the native side's dict or list does."""

    def __init__(self, callback):
        self._onchange_callback = callback


def same_updates(title, make_case, run):
    """Runs both sides of a case made with recording callbacks and checks that
    they deliver equal updates (path, field, old and new value), each naming
    its own store as the target."""
    seen = ([], [])
    native_side, _, native_target, _ = make_case(seen[0].append)
    _, plain_side, _, plain_target = make_case(seen[1].append)
    run(native_side)
    run(plain_side)

    def described(batches, target):
        if any(len(batch) != 1 or batch[0].target is not target for batch in batches):
            raise AssertionError(f"{title}: not one update a call, on its own store")
        return [(str(u.path), u.field, u.old_value, u.new_value) for (u,) in batches]

    native, plain = described(seen[0], native_target), described(seen[1], plain_target)
    if not native or native != plain:
        raise AssertionError(f"{title}: the two sides reported {native} and {plain}")


# 1. the write.


def write_case(callback=on_change):
    """The two write sequences, the dict and the plain store."""
    spec = N.Dict(N.Schema([N.Field("x", N.Int())]))
    d = Dict(x=0, value_spec=spec, onchange_callback=callback)
    field = spec.schema.get_field("x")

    def native_writes(a, b):
        d["x"] = a
        d["x"] = b

    store = {"x": 0}
    node = PlainNode(callback)
    keypath = N.KeyPath

    def plain_writes(a, b):
        old = store.get("x", MISSING_VALUE)
        store["x"] = a
        node._notify_field_updates([FieldUpdate(keypath("x"), store, field, old, a)])
        old = store.get("x", MISSING_VALUE)
        store["x"] = b
        node._notify_field_updates([FieldUpdate(keypath("x"), store, field, old, b)])

    return native_writes, plain_writes, d, store


# 2. the construction.

RECORD = {
    "id": 7, "name": "resnet", "lr": 0.1, "train": True, "epochs": 90,
    "tag": "v1", "decay": 1e-4, "shuffle": False, "seed": 42, "note": "baseline",
}
TYPES = {int: (N.Int, "int_schema"), str: (N.Str, "str_schema"), float: (N.Float, "float_schema"),
         bool: (N.Bool, "bool_schema")}


def construct_case():
    spec = N.Dict(N.Schema([N.Field(k, TYPES[type(v)][0]()) for k, v in RECORD.items()]))

    def native_construct(record):
        return Dict(record, value_spec=spec)

    pyd = None
    if pydantic_core is not None:
        schema = cs.typed_dict_schema(
            {k: cs.typed_dict_field(getattr(cs, TYPES[type(v)][1])()) for k, v in RECORD.items()},
            extra_behavior="forbid")
        pyd = SchemaValidator(schema, cs.CoreConfig(strict=True)).validate_python
    return native_construct, pyd


# 4. the list append.

# The appends of one timed call.
APPENDS = tuple(range(200))


def append_case(callback=on_change):
    """The two append loops, their resets (run before the timer starts), the
    symbolic list and the plain store."""
    spec = N.List(N.Int())
    lst = List([], value_spec=spec, onchange_callback=callback)
    field = spec.element

    def native_append(values):
        for v in values:
            lst.append(v)

    store = []
    node = PlainNode(callback)
    keypath = N.KeyPath

    def plain_append(values):
        for v in values:
            index = len(store)
            store.append(v)
            node._notify_field_updates([FieldUpdate(keypath(index), store, field, MISSING_VALUE, v)])

    # `clear` reports no field update.
    return (native_append, lst.clear), (plain_append, store.clear), lst, store


# 5. the list construction.

INTS = list(range(1000))


def list_construct_case():
    spec = N.List(N.Int())

    def native_construct(items):
        return List(items, value_spec=spec)

    pyd = None
    if pydantic_core is not None:
        pyd = SchemaValidator(cs.list_schema(cs.int_schema()), cs.CoreConfig(strict=True)).validate_python
    return native_construct, pyd


# Timing and report.

def timer(stmt, fn, args, collector=False):
    """A timer of `stmt` over `f` and `a, b`. timeit turns the cyclic
    collector off while it times; with `collector` it stays on, for work that
    makes reference cycles: with the collector off their memory is never given
    back, and the timing measures the growth of the heap instead of the work."""
    setup = "f = _f; a, b = _a" + ("; gc.enable()" if collector else "")
    return timeit.Timer(stmt, setup=setup, globals={"_f": fn, "_a": args, "gc": gc})


def best_of(timers, run, rounds):
    """The best time of each timer, their rounds interleaved so that a load on
    the machine falls on every side alike."""
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            best[i] = min(best[i], run(t))
    return best


def side_by_side(stmt, cases, number, rounds, collector=False):
    """The best time per call of each (fn, args)."""
    return best_of([timer(stmt, fn, args, collector) for fn, args in cases], lambda t: t.timeit(number) / number,
                   rounds)


def batched(cases, values, batches, rounds):
    """The best time per value of each (fn, reset): `fn(values)` timed alone,
    `reset()` run before the timer starts."""
    timers = [timeit.Timer("f(v)", setup="r()", globals={"f": fn, "r": reset, "v": values}) for fn, reset in cases]
    return [t / len(values) for t in best_of(timers, lambda t: min(t.repeat(batches, 1)), rounds)]


def target(text, ok):
    print(f"  target: {text} -> {'met' if ok else 'MISSED'}")
    return ok


def at_most(other, limit, t_native, t_other, side=""):
    """Reports the target "vorn_core (`side`) takes at most `limit` times the
    other's time" in the table's direction: the other's time over vorn_core's."""
    ratio = t_other / t_native
    return target(f"{side}at most {limit}x {other}'s time: ratio at least {1 / limit:.2f} ({ratio:.2f}x)",
                  ratio >= 1 / limit)


def against_plain(title, t_native, t_plain, unit, limit):
    """Reports `t_native` against the plain sequence doing the same observable
    work; the target is at most `limit` times its time. Returns the row."""
    print(f"  vorn_core      {t_native * 1e9:9.0f} ns/{unit}")
    print(f"  plain Python   {t_plain * 1e9:9.0f} ns/{unit}")
    at_most("the plain sequence", limit, t_native, t_plain)
    return [Row(title, t_native, "plain Python", t_plain)]


def against_pydantic(title, native, pyd, data, check, number, rounds, strict):
    """Times a construction against pydantic-core validating the same data;
    the target is as fast (or, when `strict`, faster). Returns the rows."""
    print(f"== {title}")
    check(native(data))
    if pyd is None:
        (t_native,) = side_by_side("f(a)", [(native, (data, None))], number, rounds)
        print(f"  vorn_core      {t_native * 1e9:9.0f} ns/call")
        print("  pydantic-core not installed (bash scripts/install_bench_deps.sh installs it)")
        return []
    if pyd(data) != data:
        raise AssertionError("pydantic-core changed the data")
    t_native, t_pyd = side_by_side("f(a)", [(native, (data, None)), (pyd, (data, None))], number, rounds)
    print(f"  vorn_core      {t_native * 1e9:9.0f} ns/call")
    ratio = t_pyd / t_native
    print(f"  pydantic-core  {t_pyd * 1e9:9.0f} ns/call")
    if strict:
        target(f"faster than pydantic-core ({ratio:.2f}x)", ratio > 1.0)
    else:
        target(f"at least as fast as pydantic-core ({ratio:.2f}x)", ratio >= 1.0)
    return [Row(title, t_native, "pydantic-core", t_pyd)]


def run_write(rounds):
    title = "d['x'] = v: a symbolic dict's Int field, change callback"
    print(f"== {title}")
    same_updates(title, write_case, lambda writes: writes(1, 2))
    native_writes, plain_writes, d, _ = write_case()
    native_writes(1, 2)
    if d._sym_getattr("x") != 2:
        raise AssertionError("the write did not store")
    # Each call writes twice.
    t_native, t_plain = (t / 2 for t in side_by_side(
        "f(a, b)", [(native_writes, (1, 2)), (plain_writes, (1, 2))], 50_000, rounds))
    return against_plain(title, t_native, t_plain, "write", 1.3)


def run_construct(rounds):
    native_construct, pyd = construct_case()

    def check(built):
        if dict(built) != RECORD or built._value_spec is None:
            raise AssertionError(f"the construct gave {built!r}")

    return against_pydantic("construct a symbolic dict of 10 scalar fields by its spec", native_construct, pyd,
                            RECORD, check, 20_000, rounds, strict=False)


def run_append(rounds):
    title = "lst.append(v): a symbolic list of Int, change callback"
    print(f"== {title}")
    same_updates(title, append_case, lambda side: (side[1](), side[0](APPENDS)))
    native, plain, lst, _ = append_case()
    native[1]()
    native[0](APPENDS)
    if lst != list(APPENDS) or lst._sym_getattr(1) != 1:
        raise AssertionError("the append did not store")
    t_native, t_plain = batched([native, plain], APPENDS, 50, rounds)
    return against_plain(title, t_native, t_plain, "append", 1.5)


def run_list_construct(rounds):
    native_construct, pyd = list_construct_case()

    def check(built):
        if list(built) != INTS or built.value_spec is None:
            raise AssertionError("the construct did not bind")

    return against_pydantic("construct a symbolic list of 1,000 ints by List(Int())", native_construct, pyd, INTS,
                            check, 2_000, rounds, strict=True)


# 3. the attribute read.

def attr_read_case():
    """A native object and a plain one, each holding x = 1."""
    import _vorn_probe as probe
    from vorn import object_bridge
    from vorn.objects import object_class

    probe._install_object_bridge(**dict(object_bridge.HANDLES, keypath_cls=probe.KeyPath,
                                        empty_key_path=probe.KeyPath()))
    fast_cls = object_class(probe.SymObject, "Fast")
    probe._install_native_tp_getattro_fast(fast_cls)
    prop_cls = object_class(probe.SymObject, "Prop", x=property(probe.SymFieldGetter("x")))
    objects = []
    for cls in (fast_cls, prop_cls):
        obj = cls.__new__(cls)
        probe.object_set_fields(obj, {"x": 1, "y": "two"}, probe.KeyPath())
        objects.append(obj)

    class Plain:
        def __init__(self):
            self.x = 1
            self.y = "two"

    return objects[0], objects[1], Plain()


def run_attr_read(rounds):
    print("== obj.x: a field of a native symbolic object against int.real, a read through a native slot")
    fast, prop, plain = attr_read_case()
    if (fast.x, prop.x, plain.x) != (1, 1, 1):
        raise AssertionError("the reads disagree")
    stmt = "a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x"
    t_fast, t_prop, t_plain, t_floor = (t / 10 for t in side_by_side(
        stmt, [(None, (fast, None)), (None, (prop, None)), (None, (plain, None))], 100_000, rounds)
        + side_by_side(stmt.replace("a.x", "a.real"), [(None, (5, None))], 100_000, rounds))
    print(f"  vorn_core fast slot     {t_fast * 1e9:7.1f} ns/read")
    print(f"  vorn_core getter prop   {t_prop * 1e9:7.1f} ns/read")
    print(f"  int.real (native slot)  {t_floor * 1e9:7.1f} ns/read")
    print(f"  plain Python attribute  {t_plain * 1e9:7.1f} ns/read (specialized by the interpreter)")
    at_most("int.real", 1.4, t_fast, t_floor)
    return [Row("read obj.x, a field of a symbolic object", t_fast, "int.real", t_floor)]


# 6. the object construction.

OBJECT_KWARGS = dict(i=7, s="resnet", f=0.1, b=True, l=[1, 2, 3])
OBJECT_CASE = "construct a symbolic object of 5 typed fields by keywords"


def object_construct_case():
    """Builders of the three objects from OBJECT_KWARGS: the symbolic host
    class (tree on and off), the dataclass and the BaseModel (or None)."""
    import dataclasses

    from vorn.objects import host_class

    fields = [N.Field("i", N.Int()), N.Field("s", N.Str()), N.Field("f", N.Float()), N.Field("b", N.Bool()),
              N.Field("l", N.List(N.Int()))]
    symbolic = host_class(fields, name="Sym")
    flat = host_class(fields, name="Flat", topo=False)

    @dataclasses.dataclass
    class Plain:
        i: int
        s: str
        f: float
        b: bool
        l: list[int]

    model = None
    try:
        import pydantic

        class Model(pydantic.BaseModel):
            i: int
            s: str
            f: float
            b: bool
            l: list[int]

        model = Model
    except ImportError:
        pass
    return symbolic, flat, Plain, model


def run_object_construct(rounds):
    print("== construct an object of five typed fields by keywords")
    symbolic, flat, plain, model = object_construct_case()
    for cls in (symbolic, flat):
        if cls(**OBJECT_KWARGS).field_dict().keys() != OBJECT_KWARGS.keys():
            raise AssertionError("the construct lost a field")
    stmt = "f(**a)"
    cases = [(symbolic, (OBJECT_KWARGS, None)), (flat, (OBJECT_KWARGS, None)), (plain, (OBJECT_KWARGS, None))]
    if model is not None:
        cases.append((model, (OBJECT_KWARGS, None)))
    # Each topo=True object and its list node refer to each other: every side
    # is timed with the collector on, as a program runs.
    times = side_by_side(stmt, cases, 20_000, rounds, collector=True)
    t_sym, t_flat, t_plain = times[:3]
    print(f"  vorn_core (topo=True)   {t_sym * 1e9:9.0f} ns/call")
    print(f"  vorn_core (topo=False)  {t_flat * 1e9:9.0f} ns/call")
    print(f"  dataclass               {t_plain * 1e9:9.0f} ns/call")
    at_most("the dataclass", 3, t_sym, t_plain, "topo=True ")
    at_most("the dataclass", 2, t_flat, t_plain, "topo=False ")
    rows = [Row(OBJECT_CASE, t_sym, "dataclasses", t_plain),
            Row("the same class with topo=False (no tree; its list stays plain)", t_flat, "dataclasses", t_plain)]
    if model is None:
        print("  pydantic not installed (BaseModel comparison skipped)")
        return rows
    t_model = times[3]
    print(f"  pydantic BaseModel      {t_model * 1e9:9.0f} ns/call")
    at_most("the BaseModel", 0.55, t_sym, t_model, "topo=True ")
    return rows + [Row(OBJECT_CASE, t_sym, "pydantic", t_model)]


BENCHES = [run_write, run_construct, run_attr_read, run_append, run_list_construct, run_object_construct]


def rows(rounds=25):
    """Every comparison, as rows of the shared report."""
    install_all()
    # The host's container classes, so that plain containers in symbolic
    # fields become native nodes without a Python round trip.
    _native._install_symbolic_container_types(Dict, List)
    print(f"Python {sys.version.split()[0]}; pydantic-core "
          f"{pydantic_core.__version__ if pydantic_core else 'not installed'}")
    return [row for bench in BENCHES for row in bench(rounds)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=25, help="timing rounds; the best counts")
    args = parser.parse_args()
    print_table("bench_symbolic", rows(args.rounds))


if __name__ == "__main__":
    main()
