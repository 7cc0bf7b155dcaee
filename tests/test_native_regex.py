"""The native matcher of Str patterns: for every pattern of its subset it
answers exactly what `re.Pattern.match` answers, on any str (non-ASCII
digits, letters and spaces, newlines, the empty str); every pattern outside
the subset, with a flag, over bytes or otherwise unsure is declined and
keeps the interpreter's call. A Str spec with such a pattern accepts and
refuses what it did before, with the same message and path. The native
answer stands for a refusal too: a pattern on which the interpreter's
match backtracks for time exponential in the str refuses it on every road
in time linear in the str, with the message of the interpreter's road."""
import os
import re
import time
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vorn_probe as probe
from timing import TIMED, deadline, interpreter_answers
from vorn import install
from vorn.symbolic import Dict as SymDict
from vorn.symbolic import List as SymList
from vorn_core._native import Dict, Field, Int, KeyPath, List, Schema, Str, StrKey, Tuple, Union

install.install_all()

EXAMPLES = int(os.environ.get("VORN_PROPERTY_EXAMPLES", "300"))
bounded = settings(max_examples=EXAMPLES, deadline=None, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])



def native(pattern, text, flags=0):
    return probe.native_regex_match(re.compile(pattern, flags), text)


# --- generated patterns of the subset against re --------------------------------------

# Code points where the Unicode categories and the ASCII view disagree, line
# ends `$` and `.` care about, and plain ones.
ALPHABET = ["a", "b", "c", "z", "A", "0", "1", "9", "_", "-", ".", " ", "\n", "\t", "\r", "\x0b",
            "\x85", "\xa0", "\u2028", "\u3000", "é", "ß", "Ж", "ǅ", "\u0661", "\u0966", "²", "½",
            "\u2167", "\U0001d7d8", "😀", "]", "^", "\\", "\x00", "\ud800"]
texts = st.one_of(st.text(st.sampled_from(ALPHABET), max_size=8), st.text(max_size=6))

LITERALS = ["a", "b", "c", "A", "0", "9", "_", "-", " ", "é", "\u0661", "😀", "}", "]", "#",
            r"\.", r"\-", r"\\", r"\$", r"\^", r"\*", r"\[", r"\(", r"\n", r"\t", r"\x41", r"\u00e9",
            r"\U0001F600", r"\é", r"\ ", r"\a", r"\f", r"\v", r"\r"]
CATEGORIES = [r"\d", r"\D", r"\w", r"\W", r"\s", r"\S"]
CLASS_MEMBERS = ["a", "b", "z", "0", "9", "_", ".", "é", "\u0661", "$", "^", "|", "*", "(", ")",
                 r"\]", r"\-", r"\\", r"\n", r"\b", r"\x7a"] + CATEGORIES
RANGES = ["a-c", "0-9", "A-Z", "a-z", "à-ÿ", r"\x30-\x39", "--/", r"\--0", "!-/", r"\u0600-\u06ff"]


@st.composite
def char_classes(draw):
    head = draw(st.sampled_from(["", "]"]))  # a leading `]` stands for itself
    members = draw(st.lists(st.sampled_from(CLASS_MEMBERS + RANGES), min_size=0 if head else 1,
                            max_size=4))
    tail = draw(st.sampled_from(["", "-"]))
    negated = draw(st.booleans())
    return "[" + ("^" if negated else "") + head + "".join(members) + tail + "]"


atoms = st.one_of(st.sampled_from(LITERALS), st.sampled_from(CATEGORIES), st.just("."),
                  char_classes())
QUANTIFIERS = ["*", "+", "?", "{2}", "{0,2}", "{1,}", "{,2}", "{2,3}", "{0}", "{1}", "{0,1}", "{1,4}",
               "{3,5}", "{2,}"]
quantifiers = st.tuples(st.sampled_from(QUANTIFIERS), st.sampled_from(["", "?"])).map("".join)


def items(inner):
    plain = st.one_of(atoms, inner.map(lambda p: f"({p})"), inner.map(lambda p: f"(?:{p})"))
    return st.tuples(plain, st.one_of(st.just(""), quantifiers)).map("".join)


def sequences(inner):
    return st.lists(items(inner), max_size=4).map("".join)


groups = st.recursive(sequences(st.nothing()),
                      lambda inner: st.lists(sequences(inner), min_size=1, max_size=3).map("|".join),
                      max_leaves=8)
branches = st.tuples(st.sampled_from(["", "^", r"\A", "^^"]), sequences(groups),
                     st.sampled_from(["", "$", r"\Z", r"\z"])).map("".join)
patterns = st.lists(branches, min_size=1, max_size=3).map("|".join)


class StrSub(str):
    """A str subclass: the interpreter's matcher reads its code points as it
    reads a str's, and so does the native one."""

    def __repr__(self):
        return f"StrSub({str(self)!r})"


def compiled(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return re.compile(pattern)
        except (re.error, FutureWarning, OverflowError):
            return None


@bounded
@given(patterns, st.lists(texts, min_size=1, max_size=6))
@interpreter_answers
def test_the_native_matcher_answers_as_re_does(pattern, samples):
    p = compiled(pattern)
    if p is None:
        return
    key_spec = StrKey(p)  # a key's pattern takes the same matcher
    for text in samples:
        for value in (text, StrSub(text)):
            got = probe.native_regex_match(p, value)
            if got is not None:
                assert got == bool(p.match(value)), (pattern, value)
            assert key_spec.match(value) is bool(p.match(value)), (pattern, value)


@bounded
@given(patterns)
def test_generated_patterns_are_mostly_taken(pattern):
    # A pattern of the subset is declined only for its one limit: more
    # positions than a word holds, which takes a long text or counted copies.
    p = compiled(pattern)
    if p is None or native(pattern, "") is not None:
        return
    assert len(pattern) > 60 or re.search(r"\{(\d*,)?[2-9]|\{\d*,\}", pattern), pattern


@bounded
@given(patterns, texts)
@interpreter_answers
def test_a_str_spec_applies_as_before(pattern, text):
    p = compiled(pattern)
    if p is None:
        return
    spec = Str(regex=p)
    if p.match(text):
        assert spec.apply(text) is text
        data = [text, text]
        assert List(spec).apply(data) is data
        return
    for apply, path in ((spec.apply, "rows"), (lambda v, **kw: List(spec).apply([v], **kw), "rows[0]")):
        with pytest.raises(ValueError) as info:
            apply(text, root_path=KeyPath("rows"))
        assert str(info.value) == (f"String {text!r} does not match regular expression {pattern!r}. "
                                   f"(path={path})")


# --- tables -----------------------------------------------------------------------------

# (pattern, matching texts, refused texts)
TAKEN = [
    (r"^[a-z]+[0-9]+$", ["item0", "item999", "ab12\n", "x1"], ["9lives", "item", "item1\n\n", "Item1",
                                                              "item1 ", "item\u0661"]),
    (r"^[a-z]+[0-9]+\Z", ["item0"], ["item0\n"]),
    (r"a\z|b$", ["a", "b\n"], ["a\n", "b\n\n"]),
    (r"\d+", ["12", "\u0661\u0662", "\U0001d7d8"], ["²", "½", "\u2167", ""]),
    (r"\w+", ["ǅ", "_", "²", "½", "\u2167", "Ж"], ["-", " ", "\u00a0"]),
    (r"\s", [" ", "\t", "\x85", "\u2028", "\u3000", "\x1c"], ["\u200b", "a"]),
    (r"[\w.+-]+@[\w-]+\.[\w.]+$", ["a.b+c@d-e.org"], ["a@b", "@b.c", "a@b.c d"]),
    (r"^\d{3}-\d{4}$", ["555-1234", "555-1234\n"], ["5551234", "55-1234", "555-12345"]),
    (r"^(foo|bar)+$", ["foo", "barfoo"], ["", "fob", "foo\n\n"]),
    (r"(?P<year>\d{4})-(?P<month>\d\d)", ["2024-01x"], ["24-01"]),
    (r"a*?b|c+?", ["b", "aab", "c"], ["", "a"]),
    (r"[]a]", ["]", "a"], ["b"]),
    (r"[^]a]", ["b", "\n"], ["]", "a", ""]),
    (r"[a-]", ["a", "-"], ["b"]),
    (r"[\d-]", ["-", "7"], ["a"]),
    (r".", ["a", "\r", "😀"], ["\n", ""]),
    (r"", ["", "x"], []),
    (r"^$", ["", "\n"], ["a", "\n\n"]),
    (r"a|", ["", "b"], []),
    (r"\x41\u00e9\U0001F600", ["Aé😀"], ["Ae😀"]),
    (r"\é\-", ["é-"], ["e-"]),
    (r"x{0}y", ["y"], ["xy"]),
    (r"x{,2}y", ["y", "xxy"], ["xxxy"]),
    (r"()a", ["a"], ["b"]),
    (r"^[a-z]{1,60}$", ["a", "z" * 60, "q" * 60 + "\n"], ["", "z" * 61, "z" * 59 + "0"]),
    (r"^(ab){2,4}c?$", ["abab", "abababab", "ababc"], ["ab", "ababababab", "ababa"]),
    (r"^(?:a|bc){1,3}x{2,}$", ["axx", "bcabcxxxx"], ["ax", "abcabcaxx", "xx"]),
    (r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
     ["123e4567-e89b-12d3-a456-426614174000"], ["123e4567-e89b-12d3-a456-42661417400", "123e4567e89b12d3"]),
]


@pytest.mark.parametrize("pattern, good, bad", TAKEN)
def test_patterns_of_the_subset_are_taken_and_answer_as_re(pattern, good, bad):
    p = re.compile(pattern)
    for text in good:
        assert p.match(text) and native(pattern, text) is True, text
    for text in bad:
        assert not p.match(text) and native(pattern, text) is False, text


DECLINED = [
    ("a", re.IGNORECASE), ("a", re.MULTILINE), ("a", re.DOTALL), ("a", re.VERBOSE), ("a", re.ASCII),
    (r"(?i)a", 0), (r"(?m)^a", 0), (r"(?s).", 0), (r"(?a)\w", 0), (r"(?x)a b", 0), (r"(?i:a)", 0),
    (r"(?=a)a", 0), (r"(?!a)b", 0), (r"(?<=a)b", 0), (r"(?<!a)b", 0), (r"(?>a+)b", 0),
    (r"(a)\1", 0), (r"(?P<x>a)(?P=x)", 0), (r"(a)?(?(1)b|c)", 0), (r"(?#note)a", 0),
    (r"\ba", 0), (r"a\B", 0), (r"\N{DIGIT ONE}", 0), (r"\0", 0), (r"\141", 0),
    (r"a^b", 0), (r"(^a)", 0), (r"(a$)", 0), (r"$a", 0), (r"a\Zb", 0), (r"a\zb", 0), (r"(a\z)", 0),
    (r"a\A", 0), (r"a$$", 0),
    (r"a*+", 0), (r"a++", 0), (r"a?+", 0), (r"a{1,2}+", 0),
    (r"a{", 0), (r"a{x}", 0), (r"a{1,2", 0), (r"a{}", 0), (r"a{ 1}", 0),
    (r"a{65}", 0), (r"\d{1,100}", 0), ("[ab]" * 65, 0), (r"a{1001}", 0),
    (r"(?:){1001}", 0), (r"(?:a{0}){0,1001}", 0),
    # repeats that would multiply past a word of positions, and anchors inside repeats
    (r"(?:(?:a?){0,1000}){0,1000}", 0), (r"(?:(?:(?:a?){0,1000}){0,1000}){0,1000}", 0),
    (r"(?:(?:a?)*){0,1000}", 0), (r"(?:a?){0,1000}", 0),
    (r"(?:^){0,1000}", 0), (r"(?:a$){0,1000}", 0), (r"(?:\A)*a", 0), (r"(?:\Z)*", 0), (r"(?:$)*", 0),
    (r"^(?:$|a){0,1000}", 0),
]


@pytest.mark.parametrize("pattern, flags", DECLINED)
def test_patterns_outside_the_subset_are_declined(pattern, flags):
    assert native(pattern, "a", flags) is None


@pytest.mark.parametrize("pattern", [r"[[a]", r"[a--b]", r"[a&&b]", r"[a||b]", r"[a~~b]", r"[a-\d]"])
def test_class_texts_the_parser_warns_about_or_refuses_are_declined(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            p = re.compile(pattern)
        except re.error:
            return
    assert probe.native_regex_match(p, "a") is None


def test_a_bytes_pattern_or_another_object_is_declined():
    assert probe.native_regex_match(re.compile(rb"a"), "a") is None
    assert probe.native_regex_match("a", "a") is None


# --- counted repeats that would multiply -------------------------------------------------
# A counted repeat lays out copies of its part, and a part that reads no
# character matches the empty string only, whatever its count: it is laid
# out once, so nested counts never multiply; a part that reads one stops the
# layout at the positions a word holds. A build costs at most some copies
# of the pattern's text, never a product of its counts.

# (pattern, matching texts, refused texts). Every count of 1000 is on a part
# that reads no character; the interpreter's own match walks such counts one
# by one (a billion steps for the fourth row), so its answer is taken from
# the same text with 0 for 1000, which matches the same strs.
MULTIPLYING = [
    ("(?:(?:(?:(?:)){0,1000}){0,1000}){0,1000}", ["", "a", "\n"], []),
    ("^(?:(?:(?:(?:)){0,1000}){0,1000}){0,1000}$", ["", "\n"], ["a", "\n\n"]),
    ("(?:(?:(?:){0,1000}){0,1000}a?){0,60}$", ["", "a" * 60, "a" * 60 + "\n"], ["b", "ab", "aaab"]),
    ("^(?:(?:(?:a{0}){1000}){1000}){1000}b", ["b", "bb"], ["", "ab"]),
    ("^(?:(?:(?:)*){0,1000}){1000}(?:x|(?:){1000}y)$", ["x", "y"], ["", "xy"]),
    (r"^(?:(?:(?:){1000}\d){0,2}(?:(?:a{0})*){0,1000}-){1,3}\Z", ["-", "1-", "12-3--"], ["123-", "----", "1-\n"]),
    ("^a(?:(?:){0,1000}|b{0}){1000}b+$", ["ab", "abbb"], ["a", "abc"]),
    ("^(?:(?:(?:)){1000,}){1000,}a", ["a", "ab"], ["", "b"]),
    pytest.param("(?:" + "(?:" * 60 + "){0,1000}" * 60 + "a{2}){30}$", ["a" * 60], ["a" * 59, "a" * 61],
                 id="60 nested counts, 30 copies"),
]


def read_by_re(pattern):
    return re.compile(pattern.replace("1000", "0"))


def build_time(pattern):
    """CPU seconds to build a key spec and a Str spec over the pattern."""
    p = re.compile(pattern)
    start = time.process_time()
    StrKey(p), Str(regex=p)
    return time.process_time() - start


@pytest.mark.parametrize("pattern, good, bad", MULTIPLYING)
def test_counts_on_parts_that_read_nothing_do_not_multiply(pattern, good, bad):
    # Before, the first row laid out a billion empty copies (seconds to
    # minutes) and the third 6 x 10^7.
    assert build_time(pattern) < 0.05 or not TIMED
    key_spec, twin = StrKey(pattern), read_by_re(pattern)
    for text in good + bad:
        expected = text in good
        assert bool(twin.match(text)) is expected, text
        for value in (text, StrSub(text)):
            assert native(pattern, value) is expected, value
            assert key_spec.match(value) is expected, value


@pytest.mark.parametrize("pattern", [pattern for pattern, flags in DECLINED if "1000" in pattern])
def test_declined_repeats_that_would_multiply_are_declined_quickly(pattern):
    assert build_time(pattern) < 0.05 or not TIMED


# Parts of a generated pattern: those that read no character and those
# that read one, under counts that would multiply.
EMPTY_PARTS = ["", "(?:)", "a{0}", "(?:b){0}", "(?:(?:){1000}){0,1000}"]
READING_PARTS = ["a", "a?", "[ab]", "b*", r"\d?"]
COUNTS = ["{0,1000}", "{1000}", "{1000,}", "{0,1000}?", "*", "+", "?", "{2}", "{0,2}", "{1,3}"]


def multiplying_patterns():
    leaf = st.sampled_from(EMPTY_PARTS + READING_PARTS)

    def grow(inner):
        body = st.lists(inner, min_size=1, max_size=3).map("".join)
        return st.tuples(body, st.sampled_from(COUNTS)).map(lambda t: f"(?:{t[0]}){t[1]}")

    nests = st.recursive(leaf, grow, max_leaves=6)
    return st.tuples(st.sampled_from(["", "^"]), st.lists(nests, min_size=1, max_size=3).map("".join),
                     st.sampled_from(["", "$", r"\Z", "b"])).map("".join)


@bounded
@given(multiplying_patterns(), st.lists(st.text(st.sampled_from(["a", "b", "1", "\n"]), max_size=5),
                                        min_size=1, max_size=6))
@interpreter_answers
def test_generated_multiplying_repeats_build_quickly_and_answer_as_re(pattern, samples):
    # A pattern the native matcher takes has each count of 1000 on a part
    # that reads nothing (one that reads would take 1000 positions or more).
    assert build_time(pattern) < 0.05 or not TIMED, pattern
    if native(pattern, "") is None:
        return
    twin = read_by_re(pattern)
    for text in samples:
        assert native(pattern, text) is bool(twin.match(text)), (pattern, text)


# --- the Str spec around it ----------------------------------------------------------------

DEEP = 700

# (pattern, good element builder, failing element)
SPEC_CASES = [
    (r"^[a-z]+[0-9]+$", lambda i: f"item{i}", "item7\n\n"),
    (r"\d+", lambda i: str(i), "²"),
    (r"[^\W\d]\w*", lambda i: f"x{i}", "1x"),
    (r"(?i)item\d+", lambda i: f"ITEM{i}", "item"),  # declined: the interpreter decides
    (r"(a)\1|item", lambda i: f"item{i}", "ab"),
]


@pytest.mark.parametrize("inplace", [True, False])
@pytest.mark.parametrize("pattern, good, bad", SPEC_CASES)
def test_a_failing_element_deep_in_a_list_keeps_its_message_and_path(pattern, good, bad, inplace):
    spec = List(Str(regex=pattern))
    data = [good(i) for i in range(1000)]
    assert spec.apply(data) is data
    data[DEEP] = bad
    with pytest.raises(ValueError) as info:
        spec.apply(data, root_path=KeyPath("rows"), inplace=inplace)
    assert str(info.value) == (f"String {bad!r} does not match regular expression {pattern!r}. "
                               f"(path=rows[{DEEP}])")


@pytest.mark.parametrize("pattern, good, bad", SPEC_CASES)
def test_a_record_field_with_a_pattern_fails_the_same_way(pattern, good, bad):
    spec = List(Dict(Schema([Field("name", Str(regex=pattern))])))
    rows = [{"name": good(i)} for i in range(20)]
    assert spec.apply(rows) is rows
    rows[13] = {"name": bad}
    with pytest.raises(ValueError) as info:
        spec.apply(rows)
    assert str(info.value) == (f"String {bad!r} does not match regular expression {pattern!r}. "
                               f"(path=[13].name)")


def test_an_extended_spec_takes_the_base_pattern_and_its_matcher():
    spec = Str()
    spec.extend(Str(regex=r"^[a-z]+$"))
    assert List(spec).apply(["ab", "c"]) == ["ab", "c"]
    with pytest.raises(ValueError, match=r"String 'a1' does not match regular expression '\^\[a-z\]\+\$'"):
        List(spec).apply(["ab", "a1"])


def test_copies_keep_matching_as_the_original():
    import copy
    spec = Str(regex=r"\d{2}")
    for c in (copy.copy(spec), copy.deepcopy(spec)):
        assert List(c).apply(["12", "345"]) == ["12", "345"]
        with pytest.raises(ValueError):
            c.apply("1")


def test_a_str_subclass_value_is_matched_as_its_text():
    spec = Str(regex=r"a+")
    value = StrSub("aa")
    assert spec.apply(value) is value
    with pytest.raises(ValueError) as info:
        spec.apply(StrSub("b"))
    assert str(info.value) == "String StrSub('b') does not match regular expression 'a+'. (path=)"


# --- refusals: the native answer stands ------------------------------------------------------

# Patterns of the subset on which the interpreter's match backtracks over a
# refused str for time exponential in its length (each added character
# doubles it, about: ^(a+)+$ takes some 50 ms at 20 characters, so hours at
# 40): (pattern, a matching str, the refused str of about n characters).
CATASTROPHIC = [
    (r"^(a+)+$", "aaa", lambda n: "a" * n + "b"),
    (r"^(a|a)+$", "a", lambda n: "a" * n + "b"),
    (r"^(a|aa)+$", "aaa", lambda n: "a" * n + "b"),
    (r"(a|a)+b", "aab", lambda n: "a" * n),
    (r"^(a+?)+?$", "aa", lambda n: "a" * n + "b"),
    (r"^(x+x+)+y", "xxy", lambda n: "x" * n),
    (r"^(\w+\s?)+$", "ab cd", lambda n: "a" * n + "!"),
    (r"^(\d+)*x", "12x", lambda n: "1" * n),
    (r"^([a-z]+)*[0-9]$", "abc1", lambda n: "a" * n + "!"),
    (r"^(?:[a-z0-9]+\.?)+@", "a.b@", lambda n: "a" * n),
    (r"^(Ж+)+$", "ЖЖ", lambda n: "Ж" * n + "!"),      # a two-byte str
    (r"^(😀+)+$", "😀", lambda n: "😀" * n + "!"),    # a four-byte str
]

# Every road on which a Str spec refuses a str: (road, apply(spec, good,
# bad) raising the refusal, the path its message names).
REFUSAL_ROADS = [
    ("apply", lambda s, g, b: s.apply(b, root_path=KeyPath("r")), "r"),
    ("_validate", lambda s, g, b: s._validate(KeyPath("r"), b), "r"),
    ("a str subclass", lambda s, g, b: s.apply(StrSub(b)), ""),
    ("list walk", lambda s, g, b: List(s).apply([g, b]), "[1]"),
    ("list walk, copied", lambda s, g, b: List(s).apply([g, b], inplace=False), "[1]"),
    ("tuple", lambda s, g, b: Tuple(s).apply((g, b)), "[1]"),
    ("fixed tuple", lambda s, g, b: Tuple([Int(), s]).apply((1, b)), "[1]"),
    ("union", lambda s, g, b: Union([Int(), s]).apply(b), ""),
    ("dict field", lambda s, g, b: Dict(Schema([Field("s", s)])).apply({"s": b}), "s"),
    ("schema", lambda s, g, b: Schema([Field("s", s)]).apply({"s": b}), "s"),
    ("open-key dict", lambda s, g, b: Dict(Schema([Field(StrKey(), s)], allow_nonconst_keys=True))
     .apply({"k": g, "m": b}), "m"),
    ("schema dict rule", lambda s, g, b: List(Dict(Schema([Field("s", s)]))).apply([{"s": g}, {"s": b}]),
     "[1].s"),
    ("field funnel", lambda s, g, b: Field("s", s).apply(b, root_path=KeyPath("f")), "f"),
    ("symbolic dict write", lambda s, g, b: SymDict(s=g, value_spec=Dict(Schema([Field("s", s)])))
     .__setitem__("s", b), "s"),
    ("symbolic list append", lambda s, g, b: SymList([g], value_spec=List(s)).append(b), "[1]"),
]


def refusal(road, spec, good, bad):
    """(type, message) of the error the road raises, or None when it accepts."""
    try:
        road(spec, good, bad)
    except Exception as e:
        return type(e), str(e)
    return None


def expected(bad, pattern, path):
    return ValueError, f"String {bad!r} does not match regular expression {pattern!r}. (path={path})"


@pytest.mark.parametrize("pattern, good, bad", CATASTROPHIC)
def test_catastrophic_patterns_are_native(pattern, good, bad):
    p = re.compile(pattern)
    assert p.match(good) and native(pattern, good) is True
    assert not p.match(bad(8)) and native(pattern, bad(8)) is False


@pytest.mark.parametrize("size", [64, 20_000])
@pytest.mark.parametrize("pattern, good, bad", CATASTROPHIC)
def test_a_catastrophic_refusal_takes_time_linear_in_the_str_on_every_road(pattern, good, bad, size):
    # At 64 characters the interpreter's backtracking would run for ages; at
    # 20,000 the whole cost is reading the str and writing its repr. CPU
    # time, so that a busy machine does not count.
    spec, value = Str(regex=pattern), bad(size)
    with deadline(10):
        start = time.process_time()
        for name, road, path in REFUSAL_ROADS:
            assert refusal(road, spec, good, value) == expected(
                StrSub(value) if name == "a str subclass" else value, pattern, path), name
        spent = time.process_time() - start
    assert spent < 1.0, spent


def twin(pattern):
    """The pattern compiled with DOTALL: the same text and the same answer on
    a str without a newline, but no native matcher, so the Str spec runs the
    interpreter's match for every value."""
    p = re.compile(pattern, re.DOTALL)
    assert probe.native_regex_match(p, "") is None
    return p


@pytest.mark.parametrize("pattern, good, bad", CATASTROPHIC)
def test_a_refusal_reads_as_on_the_interpreter_s_road(pattern, good, bad):
    # Sizes at which the interpreter's backtracking is still quick.
    native_spec, its_own = Str(regex=pattern), Str(regex=twin(pattern))
    assert native(pattern, "") is not None
    for size in range(0, 11):
        value = bad(size)
        for name, road, path in REFUSAL_ROADS:
            got = refusal(road, native_spec, good, value)
            assert got == refusal(road, its_own, good, value), (name, size)
            assert got == expected(StrSub(value) if name == "a str subclass" else value, pattern, path)


@bounded
@given(patterns, st.lists(texts.map(lambda t: t.replace("\n", "")), min_size=1, max_size=4))
@interpreter_answers
def test_native_and_interpreter_roads_agree_on_generated_patterns(pattern, samples):
    p = compiled(pattern)
    if p is None:
        return
    native_spec, its_own = Str(regex=p), Str(regex=twin(pattern))
    native_key, its_own_key = StrKey(p), StrKey(twin(pattern))
    for text in samples:
        for key in (text, StrSub(text)):
            for name, run in KEY_ROADS:  # a key's pattern, on the roads that meet keys (below)
                assert key_outcome(run, native_key, key) == key_outcome(run, its_own_key, key), (name, key)
        good = text if p.match(text) else None
        for name, road, path in REFUSAL_ROADS:
            if good is None and name in ("list walk", "tuple", "open-key dict", "schema dict rule",
                                         "symbolic dict write", "symbolic list append"):
                continue  # these take a matching str as well
            assert refusal(road, native_spec, good, text) == refusal(road, its_own, good, text), (name, text)


# --- key patterns ----------------------------------------------------------------------------
# A StrKey's pattern takes the native matcher where a Str spec's pattern
# takes it: the same subset and the same answers as the pattern's own
# `match`, for a str subclass too, the same messages on every road that
# meets a key (the generated patterns above check keys too), and a refusal
# in time linear in the key.


def key_schema(key_spec):
    return Schema([Field(key_spec, Int())], allow_nonconst_keys=True)


# Every road on which a key meets its key spec: (road, run(key spec, key)).
KEY_ROADS = [
    ("match", lambda k, key: k.match(key)),
    ("get_field", lambda k, key: key_schema(k).get_field(key) is not None),
    ("dict apply", lambda k, key: Dict(key_schema(k)).apply({key: 1})),
    ("symbolic dict", lambda k, key: SymDict({key: 1}, value_spec=Dict(key_schema(k)))),
    ("symbolic dict write", lambda k, key: SymDict({}, value_spec=Dict(key_schema(k))).__setitem__(key, 1)),
]


def key_outcome(run, key_spec, key):
    """The road's answer (a bool, or "accepted"), or the type and text of its error."""
    try:
        result = run(key_spec, key)
    except Exception as e:
        return type(e), str(e)
    return result if type(result) is bool else "accepted"


@pytest.mark.parametrize("pattern, good, bad", TAKEN)
def test_key_patterns_of_the_subset_answer_as_re(pattern, good, bad):
    key_spec = StrKey(pattern)
    for text in good + bad:
        for key in (text, StrSub(text)):
            assert key_spec.match(key) is bool(re.match(pattern, key)) is (text in good), key


@pytest.mark.parametrize("pattern, flags", DECLINED)
def test_key_patterns_outside_the_subset_keep_the_interpreter_s_answer(pattern, flags):
    p = re.compile(pattern, flags)
    for key in ("a", "A", "ab", "b", "", "\n", StrSub("a")):
        assert StrKey(p).match(key) is bool(p.match(key)), key


@pytest.mark.parametrize("size", [64, 20_000])
@pytest.mark.parametrize("pattern, good, bad", CATASTROPHIC)
def test_a_hostile_key_is_refused_in_time_linear_in_it_on_every_road(pattern, good, bad, size):
    key_spec, key = StrKey(pattern), bad(size)
    with deadline(10):
        start = time.process_time()
        assert key_spec.match(good) is True
        for name, run in KEY_ROADS:
            got = key_outcome(run, key_spec, key)
            assert got is False if name in ("match", "get_field") else got[0] is KeyError, name
        assert key_spec.match(StrSub(key)) is False
        spent = time.process_time() - start
    assert spent < 1.0, spent


@pytest.mark.parametrize("pattern, good, bad", CATASTROPHIC)
def test_a_refused_key_reads_as_on_the_interpreter_s_road(pattern, good, bad):
    native_key, its_own = StrKey(pattern), StrKey(twin(pattern))
    for size in range(0, 11):
        for key in (bad(size), good):
            for name, run in KEY_ROADS:
                assert key_outcome(run, native_key, key) == key_outcome(run, its_own, key), (name, size)


@pytest.mark.parametrize("made", [
    pytest.param(lambda k: __import__("copy").copy(k), id="copy"),
    pytest.param(lambda k: __import__("copy").deepcopy(k), id="deepcopy"),
    pytest.param(lambda k: StrKey.from_json(k.to_json()), id="from_json"),
])
def test_key_spec_copies_refuse_a_hostile_key_as_fast(made):
    key_spec = made(StrKey(r"^(a+)+$"))
    with deadline(10):
        assert key_spec.match("a" * 64 + "b") is False and key_spec.match("aaa") is True
