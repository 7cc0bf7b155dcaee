"""The direct call roads of a notified write: the field update built from
the bridge's class, and the delivery to `_notify_field_updates`. Each must
give what the generic call gives, with the same Python calls in the same
order."""
import abc
import collections

import pytest

from conftest import run_python
from symbolic_host import Dict, List, probe
from vorn_core import _native

ARGS = ("path", "target", "field", "old", "new")


# --- the field update -----------------------------------------------------------


def recorded_kinds(log):
    """Classes of each kind the field update may come from; every Python
    hook they run appends to `log`."""

    class WithInit:
        def __init__(self, path, target, field, old, new):
            log.append(("init", type(self).__name__))
            self.parts = (path, target, field, old, new)

    class Inherited(WithInit):
        pass

    class Slotted:
        __slots__ = ("parts",)

        def __init__(self, *parts):
            log.append(("init", "Slotted"))
            self.parts = parts

    class Meta(type):
        def __call__(cls, *args):
            log.append(("meta call", cls.__name__))
            return super().__call__(*args)

    class WithMeta(WithInit, metaclass=Meta):
        pass

    class OwnNew(WithInit):
        def __new__(cls, *args):
            log.append(("new", cls.__name__))
            return super().__new__(cls)

    class Other:
        pass

    class NewGivesOther(WithInit):
        def __new__(cls, *args):
            log.append(("new", cls.__name__))
            return Other()

    class CallableInit:
        class Hook:
            def __get__(self, obj, cls):
                log.append(("get", "hook"))
                return lambda *parts: log.append(("init", "hook")) or None

        __init__ = Hook()

    Tuple = collections.namedtuple("Tuple", ARGS)
    return [WithInit, Inherited, Slotted, WithMeta, OwnNew, NewGivesOther, CallableInit, Tuple]


def described(obj):
    if isinstance(obj, tuple):
        return type(obj).__name__, tuple(obj)
    return type(obj).__name__, getattr(obj, "parts", None)


@pytest.mark.parametrize("index", range(8))
def test_update_road_gives_the_class_calls_result(index):
    plain_log, fast_log = [], []
    plain_cls = recorded_kinds(plain_log)[index]
    fast_cls = recorded_kinds(fast_log)[index]
    plain = plain_cls(*ARGS)
    fast = probe.fast_new_instance(fast_cls, *ARGS)
    assert described(fast) == described(plain)
    assert fast_log == plain_log


def failing_kinds():
    class Raises:
        def __init__(self, *parts):
            raise LookupError("no update")

    class ReturnsValue:
        def __init__(self, *parts):
            return 5

    class TooFew:
        def __init__(self, path):
            pass

    class Abstract(abc.ABC):
        @abc.abstractmethod
        def f(self):
            pass

        def __init__(self, *parts):
            pass

    class NoInit:
        pass

    return [Raises, ReturnsValue, TooFew, Abstract, NoInit]


@pytest.mark.parametrize("index", range(5))
def test_update_road_raises_what_the_class_call_raises(index):
    with pytest.raises(Exception) as plain:
        failing_kinds()[index](*ARGS)
    with pytest.raises(Exception) as fast:
        probe.fast_new_instance(failing_kinds()[index], *ARGS)
    assert type(fast.value) is type(plain.value)
    assert str(fast.value) == str(plain.value)


def test_update_road_follows_a_changed_init():
    class Update:
        def __init__(self, *parts):
            self.parts = parts

    assert probe.fast_new_instance(Update, 1, 2).parts == (1, 2)
    Update.__init__ = lambda self, *parts: setattr(self, "parts", parts[::-1])
    assert probe.fast_new_instance(Update, 1, 2).parts == (2, 1)


# --- the notification -------------------------------------------------------------


def dict_node(cls=Dict):
    seen = []
    spec = _native.Dict(_native.Schema([_native.Field("x", _native.Int())]))
    return cls(x=0, value_spec=spec, onchange_callback=seen.append), seen


def list_node(cls=List):
    seen = []
    return cls([], value_spec=_native.List(_native.Int()), onchange_callback=seen.append), seen


def write(node, value=5):
    if isinstance(node, dict):
        node["x"] = value
    else:
        node.append(value)


NODES = [dict_node, list_node]


@pytest.mark.parametrize("make", NODES)
def test_the_class_method_receives_the_update(make):
    node, seen = make()
    write(node)
    ((update,),) = seen
    assert update.target is node and update.new_value == 5


def subclass_of(make):
    return Dict if make is dict_node else List


@pytest.mark.parametrize("make", NODES)
def test_an_instance_attribute_is_the_one_called(make):
    node, seen = make(type("Sub", (subclass_of(make),), {}))
    calls = []
    node.__dict__["_notify_field_updates"] = calls.append
    write(node)
    assert seen == [] and [len(u) for u in calls] == [1]
    del node.__dict__["_notify_field_updates"]
    write(node, 6)
    assert len(seen) == 1


@pytest.mark.parametrize("make", NODES)
@pytest.mark.parametrize("own", [{}, {"other": 1}], ids=["empty dict", "other attribute"])
def test_instance_attributes_of_other_names_leave_the_class_method(make, own):
    node, seen = make(type("Sub", (subclass_of(make),), {}))
    node.__dict__.update(own)
    write(node)
    assert len(seen) == 1 and node.__dict__ == own


def overrides(calls):
    """Class attributes that stand for the method on a subclass."""

    class Hook:
        def __call__(self, updates):
            calls.append(("callable", updates))

    class Descriptor:
        def __get__(self, obj, cls):
            calls.append(("get", obj is not None))
            return lambda updates: calls.append(("descriptor", updates))

    class Data(Descriptor):
        def __set__(self, obj, value):
            raise AttributeError

    return {
        "callable object": {"_notify_field_updates": Hook()},
        "staticmethod": {"_notify_field_updates": staticmethod(lambda updates: calls.append(("static", updates)))},
        "descriptor": {"_notify_field_updates": Descriptor()},
        "data descriptor": {"_notify_field_updates": Data()},
        "getattribute": {
            "__getattribute__": lambda self, name: (
                calls.append(("getattribute", name)) or object.__getattribute__(self, name)),
        },
    }


OVERRIDES = list(overrides([]))


@pytest.mark.parametrize("make", NODES)
@pytest.mark.parametrize("kind", OVERRIDES)
def test_a_class_attribute_override_is_the_one_called(make, kind):
    calls = []
    node, seen = make(type("Sub", (subclass_of(make),), overrides(calls)[kind]))
    calls.clear()
    write(node)
    if kind == "getattribute":
        assert ("getattribute", "_notify_field_updates") in calls and len(seen) == 1
    else:
        assert seen == [] and [len(c[1]) for c in calls if c[0] != "get"] == [1]
        assert [c for c in calls if c[0] == "get"] == ([("get", True)] if "descriptor" in kind else [])


@pytest.mark.parametrize("make", NODES)
def test_a_data_descriptor_comes_before_an_instance_attribute(make):
    calls = []
    node, seen = make(type("Sub", (subclass_of(make),), overrides(calls)["data descriptor"]))
    node.__dict__["_notify_field_updates"] = lambda updates: calls.append(("instance", updates))
    calls.clear()
    write(node)
    assert [c[0] for c in calls] == ["get", "descriptor"]


class Slotted:
    __slots__ = ()

    def _notify_field_updates(self, updates):
        return ("class", updates)


class Plain:
    def _notify_field_updates(self, updates):
        return ("class", updates)


def test_direct_delivery_on_plain_objects():
    assert probe.fast_notify(Slotted(), 1) == ("class", 1)
    obj = Plain()
    assert probe.fast_notify(obj, 2) == ("class", 2)
    obj.other = 0
    assert probe.fast_notify(obj, 3) == ("class", 3)
    obj._notify_field_updates = lambda updates: ("instance", updates)
    assert probe.fast_notify(obj, 4) == ("instance", 4)
    with pytest.raises(AttributeError):
        probe.fast_notify(object(), 5)


# --- the element write's tests ------------------------------------------------------


def test_an_insertion_class_with_an_instance_hook_is_asked_for_primitives():
    proc = run_python("""
        from vorn import symbolic, typing_bridge
        from vorn_core import _native as n
        from vorn.symbolic import List
        typing_bridge.install()
        n._install_container_bridge(**symbolic.HANDLES)
        asked = []

        class Hook(type):
            def __instancecheck__(cls, value):
                asked.append(value)
                return value == 7

        class Marker(metaclass=Hook):
            pass

        n._install_list_bridge(Marker)
        lst = List([], value_spec=n.List(n.Int()))
        lst.append(1)
        try:
            lst.append(7)
        except AttributeError as e:
            print("AttributeError", e.name)
        print(lst, asked)
    """)
    assert proc.stdout.splitlines() == ["AttributeError value", "[1] [1, 7]"], proc.stderr

