"""Symbolic nodes made without __init__: the wrap-node dispatch and the
list's wrap node, plain containers becoming native nodes end to end, and
the list's copies and operators."""
import _thread
import copy
import operator
import pickle
import signal

import pytest

import _vorn_probe as probe
import symbolic_host as h
from symbolic_host import (KeyPath, List, PKeyPath, Recorded, forced, handing_out,  # noqa: F401  (a fixture)
                           host, updates_of)
from vorn import symbolic
from vorn.symbolic import MISSING_VALUE, ListMethods, WritePermissionError
from vorn_core import _native as n


class ProbeList(ListMethods, probe.SymList):
    """The host's list over the probe module's own SymList."""


# --- the wrap-node dispatch and the list's wrap node ----------------------------------


def test_a_list_node_keeps_primitives_and_adopts_the_rest_then_takes_its_parent():
    spec = n.List(n.Any())
    child, parent = h.Node(), h.Node()
    items = [1, "x", None, child]
    node = probe.wrap_node_with_parent(ProbeList, items, spec, True, PKeyPath("w"), parent)
    assert type(node) is ProbeList and list(node) == items and node is not items
    assert node._value_spec is spec and node._allow_partial and node._wrap and not node._sealed
    assert node._accessor_writable and node._topo_path == PKeyPath("w") and node._topo_parent is parent
    assert child._topo_parent is node and child._topo_path == PKeyPath.parse("w[3]")
    # The parent is set after every element is adopted.
    assert child.calls == [("path", PKeyPath.parse("w[3]")), ("parent", node)]


def test_a_list_node_without_parent_or_spec_is_a_root():
    node = probe.wrap_node(ProbeList, [1, 2], None, False, PKeyPath("r"))
    assert node == [1, 2] and node._topo_parent is None and node._value_spec is None
    assert not node._allow_partial and node._sym_origin is None


def test_a_list_node_records_its_origin_under_origin_tracking():
    probe._flag_scope_set(n._FLAG_ORIGIN_TRACKING, True)
    try:
        node = probe.wrap_node(ProbeList, [], None, False, PKeyPath())
    finally:
        probe._flag_scope_del(n._FLAG_ORIGIN_TRACKING)
    assert (node._sym_origin.source, node._sym_origin.tag) == (None, "__init__")


def test_a_list_node_replaces_an_element_only_by_a_clone():
    held = h.ReferenceLike(parent=object(), path=PKeyPath("elsewhere"))
    node = probe.wrap_node(ProbeList, [held, h.Node()], None, False, PKeyPath())
    assert node[0] is not held and type(node[0]) is h.ReferenceLike and node[0]._topo_parent is node


def test_a_list_node_refuses_a_child_held_elsewhere():
    held = h.Node(parent=object(), path=PKeyPath("elsewhere"))
    with pytest.raises(symbolic.SharedHoldError):
        probe.wrap_node(ProbeList, [held], None, False, PKeyPath())


@pytest.mark.parametrize(
    "cls, value, expected",
    [
        (h.ProbeDict, {"a": 1}, h.ProbeDict),
        (h.ProbeDict, __import__("collections").OrderedDict(a=1), h.ProbeDict),
        (ProbeList, [1], ProbeList),
        (ProbeList, type("Sub", (list,), {})([1]), ProbeList),
    ],
    ids=["dict", "dict-subclass", "list", "list-subclass"],
)
def test_the_dispatch_follows_the_value_kind(cls, value, expected):
    node = probe.wrap_node(cls, value, None, False, PKeyPath("p"))
    assert type(node) is expected and node._topo_path == PKeyPath("p")


@pytest.mark.parametrize(
    "value, text",
    [
        ((1,), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
        ({1}, "'set' object is not an instance of 'list'"),
    ],
)
def test_the_dispatch_refuses_other_values(value, text):
    with pytest.raises(TypeError) as info:
        probe.wrap_node(ProbeList, value, None, False, PKeyPath())
    assert str(info.value) == text


@pytest.mark.parametrize("cls, kind", [(dict, "SymDict"), (list, "SymList"), (h.ProbeDict, "SymList")])
def test_a_class_whose_new_gives_another_kind_is_refused(cls, kind):
    value = {} if kind == "SymDict" else []
    with pytest.raises(TypeError, match=f"is not an instance of '{kind}'"):
        probe.wrap_node(cls, value, None, False, PKeyPath())


def test_an_error_of_the_class_new_propagates():
    class Refusing(ProbeList):
        def __new__(cls, *args, **kwargs):
            raise KeyError("no")

    with pytest.raises(KeyError):
        probe.wrap_node(Refusing, [], None, False, PKeyPath())


# --- end to end ------------------------------------------------------------------------

# A host that installs its container classes, with a symbolic transform that
# makes plain containers symbolic and marks itself as the scalar identity.
HOST = """
import vorn.symbolic as S
from vorn import install, object_bridge
from vorn_core import _native as n
calls = []

def symbolic_transform_fn(allow_partial):
    def transform(path, field, value):
        calls.append(str(path))
        spec = field.value if field is not None else None
        if type(value) is dict:
            spec = spec if isinstance(spec, n.Dict) else None
            return S.Dict(value, value_spec=spec, root_path=path, allow_partial=allow_partial)
        if type(value) is list:
            spec = spec if isinstance(spec, n.List) else None
            return S.List(value, value_spec=spec, root_path=path, allow_partial=allow_partial)
        return value
    transform._vorn_scalar_identity = True
    transform._vorn_allow_partial = allow_partial
    return transform

S.HANDLES["symbolic_transform_fn"] = object_bridge.HANDLES["symbolic_transform_fn"] = symbolic_transform_fn
install.install_all()
n._install_symbolic_container_types(S.Dict, S.List)
from vorn.objects import host_class
NESTED = n.List(n.Union([n.Int(), n.Dict([("b", n.List(n.Int()))])]))

def shape(node):
    if isinstance(node, (S.Dict, S.List)):
        parent = node._topo_parent
        kids = node.items() if isinstance(node, dict) else enumerate(node)
        return (type(node).__name__, str(node._topo_path), type(parent).__name__,
                {k: shape(v) for k, v in kids})
    return node
"""


def test_a_nested_value_becomes_native_nodes_under_a_dict_spec(subpython):
    out = subpython(HOST + """
spec = n.Dict([("a", NESTED)])
root = S.Dict({"a": [1, {"b": [2]}]}, value_spec=spec)
print(shape(root))
print(root.sym_clone() == root)
""")
    assert out.splitlines() == [
        str(("Dict", "", "NoneType", {"a": ("List", "a", "Dict", {
            0: 1, 1: ("Dict", "a[1]", "List", {"b": ("List", "a[1].b", "Dict", {0: 2})})})})),
        "True",
    ]


def test_an_object_field_is_wrapped_by_the_native_builder(subpython):
    out = subpython(HOST + """
C = host_class([n.Field("a", n.List(n.Int())), n.Field("d", n.Dict([("x", n.Int())])), n.Field("t", NESTED)])
o = C(a=[1, 2], d={"x": 3}, t=[1, {"b": [2]}])
print(type(o.a).__name__, o.a._topo_path, o.a._topo_parent is o, o.a._value_spec is C.__schema__.get_field("a").value)
print(type(o.d).__name__, o.d._topo_path, o.d._topo_parent is o)
print(shape(o.t)[:3], shape(o.t[1]))
print(sorted(set(calls)))
""")
    lines = out.splitlines()
    assert lines[0] == "List a True True"
    assert lines[1] == "Dict d True"
    assert lines[2] == str(("List", "t", "Obj")) + " " + str(("Dict", "t[1]", "List", {"b": ("List", "t[1].b", "Dict", {0: 2})}))
    # Natively validated containers never reached the transform.
    assert lines[3] == str(["t", "t[1]", "t[1].b"])


# --- copy ------------------------------------------------------------------------------


def owned():
    child = h.Dict(x=1)
    lst = Recorded([1, child], value_spec=n.List(n.Any()), root_path=KeyPath("r"), sealed=True)
    return lst, child


def test_copy_is_an_unsealed_root_of_the_same_class_with_the_same_spec():
    lst, child = owned()
    c = lst.copy()
    assert type(c) is Recorded and c == lst and c._value_spec is lst._value_spec
    assert not c._sealed and c._topo_path == KeyPath() and c._topo_parent is None
    # The child the source owns is cloned into the copy.
    assert c[1] is not child and c[1]._topo_parent is c and child._topo_parent is lst
    assert lst.batches == []


def test_copy_runs_the_subclass_initialiser_with_the_adopt_policy():
    calls = []

    class Traced(List):
        def __init__(self, *args, **kwargs):
            calls.append(kwargs)
            super().__init__(*args, **kwargs)

    Traced([1]).copy()
    assert calls[-1] == {"value_spec": None, "assign": "adopt"}


def test_deepcopy_copies_the_values_and_drops_the_parent():
    child = h.Dict(x=[1])
    parent = h.Dict()
    lst = List([1, child])
    parent["l"] = lst
    d = copy.deepcopy(lst)
    assert type(d) is List and d == [1, {"x": [1]}] and d._topo_parent is None
    assert d[1] is not child and d[1]["x"] is not child["x"] and d[1]._topo_parent is d
    assert lst._topo_parent is parent


# --- pickle, and the copies that take the same form -----------------------------------
# A list pickles as a new root of its class, its instance state and its
# elements as stored, which the unpickler extends the root with; a dict the
# same way with its entries. Every node comes back held by its parent at its
# key path; the binding, the flags and the callback stay behind.

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


class Tagged(List):
    """A host list with an instance attribute of its own."""


def tagged():
    lst = Tagged([1, "a"])
    lst.tag = ["kept"]
    return lst


def bound_dict_holding_a_bound_list():
    spec = n.Dict([("name", n.Str()), ("layers", n.List(n.Int()))])
    return h.Dict({"name": "mlp", "layers": List([4, 8], value_spec=spec.schema.get_field("layers").value)},
                  value_spec=spec)


TREES = {
    "list of ints": lambda: List([1, 2, 3]),
    "empty list": lambda: List(),
    "list of every primitive": lambda: List([None, True, 2.5, "s", b"b", 10**30]),
    "list longer than a pickler batch": lambda: List(list(range(2500))),
    "list in a dict": lambda: h.Dict({"name": "mlp", "layers": List([4, 8])}),
    "dicts in a list": lambda: List([h.Dict(a=1), h.Dict(b=List([2, 3]))]),
    "nested lists": lambda: List([List([List([1]), 2]), List()]),
    "bound list": lambda: List([1, 2], value_spec=n.List(n.Int())),
    "bound list of dict nodes": lambda: List(
        [h.Dict(a=1), h.Dict(a=2)], value_spec=n.List(n.Dict([("a", n.Int())]))),
    "bound dict holding a bound list": bound_dict_holding_a_bound_list,
    "sealed list": lambda: List([1, List([2])], sealed=True),
    "list under a root path": lambda: List([h.Dict(a=List([1]))], root_path=KeyPath("r")),
    "list with an instance attribute": tagged,
    "plain containers given": lambda: h.Dict({"name": "mlp", "layers": [4, 8], "blocks": [{"n": [1]}]}),
    "bound list of plain dicts": lambda: List([{"a": 1}], value_spec=n.List(n.Dict([("a", n.Int())]))),
}


def check_placed(node, parent=None, path=KeyPath()):
    """`node` and every symbolic container below it are held by their parent
    at their key path; `node` itself is a root unless a parent is given."""
    assert node._topo_parent is parent and node._topo_path == path
    for key, value in h.children_of(node):
        if isinstance(value, (n.SymDict, n.SymList)):
            check_placed(value, node, KeyPath(path.keys + [key]))


def pickled(value, protocol):
    return pickle.loads(pickle.dumps(value, protocol))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("tree", TREES)
def test_a_pickled_tree_keeps_its_elements_and_its_places(tree, protocol, host):
    original = TREES[tree]()
    before = h.plain(original)
    if host and tree == "plain containers given":
        assert isinstance(dict.__getitem__(original, "layers"), List)
    r = pickled(original, protocol)
    assert type(r) is type(original) and h.plain(r) == before and h.plain(original) == before
    check_placed(r)
    h.check_one_place(r)
    for node in h.containers_below(r):
        assert node._value_spec is None and not node._sealed and node._accessor_writable
    assert getattr(r, "tag", None) == getattr(original, "tag", None)
    # The root takes writes as a constructed one does.
    if isinstance(r, list):
        r.extend([7])
        assert list.__getitem__(r, -1) == 7
    else:
        r["new"] = List([7])
        check_placed(r)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_pickled_child_comes_back_as_a_root(protocol):
    tree = h.Dict({"layers": List([h.Dict(a=1)])})
    child = pickled(tree["layers"], protocol)
    assert h.plain(child) == [{"a": 1}]
    check_placed(child)
    # Pickled together, the child and the tree stay one node in one place.
    t, c = pickled([tree, tree["layers"]], protocol)
    assert c is dict.__getitem__(t, "layers")
    check_placed(t)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_inferential_element_comes_back_as_itself(protocol):
    lst = List([1, h.Inferential(value="v")])
    r = pickled(lst, protocol)
    assert type(r._sym_getattr(1)) is h.Inferential and r[1] == "v"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_element_that_refers_back_to_its_list(protocol):
    element = h.Plain()
    lst = List([element])
    element.owner = lst
    r = pickled(lst, protocol)
    assert r[0].owner is r


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickled(x, 2)],
                         ids=["copy", "deepcopy", "pickle"])
def test_a_copy_is_a_root_that_takes_writes(copier):
    lst = List([1, 2], value_spec=n.List(n.Int()))
    c = copier(lst)
    assert c == [1, 2] and c._topo_path == KeyPath() and c._topo_parent is None
    c.extend([3])
    assert c == [1, 2, 3] and lst == [1, 2]


def test_a_blank_list_still_ignores_extend_and_a_new_root_does_not():
    blank = List.__new__(List)
    blank.extend([1])
    assert blank == [] and blank._topo_path is None
    root = List._sym_new_root(List)
    assert type(root) is List and root._topo_path == KeyPath() and root._topo_parent is None
    assert root._value_spec is None and root._wrap and not root._allow_partial
    root.extend([1])
    assert root == [1]


def test_the_form_names_the_class_rebuild_and_the_raw_elements():
    element = h.Inferential(value="v")
    lst = Tagged([1, element])
    rebuild, args, state, items, entries = lst.__reduce__()
    # One static method for every class: a pickle names it once.
    assert rebuild is n.SymList._sym_new_root and args == (Tagged,) and state is None and entries is None
    assert list(items) == [1, element]
    data = pickle.dumps([List([1]), Tagged([2]), List([3])])
    assert data.count(b"_sym_new_root") == 1 and data.count(b"Tagged") == 1


def test_a_root_is_made_only_of_a_class_whose_new_gives_a_list():
    class Elsewhere(List):
        def __new__(cls, *args, **kwargs):
            return []

    for cls in (Elsewhere, list, h.Dict):
        with pytest.raises(TypeError, match="is not an instance of 'SymList'"):
            List._sym_new_root(cls)
    with pytest.raises(TypeError, match="is not a type object"):
        List._sym_new_root(5)


# A class whose `__new__` hands out a cached instance: a new root (and so a
# pickle or a copy of the class) made of one that is in use would take it
# from its parent, unbind it or empty it. Such an instance is refused and
# left as it is.


class CachedList(h.HandsOutCached, List):
    pass


class CachedDict(h.HandsOutCached, h.Dict):
    pass


class CachedProbeList(h.HandsOutCached, ProbeList):
    pass


class CachedProbeDict(h.HandsOutCached, h.ProbeDict):
    pass


def blank_with(cls, fill):
    node = cls.__new__(cls)
    fill(node)
    return node


def in_dict_parent(node):
    parent = h.Dict()
    parent["k"] = node
    return parent


NODE_PROPS = ("_topo_parent", "_topo_path", "_sym_origin", "_value_spec", "_onchange_callback", "_sealed",
              "_allow_partial", "_accessor_writable", "_wrap", "enable_topo")

# How the cached instance (of the class `cls`, a dict or a list) is in use:
# it, and what holds it (None: nothing).
IN_USE = {
    "a child of a dict": lambda cls: (lambda p: (dict.__getitem__(p, "k"), p))(in_dict_parent(cls())),
    "a bound root": lambda cls: (cls([1], value_spec=n.List(n.Int())) if issubclass(cls, list)
                                 else cls(value_spec=n.Dict([("a", n.Int(default=1))])), None),
    "a blank instance with entries": lambda cls: (
        blank_with(cls, lambda x: list.append(x, 1) if isinstance(x, list) else dict.__setitem__(x, "a", 1)), None),
    "a blank instance with a parent": lambda cls: (blank_with(cls, lambda x: x.topo_setparent(h.Dict())), None),
}

# A cached instance that is set up but not in use (no parent, no entries,
# held by no container): it is taken, as a fresh instance its class set up.
NOT_IN_USE = {
    "an empty bound root": lambda cls: cls(value_spec=n.List(n.Int()) if issubclass(cls, list) else n.Dict()),
    "a sealed root": lambda cls: cls(sealed=True),
    "a root with a change callback": lambda cls: cls(onchange_callback=print),
    "a blank instance with a path": lambda cls: blank_with(cls, lambda x: x.topo_setpath(KeyPath("p"))),
}

NEW_ROOT_ROADS = {
    "new root": lambda cls, made: cls._sym_new_root(cls),
    "unpickle": lambda cls, made: pickle.loads(made["pickled"]),
    "copy": lambda cls, made: copy.copy(made["built"]),
    "deepcopy": lambda cls, made: copy.deepcopy(made["built"]),
}


def snapshot(node):
    return [getattr(node, p) for p in NODE_PROPS], h.plain(node)


@pytest.mark.parametrize("road", NEW_ROOT_ROADS)
@pytest.mark.parametrize("use", IN_USE)
@pytest.mark.parametrize("cls", [CachedList, CachedDict], ids=["list", "dict"])
def test_a_new_root_refuses_a_cached_instance_in_use_and_leaves_it(cls, use, road, handing_out):
    # What the copies and the pickle start from, made before the class hands out a node.
    built = cls([1]) if cls is CachedList else cls(a=1)
    made = {"built": built, "pickled": pickle.dumps(built)}
    node, holder = IN_USE[use](cls)
    before = snapshot(node)
    handing_out(cls, node)
    with pytest.raises(TypeError, match=rf"{cls.__name__}.__new__ returned a node that is already in use"):
        NEW_ROOT_ROADS[road](cls, made)
    assert snapshot(node) == before
    if holder is not None:
        assert dict.__getitem__(holder, "k") is node and node._topo_parent is holder
        h.check_one_place(holder)


@pytest.mark.parametrize("setup", NOT_IN_USE)
@pytest.mark.parametrize("cls", [CachedList, CachedDict], ids=["list", "dict"])
def test_a_new_root_takes_a_cached_instance_that_is_not_in_use(cls, setup, handing_out):
    node = NOT_IN_USE[setup](cls)
    handing_out(cls, node)
    root = cls._sym_new_root(cls)
    assert root is node and len(node) == 0
    assert node._topo_parent is None and node._topo_path == KeyPath() and node._value_spec is None
    assert not node._sealed and node._accessor_writable


def test_a_bound_list_handed_out_again_by_its_class_still_refuses_what_its_spec_refuses(handing_out):
    cls = CachedList
    parent = h.Dict(k=cls([1], value_spec=n.List(n.Int())))
    child = dict.__getitem__(parent, "k")
    handing_out(cls, child)
    with pytest.raises(TypeError):
        cls._sym_new_root(cls)
    assert child._topo_parent is parent and child._topo_path == KeyPath("k")
    with pytest.raises(TypeError):
        child.append("x")
    assert child == [1]


@pytest.mark.parametrize("cls", [CachedProbeList, CachedProbeDict], ids=["list", "dict"])
def test_a_wrap_node_refuses_a_cached_instance_in_use(cls, handing_out):
    parent = h.ProbeDict()
    node = cls.__new__(cls)
    node.topo_setpath(PKeyPath("k"))
    node.topo_setparent(parent)
    dict.__setitem__(parent, "k", node)
    handing_out(cls, node)
    value = [1] if cls is CachedProbeList else {"a": 1}
    with pytest.raises(TypeError, match="already in use"):
        probe.wrap_node_with_parent(cls, value, None, False, PKeyPath("w"), None)
    assert node._topo_path == PKeyPath("k") and node._topo_parent is parent and len(node) == 0
    # A class that hands out a fresh instance makes a node as ever.
    cls.cache = None
    made = probe.wrap_node_with_parent(cls, value, None, False, PKeyPath("w"), None)
    assert made == value and made._topo_path == PKeyPath("w")


def test_an_error_of_getstate_stops_the_pickle():
    class Refusing(List):
        def __getstate__(self):
            raise KeyError("no")

    with pytest.raises(KeyError):
        pickle.dumps(Refusing([1]))


# --- operators -------------------------------------------------------------------------


def test_add_gives_a_new_list_and_leaves_the_left_operand():
    lst, child = owned()
    s = lst + [2]
    assert type(s) is Recorded and s == [1, child, 2] and lst == [1, child]
    assert s[1] is not child and s._value_spec is lst._value_spec and not s._sealed


def test_add_validates_through_extend():
    lst = List([1], value_spec=n.List(n.Int()))
    with pytest.raises(TypeError):
        lst + ["x"]
    assert lst == [1]


def test_a_plain_list_on_the_left_gives_a_plain_list():
    r = [0] + List([1])
    assert type(r) is list and r == [0, 1]


@pytest.mark.parametrize("count, size", [(0, 0), (-3, 0), (1, 2), (3, 6)])
def test_multiply_repeats_into_a_new_list_of_the_same_class(count, size):
    lst, child = owned()
    for r in (lst * count, count * lst):
        assert type(r) is Recorded and len(r) == size and r == [1, child] * count
        assert all(x is not child for x in r) and r._value_spec is lst._value_spec
    assert lst == [1, child]


def test_multiply_by_zero_rebinds_and_can_fail_the_minimum_size():
    lst = List([1], value_spec=n.List(n.Int(), min_size=1))
    with pytest.raises(ValueError):
        lst * 0


class CountingExtend(List):
    """Counts the calls of `extend` by name, then extends as the list does."""

    def __init__(self, *args, **kwargs):
        self.extends = 0
        super().__init__(*args, **kwargs)

    def extend(self, other):
        self.extends += 1
        return super().extend(other)


def test_multiply_calls_extend_by_name_once_per_repeat():
    lst = CountingExtend([1, "a"], value_spec=n.List(n.Any()))
    for r in (lst * 3, 3 * lst):
        assert type(r) is CountingExtend and r.extends == 3 and r == [1, "a"] * 3
        assert r._value_spec is lst._value_spec


@pytest.mark.parametrize("count", [5, 2**62, 2**63 - 1])
def test_multiply_of_an_empty_list_makes_no_extend_call_and_still_binds(count):
    spec = n.List(n.Int())
    for r in (CountingExtend(value_spec=spec) * count, count * CountingExtend(value_spec=spec)):
        assert type(r) is CountingExtend and r == [] and r.extends == 0 and r._value_spec is spec


@pytest.mark.parametrize("items, count", [([1], 2**62), ([1, 2], 2**60), ([1] * 8, 2**57 + 1), ([1], 2**63 - 1)])
def test_multiply_beyond_what_a_list_can_hold_fails_before_any_call(items, count):
    made = []

    class Watched(CountingExtend):
        def __init__(self, *args, **kwargs):
            made.append(self)
            super().__init__(*args, **kwargs)

    lst = Watched(items)
    made.clear()
    for op in (lambda: lst * count, lambda: count * lst):
        with pytest.raises(MemoryError):
            op()
        with pytest.raises(MemoryError):
            items * count  # the base list judges the same
    assert made == [] and lst == items


class SignalRaised(Exception):
    pass


class SignalOnExtend(List):
    """`extend` is a native call that leaves SIGUSR1 pending and returns,
    running no Python code that would handle it: only the repeat loop can."""

    trip = staticmethod(_thread.interrupt_main)
    extend = operator.methodcaller("trip", signal.SIGUSR1)


@pytest.fixture
def sigusr1_raises():
    def handler(signum, frame):
        raise SignalRaised(signum)

    previous = signal.signal(signal.SIGUSR1, handler)
    yield
    signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("count", [2, 2**24])
def test_a_signal_between_extend_calls_interrupts_the_repeat(sigusr1_raises, count):
    lst = SignalOnExtend([1])
    done = []
    with pytest.raises(SignalRaised):
        done.append(lst * count)
    # Raised inside the repeat, right after the first call: the append never ran.
    assert done == []


@pytest.mark.parametrize("other", [2.5, "2", None, [2]])
def test_multiply_by_a_non_integer_is_not_served(other):
    with pytest.raises(TypeError):
        List([1]) * other
    with pytest.raises(TypeError):
        other * List([1])


class Index:
    """A count through `__index__`, which returns `value` or raises an error
    like it (a new one each time); counts its calls."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __index__(self):
        self.calls += 1
        if isinstance(self.value, Exception):
            raise type(self.value)(*self.value.args)
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


def imul(lst, count):
    lst *= count
    return lst


# What is no index is left to the other operand (a TypeError in the end, worded as
# the interpreter words an operand it has no `*` for); everything else, as a list.
NOT_AN_INDEX = [2.5, "2", None, [2], 1j]
COUNTS = [2**100, -(2**100), 2**63, -(2**63) - 1, Index(2**100), Index(-(2**100)), Index(KeyError("count")),
          Index(2.5), True, False, 0, -3, 3, Index(3), *NOT_AN_INDEX]


@pytest.mark.parametrize("count", COUNTS, ids=repr)
@pytest.mark.parametrize("op", [operator.mul, lambda lst, count: count * lst, imul], ids=["l * n", "n * l", "l *= n"])
@pytest.mark.parametrize("items", [[1, "a"], []], ids=["two", "empty"])
def test_a_repeat_count_fails_or_repeats_as_for_a_plain_list(op, items, count):
    def outcome(lst):
        calls = getattr(count, "calls", 0)
        try:
            result = op(lst, count)
        except Exception as e:  # noqa: BLE001 - compared with the plain list's
            return type(e), (None if count in NOT_AN_INDEX else e.args), getattr(count, "calls", 0) - calls
        assert type(result) is type(lst)
        return list(result), getattr(count, "calls", 0) - calls

    lst = Recorded(items, value_spec=n.List(n.Any()))
    got = outcome(lst)
    assert got == outcome(list(items))
    assert lst == items or (op is imul and lst == got[0])


# The TypeError of a count left to the other operand, as the interpreter
# words it: no `*` for the pair, or a sequence's own repeat by the list.
LEFT_TO_THE_OTHER = {
    "lst * 2.5": (lambda lst: lst * 2.5, "unsupported operand type(s) for *: 'List' and 'float'"),
    'lst *= "x"': (lambda lst: imul(lst, "x"), "unsupported operand type(s) for *=: 'List' and 'str'"),
    'lst * "x"': (lambda lst: lst * "x", "can't multiply sequence by non-int of type 'List'"),
    "(1,) * lst": (lambda lst: (1,) * lst, "can't multiply sequence by non-int of type 'List'"),
    "lst * [2]": (lambda lst: lst * [2], "can't multiply sequence by non-int of type 'List'"),
}


@pytest.mark.parametrize("road", LEFT_TO_THE_OTHER)
def test_a_count_left_to_the_other_operand_fails_with_the_interpreter_s_text(road):
    op, text = LEFT_TO_THE_OTHER[road]
    lst = List([1])
    with pytest.raises(TypeError) as info:
        op(lst)
    assert str(info.value) == text and lst == [1]


# --- in place --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op", [lambda l: l.__iadd__(["x"]), lambda l: l.__imul__(2), lambda l: l.__imul__(0)],
    ids=["+=", "*=2", "*=0"])
def test_in_place_operators_refuse_a_sealed_list(op):
    lst = Recorded([1, 2], sealed=True)
    with pytest.raises(WritePermissionError):
        op(lst)
    assert lst == [1, 2] and lst.batches == []


def test_iadd_is_extend_on_the_same_list():
    lst = Recorded([1], value_spec=n.List(n.Int()), root_path=KeyPath("r"))
    same = lst
    lst += [2, 3]
    assert lst is same and lst == [1, 2, 3]
    assert updates_of(lst) == [[(KeyPath(["r", 1]), MISSING_VALUE, 2), (KeyPath(["r", 2]), MISSING_VALUE, 3)]]
    with pytest.raises(TypeError):
        lst += ["x"]
    assert lst == [1, 2, 3] and len(lst.batches) == 1


def test_imul_repeats_through_one_validated_notification():
    child = h.Dict()
    lst = Recorded([1, child], root_path=KeyPath("r"))
    same = lst
    lst *= 3
    assert lst is same and len(lst) == 6 and lst[1] is child
    assert lst[3] is not child and lst[3] == child and lst[3]._topo_parent is lst
    (batch,) = lst.batches
    assert [u.path for u in batch] == [KeyPath(["r", i]) for i in range(2, 6)]


def test_imul_respects_the_maximum_size():
    lst = Recorded([1, 2], value_spec=n.List(n.Int(), max_size=3))
    with pytest.raises(ValueError, match="exceeds max size"):
        lst *= 2
    assert lst == [1, 2]


def test_imul_by_zero_empties_the_list_with_one_notification():
    lst = Recorded(["a", "b"], root_path=KeyPath("r"))
    lst *= 0
    assert lst == [] and updates_of(lst) == [
        [(KeyPath(["r", 0]), "a", MISSING_VALUE), (KeyPath(["r", 1]), "b", MISSING_VALUE)]]
    bounded = Recorded([1], value_spec=n.List(n.Int(), min_size=1))
    with pytest.raises(ValueError, match="min size is 1"):
        bounded *= 0
    assert bounded == [1]


def test_in_place_operators_go_through_a_subclass_extend():
    class Counting(List):
        def extend(self, other):
            self.extended = list(other)
            return super().extend(other)

    lst = Counting([1])
    lst += (2,)
    assert lst.extended == [2] and lst == [1, 2]
