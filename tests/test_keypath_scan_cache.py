"""Parsing through the cache of scanned texts, short and long scans, the class
methods kept bound in the class, and calls bound by position alone."""
import inspect
import threading

import pytest
from hypothesis import given, settings, strategies as st

from vorn_core._native import KeyPath

P = KeyPath.parse


def ref_parse(text):
    """The path syntax, written plainly: the keys, or the ValueError's message."""
    keys, depth, start = [], 0, 0

    def segment(s, bracketed):
        if not bracketed:
            if s:
                keys.append(s)
            return
        body = s.lstrip("-")
        keys.append(int(s) if body and body.isdigit() else s)

    for i, c in enumerate(text):
        if c == "." and depth == 0:
            segment(text[start:i], False)
            start = i + 1
        elif c == "[":
            if depth == 0:
                segment(text[start:i], False)
                start = i + 1
            depth += 1
        elif c == "]":
            if depth == 0:
                raise ValueError(f"KeyPath parse failed: unmatched close bracket at position {i}:{text!r}")
            depth -= 1
            if depth == 0:
                segment(text[start:i], True)
                start = i + 1
    segment(text[start:], False)
    if depth:
        raise ValueError(f"KeyPath parse failed: unmatched open bracket at position {start - 1}: {text!r}")
    return keys


def outcome(fn, text):
    try:
        return "keys", fn(text)
    except ValueError as e:
        return "error", str(e)


def fresh(text):
    """An equal str that is a new object (its hash not computed yet)."""
    return (text + " ")[:-1]


# Around the longest text scanned on the stack, with as many keys as a text
# of that length can hold, and past it.
DENSE = [("a[]" * 20)[:n] for n in range(40, 56)] + [("[]" * 30)[:n] for n in range(40, 56)] \
    + [".".join("a" * 30)[:n] for n in range(40, 66)]


@pytest.mark.parametrize("text", DENSE + [
    ".".join(f"k{i}" for i in range(80)),           # longer than any cached text
    "[a.b.c]" * 40,                                   # dots inside brackets split nothing
    "x[" + "." * 300 + "]",
    "\u00e9." * 30 + "[7]",                           # two-byte and four-byte texts
    "\U0001F600[0]." * 20,
])
def test_dense_and_long_texts_hold_their_keys(text):
    for t in (text, text, fresh(text)):
        assert outcome(lambda s: P(s).keys, t) == outcome(ref_parse, t)


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet="ab.[]-07\u00e9", max_size=70))
def test_parsing_matches_the_syntax_cached_or_not(text):
    expected = outcome(ref_parse, text)
    # Once scanned, again from the cache, and from an equal new str.
    for t in (text, text, fresh(text)):
        assert outcome(lambda s: P(s).keys, t) == expected


def test_a_cached_text_gives_a_new_path_each_time():
    first, second = P("cfg.layers[3].w"), P("cfg.layers[3].w")
    assert first is not second
    assert first == second and first.keys == ["cfg", "layers", 3, "w"]
    assert str(first) == "cfg.layers[3].w"
    assert second.keys == ["cfg", "layers", 3, "w"]


def test_parse_onto_a_parent_copies_cached_keys():
    parent = P("root[1]")
    assert P("a.b[2]", parent).keys == ["root", 1, "a", "b", 2]
    assert P("a.b[2]").keys == ["a", "b", 2]


def test_huge_integers_and_bad_integers_from_the_cache():
    for _ in range(3):
        assert P("a[99999999999999999999]").keys == ["a", 99999999999999999999]
        with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 10: '--5'"):
            P("a[--5]")
        with pytest.raises(ValueError, match="unmatched close bracket at position 1"):
            P("a]")


def test_a_str_subclass_is_scanned_without_its_own_hash_or_equality():
    class Loud(str):
        def __hash__(self):
            raise AssertionError("hashed")

        def __eq__(self, other):
            raise AssertionError("compared")

    for _ in range(2):
        assert P(Loud("a.b[1]")).keys == ["a", "b", 1]


def test_many_distinct_texts_keep_their_keys():
    # Far more texts than the cache keeps, so it fills, refuses, empties and
    # refills; every parse must still give the text's own keys.
    texts = [f"k{i}.v[{i % 7}]" for i in range(12000)]
    for _ in range(2):
        for i, t in enumerate(texts):
            assert P(t).keys == [f"k{i}", "v", i % 7]


def test_threads_parse_shared_and_distinct_texts():
    errors = []

    def work(n):
        try:
            for i in range(3000):
                t = f"t{(i * n) % 1500}.x[{i % 5}]"
                assert P(t).keys == [f"t{(i * n) % 1500}", "x", i % 5]
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in (1, 3, 7, 11)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_queries_find_keys_that_are_not_the_same_str_objects():
    # Dict keys built at run time are equal to the parsed keys, not identical.
    tree = {"".join(["al", "pha"]): {"".join(["be", "ta"]): [10, {"".join(["gam", "ma"]): "deep"}]}}
    for _ in range(2):
        assert P("alpha.beta[1].gamma").query(tree) == "deep"
        assert P(fresh("alpha.beta[1].gamma")).query(tree) == "deep"
        assert P("alpha.delta").get(tree, "none") == "none"


@pytest.mark.parametrize("name", ["parse", "from_value", "from_json", "__vn_accept__"])
def test_class_methods_stay_bound_to_the_class(name):
    method = getattr(KeyPath, name)
    assert method.__self__ is KeyPath
    assert getattr(P("a"), name).__self__ is KeyPath
    assert method.__name__ == name


def test_class_methods_read_through_the_class_or_a_path():
    assert inspect.signature(KeyPath.parse) == inspect.signature(lambda path_str, parent=None: None)
    assert P("a").parse("b.c") == P("b.c")
    assert P("a").from_value("x[0]") == P("x[0]")
    assert KeyPath.from_json({"value": "a[1]"}) == P("a[1]")
    assert KeyPath.__vn_accept__(1) is NotImplemented
    assert repr(KeyPath.parse).startswith("<built-in method parse of type object")


TREE = {"a": {"b": [5, 6]}}


@pytest.mark.parametrize("call, expected", [
    (lambda: P("a.b[1]", None), P("a.b[1]")),
    (lambda: P("a.b[1]", parent=None), P("a.b[1]")),
    (lambda: P("b", P("a")), P("a.b")),
    (lambda: P("a.b[1]").query(TREE), 6),
    (lambda: P("a.b[1]").query(TREE, False), 6),
    (lambda: P("a.b[1]").query(TREE, use_inferred=False), 6),
    (lambda: P("a.c").get(TREE), None),
    (lambda: P("a.c").get(TREE, None), None),
    (lambda: P("a.c").get(TREE, 0, False), 0),
    (lambda: P("a.c").exists(TREE), False),
])
def test_calls_bound_by_position_or_keyword(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: P(), "KeyPath.parse() missing 1 required positional argument: 'path_str'"),
    (lambda: P("a", None, 1), "KeyPath.parse() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: P("a").query(), "KeyPath.query() missing 1 required positional argument: 'src'"),
    (lambda: P("a").get({}, 1, False, 2), "KeyPath.get() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: P("a").exists({}, False), "KeyPath.exists() takes 1 positional argument but 2 were given"),
    (lambda: P("a").query({"a": 1}, 1), "argument 'use_inferred': 'int' object is not an instance of 'bool'"),
])
def test_positional_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
