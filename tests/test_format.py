import collections
import enum
import inspect

import pytest

from vorn_core import _native

fmt = _native.format


def internal_error_type():
    class_name = "NativeInternalError"
    for cls in BaseException.__subclasses__():
        if cls.__name__ == class_name:
            return cls
    raise AssertionError(class_name)


class Boom:
    """A flag whose truthiness raises: proves a flag is never evaluated."""

    def __bool__(self):
        raise ValueError("flag evaluated")


class Plain:
    def __init__(self, s="S", r="R"):
        self.s, self.r = s, r

    def __str__(self):
        return self.s

    def __repr__(self):
        return self.r


class Foo:
    def meth(self):
        pass

    @classmethod
    def cm(cls):
        pass


class SelfFormatting:
    __vorn_formattable__ = True

    def __init__(self, result="SELF"):
        self.result = result
        self.calls = []

    def format(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def hexid(obj):
    return format(id(obj), "x")


def test_text_signature():
    assert fmt.__text_signature__ == (
        "(value, compact=..., verbose=..., root_indent=..., list_wrap_threshold=..., "
        "strip_object_id=..., include_keys=None, exclude_keys=None, markdown=..., "
        "max_str_len=None, max_bytes_len=None, *, custom_format=None, memo=None, **kwargs)"
    )
    params = inspect.signature(fmt).parameters
    assert list(params)[:11] == [
        "value", "compact", "verbose", "root_indent", "list_wrap_threshold",
        "strip_object_id", "include_keys", "exclude_keys", "markdown", "max_str_len",
        "max_bytes_len",
    ]
    assert params["custom_format"].kind is inspect.Parameter.KEYWORD_ONLY


class Color(enum.IntEnum):
    RED = 1


class Sub(str):
    pass


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        (1, {}, "1"),
        (1.5, {}, "1.5"),
        (True, {}, "True"),
        (True, {"markdown": True}, "`True`"),
        (None, {}, "None"),
        (None, {"markdown": True}, "`None`"),
        (10**30, {}, str(10**30)),
        ("x", {}, "'x'"),
        ("x", {"markdown": True}, "`'x'`"),
        ("x", {"markdown": None}, "'x'"),
        ("x", {"markdown": 0}, "'x'"),
        ("abcdef", {"max_str_len": 3}, "'abc...'"),
        ("abc", {"max_str_len": 3}, "'abc'"),
        ("abc", {"max_str_len": 0}, "'...'"),
        ("", {"max_str_len": 0}, "''"),
        ("abc", {"max_str_len": -1}, "'ab...'"),
        ("abc", {"max_str_len": -10}, "'...'"),
        ("abc", {"max_str_len": None}, "'abc'"),
        ("abc", {"max_str_len": True}, "'a...'"),
        ("abc", {"max_str_len": Index(1)}, "'a...'"),
        ("abc", {"max_str_len": 10**30}, "'abc'"),
        ("abc", {"max_str_len": -(10**30)}, "'...'"),
        ("ab", {"max_str_len": 2.5}, "'ab'"),
        ("abc", {"max_bytes_len": 1}, "'abc'"),
        ("a'b", {"max_str_len": 2}, "\"a'...\""),
        (b"abcdef", {"max_bytes_len": 3}, "b'abc...'"),
        (b"abc", {"max_bytes_len": -1}, "b'ab...'"),
        (b"abc", {"max_bytes_len": 0}, "b'...'"),
        (b"abc", {"max_str_len": 1}, "b'abc'"),
        (b"abc", {}, "b'abc'"),
        # Subclasses are not scalars: they render through str(), or repr() when compact.
        (Sub("hi"), {}, "hi"),
        (Sub("hi"), {"compact": True}, "'hi'"),
        (Sub("hi"), {"max_str_len": 1}, "hi"),
        (Color.RED, {}, "1"),
        (Color.RED, {"compact": True}, "<Color.RED: 1>"),
        (Foo().meth, {}, "<bound method Foo.meth>"),
        (Foo.cm, {}, "<bound method Foo.cm>"),
        (Foo().meth, {"markdown": True}, "`<bound method Foo.meth>`"),
        (Plain(), {}, "S"),
        (Plain(), {"compact": True}, "R"),
        (Plain(), {"compact": 0}, "S"),
        (Plain(), {"markdown": True}, "`S`"),
        (Plain("a\nb"), {"markdown": True}, "```\na\nb\n```"),
        ("é日😀", {}, "'é日😀'"),
    ],
)
def test_leaf_and_plain_values(value, kwargs, expected):
    assert fmt(value, **kwargs) == expected


def test_length_limit_that_is_not_an_index():
    with pytest.raises(TypeError, match="slice indices must be integers"):
        fmt("abc", max_str_len=2.5)


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ([1, 2], {}, "[1, 2]"),
        ((1,), {}, "(1)"),
        ((), {}, "()"),
        ([], {}, "[]"),
        ([[1], ("a", None)], {}, "[[1], ('a', None)]"),
        (collections.namedtuple("P", "x y")(1, 2), {}, "(1, 2)"),
        ([1, 2], {"list_wrap_threshold": 5}, "[\n  1,\n  2\n]"),
        ([1, 2], {"list_wrap_threshold": 5, "root_indent": 1}, "[\n    1,\n    2\n  ]"),
        ((1, 2), {"list_wrap_threshold": 5}, "(\n  1,\n  2\n)"),
        ([1, 2], {"list_wrap_threshold": 6}, "[1, 2]"),
        ([1, 2], {"list_wrap_threshold": 5, "compact": True}, "[1, 2]"),
        ([1, 2], {"list_wrap_threshold": 5, "compact": 0}, "[\n  1,\n  2\n]"),
        ([], {"list_wrap_threshold": 1}, "[\n\n]"),
        ((), {"list_wrap_threshold": 1, "root_indent": 2}, "(\n\n    )"),
        ([], {"list_wrap_threshold": 2}, "[]"),
        ([1], {"list_wrap_threshold": -1}, "[\n  1\n]"),
        ([1], {"list_wrap_threshold": True}, "[\n  1\n]"),
        ([1], {"list_wrap_threshold": Index(3)}, "[1]"),
        ([1], {"list_wrap_threshold": 2.5}, "[\n  1\n]"),
        ([1], {"list_wrap_threshold": 3.0}, "[1]"),
        ([1], {"list_wrap_threshold": 10**30}, "[1]"),
        ([1], {"list_wrap_threshold": -(10**30)}, "[\n  1\n]"),
        ([1, 2], {"list_wrap_threshold": 0, "root_indent": -3}, "[\n1,\n2\n]"),
        # Indentation is only computed for the wrapped form.
        ([1], {"root_indent": 1.5}, "[1]"),
        (
            [[1, 2], [3]],
            {"list_wrap_threshold": 5},
            "[\n  [\n    1,\n    2\n  ],\n  [3]\n]",
        ),
        ([[1, 2], [3]], {"list_wrap_threshold": 5, "compact": True}, "[[1, 2], [3]]"),
        ([1, 2], {"markdown": True}, "`[1, 2]`"),
        ([1, 2], {"markdown": True, "list_wrap_threshold": 0}, "```\n[\n  1,\n  2\n]\n```"),
        (["é" * 76], {}, "['" + "é" * 76 + "']"),
        (["😀" * 77], {}, "[\n  '" + "😀" * 77 + "'\n]"),
    ],
)
def test_lists_and_tuples(value, kwargs, expected):
    assert fmt(value, **kwargs) == expected


@pytest.mark.parametrize("width, wraps", [(79, False), (80, False), (81, True)])
def test_wrap_boundary_at_default_threshold(width, wraps):
    item = "a" * (width - 4)  # brackets and quotes make up the rest
    one_line = f"['{item}']"
    assert len(one_line) == width
    assert fmt([item]) == (f"[\n  '{item}'\n]" if wraps else one_line)


def test_subclass_iteration_is_honoured():
    class Reversed(list):
        def __iter__(self):
            return reversed(list(super().__iter__()))

    assert fmt(Reversed([1, 2, 3])) == "[3, 2, 1]"


@pytest.mark.parametrize(
    "value, kwargs, exc, message",
    [
        ([1], {"list_wrap_threshold": None}, TypeError, "'<=' not supported"),
        ([1], {"list_wrap_threshold": "x"}, TypeError, "'<=' not supported"),
        ([], {"root_indent": None}, TypeError, "unsupported operand"),
        ({}, {"root_indent": None}, TypeError, "unsupported operand"),
        ([1], {"root_indent": 1.5, "list_wrap_threshold": 0}, TypeError, "can't multiply"),
        ([1], {"memo": []}, TypeError, "'list' object is not an instance of 'set'"),
        ([1], {"memo": frozenset()}, TypeError, "'frozenset' object is not an instance of 'set'"),
    ],
)
def test_container_errors(value, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        fmt(value, **kwargs)


def test_none_flags_where_containers_need_no_arithmetic():
    assert fmt([1], list_wrap_threshold=None, compact=True) == "[1]"
    assert fmt(1, root_indent=None) == "1"
    assert fmt(1, memo=[]) == "1"


def test_indentation_too_large_is_a_memory_error():
    with pytest.raises(MemoryError):
        fmt([1], list_wrap_threshold=0, root_indent=2**61)
    with pytest.raises(MemoryError):
        fmt([1], list_wrap_threshold=0, root_indent=2**62)


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ({"a": 1, "b": 2}, {}, "{\n  'a': 1,\n  'b': 2\n}"),
        ({"a": 1, "b": 2}, {"compact": True}, "{'a': 1, 'b': 2}"),
        ({"a": 1}, {"root_indent": 1}, "{\n    'a': 1\n  }"),
        ({}, {}, "{}"),
        ({}, {"compact": False, "list_wrap_threshold": -1, "root_indent": 3}, "{}"),
        ({1: "x", (1, 2): None}, {"compact": True}, "{1: 'x', (1, 2): None}"),
        ({"a": {"b": [1]}}, {}, "{\n  'a': {\n    'b': [1]\n  }\n}"),
        ({"a": [1, 2]}, {"list_wrap_threshold": 3}, "{\n  'a': [\n    1,\n    2\n  ]\n}"),
        ({"a": 1, "b": 2}, {"include_keys": ["a"], "exclude_keys": ["a"]}, "{\n  'a': 1\n}"),
        ({"a": 1, "b": 2}, {"include_keys": [], "exclude_keys": ["a"]}, "{\n  'b': 2\n}"),
        ({"a": 1, "b": 2}, {"include_keys": None, "exclude_keys": None}, "{\n  'a': 1,\n  'b': 2\n}"),
        ({"a": 1, "b": 2}, {"exclude_keys": {"a", "b"}}, "{}"),
        ({"a": 1, "b": 2}, {"include_keys": ["c"]}, "{}"),
        ({"a": 1, "b": 2}, {"exclude_keys": "b", "compact": True}, "{'a': 1}"),
        ({"x": {"a": 1}}, {"exclude_keys": ["a"], "compact": True}, "{'x': {'a': 1}}"),
        ({"a": 1}, {"markdown": True}, "```\n{\n  'a': 1\n}\n```"),
        ({"a": 1}, {"markdown": True, "compact": True}, "`{'a': 1}`"),
    ],
)
def test_dicts(value, kwargs, expected):
    assert fmt(value, **kwargs) == expected


def test_dict_entries_come_from_storage_not_methods():
    class Odd(dict):
        def items(self):
            raise AssertionError("items")

        def keys(self):
            raise AssertionError("keys")

        def __iter__(self):
            raise AssertionError("iter")

    assert fmt(Odd(b=1, a=2), compact=True) == "{'b': 1, 'a': 2}"


def test_dict_value_is_rendered_before_key_repr():
    order = []

    class Key:
        def __repr__(self):
            order.append("key")
            return "K"

    class Value:
        def __repr__(self):  # compact nested values render through repr()
            order.append("value")
            return "V"

    assert fmt({Key(): Value()}, compact=True) == "{K: V}"
    assert order == ["value", "key"]


def test_dict_changed_size_during_rendering():
    d = {"a": 1, "b": 2}

    def hook(value, indent):
        if value == 1:
            d.pop("b", None)

    with pytest.raises(internal_error_type(), match="^dictionary changed size during iteration$"):
        fmt(d, custom_format=hook)


def test_dict_keys_changed_during_rendering():
    d = {"a": 1, "b": 2}
    seen = []

    def hook(value, indent):
        seen.append(value)
        if value == 1 and "a" in d:
            del d["a"]
            d["c"] = 3

    with pytest.raises(internal_error_type(), match="^dictionary keys changed during iteration$"):
        fmt(d, custom_format=hook)
    assert seen == [d, 1, 2, 3]


def test_key_filters_use_the_containment_protocol():
    asked = []

    class Only:
        def __contains__(self, key):
            asked.append(key)
            return key == "b"

    assert fmt({"a": 1, "b": 2}, include_keys=Only(), compact=True) == "{'b': 2}"
    assert asked == ["a", "b"]


class Fmt:
    """A hook that records its calls and answers from a table."""

    def __init__(self, answers=None):
        self.calls = []
        self.answers = answers or {}

    def __call__(self, value, indent):
        self.calls.append((value, indent))
        for key, answer in self.answers.items():
            if type(value) is type(key) and value == key:
                return answer
        return None


def test_hook_declining_changes_nothing():
    data = {"a": [1, "x", Plain()], "b": (None, b"y")}
    assert fmt(data, custom_format=Fmt()) == fmt(data)


def test_hook_calls_for_containers_and_plain_objects():
    hook = Fmt()
    obj = Plain()
    assert fmt([obj, 1], custom_format=hook) == "[S, 1]"
    assert hook.calls == [([obj, 1], 0), (obj, 1), (obj, 1), (1, 1)]


def test_hook_gets_the_root_indent_as_passed():
    hook = Fmt()
    obj = Plain()
    fmt(obj, root_indent=None, custom_format=hook)
    fmt(1, root_indent=5, custom_format=hook)
    assert hook.calls == [(obj, None), (obj, None), (1, 5)]


@pytest.mark.parametrize(
    "value, answers, kwargs, expected",
    [
        ([1, 2], {2: "two"}, {}, "[1, two]"),
        ([1, 2], {2: 22}, {}, "[1, 22]"),
        ({"k": 1}, {1: "v"}, {"compact": True}, "{'k': v}"),
        (1, {1: "one"}, {"markdown": True}, "`one`"),
        (1, {1: "a\nb"}, {"markdown": True}, "```\na\nb\n```"),
        # A plain object declined on the first call can be answered on the second.
        (Plain(), {}, {}, "S"),
        ([1], {(1,): "no"}, {}, "[1]"),
    ],
)
def test_hook_results(value, answers, kwargs, expected):
    assert fmt(value, custom_format=Fmt(answers), **kwargs) == expected


def test_hook_second_call_for_plain_object():
    obj = Plain()
    seen = []

    def hook(value, indent):
        seen.append(value)
        return "second" if len(seen) == 2 else None

    assert fmt(obj, custom_format=hook) == "second"


def test_hook_result_on_plain_object_is_stripped():
    obj = object()
    answer = f"<thing object at 0x{hexid(obj)}>"
    # Step 2's answer is returned as is; the second call's answer is stripped.
    assert fmt(obj, custom_format=lambda v, i: answer, strip_object_id=True) == answer
    calls = []

    def second_only(value, indent):
        calls.append(value)
        return answer if len(calls) == 2 else None

    assert fmt(obj, custom_format=second_only, strip_object_id=True) == "object(...)"


class Anon:
    pass


@pytest.mark.parametrize(
    "flag, stripped", [(True, True), (1, True), (0, False), (None, False), (False, False)]
)
def test_strip_object_id(flag, stripped):
    obj = Anon()
    text = fmt(obj, strip_object_id=flag)
    assert text == ("Anon(...)" if stripped else str(obj))
    assert fmt([obj], strip_object_id=flag) == f"[{text}]"


def test_strip_object_id_leaves_other_texts():
    assert fmt(Plain("no id here"), strip_object_id=True) == "no id here"


def test_strip_object_id_uses_class_name_attribute():
    class Masked:
        @property
        def __class__(self):
            return Plain

    obj = Masked()
    assert fmt(obj, strip_object_id=True) == "Plain(...)"


@pytest.mark.parametrize("kwargs", [{}, {"foo": 1, "bar": [2]}])
def test_self_formatting_value_receives_exact_keywords(kwargs):
    obj = SelfFormatting()
    assert fmt(obj, **kwargs) == "SELF"
    [(args, kw)] = obj.calls
    assert args == ()
    assert list(kw) == [
        "compact", "verbose", "root_indent", "list_wrap_threshold", "strip_object_id",
        "max_str_len", "max_bytes_len", "custom_format", "memo", *kwargs,
        "include_keys", "exclude_keys",
    ]
    assert kw["memo"] == set()  # the key was removed again after the call
    expected = {
        "compact": False, "verbose": True, "root_indent": 0, "list_wrap_threshold": 80,
        "strip_object_id": False, "max_str_len": None, "max_bytes_len": None,
        "custom_format": None, "include_keys": None, "exclude_keys": set(), **kwargs,
    }
    assert {k: v for k, v in kw.items() if k != "memo"} == expected


def test_self_formatting_value_receives_given_flags():
    obj = SelfFormatting()
    flags = dict(
        compact=0, verbose=Boom(), root_indent=None, list_wrap_threshold=Boom(),
        strip_object_id=Boom(), include_keys=["a"], exclude_keys=("b",), markdown=False,
        max_str_len=3, max_bytes_len=4,
    )
    memo = {-1}
    hook = Fmt()
    fmt(obj, **flags, custom_format=hook, memo=memo)
    [(_, kw)] = obj.calls
    for name in ["compact", "verbose", "root_indent", "list_wrap_threshold",
                 "strip_object_id", "include_keys", "exclude_keys", "max_str_len",
                 "max_bytes_len"]:
        assert kw[name] is flags[name], name
    assert kw["custom_format"] is hook
    assert kw["memo"] is memo
    assert "markdown" not in kw
    assert memo == {-1}


def test_self_formatting_memo_holds_value_during_call():
    seen = []

    class Peek(SelfFormatting):
        def format(self, **kw):
            seen.append(id(self) in kw["memo"])
            return "P"

    assert fmt([Peek()]) == "[P]"
    assert seen == [True]


def test_self_formatting_in_containers_gets_child_root_indent():
    obj = SelfFormatting("X")
    assert fmt([obj], root_indent=2, foo="bar") == "[X]"
    [(_, kw)] = obj.calls
    assert kw["root_indent"] == 3
    assert kw["foo"] == "bar"


@pytest.mark.parametrize(
    "result, expected",
    [("a\nb", "```\na\nb\n```"), ("ab", "`ab`"), (Sub("sub"), "`sub`")],
)
def test_self_formatting_result_is_quoted_by_the_caller(result, expected):
    text = fmt(SelfFormatting(result), markdown=True)
    assert text == expected
    assert type(text) is str


def test_self_formatting_result_must_be_str():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        fmt(SelfFormatting(5))
    with pytest.raises(TypeError, match="^'None' is not an instance of 'str'$"):
        fmt([SelfFormatting(None)])


def test_self_formatting_error_passes_on_and_memo_is_restored():
    memo = set()
    with pytest.raises(KeyError):
        fmt([SelfFormatting(KeyError("k"))], memo=memo)
    assert memo == set()


class Inherits(SelfFormatting):
    pass


class FalsyMarker(SelfFormatting):
    __vorn_formattable__ = 0

    def __str__(self):
        return "plain"


class InstanceMarker:
    def __init__(self):
        self.__vorn_formattable__ = True

    def __str__(self):
        return "plain"


@pytest.mark.parametrize(
    "obj, expected", [(Inherits(), "SELF"), (FalsyMarker(), "plain"), (InstanceMarker(), "plain")]
)
def test_formattable_marker_lookup(obj, expected):
    assert fmt(obj) == expected


def test_formattable_marker_errors():
    class Meta(type):
        @property
        def __vorn_formattable__(cls):
            raise cls.error

    class Raising(metaclass=Meta):
        error = ValueError("marker")

        def __str__(self):
            return "plain"

    with pytest.raises(ValueError, match="marker"):
        fmt(Raising())
    Raising.error = AttributeError("missing")
    assert fmt(Raising()) == "plain"

    class BadTruth:
        __vorn_formattable__ = Boom()

    with pytest.raises(ValueError, match="flag evaluated"):
        fmt(BadTruth())


def test_recursion_marker():
    lst = [1]
    lst.append(lst)
    assert fmt(lst) == f"[1, <recursive list at 0x{hexid(lst)}>]"
    # Only the outermost call quotes; the marker never is.
    assert fmt(lst, markdown=True) == f"`[1, <recursive list at 0x{hexid(lst)}>]`"
    d = {}
    d["self"] = d
    assert fmt(d) == f"{{\n  'self': <recursive dict at 0x{hexid(d)}>\n}}"


def test_recursion_marker_from_given_memo_is_not_quoted():
    obj = Plain()
    memo = {id(obj)}
    assert fmt(obj, memo=memo, markdown=True) == f"<recursive Plain at 0x{hexid(obj)}>"
    assert memo == {id(obj)}


def test_shared_values_are_not_recursive():
    inner = [1]
    assert fmt([inner, inner, (inner,)]) == "[[1], [1], ([1])]"


def test_memo_is_left_as_found():
    class MemoSet(set):
        pass

    memo = MemoSet({-5})
    assert fmt({"a": [Plain()]}, memo=memo, compact=True) == "{'a': [R]}"
    assert memo == {-5}


def test_deep_nesting_raises_recursion_error():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        fmt(value)


@pytest.mark.parametrize(
    "value", [1, "s", b"b", None, 1.5, Foo().meth], ids=["int", "str", "bytes", "none", "float", "method"]
)
def test_lazy_flags_on_leaves(value):
    flags = dict(compact=Boom(), verbose=Boom(), strip_object_id=Boom(), include_keys=Boom(),
                 exclude_keys=Boom(), list_wrap_threshold=Boom(), root_indent=Boom())
    assert fmt(value, **flags) == fmt(value)


def test_markdown_is_always_evaluated():
    for value in [1, "s", [1], Plain()]:
        with pytest.raises(ValueError, match="flag evaluated"):
            fmt(value, markdown=Boom())


@pytest.mark.parametrize(
    "value, flag, fails",
    [
        ([1], "compact", True),
        ([], "compact", True),
        ({}, "compact", True),
        (Plain(), "compact", True),
        ([1], "strip_object_id", False),
        ({"a": 1}, "strip_object_id", False),
        (Plain(), "strip_object_id", True),
        ([1], "include_keys", False),
        ({}, "include_keys", True),
        ([1], "exclude_keys", False),
        ({}, "exclude_keys", True),
        ([Plain(), {"a": 1}], "verbose", False),
        (SelfFormatting(), "compact", False),
    ],
)
def test_lazy_flags_on_containers_and_objects(value, flag, fails):
    if fails:
        with pytest.raises(ValueError, match="flag evaluated"):
            fmt(value, **{flag: Boom()})
    else:
        fmt(value, **{flag: Boom()})


def test_include_flag_taken_before_exclude_flag():
    class Named:
        def __init__(self, name):
            self.name = name

        def __bool__(self):
            raise ValueError(self.name)

    with pytest.raises(ValueError, match="include"):
        fmt({}, include_keys=Named("include"), exclude_keys=Named("exclude"))


def test_compact_taken_after_items():
    events = []

    class Flag:
        def __bool__(self):
            events.append("compact")
            return True

    class Item:
        def __repr__(self):
            events.append("item")
            return "i"

    assert fmt((Item(), 2), compact=Flag()) == "(i, 2)"
    # The plain item consults the flag for its own repr/str choice first.
    assert events == ["compact", "item", "compact"]


class IndexRaising:
    def __init__(self, error, fits=True):
        self.error, self.fits = error, fits

    def __index__(self):
        raise self.error

    def __ge__(self, other):
        return self.fits


def test_threshold_index_error_falls_back_to_comparison():
    assert fmt([1, 2], list_wrap_threshold=IndexRaising(ValueError())) == "[1, 2]"
    assert fmt([1], list_wrap_threshold=IndexRaising(ValueError(), False)) == "[\n  1\n]"


def test_threshold_index_base_exception_propagates():
    class Stop(BaseException):
        pass

    with pytest.raises(Stop):
        fmt([1], list_wrap_threshold=IndexRaising(Stop()))


def test_utf8_unencodable_text_raises():
    with pytest.raises(UnicodeEncodeError):
        fmt(Plain("\ud800"))
    with pytest.raises(UnicodeEncodeError):
        fmt([Plain("\ud800")])
    with pytest.raises(UnicodeEncodeError):
        fmt(1, custom_format=lambda v, i: "\udfff")
    # A str's repr escapes surrogates, so the scalar path is fine.
    assert fmt("\ud800") == "'\\ud800'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "format() missing 1 required positional argument: 'value'"),
        (tuple(range(12)), {}, "format() takes from 1 to 11 positional arguments but 12 were given"),
        ((1, True), {"compact": True}, "format() got multiple values for argument 'compact'"),
        ((), {"compact": True}, "format() missing 1 required positional argument: 'value'"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fmt(*args, **kwargs)
    assert str(info.value) == message


def test_positional_arguments_in_table_order():
    # value, compact, verbose, root_indent, list_wrap_threshold
    assert fmt([1, 2], False, None, 1, 5) == "[\n    1,\n    2\n  ]"
    # ..., strip_object_id, include_keys, exclude_keys, markdown, max_str_len, max_bytes_len
    assert fmt({"a": "xyz", "b": b"xyz"}, True, None, 0, 80, False, None, None, True, 1, 2) == (
        "`{'a': 'x...', 'b': b'xy...'}`"
    )


def test_extra_keywords_reach_nested_values():
    obj = SelfFormatting()
    fmt({"k": [obj]}, custom_marker=7)
    [(_, kw)] = obj.calls
    assert kw["custom_marker"] == 7
    assert kw["root_indent"] == 2


def test_nested_errors_pass_on():
    class Bad:
        def __str__(self):
            raise LookupError("nested")

    memo = set()
    with pytest.raises(LookupError, match="nested"):
        fmt({"a": [1, Bad()]}, memo=memo)
    assert memo == set()


def test_result_is_exact_str():
    assert type(fmt(Plain(Sub("x")))) is str
    assert type(fmt(1, custom_format=lambda v, i: Sub("y"))) is str
