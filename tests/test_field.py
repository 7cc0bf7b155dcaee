"""Field: construction, properties and setters, copies, rendering, JSON form,
application, extension and equality."""
import copy

import pytest

from spec_host import MISSING, KeyPath, raises_internal
from vorn import typing_bridge
from vorn_core._native import ConstStrKey, Field, Int, ListKey, StrKey, TupleKey


class Spec:
    """A value spec written in Python: records the calls `Field` makes."""

    def __init__(self, n=0, default=1, frozen=False):
        self.n = n
        self.default = default
        self.frozen = frozen
        self.annotation = ("annotation", n)
        self.calls = []
        self.materialized = 0

    def apply(self, value, **kwargs):
        self.calls.append(("apply", value, kwargs))
        return ("applied", value)

    def extend(self, base):
        self.n += base.n
        return self

    def _materialize_strict(self):
        self.materialized += 1

    def __eq__(self, other):
        return isinstance(other, Spec) and other.n == self.n

    __hash__ = None

    def __repr__(self):
        return f"Spec({self.n})"


FLAGS = ["enable_repr", "enable_compare", "enable_hash", "enable_clone", "enable_validation"]


# --- construction ------------------------------------------------------------

def test_str_key_becomes_a_key_spec_through_from_str():
    f = Field("x", Spec())
    assert type(f.key) is ConstStrKey and f.key == "x"
    for k in (StrKey(), ListKey(), TupleKey(1), ConstStrKey("y")):
        assert Field(k, Spec()).key is k


def test_defaults():
    s = Spec()
    f = Field("x", s)
    assert f.value is s
    assert f.description is None and f.origin is None and f.validator is None and f.alias is None
    assert f.assign is None and f.metadata == {} and type(f.metadata) is dict
    assert f.enable_init is True
    for name in FLAGS:
        assert getattr(f, name) is True and getattr(f, "_" + name) is None


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1, Spec()), {}, AssertionError, None),
    ((None, Spec()), {}, AssertionError, None),
    (("x", Spec()), {"metadata": [1]}, ValueError, "metadata must be a dict."),
    (("x", Spec()), {"metadata": "text"}, ValueError, "metadata must be a dict."),
    (("x", Spec()), {"alias": ""}, TypeError, "`alias` must be a non-empty string. Encountered: ''."),
    (("x", Spec()), {"alias": 1}, TypeError, "`alias` must be a non-empty string. Encountered: 1."),
    (("x", Spec()), {"enable_init": None}, TypeError,
     "argument 'enable_init': 'None' is not an instance of 'bool'"),
    (("x", Spec()), {"enable_init": 1}, TypeError, "argument 'enable_init': 'int' object is not an instance of 'bool'"),
    (("x", Spec()), {"enable_hash": 0}, TypeError, "argument 'enable_hash': 'int' object is not an instance of 'bool'"),
    (("x", Spec()), {"enable_validation": "no"}, TypeError,
     "argument 'enable_validation': 'str' object is not an instance of 'bool'"),
    (("x", Spec()), {"assign": 1}, TypeError, "argument 'assign': 'int' object is not an instance of 'str'"),
    (("a.b", Spec()), {}, KeyError, None),
    (("x", Spec(), None, None, None, True), {}, TypeError, None),
    (("x",), {}, TypeError, None),
])
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        Field(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message
    if exc is AssertionError:
        assert e.value.args == (args[0],)


def test_from_str_result_must_be_a_key_spec(monkeypatch):
    monkeypatch.setattr(typing_bridge.KeySpec, "from_str", classmethod(lambda cls, text: ("not", text)))
    with pytest.raises(AssertionError) as e:
        Field("x", Spec())
    assert e.value.args == (("not", "x"),)


@pytest.mark.parametrize("metadata, kept", [
    (None, False), ({}, False), ([], False), (0, False), ({"a": 1}, True),
])
def test_metadata_rule(metadata, kept):
    f = Field("x", Spec(), metadata=metadata)
    assert type(f.metadata) is dict
    assert (f.metadata is metadata) is kept
    if not kept:
        assert f.metadata == {}


def test_metadata_is_shared_on_the_way_in():
    m = {"a": 1}
    f = Field("x", Spec(), metadata=m)
    m["b"] = 2
    assert f.metadata == {"a": 1, "b": 2} and f.metadata is m


@pytest.mark.parametrize("assign", ["share", "", "anything at all", "\u00e9"])
def test_assign_is_stored_unchanged(assign):
    assert Field("x", Spec(), assign=assign).assign == assign


def test_flags_fall_back_to_enable_init():
    f = Field("x", Spec(), enable_init=False, enable_repr=True, enable_compare=None)
    assert f.enable_init is False
    assert f.enable_repr is True and f._enable_repr is True
    assert f.enable_compare is False and f._enable_compare is None
    assert f.enable_hash is False and f._enable_hash is None


def test_value_spec_properties_are_read_by_name():
    s = Spec(3, default=7)
    f = Field("x", s)
    assert f.annotation == ("annotation", 3) and f.default_value == 7 and f.frozen is False
    s.frozen = 1
    with pytest.raises(TypeError):
        f.frozen


def test_native_value_spec_default():
    assert Field("x", Int(default=4)).default_value == 4


def test_signature_and_class():
    assert Field.__text_signature__ == (
        "(key_spec, value_spec, description=None, metadata=None, origin=None, *, enable_repr=None, "
        "enable_compare=None, enable_hash=None, enable_init=True, enable_clone=None, "
        "enable_validation=None, assign=None, alias=None)")
    assert Field.__doc__.endswith("Native `vorn.typing.Field`.")
    assert Field.__serialization_key__ == "vorn.typing.Field"
    assert Field.__vorn_formattable__ is True
    with pytest.raises(TypeError):
        type("Sub", (Field,), {})
    assert Field.apply.__text_signature__ == (
        "($self, value, allow_partial=False, transform_fn=None, root_path=None, inplace=True)")
    assert Field.extend.__text_signature__ == "($self, base_field)"
    assert Field.from_annotation.__text_signature__ == (
        "(key, annotation, description=None, metadata=None, auto_typing=True, parent_module=None)")


# --- setters and raw attributes ----------------------------------------------

def test_public_setters():
    f = Field("x", Spec())
    assert f.set_description("d") is None and f.description == "d"
    assert f.set_origin(int) is None and f.origin is int
    v = lambda x: None  # noqa: E731
    assert f.set_validator(v) is f and f.validator is v
    assert f.set_validator(None) is f and f.validator is None
    assert f.set_alias("wire") is f and f.alias == "wire"
    assert f.set_alias(None) is f and f.alias is None


@pytest.mark.parametrize("call, message", [
    (lambda f: f.set_validator(1), "`validator` must be a single-arg callable. Encountered: 1."),
    (lambda f: f.set_validator("v"), "`validator` must be a single-arg callable. Encountered: 'v'."),
    (lambda f: f.set_alias(""), "`alias` must be a non-empty string. Encountered: ''."),
    (lambda f: f.set_alias(3), "`alias` must be a non-empty string. Encountered: 3."),
])
def test_setter_errors_leave_the_field_unchanged(call, message):
    f = Field("x", Spec(), alias="a")
    with pytest.raises(TypeError) as e:
        call(f)
    assert str(e.value) == message
    assert f.validator is None and f.alias == "a"


@pytest.mark.parametrize("name, value", [
    ("_key", 1), ("_value", "spec"), ("_description", 5), ("_origin", "o"), ("_metadata", 3),
    ("_validator", 4), ("_alias", 0),
])
def test_raw_object_attributes_take_anything(name, value):
    f = Field("x", Spec())
    setattr(f, name, value)
    assert getattr(f, name) == value
    assert getattr(f, name[1:] if name not in ("_key", "_value") else name[1:]) == value


@pytest.mark.parametrize("name, value, message", [
    ("_enable_init", 1, "argument 'v': 'int' object is not an instance of 'bool'"),
    ("_enable_init", None, "argument 'v': 'None' is not an instance of 'bool'"),
    ("_enable_repr", 1, "argument 'v': 'int' object is not an instance of 'bool'"),
    ("_enable_validation", "x", "argument 'v': 'str' object is not an instance of 'bool'"),
    ("_assign", 1, "argument 'v': 'int' object is not an instance of 'str'"),
])
def test_raw_typed_attributes_refuse(name, value, message):
    f = Field("x", Spec())
    with pytest.raises(TypeError) as e:
        setattr(f, name, value)
    assert str(e.value) == message


def test_raw_flag_and_assign_attributes():
    f = Field("x", Spec(), assign="a")
    f._enable_hash = False
    assert f._enable_hash is False and f.enable_hash is False
    f._enable_hash = None
    assert f._enable_hash is None and f.enable_hash is True
    f._enable_init = False
    assert f.enable_init is False and f.enable_hash is False
    f._assign = None
    assert f.assign is None and f._assign is None
    f._assign = "b"
    assert f.assign == "b"


@pytest.mark.parametrize("name", [
    "_key", "_value", "_description", "_origin", "_metadata", "_validator", "_alias", "_assign",
    "_enable_init", "_enable_repr", "_enable_compare", "_enable_hash", "_enable_clone", "_enable_validation",
])
def test_raw_attributes_have_no_deleter(name):
    f = Field("x", Spec())
    with pytest.raises(AttributeError) as e:
        delattr(f, name)
    assert str(e.value) == "property has no deleter"


@pytest.mark.parametrize("name", ["key", "value", "metadata", "enable_init", "enable_hash", "assign", "frozen"])
def test_public_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(Field("x", Spec()), name, None)


# --- ownership and copies ------------------------------------------------------

def test_own_value_spec_deep_copies():
    s = Spec(2)
    f = Field("x", s)
    assert f._own_value_spec() is None
    assert f.value is not s and f.value == s
    assert s.n == 2 and s.materialized == 0


def test_materialize_strict_runs_on_the_owned_copy():
    s = Spec(2)
    f = Field("x", s)
    assert f._materialize_strict() is None
    assert f.value is not s and f.value.materialized == 1 and s.materialized == 0


def test_materialize_strict_error_keeps_the_copy():
    class Bad(Spec):
        def _materialize_strict(self):
            raise ValueError("no")

    s = Bad()
    f = Field("x", s)
    with pytest.raises(ValueError):
        f._materialize_strict()
    assert f.value is not s


def test_own_value_spec_error_leaves_the_field():
    class NoCopy(Spec):
        def __deepcopy__(self, memo):
            raise RuntimeError("no copy")

    s = NoCopy()
    f = Field("x", s)
    with pytest.raises(RuntimeError):
        f._own_value_spec()
    assert f.value is s


def test_shallow_copy_shares_state():
    f = Field("x", Spec(), "d", {"a": 1}, int, enable_hash=False, assign="share", alias="w")
    f.set_validator(len)
    c = copy.copy(f)
    assert type(c) is Field and c is not f
    assert c.key is f.key and c.value is f.value and c.metadata is f.metadata
    assert c.validator is len and c.origin is int and c.alias == "w" and c.assign == "share"
    assert c._enable_hash is False and c == f


def test_deep_copy_owns_its_state():
    f = Field("x", Spec(1), "d", {"a": [1]}, enable_init=False, assign="share")
    c = copy.deepcopy(f)
    assert type(c) is Field and c == f
    assert c.metadata is not f.metadata and c.metadata["a"] is not f.metadata["a"]
    assert c.value is not f.value and c.key is not f.key
    assert c.assign == "share" and c.enable_init is False


def test_deep_copy_resolves_a_cycle_to_the_copy():
    f = Field("x", Spec(), metadata={"self": None})
    f.metadata["self"] = f
    c = copy.deepcopy(f)
    assert c.metadata["self"] is c
    # Fields are not collected by the cyclic GC: break both cycles.
    f.metadata.clear()
    c.metadata.clear()


def test_deep_copy_memo_hit():
    f = Field("x", Spec())
    other = Field("y", Spec())
    assert f.__deepcopy__({id(f): other}) is other
    with pytest.raises(TypeError) as e:
        f.__deepcopy__({id(f): 1})
    assert str(e.value) == "'int' object is not an instance of 'Field'"
    assert f.__deepcopy__(None) == f


# --- rendering and JSON ----------------------------------------------------------

def test_minimal_rendering_and_json():
    f = Field("x", Spec(1))
    assert repr(f) == "Field(key=x, value=Spec(1))"
    assert str(f) == "Field(\n  key=x,\n  value=Spec(1)\n)"
    assert f.to_json() == {"_type": "vorn.typing.Field", "key_spec": {"_type": "vorn.typing.ConstStrKey", "text": "x"},
                           "value_spec": Spec(1)}


def test_rendering_entries():
    f = Field("x", Spec(1), "d", {"a": 1}, enable_init=False, enable_repr=True, alias="w")
    f.set_validator(len)
    assert f.format(compact=True) == (
        "Field(key=x, value=Spec(1), description='d', metadata={'a': 1}, enable_repr=True, "
        "enable_init=False, validator=<built-in function len>, alias='w')")
    assert f.format(compact=True, label="Other").startswith("Field(")
    assert f.format(True, root_indent=2) == f.format(compact=True)


def test_str_and_repr_are_format_with_the_wrap_threshold():
    f = Field("x", Int(), metadata={"a": list(range(30))}, description="d")
    assert str(f) == f.format(compact=False, verbose=True, root_indent=0, list_wrap_threshold=80)
    assert repr(f) == f.format(compact=True, verbose=True, root_indent=0, list_wrap_threshold=80)
    assert f.format(compact=True, markdown=True).startswith("Field(key=`x`, value=`Int()`")


def test_apply_holds_nothing_while_user_code_runs():
    f = Field("x", Spec())

    def transform(path, field, value):
        field.set_description("from transform")
        return value

    f.set_validator(lambda v: f.set_alias("from_validator"))
    f.apply(1, transform_fn=transform)
    assert f.description == "from transform" and f.alias == "from_validator"
    f.set_validator(None)


@pytest.mark.parametrize("kwargs, message", [
    ({"compact": 1}, "argument 'compact': 'int' object is not an instance of 'bool'"),
    ({"verbose": None}, "argument 'verbose': 'None' is not an instance of 'bool'"),
    ({"root_indent": "0"}, "argument 'root_indent': 'str' object cannot be interpreted as an integer"),
])
def test_format_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as e:
        Field("x", Spec()).format(**kwargs)
    assert str(e.value) == message


def test_json_flags_and_order():
    f = Field("x", Spec(), "d", {"m": 1}, int, enable_repr=True, enable_init=False, enable_validation=False,
              alias="w", assign="share")
    f.set_validator(len)
    j = f.to_json()
    assert list(j) == ["_type", "key_spec", "value_spec", "description", "metadata", "enable_repr",
                       "enable_init", "enable_validation", "alias", "assign"]
    assert j["enable_repr"] is True and j["enable_init"] is False and j["enable_validation"] is False
    assert j["alias"] == "w" and j["assign"] == "share"
    assert Field("x", Spec(), enable_init=False).to_json().keys() == {"_type", "key_spec", "value_spec", "enable_init"}


def test_json_round_trip_keeps_flags_and_assign():
    f = Field("x", Spec(3), "d", {"m": 1}, int, enable_hash=False, enable_clone=True, enable_init=False,
              alias="w", assign="share")
    f.set_validator(len)
    back = Field.from_json(f.to_json())
    assert type(back) is Field
    assert back.assign == "share" and back.alias == "w" and back.description == "d"
    assert back.metadata == {"m": 1} and back.origin is None and back.validator is None
    for name in FLAGS + ["enable_init"]:
        assert getattr(back, "_" + name) == getattr(f, "_" + name)
    assert back.key == "x" and back.value == Spec(3)


@pytest.mark.parametrize("json_value, exc, message", [
    ({"value_spec": 1}, ValueError, "Field json missing 'key_spec'."),
    ({}, ValueError, "Field json missing 'key_spec'."),
    ({"key_spec": "x"}, ValueError, "Field json missing 'value_spec'."),
    ({"key_spec": "x", "value_spec": 1, "enable_hash": None}, TypeError, "'None' is not an instance of 'bool'"),
    ({"key_spec": "x", "value_spec": 1, "enable_init": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    ({"key_spec": "x", "value_spec": 1, "assign": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ({"key_spec": "x", "value_spec": 1, "alias": ""}, TypeError,
     "`alias` must be a non-empty string. Encountered: ''."),
    ({"key_spec": "x", "value_spec": 1, "metadata": [1]}, ValueError, "metadata must be a dict."),
    ({"key_spec": 1, "value_spec": 1}, AssertionError, "1"),
    ([], TypeError, "'list' object is not an instance of 'dict'"),
])
def test_from_json_errors(json_value, exc, message):
    with pytest.raises(exc) as e:
        Field.from_json(json_value)
    assert str(e.value) == message


def test_from_json_reads():
    f = Field.from_json({"key_spec": "x", "value_spec": 1, "assign": None, "_type": "ignored", "other": 1})
    assert f.assign is None and f.key == "x" and f.value == 1
    assert f._enable_hash is None and f.enable_init is True
    g = Field.from_json({"key_spec": {"_type": "vorn.typing.ListKey", "min_value": 1}, "value_spec": 2,
                         "enable_hash": True, "enable_init": False})
    assert g.key == ListKey(1) and g._enable_hash is True and g.enable_init is False


# --- apply -------------------------------------------------------------------

def test_apply_without_transform_or_validator_returns_the_spec_result():
    s = Spec()
    assert Field("x", s).apply(5) == ("applied", 5)
    assert s.calls == [("apply", 5, {"allow_partial": False, "child_transform": None, "root_path": None,
                                     "inplace": True})]


def test_apply_order_value_spec_transform_validator():
    events = []
    s = Spec()
    f = Field("x", s)
    f.set_validator(lambda v: events.append(("validator", v)) or "ignored")

    def transform(path, field, value):
        events.append(("transform", path, field, value))
        return ("transformed", value)

    root = KeyPath.parse("a.b")
    out = f.apply(5, allow_partial=True, transform_fn=transform, root_path=root, inplace=False)
    assert out == ("transformed", ("applied", 5))
    assert s.calls == [("apply", 5, {"allow_partial": True, "child_transform": transform, "root_path": root,
                                     "inplace": False})]
    assert events == [("transform", root, f, ("applied", 5)), ("validator", ("transformed", ("applied", 5)))]
    events.clear()  # fields are not collected by the cyclic GC


@pytest.mark.parametrize("root_path", [None, KeyPath()])
def test_transform_path_is_a_new_empty_key_path(root_path):
    seen = []
    Field("x", Spec()).apply(1, transform_fn=lambda p, f, v: seen.append(p) or v, root_path=root_path)
    assert type(seen[0]) is KeyPath and str(seen[0]) == "" and seen[0] is not root_path


@pytest.mark.parametrize("root_path, text", [(None, "bad (path=)"), ("a.b", "bad (path=a.b)")])
def test_validator_error_carries_the_path(root_path, text):
    class Custom(ValueError):
        pass

    def validator(v):
        raise Custom("bad")

    f = Field("x", Spec())
    f.set_validator(validator)
    path = KeyPath.parse(root_path) if root_path else None
    with pytest.raises(Custom) as e:
        f.apply(1, root_path=path)
    assert str(e.value) == text


def test_validator_skipped_for_the_missing_value():
    class Missing(Spec):
        def apply(self, value, **kwargs):
            return MISSING

    calls = []
    f = Field("x", Missing())
    f.set_validator(calls.append)
    assert f.apply(1, allow_partial=False) is MISSING
    assert calls == []


def test_apply_with_a_native_value_spec():
    f = Field("x", Int(min_value=0))
    assert f.apply(3) == 3
    with pytest.raises(ValueError) as e:
        f.apply(-1, root_path=KeyPath.parse("a"))
    assert str(e.value) == "Value -1 is out of range (min=0, max=None). (path=a)"


def test_materialize_strict_on_a_native_spec_leaves_the_shared_spec():
    s = Int()
    f = Field("x", s)
    f._materialize_strict()
    assert f.value is not s and type(f.value) is Int
    assert s._strict is None and f.value._strict is True
    assert repr(f) == "Field(key=x, value=Int(strict=True))"


def test_native_spec_properties_through_the_field():
    f = Field("x", Int(default=1).freeze(2))
    assert f.frozen is True and f.default_value == 2
    assert Field("x", Int()).frozen is False


@pytest.mark.parametrize("kwargs, message", [
    ({"allow_partial": 1}, "argument 'allow_partial': 'int' object is not an instance of 'bool'"),
    ({"inplace": None}, "argument 'inplace': 'None' is not an instance of 'bool'"),
])
def test_apply_bool_arguments(kwargs, message):
    with pytest.raises(TypeError) as e:
        Field("x", Spec()).apply(1, **kwargs)
    assert str(e.value) == message


def test_apply_errors_propagate_unchanged():
    class Failing(Spec):
        def apply(self, value, **kwargs):
            raise KeyError("spec")

    with pytest.raises(KeyError) as e:
        Field("x", Failing()).apply(1)
    assert e.value.args == ("spec",)

    def transform(p, f, v):
        raise LookupError("transform")

    with pytest.raises(LookupError) as e:
        Field("x", Spec()).apply(1, transform_fn=transform)
    assert str(e.value) == "transform"


# --- extend ------------------------------------------------------------------

def test_extend_leaves_a_shared_value_spec_unchanged():
    shared = Spec(1)
    a = Field("x", shared)
    b = Field("x", shared)
    assert a.extend(Field("x", Spec(10))) is a
    assert shared.n == 1 and b.value.n == 1
    assert a.value.n == 11 and a.value is not shared
    # A second extension narrows the spec the field now owns.
    owned = a.value
    a.extend(Field("x", Spec(100)))
    assert a.value is owned and owned.n == 111


def test_extend_after_own_value_spec_narrows_in_place():
    f = Field("x", Spec(1))
    f._own_value_spec()
    owned = f.value
    f.extend(Field("x", Spec(2)))
    assert f.value is owned and owned.n == 3


@pytest.mark.parametrize("make", [
    lambda f: copy.deepcopy(f),
    lambda f: setattr(f, "_value", f.value) or f,
])
def test_extend_copies_a_spec_it_may_share(make):
    f = Field("x", Spec(1))
    f._own_value_spec()
    g = make(f)
    spec = g.value
    g.extend(Field("x", Spec(2)))
    assert spec.n == 1 and g.value.n == 3


def test_extend_after_a_shallow_copy_keeps_both_apart():
    a = Field("x", Spec(1))
    a._own_value_spec()
    c = copy.copy(a)
    a.extend(Field("x", Spec(5)))
    assert c.value.n == 1 and a.value.n == 6


@pytest.mark.parametrize("child, base, expected", [
    (None, False, False), (None, True, None), (None, None, None), (True, False, True), (False, True, False),
])
def test_extend_tri_state_flags(child, base, expected):
    f = Field("x", Spec(), enable_hash=child, enable_repr=child)
    f.extend(Field("x", Spec(), enable_hash=base, enable_repr=base))
    assert f._enable_hash is expected and f._enable_repr is expected


@pytest.mark.parametrize("child, base, expected", [
    (True, False, False), (True, True, True), (False, True, False),
])
def test_extend_enable_init(child, base, expected):
    f = Field("x", Spec(), enable_init=child)
    f.extend(Field("x", Spec(), enable_init=base))
    assert f.enable_init is expected


def test_extend_metadata_description_validator_alias():
    own = {"a": 1}
    f = Field("x", Spec(), "", own)
    base = Field("x", Spec(), "base doc", {"a": 0, "b": 2}, alias="w")
    base.set_validator(len)
    f.extend(base)
    assert f.metadata == {"a": 1, "b": 2} and f.metadata is not own and own == {"a": 1}
    assert f.description == "base doc" and f.validator is len and f.alias == "w"

    keep = {"k": 1}
    g = Field("x", Spec(), "mine", keep, alias="mine")
    g.set_validator(abs)
    g.extend(base)
    assert g.description == "mine" and g.validator is abs and g.alias == "mine"
    h = Field("x", Spec(), metadata=keep)
    h.extend(Field("x", Spec()))
    assert h.metadata is keep
    d = Field("x", Spec())
    d.extend(Field("x", Spec(), None))
    assert d.description is None


def test_extend_leaves_origin_and_assign():
    f = Field("x", Spec(), origin=int, assign="a")
    f.extend(Field("x", Spec(), origin=str, assign="b"))
    assert f.origin is int and f.assign == "a"


def test_extend_errors():
    f = Field("x", Spec())
    with pytest.raises(TypeError) as e:
        f.extend(1)
    assert str(e.value) == "'int' object is not an instance of 'Field'"
    with pytest.raises(TypeError) as e:
        f.extend(None)
    assert str(e.value) == "'None' is not an instance of 'Field'"
    with pytest.raises(KeyError) as e:
        f.extend(Field("y", Spec(5)))
    assert e.value.args == ("x cannot extend y for keys are different.",)
    assert f.value.n == 0


def test_extend_fills_list_key():
    f = Field(ListKey(), Spec())
    f.extend(Field(ListKey(0, 4), Spec()))
    assert f.key.max_value == 4


# --- equality ------------------------------------------------------------------

def _field(**kwargs):
    args = dict(key_spec="x", value_spec=Spec(1), description="d", metadata={"m": 1})
    args.update(kwargs)
    return Field(**args)


@pytest.mark.parametrize("other, equal", [
    (_field(), True),
    (_field(origin=int), True),
    (_field(assign="share"), True),
    (_field(key_spec="y"), False),
    (_field(value_spec=Spec(2)), False),
    (_field(description="e"), False),
    (_field(metadata={"m": 2}), False),
    (_field(enable_repr=True), False),
    (_field(enable_init=False), False),
    (_field(enable_validation=False), False),
    (_field(alias="w"), False),
    (1, False),
    (None, False),
    ("x", False),
])
def test_equality_table(other, equal):
    f = _field()
    assert (f == other) is equal
    assert (f != other) is (not equal)


def test_equality_of_validators_and_identity():
    a, b = _field(), _field()
    a.set_validator(len)
    assert a != b
    b.set_validator(len)
    assert a == b
    assert a == a
    with pytest.raises(TypeError):
        a < b


def test_equality_holds_both_fields():
    f = _field()

    class Meddling:
        def __eq__(self, other):
            f.set_description("changed")
            return True

    g = _field(metadata={"m": Meddling()})
    with pytest.raises(RuntimeError) as e:
        g == f
    assert str(e.value) == "Already borrowed"
    assert f.description == "d"


def test_rendering_holds_the_field():
    f = Field("x", Spec())

    class Writer(Spec):
        def __repr__(self):
            f._enable_repr = True
            return "W"

    f._value = Writer()
    with pytest.raises(RuntimeError) as e:
        repr(f)
    f._value = None  # the spec's class refers back to the field
    assert str(e.value) == "Already borrowed"


# --- native probes -------------------------------------------------------------

@pytest.fixture(scope="module")
def probe():
    import _vorn_probe as p
    p._install_typing_bridge(**typing_bridge.HANDLES)
    return p


def _self_list():
    x = [1]
    x.append(x)
    return x


def _deep(n, leaf):
    v = leaf
    for _ in range(n):
        v = [v]
    return v


@pytest.mark.parametrize("value, carries", [
    (MISSING, True),
    ([1, MISSING], True),
    ({"x": (MISSING,)}, True),
    ({MISSING: 1}, False),
    ({1, 2}, False),
    (frozenset([MISSING]), False),
    ([1, (2, {"a": [3]})], False),
    (_self_list(), False),
    (_deep(50, MISSING), True),
    (None, False),
])
def test_default_carries_missing(probe, value, carries):
    assert probe.default_carries_missing(value) is carries


def test_default_carries_missing_deep_nesting_is_a_recursion_error(probe):
    with pytest.raises(RecursionError):
        probe.default_carries_missing(_deep(100_000, 1))


def test_field_has_validator(probe):
    f = Field("x", Spec())
    assert probe.field_has_validator(f) is False
    f.set_validator(len)
    assert probe.field_has_validator(f) is True
    with pytest.raises(AttributeError):
        probe.field_has_validator(1)


# --- bridges -----------------------------------------------------------------------

def test_without_bridges(subpython):
    out = subpython(
        """
        from vorn_core._native import Field, ConstStrKey
        for call in (lambda: Field(ConstStrKey("x"), 1),
                     lambda: Field.from_json({"key_spec": 1, "value_spec": 2}),
                     lambda: Field.from_annotation("x", int)):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
        """
    )
    assert out.splitlines() == [
        "NativeInternalError typing bridge not installed",
        "NativeInternalError typing bridge not installed",
        "NativeInternalError field_from_annotation not installed",
    ]


def test_from_annotation_through_the_stand_in_host():
    f = Field.from_annotation("x", int, "doc", {"a": 1})
    assert type(f) is Field and type(f.value) is Int
    assert f.key == "x" and f.description == "doc" and f.metadata == {"a": 1}


def test_from_annotation_delegates(subpython):
    out = subpython(
        """
        from vorn_core import _native
        _native._install_field_from_annotation(lambda *a: ("made", a))
        print(_native.Field.from_annotation("k", int))
        print(_native.Field.from_annotation("k", int, "d", {"m": 1}, auto_typing=False, parent_module="m"))
        print(_native.Field.from_annotation("k", int, None, None, True, None))
        try:
            _native.Field.from_annotation("k", int, auto_typing=1)
        except TypeError as e:
            print(e)
        """
    )
    assert out.splitlines() == [
        "('made', ('k', <class 'int'>, None, None, True, None))",
        "('made', ('k', <class 'int'>, 'd', {'m': 1}, False, 'm'))",
        "('made', ('k', <class 'int'>, None, None, True, None))",
        "argument 'auto_typing': 'int' object is not an instance of 'bool'",
    ]


# --- reliability -----------------------------------------------------------------

def _field_ops():
    spec = Int(min_value=0)
    base = Field("x", Spec(1), "doc", {"b": 1}, enable_hash=False)
    return [
        lambda: Field("x", spec, "d", {"m": 1}, enable_init=False, assign="share", alias="w"),
        lambda: (repr(Field("x", spec)), str(Field("x", spec, metadata={"a": [1, 2]}))),
        lambda: Field.from_json(Field("x", Spec(), "d", {"m": 1}, assign="a").to_json()),
        lambda: (copy.copy(base), copy.deepcopy(base), base == copy.copy(base)),
        lambda: Field("x", Spec(), metadata={"a": 0}).extend(base),
        lambda: Field("x", spec).apply(3, transform_fn=lambda p, f, v: v, root_path=KeyPath.parse("a")),
        lambda: pytest.raises(ValueError, Field("x", spec).apply, -1),
        lambda: pytest.raises(TypeError, Field, "x", spec, alias=""),
    ]


@pytest.mark.no_refleak
@pytest.mark.parametrize("index", range(8))
def test_field_operations_do_not_grow(index):
    import gc_stress
    gc_stress.assert_no_growth(_field_ops()[index])


def test_field_state_dies_with_the_field():
    import gc_stress

    def build():
        canary = gc_stress.Canary("metadata")
        f = Field("x", Spec(), gc_stress.Canary("description"), {"c": canary}, gc_stress.Canary("origin"),
                  alias="w")
        f.set_validator(lambda v, c=gc_stress.Canary("validator"): None)
        g = copy.deepcopy(f)
        h = Field("x", Spec()).extend(f)
        return [g == f, h.metadata["c"] is canary, repr(g)]

    gc_stress.churn(build)


@pytest.mark.parametrize("call, message", [
    (lambda: Field("x"), "Field.__new__() missing 1 required positional argument: 'value_spec'"),
    (lambda: Field("x", Spec(), None, None, None, True),
     "Field.__new__() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: Field("x", Spec(), colour=1), "Field.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: Field("x", Spec()).apply(), "Field.apply() missing 1 required positional argument: 'value'"),
    (lambda: Field("x", Spec()).extend(), "Field.extend() missing 1 required positional argument: 'base_field'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_raw_metadata_of_any_type_is_read_safely():
    f = Field("x", Spec())
    f._metadata = [1, 2]
    assert repr(f) == "Field(key=x, value=Spec(0), metadata=[1, 2])"
    assert f.to_json()["metadata"] == [1, 2]
    base = Field("x", Spec(), metadata={"a": 1})
    with pytest.raises(TypeError):
        f.extend(base)  # dict.update with a list of non-pairs
    g = Field("x", Spec())
    g._metadata = 7
    with pytest.raises(TypeError):
        g.extend(base)
    base._metadata = (1,)
    with pytest.raises(AttributeError):
        Field("x", Spec()).extend(base)  # a tuple has no update
    assert Field("x", Spec()) != g
