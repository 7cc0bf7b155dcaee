import pytest

from vorn_core import _native

kvlist_str = _native.kvlist_str


class Boom:
    def __bool__(self):
        raise ValueError("flag evaluated")


class SelfFormatting:
    __vorn_formattable__ = True

    def __init__(self):
        self.calls = []

    def format(self, **kwargs):
        self.calls.append(kwargs)
        return "SELF"


AB = [("a", 1, 0), ("b", 2, 0)]


def test_text_signature():
    assert kvlist_str.__text_signature__ == (
        "(kvlist, compact=..., verbose=..., root_indent=..., *, label=None, "
        "bracket_type=..., custom_format=None, memo=None, **kwargs)"
    )


@pytest.mark.parametrize(
    "kvlist, kwargs, expected",
    [
        ([("a", 1, 0), ("b", 2, 2)], {}, "a=1"),
        (AB, {}, "a=1, b=2"),
        (AB, {"label": "Foo"}, "Foo(a=1, b=2)"),
        (AB, {"label": "Foo", "bracket_type": 0}, "Foo(a=1, b=2)"),
        (AB, {"label": "Foo", "bracket_type": 1}, "Foo[a=1, b=2]"),
        (AB, {"label": "Foo", "bracket_type": 2}, "Foo{a=1, b=2}"),
        (AB, {"label": "Foo", "bracket_type": -1}, "Foo{a=1, b=2}"),
        (AB, {"label": "Foo", "bracket_type": -3}, "Foo(a=1, b=2)"),
        (AB, {"label": "Foo", "bracket_type": 1.7}, "Foo[a=1, b=2]"),
        (AB, {"label": "Foo", "bracket_type": "2"}, "Foo{a=1, b=2}"),
        (AB, {"label": "Foo", "bracket_type": True}, "Foo[a=1, b=2]"),
        (AB, {"bracket_type": None}, "a=1, b=2"),
        (AB, {"bracket_type": 7}, "a=1, b=2"),
        (AB, {"label": None, "bracket_type": 7}, "a=1, b=2"),
        ([("a", 1, 1)], {"label": "Foo"}, "Foo()"),
        ([("a", 1, 1)], {"label": "Foo", "compact": False}, "Foo()"),
        ([], {}, ""),
        ([], {"label": "Foo", "bracket_type": 1}, "Foo[]"),
        (AB, {"label": "Foo", "compact": False}, "Foo(\n  a=1,\n  b=2\n)"),
        (AB, {"label": "Foo", "compact": False, "root_indent": 1}, "Foo(\n    a=1,\n    b=2\n  )"),
        (AB, {"label": "Foo", "compact": None}, "Foo(\n  a=1,\n  b=2\n)"),
        (AB, {"compact": False}, "a=1,\nb=2"),
        ([("a", 1, 0)], {"compact": False}, "a=1"),
        ([("a", 1, 0)], {"compact": False, "root_indent": 2}, "    a=1"),
        ([("a", 1, 0)], {"label": ""}, "(a=1)"),
        ([("a", 1, 0)], {"label": "", "compact": False, "root_indent": 1}, "(\n  a=1\n  )"),
        ([("a", 1, 0)], {"label": 5}, "5(a=1)"),
        ([("", [1, 2], [])], {}, "[1, 2]"),
        ([(None, "x", None)], {}, "'x'"),
        ([(0, "x", None)], {}, "'x'"),
        ([(5, "x", None)], {}, "5='x'"),
        ([("a", None, (None, 0)), ("a", 0, (None, 0))], {}, ""),
        ([("a", 1, ())], {}, "a=1"),
        ([("a", 1, (2, 3))], {}, "a=1"),
        ([("a", float("nan"), float("nan"))], {}, "a=nan"),
        (AB, {"verbose": True}, "a=1, b=2"),
        ([["a", 1, 0], {0: "b", 1: 2, 2: 0}], {}, "a=1, b=2"),
        pytest.param(iter(AB), {}, "a=1, b=2", marks=pytest.mark.no_refleak),  # used up by one run
        ([("a", "x", None), ("b", b"y", None)], {}, "a='x', b=b'y'"),
        ([("a", [1, 2], None)], {}, "a=[1, 2]"),
        ([("a", {"k": 1}, None)], {}, "a={'k': 1}"),
        ([("a", {"k": 1}, None)], {"label": "Foo", "compact": False}, "Foo(\n  a={\n    'k': 1\n  }\n)"),
        ([("a", [1, 2], None)], {"compact": False, "list_wrap_threshold": 3}, "a=[\n  1,\n  2\n]"),
        ([("a", "xyz", None)], {"max_str_len": 1}, "a='x...'"),
    ],
)
def test_rendering(kvlist, kwargs, expected):
    assert kvlist_str(kvlist, **kwargs) == expected


@pytest.mark.parametrize(
    "kvlist, kwargs, exc, message",
    [
        (AB, {"label": "Foo", "bracket_type": 3}, IndexError, "^list index out of range$"),
        (AB, {"label": "Foo", "bracket_type": -4}, IndexError, "^list index out of range$"),
        (AB, {"label": "Foo", "bracket_type": "7"}, IndexError, "^list index out of range$"),
        (AB, {"label": "Foo", "bracket_type": None}, TypeError, "int\\(\\) argument must be"),
        (AB, {"label": "Foo", "bracket_type": "x"}, ValueError, "invalid literal for int"),
        (AB, {"label": "Foo", "bracket_type": 10**30}, OverflowError, "too large to convert"),
        (None, {}, TypeError, "'NoneType' object is not iterable"),
        ([("a", 1)], {}, IndexError, "tuple index out of range"),
        ([["a", 1, 0], ["b", 2]], {}, IndexError, "^list index out of range$"),
        (AB, {"label": "Foo", "root_indent": None}, TypeError, "unsupported operand"),
        (AB, {"compact": False, "root_indent": None}, TypeError, "can't multiply"),
        (AB, {"compact": Boom()}, ValueError, "flag evaluated"),
        (AB, {"label": Boom()}, ValueError, "flag evaluated"),
    ],
)
def test_errors(kvlist, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        kvlist_str(kvlist, **kwargs)


def test_none_root_indent_needs_no_arithmetic_in_compact_layout():
    assert kvlist_str(AB, root_indent=None) == "a=1, b=2"


def test_bracket_error_comes_after_pairs_and_before_label_text():
    events = []

    class Label:
        def __bool__(self):
            return True

        def __str__(self):
            events.append("label")
            return "L"

    def hook(value, indent):
        events.append(value)

    with pytest.raises(IndexError):
        kvlist_str([("a", 1, 0)], label=Label(), bracket_type=5, custom_format=hook)
    assert events == [1, "1"]


def test_verbose_is_never_evaluated_here():
    obj = SelfFormatting()
    assert kvlist_str([("a", obj, None)], verbose=Boom()) == "a=SELF"
    assert isinstance(obj.calls[0]["verbose"], Boom)


def test_value_keywords():
    obj = SelfFormatting()
    memo = set()
    hook = lambda value, indent: None  # noqa: E731
    kvlist_str([("a", obj, None)], label="Foo", custom_format=hook, memo=memo, extra=1)
    [kw] = obj.calls
    assert kw["compact"] is True
    assert kw["verbose"] is False
    assert kw["root_indent"] == 1
    assert kw["custom_format"] is hook
    assert kw["memo"] is memo
    assert kw["extra"] == 1
    # Flags kvlist_str does not set keep format's own defaults.
    assert kw["list_wrap_threshold"] == 80
    assert kw["strip_object_id"] is False


def test_default_compared_with_element_on_the_left():
    calls = []

    class Probe:
        def __init__(self, name, equal):
            self.name, self.equal = name, equal

        def __eq__(self, other):
            calls.append(self.name)
            return self.equal

        def __repr__(self):
            return self.name

    value = Probe("value", False)
    assert kvlist_str([("a", value, (Probe("d1", False), Probe("d2", True), Probe("d3", True)))]) == ""
    assert calls == ["d1", "d2"]
    calls.clear()
    assert kvlist_str([("a", value, Probe("d", True))], compact=True) == "a=value"
    assert calls == ["value"]


def test_tuple_subclass_default_is_iterated():
    class Defaults(tuple):
        def __iter__(self):
            return iter([1])

    assert kvlist_str([("a", 1, Defaults((5,)))]) == ""


def test_hook_called_twice_per_pair():
    calls = []

    def hook(value, indent):
        calls.append((value, indent))
        return f"<{value}>" if isinstance(value, str) else None

    assert kvlist_str([("a", 1, 0), ("b", 2, 2)], label="Foo", custom_format=hook) == "Foo(a=<1>)"
    assert calls == [(1, 1), ("1", 1)]


def test_memo_reaches_values():
    lst = [1]
    text = kvlist_str([("a", lst, None)], memo={id(lst)})
    assert text == f"a=<recursive list at 0x{id(lst):x}>"


def test_utf8_unencodable_key_raises():
    class Key:
        def __str__(self):
            return "\ud800"

    with pytest.raises(UnicodeEncodeError):
        kvlist_str([(Key(), 1, None)])
