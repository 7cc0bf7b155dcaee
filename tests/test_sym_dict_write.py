"""SymDict writes: the sealed and accessor gates with their messages and the
flag-scope overrides, the core write (key checks, schema refusal, deletion,
formalization, detaching), and the one field update each write reports."""
import pytest

from symbolic_host import Dict, KeyPath, Node, adopt_into
from vorn.symbolic import FieldUpdate, WritePermissionError
from vorn.topology._missing import MISSING_VALUE
from vorn_core import _native as N

SEALED, WRITABLE, PARTIAL, NOTIFY = N._FLAG_SEALED, N._FLAG_ACCESSOR_WRITABLE, N._FLAG_ALLOW_PARTIAL, \
    N._FLAG_CHANGE_NOTIFICATION


@pytest.fixture
def scopes():
    """Sets flag scopes for one test and restores them after it."""
    touched = []

    def force(flag, value):
        touched.append(flag)
        N._flag_scope_set(flag, value)

    yield force
    for flag in touched:
        N._flag_scope_del(flag)


def spec_xy():
    """x: Int (constant), a wildcard of Ints."""
    return N.Dict(N.Schema([N.Field("x", N.Int(default=0)), N.Field(N.StrKey(), N.Int())],
                           allow_nonconst_keys=True))


def spec_x():
    return N.Dict(N.Schema([N.Field("x", N.Int(default=5))]))


def logged(**kwargs):
    log = []
    d = Dict(onchange_callback=log.append, **kwargs)
    return d, log


# --- gates ------------------------------------------------------------------------

SET_SEALED = "Cannot modify field of a sealed Dict."
SET_CLOSED = ("Cannot modify Dict field by attribute or key while accessor_writable is set to False. "
              "Use 'sym_rebind' method instead.")
DEL_SEALED = "Cannot del item from a sealed Dict."
DEL_CLOSED = ("Cannot del Dict field by attribute or key while accessor_writable is set to False. "
              "Use 'sym_rebind' method instead.")


def do_set(d):
    d["a"] = 2


def do_del(d):
    del d["a"]


@pytest.mark.parametrize("op, sealed, writable, message", [
    (do_set, True, True, SET_SEALED + " (path=r)"),
    (do_set, True, False, SET_SEALED + " (path=r)"),
    (do_set, False, False, SET_CLOSED + " (path=r)"),
    (do_del, True, True, DEL_SEALED),
    (do_del, True, False, DEL_SEALED),
    (do_del, False, False, DEL_CLOSED + " (path=r)"),
])
def test_gate_messages(op, sealed, writable, message):
    d, log = logged(a=1, root_path=KeyPath("r"), sealed=sealed, accessor_writable=writable)
    with pytest.raises(WritePermissionError) as info:
        op(d)
    assert str(info.value) == message
    assert dict(d) == {"a": 1} and log == []


@pytest.mark.parametrize("sealed, writable, scope, forced, passes", [
    (True, True, SEALED, False, True),
    (False, True, SEALED, True, False),
    (False, False, WRITABLE, True, True),
    (False, True, WRITABLE, False, False),
    (True, True, SEALED, None, False),
])
@pytest.mark.parametrize("op", [do_set, do_del])
def test_flag_scopes_override_the_node_flags(scopes, op, sealed, writable, scope, forced, passes):
    d, log = logged(a=1, sealed=sealed, accessor_writable=writable)
    scopes(scope, forced)
    if passes:
        op(d)
        assert len(log) == 1
    else:
        with pytest.raises(WritePermissionError):
            op(d)
        assert log == []


def test_inherited_dict_methods_stay_ungated():
    # update, pop, setdefault, clear and |= are the dict's own: no gate, no
    # validation, no notification.
    d, log = logged(a=1, sealed=True)
    d.update(b=2)
    d.setdefault("c", 3)
    assert d.pop("a") == 1
    d |= {"e": "text"}
    assert dict(d) == {"b": 2, "c": 3, "e": "text"}
    d.clear()
    assert dict(d) == {} and log == []


# --- core write ---------------------------------------------------------------------


@pytest.mark.parametrize("key", [1.5, None, (1, 2), b"x"])
def test_key_must_be_str_or_int(key):
    d = Dict(root_path=KeyPath("r"))
    with pytest.raises(KeyError) as info:
        d[key] = 1
    assert info.value.args == (f"Key must be string or int type. Encountered {key!r}. (path=r)",)


@pytest.mark.parametrize("key", [True, 3, "s"])
def test_str_int_and_bool_keys_pass(key):
    d = Dict()
    d[key] = 1
    assert d[key] == 1


def test_absent_key_on_delete_is_tested_before_the_key_type():
    d = Dict(root_path=KeyPath("r"))
    for key in ("nope", 1.5):
        with pytest.raises(KeyError) as info:
            del d[key]
        assert info.value.args == (f"Key does not exist in Dict: {key!r}. (path=r)",)


def test_key_refused_by_the_schema_names_the_class():
    d = Dict(value_spec=spec_x(), root_path=KeyPath("r"))
    with pytest.raises(KeyError) as info:
        d["y"] = 1
    assert info.value.args == (f"Key 'y' is not allowed for {Dict}. (path=r)",)


def test_refused_key_in_an_attributes_container_names_the_parent_class():
    owner = Node(path=KeyPath("o"))
    d = Dict(value_spec=spec_x(), root_path=KeyPath("o"))
    d._topo_parent = owner
    with pytest.raises(KeyError, match=f"is not allowed for {Node}"):
        d["y"] = 1


def test_one_update_per_write_with_its_five_fields():
    d, log = logged(value_spec=spec_x(), root_path=KeyPath("r"))
    d["x"] = 7
    (updates,) = log
    (u,) = updates
    assert isinstance(u, FieldUpdate)
    assert u.path == KeyPath.parse("r.x") and u.target is d
    assert u.field is d._value_spec.schema.get_field("x")
    assert (u.old_value, u.new_value) == (5, 7)


def test_update_target_is_the_parent_sharing_the_path():
    owner = Node(path=KeyPath("o"))
    d, log = logged(root_path=KeyPath("o"))
    d._topo_parent = owner
    d["a"] = 1
    assert log[0][0].target is owner
    owner._topo_path = KeyPath("elsewhere")
    d["a"] = 2
    assert log[1][0].target is d


def test_identity_write_reports_nothing_even_for_a_refused_key():
    d, log = logged(value_spec=spec_x())
    dict.__setitem__(d, "stray", [1])
    d["stray"] = d._sym_getattr("stray")
    d["x"] = d._sym_getattr("x")
    assert log == []


def test_missing_value_at_an_absent_key_is_a_no_op():
    d, log = logged()
    d["a"] = MISSING_VALUE
    d["b"] = N.MissingValue()
    assert dict(d) == {} and log == []


def test_missing_value_deletes_a_schemaless_entry():
    d, log = logged(a=1)
    d["a"] = N.MissingValue()
    assert "a" not in d
    (u,) = log[0]
    assert (u.old_value, u.new_value, u.field) == (1, MISSING_VALUE, None)


def test_missing_value_at_a_constant_key_stores_the_default():
    d, log = logged(value_spec=spec_xy(), x=3, y=4)
    d["x"] = MISSING_VALUE
    assert d["x"] == 0 and log[0][0].new_value == 0
    d["y"] = MISSING_VALUE
    assert "y" not in d and log[1][0].new_value is MISSING_VALUE


def test_del_of_an_entry_holding_the_missing_value_itself_is_a_no_op():
    d, log = logged()
    dict.__setitem__(d, "m", MISSING_VALUE)
    del d["m"]
    assert "m" in d and log == []


def test_value_is_validated_through_the_field():
    d, log = logged(value_spec=spec_x(), root_path=KeyPath("r"))
    with pytest.raises(TypeError, match=r"path=r\.x"):
        d["x"] = "text"
    assert d["x"] == 5 and log == []


def test_float_field_widens_an_int():
    d = Dict(value_spec=N.Dict(N.Schema([N.Field("f", N.Float(default=0.0))])))
    d["f"] = 2
    assert type(d["f"]) is float and d["f"] == 2.0


def test_replaced_child_is_detached_and_the_new_one_adopted():
    d, log = logged()
    old, new = Node(), Node()
    d["c"] = old
    d["c"] = new
    assert old._topo_parent is None and old._topo_path == KeyPath()
    assert old.calls[-2:] == [("parent", None), ("path", KeyPath())]
    assert new._topo_parent is d and new._topo_path == KeyPath("c")
    del d["c"]
    assert new._topo_parent is None and log[-1][0].new_value is MISSING_VALUE


def test_set_without_permission_check_writes_and_returns_the_update():
    d, log = logged(a=1, sealed=True)
    u = d._set_item_without_permission_check("a", 2)
    assert isinstance(u, FieldUpdate) and d["a"] == 2 and log == []
    assert d._set_item_without_permission_check("a", d._sym_getattr("a")) is None
    with pytest.raises(TypeError):
        Dict._set_item_without_permission_check({}, "a", 1)


# --- notification -----------------------------------------------------------------


class Watched(Dict):
    _sym_validate_overridden = True


@pytest.mark.parametrize("cls, state, delivered", [
    (Dict, None, True), (Dict, True, True), (Dict, False, False), (Watched, False, True),
])
def test_notification_scope_and_validate_override(scopes, cls, state, delivered):
    log = []
    d = cls(onchange_callback=log.append)
    scopes(NOTIFY, state)
    d["a"] = 1
    assert dict(d) == {"a": 1}
    assert bool(log) is delivered


def test_notification_error_comes_after_the_store():
    def boom(updates):
        raise LookupError("callback")

    d = Dict(onchange_callback=boom)
    with pytest.raises(LookupError):
        d["a"] = 1
    assert d["a"] == 1


def test_bare_symdict_without_notify_method_fails_after_the_write():
    d = N.SymDict()
    with pytest.raises(AttributeError):
        d["a"] = 1
    assert dict(d) == {"a": 1}
