"""Schema construction, properties, setters and the derived caches."""
import pytest

from vorn import install, schema_host
from vorn_core import _native
from schema_support import AnyKey, CKey, F, Info, Spec, catch, held_exclusively, raises_internal, wildcard_key

import _vorn_probe as probe

install.install_all()
Schema = _native.Schema


@pytest.fixture(scope="module", autouse=True)
def probe_bridge():
    from vorn.typing_bridge import HANDLES
    probe._install_typing_bridge(**HANDLES)


def keys_of(schema):
    return [str(k) for k in schema.fields]


# Construction.

def test_empty_schema():
    s = Schema([])
    assert s.fields == {} and s.dynamic_field is None
    assert s.name is None and s.description is None
    assert s.metadata == {} and type(s.metadata) is dict
    assert s.metadata is not Schema([]).metadata
    assert s.allow_nonconst_keys is False and s._allow_nonconst_keys is False


@pytest.mark.parametrize("fields, shown", [
    ((), "()"), (None, "None"), ("ab", "'ab'"), ({}, "{}"), (5, "5"),
])
def test_fields_must_be_a_list(fields, shown):
    with pytest.raises(TypeError) as e:
        Schema(fields)
    assert str(e.value) == f"Argument 'fields' must be a list. Encountered: {shown}."


def test_fields_tuple_of_fields_shows_repr():
    f = F("a")
    with pytest.raises(TypeError, match=r"^Argument 'fields' must be a list\. Encountered: \(F\(CKey\('a'\)\),\)\.$"):
        Schema((f,))


def test_list_subclass_is_accepted():
    class L(list):
        pass
    f = F("a")
    assert Schema(L([f])).fields == {"a": f}


def test_key_given_twice_keeps_first_position_and_last_field():
    a1, b, a2 = F("a"), F("b"), F("a")
    s = Schema([a1, b, a2])
    assert keys_of(s) == ["a", "b"]
    assert s.fields["a"] is a2 and s.fields["b"] is b
    # The stored key spec is the first one given.
    assert next(iter(s.fields)) is a1.key


@pytest.mark.parametrize("kwargs, message", [
    (dict(), "Schema.__new__() missing 1 required positional argument: 'fields'"),
    (dict(fields=[], x=1), "Schema.__new__() got an unexpected keyword argument 'x'"),
    (dict(fields=[], allow_nonconst_keys=1),
     "argument 'allow_nonconst_keys': 'int' object is not an instance of 'bool'"),
    (dict(fields=[], allow_nonconst_keys=None),
     "argument 'allow_nonconst_keys': 'None' is not an instance of 'bool'"),
])
def test_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as e:
        Schema(**kwargs)
    assert str(e.value) == message


def test_too_many_positional_arguments():
    with pytest.raises(TypeError, match="takes from 1 to 4 positional arguments but 5 were given"):
        Schema([], None, None, None, False)


def test_none_means_not_given():
    s = Schema([], None, None, None, metadata=None, for_cls=None)
    assert s.name is None and s.description is None and s.metadata == {}


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("metadata, same", [
    ({"k": 1}, True), ({}, False), (0, False), ([], False), ("x", True), (7, True),
])
def test_metadata_identity(metadata, same):
    s = Schema([], metadata=metadata)
    if same:
        assert s.metadata is metadata
    else:
        assert s.metadata == {} and s.metadata is not metadata and type(s.metadata) is dict


def test_metadata_truth_error_propagates():
    with pytest.raises(ZeroDivisionError):
        Schema([], metadata=Truthless())


class NoKey:
    pass


class Unhashable:
    key = ["not", "hashable"]


@pytest.mark.parametrize("element, error", [(NoKey(), AttributeError), (Unhashable(), TypeError)])
def test_element_key_errors(element, error):
    with pytest.raises(error):
        Schema([F("a"), element])


# The owner class and forward references.

class Owner:
    pass


class Other:
    pass


def test_for_cls_stamps_missing_origins_and_registers_the_list():
    plain, owned = F("a"), F("b", origin=Other)
    fields = [plain, owned]
    schema_host.FORWARD_REF_TARGETS.clear()
    Schema(fields, for_cls=Owner)
    assert plain.origin is Owner and plain.origin_calls == [Owner]
    assert owned.origin is Other and owned.origin_calls == []
    assert len(schema_host.FORWARD_REF_TARGETS) == 1
    registered, cls = schema_host.FORWARD_REF_TARGETS[0]
    assert registered is fields and cls is Owner


def test_for_cls_registers_an_empty_list():
    schema_host.FORWARD_REF_TARGETS.clear()
    fields = []
    Schema(fields, for_cls=Owner)
    assert schema_host.FORWARD_REF_TARGETS == [(fields, Owner)]


def test_origins_stay_stamped_when_a_later_check_fails():
    f, g = F("a"), F(AnyKey())
    with pytest.raises(ValueError):
        Schema([f, g], for_cls=Owner)
    assert f.origin is Owner and g.origin is Owner


class BadOrigin(F):
    def set_origin(self, origin):
        raise LookupError("refused")


def test_set_origin_error_propagates():
    with pytest.raises(LookupError, match="refused"):
        Schema([BadOrigin("a")], for_cls=Owner)


def test_for_cls_needs_the_typing_bridge(subpython):
    out = subpython("""
        import sys
        from vorn_core import _native
        sys.path.insert(0, 'tests')
        from schema_support import F
        f = F("a")
        try:
            _native.Schema([f], for_cls=int)
        except BaseException as e:
            print(type(e).__name__, e, f.origin is int)
    """)
    assert out.strip() == "NativeInternalError typing bridge not installed True"


# Non-constant keys and the dynamic field.

def test_nonconst_key_refused_by_default():
    with pytest.raises(ValueError) as e:
        Schema([F("a"), F(AnyKey("p"))])
    assert str(e.value) == "NonConstKey is not allowed in schema. Encountered 'AnyKey(p)'."


def test_nonconst_refusal_comes_after_the_caches():
    bad = F("a")
    bad.key.text = 5  # a constant text that is not a str
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        Schema([bad, F(wildcard_key())])


def test_dynamic_field_is_the_first_nonconst_field():
    w1, w2 = F(AnyKey("x")), F(AnyKey("y"))
    s = Schema([F("a"), w1, F("b"), w2], allow_nonconst_keys=True)
    assert s.dynamic_field is w1


def test_dynamic_field_keeps_the_own_field_over_a_base_one():
    base = Schema([F(AnyKey("base"))], allow_nonconst_keys=True)
    own = F(AnyKey("own"))
    s = Schema([own], base_schema_list=[base], allow_nonconst_keys=True)
    assert s.dynamic_field is own
    assert [k.prefix for k in s.fields] == ["base", "own"]


def test_dynamic_field_found_in_the_merged_fields():
    wild = F(AnyKey("base"))
    base = Schema([wild], allow_nonconst_keys=True)
    s = Schema([F("a")], base_schema_list=[base], allow_nonconst_keys=True)
    assert s.dynamic_field is wild


def test_nonconst_key_from_a_base_is_refused():
    base = Schema([F(AnyKey())], allow_nonconst_keys=True)
    with pytest.raises(ValueError, match="NonConstKey is not allowed"):
        Schema([F("a")], base_schema_list=[base])


# The Inherit check.

INHERIT_MESSAGE = ("Field CKey('x'): `vn.typing.Inherit` requires a parent field with the same key, "
                   "but none was found in the base schema(s).")


@pytest.mark.parametrize("bases", [None, []])
def test_inherit_without_base(bases):
    with pytest.raises(TypeError) as e:
        Schema([F("a"), F("x", schema_host.INHERIT), F("y", schema_host.INHERIT)], base_schema_list=bases)
    assert str(e.value) == INHERIT_MESSAGE


def test_inherit_resolved_from_a_base():
    base_x = F("x", Spec(str))
    base = Schema([base_x, F("b")])
    s = Schema([F("x", schema_host.INHERIT), F("c")], base_schema_list=[base])
    assert keys_of(s) == ["x", "b", "c"]
    assert s.fields["x"] is base_x


class MarkerRaises(Spec):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    @property
    def _is_inherit_marker(self):
        raise self.exc


class Abort(BaseException):
    pass


def test_unreadable_inherit_marker_counts_as_none():
    Schema([F("a", MarkerRaises(KeyError("x")))])


def test_inherit_marker_read_passes_non_exceptions_on():
    with pytest.raises(Abort):
        Schema([F("a", MarkerRaises(Abort()))])


def test_inherit_marker_truth_error_propagates():
    class Marked(Spec):
        _is_inherit_marker = Truthless()
    with pytest.raises(ZeroDivisionError):
        Schema([F("a", Marked())])


# Base schemas.

def test_base_schema_list_merges_fields_and_metadata():
    a_base, a_own = F("a"), F("a")
    own_metadata = {"n": 2}
    # The bases are merged first, and a merged schema starts with empty metadata.
    base = Schema([a_base, F("b")], metadata={"m": 1, "n": 1})
    s = Schema([a_own, F("c")], base_schema_list=[base], metadata=own_metadata)
    assert keys_of(s) == ["a", "b", "c"]
    assert s.fields["a"] is a_own
    assert s.metadata == {"n": 2} and s.metadata is not own_metadata


def test_base_schema_list_truth_error_propagates():
    with pytest.raises(ZeroDivisionError):
        Schema([], base_schema_list=Truthless())


@pytest.mark.parametrize("allow", [False, True])
def test_merge_function_gets_the_flag_and_a_none_base_name(allow):
    base = Schema([F("b")], name="named base")
    schema_host.MERGE_FN_CALLS.clear()
    Schema([F("a")], base_schema_list=[base], allow_nonconst_keys=allow)
    assert schema_host.MERGE_FN_CALLS == [(allow, None)]


# Properties and setters.

def test_properties_return_the_stored_objects():
    name, description, metadata = object(), object(), {"k": 1}
    s = Schema([F("a")], name, None, description, metadata=metadata)
    assert s.name is name and s.description is description and s.metadata is metadata
    assert s.fields is s.fields and s._fields is s.fields


@pytest.mark.parametrize("value", [None, 42, "n", ("t",)])
def test_setters_store_any_object(value):
    s = Schema([], "old", description="old")
    assert s.set_name(value) is None and s.name is value
    assert s.set_description(value) is None and s.description is value


def test_subclass_construction():
    class Sub(Schema):
        pass
    s = Sub([F("a")], "n")
    assert type(s) is Sub and s.name == "n"


def test_serialization_key():
    assert Schema.__serialization_key__ == "vorn.typing.Schema"


def test_text_signature():
    assert Schema.__text_signature__ == (
        "(fields, name=None, base_schema_list=None, description=None, *, "
        "allow_nonconst_keys=False, metadata=None, for_cls=None)")


# Holds.

@pytest.mark.parametrize("read", [
    lambda s: s.fields, lambda s: s.name, lambda s: s.dynamic_field, lambda s: s.allow_nonconst_keys,
    lambda s: s._has_const_keys, lambda s: s._const_apply_fields, lambda s: s._const_bulk_check,
    lambda s: s.get("a"), lambda s: s["a"], lambda s: "a" in s, lambda s: s.keys(),
    lambda s: s.resolve(["a"]), lambda s: s.format(), lambda s: repr(s), lambda s: s.to_json(),
    lambda s: s.__copy__(),
])
def test_reads_refused_while_held_exclusively(read):
    assert held_exclusively(read) == ("RuntimeError", "Already mutably borrowed")


@pytest.mark.parametrize("write", [
    lambda s: s.set_name("x"), lambda s: s.set_description("x"), lambda s: s._recompute_caches(),
])
def test_writes_refused_while_held_shared(write):
    box = {}

    class Watching(Spec):
        def is_compatible(self, other):
            box["out"] = catch(write, box["schema"])
            return True

    s = box["schema"] = Schema([F("a", Watching())])
    assert s.is_compatible(Schema([F("a")])) is True
    assert box["out"] == ("RuntimeError", "Already borrowed")
    assert s.name is None


def test_equality_while_held_exclusively_is_an_internal_error():
    kind, message = held_exclusively(lambda s: s == Schema([]))
    assert kind == "NativeInternalError" and message.startswith("Already mutably borrowed")
