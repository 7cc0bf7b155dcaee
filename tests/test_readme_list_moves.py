"""What the README says of taking nodes out of a list and moving them,
the paths of the elements a list method moves, slices, `__init__` again on
a child and the writes that then store it at a second place, a spec's own
transform at a container's root, building a Dict spec, an interrupt during
a give-back, a container field's validator, a loop stored through a "ref"
field, a key without a UTF-8 form, a re-path an error ends, the copy of a
class whose `__new__` sets the instance up, a node held by reference that a
refused bind copied, a list's `__init__` again, what a change callback is
not told and the copies that keep a dict's callback: each as stated
there."""
import copy
import pickle
import threading

import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List, any_host, host  # noqa: F401  (fixtures)
from tree_soundness import check_sound
from vorn.symbolic import MISSING_VALUE, SharedHoldError, WritePermissionError
from vorn_core import _native as n

TAKE_OUT = {
    "pop": lambda lst, node: lst.pop(0),
    "remove": lambda lst, node: lst.remove(node) or node,
    "del": lambda lst, node: lst.__delitem__(0) or node,
    "clear": lambda lst, node: lst.clear() or node,
    "*= 0": lambda lst, node: (lst.__imul__(0), node)[1],
}
MOVES = {
    "freed first": lambda node: (node.topo_setparent(None), node)[1],
    "a copy": copy.deepcopy,
}


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("take", TAKE_OUT)
def test_a_node_taken_out_of_a_list_keeps_it_as_parent_and_moves_as_the_readme_says(take, move):
    node = h.Dict(a=1)
    lst, other = List([node, 2]), List([0])
    out = TAKE_OUT[take](lst, node)
    assert out is node and node._topo_parent is lst and node._topo_path == KeyPath.parse("[0]")
    with pytest.raises(SharedHoldError, match="it is already held by another parent"):
        other.append(node)
    moved = MOVES[move](node)
    other.append(moved)
    assert moved._topo_parent is other and moved._topo_path == KeyPath.parse("[1]") and h.plain(other) == [0, {"a": 1}]


# A move inside one container: what the taking out leaves, and the write.
MOVES_INSIDE = {
    "lst.append(lst.pop(0))": (lambda: List([h.Dict(a=1), 2]), lambda c: c.pop(0), lambda c, x: c.append(x),
                               KeyPath.parse("[0]"), [2]),
    'd["b"] = d.pop("a")': (lambda: h.Dict(a=h.Dict(a=1), k=2), lambda c: c.pop("a"),
                            lambda c, x: c.__setitem__("b", x), KeyPath("a"), {"k": 2}),
}


@pytest.mark.parametrize("move", MOVES_INSIDE)
def test_a_move_inside_one_container_is_refused_and_leaves_the_node_out(move, host):
    make, take, put, path, left = MOVES_INSIDE[move]
    container = make()
    node = take(container)
    with pytest.raises(SharedHoldError, match="it is already held by another parent"):
        put(container, node)
    assert h.plain(container) == left
    assert node._topo_parent is container and node._topo_path == path


# What each list method does to the order; the node `x` is what `insert`
# and the slice insertion put first. Each element keeps the path of the
# place it had: index -> the index its path names.
REORDERS = {
    "insert": (lambda lst, x: lst.insert(0, x), [0, 0, 1, 2, 3]),
    "slice insertion": (lambda lst, x: lst.__setitem__(slice(0, 0), [x]), [0, 0, 1, 2, 3]),
    "pop": (lambda lst, x: lst.pop(0), [1, 2, 3]),
    "remove": (lambda lst, x: lst.remove(list.__getitem__(lst, 0)), [1, 2, 3]),
    "del": (lambda lst, x: lst.__delitem__(0), [1, 2, 3]),
    "sort": (lambda lst, x: lst.sort(key=lambda d: -d["i"]), [3, 2, 1, 0]),
    "reverse": (lambda lst, x: lst.reverse(), [3, 2, 1, 0]),
}


@pytest.mark.parametrize("road", REORDERS)
def test_an_element_a_list_method_moves_keeps_the_path_of_its_old_place(road, host):
    do, named = REORDERS[road]
    lst = List([h.Dict(i=i) for i in range(4)])
    do(lst, h.Dict(i=9))
    elements = list(list.__iter__(lst))
    assert [e._topo_path for e in elements] == [KeyPath(i) for i in named]
    assert all(e._topo_parent is lst for e in elements)
    # A new path of the list puts each element at its index again.
    holder = h.Dict()
    holder["l"] = lst
    assert [e._topo_path for e in elements] == [KeyPath(i, KeyPath("l")) for i in range(len(elements))]
    check_sound(holder, exact_lists=True)


REPEATS = {
    "lst.extend(lst)": lambda lst: lst.extend(lst) or lst,
    "lst += lst": lambda lst: lst.__iadd__(lst),
    "lst *= 2": lambda lst: lst.__imul__(2),
}


@pytest.mark.parametrize("road", REPEATS)
def test_a_list_repeated_into_itself_stores_copies(road, host):
    lst = List([h.Dict(i=0), h.Dict(i=1)])
    first = list(list.__iter__(lst))
    assert REPEATS[road](lst) is lst
    elements = list(list.__iter__(lst))
    assert all(a is b for a, b in zip(elements, first))
    assert all(c is not o and h.plain(c) == h.plain(o) for c, o in zip(elements[2:], first))
    assert [e._topo_path for e in elements] == [KeyPath(i) for i in range(4)]
    check_sound(lst, exact_lists=True)


def test_a_slice_assignment_fills_with_the_missing_value_and_a_slice_deletion_is_refused():
    lst = List([1, 2, 3])
    lst[0:2] = []
    assert h.plain(lst) == [MISSING_VALUE, MISSING_VALUE, 3]
    lst = List([1, 2, 3])
    lst[0:2] = [9]
    assert h.plain(lst) == [9, MISSING_VALUE, 3]
    with pytest.raises(TypeError):
        del lst[0:2]
    assert h.plain(lst) == [9, MISSING_VALUE, 3]


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_init_again_on_a_child_makes_it_a_root_its_parent_still_holds(kind):
    parent = h.Dict(c=h.Dict(a=1) if kind == "dict" else List([1]))
    child = dict.__getitem__(parent, "c")
    child.__init__({"b": 2} if kind == "dict" else [2])
    assert child._topo_parent is None and child._topo_path == KeyPath()
    assert dict.__getitem__(parent, "c") is child


# Ordinary writes after `__init__` again made the list's child `x` a root:
# each stores `x` at a second place -> (the holder, the key) of that place.
SECOND_PLACES = {
    "lst *= 2": lambda lst, x: (lst.__imul__(2), (lst, 1))[1],
    "lst.extend([x])": lambda lst, x: (lst.extend([x]), (lst, 1))[1],
    "d[k] = x": lambda lst, x: (lambda d: (d.__setitem__("k", x), (d, "k"))[1])(h.Dict()),
}


@pytest.mark.parametrize("road", SECOND_PLACES)
def test_a_child_init_again_made_a_root_is_stored_at_a_second_place_by_an_ordinary_write(road, host):
    lst = List([h.Dict(a=1)])
    x = list.__getitem__(lst, 0)
    x.__init__({"a": 2})
    holder, key = SECOND_PLACES[road](lst, x)
    assert list.__getitem__(lst, 0) is x and h.raw_child(holder, key) is x
    assert x._topo_parent is holder and x._topo_path == KeyPath(key)
    updates = []
    x._onchange_callback = updates.extend
    x["a"] = 3
    assert [u.path for u in updates] == [KeyPath("a", KeyPath(key))]


def test_a_spec_s_own_transform_at_a_container_s_root_keeps_the_entries_and_validates_its_result():
    seen = []
    field = n.Field("a", n.Int())
    field.set_validator(seen.append)
    spec = n.Dict(n.Schema([field]), transform=lambda d: {"a": 100})
    d = h.Dict({"a": 1}, value_spec=spec)
    assert h.plain(d) == {"a": 1} and sorted(seen) == [1, 100]
    lseen = []
    lspec = n.List(n.Int(), transform=lambda v: [100])
    lspec.element.set_validator(lseen.append)
    lst = List([1], value_spec=lspec)
    assert h.plain(lst) == [1] and sorted(lseen) == [1, 100]


def test_building_a_dict_spec_runs_the_defaults_validators_and_transforms():
    seen = []
    inner = n.Dict(n.Schema([n.Field("x", n.Int()), n.Field("y", n.Int(default=1))]),
                   transform=lambda v: seen.append(("transform", dict(v))) or v)
    sub = n.Field("sub", inner)
    sub.set_validator(lambda v: seen.append(("sub", dict(v))))
    number = n.Field("i", n.Int(default=3))
    number.set_validator(lambda v: seen.append(("i", v)))
    required = n.Field("r", n.Int())
    required.set_validator(lambda v: seen.append(("r", v)))
    n.Dict(n.Schema([sub, number, required]))
    placeholder = {"x": MISSING_VALUE, "y": 1}
    assert seen == [("transform", placeholder), ("sub", placeholder), ("i", 3)]


class InterruptedHook(h.Node):
    """Its second `topo_setparent` (the give-back's) raises KeyboardInterrupt."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is None:
            raise KeyboardInterrupt


def test_an_interrupt_during_a_give_back_is_reported_and_leaves_the_node_where_it_was():
    spec = n.List(n.Any())
    spec.element.set_validator(lambda v: (_ for _ in ()).throw(ValueError("bad")) if v == "bad" else None)
    node = InterruptedHook()
    with pytest.raises(KeyboardInterrupt):
        List([node, "bad"], value_spec=spec)
    # As after an allocation failure there: whole, at its place in the list
    # the failed construct built.
    assert isinstance(node._topo_parent, List) and node._topo_path == KeyPath.parse("[0]")


def test_a_container_field_s_validator_does_not_run_on_writes_inside_the_child(host):
    calls = []

    def at_most_one(value):
        calls.append(list(value))
        if len(value) > 1:
            raise ValueError("too long")

    field = n.Field("c", n.List(n.Int()))
    field.set_validator(at_most_one)
    spec = n.Dict(n.Schema([field]))
    d = h.Dict({"c": [1]}, value_spec=spec)
    d["c"].append(2)
    assert h.plain(d) == {"c": [1, 2]} and calls == [[1]]
    # What the parent holds now is what its spec refuses.
    with pytest.raises(ValueError, match="too long"):
        spec.apply(h.plain(d))
    d.use_value_spec(None)
    with pytest.raises(ValueError, match="too long"):
        d.use_value_spec(spec)


def bound_to_the_spec_given():
    spec = n.List(n.Any())
    return List(["s"], value_spec=spec), {"value_spec": spec}


# `__init__` again on a list holding ["s"], given [2, 1]: (the list, the
# call's keywords).
INIT_AGAIN = {
    "without a spec": lambda: (List(["s"]), {}),
    "with a spec, on a list bound to none": lambda: (List(["s"]), {"value_spec": n.List(n.Any())}),
    "with the spec the list is bound to": bound_to_the_spec_given,
    "with another spec": lambda: (List(["s"], value_spec=n.List(n.Str())), {"value_spec": n.List(n.Any())}),
    "with a root path that is a str": lambda: (List(["s"]), {"root_path": "z"}),
    "with a root path that is an int": lambda: (List(["s"]), {"root_path": 3}),
    "with a key path": lambda: (List(["s"]), {"root_path": KeyPath("k")}),
    "with wrap=False": lambda: (List(["s"]), {"wrap": False}),
}


@pytest.mark.parametrize("case", INIT_AGAIN)
def test_init_again_of_a_list_appends_what_it_is_given(case, any_host):
    """Unlike `list.__init__`, which replaces what the list holds."""
    lst, kwargs = INIT_AGAIN[case]()
    lst.__init__([2, 1], **kwargs)
    assert h.plain(lst) == ["s", 2, 1]


# --- a loop stored through a "ref" write ------------------------------------------------


def self_under_ref_field():
    field = n.Field("a", n.Any(default=None), assign="ref")
    d = h.Dict(value_spec=n.Dict(n.Schema([field])))
    d["a"] = d
    return d


def self_in_ref_dict(owned=False):
    d = h.Dict(assign="ref")
    if owned:
        h.Dict()["d"] = d
    d["a"] = d
    return d._topo_parent if owned else d


def list_under_ref_element():
    spec = n.List(n.Any())
    spec.element._assign = "ref"
    lst = List(value_spec=spec)
    lst.append(lst)
    return lst


def self_in_ref_list():
    lst = List(assign="ref")
    lst.append(lst)
    return lst


def parent_in_a_child_made_a_root():
    """`x["d"] = parent` after `__init__` again made the child `x` a root."""
    parent = h.Dict(c=h.Dict(a=1))
    x = dict.__getitem__(parent, "c")
    x.__init__({"a": 1})
    x["d"] = parent
    return parent


def ancestor(policy, owned):
    """`p`, whose child stores `p` again by reference: `p` itself, or the
    dict that owns it."""
    p = h.Dict()
    if owned:
        h.Dict()["p"] = p
    p["c"] = h.Dict(assign=policy)
    p["c"]["a"] = p
    return p._topo_parent if owned else p


CYCLE, SHARED, DONE = "would (create a cycle|never end)", "already held by another parent", None
# How each loop is made, and what meets the operations (the cycle guard's
# ValueError unless the row says otherwise).
LOOPS = {
    'd["a"] = d, a "ref" field': (self_under_ref_field, {}),
    'd["a"] = d, a "ref" dict': (self_in_ref_dict, {}),
    'd["a"] = d, a "ref" dict a parent owns': (
        lambda: self_in_ref_dict(owned=True), {"copy.copy": SHARED, "re-path": DONE, "a move": DONE}),
    'lst.append(lst), a "ref" element': (list_under_ref_element, {}),
    'lst.append(lst), a "ref" list': (self_in_ref_list, {}),
    'an ancestor no parent owns, a "ref" dict': (lambda: ancestor("ref", False), {"copy.copy": SHARED}),
    'an ancestor a parent owns, an "adopt_ref" dict': (
        lambda: ancestor("adopt_ref", True), {"copy.copy": SHARED, "re-path": DONE, "a move": DONE}),
    'x["d"] = parent, x a child that __init__ again made a root': (parent_in_a_child_made_a_root, {"a move": SHARED}),
}
RECURSING = {"sym_seal": lambda x: x.sym_seal(), "sym_clone": lambda x: x.sym_clone(deep=True)}
OPS = {
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "pickle": lambda x: pickle.loads(pickle.dumps(x)),
    "re-path": lambda x: x.topo_setpath(KeyPath("r")),
    "a move": lambda x: h.Dict().__setitem__("k", x),
}
LIST_OPS = {"copy()": lambda x: x.copy(), "+": lambda x: x + [], "*": lambda x: x * 2}


def loop_cases():
    for loop in LOOPS:
        for op in [*RECURSING, *OPS, *(LIST_OPS if "lst" in loop else ())]:
            yield pytest.param(loop, op, id=f"{loop}-{op}")


def reaches(node, target):
    """Whether a container below `node` holds `target`."""
    todo, seen = [node], set()
    while todo:
        holder = todo.pop()
        for _, v in h.children_of(holder):
            if v is target:
                return True
            if isinstance(v, (h.Dict, List)) and id(v) not in seen:
                seen.add(id(v))
                todo.append(v)
    return False


def loop_state(root):
    """Each container of the loop once: its parent, path and entries, by identity."""
    state, todo, seen = [], [root], set()
    while todo:
        node = todo.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        entries = h.children_of(node)
        state.append((id(node), id(node._topo_parent), node._topo_path, [(k, id(v)) for k, v in entries]))
        todo.extend(v for _, v in entries if isinstance(v, (h.Dict, List)))
    return state


@pytest.mark.parametrize("loop, op", list(loop_cases()))
def test_a_loop_stored_through_a_ref_write_recurses_or_is_refused(loop, op):
    make, outcomes = LOOPS[loop]
    root = make()
    if op in RECURSING:
        with pytest.raises(RecursionError):
            RECURSING[op](root)
        return
    expected = outcomes.get(op, CYCLE)
    if expected is DONE:
        # A re-path stops at a node another parent owns: the loop back to it.
        OPS[op](root)
        (key, node), = h.children_of(root)
        assert node._topo_path == KeyPath(key, root._topo_path) and reaches(node, node)
        return
    before = loop_state(root)
    with pytest.raises(ValueError, match=expected):
        {**OPS, **LIST_OPS}[op](root)
    assert loop_state(root) == before
    assert n._native_to_json_walk(root) is None


# --- a key without a UTF-8 form ------------------------------------------------------------

NO_UTF8 = "name\udc80"


def test_the_path_below_a_key_without_a_utf8_form_has_no_text(host):
    path = under(NO_UTF8, h.Dict(x=1))._topo_path
    for form in (str, repr, hash):
        with pytest.raises(UnicodeEncodeError):
            form(path)
    assert path == KeyPath(NO_UTF8) and path.keys == [NO_UTF8]


def refused_at_the_key(key):
    spec = n.Dict(n.Schema([n.Field(n.StrKey(), n.Int())], allow_nonconst_keys=True))
    c = h.Dict(value_spec=spec)
    return c, lambda: c.__setitem__(key, "not an int")


def under(key, child):
    """`child` stored under `key` of a new dict, as that dict holds it."""
    d = h.Dict()
    d[key] = child
    return dict.__getitem__(d, key)


def refused_below(key):
    c = under(key, List([1], value_spec=n.List(n.Int())))
    return c, lambda: c.append("not an int")


def sealed_item_write(key):
    c = under(key, List([1]))
    c.sym_seal()
    return c, lambda: c.__setitem__(0, 2)


def held_elsewhere(key):
    c = under(key, List([1]))
    other = h.Dict(x=h.Dict())
    return c, lambda: c.append(dict.__getitem__(other, "x"))


# Each refusal's own error, under a key with a UTF-8 form.
UTF8_REFUSALS = {
    "a value its field refuses": (refused_at_the_key, TypeError),
    "a value an element field below refuses": (refused_below, TypeError),
    "an item write on a sealed list": (sealed_item_write, WritePermissionError),
    "a node another parent holds": (held_elsewhere, SharedHoldError),
}


@pytest.mark.parametrize("key", ["name", NO_UTF8], ids=["a key with a UTF-8 form", "one without"])
@pytest.mark.parametrize("refusal", UTF8_REFUSALS)
def test_a_refusal_under_a_key_without_a_utf8_form_raises_unicode_encode_error(refusal, key, host):
    make, own_error = UTF8_REFUSALS[refusal]
    c, refused = make(key)
    before = h.plain(c)
    with pytest.raises(UnicodeEncodeError if key == NO_UTF8 else own_error):
        refused()
    assert h.plain(c) == before


# --- a re-path an error ends ------------------------------------------------------------


class RaisingNode(h.Node):
    """Its `topo_setpath` raises once `armed`."""

    armed = False

    def topo_setpath(self, path):
        if self.armed:
            raise KeyError("refused")
        super().topo_setpath(path)


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_repath_a_python_node_ends_leaves_what_it_reached_at_the_new_path(kind):
    raising = RaisingNode()
    if kind == "dict":
        top = h.Dict(a=h.Dict(x=h.Dict()), b=raising, c=h.Dict(y=h.Dict()))
        first, last = top["a"], top["c"]
    else:
        top = List([h.Dict(x=h.Dict()), raising, h.Dict(y=h.Dict())])
        first, last = top[0], top[2]
    raising.armed = True
    with pytest.raises(KeyError):
        top.topo_setpath(KeyPath("r"))
    assert top._topo_path == KeyPath("r")
    assert str(first._topo_path).startswith("r") and str(first["x"]._topo_path).startswith("r")
    assert not str(last._topo_path).startswith("r") and not str(last["y"]._topo_path).startswith("r")


def test_a_repath_a_recursion_error_ends_leaves_what_it_reached_at_the_new_path():
    # A small stack ends the re-path of a chain a few hundred levels deep.
    nodes = [h.Dict()]
    for i in range(3_000):
        child = List() if i % 2 else h.Dict()
        h.adopt_into(nodes[-1], "k", child) if isinstance(nodes[-1], dict) else list.append(nodes[-1], child)
        child.topo_setparent(nodes[-1])
        nodes.append(child)
    raised = []

    def repath():
        try:
            nodes[0].topo_setpath(KeyPath("r"))
        except RecursionError as e:
            raised.append(e)

    size = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=repath)
        thread.start()
    finally:
        threading.stack_size(size)
    thread.join()
    assert raised
    reached = [str(x._topo_path).startswith("r") for x in nodes]
    depth = reached.index(False)
    assert 0 < depth < len(nodes) and not any(reached[depth:])


# --- a copy of a class whose `__new__` sets the instance up --------------------------------


def record(updates):
    CALLS.append(len(updates))


CALLS = []


class CallingList(List):
    def __new__(cls, *args, **kwargs):
        x = List.__new__(cls)
        x._onchange_callback = record
        return x


class CallingDict(h.Dict):
    def __new__(cls, *args, **kwargs):
        x = h.Dict.__new__(cls)
        x._onchange_callback = record
        return x


class RefList(List):
    def __new__(cls, *args, **kwargs):
        x = List.__new__(cls)
        List.__init__(x, assign="ref")
        return x


class RefDict(h.Dict):
    def __new__(cls, *args, **kwargs):
        x = h.Dict.__new__(cls)
        h.Dict.__init__(x, assign="ref")
        return x


COPIES = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "copy.deepcopy": copy.deepcopy, "copy.copy": copy.copy}


# (class, road) -> the updates of each callback call during the fill.
CALLBACK_CALLS = {
    (CallingDict, "pickle"): [1, 1, 1], (CallingDict, "copy.deepcopy"): [1, 1, 1], (CallingDict, "copy.copy"): [1, 1, 1],
    (CallingList, "pickle"): [3], (CallingList, "copy.deepcopy"): [1, 1, 1], (CallingList, "copy.copy"): [1, 1, 1],
}


@pytest.mark.parametrize("cls, road", list(CALLBACK_CALLS), ids=lambda v: getattr(v, "__name__", v))
def test_a_change_callback_that_new_sets_is_called_during_the_copy_s_fill(cls, road):
    source = cls([1, 2, 3]) if cls is CallingList else cls(a=1, b=2, c=3)
    CALLS.clear()
    out = COPIES[road](source)
    assert CALLS == CALLBACK_CALLS[cls, road] and h.plain(out) == h.plain(source)
    assert out._onchange_callback is record


@pytest.mark.parametrize("road", COPIES)
@pytest.mark.parametrize("cls", [RefList, RefDict])
def test_a_copy_whose_new_gives_it_the_ref_policy_holds_its_children_unadopted(cls, road):
    source = cls([h.Dict(a=1), List([1])]) if cls is RefList else cls(a=h.Dict(a=1), b=List([1]))
    held = h.children_of(source)
    out = COPIES[road](source)
    for (_, child), (_, was) in zip(h.children_of(out), held):
        if road == "copy.copy":
            assert child is was and child._topo_parent is source
        else:
            assert child is not was and child._topo_parent is None and child._topo_path == KeyPath()


# --- a node held by reference that a refused bind copied ------------------------------------


def copying_leaf():
    """A shallow copy of the node: a child node of it goes into the copy."""
    return n.Dict([("v", n.Union([n.Int(), n.Dict([("z", n.Int())])]))], transform=lambda d: dict(d))


def under_field(policy):
    """A dict whose field `policy` stored the node, unbound again, and the
    spec whose field of that policy copies it, its later entry refused."""
    def make(node):
        c = h.Dict(value_spec=n.Dict(n.Schema([n.Field("r", n.Any(default=None), assign=policy),
                                               n.Field("t", n.Any(default=None))])))
        c["r"], c["t"] = node, "x"
        c.use_value_spec(None)
        return c, "r", n.Dict(n.Schema([n.Field("r", copying_leaf(), assign=policy), n.Field("t", n.Int())]))
    return make


def in_ref_dict(node):
    c = h.Dict(assign="ref")
    c["r"], c["t"] = node, "x"
    return c, "r", n.Dict(n.Schema([n.Field("r", copying_leaf()), n.Field("t", n.Int())]))


def in_ref_list(node):
    c = List(assign="ref")
    c.append(node)
    c.append({"v": "x"})
    return c, 0, n.List(copying_leaf())


HELD_BY_REFERENCE = {'a "ref" field': under_field("ref"), 'an "adopt_ref" field': under_field("adopt_ref"),
                     'a "ref" dict': in_ref_dict, 'a "ref" list': in_ref_list}
REFUSED_BINDS = {"use_value_spec": lambda c, spec: c.use_value_spec(spec),
                 "the spec's apply": lambda c, spec: spec.apply(c)}


# The node another parent owns: what its copy takes from it.
OWNED_NODES = {"without children": lambda: h.Dict(v=1), "with a child": lambda: h.Dict(v=h.Dict(z=1))}


@pytest.mark.parametrize("bind", REFUSED_BINDS)
@pytest.mark.parametrize("held", HELD_BY_REFERENCE)
@pytest.mark.parametrize("owned", OWNED_NODES)
def test_a_node_another_parent_owns_held_by_reference_that_a_refused_bind_copied_stays_a_copy(
        owned, held, bind, any_host):
    """The copy stays, unless it took the node's child and is made a node
    (a host that binds containers, or the spec's apply on one that wraps
    them): that bind is refused with the shared-hold error, the node back
    at its place as it was."""
    wraps, binds = any_host
    owner = h.Dict(n=OWNED_NODES[owned]())
    node = dict.__getitem__(owner, "n")
    before = h.plain(node)
    children = [(k, id(v)) for k, v in h.children_of(node)]
    c, key, spec = HELD_BY_REFERENCE[held](node)
    refused = owned == "with a child" and (binds or wraps and bind == "the spec's apply")
    with pytest.raises(SharedHoldError if refused else TypeError) as caught:
        REFUSED_BINDS[bind](c, spec)
    copied = h.raw_child(c, key)
    if refused:
        assert copied is node
    else:
        assert not isinstance(caught.value, SharedHoldError)
        assert copied is not node and h.plain(copied) == before
        assert type(copied) is dict or owned == "without children"
    assert dict.__getitem__(owner, "n") is node and node._topo_parent is owner and node._topo_path == KeyPath("n")
    assert [(k, id(v)) for k, v in h.children_of(node)] == children and h.plain(node) == before
    assert all(v._topo_parent is node and v._topo_path == KeyPath(k, KeyPath("n")) for k, v in h.children_of(node)
               if isinstance(v, h.Dict))


@pytest.mark.parametrize("bind", REFUSED_BINDS)
@pytest.mark.parametrize("held", [name for name in HELD_BY_REFERENCE if "adopt_ref" not in name])
def test_a_node_no_parent_owns_held_by_reference_goes_back_as_it_was(held, bind, host):
    """Held by reference with no parent (an "adopt_ref" field adopts such a
    node), the node goes back to its place after the refused bind: still
    with no parent, its own path kept."""
    node = h.Dict(v=1, root_path=KeyPath("home"))
    c, key, spec = HELD_BY_REFERENCE[held](node)
    with pytest.raises(TypeError):
        REFUSED_BINDS[bind](c, spec)
    assert h.raw_child(c, key) is node
    assert node._topo_parent is None and node._topo_path == KeyPath("home")


# --- what a change callback is not told -----------------------------------------------------


def reversed_nodes(callback):
    lst = List([h.Dict(i=0), h.Dict(i=1)], onchange_callback=callback)
    lst.reverse()
    return lst


def int_list(callback):
    return List([1], value_spec=n.List(n.Int()), onchange_callback=callback)


def refusing_at_the_fourth(callback):
    """[1, 2] under an element validator that refuses its fourth value."""
    spec = n.List(n.Int())
    calls = []
    spec.element.set_validator(lambda v: calls.append(v) or (len(calls) > 3 and 1 / 0))
    return List([1, 2], value_spec=spec, onchange_callback=callback)


FLOATS = n.List(n.Float())
M = MISSING_VALUE
# (the container made with the callback, what is done, the error it raises,
# what the container then holds, the updates told as (path, old, new)).
UNTOLD = {
    "a failing extend": (int_list, lambda c: c.extend([2, "x"]), TypeError, [1, 2], []),
    "a failing +=": (int_list, lambda c: c.__iadd__([2, "x"]), TypeError, [1, 2], []),
    "a failing *= 3": (refusing_at_the_fourth, lambda c: c.__imul__(3), ZeroDivisionError, [1, 2, 1], []),
    "__init__ again of a list": (lambda cb: List([1], onchange_callback=cb), lambda c: c.__init__([2]), None,
                                 [1, 2], []),
    "__init__ again of a dict": (lambda cb: h.Dict(a=1, onchange_callback=cb), lambda c: c.__init__({"b": 2}),
                                 None, {"a": 1, "b": 2}, []),
    "a List spec's conversions": (lambda cb: List([1, 2.0], onchange_callback=cb),
                                  lambda c: c.use_value_spec(FLOATS), None, [1.0, 2.0], []),
    "a List spec's conversions, by its apply": (lambda cb: List([1, 2.0], onchange_callback=cb),
                                                FLOATS.apply, None, [1.0, 2.0], []),
    "a Dict spec's write-backs": (lambda cb: h.Dict(a=1, b=2.0, onchange_callback=cb),
                                  lambda c: c.use_value_spec(n.Dict([("a", n.Float()), ("b", n.Float())])), None,
                                  {"a": 1.0, "b": 2.0}, [("a", 1, 1.0)]),
    "lst *= 0 after reverse()": (reversed_nodes, lambda c: c.__imul__(0), None, [],
                                 [("[0]", {"i": 1}, M), ("[1]", {"i": 0}, M)]),
    "lst[0:2] = [9]": (lambda cb: List([1, 2, 3], onchange_callback=cb), lambda c: c.__setitem__(slice(0, 2), [9]),
                       None, [9, M, 3], [("[0]", 1, 9), ("[1]", 2, M)]),
}


@pytest.mark.parametrize("case", UNTOLD)
def test_what_a_change_callback_is_not_told(case, host):
    make, do, error, holds, told = UNTOLD[case]
    batches = []
    callback = batches.append
    c = make(callback)
    batches.clear()
    if error:
        with pytest.raises(error):
            do(c)
    else:
        do(c)
    assert repr(h.plain(c)) == repr(holds)
    assert [(str(u.path), h.plain(u.old_value), u.new_value) for b in batches for u in b] == told
    assert c._onchange_callback is (None if case.startswith("__init__") else callback)


# The copies that keep the callback of the dict they copy: (the copy of
# `d`, an unbound dict of primitives held by a list, whether it keeps it).
def held(d):
    return list.__getitem__(List([d]), 0)


COPIES_OF_A_PRIMITIVE_DICT = {
    "sym_clone": (lambda d: d.sym_clone(), True),
    "a deep sym_clone": (lambda d: d.sym_clone(deep=True), True),
    "the list's copy()": (lambda d: list.__getitem__(d._topo_parent.copy(), 0), True),
    "the list's +": (lambda d: list.__getitem__(d._topo_parent + [], 0), True),
    "the list's *": (lambda d: list.__getitem__(d._topo_parent * 2, 1), True),
    "*=": (lambda d: list.__getitem__(d._topo_parent.__imul__(2), 1), True),
    "extend of a dict that has a parent": (lambda d: (lambda o: (o.extend([d]), list.__getitem__(o, 0))[1])(List()),
                                           True),
    "+= of a dict that has a parent": (lambda d: list.__getitem__(List().__iadd__([d]), 0), True),
    'a "clone" field': (lambda d: dict.__getitem__(
        h.Dict({"c": d}, value_spec=n.Dict(n.Schema([n.Field("c", n.Any(), assign="clone")]))), "c"), True),
    "copy.copy": (copy.copy, False),
    "copy.deepcopy": (copy.deepcopy, False),
    "pickle": (lambda d: pickle.loads(pickle.dumps(d)), False),
}
# Dicts whose copy is made entry by entry: each keeps its own callback.
NOT_ONE_PASS = {"a bound dict": lambda cb: h.Dict(a=1, value_spec=n.Dict([("a", n.Int())]), onchange_callback=cb),
                "a dict holding a node": lambda cb: h.Dict(a=1, b=h.Dict(), onchange_callback=cb)}


@pytest.mark.parametrize("road", COPIES_OF_A_PRIMITIVE_DICT)
def test_a_one_pass_copy_of_a_dict_of_primitives_keeps_its_source_s_callback(road, any_host):
    copy_of, keeps = COPIES_OF_A_PRIMITIVE_DICT[road]
    batches = []
    d = held(h.Dict(a=1, onchange_callback=batches.append))
    out = copy_of(d)
    assert out is not d and h.plain(out) == {"a": 1}
    batches.clear()
    out["a"] = 2
    assert [(str(u.path), u.new_value) for b in batches for u in b] == ([(str(out._topo_path + "a"), 2)] if keeps
                                                                         else [])
    for name, make in NOT_ONE_PASS.items():
        if road == "copy.copy" and name == "a dict holding a node":
            continue  # refused: the node cannot stand in two trees
        source = held(make(batches.append))
        out = copy_of(source)
        batches.clear()
        out["a"] = 2
        assert batches == [], name
