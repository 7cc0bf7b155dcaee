"""Key texts and key patterns, exact on every road: a str key without a
UTF-8 form (a file name decoded with surrogate escapes) is simply no
constant key, wherever a constant is looked up; a class test of the native
matcher costs a bounded time per character whatever the size of the class; a
pattern whose text is a str subclass that reads as a str (an
`enum.StrEnum` member) takes the native matcher; and repeated parts that
can match the empty string are native too, with the answer of `re`."""
import enum
import os
import re
import time

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import _vorn_probe as probe
from timing import deadline, interpreter_answers, release_only
from vorn import install
from vorn.objects import host_class
from vorn.symbolic import Dict as SymDict
from vorn_core._native import ConstStrKey, Dict, Field, Int, KeyPath, List, Schema, Str, StrKey

install.install_all()

EXAMPLES = int(os.environ.get("VORN_PROPERTY_EXAMPLES", "300"))
bounded = settings(max_examples=EXAMPLES, deadline=None, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def native(pattern, text):
    """The native matcher's answer, or None when the pattern has none."""
    return probe.native_regex_match(pattern if isinstance(pattern, re.Pattern) else re.compile(pattern), text)


# --- a key without a UTF-8 form is no constant key ------------------------------------------

SURROGATE = os.fsdecode(b"report-\xff.txt")  # 'report-\udcff.txt'
ORDINARY = "report-f.txt"


def open_schema():
    return Schema([Field("a", Int(default=0)), Field(StrKey(), Int())], allow_nonconst_keys=True)


def closed_schema():
    return Schema([Field("a", Int(default=0))])


def open_object(**kw):
    return host_class([Field("a", Int(default=1)), Field(StrKey(), Int(default=0))], name="Q",
                      open_schema=True)(**kw)


def closed_object(**kw):
    return host_class([Field("a", Int(default=1))], name="P")(**kw)


def init_again(schema, key):
    d = SymDict({}, value_spec=Dict(schema()))
    d.__init__({key: 1}, value_spec=Dict(schema()))
    return dict(d)


def written(schema, key):
    d = SymDict({}, value_spec=Dict(schema()))
    d[key] = 1
    return dict(d)


# Every road on which a key meets the constant keys of a schema: (road, run(key)).
CONST_ROADS = [
    ("ConstStrKey ==", lambda key: (ConstStrKey("a") == key, key == ConstStrKey("a"), ConstStrKey("a") != key)),
    ("ConstStrKey.match", lambda key: ConstStrKey("a").match(key)),
    ("ConstStrKey.extend", lambda key: ConstStrKey("a").extend(key)),
    ("in a list of keys", lambda key: ConstStrKey("a") in [key]),
    ("dict apply", lambda key: Dict(open_schema()).apply({key: 1})),
    ("dict apply, copied", lambda key: Dict(open_schema()).apply({key: 1}, inplace=False)),
    ("closed dict apply", lambda key: Dict(closed_schema()).apply({key: 1})),
    ("schema apply", lambda key: open_schema().apply({key: 1})),
    ("list of dicts", lambda key: List(Dict(open_schema())).apply([{key: 1}, {"a": 2, key: 3}])),
    ("get_field", lambda key: open_schema().get_field(key) is not None),
    ("get", lambda key: open_schema().get(key)),
    ("resolve", lambda key: open_schema().resolve([key, "a"])),
    ("closed resolve", lambda key: closed_schema().resolve(["a", key])),
    ("symbolic construct", lambda key: dict(SymDict({key: 1}, value_spec=Dict(open_schema())))),
    ("closed symbolic construct", lambda key: dict(SymDict({key: 1}, value_spec=Dict(closed_schema())))),
    ("item write", lambda key: written(open_schema, key)),
    ("closed item write", lambda key: written(closed_schema, key)),
    ("__init__ again", lambda key: init_again(open_schema, key)),
    ("closed __init__ again", lambda key: init_again(closed_schema, key)),
    ("object construct", lambda key: open_object(**{key: 2}).field_dict()),
    ("object construct with the constant", lambda key: open_object(a=3, **{key: 2}).field_dict()),
    ("closed object construct", lambda key: closed_object(**{key: 2}).field_dict()),
    ("object to_json", lambda key: open_object(**{key: 2}).to_json()),
]


def key_outcome(run, key):
    """The road's result or error, with the key's text, as is or in a repr,
    written as <key>."""
    def scrub(text):
        return text.replace(repr(key)[1:-1], "<key>").replace(key, "<key>")
    try:
        return scrub(repr(run(key)))
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return type(e).__name__, [scrub(a) if isinstance(a, str) else a for a in e.args]


@pytest.mark.parametrize("road, run", CONST_ROADS, ids=[r for r, _ in CONST_ROADS])
def test_a_key_without_utf8_form_is_no_constant_key_on_every_road(road, run):
    got = key_outcome(run, SURROGATE)
    assert "UnicodeEncodeError" not in str(got)
    assert got == key_outcome(run, ORDINARY)


# --- a class test costs a bounded time per character whatever the class ---------------------

CJK = [chr(0x4E00 + 5 * i) for i in range(4000)]  # 4,000 single characters, none adjacent
SMALL = CJK[-4:]  # the last members: a scan of the class meets them last


def class_of(chars, negated=False):
    return "[" + ("^" if negated else "") + "".join(chars) + "]"


def best_time(match, key, rounds=3, repeat=8):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeat):
            assert match(key)
        best = min(best, time.perf_counter() - start)
    return best


# A ratio of times: the sanitizer's and the debug interpreter's costs are
# not the release build's, so it is timed on the release build only.
@release_only
@pytest.mark.parametrize("make", [
    pytest.param(lambda p: StrKey(p).match, id="StrKey"),
    pytest.param(lambda p: lambda v: Str(regex=p).apply(v) is v, id="Str"),
])
def test_a_class_test_costs_the_same_whatever_the_class_size(make):
    key = "".join(SMALL) * 50_000  # 200,000 characters, each in both classes
    small, huge = f"^{class_of(SMALL)}+$", f"^{class_of(CJK)}+$"
    assert native(huge, key) is True and native(small, key) is True
    with deadline(20):
        ratio = best_time(make(huge), key, rounds=5) / best_time(make(small), key, rounds=5)
    # A scan of the class costs hundreds of times the small class's test;
    # the bound leaves room for a loaded machine.
    assert ratio < 20, ratio


def huge_class_keys():
    near = [c for lo in (0x4E00, 0x4E00 + 5 * 1999, 0x4E00 + 5 * 3999) for c in range(lo - 2, lo + 3)]
    return [chr(c) for c in near] + ["a", "1", "\u0661", " ", "\U0001F600", "\uffff", "\ud800"]


@pytest.mark.parametrize("pattern", [
    pytest.param(f"^{class_of(CJK)}+$", id="class"),
    pytest.param(f"^{class_of(CJK, negated=True)}+$", id="negated"),
    pytest.param(rf"^[\d{''.join(CJK)}]+$", id="with a category"),
    pytest.param(rf"^[^\w{''.join(CJK)}]+$", id="negated with a category"),
    pytest.param(rf"^[\s{''.join(CJK[::2])}]*[{''.join(CJK[1::2])}]$", id="two classes"),
])
def test_a_huge_class_answers_as_re(pattern):
    p = re.compile(pattern)
    key = StrKey(p)
    keys = huge_class_keys()
    for a in keys:
        for b in keys[::3]:
            assert native(p, a + b) is bool(p.match(a + b)), (a, b)
            assert key.match(a + b) is bool(p.match(a + b)), (a, b)


def code_point_ranges():
    point = st.one_of(st.integers(0x100, 0x3000), st.integers(0xD7F0, 0x10100), st.integers(0x100, 0x10FFFF))
    return st.lists(st.tuples(point, st.integers(0, 300)), min_size=1, max_size=60)


@bounded
@given(code_point_ranges(), st.booleans(), st.sampled_from(["", r"\d", r"\w", r"\S"]), st.data())
@interpreter_answers
def test_generated_wide_classes_answer_as_re(ranges, negated, category, data):
    members = [(lo, min(lo + width, 0x10FFFF)) for lo, width in ranges]
    body = "".join(rf"\U{lo:08x}-\U{hi:08x}" for lo, hi in members)
    p = re.compile("[" + ("^" if negated else "") + category + body + "]+x?$")
    assert native(p, "") is not None
    ends = [c for lo, hi in members for c in (lo - 1, lo, hi, hi + 1) if 0 <= c <= 0x10FFFF]
    chars = st.one_of(st.sampled_from(ends), st.integers(0, 0x10FFFF)).map(chr)
    for text in data.draw(st.lists(st.text(chars, min_size=1, max_size=4), min_size=1, max_size=8)):
        assert native(p, text) is bool(p.match(text)), text


# --- a pattern text of a str subclass -----------------------------------------------------


class Slug(enum.StrEnum):
    HOSTILE = r"^(a+)+$"
    NAME = r"^[a-z][a-z0-9_]*$"


class Tagged(str):
    """A str subclass with methods of its own that the parser never calls."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)

    def __len__(self):
        return str.__len__(self)


class Indexed(str):
    """A str subclass whose indexing the parser calls: what it reads is not
    the str's content, so the pattern keeps the interpreter's call."""

    def __getitem__(self, i):
        return "b" if str.__getitem__(self, i) == "a" else str.__getitem__(self, i)


@pytest.mark.parametrize("text", [Slug.HOSTILE, Slug.NAME, Tagged(r"^(a+)+$")], ids=repr)
def test_a_pattern_text_read_as_a_str_takes_the_native_matcher(text):
    p = re.compile(text)
    assert type(p.pattern) is type(text)
    for value in ("aaa", "a_1", "a" * 8 + "!", "", "Ab"):  # short: `re` backtracks on the first
        assert native(p, value) is bool(p.match(value)), value
        assert StrKey(text).match(value) is bool(p.match(value)), value


def test_a_hostile_pattern_of_a_str_enum_refuses_in_linear_time():
    hostile = "a" * 64 + "!"
    with deadline(10):
        assert StrKey(Slug.HOSTILE).match(hostile) is False
        with pytest.raises(ValueError, match="does not match regular expression"):
            Str(regex=Slug.HOSTILE).apply(hostile)
        with pytest.raises(KeyError):
            Dict(Schema([Field(StrKey(Slug.HOSTILE), Int())], allow_nonconst_keys=True)).apply({hostile: 1})


def test_a_pattern_text_with_its_own_indexing_keeps_the_interpreter_s_call():
    p = re.compile(Indexed("^a+$"))
    assert p.match("bb") and not p.match("aa")  # the parser read "^b+$"
    assert native(p, "bb") is None
    assert StrKey(p).match("bb") is True and StrKey(p).match("aa") is False
    assert Str(regex=p).apply("bb") == "bb"


# --- repeated parts that can match the empty string ------------------------------------------

# (pattern, matching texts, refused texts)
NULLABLE = [
    (r"(a*)*b", ["b", "aab", "bx"], ["", "a", "ca"]),
    (r"^(\w*\s?)+$", ["", "ab cd", "ab  cd\n", "a_1 b"], ["ab!", "!", "a-"]),
    (r"(a?)*", ["", "b"], []),
    (r"(a|)+c", ["c", "aac"], ["", "ab"]),
    (r"(?:)*x", ["x"], ["", "y"]),
    (r"^(a*){2}$", ["", "aaa"], ["b", "ab"]),
    (r"^(?:a?){2,3}$", ["", "a", "aaa"], ["aaaa", "b"]),
    (r"^(a?){3}b", ["b", "ab", "aaab"], ["aaaab", "c"]),
    (r"^(?:a?b?){2,4}c$", ["c", "abc", "ababbac", "bbbbc"], ["ababababac", "ac c"]),
    (r"^(?:a|()){1,3}$", ["", "a", "aaa"], ["aaaa"]),
    (r"^(a*?)*?b", ["b", "aab"], ["a", ""]),
    (r"^(a?)+?$", ["", "aa"], ["ab"]),
    (r"^(?:x?y?)*z", ["z", "xyxz", "yyz"], ["xy", ""]),
    (r"^((a*)(b*))*c\Z", ["c", "abbac", "bac"], ["c\n", "abd"]),
    (r"^(?:\d*|[a-z]{0,2})+-$", ["-", "12ab3-", "abc-"], ["A-", ""]),
    (r"^(?:a*b?){0,3}$", ["", "ab", "aaabab", "aaaaaa", "bbb"], ["bbbb", "abababa"]),
]


@pytest.mark.parametrize("pattern, good, bad", NULLABLE)
def test_nullable_repeats_are_native_and_answer_as_re(pattern, good, bad):
    p = re.compile(pattern)
    for text in good:
        assert p.match(text) and native(p, text) is True, text
        assert StrKey(pattern).match(text) is True
    for text in bad:
        assert not p.match(text) and native(p, text) is False, text
        assert StrKey(pattern).match(text) is False


# Nullable repeats on which the interpreter's match backtracks for seconds
# over a refused key of some 24 characters: (pattern, the refused key).
HOSTILE = [
    (r"^(\w*\s?)+$", lambda n: "ab cd" * (n // 5) + "!"),
    (r"(a*)*b", lambda n: "a" * n),
    (r"^(?:a?a?)*$", lambda n: "a" * n + "!"),
    (r"^(\d*[a-z]?)+\d$", lambda n: "1a" * (n // 2) + "!"),
    (r"^a(?:(?:){1000,}){1000,}b", lambda n: "a" * n),  # `re` walks the empty copies, nested
]


@pytest.mark.parametrize("size", [40, 20_000])
@pytest.mark.parametrize("pattern, bad", HOSTILE)
def test_a_hostile_key_over_a_nullable_repeat_is_refused_in_linear_time(pattern, bad, size):
    key_spec, spec, key = StrKey(pattern), Str(regex=pattern), bad(size)
    schema = Schema([Field(key_spec, Int())], allow_nonconst_keys=True)
    with deadline(10):
        start = time.process_time()
        assert key_spec.match(key) is False
        with pytest.raises(KeyError):
            Dict(schema).apply({key: 1})
        with pytest.raises(ValueError, match="does not match regular expression"):
            spec.apply(key, root_path=KeyPath("r"))
        spent = time.process_time() - start
    assert spent < 1.0, spent


# Patterns weighted toward repeats of parts that can match the empty string.
ATOMS = ["a", "b", "ab", r"\d", r"\s", ".", "[ab]", "[^a]", ""]
QUANTIFIERS = ["", "*", "+", "?", "*?", "+?", "??", "{2}", "{0,2}", "{1,3}", "{2,}", "{,2}?", "{0}"]


def nullable_patterns():
    leaf = st.tuples(st.sampled_from(ATOMS), st.sampled_from(QUANTIFIERS)).map("".join)

    def grow(inner):
        seq = st.lists(inner, min_size=1, max_size=3).map("".join)
        alt = st.lists(seq, min_size=1, max_size=3).map("|".join)
        group = st.tuples(st.sampled_from(["(", "(?:"]), alt, st.just(")"), st.sampled_from(QUANTIFIERS))
        return group.map("".join)

    body = st.recursive(leaf, grow, max_leaves=6)
    seqs = st.lists(body, min_size=1, max_size=3).map("".join)
    return st.tuples(st.sampled_from(["", "^"]), seqs, st.sampled_from(["", "$", r"\Z", "b"])).map("".join)


texts = st.text(st.sampled_from(["a", "b", "1", " ", "\n", "c"]), max_size=7)


@bounded
@given(nullable_patterns(), st.lists(texts, min_size=1, max_size=8))
@example("(?a)", ["a"])  # a group of "?" then "a": the ASCII flag set inline
@interpreter_answers
def test_generated_nullable_repeats_answer_as_re(pattern, samples):
    try:
        p = re.compile(pattern)
    except (re.error, OverflowError):
        return
    answers = [native(p, text) for text in samples]
    if answers[0] is None:  # declined past 64 positions (counted copies, a long text), a possessive
        # repeat, or a flag the pattern sets inline (`(?a)` reads "?" then "a" in a group)
        assert ("{" in pattern or len(pattern) > 60 or re.search(r"[*+?}]\+", pattern)
                or p.flags != re.compile("").flags), pattern
        return
    for text, got in zip(samples, answers):
        assert got is bool(p.match(text)), (pattern, text)
