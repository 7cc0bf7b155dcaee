import pytest

import vorn_core._native as native

from conftest import run_python

# Every name the exec step adds, in its fixed order. Names of subsystems that
# are not built yet are simply absent; the ones present keep this order.
ORDER = [
    "abi_version", "__abi__",
    "KeyPath", "KeyPathSet", "MissingValue", "missing_value_singleton",
    "format", "kvlist_str", "_install_formatting_bridge",
    "ConstStrKey", "StrKey", "ListKey", "TupleKey",
    "_install_typing_bridge", "_install_json_schema_fn", "_install_field_from_annotation",
    "_install_symbolic_container_types",
    "SpecBase", "Bool", "Str", "Int", "Float", "Enum", "Any", "List", "Tuple", "Union",
    "Object", "Type", "Field", "Schema", "Dict", "Callable", "Functor",
    "SymDict", "_install_container_bridge", "_native_to_json_walk",
    "_set_default_object_sym_jsonify", "SymList", "_install_list_bridge",
    "SymObject", "ObjectCtorMeta", "RecordMeta", "SymFieldGetter", "_install_object_bridge",
    "_render_object_fast", "_native_object_inline_fields", "_native_object_clone_inline_shallow",
    "_native_object_clone_construct", "_native_object_set_item_no_check",
    "_slot_record_materialize", "_slot_record_init_node_state", "_slot_record_inline_fields",
    "_slot_record_is_materialized", "_slot_record_adopt_children", "_slot_record_repath_children",
    "_slot_record_node_read", "_node_setparent", "_node_setpath", "_node_setorigin", "_node_seal",
    "_container_candidate_fields", "_container_wrap_fields", "_native_inline_object_to_json",
    "_native_inline_object_to_json_open", "_native_from_json_all_plain", "_slot_record_construct",
    "_probe_object_is_inline", "_probe_node_get", "_probe_node_set",
    "_flag_scope_get", "_flag_scope_set", "_flag_scope_has", "_flag_scope_del",
    "_FLAG_SEALED", "_FLAG_ACCESSOR_WRITABLE", "_FLAG_ALLOW_PARTIAL", "_FLAG_ORIGIN_TRACKING",
    "_FLAG_CHANGE_NOTIFICATION",
    "_kernel_topology_reserved", "_slot_node_get", "_slot_node_set", "_slot_node_set_if_absent",
    "_kernel_probe_type_layout", "_kernel_roundtrip_tp_init", "_install_native_tp_init",
    "_install_native_record_tp_init", "_install_native_tp_getattro",
    "_install_native_tp_getattro_fast", "_install_native_record_tp_getattro",
    "_kernel_tp_getattro_is_native", "_kernel_tp_getattro_is_fast", "_kernel_make_record",
    "_kernel_make_record_subtype", "_kernel_set_record_enable_topo",
    "_kernel_set_record_field_kinds", "_kernel_record_layout", "_kernel_is_inferential",
    "_kernel_generic_getattr", "_kernel_generic_setattr", "_kernel_generic_delattr",
    "_kernel_probe_short_circuit", "_kernel_probe_traverse_visits",
]

BUILT = [
    "abi_version", "__abi__", "MissingValue", "missing_value_singleton",
    "_install_typing_bridge", "_install_json_schema_fn", "_install_field_from_annotation",
    "_install_symbolic_container_types", "_flag_scope_get", "_flag_scope_set",
    "_flag_scope_has", "_flag_scope_del", "_FLAG_SEALED", "_FLAG_ACCESSOR_WRITABLE",
    "_FLAG_ALLOW_PARTIAL", "_FLAG_ORIGIN_TRACKING", "_FLAG_CHANGE_NOTIFICATION",
    "ConstStrKey", "StrKey", "ListKey", "TupleKey", "Field",
    "_install_object_bridge", "_kernel_make_record", "_slot_node_get", "_install_native_tp_init",
    "_native_to_json_walk", "_set_default_object_sym_jsonify",
]


def test_abi_version():
    assert native.abi_version() == native.__abi__ == (0, 0)
    assert native.abi_version() is not native.abi_version()
    assert native.abi_version.__doc__ == "Return the native core ABI version `(major, minor)`."
    assert native.abi_version.__text_signature__ == "()"


def test_abi_version_takes_no_arguments():
    try:
        native.abi_version(1)
    except TypeError as e:
        assert "takes no arguments" in str(e)
    else:
        raise AssertionError("no error")


def test_names_follow_registration_order():
    names = [n for n in vars(native) if not (n.startswith("__") and n != "__abi__")]
    assert all(n in ORDER for n in names), set(names) - set(ORDER)
    assert names == [n for n in ORDER if n in names]
    assert set(BUILT) <= set(names)


def test_module_identity():
    assert native.__name__ == "vorn_core._native"
    assert native.__doc__ == ""
    assert native.MissingValue.__module__ == "vorn.topology._missing"


def test_subinterpreter_import_is_refused():
    proc = run_python(
        """
        import sys
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import sys; sys.path[:0] = %r; import vorn_core._native" % (sys.path,))
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__)
            print(e.excinfo.msg)
        else:
            print("imported")
        """
    )
    assert proc.returncode == 0, proc.stderr
    kind, msg = proc.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "subinterpreter" in msg


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_every_subinterpreter_is_refused_before_any_cell_is_filled(config):
    # A legacy subinterpreter shares the main interpreter's GIL, so only the
    # exec step's own check keeps its objects out of the process-wide cells.
    proc = run_python(
        """
        import sys
        import _interpreters
        interp = _interpreters.create(%r)
        failed = _interpreters.exec(
            interp, "import sys; sys.path[:0] = %%r; import vorn_core._native" %% (sys.path,))
        _interpreters.destroy(interp)
        print(failed.type.__name__)
        print(failed.msg)
        # The main interpreter imports it afterwards and fills the cells itself.
        from vorn_core._native import KeyPath, KeyPathSet
        print(str(KeyPath(["a", 0])), list(KeyPathSet(["b"])))
        """ % config
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ImportError",
        "module vorn_core._native does not support loading in subinterpreters",
        "a[0] [b]",
    ]

