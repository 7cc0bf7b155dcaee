"""The field a dict write validates through is the schema's `get_field`
answer: an exact native all-constant schema answers an exact str key from its
text map while its fields dict is unchanged since the caches were computed,
and asks the live dict otherwise; any other schema answers through its
method. All roads must agree on every key, the refusals and their messages
included, also while the schema's `fields` dict has changed and its caches
have not been recomputed."""
import os
import sys

import pytest
from hypothesis import given, settings, strategies as st

from symbolic_host import Dict
from vorn_core import _native


class SubSchema(_native.Schema):
    """Not the exact class: the write asks its `get_field`."""


class Text(str):
    """A str subclass key: never served from the caches."""


def fields():
    return [_native.Field("x", _native.Int(default=0)), _native.Field("é", _native.Int(default=1)),
            _native.Field("名前", _native.Int(default=2)), _native.Field("", _native.Int(default=3))]


def node(schema_cls, log):
    schema = schema_cls(fields())
    return Dict(value_spec=_native.Dict(schema), onchange_callback=log.append), schema


def outcome(schema_cls, key):
    """What writing 9 under `key` gives: the stored items and the field the
    update names, or the error's type and message."""
    log = []
    d, schema = node(schema_cls, log)
    try:
        d[key] = 9
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return type(e).__name__, str(e)
    (update,) = log[-1]
    named = [k for k in ("x", "é", "名前", "") if schema.get_field(k) is update.field]
    return dict(d), named, str(update.path)


KEYS = [
    "x",
    "".join(["名", "前"]),  # equal text, another (not interned) object
    "é",
    "名前",
    "",
    "y",
    "X",
    "x ",
    "\ud800",  # no UTF-8 form
    Text("x"),
    Text("y"),
    1,
    b"x",
]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_native_lookup_equals_get_field_method(key):
    assert outcome(_native.Schema, key) == outcome(SubSchema, key)


@pytest.mark.parametrize(
    "key, expected",
    [("x", ({"x": 9, "é": 1, "名前": 2, "": 3}, ["x"], "x")),
     ("名前", ({"x": 0, "é": 1, "名前": 9, "": 3}, ["名前"], "名前")),
     ("y", ("KeyError", "\"Key 'y' is not allowed for <class 'vorn.symbolic.Dict'>.\""))],
)
def test_native_lookup_outcomes(key, expected):
    assert outcome(_native.Schema, key) == expected



# --- the live fields dict ----------------------------------------------------
#
# `schema.fields` is the live dict: a field replaced, added or removed there is
# what `get_field` answers, before any `_recompute_caches`.


def live_fields():
    return [_native.Field("size", _native.Int(default=0)), _native.Field("name", _native.Str(default=""))]


def replace_size(fields):
    fields["size"] = _native.Field("size", _native.Str(default=""))


def add_rate(fields):
    rate = _native.Field("rate", _native.Int(default=0))
    fields[rate.key] = rate


def remove_size(fields):
    del fields["size"]


# (mutation, key text, value written, what the write gives: stored or the error type)
LIVE_CASES = {
    "replaced": (replace_size, "size", "text", "stored"),
    "replaced, old type": (replace_size, "size", 5, "TypeError"),
    "added": (add_rate, "rate", 9, "stored"),
    "removed": (remove_size, "size", 9, "KeyError"),
    "untouched": (remove_size, "name", "n", "stored"),
}


def key_forms(text):
    """The same text as the interned literal, as a new str object and as a
    str subclass instance."""
    built = "".join(list(text))
    assert built is not text and sys.intern(built) is not built
    return {"interned": sys.intern(text), "built": built, "subclass": Text(text)}


def live_outcome(schema_cls, mutate, key, value):
    """What writing `value` under `key` gives after `mutate` changed the
    schema's fields (caches not recomputed): the stored items and whether the
    update names `schema.get_field(key)`, or the error; with the field
    `get_field` answers."""
    log = []
    schema = schema_cls(live_fields())
    d = Dict(value_spec=_native.Dict(schema), onchange_callback=log.append)
    mutate(schema.fields)
    expected = schema.get_field(key)
    try:
        d[key] = value
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return (type(e).__name__, str(e)), expected
    (update,) = log[-1]
    return (dict(d), update.field is expected), expected


@pytest.mark.parametrize("schema_cls", [_native.Schema, SubSchema], ids=["native", "subclass"])
@pytest.mark.parametrize("case", LIVE_CASES, ids=str)
def test_write_finds_field_in_live_fields(case, schema_cls):
    mutate, text, value, gives = LIVE_CASES[case]
    outcomes = {form: live_outcome(schema_cls, mutate, key, value) for form, key in key_forms(text).items()}
    (outcome, field), *others = outcomes.values()
    assert all(o == outcome for o, _ in others), outcomes
    assert outcome == live_outcome(SubSchema, mutate, text, value)[0]
    if gives == "stored":
        assert field is not None and outcome[0][text] == value and outcome[1] is True
    else:
        assert outcome[0] == gives
    if gives == "KeyError":
        assert field is None and f"Key {text!r} is not allowed" in outcome[1]


def test_write_after_recompute_matches_live_fields():
    """The caches recomputed afterwards change nothing: the write already
    answered from the live fields."""
    schema = _native.Schema(live_fields())
    d = Dict(value_spec=_native.Dict(schema))
    replace_size(schema.fields)
    d["size"] = "a"
    schema._recompute_caches()
    d["size"] = "b"
    assert d["size"] == "b"
    with pytest.raises(TypeError):
        d["size"] = 5


class HostKey:
    """A host constant key spec, equal to its text, hashed like it or by a
    hash of its own."""

    is_const = True

    def __init__(self, text, same_hash):
        self.const_text = text
        self.same_hash = same_hash

    def __hash__(self):
        return hash(self.const_text) if self.same_hash else hash(("host", self.const_text))

    def __eq__(self, other):
        return other is self or other == self.const_text

    def __str__(self):
        return self.const_text


@pytest.mark.parametrize("same_hash", [True, False], ids=["text hash", "own hash"])
def test_host_constant_key_found_as_get_field_finds_it(same_hash):
    """A constant key that is no native ConstStrKey is found by the fields
    dict's own hash and equality, whatever its text says."""
    outcomes = []
    for schema_cls in (_native.Schema, SubSchema):
        schema = schema_cls(live_fields())
        schema.fields.clear()
        schema.fields[HostKey("size", same_hash)] = _native.Field("size", _native.Int(default=0))
        schema._recompute_caches()
        d = Dict(value_spec=_native.Dict(schema))
        try:
            d[sys.intern("size")] = 3
            outcomes.append(dict(d))
        except KeyError as e:
            outcomes.append(str(e))
        assert (schema.get_field("size") is None) == (not same_hash)
    assert outcomes[0] == outcomes[1]
    assert (outcomes[0] == {"size": 3}) == same_hash


class MutatingField:
    """A host field object whose `value` read replaces the field under
    `text` in `fields`: the fields dict changes while its caches are being
    computed, after the entry it changes was read."""

    validator = None

    def __init__(self, fields, text, replacement):
        self.fields, self.text, self.replacement = fields, text, replacement

    @property
    def value(self):
        if self.replacement is not None:
            self.fields[self.text], self.replacement = self.replacement, None
        return _native.Int()


def test_field_replaced_while_caches_are_computed():
    schema = _native.Schema(live_fields())
    d = Dict(value_spec=_native.Dict(schema))
    fields = schema.fields
    replacement = _native.Field("size", _native.Str(default=""))
    fields["name"] = MutatingField(fields, "size", replacement)
    schema._recompute_caches()
    assert schema.get_field("size") is replacement
    d[sys.intern("size")] = "text"
    assert d["size"] == "text"


def test_no_dict_watcher_left(subpython):
    """Without a free dict watcher id the write asks the fields dict every
    time: the same answers."""
    out = subpython("""
        import sys
        import _testcapi
        taken = []
        try:
            while True:
                taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:
            pass
        from vorn import install
        from vorn.symbolic import Dict
        from vorn_core import _native
        install.install_all()
        schema = _native.Schema([_native.Field("size", _native.Int(default=0))])
        d = Dict(value_spec=_native.Dict(schema))
        d[sys.intern("size")] = 1
        schema.fields["size"] = _native.Field("size", _native.Str(default=""))
        d[sys.intern("size")] = "text"
        del schema.fields["size"]
        try:
            d[sys.intern("size")] = "again"
        except KeyError as e:
            print(d["size"], e)
        for i in taken:
            _testcapi.clear_dict_watcher(i)
    """)
    assert out == "text \"Key 'size' is not allowed for <class 'vorn.symbolic.Dict'>.\"\n"


# --- random edits against the method road -----------------------------------
#
# Random sequences of field edits, cache recomputations and writes, run on an
# exact native schema (text map while unchanged, live dict otherwise) and on
# a subclass (always its `get_field`): every write answers alike.

NAMES = ["size", "name", "rate"]  # longer than one character: key_forms can build them
SPECS = {"int": lambda: _native.Int(default=0), "str": lambda: _native.Str(default="")}

edit_ops = st.one_of(
    st.tuples(st.just("set"), st.sampled_from(NAMES), st.sampled_from(sorted(SPECS))),
    st.tuples(st.just("del"), st.sampled_from(NAMES)),
    st.tuples(st.just("recompute")),
    st.tuples(st.just("write"), st.sampled_from(NAMES), st.sampled_from(["interned", "built", "subclass"]),
              st.sampled_from([5, "t"])),
)


def run_edits(schema_cls, ops):
    schema = schema_cls(live_fields())
    d = Dict(value_spec=_native.Dict(schema))
    answers = []
    for op in ops:
        if op[0] == "set":
            field = _native.Field(op[1], SPECS[op[2]]())
            schema.fields[field.key] = field
        elif op[0] == "del":
            schema.fields.pop(op[1], None)
        elif op[0] == "recompute":
            schema._recompute_caches()
        else:
            _, name, form, value = op
            key = key_forms(name)[form]
            try:
                d[key] = value
                answers.append(dict(d))
            except Exception as e:  # noqa: BLE001 - the error is the answer
                answers.append((type(e).__name__, str(e)))
    return answers


@settings(max_examples=int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150")), deadline=None)
@given(st.lists(edit_ops, max_size=12))
def test_random_edits_answer_as_get_field(ops):
    assert run_edits(_native.Schema, ops) == run_edits(SubSchema, ops)
