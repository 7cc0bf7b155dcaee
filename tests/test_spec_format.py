"""Texts of the leaf value specs: `repr`, `str`, `format` and the cached
compact text that the pipeline's messages quote."""
import pytest

from spec_host import MISSING
from vorn_core import _native as n

CASES = [
    (lambda: n.Bool(), "Bool()"),
    (lambda: n.Bool(default=True, is_noneable=True, frozen=True, strict=False),
     "Bool(default=True, noneable=True, frozen=True, strict=False)"),
    (lambda: n.Str(regex="a+", default="aa"), "Str(default='aa', regex='a+')"),
    (lambda: n.Int(min_value=0, max_value=10, default=5, strict=True), "Int(default=5, min=0, max=10, strict=True)"),
    (lambda: n.Int(), "Int()"),
    (lambda: n.Float(default_factory=float), "Float(default_factory=<class 'float'>)"),
    (lambda: n.Float(ge=0), "Float(min=0)"),
    (lambda: n.Enum(["a", "b"], default="a"), "Enum(default='a', values=['a', 'b'])"),
    (lambda: n.Enum([1, None], frozen=True, default=1), "Enum(default=1, values=[1, None], frozen=True)"),
    (lambda: n.Any(annotation=int, default=1), "Any(default=1, annotation=<class 'int'>)"),
    (lambda: n.Any(strict=True), "Any(strict=True)"),
    (lambda: n.Object(int, is_noneable=True), "Object(int, noneable=True)"),
    (lambda: n.Object("NotYetDefined"), "Object(NotYetDefined)"),
    (lambda: n.Type(int), "Type(<class 'int'>)"),
    (lambda: n.Type("NotYetDefined"), "Type('NotYetDefined')"),
]


def multiline(compact_text):
    """The str() form of a one-line compact text: one entry per line."""
    label, _, rest = compact_text.partition("(")
    body = rest[:-1]
    if not body:
        return compact_text
    entries = []
    depth, start = 0, 0
    for i, ch in enumerate(body):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "," and depth == 0:
            entries.append(body[start:i].strip())
            start = i + 1
    entries.append(body[start:].strip())
    return label + "(\n" + ",\n".join("  " + e for e in entries) + "\n)"


@pytest.mark.parametrize("make, text", CASES)
def test_repr_str_and_format(make, text):
    s = make()
    assert repr(s) == text
    assert str(s) == multiline(text)
    assert s.format(compact=True) == text
    assert s.format() == str(s)


def test_format_options():
    s = n.Int(min_value=1)
    assert s.format(compact=True, verbose=False, root_indent=1) == "Int(min=1)"
    assert s.format(list_wrap_threshold="x") == s.format(list_wrap_threshold=None) == str(s)
    assert s.format(markdown=False, extra=1) == str(s)
    assert n.format({"a": n.Int()}) == "{\n  'a': Int()\n}"


@pytest.mark.parametrize("kw, exc, text", [
    ({"compact": 1}, TypeError, "argument 'compact': 'int' object is not an instance of 'bool'"),
    ({"verbose": None}, TypeError, "argument 'verbose': 'None' is not an instance of 'bool'"),
    ({"root_indent": "x"}, TypeError, "argument 'root_indent': 'str' object cannot be interpreted as an integer"),
    ({"root_indent": 2**70}, OverflowError, "int too big to convert"),
])
def test_format_argument_errors(kw, exc, text):
    with pytest.raises(exc) as info:
        n.Int().format(**kw)
    assert str(info.value) == text


class CountingInt(int):
    """An int whose repr counts how often a spec text is computed."""

    calls = 0

    def __repr__(self):
        CountingInt.calls += 1
        return "C"


def none_error(spec):
    with pytest.raises(ValueError) as info:
        spec.apply(None)
    return str(info.value)


def test_leaf_messages_use_the_cached_text_until_a_change():
    s = n.Int(default=CountingInt(1))
    CountingInt.calls = 0
    texts = {none_error(s) for _ in range(3)}
    assert texts == {"Value cannot be None. (Path='', ValueSpec=Int(default=C))"} and CountingInt.calls == 1
    repr(s), str(s)
    assert CountingInt.calls == 3  # repr and str format afresh and leave the cache alone
    s.set_strict(True)
    assert none_error(s) == "Value cannot be None. (Path='', ValueSpec=Int(default=C, strict=True))"
    assert CountingInt.calls == 4


def missing_error(spec):
    with pytest.raises(ValueError) as info:
        spec.apply(MISSING)
    return str(info.value)


@pytest.mark.parametrize("change, text", [
    (lambda s: s.set_default(CountingInt(2)), "Int(default=C)"),
    (lambda s: s.set_default_factory(int), "Int(default_factory=<class 'int'>)"),
    (lambda s: s.noneable(False), "Int(default=C)"),
    (lambda s: s._materialize_strict(), "Int(default=C, strict=True)"),
    (lambda s: s.freeze(), "Int(default=C, frozen=True)"),
])
def test_every_mutation_drops_the_cached_text(change, text):
    s = n.Int(default=CountingInt(1))
    missing_error(s)
    CountingInt.calls = 0
    change(s)
    if s.frozen:
        assert s.apply(MISSING) == 1 and repr(s) == text
    else:
        assert missing_error(s) == f"Required value is not specified. (Path='', ValueSpec={text})"
    # Formatted afresh (also where the text stays the same).
    assert CountingInt.calls >= ("default=C" in text)


def test_non_leaf_texts_are_not_cached():
    a = n.Any(annotation=n.Int())
    ann = n.Int()
    a.annotate(ann)
    assert repr(a) == "Any(annotation=Int())"
    ann.set_strict(True)
    assert repr(a) == "Any(annotation=Int(strict=True))"
