"""Benchmark: how the cost of an operation grows with its container, its
argument, its depth and the live heap.

Not a test. Build first (`bash scripts/build.sh release`), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_growth.py [--rounds R] [--only TEXT]

(VORN_CORE_PATH=DIR times the build in DIR, with DIR's stand-in host; --only
TEXT times the size rows whose title holds TEXT, and no others.) An
operation whose cost does not grow takes about the same time per operation at
every size; each row ends with the ratio of its largest size's time to its
smallest's, about 1 for a constant cost, near the size ratio (1,000 from
N = 100 to 100,000) for a cost that grows with the container. The times are
the process's CPU time (`clock` says why), the best of a row's runs.

The rows, on the stand-in host as the tests set it up:
  1. Size rows, N = 100 to 100,000, the time per operation (per element for
     the calls that take N values). The nodes are `Dict(x=i)`; "bound" lists
     are bound to `List(Dict([("x", Int())]))`, "bound" dicts to a dict of an
     open `StrKey()` to the same `Dict` spec. Appends, item and slice writes,
     extend and `+=` of nodes; each node of a list (with no spec) replaced
     by 0 after `reverse()`, `sort()` and `insert(0, ...)`, and all of them
     at once by `l[:] = [0] * N`; the typed list construct of plain dicts
     that hold a plain dict, with the host wrapping plain containers into
     nodes; `__init__` again on a bound list and a bound dict; a schemaless
     dict of a list of dicts that hold containers, built through the
     wrapping host.
     A list that stores each of its N nodes a second time as a shared
     reference (the "ref" policy), each of its places written 0 after
     `reverse()`, `sort()`, `insert(0, ...)` and `pop(0)`, and, after
     `reverse()`, its first nodes written 0 each after the list's own
     `__init__` again; N ints (N nodes)
     slice-inserted into the middle of a list bound to `List(Int())` of N
     ints (a bound list of N nodes), and the first node of a bound list replaced by N nodes.
     A bound list construct of N nodes whose element validator appends a
     node to another list (a write that keeps what it stored while the
     construct's changes are noted), the node a `Dict`, a symbolic object
     or a `Dict` holding one; extend, `+=` and `+` of N plain dicts each
     holding a fresh node into a list whose element field stores a copy of
     the wrapper the host makes (`assign="clone"`, or the element spec's
     transform returning a plain copy); a dict or list construct of N nodes
     (or of plain dicts holding them, wrapped) whose last entry is refused,
     which gives every node back (the time per node). Writes into a
     container of N entries (the time per write, 100 writes a run), each of
     a plain dict holding a fresh node that the wrapping host wraps: an
     append and an item write that fail on a sibling value, a write whose
     `assign="clone"` field's validator logs what it gets, a write whose
     field's transform logs it and returns a copy, and, under the binding
     host, the refused copy of a node the caller keeps; a slice insertion
     into a bound list of N nodes, and `__init__` again of an unbound list
     or dict of N nodes, each failing on the value after a node it took
     (the list's also under the wrapping and the binding host, the dict's
     also with no spec, on a node that refuses its path).
     Each timed run starts on a fresh container (built before the timer
     starts) with the collector off, as timeit times; what it made is freed
     and collected before the next run. It also starts with room on the
     heap for what it allocates (`HeapRoom`): the first touch of memory the
     heap grows by is a page fault, which a virtual machine may make cost
     tens of microseconds, and a small run finds room in the memory earlier
     runs freed while a large one grows the heap, a cost of the machine
     rather than of the operation.
  2. A record class (`slots=True`) of N Int fields (N = 10 to 300) constructed
     by keywords: the time per field.
  3. A chain of D nested plain dicts (D = 100 to 1,000) made a dict, each
     level wrapped into a node as it is adopted: the time over D squared (a
     node holds its whole key path, so D squared is the cost of the tree's
     paths).
  4. Heap rows: the time per call of the roads where a call gives back, or
     keeps, the nodes it took, with no extra heap and with 2,000,000 live
     objects (lists, made old by a collection before the timer starts). The
     cyclic collector stays on for these rows, as a program runs; their
     ratio is the time with the live objects over the time without. The
     host wraps plain containers; each call writes a fresh node inside a
     plain dict, which the call wraps:
     - a dict construct that fails on a sibling after the field's validator
       kept a caught error in a local (a cycle through its traceback, which
       holds the wrapper until the collector frees it);
     - the same with a validator that logs each value it gets (an audit
       log, which keeps the wrapper and so the node);
     - a write into an `assign="clone"` field whose validator logs its value;
     - a write into a field whose transform logs its value and returns a
       plain copy;
     - under a host that also binds plain containers to their field's spec,
       a write of a node the caller keeps into a field whose transform
       copies it: the write is refused with the shared-hold error.

A size whose projected time exceeds the budget (a row that grows with the
square of its size, say) is not run: the row shows it as "> budget" and says
so, and its ratio stops at the largest size measured. Each case checks
outside the timer that it does what it says: the nodes are adopted, the
construct fails, the write is refused.
"""
import argparse
import contextlib
import gc
import math
import os
import sys
import time

try:
    import resource
except ImportError:  # not a POSIX system: no fault counts, no room made
    resource = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE_ROOT = os.environ.get("VORN_CORE_PATH", ROOT)
STANDIN = os.path.join(CORE_ROOT, "standin")
sys.path[:0] = [STANDIN if os.path.isdir(STANDIN) else os.path.join(ROOT, "standin"), CORE_ROOT,
                os.path.dirname(os.path.abspath(__file__))]

from report import GrowthRow, print_table  # noqa: E402
from vorn import symbolic  # noqa: E402
from vorn.install import install_all  # noqa: E402
from vorn.objects import host_class  # noqa: E402
from vorn.records import host_record_class  # noqa: E402
from vorn.symbolic import Dict, List, SharedHoldError  # noqa: E402
from vorn_core import _native as N  # noqa: E402

# The stand-in's bridges, once per process, as the tests install them.
install_all()
SIZES = (100, 1_000, 10_000, 100_000)
FIELD_COUNTS = (10, 30, 100, 300)
DEPTHS = (100, 300, 1_000)
LIVE_OBJECTS = 2_000_000

# What the rows time: the process's CPU time. On a machine that other work
# shares, a run as long as a large size's is descheduled for part of its
# elapsed time, while the best of a small size's many short runs is not,
# which would show as growth.
clock = time.process_time

# A size is skipped when one run of it (setup included) is projected to take
# longer than this, and a size stops repeating once its runs took this long.
BUDGET = 5.0
# The smallest timed stretch of a heap row's round.
ROUND_TIME = 0.1


# --- the host -------------------------------------------------------------------


@contextlib.contextmanager
def host(wrap=False, bind=False):
    """The stand-in host wrapping plain containers into nodes (`wrap`) and
    binding them to their field's spec (`bind`), as the tests set it."""
    saved = symbolic.wrap_containers, symbolic.bind_containers
    symbolic.wrap_containers, symbolic.bind_containers = wrap, bind
    try:
        yield
    finally:
        symbolic.wrap_containers, symbolic.bind_containers = saved


ELEMENT = N.Dict([("x", N.Int())])


def element_list_spec():
    return N.List(ELEMENT)


def open_dict_spec():
    return N.Dict([(N.StrKey(), ELEMENT)])


def nodes(n, start=0):
    return [Dict(x=i) for i in range(start, start + n)]


def keyed(values, start=0):
    """The values under the keys "k{start}", "k{start + 1}", ..."""
    return {f"k{start + i}": v for i, v in enumerate(values)}


def raw_items(container):
    return list(dict.values(container)) if isinstance(container, dict) else list(list.__iter__(container))


def check(ok, what):
    if not ok:
        raise AssertionError(what)


def check_holds(container, expected):
    """The container holds exactly `expected` (by identity), each adopted by it."""
    held = raw_items(container)
    check(len(held) == len(expected) and all(a is b for a, b in zip(held, expected)),
          "the container does not hold the nodes written")
    check(all(v._topo_parent is container for v in held), "a node written was not adopted")


def check_detached(old):
    check(all(v._topo_parent is None for v in old), "a replaced node still has its parent")


# --- the size rows ----------------------------------------------------------------
# Each maker sets up a fresh case of size n (untimed) and returns (run, ops,
# done): run() is timed, it makes `ops` operations, and done() checks
# afterwards that it did what the row says.


def append_new_nodes(n):
    spec = element_list_spec()
    lst = List([], value_spec=spec)
    add = lst.append

    def run():
        for i in range(n):
            add(Dict(x=i))

    def done():
        check(len(lst) == n and lst._value_spec is spec, "the appends did not store")
        check_holds(lst, raw_items(lst))
        check(all(type(v) is Dict and v["x"] == i for i, v in enumerate(raw_items(lst))), "an append changed its node")

    return run, n, done


def list_item_writes(n):
    spec = element_list_spec()
    old = nodes(n)
    lst = List(old, value_spec=spec)
    new = nodes(n, n)

    def run():
        for i, node in enumerate(new):
            lst[i] = node

    def done():
        check_holds(lst, new)
        check_detached(old)

    return run, n, done


def dict_item_writes(n):
    spec = open_dict_spec()
    old = nodes(n)
    d = Dict(keyed(old), value_spec=spec)
    new = list(keyed(nodes(n, n)).items())

    def run():
        for k, node in new:
            d[k] = node

    def done():
        check_holds(d, [node for _, node in new])
        check_detached(old)

    return run, n, done


def extend_by_nodes(n):
    lst = List([], value_spec=element_list_spec())
    new = nodes(n)

    def run():
        lst.extend(new)

    return run, n, lambda: check_holds(lst, new)


def add_in_place_nodes(n):
    lst = List([], value_spec=element_list_spec())
    box = [lst]
    new = nodes(n)

    def run():
        box[0] += new

    def done():
        check(box[0] is lst, "+= made a new list")
        check_holds(lst, new)

    return run, n, done


def slice_assign_nodes(n):
    lst = List([], value_spec=element_list_spec())
    new = nodes(n)

    def run():
        lst[0:0] = new

    return run, n, lambda: check_holds(lst, new)


def replace_by_zero_after(reorder, build=lambda n: List(nodes(n))):
    """Each node of a list of nodes (schemaless unless `build` makes another)
    replaced by 0, one index at a time, after `reorder(list)` (untimed)."""
    def make(n):
        lst = build(n)
        reorder(lst)
        old = raw_items(lst)
        size = len(lst)

        def run():
            for i in range(size):
                lst[i] = 0

        def done():
            check(raw_items(lst) == [0] * size, "the writes did not store")
            check_detached(old)

        return run, size, done

    return make


def shared_twice(n):
    """A list of N nodes that stores each of them a second time as a shared
    reference (the element field's "ref" policy): a list that shared."""
    spec = N.List(N.Any(default=None))
    lst = List(nodes(n), value_spec=spec)
    spec.element._assign = "ref"
    for node in raw_items(lst):
        lst.append(node)
    spec.element._assign = None
    held = raw_items(lst)
    check(len(held) == 2 * n and all(a is b and a._topo_parent is lst for a, b in zip(held, held[n:])),
          "the list does not share its nodes")
    return lst


def slice_insert_middle(values):
    """`lst[m:m] = values(n)` into the middle of a list of `values(n)`: each
    inserted value is an operation."""
    def make(n):
        first, more = values(n), values(n)
        spec = N.List(N.Int()) if type(first[0]) is int else element_list_spec()
        lst = List(first, value_spec=spec)
        m = n // 2

        def run():
            lst[m:m] = more

        def done():
            check(raw_items(lst) == first[:m] + more + first[m:], "the slice assignment did not insert")
            check(lst._value_spec is spec, "the slice assignment lost the binding")
            if type(first[0]) is not int:
                check_holds(lst, raw_items(lst))

        return run, n, done

    return make


def slice_replace_first(n):
    """`lst[0:1] = nodes` on a bound list of N nodes: the first node replaced
    by N more, inserted before the others."""
    old, new = nodes(n), nodes(n, n)
    lst = List(old, value_spec=element_list_spec())

    def run():
        lst[0:1] = new

    def done():
        check_holds(lst, new + old[1:])
        check_detached(old[:1])

    return run, n, done


def replace_all_by_zero(n):
    lst = List(nodes(n))
    old = raw_items(lst)
    zeros = [0] * n

    def run():
        lst[:] = zeros

    def done():
        check(raw_items(lst) == zeros, "the slice assignment did not store")
        check_detached(old)

    return run, n, done


def sort_by_x_descending(lst):
    lst.sort(key=lambda node: -node["x"])


def insert_a_node_first(lst):
    lst.insert(0, Dict(x=-1))


WRAPPED_ELEMENT = N.List(N.Dict([("t", N.Dict([("x", N.Int(default=0))])), ("u", N.Any(default=None))]))


def typed_construct_wrapping(n):
    items = [{"t": {"x": i}} for i in range(n)]
    made = []

    def run():
        made.append(List(items, value_spec=WRAPPED_ELEMENT))

    def done():
        (lst,) = made
        held = raw_items(lst)
        check(len(held) == n and lst._value_spec is WRAPPED_ELEMENT, "the construct did not bind")
        for i in (0, n - 1):
            element = held[i]
            inner = dict.__getitem__(element, "t")
            check(type(element) is Dict and element._topo_parent is lst, "an element is not a node of the list")
            check(type(inner) is Dict and inner._topo_parent is element and inner["x"] == i,
                  "a nested dict is not a node of its element")
        check(type(items[0]) is dict and type(items[0]["t"]) is dict, "the construct changed its input")

    return run, n, done


def init_again(cls):
    """`__init__` again, with the spec it is bound to, on a bound list (or
    dict) of N nodes, with N more nodes (the dict's at new keys)."""
    def make(n):
        kept, new = nodes(n), nodes(n, n)
        if cls is List:
            spec, first, more = element_list_spec(), kept, new
        else:
            spec, first, more = open_dict_spec(), keyed(kept), keyed(new, n)
        container = cls(first, value_spec=spec)

        def run():
            container.__init__(more, value_spec=spec)

        def done():
            check(container._value_spec is spec, "__init__ again lost the binding")
            check_holds(container, kept + new)

        return run, n, done

    return make


def write_after_init_again(n):
    """A list that shares its N nodes twice ('ref'), reversed and read once
    by a first write (untimed): before each write of 0 over one of its first
    nodes, the list is initialised again, schemaless, with one element more."""
    lst = shared_twice(n)
    lst.reverse()
    lst[-1] = 0
    count = min(n, 100)

    def run():
        for i in range(count):
            lst.__init__([0])
            lst[i] = 0

    def done():
        held = raw_items(lst)
        check(held[:count] == [0] * count and len(held) == 2 * n + count, "the writes did not store")
        check(all(v._topo_parent is lst for v in held[count:2 * n - 1]), "a node still shared left the list")

    return run, count, done


SYMBOLIC_OBJECT = host_class([N.Field("a", N.Int())], name="Point")


def construct_storing_elsewhere(make_value):
    """A bound list construct of N nodes whose element validator appends
    `make_value()` (a symbolic object, or a dict holding one) to another
    list: the write keeps the bindings below what it stored while the
    construct's changes of the elements' bindings are open."""
    def make(n):
        items, sink, made = nodes(n), List(), []
        spec = N.List(N.Dict([("x", N.Int())]))
        spec.element.set_validator(lambda value: sink.append(make_value()))

        def run():
            made.append(List(items, value_spec=spec))

        def done():
            (lst,) = made
            check(lst._value_spec is spec and all(v._value_spec is spec.element.value for v in items),
                  "the construct did not bind its elements")
            check_holds(lst, items)
            check_holds(sink, raw_items(sink))
            check(len(sink) == n, "the validator's writes did not store")

        return run, n, done

    return make


# A fresh node appended to another list: a write inside the construct's
# call, while the elements' new bindings are noted for it.
construct_writing_elsewhere = construct_storing_elsewhere(lambda: Dict(y=1))


def point_in_a_dict():
    return Dict(p=SYMBOLIC_OBJECT(a=1))


def copying_list_spec(clone):
    """A list spec whose element field stores a copy of the wrapper it
    gets: the field clones it (`assign="clone"`), or the element spec's
    transform returns a plain copy."""
    if not clone:
        return N.List(N.Dict([("n", N.Any(default=None))], transform=plain_copy))
    spec = N.List(N.Any(default=None))
    spec.element._assign = "clone"
    return spec


def copies_into_list(op, clone):
    """`op` (extend, +=, +) of N plain dicts each holding a fresh node into
    an empty list of `copying_list_spec(clone)`, the host wrapping each
    dict: the field stores its copy, the wrapper is dropped and gives its
    node back."""
    def make(n):
        given = nodes(n)
        values = [{"n": node} for node in given]
        lst = List([], value_spec=copying_list_spec(clone))
        made = []

        def run():
            if op == "extend":
                lst.extend(values)
            elif op == "+=":
                box = [lst]
                box[0] += values
            else:
                made.append(lst + values)

        def done():
            result = made[0] if made else lst
            held = raw_items(result)
            check(len(held) == n, "the copies were not stored")
            if clone:  # a clone of its own below each clone
                check(all(type(v) is Dict and v._topo_parent is result and dict.__getitem__(v, "n") is not node
                          for v, node in zip(held, given)), "a clone was not stored")
            else:  # the plain copy holds the node it was given
                check(all(type(v) is dict and v["n"] is node for v, node in zip(held, given)),
                      "a copy was not stored")
            check(all(type(v) is dict for v in values), "the call changed its input")
            check(all(node._topo_parent is None for node in given), "a dropped wrapper kept its node")

        return run, n, done

    return make


def failed_construct_of_nodes(kind, wrapped=False):
    """A construct of N nodes (each in a plain dict under "n" when
    `wrapped`, which the wrapping host wraps) whose last entry is refused:
    it gives every node back, with no parent and its path as before."""
    def make(n):
        given = nodes(n)
        values = [{"n": node} for node in given] if wrapped else given
        element = N.Dict([("n", ELEMENT)]) if wrapped else ELEMENT
        if kind is Dict:
            value, spec = {**keyed(values), "last": "bad"}, N.Dict([(N.StrKey(), element)])
        else:
            value, spec = values + ["bad"], N.List(element)
        paths = [node._topo_path for node in given]

        def run():
            try:
                kind(value, value_spec=spec)
            except TypeError:
                return
            raise AssertionError("the construct did not fail")

        def done():
            check(all(node._topo_parent is None for node in given), "a node was not given back")
            check(all(node._topo_path == path for node, path in zip(given, paths)), "a node lost its path")
            check(not wrapped or all(type(v) is dict for v in values), "the construct changed its input")

        return run, n, done

    return make


def items_of_containers(n):
    value = {"items": [{"a": i, "b": [i]} for i in range(n)]}
    made = []

    def run():
        made.append(Dict(value))

    def done():
        (d,) = made
        items = dict.__getitem__(d, "items")
        check(type(items) is List and items._topo_parent is d and len(items) == n, "the list was not wrapped")
        for i in (0, n - 1):
            item = list.__getitem__(items, i)
            inner = dict.__getitem__(item, "b")
            check(type(item) is Dict and item._topo_parent is items, "an item was not wrapped")
            check(type(inner) is List and inner._topo_parent is item and inner == [i], "an item's list was not wrapped")

    return run, n, done


RECORD_CLASSES = {}


def record_construct(fields):
    """A record class of `fields` Int fields, constructed by keywords: one
    run makes enough constructs to time; each field is an operation."""
    if fields not in RECORD_CLASSES:
        RECORD_CLASSES[fields] = host_record_class([N.Field(f"f{i}", N.Int()) for i in range(fields)],
                                                   name=f"Record{fields}")
    cls = RECORD_CLASSES[fields]
    kwargs = {f"f{i}": i for i in range(fields)}
    calls = max(1, 30_000 // fields)
    made = []

    def run():
        for _ in range(calls):
            made.append(cls(**kwargs))

    def done():
        check(len(made) == calls and all(getattr(made[-1], k) == v for k, v in kwargs.items()),
              "the construct lost a field")
        check(type(made[-1]) is cls and made[-1]._topo_parent is None, "the construct made something else")

    return run, calls * fields, done


def chain(depth):
    value = {"v": 0}
    for _ in range(depth - 1):
        value = {"c": value}
    made = []

    def run():
        made.append(Dict(value))

    def done():
        node, parent, levels = made[0], None, 1
        while True:
            check(type(node) is Dict and node._topo_parent is parent, "a level was not wrapped and adopted")
            if "c" not in dict.keys(node):
                break
            parent, node, levels = node, dict.__getitem__(node, "c"), levels + 1
        check(levels == depth, "the chain lost a level")

    return run, depth * depth, done


# Writes into a container of N entries, each of a plain dict that holds a
# fresh node and that the wrapping host wraps: the write fails, its field
# clones what it wrapped, or its field's transform copies it. A run makes
# WRITES of them; their cost must not follow N. (HOME, AUDIT_LOG and the
# fields' callables are the heap rows', below.)

WRITES = 100


def fresh_nodes():
    return [Dict(k=1, root_path=HOME) for _ in range(WRITES)]


def given_back(given):
    check(all(node._topo_parent is None and node._topo_path == HOME for node in given),
          "a node was not given back with its path")


def kept_by_audit(given):
    check(len(AUDIT_LOG) == len(given) and all(node._topo_parent is AUDIT_LOG[i] for i, node in enumerate(given)),
          "a logged wrapper does not keep its node")


def ints(n):
    return {f"k{i}": i for i in range(n)}


def open_spec(field):
    """A dict spec of `field` (a (key, spec) pair or a Field) and any number
    of int entries more."""
    fields = [field if isinstance(field, N.Field) else N.Field(*field), N.Field(N.StrKey(), N.Int())]
    return N.Dict(N.Schema(fields, allow_nonconst_keys=True))


CARRIER = N.Dict([("n", N.Any(default=None)), ("k", N.Int())])


def carrying(n, transform=None):
    """A dict bound to a carrier under "t" (with the transform) and N int
    entries more, built with plain containers kept plain."""
    spec = N.Dict([("n", N.Any(default=None)), ("k", N.Int())], transform=transform) if transform else CARRIER
    with host():
        return Dict({"t": {"n": None, "k": 0}, **ints(n)}, value_spec=open_spec(("t", spec)))


def each_fails(values, write, error, what):
    """`write(value)` for each of `values`, each raising `error`."""
    for value in values:
        try:
            write(value)
        except error:
            continue
        raise AssertionError(f"the {what} did not fail")


def failed_append(n):
    spec = N.List(N.Dict([("t", N.Any(default=None)), ("x", N.Int())]))
    with host():  # the N elements stay plain dicts
        lst = List([{"t": None, "x": i} for i in range(n)], value_spec=spec)
    given = fresh_nodes()

    def run():
        each_fails(given, lambda node: lst.append({"t": node, "x": "bad"}), TypeError, "append")

    def done():
        check(len(lst) == n, "a failed append stored")
        given_back(given)

    return run, WRITES, done


def failed_item_write(n):
    d = carrying(n)
    given = fresh_nodes()

    def run():
        each_fails(given, lambda node: d.__setitem__("t", {"n": node, "k": "bad"}), TypeError, "write")

    def done():
        check(type(dict.__getitem__(d, "t")) is dict and len(d) == n + 1, "a failed write stored")
        given_back(given)

    return run, WRITES, done


def clone_writes(n):
    field = N.Field("c", N.Any(default=None), assign="clone")
    field.set_validator(audit)
    with host():
        d = Dict(ints(n), value_spec=open_spec(field))
    given = fresh_nodes()
    AUDIT_LOG.clear()

    def run():
        for node in given:
            d["c"] = {"n": node}

    def done():
        stored = dict.__getitem__(d, "c")
        check(stored is not AUDIT_LOG[-1] and stored._topo_parent is d and len(d) == n + 1,
              "the field did not store a clone")
        kept_by_audit(given)

    return run, WRITES, done


def copy_writes(n):
    d = carrying(n, audit_and_copy)
    given = fresh_nodes()
    AUDIT_LOG.clear()

    def run():
        for node in given:
            d["t"] = {"n": node, "k": 1}

    def done():
        stored = dict.__getitem__(d, "t")
        check(stored is not AUDIT_LOG[-1] and stored["k"] == 1 and len(d) == n + 1,
              "the field did not store its copy")
        kept_by_audit(given)

    return run, WRITES, done


def refused_copies(n):
    d = carrying(n, plain_copy)
    before = dict.__getitem__(d, "t")
    given = [Dict({"n": node, "k": 1}) for node in fresh_nodes()]

    def run():
        each_fails(given, lambda value: d.__setitem__("t", value), SharedHoldError, "refusal of the write")

    def done():
        check(dict.__getitem__(d, "t") is before and len(d) == n + 1, "a refused write changed the dict")
        check(all(value._topo_parent is None and dict.__getitem__(value, "n")._topo_parent is value
                  for value in given), "a refused write changed the caller's nodes")

    return run, WRITES, done


RECORDS = 20


def move_sharing_records(n):
    """A list of 20 records, each sharing through its "ref" field one node of
    N entries that another dict owns; the list moved (re-pathed) to a new
    path, which moves each record: the shared node is not re-pathed."""
    shared = Dict({f"k{i}": Dict(v=i) for i in range(n)})
    owner = Dict(home=shared)
    records = List([Dict({"id": i, "defaults": shared}, assign="ref") for i in range(RECORDS)])
    paths = [N.KeyPath(f"r{i}") for i in range(2)]

    def run():
        for path in paths:
            records.topo_setpath(path)

    def done():
        check(shared._topo_parent is owner and shared._topo_path == N.KeyPath("home"),
              "the shared node lost its owner's path")
        check(all(r._topo_path == N.KeyPath(i, paths[-1]) for i, r in enumerate(list.__iter__(records))),
              "a record did not move")

    return run, RECORDS * len(paths), done


def nodes_at_home():
    return [Dict(x=1, root_path=HOME) for _ in range(WRITES)]


def failed_slice_insertions(n):
    """`lst[N:N] = [node, {"x": "bad"}]` into a bound list of N nodes: the
    assignment takes the node, refuses the plain dict and gives the node back."""
    lst = List(nodes(n), value_spec=element_list_spec())
    given = nodes_at_home()

    def run():
        each_fails(given, lambda node: lst.__setitem__(slice(n, n), [node, {"x": "bad"}]), TypeError,
                   "slice assignment")

    def done():
        check(len(lst) == n, "a failed slice assignment stored")
        given_back(given)

    return run, WRITES, done


class RefusesPath:
    """A topology-aware node that refuses the path an adoption gives it."""

    enable_topo = True
    _topo_parent = None
    _topo_path = None

    def topo_setpath(self, path):
        raise ValueError("no path")

    def topo_setparent(self, parent):
        self._topo_parent = parent

    def sym_clone(self, deep=False):
        return type(self)()


def failed_init_again(kind, refused):
    """`__init__` again of an unbound list (or dict) of N nodes with a node
    and a value it refuses: `{"x": "bad"}` under the spec the call binds, or
    a node that refuses its path (no spec). The call keeps the node it
    stored before the refused value (the list appends it, the dict stores it
    under "new") and stays unbound."""
    def make(n):
        given = nodes_at_home()
        bad = {"x": "bad"} if refused == "value" else RefusesPath()
        error = TypeError if refused == "value" else ValueError
        if kind is List:
            container, spec = List(nodes(n)), element_list_spec()
            value = lambda node: [node, bad]  # noqa: E731
        else:
            container, spec = Dict(keyed(nodes(n))), open_dict_spec()
            value = lambda node: {"new": node, "zz": bad}  # noqa: E731
        spec = spec if refused == "value" else None

        def run():
            each_fails(given, lambda node: container.__init__(value(node), value_spec=spec), error, "__init__ again")

        def done():
            check(container._value_spec is None, "a failed __init__ again left the container bound")
            check(given[-1]._topo_parent is container, "a failed __init__ again gave back what it stored")

        return run, WRITES, done

    return make


WRAPPING = dict(wrap=True)
BINDING = dict(wrap=True, bind=True)

# (title, what one operation is, maker, the host's settings)
SIZE_ROWS = [
    ("append a new node, filling a bound list to N: lst.append(Dict(x=i))", "append", append_new_nodes, {}),
    ("write a node over each node of a bound list of N: lst[i] = node", "write", list_item_writes, {}),
    ("write a node over each entry of a bound open-key dict of N: d[k] = node", "write", dict_item_writes, {}),
    ("extend an empty bound list by N nodes: lst.extend(nodes)", "element", extend_by_nodes, {}),
    ("add N nodes in place to an empty bound list: lst += nodes", "element", add_in_place_nodes, {}),
    ("slice-assign N nodes into an empty bound list: lst[0:0] = nodes", "element", slice_assign_nodes, {}),
    ("after l.reverse(), write 0 over each of a list's N nodes: l[i] = 0", "write",
     replace_by_zero_after(List.reverse), {}),
    ("after l.sort(key=...), write 0 over each of a list's N nodes: l[i] = 0", "write",
     replace_by_zero_after(sort_by_x_descending), {}),
    ("after l.insert(0, node), write 0 over each of a list's N+1 nodes", "write",
     replace_by_zero_after(insert_a_node_first), {}),
    ("replace a list's N nodes by 0 at once: l[:] = [0] * N", "element", replace_all_by_zero, {}),
    ("a list shares its N nodes twice ('ref'); after reverse(), write 0 over each of its 2N", "write",
     replace_by_zero_after(List.reverse, shared_twice), {}),
    ("a list shares its N nodes twice ('ref'); after sort(key=...), write 0 over each of its 2N", "write",
     replace_by_zero_after(sort_by_x_descending, shared_twice), {}),
    ("a list shares its N nodes twice ('ref'); after insert(0, node), write 0 over each", "write",
     replace_by_zero_after(insert_a_node_first, shared_twice), {}),
    ("a list shares its N nodes twice ('ref'); after pop(0), write 0 over each", "write",
     replace_by_zero_after(lambda lst: lst.pop(0), shared_twice), {}),
    ("a list shares its N nodes twice ('ref'); after reverse(), lst.__init__([0]) before each write of 0",
     "write",
     write_after_init_again, {}),
    ("slice-insert N ints into the middle of a bound list of N ints: lst[m:m] = ints", "element",
     slice_insert_middle(lambda n: list(range(n))), {}),
    ("slice-insert N nodes into the middle of a bound list of N nodes: lst[m:m] = nodes", "element",
     slice_insert_middle(nodes), {}),
    ("replace the first of a bound list's N nodes by N nodes: lst[0:1] = nodes", "element",
     slice_replace_first, {}),
    ("typed list construct of N plain dicts holding a plain dict, wrapping host", "element",
     typed_construct_wrapping, WRAPPING),
    ("__init__ again of a bound list of N nodes, with N more nodes", "element", init_again(List), {}),
    ("__init__ again of a bound dict of N nodes, with N more at new keys", "element", init_again(Dict), {}),
    ("Dict({'items': [{'a': i, 'b': [i]} for N i]}), wrapping host", "element", items_of_containers, WRAPPING),
    ("bound list construct of N nodes, the element validator appends a node elsewhere", "element",
     construct_writing_elsewhere, {}),
    ("bound list construct of N nodes, the element validator appends a symbolic object elsewhere", "element",
     construct_storing_elsewhere(lambda: SYMBOLIC_OBJECT(a=1)), {}),
    ("bound list construct of N nodes, the element validator appends a Dict holding a symbolic object",
     "element", construct_storing_elsewhere(point_in_a_dict), {}),
    ("lst.extend(N plain dicts holding a node), the element spec's transform copies, wrapping host", "element",
     copies_into_list("extend", False), WRAPPING),
    ("lst.extend(N plain dicts holding a node), the element field clones, wrapping host", "element",
     copies_into_list("extend", True), WRAPPING),
    ("lst += N plain dicts holding a node, the element field clones, wrapping host", "element",
     copies_into_list("+=", True), WRAPPING),
    ("lst + N plain dicts holding a node, the element spec's transform copies, wrapping host", "element",
     copies_into_list("+", False), WRAPPING),
    ("failed dict construct of N nodes, the last entry refused: each node given back", "node",
     failed_construct_of_nodes(Dict), {}),
    ("failed list construct of N nodes, the last element refused: each node given back", "node",
     failed_construct_of_nodes(List), {}),
    ("failed dict construct of N plain dicts holding a node, wrapping host: each given back", "node",
     failed_construct_of_nodes(Dict, wrapped=True), WRAPPING),
    ("lst.append({'t': node, 'x': 'bad'}) fails, bound list of N, wrapping host", "write", failed_append,
     WRAPPING),
    ("d['t'] = {'n': node, 'k': 'bad'} fails, bound dict of N, wrapping host", "write", failed_item_write,
     WRAPPING),
    ("d['c'] = {'n': node}, dict of N: assign='clone' field, its validator logs each value", "write",
     clone_writes, WRAPPING),
    ("d['t'] = {'n': node, ...}, dict of N: the field's transform logs each value, returns a copy", "write",
     copy_writes, WRAPPING),
    ("d['t'] = a node the caller keeps, dict of N, binding host, transform copies: refused", "write",
     refused_copies, BINDING),
    ("move 20 records sharing one node of N entries through a 'ref' field: the list re-pathed", "move",
     move_sharing_records, {}),
    ("lst[N:N] = [node, {'x': 'bad'}] fails, bound list of N nodes: the node given back", "write",
     failed_slice_insertions, {}),
    ("lst.__init__([node, {'x': 'bad'}], value_spec=...) fails, unbound list of N nodes", "write",
     failed_init_again(List, "value"), {}),
    ("lst.__init__([node, {'x': 'bad'}], value_spec=...) fails, unbound list of N nodes, wrapping host", "write",
     failed_init_again(List, "value"), WRAPPING),
    ("lst.__init__([node, {'x': 'bad'}], value_spec=...) fails, unbound list of N nodes, binding host", "write",
     failed_init_again(List, "value"), BINDING),
    ("d.__init__({'new': node, 'zz': {'x': 'bad'}}, value_spec=...) fails, unbound dict of N nodes", "write",
     failed_init_again(Dict, "value"), {}),
    ("d.__init__({'new': node, 'zz': a node refusing its path}) fails, dict of N nodes", "write",
     failed_init_again(Dict, "node"), {}),
]


# --- timing the size rows ----------------------------------------------------------


PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


class HeapRoom:
    """Room on the heap for a row's timed runs, of both allocators a run
    takes memory from, so that no run maps memory afresh inside its timer:
    - the interpreter's small-object allocator gives an arena (1 MiB) back
      to the system once it is empty. Its room is made of small blocks, of
      which one in each 256 KiB of addresses stays allocated until the row
      ends: each arena they filled stays mapped, its other pools free for
      any size of object, and what a run frees there is room for the next;
    - the system allocator maps a large block apart and unmaps it when it is
      freed, unless such a block was freed before: then it takes it from
      the top of its heap, which stays mapped when freed. Its room is a
      block of the same size allocated and freed twice.
    Its size is learnt from the row's runs: the room a run had and the page
    faults it still took, per operation, the most seen."""

    BLOCK = 450  # a bytes object of 483 bytes, near the small allocator's largest class
    SPAN = 496  # the block the allocator gives it
    LARGEST = 32 << 20  # the system allocator maps a larger block apart whatever came before

    def __init__(self):
        self.per_op = 0.0  # bytes of fresh memory an operation took, the most seen
        self.made = 0  # the bytes of room made for the run now
        self.pins = {}

    @staticmethod
    def faults():
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt if resource else 0

    def make(self, ops):
        """Room for `ops` operations: the free memory that the arenas kept
        hold is filled first, the rest is mapped and touched now."""
        size = self.made = int(self.per_op * ops * 1.25)
        ballast = [bytes(self.BLOCK) for _ in range(size // self.SPAN)]
        for block in ballast:
            self.pins.setdefault(id(block) >> 18, block)
        del ballast
        for _ in range(2):
            bytearray(min(size, self.LARGEST))

    def learn(self, faults, ops):
        """A run of `ops` operations took `faults` page faults."""
        if faults:
            self.per_op = max(self.per_op, (self.made + faults * PAGE) / ops)

    def release(self):
        self.pins.clear()


def timed_run(make, n, room):
    """One fresh case of size n: the seconds of its run, the elapsed seconds
    of its setup and check, and its operation count. The collector is off
    while the run is timed, which starts with `room` made on the heap; what
    the case made is collected after."""
    start = time.perf_counter()
    run, ops, done = make(n)
    gc.collect()
    room.make(ops)
    gc.disable()
    try:
        f0 = room.faults()
        t0, w0 = clock(), time.perf_counter()
        run()
        ran, elapsed = clock() - t0, time.perf_counter() - w0
        room.learn(room.faults() - f0, ops)
    finally:
        gc.enable()
    done()
    del run, done
    gc.collect()
    return ran, time.perf_counter() - start - elapsed, ops


def exponent(a, b, n_a, n_b):
    """How a time grew from a at n_a to b at n_b, as a power of the size,
    kept between 1 and 2 (noise at small sizes says nothing beyond)."""
    if a <= 0 or b <= 0:
        return 1.0
    return min(2.0, max(1.0, math.log(b / a) / math.log(n_b / n_a)))


def projected(seen, n):
    """The seconds one run of size n is projected to take from the first runs
    of the sizes measured (n, run seconds, other seconds): the last one's
    time grown as its growth from the one before, at least linearly."""
    last_n, last_run, last_rest = seen[-1]
    k = 1.0
    if len(seen) > 1:
        prev_n, prev_run, prev_rest = seen[-2]
        k = max(exponent(prev_run, last_run, prev_n, last_n), exponent(prev_rest, last_rest, prev_n, last_n))
    return (last_run + last_rest) * (n / last_n) ** k


def measure_row(title, per, make, settings, sizes, label, rounds):
    """The row: the best seconds per operation at each size (None where
    skipped), on the host of `settings`. Each size runs `rounds` times (more
    when a run makes few operations, fewer once its runs took the budget)."""
    with host(**settings):
        return _measure_row(title, per, make, sizes, label, rounds)


def _measure_row(title, per, make, sizes, label, rounds):
    times, seen, room = [], [], HeapRoom()
    for n in sizes:
        if seen and projected(seen, n) > BUDGET:
            print(f"  {title}: {label(n)} and above skipped: one run projected at {projected(seen, n):.0f} s"
                  f" > budget {BUDGET:.0f} s")
            times.extend([None] * (len(sizes) - len(times)))
            break
        best, spent, runs = math.inf, 0.0, 0
        wanted = rounds
        while runs < wanted and (runs == 0 or spent < BUDGET):
            ran, rest, ops = timed_run(make, n, room)
            if runs == 0:
                seen.append((n, ran, rest))
                # Short runs repeat more: the best of a few is noise.
                wanted = max(rounds, rounds * 500 // ops)
            best, spent, runs = min(best, ran / ops), spent + ran + rest, runs + 1
        times.append(best)
        print(f"  {title}: {label(n)} {best * 1e9:10.1f} ns/{per} ({runs} runs)", flush=True)
    room.release()
    return GrowthRow(title, per, tuple(label(n) for n in sizes), tuple(times))


def size_label(n):
    return f"N={n:,}"


def depth_label(d):
    return f"D={d:,}"


# --- the heap rows ------------------------------------------------------------------
# Each maker returns (call, done): call() is timed, and done() checks
# afterwards that the last call did what the row says; it returns None, or
# what the build did that a reader of the row should know.


HOME = N.KeyPath("home")
AUDIT_LOG = []


def kept_error(value):
    """Keeps the error it caught: its traceback holds this frame, which holds
    the error and `value`, a cycle that only the collector frees."""
    try:
        raise ValueError("caught")
    except ValueError as caught:
        error = caught  # noqa: F841


def audit(value):
    AUDIT_LOG.append(value)


def audit_and_copy(value):
    AUDIT_LOG.append(value)
    return dict(value)


def plain_copy(value):
    return dict(value)


def carrier(validator=None, transform=None):
    """The spec of a dict carrying a node under "n", whose "k" must be an
    int, with the field's validator or transform."""
    spec = N.Dict([("n", N.Any(default=None)), ("k", N.Int())], transform=transform)
    outer = N.Dict([("t", spec), ("o", N.Int(default=0))])
    if validator is not None:
        outer.schema.get_field("t").set_validator(validator)
    return outer


def failed_construct(validator):
    """A dict construct whose "t" field's validator is `validator`, failing
    on its sibling "o" after "t" took a wrapper around a fresh node."""
    spec = carrier(validator=validator)
    last = []

    def call():
        node = Dict(k=1, root_path=HOME)
        last[:] = [node]
        try:
            Dict({"t": {"n": node, "k": 1}, "o": "bad"}, value_spec=spec)
        except TypeError:
            return
        raise AssertionError("the construct did not fail")

    return call, last


def given_back_on_failure():
    call, last = failed_construct(kept_error)

    def done():
        """Whether the node went back is the build's to decide (a build that
        lets garbage keep it does not): it is told, not required."""
        (node,) = last
        if node._topo_parent is not None:
            return "the node was not given back (the wrapper left in garbage keeps it)"
        check(node._topo_path == HOME, "the node given back lost its path")
        return None

    return call, done


def kept_by_audit_on_failure():
    call, last = failed_construct(audit)

    def done():
        (node,) = last
        check(AUDIT_LOG and node._topo_parent is AUDIT_LOG[-1], "the logged wrapper does not keep the node")

    return call, done


def clone_write():
    field = N.Field("c", N.Any(default=None), assign="clone")
    field.set_validator(audit)
    d = Dict({}, value_spec=N.Dict(N.Schema([field])))
    last = []

    def call():
        node = Dict(k=1, root_path=HOME)
        last[:] = [node]
        d["c"] = {"n": node}

    def done():
        (node,) = last
        stored = dict.__getitem__(d, "c")
        check(AUDIT_LOG and node._topo_parent is AUDIT_LOG[-1], "the logged wrapper does not keep the node")
        check(stored is not AUDIT_LOG[-1] and stored._topo_parent is d, "the field did not store a clone")

    return call, done


def copy_write():
    spec = carrier(transform=audit_and_copy)
    d = Dict({}, value_spec=spec, allow_partial=True)
    last = []

    def call():
        node = Dict(k=1, root_path=HOME)
        last[:] = [node]
        d["t"] = {"n": node, "k": 1}

    def done():
        (node,) = last
        stored = dict.__getitem__(d, "t")
        check(AUDIT_LOG and node._topo_parent is AUDIT_LOG[-1], "the logged wrapper does not keep the node")
        check(stored is not AUDIT_LOG[-1] and stored["k"] == 1, "the field did not store its copy")

    return call, done


def refused_copy_of_kept_node():
    spec = carrier(transform=plain_copy)
    d = Dict({}, value_spec=spec, allow_partial=True)
    before = dict.__getitem__(d, "t")  # what the partial construct filled in
    node = Dict(k=1, root_path=HOME)
    given = Dict({"n": node, "k": 1})

    def call():
        try:
            d["t"] = given
        except SharedHoldError:
            return
        raise AssertionError("the write was not refused")

    def done():
        check(node._topo_parent is given and given._topo_parent is None and dict.__getitem__(d, "t") is before,
              "the refused write changed the caller's node or the dict")

    return call, done


HEAP_ROWS = [
    ("failed dict construct, the field's validator keeps a caught error (cycle)", WRAPPING,
     given_back_on_failure),
    ("failed dict construct, the field's validator logs each value (audit log)", WRAPPING,
     kept_by_audit_on_failure),
    ("d['c'] = {...}: assign='clone' field, its validator logs each value", WRAPPING, clone_write),
    ("d['t'] = {...}: the field's transform logs each value, returns a copy", WRAPPING, copy_write),
    ("d['t'] = a node the caller keeps, binding host, transform copies: refused", dict(wrap=True, bind=True),
     refused_copy_of_kept_node),
]


def per_call(call, rounds):
    """The best seconds per call of `rounds` rounds, with the collector on;
    each round runs for ROUND_TIME at least (one call when a call takes
    longer), and the rounds stop early once they took the budget. What the
    calls of a round keep (an audit log) is freed before the next, which
    starts with room on the heap for it, as a size row's run does."""
    room = HeapRoom()
    AUDIT_LOG.clear()
    t0 = time.perf_counter()
    call()
    number = max(1, min(100_000, int(ROUND_TIME / max(time.perf_counter() - t0, 1e-7))))
    best, spent = math.inf, 0.0
    for _ in range(rounds):
        AUDIT_LOG.clear()
        room.make(number)
        f0 = room.faults()
        t0 = clock()
        for _ in range(number):
            call()
        took = clock() - t0
        room.learn(room.faults() - f0, number)
        best, spent = min(best, took / number), spent + took
        if spent > BUDGET:
            break
    room.release()
    return best


def time_heap_rows(made, rounds, label):
    times = []
    gc.collect()
    gc.enable()
    for (title, settings, _), (call, done) in zip(HEAP_ROWS, made):
        with host(**settings):
            t = per_call(call, rounds)
            told = done()
        AUDIT_LOG.clear()
        print(f"  {title}: {label} {t * 1e9:10.1f} ns/call", flush=True)
        if told:
            print(f"  note: {title} ({label}): {told}")
        times.append(t)
    return times


def heap_rows(rounds):
    made = []
    for _, settings, make in HEAP_ROWS:
        with host(**settings):
            made.append(make())
    quiet = time_heap_rows(made, rounds, "no extra heap")
    live = [[] for _ in range(LIVE_OBJECTS)]
    check(gc.is_tracked(live[0]), "the live objects are not tracked by the collector")
    loaded = time_heap_rows(made, rounds, f"{LIVE_OBJECTS:,} live objects")
    del live
    gc.collect()
    columns = ("no extra heap", f"{LIVE_OBJECTS:,} live")
    return [GrowthRow(title, "call", columns, (a, b)) for (title, _, _), a, b in zip(HEAP_ROWS, quiet, loaded)]


# --- the rows ------------------------------------------------------------------------


def rows(rounds=7, only=None):
    """Every row of the growth table; with `only`, the size rows whose title
    holds that text."""
    print(f"Python {sys.version.split()[0]}; the build in {CORE_ROOT}")
    limit = sys.getrecursionlimit()
    # The chain's levels are wrapped by the host's Python code, one frame a level.
    sys.setrecursionlimit(max(limit, 4 * DEPTHS[-1] + 1_000))
    try:
        found = [measure_row(title, per, make, settings, SIZES, size_label, rounds)
                 for title, per, make, settings in SIZE_ROWS if only is None or only in title]
        if only is not None:
            return found
        found.append(measure_row("construct a record (slots=True) class of N Int fields by keywords", "field",
                                 record_construct, {}, FIELD_COUNTS, size_label, rounds))
        found.append(measure_row("Dict(a chain of D nested plain dicts), each level wrapped, wrapping host",
                                 "D^2", chain, WRAPPING, DEPTHS, depth_label, rounds))
    finally:
        sys.setrecursionlimit(limit)
    return found + heap_rows(rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the best counts")
    parser.add_argument("--only", help="time only the size rows whose title holds this text")
    args = parser.parse_args()
    print_table("bench_growth", rows(args.rounds, args.only))


if __name__ == "__main__":
    main()
