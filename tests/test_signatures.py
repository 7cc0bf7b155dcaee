"""The call surface of the symbolic containers, the record kernel and the
symbolic object: for every module function, method and constructor, which
parameters are positional or keyword-only, which are required and what the
defaults are, pinned twice: by the signature each shows, and by how a call
binds (too many positionals, missing arguments, unknown keywords, and the
accepted forms reaching the body)."""
import functools
import inspect
import re
from typing import Any, Callable, NamedTuple

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from conftest import run_python
from vorn.objects import host_class
from vorn_core import _native as N


class Row(NamedTuple):
    name: str
    make: Callable[[], Any]  # a fresh callable per call
    sig: str  # the expected parameters, receiver left out
    shown: Any = None  # what shows the text signature, when not `make()`
    text: bool = True  # whether a text signature is shown (type slots show none)
    runs: bool = True  # whether accepted calls may run the body (set-once installers may not)


def fn(name, sig, runs=True):
    return Row(name, lambda: getattr(N, name), sig, runs=runs)


def method(cls_name, name, sig, new=None):
    cls = getattr(N, cls_name)
    new = new or cls
    return Row(f"{cls_name}.{name}", lambda: getattr(new(), name), sig)


def blank(cls):
    return cls.__new__(cls)


def slot_init(cls, sig):
    return Row(f"{cls.__name__}.__init__", lambda: blank(cls).__init__, sig, text=False)


def new(cls):
    return Row(f"{cls.__name__}.__new__", lambda: functools.partial(cls.__new__, cls), "(*_args, **_kwargs)",
               shown=cls)


ORIGIN = "(source, tag, stacktrace=None, stacklimit=None, stacktop=-1)"
CONTAINER_HANDLES = ("keypath_cls, empty_key_path, missing_value, field_update_cls, write_permission_error, "
                     "shared_hold_error, shared_hold_message, wrap_value, symbolic_transform_fn, origin_cls, "
                     "message_on_path, nonconst_key_cls")
OBJECT_HANDLES = ("dict_cls, symbolic_mode_error, keypath_cls, empty_key_path, origin_cls, auto_plural, "
                  "comma_delimited_str, seed_non_symbolic_fields, clone_non_symbolic_fields, symbolic_transform_fn, "
                  "missing_value, copy_default, cooperative_init, needs_cooperative_init, message_on_path, "
                  "write_permission_error, prepare_construct_error, default_on_topo_parent_change, "
                  "default_update_children_paths, default_on_topo_path_change, default_sym_missing_code, "
                  "default_sym_puresymbolic_prop, default_sym_values, is_pure_symbolic")

SYM_DICT = [
    new(N.SymDict),
    slot_init(N.SymDict, "(source=None, *, value_spec=None, allow_partial=False, sealed=False, "
                         "accessor_writable=True, as_object_attributes_container=False, wrap=True, assign=None, "
                         "onchange_callback=None, root_path=None, pass_through=False, under_topo=True, **kwargs)"),
    fn("_install_container_bridge", f"(*, {CONTAINER_HANDLES})", runs=False),
    fn("_native_to_json_walk", "(value)"),
    fn("_set_default_object_sym_jsonify", "(func)", runs=False),
    *(method("SymDict", name, sig) for name, sig in [
        ("try_fused_schemaful_construct", "(value_spec, normalized)"),
        ("try_single_pass_schemaful_construct", "(value_spec, normalized, seen)"),
        ("_formalized_value", "(name, field, value, seen=None)"),
        ("_formalized_value_with_assign", "(name, field, value, seen, assign_override)"),
        ("_assign_child", "(key, value, seen=None)"),
        ("use_value_spec", "(value_spec, allow_partial=False)"),
        ("_set_item_without_permission_check", "(key, value)"),
        ("get", "(key, default=None)"),
        ("sym_hasattr", "(key)"),
        ("_sym_getattr", "(key)"),
        ("sym_keys", "()"),
        ("sym_values", "()"),
        ("sym_items", "()"),
        ("topo_setpath", "(path)"),
        ("_update_children_paths", "(_old_path, new_path)"),
        ("topo_setparent", "(parent)"),
        ("_topo_parent_for_children", "()"),
        ("sym_seal", "(is_seal=True)"),
        ("sym_setorigin", ORIGIN),
        ("custom_apply", "(path, value_spec, allow_partial, child_transform=None)"),
        ("_clone_if_primitive", "()"),
    ]),
]

SYM_LIST = [
    new(N.SymList),
    slot_init(N.SymList, "(items=None, *, value_spec=None, wrap=True, assign=None, onchange_callback=None, "
                         "allow_partial=False, accessor_writable=True, sealed=False, pass_through=False, "
                         "root_path=None)"),
    fn("_install_list_bridge", "(insertion_cls)", runs=False),
    *(method("SymList", name, sig) for name, sig in [
        ("use_value_spec", "(value_spec, allow_partial=False)"),
        ("custom_apply", "(path, value_spec, allow_partial, child_transform=None)"),
        ("append", "(value)"),
        ("insert", "(index, value)"),
        ("extend", "(other)"),
        ("pop", "(index=-1)"),
        ("remove", "(value)"),
        ("clear", "()"),
        ("delete_and_notify", "(i)"),
        ("_set_item_without_permission_check", "(key, value)"),
        ("_formalized_value", "(idx, value, seen=None)"),
        ("_assign_child", "(idx, value, seen=None)"),
        ("_clone_if_primitive", "()"),
        ("sym_keys", "()"),
        ("sym_values", "()"),
        ("sym_items", "()"),
        ("sym_hasattr", "(key)"),
        ("_sym_getattr", "(key)"),
        ("sym_attr_field", "(key)"),
        ("topo_setparent", "(parent)"),
        ("topo_setpath", "(path)"),
        ("_update_children_paths", "(_old_path, new_path)"),
        ("sym_setorigin", ORIGIN),
        ("sym_seal", "(is_seal=True)"),
        ("sort", "(*, key=None, reverse=False)"),
        ("reverse", "()"),
        ("copy", "()"),
    ]),
]

KERNEL = [fn(name, sig) for name, sig in [
    *((name, "(cls)") for name in [
        "_install_native_tp_init", "_install_native_record_tp_init", "_install_native_tp_getattro",
        "_install_native_tp_getattro_fast", "_install_native_record_tp_getattro", "_kernel_tp_getattro_is_native",
        "_kernel_tp_getattro_is_fast", "_kernel_roundtrip_tp_init", "_kernel_probe_type_layout"]),
    ("_kernel_is_inferential", "(value)"),
    ("_kernel_generic_getattr", "(obj, name)"),
    ("_kernel_generic_setattr", "(obj, name, value)"),
    ("_kernel_generic_delattr", "(obj, name)"),
    ("_kernel_make_record", "(name, field_names, reserved_count, enable_topo=True)"),
    ("_kernel_make_record_subtype", "(base, name, field_names, reserved_count, enable_topo=True)"),
    ("_kernel_set_record_enable_topo", "(record_type, enable_topo)"),
    ("_kernel_set_record_field_kinds", "(record_type, non_symbolic_names)"),
    ("_kernel_record_layout", "()"),
    ("_kernel_topology_reserved", "()"),
    ("_kernel_probe_short_circuit", "(obj)"),
    ("_kernel_probe_traverse_visits", "(obj)"),
    ("_slot_node_get", "(inst, role)"),
    ("_slot_node_set", "(inst, role, value=None)"),
    ("_slot_node_set_if_absent", "(inst, role, value)"),
]]

SYM_OBJECT = [
    new(N.SymObject),
    slot_init(N.SymObject, "(*, sealed=None, root_path=None, explicit_init=False, **kwargs)"),
    *(method("SymObject", name, sig, new=lambda: blank(N.SymObject)) for name, sig in [
        ("field_dict", "()"),
        ("node_read_guard", "()"),
        ("topo_setparent", "(parent)"),
        ("topo_setpath", "(path)"),
        ("sym_setorigin", ORIGIN),
        ("sym_seal", "(is_seal=True)"),
        ("_topo_field", "(name)"),
        ("store_symbolic_field", "(cls, name, value, field, enable_topo, schema)"),
    ]),
    Row("SymFieldGetter", lambda: N.SymFieldGetter, "(name)"),
    Row("SymFieldGetter.__call__", lambda: N.SymFieldGetter("x").__call__, "(obj)", text=False),
    fn("_install_object_bridge", f"(*, {OBJECT_HANDLES})", runs=False),
    *(fn(name, sig) for name, sig in [
        ("_container_candidate_fields", "(cls)"),
        ("_container_wrap_fields", "(cls)"),
        ("_node_seal", "(inst, is_seal=True)"),
        ("_node_setpath", "(inst, path=None)"),
        ("_node_setorigin", "(inst, source, tag, stacktrace=None, stacklimit=None, stacktop=-1)"),
        ("_node_setparent", "(inst, parent=None)"),
        ("_probe_node_get", "(inst, role)"),
        ("_probe_node_set", "(inst, role, value=None)"),
        ("_slot_record_construct",
         "(inst, field_names, kwargs=None, allow_partial=False, child_transform=None, root_path=None)"),
        ("_slot_record_init_node_state", "(inst, allow_partial=False, sealed=None, root_path=None)"),
        ("_slot_record_node_read", "(inst, role)"),
        ("_slot_record_inline_fields", "(inst, field_names)"),
        ("_slot_record_adopt_children", "(inst, field_names)"),
        ("_slot_record_materialize", "(inst, field_names)"),
        ("_slot_record_is_materialized", "(inst)"),
        ("_slot_record_repath_children", "(inst, new_path=None)"),
        ("_probe_object_is_inline", "(obj)"),
        ("_native_object_inline_fields", "(obj)"),
        ("_native_object_set_item_no_check", "(obj, key, value)"),
        ("_native_object_clone_inline_shallow", "(obj)"),
        ("_native_object_clone_construct", "(obj, allow_partial, sealed, kwargs, src, deep, memo)"),
        ("_native_inline_object_to_json", "(obj, plan)"),
        ("_native_inline_object_to_json_open", "(obj)"),
        ("_native_from_json_all_plain", "(json_value, raw_safe)"),
        ("_render_object_fast", "(obj, name, compact, root_indent, child_fields)"),
    ]),
]

ROWS = SYM_DICT + SYM_LIST + KERNEL + SYM_OBJECT


def test_every_row_names_one_callable_once():
    names = [r.name for r in ROWS]
    assert len(names) == len(set(names))


def expected(row):
    return inspect.signature(eval(f"lambda {row.sig[1:-1]}: None"))  # noqa: S307 (table text)


def quoted(names):
    names = [f"'{n}'" for n in names]
    if len(names) < 3:
        return " and ".join(names)
    return ", ".join(names[:-1]) + ", and " + names[-1]


class Arg:
    """An argument no body accepts as anything in particular."""


BINDING = re.compile(r"positional argument|required (positional|keyword-only) argument|unexpected keyword argument|"
                     r"multiple values for argument|takes no (keyword )?arguments|takes exactly one argument")


def binding_error(call, *args, **kwargs):
    """The binding TypeError of the call, or None when the call reached the
    body (whatever the body then did with arguments it does not accept)."""
    try:
        call(*args, **kwargs)
    except TypeError as e:
        return str(e) if BINDING.search(str(e)) else None
    except Exception:
        pass
    return None


@pytest.mark.parametrize("row", [r for r in ROWS if r.text], ids=lambda r: r.name)
def test_shown_signature(row):
    shown = row.shown if row.shown is not None else row.make()
    assert str(inspect.signature(shown)) == row.sig


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.name)
def test_refused_calls(row):
    params = list(expected(row).parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    kw_only = [p for p in params if p.kind is p.KEYWORD_ONLY]
    varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    varkw = any(p.kind is p.VAR_KEYWORD for p in params)
    needed_kw = {p.name: Arg() for p in kw_only if p.default is p.empty}

    if not varargs:
        # One positional too many: a keyword-only parameter given by position is refused too.
        n, req = len(positional), sum(p.default is p.empty for p in positional)
        takes = f"{n} positional argument{'' if n == 1 else 's'}" if n == req else \
            f"from {req} to {n} positional arguments"
        given = f"{n + 1} {'was' if n + 1 == 1 else 'were'} given"
        # A function without parameters may use the interpreter's own wording.
        endings = (f"() takes {takes} but {given}",) + ((f"() takes no arguments ({n + 1} given)",) if not params else ())
        error = binding_error(row.make(), *[Arg()] * (n + 1), **needed_kw)
        assert error is not None and error.endswith(endings), error

    missing_pos = [p.name for p in positional if p.default is p.empty]
    if missing_pos:
        error = binding_error(row.make())
        s = "s" if len(missing_pos) > 1 else ""
        assert error is not None and error.endswith(
            f"() missing {len(missing_pos)} required positional argument{s}: {quoted(missing_pos)}"), error
    if needed_kw:
        error = binding_error(row.make(), *[Arg()] * len(missing_pos))
        s = "s" if len(needed_kw) > 1 else ""
        assert error is not None and error.endswith(
            f"() missing {len(needed_kw)} required keyword-only argument{s}: {quoted(needed_kw)}"), error

    if not varkw:
        error = binding_error(row.make(), *[Arg()] * len(missing_pos), **needed_kw, zz_unknown=1)
        endings = ("() got an unexpected keyword argument 'zz_unknown'",) + \
            (("() takes no keyword arguments",) if not params else ())
        assert error is not None and error.endswith(endings), error


@pytest.mark.parametrize("row", [r for r in ROWS if r.runs], ids=lambda r: r.name)
def test_accepted_calls_reach_the_body(row):
    params = list(expected(row).parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    kw_only = [p for p in params if p.kind is p.KEYWORD_ONLY]
    varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    varkw = any(p.kind is p.VAR_KEYWORD for p in params)
    required = lambda ps: [p for p in ps if p.default is p.empty]  # noqa: E731
    extra_args = [Arg()] if varargs else []
    extra_kw = {"zz_extra": Arg()} if varkw else {}

    calls = [
        # every parameter: by position where it may be, else by keyword
        ([Arg() for _ in positional] + extra_args, {p.name: Arg() for p in kw_only} | extra_kw),
        # every parameter by keyword
        ([], {p.name: Arg() for p in positional + kw_only} | extra_kw),
        # the required ones only: the others have defaults
        ([Arg() for _ in required(positional)], {p.name: Arg() for p in required(kw_only)}),
    ]
    for args, kwargs in calls:
        assert binding_error(row.make(), *args, **kwargs) is None, (args, kwargs)


# --- what the table cannot say generically -------------------------------------------------------


@pytest.mark.parametrize("cls", [N.ObjectCtorMeta, N.RecordMeta], ids=lambda c: c.__name__)
def test_metadata_classes_have_no_python_constructor(cls):
    with pytest.raises(TypeError, match=f"^cannot create 'vorn_core._native.{cls.__name__}' instances$"):
        cls()


def container_state(c):
    extra = (c._as_object_attributes_container,) if isinstance(c, N.SymDict) else ()
    return (type(c), list(c.items()) if isinstance(c, dict) else list(c), c._sealed, c._allow_partial,
            c._accessor_writable, c._wrap, c._value_spec, c._onchange_callback, c._topo_path, c._topo_parent,
            c._sym_origin, c.enable_topo, *extra)


@pytest.mark.parametrize("row", [r for r in SYM_DICT + SYM_LIST if r.name.endswith(".__init__")],
                         ids=lambda r: r.name)
def test_container_init_defaults_are_the_tables(row):
    cls = N.SymDict if row.name.startswith("SymDict") else N.SymList
    defaults = {p.name: p.default for p in expected(row).parameters.values() if p.default is not p.empty}
    given, omitted = blank(cls), blank(cls)
    given.__init__(**defaults)
    omitted.__init__()
    assert container_state(given) == container_state(omitted)
    assert container_state(omitted)[2:6] == (False, False, True, True)


def test_object_init_defaults_are_the_tables():
    cls = host_class([N.Field("x", N.Int(default=0))], name="Sig")
    given, omitted = blank(cls), blank(cls)
    N.SymObject.__init__(given, x=1, sealed=None, root_path=None, explicit_init=False)
    N.SymObject.__init__(omitted, x=1)
    state = lambda o: (o.field_dict(), o._sealed, o._allow_partial, o._accessor_writable, o._topo_path)  # noqa: E731
    assert state(given) == state(omitted) == ({"x": 1}, False, False, False, N.KeyPath())


@pytest.mark.parametrize("make", [
    lambda: N.SymObject,
    lambda: type("Plain", (N.SymObject,), {}),
    lambda: N._install_native_tp_init(cls := type("Installed", (N.SymObject,), {})) or cls,
], ids=["SymObject", "subclass", "native-initialiser-without-own-init"])
def test_object_initialiser_refuses_positional_arguments(make):
    # The native initialiser hands positional arguments to the class's
    # `__init__`; a class without one of its own reaches SymObject's, which
    # refuses them with the interpreter's wording.
    with pytest.raises(TypeError, match=r"^SymObject.__init__\(\) takes 0 positional arguments but 2 were given$"):
        make()(1, 2, x=3)


def test_list_bridge_installer_takes_the_class_by_position():
    proc = run_python("""
        from vorn import symbolic, typing_bridge
        from vorn_core import _native as n
        from vorn.symbolic import List, Insertion
        typing_bridge.install()
        n._install_container_bridge(**symbolic.HANDLES)
        class Other:
            pass
        print(n._install_list_bridge(Insertion), n._install_list_bridge(Other))
        lst = List([Insertion(1), 2])
        lst.insert(0, 0)
        print(lst)
    """)
    assert proc.stdout.splitlines() == ["None None", "[0, 1, 2]"], proc.stderr
