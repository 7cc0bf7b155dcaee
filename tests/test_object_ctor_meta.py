"""The construct metadata of a symbolic object class: built once per class
and cached in the class's own dict, rebuilt when the host drops it; what the
class's attributes decide through it (which hooks its construction and node
operations call, which keywords it takes, where attribute writes go, which
values it stores and how, and which road a construction takes: the fast fill
or the validating road, told apart by the host calls each makes); the two
container-field test functions."""
import gc
import json
import weakref

import pytest

import symbolic_host as h
from conftest import run_python
from vorn import object_bridge
from vorn.objects import ObjectMethods, Options, SymFields, host_class, object_class
from vorn_core import _native as N

F = N.Field

BUILD_READS = [
    "__sym_options__", "_non_symbolic_fields", "sym_missing", "topo_setpath", "topo_setparent",
    "sym_puresymbolic", "sym_values", "on_topo_parent_change", "_update_children_paths", "on_topo_path_change",
    "_sym_init_fields", "_sym_attrs_builder", "sym_fields", "__schema__", "_sym_post_init_overridden",
    "_sym_bound_overridden", "_sym_ready_is_noop", "_sym_preinit_overridden", "_sym_validate_overridden",
    "_sym_alias_maps",
]


class Counting(type):
    """Records the class attribute reads the core makes."""

    def __getattribute__(cls, name):
        type.__getattribute__(cls, "reads").append(name)
        return type.__getattribute__(cls, name)


def counted_class(name="Counted", **attrs):
    attrs.setdefault("__sym_options__", Options())
    attrs["reads"] = []
    return Counting(name, (ObjectMethods, N.SymObject), attrs)


def node(cls):
    """A node with a path, set past the write slot (which reads the metadata)."""
    o = cls.__new__(cls)
    N._kernel_generic_setattr(o, "_topo_path", N.KeyPath("a"))
    return o


def use(o):
    """One operation that needs the class's metadata."""
    return o.topo_path


def reads_of(cls, fn):
    type.__getattribute__(cls, "reads").clear()
    fn()
    return [n for n in type.__getattribute__(cls, "reads") if n != "reads"]


def test_metadata_is_built_once_per_class():
    cls = counted_class()
    o = node(cls)
    assert reads_of(cls, lambda: use(o)) == BUILD_READS
    assert type(vars(cls)["__native_ctor_meta__"]) is N.ObjectCtorMeta
    assert reads_of(cls, lambda: use(o)) == []
    assert reads_of(cls, lambda: o.topo_setparent(None)) == []


def test_dropping_or_replacing_the_cache_rebuilds_it():
    cls = counted_class()
    o = node(cls)
    use(o)
    first = vars(cls)["__native_ctor_meta__"]
    del cls.__native_ctor_meta__
    assert reads_of(cls, lambda: use(o)) == BUILD_READS
    assert vars(cls)["__native_ctor_meta__"] is not first
    cls.__native_ctor_meta__ = "unrelated"
    assert reads_of(cls, lambda: use(o)) == BUILD_READS
    assert type(vars(cls)["__native_ctor_meta__"]) is N.ObjectCtorMeta


def test_the_cache_follows_the_current_attributes():
    cls = counted_class()
    o = node(cls)
    assert str(use(o)) == "a"
    cls.__sym_options__ = Options(topo=False)
    assert str(use(o)) == "a"  # still the cached facts
    del cls.__native_ctor_meta__
    with pytest.raises(object_bridge.SymbolicModeError):
        use(o)


def test_a_subclass_builds_its_own():
    base = counted_class("Base")
    use(node(base))
    sub = Counting("Sub", (base,), {"reads": []})
    assert "__native_ctor_meta__" not in vars(sub)
    o = node(sub)
    assert reads_of(sub, lambda: use(o)) == BUILD_READS
    assert vars(sub)["__native_ctor_meta__"] is not vars(base)["__native_ctor_meta__"]


def test_the_metadata_class_has_no_constructor():
    with pytest.raises(TypeError, match="cannot create"):
        N.ObjectCtorMeta()


class Unreadable:
    def __get__(self, obj, cls):
        raise LookupError("unreadable")


@pytest.mark.parametrize("attrs,exc,match", [
    ({"__sym_options__": Options(topo=1)}, TypeError, "'bool'"),
    ({"__sym_options__": Options(frozen=None)}, TypeError, "'bool'"),
    ({"_non_symbolic_fields": [(1, None)]}, TypeError, "'str'"),
    ({"_non_symbolic_fields": 5}, TypeError, "not iterable"),
    ({"_sym_alias_maps": ([2],)}, TypeError, "'str'"),
    ({"_sym_init_fields": [(3, N.Field("x", N.Int()))]}, TypeError, "'str'"),
    ({"sym_fields": Unreadable()}, LookupError, "unreadable"),
    ({"_sym_post_init_overridden": Unreadable()}, LookupError, "unreadable"),
])
def test_build_errors_cache_nothing(attrs, exc, match):
    cls = counted_class(**attrs)
    with pytest.raises(exc, match=match):
        use(node(cls))
    assert "__native_ctor_meta__" not in vars(cls)


def test_missing_attribute_caches_nothing():
    cls = type("Bare", (N.SymObject,), {})
    o = node(cls)
    with pytest.raises(AttributeError, match="__sym_options__"):
        use(o)
    assert "__native_ctor_meta__" not in vars(cls)


@pytest.mark.no_refleak  # the kept class is the point: a repeat keeps one more
def test_a_class_made_at_run_time_keeps_its_metadata_alive():
    # The metadata is not tracked by the collector. A class whose metadata
    # refers back to it (through its schema here) stays alive with it...
    held = counted_class("Held")
    held.sym_fields = SymFields(schema=[held])
    use(node(held))
    ref = weakref.ref(held)
    del held
    gc.collect()
    assert ref() is not None
    # ...while a class whose metadata does not is collected as usual.
    free = counted_class("Free")
    use(node(free))
    ref = weakref.ref(free)
    del free
    gc.collect()
    assert ref() is None


# --- what the class's attributes decide: hooks ------------------------------------

PARENT = object()


class Pure:
    """A value that counts as pure symbolic."""

    __vorn_pure_symbolic__ = True


def decided_class(log, **attrs):
    """A class whose construct hooks all log their calls; which of them run
    is for the class's flags to decide. It reads `sym_partial` (logging) as
    not partial."""
    attrs = {
        **{hook: (lambda name: lambda self: log.append(name))(hook)
           for hook in ("on_sym_validate", "on_sym_post_init", "on_sym_bound", "on_sym_ready")},
        "on_sym_preinit": classmethod(lambda cls, kwargs: log.append("on_sym_preinit") or kwargs),
        "sym_partial": property(lambda self: log.append("sym_partial") or False),
        **attrs,
    }
    return host_class([F("x", N.Int()), F("p", N.Any(default=None))], name="D", **attrs)


def logs(name):
    """Class attributes (a function of the log) with one method that logs `name`."""
    return lambda log: {name: lambda self, *args: log.append(name)}


def logs_property(name, value):
    """Class attributes (a function of the log) with one property that logs `name`."""
    return lambda log: {name: property(lambda self: log.append(name) or value)}


def flags(**attrs):
    """Class attributes (a function of the log) that log nothing themselves."""
    return lambda log: attrs


# Stands for a fresh topology-aware child in a row's keywords.
CHILD = "child"

# (class attributes as a function of the log, construct keywords, the log)
DECISIONS = {
    "nothing overridden": (flags(), dict(x=1, p=CHILD), []),
    "the parent hook": (logs("on_topo_parent_change"), dict(x=1, p=CHILD), ["on_topo_parent_change"]),
    "the children re-path": (logs("_update_children_paths"), dict(x=1, p=CHILD), ["_update_children_paths"]),
    "the path hook": (logs("on_topo_path_change"), dict(x=1, p=CHILD), ["on_topo_path_change"]),
    "post-init": (flags(_sym_post_init_overridden=True), dict(x=1, p=CHILD), ["on_sym_post_init"]),
    "bound": (flags(_sym_bound_overridden=True), dict(x=1, p=CHILD), ["on_sym_bound"]),
    "ready": (flags(_sym_ready_is_noop=False), dict(x=1, p=CHILD), ["on_sym_ready"]),
    "preinit": (flags(_sym_preinit_overridden=True), dict(x=1, p=CHILD), ["on_sym_preinit"]),
    "validate": (flags(_sym_validate_overridden=True), dict(x=1, p=CHILD), ["on_sym_validate"]),
    # Partiality: the fields decide (a missing value), unless the class has its own `sym_missing`.
    "partial, by the fields": (flags(_sym_ready_is_noop=False), dict(allow_partial=True), []),
    "partial, by sym_partial": (lambda log: dict(_sym_ready_is_noop=False, sym_missing=lambda self: {}),
                                dict(allow_partial=True), ["sym_partial", "on_sym_ready"]),
    # Pure-symbolic: the fields decide, unless the class has its own `sym_values` or `sym_puresymbolic`.
    "pure-symbolic, by the fields": (flags(_sym_ready_is_noop=False), dict(x=1, p=Pure()), []),
    "pure-symbolic, own sym_values": (lambda log: dict(_sym_ready_is_noop=False, sym_values=lambda self: iter(())),
                                      dict(x=1, p=Pure()), ["on_sym_ready"]),
    "pure-symbolic, own sym_puresymbolic": (
        lambda log: dict(_sym_ready_is_noop=False, **logs_property("sym_puresymbolic", True)(log)),
        dict(x=1, p=h.Plain()), ["sym_puresymbolic"]),
    # Scalar values only: nothing to ask, the object is not pure symbolic.
    "scalar values, own sym_puresymbolic": (
        lambda log: dict(_sym_ready_is_noop=False, **logs_property("sym_puresymbolic", True)(log)),
        dict(x=1), ["on_sym_ready"]),
}


@pytest.mark.parametrize("attrs, kwargs, expected", DECISIONS.values(), ids=DECISIONS.keys())
def test_what_the_class_overrides_decides_which_hooks_run(attrs, kwargs, expected):
    log, child = [], h.Node()
    cls = decided_class(log, **attrs(log))
    obj = cls(**{k: child if v is CHILD else v for k, v in kwargs.items()})
    obj.topo_setparent(PARENT)
    obj.topo_setpath(N.KeyPath("r"))
    assert log == expected
    if kwargs.get("p") is CHILD:
        # The class's own children re-path replaces the native one.
        repathed = "_update_children_paths" not in expected
        assert child._topo_path == (N.KeyPath("p", N.KeyPath("r")) if repathed else N.KeyPath("p"))


def test_a_class_with_its_own_node_setters_gets_them_called_on_adoption():
    calls = []
    own = host_class([F("a", N.Int(default=0))], name="Own",
                     topo_setpath=lambda self, path: calls.append(("path", str(path))),
                     topo_setparent=lambda self, parent: calls.append(("parent", type(parent).__name__)))
    child = own()
    host_class([F("c", N.Any())], name="Holder")(c=child)
    assert calls == [("path", "c"), ("parent", "Holder")]


# --- what the class's attributes decide: options, keywords, writes ------------------


def write_class(**kw):
    return host_class([F("x", N.Int()), F("_y", N.Int(default=0)), F("", N.Int(default=0))], name="W",
                      _notify_field_updates=lambda self, updates: None, **kw)


def test_the_options_decide_sealing_writes_and_the_tree():
    open_obj = write_class(attr_write=True)(x=1)
    open_obj.x = 2
    assert not open_obj._sealed and open_obj.field_dict()["x"] == 2
    with pytest.raises(object_bridge.WritePermissionError, match=r"has `attr_write=False`"):
        write_class()(x=1).x = 2
    frozen = write_class(attr_write=True, frozen=True)(x=1)
    assert frozen._sealed
    with pytest.raises(object_bridge.WritePermissionError, match=r"Cannot set attribute 'x': object is sealed."):
        frozen.x = 2
    flat = write_class(topo=False)(x=1)
    with pytest.raises(object_bridge.SymbolicModeError, match="^`topo_setpath` requires a symbolic tree"):
        flat.topo_setpath(N.KeyPath("r"))


def test_a_write_goes_through_the_field_unless_its_name_starts_with_an_underscore():
    obj = write_class(attr_write=True)(x=1)
    for name in ("x", ""):
        with pytest.raises(TypeError) as info:
            setattr(obj, name, "bad")
        assert str(info.value) == f"Expect <class 'int'> but encountered <class 'str'>: bad. (path={name})"
    setattr(obj, "", 4)
    obj._y = "bad"
    obj.z = "also"
    assert obj.field_dict() == {"x": 1, "_y": 0, "": 4}
    assert vars(obj)["_y"] == "bad" and vars(obj)["z"] == "also"


def test_an_open_class_validates_every_write_through_its_schema():
    cls = host_class([F("x", N.Int()), F(N.StrKey(), N.Int(default=0))], name="O", attr_write=True,
                     open_schema=True, _notify_field_updates=lambda self, updates: None)
    obj = cls(x=1)
    with pytest.raises(TypeError, match=r"\(path=z\)$"):
        obj.z = "bad"


def names_class():
    fields = [F("x", N.Int()), F("_y", N.Int(default=0)), F("", N.Int(default=0)),
              F("n", N.Int(default=5), enable_init=False)]
    return host_class(fields, name="S", aliases={"ax": "x", "ay": "_y"})


@pytest.mark.parametrize("kwargs, outcome", [
    (dict(x=1, _y=2, **{"": 3}), {"x": 1, "_y": 2, "": 3}),
    (dict(x=1, n=1), "S.__init__() got unexpected keyword argument: n"),
    (dict(x=1, ax=1), "S.__init__() got unexpected keyword argument: ax"),
], ids=["every init field, the empty name too", "a non-symbolic field", "an alias"])
def test_the_init_fields_decide_the_keywords(kwargs, outcome):
    if isinstance(outcome, dict):
        obj = names_class()(**kwargs)
        assert obj.field_dict() == outcome and vars(obj)["n"] == 5
        return
    with pytest.raises(TypeError) as info:
        names_class()(**kwargs)
    assert str(info.value) == outcome


def test_an_open_class_refuses_its_aliases():
    cls = host_class([F("x", N.Int()), F(N.StrKey(), N.Int(default=0))], name="S", aliases={"ax": "x"},
                     open_schema=True)
    assert cls(x=1, q=2).field_dict() == {"x": 1, "q": 2}
    with pytest.raises(TypeError) as info:
        cls(x=1, ax=1)
    assert str(info.value) == "S.__init__() got keyword argument 'ax', which is reserved as the alias of field 'x'."


def test_an_attributes_builder_keeps_paths_out_of_construct_errors():
    fields = [F("x", N.Int()), F("h", N.Any(default=None))]
    for attrs, path in (({}, "x"), ({"_sym_attrs_builder": len}, "")):
        with pytest.raises(TypeError) as info:
            host_class(fields, name="B", **attrs)(x="s", h=h.Plain())
        assert str(info.value) == f"Expect <class 'int'> but encountered <class 'str'>: s. (path={path})"


# A value its spec's checks refuse fails alike on the fast fill and on the
# validating road: the same error, naming no path when the class has an
# attributes builder. Each construction below takes the road its name says
# (the road table further down shows the fast fill raising these errors).
CHECKED_SPECS = {
    "int below its minimum": (lambda: N.Int(min_value=0), -1, ValueError,
                              "Value -1 is out of range (min=0, max=None)."),
    "int above its maximum": (lambda: N.Int(max_value=3), 4, ValueError,
                              "Value 4 is out of range (min=None, max=3)."),
    "float above its maximum": (lambda: N.Float(max_value=1.0), 2.5, ValueError,
                                "Value 2.5 is out of range (min=None, max=1.0)."),
    "int widened below a float's minimum": (lambda: N.Float(min_value=0.0), -1, ValueError,
                                            "Value -1.0 is out of range (min=0.0, max=None)."),
    "str off its regex": (lambda: N.Str(regex="a+"), "b", ValueError,
                          "String 'b' does not match regular expression 'a+'."),
    "value off its enum": (lambda: N.Enum([1, 2], default=1), 3, ValueError,
                           "Value 3 is not in candidate list [1, 2]."),
}

FILL_ROADS = {
    "fast: aligned keywords": lambda cls, v: cls(h=None, k=v),
    "fast: a default": lambda cls, v: cls(k=v),
    "validating: allow_partial": lambda cls, v: cls(k=v, allow_partial=True),
    "validating: allow-partial scope": lambda cls, v: _under_partial_scope(lambda: cls(k=v)),
    "validating: an earlier field declined": lambda cls, v: cls(h=h.Plain(), k=v),
}


def _under_partial_scope(construct):
    with h.forced(N._FLAG_ALLOW_PARTIAL, True):
        return construct()


@pytest.mark.parametrize("road", FILL_ROADS)
@pytest.mark.parametrize("builder, path", [(None, "k"), (len, "")], ids=["no builder", "attributes builder"])
@pytest.mark.parametrize("label", CHECKED_SPECS)
def test_a_checked_value_fails_alike_on_every_fill_road(label, builder, path, road):
    make_spec, value, error, message = CHECKED_SPECS[label]
    cls = host_class([F("h", N.Any(default=None)), F("k", make_spec())], name="B", _sym_attrs_builder=builder)
    with pytest.raises(error) as info:
        FILL_ROADS[road](cls, value)
    assert type(info.value) is error and str(info.value) == f"{message} (path={path})"


# --- what the class's fields decide: the values stored --------------------------------


def test_defaults_are_filled_and_copied():
    default = [1]
    cls = host_class([F("x", N.Int()), F("y", N.Int(default=2)), F("l", N.List(N.Int(), default=default)),
                      F("m", N.List(N.Int()))], name="P")
    obj = cls(x=1, m=[])
    assert obj.field_dict() == {"x": 1, "y": 2, "l": [1], "m": []}
    assert obj.field_dict()["l"] is not default
    with pytest.raises(TypeError, match=r"^P.__init__\(\) missing 1 required argument: m.$"):
        cls(x=1)


def test_a_default_factory_makes_each_default():
    made = []

    def factory():
        made.append([])
        return made[-1]

    cls = host_class([F("x", N.Int()), F("f", N.List(N.Int(), default_factory=factory))], name="P")
    first, second = cls(x=1).field_dict()["f"], cls(x=2).field_dict()["f"]
    assert first == second == [] and first is not second and len(made) == 2


def test_plain_values_are_converted():
    cls = host_class([F("i", N.Int()), F("f", N.Float()), F("s", N.Str())], name="P")
    fields = cls(i=1, f=2, s="x").field_dict()
    assert fields == {"i": 1, "f": 2.0, "s": "x"} and type(fields["f"]) is float


@pytest.mark.parametrize("value, error, text", [
    (-1, ValueError, "Value -1 is out of range (min=0, max=None). (path=i)"),
    ("not an int", TypeError, "Expect <class 'int'> but encountered <class 'str'>: not an int. (path=i)"),
], ids=["refused", "of another type"])
def test_a_refused_value(value, error, text):
    with pytest.raises(error) as info:
        host_class([F("i", N.Int(min_value=0))], name="P")(i=value)
    assert str(info.value) == text


def test_an_any_value_is_stored_as_it_is_and_a_node_adopted():
    value, child = object(), h.Node()
    assert host_class([F("o", N.Any())], name="P")(o=value).field_dict()["o"] is value
    obj = host_class([F("o", N.Any()), F("c", N.Any())], name="P")(o=value, c=child)
    assert obj.field_dict()["o"] is value and child._topo_parent is obj


@pytest.mark.parametrize("spec, value, topo", [
    (N.Tuple([N.Int()]), (1,), True),
    (N.List(N.Int(), symbolic=False), [1, 2], True),
    (N.List(N.Int()), [1, 2], False),
], ids=["tuple", "plain list", "list, no tree"])
def test_containers_without_symbolic_storage_are_stored_unchanged(spec, value, topo):
    obj = host_class([F("c", spec)], name="P", topo=topo)(c=value)
    assert obj.field_dict()["c"] is value


# --- what the class decides: the road a construction takes ------------------------

# Each construction in a fresh interpreter whose object bridge records the
# host calls: the fast fill hands each absent default to the host's
# `copy_default`, a scalar one too; the validating road asks
# `symbolic_transform_fn` for its child transform.
ROADS_CHILD = r"""
import json
from vorn_core import _native as N
from vorn import install, object_bridge

CALLS = []


def recorded(name, fn):
    def call(*args):
        CALLS.append(name)
        return fn(*args)
    return call


handles = dict(object_bridge.HANDLES)
for name in ("copy_default", "symbolic_transform_fn", "seed_non_symbolic_fields", "cooperative_init"):
    handles[name] = recorded(name, handles[name])
handles["needs_cooperative_init"] = recorded("needs_cooperative_init", lambda cls: cls.__name__ == "Coop")
N._install_object_bridge(**handles)  # first: the first install wins
install.install_all()
from vorn.objects import host_class

F = N.Field


class Holder:
    pass


def xy():
    return [F("x", N.Int()), F("y", N.Int(default=2))]


CASES = {
    "no fields": ([], {}, {}),
    "every value given": (xy(), dict(x=1, y=3), {}),
    "a default": (xy(), dict(x=1), {}),
    "an int for a float": ([F("f", N.Float())], dict(f=1), {}),
    "a tuple": ([F("t", N.Tuple([N.Int()]))], dict(t=(1,)), {}),
    "an object of its class": ([F("o", N.Object(Holder))], dict(o=Holder()), {}),
    "a bool for an int": (xy(), dict(x=True, y=3), {}),
    "a bare object for Any": ([F("o", N.Any())], dict(o=object()), {}),
    "an instance for Any": (xy() + [F("h", N.Any())], dict(x=1, y=3, h=Holder()), {}),
    "a default factory": (xy() + [F("f", N.List(N.Int(), default_factory=list))], dict(x=1, y=3), {}),
    "a list default": (xy() + [F("l", N.List(N.Int(), default=[1]))], dict(x=1, y=3), {}),
    "a set default for Any": (xy() + [F("s", N.Any(default={1}))], dict(x=1, y=3), {}),
    "a frozen set default for Any": (xy() + [F("s", N.Any(default={1}).freeze())], dict(x=1, y=3), {}),
    "a symbolic list": ([F("l", N.List(N.Int()))], dict(l=[1]), {}),
    "an open schema": (xy() + [F(N.StrKey(), N.Int(default=0))], dict(x=1, y=3), dict(open_schema=True)),
    "allow_partial": (xy(), dict(x=1, y=3, allow_partial=True), {}),
    "a non-symbolic field": (xy() + [F("n", N.Int(default=0), enable_init=False)], dict(x=1, y=3), {}),
    "a cooperative class": (xy(), dict(x=1, y=3), dict(name="Coop")),
    "a cooperative class, explicit init": (xy(), dict(x=1, y=3, explicit_init=True), dict(name="Coop")),
    "a bounded int": ([F("i", N.Int(min_value=0))], dict(i=1), {}),
    "a bounded int out of range": ([F("i", N.Int(min_value=0))], dict(i=-1), {}),
    "a bounded int out of range, allow_partial": ([F("i", N.Int(min_value=0))], dict(i=-1, allow_partial=True),
                                                  {}),
    "an int below a float's bound": ([F("f", N.Float(min_value=0.0))], dict(f=-1), {}),
    "a str off its regex": ([F("s", N.Str(regex="a+"))], dict(s="b"), {}),
}


# An error is recorded among the calls, after those made before it.
def construct(cls, kwargs):
    try:
        cls(**kwargs)
    except Exception as e:
        CALLS.append(type(e).__name__)


out = {}
for label, (fields, kwargs, kw) in CASES.items():
    cls = host_class(fields, **kw)
    CALLS.clear()
    construct(cls, kwargs)
    construct(cls, kwargs)
    asked = CALLS.count("needs_cooperative_init")
    calls = [c for c in CALLS if c != "needs_cooperative_init"]
    out[label] = [asked, calls[:len(calls) // 2]]
    assert calls[:len(calls) // 2] == calls[len(calls) // 2:], (label, calls)
print(json.dumps(out))
"""

FAST, VALIDATING, COPIED = [], ["symbolic_transform_fn"], ["copy_default"]
ROADS = {
    "no fields": FAST,
    "every value given": FAST,
    "a default": COPIED,
    "an int for a float": FAST,
    "a tuple": FAST,
    "an object of its class": FAST,
    "a bool for an int": VALIDATING,
    "a bare object for Any": FAST,
    "an instance for Any": VALIDATING,
    "a default factory": VALIDATING,
    "a list default": VALIDATING,
    "a set default for Any": COPIED,
    "a frozen set default for Any": VALIDATING,  # its stored value, never the host's copy
    "a symbolic list": VALIDATING,  # no native container classes installed
    "an open schema": VALIDATING,
    "allow_partial": VALIDATING,
    "a non-symbolic field": ["seed_non_symbolic_fields"],
    "a cooperative class": ["cooperative_init"],
    "a cooperative class, explicit init": FAST,
    "a bounded int": FAST,
    "a bounded int out of range": ["ValueError"],
    "a bounded int out of range, allow_partial": VALIDATING + ["ValueError"],
    "an int below a float's bound": ["ValueError"],
    "a str off its regex": ["ValueError"],
}


@pytest.fixture(scope="module")
def roads():
    proc = run_python(ROADS_CHILD)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("label", ROADS)
def test_the_road_a_construction_takes_and_its_host_calls(roads, label):
    asked, calls = roads[label]
    assert calls == ROADS[label]
    assert asked == 1  # whether it needs the cooperative init: asked once per class


# --- the test functions ----------------------------------------------------------

def test_container_fields():
    cls = object_class(N.SymObject, "C", _sym_init_fields=[
        ("plain", N.Field("plain", N.List(N.Int(), symbolic=False))),
        ("wrapped", N.Field("wrapped", N.List(N.Int(), symbolic=True))),
        ("default", N.Field("default", N.Dict([]))),
        ("leaf", N.Field("leaf", N.Int())),
        ("factory", N.Field("factory", N.List(N.Int(), default_factory=list))),
    ])
    assert N._container_candidate_fields(cls) == ["plain"]
    assert N._container_wrap_fields(cls=cls) == ["wrapped", "default", "factory"]
    flat = object_class(N.SymObject, "CF", topo=False, _sym_init_fields=cls._sym_init_fields)
    assert N._container_candidate_fields(flat) == ["plain", "default", "factory"]
    assert "__native_ctor_meta__" not in vars(cls)
    none = object_class(N.SymObject, "CN", _sym_init_fields=None)
    assert N._container_candidate_fields(none) == [] and N._container_wrap_fields(none) == []
