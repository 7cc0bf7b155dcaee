"""Per-kind application of List, Tuple, Union, Dict and Callable specs: which
children are applied, with which keywords and paths, what is written back
and where, the length and candidate errors, and the readers of payload
lists that callers may change."""
import typing

import pytest

import gc_stress

import test_spec_engine as probe_host  # the probe's bridge and kvlist cell, installed once
from spec_host import MISSING, KeyPath, raises_internal
from vorn import typing_bridge
from vorn_core import _native as n


class Recorder(typing_bridge.ValueSpec):
    """A host value spec that records its apply calls and answers as told."""

    forward_refs = frozenset()
    is_noneable = False
    _is_any_type = False

    def __init__(self, answer=None, leaf=None, value_type=None, name="R"):
        self.answer = answer or (lambda v: v)
        self._exact_leaf_type = leaf
        self._value_type = value_type
        self.value_type = value_type
        self.name = name
        self.calls = []

    def apply(self, value, **kwargs):
        self.calls.append((value, kwargs))
        return self.answer(value)

    def applied(self):
        return [v for v, _ in self.calls]

    def __repr__(self):
        return self.name


class Other(Recorder):
    """A second recorder class: a Union takes one candidate per (class, value type)."""


class SymList(list):
    """Stands in for the host's symbolic list: writes go through its own method."""

    def __init__(self, items):
        super().__init__(items)
        self.writes = []
        self.reads = []

    def _set_item_without_permission_check(self, index, value):
        self.writes.append((index, value))
        list.__setitem__(self, index, value)
        return "ignored"

    def sym_getattr(self, index):
        self.reads.append(index)
        return list.__getitem__(self, index)


def boxed(v):
    return ("boxed", v)


def identity_transform(path, field, value):
    return value


identity_transform._vorn_scalar_identity = False  # presence counts, not the value


def recording_transform(seen):
    def transform(path, field, value):
        seen.append((str(path), value))
        return value
    return transform


# --- List ---------------------------------------------------------------------------

def test_list_passes_only_items_that_need_the_element_spec():
    r = Recorder(boxed, leaf=int)
    s = n.List(r)
    value = [1, 2, True]
    out = s._apply(value, False, None, None, inplace=False)
    assert out == [1, 2, ("boxed", True)] and out is not value and value == [1, 2, True]
    assert r.calls == [(True, {"allow_partial": False, "inplace": False, "root_path": KeyPath(2)})]


@pytest.mark.parametrize("make, inplace, same", [
    (list, True, True),
    (list, False, False),
    (SymList, True, True),
    (SymList, False, True),
])
def test_list_working_copy(make, inplace, same):
    value = make(["a", 2])
    out = n.List(Recorder(boxed, leaf=int)).apply(value, inplace=inplace)
    assert (out is value) is same and out == [("boxed", "a"), 2]
    assert value[0] == (("boxed", "a") if same else "a")


def test_symbolic_list_is_read_and_written_through_its_methods():
    value = SymList(["a", 2, "b"])
    out = n.List(Recorder(boxed, leaf=int)).apply(value, inplace=False, root_path=KeyPath.parse("x"))
    assert out is value and value.reads == [0, 1, 2]
    assert value.writes == [(0, ("boxed", "a")), (2, ("boxed", "b"))]


def test_unchanged_items_are_not_written():
    value = SymList(["a", "b"])
    r = Recorder(leaf=int)
    assert n.List(r).apply(value) is value and value.writes == [] and r.applied() == ["a", "b"]


def test_list_items_apply_under_their_child_paths():
    r = Recorder()
    n.List(r).apply(["a", "b"], root_path=KeyPath.parse("x.y"), allow_partial=True)
    assert [(v, str(kw["root_path"]), kw["allow_partial"]) for v, kw in r.calls] == [
        ("a", "x.y[0]", True), ("b", "x.y[1]", True)]


def test_a_child_transform_sends_every_item_through_the_element_field():
    r = Recorder(leaf=int)
    seen = []
    out = n.List(r).apply([1, "a"], child_transform=recording_transform(seen))
    assert out == [1, "a"] and r.applied() == [1, "a"]
    assert seen == [("[0]", 1), ("[1]", "a")]
    assert set(r.calls[0][1]) == {"allow_partial", "child_transform", "root_path", "inplace"}


def test_a_scalar_identity_child_transform_keeps_the_leaf_skip():
    r = Recorder(leaf=int)
    n.List(r).apply([1, "a"], child_transform=identity_transform)
    assert r.applied() == ["a"]


def test_any_elements_skip_fast_values_and_plain_containers_without_a_transform():
    class Custom:
        __vorn_custom_typing__ = True

        def __init__(self):
            self.seen = 0

        def custom_apply(self, path, spec, allow_partial=False, child_transform=None):
            self.seen += 1
            return False, self

    c = Custom()
    items = [None, 1, "s", 1.5, b"b", (1,), {"k": 1}, [1], c]
    assert n.List(n.Any()).apply(items) == items and c.seen == 1


def test_any_elements_with_a_scalar_identity_transform_apply_containers():
    seen = []

    def transform(path, field, value):
        seen.append(value)
        return value

    transform._vorn_scalar_identity = True
    n.List(n.Any()).apply([None, 1, "s", {"k": 1}, [1]], child_transform=transform)
    assert seen == [{"k": 1}, [1]]


def test_list_stops_at_the_first_failing_item_keeping_earlier_writes():
    def answer(v):
        if v == "bad":
            raise ValueError("refused")
        return v.upper()

    value = SymList(["a", "bad", "c"])
    with pytest.raises(ValueError, match="refused"):
        n.List(Recorder(answer)).apply(value)
    assert value == ["A", "bad", "c"]


def test_list_errors_name_the_element_path():
    with pytest.raises(TypeError, match=r"^Expect <class 'int'> but encountered <class 'str'>: x\. \(path=a\[1\]\)$"):
        n.List(int).apply([1, "x"], root_path=KeyPath.parse("a"))
    with pytest.raises(ValueError, match=r"^Length of list \[1\] is less than min size \(2\)\. \(path=\)$"):
        n.List(int, min_size=2).apply([1])


def test_list_coerces_elements_in_a_copy_of_an_exact_list():
    value = [1, 2]
    out = n.List(float).apply(value, inplace=False)
    assert out == [1.0, 2.0] and value == [1, 2] and type(out[0]) is float
    assert n.List(float).apply(value) is value and type(value[0]) is float


# --- Tuple --------------------------------------------------------------------------

@pytest.mark.parametrize("spec, value, root, text", [
    (n.Tuple([int, int]), (1, 2, 3), None,
     "Length of input tuple (3) does not match the length of spec (2). Input: (1, 2, 3), "
     "Spec: Tuple([Int(), Int()]) (path=)"),
    (n.Tuple([int]), (), "a.b",
     "Length of input tuple (0) does not match the length of spec (1). Input: (), Spec: Tuple([Int()]) (path=a.b)"),
    (n.Tuple(int, min_size=2), (1,), None, "Length of tuple (1,) is less than min size (2). (path=)"),
    (n.Tuple(int, min_size=2, max_size=3), (1,), None, "Length of tuple (1,) is less than min size (2). (path=)"),
    (n.Tuple(int, max_size=2), (1, 2, 3), "x", "Length of tuple (1, 2, 3) is greater than max size (2). (path=x)"),
])
def test_tuple_length_errors(spec, value, root, text):
    with pytest.raises(ValueError) as info:
        spec.apply(value, root_path=KeyPath.parse(root) if root else None)
    assert str(info.value) == text


def test_tuple_applies_every_item_into_a_new_plain_tuple():
    class Pair(tuple):
        pass

    r = Recorder(leaf=int)
    value = Pair((1, 2))
    out = n.Tuple(r, size=2).apply(value, inplace=False, root_path=KeyPath.parse("t"))
    assert type(out) is tuple and out == (1, 2)
    assert [(v, str(kw["root_path"]), kw["inplace"]) for v, kw in r.calls] == [(1, "t[0]", False), (2, "t[1]", False)]
    assert list(r.calls[0][1]) == ["allow_partial", "inplace", "root_path"]
    same = (1, 2)
    assert n.Tuple(Recorder(), size=2).apply(same) is not same


def test_variable_tuple_uses_its_one_field_for_every_item():
    r = Recorder(boxed)
    assert n.Tuple(r).apply(("a", "b", "c")) == tuple(("boxed", v) for v in "abc")


def test_fixed_tuple_uses_the_field_of_each_position():
    assert n.Tuple([int, float]).apply((1, 2)) == (1, 2.0)
    with pytest.raises(TypeError, match=r"\(path=\[1\]\)$"):
        n.Tuple([int, int]).apply((1, "x"))


def test_tuple_with_a_child_transform_goes_through_the_fields():
    seen = []
    r = Recorder()
    n.Tuple([r, r]).apply((1, 2), child_transform=recording_transform(seen))
    assert seen == [("[0]", 1), ("[1]", 2)] and r.applied() == [1, 2]


# --- Union --------------------------------------------------------------------------

def test_type_map_hands_a_leaf_candidate_the_value_without_a_call():
    a, b = Recorder(leaf=int, value_type=int, name="A"), Recorder(value_type=str, name="B")
    u = n.Union([a, b])
    assert u._candidate_type_map == {int: a, str: b}
    assert u.apply(5) == 5 and a.calls == []
    assert u.apply("s", root_path=KeyPath.parse("p")) == "s"
    assert b.calls == [("s", {"allow_partial": False, "child_transform": None, "root_path": KeyPath.parse("p"),
                              "inplace": True})]


def test_type_map_with_native_candidates():
    u = n.Union([n.Int(), n.List(int)])
    value = [1]
    assert u.apply(3) == 3 and u.apply(value) is value
    with pytest.raises(TypeError, match=r"\(path=\[0\]\)$"):
        u.apply(["x"])


def test_type_map_applies_a_constrained_candidate():
    u = n.Union([n.Int(min_value=0), n.Str(regex="^a")])
    assert u.apply(3) == 3 and u.apply("ab") == "ab"
    with pytest.raises(ValueError, match=r"^Value -1 is out of range \(min=0, max=None\)\. \(path=p\)$"):
        u.apply(-1, root_path=KeyPath.parse("p"))
    with pytest.raises(ValueError, match="does not match regular expression"):
        u.apply("b")


class Partial:
    __vorn_maybe_partial__ = True

    def __init__(self, partial):
        self.sym_partial = partial


def test_type_map_object_candidate_accepts_bound_objects():
    u = n.Union([n.Object(Partial), n.Int()])
    bound = Partial(False)
    assert u.apply(bound) is bound
    partial = Partial(True)
    assert u.apply(partial, allow_partial=True) is partial
    with pytest.raises(ValueError, match=r"^Object .* is not fully bound\. \(path=\)$"):
        u.apply(partial)


def test_typed_pass_decides_and_its_error_propagates():
    def refuse(v):
        raise ValueError("A refused")

    a = Recorder(refuse, value_type=int, name="A")
    b = Recorder(value_type=None, name="B")
    with pytest.raises(ValueError, match="A refused"):
        n.Union([a, b]).apply(5)
    assert b.calls == []


def test_untyped_pass_moves_on_after_type_errors_only():
    def type_error(v):
        raise TypeError("no")

    def key_error(v):
        raise KeyError("stop")

    a, b = Recorder(type_error, name="A"), Other(boxed, name="B")
    assert n.Union([a, b]).apply(5) == ("boxed", 5) and a.applied() == [5]
    with pytest.raises(KeyError):
        n.Union([Recorder(key_error, name="A"), b]).apply(5)


def test_typed_retry_pass_applies_typed_candidates_that_did_not_match():
    def type_error(v):
        raise TypeError("no")

    typed = Recorder(boxed, value_type=str, name="T")
    untyped = Recorder(type_error, name="U")
    assert n.Union([typed, untyped]).apply(5) == ("boxed", 5)
    assert untyped.applied() == [5] and typed.applied() == [5]


def test_typed_pass_tests_generic_value_types_through_the_host():
    a = Recorder(boxed, value_type=typing.List[int], name="A")
    b = Recorder(value_type=None, name="B")
    assert n.Union([a, b]).apply([1]) == ("boxed", [1])
    assert b.calls == []


def test_no_candidate_is_a_type_error_without_a_path():
    def type_error(v):
        raise TypeError("no")

    u = n.Union([Recorder(type_error, name="A"), Recorder(type_error, value_type=str, name="B")])
    with pytest.raises(TypeError) as info:
        u.apply(5, root_path=KeyPath.parse("deep.path"))
    assert str(info.value) == "5 does not match any candidate of Union([A, B])."


def test_union_with_an_unresolved_forward_reference_passes_the_value():
    u = n.Union([n.Object("NeverDefinedAnywhere"), n.Int()])
    value = object()
    assert u.apply(value) is value


def test_union_coercion_then_dispatch():
    assert n.Union([n.Float(), n.Str()]).apply(3) == 3.0


# --- Dict ---------------------------------------------------------------------------

def test_schemaless_dict_returns_its_value():
    value = {1: object()}
    assert n.Dict().apply(value, inplace=False) is value


def test_open_string_loop_applies_and_writes_back():
    r = Recorder(boxed, leaf=int)
    s = n.Dict(r, default={})
    value = {"a": 1, "b": "x"}
    out = s.apply(value, inplace=False, root_path=KeyPath.parse("cfg"))
    assert out == {"a": 1, "b": ("boxed", "x")} and out is not value and value["b"] == "x"
    assert r.calls == [("x", {"allow_partial": False, "inplace": False, "root_path": KeyPath.parse("cfg.b")})]
    assert s.apply(value) is value and value["b"] == ("boxed", "x")


def test_open_string_loop_writes_through_item_assignment_of_a_dict_subclass():
    class Recording(dict):
        def __setitem__(self, k, v):
            self.setdefault("_writes", []).append(k)
            super().__setitem__(k, v)

    value = Recording(a="x", b=1)
    out = n.Dict(Recorder(boxed, leaf=int), default={}).apply(value, inplace=False)
    assert out is value and value["_writes"] == ["a"]


def test_open_string_any_applies_only_custom_and_missing_values():
    with pytest.raises(ValueError, match=r"^Required value is not specified\. \(Path='b'"):
        n.Dict(n.Any(), default={}).apply({"a": object(), "b": MISSING, "c": [1]})
    value = {"a": object(), "b": MISSING}
    out = n.Dict(n.Any(), default={}).apply(value, allow_partial=True)
    assert out is value and value["b"] is not MISSING and isinstance(value["b"], type(MISSING))


def test_open_string_loop_errors_name_the_key():
    with pytest.raises(TypeError, match=r"\(path=cfg\.b\)$"):
        n.Dict(int, default={}).apply({"a": 1, "b": "x"}, root_path=KeyPath.parse("cfg"))


# The schema road, driven through the probe's spec class and a schema double.
PKeyPath = probe_host.KeyPath


class FakeSchema:
    _const_bulk_check = None

    def __init__(self, open_spec=None, fields=None):
        if fields is None:
            fields = {n.StrKey(): n.Field(n.StrKey(), open_spec)} if open_spec is not None else {}
        self.fields = fields
        self.calls = []

    def apply(self, value, **kwargs):
        self.calls.append((dict(value), kwargs))
        return value

    def values(self):
        return list(self.fields.values())


def probe_dict(schema):
    return probe_host.S("Dict", value_type=dict, schema=schema, default={})


def test_a_non_string_key_hands_the_working_dict_to_the_schema():
    r = Recorder(boxed, leaf=int)
    schema = FakeSchema(r)
    value = {"a": "x", 2: "y", "c": "z"}
    out = probe_dict(schema).apply(value, inplace=False)
    assert out == {"a": ("boxed", "x"), 2: "y", "c": "z"} and value["a"] == "x"
    assert r.applied() == ["x"]
    [(seen, kwargs)] = schema.calls
    assert seen == out and list(kwargs) == ["allow_partial", "child_transform", "root_path", "inplace"]
    assert kwargs["child_transform"] is None and kwargs["inplace"] is False and str(kwargs["root_path"]) == ""


def test_a_child_transform_or_a_closed_schema_goes_to_the_schema_at_once():
    transform = lambda path, field, value: value  # noqa: E731
    schema = FakeSchema(Recorder())
    spec = probe_dict(schema)
    spec.apply({"a": 1}, child_transform=transform, root_path=PKeyPath.parse("r"))
    assert schema.calls[-1][1]["child_transform"] is transform and str(schema.calls[-1][1]["root_path"]) == "r"
    closed = FakeSchema(fields={n.ConstStrKey("a"): n.Field(n.ConstStrKey("a"), Recorder())})
    probe_dict(closed).apply({"a": 1}, allow_partial=True)
    assert closed.calls[-1] == ({"a": 1}, {"allow_partial": True, "child_transform": None,
                                           "root_path": PKeyPath(), "inplace": True})


# --- Object and Callable ------------------------------------------------------------

def test_object_refuses_partial_objects_unless_allowed():
    s = n.Object(Partial)
    with pytest.raises(ValueError, match=r"is not fully bound\. \(path=o\)$"):
        s.apply(Partial(True), root_path=KeyPath.parse("o"))
    assert s.apply(Partial(False)).sym_partial is False


def test_callable_values_are_validated_by_the_host():
    s = n.Callable([int], kw=[("a", str)], returns=int)
    fn = lambda x, a="": 1  # noqa: E731
    assert s.apply(fn, root_path=KeyPath.parse("f")) is fn
    args, kw, returns, spec_repr, path, value = typing_bridge.CALLABLE_VALIDATE_CALLS[-1]
    assert args is s.args and kw is s.kw and returns is s.return_value
    assert spec_repr == repr(s) and path == "f" and value is fn
    with pytest.raises(TypeError, match="Value is not callable: 5"):
        n.Callable().apply(5)


def test_callable_type_checks_the_callable_type():
    class Tool:
        def __call__(self):
            return 1

    s = n.Callable(callable_type=Tool)
    tool = Tool()
    assert s.apply(tool) is tool
    with pytest.raises(TypeError, match="^Expect"):
        s.apply(len)


# --- payload lists changed by their callers -----------------------------------------

def test_emptied_tuple_fields():
    variable = n.Tuple(int)
    variable.elements.clear()
    with raises_internal("Tuple spec has no element field for index 0"):
        variable.apply((1,))
    assert variable.apply(()) == ()
    fixed = n.Tuple([int, int])
    fixed.elements.clear()
    with pytest.raises(ValueError, match=r"does not match the length of spec \(0\)"):
        fixed.apply((1, 2))


def test_tuple_fields_replaced_with_other_objects():
    s = n.Tuple([int, int])
    s.elements[1] = 5
    with pytest.raises(AttributeError):
        s.apply((1, 2))


def test_emptied_union_candidates():
    u = n.Union([n.Int(), Recorder(value_type=None)])
    u.candidates.clear()
    with pytest.raises(TypeError, match="does not match any candidate"):
        u.apply(1)
    assert u.get_candidate(n.Int()) is None
    mapped = n.Union([n.Int(), n.Str()])
    mapped.candidates.clear()
    assert mapped.apply(1) == 1  # the type map still answers
    with pytest.raises(TypeError, match="^Expect"):
        mapped.apply(1.5)


def test_union_candidates_and_type_map_replaced_with_other_objects():
    u = n.Union([n.Int(), Recorder(value_type=None)])
    u.candidates[:] = [1, 2]
    with pytest.raises(AttributeError):
        u.apply("x")
    mapped = n.Union([n.Int(), n.Str()])
    mapped._candidate_type_map[int] = 5
    with pytest.raises(AttributeError):
        mapped.apply(1)


def test_callable_kw_changed_by_a_caller():
    s = n.Callable(kw=[("a", int)])
    s.kw.clear()
    s.kw.append(5)
    assert s.apply(len) is len
    with pytest.raises(TypeError):
        s.forward_refs
    s.args.append("not a spec")
    with pytest.raises(AttributeError):
        s.forward_refs


# --- no growth per operation ---------------------------------------------------------

def _raises(exc, fn):
    try:
        fn()
    except exc:
        return
    raise AssertionError(f"{exc.__name__} not raised")


class Incompatible(n.SpecBase):
    def is_compatible(self, other):
        return False


def _container_ops():
    lst = n.List(n.Int(min_value=0))
    tup = n.Tuple([int, str])
    var = n.Tuple(int, max_size=2)
    uni = n.Union([n.Int(), n.List(int), n.Str()])
    dct = n.Dict(n.Float(), default={})
    fn = n.Callable([int], kw=[("a", str)], returns=int)
    path = KeyPath.parse("a.b")
    return [
        lambda: (n.List(int, size=2), n.Tuple(int, size=3), n.Union((int, str)), n.Dict(), n.Dict(int, default={}),
                 n.Callable([int], kw=[("k", str)]), n.Functor[..., int], n.List[int], n.Tuple[int, ...],
                 n.Union[int, str, None], n.Callable[[int], str]),
        lambda: (lst.apply([1, 2], inplace=False), lst.apply(SymList([1, 2])), tup.apply((1, "a")),
                 var.apply((1, 2), root_path=path), uni.apply(1), uni.apply([1]), uni.apply("s"),
                 dct.apply({"a": 1}, inplace=False), fn.apply(len)),
        lambda: (_raises(ValueError, lambda: lst.apply([1, -1], root_path=path)),
                 _raises(ValueError, lambda: tup.apply((1,))), _raises(ValueError, lambda: var.apply((1, 2, 3))),
                 _raises(TypeError, lambda: uni.apply(1.5)), _raises(TypeError, lambda: dct.apply({"a": "x"})),
                 _raises(TypeError, lambda: fn.apply(5))),
        lambda: (_raises(ValueError, lambda: n.List(int, size=1, min_size=1)),
                 _raises(ValueError, lambda: n.Tuple([])), _raises(ValueError, lambda: n.Union([int, int])),
                 _raises(TypeError, lambda: n.Callable(kw=[(1, int)])), _raises(TypeError, lambda: n.Dict[int]),
                 _raises(ZeroDivisionError, lambda: n.Union([int, Recorder(lambda v: 1 / 0)]).apply("x"))),
        lambda: (uni.get_candidate(Incompatible()), repr(uni), repr(tup), repr(fn), len(tup), lst.element,
                 uni._candidate_type_map, fn.kw),
    ]


@pytest.mark.skipif(not gc_stress.can_measure_growth(), reason="the allocator counts no blocks")
@pytest.mark.parametrize("index", range(len(_container_ops())))
def test_container_operations_do_not_grow(index):
    gc_stress.assert_no_growth(_container_ops()[index])


@pytest.mark.parametrize("kind, kwargs, value, text", [
    ("Tuple", {"value_type": tuple}, (1,), "elements of a Tuple spec is missing"),
    ("List", {"value_type": list}, [1], "element spec of a List spec is missing"),
])
def test_payloads_without_their_objects_are_internal_errors(kind, kwargs, value, text):
    spec = probe_host.S(kind, **kwargs)
    with raises_internal(text):
        spec.apply(value)
