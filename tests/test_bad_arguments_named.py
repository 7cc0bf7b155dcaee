"""Arguments of the wrong kind get a TypeError that names the argument,
before anything changes: no bare AssertionError or IndexError, and nothing
accepted that breaks later."""
import pytest

import symbolic_host as h
from node_kinds import by_name
from symbolic_host import KeyPath, List
from vorn_core import _native as n

OBJECT, RECORD = by_name("object", "record")


def keypath_text(arg, given):
    return f"^Argument '{arg}' must be a `KeyPath` object. Encountered {given!r}.$"


def key_spec_text(given):
    return f"^Argument 'key_spec' must be a str or a key spec object. Encountered {given!r}.$"


def rooted(kind):
    """A root at path `r` holding a node, and that node."""
    child = h.Dict(x=1)
    node = h.Dict(c=child) if kind == "dict" else List([child])
    node.topo_setpath(KeyPath("r"))
    return node, child


def repath(kind, path):
    node, child = rooted(kind)
    before = (node._topo_path, child._topo_path, child._topo_parent)
    try:
        node.topo_setpath(path)
    finally:
        assert (node._topo_path, child._topo_path, child._topo_parent) == before


def repath_node(kind, call):
    """`call` on an object or record node at path `r` holding a node; both
    keep their paths."""
    child = kind.make()
    node = kind.make([child], path=KeyPath("r"))
    before = (kind.read(node, "path"), kind.read(child, "path"))
    try:
        call(node)
    finally:
        assert (kind.read(node, "path"), kind.read(child, "path")) == before


CASES = {
    "Dict root_path str": (lambda: h.Dict({"a": 1}, root_path="x.y"), keypath_text("root_path", "x.y")),
    "List root_path str": (lambda: List([1], root_path="x.y"), keypath_text("root_path", "x.y")),
    "Dict root_path int": (lambda: h.Dict(root_path=3), keypath_text("root_path", 3)),
    "dict topo_setpath str": (lambda: repath("dict", "x"), keypath_text("path", "x")),
    "list topo_setpath str": (lambda: repath("list", "x"), keypath_text("path", "x")),
    "dict topo_setpath None": (lambda: repath("dict", None), keypath_text("path", None)),
    "object root_path str": (lambda: OBJECT.cls(k0=1, root_path="x.y"), keypath_text("root_path", "x.y")),
    "object root_path with a node": (lambda: OBJECT.cls(k0=h.Dict(a=1), root_path="x.y"),
                                     keypath_text("root_path", "x.y")),
    "record root_path str": (lambda: RECORD.cls(k0=1, root_path="x.y"), keypath_text("root_path", "x.y")),
    "record root_path int": (lambda: RECORD.cls(k0=h.Dict(a=1), root_path=3), keypath_text("root_path", 3)),
    "object topo_setpath str": (lambda: repath_node(OBJECT, lambda o: o.topo_setpath("x")), keypath_text("path", "x")),
    "record topo_setpath str": (lambda: repath_node(RECORD, lambda r: r.topo_setpath("x")), keypath_text("path", "x")),
    "object topo_setpath None": (lambda: repath_node(OBJECT, lambda o: o.topo_setpath(None)),
                                 keypath_text("path", None)),
    "record topo_setpath None": (lambda: repath_node(RECORD, lambda r: r.topo_setpath(None)),
                                 keypath_text("path", None)),
    "object _node_setpath int": (lambda: repath_node(OBJECT, lambda o: n._node_setpath(o, 3)), keypath_text("path", 3)),
    "record _update_children_paths str": (lambda: repath_node(RECORD, lambda r: r._update_children_paths(None, "x")),
                                          keypath_text("new_path", "x")),
    "record repath seam int": (lambda: repath_node(RECORD, lambda r: n._slot_record_repath_children(r, 3)),
                               keypath_text("new_path", 3)),
    "Field None key": (lambda: n.Field(None, n.Int()), key_spec_text(None)),
    "Field int key": (lambda: n.Field(1, n.Int()), key_spec_text(1)),
    "Dict spec int key": (lambda: n.Dict([(1, n.Int())]), key_spec_text(1)),
    "kvlist_str pairs": (lambda: n.kvlist_str([("a", 1)]),
                         r"^Argument 'kvlist' must hold \(key, value, default\) triples. Encountered \('a', 1\).$"),
    "kvlist_str list pairs": (lambda: n.kvlist_str([["a", 1, None], ["b", 2]]),
                              r"^Argument 'kvlist' must hold \(key, value, default\) triples. "
                              r"Encountered \['b', 2\].$"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_bad_argument_gets_a_type_error_naming_it(case):
    call, text = CASES[case]
    with pytest.raises(TypeError, match=text):
        call()


def bracket_text(given):
    return (r"^Argument 'bracket_type' must be an int from -3 to 2 \(0: '\(\)', 1: '\[\]', 2: '\{\}'\). "
            f"Encountered {given!r}.$")


@pytest.mark.parametrize("given", [3, -4, 10**6, "5"])
def test_a_bracket_type_out_of_range_gets_a_value_error_naming_it(given):
    with pytest.raises(ValueError, match=bracket_text(given)):
        n.kvlist_str([("a", 1, None)], label="L", bracket_type=given)


@pytest.mark.parametrize("make", [lambda p: h.Dict({"a": h.Dict(x=1)}, root_path=p),
                                  lambda p: List([h.Dict(x=1)], root_path=p)], ids=["dict", "list"])
def test_a_key_path_root_still_roots_the_container_and_its_writes(make):
    node = make(KeyPath.parse("x.y"))
    assert node._topo_path == KeyPath.parse("x.y")
    if isinstance(node, list):
        node.append(h.Dict(z=2))
        assert node[1]._topo_path == KeyPath.parse("x.y[1]")
    else:
        node["b"] = h.Dict(z=2)
        assert node["b"]._topo_path == KeyPath.parse("x.y.b")


@pytest.mark.parametrize("kind", [OBJECT, RECORD], ids=["object", "record"])
@pytest.mark.parametrize("root", [KeyPath.parse("x.y"), None], ids=["key path", "none"])
def test_a_key_path_or_no_root_still_roots_an_object_and_its_fields(kind, root):
    node = kind.cls(k0=h.Dict(a=1), root_path=root)
    base = KeyPath() if root is None else root
    assert node._topo_path == base and node.k0._topo_path == KeyPath("k0", base)
