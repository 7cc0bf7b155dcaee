"""SymList and the cycle collector: self-containing lists, lists in dicts in
lists, callbacks and specs that refer back, a collected list's state, long
chains freed without a crash, and operations that keep nothing."""
import gc

import pytest

import gc_stress
import symbolic_host as h
from gc_stress import Canary
from symbolic_host import KeyPath, List
from vorn_core import _native as n


def self_containing():
    lst = List(wrap=False)
    list.append(lst, lst)
    list.append(lst, Canary("self"))
    lst._topo_parent = lst


def nested_containers():
    root = List([h.Dict()])
    inner = List([Canary("leaf")])
    h.adopt_into(root._sym_getattr(0), "l", inner)
    root.sym_setorigin(root, "cycle")


def callback_back():
    lst = List([Canary("cb")])
    lst._onchange_callback = lambda updates: lst
    lst.append(1)


def spec_back():
    lst = List()
    lst._value_spec = h.SpecStandIn(lst)
    lst._topo_path = [lst, Canary("path")]


def clone_cycle():
    lst = List([h.Dict()])
    list.append(lst, Canary("clone"))
    clone = h.List(lst._sym_getattr(0).sym_clone() for _ in range(1))
    clone._topo_parent = lst
    lst._topo_parent = clone


@pytest.mark.parametrize("build", [self_containing, nested_containers, callback_back, spec_back, clone_cycle])
def test_cycles_are_collected(build):
    gc_stress.churn(build, rounds=30)


@pytest.mark.parametrize("build", [self_containing, nested_containers, callback_back])
def test_cycles_under_frequent_collections(build):
    with gc_stress.frequent_collections(), gc_stress.no_survivors():
        for _ in range(10):
            build()


def test_traversal_reports_elements_and_the_native_references():
    parent, spec, callback, origin, element = object(), object(), object(), object(), object()
    lst = List(wrap=False)
    list.append(lst, element)
    lst._topo_parent, lst._value_spec, lst._onchange_callback, lst._sym_origin = parent, spec, callback, origin
    path = lst._topo_path
    referents = gc.get_referents(lst)
    for ref in (element, parent, path, origin, spec, callback):
        assert any(r is ref for r in referents)


def test_a_deep_chain_of_nested_lists_frees():
    root = List()
    node = root
    for _ in range(100_000):
        child = List(wrap=False)
        list.append(node, child)
        child._topo_parent = node
        node = child
    list.append(node, Canary("deep"))
    with gc_stress.no_survivors():
        del root, node, child
        gc.collect()


def test_a_deep_chain_without_back_links_frees_by_reference_count():
    root = List()
    node = root
    for _ in range(100_000):
        child = List(wrap=False)
        list.append(node, child)
        node = child
    canary = Canary("deep")
    list.append(node, canary)
    del node, child, canary
    with gc_stress.no_survivors():
        del root


def test_a_deep_chain_of_lists_and_dicts_frees():
    root = List()
    node = root
    for i in range(50_000):
        child = h.Dict() if i % 2 else List(wrap=False)
        if isinstance(node, list):
            list.append(node, child)
        else:
            dict.__setitem__(node, "c", child)
        node = child
    del node, child
    with gc_stress.no_survivors():
        del root


@pytest.mark.no_refleak
@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="no allocation counters")
@pytest.mark.parametrize("op", [
    lambda: List([1, h.Dict(), List([2])]).topo_setpath(KeyPath("r")),
    lambda: List([h.Dict()]).sym_seal(True),
    lambda: List([1, "a"])._clone_if_primitive(),
    lambda: List().sym_setorigin(None, "t"),
    lambda: list(List([1, h.Inferential(2)], wrap=False)),
    lambda: List([1, 2, 3], value_spec=n.List(n.Int())),
    lambda: List([1, 2.5], value_spec=n.List(n.Float())),
    lambda: h.Recorded([1]).extend([2, 3]),
])
def test_operations_keep_nothing(op):
    gc_stress.assert_no_growth(op)


def test_refused_writes_keep_nothing():
    def refused():
        lst = List([1], value_spec=n.List(n.Int(), max_size=1))
        for call in (lambda: lst.append(2), lambda: lst.extend([2]), lambda: lst.remove(9), lambda: lst.pop(5)):
            try:
                call()
            except (ValueError, IndexError):
                pass

    if gc_stress.can_measure_growth():
        gc_stress.assert_no_growth(refused)
