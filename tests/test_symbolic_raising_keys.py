"""A write whose store fails changes nothing: each write road of a dict, an
object and a list is run with a key whose hash raises on its k-th call, for
every k. A write that raises leaves every stored value and every parent
link as it was; one that gets through is complete (the new value adopted,
the replaced one detached)."""
import pytest

import symbolic_host as h
from symbolic_host import check_one_place, children_of, places_of, raw_child
from vorn.objects import host_class
from vorn.symbolic import MISSING_VALUE, Dict, List
from vorn_core import _native as N

KS = range(1, 9)


class HashError(Exception):
    pass


class Raising:
    """Counts the hashes of its key once armed; the k-th one raises."""

    def __init__(self):
        self.left = None

    def arm(self, k):
        self.left = k

    def hashed(self):
        if self.left is not None:
            self.left -= 1
            if self.left == 0:
                raise HashError("the k-th hash")


class StrKey(str):
    def __hash__(self):
        self.counter.hashed()
        return str.__hash__(self)


class IntKey(int):
    def __hash__(self):
        self.counter.hashed()
        return int.__hash__(self)


def key_of(cls, value):
    key = cls(value)
    key.counter = Raising()
    return key


BOX = {}


@pytest.fixture(autouse=True)
def fresh_box():
    yield
    BOX.clear()


def given_back(value):
    """The transform: the int 1 gives back what the test put in the box."""
    return BOX["made"] if type(value) is int and value == 1 else value


IN_PLACE_SPEC = N.Dict([(N.StrKey(), N.Any(default=None, transform=given_back))])
Obj = host_class([N.Field(N.StrKey(), N.Any(default=None))], name="Obj", attr_write=True, open_schema=True,
                 _notify_field_updates=lambda self, updates: None)


# Each road: (its container, the key, the write); the key's counter is armed
# just before the write.


def dict_road(initial, value, spec=None):
    def build():
        key = key_of(StrKey, "a")
        d = Dict({key: initial()}, value_spec=spec)
        return d, key, lambda: d.__setitem__(key, value(d, key))
    return build


def dict_delete():
    d, key, _ = dict_road(lambda: Dict(n=0), None)()
    return d, key, lambda: d.__delitem__(key)


def dict_given_back():
    d, key, _ = dict_road(lambda: Dict(n=0), None, IN_PLACE_SPEC)()
    BOX["made"] = raw_child(d, key)
    return d, key, lambda: d.__setitem__(key, 1)


def object_road(value):
    def build():
        key = key_of(StrKey, "a")
        o = Obj()
        setattr(o, key, Dict(n=0))
        return o, key, lambda: setattr(o, key, value())
    return build


def list_road(write):
    def build():
        key = key_of(IntKey, 0)
        lst = List([Dict(n=0), Dict(n=1)])
        return lst, key, lambda: write(lst, key)
    return build


ROADS = {
    "dict item write": dict_road(lambda: Dict(n=0), lambda d, k: Dict(n=1)),
    "dict write over a scalar": dict_road(lambda: 0, lambda d, k: Dict(n=1)),
    "dict delete": dict_delete,
    "dict missing-value write": dict_road(lambda: Dict(n=0), lambda d, k: MISSING_VALUE),
    "dict write of the stored child by a transform": dict_given_back,
    "object write": object_road(lambda: Dict(n=1)),
    "object missing-value write": object_road(lambda: MISSING_VALUE),
    "list item write": list_road(lambda lst, k: lst.__setitem__(k, Dict(n=2))),
    "list insert": list_road(lambda lst, k: lst.insert(k, Dict(n=2))),
    "list slice write": list_road(lambda lst, k: lst.__setitem__(slice(k, k + 1), [Dict(n=2)])),
}


def snapshot(root):
    """Every stored value (by identity) and every node's parent link."""
    entries = [(key, id(value)) for key, value in children_of(root)]
    links = {id(node): node._topo_parent for node, _ in places_of(root).values()}
    return entries, links


@pytest.mark.parametrize("road", ROADS)
def test_a_store_that_raises_changes_nothing(road):
    raised = []
    for k in KS:
        root, key, write = ROADS[road]()
        before_entries, before_links = snapshot(root)
        held = [value for _, value in children_of(root) if isinstance(value, h.NODES)]
        key.counter.arm(k)
        try:
            write()
        except HashError:
            raised.append(k)
            key.counter.arm(None)
            assert snapshot(root) == (before_entries, before_links), k
            for node in held:
                assert node._topo_parent is root, k
        else:
            key.counter.arm(None)
            check_one_place(root)
            now = {id(value) for _, value in children_of(root)}
            for node in held:
                # Replaced or removed by a write that got through: detached.
                assert id(node) in now or node._topo_parent is None, k
        BOX.clear()
    if road.startswith(("dict", "object")):
        assert raised, "no k made the write raise"
