"""Schema lookups, key resolution, compatibility and equality."""
import pytest

from vorn import install
from vorn_core import _native
from schema_support import AnyKey, CKey, F, Spec, raises_internal

install.install_all()
Schema = _native.Schema


@pytest.fixture
def mixed():
    a, b, w = F("a"), F("b"), F(AnyKey())
    return Schema([a, b, w], allow_nonconst_keys=True), a, b, w


def test_constant_field_by_text():
    a = F("a")
    s = Schema([a, F("b")])
    assert s["a"] is a and s.get("a") is a and "a" in s and CKey("a") in s
    assert s.get_field("a") is a


@pytest.mark.parametrize("default, expected", [((), None), ((None,), None), ((5,), 5)])
def test_get_absent(default, expected):
    assert Schema([F("a")]).get("zz", *default) == expected


def test_get_by_keyword_default():
    assert Schema([]).get("zz", default=7) == 7


def test_missing_key_raises_keyerror_with_the_repr():
    with pytest.raises(KeyError) as e:
        Schema([F("a")])["zz"]
    assert e.value.args == ("'zz'",)
    with pytest.raises(KeyError) as e:
        Schema([])[3]
    assert e.value.args == ("3",)


@pytest.mark.parametrize("op", [
    lambda s: s.get([]), lambda s: s[[]], lambda s: [] in s, lambda s: s.get_field([]),
])
def test_unhashable_key_errors(op):
    with pytest.raises(TypeError, match="unhashable"):
        op(Schema([F("a")]))


def test_nonconst_field_lookups(mixed):
    s, a, b, w = mixed
    assert s.get("anything") is None and "anything" not in s
    assert s.get_field("anything") is w
    # The direct lookup finds the constant field first.
    assert s.get_field("a") is a
    assert s.get(w.key) is w and s[AnyKey()] is w


def test_get_field_without_nonconst_permission():
    s = Schema([F("a")])
    assert s.get_field("zz") is None


def test_get_field_walks_constant_specs_too():
    class Loose(CKey):
        def match(self, key):
            return key in ("alias", self.text)
    f = F(Loose("a"))
    s = Schema([f, F(AnyKey("x"))], allow_nonconst_keys=True)
    assert s.get_field("alias") is f
    assert s.get_field("nothing") is None


def test_get_field_match_errors_propagate():
    class Bad(AnyKey):
        def match(self, key):
            raise ValueError("no match")
    s = Schema([F(Bad())], allow_nonconst_keys=True)
    with pytest.raises(ValueError, match="no match"):
        s.get_field("x")


def test_get_field_walk_sees_a_changing_dict():
    box = {}

    class Growing(AnyKey):
        def match(self, key):
            box["d"][CKey("late")] = F("late")
            return False
    s = Schema([F(Growing()), F(AnyKey("p"))], allow_nonconst_keys=True)
    box["d"] = s.fields
    assert raises_internal(s.get_field, "x") == "dictionary changed size during iteration"


def test_views_are_live(mixed):
    s, a, b, w = mixed
    keys, values, items = s.keys(), s.values(), s.items()
    assert list(keys) == [a.key, b.key, w.key] and list(values) == [a, b, w]
    assert list(items) == [(a.key, a), (b.key, b), (w.key, w)]
    c = F("c")
    s.fields[c.key] = c
    assert list(values)[-1] is c and len(keys) == 4


# resolve

def test_resolve_all_constant():
    a, b = F("a"), F("b")
    s = Schema([a, b])
    groups, unmatched = s.resolve(["a", "zz"])
    assert groups == {a.key: ["a"], b.key: ["b"]} and unmatched == ["zz"]
    again, _ = s.resolve([])
    assert again is groups


def test_resolve_with_a_wildcard(mixed):
    s, a, b, w = mixed
    groups, unmatched = s.resolve(iter(["a", "zz", "yy"]))
    assert groups == {a.key: ["a"], b.key: [], w.key: ["zz", "yy"]}
    assert list(groups) == [a.key, b.key, w.key] and unmatched == []
    assert groups[a.key][0] is a.key.text


def test_resolve_first_matching_wildcard_claims_and_leftovers():
    p, q = F(AnyKey("p")), F(AnyKey("pq"))
    s = Schema([p, F("a"), q], allow_nonconst_keys=True)
    groups, unmatched = s.resolve(["pq1", "x", "p2", 5])
    assert groups == {p.key: ["pq1", "p2"], CKey("a"): [], q.key: []}
    assert unmatched == ["x", 5]


def test_resolve_a_constant_key_is_not_offered_to_wildcards(mixed):
    s, a, b, w = mixed
    groups, unmatched = s.resolve(["b"])
    assert groups[w.key] == [] and groups[b.key] == ["b"]


@pytest.mark.parametrize("schema", [lambda: Schema([F("a")]), lambda: Schema([F(AnyKey())], allow_nonconst_keys=True)])
def test_resolve_needs_an_iterable(schema):
    with pytest.raises(TypeError, match="not iterable"):
        schema().resolve(5)


# is_compatible

def test_compatible_schemas_ignore_names_and_flags():
    s1 = Schema([F("a"), F("b", Spec(object))], "one")
    s2 = Schema([F("b", Spec(str)), F("a")], "two", metadata={"m": 1})
    assert s1.is_compatible(s2) is True
    assert s2.is_compatible(s1) is False  # str spec does not accept object values


def test_one_field_more_is_compatible_in_neither_direction():
    small, big = Schema([F("a")]), Schema([F("a"), F("b")])
    assert small.is_compatible(big) is False and big.is_compatible(small) is False


def test_nonconst_keys_pair_by_key_spec_equality():
    s1 = Schema([F(AnyKey("p"))], allow_nonconst_keys=True)
    s2 = Schema([F(AnyKey("p"))], allow_nonconst_keys=True)
    s3 = Schema([F(AnyKey("q"))], allow_nonconst_keys=True)
    assert s1.is_compatible(s2) is True and s1.is_compatible(s3) is False


@pytest.mark.parametrize("other, shown", [(1, "1"), ({}, "{}"), ("s", "s"), (None, "None")])
def test_is_compatible_needs_a_schema(other, shown):
    with pytest.raises(TypeError) as e:
        Schema([]).is_compatible(other)
    assert str(e.value) == f"Argument 'other' should be a Schema object. Encountered {shown}."


def test_is_compatible_with_a_subclass_whose_fields_are_not_a_dict():
    class Sub(Schema):
        @property
        def fields(self):
            return [1]
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        Schema([]).is_compatible(Sub([]))


def test_is_compatible_value_spec_errors_propagate():
    class Bad(Spec):
        def is_compatible(self, other):
            raise ArithmeticError("bad")
    with pytest.raises(ArithmeticError):
        Schema([F("a", Bad())]).is_compatible(Schema([F("a")]))


# Equality

def test_equality_compares_fields_only():
    s1 = Schema([F("a"), F("b")], "one", metadata={"x": 1})
    s2 = Schema([F("b"), F("a")], "two", allow_nonconst_keys=True)
    assert s1 == s2 and not (s1 != s2)
    assert Schema([F("a")]) != Schema([F("a", Spec(str))])


@pytest.mark.parametrize("other", [3, None, {}, "Schema"])
def test_equality_with_non_schemas(other):
    s = Schema([])
    assert (s == other) is False and (s != other) is True


def test_identity_short_cuts_the_comparison():
    class Unequal(F):
        def __eq__(self, other):
            raise AssertionError("compared")
    s = Schema([Unequal("a")])
    assert s == s


def test_field_comparison_errors_propagate():
    class Unequal(F):
        def __eq__(self, other):
            raise ArithmeticError("compared")
    with pytest.raises(ArithmeticError):
        Schema([Unequal("a")]) == Schema([Unequal("a")])


def test_ordering_and_hashing_are_refused():
    s1, s2 = Schema([]), Schema([])
    for op in (lambda: s1 < s2, lambda: s1 <= s2, lambda: s1 > s2, lambda: s1 >= s2, lambda: hash(s1)):
        with pytest.raises(TypeError):
            op()
