"""A failed call gives back the symbolic objects it took: each one is a root
again, with the path its node had, read from the node itself.

The roads adopt objects straight from no parent (a list, dict or object
construct) or from inside a plain list the call wraps; a later value then
fails the call. A class that overrides `_topo_path`
with a property that reports another path, or raises, changes nothing: the
node's own path comes back, and the call's own error is the one reported."""
import pytest

from symbolic_host import GARBAGE, check_one_place
from vorn import symbolic
from vorn.objects import host_class, install_slots
from vorn.symbolic import Dict, List
from vorn_core import _native as N

HOME = N.KeyPath("home")
ELSEWHERE = N.KeyPath("elsewhere")

LEAF = host_class([N.Field("n", N.Int())], name="Leaf")


def _refuse(self):
    raise RuntimeError("no path for you")


LYING = install_slots(type("Lying", (LEAF,), {"_topo_path": property(lambda self: ELSEWHERE)}))
RAISING = install_slots(type("Raising", (LEAF,), {"_topo_path": property(_refuse)}))

HOLDER = host_class([N.Field("a", N.Object(LEAF)), N.Field("k", N.Int())], name="Holder")


# Each road takes the leaf first, then meets `k`: an int passes, "bad" fails.
ROADS = {
    "list construct": lambda leaf, k: List([leaf, k], value_spec=N.List(N.Union([N.Object(LEAF), N.Int()]))),
    "dict construct": lambda leaf, k: Dict({"a": leaf, "k": k},
                                           value_spec=N.Dict([("a", N.Object(LEAF)), ("k", N.Int())])),
    "object construct": lambda leaf, k: HOLDER(a=leaf, k=k),
    "list construct, the leaf in a list": lambda leaf, k: List(
        [[leaf], k], value_spec=N.List(N.Union([N.List(N.Object(LEAF)), N.Int()]))),
}


@pytest.fixture(params=["wrapping", "wrapping and binding"])
def host(request, monkeypatch):
    """The stand-in wrapping plain containers into nodes (so that a leaf in
    a plain list is taken too), and also binding them as the real host does."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", request.param != "wrapping")


@pytest.mark.parametrize("cls", [LEAF, LYING, RAISING], ids=["own path", "lying path", "raising path"])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_failed_call_gives_an_object_back_with_its_own_path(host, road, cls):
    leaf = cls(n=1, root_path=HOME)
    with pytest.raises(TypeError):
        ROADS[road](leaf, "bad")
    assert leaf._topo_parent is None
    assert leaf.topo_path == HOME
    built = ROADS[road](leaf, 1)
    assert leaf._topo_parent is not None
    check_one_place(built)


# --- a wrapper that only garbage holds ---------------------------------------------------------

STASH = []


def holding(garbage, outside):
    """A transform of the leaf's list that leaves the wrapper the call built
    of the plain list in garbage, and stashes it when user code holds it too."""
    def keep(value):
        GARBAGE[garbage](value)
        if outside == "user code too":
            STASH.append(value)
        return value
    return keep


def garbage_roads(garbage, outside):
    """Each road takes the leaf inside a plain list whose spec runs that
    transform, then meets `k`."""
    leaves = N.List(N.Object(LEAF), transform=holding(garbage, outside))
    holder = host_class([N.Field("a", leaves), N.Field("k", N.Int())], name="ListHolder")
    return {
        "list construct": lambda leaf, k: List([[leaf], k], value_spec=N.List(N.Union([leaves, N.Int()]))),
        "dict construct": lambda leaf, k: Dict({"a": [leaf], "k": k}, value_spec=N.Dict([("a", leaves), ("k", N.Int())])),
        "object construct": lambda leaf, k: holder(a=[leaf], k=k),
    }


@pytest.mark.parametrize("outside", ["garbage only", "user code too"])
@pytest.mark.parametrize("garbage", list(GARBAGE))
@pytest.mark.parametrize("road", ["list construct", "dict construct", "object construct"])
def test_a_wrapper_only_garbage_holds_gives_the_object_back(host, road, garbage, outside):
    """The wrapper built of the leaf's list is left in garbage by the list
    spec's transform, then `k` fails the call: the leaf is a root again with
    its path, and the retry succeeds. A wrapper that user code holds as
    well keeps the leaf (a host that hands the spec the plain list builds
    none: the leaf goes back)."""
    write = garbage_roads(garbage, outside)[road]
    STASH.clear()
    leaf = LEAF(n=1, root_path=HOME)
    with pytest.raises(TypeError):
        write(leaf, "bad")
    wrappers = [s for s in STASH if isinstance(s, List)]  # not the caller's plain list
    if wrappers:
        assert any(leaf._topo_parent is w for w in wrappers)
        check_one_place(*wrappers)
        return
    assert leaf._topo_parent is None and leaf.topo_path == HOME
    check_one_place(write(leaf, 1))
