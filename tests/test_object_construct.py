"""Constructing host classes over SymObject: the keyword screening and its
messages, the initialiser's options, the fast and validating fills, the
store with adoption, the construct hooks in their order, and what survives
a failure."""
import re

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, Node
from vorn import object_bridge
from vorn.objects import ObjectMethods, host_class, install_slots
from vorn_core import _native as N

F = N.Field
MISSING = object_bridge.MISSING_VALUE


def fields_xy():
    return [F("x", N.Int()), F("y", N.Str(default="d"))]


# --- screening ---------------------------------------------------------------------


def const_cls(**kw):
    return host_class(fields_xy() + [F("n", N.Int(default=0), enable_init=False)], name="P", **kw)


def open_cls(**kw):
    return host_class([F("a", N.Int(default=1)), F(N.StrKey(), N.Int(default=0)),
                       F("n", N.Int(default=0), enable_init=False)], name="Q", open_schema=True, **kw)


SCREENING = {
    "one unexpected": (const_cls, dict(x=1, z=2), "P.__init__() got unexpected keyword argument: z"),
    "two unexpected, dict order": (const_cls, dict(w=0, x=1, z=2),
                                   "P.__init__() got unexpected keyword arguments: w, z"),
    "non-init field is unexpected": (const_cls, dict(x=1, n=3), "P.__init__() got unexpected keyword argument: n"),
    "missing": (const_cls, {}, "P.__init__() missing 1 required argument: x."),
    "open: non-init name comes last": (open_cls, dict(n=1, b=2), None),
}


@pytest.mark.parametrize("make, kwargs, message", [v for v in SCREENING.values() if v[2]], ids=[
    k for k, v in SCREENING.items() if v[2]])
def test_screening_messages(make, kwargs, message):
    cls = make()
    with pytest.raises(TypeError) as info:
        cls(**kwargs)
    assert str(info.value) == message


class KeyText(str):
    """A keyword name of a str subclass."""


@pytest.mark.parametrize("kwargs, expected", [
    ({"\u00e9": 1}, {"\u00e9": 1, "x": 0}),
    ({KeyText("x"): 2, "\u00e9": 1}, {"\u00e9": 1, "x": 2}),
    ({"\u00e9": 1, "\u00fc": 2}, "U.__init__() got unexpected keyword argument: \u00fc"),
    ({"\u00e9": 1, KeyText("z"): 2}, "U.__init__() got unexpected keyword argument: z"),
], ids=["non-ascii name", "str-subclass keyword", "non-ascii unexpected", "str-subclass unexpected"])
def test_const_road_screens_non_ascii_and_str_subclass_keywords(kwargs, expected):
    cls = host_class([F("\u00e9", N.Int()), F("x", N.Int(default=0))], name="U")
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            cls(**kwargs)
        assert str(info.value) == expected
    else:
        assert cls(**kwargs).field_dict() == expected


def test_open_road_accepts_wildcard_keywords_and_refuses_non_init_names():
    cls = open_cls()
    assert cls(b=2, c=3).field_dict() == {"a": 1, "b": 2, "c": 3}
    with pytest.raises(TypeError, match=r"^Q.__init__\(\) got unexpected keyword argument: n$"):
        cls(n=1, b=2)


def test_open_road_non_str_key_goes_to_resolve_and_non_init_names_trail():
    cls = open_cls(on_sym_preinit=classmethod(lambda c, kw: {5: 1, "n": 2, "b": 3}), _sym_preinit_overridden=True)
    with pytest.raises(TypeError, match=r"unexpected keyword arguments: 5, n$"):
        cls()


def test_const_road_int_key_from_preinit_is_unexpected():
    cls = const_cls(on_sym_preinit=classmethod(lambda c, kw: {1: 1, "x": 1}), _sym_preinit_overridden=True)
    with pytest.raises(TypeError, match=r"got unexpected keyword argument: 1$"):
        cls()


def test_extra_ignore_drops_unexpected_but_refuses_aliases():
    cls = const_cls(aliases={"xx": "x"}, __extra_ignore__=True)
    kwargs = dict(x=1, z=2)
    obj = cls(**kwargs)
    assert obj.field_dict() == {"x": 1, "y": "d"}
    with pytest.raises(TypeError) as info:
        cls(x=1, xx=2)
    assert str(info.value) == "P.__init__() got keyword argument 'xx', which is reserved as the alias of field 'x'."


def test_open_road_refuses_an_alias_the_schema_accepts():
    cls = open_cls(aliases={"bb": "b"})
    with pytest.raises(TypeError, match="reserved as the alias of field 'b'"):
        cls(bb=1)


def test_const_road_keyword_that_is_also_an_alias_is_the_field():
    cls = const_cls(aliases={"x": "y"})
    assert cls(x=1).field_dict()["x"] == 1


def test_extra_ignore_must_exist():
    cls = const_cls()
    for klass in cls.__mro__:
        if "__extra_ignore__" in vars(klass):
            saved = (klass, vars(klass)["__extra_ignore__"])
            delattr(klass, "__extra_ignore__")
    try:
        with pytest.raises(AttributeError, match="__extra_ignore__"):
            cls(x=1, z=2)
    finally:
        setattr(*saved[:1], "__extra_ignore__", saved[1])


def test_missing_counts_names_in_field_order():
    with pytest.raises(TypeError, match=r"^M.__init__\(\) missing 2 required arguments: a, b.$"):
        host_class([F("a", N.Int()), F("b", N.Int()), F("c", N.Int(default=0))], name="M")(c=1)


# --- the initialiser ----------------------------------------------------------------


def test_positional_arguments_go_to_the_class_init():
    with pytest.raises(TypeError, match="keyword arguments only"):
        const_cls()(1)


@pytest.mark.parametrize("kwargs, message", [
    (dict(sealed=1), "argument 'sealed'"),
    (dict(explicit_init=None), "argument 'explicit_init'"),
    (dict(allow_partial=1), "Expect bool type for argument 'allow_partial' in symbolic.Object.__init__ but "
                            "encountered 1."),
    (dict(allow_partial=None), "encountered None."),
])
def test_option_types(kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        const_cls()(x=1, **kwargs)


@pytest.mark.parametrize("kwargs, translated", [
    (dict(), True),                    # no keywords: construct step, translated
    (dict(x="bad"), True),             # validation
    (dict(x=1, allow_partial=2), True),
    (dict(x=1, sealed="no"), False),   # option parsing is not translated
])
def test_construct_errors_are_translated(monkeypatch, kwargs, translated):
    seen = []

    def hook(exc):
        seen.append(exc)
        return LookupError("translated")

    monkeypatch.setattr(object_bridge, "construct_error_hook", hook)
    with pytest.raises(LookupError if translated else TypeError):
        const_cls()(**kwargs)
    assert len(seen) == translated


def test_translation_returning_a_non_exception(monkeypatch):
    monkeypatch.setattr(object_bridge, "construct_error_hook", lambda exc: 42)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        const_cls()()


# Which roads into construction pass errors through `prepare_construct_error`:
# only the initialiser installed on the host's classes; `SymObject.__init__`
# itself, reached directly or through `super()`, raises them as they are.


def refusing_cls():
    """x: int, y: str with a default; the post-init hook refuses x == 0."""
    def post_init(self):
        if self.field_dict()["x"] == 0:
            raise ValueError("x must not be zero")
    return const_cls(on_sym_post_init=post_init, _sym_post_init_overridden=True)


def through_direct(cls, kwargs):
    N.SymObject.__init__(cls.__new__(cls), **kwargs)


def through_super(cls, kwargs):
    class User(cls):
        def __init__(self, **kw):
            super().__init__(**kw)
    User(**kwargs)


def through_super_to_native(cls, kwargs):
    class User(cls):
        def __init__(self, **kw):
            super(cls, self).__init__(**kw)   # past the generated __init__, to SymObject's own
    User(**kwargs)


def through_slot(cls, kwargs):
    cls(**kwargs)


def through_subclass_slot(cls, kwargs):
    install_slots(type("Sub", (cls,), {}))(**kwargs)


ROADS = {
    "SymObject.__init__ directly": (through_direct, False),
    "super() from a user __init__": (through_super, False),
    "super() reaching SymObject.__init__": (through_super_to_native, False),
    "installed slot": (through_slot, True),
    "installed slot of a subclass": (through_subclass_slot, True),
}

CONSTRUCT_ERRORS = {
    "invalid value": (dict(x="bad"), TypeError, r"^Expect <class 'int'> but encountered <class 'str'>: bad"),
    "missing, no keywords": (dict(), TypeError, r"^\w+.__init__\(\) missing 1 required argument: x.$"),
    "unexpected keyword": (dict(x=1, z=2), TypeError, r"^\w+.__init__\(\) got unexpected keyword argument: z$"),
    "allow_partial not a bool": (dict(x=1, allow_partial=1), TypeError, r"^Expect bool type for argument "
                                 r"'allow_partial' in symbolic.Object.__init__ but encountered 1.$"),
    "hook refuses": (dict(x=0), ValueError, r"^x must not be zero$"),
}


@pytest.mark.parametrize("road, translated", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("kwargs, error, message", CONSTRUCT_ERRORS.values(), ids=CONSTRUCT_ERRORS.keys())
def test_which_roads_translate_construct_errors(monkeypatch, road, translated, kwargs, error, message):
    seen = []

    def hook(exc):
        seen.append(exc)
        return LookupError(exc)

    monkeypatch.setattr(object_bridge, "construct_error_hook", hook)
    with pytest.raises(LookupError if translated else error) as info:
        road(refusing_cls(), dict(kwargs))
    raised = info.value.args[0] if translated else info.value
    assert type(raised) is error and re.search(message, str(raised))
    assert seen == ([raised] if translated else [])


def plain_native_subclass():
    return type("Plain", (N.SymObject,), {})


def installed_over_native_init():
    """A host class whose `__init__` is SymObject's own, with the native initialiser installed."""
    return install_slots(type("S", (ObjectMethods, N.SymObject), {}))


def user_over(cls):
    class User(cls):
        def __init__(self, *args, **kw):
            super(cls, self).__init__(*args, **kw)
    return User


POSITIONAL = {
    "SymObject.__init__ directly": (lambda obj: N.SymObject.__init__(obj, 1), 1),
    "with keywords too": (lambda obj: N.SymObject.__init__(obj, 1, 2, x=1), 2),
    "bound on a host object": (lambda obj: super(type(obj), obj).__init__(1), 1),
    "plain subclass": (lambda obj: plain_native_subclass()(1), 1),
    "installed slot deferring to SymObject.__init__": (lambda obj: installed_over_native_init()(1, x=1), 1),
    "super() from a user __init__": (lambda obj: user_over(type(obj))(1), 1),
}


@pytest.mark.parametrize("call, count", POSITIONAL.values(), ids=POSITIONAL.keys())
def test_positional_arguments_to_symobject_init_are_refused_at_once(monkeypatch, call, count):
    seen = []
    monkeypatch.setattr(object_bridge, "construct_error_hook", lambda exc: seen.append(exc) or exc)
    obj = const_cls()(x=7)
    given = "1 was given" if count == 1 else f"{count} were given"
    with pytest.raises(TypeError) as info:
        call(obj)
    assert str(info.value) == f"SymObject.__init__() takes 0 positional arguments but {given}"
    assert obj.field_dict() == {"x": 7, "y": "d"} and seen == []


@pytest.mark.parametrize("kwargs, check", [
    (dict(x=1, sealed=True), lambda o: o._sealed),
    (dict(x=1, sealed=None), lambda o: not o._sealed),
    (dict(x=1, root_path=KeyPath("r")), lambda o: o._topo_path == KeyPath("r")),
    (dict(x=1, root_path=None), lambda o: o._topo_path == KeyPath()),
    (dict(allow_partial=True), lambda o: o._allow_partial and type(o.field_dict()["x"]) is type(MISSING)),
    (dict(x=1, explicit_init=True), lambda o: o.field_dict()["x"] == 1),
], ids=["sealed", "sealed None", "root_path", "root_path None", "allow_partial", "explicit_init"])
def test_symobject_init_takes_the_options_as_keywords(kwargs, check):
    cls = const_cls()
    obj = cls.__new__(cls)
    assert N.SymObject.__init__(obj, **kwargs) is None
    assert check(obj)


@pytest.mark.parametrize("kwargs, message", [
    (dict(x=1, sealed=1), "argument 'sealed': 'int' object is not an instance of 'bool'"),
    (dict(x=1, explicit_init=None), "argument 'explicit_init': 'None' is not an instance of 'bool'"),
])
def test_symobject_init_option_types(kwargs, message):
    cls = const_cls()
    with pytest.raises(TypeError, match=re.escape(message)):
        N.SymObject.__init__(cls.__new__(cls), **kwargs)


def test_sealed_and_frozen():
    assert const_cls(frozen=True)(x=1)._sealed
    assert not const_cls(frozen=True)(x=1, sealed=False)._sealed
    assert const_cls()(x=1, sealed=True)._sealed
    assert const_cls(frozen=True)(x=1, sealed=None)._sealed


def test_root_path_and_node_reset():
    cls = const_cls()
    obj = cls(x=1, root_path=KeyPath("r"))
    assert obj.topo_path == KeyPath("r")
    obj.__init__(x=2)
    assert obj.topo_path == KeyPath() and obj.field_dict()["x"] == 2


def test_a_failed_reinit_leaves_the_object_reset():
    cls = const_cls()
    obj = cls(x=1, root_path=KeyPath("r"))
    with pytest.raises(TypeError):
        obj.__init__(x="bad")
    assert obj.field_dict() is None
    assert obj._topo_path == KeyPath()


def test_allow_partial_is_taken_out_and_fills_missing():
    obj = const_cls()(allow_partial=True)
    assert obj._allow_partial
    assert type(obj.field_dict()["x"]) is type(MISSING)


def test_const_road_reports_invalid_before_missing_open_road_missing_first():
    c = host_class([F("a", N.Int()), F("b", N.Int())], name="C")
    with pytest.raises(TypeError, match="Expect"):
        c(b="bad")
    o = host_class([F("a", N.Int()), F("b", N.Int()), F(N.StrKey(), N.Int())], name="O", open_schema=True)
    with pytest.raises(TypeError, match="missing 1 required argument: a"):
        o(b="bad")


def test_fast_fill_decline_redoes_the_whole_fill():
    class Holder:
        pass

    cls = host_class([F("x", N.Int()), F("h", N.Any())])
    h = Holder()
    obj = cls(x=1, h=h)
    assert obj.field_dict() == {"x": 1, "h": h}


# --- adoption -----------------------------------------------------------------------


def test_symbolic_children_are_adopted_and_parented():
    cls = host_class([F("a", N.Any()), F("b", N.Any(default=None))])
    child = Node()
    obj = cls(a=child, root_path=KeyPath("r"))
    assert child._topo_path == KeyPath("a", KeyPath("r"))
    assert child._topo_parent is obj


def test_topo_false_unstamps_phantom_paths():
    cls = host_class([F("a", N.Any())], topo=False)
    child = Node(path=KeyPath("a"))
    cls(a=child)
    assert child._topo_path == KeyPath()


def test_topo_false_refuses_an_inferential_that_needs_the_tree():
    from symbolic_host import Inferential

    cls = host_class([F("a", N.Any())], topo=False, name="T")
    with pytest.raises(object_bridge.SymbolicModeError, match="inferential attribute `a`"):
        cls(a=Inferential(1))


# --- hooks --------------------------------------------------------------------------


def hooked(log, **flags):
    attrs = {}
    for hook in ("on_sym_validate", "on_sym_post_init", "on_sym_bound", "on_sym_ready"):
        attrs[hook] = (lambda h: lambda self: log.append(h))(hook)
    attrs.update(flags)
    return host_class([F("x", N.Int())], **attrs)


@pytest.mark.parametrize("flags, expected", [
    (dict(_sym_validate_overridden=True, _sym_post_init_overridden=True, _sym_bound_overridden=True,
          _sym_ready_is_noop=False), ["on_sym_validate", "on_sym_post_init"]),
    (dict(_sym_bound_overridden=True, _sym_ready_is_noop=False), ["on_sym_bound", "on_sym_ready"]),
    (dict(_sym_validate_overridden=True, _sym_ready_is_noop=False), ["on_sym_validate", "on_sym_ready"]),
    (dict(), []),
])
def test_hook_order(flags, expected):
    log = []
    hooked(log, **flags)(x=1)
    assert log == expected


def test_preinit_runs_only_when_overridden_and_must_return_a_dict():
    calls = []

    def pre(cls, kw):
        calls.append(dict(kw))
        return None

    cls = const_cls(on_sym_preinit=classmethod(pre))
    cls(x=1)
    assert calls == []
    cls2 = const_cls(on_sym_preinit=classmethod(pre), _sym_preinit_overridden=True)
    with pytest.raises(TypeError, match=r"^`on_sym_preinit` must return a dict of init kwargs. Encountered: None.$"):
        cls2(x=1)
    assert calls == [{"x": 1}]


def test_all_scalar_object_caches_not_pure_symbolic():
    log = []
    obj = hooked(log, _sym_validate_overridden=True)(x=1)
    assert vars(obj)["_sym_puresymbolic"] is False


def test_partial_object_holding_missing_skips_validate_and_ready():
    log = []
    cls = hooked(log, _sym_validate_overridden=True, _sym_ready_is_noop=False)
    obj = cls(allow_partial=True)
    assert log == []
    assert "_sym_puresymbolic" not in vars(obj)


def test_pure_symbolic_marker_counts_even_when_false():
    class Pure:
        __vorn_pure_symbolic__ = False

    log = []
    cls = host_class([F("p", N.Any())], on_sym_ready=lambda self: log.append("ready"), _sym_ready_is_noop=False)
    obj = cls(p=Pure())
    assert log == [] and vars(obj)["_sym_puresymbolic"] is True


def test_hook_failure_leaves_the_fields_stored_and_unsealed():
    def boom(self):
        raise RuntimeError("boom")

    cls = host_class([F("x", N.Int())], on_sym_bound=boom, _sym_bound_overridden=True, frozen=True)
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="boom"):
        obj.__init__(x=1)
    assert obj.field_dict() == {"x": 1}
    assert not obj._sealed


def test_subclass_without_its_own_slots_constructs():
    base = const_cls()
    sub = install_slots(type("Sub", (base,), {}))
    assert sub(x=3).field_dict()["x"] == 3


def test_attributes_view_of_a_constructed_object():
    child = Node()
    obj = host_class([F("x", N.Int()), F("a", N.Any(default=None))])(x=1, a=child, root_path=KeyPath("r"))
    first, second = obj._sym_attributes, obj._sym_attributes
    assert first is not second and dict(first) == dict(second) == {"x": 1, "a": child}
    assert first._topo_parent is obj and first._topo_path == KeyPath("r")
    assert child._topo_parent is obj
