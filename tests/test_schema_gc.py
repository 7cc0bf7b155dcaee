"""Garbage-collection stress of schemas: nothing kept, cycles freed, even
with the collector running on almost every allocation."""
import copy

import pytest

import gc_stress
from gc_stress import Canary
from vorn import install
from vorn_core import _native
from schema_support import AnyKey, F, Spec, wildcard_key

install.install_all()
Schema = _native.Schema


def _field(tag="a", **kwargs):
    f = F(tag, **kwargs)
    f.canary = Canary(tag)
    return f


def _ops():
    def build():
        return Schema([_field("a"), _field("b")], "n", metadata={"c": Canary("md")})

    def failing():
        try:
            Schema([_field("a"), F(AnyKey())])
        except ValueError:
            pass

    def extended():
        s = build()
        s.extend(Schema([_field("z")]))
        s._recompute_caches()

    def texts():
        s = build()
        repr(s), str(s), s.to_json(), Schema.from_json({"fields": [_field("q")], "name": "n"})

    def copies():
        s = build()
        copy.copy(s), copy.deepcopy(s), s == copy.copy(s)

    def lookups():
        s = Schema([_field("a"), F(AnyKey())], allow_nonconst_keys=True)
        s.resolve(["a", "x"]), s.get_field("x"), s.is_compatible(s), Schema.merge([s, s])

    return [build, failing, extended, texts, copies, lookups]


@pytest.mark.no_refleak
@pytest.mark.parametrize("index", range(6))
def test_schema_operations_do_not_grow(index):
    if not gc_stress.can_measure_growth():
        pytest.skip("no allocation counters")
    gc_stress.assert_no_growth(_ops()[index], batch=50)


def test_schemas_in_cycles_are_freed():
    def build():
        f = _field("a")
        w = F(wildcard_key())
        s = Schema([f, _field("b"), w], allow_nonconst_keys=True, metadata={"c": Canary("md")})
        f.back = s
        s.metadata["self"] = s
        s.extend(Schema([_field("base")]))
        d = copy.deepcopy(s)
        d.fields.clear()  # the copy's caches hold its fields alone
        f.copy = d

    with gc_stress.frequent_collections():
        gc_stress.churn(build, rounds=30)
