"""SymDict's data model, its properties under a holder, `custom_apply`,
`_clone_if_primitive`, the container bridge and the module registration.
The properties every node kind shares are in test_node_kinds.py."""
import pickle

import pytest

import symbolic_host as h
from schema_support import raises_internal
from symbolic_host import Dict, KeyPath, ProbeDict, probe
from vorn import symbolic
from vorn_core import _native

BLANK_STATE = {
    "_topo_parent": None, "_topo_path": None, "_sym_origin": None, "_value_spec": None,
    "_onchange_callback": None, "_sealed": False, "_allow_partial": False,
    "_accessor_writable": True, "_wrap": True, "enable_topo": True,
    "_as_object_attributes_container": False,
}


def state(d):
    return {name: getattr(d, name) for name in BLANK_STATE}


# --- data model ---------------------------------------------------------------


@pytest.mark.parametrize("cls", [_native.SymDict, Dict])
def test_new_ignores_arguments_and_gives_a_blank_instance(cls):
    d = _native.SymDict.__new__(cls, {"a": 1}, 2, x=3)
    assert type(d) is cls and isinstance(d, dict) and d == {}
    assert state(d) == BLANK_STATE


def test_class_surface():
    assert _native.SymDict.__module__ == "vorn_core._native"
    assert _native.SymDict.__text_signature__ == "(*_args, **_kwargs)"
    assert _native.SymDict.__mro__[1:] == (dict, object)


def test_registration_order():
    names = list(vars(_native))
    assert names.index("SymDict") + 1 == names.index("_install_container_bridge")
    assert names.index("Functor") < names.index("SymDict") < names.index("_flag_scope_get")


# --- properties -----------------------------------------------------------------


@pytest.mark.parametrize("exclusive, read_error, write_error", [
    (True, "Already mutably borrowed", "Already borrowed"),
    (False, None, "Already borrowed"),
])
def test_property_conflicts_with_a_holder(exclusive, read_error, write_error):
    d = ProbeDict()

    def read():
        return d._sealed

    def write():
        d._wrap = False

    if read_error:
        with pytest.raises(RuntimeError, match=read_error):
            probe.symdict_held(d, exclusive, read)
    else:
        assert probe.symdict_held(d, exclusive, read) is False
    with pytest.raises(RuntimeError, match=write_error):
        probe.symdict_held(d, exclusive, write)


def test_operations_meet_a_holder_with_the_internal_error():
    d = ProbeDict()
    msg = raises_internal(probe.symdict_held, d, True, lambda: d._topo_parent_for_children())
    assert msg.startswith("Already mutably borrowed")
    msg = raises_internal(probe.symdict_held, d, False, lambda: d.sym_seal(True))
    assert msg.startswith("Already borrowed")


# --- custom_apply -----------------------------------------------------------------


class CompatSpec:
    """A spec that says whether it is compatible with the bound one."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def is_compatible(self, other):
        self.calls.append(other)
        return self.answer

    def __repr__(self):
        return f"CompatSpec({self.answer!r})"


@pytest.mark.parametrize("allow_partial", [True, False])
def test_custom_apply_binds_a_native_dict_spec_on_first_apply_with_the_apply_s_flag(allow_partial):
    d = Dict(allow_partial=not allow_partial)
    spec = _native.Dict()
    assert d.custom_apply(None, spec, allow_partial=allow_partial) == (True, d)
    assert d._value_spec is spec and d._allow_partial is allow_partial


@pytest.mark.parametrize("given", [None, CompatSpec(True), _native.Int()])
def test_custom_apply_binds_nothing_else(given):
    d = Dict()
    assert d.custom_apply(None, given, False, child_transform=len) == (True, d)
    assert d._value_spec is None


@pytest.mark.parametrize("given_partial, proceed", [(False, False), (True, True)])
def test_custom_apply_on_a_bound_dict(given_partial, proceed):
    d = Dict()
    bound = CompatSpec(True)
    d._value_spec = bound
    given = CompatSpec(True)
    assert d.custom_apply(None, given, given_partial) == (proceed, d)
    assert given.calls == [bound]
    assert d._value_spec is bound and d._allow_partial is given_partial


def test_custom_apply_refuses_an_incompatible_spec():
    d = Dict()
    d._value_spec = CompatSpec(True)
    with pytest.raises(ValueError) as e:
        d.custom_apply(KeyPath(["a", "b"]), CompatSpec(False), True)
    assert str(e.value) == (
        "Dict (spec=CompatSpec(True)) cannot be assigned to an incompatible field (spec=CompatSpec(False)). "
        "(path=a.b)"
    )
    assert d._allow_partial is False
    assert d.custom_apply(None, None, True) == (True, d)


@pytest.mark.parametrize("answer", [1, None, "yes"])
def test_custom_apply_needs_a_bool_from_is_compatible(answer):
    d = Dict()
    d._value_spec = CompatSpec(True)
    with pytest.raises(TypeError):
        d.custom_apply(None, CompatSpec(answer), False)


def test_custom_apply_needs_a_bool_allow_partial():
    with pytest.raises(TypeError, match="allow_partial"):
        Dict().custom_apply(None, None, 1)


# --- _clone_if_primitive -------------------------------------------------------------


def test_clone_if_primitive_copies_values_and_state():
    d = Dict()
    for k, v in {"i": 1, "n": None, "s": "x", "b": True, "y": b""}.items():
        dict.__setitem__(d, k, v)
    parent, spec, callback = Dict(), h.SpecStandIn(), print
    d._topo_parent, d._topo_path, d._value_spec, d._onchange_callback = parent, KeyPath("p"), spec, callback
    d._sealed, d._allow_partial, d._accessor_writable, d._wrap = True, True, False, False
    d._as_object_attributes_container = True
    c = d._clone_if_primitive()
    assert type(c) is Dict and c == d and list(c) == list(d)
    assert c._topo_parent is None and c._topo_path == KeyPath() and c._sym_origin is None
    assert (c._sealed, c._allow_partial, c._accessor_writable, c._wrap) == (True, True, False, False)
    assert c._value_spec is spec and c._onchange_callback is callback
    assert c._as_object_attributes_container is False and c.enable_topo is True


class IntEnumLike(int):
    pass


@pytest.mark.parametrize("value", [[1], {}, IntEnumLike(1), h.Plain(), 1.5j])
def test_clone_if_primitive_declines_other_values(value):
    d = Dict()
    dict.__setitem__(d, "a", 1)
    dict.__setitem__(d, "b", value)
    assert d._clone_if_primitive() is None


def test_clone_if_primitive_declines_a_schemaful_dict():
    d = Dict()
    d._value_spec = h.SpecStandIn(h.SchemaStandIn({}))
    assert d._clone_if_primitive() is None
    d._value_spec = h.SpecStandIn(None)
    assert d._clone_if_primitive() == {}


def test_clone_if_primitive_of_an_empty_dict():
    c = Dict()._clone_if_primitive()
    assert c == {} and type(c) is Dict


def test_clone_if_primitive_records_the_origin_under_origin_tracking():
    d = Dict()
    _native._flag_scope_set(_native._FLAG_ORIGIN_TRACKING, True)
    try:
        c = d._clone_if_primitive()
    finally:
        _native._flag_scope_del(_native._FLAG_ORIGIN_TRACKING)
    assert isinstance(c._sym_origin, symbolic.Origin)
    assert (c._sym_origin.source, c._sym_origin.tag) == (None, "__init__")
    assert d._clone_if_primitive()._sym_origin is None


def test_clone_if_primitive_refuses_a_new_that_gives_no_symdict():
    class Odd(Dict):
        def __new__(cls, *args):
            return {}

    d = _native.SymDict.__new__(Odd)
    with pytest.raises(TypeError, match="'dict' object is not an instance of 'SymDict'"):
        d._clone_if_primitive()


# --- pickle -------------------------------------------------------------------------------
# The dict's pickle form is the list's (test_sym_list_wrap.py holds the trees):
# a new root of its class, its instance state, its entries as `items()` gives them.


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_pickled_dict_is_a_root_with_its_entries(protocol):
    d = Dict({"i": 1, "s": "x", "n": None, "l": [1, {"a": 2}]}, root_path=KeyPath("p"), sealed=True)
    r = pickle.loads(pickle.dumps(d, protocol))
    assert type(r) is Dict and r == d and list(r) == list(d)
    assert state(r) == dict(BLANK_STATE, _topo_path=KeyPath())
    r["more"] = 2
    assert r["more"] == 2


def test_new_root_gives_a_root_and_records_the_origin_under_origin_tracking():
    assert state(Dict._sym_new_root(Dict)) == dict(BLANK_STATE, _topo_path=KeyPath())
    with h.forced(_native._FLAG_ORIGIN_TRACKING, True):
        root = Dict._sym_new_root(Dict)
    assert (root._sym_origin.source, root._sym_origin.tag) == (None, "__init__")


def test_the_form_takes_the_entries_from_items_by_name():
    class Renamed(Dict):
        def items(self):
            return iter([("renamed", 1)])

    d = Renamed(a=1)
    d.tag = "kept"
    rebuild, args, st, items, entries = d.__reduce__()
    assert rebuild is _native.SymDict._sym_new_root and args == (Renamed,) and items is None
    assert st == {"tag": "kept"} and list(entries) == [("renamed", 1)]


# --- the container bridge ---------------------------------------------------------------


def test_bridge_installer_signature_and_arguments():
    params = "keypath_cls, empty_key_path, missing_value, field_update_cls, write_permission_error, " \
             "shared_hold_error, shared_hold_message, wrap_value, symbolic_transform_fn, origin_cls, " \
             "message_on_path, nonconst_key_cls"
    assert _native._install_container_bridge.__text_signature__ == f"($module, /, *, {params})"
    with pytest.raises(TypeError):
        _native._install_container_bridge(**dict(symbolic.HANDLES, extra=1))
    missing = dict(symbolic.HANDLES)
    del missing["origin_cls"]
    with pytest.raises(TypeError):
        _native._install_container_bridge(**missing)


def test_bridge_is_set_once_and_needed(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn import install, symbolic
        install.install_all()
        d = p.SymDict.__new__(p.SymDict)
        p._flag_scope_set(3, True)
        for call in (p.default_origin, d._clone_if_primitive, lambda: d.sym_setorigin(1, "t"),
                     lambda: d.topo_setpath(1)):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
        first = dict(symbolic.HANDLES, origin_cls=lambda *a: ("first",) + a)
        assert p._install_container_bridge(**first) is None
        second = dict(symbolic.HANDLES, origin_cls=lambda *a: ("second",) + a)
        assert p._install_container_bridge(**second) is None
        print(p.default_origin())
        """
    )
    assert out.splitlines() == ["NativeInternalError container bridge not installed"] * 4 + [
        "('first', None, '__init__')"
    ]


@pytest.mark.parametrize("state, delivered", [(None, True), (True, True), (False, False)])
def test_notify_single_update_follows_the_change_notification_scope(state, delivered):
    got = []
    node = ProbeDict()
    node._onchange_callback = got.append
    update = symbolic.FieldUpdate(KeyPath("a"), h.Plain(), None, 1, 2)
    if state is not None:
        probe._flag_scope_set(4, state)
    try:
        probe.notify_single_update(node, update)
    finally:
        probe._flag_scope_del(4)
    assert got == ([[update]] if delivered else [])


@pytest.mark.parametrize("overridden, delivered", [(True, True), (0, False), ("missing", False)])
def test_notify_forced_off_asks_the_target(overridden, delivered):
    got = []
    node = ProbeDict()
    node._onchange_callback = got.append
    target = h.Plain()
    if overridden != "missing":
        target._sym_validate_overridden = overridden
    probe._flag_scope_set(4, False)
    try:
        probe.notify_single_update(node, symbolic.FieldUpdate(None, target, None, 1, 2))
        with pytest.raises(AttributeError):
            probe.notify_single_update(node, h.Plain())
    finally:
        probe._flag_scope_del(4)
    assert len(got) == int(delivered)


@pytest.mark.parametrize("state", [None, False, True])
def test_default_origin_only_under_forced_tracking(state):
    if state is not None:
        probe._flag_scope_set(3, state)
    try:
        origin = probe.default_origin()
    finally:
        probe._flag_scope_del(3)
    assert (origin is not None) is (state is True)


def test_a_path_message_that_is_no_str(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn import install, symbolic
        install.install_all()
        p._install_container_bridge(**dict(symbolic.HANDLES, message_on_path=lambda m, path: 5))

        class Spec:
            def __init__(self, ok):
                self.ok = ok

            def is_compatible(self, other):
                return self.ok

        d = p.SymDict()
        d._value_spec = Spec(True)
        try:
            d.custom_apply(None, Spec(False), False)
        except TypeError as e:
            print(e)
        """
    )
    assert out.splitlines() == ["'int' object is not an instance of 'str'"]
