"""Benchmark: the hot paths of native symbolic objects.

Not a test. Build first (`bash scripts/build.sh`), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_symbolic.py [--rounds R]

It measures, side by side in one run:
  1. The attribute read `obj.x` of a field of a native symbolic object (its
     class has the fast native read slot), against reading an instance
     attribute of a plain Python object. Target: at most 1.5x its time. For
     reference it also times the same field behind a `property` over the
     native getter `SymFieldGetter`, and a read that the interpreter cannot
     specialize either (a built-in property, `int.real`): the floor of any
     read through a native slot. Until object construction is native, the
     object's fields are set through the test probe module.
It prints the time per call of each, their ratio and whether the target is met.
"""
import argparse
import os
import sys
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_ROOT = os.environ.get("VORN_CORE_PATH", ROOT)
STANDIN = os.path.join(CORE_ROOT, "standin")
sys.path[:0] = [STANDIN if os.path.isdir(STANDIN) else os.path.join(ROOT, "standin"), CORE_ROOT]

from vorn.install import install_all  # noqa: E402

# Timing and report.

def per_call(stmt, fn, args, number, rounds):
    timer = timeit.Timer(stmt, setup="f = _f; a, b = _a", globals={"_f": fn, "_a": args})
    return min(timer.repeat(number=number, repeat=rounds)) / number


def target(text, ok):
    print(f"  target: {text} -> {'met' if ok else 'MISSED'}")
    return ok


# The attribute read.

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
    print("== obj.x: a field of a native symbolic object against a plain instance attribute")
    fast, prop, plain = attr_read_case()
    if (fast.x, prop.x, plain.x) != (1, 1, 1):
        raise AssertionError("the reads disagree")
    number = 1_000_000
    stmt = "a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x; a.x"
    t_fast = per_call(stmt, None, (fast, None), number, rounds) / 10
    t_prop = per_call(stmt, None, (prop, None), number, rounds) / 10
    t_plain = per_call(stmt, None, (plain, None), number, rounds) / 10
    t_floor = per_call(stmt.replace("a.x", "a.real"), None, (5, None), number, rounds) / 10
    ratio = t_fast / t_plain
    print(f"  vorn_core fast slot     {t_fast * 1e9:7.1f} ns/read")
    print(f"  vorn_core getter prop   {t_prop * 1e9:7.1f} ns/read")
    print(f"  plain Python            {t_plain * 1e9:7.1f} ns/read")
    print(f"  int.real (native slot)  {t_floor * 1e9:7.1f} ns/read")
    target(f"at most 1.5x the plain read (takes {ratio:.2f}x its time)", ratio <= 1.5)
    return ratio


BENCHES = [
    run_attr_read,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the best counts")
    args = parser.parse_args()
    install_all()
    print(f"Python {sys.version.split()[0]}")
    for bench in BENCHES:
        bench(args.rounds)


if __name__ == "__main__":
    main()
