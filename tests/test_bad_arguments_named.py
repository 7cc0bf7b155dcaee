"""Arguments whose error the host's own code catches keep that error, and
what is stored when it comes: a path that is no key path is stored as
given and then refused with a bare AssertionError; a field key that is no
key spec is the one argument of an AssertionError; a bracket index outside
the table and a kvlist item shorter than three are IndexErrors. A root path
is any object, stored as given; what then comes below it is a clean error
(the key path's own argument error for a child's path), never a broken tree.
"""
import copy
import sys

import pytest

import symbolic_host as h
from node_kinds import KINDS, by_name, kind_id
from symbolic_host import KeyPath, List, Recorded, any_host, host  # noqa: F401  (fixtures of the host's ways)
from tree_soundness import check_sound
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native as n

OBJECT, RECORD = by_name("object", "record")


class RecordedDict(h.Dict):
    """A host dict that keeps every batch of updates it reports."""

    def __init__(self, *args, **kwargs):
        self.batches = []
        super().__init__(*args, **kwargs)

    def _notify_field_updates(self, updates):
        self.batches.append(list(updates))


class Odd:
    """A root path of no kind the module knows."""

    def __repr__(self):
        return "Odd()"


# --- the errors, and what is stored when each comes ------------------------------


def repath(kind, path, via=None, stores=True):
    """`via(node)` (`node.topo_setpath(path)` by default) on a node of `kind`
    at path `r` holding a recording child, and the check of what the refusal
    left: `path` stored as given (None clears the path), or the path kept
    when the call `stores` nothing; the child neither told nor re-pathed."""
    child = h.Node()
    node = kind.make([child], path=KeyPath("r"))
    child.calls.clear()
    via = via or (lambda node: node.topo_setpath(path))

    def check():
        assert kind.read(node, "path") is path if stores else kind.read(node, "path") == KeyPath("r")
        assert child.calls == [] and child._topo_path == kind.path_of(0, KeyPath("r"))

    return lambda: via(node), check


def no_state(call):
    return call, None


BARE = ()  # the args of a bare AssertionError
LIST_INDEX = ("list index out of range",)

CASES = {
    **{f"{k.name} topo_setpath {p!r}": (lambda k=k, p=p: repath(k, p), AssertionError, BARE)
       for k in KINDS for p in ("x", 3, None, Odd())},
    **{f"{k.name} _update_children_paths {p!r}": (
        lambda k=k, p=p: repath(k, p, lambda node: node._update_children_paths(None, p), stores=False),
        AssertionError, BARE) for k in by_name("dict", "list", "record") for p in ("x", None)},
    "object _node_setpath int": (lambda: repath(OBJECT, 3, lambda o: n._node_setpath(o, 3)), AssertionError, BARE),
    "record repath seam without a path": (
        lambda: repath(RECORD, None, n._slot_record_repath_children, stores=False), AssertionError, BARE),
    "record repath seam int": (
        lambda: repath(RECORD, 3, lambda r: n._slot_record_repath_children(r, 3), stores=False), AssertionError,
        BARE),
    "Field int key": (lambda: no_state(lambda: n.Field(5, n.Int())), AssertionError, (5,)),
    "Field None key": (lambda: no_state(lambda: n.Field(None, n.Int())), AssertionError, (None,)),
    "Field tuple key": (lambda: no_state(lambda: n.Field((1, 2), n.Int())), AssertionError, ((1, 2),)),
    "Dict spec int key": (lambda: no_state(lambda: n.Dict([(1, n.Int())])), AssertionError, (1,)),
    "Field.from_json int key": (lambda: no_state(lambda: n.Field.from_json({"key_spec": 1, "value_spec": n.Int()})),
                                AssertionError, (1,)),
    **{f"kvlist_str bracket_type {b!r}": (
        lambda b=b: no_state(lambda: n.kvlist_str([("a", 1, None)], label="L", bracket_type=b)), IndexError,
        LIST_INDEX) for b in (3, -4, 10**6, "5", 3.5)},
    "kvlist_str pair": (lambda: no_state(lambda: n.kvlist_str([("a", 1)])), IndexError, ("tuple index out of range",)),
    "kvlist_str list pair": (lambda: no_state(lambda: n.kvlist_str([["a", 1, None], ["b", 2]])), IndexError,
                             LIST_INDEX),
}


@pytest.mark.parametrize("case", CASES)
def test_an_argument_gets_the_error_the_host_catches_and_leaves_what_is_stored(case):
    make, exc, args = CASES[case]
    call, check = make()
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and info.value.args == args
    if check:
        check()


# --- root paths ---------------------------------------------------------------------

ROOTS = ["x.y", 3, Odd(), KeyPath("s")]
MAKERS = {
    "dict": lambda root, *values: RecordedDict({f"k{i}": v for i, v in enumerate(values)}, root_path=root),
    "list": lambda root, *values: Recorded(list(values), root_path=root),
    "object": lambda root, *values: OBJECT.cls(**{f"k{i}": v for i, v in enumerate(values)}, root_path=root),
    "record": lambda root, *values: RECORD.cls(**{f"k{i}": v for i, v in enumerate(values)}, root_path=root),
}
KIND_OF = {k.name: k for k in KINDS}


@pytest.mark.parametrize("root", ROOTS, ids=repr)
@pytest.mark.parametrize("name", MAKERS)
def test_a_root_path_is_stored_as_given(name, root):
    node = MAKERS[name](root, 1, "a")
    assert KIND_OF[name].read(node, "path") is root
    assert repr(node) and str(node)


@pytest.mark.parametrize("root", ["x.y", 3, Odd()], ids=repr)
@pytest.mark.parametrize("name", MAKERS)
def test_below_a_root_that_is_no_key_path_no_child_is_placed(host, name, root):
    """A node, or a plain container that would become one, is refused with
    the key path's own argument error before anything is stored, and the
    node goes back as it was; moved to a key path, the root takes children."""
    kind, child = KIND_OF[name], h.Dict(x=1)
    no_key_path = rf"^argument 'parent': '{type(root).__name__}' object is not an instance of 'KeyPath'$"
    for values in [(child,), (1, {"p": 1}), (1, [2])]:
        with pytest.raises(TypeError, match=no_key_path):
            MAKERS[name](root, *values)
    node = MAKERS[name](root, 1)
    if name in ("dict", "list"):
        with pytest.raises(TypeError, match=no_key_path):
            node["k0" if name == "dict" else 0] = child
        assert list(node.values() if name == "dict" else node) == [1]
    assert child._topo_parent is None and child._topo_path == KeyPath()
    node.topo_setpath(KeyPath("z"))
    if name in ("dict", "list"):
        node["k1" if name == "dict" else 0] = child
        assert child._topo_path == kind.path_of(1 if name == "dict" else 0, KeyPath("z"))
    check_sound(node, child)


def moved_to(path):
    """A node at the key path `r` holding a node, then moved to `path` (one
    that is no key path is stored with a bare AssertionError, None clears
    the path field)."""
    def make(name):
        node = MAKERS[name](KeyPath(), h.Dict(x=1))
        node.topo_setpath(KeyPath("r"))
        if not isinstance(path, KeyPath):
            with pytest.raises(AssertionError):
                node.topo_setpath(path)
        return node
    return make


def made_by_new(name):
    """A node whose path field `__new__` left unset, a node written into it."""
    node = h.Dict.__new__(h.Dict) if name == "dict" else List.__new__(List)
    if name == "dict":
        node["k0"] = h.Dict(x=1)
    else:
        node.append(h.Dict(x=1))
    return node


def cloned(name):
    """The host's clone of a dict, whose path field it leaves unset (its
    list's clone stands at the empty path)."""
    return MAKERS[name](KeyPath(), h.Dict(x=1)).sym_clone()


# The node `__init__` runs on again, holding a node at its first key.
BEFORE_INIT_AGAIN = {"from a key path": moved_to(KeyPath("r")), "from a str": moved_to("q"),
                     "from None": moved_to(None), "from __new__": made_by_new, "from a sym_clone": cloned}


@pytest.mark.parametrize("root", ["x.y", 3, Odd(), KeyPath("s")], ids=repr)
@pytest.mark.parametrize("before", BEFORE_INIT_AGAIN)
@pytest.mark.parametrize("name", ["dict", "list"])
def test_init_again_stores_a_root_path_as_the_construct_does(host, monkeypatch, name, root, before):
    """`__init__` again takes any root path: the entries the construct with
    the same arguments stores, the path as given; the node it keeps follows
    a key path (from a path field left unset too, as from the empty path)
    and stays where it is below any other, and nothing is reported as
    unraisable on the way."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    node = BEFORE_INIT_AGAIN[before](name)
    kept = (dict.__getitem__ if name == "dict" else list.__getitem__)(node, "k0" if name == "dict" else 0)
    kept_path = kept._topo_path
    again = {"k1": 2} if name == "dict" else [2]
    node.__init__(again, root_path=root)
    first = type(node)(again, root_path=root)
    assert reports == []
    assert KIND_OF[name].read(node, "path") is root
    held = dict(node) if name == "dict" else list(node)
    assert held == ({"k0": kept, **first} if name == "dict" else [kept, *first])
    assert kept._topo_parent is node
    assert kept._topo_path == (KIND_OF[name].path_of(0, root) if isinstance(root, KeyPath) else kept_path)


class Yours:
    """An instance of a class of yours."""


class IntSub(int):
    pass


NO_KEY_PATH = "^argument 'parent': 'str' object is not an instance of 'KeyPath'$"
OWN_ERROR = r"^Expect <class 'int'> but encountered <class 'str'>"
# Values a dict or a list built below such a root takes (None) or refuses
# with the key path's own error; then the spec's work there: a call on a
# container below the root "x.y", and the error it meets (None: it works).
VALUES = {"an int": (1, None), "a str": ("s", None), "a float": (1.5, None), "bytes": (b"b", None),
          "a bool": (True, None), "None": (None, None), "a tuple": ((1,), NO_KEY_PATH), "a set": ({1}, NO_KEY_PATH),
          "a range": (range(2), NO_KEY_PATH), "a complex": (1j, NO_KEY_PATH),
          "an instance of your class": (Yours(), NO_KEY_PATH), "an int subclass's": (IntSub(2), NO_KEY_PATH)}
BELOW_NO_KEY_PATH = {
    **{f"a dict built with {name}": (lambda root, v=v: h.Dict({"a": v}, root_path=root), error)
       for name, (v, error) in VALUES.items()},
    **{f"a list built with {name}": (lambda root, v=v: List([v], root_path=root), error)
       for name, (v, error) in VALUES.items()},
    "a dict built with a value its spec refuses": (
        lambda root: h.Dict({"a": "x"}, value_spec=n.Dict([("a", n.Int())]), root_path=root), NO_KEY_PATH),
    "a dict built with a default to fill": (
        lambda root: h.Dict({}, value_spec=n.Dict([("a", n.Int(default=1))]), root_path=root), NO_KEY_PATH),
    "a dict built with what its spec takes": (
        lambda root: h.Dict({"a": 1}, value_spec=n.Dict([("a", n.Int())]), root_path=root), None),
    "a list built with a value its spec refuses": (
        lambda root: List(["x"], value_spec=n.List(n.Int()), root_path=root), NO_KEY_PATH),
    "a dict's use_value_spec": (
        lambda root: h.Dict({"a": 1}, root_path=root).use_value_spec(n.Dict([("a", n.Int())])), NO_KEY_PATH),
    "a list's use_value_spec": (lambda root: List([1], root_path=root).use_value_spec(n.List(n.Int())), None),
    "a list's use_value_spec of a value the spec refuses": (
        lambda root: List(["x"], root_path=root).use_value_spec(n.List(n.Int())), NO_KEY_PATH),
    "a list's use_value_spec of a value the spec transforms": (
        lambda root: List([1], root_path=root).use_value_spec(n.List(n.Int().set_transform(lambda v: v + 1))),
        NO_KEY_PATH),
    "the spec's apply of a value it refuses": (
        lambda root: n.List(n.Int()).apply(List(["x"], root_path=root)), OWN_ERROR),
    "a list's use_value_spec over a node": (
        lambda root: rooted(List([h.Dict(a=1)]), root).use_value_spec(n.List(n.Any())), NO_KEY_PATH),
    "a list's use_value_spec over the missing value": (
        lambda root: rooted(holding_missing(List([1, 2])), root).use_value_spec(n.List(n.Any()), allow_partial=True),
        NO_KEY_PATH),
    "a list's use_value_spec over a plain dict": (
        lambda root: rooted(ungated(List([0]), {"a": 1}), root).use_value_spec(n.List(n.Any())), NO_KEY_PATH),
    "a list's use_value_spec over a range": (
        lambda root: rooted(ungated(List([0]), range(2)), root).use_value_spec(n.List(n.Any())), NO_KEY_PATH),
    "a list's use_value_spec over a tuple, a set and a frozenset under Any": (
        lambda root: rooted(ungated(List([0, 0, 0]), (1,), {1}, frozenset([1])), root).use_value_spec(
            n.List(n.Any())), None),
    "a list's use_value_spec over a tuple under a Tuple spec": (
        lambda root: rooted(ungated(List([0]), (1,)), root).use_value_spec(n.List(n.Tuple([n.Int()]))), NO_KEY_PATH),
    "a list's use_value_spec of each class it takes as it is": (
        lambda root: rooted(List([1, "s", 1.5, b"b", True, None]), root).use_value_spec(n.List(n.Any())), None),
    "the spec's apply over a node": (
        lambda root: n.List(n.Any()).apply(rooted(List([h.Dict(a=1)]), root)), None),
    "the spec's apply of a value it transforms": (
        lambda root: n.Dict([("a", n.Int().set_transform(lambda v: v + 1))]).apply(h.Dict({"a": 1}, root_path=root)),
        NO_KEY_PATH),
    "the spec's apply of a default it fills": (
        lambda root: n.Dict([("a", n.Int(default=1))]).apply(h.Dict({}, root_path=root)), NO_KEY_PATH),
    "the spec's partial apply of an absent entry": (
        lambda root: n.Dict([("a", n.Int())]).apply(h.Dict({}, root_path=root), allow_partial=True), NO_KEY_PATH),
    "the spec's partial apply over the missing value": (
        lambda root: n.List(n.Int()).apply(rooted(holding_missing(List([1, 2])), root), allow_partial=True),
        NO_KEY_PATH),
}


def rooted(node, root):
    """`node` moved to `root`, which its children do not follow."""
    with pytest.raises(AssertionError):
        node.topo_setpath(root)
    return node


def holding_missing(lst):
    lst[0:1] = []
    return lst


def ungated(lst, *values):
    list.__setitem__(lst, slice(0, len(values)), values)
    return lst


@pytest.mark.parametrize("root", ["x.y", 3], ids=repr)
@pytest.mark.parametrize("case", BELOW_NO_KEY_PATH)
def test_below_a_root_that_is_no_key_path_a_value_or_a_spec_meets_the_key_path_s_error(any_host, case, root):
    call, error = BELOW_NO_KEY_PATH[case]
    if error is None:
        call(root)
        return
    with pytest.raises(TypeError, match=error.replace("'str' object", f"'{type(root).__name__}' object")):
        call(root)


WritableObj = host_class([n.Field("k0", n.Any(default=None)), n.Field("k1", n.Int(default=0))],
                         name="WritableObj", attr_write=True, _notify_field_updates=lambda self, updates: None)

# The writes that report a change at a child's path, on a container holding
# [1, 2, 3] (a dict: k0..k2, an object: k0=1, k1=2).
REPORTING_WRITES = {
    "dict": {
        "item write": lambda d: d.__setitem__("k3", 4),
        "item write over an entry": lambda d: d.__setitem__("k0", 5),
        "item write of a node": lambda d: d.__setitem__("k3", h.Dict(z=1)),
        "deletion": lambda d: d.__delitem__("k0"),
        "write of the missing value": lambda d: d.__setitem__("k0", n.missing_value_singleton()),
    },
    "list": {
        "append": lambda l: l.append(4),
        "insert": lambda l: l.insert(0, 4),
        "item write": lambda l: l.__setitem__(0, 5),
        "slice assignment": lambda l: l.__setitem__(slice(0, 1), [5, 6]),
        "extend": lambda l: l.extend([4, 5]),
        "+=": lambda l: l.__iadd__([4]),
        "*= 2": lambda l: l.__imul__(2),
        "*= 0": lambda l: l.__imul__(0),
        "pop": lambda l: l.pop(),
        "remove": lambda l: l.remove(2),
        "del": lambda l: l.__delitem__(0),
    },
    "object": {
        "attribute write": lambda o: setattr(o, "k1", 5),
        "attribute write of a node": lambda o: setattr(o, "k0", h.Dict(z=1)),
    },
}
HOLDING = {
    "dict": (lambda root: RecordedDict({"k0": 1, "k1": 2, "k2": 3}, root_path=root), lambda d: dict(d)),
    "list": (lambda root: Recorded([1, 2, 3], root_path=root), lambda l: list(l)),
    "object": (lambda root: WritableObj(k0=1, k1=2, root_path=root), lambda o: (o.k0, o.k1)),
}


@pytest.mark.parametrize("kind, write", [(k, w) for k in REPORTING_WRITES for w in REPORTING_WRITES[k]])
def test_below_a_root_that_is_no_key_path_a_write_reporting_a_change_is_refused_before_it_changes_anything(
        kind, write):
    """Its update would name a child's path below the root: the write is
    refused with the key path's own argument error, as a node is, and the
    container holds what it held, nothing reported."""
    make, held = HOLDING[kind]
    node = make("x.y")
    before = held(node)
    with pytest.raises(TypeError, match="^argument 'parent': 'str' object is not an instance of 'KeyPath'$"):
        REPORTING_WRITES[kind][write](node)
    assert held(node) == before
    assert getattr(node, "batches", []) == []
    node.topo_setpath(KeyPath("z"))
    REPORTING_WRITES[kind][write](node)


WritableRec = host_record_class([n.Field("k0", n.Any(default=None)), n.Field("k1", n.Int(default=0))],
                                name="WritableRec", attr_write=True)
OpenObj = host_class([n.Field("k0", n.Any(default=None)), n.Field("k1", n.Int(default=0)),
                      n.Field(n.StrKey(), n.Any())], name="OpenObj", attr_write=True, open_schema=True,
                     _notify_field_updates=lambda self, updates: None)


def another_missing():
    """A missing value that is not the host's own, as a partial apply stores it."""
    return copy.deepcopy(n.missing_value_singleton())


# Writing back what a key, position or field holds, on a container holding a
# node at k0 / 0 and the int 2 at k1 / 1. A place that holds nothing holds the
# missing value: any one written there (another instance too) is no write.
HELD_WRITES = {
    "dict": (lambda root: RecordedDict({"k0": h.Dict(z=1), "k1": 2}, root_path=root),
             lambda d, k: d.__setitem__(k, d[k]), ["k0", "k1"]),
    "list": (lambda root: Recorded([h.Dict(z=1), 2], root_path=root), lambda l, i: l.__setitem__(i, l[i]), [0, 1]),
    # a slice formalizes what it is given, which takes a node below a key path only
    "list slice": (lambda root: Recorded([h.Dict(z=1), 2], root_path=root),
                   lambda l, i: l.__setitem__(slice(i, i + 1), [l[i]]), [1]),
    "object": (lambda root: WritableObj(k0=h.Dict(z=1), k1=2, root_path=root),
               lambda o, k: setattr(o, k, getattr(o, k)), ["k0", "k1"]),
    "record": (lambda root: WritableRec(k0=h.Dict(z=1), k1=2, root_path=root),
               lambda o, k: setattr(o, k, getattr(o, k)), ["k0", "k1"]),
    "dict, the missing value at an absent key": (
        lambda root: RecordedDict({"k0": h.Dict(z=1), "k1": 2}, root_path=root),
        lambda d, k: d.__setitem__(k, another_missing()), ["k2"]),
    "list, the missing value appended": (lambda root: Recorded([h.Dict(z=1), 2], root_path=root),
                                         lambda l, i: l.append(another_missing()), [2]),
    "object, the missing value at an absent open field": (
        lambda root: OpenObj(k0=h.Dict(z=1), k1=2, root_path=root),
        lambda o, k: setattr(o, k, another_missing()), ["k2"]),
}


@pytest.mark.parametrize("root", ["x.y", 3, KeyPath("s")], ids=repr)
@pytest.mark.parametrize("kind", HELD_WRITES)
def test_writing_back_the_value_held_is_no_write_below_any_root(monkeypatch, kind, root):
    """The value a place holds written there again changes nothing and
    reports nothing, whatever the root path: the identity test comes before
    the refusal of a path that names no child."""
    make, write_back, places = HELD_WRITES[kind]
    node = make(KeyPath())
    if isinstance(root, KeyPath):
        node.topo_setpath(root)
    else:
        with pytest.raises(AssertionError):
            node.topo_setpath(root)
    reported = []
    if kind.startswith(("object", "record")):
        monkeypatch.setattr(type(node), "_notify_field_updates", lambda self, updates: reported.append(updates),
                            raising=False)
    read = (lambda: dict(node)) if kind.startswith("dict") else (lambda: list(node)) if kind.startswith("list") \
        else (lambda: (node.k0, node.k1, len(h.children_of(node))))
    before = read()
    child = before["k0"] if kind.startswith("dict") else before[0]
    child_path = child._topo_path
    for place in places:
        write_back(node, place)
    assert read() == before and all(a is b for a, b in zip(
        before.values() if kind.startswith("dict") else before, read().values() if kind.startswith("dict") else read()))
    assert child._topo_parent is node and child._topo_path == child_path
    assert getattr(node, "batches", reported) == []


def holding_the_missing_value():
    lst = Recorded([1, 2])
    lst[0:1] = []
    return lst


def holding_ungated(value):
    lst = Recorded([0, 2])
    list.__setitem__(lst, 0, value)
    return lst


# A list holding at [0] what a slice writes back there: (the list, whether a
# slice takes it below a root path that is no key path).
SLICE_WRITE_BACKS = {
    "a node": (lambda: Recorded([h.Dict(z=1), 2]), False),
    "the missing value": (holding_the_missing_value, False),
    "a tuple": (lambda: holding_ungated((1,)), False),
    "an instance of your class": (lambda: holding_ungated(Yours()), False),
    "an int": (lambda: Recorded([1, 2]), True),
    "a str": (lambda: Recorded(["s", 2]), True),
    "None": (lambda: Recorded([None, 2]), True),
}


@pytest.mark.parametrize("root", ["x.y", 3, KeyPath("s")], ids=repr)
@pytest.mark.parametrize("held", SLICE_WRITE_BACKS)
def test_a_slice_writing_back_what_a_position_holds_takes_it_in_first(any_host, held, root):
    """A slice takes in each value it is given before it compares it with
    what the place holds: below a root path that is no key path, a value of
    any class but int, str, float, bytes, bool or None written back so is
    refused with the key path's own error; below a key path, and for those
    classes anywhere, nothing changes and nothing is reported."""
    make, taken = SLICE_WRITE_BACKS[held]
    lst = make()
    if isinstance(root, KeyPath):
        lst.topo_setpath(root)
    else:
        with pytest.raises(AssertionError):
            lst.topo_setpath(root)
    before = list(list.__iter__(lst))
    lst.batches.clear()
    if taken or isinstance(root, KeyPath):
        lst[0:1] = [before[0]]
    else:
        with pytest.raises(TypeError, match=f"^argument 'parent': '{type(root).__name__}' object is not an instance"):
            lst[0:1] = [before[0]]
        lst[0] = before[0]  # an item write compares first
    assert all(a is b for a, b in zip(list.__iter__(lst), before, strict=True))
    assert lst.batches == []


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


@pytest.mark.parametrize("kind", [OBJECT, RECORD], ids=kind_id)
@pytest.mark.parametrize("root", [KeyPath.parse("x.y"), None], ids=["key path", "none"])
def test_a_key_path_or_no_root_still_roots_an_object_and_its_fields(kind, root):
    node = kind.cls(k0=h.Dict(a=1), root_path=root)
    base = KeyPath() if root is None else root
    assert node._topo_path == base and node.k0._topo_path == KeyPath("k0", base)
