"""Key specs: ConstStrKey, StrKey, ListKey and TupleKey."""
import copy
import re

import pytest

from vorn_core._native import ConstStrKey, ListKey, StrKey, TupleKey

KEY_CLASSES = [ConstStrKey, StrKey, ListKey, TupleKey]


# --- ConstStrKey against str -------------------------------------------------

@pytest.mark.parametrize("text", ["x", "", "long_key_name", "\u00e9t\u00e9", "\U0001f600", "a b"])
def test_const_str_key_hashes_and_compares_like_its_text(text):
    k = ConstStrKey(text)
    assert hash(k) == hash(text)
    assert k == text and text == k
    assert not (k != text) and not (text != k)
    assert k == ConstStrKey(text)
    # Both directions of dict probing reach the same slot.
    assert {text: 1}[k] == 1
    assert {k: 2}[text] == 2
    assert k in {text} and text in {k}


class StrSub(str):
    pass


@pytest.mark.parametrize("a, b, equal", [
    ("x", "y", False),
    ("x", "x ", False),
    ("x", StrSub("x"), True),
    ("x", 1, False),
    ("x", None, False),
    ("x", b"x", False),
    ("", "", True),
])
def test_const_str_key_equality_table(a, b, equal):
    k = ConstStrKey(a)
    assert (k == b) is equal
    assert (k != b) is (not equal)


def test_const_str_key_other_key_specs_are_unequal():
    k = ConstStrKey("x")
    assert k != StrKey() and k != ListKey() and k != TupleKey()


def test_const_str_key_ordering_raises():
    with pytest.raises(TypeError):
        ConstStrKey("x") < "y"
    with pytest.raises(TypeError):
        ConstStrKey("x") >= ConstStrKey("y")


def test_const_str_key_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        ConstStrKey("\ud800")
    # A str without a UTF-8 form is no constant key: unequal, not an error.
    assert (ConstStrKey("x") == "\ud800") is False and (ConstStrKey("x") != "\ud800") is True


def test_const_str_key_text_of_a_subclass_is_a_plain_str():
    k = ConstStrKey(StrSub("ab"))
    assert type(k.text) is str and k.text == "ab"


@pytest.mark.parametrize("text", ["a.b", ".", "a."])
def test_const_str_key_refuses_a_dot(text):
    with pytest.raises(KeyError) as e:
        ConstStrKey(text)
    assert e.value.args == (f"'.' cannot be used in key. Encountered: {text!r}.",)


@pytest.mark.parametrize("bad, message", [
    (1, "argument 'text': 'int' object is not an instance of 'str'"),
    (None, "argument 'text': 'None' is not an instance of 'str'"),
    (b"x", "argument 'text': 'bytes' object is not an instance of 'str'"),
])
def test_const_str_key_text_must_be_a_str(bad, message):
    with pytest.raises(TypeError) as e:
        ConstStrKey(bad)
    assert str(e.value) == message


def test_const_str_key_surface():
    k = ConstStrKey(text="x")
    assert k.is_const is True and k.const_text == "x" and k.text == "x"
    assert str(k) == repr(k) == k.format() == "x"
    assert k.format(compact=False, markdown=True) == "x"
    assert k.format(1, 2, x=3) == "x"
    assert k.match("x") and k.match(ConstStrKey("x")) and k.match(StrSub("x"))
    assert not k.match("y") and not k.match(1)


def test_const_str_key_match_asks_a_str_subclass_first():
    class Odd(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    assert ConstStrKey("x").match(Odd("y"))


# --- StrKey --------------------------------------------------------------------

@pytest.mark.parametrize("regex, key, matched", [
    (None, "", True),
    (None, "anything", True),
    (None, StrSub("s"), True),
    (None, b"x", False),
    (None, 1, False),
    (None, ConstStrKey("x"), False),
    ("a+", "aab", True),
    ("a+", "baa", False),
    ("a+", "a.b", True),
    ("b$", "ab", False),
    ("", "x", True),
    (re.compile("x", re.I), "X1", True),
])
def test_str_key_match_table(regex, key, matched):
    assert StrKey(regex).match(key) is matched


@pytest.mark.parametrize("regex", [None, "", 0, False, [], ()])
def test_str_key_falsy_regex_means_no_pattern(regex):
    k = StrKey(regex=regex)
    assert k.regex is None
    assert k == StrKey()
    assert str(k) == "StrKey()"
    assert hash(k) == hash(".*")
    assert k.to_json() == {"_type": "vorn.typing.StrKey"}


def test_str_key_pattern_and_hash():
    k = StrKey("a+")
    assert k.regex is re.compile("a+") or k.regex.pattern == "a+"
    assert str(k) == repr(k) == k.format(compact=True) == "StrKey(regex='a+')"
    assert hash(k) == hash("a+")
    assert k.to_json() == {"_type": "vorn.typing.StrKey", "regex": "a+"}
    assert k.is_const is False and k.const_text is None


@pytest.mark.parametrize("a, b, equal", [
    (StrKey(), StrKey(), True),
    (StrKey("a"), StrKey("a"), True),
    (StrKey("a"), StrKey("b"), False),
    (StrKey("a"), StrKey(), False),
    (StrKey(), StrKey("a"), False),
    (StrKey(), ".*", False),
    (StrKey("a"), "a", False),
    (StrKey(), ConstStrKey("x"), False),
])
def test_str_key_equality_table(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_str_key_regex_errors_propagate():
    with pytest.raises(re.error):
        StrKey("(")
    with pytest.raises(TypeError):
        StrKey(1)

    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        StrKey(Falsy())


def test_str_key_bytes_pattern():
    k = StrKey(regex=b"a")
    for op in (str, repr, hash, lambda k: k.format(), lambda k: k.to_json(), lambda k: k.match("a")):
        with pytest.raises(TypeError):
            op(k)
    assert k.match(1) is False


def test_str_key_copies_share_the_pattern():
    k = StrKey(regex="a")
    for c in (copy.copy(k), copy.deepcopy(k), k.__deepcopy__(None)):
        assert type(c) is StrKey and c is not k
        assert c.regex is k.regex


# --- ListKey -------------------------------------------------------------------

class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize("key_spec, key, matched", [
    (ListKey(), 0, True),
    (ListKey(), -1, False),
    (ListKey(), 10**15, True),
    (ListKey(), 2.0, False),
    (ListKey(), "1", False),
    (ListKey(), Index(1), False),
    (ListKey(1, 3), True, True),
    (ListKey(1, 3), False, False),
    (ListKey(1, 3), 2, True),
    (ListKey(1, 3), 3, False),
    (ListKey(-2), -2, True),
    (ListKey(-2), -3, False),
    (ListKey(5, 2), 3, False),
    (ListKey(max_value=-1), 10**9, True),
])
def test_list_key_match_table(key_spec, key, matched):
    assert key_spec.match(key) is matched


def test_list_key_match_overflow():
    with pytest.raises(OverflowError):
        ListKey().match(2**70)


@pytest.mark.parametrize("args, kwargs, min_value, max_value", [
    ((), {}, 0, None),
    ((1, 3), {}, 1, 3),
    ((), {"max_value": -1}, 0, None),
    ((), {"max_value": None}, 0, None),
    ((), {"max_value": 0}, 0, 0),
    ((True, Index(4)), {}, 1, 4),
    ((-5,), {}, -5, None),
    ((5, 2), {}, 5, 2),
    ((2**63 - 1,), {}, 2**63 - 1, None),
])
def test_list_key_construction(args, kwargs, min_value, max_value):
    k = ListKey(*args, **kwargs)
    assert (k.min_value, k.max_value) == (min_value, max_value)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"min_value": None}, TypeError,
     "argument 'min_value': 'NoneType' object cannot be interpreted as an integer"),
    ({"min_value": 1.5}, TypeError, "argument 'min_value': 'float' object cannot be interpreted as an integer"),
    ({"max_value": "2"}, TypeError, "argument 'max_value': 'str' object cannot be interpreted as an integer"),
    ({"min_value": 2**63}, OverflowError, None),
    ({"max_value": -(2**63) - 1}, OverflowError, None),
])
def test_list_key_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        ListKey(**kwargs)
    if message:
        assert str(e.value) == message


def test_list_key_text_and_json():
    assert str(ListKey()) == repr(ListKey()) == "ListKey(min_value=0, max_value=None)"
    assert ListKey(-1, 7).format(verbose=False) == "ListKey(min_value=-1, max_value=7)"
    assert ListKey().to_json() == {"_type": "vorn.typing.ListKey", "min_value": 0}
    assert ListKey(2, 5).to_json() == {"_type": "vorn.typing.ListKey", "min_value": 2, "max_value": 5}
    assert list(ListKey(2, 5).to_json()) == ["_type", "min_value", "max_value"]


@pytest.mark.parametrize("a, b, equal", [
    (ListKey(), ListKey(), True),
    (ListKey(1, 2), ListKey(1, 2), True),
    (ListKey(1, 2), ListKey(1), False),
    (ListKey(1), ListKey(1, 2), False),
    (ListKey(0), ListKey(1), False),
    (ListKey(), TupleKey(), False),
    (ListKey(), 0, False),
])
def test_list_key_equality_table(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


# --- TupleKey ------------------------------------------------------------------

@pytest.mark.parametrize("key_spec, key, matched", [
    (TupleKey(), 7, True),
    (TupleKey(), -7, True),
    (TupleKey(), 2**70, True),
    (TupleKey(), "7", False),
    (TupleKey(), 7.0, False),
    (TupleKey(1), True, True),
    (TupleKey(1), 1, True),
    (TupleKey(1), 2, False),
    (TupleKey(-1), -1, True),
    (TupleKey(-1), 1, False),
])
def test_tuple_key_match_table(key_spec, key, matched):
    assert key_spec.match(key) is matched


def test_tuple_key_match_overflow_with_an_index():
    with pytest.raises(OverflowError):
        TupleKey(0).match(2**70)


def test_tuple_key_construction_text_and_json():
    assert TupleKey().index is None and TupleKey(None).index is None
    assert TupleKey(index=Index(3)).index == 3
    assert str(TupleKey()) == repr(TupleKey()) == "TupleKey(index=None)"
    assert str(TupleKey(-2)) == "TupleKey(index=-2)"
    assert TupleKey().to_json() == {"_type": "vorn.typing.TupleKey"}
    assert TupleKey(4).to_json() == {"_type": "vorn.typing.TupleKey", "index": 4}
    with pytest.raises(TypeError) as e:
        TupleKey("1")
    assert str(e.value) == "argument 'index': 'str' object cannot be interpreted as an integer"
    with pytest.raises(OverflowError):
        TupleKey(2**64)


@pytest.mark.parametrize("a, b, equal", [
    (TupleKey(), TupleKey(), True),
    (TupleKey(1), TupleKey(1), True),
    (TupleKey(1), TupleKey(), False),
    (TupleKey(), TupleKey(0), False),
    (TupleKey(0), ListKey(), False),
    (TupleKey(0), 0, False),
])
def test_tuple_key_equality_table(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


# --- shared surface ----------------------------------------------------------

@pytest.mark.parametrize("cls", [ListKey, TupleKey])
def test_list_and_tuple_keys_are_unhashable(cls):
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(cls())


@pytest.mark.parametrize("cls", KEY_CLASSES)
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, key, str_key", [
    (ConstStrKey, "vorn.typing.ConstStrKey", True),
    (StrKey, "vorn.typing.StrKey", False),
    (ListKey, "vorn.typing.ListKey", False),
    (TupleKey, "vorn.typing.TupleKey", False),
])
def test_class_attributes(cls, key, str_key):
    assert cls.__serialization_key__ == key
    assert cls.__vorn_formattable__ is True
    assert hasattr(cls, "__vorn_str_key__") is str_key
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("cls, signature", [
    (ConstStrKey, "(text)"),
    (StrKey, "(regex=None)"),
    (ListKey, "(min_value=0, max_value=None)"),
    (TupleKey, "(index=None)"),
])
def test_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.match.__text_signature__ == "($self, key)"
    assert cls.extend.__text_signature__ == "($self, base)"
    assert cls.format.__text_signature__ == "($self, *_args, **_kwargs)"
    assert cls.to_json.__text_signature__ == "($self, **_kwargs)"
    assert cls.from_json.__text_signature__ == "($cls, json_value, **_kwargs)"
    assert cls.__copy__.__text_signature__ == "($self)"
    assert cls.__deepcopy__.__text_signature__ == "($self, _memo)"


@pytest.mark.parametrize("key_spec", [
    ConstStrKey("x"), ConstStrKey(""), StrKey(), StrKey("a+"), ListKey(), ListKey(3), ListKey(1, 4),
    ListKey(-3, 0), TupleKey(), TupleKey(0), TupleKey(-9),
])
def test_json_round_trip_and_copies(key_spec):
    cls = type(key_spec)
    j = key_spec.to_json(extra=1)
    assert next(iter(j)) == "_type"
    back = cls.from_json(j, ignored=True)
    assert type(back) is cls and back == key_spec and back is not key_spec
    for c in (copy.copy(key_spec), copy.deepcopy(key_spec), key_spec.__deepcopy__({})):
        assert type(c) is cls and c == key_spec and c is not key_spec
    assert str(back) == str(key_spec)


class DictSub(dict):
    def __getitem__(self, key):
        raise AssertionError("the subclass's __getitem__ is never used")


@pytest.mark.parametrize("cls, json_value, expected", [
    (ConstStrKey, {"text": "a", "_type": "other"}, ConstStrKey("a")),
    (ConstStrKey, DictSub(text="b"), ConstStrKey("b")),
    (StrKey, {}, StrKey()),
    (StrKey, {"regex": None}, StrKey()),
    (StrKey, {"regex": ""}, StrKey()),
    (StrKey, {"regex": "x"}, StrKey("x")),
    (ListKey, {}, ListKey()),
    (ListKey, {"max_value": -1}, None),
    (ListKey, {"min_value": True, "max_value": 4}, ListKey(1, 4)),
    (TupleKey, {}, TupleKey()),
    (TupleKey, DictSub(index=2), TupleKey(2)),
])
def test_from_json_reads(cls, json_value, expected):
    k = cls.from_json(json_value)
    if expected is None:
        # Unlike the constructor, a negative max_value read from JSON stays.
        assert k.max_value == -1 and k.min_value == 0
    else:
        assert k == expected


@pytest.mark.parametrize("cls, json_value, exc, args", [
    (ConstStrKey, {}, KeyError, ("'text'",)),
    (ConstStrKey, {"text": "a.b"}, KeyError, ("'.' cannot be used in key. Encountered: 'a.b'.",)),
    (ConstStrKey, {"text": 1}, TypeError, ("'int' object is not an instance of 'str'",)),
    (ConstStrKey, [], TypeError, ("'list' object is not an instance of 'dict'",)),
    (StrKey, None, TypeError, ("'None' is not an instance of 'dict'",)),
    (StrKey, {"regex": "("}, re.error, None),
    (ListKey, {"min_value": None}, TypeError, None),
    (ListKey, {"max_value": 1.0}, TypeError, None),
    (ListKey, {"max_value": 2**64}, OverflowError, None),
    (TupleKey, {"index": None}, TypeError, None),
    (TupleKey, "x", TypeError, ("'str' object is not an instance of 'dict'",)),
])
def test_from_json_errors(cls, json_value, exc, args):
    with pytest.raises(exc) as e:
        cls.from_json(json_value)
    if args is not None:
        assert e.value.args == args


def test_list_key_from_json_reads_min_before_max():
    with pytest.raises(TypeError) as e:
        ListKey.from_json({"max_value": "b", "min_value": "a"})
    assert "str" in str(e.value)
    with pytest.raises(OverflowError):
        ListKey.from_json({"max_value": "b", "min_value": 2**64})


# --- extension ---------------------------------------------------------------

def test_string_keys_extend_equal_bases():
    k = ConstStrKey("x")
    assert k.extend(ConstStrKey("x")) is k
    assert k.extend("x") is k
    s = StrKey("a")
    assert s.extend(StrKey("a")) is s
    assert StrKey().extend(StrKey()) is not None


@pytest.mark.parametrize("key_spec, base, message", [
    (ConstStrKey("x"), ConstStrKey("y"), "x cannot extend y for keys are different."),
    (ConstStrKey("x"), StrKey(), "x cannot extend StrKey() for keys are different."),
    (ConstStrKey("x"), 1, "x cannot extend 1 for keys are different."),
    (StrKey(), StrKey("a"), "StrKey() cannot extend StrKey(regex='a') for keys are different."),
    (StrKey("a"), ConstStrKey("a"), "StrKey(regex='a') cannot extend a for keys are different."),
    (TupleKey(2), TupleKey(3), "TupleKey(index=2) cannot extend TupleKey(index=3): unmatched index."),
])
def test_extend_key_errors(key_spec, base, message):
    with pytest.raises(KeyError) as e:
        key_spec.extend(base)
    assert e.value.args == (message,)


@pytest.mark.parametrize("key_spec, base, message", [
    (ListKey(0, 20), ListKey(0, 10),
     "ListKey(min_value=0, max_value=20) cannot extend ListKey(min_value=0, max_value=10): max_value is greater."),
    (ListKey(0), ListKey(1),
     "ListKey(min_value=0, max_value=None) cannot extend ListKey(min_value=1, max_value=None): "
     "min_value is smaller."),
    (ListKey(0), ListKey(1, 5),
     "ListKey(min_value=0, max_value=None) cannot extend ListKey(min_value=1, max_value=5): "
     "min_value is smaller."),
    (ListKey(), TupleKey(),
     "ListKey(min_value=0, max_value=None) cannot extend TupleKey(index=None): incompatible type."),
    (TupleKey(), ListKey(), "TupleKey(index=None) cannot extend ListKey(min_value=0, max_value=None): "
     "incompatible type."),
    (TupleKey(1), None, "TupleKey(index=1) cannot extend None: incompatible type."),
])
def test_extend_type_errors(key_spec, base, message):
    before = str(key_spec)
    with pytest.raises(TypeError) as e:
        key_spec.extend(base)
    assert str(e.value) == message
    assert str(key_spec) == before


@pytest.mark.parametrize("key_spec, base, after", [
    (ListKey(0), ListKey(0, 10), (0, 10)),
    (ListKey(2), ListKey(1, 10), (2, 10)),
    (ListKey(0, 5), ListKey(0, 10), (0, 5)),
    (ListKey(0, 10), ListKey(0, 10), (0, 10)),
    (ListKey(0, 5), ListKey(), (0, 5)),
])
def test_list_key_extend(key_spec, base, after):
    assert key_spec.extend(base) is key_spec
    assert (key_spec.min_value, key_spec.max_value) == after
    assert key_spec.to_json().get("max_value") == after[1]


@pytest.mark.parametrize("key_spec, base, index", [
    (TupleKey(), TupleKey(3), 3),
    (TupleKey(), TupleKey(), None),
    (TupleKey(2), TupleKey(), 2),
    (TupleKey(2), TupleKey(2), 2),
])
def test_tuple_key_extend(key_spec, base, index):
    assert key_spec.extend(base) is key_spec
    assert key_spec.index == index
    assert str(key_spec) == f"TupleKey(index={index})"


def test_extend_error_of_str_propagates():
    class Bad:
        def __str__(self):
            raise ZeroDivisionError

        def __eq__(self, other):
            return False

    with pytest.raises(ZeroDivisionError):
        ConstStrKey("x").extend(Bad())
    with pytest.raises(ZeroDivisionError):
        ListKey().extend(Bad())


def test_formatter_renders_key_specs():
    from vorn_core._native import format as fmt
    assert fmt(ConstStrKey("x")) == "x"
    assert fmt([ListKey(1), StrKey("k")], compact=True) == "[ListKey(min_value=1, max_value=None), StrKey(regex='k')]"


# --- reliability -----------------------------------------------------------------

def _key_spec_ops():
    return [
        lambda: (hash(ConstStrKey("x")), ConstStrKey("x") == "x", {"x": 1}[ConstStrKey("x")]),
        lambda: (str(StrKey("a+")), StrKey("a+").match("aa"), hash(StrKey()), StrKey.from_json({"regex": "b"})),
        lambda: (ListKey(0).extend(ListKey(0, 3)), ListKey(1, 2).to_json(), copy.deepcopy(ListKey(3))),
        lambda: (TupleKey().extend(TupleKey(1)), TupleKey.from_json({"index": 2}), TupleKey(1) == TupleKey(1)),
        lambda: pytest.raises(KeyError, ConstStrKey("x").extend, ConstStrKey("y")),
        lambda: pytest.raises(TypeError, ListKey(0, 9).extend, ListKey(0, 1)),
        lambda: pytest.raises(KeyError, ConstStrKey, "a.b"),
    ]


@pytest.mark.no_refleak
@pytest.mark.parametrize("index", range(7))
def test_key_spec_operations_do_not_grow(index):
    import gc_stress
    gc_stress.assert_no_growth(_key_spec_ops()[index])



def test_tuple_arguments_are_passed_as_one_object():
    with pytest.raises(TypeError):
        StrKey(("a",))
    with pytest.raises(KeyError) as e:
        ConstStrKey("x").extend(("x",))
    assert e.value.args == ("x cannot extend ('x',) for keys are different.",)


def test_dot_message_shows_the_text_as_a_plain_str():
    class Loud(str):
        def __repr__(self):
            return "LOUD"

    with pytest.raises(KeyError) as e:
        ConstStrKey(Loud("a.b"))
    assert e.value.args == ("'.' cannot be used in key. Encountered: 'a.b'.",)


@pytest.mark.parametrize("call, message", [
    (lambda: ConstStrKey(), "ConstStrKey.__new__() missing 1 required positional argument: 'text'"),
    (lambda: StrKey(pattern="a"), "StrKey.__new__() got an unexpected keyword argument 'pattern'"),
    (lambda: ListKey(1, 2, 3), "ListKey.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: TupleKey(index=1, other=2), "TupleKey.__new__() got an unexpected keyword argument 'other'"),
    (lambda: ListKey().match(), "ListKey.match() missing 1 required positional argument: 'key'"),
    (lambda: TupleKey().to_json(1), "TupleKey.to_json() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
