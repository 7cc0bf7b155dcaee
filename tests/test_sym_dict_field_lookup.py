"""The field a dict write validates through: an exact native all-constant
schema answers from its caches by the key's own str hash and equality; any
other schema answers through `get_field`. Both roads must agree on every key,
the refusals and their messages included."""
import pytest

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
    "".join(["x"]),  # equal text, another (not interned) object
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
def test_cached_field_road_equals_get_field(key):
    assert outcome(_native.Schema, key) == outcome(SubSchema, key)


@pytest.mark.parametrize(
    "key, expected",
    [("x", ({"x": 9, "é": 1, "名前": 2, "": 3}, ["x"], "x")),
     ("名前", ({"x": 0, "é": 1, "名前": 9, "": 3}, ["名前"], "名前")),
     ("y", ("KeyError", "\"Key 'y' is not allowed for <class 'vorn.symbolic.Dict'>.\""))],
)
def test_cached_field_road_outcomes(key, expected):
    assert outcome(_native.Schema, key) == expected

