"""SymDict construction: the arguments of __init__, the normalized input, the
node reset, and each population road (schemaless, fused, single-pass,
formalize fallback, pass-through), with what a failure leaves."""
import pytest

from symbolic_host import Dict, KeyPath, Node, ReferenceLike
from vorn import symbolic
from vorn.symbolic import Origin, SharedHoldError
from vorn.topology._missing import MISSING_VALUE
from vorn_core import _native as N


class Recording(Dict):
    """Records the custom_apply calls the spec's apply makes (the binding road)."""

    def __init__(self, *args, **kwargs):
        self.applies = []
        super().__init__(*args, **kwargs)

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        self.__dict__.setdefault("applies", []).append(value_spec)
        return super().custom_apply(path, value_spec, allow_partial, child_transform)


VALIDATED = []


def record_validation(value):
    VALIDATED.append(value)


@pytest.fixture
def wraps(monkeypatch):
    calls = []
    monkeypatch.setattr(symbolic, "wrap_calls", calls)
    return calls


@pytest.fixture(autouse=True)
def fresh_counts():
    VALIDATED.clear()


def xy_spec(validator=None):
    """x: Int, y: Float with a default (and the validator, when given)."""
    y = N.Field("y", N.Float(default=0.5))
    if validator is not None:
        y.set_validator(validator)
    return N.Dict(N.Schema([N.Field("x", N.Int()), y]))


def open_spec():
    return N.Dict(N.Schema([N.Field("x", N.Int()), N.Field(N.StrKey(), N.Int())], allow_nonconst_keys=True))


# --- arguments and the normalized input ---------------------------------------------


def test_blank_construction():
    d = Dict()
    assert dict(d) == {} and d._topo_path == KeyPath() and d._topo_parent is None
    assert d._sym_origin is None and d._value_spec is None and d._onchange_callback is None
    assert (d._accessor_writable, d._sealed, d._wrap, d.enable_topo) == (True, False, True, True)


@pytest.mark.parametrize("source, kwargs, expected", [
    ({"a": 1}, {"a": 2}, {"a": 2}),
    ([("a", 1), ("b", 2)], {}, {"a": 1, "b": 2}),
    (["xy"], {}, {"x": "y"}),
    (None, {"k": 1}, {"k": 1}),
    ({"b": 1, "a": 2}, {"c": 3}, {"b": 1, "a": 2, "c": 3}),
])
def test_source_and_keyword_entries(source, kwargs, expected):
    d = Dict(source, **kwargs)
    assert dict(d) == expected and list(d) == list(expected)


def test_symdict_source_goes_through_sym_items():
    class Items(Dict):
        def sym_items(self):
            return iter([("from_items", 1)])

    assert dict(Dict(Items(a=1))) == {"from_items": 1}


def test_dict_subclass_source_is_read_from_its_storage():
    class Lying(dict):
        def items(self):
            return [("lie", 1)]

        def __iter__(self):
            return iter(["lie"])

    assert dict(Dict(Lying(a=1))) == {"a": 1}


def test_short_pair_raises_its_index_error():
    with pytest.raises(IndexError):
        Dict(["x"])


@pytest.mark.parametrize("kwargs, name", [
    (dict(allow_partial=1), "allow_partial"), (dict(sealed="yes"), "sealed"),
    (dict(accessor_writable=None), "accessor_writable"), (dict(wrap=0), "wrap"),
    (dict(as_object_attributes_container=1), "as_object_attributes_container"),
    (dict(pass_through=1), "pass_through"), (dict(under_topo=1), "under_topo"), (dict(assign=3), "assign"),
])
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=name):
        Dict(**kwargs)


def test_second_positional_argument_is_refused():
    with pytest.raises(TypeError):
        Dict({}, {})


@pytest.mark.parametrize("spec", [3, N.List(N.Int()), dict])
def test_value_spec_must_be_a_dict_spec(spec):
    with pytest.raises(TypeError) as info:
        Dict(value_spec=spec)
    assert str(info.value) == f"Argument 'value_spec' must be a `vn.typing.Dict` object. Encountered {spec}"


def test_parameter_names_bind_the_parameters():
    d = Dict(sealed=True, wrap=False, root_path=KeyPath("p"))
    assert dict(d) == {} and d._sealed and not d._wrap and d._topo_path == KeyPath("p")


@pytest.mark.parametrize("state, recorded", [(True, True), (False, False), (None, False)])
def test_origin_follows_origin_tracking(state, recorded):
    N._flag_scope_set(N._FLAG_ORIGIN_TRACKING, state)
    try:
        d = Dict()
    finally:
        N._flag_scope_del(N._FLAG_ORIGIN_TRACKING)
    if recorded:
        assert isinstance(d._sym_origin, Origin) and (d._sym_origin.source, d._sym_origin.tag) == (None, "__init__")
    else:
        assert d._sym_origin is None


def test_flags_are_applied_after_population():
    child = Node()
    log = []
    d = Dict(a=child, sealed=True, accessor_writable=False, under_topo=True, onchange_callback=log.append)
    assert d._sealed and not d._accessor_writable and child.sealed is True
    assert d._onchange_callback == log.append and log == []
    assert not Dict(under_topo=False).enable_topo


def test_reinit_keeps_earlier_keys_and_resets_the_node():
    d = Dict(a=1, b=2, sealed=True, root_path=KeyPath("p"))
    d._topo_parent = Node()
    d.__init__(a=3)
    assert dict(d) == {"a": 3, "b": 2}
    assert not d._sealed and d._topo_parent is None and d._topo_path == KeyPath()


# --- schemaless road ---------------------------------------------------------------


def test_schemaless_road(wraps):
    child = Node()
    d = Dict({"p": 1, "n": None, "m": MISSING_VALUE, "l": [1], "c": child, 3: "int key", True: "bool"})
    assert "m" not in d and d["n"] is None and d[3] == "int key"
    assert [w["value"] for w in wraps] == [[1], child]
    assert child._topo_parent is d and child._topo_path == KeyPath("c")


def test_schemaless_key_type_error_leaves_earlier_entries():
    with pytest.raises(KeyError) as info:
        Dict({"a": 1, 1.5: 2}, root_path=KeyPath("r"))
    assert info.value.args == ("Key must be string or int type. Encountered 1.5. (path=r)",)


def test_pass_through_without_spec_is_the_schemaless_road(wraps):
    d = Dict(l=[1], pass_through=True)
    assert dict(d) == {"l": [1]} and len(wraps) == 1


# --- the roads with a value spec ---------------------------------------------------


def test_fused_road_binds_without_apply(wraps):
    spec = xy_spec()
    d = Recording(y=2, x=1, value_spec=spec)
    assert dict(d) == {"y": 2.0, "x": 1} and list(d) == ["y", "x"]
    assert type(d["y"]) is float and d._value_spec is spec
    assert d.applies == [] and wraps == []


def test_single_pass_road_fills_defaults_in_schema_order():
    spec = xy_spec(record_validation)
    VALIDATED.clear()  # the spec derived its own default
    d = Recording(x=1, value_spec=spec)
    assert dict(d) == {"x": 1, "y": 0.5} and d._value_spec is spec and d.applies == []
    # The default went through the field once (formalized from the missing value).
    assert VALIDATED == [0.5]


def test_single_pass_road_adopts_children_with_their_paths():
    spec = N.Dict(N.Schema([N.Field("c", N.Any())]))
    child = Node()
    d = Dict(c=child, value_spec=spec, root_path=KeyPath("r"))
    assert child._topo_parent is d and child._topo_path == KeyPath.parse("r.c")


def test_single_pass_missing_required_field():
    with pytest.raises(ValueError, match="Required value is not specified"):
        Dict(y=1.0, value_spec=xy_spec())


def test_extra_keys_are_refused_sorted_before_any_store(wraps):
    d = Dict.__new__(Dict)
    with pytest.raises(KeyError) as info:
        d.__init__({"zz": [1], "x": [2], "aa": 1}, value_spec=xy_spec())
    assert info.value.args == ("Keys ['aa', 'zz'] are not allowed in Schema. (parent='')",)
    assert dict(d) == {} and wraps == []


def test_fallback_road_formalizes_then_applies_the_spec(wraps):
    spec = open_spec()
    d = Recording(w=2, x=1, value_spec=spec)
    assert dict(d) == {"w": 2, "x": 1} and d._value_spec is spec
    assert d.applies == [spec]


def test_fallback_road_passes_the_schema_assign_policy(wraps):
    spec = N.Dict(N.Schema([N.Field("x", N.Any(), assign="adopt"), N.Field(N.StrKey(), N.Any())],
                           allow_nonconst_keys=True))
    held = Node()
    Dict(h=held)
    d = Dict(x=held, value_spec=spec)
    assert d["x"] is not held and d["x"]._topo_parent is d
    assert [w["assign"] for w in wraps if w["value"] is held][-1] == "adopt"


class LookupLogging(N.Schema):
    """A schema subclass whose own `get_field` logs the keys it is asked for."""

    def get_field(self, key):
        self.__class__.looked_up.append(key)
        return super().get_field(key)


@pytest.mark.parametrize("schema_cls", [N.Schema, LookupLogging])
def test_fallback_road_reads_the_assign_policy_afresh(wraps, schema_cls):
    LookupLogging.looked_up = []
    field = N.Field("x", N.Any(), assign="adopt")
    spec = N.Dict(schema_cls([field, N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True))
    held = Node()
    Dict(h=held)
    Dict(x=held, value_spec=spec)
    field._assign = "adopt_ref"
    Dict(x=held, value_spec=spec)
    assert [w["assign"] for w in wraps if w["value"] is held][-2:] == ["adopt", "adopt_ref"]
    assert ("x" in LookupLogging.looked_up) == (schema_cls is LookupLogging)


def test_fallback_road_error_leaves_entries_and_no_callback():
    log = []
    d = Dict.__new__(Dict)
    with pytest.raises(TypeError):
        d.__init__({"a": 1, "x": "not an int"}, value_spec=open_spec(), onchange_callback=log.append)
    assert dict(d) == {"a": 1, "x": "not an int"}
    assert d._onchange_callback is None and not d._sealed


def test_auto_wrap_false_spec_is_bound_during_population(wraps):
    spec = N.Dict(N.Schema([N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True), auto_wrap=False)
    Dict(l=[1], value_spec=spec)
    assert wraps[0]["wrap"] is False
    wraps.clear()
    Dict(l=[1], value_spec=N.Dict(N.Schema([N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True)))
    assert wraps[0]["wrap"] is True


def _doubled_int():
    calls = []
    return N.Int().set_transform(lambda v: calls.append(v) or v * 2), calls


# Schemas that take the formalize fallback: a non-constant key alone and
# beside a constant one.
FALLBACK_SCHEMAS = {
    "open": lambda spec: N.Schema([N.Field(N.StrKey(), spec)], allow_nonconst_keys=True),
    "constant and open": lambda spec: N.Schema([N.Field("a", spec), N.Field(N.StrKey(), spec)],
                                               allow_nonconst_keys=True),
}


@pytest.mark.parametrize("auto_wrap", [True, False])
@pytest.mark.parametrize("schema", FALLBACK_SCHEMAS.values(), ids=FALLBACK_SCHEMAS.keys())
def test_fallback_road_applies_the_spec_whatever_its_auto_wrap(schema, auto_wrap):
    spec = N.Dict(schema(N.Int()), auto_wrap=auto_wrap)
    with pytest.raises(TypeError) as plain:
        spec.apply({"a": 1, "b": "bad"})
    with pytest.raises(TypeError) as built:
        Dict({"a": 1, "b": "bad"}, value_spec=spec)
    assert str(built.value) == str(plain.value)
    doubling, calls = _doubled_int()
    spec = N.Dict(schema(doubling), auto_wrap=auto_wrap)
    d = Recording({"a": 1, "b": 2}, value_spec=spec)
    assert dict(d) == {"a": 2, "b": 4} and calls == [1, 2]
    assert d._value_spec is spec and d.applies == [spec]


def test_pass_through_road_adopts_and_binds_without_apply(wraps):
    spec = open_spec()
    child = Node()
    d = Recording(x="unvalidated", c=child, value_spec=spec, pass_through=True)
    assert d["x"] == "unvalidated" and d._value_spec is spec and d.applies == [] and wraps == []
    assert child._topo_parent is d and child._topo_path == KeyPath("c")


def test_same_parentless_value_twice_in_an_attributes_container():
    ref = ReferenceLike()
    d = Dict(a=ref, b=ref, value_spec=open_spec(), pass_through=True, as_object_attributes_container=True)
    assert d["a"] is ref and d["b"] is not ref
    plain = Node()
    with pytest.raises(SharedHoldError, match="earlier in this pass"):
        Dict(a=plain, b=plain, value_spec=open_spec(), pass_through=True, as_object_attributes_container=True)


# --- the Python methods of the single-pass roads ------------------------------------


@pytest.mark.parametrize("given, fused, single", [
    ({"x": 1, "y": 2}, True, True),
    ({"x": 1}, False, True),
    ({"x": "s", "y": 2.0}, False, "raises"),
])
def test_road_choice(given, fused, single):
    d = Dict.__new__(Dict)
    assert d.try_fused_schemaful_construct(xy_spec(), dict(given)) is fused
    if fused:
        return
    assert dict(d) == {} and d._value_spec is None
    if single == "raises":
        with pytest.raises(TypeError):
            d.try_single_pass_schemaful_construct(xy_spec(), dict(given), None)
    else:
        assert d.try_single_pass_schemaful_construct(xy_spec(), dict(given), None) is True


def test_both_roads_decline_an_open_schema():
    d = Dict.__new__(Dict)
    assert d.try_fused_schemaful_construct(open_spec(), {"x": 1}) is False
    assert d.try_single_pass_schemaful_construct(open_spec(), {"x": 1}, None) is False
    assert dict(d) == {}


def test_empty_schema_fused():
    d = Dict.__new__(Dict)
    spec = N.Dict(N.Schema([]))
    assert d.try_fused_schemaful_construct(spec, {}) is True and d._value_spec is spec


def test_single_pass_serves_a_non_native_spec_with_a_schema():
    class SpecLike:
        schema = xy_spec().schema

    d = Dict.__new__(Dict)
    assert d.try_fused_schemaful_construct(SpecLike(), {"x": 1, "y": 1.0}) is False
    assert d.try_single_pass_schemaful_construct(SpecLike(), {"x": 1, "y": 1.0}, None) is True


@pytest.mark.parametrize("call", [
    lambda d: d.try_fused_schemaful_construct(xy_spec(), [("x", 1)]),
    lambda d: d.try_single_pass_schemaful_construct(xy_spec(), {}, []),
])
def test_road_method_argument_types(call):
    with pytest.raises(TypeError, match="normalized|seen"):
        call(Dict.__new__(Dict))


def test_input_changing_size_during_population_is_the_internal_error():
    class Grower(Node):
        def topo_setpath(self, path):
            super().topo_setpath(path)
            normalized["late"] = 1

    normalized = {"a": Grower(), "b": 1}
    with pytest.raises(BaseException, match="dictionary changed size during iteration"):
        Dict.__new__(Dict).try_single_pass_schemaful_construct(
            N.Dict(N.Schema([N.Field("a", N.Any()), N.Field("b", N.Int())])), normalized, None)
