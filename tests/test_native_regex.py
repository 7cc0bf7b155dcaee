"""The native matcher of Str patterns: for every pattern of its subset it
answers exactly what `re.Pattern.match` answers, on any str (non-ASCII
digits, letters and spaces, newlines, the empty str); every pattern outside
the subset, with a flag, over bytes or otherwise unsure is declined and
keeps the interpreter's call. A Str spec with such a pattern accepts and
refuses what it did before, with the same message and path."""
import os
import re
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vorn_probe as probe
from vorn import install
from vorn_core._native import Dict, Field, KeyPath, List, Schema, Str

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


def compiled(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return re.compile(pattern)
        except (re.error, FutureWarning, OverflowError):
            return None


@bounded
@given(patterns, st.lists(texts, min_size=1, max_size=6))
def test_the_native_matcher_answers_as_re_does(pattern, samples):
    p = compiled(pattern)
    if p is None:
        return
    for text in samples:
        got = probe.native_regex_match(p, text)
        if got is not None:
            assert got == bool(p.match(text)), (pattern, text)


@bounded
@given(patterns)
def test_generated_patterns_are_mostly_taken(pattern):
    # A pattern of the subset is declined only for the two limits: more
    # positions than a word holds, or a repeated part that matches "".
    p = compiled(pattern)
    if p is None or native(pattern, "") is not None:
        return
    assert len(pattern) > 60 or re.search(r"[*+]|\{(\d*,)?[2-9]|\{\d*,\}", pattern), pattern


@bounded
@given(patterns, texts)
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
    (r"(a?)*", 0), (r"(a|)+", 0), (r"(?:)*", 0), (r"(a*){2}", 0), (r"(?:a?){2,3}", 0),
    (r"a{65}", 0), (r"\d{1,100}", 0), ("[ab]" * 65, 0), (r"a{1001}", 0),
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


def test_a_str_subclass_value_still_meets_the_interpreter():
    class S(str):
        pass

    spec = Str(regex=r"a+")
    value = S("aa")
    assert spec.apply(value) == "aa"
    with pytest.raises(ValueError):
        spec.apply(S("b"))
