"""Defaults handed out, never shared: every road that fills a missing value
from a field's stored default stores the value spec's copy of it
(containers, dataclass instances and marked values deep-copied; scalars and
plain objects as they are). No two containers share a copied default, and
nothing done to a stored value, by the user or by a wrapping host's apply,
reaches the spec's own default; a spec called with no arguments hands its
default out the same way. The field runs on a filled default as on a
value given in its place: each road stores what the field's plain apply
gives, its user transforms and validator run once. A frozen field is filled
with its stored value itself, as its frozen rule hands it out, on every
road; the object's fast fill takes its copies from the host's
`copy_default`. Beside them, two
list holds: an item write whose store fails takes its adoption back, and
`__init__` again holds the resulting length to `max_size` before it stores
anything."""
import dataclasses
import time

import pytest

import _vorn_probe as probe
import gc_stress
from run_once_roads import Tally, doubled, plus_one
from symbolic_host import forced, host, plain
from symbolic_host import raw_child as raw
from vorn import object_bridge, symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import MISSING_VALUE, Dict, Insertion, List
from vorn_core import _native as N


@dataclasses.dataclass
class Bag:
    items: list


class Plain:
    pass


def plain_form(value):
    """What a default holds, as plain data: nodes read as the dicts and lists
    they store; a plain object stands for itself."""
    if isinstance(value, dict):
        return {k: plain_form(v) for k, v in dict.items(value)}
    if isinstance(value, list):
        return [plain_form(v) for v in list.__iter__(value)]
    if isinstance(value, tuple):
        return tuple(plain_form(v) for v in value)
    if isinstance(value, set):
        return frozenset(value)
    if isinstance(value, Bag):
        return ("Bag", plain_form(value.items))
    return value


# --- the kinds of default ------------------------------------------------------


@dataclasses.dataclass
class Kind:
    spec: object  # makes the field's value spec
    copied: bool  # whether the copy rule copies its default
    mutate: object = None  # changes a stored value deep inside


def append_to(*keys):
    def mutate(value):
        for key in keys:
            value = value[key]
        value.append(99)
    return mutate


KINDS = {
    "list": Kind(lambda: N.List(N.Int(), default=[1, 2]), True, append_to()),
    "schemaless dict": Kind(lambda: N.Dict(default={"a": [1]}), True, append_to("a")),
    "Any holding a dict": Kind(lambda: N.Any(default={"a": [1]}), True, append_to("a")),
    "derived nested Dict": Kind(lambda: N.Dict([("y", N.Dict([("z", N.List(N.Int(), default=[1]))]))]),
                                True, append_to("y", "z")),
    "scalar": Kind(lambda: N.Int(default=10**30), False),
    "plain object": Kind(lambda: N.Any(default=Plain()), False),
    "dataclass": Kind(lambda: N.Any(default=Bag([1])), True, lambda value: value.items.append(99)),
    "set": Kind(lambda: N.Any(default={1, 2}), True, lambda value: value.add(99)),
    "tuple holding a list": Kind(lambda: N.Any(default=(1, [2])), True, append_to(1)),
}


# --- the roads that fill a missing value -----------------------------------------
# Each takes the field's value spec and gives a function that fills the
# field in a new container and returns what that container stores.


def dict_spec(spec):
    return N.Dict([("x", spec)])


def open_dict_spec(spec):
    """A schema with a non-constant key: the dict construct formalizes each
    given value and leaves the absent fields to the bound spec's apply."""
    return N.Dict([("x", spec), (N.StrKey(regex="o.*"), N.Int())])


def dict_construct(schema, given):
    def road(spec):
        ds = schema(spec)
        return lambda: raw(Dict(dict(given), value_spec=ds), "x")
    return road


def dict_write(spec):
    ds = dict_spec(spec)

    def fill():
        d = Dict({}, value_spec=ds)
        d["x"] = MISSING_VALUE
        return raw(d, "x")
    return fill


def use_value_spec(spec):
    ds = dict_spec(spec)

    def fill():
        d = Dict({})
        d.use_value_spec(ds)
        return raw(d, "x")
    return fill


def list_of_dicts(spec):
    ls = N.List(dict_spec(spec))
    return lambda: raw(raw(List([{}], value_spec=ls), 0), "x")


def notify(self, updates):
    pass


def object_construct(**kwargs):
    def road(spec):
        cls = host_class([N.Field("x", spec)], name="Obj", attr_write=True, _notify_field_updates=notify)
        return lambda: raw(cls(**kwargs), "x")
    return road


def object_write(spec):
    cls = host_class([N.Field("x", spec)], name="Obj", attr_write=True, _notify_field_updates=notify)

    def fill():
        obj = cls()
        obj.x = MISSING_VALUE
        return raw(obj, "x")
    return fill


def record_construct(spec):
    cls = host_record_class([N.Field("x", spec)], name="Rec")
    return lambda: cls().x


def schema_apply(spec):
    schema = dict_spec(spec).schema
    return lambda: schema.apply({})["x"]


def dict_apply(spec):
    ds = dict_spec(spec)
    return lambda: raw(ds.apply({}), "x")


ROADS = {
    "dict construct, absent": dict_construct(dict_spec, {}),
    "dict construct, given missing": dict_construct(dict_spec, {"x": MISSING_VALUE}),
    "open dict construct, absent": dict_construct(open_dict_spec, {}),
    "open dict construct, given missing": dict_construct(open_dict_spec, {"x": MISSING_VALUE}),
    "dict write of the missing value": dict_write,
    "use_value_spec": use_value_spec,
    "Schema.apply": schema_apply,
    "Dict.apply": dict_apply,
    "list of dicts": list_of_dicts,
    "object construct": object_construct(),
    "object construct, partial": object_construct(allow_partial=True),
    "object write of the missing value": object_write,
    "record construct": record_construct,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_filled_default_is_the_spec_copy_and_never_shared(kind, road, host):
    k = KINDS[kind]
    spec = k.spec()
    stored_default = spec.default
    before = plain_form(stored_default)
    fill = ROADS[road](spec)
    first, second = fill(), fill()
    if not k.copied:
        assert first is stored_default and second is stored_default
    else:
        assert first is not stored_default and second is not stored_default and first is not second
        assert plain_form(first) == before
        k.mutate(first)
        assert plain_form(second) == before
        assert plain_form(fill()) == before
    assert spec.default is stored_default
    assert plain_form(stored_default) == before


FROZEN = N.List(N.Int()).freeze([1, 2])


KEPT = {
    "a frozen spec's value, filled": lambda s: raw(Dict({}, value_spec=dict_spec(s)), "x"),
    "a frozen spec's value, applied": lambda s: dict_spec(s).schema.apply({})["x"],
    "a frozen spec called with no arguments": lambda s: s(),
    "a field with validation off": lambda s: N.Schema([N.Field("x", s, enable_validation=False)]).apply({})["x"],
}


@pytest.mark.parametrize("road", KEPT)
def test_the_roads_that_hand_out_the_stored_default_itself(road):
    spec = FROZEN if "frozen" in road else N.List(N.Int(), default=[1, 2])
    assert KEPT[road](spec) is spec.default


# --- a spec called with no arguments hands its default out as a fill does ----------


def grow_everything(value):
    """Appends to every list and adds an entry to every dict inside `value`."""
    if isinstance(value, (list, tuple)):
        for item in list(value):
            grow_everything(item)
    elif isinstance(value, dict):
        for item in list(value.values()):
            grow_everything(item)
    if isinstance(value, list):
        value.append(99)
    elif isinstance(value, dict):
        value["grown"] = 99


CALLED = {
    "empty list": lambda: N.List(N.Int(), default=[]),
    "list": lambda: N.List(N.Int(), default=[1, 2]),
    "nested list": lambda: N.List(N.List(N.Int()), default=[[1], [2]]),
    "list of dicts holding lists": lambda: N.List(N.Dict([("a", N.List(N.Int()))]), default=[{"a": [1]}]),
    "tuple holding a list": lambda: N.Tuple([N.List(N.Int())], default=([1],)),
    "derived nested Dict": lambda: N.Dict([("y", N.Dict([("z", N.List(N.Int(), default=[1]))]))]),
    "scalar": lambda: N.Int(default=10**30),
    "str": lambda: N.Str(default="s"),
    "enum": lambda: N.Enum(["a", "b"], default="b"),
    "frozen list": lambda: N.List(N.Int()).freeze([1, 2]),
}


@pytest.mark.parametrize("kind", CALLED)
def test_a_spec_called_without_arguments_hands_out_what_a_fill_stores(kind):
    spec = CALLED[kind]()
    stored, text = spec.default, repr(spec)
    before = plain_form(stored)
    fills = [schema_apply(spec), dict_construct(dict_spec, {})(spec)]
    first = spec()
    for filled in [fill() for fill in fills]:
        assert (first is stored) is (filled is stored)
        assert type(first) is type(filled) and plain_form(first) == plain_form(filled) == before
    if first is not stored:
        grow_everything(first)
        assert plain_form(first) != before
    # Nothing done to what a call handed out reaches the spec or a later call or fill.
    assert spec.default is stored and plain_form(stored) == before and repr(spec) == text
    assert plain_form(spec()) == before
    assert all(plain_form(fill()) == before for fill in fills)


class CopiedMark:
    __vorn_copy_if_default__ = True


class PartialMark:
    __vorn_maybe_partial__ = False


class Shelf(list):
    pass


@pytest.mark.parametrize("value", [
    None, True, 7, 2.5, "s", b"b", [1, [2]], Shelf([1]), {"a": []}, {1}, (1, []), (1, 2), bytearray(b"x"),
    Bag([1]), Bag, CopiedMark(), PartialMark(), Plain(), Plain, frozenset({1}),
], ids=lambda v: type(v).__name__)
def test_the_host_copy_follows_the_spec_copy_rule(value):
    native, hosted = probe.copy_default_value(value), object_bridge.copy_default(value)
    assert (hosted is value) is (native is value)
    assert type(hosted) is type(native)


# --- a frozen field: its stored value, on every road --------------------------------


@dataclasses.dataclass(eq=False)
class Unequal:
    """Compares by identity: a copy of it is another value."""
    items: list


FROZEN_KINDS = {
    "scalar": lambda: N.Int(default=10**30).freeze(),
    "NaN": lambda: N.Float(default=float("nan")).freeze(),
    "list": lambda: N.List(N.Int()).freeze([1, 2]),
    "marked": lambda: N.Any(default=CopiedMark()).freeze(),
    "maybe-partial": lambda: N.Any(default=PartialMark()).freeze(),
    "eq=False dataclass": lambda: N.Any(default=Unequal([1])).freeze(),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", FROZEN_KINDS)
def test_a_frozen_field_is_filled_with_its_stored_value(kind, road, host):
    spec = FROZEN_KINDS[kind]()
    stored = spec.default
    fill = ROADS[road](spec)
    for got in (fill(), fill()):
        if got is not stored:
            # A wrapping host makes a node of a plain list, the frozen one too.
            assert kind == "list" and host and isinstance(got, List) and list(got) == [1, 2]
    assert spec.default is stored
    if kind == "list":
        assert type(stored) is list and stored == [1, 2]


# --- the object's fast fill copies through the host ----------------------------------


def host_copy(value):
    """A copy of its own kind: a new object, equal to none of the defaults."""
    if type(value) is int:
        return value + 10**20
    if type(value) is str:
        return value + "!"
    if type(value) is float:
        return value + 0.5
    return set(value) | {99}


@pytest.fixture
def host_copies(monkeypatch):
    """The host's `copy_default`, counting: (default, copy) for each call."""
    calls = []

    def hook(value):
        made = host_copy(value)
        calls.append((value, made))
        return made
    monkeypatch.setattr(object_bridge, "copy_default_hook", hook)
    return calls


DEFAULTS = {"i": N.Int(default=10**30), "s": N.Str(default="s"), "f": N.Float(default=0.25),
            "t": N.Any(default={1})}


def fast_class(topo):
    fields = [N.Field("x", N.Int())] + [N.Field(name, spec) for name, spec in DEFAULTS.items()]
    return host_class(fields, name="Fast", topo=topo)


FAST_CLASSES = {topo: fast_class(topo) for topo in (True, False)}


@pytest.mark.parametrize("topo", [True, False])
@pytest.mark.parametrize("given", [(), ("s",), ("i", "f"), tuple(DEFAULTS)])
def test_the_fast_fill_takes_each_absent_default_from_the_host_copy(given, topo, host_copies):
    values = {"i": 5, "s": "v", "f": 1.5, "t": {2}}
    obj = FAST_CLASSES[topo](x=1, **{name: values[name] for name in given})
    absent = [name for name in DEFAULTS if name not in given]
    assert [value for value, _ in host_copies] == [DEFAULTS[name].default for name in absent]
    stored = obj.field_dict()
    for name, (_, made) in zip(absent, host_copies):
        assert stored[name] is made
    for name in given:
        assert stored[name] == values[name]


def test_a_failing_host_copy_fails_the_construct(monkeypatch):
    def fail(value):
        raise KeyError("no copy")
    monkeypatch.setattr(object_bridge, "copy_default_hook", fail)
    with pytest.raises(KeyError, match="no copy"):
        FAST_CLASSES[True](x=1)


def test_a_host_copy_that_constructs_again(host_copies, monkeypatch):
    """A host copy that builds another object of the class on its first call:
    each construct stores the copies made for its own fields."""
    inner = []

    def hook(value):
        if not inner:
            inner.append("building")
            inner.append(FAST_CLASSES[True](x=2))
        made = host_copy(value)
        host_copies.append((value, made))
        return made
    monkeypatch.setattr(object_bridge, "copy_default_hook", hook)
    outer = FAST_CLASSES[True](x=1)
    made = [m for _, m in host_copies]
    assert len(made) == 2 * len(DEFAULTS)
    assert list(inner[1].field_dict().values())[1:] == made[:len(DEFAULTS)]
    assert all(a is b for a, b in zip(list(outer.field_dict().values())[1:], made[len(DEFAULTS):]))


# --- a filled default meets its field once ------------------------------------------
# A default stands in for a given value: the field runs on it as on a value
# given in its place, so every road fills what the field's plain apply gives,
# each user transform and validator running once. A default the field takes
# as it is (no user code, its own type) is stored without a call.


def counted_field(spec, tally=None, validated=False):
    field = N.Field("x", spec)
    return field.set_validator(tally.validator("validator")) if validated else field


COUNTED = {
    "doubling Int": lambda t: counted_field(N.Int(default=5).set_transform(t.counted("transform", doubled))),
    "validated Int": lambda t: counted_field(N.Int(default=5), t, validated=True),
    "List with its own transform, validated": lambda t: counted_field(
        N.List(N.Int(), default=[5]).set_transform(t.counted("transform", plus_one)), t, validated=True),
    "List of doubling elements": lambda t: counted_field(
        N.List(N.Int().set_transform(t.counted("element", doubled)), default=[5])),
    "Dict with a doubling entry": lambda t: counted_field(
        N.Dict([("a", N.Int(default=1).set_transform(t.counted("entry", doubled)))])),
    "frozen, validated": lambda t: counted_field(N.Int(default=5).freeze(), t, validated=True),
    # The object's compiled fill takes these and leaves them to the
    # validating road: no tier of the field settles the default.
    "Union candidate": lambda t: counted_field(
        N.Union([N.Int().set_transform(t.counted("candidate", doubled)), N.Str()], default=5)),
    "Tuple of doubling elements": lambda t: counted_field(
        N.Tuple([N.Int().set_transform(t.counted("element", doubled))], default=(5,))),
    # Settled by the compiled fill itself: checked, no user code.
    "bounded Int": lambda t: counted_field(N.Int(min_value=0, default=5)),
    # The default holds the missing value: only a symbolic field takes it.
    "partial Dict, validated": lambda t: counted_field(
        N.Dict([("a", N.Int())]).set_transform(t.counted("transform", dict)), t, validated=True),
}
PARTIAL_DEFAULT = "partial Dict, validated"


def plain_fill(kind, allow_partial=False):
    """What the plain apply fills the absent field with, and its calls."""
    tally = Tally()
    schema = N.Schema([COUNTED[kind](tally)])
    tally.clear()
    return plain(schema.apply({}, allow_partial=allow_partial)["x"]), dict(tally)


def no_setup(fill):
    return (lambda: None), (lambda _: fill())


def dict_with(field, open_schema=False):
    extra = [N.Field(N.StrKey(regex="o.*"), N.Int())] if open_schema else []
    return N.Dict(N.Schema([field] + extra, allow_nonconst_keys=open_schema))


def dict_construct_fill(open_schema=False, given=None):
    def road(field):
        ds = dict_with(field, open_schema)
        return no_setup(lambda: raw(Dict(dict(given or {}), value_spec=ds), "x"))
    return road


def dict_write_fill(field):
    ds = dict_with(field)

    def fill(d):
        d["x"] = MISSING_VALUE
        return raw(d, "x")
    return (lambda: Dict({}, value_spec=ds)), fill


def use_value_spec_fill(field):
    ds = dict_with(field)
    return (lambda: Dict({})), (lambda d: raw(d.use_value_spec(ds) or d, "x"))


def list_of_dicts_fill(field):
    ls = N.List(dict_with(field))
    return no_setup(lambda: raw(raw(List([{}], value_spec=ls), 0), "x"))


def dict_apply_fill(field):
    ds = dict_with(field)
    return no_setup(lambda: raw(ds.apply({}), "x"))


def object_construct_fill(open_schema=False, topo=True, **kwargs):
    def road(field):
        fields = [field] + ([N.Field(N.StrKey(), N.Int())] if open_schema else [])
        cls = host_class(fields, name="Obj", open_schema=open_schema, topo=topo)
        return no_setup(lambda: raw(cls(**kwargs), "x"))
    return road


def object_write_fill(field):
    cls = host_class([field], name="Obj", attr_write=True, _notify_field_updates=notify)

    def fill(obj):
        obj.x = MISSING_VALUE
        return raw(obj, "x")
    return cls, fill


def record_construct_fill(topo):
    def road(field):
        cls = host_record_class([field], name="Rec", topo=topo)
        return no_setup(lambda: cls().x)
    return road


FILLS = {
    "dict construct": dict_construct_fill(),
    "dict construct, given missing": dict_construct_fill(given={"x": MISSING_VALUE}),
    "open dict construct": dict_construct_fill(open_schema=True),
    "dict write of the missing value": dict_write_fill,
    "use_value_spec": use_value_spec_fill,
    "Dict.apply": dict_apply_fill,
    "list of dicts": list_of_dicts_fill,
    "object construct": object_construct_fill(),
    "object construct, topo off": object_construct_fill(topo=False),
    "object construct, partial": object_construct_fill(allow_partial=True),
    "object construct, open schema": object_construct_fill(open_schema=True),
    "object write of the missing value": object_write_fill,
    "record construct": record_construct_fill(True),
    "record construct, topo off": record_construct_fill(False),
}


@pytest.fixture(params=["marked identity", "no transform", "unmarked identity", "wrapping binder"])
def host_config(request, monkeypatch):
    """The host's symbolic transform and wrapping, as the Parts allow them."""
    transform = {"no transform": "none", "unmarked identity": "unmarked"}.get(request.param, "marked")
    binder = request.param == "wrapping binder"
    monkeypatch.setattr(symbolic, "transform_kind", transform)
    monkeypatch.setattr(symbolic, "wrap_containers", binder)
    monkeypatch.setattr(symbolic, "bind_containers", binder)
    return binder


def stored_x(obj):
    return raw(obj, "x") if isinstance(obj, N.SymObject) else obj.x


def fill_once(kind, road):
    tally = Tally()
    prepare, fill = FILLS[road](COUNTED[kind](tally))
    state = prepare()
    tally.clear()
    return plain(fill(state)), dict(tally)


@pytest.mark.parametrize("road", FILLS)
@pytest.mark.parametrize("kind", [kind for kind in COUNTED if kind != PARTIAL_DEFAULT])
def test_a_filled_default_meets_its_field_once(kind, road, host_config):
    assert fill_once(kind, road) == plain_fill(kind)


@pytest.mark.parametrize("road", ["object construct", "object construct, partial", "record construct"])
def test_a_symbolic_field_takes_a_default_holding_the_missing_value_once(road, host_config):
    """The strict apply refuses such a default; a symbolic field keeps it,
    its missing values as they are, its transform and validator run once."""
    assert fill_once(PARTIAL_DEFAULT, road) == plain_fill(PARTIAL_DEFAULT, allow_partial=True)


@pytest.mark.parametrize("scope", [True, False], ids=["forced partial", "forced strict"])
@pytest.mark.parametrize("road", ["object construct", "object construct, partial", "record construct",
                                  "dict construct"])
@pytest.mark.parametrize("kind", ["doubling Int", "List with its own transform, validated", "Union candidate"])
def test_a_default_filled_under_a_forced_scope_meets_its_field_once(kind, road, scope, host_config):
    with forced(2, scope):
        assert fill_once(kind, road) == plain_fill(kind)


@pytest.mark.parametrize("topo", [True, False])
@pytest.mark.parametrize("kind", ["Union candidate", "Tuple of doubling elements", "bounded Int"])
def test_the_fast_fill_serves_a_default_it_settles_and_leaves_the_rest(kind, topo, host_copies):
    tally = Tally()
    field = COUNTED[kind](tally)
    cls = host_class([field, N.Field("n", N.Int())], name="Fast", topo=topo)
    tally.clear()
    obj = cls(n=1)
    # The host copied the default for the compiled fill, once: the fill
    # stores that copy when the field settles it, else it runs the field.
    assert [value for value, _ in host_copies] == [field.value.default]
    if kind == "bounded Int":
        assert raw(obj, "x") is host_copies[0][1] and not tally
    else:
        assert (plain(raw(obj, "x")), dict(tally)) == plain_fill(kind)


@pytest.mark.parametrize("make", [
    lambda field: host_class([field], name="Obj"),
    lambda field: host_record_class([field], name="Rec"),
], ids=["object", "record"])
def test_a_failing_field_fails_the_fill_and_the_next_construct_fills_again(make):
    failures = ["not yet"]

    def first_fails(value):
        if failures:
            raise ValueError(failures.pop())
        return doubled(value)
    cls = make(counted_field(N.Int(default=5).set_transform(first_fails)))
    with pytest.raises(ValueError, match="not yet"):
        cls()
    assert stored_x(cls()) == 10 and stored_x(cls()) == 10


@pytest.mark.parametrize("make", [
    lambda field: host_class([field], name="Obj"),
    lambda field: host_record_class([field], name="Rec"),
], ids=["object", "record"])
def test_a_default_transform_that_constructs_again(make):
    """The transform of the default builds another instance of the class on
    its first call: each instance stores what its own fill made, and the
    transform ran once for each."""
    calls, inner, classes = [], [], []

    def transform(value):
        calls.append(list(value))
        n = len(calls)
        if n == 1:
            inner.append(classes[0]())
        return value + [n]
    classes.append(make(counted_field(N.List(N.Int(), default=[5]).set_transform(transform))))
    calls.clear()
    outer = classes[0]()
    filled = plain(stored_x(outer)), plain(stored_x(inner[0]))
    # The class's construct metadata, which the collector does not see
    # through, holds the transform: its way back to the class is cut by hand.
    classes.clear()
    inner.clear()
    assert calls == [[5], [5]] and filled == ([5, 1], [5, 2])


def test_threads_filling_the_same_class_each_run_the_field_once():
    """Constructs on four threads, the default's transform yielding at a
    tiny switch interval: every object holds its own filled default."""
    tally = Tally()

    def yielding(value):
        time.sleep(0)
        return value + [1]
    spec = N.List(N.Int(), default=[5]).set_transform(tally.counted("transform", yielding))
    classes = [host_class([counted_field(spec, tally, validated=True)], name="Obj"),
               host_record_class([counted_field(spec, tally, validated=True)], name="Rec")]
    tally.clear()
    built = []
    gc_stress.run_threads(lambda: built.extend(cls() for cls in classes * 25))
    assert len(built) == 200 and tally == {"transform": 200, "validator": 200}
    values = [stored_x(obj) for obj in built]
    assert all(plain(v) == [5, 1] for v in values) and len({id(v) for v in values}) == 200
    assert spec.default == [5]


def test_a_validator_that_changes_the_filled_value_leaves_the_default_alone():
    def grow(value):
        value.append(99)
    spec = N.List(N.Int(), default=[5])
    field = N.Field("x", spec).set_validator(grow)
    fills = [stored_x(host_class([field], name="Obj")()) for _ in range(2)]
    fills.append(stored_x(host_record_class([field], name="Rec")()))
    assert [plain(v) for v in fills] == [[5, 99]] * 3 and fills[0] is not fills[1]
    assert spec.default == [5]


# --- a list item write whose store fails -----------------------------------------

BOX = {}


@pytest.fixture(autouse=True)
def fresh_box():
    yield
    BOX.clear()


def run_boxed(value):
    """The element validator: runs what the test put in the box, once."""
    action = BOX.pop("action", None)
    if action is not None:
        action()


LIST_SPEC = N.List(N.Any())
LIST_SPEC.element.set_validator(run_boxed)


@pytest.mark.parametrize("key", [1, -1])
def test_a_list_item_write_whose_store_fails_releases_the_value(key, host):
    lst = List([1, 2], value_spec=LIST_SPEC)
    BOX["action"] = lst.clear
    node = Dict(a=1)
    with pytest.raises(IndexError, match="list index out of range"):
        lst[key] = node
    assert list(list.__iter__(lst)) == []
    assert node._topo_parent is None
    other = Dict()
    other["k"] = node
    assert raw(other, "k") is node and node._topo_parent is other


# --- __init__ again at max_size ---------------------------------------------------------


def nodes(count):
    return [Dict(n=i) for i in range(count)]


REINIT = {
    "fused": (N.List(N.Str(), max_size=3), lambda: ["c", "d"], {}),
    "general": (N.List(N.Any(), max_size=3), lambda: nodes(2), {}),
    "insertion markers": (N.List(N.Any(), max_size=3), lambda: [Insertion(n) for n in nodes(2)], {}),
    "pass-through": (N.List(N.Any(), max_size=3), lambda: nodes(2), dict(pass_through=True)),
}


@pytest.mark.parametrize("road", REINIT)
def test_init_again_holds_the_resulting_length_to_max_size(road, host):
    spec, items, kw = REINIT[road]
    lst = List(["a", "b"], value_spec=spec)
    given = items()
    with pytest.raises(ValueError, match=r"^Cannot extend List: the number of elements \(4\) exceeds max size \(3\)\.$"):
        lst.__init__(given, value_spec=spec, **kw)
    assert list(list.__iter__(lst)) == ["a", "b"]
    for item in given:
        node = item.value if isinstance(item, Insertion) else item
        if isinstance(node, Dict):
            assert node._topo_parent is None
    lst.__init__(given[:1], value_spec=spec, **kw)
    assert len(lst) == 3
