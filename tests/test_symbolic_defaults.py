"""Defaults handed out, never shared: every road that fills a missing value
from a field's stored default stores the value spec's copy of it
(containers, dataclass instances and marked values deep-copied; scalars and
plain objects as they are). No two containers share a copied default, and
nothing done to a stored value, by the user or by a wrapping host's apply,
reaches the spec's own default. A frozen field is filled with its stored
value itself, as its frozen rule hands it out, on every road; the object's
fast fill takes its copies from the host's `copy_default`. Beside them, two
list holds: an item write whose store fails takes its adoption back, and
`__init__` again holds the resulting length to `max_size` before it stores
anything."""
import dataclasses

import pytest

import _vorn_probe as probe
from symbolic_host import raw_child as raw
from vorn import object_bridge, symbolic
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn.symbolic import MISSING_VALUE, Dict, Insertion, List
from vorn_core import _native as N


@pytest.fixture(params=["plain host", "wrapping host"])
def host(request, monkeypatch):
    """The stand-in as the tests usually run it, and as a real host runs it:
    plain containers made nodes, and those a field applied bound to its spec."""
    wrapping = request.param == "wrapping host"
    monkeypatch.setattr(symbolic, "wrap_containers", wrapping)
    monkeypatch.setattr(symbolic, "bind_containers", wrapping)
    return wrapping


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
    "a spec called with no arguments": lambda s: s(),
    "a field with validation off": lambda s: N.Schema([N.Field("x", s, enable_validation=False)]).apply({})["x"],
}


@pytest.mark.parametrize("road", KEPT)
def test_the_roads_that_hand_out_the_stored_default_itself(road):
    spec = FROZEN if "frozen" in road else N.List(N.Int(), default=[1, 2])
    assert KEPT[road](spec) is spec.default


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
