"""The class machinery over built-in bases and for classes made at run time,
through the probe module: `DictProbe` (over dict) and `ListProbe` (over list)
keep an owned tag and C++ state holding references; `make_runtime_probe`
makes a class with pointer cells from a description."""
import gc
import weakref

import pytest

import _vorn_probe as probe
import gc_stress
from gc_stress import Canary, no_survivors, run_in_child

DictProbe = probe.DictProbe
ListProbe = probe.ListProbe
make = probe.make_runtime_probe


class SubDict(DictProbe):
    pass


class SubList(ListProbe):
    def __init__(self, *args):
        super().__init__(*args)
        self.extra = "init ran"


@pytest.fixture(autouse=True)
def states_balance():
    """Every C++ state the factory constructed is destroyed again."""
    gc_stress.collect()
    before = probe.live_probe_states()
    yield
    gc_stress.collect()
    assert probe.live_probe_states() == before


# --- over dict and list --------------------------------------------------------


@pytest.mark.parametrize(
    "cls, args, kwargs, expected",
    [
        (DictProbe, ({"a": 1},), {"b": 2}, {"a": 1, "b": 2}),
        (SubDict, ([("k", "v")],), {}, {"k": "v"}),
        (DictProbe, (), {}, {}),
        (ListProbe, ([1, 2, 3],), {}, [1, 2, 3]),
        (SubList, ("ab",), {}, ["a", "b"]),
        (ListProbe, (), {}, []),
    ],
)
def test_construction_keeps_the_builtin_behaviour(cls, args, kwargs, expected):
    o = cls(*args, **kwargs)
    assert type(o) is cls
    assert isinstance(o, type(expected))
    assert o == expected and len(o) == len(expected) and list(o) == list(expected)
    assert o.tag is None and o.kept == ()
    assert gc.is_tracked(o)


def test_dict_operations_store_in_the_instance():
    d = DictProbe()
    d["x"] = 1
    d.update(y=2)
    d.setdefault("z", [])
    del d["x"]
    assert dict(d) == {"y": 2, "z": []} and list(d.items()) == [("y", 2), ("z", [])]
    assert d.get("y") == 2 and "z" in d and d.pop("y") == 2
    d.set_tag("tagged")
    d.keep("kept")
    assert d.tag == "tagged" and d.kept == ("kept",) and d == {"z": []}


def test_list_operations_store_in_the_instance():
    lst = ListProbe([3, 1])
    lst.append(2)
    lst.extend([5, 4])
    lst.sort()
    assert lst == [1, 2, 3, 4, 5] and lst[1:3] == [2, 3] and sum(lst) == 15
    del lst[0]
    lst.insert(0, 0)
    assert list(reversed(lst)) == [5, 4, 3, 2, 0]
    lst.keep(lst)
    assert lst.kept[0] is lst


def test_subclasses_carry_attributes_and_construct_as_themselves():
    s = SubList([1])
    assert s.extra == "init ran" and type(s) is SubList
    d = SubDict(a=1)
    d.attr = 5
    assert vars(d) == {"attr": 5} and d == {"a": 1}
    assert DictProbe.__new__(SubDict) == {} and type(DictProbe.__new__(SubDict)) is SubDict


@pytest.mark.parametrize("cls", [DictProbe, ListProbe])
def test_the_builtin_new_is_refused_for_the_probe(cls):
    base = cls.__mro__[1]
    with pytest.raises(TypeError, match="is not safe"):
        base.__new__(cls)


def _store(o, value):
    if isinstance(o, dict):
        o["v"] = value
    else:
        o.append(value)


PARTS = ["entry", "tag", "state"]


@pytest.mark.parametrize(
    "cls, via",
    [(c, v) for c in (DictProbe, ListProbe) for v in PARTS]
    + [(c, v) for c in (SubDict, SubList) for v in PARTS + ["subclass dict"]],
)
def test_cycles_through_each_part_are_collected(cls, via):
    with no_survivors():
        o = cls()
        canary = Canary(via)
        if via == "entry":
            _store(o, [o, canary])
        elif via == "tag":
            o.set_tag([o, canary])
        elif via == "state":
            o.keep([o, canary])
        else:
            o.me = [o, canary]
        del o, canary


def test_cycles_between_the_two_probes_are_collected():
    with no_survivors():
        d, lst = DictProbe(), ListProbe()
        d["list"] = lst
        lst.keep(d)
        lst.append(Canary("between"))
        d.set_tag(lst)
        del d, lst


def test_collection_meets_half_built_and_half_freed_probes():
    def build():
        d = SubDict(a=[Canary("dict")])
        d.keep(ListProbe([d]))
        d.set_tag(d)
        return d

    with gc_stress.frequent_collections():
        gc_stress.churn(build, rounds=200)


# Resurrecting: a finalizer keeps every thousandth node (and the chain below
# it) alive; each kept node is let go in turn, finalized once.
@pytest.mark.parametrize("cls", ["DictProbe", "ListProbe", "SubDict", "Resurrecting"])
def test_a_deep_chain_of_nested_probes_frees_without_recursion(cls):
    code = (
        "import _vorn_probe as p\n"
        "class SubDict(p.DictProbe): pass\n"
        "kept, finalized = [], [0]\n"
        "class Resurrecting(p.DictProbe):\n"
        "    def __del__(self):\n"
        "        finalized[0] += 1\n"
        "        if finalized[0] % 1000 == 0: kept.append(self)\n"
        f"cls = {'p.' if cls in ('DictProbe', 'ListProbe') else ''}{cls}\n"
        "o = cls()\n"
        "for i in range(100_000):\n"
        "    n = cls()\n"
        "    if isinstance(n, dict): n['next'] = o\n"
        "    else: n.append(o)\n"
        "    n.keep(o)\n"
        "    o = n\n"
        "del o, n\n"
        "while kept: kept.pop()\n"
        "import gc; gc.collect()\n"
        "print(p.live_probe_states(), finalized[0])\n"
    )
    assert run_in_child(code) == ("0 100001" if cls == "Resurrecting" else "0 0")


@pytest.mark.no_refleak
@pytest.mark.parametrize("cls", [DictProbe, SubDict, ListProbe, SubList])
def test_probe_lifecycles_do_not_grow(cls):
    def op():
        o = cls()
        o.set_tag(("t", 1))
        o.keep([o])
        _store(o, o)

    gc_stress.assert_no_growth(op)


# --- classes made at run time ----------------------------------------------------


def test_a_runtime_class_has_its_cells_unset_at_first():
    T = make("_vorn_probe.Rec", 3)
    assert T.__name__ == "Rec" and T.__module__ == "_vorn_probe"
    assert T.__doc__ == "A probe class made at run time."
    t = T()
    assert type(t) is T and t.cell_count() == 3
    assert [t.cell(i) for i in range(3)] == [None] * 3
    t.set_cell(2, "x")
    assert t.cell(2) == "x"
    with pytest.raises(IndexError):
        t.cell(3)
    assert gc.is_tracked(t)
    assert not gc.is_tracked(make("p.Untracked", 1, gc=False)())


@pytest.mark.parametrize(
    "base, cells, total",
    [(None, 0, 0), (None, 4, 4), ("runtime", 2, 5), (DictProbe, 2, 2), (ListProbe, 1, 1)],
)
def test_cells_lie_after_the_base(base, cells, total):
    if base == "runtime":
        base = make("p.Lower", 3)
    T = make("p.T", cells, base=base)
    t = T()
    assert t.cell_count() == total
    for i in range(total):
        t.set_cell(i, i * 10)
    assert [t.cell(i) for i in range(total)] == [i * 10 for i in range(total)]
    if base is not None:
        assert isinstance(t, base)


def test_runtime_classes_over_the_probes_keep_their_behaviour():
    D = make("p.D", 2, base=DictProbe)
    d = D({"a": 1})
    d.set_cell(0, "cell")
    d.keep("state")
    assert d == {"a": 1} and d.cell(0) == "cell" and d.kept == ("state",)
    L = make("p.L", 1, base=ListProbe)
    assert L("xy") == ["x", "y"]


def test_runtime_classes_are_subclassable_in_python():
    T = make("p.T", 2)

    class Sub(T):
        pass

    s = Sub()
    s.set_cell(1, s)
    s.attr = s
    assert s.cell(1) is s and s.cell_count() == 2
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("X", (make("p.Final", 1, subclassable=False),), {})


@pytest.mark.parametrize("gc_on", [True, False])
def test_weak_references_through_a_cell(gc_on):
    W = make("p.W", 3, weaklist_cell=1, gc=gc_on)
    w = W()
    ref = weakref.ref(w)
    assert ref() is w and w.cell_count() == 3
    w.set_cell(0, "a")
    w.set_cell(2, "b")
    del w
    assert ref() is None


@pytest.mark.parametrize("base", [None, "runtime", DictProbe, ListProbe])
def test_cycles_through_runtime_cells_are_collected(base):
    if base == "runtime":
        base = make("p.Lower", 1)
    T = make("p.T", 2, base=base)
    with no_survivors():
        t = T()
        t.set_cell(1, [t, Canary("cell")])
        if isinstance(t, (dict, list)):
            t.keep([t, Canary("state")])
            _store(t, [t, Canary("entry")])
        del t


def test_a_deep_chain_of_untracked_runtime_instances_frees_without_recursion():
    code = (
        "import _vorn_probe as p\n"
        "T = p.make_runtime_probe('p.T', 1, gc=False)\n"
        "o = None\n"
        "for i in range(200_000):\n"
        "    n = T(); n.set_cell(0, o); o = n\n"
        "del o, n\n"
        "print('ok')\n"
    )
    assert run_in_child(code) == "ok"


@pytest.mark.parametrize("gc_on", [True, False])
def test_weak_references_read_dead_while_frees_wait(gc_on):
    # Each link holds the link below, a leaf and a reader, freed in that
    # order: where frees wait, the link below and then the leaf wait, and the
    # reader's finalizer reads the weak reference to the leaf meanwhile.
    code = (
        "import weakref\n"
        "import _vorn_probe as p\n"
        f"T = p.make_runtime_probe('p.T', 4, weaklist_cell=0, gc={gc_on})\n"
        "refs, called, seen_alive = [], [], []\n"
        "class Reader:\n"
        "    def __init__(self, i): self.i = i\n"
        "    def __del__(self):\n"
        "        if refs[self.i]() is not None: seen_alive.append(self.i)\n"
        "o = None\n"
        "for i in range(5_000):\n"
        "    n, leaf = T(), T()\n"
        "    n.set_cell(1, o); n.set_cell(2, leaf); n.set_cell(3, Reader(i))\n"
        "    refs.append(weakref.ref(leaf, lambda r: called.append(r)))\n"
        "    o = n\n"
        "del leaf, n, o\n"
        "print(len(called), seen_alive, any(r() for r in refs))\n"
    )
    assert run_in_child(code) == "5000 [] False"


@pytest.mark.parametrize(
    "desc, error",
    [
        (dict(cells=-1), "non-negative cell count"),
        (dict(cells=2, weaklist_cell=2), "weak-reference cell among them"),
    ],
)
def test_bad_descriptions_are_internal_errors(desc, error):
    with pytest.raises(BaseException, match=error) as e:
        make("p.Bad", **desc)
    assert not isinstance(e.value, Exception)


def test_a_python_class_is_no_base_of_a_runtime_class():
    class Plain:
        pass

    with pytest.raises(BaseException, match="base is object, a built-in class or a native class"):
        make("p.Bad", 1, base=Plain)


@pytest.mark.no_refleak
@pytest.mark.parametrize("base", [None, DictProbe, "runtime"])
def test_runtime_classes_made_many_times_are_freed(base):
    def op():
        b = make("p.Lower", 1) if base == "runtime" else base
        T = make("p.T", 3, base=b, weaklist_cell=2 if base is None else -1)
        t = T()
        t.set_cell(0, t)
        t.set_cell(1, T)

    gc_stress.assert_no_growth(op, batch=50)
    kept = weakref.ref(make("p.T", 1))
    gc_stress.collect()
    assert kept() is None
