"""Construct adoption's native road against the shared one: a class whose
schema is native adopts through the metadata's policies and the in-place
tests; the same class over a Python subclass of `Schema` asks the class for
every policy and takes the shared adoption for every field. Both must leave
the same paths, parents and stored values, raise the same errors and make
the same host calls, whether the installed list class keeps the native
topology methods or overrides them."""
import ast
import functools

import pytest

import construct_host
from conftest import run_python

HOST = """
import vorn.symbolic as S
from vorn import install
from vorn_core import _native as n

install.install_all()
LOG = []
CUR = [None]
OTHERS = {}


def tag(x):
    if x is None:
        return "none"
    if x is CUR[0]:
        return "obj"
    for name, other in OTHERS.items():
        if x is other:
            return name
    return type(x).__name__


""" + construct_host.RECORDING_LIST + """

n._install_symbolic_container_types(S.Dict, RecList if RECORDING else S.List)
from vorn.objects import host_class  # noqa: E402


class PySchema(n.Schema):
    asked = 0

    def get_field(self, key):
        PySchema.asked += 1
        return super().get_field(key)


""" + construct_host.NODE + """

def logged_setparent(self, parent):
    LOG.append(("inner.setparent", tag(parent)))
    n.SymObject.topo_setparent(self, parent)


def F(name, spec, assign=None):
    return n.Field(name, spec, assign=assign)


def describe(v):
    if isinstance(v, (S.List, S.Dict)):
        items = list(v) if isinstance(v, list) else sorted(v.items())
        return (type(v).__name__, "id" if v is OTHERS.get("held") else "new", [describe(x) for x in items],
                str(v._topo_path), tag(v._topo_parent))
    if isinstance(v, Node):
        return ("Node", v.name, str(v._topo_path), tag(v._topo_parent))
    if isinstance(v, n.SymObject):
        return (type(v).__name__, describe(v.field_dict()), str(v._topo_path), tag(v._topo_parent))
    if isinstance(v, tuple):
        return tuple(describe(x) for x in v)
    if isinstance(v, dict):
        return {k: describe(x) for k, x in v.items()}
    return repr(v)


def construct(fields, kwargs, general):
    cls = host_class(fields(), name="Obj")
    if general:
        cls.__schema__ = PySchema(list(cls.__schema__.fields.values()))
    obj = cls.__new__(cls)
    CUR[0] = obj
    LOG.clear()
    try:
        obj.__init__(root_path=n.KeyPath("r"), **kwargs())
        error = None
    except Exception as e:
        error = (type(e).__name__, str(e))
    return describe(obj.field_dict()), error, list(LOG)


def held_list():
    Outer = host_class([F("l", n.List(n.Int()))], name="Outer")
    OTHERS["outer"] = outer = Outer(l=[7])
    OTHERS["held"] = outer.l
    return outer.l


def twice(node):
    return dict(a=node, c=node)


def moved(target):
    return lambda: target().topo_setpath(n.KeyPath("moved"))


LIST = lambda: F("l", n.List(n.Int()))
SCALARS = lambda: [F("i", n.Int()), F("s", n.Str()), F("f", n.Float()), F("b", n.Bool())]
NODE = n.Object(Node)
Inner = host_class([F("v", n.Int())], name="Inner", topo_setparent=logged_setparent)
SCENARIOS = {
    "five": (lambda: SCALARS() + [LIST()], lambda: dict(i=7, s="x", f=0.1, b=True, l=[1, 2, 3])),
    "dict_and_list": (lambda: [F("d", n.Dict([("x", n.Int())])), LIST()], lambda: dict(d={"x": 1}, l=[2])),
    "nodes_around_list": (lambda: [F("a", NODE), LIST(), F("c", NODE)],
                          lambda: dict(a=Node("a"), l=[1], c=Node("c"))),
    "one_node_twice": (lambda: [F("a", NODE), F("c", NODE)], lambda: twice(Node("a"))),
    "one_node_twice_adopt": (lambda: [F("a", NODE, "adopt"), F("c", NODE, "adopt")],
                             lambda: twice(Node("a"))),
    "inner_object_own_setparent": (lambda: [F("o", n.Object(Inner)), LIST()], lambda: dict(o=Inner(v=1), l=[1])),
    "hook_moves_list_after": (lambda: [LIST(), F("a", NODE)],
                              lambda: dict(l=[1], a=Node("a", moved(lambda: CUR[0].l)))),
    "hook_moves_list_before": (lambda: [F("a", NODE), LIST()],
                               lambda: dict(a=Node("a", moved(lambda: CUR[0].l)), l=[1])),
    "hook_moves_object": (lambda: [F("a", NODE), LIST(), F("c", NODE)],
                          lambda: dict(a=Node("a", moved(lambda: CUR[0])), l=[1], c=Node("c"))),
}
for policy in (None, "ref", "clone", "adopt", "adopt_ref"):
    SCENARIOS[f"list_{policy}"] = (lambda p=policy: SCALARS()[:1] + [F("l", n.List(n.Int()), p)],
                                   lambda: dict(i=1, l=[1, 2]))
    SCENARIOS[f"held_list_{policy}"] = (lambda p=policy: [F("l", n.List(n.Int()), p)], lambda: dict(l=held_list()))


results = {}
for name, (fields, kwargs) in SCENARIOS.items():
    runs = []
    for general in (False, True):
        asked = PySchema.asked
        OTHERS.clear()
        runs.append(construct(fields, kwargs, general))
        assert not general or PySchema.asked > asked, name
    results[name] = runs
print(repr(results))
"""


@functools.cache
def roads(recording):
    proc = run_python(f"RECORDING = {recording}\n" + HOST)
    assert proc.returncode == 0, proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


SCENARIOS = ["five", "dict_and_list", "nodes_around_list", "one_node_twice", "one_node_twice_adopt",
             "inner_object_own_setparent", "hook_moves_list_after", "hook_moves_list_before", "hook_moves_object"]
SCENARIOS += [f"{kind}_{p}" for kind in ("list", "held_list") for p in (None, "ref", "clone", "adopt", "adopt_ref")]


@pytest.mark.parametrize("recording", [False, True], ids=["native_list", "overriding_list"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_native_road_equals_the_shared_adoption(recording, scenario):
    native, shared = roads(recording)[scenario]
    assert native == shared


def test_the_roads_adopt_the_wrapped_list_in_place():
    fields, error, log = roads(False)["five"][0]
    assert error is None and log == []
    assert fields["l"] == ("List", "new", ["1", "2", "3"], "r.l", "obj")
    # With the list class's own methods overridden, the shared adoption calls them.
    _, _, log = roads(True)["five"][0]
    assert log == [("list.setpath", "r.l"), ("list.setparent", "obj")]


def test_a_hook_that_moves_the_list_first_makes_it_held_again():
    fields, error, _ = roads(False)["hook_moves_list_before"][0]
    assert error is not None and fields["l"][3] == "moved"


def test_a_policy_set_on_the_field_after_the_first_construct_counts():
    import symbolic_host
    from vorn.objects import host_class
    from vorn_core import _native as N

    field = N.Field("a", N.Object(symbolic_host.Node))
    cls = host_class([field, N.Field("x", N.Int())])
    held = symbolic_host.Node(parent=object())
    with pytest.raises(Exception, match="already held by another parent"):
        cls(a=held, x=1)
    field._assign = "adopt"
    obj = cls(a=held, x=1)
    assert obj.a is not held and obj.a._topo_parent is obj
