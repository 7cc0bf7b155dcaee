"""Schema text forms, JSON form and copies."""
import copy

import pytest

from vorn import install
from vorn_core import _native
from schema_support import AnyKey, CKey, F, Spec, catch, held_exclusively, raises_internal

install.install_all()
Schema = _native.Schema


def kv(schema, **kwargs):
    """The expected text, built with kvlist_str from the Part's item table."""
    items = [("name", schema.name, None), ("description", schema.description, None),
             ("fields", list(schema.fields.values()), []),
             ("allow_nonconst_keys", schema.allow_nonconst_keys, True),
             ("metadata", schema.metadata, {})]
    kwargs.setdefault("label", "Schema")
    return _native.kvlist_str(items, **kwargs)


@pytest.fixture
def schema():
    return Schema([F("a"), F("b", Spec(str))], "n", description="d", metadata={"k": 1})


def test_text_forms(schema):
    assert repr(schema) == schema.format(compact=True, list_wrap_threshold=80)
    assert str(schema) == schema.format(list_wrap_threshold=80)
    assert repr(schema) == kv(schema, compact=True, verbose=True, root_indent=0, list_wrap_threshold=80)
    assert str(schema) == kv(schema, compact=False, verbose=True, root_indent=0, list_wrap_threshold=80)


@pytest.mark.parametrize("s, text", [
    (lambda: Schema([]), "Schema(allow_nonconst_keys=False)"),
    (lambda: Schema([], allow_nonconst_keys=True), "Schema()"),
    (lambda: Schema([F("a")], "n"), "Schema(name='n', fields=[F(CKey('a'))], allow_nonconst_keys=False)"),
])
def test_compact_texts(s, text):
    assert repr(s()) == text


def test_format_arguments(schema):
    assert schema.format(True, False, 2) == kv(schema, compact=True, verbose=False, root_indent=2)
    assert schema.format(compact=True, cls_name="S").startswith("S(")
    assert schema.format(compact=True, label="X").startswith("Schema(")
    assert schema.format(compact=True, bracket_type=None) == schema.format(compact=True)
    assert schema.format(fields_only=True) == schema.format(fields_only=False)


@pytest.mark.parametrize("bracket, opening", [(1, "Schema["), (2, "Schema{")])
def test_bracket_type_is_passed_on(schema, bracket, opening):
    text = schema.format(compact=True, bracket_type=bracket)
    assert text.startswith(opening)
    assert text == kv(schema, compact=True, verbose=True, root_indent=0, bracket_type=bracket)


def test_subclass_text_is_labelled_schema():
    class Sub(Schema):
        pass
    assert repr(Sub([])) == "Schema(allow_nonconst_keys=False)"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(compact=1), TypeError, "argument 'compact': 'int' object is not an instance of 'bool'"),
    (dict(verbose=None), TypeError, "argument 'verbose': 'None' is not an instance of 'bool'"),
    (dict(fields_only=1), TypeError, "argument 'fields_only': 'int' object is not an instance of 'bool'"),
    (dict(root_indent="1"), TypeError, "argument 'root_indent': 'str' object is not an instance of 'int'"),
    (dict(root_indent=2**63), OverflowError, None),
])
def test_format_argument_errors(kwargs, error, message):
    with pytest.raises(error) as e:
        Schema([]).format(**kwargs)
    if message:
        assert str(e.value) == message


def test_format_signature():
    assert Schema.format.__text_signature__ == (
        "($self, compact=False, verbose=True, root_indent=0, cls_name=None, bracket_type=None, "
        "fields_only=False, **kwargs)")


# JSON.

def test_empty_schema_json_round_trip():
    j = Schema([]).to_json()
    assert j == {"_type": "vorn.typing.Schema"}
    s = Schema.from_json(j)
    assert s.fields == {} and s.name is None and s.description is None
    assert s.allow_nonconst_keys is False and s.metadata == {}


def test_json_key_order_and_values(schema):
    s = Schema([F("a"), F(AnyKey())], "n", description="d", allow_nonconst_keys=True, metadata={"k": 1})
    j = s.to_json(extra=1)
    assert list(j) == ["_type", "fields", "name", "description", "allow_nonconst_keys", "metadata"]
    assert j["fields"] == [{"_type": "F", "key": "a", "extra": 1}, {"_type": "F", "key": "AnyKey()", "extra": 1}]
    assert j["allow_nonconst_keys"] is True
    assert j["metadata"] == {"k": 1}


def test_false_and_empty_entries_are_not_written():
    j = Schema([F("a")], metadata={}).to_json()
    assert list(j) == ["_type", "fields"]


def test_to_json_passes_keywords_to_the_host_writer():
    class Named:
        def to_json(self, **kwargs):
            return {"named": kwargs}
    s = Schema([F("a")], Named(), description=Named(), metadata=Named())
    j = s.to_json(flag=True)
    assert j["name"] == j["description"] == j["metadata"] == {"named": {"flag": True}}


def test_to_json_errors_propagate():
    class Unwritable:
        def to_json(self, **kwargs):
            raise LookupError("unwritable")
    with pytest.raises(LookupError):
        Schema([], metadata=Unwritable()).to_json()


def test_from_json_reads_the_flag_directly():
    s = Schema.from_json({"_type": "vorn.typing.Schema", "fields": [F(AnyKey())], "allow_nonconst_keys": True,
                          "name": "n", "metadata": {"m": 1}})
    assert s.allow_nonconst_keys is True and s.name == "n" and s.metadata == {"m": 1}
    assert type(s.dynamic_field.key) is AnyKey


@pytest.mark.parametrize("value, message", [
    ([], "'list' object is not an instance of 'dict'"),
    (None, "'None' is not an instance of 'dict'"),
    ({"allow_nonconst_keys": 1}, "'int' object is not an instance of 'bool'"),
    ({"fields": (F("a"),)}, "Argument 'fields' must be a list. Encountered: (F(CKey('a')),)."),
])
def test_from_json_errors(value, message):
    with pytest.raises(TypeError) as e:
        Schema.from_json(value)
    assert str(e.value) == message


def test_from_json_through_a_subclass_gives_schema():
    class Sub(Schema):
        pass
    assert type(Sub.from_json({})) is Schema


def test_json_needs_the_typing_bridge(subpython):
    out = subpython("""
        import sys
        sys.path.insert(0, 'tests')
        from vorn_core import _native
        from schema_support import F
        print(_native.Schema([]).to_json())
        print(_native.Schema.from_json({"allow_nonconst_keys": True}).allow_nonconst_keys)
        for call in (lambda: _native.Schema([F("a")]).to_json(),
                     lambda: _native.Schema.from_json({"name": "n"})):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
    """)
    assert out.splitlines() == ["{'_type': 'vorn.typing.Schema'}", "True",
                                "NativeInternalError typing bridge not installed",
                                "NativeInternalError typing bridge not installed"]


# Copies.

def test_copy_shares_fields_and_objects(schema):
    c = copy.copy(schema)
    assert type(c) is Schema and c is not schema
    assert list(c.fields.values())[0] is list(schema.fields.values())[0]
    assert c.fields is not schema.fields
    assert c.name is schema.name and c.description is schema.description
    assert c.metadata is schema.metadata  # truthy metadata is kept as it is
    assert c == schema and c._const_bulk_check == schema._const_bulk_check


def test_copy_of_a_subclass_is_a_schema():
    class Sub(Schema):
        pass
    s = Sub([F("a")], allow_nonconst_keys=True)
    assert type(copy.copy(s)) is Schema and type(copy.deepcopy(s)) is Schema
    assert copy.copy(s).allow_nonconst_keys is True


def test_deepcopy_copies_fields_and_metadata(schema):
    d = copy.deepcopy(schema)
    assert d == schema
    assert all(x is not y for x, y in zip(d.fields.values(), schema.fields.values()))
    assert d.metadata == schema.metadata and d.metadata is not schema.metadata
    assert d.name is schema.name and d.description is schema.description
    assert d._const_bulk_check == (("a", int), ("b", str))


def test_deepcopy_honours_the_memo(schema):
    memo = {}
    first = copy.deepcopy(schema, memo)
    assert copy.deepcopy(schema, memo) is first
    assert schema.__deepcopy__(memo) is first


def test_deepcopy_memo_hit_must_be_a_schema(schema):
    memo = {id(schema): 5}
    with pytest.raises(TypeError, match="'int' object is not an instance of 'Schema'"):
        schema.__deepcopy__(memo)


def test_deepcopy_with_a_non_dict_memo(schema):
    d = schema.__deepcopy__(None)
    assert d == schema and d is not schema


def test_self_reference_resolves_to_the_shell():
    md = {"me": None}
    s = Schema([F("a")], metadata=md)
    md["me"] = s
    d = copy.deepcopy(s)
    assert d.metadata["me"] is d


def test_deepcopy_error_leaves_the_shell_in_the_memo():
    class NoCopy(Spec):
        def __deepcopy__(self, memo):
            raise LookupError("no copy")
    s = Schema([F("a", NoCopy())])
    memo = {}
    with pytest.raises(LookupError):
        copy.deepcopy(s, memo)
    shell = memo[id(s)]
    assert type(shell) is Schema and shell.fields["a"] is s.fields["a"]


def test_copies_while_held():
    done, (deep, shallow) = held_exclusively(lambda s: (raises_internal(copy.deepcopy, s), catch(copy.copy, s)))
    assert done == "ok"
    assert deep.startswith("Already mutably borrowed")
    assert shallow == ("RuntimeError", "Already mutably borrowed")


def test_the_pretty_printer_renders_a_schema_through_its_format():
    assert Schema.__vorn_formattable__ is True
    s = Schema([F("a")], "n")
    assert _native.format(s, compact=True) == repr(s)
    assert _native.format([s], compact=True) == f"[{repr(s)}]"
