"""Copies of a symbolic container whose class's `__new__` sets up the fresh
instance: pickle, `copy.copy`, `copy.deepcopy`, the list's `copy()`, `+`
and `*` take such a class as they take any other, and refuse only a node
that is in use (one with a parent or entries, or one a container holds)."""
import copy
import pickle

import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List, handing_out  # noqa: F401  (a fixture)
from vorn_core import _native as n


def callback(updates):
    pass


# How a class's `__new__` sets up the fresh instance `x` it made (`base`:
# the host class it derives from).
SETUPS = {
    "a change callback": lambda x, base: setattr(x, "_onchange_callback", callback),
    "a spec": lambda x, base: setattr(x, "_value_spec", n.List(n.Int()) if isinstance(x, list) else n.Dict()),
    "an origin": lambda x, base: setattr(x, "_sym_origin", "made by __new__"),
    "its own __init__": lambda x, base: base.__init__(x),
    "flags": lambda x, base: (setattr(x, "_sealed", True), setattr(x, "_allow_partial", True)),
}


def set_up_class(base, setup):
    def __new__(cls, *args, **kwargs):
        x = base.__new__(cls)
        SETUPS[setup](x, base)
        return x

    return type(f"SetUp{base.__name__}", (base,), {"__new__": __new__})


def made(cls):
    return cls([1, 2]) if issubclass(cls, list) else cls(a=1, b=2)


ROADS = {
    "pickle": lambda x: pickle.loads(pickle.dumps(x)),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "list copy()": lambda x: x.copy(),
    "list +": lambda x: x + [3],
    "list *": lambda x: x * 2,
}
KEEPS_CALLBACK = ("pickle", "copy.copy", "copy.deepcopy")


def cases():
    for road in ROADS:
        for base in (List, h.Dict):
            if road.startswith("list") and base is h.Dict:
                continue
            for setup in SETUPS:
                yield pytest.param(road, base, setup, id=f"{road}-{base.__name__}-{setup}")


# Pickled classes are found by name in this module.
for _base in (List, h.Dict):
    for _i, _setup in enumerate(SETUPS):
        _cls = set_up_class(_base, _setup)
        _cls.__name__ = _cls.__qualname__ = f"SetUp{_base.__name__}{_i}"
        globals()[_cls.__name__] = _cls


def class_for(base, setup):
    return globals()[f"SetUp{base.__name__}{list(SETUPS).index(setup)}"]


@pytest.mark.parametrize("road, base, setup", list(cases()))
def test_a_class_that_sets_up_its_fresh_instance_is_copied(road, base, setup):
    cls = class_for(base, setup)
    source = made(cls)
    out = ROADS[road](source)
    assert type(out) is cls and out is not source
    expected = {"list +": [1, 2, 3], "list *": [1, 2, 1, 2]}.get(road, h.plain(source))
    assert h.plain(out) == expected
    assert out._topo_parent is None and out._topo_path == KeyPath()
    if setup == "a change callback" and road in KEEPS_CALLBACK:
        assert out._onchange_callback is callback
    # The copy is a working root: a write lands and is adopted.
    node = h.Dict(z=1)
    if isinstance(out, list):
        out.append(node)
        assert node._topo_path == KeyPath.parse(f"[{len(out) - 1}]")
    else:
        out["c"] = node
        assert node._topo_path == KeyPath("c")
    assert node._topo_parent is out


# A class whose `__new__` hands out one instance it keeps: one in use is
# refused, named by its class, and left as it is.


class HandsOutList(h.HandsOutCached, List):
    pass


class HandsOutDict(h.HandsOutCached, h.Dict):
    pass


def held_by_a_parent(cls):
    parent = h.Dict(k=cls.__new__(cls))
    return dict.__getitem__(parent, "k"), parent


def with_entries(cls):
    x = cls.__new__(cls)
    list.append(x, 1) if isinstance(x, list) else dict.__setitem__(x, "a", 1)
    return x, None


def kept_by_a_container(cls):
    # A container whose tree is off holds what it stores as it is, parentless.
    holder = h.Dict(under_topo=False)
    holder["k"] = cls.__new__(cls)
    return dict.__getitem__(holder, "k"), holder


IN_USE = {"held by a parent": held_by_a_parent, "with entries": with_entries,
          "kept by a container": kept_by_a_container}


@pytest.mark.parametrize("road", ["pickle", "copy.copy", "copy.deepcopy"])
@pytest.mark.parametrize("use", IN_USE)
@pytest.mark.parametrize("cls", [HandsOutList, HandsOutDict], ids=["list", "dict"])
def test_a_node_in_use_is_still_refused(cls, use, road, handing_out):
    source = made(cls)
    node, holder = IN_USE[use](cls)
    before = ([getattr(node, p) for p in ("_topo_parent", "_topo_path", "_onchange_callback")], h.plain(node))
    handing_out(cls, node)
    with pytest.raises(TypeError) as info:
        ROADS[road](source)
    text = str(info.value)
    assert text.startswith(f"{cls.__name__}.__new__ returned a node that is already in use")
    assert "let __new__ return a new instance" in text
    assert ([getattr(node, p) for p in ("_topo_parent", "_topo_path", "_onchange_callback")], h.plain(node)) == before
    if holder is not None:
        assert dict.__getitem__(holder, "k") is node


@pytest.mark.parametrize("road", ["pickle", "copy.copy", "copy.deepcopy"])
@pytest.mark.parametrize("cls, other", [(HandsOutList, List), (HandsOutDict, h.Dict)], ids=["list", "dict"])
def test_the_refusal_names_the_class_whose_new_returned_the_node(cls, other, road, handing_out):
    source = made(cls)
    # What the class hands out is a node of another class, held by a parent.
    node = other()
    parent = h.Dict(k=node)
    handing_out(cls, node)
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\.__new__ returned a node that is already in use"):
        ROADS[road](source)
    assert node._topo_parent is parent and parent["k"] is node
