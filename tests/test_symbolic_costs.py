"""What a write, an extend, a construct and a failed call cost does not grow
with the container they write into, nor with the live heap.

Each case times the same operation over a small and a large container (or
with and without a large live heap), best of a few rounds of CPU time, and
allows a generous factor: a cost that grows with the container or the heap
is tens to thousands of times slower at the large size."""
import gc
import time

import pytest

from timing import best_ops, release_only
from vorn import install, symbolic
from vorn.symbolic import Dict, List
from vorn_core import _native as N

pytestmark = release_only

# The large size over the small one: a cost linear in the size is this many
# times the small one, a constant cost about once.
SMALL, LARGE = 100, 20_000
ALLOWED = 5.0


@pytest.fixture
def wrapping(monkeypatch):
    monkeypatch.setattr(symbolic, "wrap_containers", True)


install.install_all()
ELEMENT = N.Dict([("x", N.Int())])


def append_nodes(size):
    lst = List([Dict(x=i) for i in range(size)], value_spec=N.List(ELEMENT))
    nodes = [Dict(x=i) for i in range(200)]

    def run():
        for node in nodes:
            lst.append(node)
    return run, 200


def write_list_nodes(size):
    lst = List([Dict(x=i) for i in range(size)], value_spec=N.List(ELEMENT))
    nodes = [Dict(x=i) for i in range(min(size, 200))]

    def run():
        for i, node in enumerate(nodes):
            lst[i] = node
    return run, len(nodes)


def write_dict_nodes(size):
    d = Dict({f"k{i}": Dict(x=i) for i in range(size)}, value_spec=N.Dict([(N.StrKey(), ELEMENT)]))
    nodes = [Dict(x=i) for i in range(200)]

    def run():
        for i, node in enumerate(nodes):
            d[f"n{i}"] = node
    return run, 200


def extend_nodes(size):
    lst = List([], value_spec=N.List(ELEMENT))
    nodes = [Dict(x=i) for i in range(size)]
    return (lambda: lst.extend(nodes)), size


def iadd_nodes(size):
    lst = List([], value_spec=N.List(ELEMENT))
    nodes = [Dict(x=i) for i in range(size)]

    def run():
        nonlocal lst
        lst += nodes
    return run, size


def slice_nodes(size):
    lst = List([], value_spec=N.List(ELEMENT))
    nodes = [Dict(x=i) for i in range(size)]

    def run():
        lst[0:0] = nodes
    return run, size


def write_shared_after_reverse(size):
    """A list that stores each node a second time under "ref", reversed: the
    writes replace children whose paths name other places."""
    spec = N.List(N.Any(default=None))
    lst = List([Dict(x=i) for i in range(size)], value_spec=spec)
    spec.element._assign = "ref"
    for node in list(list.__iter__(lst)):
        lst.append(node)
    spec.element._assign = None
    lst.reverse()
    lst[-1] = 0  # the first question reads the list once, outside the timing
    count = min(size, 200)

    def run():
        for i in range(count):
            lst[i] = 0
    return run, count


def slice_insert_ints(size):
    lst = List(list(range(size)), value_spec=N.List(N.Int()))
    more, m = list(range(size)), size // 2

    def run():
        lst[m:m] = more
    return run, size


TYPED = N.List(N.Dict([("t", N.Dict([("x", N.Int(default=0))])), ("u", N.Any(default=None))]))


def typed_construct(size):
    items = [{"t": {"x": i}} for i in range(size)]
    return (lambda: List(items, value_spec=TYPED)), size


def nested_construct(size):
    data = {"items": [{"a": i, "b": [i]} for i in range(size)]}
    return (lambda: Dict(data)), size


def construct_writing_elsewhere(size):
    """The elements' new bindings are noted for the construct's call while
    each validator's append stores a node elsewhere for good."""
    items, sink = [Dict(x=i) for i in range(size)], List()
    spec = N.List(N.Dict([("x", N.Int())]))
    spec.element.set_validator(lambda value: sink.append(Dict(y=1)))
    return (lambda: List(items, value_spec=spec)), size


CASES = {
    "append of a node": (append_nodes, False),
    "list item write of a node": (write_list_nodes, False),
    "dict item write of a node": (write_dict_nodes, False),
    "extend by nodes": (extend_nodes, False),
    "+= of nodes": (iadd_nodes, False),
    "slice assignment of nodes": (slice_nodes, False),
    "write over a shared child after reverse": (write_shared_after_reverse, False),
    "slice insertion of ints into the middle": (slice_insert_ints, False),
    "typed construct of plain dicts, wrapping": (typed_construct, True),
    "nested construct, wrapping": (nested_construct, True),
    "bound construct whose validator writes elsewhere": (construct_writing_elsewhere, False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_node_write_costs_the_same_whatever_the_container(case, monkeypatch):
    build, wraps = CASES[case]
    monkeypatch.setattr(symbolic, "wrap_containers", wraps)

    small, large = best_ops(build, SMALL), best_ops(build, LARGE)
    assert large < ALLOWED * small, (case, small, large)


# --- the failing and refused roads -------------------------------------------------------------
# A failed construct gives each node it stored back; a write that fails, or
# whose field clones or copies the wrapper it built, settles that wrapper
# without reading the container it writes into. Each case's container has
# `size` entries; the writes are of plain dicts holding a fresh node, which
# the host wraps (and, for the refused copy, binds).

def failed_construct_of(kind, wrapped=False, shares=False):
    """`shares`: the dict stores a node of its own under a "ref" field first."""
    def build(size):
        nodes = [Dict(x=i) for i in range(size)]
        values = [{"n": node} for node in nodes] if wrapped else nodes
        element = N.Dict([("n", ELEMENT)]) if wrapped else ELEMENT
        if kind is Dict and shares:
            ref = N.Field("r", N.Any(default=None), assign="ref")
            spec = N.Dict(N.Schema([ref, N.Field(N.StrKey(), element)], allow_nonconst_keys=True))
            value = {"r": Dict(x=-1), **{f"k{i}": v for i, v in enumerate(values)}, "z": "bad"}
        elif kind is Dict:
            value, spec = {**{f"k{i}": v for i, v in enumerate(values)}, "z": "bad"}, N.Dict([(N.StrKey(), element)])
        else:
            value, spec = values + ["bad"], N.List(element)

        def run():
            with pytest.raises(TypeError):
                kind(value, value_spec=spec)
            assert nodes[0]._topo_parent is None
        return run, size
    return build


WRITES = 100
CARRIER = [("n", N.Any(default=None)), ("k", N.Int())]
LOGGED = []


def log_and_copy(value):
    LOGGED.append(value)
    return dict(value)


def bound_with(field, size):
    """A dict of `field` and `size` int entries, built plain."""
    spec = N.Dict(N.Schema([field, N.Field(N.StrKey(), N.Int())], allow_nonconst_keys=True))
    with pytest.MonkeyPatch.context() as m:
        m.setattr(symbolic, "wrap_containers", False)
        return Dict({"t": {"n": None, "k": 0}, **{f"k{i}": i for i in range(size)}}, value_spec=spec)


def writes_of(write, expected=None):
    def run_writes(target):
        def run():
            LOGGED.clear()
            for _ in range(WRITES):
                node = Dict(k=1)
                if expected is None:
                    write(target, node)
                else:
                    with pytest.raises(expected):
                        write(target, node)
        return run, WRITES
    return run_writes


def failed_append(size):
    with pytest.MonkeyPatch.context() as m:
        m.setattr(symbolic, "wrap_containers", False)
        lst = List([{"t": None, "k": i} for i in range(size)],
                   value_spec=N.List(N.Dict([("t", N.Any(default=None)), ("k", N.Int())])))
    return writes_of(lambda lst, node: lst.append({"t": node, "k": "bad"}), TypeError)(lst)


def failed_item_write(size):
    d = bound_with(N.Field("t", N.Dict(CARRIER)), size)
    return writes_of(lambda d, node: d.__setitem__("t", {"n": node, "k": "bad"}), TypeError)(d)


def clone_write(size):
    field = N.Field("t", N.Any(default=None), assign="clone")
    field.set_validator(LOGGED.append)
    return writes_of(lambda d, node: d.__setitem__("t", {"n": node}))(bound_with(field, size))


def copy_write(size):
    d = bound_with(N.Field("t", N.Dict(CARRIER, transform=log_and_copy)), size)
    return writes_of(lambda d, node: d.__setitem__("t", {"n": node, "k": 1}))(d)


KEPT = []  # the values the caller keeps: their copies are refused


def write_kept(d, node):
    KEPT.append(Dict(n=node, k=1))
    d["t"] = KEPT[-1]


def refused_copy(size):
    d = bound_with(N.Field("t", N.Dict(CARRIER, transform=dict)), size)
    return writes_of(write_kept, symbolic.SharedHoldError)(d)


def failed_list_init_again(size):
    """`__init__` again of a list of `size` nodes that keeps the node it took
    and fails on the value after it."""
    lst = List([Dict(x=i) for i in range(size)])
    spec = N.List(N.Dict([("k", N.Int())]))
    return writes_of(lambda lst, node: lst.__init__([node, {"k": "bad"}], value_spec=spec), TypeError)(lst)


FAILING_CASES = {
    "failed dict construct of nodes": (failed_construct_of(Dict), False, False),
    "failed dict construct of plain dicts holding nodes": (failed_construct_of(Dict, wrapped=True), True, False),
    "failed construct of a dict that shares": (failed_construct_of(Dict, shares=True), False, False),
    "failed construct of a dict that shares, of plain dicts": (failed_construct_of(Dict, True, True), True, False),
    "failed append": (failed_append, True, False),
    "failed item write": (failed_item_write, True, False),
    "clone write, its validator logs": (clone_write, True, False),
    "copy write, its transform logs": (copy_write, True, False),
    "refused copy of a node the caller keeps": (refused_copy, True, True),
    "failed list __init__ again": (failed_list_init_again, False, False),
    "failed list __init__ again, wrapping host": (failed_list_init_again, True, False),
    "failed list __init__ again, binding host": (failed_list_init_again, True, True),
}


@pytest.mark.parametrize("case", list(FAILING_CASES))
def test_a_failing_or_refused_road_costs_the_same_whatever_the_container(case, monkeypatch):
    build, wraps, binds = FAILING_CASES[case]
    monkeypatch.setattr(symbolic, "wrap_containers", wraps)
    monkeypatch.setattr(symbolic, "bind_containers", binds)
    try:
        small, large = best_ops(build, SMALL), best_ops(build, LARGE)
    finally:
        LOGGED.clear()
        KEPT.clear()
    assert large < ALLOWED * small, (case, small, large)


# Code the refused element's transform runs moves the list before the bind
# fails: the put-back finds each copy where it stands now.
MOVES = {
    "inserts as many values before them": lambda lst, n: list.__setitem__(lst, slice(0, 0), [0] * n),
    "takes every other copy out": lambda lst, n: list.__delitem__(lst, slice(0, n, 2)),
}


def refused_bind_moving(move):
    def build(size):
        with pytest.MonkeyPatch.context() as m:
            m.setattr(symbolic, "wrap_containers", True)
            lst = List([{"v": 1} for _ in range(size)] + [{"v": "x"}])

        def copy(value):
            if move and value["v"] == "x":
                MOVES[move](lst, size)
            return dict(value)

        spec = N.List(N.Dict([("v", N.Int())], transform=copy))

        def run():
            with pytest.raises(TypeError):
                spec.apply(lst)
        return run, size
    return build


@pytest.mark.parametrize("move", list(MOVES))
def test_a_refused_bind_puts_back_at_one_cost_however_code_moved_the_list(move):
    """A refused bind over a list whose elements its spec copied puts each
    element back where its copy stands: code that moved the whole list
    first costs it no search per element."""
    still, moved = best_ops(refused_bind_moving(None), LARGE), best_ops(refused_bind_moving(move), LARGE)
    assert moved < 2 * still, (move, still, moved)


def failed_construct_keeping_an_error():
    """A failed construct whose field's validator keeps a caught error in a
    local: the wrapper the call built is held only by that garbage."""
    def keep_error(value):
        try:
            raise ValueError("kept")
        except ValueError as err:
            kept = err  # noqa: F841 (the frame, the error and its traceback make a cycle)

    field = N.Field("t", N.Dict([("n", N.Any(default=None)), ("k", N.Int())]))
    field.set_validator(keep_error)
    spec = N.Dict(N.Schema([field, N.Field("o", N.Int(default=0))]))

    def run():
        node = Dict(k=1)
        with pytest.raises(TypeError):
            Dict({"t": {"n": node, "k": 1}, "o": "bad"}, value_spec=spec)
        assert node._topo_parent is None  # given back
    return run


def test_a_give_back_costs_the_same_whatever_the_live_heap(wrapping):
    run = failed_construct_keeping_an_error()
    enabled = gc.isenabled()
    gc.enable()
    try:
        def timed():
            best = float("inf")
            for _ in range(5):
                start = time.process_time()
                for _ in range(20):
                    run()
                best = min(best, (time.process_time() - start) / 20)
            return best

        quiet = timed()
        live = [[] for _ in range(1_000_000)]
        gc.collect()
        loaded = timed()
        del live
    finally:
        if not enabled:
            gc.disable()
    assert loaded < ALLOWED * quiet, (quiet, loaded)
