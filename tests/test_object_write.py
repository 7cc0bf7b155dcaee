"""Field writes on constructed host objects: the gates and their scopes,
validation and its error paths, the missing value, adoption of a symbolic
value, exactly one update per change, and the writes that are not symbolic."""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, Node
from vorn import object_bridge
from vorn.objects import host_class
from vorn_core import _native as N

F = N.Field
MISSING = object_bridge.MISSING_VALUE
WriteError = object_bridge.WritePermissionError


class Notified:
    def _notify_field_updates(self, updates):
        vars(self).setdefault("updates", []).extend(updates)


def make(fields=None, name="W", **kw):
    fields = fields or [F("x", N.Int()), F("f", N.Float(default=0.0)), F("a", N.Any(default=None)),
                        F(N.StrKey(), N.Int()), F("hidden", N.Int(default=0), enable_init=False, enable_validation=True)]
    kw.setdefault("attr_write", True)
    kw.setdefault("open_schema", any(not isinstance(f.key, N.ConstStrKey) for f in fields)
                  if hasattr(N, "ConstStrKey") else True)
    return host_class(fields, name=name, base=None, **kw)


@pytest.fixture
def flags():
    yield N
    for i in range(5):
        N._flag_scope_del(i)


def obj_of(cls=None, **values):
    cls = cls or make()
    cls = type(cls.__name__, (Notified, cls), {})
    from vorn.objects import install_slots
    install_slots(cls)
    values.setdefault("x", 1)
    return cls(root_path=KeyPath("r"), **values)


def updates(o):
    return vars(o).get("updates", [])


def test_scalar_write_stores_and_notifies_once():
    o = obj_of()
    o.x = 2
    (u,) = updates(o)
    assert (u.path, u.target, u.old_value, u.new_value) == (KeyPath("x", KeyPath("r")), o, 1, 2)
    assert o.field_dict()["x"] == 2


def test_int_widened_to_float():
    o = obj_of()
    o.f = 3
    assert type(o.f) is float and updates(o)[0].new_value == 3.0


def test_identity_write_is_silent():
    child = Node()
    o = obj_of(a=child)
    o.a = o.field_dict()["a"]
    assert updates(o) == []


def test_invalid_value_carries_the_field_path_and_stores_nothing():
    o = obj_of()
    with pytest.raises(TypeError, match=r"path=r.x"):
        o.x = "bad"
    assert o.field_dict()["x"] == 1 and updates(o) == []


def test_symbolic_value_is_adopted_and_the_old_one_detached():
    first, second = Node(), Node()
    o = obj_of(a=first)
    o.a = second
    assert second._topo_parent is o and second._topo_path == KeyPath("a", KeyPath("r"))
    assert first._topo_parent is None and first._topo_path == KeyPath()
    assert len(updates(o)) == 1


@pytest.mark.parametrize("flag, own, expect_refused", [
    ("sealed scope forced True", "unsealed", True),
    ("sealed scope forced False", "sealed", False),
    ("no scope", "sealed", True),
])
def test_sealed_gate_and_scope(flags, flag, own, expect_refused):
    o = obj_of()
    if own == "sealed":
        o.sym_seal(True)
    if flag.startswith("sealed scope"):
        N._flag_scope_set(N._FLAG_SEALED, flag.endswith("True"))
    if expect_refused:
        with pytest.raises(WriteError, match=r"^r: Cannot set attribute 'x': object is sealed.$"):
            o.x = 5
    else:
        o.x = 5
        assert o.x == 5


def test_accessor_gate_names_the_class_twice(flags):
    o = obj_of(make(attr_write=False, name="Locked"))
    with pytest.raises(WriteError) as info:
        o.x = 5
    assert str(info.value) == ("r: Cannot set attribute of <class Locked> while `Locked` has `attr_write=False` "
                               "or under `vn.as_sealed` context.")
    N._flag_scope_set(N._FLAG_ACCESSOR_WRITABLE, True)
    o.x = 5
    assert o.x == 5


def test_missing_value_on_a_wildcard_field_deletes_once():
    o = obj_of(b=2)
    o.b = MISSING
    assert "b" not in o.field_dict()
    (u,) = updates(o)
    assert u.old_value == 2 and u.new_value is MISSING
    o.b = MISSING
    assert len(updates(o)) == 1


def test_missing_value_on_a_constant_field_writes_the_default():
    o = obj_of(f=2.5)
    o.f = MISSING
    assert o.f == 0.0 and updates(o)[0].new_value == 0.0


def test_non_init_field_is_validated_and_stored_plainly():
    o = obj_of()
    o.hidden = 4
    assert vars(o)["hidden"] == 4 and updates(o) == []
    with pytest.raises(TypeError):
        o.hidden = "x"


def test_underscore_names_and_deletes_bypass_the_gates():
    o = obj_of()
    o.sym_seal(True)
    o._scratch = 1
    assert vars(o)["_scratch"] == 1
    with pytest.raises(AttributeError):
        del o.x


# --- a blank object (allocated, never constructed) ---------------------------------


class Attributes:
    """What a class's own `_sym_attributes` gives: it records the no-check
    writes handed to it."""

    def __init__(self):
        self.writes = []

    def _set_item_without_permission_check(self, key, value):
        self.writes.append((key, value))


def blank_of(own_attributes):
    """A blank object of a notified class, holding an `Attributes`; with
    `own_attributes`, the class's own `_sym_attributes` gives it."""
    attrs = {"_sym_attributes": property(lambda self: vars(self)["own"])} if own_attributes else {}
    cls = type("Blank", (Notified, make(name="Blank")), attrs)
    from vorn.objects import install_slots
    install_slots(cls)
    o = cls.__new__(cls)
    vars(o)["own"] = Attributes()
    return o


def store_method(o, value):
    schema = type(o).__schema__
    o.store_symbolic_field(type(o), "x", value, schema.get_field("x"), True, schema)


def assign(o, value):
    o.x = value


def no_check(o, value):
    return N._native_object_set_item_no_check(o, "x", value)


OPEN = {N._FLAG_SEALED: False, N._FLAG_ACCESSOR_WRITABLE: True}
SEALED = {N._FLAG_SEALED: True}
NOT_WRITABLE = {N._FLAG_ACCESSOR_WRITABLE: False}

NO_ATTRIBUTES = (AttributeError, "'Blank' object has no attribute '_sym_attributes'")
SEALED_REFUSAL = (WriteError, "Cannot set attribute 'x': object is sealed.")
ACCESSOR_REFUSAL = (WriteError, "Cannot set attribute of <class Blank> while `Blank` has `attr_write=False` or "
                                "under `vn.as_sealed` context.")

# entry point: (write, scopes forced, whether the node's own sealed flag is set, outcome on a
# class without its own `_sym_attributes`, outcome on a class with one). An outcome is an
# (error, message) pair, None for a write that does nothing, or "handed on" for one that reaches
# the class's `_sym_attributes`.
BLANK_WRITES = {
    "attribute write": (assign, {}, False, NO_ATTRIBUTES, None),
    "attribute write, scopes forced open": (assign, OPEN, False, NO_ATTRIBUTES, None),
    "attribute write, sealed scope": (assign, SEALED, False, SEALED_REFUSAL, SEALED_REFUSAL),
    "attribute write, accessor scope closed": (assign, NOT_WRITABLE, False, ACCESSOR_REFUSAL, ACCESSOR_REFUSAL),
    "attribute write, node sealed": (assign, {}, True, SEALED_REFUSAL, SEALED_REFUSAL),
    "attribute write, node sealed, scopes forced open": (assign, OPEN, True, NO_ATTRIBUTES, None),
    "store_symbolic_field": (store_method, {}, False, NO_ATTRIBUTES, None),
    "store_symbolic_field, scopes forced open": (store_method, OPEN, False, NO_ATTRIBUTES, None),
    "store_symbolic_field, sealed scope": (store_method, SEALED, False, SEALED_REFUSAL, SEALED_REFUSAL),
    "no-check write": (no_check, {}, False, NO_ATTRIBUTES, "handed on"),
    "no-check write, sealed node and scope": (no_check, SEALED, True, NO_ATTRIBUTES, "handed on"),
}


@pytest.mark.parametrize("own_attributes", [False, True], ids=["native view", "own _sym_attributes"])
@pytest.mark.parametrize("label", BLANK_WRITES)
def test_a_write_to_a_blank_object(flags, label, own_attributes):
    write, scopes, node_sealed, plain, own = BLANK_WRITES[label]
    outcome = own if own_attributes else plain
    o = blank_of(own_attributes)
    if node_sealed:
        o._sealed = True  # a flag write needs no construction
    for flag, value in scopes.items():
        N._flag_scope_set(flag, value)
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error) as info:
            write(o, 5)
        assert type(info.value) is error and str(info.value) == message
    else:
        assert write(o, 5) is None
    assert vars(o)["own"].writes == ([("x", 5)] if outcome == "handed on" else [])
    assert o.field_dict() is None and "x" not in vars(o) and updates(o) == []
    # The node-state reads keep their blank guard.
    with pytest.raises(ValueError, match=r"^Blank.__init__ should call `super\(\).__init__`.$"):
        o._topo_parent


def test_store_symbolic_field_method():
    o = obj_of()
    field = type(o).__schema__.get_field("x")
    o.store_symbolic_field(type(o), "x", 7, field, True, type(o).__schema__)
    assert o.x == 7
    with pytest.raises(TypeError, match="enable_topo"):
        o.store_symbolic_field(type(o), "x", 7, field, 1, None)


def test_topo_false_refuses_an_inferential_that_needs_the_tree():
    from symbolic_host import Inferential

    o = obj_of(make(topo=False, name="Flat"))
    with pytest.raises(object_bridge.SymbolicModeError, match="inferential attribute `a`"):
        o.a = Inferential(1)


def test_transform_that_writes_another_field():
    box = []

    def transform(value):
        if box:
            box[0].x = 99
        return value

    o = obj_of(make([F("x", N.Int()), F("y", N.Any(default=0, transform=transform))], name="V"))
    box.append(o)
    o.y = 5
    box.clear()  # the class's construct metadata is no collector member: break the cycle through it
    assert (o.x, o.y) == (99, 5)
    assert [(u.path, u.new_value) for u in updates(o)] == [(KeyPath("x", KeyPath("r")), 99),
                                                           (KeyPath("y", KeyPath("r")), 5)]
