"""Native validation of constructor arguments and the missing required keys,
driven through the test-only module whose core copy uses the module's own classes."""
import pytest

from vorn import install, typing_bridge
from vorn_core import _native as N

import _vorn_funnel_probe as fp

install.install_all()
Schema, Field, StrKey = N.Schema, N.Field, N.StrKey
MISSING = typing_bridge.HANDLES["missing_value"]


@pytest.fixture(scope="module", autouse=True)
def bridge():
    fp._install_typing_bridge(**typing_bridge.HANDLES)


def validate(schema, kwargs, **kw):
    return fp.validate_fields_native(schema, kwargs, **kw)


def const_schema():
    # r required, d defaulted, m: a default holding the missing value.
    return Schema([Field("m", N.Any(default=[MISSING])), Field("r", N.Int()), Field("d", N.Int(default=3))])


def open_schema():
    # a before the wildcard, c after it.
    return Schema(
        [Field("a", N.Int(default=1)), Field(StrKey(), N.Int()), Field("c", N.Int())], allow_nonconst_keys=True
    )


def recording(calls):
    def transform(path, field, value):
        calls.append((str(path), value))
        return value

    return transform


# The all-constant road.


def test_absent_required_fields_are_left_out_and_listed_as_missing():
    assert validate(const_schema(), {}) == ({"d": 3}, True)
    assert fp.missing_required_keys(const_schema(), {}, False) == ["m", "r"]


def test_with_partial_values_every_required_field_holds_the_fields_missing_apply():
    out, scalar = validate(const_schema(), {}, allow_partial=True)
    assert out == {"m": MISSING, "r": MISSING, "d": 3} and list(out) == ["m", "r", "d"]
    assert scalar is False


@pytest.mark.parametrize("symbolic_default, result, missing", [(False, {"d": 3}, ["m", "r"]), (True, {"m": [MISSING], "d": 3}, ["r"])])
def test_a_default_holding_the_missing_value_serves_only_a_symbolic_field(symbolic_default, result, missing):
    out, _ = validate(const_schema(), {}, symbolic_default=symbolic_default)
    assert out == result
    assert fp.missing_required_keys(const_schema(), {}, symbolic_default) == missing


def test_result_is_a_new_dict_in_declaration_order_and_kwargs_is_untouched():
    kwargs = {"d": 4, "r": 1}
    out, scalar = validate(const_schema(), kwargs)
    assert out is not kwargs and kwargs == {"d": 4, "r": 1}
    assert list(out) == ["r", "d"] and scalar is True


def test_an_invalid_value_is_reported_before_undeclared_keys():
    with pytest.raises(TypeError, match="path=r"):
        validate(const_schema(), {"zz": 1, "r": "x"})


def test_undeclared_keys_are_listed_sorted_after_every_field_passed():
    with pytest.raises(KeyError) as e:
        validate(const_schema(), {"zz": 1, "r": 1, "aa": 2}, root_path="obj")
    assert e.value.args == ("Keys ['aa', 'zz'] are not allowed in Schema. (parent='obj')",)


def test_kwargs_that_is_not_a_dict_is_refused_on_the_constant_road():
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'dict'$"):
        validate(const_schema(), [])
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'dict'$"):
        fp.missing_required_keys(const_schema(), [], False)


def test_bypass_keeps_given_values_unchecked_on_the_constant_road():
    s = Schema([Field("r", N.Int(min_value=0))])
    assert validate(s, {"r": -5}, bypass=True) == ({"r": -5}, True)
    with pytest.raises(ValueError):
        validate(s, {"r": -5})


@pytest.mark.parametrize("omit, path", [(False, "path=r"), (True, "path=)")])
def test_omit_paths_gives_nested_checks_no_path(omit, path):
    s = Schema([Field("r", N.Int(min_value=0))])
    with pytest.raises(ValueError) as e:
        validate(s, {"r": -1}, omit_paths=omit)
    assert path in str(e.value)


def test_a_key_passed_with_the_missing_value_counts_as_passed():
    s = Schema([Field("d", N.Int(default=2))])
    assert fp.missing_required_keys(s, {"d": MISSING}, False) == []
    with pytest.raises(ValueError, match="Required value is not specified"):
        validate(s, {"d": MISSING})
    assert validate(s, {"d": MISSING}, allow_partial=True)[0] == {"d": MISSING}


@pytest.mark.parametrize(
    "spec, symbolic_default, called",
    [
        (lambda: N.Int(default_factory=lambda: 5), True, [("x", 5)]),
        (lambda: N.Int(default_factory=lambda: 5), False, []),
        (lambda: N.Int(default=5), True, []),
    ],
    ids=["factory-symbolic", "factory-not-symbolic", "plain-default"],
)
def test_a_factory_default_of_a_symbolic_field_goes_through_the_child_transform(spec, symbolic_default, called):
    calls = []
    out, _ = validate(Schema([Field("x", spec())]), {}, child_transform=recording(calls), symbolic_default=symbolic_default)
    assert out == {"x": 5} and calls == called


def logged(calls, name, fn=lambda v: v):
    def run(value):
        calls.append((name, value))
        return fn(value)
    return run


def field_cases(calls):
    """(field, symbolic_default, the result, the calls) for an absent field
    whose default the constant road fills. The paths are omitted: the probe's
    key paths are not the module's, which a nested apply would meet."""
    double = logged(calls, "double", lambda v: v * 2)
    return [
        # The field runs on the default as on a given value: user code once,
        # the child transform (a symbolic field's) on what the field made.
        (Field("x", N.Int(default=5).set_transform(double)), True, 10, [("double", 5), ("", 10)]),
        (Field("x", N.Int(default=5).set_transform(double)), False, 10, [("double", 5)]),
        (Field("x", N.Int(default=5)).set_validator(logged(calls, "check")), False, 5, [("check", 5)]),
        # The stored default went through the spec when it was set ([10]).
        (Field("x", N.List(N.Int().set_transform(double), default=[5])), True, [20],
         [("double", 10), ("[0]", 20), ("", [20])]),
        # Without user code on the way the default is stored as it is: no
        # child transform, not even for a container.
        (Field("x", N.List(N.Int(), default=[5])), True, [5], []),
        # A default holding the missing value (a symbolic field's) is taken
        # with partial values allowed.
        (Field("x", N.Dict([("a", N.Int())]).set_transform(logged(calls, "dict"))), True, {"a": MISSING},
         [("dict", {"a": MISSING}), ("a", MISSING), ("", {"a": MISSING})]),
    ]


@pytest.mark.parametrize("case", range(6), ids=["transformed, symbolic", "transformed", "validated",
                                                "transformed elements", "plain list", "holding the missing value"])
def test_an_absent_default_meets_its_field_as_a_given_value_would(case):
    calls = []
    field, symbolic_default, result, expected = field_cases(calls)[case]
    schema = Schema([field])
    calls.clear()
    out, _ = validate(schema, {}, child_transform=recording(calls), symbolic_default=symbolic_default,
                      omit_paths=True)
    assert out == {"x": result} and calls == expected


def test_proven_scalars():
    s = Schema([Field("a", N.Any()), Field("b", N.Any())])
    assert validate(s, {"a": 1, "b": "s"})[1] is True
    assert validate(s, {"a": 1, "b": [1]})[1] is False
    assert validate(s, {"a": 1, "b": True})[1] is True


# The open road.


def test_open_road_validates_constants_before_the_wildcard_then_its_keys_then_the_rest():
    calls = []
    s = Schema(
        [Field("a", N.Any()), Field(StrKey(), N.Any()), Field("c", N.Any())], allow_nonconst_keys=True
    )
    kwargs = {"z": 1, "c": 2, "a": 3, "y": 4}
    out, scalar = validate(s, kwargs, child_transform=recording(calls), symbolic_default=True)
    assert [p for p, _ in calls] == ["a", "z", "y", "c"]
    assert list(out) == ["a", "c", "z", "y"] and scalar is True


def test_open_road_lists_a_constant_declared_after_the_wildcard_before_wildcard_keys():
    out, _ = validate(open_schema(), {"z": 1, "c": 2})
    assert list(out) == ["a", "c", "z"] and out == {"a": 1, "c": 2, "z": 1}


def test_open_road_fills_an_absent_required_constant_through_the_missing_fill():
    with pytest.raises(ValueError, match="Required value is not specified"):
        validate(open_schema(), {"z": 1})
    assert validate(open_schema(), {"z": 1}, allow_partial=True)[0]["c"] == MISSING


def test_bypass_does_not_reach_the_open_road():
    with pytest.raises(TypeError, match="path=z"):
        validate(open_schema(), {"z": "not an int", "c": 1}, bypass=True)


def test_open_road_takes_the_missing_required_keys_of_the_plan_constants():
    assert fp.missing_required_keys(open_schema(), {"z": 1}, False) == ["c"]
    assert fp.missing_required_keys(open_schema(), {"c": 1}, False) == []


# The general road.


def test_an_open_schema_with_a_non_str_key_takes_the_general_road():
    with pytest.raises(KeyError) as e:
        validate(open_schema(), {"c": 1, 3: 1})
    assert e.value.args == ("Keys [3] are not allowed in Schema. (parent='None')",)


def test_general_road_follows_schema_apply_on_a_copy():
    s = Schema([Field("a", N.Int(default=1)), Field(StrKey(regex="^x"), N.Int())], allow_nonconst_keys=True)
    kwargs = {"x1": 5}
    out, scalar = validate(s, kwargs)
    assert out == {"a": 1, "x1": 5} and list(out) == ["a", "x1"] and kwargs == {"x1": 5}
    assert scalar is False


def test_general_road_passes_symbolic_default_as_respect_raw_storage():
    s = Schema([Field("a", N.Int()), Field(StrKey(regex="^x"), N.Int())], allow_nonconst_keys=True)
    for symbolic_default, called in ((False, ["x1"]), (True, ["a", "x1"])):
        calls = []
        validate(s, {"a": 1, "x1": 2}, child_transform=recording(calls), symbolic_default=symbolic_default)
        assert [p for p, _ in calls] == called


def test_missing_required_keys_of_a_schema_without_plan_walks_the_fields_by_attribute():
    s = Schema(
        [Field("a", N.Int()), Field("b", N.Int(default=1)), Field(StrKey(regex="^x"), N.Int()), Field("c", N.Any(default=[MISSING]))],
        allow_nonconst_keys=True,
    )
    # No usable-default rule here: a default holding the missing value counts as a default.
    assert fp.missing_required_keys(s, {}, False) == ["a"]
    assert fp.missing_required_keys(s, {"a": 1}, False) == []


# The plan's constant-key test.


@pytest.mark.parametrize(
    "key, expected",
    [("a", True), ("c", True), ("z", False), (1, False), (b"a", False), ("\ud800", False)],
)
def test_key_in_plan_consts(key, expected):
    assert fp.key_in_plan_consts(open_schema(), key) is expected


def test_key_in_plan_consts_matches_a_str_subclass_by_its_text():
    class S(str):
        def __hash__(self):
            return 0

        def __eq__(self, other):
            return False

    assert fp.key_in_plan_consts(open_schema(), S("a")) is True
    assert fp.key_in_plan_consts(const_schema(), "m") is None


def test_kwargs_growing_during_the_open_walk_is_the_internal_error():
    kwargs = {"z": 2, "c": 1}

    def transform(path, field, value):
        kwargs[f"k{len(kwargs)}"] = 1
        return value

    with pytest.raises(BaseException) as e:
        validate(open_schema(), kwargs, child_transform=transform, symbolic_default=True)
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "dictionary changed size during iteration"


def test_the_constant_road_needs_the_typing_bridge_before_any_field(subpython):
    out = subpython(
        """
        from vorn import install
        from vorn_core import _native as N
        import _vorn_funnel_probe as fp
        install.install_all()  # the module's bridge; the probe copy's stays empty
        seen = []
        f = N.Field("a", N.Int())
        f.set_validator(seen.append)
        try:
            fp.validate_fields_native(N.Schema([f]), {"a": 1})
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), e, seen)
        """
    )
    assert out.split(" ", 1)[1].strip() == "False typing bridge not installed []"
