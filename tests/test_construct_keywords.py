"""Construction keywords matched by their text on every construct road of
both layouts: non-ASCII names and str-subclass keywords whose equality or
hash is not str's are refused as unexpected where no field takes them, and
otherwise validated and stored under their field; hostile keyword classes
neither crash a construct nor leak what they raise."""
import re

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from construct_tables import KEYWORDS, ROADS, KEq, KHash, stored
from vorn.objects import host_class
from vorn_core import _native as N

F = N.Field


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fields, attrs, kwargs, expected", KEYWORDS.values(), ids=KEYWORDS)
def test_keywords_by_text_on_every_road(road, fields, attrs, kwargs, expected):
    _, construct = ROADS[road](fields(), **attrs)
    if isinstance(expected, str):
        with pytest.raises(TypeError, match=re.escape(expected)):
            construct(kwargs)
        return
    values = stored(construct(kwargs))
    assert values == expected
    assert all(type(k) is str for k in values)


# --- the open road with a wildcard field (dict layout only) -----------------------------


def wildcard_cls(**attrs):
    attrs.setdefault("aliases", {})
    return host_class([F("a", N.Int(default=1)), F(N.StrKey(), N.Int(default=0))], name="Q", open_schema=True,
                      **attrs)


@pytest.mark.parametrize("kwargs, expected", [
    ({"\u00e9": 5}, {"a": 1, "\u00e9": 5}),
    ({KEq("a"): 7}, {"a": 7}),
    ({KHash("a"): 7, KEq("b"): 8}, {"a": 7, "b": 8}),
    ({"a": 2, KEq("a"): 7}, "Q.__init__() got multiple values for keyword argument 'a'"),
    ({KHash("b"): "bad"}, "Expect <class 'int'> but encountered <class 'str'>"),
], ids=["non-ASCII wildcard key", "KEq constant key", "KHash constant, KEq wildcard key", "KEq beside its text",
        "KHash refused by the wildcard field"])
def test_open_schema_plan_matches_keywords_by_text(kwargs, expected):
    cls = wildcard_cls()
    if isinstance(expected, str):
        with pytest.raises(TypeError, match=re.escape(expected)):
            cls(**kwargs)
        return
    values = stored(cls(**kwargs))
    assert values == expected and all(type(k) is str for k in values)


def test_open_schema_resolve_matches_keywords_by_text():
    # A key that is no str leaves the plan: the schema's `resolve` decides.
    cls = wildcard_cls(on_sym_preinit=classmethod(lambda c, kw: {5: 1, KEq("a"): 7, KHash("b"): 8}),
                       _sym_preinit_overridden=True, __extra_ignore__=True)
    assert stored(cls()) == {"a": 7, "b": 8}


def test_preinit_keywords_are_matched_by_text():
    cls, _ = ROADS["object, compiled fill"]([F("x", N.Int()), F("y", N.Int(default=0))],
                                             on_sym_preinit=classmethod(lambda c, kw: {KEq("x"): 1, KHash("y"): 2}),
                                             _sym_preinit_overridden=True)
    assert stored(cls()) == {"x": 1, "y": 2}


# --- hostile keyword classes ----------------------------------------------------------------


class Armed(str):
    """A keyword whose equality and hash, once armed, log and raise or run
    `hook` (which may change the class under construction)."""

    armed = False
    log = []
    hook = None

    def _call(self, what):
        if not Armed.armed:
            return
        Armed.log.append((what, str(self)))
        if Armed.hook is None:
            raise RuntimeError(what)
        Armed.hook()

    def __eq__(self, other):
        self._call("eq")
        return str.__eq__(self, other)

    def __hash__(self):
        self._call("hash")
        return str.__hash__(self)


@pytest.fixture
def armed():
    Armed.log.clear()
    yield Armed
    Armed.armed, Armed.hook = False, None


@pytest.mark.parametrize("road", ROADS)
def test_a_matched_keyword_is_neither_hashed_nor_compared(road, armed):
    _, construct = ROADS[road]([F("x", N.Int()), F("y", N.Int(default=0))])
    kwargs = {Armed("x"): 1, Armed("y"): 2}
    armed.armed = True
    assert stored(construct(kwargs)) == {"x": 1, "y": 2}
    assert armed.log == []


@pytest.mark.parametrize("road", ROADS)
def test_an_ignored_keyword_whose_hash_raises(road, armed):
    _, construct = ROADS[road]([F("x", N.Int())], __extra_ignore__=True)
    kwargs = {"x": 1, Armed("zz"): 2}
    armed.armed = True
    with pytest.raises(RuntimeError, match="hash"):
        construct(kwargs)


@pytest.mark.parametrize("road", ROADS)
def test_an_ignored_keyword_whose_hash_changes_the_class(road, armed):
    cls, construct = ROADS[road]([F("x", N.Int())], __extra_ignore__=True)
    kwargs = {"x": 1, Armed("zz"): 2, Armed("\u4e2d"): 3}

    def hook():
        cls.__extra_ignore__ = False
        cls._sym_alias_maps = ({"zz": "x"}, {})
        if "__native_ctor_meta__" in vars(cls):
            del cls.__native_ctor_meta__

    armed.hook, armed.armed = hook, True
    assert stored(construct(kwargs)) == {"x": 1}
    assert [what for what, _ in armed.log] == ["hash", "hash"]
    assert stored(construct({"x": 2})) == {"x": 2}


def test_a_schema_resolve_that_grows_the_key_list():
    class Growing(N.Schema):
        def resolve(self, keys):
            keys.extend(range(50))
            return {}, list(keys)

    cls = wildcard_cls()
    cls.sym_fields.schema = Growing([F("a", N.Int(default=1))])
    with pytest.raises(TypeError, match=r"^Q.__init__\(\) got unexpected keyword arguments: a, 0, 1, "):
        cls(**{KEq("a"): 1})
