"""The shared class machinery, through the probe module's test classes:
subtype-aware construction, generated properties, declared entries (binding,
text signatures, receiver holds) and collection."""
import gc
import inspect
import weakref

import pytest

import _vorn_probe as probe
from gc_stress import Canary, no_survivors, run_in_child

Box = probe.Box

MUTATION = (
    "Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
    "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns."
)


class SubBox(Box):
    def __init__(self, value, *, tag=None):
        self.extra = ["init ran", value]


class PlainSub(Box):
    pass


@pytest.mark.parametrize("cls", [Box, SubBox, PlainSub])
def test_construction_honours_the_class_being_instantiated(cls):
    b = cls(1, tag="t")
    assert type(b) is cls
    assert (b.value, b.tag) == (1, "t")
    made = cls.make(2)
    assert type(made) is cls and made.value == 2


def test_subclass_instances_carry_attributes():
    b = SubBox(5)
    assert b.extra == ["init ran", 5]
    p = PlainSub(1)
    p.anything = 3
    assert p.anything == 3 and vars(p) == {"anything": 3}


def test_base_instances_have_no_dict_and_read_only_members():
    b = Box(1)
    with pytest.raises(AttributeError):
        b.other = 1
    with pytest.raises(AttributeError):
        b.value = 2
    assert Box(1).tag is None and Box(1, tag=None).tag is None


def test_final_class_refuses_subclasses():
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("X", (probe.Sealed,), {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Box(), "Box.__new__() missing 1 required positional argument: 'value'"),
        (lambda: Box(1, 2), "Box.__new__() takes 1 positional argument but 2 were given"),
        (lambda: Box(1, other=2), "Box.__new__() got an unexpected keyword argument 'other'"),
        (lambda: Box(1, value=2), "Box.__new__() got multiple values for argument 'value'"),
        (lambda: SubBox(), "Box.__new__() missing 1 required positional argument: 'value'"),
        (lambda: Box(1).read_with(), "Box.read_with() missing 1 required positional argument: 'fn'"),
    ],
)
def test_binding_errors_use_the_interpreter_wording(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_text_signatures_come_from_the_declarations():
    assert str(inspect.signature(Box)) == "(value, *, tag=None)"
    assert str(inspect.signature(Box.read_with)) == "(self, /, fn)"
    assert str(inspect.signature(Box.make)) == "(value)"
    assert Box.read_with.__doc__ == "Call fn(self) under a shared hold."


def test_receiver_holds_report_conflicts_by_policy():
    b = Box(1)
    assert b.read_with(lambda s: s.read_with(lambda t: "nested readers")) == "nested readers"
    with pytest.raises(RuntimeError) as e:
        b.read_with(lambda s: s.write_with(lambda t: None))
    assert str(e.value) == MUTATION
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.write_with(lambda s: s.read_with(lambda t: None))
    # Holds are released on every path, errors included.
    assert b.write_with(lambda s: "free again") == "free again"


def test_cycles_through_members_and_subclass_dicts_are_collected():
    with no_survivors():
        member_cycle = [Canary("member")]
        member_cycle.append(Box(member_cycle))
        s = PlainSub(None)
        s.me = s
        s.canary = Canary("subclass dict")
        inner = Canary("value of a subclass")
        t = PlainSub([inner])
        t.value.append(t)
        del member_cycle, s, inner, t
        gc.collect()


def test_deep_chain_frees_without_recursion():
    code = (
        "import _vorn_probe as p\n"
        "b = None\n"
        "for i in range(200_000):\n"
        "    b = p.Box(b)\n"
        "del b\n"
        "print('ok')\n"
    )
    assert run_in_child(code) == "ok"


def test_weak_references_only_on_subclasses():
    with pytest.raises(TypeError):
        weakref.ref(Box(1))
    assert weakref.ref(PlainSub(1)) is not None
