import copy
import enum
import operator
import pickle
import sys
import threading

import pytest

import _vorn_probe as probe
import gc_stress
import vorn_core
from conftest import run_python
from vorn_core._native import KeyPath, KeyPathSet

P = KeyPath.parse


class Color(enum.IntEnum):
    RED = 7


class Name(str, enum.Enum):
    A = "alpha"


class Text(str):
    pass


def internal_error(excinfo):
    """The message of a raised internal error (a BaseException, not an Exception)."""
    e = excinfo.value
    assert type(e).__name__ == "NativeInternalError" and not isinstance(e, Exception)
    return str(e)


# Keys.

@pytest.mark.parametrize("value, kind", [
    ("a", "Str"), (Text("a"), "Str"), (Name.A, "Str"), ("", "Str"),
    (1, "Int"), (Color.RED, "Int"), (2**63 - 1, "Int"), (-2**63, "Int"),
    (2**63, "Other"), (-2**63 - 1, "Other"), (True, "Other"), (False, "Other"),
    ("\ud800", "Other"), (1.5, "Other"), (None, "Other"), ((1,), "Other"),
])
def test_key_kind(value, kind):
    assert probe.key_kind(value) == kind


def test_keys_read_back_as_plain_values():
    keys = KeyPath([Color.RED, Name.A, Text("t"), True]).keys
    assert keys == [7, "alpha", "t", True]
    assert [type(k) for k in keys] == [int, str, str, bool]


LT, LE, EQ, GT, GE = 0, 1, 2, 4, 5


@pytest.mark.parametrize("a, b, op, expected", [
    ("1", 1, EQ, True),       # a Str ties an Int with the same decimal text
    ("1", 1, LT, False),
    (10, "9", LT, True),      # ... and orders by that text
    (10, 9, LT, False),
    (-1, 0, LT, True),
    ("", "a", LT, True),
    ("b", "a", GE, True),
    ("\u00e9", "z", GT, True),  # bytewise on UTF-8
    (1, 1.0, EQ, True),
    (2, 1.5, GT, True),
])
def test_key_wrapper_cmp(a, b, op, expected):
    assert probe.key_wrapper_cmp(a, b, op) is expected


@pytest.mark.parametrize("a, b, expected", [
    ("1", 1, False), (1, "1", False), ("a", "a", True), (1, 1, True), (1, 2, False),
    (1, 1.0, True), (1.0, 1, True), (True, 1, True), ("a", 1.5, False), ((1,), (1,), True),
])
def test_key_py_eq(a, b, expected):
    assert probe.key_py_eq(a, b) is expected


def test_key_comparison_errors_pass_through():
    with pytest.raises(TypeError, match="'<' not supported between instances of 'str' and 'float'"):
        probe.key_wrapper_cmp("a", 1.5, LT)


# Parsing.

@pytest.mark.parametrize("text, keys, rendered", [
    ("", [], ""),
    (".", [], ""),
    ("..", [], ""),
    ("a.b", ["a", "b"], "a.b"),
    ("a..b", ["a", "b"], "a.b"),
    (".a", ["a"], "a"),
    ("a.", ["a"], "a"),
    ("a[0]", ["a", 0], "a[0]"),
    ("a[0]b", ["a", 0, "b"], "a[0].b"),
    ("a[0].b", ["a", 0, "b"], "a[0].b"),
    ("a.0", ["a", "0"], "a.0"),
    ("[0][1]", [0, 1], "[0][1]"),
    ("[]", [""], ""),
    ("[a.b]", ["a.b"], "[a.b]"),
    ("[a[b]]", ["a[b]"], "[a[b]]"),
    ("[x]", ["x"], "x"),
    ("[-5]", [-5], "[-5]"),
    ("[05]", [5], "[5]"),
    ("[-0]", [0], "[0]"),
    ("[-]", ["-"], "-"),
    ("[--]", ["--"], "--"),
    ("[+5]", ["+5"], "+5"),
    ("[ 5]", [" 5"], " 5"),
    ("[1.5]", ["1.5"], "[1.5]"),
    ("[-a]", ["-a"], "-a"),
    ("[\u0663]", [3], "[3]"),                        # Arabic-Indic digit three
    ("[\u0661\u0662]", [12], "[12]"),
    ("[9223372036854775807]", [2**63 - 1], "[9223372036854775807]"),
    ("[-9223372036854775808]", [-2**63], "[-9223372036854775808]"),
    ("[9223372036854775808]", [2**63], "[9223372036854775808]"),
    ("[123456789012345678901234567890]", [123456789012345678901234567890],
     "[123456789012345678901234567890]"),
    ("\u00e9t\u00e9.x", ["\u00e9t\u00e9", "x"], "\u00e9t\u00e9.x"),
    ("a[\U0001F600]", ["a", "\U0001F600"], "a.\U0001F600"),
])
def test_parse(text, keys, rendered):
    p = P(text)
    assert p.keys == keys
    assert str(p) == rendered


def test_huge_bracketed_integer_is_an_other_key():
    p = P("[99999999999999999999]")
    assert probe.key_kind(p.key) == "Other"
    assert P(str(p)) == p


@pytest.mark.parametrize("text, message", [
    ("a]", "KeyPath parse failed: unmatched close bracket at position 1:'a]'"),
    ("]", "KeyPath parse failed: unmatched close bracket at position 0:']'"),
    ("a[0]]", "KeyPath parse failed: unmatched close bracket at position 4:'a[0]]'"),
    ("\u00e9]", "KeyPath parse failed: unmatched close bracket at position 1:'\u00e9]'"),
    ("\U0001F600.x]", "KeyPath parse failed: unmatched close bracket at position 3:'\U0001F600.x]'"),
    ("a[b", "KeyPath parse failed: unmatched open bracket at position 1: 'a[b'"),
    ("a[b[c]", "KeyPath parse failed: unmatched open bracket at position 1: 'a[b[c]'"),
    ("x.y[0].z[", "KeyPath parse failed: unmatched open bracket at position 8: 'x.y[0].z['"),
    ("\u00e9\u00e9[", "KeyPath parse failed: unmatched open bracket at position 2: '\u00e9\u00e9['"),
    ("[--5]", "invalid literal for int() with base 10: '--5'"),
    ("[\u00b2]", "invalid literal for int() with base 10: '\u00b2'"),   # superscript two
    ("[-\u00b2]", "invalid literal for int() with base 10: '-\u00b2'"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as e:
        P(text)
    assert str(e.value) == message


def test_a_failing_bracket_stops_the_scan_before_a_later_close():
    with pytest.raises(ValueError, match="invalid literal"):
        P("[--1]]")


def test_parse_argument_errors():
    with pytest.raises(ValueError) as e:
        P(1)
    assert str(e.value) == "'path_str' must be a string type. Encountered: 1"
    with pytest.raises(UnicodeEncodeError):
        P("a.\ud800")
    with pytest.raises(TypeError) as e:
        P("a", "b")
    assert str(e.value) == "argument 'parent': 'str' object is not an instance of 'KeyPath'"
    with pytest.raises(TypeError, match=r"KeyPath.parse\(\) missing 1 required positional argument: 'path_str'"):
        P()


def test_parse_onto_a_parent():
    parent = P("x[1]")
    assert P("a.b", parent).keys == ["x", 1, "a", "b"]
    assert P("", parent=parent) == parent
    assert P("a", None) == P("a")


# Rendering.

class StrKey:
    __vorn_str_key__ = False   # only the attribute's presence counts

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Loud:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("keys, text, plain", [
    (["a", 0, "b"], "a[0].b", "a[0].b"),
    ([0, "a"], "[0].a", "[0].a"),
    (["a", "b.c"], "a[b.c]", "a.b.c"),
    (["a", "b[c"], "a[b[c]", "a.b[c"),
    (["", "a"], ".a", ".a"),
    (["a", ""], "a.", "a."),
    (["", ""], ".", "."),
    ([1.5], "[1.5]", "[1.5]"),
    ([True], "[True]", "[True]"),
    ([None], "[None]", "[None]"),
    (["a", (1, 2)], "a[(1, 2)]", "a[(1, 2)]"),
    (["a", StrKey("x.y")], "a.x.y", "a.x.y"),
    ([StrKey("k"), "a"], "k.a", "k.a"),
])
def test_render(keys, text, plain):
    p = KeyPath(keys)
    assert str(p) == repr(p) == p.path == p.path_str() == text
    assert p.path_str(False) == p.path_str(preserve_complex_keys=False) == plain


def test_a_close_bracket_key_renders_into_text_that_does_not_parse_back():
    text = str(KeyPath(["a", "]"]))
    assert text == "a[]]"
    with pytest.raises(ValueError, match="unmatched close bracket"):
        P(text)


def test_rendering_errors_are_raised_and_nothing_is_cached():
    p = KeyPath(["a", Loud()])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="no text"):
            str(p)


def test_path_str_needs_a_bool():
    with pytest.raises(TypeError) as e:
        P("a").path_str(1)
    assert str(e.value) == "argument 'preserve_complex_keys': 'int' object is not an instance of 'bool'"


def test_storing_the_text_under_a_reader_is_an_internal_error():
    # The key's str asks for the text of the path that path_str is rendering.
    calls = []

    class Nested:
        def __str__(self):
            calls.append(1)
            return str(holder[0]) if len(calls) == 1 else "k"

    holder = [KeyPath([Nested()])]
    with pytest.raises(BaseException) as e:
        holder[0].path_str()
    assert internal_error(e) == "Already borrowed: HoldConflictError"
    assert str(holder[0]) == "[k]"
    # Key paths are not tracked by the collector, so this cycle through the
    # path's key would never be freed.
    holder.clear()


def test_reentry_through_a_deep_copy_is_an_internal_error_too():
    # The key's deep copy asks for the text of the path being copied.
    class Nested:
        def __str__(self):
            return "k"

        def __deepcopy__(self, memo):
            return str(holder[0])

    holder = [KeyPath([Nested()])]
    with pytest.raises(BaseException) as e:
        copy.deepcopy(holder[0])
    assert internal_error(e) == "Already borrowed: HoldConflictError"
    assert str(holder[0]) == "[k]"
    holder.clear()


class Parked:
    """A key whose str (or deep copy) parks the thread `parker` until released,
    so that thread holds the path while another one reads it."""

    def __init__(self):
        self.parker = None
        self.entered = threading.Event()
        self.release = threading.Event()

    def park(self):
        if threading.current_thread() is self.parker:
            self.entered.set()
            assert self.release.wait(30)

    def __str__(self):
        self.park()
        return "slow"

    def __deepcopy__(self, memo):
        self.park()
        return self


@pytest.mark.parametrize("holder_op", [str, copy.deepcopy, lambda p: p.path_str()],
                         ids=["str", "deepcopy", "path_str"])
@pytest.mark.parametrize("reader_op, expected", [
    (str, "cfg[slow]"),
    (hash, hash("cfg[slow]")),
    (lambda p: p == "cfg[slow]", True),
    (lambda p: p.path, "cfg[slow]"),
], ids=["str", "hash", "eq", "path"])
def test_a_reader_on_another_thread_gets_the_text(holder_op, reader_op, expected):
    key = Parked()
    p = KeyPath(["cfg", key])
    key.parker = threading.Thread(target=holder_op, args=(p,))
    key.parker.start()
    try:
        assert key.entered.wait(30)
        # The other thread holds the path: the text is computed, not stored.
        assert reader_op(p) == expected
        assert reader_op(p) == expected
    finally:
        key.release.set()
        key.parker.join()
    assert str(p) == "cfg[slow]" and p == KeyPath(["cfg", key])


def test_threads_hashing_paths_with_enum_keys_never_conflict():
    class Mode(enum.Enum):
        RED = 1

    paths = [KeyPath(["cfg", Mode.RED, i]) for i in range(5000)]
    errors = []

    def work():
        for p in paths:
            try:
                hash(p)
                str(p)
                p == "x"
            except BaseException as e:
                errors.append(repr(e))

    gc_stress.run_threads(work)
    assert errors == []
    assert [str(p) for p in paths[:2]] == ["cfg[Mode.RED][0]", "cfg[Mode.RED][1]"]


# Construction and class methods.

def test_root():
    r = KeyPath()
    assert (r.depth, r.is_root, len(r), str(r), bool(r)) == (0, True, 0, "", False)
    with pytest.raises(KeyError) as e:
        r.key
    assert e.value.args == ("Key of root KeyPath does not exist.",)
    with pytest.raises(KeyError) as e:
        r.parent
    assert e.value.args == ("Parent of a root KeyPath does not exist.",)


def test_a_str_key_is_never_parsed():
    single = KeyPath("a.b")
    assert single.keys == ["a.b"] and str(single) == "[a.b]"
    assert single != P("a.b") and single == "[a.b]"
    assert KeyPath("") == "" and KeyPath("") != KeyPath() and KeyPath("").depth == 1


def test_construction_under_a_parent():
    parent = P("a")
    assert KeyPath(0, parent).keys == ["a", 0]
    assert KeyPath([0, 1], parent).keys == ["a", 0, 1]
    assert KeyPath((0, None), parent).keys == ["a", 0, None]
    same = KeyPath(None, parent)
    assert same == parent and same is not parent
    assert KeyPath(parent=parent, key_or_key_list="b").keys == ["a", "b"]
    with pytest.raises(TypeError) as e:
        KeyPath("x", "a")
    assert str(e.value) == "argument 'parent': 'str' object is not an instance of 'KeyPath'"


@pytest.mark.parametrize("parent_keys", [[], ["a"], [object(), "b", 2], [object() for _ in range(9)]])
@pytest.mark.parametrize("text", ["x", "x.y[0]", ".".join("k%d" % i for i in range(40))])
def test_keys_move_when_a_path_grows(parent_keys, text):
    # The parent's keys are copied into a builder that grows for the parsed
    # keys: every key object moves with its reference, none is lost or doubled.
    parent = KeyPath(parent_keys)
    others = [k for k in parent_keys if type(k) is object]
    before = [sys.getrefcount(o) for o in others]
    grown = KeyPath.parse(text, parent)
    assert grown.keys == parent_keys + P(text).keys
    assert [sys.getrefcount(o) for o in others] == [n + 1 for n in before]
    del grown
    assert [sys.getrefcount(o) for o in others] == before


def test_child_key_path_matches_the_constructor():
    K = probe.keypath_class()
    parent = K(["a"])
    cases = [(0, parent), ([0, 1], parent), ((0,), None), (None, parent), ("x", None), (None, None), ("b.c", parent)]
    for key, par in cases:
        expected = K(key, par)
        got = probe.child_key_path(key) if par is None else probe.child_key_path(key, par)
        assert got.keys == expected.keys and type(got) is K
    assert probe.child_key_path(None, parent) is not parent
    with pytest.raises(TypeError) as e:
        probe.child_key_path("x", "a")
    assert str(e.value) == "argument 'parent': 'str' object is not an instance of 'KeyPath'"


def test_keypaths_eq():
    K = probe.keypath_class()
    assert probe.keypaths_eq(K(["a", 0]), K(["a", 0])) is True
    assert probe.keypaths_eq(K(), K()) is True
    assert probe.keypaths_eq(K(["a"]), K(["a", 0])) is False
    assert probe.keypaths_eq(K([1]), K([1.0])) is True
    assert probe.keypaths_eq(K(["a"]), "a") is None       # undecided: not both paths
    assert probe.keypaths_eq(KeyPath("a"), K(["a"])) is None  # another core's class


@pytest.mark.parametrize("value, keys", [
    ("", []), ("a", ["a"]), ("a.b", ["a", "b"]), ("[0]", [0]), ("3", ["3"]), (3, [3]),
    (True, [True]), (Text("x.y"), ["x", "y"]), (Text("xy"), ["xy"]),
])
def test_from_value(value, keys):
    assert KeyPath.from_value(value).keys == keys


def test_from_value_edges():
    p = P("a.b")
    assert KeyPath.from_value(p) is p
    assert str(KeyPath.from_value(True)) == "[True]"
    with pytest.raises(ValueError) as e:
        KeyPath.from_value(1.5)
    assert str(e.value) == "1.5 is not a valid KeyPath equivalence."
    with pytest.raises(ValueError, match=r"^\['a'\] is not a valid KeyPath equivalence\.$"):
        KeyPath.from_value(["a"])
    with pytest.raises(UnicodeEncodeError):
        KeyPath.from_value("\ud800")


def test_vn_accept():
    assert KeyPath.__vn_accept__("a.b").keys == ["a", "b"]
    assert KeyPath.__vn_accept__(P("a")) is NotImplemented
    assert KeyPath.__vn_accept__(1) is NotImplemented
    with pytest.raises(ValueError, match="unmatched"):
        KeyPath.__vn_accept__("a]")


def test_properties():
    p = P("a[0].b")
    keys = p.keys
    keys.append("z")
    assert p.keys == ["a", 0, "b"]
    assert (p.key, str(p.parent), p.path, p.depth, p.is_root, len(p), bool(p)) == ("b", "a[0]", "a[0].b", 3, False, 3, True)
    assert KeyPath.keys.__doc__ == "A copy of the keys in this path."
    assert KeyPath.key.__doc__ == "The rightmost key (`KeyError` at the root)."
    assert KeyPath.parent.__doc__ == "The parent path (`KeyError` at the root)."
    with pytest.raises(AttributeError):
        p.depth = 2


def test_class_surface():
    assert KeyPath.__module__ == "vorn_core._native"
    assert KeyPath.__vorn_formattable__ is True
    assert KeyPath.__serialization_key__ == "vorn.topology.KeyPath"
    with pytest.raises(TypeError):
        type("Sub", (KeyPath,), {})
    with pytest.raises(AttributeError):
        P("a").extra = 1
    for name in ("__getitem__", "__iter__", "__contains__"):
        assert not hasattr(KeyPath, name)


def test_format_ignores_its_arguments():
    assert P("a[0]").format() == P("a[0]").format(1, 2, compact=True, x=None) == "a[0]"


# Text, hash and equality.

def test_paths_and_strings_find_each_other():
    p = KeyPath(["a", 0])
    assert p == P("a[0]") == "a[0]" and not (p != "a[0]")
    assert hash(p) == hash("a[0]") == hash(P("a[0]"))
    assert {"a[0]": 1}[p] == 1 and {p: 2}["a[0]"] == 2
    assert hash(KeyPath()) == hash("")


@pytest.mark.parametrize("left, right, equal", [
    (KeyPath("a"), 1, False),
    (KeyPath("a"), None, False),
    (KeyPath([1]), KeyPath([1.0]), True),   # Python's 1 == 1.0, though the texts differ
    (KeyPath([1]), KeyPath(["1"]), False),
    (KeyPath([1]), "[1]", True),
    (KeyPath(["1"]), "1", True),
    (KeyPath(Text("a")), Text("a"), True),
])
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_equal_paths_may_hash_differently():
    assert hash(KeyPath([1])) != hash(KeyPath([1.0]))


def test_equality_with_an_unencodable_string_raises():
    with pytest.raises(UnicodeEncodeError):
        KeyPath("a") == "\ud800"


@pytest.mark.parametrize("left, right, op, expected", [
    (P("a"), P("a.b"), operator.lt, True),
    (P("a.b"), P("a"), operator.gt, True),
    (P("a[10]"), P("a[9]"), operator.gt, True),   # integers numerically
    (P("a[10]"), P("a.9"), operator.lt, True),    # an Int against a Str by text
    (P("a.1"), P("a[1]"), operator.lt, False),    # they tie, and are unequal
    (P("a.1"), P("a[1]"), operator.gt, False),
    (P("a.1"), P("a[1]"), operator.le, True),
    (P("a"), P("a"), operator.ge, True),
    (P("a[-1]"), P("a[0]"), operator.lt, True),
    (KeyPath(), P("a"), operator.lt, True),
    (KeyPath("a"), "b", operator.lt, True),
    (KeyPath("b"), "a.z", operator.gt, True),
    (P("a[0]"), "a[0]", operator.le, True),
    (KeyPath([1.5]), KeyPath([2]), operator.lt, True),
])
def test_ordering(left, right, op, expected):
    assert op(left, right) is expected


def test_ordering_errors():
    with pytest.raises(TypeError) as e:
        KeyPath("a") < 1
    assert str(e.value) == "Comparison is not supported between instances of 'KeyPath' and 'int'."
    with pytest.raises(TypeError) as e:
        1 > KeyPath("a")
    assert str(e.value) == "Comparison is not supported between instances of 'KeyPath' and 'int'."
    with pytest.raises(TypeError, match="'<' not supported between instances of 'str' and 'float'"):
        KeyPath(["a"]) < KeyPath([1.5])


def test_sorting_paths():
    paths = [P(t) for t in ("b", "a[10]", "a[9]", "a", "a.9", "a.b")]
    assert [str(p) for p in sorted(paths)] == ["a", "a[9]", "a[10]", "a.9", "a.b", "b"]


# Arithmetic.

@pytest.mark.parametrize("left, right, keys", [
    (P("a"), "b.c", ["a", "b", "c"]),
    (P("a"), "", ["a"]),
    (P("a"), 0, ["a", 0]),
    (P("a"), (1, 2), ["a", (1, 2)]),
    (P("a"), [1, 2], ["a", [1, 2]]),
    (P("a"), P("b[0]"), ["a", "b", 0]),
    (KeyPath(), P("b"), ["b"]),
    (P("a"), True, ["a", True]),
])
def test_add(left, right, keys):
    result = left + right
    assert result.keys == keys and result is not left


def test_add_edges():
    p = P("a")
    assert p + None is p
    with pytest.raises(ValueError, match="unmatched close"):
        p + "x]"
    with pytest.raises(TypeError):
        "x" + p
    with pytest.raises(TypeError):
        1 + p


@pytest.mark.parametrize("left, right, text", [
    (P("a.b.c"), "a", "b.c"),
    (P("a.b.c"), P("a.b"), "c"),
    (P("a.b"), P("a.b"), ""),
    (P("[0].x"), 0, "x"),
    (KeyPath([True, "x"]), True, "x"),
    (P("a"), "", "a"),
    (P("a.b"), KeyPath(), "a.b"),
])
def test_subtract(left, right, text):
    assert str(left - right) == text


@pytest.mark.parametrize("left, right, error, message", [
    (P("a"), P("a.b"), ValueError,
     "KeyPath subtraction failed: left path a is an ancestor of right path a.b."),
    (KeyPath(), KeyPath("a"), ValueError,
     "KeyPath subtraction failed: left path  is an ancestor of right path a."),
    (P("a.b"), "c", ValueError,
     "KeyPath subtraction failed: left path a.b and right path c are in different subtree."),
    (KeyPath(["a", "x.y"]), KeyPath(["b"]), ValueError,
     "KeyPath subtraction failed: left path a[x.y] and right path b are in different subtree."),
    (P("a"), 1.5, TypeError, "Cannot subtract KeyPath(a) by 1.5."),
    (P("a.b"), ["a"], TypeError, "Cannot subtract KeyPath(a.b) by ['a']."),
])
def test_subtract_errors(left, right, error, message):
    with pytest.raises(error) as e:
        left - right
    assert str(e.value) == message


def test_subtract_none_and_reflected():
    p = P("a")
    assert p - None is p
    with pytest.raises(TypeError):
        "a" - p


@pytest.mark.parametrize("path, other, expected", [
    ("a.b", "a", True), ("a.b", "a.b", True), ("a.b", "", True), ("a", "a.b", False),
    ("a.b", "b", False), ("[0].x", 0, True), ("[0].x", "[0]", True), ("x", KeyPath(), True),
])
def test_is_relative_to(path, other, expected):
    assert P(path).is_relative_to(other) is expected


def test_is_relative_to_refuses_non_paths():
    with pytest.raises(ValueError, match="^1.5 is not a valid KeyPath equivalence.$"):
        P("a").is_relative_to(1.5)


# JSON, copies and pickle.

def test_json_round_trip():
    j = P("a[0].b").to_json(extra=1)
    assert j == {"_type": "vorn.topology.KeyPath", "value": "a[0].b"}
    assert list(j) == ["_type", "value"]
    assert KeyPath.from_json(j) == P("a[0].b")
    assert KeyPath.from_json({"value": "x"}, allow_partial=True, root_path=None).keys == ["x"]
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        P("a").to_json(1)


def test_from_json_reads_the_dict_storage():
    class Odd(dict):
        def __getitem__(self, key):
            return "wrong"

        def __missing__(self, key):
            return "missing"

    assert str(KeyPath.from_json(Odd(value="a.b"))) == "a.b"
    with pytest.raises(KeyError) as e:
        KeyPath.from_json(Odd())
    assert e.value.args == ("value",)


@pytest.mark.parametrize("arg, error, message", [
    ({}, KeyError, "'value'"),
    ({"value": 1}, ValueError, "'path_str' must be a string type. Encountered: 1"),
    ("a", TypeError, "argument 'json_value': 'str' object is not an instance of 'dict'"),
    (None, TypeError, "argument 'json_value': 'None' is not an instance of 'dict'"),
])
def test_from_json_errors(arg, error, message):
    with pytest.raises(error) as e:
        KeyPath.from_json(arg)
    assert str(e.value) == message


class Box:
    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, Box) and other.v == self.v

    def __hash__(self):
        return hash(self.v)

    def __str__(self):
        return f"Box({self.v})"


class BecomesText:
    def __deepcopy__(self, memo):
        return "z"


def test_copies():
    box = Box(1)
    p = KeyPath(["a", 0, box])
    shallow = copy.copy(p)
    deep = copy.deepcopy(p)
    assert shallow == p == deep and shallow is not p and deep is not p
    assert shallow.keys[2] is box
    assert deep.keys[2] is not box and deep.keys[2] == box
    # A deep copy that returns a str becomes a string key.
    assert copy.deepcopy(KeyPath(["a", BecomesText()])).keys == ["a", "z"]
    assert str(copy.deepcopy(KeyPath(["a", BecomesText()]))) == "a.z"


def test_deepcopy_passes_the_memo_on():
    box = Box(1)
    memo = {}
    pair = copy.deepcopy([box, KeyPath([box])], memo)
    assert pair[1].keys[0] is pair[0]


@pytest.mark.parametrize("keys", [[], ["a", 0, "b.c"], [True, 2**70, (1, "x"), None, 1.5]])
def test_pickle_round_trip(keys):
    p = KeyPath(keys)
    fn, args = p.__reduce__()
    assert fn is vorn_core.KeyPath is KeyPath and args == (keys,)
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(p, proto))
        assert back == p and back.keys == keys and str(back) == str(p)
    assert b"vorn_core" in pickle.dumps(p)


@pytest.mark.parametrize("keys", [[], ["a"], [0, "b"], [Box(1)], ["a", Box(2), 3], list(range(100_000)),
                                  ["x"] * 50_000 + [Box(3)]])
def test_the_size_counts_the_keys_held_inline(keys):
    p = KeyPath(keys)
    assert p.depth == len(p) == len(keys) and p.keys == keys
    per_key = sys.getsizeof(KeyPath(["a"])) - sys.getsizeof(KeyPath())
    assert per_key > 0 and sys.getsizeof(p) == sys.getsizeof(KeyPath()) + len(keys) * per_key
    # The kind of the last key survives a copy and an extension of the path.
    assert (copy.copy(p) + "z").keys == keys + ["z"]


# Lifetime.

@pytest.mark.parametrize("link", [
    "KeyPath([p])",
    "KeyPath(['k', p, 0])",
    "KeyPath([(p,)])",
    "KeyPath([Box(p)])",
    "KeyPath([in_set(p)])",
])
def test_a_long_chain_of_paths_frees_without_recursion(link):
    # Each path's key holds the previous path (directly or through a tuple,
    # an object or a KeyPathSet): freeing the last one frees the whole chain,
    # which nested C calls would do by running off the stack.
    proc = run_python(
        """
        from vorn_core._native import KeyPath, KeyPathSet

        class Box:
            def __init__(self, v):
                self.v = v

        def in_set(p):
            s = KeyPathSet()
            s._trie["k"] = p
            return s

        p = KeyPath(["end"])
        for _ in range(200_000):
            p = %s
        del p
        print("freed")
        """ % link
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "freed\n", "")


def test_a_chain_of_paths_frees_with_finalizers_that_make_paths():
    # Finalizers that run while the chain is freed may make and drop paths.
    proc = run_python(
        """
        from vorn_core._native import KeyPath

        made = []

        class Noisy:
            def __del__(self):
                made.append(len(KeyPath(["x", KeyPath([Noisy2()])])))

        class Noisy2:
            pass

        p = KeyPath()
        for i in range(100_000):
            p = KeyPath([p, Noisy()] if i % 1000 == 0 else [p])
        del p
        print(len(made))
        """
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "100\n", "")

