"""Installers of the typing bridge and the other set-once cells.

The cells are process-wide and set once, so every test that installs runs in
a fresh interpreter.
"""
import pytest

import vorn_core._native as native


def test_install_is_set_once_and_first_wins(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        h = dict(HANDLES)
        h["is_generic"] = lambda t: True
        assert p._install_typing_bridge(**h) is None
        h["is_generic"] = lambda t: False
        assert p._install_typing_bridge(**h) is None
        print(p.call_is_generic(int))
        """
    )
    assert out.split() == ["True"]


def test_invalid_missing_type_is_refused_then_valid_installs(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        for bad in (HANDLES["missing_value"], None):
            try:
                p._install_typing_bridge(**dict(HANDLES, missing_type=bad))
            except TypeError as e:
                print(e)
        try:
            p.is_missing(1)
        except BaseException as e:
            print(type(e).__name__, e)
        p._install_typing_bridge(**HANDLES)
        print(p.is_missing(HANDLES["missing_value"]), p.is_missing(None))
        """
    )
    assert out.splitlines() == [
        "argument 'missing_type': 'MissingValue' object is not an instance of 'type'",
        "argument 'missing_type': 'None' is not an instance of 'type'",
        "NativeInternalError typing bridge not installed",
        "True False",
    ]


def test_not_installed_errors(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        calls = [
            lambda: p.is_missing(1), lambda: p.fresh_missing(), lambda: p.callable_eq(1, 1),
            lambda: p.call_to_json(1), lambda: p.call_is_generic(int),
            lambda: p.call_is_instance(1, int), lambda: p.call_is_subclass(int, int),
        ]
        for c in calls:
            try:
                c()
            except Exception:
                print("plain exception")
            except BaseException as e:
                print(type(e).__name__, type(e).__mro__[1].__name__, e)
        # These work without the bridge.
        print(p.is_any_fast_type(1, False), p.is_plain_value_type(int),
              p.is_primitive_value_type(str), p.is_custom_typing(1))
        """
    )
    lines = out.splitlines()
    assert lines[:-1] == ["NativeInternalError BaseException typing bridge not installed"] * 7
    assert lines[-1] == "True True True False"


@pytest.mark.parametrize("call, text", [
    (lambda: native._install_typing_bridge(1),
     "_install_typing_bridge() takes 0 positional arguments but 1 was given"),
    (lambda: native._install_json_schema_fn(),
     "_install_json_schema_fn() missing 1 required positional argument: 'func'"),
    (lambda: native._install_field_from_annotation(1, 2),
     "_install_field_from_annotation() takes 1 positional argument but 2 were given"),
    (lambda: native._install_symbolic_container_types(dict),
     "_install_symbolic_container_types() missing 1 required positional argument: 'list_type'"),
])
def test_installer_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_missing_keywords_are_named_in_order():
    with pytest.raises(TypeError) as info:
        native._install_typing_bridge(missing_value=None)
    msg = str(info.value)
    assert msg.startswith("_install_typing_bridge() missing 27 required keyword-only arguments: "
                          "'missing_type', 'frozen_placeholder', ")
    assert msg.endswith("'functor_cls', and 'callable_validate'")


def test_unexpected_keyword_stores_nothing(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        try:
            p._install_typing_bridge(**HANDLES, extra=1)
        except TypeError as e:
            print(e)
        try:
            p.fresh_missing()
        except BaseException as e:
            print(e)
        """
    )
    assert out.splitlines() == [
        "_install_typing_bridge() got an unexpected keyword argument 'extra'",
        "typing bridge not installed",
    ]


def test_bridge_handles_are_called(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        from vorn.typing_bridge import HANDLES
        p._install_typing_bridge(**dict(
            HANDLES,
            to_json=lambda v, **kw: ("json", v, sorted(kw.items())),
            is_instance=lambda v, t: 1,
            callable_eq=lambda a, b: a == b,
        ))
        m = p.fresh_missing()
        print(type(m).__name__, m is not HANDLES["missing_value"])
        print(p.call_to_json(5, {"a": 1}), p.call_to_json(6))
        print(p.callable_eq(1, 1), p.callable_eq(1, 2))
        try:
            p.call_is_instance(1, int)
        except TypeError as e:
            print(e)
        """
    )
    assert out.splitlines() == [
        "MissingValue True",
        "('json', 5, [('a', 1)]) ('json', 6, [])",
        "True False",
        "'int' object is not an instance of 'bool'",
    ]


def test_single_cells_keep_first_value(subpython):
    out = subpython(
        """
        import vorn_core._native as n
        f, g = (lambda: 1), (lambda: 2)
        print(n._install_json_schema_fn(f), n._install_json_schema_fn(func=g))
        print(n._install_field_from_annotation(func=f), n._install_symbolic_container_types(dict, list))
        print(n._install_symbolic_container_types(dict_type=list, list_type=dict))
        """
    )
    assert out.split() == ["None"] * 5


def test_installed_objects_are_kept_alive(subpython):
    out = subpython(
        """
        import gc, weakref
        import vorn_core._native as n
        class F:
            def __call__(self):
                pass
        f, g = F(), F()
        wf, wg = weakref.ref(f), weakref.ref(g)
        n._install_json_schema_fn(f)
        n._install_json_schema_fn(g)
        del f, g
        gc.collect()
        print(wf() is not None, wg() is None)
        """
    )
    assert out.split() == ["True", "True"]


TYPING_HANDLES = [
    "missing_value", "missing_type", "frozen_placeholder", "fast_apply_info_cls", "union_cls",
    "to_json", "from_json", "callable_eq", "value_spec_cls", "field_cls", "key_spec_cls",
    "object_cls", "is_subclass", "is_instance", "is_generic", "is_typeddict", "type_display_name",
    "make_forward_ref", "raw_text_cls", "forward_ref_cls", "topology_merge", "make_field_merge_fn",
    "register_forward_ref_target", "default_without_apply", "create_schema", "str_key_cls",
    "functor_cls", "callable_validate",
]


def signature_params(fn):
    sig = fn.__text_signature__
    assert sig.startswith("($module, /, *, ") and sig.endswith(")")
    return sig[len("($module, /, *, "):-1].split(", ")


def test_typing_installer_signature_lists_each_handle_once():
    assert signature_params(native._install_typing_bridge) == TYPING_HANDLES
    assert native._install_typing_bridge.__doc__ == (
        "Hand the host package's typing objects to the native core (first call wins).")


# The probe bridge: handles first, second and third around the made slot
# pair = (first, second); a `first` of None is refused by its completion.
def test_probe_bridge_installs_once_and_keeps_the_first_record(subpython):
    out = subpython(
        """
        import gc, weakref
        import _vorn_probe as p
        class H:
            pass
        a, b, c, d = H(), H(), H(), H()
        wd = weakref.ref(d)
        print(p._install_probe_bridge(first=a, second=b, third=c))
        s = p.probe_bridge_slots()
        print(list(s), s["first"] is a, s["pair"] == (a, b), s["third"] is c)
        print(p._install_probe_bridge(first=d, second=d, third=d))
        del d
        gc.collect()
        print(p.probe_bridge_slots()["first"] is a, wd() is None)
        """
    )
    assert out.splitlines() == [
        "None",
        "['first', 'second', 'pair', 'third'] True True True",
        "None",
        "True True",
    ]


def test_probe_bridge_refusals_store_nothing(subpython):
    out = subpython(
        """
        import _vorn_probe as p
        attempts = [
            lambda: p.probe_bridge_slots(),
            lambda: p._install_probe_bridge(first=None, second=1, third=2),
            lambda: p._install_probe_bridge(first=1, second=2),
            lambda: p._install_probe_bridge(first=1, second=2, third=3, fourth=4),
            lambda: p._install_probe_bridge(1, 2, 3),
            lambda: p._install_probe_bridge(first=1, second=2, third=3, first2=1),
        ]
        for call in attempts:
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
        p._install_probe_bridge(third=3, second=2, first=1)
        print(p.probe_bridge_slots())
        """
    )
    assert out.splitlines() == [
        "NativeInternalError probe bridge not installed",
        "ValueError first must not be None",
        "TypeError _install_probe_bridge() missing 1 required keyword-only argument: 'third'",
        "TypeError _install_probe_bridge() got an unexpected keyword argument 'fourth'",
        "TypeError _install_probe_bridge() takes 0 positional arguments but 3 were given",
        "TypeError _install_probe_bridge() got an unexpected keyword argument 'first2'",
        "{'first': 1, 'second': 2, 'pair': (1, 2), 'third': 3}",
    ]


def test_probe_bridge_signature_lists_the_handles_only():
    import _vorn_probe as p
    assert signature_params(p._install_probe_bridge) == ["first", "second", "third"]
    assert p._install_probe_bridge.__doc__ == "Install the probe bridge (first call wins)."
