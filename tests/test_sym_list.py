"""SymList construction and binding: the population roads and which one a
call takes, the fused typed construct and its declines, `use_value_spec`,
`custom_apply`, the list bridge, and the argument checks."""
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import symbolic_host as h
from conftest import run_python
from symbolic_host import Insertion, KeyPath, List, Recorded
from vorn.symbolic import EMPTY_KEY_PATH, MISSING_VALUE, Origin
from vorn_core import _native as n
from test_spec_fast_paths import INT_LIKE, Picky, typed
from test_spec_fast_paths import typed_outcome as fp_outcome


def int_list(**kwargs):
    return n.List(n.Int(), **kwargs)


def test_a_fresh_list_is_an_unbound_unsealed_root():
    lst = List()
    assert lst == [] and isinstance(lst, list)
    assert lst._topo_path is EMPTY_KEY_PATH and lst._topo_parent is None and lst._sym_origin is None
    assert (lst._sealed, lst._allow_partial, lst._accessor_writable, lst._wrap, lst.enable_topo) == (
        False, False, True, True, True)
    assert lst.value_spec is None and lst._value_spec is None and lst._onchange_callback is None


def test_new_ignores_its_arguments_and_leaves_a_blank_list():
    lst = n.SymList.__new__(List, 1, 2, x=3)
    assert lst == [] and lst._topo_path is None
    with pytest.raises(TypeError):
        List([1], [2])
    with pytest.raises(TypeError):
        List([1], nope=1)


def test_the_class_surface():
    assert n.SymList.__text_signature__ == "(*_args, **_kwargs)"
    assert issubclass(n.SymList, list)
    assert not hasattr(n.SymList, "__vorn_custom_typing__")


@pytest.mark.parametrize("kwargs, name", [
    ({"wrap": 1}, "wrap"), ({"allow_partial": None}, "allow_partial"),
    ({"accessor_writable": "yes"}, "accessor_writable"), ({"sealed": 0}, "sealed"),
    ({"pass_through": 1.0}, "pass_through"), ({"assign": 3}, "assign"),
])
def test_wrong_argument_types_name_the_argument_before_any_change(kwargs, name):
    lst = List([1])
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        lst.__init__([2], **kwargs)
    assert lst == [1]


def test_a_spec_that_is_no_list_spec_is_refused_untouched():
    lst = List([1], root_path=KeyPath("r"))
    with pytest.raises(TypeError) as e:
        lst.__init__([2], value_spec=n.Int())
    assert str(e.value) == "Argument 'value_spec' must be a `vn.typing.List` object. Encountered Int()."
    assert lst == [1] and lst._topo_path == KeyPath("r")


# --- the roads -----------------------------------------------------------------


def test_schemaless_road_stores_primitives_drops_missing_and_inserts_markers():
    child = h.Dict()
    lst = List([1, "a", None, MISSING_VALUE, child, Insertion(2.5)])
    assert lst == [1, "a", None, child, 2.5]
    assert child._topo_parent is lst and child._topo_path == KeyPath(3)


def test_pass_through_without_a_spec_is_the_schemaless_road():
    assert List([1, MISSING_VALUE], pass_through=True) == [1]


def test_pass_through_stores_what_the_spec_would_refuse_and_binds_it():
    child = h.Dict()
    spec = int_list()
    lst = Recorded(["x", child, MISSING_VALUE], value_spec=spec, pass_through=True)
    assert lst == ["x", child, MISSING_VALUE]
    assert lst.value_spec is spec and lst.hooks == []
    assert child._topo_parent is lst and child._topo_path == KeyPath(1)


def test_pass_through_adopts_by_the_element_fields_policy():
    held = h.Dict()
    other = List([held])
    spec = n.List(n.Any())
    spec.element._assign = "ref"
    lst = List([held], value_spec=spec, pass_through=True, assign="adopt")
    assert lst[0] is held and held._topo_parent is other


def test_fused_typed_construct_binds_without_any_apply():
    spec = int_list()
    lst = Recorded([1, 2, 3], value_spec=spec)
    assert lst == [1, 2, 3] and lst.value_spec is spec and lst.hooks == []


@pytest.mark.parametrize("items, spec", [
    ([1, True], n.List(n.Int())),
    ([1, 2.0], n.List(n.Int())),
    ([1, 2], n.List(n.Int(), max_size=1)),
    ([1], n.List(n.Int(), min_size=2)),
    ([1], n.List(n.Int(), transform=lambda v: v)),
    ([1], n.List(n.Int(), default=[1]).freeze()),
    ([1], n.List(n.Int(min_value=0))),
    (["a"], n.List(n.Any())),
])
def test_fused_construct_declines_to_the_general_road(items, spec):
    lst = Recorded()
    try:
        lst.__init__(items, value_spec=spec)
    except (ValueError, TypeError):
        pass  # the spec's own verdict on the general road
    # the fused construct would have bound the spec without an apply
    assert lst.hooks or lst.value_spec is not spec


def test_an_empty_list_with_a_minimum_size_still_runs_the_apply():
    lst = Recorded()
    with pytest.raises(ValueError, match=r"min size \(1\)"):
        lst.__init__([], value_spec=int_list(min_size=1))
    # The refused apply takes its binding back.
    assert lst.value_spec is None and len(lst.hooks) == 1


def test_general_road_binds_through_custom_apply():
    spec = n.List(n.Float(min_value=0.0))  # a bounded Float has no exact leaf type
    lst = Recorded([1, 2.5], value_spec=spec)
    assert lst.value_spec is spec
    (path, given), kwargs = lst.hooks[0]
    assert given is spec and kwargs["allow_partial"] is False


def test_general_road_formalizes_the_missing_value_and_markers():
    lst = Recorded([Insertion(1.5)], value_spec=n.List(n.Float()))
    assert lst == [1.5]


def test_an_auto_wrap_off_spec_is_bound_up_front():
    spec = n.List(n.Float(min_value=0.0), auto_wrap=False)  # the general road
    lst = Recorded([1, 2.5], value_spec=spec)
    assert lst == [1, 2.5] and lst.value_spec is spec
    (_, kwargs), = lst.hooks
    assert kwargs["allow_partial"] is False


def test_a_symlist_source_gives_its_raw_elements():
    inferred = h.Inferential(value=5)
    lst = List(List([inferred, 1]))
    assert lst.sym_values().__next__() is inferred


def test_a_falsy_source_populates_nothing_and_its_truth_errors_propagate():
    class Falsy(list):
        def __bool__(self):
            return False

    assert List(Falsy([1])) == []

    class Broken:
        def __bool__(self):
            raise KeyError("truth")

    with pytest.raises(KeyError):
        List(Broken())


def test_iteration_errors_stop_the_schemaful_road_before_storing():
    def items():
        yield 1
        raise KeyError("stop")

    lst = List()
    with pytest.raises(KeyError):
        lst.__init__(items(), value_spec=int_list())
    assert lst == []


def test_init_again_resets_the_node_and_appends():
    cb = object()
    lst = List([1], onchange_callback=cb, sealed=True, accessor_writable=False, wrap=False)
    assert lst._sealed and not lst._accessor_writable and lst._onchange_callback is cb
    lst._topo_parent = object()
    lst.__init__([2], root_path=KeyPath("q"))
    assert lst == [1, 2] and lst._topo_parent is None and lst._topo_path == KeyPath("q")
    assert (lst._sealed, lst._accessor_writable, lst._wrap, lst._onchange_callback) == (False, True, True, None)


def test_origin_is_recorded_only_while_tracking_is_forced():
    assert List()._sym_origin is None
    with h.forced(n._FLAG_ORIGIN_TRACKING, True):
        origin = List()._sym_origin
    assert isinstance(origin, Origin) and (origin.source, origin.tag) == (None, "__init__")


def test_sealed_seals_the_elements_last():
    child = h.Dict()
    lst = List([child], sealed=True)
    assert lst._sealed and child._sealed


# --- binding -----------------------------------------------------------------------


def test_use_value_spec_none_unbinds_and_reopens_accessors():
    lst = List([1], value_spec=int_list(), accessor_writable=False)
    assert lst.use_value_spec(None) is lst
    assert lst.value_spec is None and lst._accessor_writable


BINDING_ERRORS = [
    (lambda: List([1]).use_value_spec(n.Int()), ValueError,
     "Value spec for list must be a `vn.typing.List` object. Encountered: Int()"),
    (lambda: List([1], root_path=KeyPath("r")).use_value_spec(3), ValueError,
     "Value spec for list must be a `vn.typing.List` object. Encountered: 3 (path=r)"),
    (lambda: List([1], value_spec=int_list()).use_value_spec(n.List(n.Str())), RuntimeError,
     "List is already bound with a different value spec: List(\n  Int()\n). New value spec: List(\n  Str()\n)."),
    (lambda: List([1], value_spec=int_list()).custom_apply(KeyPath("a"), n.List(n.Str()), False), ValueError,
     "List (spec=List(Int())) cannot be assigned to an incompatible field (spec=List(Str())). (path=a)"),
]


@pytest.mark.parametrize("call, error, text", BINDING_ERRORS)
def test_binding_messages(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == text


def test_use_value_spec_with_an_equal_spec_runs_apply_again_without_proceeding():
    lst = Recorded([1, 2], value_spec=int_list())
    lst.use_value_spec(int_list(), allow_partial=True)
    (_, kwargs), = lst.hooks
    assert lst._allow_partial is True and kwargs["allow_partial"] is True


def test_custom_apply_on_an_unbound_list():
    lst = List([1])
    assert lst.custom_apply(None, n.Int(), False) == (True, lst) and lst.value_spec is None
    spec = int_list()
    assert lst.custom_apply(None, spec, False) == (True, lst) and lst.value_spec is spec


def test_custom_apply_on_a_bound_list_proceeds_only_on_a_partial_change():
    lst = List([1], value_spec=int_list())
    assert lst.custom_apply(None, int_list(), False) == (False, lst)
    assert lst.custom_apply(None, None, True) == (True, lst) and lst._allow_partial
    assert lst.custom_apply(None, int_list(), True)[0] is False


def test_custom_apply_wants_a_bool_from_is_compatible():
    class Odd:
        def is_compatible(self, other):
            return 1

    with pytest.raises(TypeError):
        List([1], value_spec=int_list()).custom_apply(None, Odd(), False)


def test_the_list_bridge_is_set_once_and_needed_before_use():
    proc = run_python("""
        from vorn import symbolic, typing_bridge
        from vorn_core import _native as n
        from vorn.symbolic import List, Insertion
        typing_bridge.install()
        n._install_container_bridge(**symbolic.HANDLES)
        for call in (lambda: List([object()]), lambda: List([1]).insert(0, 2)):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
        print(List([1, 2]))
        class Other:
            pass
        print(n._install_list_bridge(insertion_cls=Insertion), n._install_list_bridge(insertion_cls=Other))
        lst = List([Insertion(1)])
        lst.insert(0, 0)
        print(lst)
    """)
    assert proc.stdout.splitlines() == [
        "NativeInternalError list bridge not installed",
        "NativeInternalError list bridge not installed",
        "[1, 2]",
        "None None",
        "[0, 1]",
    ], proc.stderr


# --- the fused construct against the general road ----------------------------------------------
#
# The fused construct stores what the general road stores: the elements of
# exactly the element's leaf class, ints and bools a plain Float element
# turns into their floats, each run once through the element field's
# validator when it has one. A trailing element of a subclass (which the
# element spec keeps as it is) sends the same construct down the general
# road; its answer is compared without it.


class FloatSub(float):
    pass


class IntSub(int):
    pass


TRAILERS = {"float": FloatSub(0.5), "bounded float": FloatSub(0.5), "int": IntSub(0)}
ELEMENTS = {"float": n.Float, "bounded float": lambda: n.Float(min_value=0.0), "int": n.Int}


def construct_outcome(items, spec, root):
    lst = List.__new__(List)
    result = fp_outcome(lambda: lst.__init__(items, value_spec=spec, root_path=root))
    return result, lst


@settings(max_examples=300, deadline=None, database=None)
@given(element=st.sampled_from(sorted(ELEMENTS)), items=st.lists(INT_LIKE, max_size=6), validates=st.booleans(),
       auto_wrap=st.booleans(), rooted=st.booleans())
def test_the_fused_construct_answers_as_the_general_road(element, items, validates, auto_wrap, rooted):
    root = KeyPath("r") if rooted else None
    fast_validator, general_validator = Picky(), Picky()

    def build(validator):
        spec = n.List(ELEMENTS[element](), auto_wrap=auto_wrap)
        if validates:
            spec.element.set_validator(validator)
        return spec

    fast_spec, general_spec = build(fast_validator), build(general_validator)
    trailer = TRAILERS[element]
    fast, fast_list = construct_outcome(list(items), fast_spec, root)
    general, general_list = construct_outcome(list(items) + [trailer], general_spec, root)
    assert fast == general
    stored = list(general_list)
    if len(stored) == len(items) + 1:
        assert stored.pop() is trailer
    assert typed(list(fast_list)) == typed(stored)
    seen = general_validator.seen
    if seen and seen[-1] is trailer:
        seen = seen[:-1]
    assert [typed(v) for v in fast_validator.seen] == [typed(v) for v in seen]
    assert (fast_list.value_spec is fast_spec) == (general_list.value_spec is general_spec)
    assert fast_list._allow_partial == general_list._allow_partial


def test_the_fused_construct_converts_ints_for_a_plain_float_element():
    spec = n.List(n.Float())
    lst = Recorded([1, True, 2.5], value_spec=spec)
    assert lst == [1.0, 1.0, 2.5] and [type(v) for v in lst] == [float, float, float]
    assert lst.value_spec is spec and lst.hooks == []


@pytest.mark.parametrize("auto_wrap, left", [(True, [1.0, 2.0, 3, 4]), (False, [1.0, 2.0])])
def test_a_refusing_validator_leaves_what_the_general_road_leaves(auto_wrap, left):
    spec = n.List(n.Float(), auto_wrap=auto_wrap)
    seen = []

    def refuse_three(value):
        seen.append(value)
        if value == 3:
            raise ValueError("no three")

    spec.element.set_validator(refuse_three)
    lst = List.__new__(List)
    with pytest.raises(ValueError) as info:
        lst.__init__([1, 2, 3, 4], value_spec=spec, root_path=KeyPath("r"))
    assert str(info.value) == "no three (path=r[2])"
    assert seen == [1.0, 2.0, 3.0]
    assert typed(list(lst)) == typed(left) and lst.value_spec is None
