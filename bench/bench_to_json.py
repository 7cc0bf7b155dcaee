"""Benchmark: the native to-JSON walk of a symbolic tree.

Not a test. Build first (`bash scripts/build.sh`), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_to_json.py

It serializes the same trees with `_native_to_json_walk` and with a plain
Python walk that follows the same rules over the same nodes (raw storage
reads, schema order for constant fields, "_type" first for objects, the same
inferential, tree and default `sym_jsonify` tests, the same marker-key and
list-head tests, a decline as None): a Dict of 50 schemaless Dicts holding
scalars, a List and a Dict; a Dict holding a List of 100 symbolic objects of
3 scalar fields; and a Dict of 20 Int fields bound to its schema (every key
a constant field). One operation is the walk of a whole tree. Target: at
least 2x faster on each (the ratio: the plain walk's time over the native
one's).
"""
import os
import sys
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_ROOT = os.environ.get("VORN_CORE_PATH", ROOT)
sys.path[:0] = [os.path.join(ROOT, "standin"), CORE_ROOT, os.path.dirname(os.path.abspath(__file__))]

from report import Row, print_table  # noqa: E402
from vorn import object_bridge  # noqa: E402
from vorn.install import install_all  # noqa: E402
from vorn.objects import host_class  # noqa: E402
from vorn.symbolic import Dict, List  # noqa: E402
from vorn.topology._missing import MISSING_VALUE  # noqa: E402
from vorn_core import _native as N  # noqa: E402

install_all()
DEFAULT_JSONIFY = object_bridge.sym_jsonify
TARGET = 2.0
MARKERS = {"_type", "__ref__", "__root__", "__tuple__", "__context__"}
WIRE = (int, float, str, bool, type(None))


class Declined(Exception):
    pass


def marker_like(key):
    return isinstance(key, str) and key.lstrip("\\") in MARKERS


def py_fill(source, schema, out):
    if schema is None:
        for key, value in dict.items(source):
            if marker_like(key):
                raise Declined
            out[key] = py_walk(value)
        return out
    for text, _, spec in schema._const_apply_fields:
        if spec.frozen:
            continue
        value = dict.get(source, text, MISSING_VALUE)
        if type(value) is not type(MISSING_VALUE):
            out[text] = py_walk(value)
    return out


def py_walk(value):
    if type(value) in WIRE:
        return value
    if hasattr(type(value), "infer"):
        raise Declined
    if isinstance(value, N.SymObject):
        cls = type(value)
        if value.enable_topo is not True or cls.sym_jsonify is not DEFAULT_JSONIFY:
            raise Declined
        return py_fill(value.field_dict(), cls.__schema__, {"_type": cls.__serialization_key__})
    if isinstance(value, N.SymDict):
        spec = value._value_spec
        return py_fill(value, None if spec is None else spec.schema, {})
    if isinstance(value, N.SymList):
        if len(value) and marker_like(list.__getitem__(value, 0)):
            raise Declined
        return [py_walk(v) for v in list.__iter__(value)]
    raise Declined


def python_to_json(value):
    try:
        return py_walk(value)
    except Declined:
        return None


F = N.Field
Point = host_class([F("x", N.Int()), F("y", N.Int()), F("label", N.Str(default=""))], name="Point",
                   __serialization_key__="Point")


def schemaless_tree():
    return Dict({f"k{i}": Dict(a=i, b=List([i, i + 1, "s"]), c=Dict(d=1.5, e=None, f=True)) for i in range(50)})


def object_tree():
    root = List([])
    for i in range(100):
        list.append(root, Point(x=i, y=-i, label="p"))
    return Dict(points=root, name="shape")


def constant_tree():
    spec = N.Dict(N.Schema([F(f"f{i}", N.Int()) for i in range(20)]))
    return Dict({f"f{i}": i for i in range(20)}, value_spec=spec)


# One operation: the walk of a whole tree.
CASES = [("to-JSON walk of a Dict of 50 schemaless Dicts with Lists", schemaless_tree),
         ("to-JSON walk of a Dict holding a List of 100 symbolic objects", object_tree),
         ("to-JSON walk of a Dict of 20 Int fields bound to its schema", constant_tree)]


def per_op(fn, value, rounds, number):
    return min(timeit.repeat(lambda: fn(value), number=number, repeat=rounds)) / number


def rows(rounds=7):
    out = []
    for name, make in CASES:
        tree = make()
        expected = N._native_to_json_walk(tree)
        assert expected is not None and python_to_json(tree) == expected, name
        out.append(Row(name, per_op(N._native_to_json_walk, tree, rounds, 200), "plain Python",
                       per_op(python_to_json, tree, rounds, 200)))
    for r in out:
        print(f"target for {r.case}: {TARGET:.0f}x -> {'met' if r.ratio >= TARGET else 'MISSED'} "
              f"({r.ratio:.1f}x)")
    return out


def main():
    print_table("bench_to_json", rows())


if __name__ == "__main__":
    main()
