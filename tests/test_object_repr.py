"""The fast object repr: both forms, nested objects through the host's
callback, leaves through repr, and every way it declines or fails."""
import enum

import pytest

from object_host import made, probe, probe_class

A = probe_class("A")
B = probe_class("B")
render = probe._render_object_fast


def child_fields(value):
    return value.field_dict() if isinstance(value, probe.SymObject) else None


def a(**fields):
    return made(A, fields)


def b(**fields):
    return made(B, fields)


class Color(enum.IntEnum):
    RED = 1


class Name(str):
    pass


@pytest.mark.parametrize("obj,compact,indent,text", [
    (a(), True, 0, "A()"),
    (a(), False, 3, "A()"),
    (a(x=1, y="s"), True, 0, "A(x=1, y='s')"),
    (a(x=1, y="s"), False, 0, "A(\n  x = 1,\n  y = 's'\n)"),
    (a(x=1, y="s"), False, 1, "A(\n    x = 1,\n    y = 's'\n  )"),
    (a(x=1), False, -1, "A(\nx = 1\n)"),
    (a(x=b(z=None)), True, 0, "A(x=B(z=None))"),
    (a(x=b(z=None), w=2.5), False, 0, "A(\n  x = B(\n    z = None\n  ),\n  w = 2.5\n)"),
    (a(x=b(z=1)), False, -2, "A(\nx = B(\nz = 1\n)\n)"),
    (a(t=True, f=1.0), True, 0, "A(t=True, f=1.0)"),
    (a(s='quote"and\\back\nline\ttab\x00nul\x07bell\u00e9'), True, 0,
     "A(s=" + repr('quote"and\\back\nline\ttab\x00nul\x07bell\u00e9') + ")"),
    (a(**{"ünï": "ü"}), True, 0, "A(ünï='ü')"),
], ids=["empty-compact", "empty-multi", "compact", "multi", "multi-indent-1", "negative-indent", "nested",
        "nested-multi", "nested-negative", "bool-float", "escapes", "non-ascii"])
def test_render_table(obj, compact, indent, text):
    assert render(obj, type(obj).__name__, compact, indent, child_fields) == text


def test_render_uses_the_given_name_and_non_str_keys():
    o = a()
    o.field_dict()[3] = "three"
    assert render(o, "Shown", True, 0, child_fields) == "Shown(3='three')"


def test_indent_through_the_int_protocol():
    class Idx:
        def __index__(self):
            return 1

    assert render(a(x=1), "A", False, Idx(), child_fields) == render(a(x=1), "A", False, 1, child_fields)
    assert render(a(x=1), "A", False, True, child_fields) == render(a(x=1), "A", False, 1, child_fields)


@pytest.mark.parametrize("compact,indent", [(1, 0), (None, 0), (True, 1.5), (True, "1"), (True, 2**64)])
def test_bad_settings_decline(compact, indent):
    assert render(a(x=1), "A", compact, indent, child_fields) is None


def test_name_must_be_a_str():
    with pytest.raises(TypeError, match="name"):
        render(a(), b"A", True, 0, child_fields)


@pytest.mark.parametrize("value", [[1], {"k": 1}, Name("s"), Color.RED, (1,), b"bytes", object()],
                         ids=["list", "dict", "str-subclass", "int-enum", "tuple", "bytes", "object"])
def test_non_leaves_go_to_the_callback(value):
    seen = []

    def callback(v):
        seen.append(v)
        return None

    assert render(a(x=value), "A", True, 0, callback) is None
    assert seen == [value]
    assert render(a(x=value), "A", True, 0, lambda v: {"inner": 1}) == \
        f"A(x={type(value).__name__}(inner=1))"


def test_blank_top_object_declines():
    assert render(A.__new__(A), "A", True, 0, child_fields) is None


def test_non_symobject_top_goes_to_the_callback():
    class Plain:
        pass

    assert render(Plain(), "P", True, 0, lambda v: {"x": 1}) == "P(x=1)"
    assert render(Plain(), "P", True, 0, lambda v: None) is None
    with pytest.raises(TypeError, match="'dict'"):
        render(Plain(), "P", True, 0, lambda v: [("x", 1)])


def chain(depth):
    o = a(leaf=1)
    for _ in range(depth):
        o = a(x=o)
    return o


def test_depth_limit():
    assert render(chain(100), "A", True, 0, child_fields).count("A(") == 101
    assert render(chain(101), "A", True, 0, child_fields) is None


def test_a_cycle_through_the_host_declines_at_the_depth_limit():
    o = a()
    o.field_dict()["self"] = o
    assert render(o, "A", True, 0, child_fields) is None


class BadRepr(float):
    pass


@pytest.mark.parametrize("obj,callback,exc", [
    (a(x=object()), lambda v: 1 / 0, ZeroDivisionError),
    (a(x=object()), lambda v: [1], TypeError),
    (a(**{"\ud800": 1}), child_fields, UnicodeEncodeError),
])
def test_errors(obj, callback, exc):
    with pytest.raises(exc):
        render(obj, "A", True, 0, callback)


def test_a_name_that_is_no_utf8_fails_and_a_leaf_repr_escapes():
    with pytest.raises(UnicodeEncodeError):
        render(a(), "\ud800", True, 0, child_fields)
    assert render(a(x="\ud800"), "A", True, 0, child_fields) == "A(x='\\ud800')"


def test_non_str_type_name_is_a_type_error():
    class Meta(type):
        @property
        def __name__(cls):
            return 5

    odd = Meta("Odd", (), {})()
    with pytest.raises(TypeError, match="'str'"):
        render(a(x=odd), "A", True, 0, lambda v: {})


def test_key_str_error():
    class Key:
        def __str__(self):
            raise LookupError("no text")

    o = a()
    o.field_dict()[Key()] = 1
    with pytest.raises(LookupError):
        render(o, "A", True, 0, child_fields)


def test_a_callback_that_changes_the_dict():
    o = a(x=object(), y=1)

    def grow(v):
        o.field_dict()["z"] = 1
        return {}

    with pytest.raises(BaseException, match="dictionary changed size during iteration") as info:
        render(o, "A", True, 0, grow)
    assert type(info.value).__name__ == "NativeInternalError"


def test_top_object_under_an_exclusive_hold():
    o = a(x=1)
    with pytest.raises(BaseException, match="^Already mutably borrowed"):
        probe.object_held(o, True, lambda: render(o, "A", True, 0, child_fields))
    assert probe.object_held(o, False, lambda: render(o, "A", True, 0, child_fields)) == "A(x=1)"
