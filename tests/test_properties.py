"""Property tests: generated inputs against small Python models.

Sizes and example counts are bounded so the whole file stays within seconds,
also under the sanitizer and debug builds; VORN_PROPERTY_EXAMPLES scales the
example count for a longer local run.
"""
import collections
import copy
import os
import pickle
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

import vorn_core._native as native

EXAMPLES = int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150"))
bounded = settings(max_examples=EXAMPLES, deadline=None, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
stateful = settings(bounded, max_examples=max(10, EXAMPLES // 3), stateful_step_count=25)

needs_format = pytest.mark.skipif(not hasattr(native, "format"), reason="format not built yet")
needs_keypath = pytest.mark.skipif(not hasattr(native, "KeyPath"), reason="KeyPath not built yet")
needs_keypath_set = pytest.mark.skipif(not hasattr(native, "KeyPathSet"), reason="KeyPathSet not built yet")

INT64 = (-(2 ** 63), 2 ** 63 - 1)


# ---------------------------------------------------------------------------
# Flag scopes: a per-thread dict of forced flags.

FLAG_IDS = st.integers(0, 4)
FLAG_VALUES = st.sampled_from([True, False, None])


class FlagScopes(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.model = {}
        for i in range(5):
            native._flag_scope_del(i)

    @rule(flag=FLAG_IDS, value=FLAG_VALUES)
    def set(self, flag, value):
        assert native._flag_scope_set(flag, value) is None
        self.model[flag] = value

    @rule(flag=FLAG_IDS)
    def delete(self, flag):
        assert native._flag_scope_del(flag) is None
        self.model.pop(flag, None)

    @invariant()
    def agrees(self):
        missing = object()
        for i in range(5):
            assert native._flag_scope_has(i) is (i in self.model)
            assert native._flag_scope_get(i, missing) is self.model.get(i, missing)

    def teardown(self):
        for i in range(5):
            native._flag_scope_del(i)


@pytest.mark.hypothesis
def test_flag_scopes_follow_a_dict_model():
    run_state_machine_as_test(FlagScopes, settings=stateful)


def test_flag_scopes_of_two_threads_do_not_mix():
    barrier = threading.Barrier(2)
    seen = {}

    def worker(name, value):
        native._flag_scope_set(3, value)
        barrier.wait()
        seen[name] = native._flag_scope_get(3, "absent")
        native._flag_scope_del(3)

    threads = [threading.Thread(target=worker, args=(n, v)) for n, v in (("a", True), ("b", None))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"a": True, "b": None}


# ---------------------------------------------------------------------------
# format: a model of the renderer for scalars, containers and plain objects.

class Plain:
    """An object whose default text holds its address."""

    def method(self):
        pass


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return f"S<{self.text}>"

    def __repr__(self):
        return f"R<{self.text}>"


class StrSub(str):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


Pair = collections.namedtuple("Pair", "x y")

OTHERS = [
    Plain(), Plain().method, Shown("a"), Shown("two\nlines"), StrSub("sub"), IntSub(7), 1 + 2j,
    frozenset(), {1, 2}, range(3), native.MissingValue(), b"",
]
TRICKY_TEXT = ["", "'", '"', "\\", "\n", "\x00", "\ud800", "a\udfffb", "é", "\U0001f600", "`"]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(*INT64), st.floats(),
    st.text(max_size=12), st.sampled_from(TRICKY_TEXT), st.binary(max_size=12),
)
dict_keys = st.one_of(st.text(max_size=4), st.integers(-3, 3), st.booleans(), st.none(),
                      st.tuples(st.integers(0, 2)))


def containers(children):
    small = st.lists(children, max_size=4)
    return st.one_of(
        small, small.map(tuple), small.map(ListSub),
        st.tuples(children, children).map(lambda t: Pair(*t)),
        st.dictionaries(dict_keys, children, max_size=4),
        st.dictionaries(dict_keys, children, max_size=3).map(collections.OrderedDict),
    )


values = st.recursive(st.one_of(scalars, st.sampled_from(OTHERS)), containers, max_leaves=25)


def _indent(level):
    return "  " * level if level > 0 else ""


def _over(length, limit):
    return limit is not None and length > limit


def _trunc(value, limit, suffix):
    return repr(value[:limit] + suffix) if _over(len(value), limit) else repr(value)


class FormatModel:
    """What `format` renders, written as directly as the rules read."""

    def __init__(self, compact=False, root_indent=0, list_wrap_threshold=80, strip_object_id=False,
                 include_keys=None, exclude_keys=None, markdown=False, max_str_len=None,
                 max_bytes_len=None, custom_format=None):
        self.compact = compact
        self.threshold = list_wrap_threshold
        self.strip = strip_object_id
        self.include = include_keys
        self.exclude = exclude_keys
        self.markdown = markdown
        self.max_str = max_str_len
        self.max_bytes = max_bytes_len
        self.hook = custom_format
        self.root_indent = root_indent

    def __call__(self, value):
        text, quotable = self.render(value, self.root_indent, set(), top=True)
        if not (self.markdown and quotable):
            return text
        return f"```\n{text}\n```" if "\n" in text else f"`{text}`"

    def render(self, v, ri, memo, top=False):
        if self.hook is not None:
            hooked = self.hook(v, ri)
            if hooked is not None:
                return str(hooked), True
        t = type(v)
        if t in (int, float, bool):
            return repr(v), True
        if v is None:
            return "None", True
        if t is str:
            return _trunc(v, self.max_str, "..."), True
        if t is bytes:
            return _trunc(v, self.max_bytes, b"..."), True
        if t is type(Plain().method):
            return f"<bound method {v.__func__.__qualname__}>", True
        if id(v) in memo:
            return f"<recursive {t.__name__} at 0x{id(v):x}>", False
        memo.add(id(v))
        try:
            return self.render_other(v, ri, memo, top), True
        finally:
            memo.discard(id(v))

    def render_other(self, v, ri, memo, top):
        if isinstance(v, native.MissingValue):
            return "MISSING_VALUE"
        if isinstance(v, (list, tuple)):
            items = [self.render(x, ri + 1, memo)[0] for x in v]
            opening, closing = "[]" if isinstance(v, list) else "()"
            line = opening + ", ".join(items) + closing
            if self.compact or len(line) <= self.threshold:
                return line
            body = ",\n".join(_indent(ri + 1) + s for s in items)
            return f"{opening}\n{body}\n{_indent(ri)}{closing}"
        if isinstance(v, dict):
            entries = [f"{k!r}: {self.render(x, ri + 1, memo)[0]}"
                       for k, x in dict.items(v) if self.keeps(k, top)]
            if self.compact or not entries:
                return "{" + ", ".join(entries) + "}"
            body = ",\n".join(_indent(ri + 1) + e for e in entries)
            return "{\n" + body + "\n" + _indent(ri) + "}"
        text = repr(v) if self.compact else str(v)
        if self.strip and "object at 0x" in text:
            text = f"{type(v).__name__}(...)"
        return text

    def keeps(self, key, top):
        if not top:
            return True
        if self.include:
            return key in self.include
        return not (self.exclude and key in self.exclude)


def format_flags():
    key_lists = st.lists(dict_keys, max_size=3)
    return st.fixed_dictionaries({}, optional={
        "compact": st.booleans(),
        "root_indent": st.integers(-2, 4),
        "list_wrap_threshold": st.integers(-3, 120),
        "strip_object_id": st.booleans(),
        "include_keys": key_lists,
        "exclude_keys": key_lists,
        "markdown": st.booleans(),
        "max_str_len": st.one_of(st.none(), st.integers(-3, 12)),
        "max_bytes_len": st.one_of(st.none(), st.integers(-3, 12)),
        "custom_format": st.sampled_from([
            None,
            lambda v, ri: f"<int {v} at {ri}>" if type(v) is int else None,
            lambda v, ri: "hooked" if isinstance(v, Shown) else None,
        ]),
    })


@needs_format
@bounded
@given(value=values, flags=format_flags())
def test_format_agrees_with_the_model(value, flags):
    assert native.format(value, **flags) == FormatModel(**flags)(value)


@needs_format
@bounded
@given(items=st.lists(values, max_size=5), as_tuple=st.booleans(), slack=st.integers(-2, 2),
       root_indent=st.integers(0, 3))
def test_format_wraps_exactly_past_the_threshold(items, as_tuple, slack, root_indent):
    value = tuple(items) if as_tuple else items
    threshold = len(FormatModel(compact=True)(value)) + slack  # near the one-line length
    flags = {"list_wrap_threshold": threshold, "root_indent": root_indent}
    assert native.format(value, **flags) == FormatModel(**flags)(value)


@needs_format
@bounded
@given(value=values)
def test_compact_format_composes_from_the_items(value):
    text = native.format(value, compact=True)
    if type(value) in (list, tuple):
        opening, closing = "[]" if type(value) is list else "()"
        inner = ", ".join(native.format(x, compact=True) for x in value)
        assert text == opening + inner + closing
    elif type(value) is dict:
        inner = ", ".join(f"{k!r}: {native.format(x, compact=True)}" for k, x in value.items())
        assert text == "{" + inner + "}"


@needs_format
@bounded
@given(value=values, flags=format_flags(), at=st.integers(0, 3))
def test_format_marks_a_cycle_and_leaves_the_memo_as_found(value, flags, at):
    outer = [value]
    node = outer
    for _ in range(at):  # bury the back-reference a few levels down
        child = [node[-1]]
        node.append(child)
        node = child
    node.append(outer)
    memo = {12345}
    text = native.format(outer, memo=memo, **flags)
    assert memo == {12345}
    assert text == FormatModel(**flags)(outer)
    assert f"<recursive list at 0x{id(outer):x}>" in text


class Boom(Exception):
    pass


class Evil:
    def __init__(self, where):
        self.where = where

    def __str__(self):
        if self.where == "str":
            raise Boom("str")
        if self.where == "not-text":
            return 5
        return "evil"

    __repr__ = __str__

    def __eq__(self, other):
        if self.where == "eq":
            raise Boom("eq")
        return self is other

    __hash__ = object.__hash__

    def __iter__(self):
        raise Boom("iter")


class EvilList(list):
    def __iter__(self):
        raise Boom("iter")


class EvilTuple(tuple):
    def __iter__(self):
        yield 1
        raise Boom("iter")


def _make_evil(kind):
    return {"list": lambda: EvilList([1]), "tuple": lambda: EvilTuple((1, 2))}.get(kind, lambda: Evil(kind))()


# Built by name: hypothesis takes the repr of sampled elements, which would raise.
evil = st.sampled_from(["str", "not-text", "eq", "list", "tuple"]).map(_make_evil)
hostile_values = st.recursive(st.one_of(scalars, st.sampled_from(OTHERS), evil), containers, max_leaves=15)
hostile_flags = st.fixed_dictionaries({}, optional={
    "compact": st.sampled_from([True, False, 0, 1]) | evil,
    "root_indent": st.sampled_from([0, 3, -1, 2 ** 70, 1.5, None]),
    "list_wrap_threshold": st.sampled_from([80, 0, -1, 2 ** 70, 7.5, None, "x"]),
    "include_keys": st.sampled_from([None, [], ["a"], "abc", {0, 1}]) | evil.map(lambda e: [e]),
    "exclude_keys": st.sampled_from([None, [], ["a"], {True}]) | evil.map(lambda e: [e]),
    "max_str_len": st.sampled_from([None, 0, -1, 2 ** 70, 2.5, True]),
    "max_bytes_len": st.sampled_from([None, 0, 3, -2 ** 70]),
    "markdown": st.sampled_from([True, False, None]),
    "memo": st.sampled_from([None, set(), frozenset(), [], {1}]),
})


@needs_format
@bounded
@given(value=hostile_values, flags=hostile_flags)
def test_format_on_hostile_input_returns_text_or_raises_an_ordinary_error(value, flags):
    """Bad flags and failing objects raise their own errors; nothing else escapes."""
    try:
        text = native.format(value, **flags)
    except (Boom, TypeError, ValueError, OverflowError):
        return
    assert isinstance(text, str)


# ---------------------------------------------------------------------------
# KeyPath: parse and render, comparisons, arithmetic.

PLAIN_CHARS = st.characters(exclude_characters=".[]", exclude_categories=("Cs",))
plain_text = st.text(PLAIN_CHARS, min_size=1, max_size=6)


@st.composite
def complex_text(draw):
    """Text that needs brackets to render: it holds a dot or a balanced pair."""
    left = draw(st.text(PLAIN_CHARS, max_size=3))
    right = draw(st.text(PLAIN_CHARS, max_size=3))
    inner = draw(st.text(PLAIN_CHARS, max_size=3))
    return draw(st.sampled_from([f"{left}.{right}", f"{left}[{inner}]{right}", f"[{left}.{inner}]"]))


# Keys whose rendered text parses back to the same key (see the path syntax):
# Str keys that are not empty and whose brackets balance, bracketed ones not numeric;
# Int keys; integers beyond 64 bits, which parse back to the same Python int.
round_trip_keys = st.one_of(
    plain_text,
    complex_text(),
    st.integers(*INT64),
    st.integers(min_value=2 ** 63, max_value=2 ** 80),
    st.integers(min_value=-(2 ** 80), max_value=-(2 ** 63) - 1),
)
round_trip_key_lists = st.lists(round_trip_keys, max_size=6)


def _same_keys(got, want):
    return len(got) == len(want) and all(type(a) is type(b) and a == b for a, b in zip(got, want))


@needs_keypath
@bounded
@given(keys=round_trip_key_lists)
def test_keypath_render_then_parse_gives_the_keys_back(keys):
    KeyPath = native.KeyPath
    path = KeyPath(keys)
    text = path.path
    assert str(path) == repr(path) == text
    back = KeyPath.parse(text)
    assert _same_keys(back.keys, keys), (text, back.keys)
    assert back == path and back == text and hash(back) == hash(path) == hash(text)
    assert _same_keys(KeyPath.from_json(path.to_json()).keys, keys)
    assert path.depth == len(path) == len(keys) and bool(path) is bool(keys)
    assert path.is_root is (not keys)
    if keys:
        assert path.key == keys[-1] and _same_keys(path.parent.keys, keys[:-1])


@needs_keypath
@bounded
@given(keys=round_trip_key_lists, more=round_trip_key_lists)
def test_keypath_addition_and_subtraction_invert_each_other(keys, more):
    KeyPath = native.KeyPath
    left, right = KeyPath(keys), KeyPath(more)
    joined = left + right
    assert _same_keys(joined.keys, keys + more)
    assert _same_keys((left + right.path).keys, keys + more)
    assert _same_keys((joined - left).keys, more)
    assert _same_keys((joined - left.path).keys, more)
    assert joined.is_relative_to(left) and joined.is_relative_to(KeyPath())
    assert (left + None) is left and (left - None) is left
    assert copy.copy(joined) == joined and copy.deepcopy(joined) == joined
    if hasattr(sys.modules["vorn_core"], "KeyPath"):
        assert _same_keys(pickle.loads(pickle.dumps(joined)).keys, keys + more)


# Keys that meet each other often: Str and Int with equal texts, prefixes, big ints.
TEXT_KEYS = ["", "a", "ab", "b", "1", "10", "9", "-1", "é", "\U0001f600"]
cmp_keys = st.one_of(
    st.sampled_from(TEXT_KEYS),
    st.sampled_from([0, 1, 9, 10, -1, 2 ** 63 - 1, -(2 ** 63)]),
    st.sampled_from([2 ** 64, -(2 ** 64)]),
)
cmp_paths = st.lists(cmp_keys, max_size=4)


def _key_form(k):
    """How a key takes part in ordering: ('int', n), ('text', bytes) or ('other', obj)."""
    if type(k) is int and INT64[0] <= k <= INT64[1]:
        return "int", k
    if type(k) is str:
        return "text", k.encode()
    return "other", k


def _key_cmp(a, b):
    """-1, 0 or 1 for two keys under the ordering of key paths."""
    (ka, va), (kb, vb) = _key_form(a), _key_form(b)
    if ka == "other" or kb == "other":
        pass
    elif ka == kb == "int":
        return (va > vb) - (va < vb)
    else:
        ta = va if ka == "text" else str(va).encode()
        tb = vb if kb == "text" else str(vb).encode()
        return (ta > tb) - (ta < tb)
    return (a > b) - (a < b)


def _path_cmp(a, b):
    for x, y in zip(a, b):
        c = _key_cmp(x, y)
        if c:
            return c
    return (len(a) > len(b)) - (len(a) < len(b))


def _key_eq(a, b):
    fa, fb = _key_form(a)[0], _key_form(b)[0]
    if {fa, fb} == {"int", "text"}:
        return False
    return a == b


@needs_keypath
@bounded
@given(a=cmp_paths, b=cmp_paths)
def test_keypath_comparisons_agree_with_the_key_order(a, b):
    KeyPath = native.KeyPath
    pa, pb = KeyPath(a), KeyPath(b)
    equal = len(a) == len(b) and all(_key_eq(x, y) for x, y in zip(a, b))
    assert (pa == pb) is equal and (pa != pb) is (not equal)
    if equal:
        assert hash(pa) == hash(pb)
    try:
        c = _path_cmp(a, b)
    except TypeError:  # a big int met a str first: Python cannot order them
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            with pytest.raises(TypeError):
                getattr(pa, op)(pb)
        return
    assert ((pa < pb), (pa <= pb), (pa > pb), (pa >= pb)) == (c < 0, c <= 0, c > 0, c >= 0)
    assert (pb < pa, pb > pa) == (c > 0, c < 0)
    if equal:
        assert c == 0


@needs_keypath
@bounded
@given(a=cmp_paths, text=st.text(max_size=8))
def test_keypath_against_a_str_compares_path_texts_bytewise(a, text):
    path = native.KeyPath(a)
    mine, other = path.path.encode(), text.encode()
    assert ((path < text), (path <= text), (path > text), (path >= text)) == (
        mine < other, mine <= other, mine > other, mine >= other)
    assert (path == text) is (mine == other) and (path != text) is (mine != other)


@needs_keypath
@bounded
@given(paths=st.lists(st.lists(st.sampled_from(TEXT_KEYS), max_size=3), max_size=6))
def test_keypath_sorting_of_text_only_paths_follows_bytes(paths):
    KeyPath = native.KeyPath
    got = [p.keys for p in sorted(KeyPath(k) for k in paths)]
    want = sorted(paths, key=lambda ks: [k.encode() for k in ks])
    assert [[k.encode() for k in ks] for ks in got] == [[k.encode() for k in ks] for ks in want]


path_chars = st.one_of(
    st.sampled_from(list(".[]-0123456789ab")),
    st.sampled_from(["\u0663", "\u00b2", "\uff11", "é", "\ud800", " "]),
    st.characters(),
)


@needs_keypath
@bounded
@given(text=st.text(path_chars, max_size=24))
def test_keypath_parse_of_any_text_gives_a_path_or_value_error(text):
    KeyPath = native.KeyPath
    try:
        path = KeyPath.parse(text)
    except ValueError:
        return
    rendered = path.path
    assert isinstance(rendered, str) and path.depth == len(path.keys)
    if "" not in path.keys:  # an empty Str key renders as nothing
        again = KeyPath.parse(rendered)
        assert again == path and again.path == rendered


# ---------------------------------------------------------------------------
# KeyPathSet: a model of members and trie nodes.
#
# The model keeps the member paths and the paths where the trie has a node.
# Nodes matter: rebasing an empty set leaves a chain of empty nodes, which
# `has_prefix`, truth and equality see. Keys avoid the reserved "$" and keys
# that Python finds equal across kinds (True and 1).

set_keys = st.one_of(st.sampled_from(["a", "b", "ab", "1"]), st.integers(0, 2))
set_paths = st.lists(set_keys, max_size=3).map(tuple)


def _prefixes(p):
    return {p[:i] for i in range(len(p) + 1)}


class TrieModel:
    def __init__(self, members=(), nodes=None):
        self.members = set(members)
        self.nodes = {()} | set(nodes or ())
        for m in self.members:
            self.nodes |= _prefixes(m)

    def copy(self):
        return TrieModel(self.members, self.nodes)

    def children(self, q):
        return {n for n in self.nodes if len(n) == len(q) + 1 and n[:len(q)] == q}

    def add(self, p, include_intermediate=False):
        new = p not in self.members
        if include_intermediate:
            for i in range(len(p)):
                if p[:i + 1] not in self.nodes:
                    self.members |= {p[:j] for j in range(i, len(p))}
                    break
        self.members.add(p)
        self.nodes |= _prefixes(p)
        return new

    def remove(self, p):
        if p not in self.members:
            return False
        self.members.discard(p)
        for i in range(len(p), 0, -1):
            q = p[:i]
            if q in self.nodes and q not in self.members and not self.children(q):
                self.nodes.discard(q)
        return True

    def has_prefix(self, p):
        return p in self.nodes

    def rebase(self, prefix):
        if prefix:
            self.members = {prefix + m for m in self.members}
            self.nodes = _prefixes(prefix) | {prefix + n for n in self.nodes}

    def union(self, other):
        return TrieModel(self.members | other.members, self.nodes | other.nodes)

    def intersection(self, other):
        return TrieModel(self.members & other.members)

    def difference(self, other):
        members, nodes = set(), {()}

        def walk(q):  # q is a node of both; returns whether it stays non-empty
            kept = False
            if q in self.members and q not in other.members:
                members.add(q)
                kept = True
            for c in self.children(q):
                if c not in other.nodes:
                    members.update(m for m in self.members if m[:len(c)] == c)
                    nodes.update(n for n in self.nodes if n[:len(c)] == c)
                    kept = True
                elif walk(c):
                    nodes.add(c)
                    kept = True
            return kept

        walk(())
        return TrieModel(members, nodes)

    def truth(self):
        return () in self.members or bool(self.children(()))

    def below(self, p):
        """The model of the subtree at node p, relative to it."""
        return TrieModel({m[len(p):] for m in self.members if m[:len(p)] == p},
                         {n[len(p):] for n in self.nodes if n[:len(p)] == p})

    def grafted(self, p, sub):
        """This model with the subtree at node p replaced by `sub` (the node stays)."""
        return TrieModel({m for m in self.members if m[:len(p)] != p} | {p + m for m in sub.members},
                         {n for n in self.nodes if n[:len(p)] != p} | {p + n for n in sub.nodes})

    def same_trie(self, other):
        return self.members == other.members and self.nodes == other.nodes


def _path_value(draw, p):
    """A path as one of the values that `KeyPath.from_value` accepts."""
    KeyPath = native.KeyPath
    forms = [KeyPath(list(p)), KeyPath(list(p)).path]
    if len(p) == 1 and type(p[0]) is int:
        forms.append(p[0])
    if len(p) == 1 and type(p[0]) is str:
        forms = forms[:1] + [p[0]]
    return draw(st.sampled_from(forms))


def _members(s):
    got = [tuple(kp.keys) for kp in s]
    assert len(got) == len(set(got)), f"a member iterated twice: {got}"
    return set(got)


class KeyPathSetMachine(RuleBasedStateMachine):
    @initialize(paths=st.lists(set_paths, max_size=5), inter=st.booleans())
    def start(self, paths, inter):
        self.set = native.KeyPathSet([native.KeyPath(list(p)) for p in paths], include_intermediate=inter)
        self.model = TrieModel()
        for p in paths:
            self.model.add(p, inter)

    def other_pair(self, paths):
        return native.KeyPathSet([native.KeyPath(list(p)) for p in paths]), TrieModel(paths)

    @rule(data=st.data(), p=set_paths, inter=st.booleans())
    def add(self, data, p, inter):
        assert self.set.add(_path_value(data.draw, p), inter) is self.model.add(p, inter)

    @rule(data=st.data(), p=set_paths)
    def remove(self, data, p):
        assert self.set.remove(_path_value(data.draw, p)) is self.model.remove(p)

    @rule(data=st.data(), p=set_paths)
    def queries(self, data, p):
        value = _path_value(data.draw, p)
        assert (value in self.set) is (p in self.model.members)
        assert self.set.has_prefix(value) is (p == () or self.model.has_prefix(p))

    @rule(p=set_paths)
    def subtree(self, p):
        sub = self.set.subtree(native.KeyPath(list(p)))
        if not p:
            assert sub is self.set
        elif not self.model.has_prefix(p):
            assert sub is None
        else:
            assert _members(sub) == {m[len(p):] for m in self.model.members if m[:len(p)] == p}

    @rule(p=st.lists(set_keys, max_size=2).map(tuple))
    def rebase(self, p):
        assert self.set.rebase(native.KeyPath(list(p))) is None
        self.model.rebase(p)

    @precondition(lambda self: len(self.model.members) > 6)
    @rule()
    def clear(self):
        self.set.clear()
        self.model = TrieModel()

    @rule(paths=st.lists(set_paths, max_size=4), how=st.sampled_from(["update", "union", "union_copy", "add"]))
    def merge(self, paths, how):
        other, om = self.other_pair(paths)
        before = copy.copy(self.set)
        if how == "update":
            assert self.set.update(other) is None
        elif how == "union":
            assert self.set.union(other) is self.set
        else:
            result = self.set.union(other, copy=True) if how == "union_copy" else self.set + other
            assert result is not self.set and result == self.set.union(other, copy=True)
            assert self.set == before  # the receiver is untouched
            self.set = result
        assert _members(other) == om.members  # the argument is untouched
        self.model = self.model.union(om)

    @rule(paths=st.lists(set_paths, max_size=4), in_place=st.booleans())
    def intersect(self, paths, in_place):
        other, om = self.other_pair(paths)
        if in_place:
            assert self.set.intersection_update(other) is None
        else:
            before = copy.copy(self.set)
            result = self.set.intersection(other)
            assert self.set == before
            self.set = result
        self.model = self.model.intersection(om)

    @rule(paths=st.lists(set_paths, max_size=4), in_place=st.booleans())
    def subtract(self, paths, in_place):
        other, om = self.other_pair(paths)
        if in_place:
            assert self.set.difference_update(other) is None
        else:
            before = copy.copy(self.set)
            result = self.set.difference(other)
            assert self.set == before
            self.set = result
        self.model = self.model.difference(om)

    # The in-place algebra with an argument that shares nodes with the
    # receiver: the receiver itself, a subtree of it, or (the receiver being
    # a subtree) the whole set. It must give what the copying form gives.
    IN_PLACE = {"update": ("union", lambda s, o: s.union(o, copy=True)),
                "union": ("union", lambda s, o: s.union(o, copy=True)),
                "intersection_update": ("intersection", lambda s, o: s.intersection(o)),
                "difference_update": ("difference", lambda s, o: s.difference(o))}

    @rule(data=st.data(), how=st.sampled_from(sorted(IN_PLACE)),
          kind=st.sampled_from(["itself", "its subtree", "inside it"]))
    def in_place_shared(self, data, how, kind):
        inner = sorted((n for n in self.model.nodes if n), key=repr)
        p = data.draw(st.sampled_from(inner)) if inner and kind != "itself" else ()
        receiver = argument = self.set
        if p and kind == "its subtree":
            argument = self.set.subtree(native.KeyPath(list(p)))
        if p and kind == "inside it":
            receiver = self.set.subtree(native.KeyPath(list(p)))
        model_op, copying = self.IN_PLACE[how]
        expected = copying(receiver.copy(), argument.copy())
        result = getattr(receiver, how)(argument)
        assert result is (receiver if how == "union" else None)
        assert receiver == expected and list(receiver) == list(expected)
        rm = self.model if receiver is self.set else self.model.below(p)
        am = self.model if argument is self.set else self.model.below(p)
        new = getattr(rm, model_op)(am)
        self.model = new if receiver is self.set else self.model.grafted(p, new)

    @rule(paths=st.lists(set_paths, max_size=4))
    def equality(self, paths):
        other, om = self.other_pair(paths)
        assert (self.set == other) is self.model.same_trie(om)
        assert (self.set != other) is (not self.model.same_trie(om))

    @rule()
    def copies_are_independent(self):
        for c in (copy.copy(self.set), copy.deepcopy(self.set), self.set.copy()):
            assert c == self.set and c is not self.set
            c.add(native.KeyPath(["fresh", 9]))
            assert native.KeyPath(["fresh", 9]) not in self.set or ("fresh", 9) in self.model.members

    @invariant()
    def agrees(self):
        assert _members(self.set) == self.model.members
        assert bool(self.set) is self.model.truth()
        if not hasattr(native, "kvlist_str"):
            return
        texts = ", ".join(p.path for p in self.set)
        assert repr(self.set) == (f"KeyPathSet([{texts}])" if self.model.members else "KeyPathSet()")


@needs_keypath_set
@pytest.mark.hypothesis
def test_keypath_set_follows_the_trie_model():
    run_state_machine_as_test(KeyPathSetMachine, settings=stateful)
