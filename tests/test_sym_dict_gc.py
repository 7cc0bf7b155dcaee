"""SymDict and the cycle collector: self-references, parent/child pairs and
callbacks that refer back are freed; long chains free without a crash; the
symbolic operations keep nothing."""
import gc

import pytest

import gc_stress
import symbolic_host as h
from gc_stress import Canary
from symbolic_host import Dict, KeyPath, adopt_into


def self_holding():
    d = Dict()
    dict.__setitem__(d, "self", d)
    dict.__setitem__(d, "canary", Canary("self"))
    d._topo_parent = d


def parent_child():
    root = h.tree({"a": {"b": {}}})
    dict.__setitem__(root["a"]["b"], "canary", Canary("leaf"))
    root.sym_setorigin(root, "cycle")


def callback_back():
    d = Dict()
    d._onchange_callback = lambda updates: d
    d._sym_origin = Canary("origin")


def spec_back():
    d = Dict()
    d._value_spec = h.SpecStandIn(d)
    d._topo_path = [d, Canary("path")]


def clone_cycle():
    d = h.tree({"a": {"c": Canary("clone")}})
    clone = d.sym_clone()
    clone._topo_parent = d
    d._topo_parent = clone


@pytest.mark.parametrize("build", [self_holding, parent_child, callback_back, spec_back, clone_cycle])
def test_cycles_are_collected(build):
    gc_stress.churn(build, rounds=30)


@pytest.mark.parametrize("build", [self_holding, parent_child, callback_back, clone_cycle])
def test_cycles_under_frequent_collections(build):
    with gc_stress.frequent_collections(), gc_stress.no_survivors():
        for _ in range(10):
            build()


def test_a_deep_chain_of_nested_dicts_frees():
    depth = 100_000
    root = Dict()
    node = root
    for _ in range(depth):
        child = Dict()
        dict.__setitem__(node, "c", child)
        child._topo_parent = node
        node = child
    dict.__setitem__(node, "canary", Canary("deep"))
    with gc_stress.no_survivors():
        del root, node, child
        gc.collect()


def test_a_deep_chain_without_back_links_frees_by_reference_count():
    root = Dict()
    node = root
    for _ in range(100_000):
        child = Dict()
        dict.__setitem__(node, "c", child)
        node = child
    canary = Canary("deep")
    dict.__setitem__(node, "canary", canary)
    del node, child, canary
    with gc_stress.no_survivors():
        del root


@pytest.mark.no_refleak
@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="no allocation counters")
@pytest.mark.parametrize("op", [
    lambda: h.tree({"a": {"b": 1}, "c": h.Node()}).topo_setpath(KeyPath("r")),
    lambda: h.tree({"a": {}}).sym_seal(True).sym_clone(),
    lambda: Dict()._clone_if_primitive(),
    lambda: Dict().sym_setorigin(None, "t"),
    lambda: list(h.tree({"a": 1, "b": h.Inferential(2)}).sym_items()),
])
def test_operations_keep_nothing(op):
    gc_stress.assert_no_growth(op)


def test_refused_adoptions_keep_nothing():
    def refused():
        d = Dict()
        try:
            adopt_into(d, "k", d)
        except ValueError:
            pass
        value = h.Node(parent=Dict())
        try:
            d._assign_child("k", value)
        except Exception:  # noqa: BLE001 - the host's refusal
            pass

    if gc_stress.can_measure_growth():
        gc_stress.assert_no_growth(refused, batch=50)


def test_traversal_reports_entries_then_the_native_references():
    d = h.ProbeDict()
    refs = {name: h.Plain() for name in
            ("_topo_parent", "_topo_path", "_sym_origin", "_value_spec", "_onchange_callback")}
    for name, value in refs.items():
        setattr(d, name, value)
    key, value = h.Plain(), h.Plain()
    dict.__setitem__(d, key, value)
    got = gc.get_referents(d)
    assert all(any(r is v for r in got) for v in [key, value, *refs.values()])
    held = h.probe.symdict_held(d, True, lambda: gc.get_referents(d))
    assert any(r is value for r in held)
    assert not any(r is v for r in held for v in refs.values())
