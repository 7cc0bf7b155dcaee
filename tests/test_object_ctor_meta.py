"""The construct metadata of a symbolic object class: built once per class
and cached in the class's own dict, rebuilt when the host drops it; the facts
it holds; the compiled plan and the fast fill of one field; the two
container-field test functions."""
import gc
import weakref

import pytest

import _vorn_funnel_probe as fprobe
from vorn import install, object_bridge, typing_bridge
from vorn.objects import ObjectMethods, Options, SymFields, object_class
from vorn_core import _native as N

install.install_all()
fprobe._install_object_bridge(**object_bridge.HANDLES)
fprobe._install_typing_bridge(**typing_bridge.HANDLES)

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
    o = cls.__new__(cls)
    o._topo_path = N.KeyPath("a")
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


# --- the facts (through the funnel probe's copy) ------------------------------

class ProbeMethods(ObjectMethods):
    """The funnel probe's copy has no SymObject class to compose over."""

    def topo_setpath(self, path):
        pass

    def topo_setparent(self, parent):
        pass


def facts(**attrs):
    attrs.setdefault("__sym_options__", Options())
    return fprobe.ctor_meta_facts(type("F", (ProbeMethods,), attrs))


def test_default_facts():
    f = facts()
    assert f["plan"] == [] and f["topo"] is True and f["topo_truth"] is True
    assert not any(f[k] for k in ("parent_hook", "children_repath", "path_hook", "post_init", "bound", "preinit",
                                  "validate", "has_attrs_builder", "has_non_symbolic_fields", "attr_write",
                                  "frozen", "needs_cooperative_init", "native_node_setters"))
    assert f["ready_runs"] is False and f["default_missing_test"] and f["default_pure_symbolic_test"]
    assert f["init_field_names"] == frozenset() and f["write_meta"] == {} and f["alias_keywords"] is None


@pytest.mark.parametrize("attrs,key,value", [
    ({"on_topo_parent_change": lambda self, o, n: None}, "parent_hook", True),
    ({"_update_children_paths": lambda self, o, n: None}, "children_repath", True),
    ({"on_topo_path_change": lambda self, o, n: None}, "path_hook", True),
    ({"sym_missing": lambda self: {}}, "default_missing_test", False),
    ({"sym_values": lambda self: iter(())}, "default_pure_symbolic_test", False),
    ({"sym_puresymbolic": property(lambda self: True)}, "default_pure_symbolic_test", False),
    ({"_sym_ready_is_noop": False}, "ready_runs", True),
    ({"_sym_post_init_overridden": 1}, "post_init", True),
    ({"_sym_attrs_builder": len}, "has_attrs_builder", True),
    ({"_non_symbolic_fields": [("a", None)]}, "has_non_symbolic_fields", True),
    ({"__sym_options__": Options(attr_write=True, frozen=True)}, "frozen", True),
])
def test_fact_sources(attrs, key, value):
    assert facts(**attrs)[key] is value


def test_native_node_setters():
    base = fprobe.object_base()
    native = type("Nat", (ObjectMethods, base), {"__sym_options__": Options()})
    assert fprobe.ctor_meta_facts(native)["native_node_setters"] is True
    for name in ("topo_setpath", "topo_setparent"):
        cls = type("Own", (native,), {name: lambda self, v: None})
        assert fprobe.ctor_meta_facts(cls)["native_node_setters"] is False
    assert "__native_ctor_meta__" in vars(native)


def test_name_sets_and_write_meta():
    fx, fy = N.Field("x", N.Int()), N.Field("_y", N.Int())
    f = facts(_sym_init_fields=[("x", fx), ("_y", fy), ("", fx)], _non_symbolic_fields=[("n", None)],
              _sym_alias_maps=(["ax", "ay"], {}))
    assert f["init_field_names"] == {"x", "_y", ""}
    assert f["write_meta"] == {"x": fx, "": fx}
    assert f["non_symbolic_names"] == {"n"} and f["alias_keywords"] == {"ax", "ay"}


def test_no_init_fields():
    f = facts(_sym_init_fields=None)
    assert f["plan"] is None and f["init_field_names"] is None and f["write_meta"] is None


# --- the compiled plan and the fill --------------------------------------------

def plan_of(*fields, **attrs):
    return facts(_sym_init_fields=list(fields), **attrs)["plan"]


def test_plan_rows():
    plan = plan_of(("x", N.Field("x", N.Int())), ("y", N.Field("y", N.Int(default=2))),
                   ("l", N.Field("l", N.List(N.Int(), default=[1]))), ("m", N.Field("m", N.List(N.Int()))))
    assert plan == [("x", False, None, False), ("y", True, 2, False), ("l", True, [1], True),
                    ("m", False, None, False)]


def test_a_default_factory_refuses_the_whole_plan():
    assert plan_of(("x", N.Field("x", N.Int())), ("f", N.Field("f", N.List(N.Int(), default_factory=list)))) is None


class FillOwner:
    pass


def fill(fields, kwargs, topo=True, root=None):
    cls = type("F", (ProbeMethods,), {"__sym_options__": Options(topo=topo), "_sym_init_fields": fields})
    return fprobe.compiled_fill(cls, kwargs, topo, root, FillOwner(), False)


def test_fill_of_plain_values():
    fields = [("i", N.Field("i", N.Int())), ("f", N.Field("f", N.Float())), ("s", N.Field("s", N.Str()))]
    out, skip, scalar = fill(fields, {"i": 1, "f": 2, "s": "x"})
    assert out == {"i": 1, "f": 2.0, "s": "x"} and type(out["f"]) is float
    assert skip and scalar


def test_fill_declines_a_deferred_value_and_raises_a_refused_one():
    fields = [("i", N.Field("i", N.Int(min_value=0)))]
    with pytest.raises(ValueError):
        fill(fields, {"i": -1})
    assert fill([("i", N.Field("i", N.Int()))], {"i": "not an int"}) is None


def test_fill_of_a_non_primitive_clears_both_flags():
    value = object()
    out, skip, scalar = fill([("o", N.Field("o", N.Any()))], {"o": value})
    assert out["o"] is value and not skip and not scalar


@pytest.mark.parametrize("spec,value,topo,skip", [
    (N.Tuple([N.Int()]), (1,), True, True),
    (N.List(N.Int(), symbolic=False), [1, 2], True, False),
    (N.List(N.Int()), [1, 2], False, False),
])
def test_fill_stores_containers_unchanged_without_symbolic_storage(spec, value, topo, skip):
    out, skipped, scalar = fill([("c", N.Field("c", spec))], {"c": value}, topo=topo)
    assert out["c"] is value and skipped is skip and scalar


def test_fill_of_a_symbolic_list_declines_until_a_native_builder_exists():
    fields = [("l", N.Field("l", N.List(N.Int())))]
    assert fill(fields, {"l": [1]}, topo=True) is None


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
