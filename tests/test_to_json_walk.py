"""The native to-JSON walk: what each road serves and what makes the whole
walk decline, the guard against trees that reach themselves or run too deep,
record cells read only through the kernel's own layout, and the errors that
propagate."""
import sys

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from conftest import run_python
from schema_support import raises_internal
from symbolic_host import Inferential
from vorn import object_bridge
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field
MISSING = object_bridge.MISSING_VALUE
walk = N._native_to_json_walk


class StrSub(str):
    pass


class IntSub(int):
    pass


def raw(d, **entries):
    """Stores entries straight into a dict's storage, past every gate."""
    for key, value in entries.items():
        dict.__setitem__(d, key, value)
    return d


def chain(depth, make=Dict, link=lambda parent, child: dict.__setitem__(parent, "a", child)):
    root = cur = make()
    for _ in range(depth):
        nxt = make()
        link(cur, nxt)
        cur = nxt
    return root


# --- the top-level dispatch --------------------------------------------------------


@pytest.mark.parametrize("value", [5, 2**80, -1.5, "text", True, False, None])
def test_wire_primitives_are_returned_as_they_are(value):
    assert walk(value) is value


@pytest.mark.parametrize("value", [
    {}, {"a": 1}, [], [1], (), (1,), b"x", StrSub("a"), IntSub(1), 1j, object(), Inferential(1),
], ids=lambda v: type(v).__name__)
def test_anything_else_at_the_top_declines(value):
    assert walk(value) is None


# --- the schemaless dict road and the list road -----------------------------------

# Entries are made per test: a symbolic value adopted once cannot be adopted again.
SCHEMALESS = {
    "scalars in storage order": (lambda: dict(b=1, a="x", c=None), {"b": 1, "a": "x", "c": None}),
    "nested dict and list": (lambda: dict(a=1, b=List([1, 2])), {"a": 1, "b": [1, 2]}),
    "lists of dicts": (lambda: dict(l=List([Dict(x=1), List([])])), {"l": [{"x": 1}, []]}),
    "near-marker keys are plain": (lambda: {"_types": 1, "type": 2, "\\": 3, "\\\\": 4, "__type__": 5, "_": 6},
                                   {"_types": 1, "type": 2, "\\": 3, "\\\\": 4, "__type__": 5, "_": 6}),
    "marker text later in the list": (lambda: dict(l=List([1, "__tuple__"])), {"l": [1, "__tuple__"]}),
    "marker text as a value": (lambda: dict(v="_type"), {"v": "_type"}),
}


@pytest.mark.parametrize("entries, expected", SCHEMALESS.values(), ids=SCHEMALESS.keys())
def test_schemaless_road_serves(entries, expected):
    out = walk(Dict(entries()))
    assert out == expected and list(out) == list(expected)
    assert type(out) is dict


def test_int_keys_are_written_as_they_are():
    assert walk(Dict({1: "a", "b": 2})) == {1: "a", "b": 2}


MARKER_KEYS = ["_type", "__ref__", "__root__", "__tuple__", "__context__", "\\_type", "\\\\\\__ref__",
               StrSub("_type"), "\udc80", "x\udc80"]


@pytest.mark.parametrize("key", MARKER_KEYS, ids=repr)
def test_marker_like_keys_decline_the_schemaless_road(key):
    assert walk(Dict({"a": 1, key: 2})) is None
    assert walk(List([Dict({key: 2})])) is None


SCHEMALESS_DECLINES = {
    "plain dict value": lambda: {"a": {"x": 1}},
    "plain list value": lambda: {"a": [1]},
    "tuple value": lambda: {"a": (1,)},
    "bytes value": lambda: {"a": b"x"},
    "str subclass value": lambda: {"a": StrSub("x")},
    "missing value": lambda: {"a": MISSING},
    "inferential value": lambda: {"a": Inferential(1)},
    "deep decline": lambda: {"a": Dict(b=List([1, Dict(c=(1,))]))},
}


@pytest.mark.parametrize("entries", SCHEMALESS_DECLINES.values(), ids=SCHEMALESS_DECLINES.keys())
def test_one_unservable_value_declines_the_whole_walk(entries):
    assert walk(raw(Dict(), **entries())) is None


@pytest.mark.parametrize("head, served", [
    ("__tuple__", False), ("\\\\__ref__", False), ("_type", False), (StrSub("__root__"), False),
    ("__tuples__", True), ("x", True), (1, True),
])
def test_list_head_marker(head, served):
    lst = List([head, 2])
    assert walk(lst) == ([head, 2] if served else None)


def test_empty_list():
    assert walk(List([])) == []


def test_output_is_fresh_and_sources_unchanged():
    inner = List([1])
    d = Dict(a=inner)
    out = walk(d)
    assert out["a"] is not inner and type(out["a"]) is list
    assert walk(d) == out and walk(d) is not out
    assert dict.__getitem__(d, "a") is inner and list(inner) == [1]


def test_value_reached_twice_is_emitted_twice():
    shared = Dict(v=1)
    d = raw(Dict(), a=shared, b=shared)
    assert walk(d) == {"a": {"v": 1}, "b": {"v": 1}}


# --- schemaful dicts ---------------------------------------------------------------


def xy_spec(**y_kw):
    return N.Dict(N.Schema([F("x", N.Int()), F("y", N.Int(**y_kw))]))


def wildcard_spec(*fields):
    return N.Dict(N.Schema(list(fields) or [F(N.StrKey(), N.Int())], allow_nonconst_keys=True))


def open_spec(wild_value=None):
    return N.Dict(N.Schema([F("x", N.Int()), F(N.StrKey(), wild_value or N.Int()), F("z", N.Int(default=0))],
                           allow_nonconst_keys=True))


def constant_dict(**kw):
    return Dict(x=1, y=2, value_spec=xy_spec(**kw))


def test_constant_road_follows_declaration_order():
    d = constant_dict()
    dict.__delitem__(d, "x")
    raw(d, x=1)
    assert list(dict.keys(d)) == ["y", "x"]
    out = walk(d)
    assert out == {"x": 1, "y": 2} and list(out) == ["x", "y"]


CONSTANT_CASES = {
    "frozen field left out": (lambda: Dict(x=1, value_spec=N.Dict(
        N.Schema([F("x", N.Int()), F("y", N.Int(default=2).freeze(2))]))), {"x": 1}),
    "absent field left out": (lambda: dict.__delitem__(d := constant_dict(), "y") or d, {"x": 1}),
    "missing value left out": (lambda: raw(constant_dict(), y=MISSING), {"x": 1}),
    "key outside the schema not written": (lambda: raw(constant_dict(), w=3), {"x": 1, "y": 2}),
    "marker key outside the schema not read": (lambda: raw(constant_dict(), _type=3), {"x": 1, "y": 2}),
    "nested": (lambda: Dict(x=1, y=Dict(a=List([1])), value_spec=N.Dict(N.Schema([F("x", N.Int()),
                                                                              F("y", N.Any())]))),
               {"x": 1, "y": {"a": [1]}}),
}


@pytest.mark.parametrize("make, expected", CONSTANT_CASES.values(), ids=CONSTANT_CASES.keys())
def test_constant_road(make, expected):
    assert walk(make()) == expected


def test_constant_road_declines_an_unservable_constant():
    assert walk(raw(constant_dict(), y=(1,))) is None


WILDCARD_CASES = {
    "entries in storage order": (lambda: Dict(b=2, a=1, value_spec=wildcard_spec()), {"b": 2, "a": 1}),
    "missing value skipped": (lambda: raw(Dict(a=1, value_spec=wildcard_spec()), b=MISSING), {"a": 1}),
    "marker key declines": (lambda: Dict(_type=1, a=2, value_spec=wildcard_spec()), None),
    "escaped marker key declines": (lambda: Dict(**{"\\__ref__": 1}, value_spec=wildcard_spec()), None),
    "non-str key declines": (lambda: _with_key(Dict(a=1, value_spec=wildcard_spec()), 7, 1), None),
    "frozen wildcard declines": (lambda: Dict(a=1, value_spec=wildcard_spec(
        F(N.StrKey(), N.Int(default=1).freeze(1)))), None),
    "two wildcards decline": (lambda: Dict(a1=1, value_spec=wildcard_spec(F(N.StrKey("a.*"), N.Int()),
                                                                           F(N.StrKey("b.*"), N.Int()))), None),
}


def _with_key(d, key, value):
    dict.__setitem__(d, key, value)
    return d


@pytest.mark.parametrize("make, expected", WILDCARD_CASES.values(), ids=WILDCARD_CASES.keys())
def test_wildcard_road(make, expected):
    assert walk(make()) == expected


def test_wildcard_marker_key_declines_even_after_servable_entries():
    # The key would be read back as the type marker of an object.
    d = Dict(a=1, value_spec=wildcard_spec())
    d["_type"] = 2
    assert dict(d) == {"a": 1, "_type": 2}
    assert walk(d) is None
    assert walk(Dict(a=1, value_spec=wildcard_spec())) == {"a": 1}


def test_open_road_order():
    d = Dict(b=5, z=3, x=1, a=4, value_spec=open_spec())
    out = walk(d)
    assert list(out.items()) == [("x", 1), ("b", 5), ("a", 4), ("z", 3)]


OPEN_CASES = {
    "frozen wildcard: constants only": (lambda: Dict(x=1, b=1, z=3, value_spec=open_spec(
        N.Int(default=1).freeze(1))), {"x": 1, "z": 3}),
    "frozen constant left out": (lambda: Dict(x=1, b=2, value_spec=N.Dict(N.Schema(
        [F("x", N.Int(default=1).freeze(1)), F(N.StrKey(), N.Int())], allow_nonconst_keys=True))), {"b": 2}),
    "missing values skipped": (lambda: raw(Dict(x=1, b=2, value_spec=open_spec()), z=MISSING, c=MISSING),
                               {"x": 1, "b": 2}),
    "int key declines": (lambda: _with_key(Dict(x=1, value_spec=open_spec()), 3, 1), None),
    "marker key declines": (lambda: Dict(x=1, __ref__=2, value_spec=open_spec()), None),
    "wildcard with a pattern has no plan": (lambda: Dict(x=1, ab=2, value_spec=N.Dict(N.Schema(
        [F("x", N.Int()), F(N.StrKey("a.*"), N.Int())], allow_nonconst_keys=True))), None),
}


@pytest.mark.parametrize("make, expected", OPEN_CASES.values(), ids=OPEN_CASES.keys())
def test_open_road(make, expected):
    assert walk(make()) == expected


# --- symbolic objects --------------------------------------------------------------


def obj_cls(fields=None, **attrs):
    attrs.setdefault("__serialization_key__", "K")
    return host_class(fields or [F("x", N.Int()), F("y", N.Any())], name="C", **attrs)


def holding(child):
    """An object whose field `y` holds `child`, stored straight into its
    inline field dict."""
    obj = obj_cls()(x=1, y=None)
    dict.__setitem__(obj.field_dict(), "y", child)
    return obj


def own_jsonify(self, **kwargs):
    return {}


OBJECT_CASES = {
    "fields in declaration order": (lambda: obj_cls()(y="a", x=1), {"_type": "K", "x": 1, "y": "a"}),
    "symbolic children": (lambda: holding(Dict(a=List([2]))), {"_type": "K", "x": 1, "y": {"a": [2]}}),
    "object inside object": (lambda: obj_cls()(x=1, y=obj_cls()(x=2, y=None)),
                             {"_type": "K", "x": 1, "y": {"_type": "K", "x": 2, "y": None}}),
    "object inside a list": (lambda: List([obj_cls()(x=1, y=True)]), [{"_type": "K", "x": 1, "y": True}]),
    "key is not tested for a str": (lambda: obj_cls(__serialization_key__=3)(x=1, y=2), {"_type": 3, "x": 1, "y": 2}),
    "tree disabled": (lambda: obj_cls(topo=False)(x=1, y=2), None),
    "own sym_jsonify": (lambda: obj_cls(sym_jsonify=own_jsonify)(x=1, y=2), None),
    "unservable field": (lambda: obj_cls()(x=1, y=(1, 2)), None),
    "plain object field": (lambda: obj_cls()(x=1, y=object()), None),
}


@pytest.mark.parametrize("make, expected", OBJECT_CASES.values(), ids=OBJECT_CASES.keys())
def test_object_road(make, expected):
    out = walk(make())
    assert out == expected
    if expected is not None:
        assert list(out) == list(expected)


def test_second_default_is_ignored():
    N._set_default_object_sym_jsonify(own_jsonify)
    assert walk(obj_cls()(x=1, y=2)) == {"_type": "K", "x": 1, "y": 2}
    assert walk(obj_cls(sym_jsonify=own_jsonify)(x=1, y=2)) is None
    assert N._set_default_object_sym_jsonify(None) is None


def test_blank_object_reads_its_attribute_view():
    cls = obj_cls(_sym_attributes=property(lambda self: Dict(b=1, a=List([]))))
    assert walk(blank(cls)) == {"_type": "K", "b": 1, "a": []}


def test_blank_object_view_must_be_a_symbolic_dict():
    cls = obj_cls(_sym_attributes=property(lambda self: {"a": 1}))
    with pytest.raises(TypeError, match=r"^'dict' object is not an instance of 'SymDict'$"):
        walk(blank(cls))


def test_object_schema_none_fails_on_its_first_read():
    cls = obj_cls()
    obj = cls(x=1, y=2)
    cls.__schema__ = None
    with pytest.raises(AttributeError, match="_const_apply_fields"):
        walk(obj)


class NotBool:
    def __bool__(self):
        raise AssertionError("never tested for truth")

    def __repr__(self):
        return "NotBool()"


@pytest.mark.parametrize("flag", [1, 0, None, NotBool()], ids=repr)
def test_enable_topo_must_be_a_bool(flag):
    with pytest.raises(TypeError, match=r"is not an instance of 'bool'$"):
        walk(obj_cls(enable_topo=flag)(x=1, y=2))


class SchemaStandIn:
    """What the walk reads of a schema that is no native one."""

    def __init__(self, cafs, nonconst=False):
        self._const_apply_fields = cafs
        self._has_nonconst_keys = nonconst


FOREIGN_SCHEMAS = {
    "constant fields": (SchemaStandIn([("x", None, N.Int()), ("y", None, N.Int(default=0).freeze(0))]),
                        {"_type": "K", "x": 1}),
    "no constant table": (SchemaStandIn(None), None),
    "non-constant keys": (SchemaStandIn([], nonconst=True), None),
}


@pytest.mark.parametrize("schema, expected", FOREIGN_SCHEMAS.values(), ids=FOREIGN_SCHEMAS.keys())
def test_object_schema_is_read_by_its_attributes(schema, expected):
    cls = obj_cls()
    obj = cls(x=1, y=2)
    cls.__schema__ = schema
    assert walk(obj) == expected


FOREIGN_SCHEMA_ERRORS = {
    "non-bool flag": (SchemaStandIn([], nonconst=1), TypeError, r"^'int' object is not an instance of 'bool'$"),
    "table item no tuple": (SchemaStandIn([["x", None, N.Int()]]), TypeError,
                            r"^'list' object is not an instance of 'tuple'$"),
    "short table item": (SchemaStandIn([("x", None)]), IndexError, "out of range"),
    "table not iterable": (SchemaStandIn(5), TypeError, "not iterable"),
}


@pytest.mark.parametrize("schema, exc, message", FOREIGN_SCHEMA_ERRORS.values(), ids=FOREIGN_SCHEMA_ERRORS.keys())
def test_schema_read_errors_propagate(schema, exc, message):
    cls = obj_cls()
    obj = cls(x=1, y=2)
    cls.__schema__ = schema
    with pytest.raises(exc, match=message):
        walk(obj)


def test_dict_changed_during_the_walk_is_the_internal_error():
    parent = Dict()

    class Mutating(obj_cls()):
        @property
        def enable_topo(self):
            dict.__setitem__(parent, "late", 1)
            return True

    raw(parent, a=Mutating(x=1, y=2), b=1)
    assert raises_internal(walk, parent) == "dictionary changed size during iteration"


def test_list_shortened_during_the_walk_stops_at_its_end():
    lst = List([])

    class Shrinking(obj_cls()):
        @property
        def enable_topo(self):
            list.__delitem__(lst, slice(1, None))
            return True

    list.extend(lst, [Shrinking(x=1, y=2), 5, 6])
    assert walk(lst) == [{"_type": "K", "x": 1, "y": 2}]


# --- records -----------------------------------------------------------------------


def record_cls(fields=("x", "y"), reserved=9, base=None, **attrs):
    base = base or N._kernel_make_record("R", list(fields), reserved)
    namespace = dict(__slots__=(), __slot_storage__=True, __slot_field_names__=tuple(fields),
                     __serialization_key__="RK", __schema__=N.Schema([F(f, N.Any()) for f in fields]),
                     enable_topo=True, sym_jsonify=object_bridge.sym_jsonify)
    namespace.update(attrs)
    return type("Rec", (base,), namespace)


def record(cls=None, **cells):
    r = (cls or record_cls())()
    for name, value in cells.items():
        setattr(r, name, value)
    return r


RECORD_CASES = {
    "cells in field order": (lambda: record(y=2, x=1), {"_type": "RK", "x": 1, "y": 2}),
    "unset later cell is None": (lambda: record(x=1), {"_type": "RK", "x": 1, "y": None}),
    "first cell unset": (lambda: record(y=2), None),
    "symbolic cell": (lambda: record(x=Dict(a=1), y=List([])), {"_type": "RK", "x": {"a": 1}, "y": []}),
    "unservable cell": (lambda: record(x=1, y=(1,)), None),
    "tree disabled": (lambda: record(record_cls(enable_topo=False), x=1), None),
    "own sym_jsonify": (lambda: record(record_cls(sym_jsonify=own_jsonify), x=1), None),
    "storage flag false": (lambda: record(record_cls(__slot_storage__=0), x=1), None),
    "fieldless, no reserved cells": (lambda: record(record_cls((), 0)), {"_type": "RK"}),
    "fieldless, allow-partial cell unset": (lambda: record(record_cls((), 4)), None),
    "fieldless, too few cells for allow-partial": (lambda: record(record_cls((), 2)), None),
    "fieldless, one reserved cell": (lambda: record(record_cls((), 1)), None),
}


@pytest.mark.parametrize("make, expected", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_record_road(make, expected):
    out = walk(make())
    assert out == expected
    if expected is not None:
        assert list(out) == list(expected)


@pytest.mark.parametrize("reserved", [4, 9])
def test_fieldless_record_with_allow_partial_set(reserved):
    r = record(record_cls((), reserved))
    N._slot_node_set(r, 3, False)
    assert walk(r) == {"_type": "RK"}


def test_fieldless_record_with_two_reserved_cells_reads_nothing_beyond_them():
    # Role 3 would lie past the end of the object: the walk declines unread
    # (run under the address sanitizer, any stray read is reported).
    cls = record_cls((), 2, sym_jsonify=object_bridge.sym_jsonify)
    for _ in range(50):
        assert walk(cls()) is None


def test_materialized_view_wins_over_the_cells():
    cls = record_cls(_sym_attributes=property(lambda self: Dict(v=List([1]))))
    r = record(cls, x=1, y=2)
    assert walk(r) == {"_type": "RK", "x": 1, "y": 2}
    N._slot_node_set(r, 6, "materialized")
    assert walk(r) == {"_type": "RK", "v": [1]}


def view_is_not_read(self):
    raise AssertionError("the view of a record without its role is read")


def test_view_role_is_not_read_outside_the_root_region():
    # The subtype's chain reserves nine cells, but the region the roles
    # address holds two: the cells are read, never a view.
    base = N._kernel_make_record("R", [], 2)
    sub = N._kernel_make_record_subtype(base, "Sub", ["c"], 7)
    cls = record_cls(("c",), base=sub, _sym_attributes=property(view_is_not_read))
    assert walk(record(cls, c=5)) == {"_type": "RK", "c": 5}


class ClaimsRecord:
    """Says it is a record, without the kernel's layout."""

    __slot_storage__ = True
    __slot_field_names__ = ("x",)
    __serialization_key__ = "RK"
    __schema__ = N.Schema([F("x", N.Any())])
    enable_topo = True
    sym_jsonify = object_bridge.sym_jsonify
    _sym_attributes = property(view_is_not_read)


def test_only_kernel_records_are_read():
    assert walk(ClaimsRecord()) is None
    assert walk(Dict(a=ClaimsRecord())) is None


def test_forged_layout_attributes_are_not_used():
    cls = record_cls(__slot_reserved__=9, __slot_field_offsets__={"x": 10**6})
    assert walk(record(cls, x=1, y=2)) == {"_type": "RK", "x": 1, "y": 2}


RECORD_ERRORS = {
    "names given as a str": (dict(__slot_field_names__="xy"), TypeError, r"^Can't extract `str` to `Vec`$"),
    "names not a sequence": (dict(__slot_field_names__=5), TypeError, r"^'int' object is not iterable$"),
    "name not a str": (dict(__slot_field_names__=(1,)), TypeError, r"^'int' object is not an instance of 'str'$"),
    "name outside the layout": (dict(__slot_field_names__=("nope",)), RuntimeError, "nope"),
}


@pytest.mark.parametrize("attrs, exc, message", RECORD_ERRORS.values(), ids=RECORD_ERRORS.keys())
def test_record_attribute_errors_propagate(attrs, exc, message):
    with pytest.raises(exc, match=message):
        walk(record(record_cls(**attrs), x=1))


# --- the guard ---------------------------------------------------------------------

CYCLES = {
    "dict holding itself": lambda: raw(d := Dict(), me=d),
    "list holding itself": lambda: (list.append(l := List([1]), l), l)[1],
    "through a child": lambda: raw(d := Dict(), c=Dict(back=None)) and raw(dict.__getitem__(d, "c"), back=d),
    "object field holding its parent": lambda: _object_cycle(),
}


def _object_cycle():
    inner = Dict()
    obj = holding(inner)
    raw(inner, back=obj)
    return obj


@pytest.mark.parametrize("make", CYCLES.values(), ids=CYCLES.keys())
def test_tree_that_reaches_itself_declines(make):
    assert walk(make()) is None


def nodes_of(root):
    """The dicts of a `chain`, outermost first."""
    nodes = [root]
    while "a" in nodes[-1]:
        nodes.append(dict.__getitem__(nodes[-1], "a"))
    return nodes


@pytest.mark.parametrize("back_to", [0, 5, 40, 59])
def test_cycle_deep_in_the_tree_declines(back_to):
    nodes = nodes_of(chain(60))
    assert walk(nodes[0]) is not None
    raw(nodes[-1], back=nodes[back_to])
    assert walk(nodes[0]) is None


def test_value_reached_twice_deep_in_the_tree_is_emitted_twice():
    nodes = nodes_of(chain(60))
    shared = Dict(v=List([1]))
    raw(nodes[45], x=shared)
    raw(nodes[50], y=shared)
    out = walk(nodes[0])
    for _ in range(45):
        out = out["a"]
    assert out["x"] == {"v": [1]} == out["a"]["a"]["a"]["a"]["a"]["y"]


def test_cycle_through_a_reference_kept_value_declines():
    d = Dict(assign="ref")
    d["me"] = d
    assert dict.__getitem__(d, "me") is d
    assert walk(d) is None
    assert walk(raw(Dict(a=1), b=d)) is None


def test_cycle_in_a_tree_without_topology_declines():
    d = Dict(under_topo=False)
    d["me"] = d
    assert walk(d) is None


def test_depth_is_bounded_by_the_recursion_limit():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        assert walk(chain(150)) is not None
        assert walk(chain(250)) is None
    finally:
        sys.setrecursionlimit(limit)


def nest_list(parent, child):
    list.append(parent, child)


@pytest.mark.parametrize("make, link", [(Dict, None), (List, nest_list)], ids=["dicts", "lists"])
@pytest.mark.parametrize("recursion_limit", [None, 10**8])
def test_very_deep_tree_declines_without_a_crash(make, link, recursion_limit):
    deep = chain(100_000, make, link) if link else chain(100_000, make)
    limit = sys.getrecursionlimit()
    if recursion_limit:
        # Only the C stack bounds the walk now.
        sys.setrecursionlimit(recursion_limit)
    try:
        assert walk(deep) is None
    finally:
        sys.setrecursionlimit(limit)
    del deep


# --- before the host hands anything over -------------------------------------------


def test_objects_decline_and_schemaful_dicts_fail_before_installation():
    proc = run_python(
        """
        from vorn_core import _native as N
        from vorn import typing_bridge, object_bridge
        typing_bridge.install()
        base = N._kernel_make_record("R", ["x"], 9)
        Rec = type("Rec", (base,), dict(
            __slots__=(), __slot_storage__=True, __slot_field_names__=("x",), __serialization_key__="K",
            __schema__=N.Schema([N.Field("x", N.Int())]), enable_topo=True, sym_jsonify=object_bridge.sym_jsonify))
        r = Rec()
        r.x = 1
        print(N._native_to_json_walk(r))
        N._set_default_object_sym_jsonify(object_bridge.sym_jsonify)
        try:
            N._native_to_json_walk(r)
        except BaseException as e:
            print(type(e).__name__, e)
        import vorn.symbolic
        vorn.symbolic.install()
        print(N._native_to_json_walk(r))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "None",
        "NativeInternalError container bridge not installed",
        "{'_type': 'K', 'x': 1}",
    ]


# --- the predicates through the walk -----------------------------------------------


@pytest.mark.parametrize("key, marker", [
    ("_type", True), ("\\_type", True), ("\\\\\\\\__context__", True), ("__root__", True), ("__tuple__", True),
    ("__ref__", True), (StrSub("__ref__"), True), ("\ud800", True),
    ("", False), ("\\", False), ("\\\\", False), ("_type_", False), ("x_type", False), ("\\x", False),
    ("__REF__", False), ("é", False), ("_typé", False),
])
def test_marker_likeness(key, marker):
    assert (walk(Dict({key: 1})) is None) is marker


# --- errors of the reads propagate -------------------------------------------------


class Boom(Exception):
    pass


def boom(*args):
    raise Boom


class RaisingMeta(type):
    __slot_storage__ = property(boom)


class FalsyFails:
    __bool__ = boom


def blank(cls):
    """An object never initialised: it has no inline field dict."""
    return cls.__new__(cls)


READ_ERRORS = {
    "storage flag lookup": lambda: RaisingMeta("X", (), {})(),
    "storage flag truth": lambda: type("X", (), {"__slot_storage__": FalsyFails()})(),
    "tree flag read": lambda: obj_cls(enable_topo=property(boom))(x=1, y=2),
    "view read": lambda: blank(obj_cls(_sym_attributes=property(boom))),
}


@pytest.mark.parametrize("make", READ_ERRORS.values(), ids=READ_ERRORS.keys())
def test_read_errors_propagate(make):
    value = make()
    with pytest.raises(Boom):
        walk(value)
    holder = List([1])
    list.append(holder, value)
    with pytest.raises(Boom):
        walk(holder)
