"""Element rules and inline checks of the general pipeline: constrained
primitives, noneable specs, unions of primitives and records are accepted in
one native loop, and nothing observable changes. A failing element deep in a
list gives the message and path of the full pipeline; a transform, a host
subclass of a spec or field, a custom-typed value or a candidate with its own
comparison still takes the full pipeline, called exactly as often as before.
A str-subclass key that shares a constant's text but not its equality is
validated or refused, never taken for the constant."""
import pytest

from vorn import install, typing_bridge
from vorn_core import _native as n
from vorn_core._native import Dict, Enum, Field, Float, Int, KeyPath, List, Schema, Str, StrKey, Union

install.install_all()

DEEP = 700  # the index of the failing element


def five():
    return Dict(Schema([Field("id", Int()), Field("name", Str()), Field("score", Float()),
                        Field("ok", Bool()), Field("tags", List(Str()))]))


def ten():
    return Dict(Schema([Field(f"k{i}", Int(min_value=0)) for i in range(10)]))


Bool = n.Bool


def record(i):
    return {"id": i, "name": f"n{i}", "score": i * 0.5, "ok": True, "tags": ["a", "b"]}


def ten_record(i):
    return {f"k{j}": i + j for j in range(10)}


def with_bad(make, bad, size=1000):
    data = [make(i) for i in range(size)]
    data[DEEP] = bad
    return data


# (element spec, good element builder, bad element, error type, message with
# the root path "rows" and the list index DEEP)
SHAPES = [
    (lambda: Int(min_value=0), lambda i: i, -5, ValueError,
     "Value -5 is out of range (min=0, max=None). (path=rows[700])"),
    (lambda: Str(regex=r"^[a-z]+[0-9]+$"), lambda i: f"item{i}", "9lives", ValueError,
     "String '9lives' does not match regular expression '^[a-z]+[0-9]+$'. (path=rows[700])"),
    (lambda: Float(max_value=1e9), lambda i: i * 0.5, 2e9, ValueError,
     "Value 2000000000.0 is out of range (min=None, max=1000000000.0). (path=rows[700])"),
    (lambda: Enum(["a", "b", "c"]), lambda i: "abc"[i % 3], "d", ValueError,
     "Value 'd' is not in candidate list ['a', 'b', 'c']. (path=rows[700])"),
    (lambda: Union([Int(), Str()]), lambda i: i if i % 2 else str(i), 1.5, TypeError,
     "Expect (<class 'int'>, <class 'str'>) but encountered <class 'float'>: 1.5. (path=rows[700])"),
    (lambda: Int(is_noneable=True), lambda i: None if i % 2 else i, "x", TypeError,
     "Expect <class 'int'> but encountered <class 'str'>: x. (path=rows[700])"),
    (five, record, dict(record(0), name=5), TypeError,
     "Expect <class 'str'> but encountered <class 'int'>: 5. (path=rows[700].name)"),
    (five, record, dict(record(0), tags=["a", 3]), TypeError,
     "Expect <class 'str'> but encountered <class 'int'>: 3. (path=rows[700].tags[1])"),
    (ten, ten_record, dict(ten_record(0), k7=-1), ValueError,
     "Value -1 is out of range (min=0, max=None). (path=rows[700].k7)"),
]


@pytest.mark.parametrize("make, good, bad, error, message", SHAPES)
def test_a_valid_list_comes_back_as_itself(make, good, bad, error, message):
    data = [good(i) for i in range(1000)]
    assert List(make()).apply(data) is data


@pytest.mark.parametrize("inplace", [True, False])
@pytest.mark.parametrize("make, good, bad, error, message", SHAPES)
def test_a_failing_element_deep_in_a_list_keeps_its_message_and_path(make, good, bad, error, message, inplace):
    spec = List(make())
    with pytest.raises(error) as info:
        spec.apply(with_bad(good, bad), root_path=KeyPath("rows"), inplace=inplace)
    assert str(info.value) == message


@pytest.mark.parametrize("make, good, bad, error, message", SHAPES)
def test_a_dict_field_of_the_shape_fails_the_same_way(make, good, bad, error, message):
    # The schema's roads reach the element through the funnel.
    spec = Dict(Schema([Field("rows", List(make()))]))
    with pytest.raises(error) as info:
        spec.apply({"rows": with_bad(good, bad)})
    assert str(info.value) == message


@pytest.mark.parametrize("value, expected", [(-1, "Value -1 is out of range (min=0, max=10). (path=a)"),
                                             (11, "Value 11 is out of range (min=0, max=10). (path=a)")])
def test_the_funnel_checked_tier_builds_the_path_only_for_its_message(value, expected):
    spec = Dict(Schema([Field("a", Int(min_value=0, max_value=10)), Field("b", Str(regex="x"))]))
    good = {"a": 10, "b": "xy"}
    assert spec.apply(good) is good
    with pytest.raises(ValueError) as info:
        spec.apply({"a": value, "b": "xy"})
    assert str(info.value) == expected
    with pytest.raises(ValueError, match=r"String 'y' does not match regular expression 'x'. \(path=b\)"):
        spec.apply({"a": 0, "b": "y"})


def test_conversions_still_write_back():
    # An int for a Float element is converted by the full pipeline.
    data = [0.5, 2, 1.5]
    out = List(Float(max_value=10.0)).apply(data)
    assert out is data and data == [0.5, 2.0, 1.5] and type(data[1]) is float
    rows = [{"id": 1, "name": "a", "score": 3, "ok": True, "tags": []}]
    assert List(five()).apply(rows) is rows and type(rows[0]["score"]) is float


# --- what still takes the full pipeline, call for call ------------------------------

class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, value):
        self.calls += 1
        return value


def test_a_transform_runs_for_every_element():
    t = Counter()
    data = list(range(50))
    spec = Int(min_value=0)
    spec.set_transform(t)
    assert List(spec).apply(data) == data
    assert t.calls == 50


class HostSpec(typing_bridge.ValueSpec):
    """A host value spec over ints with a lower bound, counting its applies."""

    forward_refs = frozenset()
    is_noneable = False
    _is_any_type = False
    _exact_leaf_type = None
    value_type = int
    _value_type = int

    def __init__(self):
        self.calls = 0

    def apply(self, value, **kwargs):
        self.calls += 1
        return Int(min_value=0).apply(value, root_path=kwargs.get("root_path"))

    def __repr__(self):
        return "HostSpec()"


class CountingSchema(Schema):
    calls = 0

    def apply(self, *args, **kwargs):
        CountingSchema.calls += 1
        return super().apply(*args, **kwargs)


def test_a_host_spec_is_called_for_every_element():
    spec = HostSpec()
    data = list(range(40))
    assert List(spec).apply(data) is data
    assert spec.calls == 40
    with pytest.raises(ValueError, match=r"\(path=\[3\]\)"):
        List(spec).apply([0, 1, 2, -1])


def test_a_host_subclass_of_a_schema_is_called_for_every_record():
    spec = List(Dict(CountingSchema([Field("a", Int(min_value=0))])))
    CountingSchema.calls = 0
    rows = [{"a": i} for i in range(30)]
    assert spec.apply(rows) is rows
    assert CountingSchema.calls == 30


def test_a_deferred_field_value_still_goes_through_field_apply():
    spec = List(Dict(Schema([Field("a", Float(max_value=10.0)), Field("b", Int(min_value=0))])))
    rows = [{"a": 1.5, "b": 1}, {"a": True, "b": 2}, {"a": 2.5, "b": 3}]
    assert spec.apply(rows) is rows
    assert rows[1]["a"] == 1.0 and type(rows[1]["a"]) is float


class Custom:
    __vorn_custom_typing__ = True
    calls = 0

    def custom_apply(self, path, value_spec, **kwargs):
        Custom.calls += 1
        return (False, 7)


def test_a_custom_typed_element_runs_its_hook_once():
    Custom.calls = 0
    data = [1, Custom(), 2, Custom()]
    out = List(Int(min_value=0)).apply(data)
    assert out == [1, 7, 2, 7] and Custom.calls == 2
    Custom.calls = 0
    rows = [{"a": 1}, {"a": Custom()}]
    assert List(Dict(Schema([Field("a", Int(min_value=0))]))).apply(rows) == [{"a": 1}, {"a": 7}]
    assert Custom.calls == 1


class Loud:
    """An enum candidate with its own equality: counted, never skipped or doubled."""
    calls = 0

    def __eq__(self, other):
        Loud.calls += 1
        return False

    __hash__ = object.__hash__


def test_an_enum_candidate_with_its_own_equality_is_compared_once_per_element():
    Loud.calls = 0
    data = ["a", "b", "a"]
    assert List(Enum(["a", Loud(), "b"])).apply(data) is data
    assert Loud.calls == 1  # only "b" reaches the second candidate


def test_a_str_subclass_element_is_not_taken_for_a_str():
    class S(str):
        pass

    data = ["item1", S("item2")]
    assert List(Str(regex=r"^item")).apply(data) == data


# --- a str-subclass key never stands for a constant ----------------------------------

class Sym(str):
    """A symbol keeping its text's hash but never equal to a plain str."""

    def __eq__(self, other):
        return type(other) is Sym and str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = str.__hash__


def open_schema():
    return Schema([Field("a", Int(default=1)), Field(StrKey(), Str())], allow_nonconst_keys=True)


@pytest.mark.parametrize("road", ["open plan", "general"])
def test_a_symbol_key_with_a_constant_s_text_is_validated_by_the_wildcard(road):
    value = {Sym("a"): [1, 2]}
    transform = None if road == "open plan" else (lambda path, field, v: v)
    with pytest.raises(TypeError, match="Expect <class 'str'> but encountered <class 'list'>"):
        open_schema().apply(value, child_transform=transform)
    ok = {Sym("a"): "x"}
    out = open_schema().apply(ok, child_transform=transform)
    assert out[Sym("a")] == "x" and dict.__getitem__(out, "a") == 1 and len(out) == 2


def test_a_symbol_key_is_refused_by_every_all_constant_road():
    schema = Schema([Field("a", Int(default=1))])
    with pytest.raises(KeyError, match="not allowed"):
        schema.apply({Sym("a"): 2})
    with pytest.raises(KeyError, match="not allowed"):
        schema.apply({Sym("a"): 2}, child_transform=lambda path, field, v: v)


def test_a_str_subclass_key_equal_to_its_text_is_still_the_constant():
    class Plain(str):
        pass

    schema = open_schema()
    value = {Plain("a"): 5}
    assert schema.apply(value) == {"a": 5}
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        schema.apply({Plain("a"): "x"})
