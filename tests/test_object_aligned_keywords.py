"""Keywords aligned with a class's compiled fields (their very name objects,
in the fields' order, nothing more) are read in place: no option pops, no
screening, no lookups, and the adoption passes over the builtins the fill
stored. The same keywords in another order, or with an absent option
(`sealed=None`), take the general road. Every road must store the same
values, paths and parents, raise the same errors and make the same host
calls, with the installed list class keeping the native methods, overriding
its node setters, making its nodes by a Python `__new__`, or having a
metaclass that reads its attributes itself."""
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


def tag(x):
    return "none" if x is None else type(x).__name__


class Reading(type):
    def __getattribute__(cls, name):
        if name == "__new__":
            LOG.append(("list.read_new",))
        return type.__getattribute__(cls, name)


""" + construct_host.RECORDING_LIST + """

class PyNew(S.List):
    def __new__(cls, *args, **kwargs):
        LOG.append(("list.new", cls.__name__))
        return super().__new__(cls, *args, **kwargs)


class Meta(S.List, metaclass=Reading):
    pass


LISTS = {"native": S.List, "setters": RecList, "py_new": PyNew, "metaclass": Meta}
n._install_symbolic_container_types(S.Dict, LISTS[LIST_CLASS])
from vorn.objects import host_class  # noqa: E402


""" + construct_host.NODE + """

class Key(str):
    pass


def describe(v):
    if isinstance(v, (S.List, S.Dict)):
        items = list(v) if isinstance(v, list) else sorted(v.items())
        return (type(v).__name__, [describe(x) for x in items], str(v._topo_path), tag(v._topo_parent))
    if isinstance(v, Node):
        return ("Node", v.name, str(v._topo_path), tag(v._topo_parent))
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [describe(x) for x in v])
    if isinstance(v, dict):
        return {k: describe(x) for k, x in v.items()}
    return (type(v).__name__, repr(v))


def preinit(cls, kwargs):
    LOG.append(("preinit", sorted(kwargs)))
    return dict(kwargs)


LIST = lambda p=None: n.Field("l", n.List(n.Int()), assign=p)
SCALARS = lambda: [n.Field("i", n.Int()), n.Field("s", n.Str()), n.Field("f", n.Float()), n.Field("b", n.Bool())]
FIVE = dict(i=7, s="x", f=0.1, b=True, l=[1, 2, 3])
NODE = n.Object(Node)
SCENARIOS = {
    "five": (lambda: SCALARS() + [LIST()], {}, lambda: dict(FIVE)),
    "five_flat": (lambda: SCALARS() + [LIST()], {"topo": False}, lambda: dict(FIVE)),
    "five_frozen": (lambda: SCALARS() + [LIST()], {"frozen": True}, lambda: dict(FIVE)),
    "int_widened": (lambda: [n.Field("f", n.Float()), LIST()], {}, lambda: dict(f=3, l=[])),
    "bad_scalar": (lambda: SCALARS() + [LIST()], {}, lambda: dict(FIVE, s=1)),
    "bad_element": (lambda: SCALARS() + [LIST()], {}, lambda: dict(FIVE, l=[1, "x"])),
    "tuple_and_dict": (lambda: [n.Field("t", n.Tuple(n.Int())), n.Field("d", n.Dict([("x", n.Int())]))], {},
                       lambda: dict(t=(1, 2), d={"x": 1})),
    "nodes_around_list": (lambda: [n.Field("a", NODE), LIST(), n.Field("c", NODE)], {},
                          lambda: dict(a=Node("a"), l=[1], c=Node("c"))),
    "nodes_flat": (lambda: [n.Field("a", NODE), LIST()], {"topo": False}, lambda: dict(a=Node("a"), l=[1])),
    "preinit": (lambda: SCALARS() + [LIST()],
                {"_sym_preinit_overridden": True, "on_sym_preinit": classmethod(preinit)}, lambda: dict(FIVE)),
}
for policy in ("ref", "clone", "adopt", "adopt_ref"):
    SCENARIOS[f"list_{policy}"] = (lambda p=policy: [n.Field("i", n.Int()), LIST(p)], {}, lambda: dict(i=1, l=[1]))


def construct(fields, attrs, kwargs):
    # The class called with the keywords, through its native initialiser.
    cls = host_class(fields(), name="Obj", **attrs)
    LOG.clear()
    try:
        obj = cls(**kwargs)
    except Exception as e:
        return None, (type(e).__name__, str(e)), list(LOG)
    return (describe(obj.field_dict()), str(obj._topo_path), obj._sealed), None, list(LOG)


ROADS = {
    "aligned": lambda kw: kw,
    "reordered": lambda kw: dict(reversed(list(kw.items()))),
    "option": lambda kw: dict(kw, sealed=None),
    "str_subclass": lambda kw: {Key(k) if i == 0 else k: v for i, (k, v) in enumerate(kw.items())},
}

results = {}
for name, (fields, attrs, kwargs) in SCENARIOS.items():
    results[name] = {road: construct(fields, attrs, make(kwargs())) for road, make in ROADS.items()}
print(repr(results))
"""

LIST_CLASSES = ["native", "setters", "py_new", "metaclass"]
SCENARIOS = ["five", "five_flat", "five_frozen", "int_widened", "bad_scalar", "bad_element", "tuple_and_dict",
             "nodes_around_list", "nodes_flat", "preinit"]
SCENARIOS += [f"list_{p}" for p in ("ref", "clone", "adopt", "adopt_ref")]


@functools.cache
def outcomes(list_class):
    proc = run_python(f"LIST_CLASS = {list_class!r}\n" + HOST)
    assert proc.returncode == 0, proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("list_class", LIST_CLASSES)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_aligned_keywords_give_the_general_roads_answer(list_class, scenario):
    runs = dict(outcomes(list_class)[scenario])
    aligned = runs.pop("aligned")
    for road, outcome in runs.items():
        assert outcome == aligned, road


@pytest.mark.parametrize("list_class, calls", [
    ("native", []),
    ("setters", [("list.setpath", "l"), ("list.setparent", "Obj")]),
    ("py_new", [("list.new", "PyNew")]),
    ("metaclass", [("list.read_new",)]),
])
def test_the_list_node_is_made_and_adopted_as_its_class_asks(list_class, calls):
    state, error, log = outcomes(list_class)["five"]["aligned"]
    assert error is None and log == calls
    assert state[0]["l"] == (state[0]["l"][0], [("int", "1"), ("int", "2"), ("int", "3")], "l", "Obj")


def test_a_flat_object_stores_the_plain_list():
    state, error, log = outcomes("native")["five_flat"]["aligned"]
    assert error is None and log == []
    assert state[0]["l"] == ("list", [("int", "1"), ("int", "2"), ("int", "3")])


def test_preinit_sees_the_keywords_and_the_construct_reads_its_answer():
    state, error, log = outcomes("native")["preinit"]["aligned"]
    assert error is None and log == [("preinit", ["b", "f", "i", "l", "s"])]
    assert state[0]["i"] == ("int", "7")
