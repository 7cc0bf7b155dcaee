"""Property tests of schemas: the fields dict, the caches, the text index,
merge and resolve agree with a plain model for any sequence of keys."""
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vorn import install, typing_bridge
from vorn_core import _native
from schema_support import CKey, F, Spec

import _vorn_probe as probe

install.install_all()
probe._install_typing_bridge(**typing_bridge.HANDLES)
Schema = _native.Schema

EXAMPLES = int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150"))
bounded = settings(max_examples=EXAMPLES, deadline=None, database=None,
                   suppress_health_check=[HealthCheck.too_slow])

# Texts with a UTF-8 form, a few of them shared so that keys repeat.
texts = st.one_of(st.sampled_from(["a", "b", "größe", "", "ключ", "🙂"]),
                  st.text(st.characters(exclude_categories=("Cs",)), max_size=6))
types = st.sampled_from([int, str, float, bool])


def model(pairs):
    """The dict a schema keeps: first position, last field."""
    out = {}
    for f in pairs:
        out[f.key.text] = f
    return out


@pytest.mark.hypothesis
@bounded
@given(st.lists(st.tuples(texts, types), max_size=12))
def test_fields_caches_and_index_follow_the_model(items):
    fields = [F(t, Spec(vt)) for t, vt in items]
    s = Schema(fields)
    expected = model(fields)
    assert [k.text for k in s.fields] == list(expected)
    assert all(s.fields[t] is f for t, f in expected.items())
    assert [(t, f) for t, f, _ in s._const_apply_fields] == list(expected.items())
    assert s._const_bulk_check == tuple((t, f.value.value_type) for t, f in expected.items())
    d = dict(s.fields)
    for pos, t in enumerate(expected):
        assert probe.schema_index_find(d, t) == (pos, None)
        assert probe.schema_index_find(d, t.encode()) == (pos, None)


@pytest.mark.hypothesis
@bounded
@given(st.lists(st.lists(st.tuples(texts, st.sampled_from([None, 0, 1, 2])), max_size=5), max_size=4))
def test_merge_follows_the_origin_rule(schemas):
    classes = [type("C0", (), {})]
    classes.append(type("C1", (classes[0],), {}))
    classes.append(type("C2", (), {}))
    built = [[F(t, origin=None if o is None else classes[o]) for t, o in spec] for spec in schemas]
    merged = Schema.merge([Schema(fields) for fields in built])
    expected = {}
    for fields in built:
        for t, f in model(fields).items():
            kept = expected.get(t)
            if kept is None:
                expected[t] = f
            elif f.origin is not None and kept.origin is not None and issubclass(f.origin, kept.origin):
                expected[t] = f
    assert [k.text for k in merged.fields] == list(expected)
    assert all(merged.fields[t] is f for t, f in expected.items())


@pytest.mark.hypothesis
@bounded
@given(st.lists(texts, max_size=8), st.lists(texts, max_size=8))
def test_resolve_partitions_the_keys(declared, given_keys):
    s = Schema([F(t) for t in declared])
    groups, unmatched = s.resolve(given_keys)
    assert unmatched == [k for k in given_keys if k not in set(declared)]
    assert {k.text: v for k, v in groups.items()} == {t: [t] for t in declared}
