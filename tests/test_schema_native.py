"""Schemas built from the native key specs, fields and value specs."""
import copy

import pytest

from vorn import install, schema_host, typing_bridge
from vorn_core import _native

import _vorn_probe as probe

install.install_all()
Schema, Field, ConstStrKey, StrKey = _native.Schema, _native.Field, _native.ConstStrKey, _native.StrKey


@pytest.fixture(scope="module", autouse=True)
def probe_bridge():
    probe._install_typing_bridge(**typing_bridge.HANDLES)


@pytest.fixture
def mixed():
    a, w, c = Field("a", _native.Int()), Field(StrKey(), _native.Str()), Field("c", _native.Float())
    return Schema([a, w, c], allow_nonconst_keys=True), a, w, c


def test_native_fields_are_keyed_by_their_const_str_keys():
    a, b = Field("a", _native.Int()), Field("b", _native.Str())
    s = Schema([a, b])
    assert [type(k) for k in s.fields] == [ConstStrKey, ConstStrKey]
    assert s["a"] is a and s.get(ConstStrKey("b")) is b and "b" in s and "z" not in s
    assert s._const_bulk_check == (("a", int), ("b", str))
    assert s._const_apply_fields == [("a", a, a.value), ("b", b, b.value)]


def test_constrained_value_spec_is_not_bulk_eligible():
    assert Schema([Field("a", _native.Int(min_value=0))])._const_bulk_check is None


def test_for_cls_sets_native_origins():
    class Owner:
        pass
    plain, owned = Field("a", _native.Int()), Field("b", _native.Int(), origin=int)
    schema_host.FORWARD_REF_TARGETS.clear()
    fields = [plain, owned]
    Schema(fields, for_cls=Owner)
    assert plain.origin is Owner and owned.origin is int
    assert schema_host.FORWARD_REF_TARGETS == [(fields, Owner)]


@pytest.mark.parametrize("key, shown", [(StrKey(), "StrKey()"), (StrKey("x.*"), "StrKey(regex='x.*')")])
def test_str_key_refused_without_permission(key, shown):
    with pytest.raises(ValueError) as e:
        Schema([Field(key, _native.Int())])
    assert str(e.value) == f"NonConstKey is not allowed in schema. Encountered '{shown}'."


def test_inherit_message_shows_the_key_repr():
    with pytest.raises(TypeError, match=r"^Field a: `vn\.typing\.Inherit` requires"):
        Schema([Field("a", schema_host.INHERIT)])


def test_mixed_schema(mixed):
    s, a, w, c = mixed
    assert s.dynamic_field is w
    assert s._has_const_keys is True and s._has_nonconst_keys is True
    assert s.get_field("zz") is w and s.get("zz") is None and s.get_field("c") is c
    groups, unmatched = s.resolve(["a", "zz"])
    assert groups == {a.key: ["a"], w.key: ["zz"], c.key: []} and unmatched == []
    plan = probe.schema_caches(dict(s.fields))["open_plan"]
    assert plan["const_fields"] == [a, c] and plan["wildcard_pos"] == 1


def test_regex_str_key_has_no_plan():
    w = Field(StrKey("x.*"), _native.Int())
    s = Schema([Field("a", _native.Int()), w], allow_nonconst_keys=True)
    assert probe.schema_caches(dict(s.fields))["open_plan"] is None
    assert s.get_field("xy") is w and s.get_field("y") is None


def test_validator_set_after_construction_needs_a_recompute():
    s = Schema([Field("a", _native.Int())])
    s["a"].set_validator(len)
    assert s._const_bulk_check == (("a", int),)
    s._recompute_caches()
    assert s._const_bulk_check is None


def test_merge_with_native_origins():
    class A:
        pass

    class B(A):
        pass
    x1, x2 = Field("x", _native.Int(), origin=A), Field("x", _native.Str(), origin=B)
    m = Schema.merge([Schema([x1]), Schema([x2])])
    assert m["x"] is x2 and m.allow_nonconst_keys is True


def test_text_form():
    s = Schema([Field("a", _native.Int())], "n")
    assert repr(s) == "Schema(name='n', fields=[Field(key=a, value=Int())], allow_nonconst_keys=False)"


def test_json_round_trip(mixed):
    s = mixed[0]
    j = s.to_json()
    assert j["allow_nonconst_keys"] is True
    assert [f["_type"] for f in j["fields"]] == ["vorn.typing.Field"] * 3
    back = Schema.from_json(j)
    assert repr(back) == repr(s)
    assert [type(k) for k in back.fields] == [ConstStrKey, StrKey, ConstStrKey]


def test_copies(mixed):
    s = mixed[0]
    shallow, deep = copy.copy(s), copy.deepcopy(s)
    assert all(x is y for x, y in zip(shallow.fields.values(), s.fields.values()))
    assert all(x is not y for x, y in zip(deep.fields.values(), s.fields.values()))
    assert repr(deep) == repr(s) and deep.dynamic_field is list(deep.fields.values())[1]


@pytest.mark.parametrize("spec, expected", [
    ([(StrKey(), int)], "Schema(fields=[Field(key=StrKey(), value=Int())])"),
    ({"a": _native.Int(), "b": (str, "desc")},
     "Schema(fields=[Field(key=a, value=Int()), Field(key=b, value=Str(), description='desc')])"),
])
def test_stand_in_schema_factory(spec, expected):
    # The host's factory that the Dict builder calls with allow_nonconst_keys=True.
    s = typing_bridge.HANDLES["create_schema"](spec, allow_nonconst_keys=True)
    assert type(s) is Schema and repr(s) == expected
    given = Schema([])
    assert typing_bridge.HANDLES["create_schema"](given, allow_nonconst_keys=True) is given
