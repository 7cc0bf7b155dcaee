"""Record heap types made at run time: layout, type attributes, field cells,
descriptors, weak references, collection and subtypes."""
import gc
import itertools
import sys
import weakref

import pytest

import vorn_core._native as native
from gc_stress import Canary, no_survivors, run_threads
from vorn import install
from vorn.inferred import Lazy, LazyNoTree, LazyTree

install.install_all()

RESERVED = native._kernel_topology_reserved()
SHAPES = [(r, n) for r in range(10) for n in range(6)]


def make(reserved=RESERVED, fields=("a", "b"), name="R", topo=True):
    return native._kernel_make_record(name, list(fields), reserved, topo)


def test_layout_constants():
    assert native._kernel_record_layout() == (16, 8)
    assert RESERVED == 9


@pytest.mark.parametrize("reserved,nfields", SHAPES)
def test_type_attributes_by_shape(reserved, nfields):
    fields = [f"f{i}" for i in range(nfields)]
    T = make(reserved, fields)
    assert T.__basicsize__ == 16 + 8 * (reserved + nfields)
    assert T.__itemsize__ == 0
    assert T.__slot_reserved__ == reserved
    assert T.__slot_field_offsets__ == {f: 16 + 8 * (reserved + i) for i, f in enumerate(fields)}
    assert (T.__module__, T.__name__) == ("vorn_core._native", "R")
    assert hasattr(T, "__weakref__") == (reserved >= 9)
    assert native._kernel_probe_type_layout(T) == (T.__basicsize__, 0, "vorn_core._native.R")


@pytest.mark.parametrize("reserved,nfields", SHAPES)
def test_cells_by_shape(reserved, nfields):
    fields = [f"f{i}" for i in range(nfields)]
    T = make(reserved, fields)
    inst = T()
    for f in fields:
        if reserved == 0:
            assert getattr(inst, f) is None
        else:
            with pytest.raises(ValueError, match=r"^R\.__init__ should call `super\(\)\.__init__`\.$"):
                getattr(inst, f)
    values = [object() for _ in fields]
    for f, v in zip(fields, values):
        setattr(inst, f, v)
    assert [getattr(inst, f) for f in fields] == values
    assert native._kernel_probe_traverse_visits(inst) == 1 + nfields
    for role in range(min(reserved, 8)):
        native._slot_node_set(inst, role, role * 10)
    assert [native._slot_node_get(inst, r) for r in range(min(reserved, 8))] == [r * 10 for r in range(min(reserved, 8))]
    assert [getattr(inst, f) for f in fields] == values
    if reserved >= 9:
        ref = weakref.ref(inst)
        assert inst.__weakref__ is ref
        del inst
        assert ref() is None


def test_dotted_name_is_kept():
    T = native._kernel_make_record("pkg.mod.Rec", [], 0)
    assert (T.__module__, T.__name__) == ("pkg.mod", "Rec")


def test_construction_takes_no_arguments():
    T = make()
    with pytest.raises(TypeError):
        T(1)


def test_weakref_attribute_is_none_without_references():
    inst = make()()
    assert inst.__weakref__ is None


@pytest.mark.parametrize("fields,message", [
    (["__weakref__"], r'^field name "__weakref__" collides with a reserved instance-layout descriptor$'),
    (["a", "__dict__"], r'^field name "__dict__" collides with a reserved instance-layout descriptor$'),
    (["x", "x"], r'^slot record field "x" collides with an inherited or earlier field; '),
    (["a\0b"], r"^name and field names must not contain interior nul bytes$"),
])
def test_bad_field_names(fields, message):
    with pytest.raises(ValueError, match=message):
        make(fields=fields)


def test_interior_nul_in_name():
    with pytest.raises(ValueError, match="interior nul"):
        native._kernel_make_record("R\0", [], 0)


@pytest.mark.parametrize("args,exc,match", [
    ((1, [], 0), TypeError, "argument 'name'"),
    (("R", "ab", 0), TypeError, "argument 'field_names'"),
    (("R", [1], 0), TypeError, "argument 'field_names'"),
    (("R", 5, 0), TypeError, "argument 'field_names'"),
    (("R", [], -1), OverflowError, "argument 'reserved_count'"),
    (("R", [], "9"), TypeError, "argument 'reserved_count'"),
    (("R", [], 2**62), OverflowError, "record layout too large"),
    (("R", [], 0, 1), TypeError, "argument 'enable_topo'"),
])
def test_builder_argument_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        native._kernel_make_record(*args)


def test_field_names_may_be_any_sequence_of_str():
    class S(str):
        pass
    T = native._kernel_make_record("R", ("a", S("b")), 0)
    assert list(T.__slot_field_offsets__) == ["a", "b"]
    assert type(list(T.__slot_field_offsets__)[1]) is str


def test_subtype_layout():
    base = make()
    sub = native._kernel_make_record_subtype(base, "Sub", ["c"], 0)
    assert sub.__base__ is base
    assert sub.__slot_reserved__ == 9
    assert sub.__slot_field_offsets__ == {"a": 88, "b": 96, "c": 104}
    assert sub.__basicsize__ == 112
    inst = sub()
    inst.a, inst.c = 1, 3
    assert (inst.a, inst.c) == (1, 3)
    assert native._kernel_probe_traverse_visits(inst) == 3
    ref = weakref.ref(inst)
    del inst
    assert ref() is None


def test_subtype_adding_reserved_cells():
    base = make(reserved=2, fields=["a"])
    sub = native._kernel_make_record_subtype(base, "Sub", ["b"], 3)
    assert sub.__slot_reserved__ == 5
    assert sub.__slot_field_offsets__ == {"a": 32, "b": 64}
    assert sub.__basicsize__ == 72


def test_subtype_refuses_repeated_inherited_field():
    with pytest.raises(ValueError, match='^slot record field "a" collides with an inherited'):
        native._kernel_make_record_subtype(make(), "Sub", ["a"], 0)


@pytest.mark.parametrize("base", [dict, int, object, type("Plain", (), {})])
def test_subtype_refuses_a_base_that_is_no_record(base):
    with pytest.raises(TypeError, match="is not a record type made by"):
        native._kernel_make_record_subtype(base, "Sub", ["a"], 0)


def test_subtype_refuses_a_python_subclass_of_a_record():
    py_sub = type("PySub", (make(),), {"__slots__": ("p",)})
    with pytest.raises(TypeError, match="is not a record type made by"):
        native._kernel_make_record_subtype(py_sub, "Sub", ["c"], 0)


def test_forged_offsets_on_the_base_change_nothing():
    base = make()
    base.__slot_field_offsets__ = {"a": 10**6}
    base.__slot_reserved__ = "many"
    sub = native._kernel_make_record_subtype(base, "Sub", ["c"], 0)
    assert sub.__slot_field_offsets__ == {"a": 88, "b": 96, "c": 104}
    assert sub.__slot_reserved__ == 9


def test_non_symbolic_fields_delete():
    T = make(fields=["a", "b", "c"])
    native._kernel_set_record_field_kinds(T, ["a", "zz"])
    inst = T()
    with pytest.raises(AttributeError, match="^'R' object has no attribute 'a'$"):
        inst.a
    inst.a = 1
    del inst.a
    with pytest.raises(AttributeError, match="^'R' object has no attribute 'a'$"):
        del inst.a
    inst.b = 2
    with pytest.raises(AttributeError, match="^property 'b' of 'R' object has no deleter$"):
        del inst.b
    assert inst.b == 2


def test_field_kinds_argument_errors():
    T = make()
    with pytest.raises(TypeError, match="argument 'non_symbolic_names'"):
        native._kernel_set_record_field_kinds(T, "a")
    with pytest.raises(TypeError, match="argument 'record_type'"):
        native._kernel_set_record_field_kinds(T(), ["a"])
    assert native._kernel_set_record_field_kinds(int, ["a"]) is None


def test_inferential_values_are_resolved():
    T = make()
    inst = T()
    inst.a = Lazy(1)
    assert inst.a == ("inferred", 1)
    assert native._kernel_is_inferential(Lazy(1))


def test_inferential_value_against_sym_attributes():
    T = make()
    Sub = type("Sub", (T,), {"_sym_attributes": {"a": Lazy(2)}})
    inst = Sub()
    inst.a = Lazy(1)
    assert inst.a == ("inferred", 2)
    Bad = type("Bad", (T,), {"_sym_attributes": [1]})
    bad = Bad()
    bad.a = Lazy(1)
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        bad.a


def test_inferential_values_of_a_topology_off_record():
    from vorn.object_bridge import SymbolicModeError
    T = make(topo=False)
    inst = T()
    inst.a = LazyNoTree(1)
    assert inst.a == ("inferred", 1)
    for value in (LazyTree(1), Lazy(1)):
        inst.a = value
        with pytest.raises(SymbolicModeError, match="^inferential attribute `a` resolves through the symbolic "
                                                    "tree, but R was declared with `topo=False`"):
            inst.a


def test_baking_topology_reaches_own_fields_only():
    from vorn.object_bridge import SymbolicModeError
    base = make()
    sub = native._kernel_make_record_subtype(base, "Sub", ["c"], 0)
    native._kernel_set_record_enable_topo(sub, False)
    inst = sub()
    inst.a = inst.c = LazyTree(1)
    assert inst.a == ("inferred", 1)
    with pytest.raises(SymbolicModeError):
        inst.c
    native._kernel_set_record_enable_topo(sub, True)
    assert inst.c == ("inferred", 1)


def test_view_wins_over_the_cell():
    T = make()
    inst = T()
    inst.a = "cell"
    native._slot_node_set(inst, 6, {"a": "view"})
    assert inst.a == "view"
    native._slot_node_set(inst, 6, ["not", "a", "dict"])
    assert inst.a == "cell"


def test_view_lookup_errors_are_swallowed():
    class BadKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            raise LookupError("no")
    T = make()
    inst = T()
    inst.a = "cell"
    native._slot_node_set(inst, 6, {BadKey("a"): "view"})
    assert inst.a == "cell"


def test_no_view_below_nine_reserved_cells():
    T = make(reserved=8)
    inst = T()
    inst.a = "cell"
    native._slot_node_set(inst, 6, {"a": "view"})
    assert inst.a == "cell"


def test_traverse_probes():
    inst = make()()
    assert native._kernel_probe_traverse_visits(inst) == 1
    assert native._kernel_probe_short_circuit(inst) == 1
    inst.a, inst.b = 1, 2
    assert native._kernel_probe_traverse_visits(inst) == 3
    ref = weakref.ref(inst)
    assert native._kernel_probe_traverse_visits(inst) == 3
    del ref


def test_traverse_probe_without_traverse():
    with pytest.raises(BaseException, match="Record types set tp_traverse") as info:
        native._kernel_probe_traverse_visits(5)
    assert type(info.value).__name__ == "NativeInternalError"


def test_python_subclass_slots_are_visited_once():
    T = make()
    Sub = type("Sub", (T,), {"__slots__": ("p", "q")})
    inst = Sub()
    inst.a = 1
    inst.p = 2
    assert native._kernel_probe_traverse_visits(inst) == 3


@pytest.mark.parametrize("reserved", [0, 2, 9])
def test_cycles_through_cells_are_collected(reserved):
    T = make(reserved, fields=["a", "b"])
    Sub = type("Sub", (T,), {"__slots__": ("p",)})
    with no_survivors():
        for cls in (T, Sub):
            x, y = cls(), cls()
            x.a, x.b = y, Canary("x")
            y.a, y.b = x, Canary("y")
            if cls is Sub:
                x.p = x
            if reserved:
                native._slot_node_set(x, 0, y)
                native._slot_node_set(y, 0, x)
            del x, y


def test_records_die_with_their_type():
    with no_survivors():
        T = make()
        inst = T()
        inst.a = Canary("field")
        inst.b = inst
        T.canary = Canary("type")
        del T, inst


_fresh = itertools.count()


def fresh_name():
    """A field name no other object holds: its reference count shows who keeps it."""
    return sys.intern("".join(["released_", str(next(_fresh))]))


def collected_refcount(name):
    """The reference count of `name` once the garbage is collected and the
    interpreter's attribute cache (which holds the names it looked up) is
    emptied."""
    gc.collect()
    sys._clear_internal_caches()
    return sys.getrefcount(name)


@pytest.mark.parametrize("subtype", [False, True], ids=["root", "subtype"])
def test_a_dead_record_type_lets_go_of_its_field_names(subtype):
    """The type registry forgets a record type when the type dies, not when
    the next record type is made: nothing is left holding its field names."""
    name = fresh_name()
    before = sys.getrefcount(name)
    T = native._kernel_make_record_subtype(make(), "Sub", [name], 0) if subtype else make(fields=[name])
    inst = T()
    setattr(inst, name, inst)
    assert sys.getrefcount(name) > before
    del T, inst
    assert collected_refcount(name) == before


def test_record_types_made_and_dropped_in_turn_keep_their_own_layout():
    """A new type may take the address of one that just died (whose entry
    went with it): it is still known as a record, with its own layout."""
    for i in range(100):
        reserved = i % 3
        T = make(reserved=reserved, fields=[f"f{i}"])
        sub = native._kernel_make_record_subtype(T, "Sub", ["g"], 0)
        assert sub.__slot_field_offsets__ == {f"f{i}": 16 + 8 * reserved, "g": 24 + 8 * reserved}
        inst = sub()
        setattr(inst, f"f{i}", i)
        inst.g = -i
        assert (getattr(inst, f"f{i}"), inst.g) == (i, -i)
        dead = weakref.ref(T)
        del T, sub, inst
        gc.collect(0)  # the young types die here, their entries with them
        assert dead() is None


def test_record_types_dying_on_several_threads():
    """Types made, used and dropped on four threads at once: each dies while
    the others make and read theirs, and each is forgotten on its own."""
    names = [fresh_name() for _ in range(4)]
    before = [sys.getrefcount(n) for n in names]
    errors = []

    def work(name=iter(names)):
        mine = next(name)
        try:
            for i in range(60):
                T = make(fields=[mine, "other"])
                sub = native._kernel_make_record_subtype(T, "Sub", ["g"], 0)
                inst = sub()
                setattr(inst, mine, i)
                inst.g = inst
                assert getattr(inst, mine) == i and inst.g is inst
                del T, sub, inst
                if i % 7 == 0:
                    gc.collect(0)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    run_threads(work, count=4)
    assert not errors, errors
    assert [collected_refcount(n) for n in names] == before


def test_deep_chain_frees():
    T = make(fields=["next"])
    head = None
    for _ in range(200_000):
        node = T()
        node.next = head
        head = node
    del head, node
    gc.collect()


@pytest.mark.parametrize("name,shown", [
    ('a"b', r'"a\"b"'),
    ("c\\d", r'"c\\d"'),
    ("\t\r\n", r'"\t\r\n"'),
    ("\x01\x7f\x9f", r'"\u{1}\u{7f}\u{9f}"'),
    ("é€😀", '"é€😀"'),
])
def test_names_in_messages_are_quoted_with_escapes(name, shown):
    with pytest.raises(ValueError) as info:
        native._kernel_make_record("R", [name, name], 0)
    assert str(info.value).startswith(f"slot record field {shown} collides")
