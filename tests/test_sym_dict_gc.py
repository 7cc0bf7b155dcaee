"""SymDict and the cycle collector, where the dict differs from the other
node kinds: reads that keep nothing, refused adoptions that keep nothing,
and traversal of its keys and under a holder. Cycles, deep chains and the
operations every kind shares are in test_node_kinds.py."""
import gc

import pytest

import gc_stress
import symbolic_host as h
from symbolic_host import Dict, adopt_into


@pytest.mark.no_refleak
@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="no allocation counters")
def test_reading_inferential_items_keeps_nothing():
    gc_stress.assert_no_growth(lambda: list(h.tree({"a": 1, "b": h.Inferential(2)}).sym_items()))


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


def test_traversal_reports_the_keys_and_under_a_holder_only_the_entries():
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
