"""A failed call gives back the symbolic objects it took: each one is a root
again, with the path its node had, read from the node itself.

The roads adopt objects straight from no parent (a list, dict or object
construct) or from inside a plain list the call wraps; a later value then
fails the call. A class that overrides `_topo_path`
with a property that reports another path, or raises, changes nothing: the
node's own path comes back, and the call's own error is the one reported."""
import pytest

from symbolic_host import check_one_place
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
