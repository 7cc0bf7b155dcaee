"""Benchmark: native key paths against a plain Python equivalent.

Not a test. Run it after building (`bash scripts/build.sh`):

    .toolchain/prefix/usr/bin/python3.14 bench/bench_keypath.py

It times, in one run,
  1. parsing a path string and querying a nested tree with it:
     `KeyPath.parse(text).query(tree)` against a straightforward pure-Python
     parser and walk with the same rules, written below, over 3 paths
     repeated and over 4,096 distinct ones (more than the native parser keeps
     parsed, so most miss its cache); the loop binds its names as locals;
  2. the same as user code writes it: eight realistic paths, the class
     method looked up on `KeyPath` at every call, the tree a global; once
     with the same str objects each round and once with freshly built ones
     (equal texts, new str objects: their hashes are not cached yet);
  3. extending a 4-key path by one key, as the engine does for every child
     it visits: `path + key` against `keys + [key]` on a Python list of keys;
  4. the in-place algebra of key-path sets (`update`, `intersection_update`,
     `difference_update`) of a set `s` of 2,000 paths with a set `o` of 1,500
     (1,000 of them in `s`), two sets that share no node of their tries,
     against the same tries as nested dicts merged and pruned by plain Python
     functions, each side on fresh copies of `s` made before the clock starts.
and prints the time per operation (one path, one `+`, one set operation) and
the ratios, the plain Python time over the native one (`rows` feeds
bench/run_all.py's table).
"""
import os
import sys
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VORN_CORE_PATH", ROOT))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import Row, print_table  # noqa: E402
from vorn_core._native import KeyPath, KeyPathSet  # noqa: E402

TARGET = 10.0


# The pure-Python equivalent.

def py_append_key(keys, seg, bracketed):
    if not bracketed:
        if seg:
            keys.append(seg)
        return
    body = seg.lstrip("-")
    if body and body.isdigit():
        keys.append(int(seg))
    else:
        keys.append(seg)


def py_parse(text):
    keys = []
    depth = 0
    start = 0
    for i, c in enumerate(text):
        if c == "." and depth == 0:
            py_append_key(keys, text[start:i], False)
            start = i + 1
        elif c == "[":
            if depth == 0:
                py_append_key(keys, text[start:i], False)
                start = i + 1
            depth += 1
        elif c == "]":
            if depth == 0:
                raise ValueError(f"unmatched close bracket at position {i}")
            depth -= 1
            if depth == 0:
                py_append_key(keys, text[start:i], True)
                start = i + 1
    py_append_key(keys, text[start:], False)
    if depth:
        raise ValueError(f"unmatched open bracket at position {start - 1}")
    return keys


def py_query(keys, src):
    cur = src
    for key in keys:
        if isinstance(key, int) and type(cur) in (list, tuple):
            if key >= len(cur):
                raise KeyError(key)
            cur = cur[key]
        elif not isinstance(key, int) and type(cur) is dict:
            cur = cur[key]
        elif hasattr(cur, "sym_hasattr"):
            if not cur.sym_hasattr(key):
                raise KeyError(key)
            cur = cur.sym_getattr(key)
        elif hasattr(cur, "__getitem__"):
            if key not in cur:
                raise KeyError(key)
            cur = cur[key]
        else:
            raise KeyError(key)
    return cur


# Key-path sets as plain nested dicts: "$" marks a member.

def py_copy(node):
    return {k: py_copy(v) if type(v) is dict else v for k, v in node.items()}


def py_merge(dst, src):
    for k, v in src.items():
        if k in dst and k != "$":
            py_merge(dst[k], v)
        else:
            dst[k] = py_copy(v) if type(v) is dict else v


def py_prune(node, other, intersect):
    doomed = []
    for k, v in node.items():
        if k not in other:
            drop = intersect
        elif k == "$":
            drop = not intersect
        else:
            drop = py_prune(v, other[k], intersect)
        if drop:
            doomed.append(k)
    for k in doomed:
        del node[k]
    return not node


def py_trie(paths):
    root = {}
    for p in paths:
        node = root
        for k in p.split("."):
            node = node.setdefault(k, {})
        node["$"] = True
    return root


SET_PATHS = [f"k{i}.b{i % 7}.c{i % 3}" for i in range(2000)]
SET_OTHER = SET_PATHS[::2] + [f"n{i}.m" for i in range(500)]
SET_RECEIVERS = 20


def native_set_op(receivers, other, op):
    for r in receivers:
        op(r, other)


def python_set_op(receivers, other, op):
    for r in receivers:
        op(r, other)


def per_set_op(run, make, other, op):
    best = None
    for _ in range(7):
        receivers = [make() for _ in range(SET_RECEIVERS)]
        t = timeit.timeit(lambda: run(receivers, other, op), number=1)
        best = t if best is None else min(best, t)
    return best / SET_RECEIVERS


def set_rows():
    base, other = KeyPathSet(SET_PATHS), KeyPathSet(SET_OTHER)
    py_base, py_other = py_trie(SET_PATHS), py_trie(SET_OTHER)
    cases = [
        ("KeyPathSet s.update(o): s of 2,000 paths, o of 1,500 (1,000 in s)", KeyPathSet.update, py_merge),
        ("KeyPathSet s.intersection_update(o), the same s and o", KeyPathSet.intersection_update,
         lambda n, o: py_prune(n, o, True)),
        ("KeyPathSet s.difference_update(o), the same s and o", KeyPathSet.difference_update,
         lambda n, o: py_prune(n, o, False)),
    ]
    for _, native_op, python_op in cases:
        n, p = base.copy(), py_copy(py_base)
        native_op(n, other)
        python_op(p, py_other)
        assert n._trie == p
    return [(name, per_set_op(native_set_op, base.copy, other, native_op),
             per_set_op(python_set_op, lambda: py_copy(py_base), py_other, python_op))
            for name, native_op, python_op in cases]


# Workloads.

TREE = {
    "a": {"b": [0, 1, 2, {"c": [{"d": "found"}]}]},
    "config": {"model": {"layers": [{"attention": {"heads": 8}}] * 16}},
    "x": [42],
}
PATHS = ["a.b[3].c[0].d", "config.model.layers[12].attention.heads", "x[0]"]
# Many distinct texts: more than the native parser keeps scanned, so most miss.
FRESH = 4096
FRESH_TREE = {f"n{i}": {"b": [0, 1, 2, {"c": [{"d": i}]}]} for i in range(FRESH)}
FRESH_PATHS = [f"n{i}.b[3].c[0].d" for i in range(FRESH)]
# Eight paths of the kind users write, into one tree.
USER_TREE = {
    "a": {"b": [0, 1, 2, {"c": [{"d": "found"}]}]},
    "config": {"model": {"layers": [{"attention": {"heads": 8}}] * 16}, "opt": {"lr": [0.1, 0.2]}},
    "x": [42],
    "data": {"train": {"files": ["a.txt", "b.txt", "c.txt"]}},
    "users": [{"name": "ada", "tags": ["admin", "dev"]}] * 4,
}
USER_PATHS = ["a.b[3].c[0].d", "config.model.layers[12].attention.heads", "x[0]", "data.train.files[2]",
              "users[3].tags[1]", "config.opt.lr[1]", "a.b[2]", "users[0].name"]
USER_ROUNDS = 2000
PARENT = KeyPath.parse("config.model.layers[12]")
PARENT_KEYS = ["config", "model", "layers", 12]


# Both sides get the same harness: a loop in a function, names bound locally.

def native_round(paths, tree, parse=KeyPath.parse):
    for t in paths:
        parse(t).query(tree)


def python_round(paths, tree, parse=py_parse, query=py_query):
    for t in paths:
        query(parse(t), tree)


# As a new user would: nothing bound ahead, names looked up at every call.

def native_user(rounds):
    for paths in rounds:
        for t in paths:
            KeyPath.parse(t).query(USER_TREE)


def python_user(rounds):
    for paths in rounds:
        for t in paths:
            py_query(py_parse(t), USER_TREE)


def fresh_user_rounds():
    """USER_ROUNDS lists of newly built path strings, equal to USER_PATHS."""
    return [[(t + " ")[:-1] for t in USER_PATHS] for _ in range(USER_ROUNDS)]


def per_user_op(fn, fresh):
    best = None
    for _ in range(7):
        rounds = fresh_user_rounds() if fresh else [USER_PATHS] * USER_ROUNDS
        t = timeit.timeit(lambda: fn(rounds), number=1)
        best = t if best is None else min(best, t)
    return best / (USER_ROUNDS * len(USER_PATHS))


def native_extend(n, parent=PARENT):
    for _ in range(n):
        parent + "attention"


def python_extend(n, parent=PARENT_KEYS):
    for _ in range(n):
        parent + ["attention"]


def per_op(fn, args, ops, number):
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=7)) / (number * ops)


def rows(rounds=7):
    """The comparisons against the plain-Python equivalent (`rounds` is fixed here: 7)."""
    for text in PATHS + FRESH_PATHS[:3] + USER_PATHS:
        tree = TREE if text in PATHS else USER_TREE if text in USER_PATHS else FRESH_TREE
        assert KeyPath.parse(text).query(tree) == py_query(py_parse(text), tree)
        assert KeyPath.parse(text).keys == py_parse(text)

    repeated = PATHS * 100
    timed = [
        ("KeyPath.parse(s).query(tree), 3 paths repeated",
         per_op(native_round, (repeated, TREE), len(repeated), 100),
         per_op(python_round, (repeated, TREE), len(repeated), 100)),
        (f"KeyPath.parse(s).query(tree), {FRESH:,} distinct paths",
         per_op(native_round, (FRESH_PATHS, FRESH_TREE), FRESH, 10),
         per_op(python_round, (FRESH_PATHS, FRESH_TREE), FRESH, 10)),
        ("the same as user code writes it: 8 paths, the same str objects", per_user_op(native_user, False),
         per_user_op(python_user, False)),
        ("the same as user code writes it: 8 paths, new equal str objects", per_user_op(native_user, True),
         per_user_op(python_user, True)),
        ("path + key, a 4-key KeyPath extended by one key", per_op(native_extend, (1000,), 1000, 200),
         per_op(python_extend, (1000,), 1000, 200)),
    ] + set_rows()
    for i, what in ((0, "parse + query"), (2, "parse + query as user code")):
        ratio = timed[i][2] / timed[i][1]
        print(f"target for {what}: {TARGET:.0f}x -> {'met' if ratio >= TARGET else 'MISSED'} ({ratio:.1f}x)")
    return [Row(name, native, "plain Python", python) for name, native, python in timed]


def main():
    print_table("bench_keypath", rows())


if __name__ == "__main__":
    main()
