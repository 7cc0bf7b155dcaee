"""The pieces of the run-once table: fields whose user transforms and
validators are not idempotent and count their calls, the shapes that place
such a field in a container's spec, and the roads by which a container takes
in a value and stores what the field made of it.

A case is a field kind in a shape on a road. The road builds the container
spec from a fresh tally, runs its setup, clears the tally, and takes the
input; what it stores is compared, as plain data, with the plain apply of an
equal spec (built from another fresh tally) to a copy of the same input, and
the two tallies must agree: each user transform and validator runs once per
stored value, as it does in the plain apply.
"""
import collections
import copy
import threading

from symbolic_host import plain
from vorn import object_bridge
from vorn.objects import host_class, install_slots
from vorn.records import host_record_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field
MISSING = object_bridge.MISSING_VALUE
ABSENT = object()  # a field kind's input when the field is left out: its default fills it


class Tally(collections.Counter):
    """How many times each counted callable ran. Threads may share one: a
    count is a read and a write of the item, which a thread switch between
    the two would lose."""

    _lock = threading.Lock()

    def tick(self, name):
        with self._lock:
            self[name] += 1

    def counted(self, name, fn):
        def run(value):
            self.tick(name)
            return fn(value)
        return run

    def validator(self, name):
        def check(value):
            self.tick(name)
        return check


class Refusing(Tally):
    """A tally whose validators refuse every value from its first clearing
    on: a road's setup passes, and the step it measures is refused."""

    armed = False

    def clear(self):
        super().clear()
        self.armed = True

    def validator(self, name):
        def check(value):
            self.tick(name)
            if self.armed:
                raise ValueError(f"{name} refused")
        return check


# --- field kinds: a value spec with counted user code and a raw input -----------------


class Kind:
    """A value spec whose own transform (and those of its parts) count their
    calls, and the raw value a case gives it (ABSENT: the field is left out).
    `scalar`: the raw input is a scalar, as the fused dict construct takes it;
    `validated`: a value reaches the field's validator (one left out with no
    default never does)."""

    def __init__(self, name, build, raw, scalar=False, validated=True):
        self.name, self.build, self.raw, self.scalar = name, build, raw, scalar
        self.validated = validated

    @property
    def absent(self):
        return self.raw is ABSENT


def doubled(n):
    return n * 2


def counted_int(tally, name="int"):
    return N.Int().set_transform(tally.counted(name, doubled))


def as_node(s):
    return Dict({"k": s})


def plus_one(values):
    return list(values) + [1]


def counted_entries(d):
    """A dict with one more count under "n": a second run counts twice."""
    return dict(d, n=d.get("n", 0) + 1)


KINDS = [
    Kind("transform to a plain list", lambda t: N.Any().set_transform(t.counted("split", lambda s: s.split(","))),
         "x,y", scalar=True),
    Kind("transform to a dict", lambda t: N.Any().set_transform(t.counted("to dict", lambda s: {"k": s})), "x",
         scalar=True),
    Kind("transform to a node", lambda t: N.Any().set_transform(t.counted("to node", as_node)), "x", scalar=True),
    Kind("doubling Int", counted_int, 10, scalar=True),
    Kind("growing Str", lambda t: N.Str().set_transform(t.counted("grow", lambda s: s + "+")), "s", scalar=True),
    Kind("List with its own transform",
         lambda t: N.List(counted_int(t, "element")).set_transform(t.counted("list", plus_one)), [10]),
    Kind("Dict with its own transform",
         lambda t: N.Dict([("k", counted_int(t, "entry")), ("n", N.Int(default=0))]).set_transform(
             t.counted("dict", counted_entries)), {"k": 10}),
    Kind("Union candidate", lambda t: N.Union([counted_int(t, "candidate"), N.Str()]), 10, scalar=True),
    Kind("default Int", lambda t: N.Int(default=5).set_transform(t.counted("default int", doubled)), ABSENT),
    Kind("default List", lambda t: N.List(N.Int(), default=[5]).set_transform(t.counted("default list", plus_one)),
         ABSENT),
    # Specs with no transform of their own, which the fast paths, element
    # rules and skip rules of the walks accept as they are: only the field's
    # counted validator shows whether the field ran.
    # Their raw scalars are ones the interpreter does not cache, so that a
    # write can hand an equal value that is not the object stored (see
    # `distinct`).
    Kind("plain Str", lambda t: N.Str(), "sv", scalar=True),
    Kind("constrained Str", lambda t: N.Str(regex="s.*"), "sv", scalar=True),
    Kind("plain Int", lambda t: N.Int(), 1000, scalar=True),
    Kind("plain Any", lambda t: N.Any(), "xy", scalar=True),
    Kind("plain Any given a dict", lambda t: N.Any(), {"k": 1}),
    Kind("plain List", lambda t: N.List(N.Int()), [1, 2]),
    # Left out with no default: the partial apply stores the missing value,
    # the strict one refuses.
    Kind("required Int", counted_int, ABSENT, validated=False),
]


# --- shapes: where the field sits in the container's spec -----------------------------


def leaf_field(key, kind, tally):
    """The field of the kind at `key`, with a counted validator."""
    return F(key, kind.build(tally)).set_validator(tally.validator("validator"))


def leaf_list(kind, tally):
    """A List whose element field is the kind's, with a counted validator."""
    spec = N.List(kind.build(tally))
    spec.element.set_validator(tally.validator("validator"))
    return spec


def dict_of(*fields):
    return N.Dict(N.Schema(list(fields), allow_nonconst_keys=True))


def fresh(value):
    """A copy of an input: its plain dicts and lists anew, the scalars in them
    as they are (what `copy.deepcopy` gives, without its bookkeeping, which
    the table's many cases would pay for)."""
    kind = type(value)
    if kind is dict:
        return {k: fresh(v) for k, v in value.items()}
    if kind is list:
        return [fresh(v) for v in value]
    if kind in (str, int, bool, type(None)):
        return value
    return copy.deepcopy(value)


def entry(key, raw):
    return {} if raw is ABSENT else {key: raw}


class Shape:
    """`spec(kind, tally)` builds the container spec around the field;
    `given(raw)` is the input holding the raw value; `key` is the input's
    entry that a write at the container's top stores; `inner` is the key of
    the nested container that holds the field (None when the field is at
    the top) and `inner_key` the field's key inside it. `absent`: the field
    has a constant key, so it may be left out."""

    def __init__(self, name, spec, given, key, absent=False, inner=None, inner_key=None):
        self.name, self.spec, self.given, self.key = name, spec, given, key
        self.absent, self.inner, self.inner_key = absent, inner, inner_key


def top(raw):
    return MISSING if raw is ABSENT else raw


DICT_SHAPES = {
    "constant key": Shape("constant key", lambda k, t: dict_of(leaf_field("a", k, t)),
                          lambda r: entry("a", r), "a", absent=True),
    # The absent sibling keeps the fused construct from taking the input.
    "constant key beside a default": Shape(
        "constant key beside a default", lambda k, t: dict_of(leaf_field("a", k, t), F("z", N.Int(default=0))),
        lambda r: entry("a", r), "a", absent=True),
    "open key": Shape("open key", lambda k, t: dict_of(leaf_field(N.StrKey(), k, t)),
                      lambda r: {"a": r}, "a"),
    "pattern key": Shape("pattern key", lambda k, t: dict_of(leaf_field(N.StrKey("a.*"), k, t)),
                         lambda r: {"ab": r}, "ab"),
    "nested dict": Shape("nested dict", lambda k, t: dict_of(F("a", dict_of(leaf_field("b", k, t)))),
                         lambda r: {"a": entry("b", r)}, "a", absent=True,
                         inner="a", inner_key="b"),
    "nested dict at an open key": Shape(
        "nested dict at an open key", lambda k, t: dict_of(F(N.StrKey(), dict_of(leaf_field("b", k, t)))),
        lambda r: {"a": entry("b", r)}, "a", absent=True, inner="a", inner_key="b"),
    "nested dict at a pattern key": Shape(
        "nested dict at a pattern key", lambda k, t: dict_of(F(N.StrKey("a.*"), dict_of(leaf_field("b", k, t)))),
        lambda r: {"ab": entry("b", r)}, "ab", absent=True, inner="ab", inner_key="b"),
    "nested list": Shape("nested list", lambda k, t: dict_of(F("a", leaf_list(k, t))),
                         lambda r: {"a": [r]}, "a", inner="a", inner_key=0),
}

LIST_SHAPES = {
    "element": Shape("element", leaf_list, lambda r: [r], 0),
    "dict element, constant key": Shape(
        "dict element, constant key", lambda k, t: N.List(dict_of(leaf_field("b", k, t))),
        lambda r: [entry("b", r)], 0, absent=True, inner=0, inner_key="b"),
    "dict element, open key": Shape(
        "dict element, open key", lambda k, t: N.List(dict_of(leaf_field(N.StrKey(), k, t))),
        lambda r: [{"b": r}], 0, inner=0, inner_key="b"),
    "list element": Shape("list element", lambda k, t: N.List(leaf_list(k, t)),
                          lambda r: [[r]], 0, inner=0, inner_key=0),
}

# An object's fields as a dict spec: the object stores what this spec's apply gives.
OBJECT_SHAPES = {
    "field": Shape("field", lambda k, t: dict_of(leaf_field("x", k, t)), lambda r: entry("x", r), "x",
                   absent=True),
    "nested dict": Shape("nested dict", lambda k, t: dict_of(F("x", dict_of(leaf_field("b", k, t)))),
                         lambda r: {"x": entry("b", r)}, "x", absent=True,
                         inner="x", inner_key="b"),
    "nested list": Shape("nested list", lambda k, t: dict_of(F("x", leaf_list(k, t))),
                         lambda r: {"x": [r]}, "x", inner="x", inner_key=0),
}


# --- roads ---------------------------------------------------------------------------
#
# A road is called with the container spec, the input (a fresh copy), the
# shape and the tally; it clears the tally right before the step it
# measures and returns what holds the stored values: a container, or the
# fields of an object or record as a dict.


# What a road must store: what the plain apply gives, running each user
# transform and validator once ("apply"); or what the plain apply gives
# with nothing run again, over a node that already holds what its spec
# made ("unchanged"); or the input as it is, with nothing run, where the
# road stores without validating ("as given").
APPLY, UNCHANGED, AS_GIVEN = "apply", "unchanged", "as given"


class Road:
    """`run(spec, given, shape, tally)`; `shapes` names the shapes it takes;
    `scalar_only`: only inputs the fused construct takes; `partial`: the
    road applies, binds or constructs with allow_partial on; `own_flag`: the
    container the road gives holds that flag, stored by its own binding or
    by an apply that met it as another's value, which a flag scope does not
    change; `foreign`: the road is such an apply, whose flag is its
    argument, as the plain apply's is, whatever the scope (else the scope,
    when forced, sets the flag the container's own writes and binding
    apply under); `first_partial`: the flag under which the road's setup
    applied the spec first (UNCHANGED, `kept`); `kept`: the road stores
    what its setup made (that spec applied first) before what it takes in;
    `leaf_paths`: its errors name the path of a leaf field (an all-leaf
    record's construct validates without child paths)."""

    def __init__(self, name, run, shapes, scalar_only=False, expect=APPLY, partial=False, own_flag=True,
                 foreign=False, first_partial=False, kept=False, leaf_paths=True):
        self.name, self.run, self.shapes, self.scalar_only = name, run, shapes, scalar_only
        self.expect, self.partial, self.own_flag = expect, partial, own_flag
        self.foreign, self.first_partial, self.kept = foreign, first_partial, kept
        self.leaf_paths = leaf_paths

    def oracle_partial(self, scope):
        """The flag of the plain apply that the road must match under the
        forced scope `scope` (None: not forced)."""
        return self.partial if self.foreign or scope is None else scope

    def first_oracle_partial(self, scope):
        """The same for the setup's construct, which the scope, when forced, sets."""
        return self.first_partial if scope is None else scope

    def takes(self, kind, shape):
        """A field left out needs a constant key to be filled at; a road that
        stores as given has nothing to store for it."""
        if self.scalar_only and not kind.scalar:
            return False
        return not kind.absent or (shape.absent and self.expect != AS_GIVEN)

    def cases(self, table):
        """(kind, shape) pairs of this road: those that cannot apply are left out."""
        return [(kind, table[s]) for kind in KINDS for s in self.shapes if self.takes(kind, table[s])]


def measured(tally, step):
    tally.clear()
    return step()


def construct(cls):
    def run(spec, given, shape, tally):
        return measured(tally, lambda: cls(given, value_spec=spec))
    return run


# The roads that take a node run with the node's own flag (`node`) and the
# flag the road applies, binds or constructs with (`flag`) set apart from
# each other.


def apply_unbound(cls, node=False, flag=False):
    """`spec.apply(node)` over an unbound node holding the input."""
    def run(spec, given, shape, tally):
        n = cls(given, allow_partial=node)
        measured(tally, lambda: spec.apply(n, allow_partial=flag))
        return n
    return run


def apply_bound(cls, node=False, flag=True):
    """`spec.apply(node)` over a node bound to the very spec without an
    apply: another flag makes the apply go on, the same one finds nothing
    to do."""
    def run(spec, given, shape, tally):
        n = cls(given, value_spec=spec, pass_through=True, allow_partial=node)
        measured(tally, lambda: spec.apply(n, allow_partial=flag))
        return n
    return run


def apply_again(cls, node=False, flag=False):
    """`spec.apply(node)` over a node that its construct bound to the very
    spec: the node holds what the spec made. The same flag finds nothing to
    do; the other flag is stored, and what the node holds is checked under
    it with no user code run (a strict flag refuses a required value the
    construct left out)."""
    def run(spec, given, shape, tally):
        n = cls(given, value_spec=spec, allow_partial=node)
        measured(tally, lambda: spec.apply(n, allow_partial=flag))
        return n
    return run


def bind(cls, node=False, flag=False):
    """`node.use_value_spec(spec)` over an unbound node."""
    def run(spec, given, shape, tally):
        n = cls(given, allow_partial=node)
        return measured(tally, lambda: n.use_value_spec(spec, allow_partial=flag))
    return run


def bind_again(cls, node=False, flag=False):
    """`node.use_value_spec(spec)` over a node that its construct bound to
    the very spec: as `apply_again`, under the flag the binding stores."""
    def run(spec, given, shape, tally):
        n = cls(given, value_spec=spec, allow_partial=node)
        return measured(tally, lambda: n.use_value_spec(spec, allow_partial=flag))
    return run


def init_again(start, node=False, flag=False):
    """`__init__` once more, with the same spec, over a container that the
    spec was bound to: `start(spec, given, node)` builds it. A list's
    population appends to what it holds, so it starts empty; a dict holds
    the same keys, bound without an apply, and takes every one of them
    again."""
    def run(spec, given, shape, tally):
        n = start(spec, fresh(given), node)
        measured(tally, lambda: n.__init__(given, value_spec=spec, allow_partial=flag))
        return n
    return run


def init_keeping(cls, node=False, flag=False, again=False):
    """`__init__` once more, with the same spec, over a container that its
    construct bound to it: a dict given nothing keeps every entry, a list
    keeps its elements and, `again`, appends the input's after them (the
    road's `kept`)."""
    def run(spec, given, shape, tally):
        n = cls(fresh(given), value_spec=spec, allow_partial=node)
        source = given if again else type(given)()
        measured(tally, lambda: n.__init__(source, value_spec=spec, allow_partial=flag))
        return n
    return run


def with_inner_node(given, shape, node):
    """The input with its nested container (at `shape.inner`) a free node of
    the host's class, under the node's own flag."""
    inner = given[shape.inner]
    given[shape.inner] = (Dict if isinstance(inner, dict) else List)(inner, allow_partial=node)
    return given


def construct_from_node(cls, node=False, flag=False):
    """A construct whose input holds a free node where the spec has a nested
    container: the node meets its field's apply as another's value."""
    def run(spec, given, shape, tally):
        source = with_inner_node(given, shape, node)
        return measured(tally, lambda: cls(source, value_spec=spec, allow_partial=flag))
    return run


FLAGS = ((False, False), (False, True), (True, False), (True, True))


def flag_roads(name, verb, make, shapes, names=None, expect=APPLY, flags=FLAGS, **kw):
    """The road `make(node=, flag=)` once for each pair of the node's own
    flag and the road's flag, named after both; `names` keeps a pair's
    earlier name; `expect` is the roads' expectation, or gives a pair's
    (`expect(node, flag)`)."""
    def label(node, flag):
        return (names or {}).get((node, flag)) or \
            f"{name}, node {'partial' if node else 'strict'}, {verb} {'partial' if flag else 'strict'}"
    return [Road(label(node, flag), make(node=node, flag=flag), shapes, partial=flag, first_partial=node,
                 expect=expect(node, flag) if callable(expect) else expect, **kw) for node, flag in flags]


def as_given_on_same_flag(node, flag):
    """Over a node bound without an apply, the same flag finds nothing to do."""
    return AS_GIVEN if node == flag else APPLY


def item_write(spec, given, shape, tally):
    """`d[key] = value` on a dict bound without an apply, holding None there."""
    node = Dict({shape.key: None}, value_spec=spec, pass_through=True)
    value = top(value_at(given, shape.key))

    def write():
        node[shape.key] = value
    measured(tally, write)
    return node


def value_at(given, key):
    if isinstance(given, dict):
        return given.get(key, ABSENT)
    return given[key]


def distinct(value):
    """An equal scalar that is not `value` itself: a write of the object
    stored already changes nothing, and a field that made nothing else of
    the input stored the input itself."""
    if type(value) is str:
        return value[:1] + value[1:]
    if type(value) is int:
        return int(str(value))
    return value


def nested_write(build):
    """A write into the nested node that a construct made: `inner[key] = value`.
    Where the host keeps nested containers plain there is no such node: None."""
    def run(spec, given, shape, tally):
        holder = build(spec, fresh(given))
        fields = holder.field_dict() if isinstance(holder, N.SymObject) else holder
        inner = (dict.__getitem__ if isinstance(fields, dict) else list.__getitem__)(fields, shape.inner)
        if not isinstance(inner, (N.SymDict, N.SymList)):
            return None
        value = distinct(top(value_at(value_at(given, shape.inner), shape.inner_key)))

        def write():
            inner[shape.inner_key] = value
        measured(tally, write)
        return fields
    return run


def to_json_and_back(spec, given, shape, tally):
    """The input as a schemaless dict, to JSON (the native walk, or plain
    data where the walk declines) and constructed back with the spec."""
    source = Dict(given)
    json_value = N._native_to_json_walk(source)
    if json_value is None:
        json_value = plain(source)
    return measured(tally, lambda: Dict(json_value, value_spec=spec))


def list_write(write, start=()):
    """A write on a list bound to the spec (bound without an apply when it
    starts with a placeholder)."""
    def run(spec, given, shape, tally):
        lst = List(list(start), value_spec=spec, pass_through=True)
        measured(tally, lambda: write(lst, given))
        return lst
    return run


def iadd(lst, given):
    lst += given


def item_assign(lst, given):
    lst[0] = given[0]


def slice_assign(lst, given):
    lst[0:1] = given


def list_plus(spec, given, shape, tally):
    """`lst + items`. The copy behind `+` builds the new list from the left
    operand's elements through the class, which applies the spec to them
    again; the left operand is empty so that only the right one's values
    are stored."""
    lst = List([], value_spec=spec)
    return measured(tally, lambda: lst + given)


class Notified:
    def _notify_field_updates(self, updates):
        pass


def object_cls(spec):
    cls = host_class(list(spec.schema.fields.values()), name="RunOnce", attr_write=True)
    return install_slots(type("RunOnce", (Notified, cls), {}))


def record_cls(spec):
    return host_record_class(list(spec.schema.fields.values()), name="RunOnceRec", attr_write=True)


def record_fields(rec):
    return N._slot_record_inline_fields(rec, list(type(rec).__slot_field_names__))


def object_construct(spec, given, shape, tally):
    cls = object_cls(spec)
    return measured(tally, lambda: cls(**given)).field_dict()


def record_construct(spec, given, shape, tally):
    cls = record_cls(spec)
    return record_fields(measured(tally, lambda: cls(**given)))


def field_write(make, fields_of):
    """`obj.x = value` on an object or record constructed with the same input."""
    def run(spec, given, shape, tally):
        obj = make(spec)(**fresh(given))
        value = top(value_at(given, shape.key))
        measured(tally, lambda: setattr(obj, shape.key, value))
        return fields_of(obj)
    return run


def built_object(spec, given):
    return object_cls(spec)(**given)


DICT_ALL = ("constant key", "open key", "pattern key", "nested dict", "nested list")
LIST_ALL = tuple(LIST_SHAPES)
OBJECT_ALL = tuple(OBJECT_SHAPES)
DICT_NESTED = ("nested dict", "nested dict at an open key", "nested list")
DICT_INNER = DICT_NESTED + ("nested dict at a pattern key",)
LIST_NESTED = ("dict element, constant key", "dict element, open key", "list element")

# Every container here is the host's own class. A subclass whose item write
# is Python code is left out: the value passes through code that may change
# it in place before it is stored, so the container's own field runs on it
# again.
#
# The dict construct's roads follow from the spec and the input: scalars at
# every constant key go to the fused construct (which may hand them on to the
# single pass), an all-constant schema with a key left out to the single pass,
# a pattern key to the formalizing fallback and a lone `StrKey()` to the
# open-schema plan. The schemaless construct runs no field: it builds the
# nodes of the use_value_spec and apply roads.
def spec_roads(kind, cls, shapes, inner):
    """The use_value_spec and apply roads of a container class over every
    pair of flags, and its construct from a node over the `inner` shapes;
    `first` names the pair that kept the road's earlier name."""
    def roads(name, verb, make, chosen=shapes, first=(False, False), **kw):
        return flag_roads(f"{kind} {name}", verb, lambda **f: make(cls, **f), chosen,
                          {first: f"{kind} {name}"} if first else None, **kw)
    return [
        *roads("use_value_spec", "bind", bind),
        *roads("use_value_spec over a bound node, again", "bind", bind_again, first=None, expect=UNCHANGED),
        *roads("apply over an unbound node", "apply", apply_unbound, foreign=True),
        *flag_roads(f"{kind} apply over a bound node", "apply", lambda **f: apply_bound(cls, **f), shapes,
                    {(False, True): f"{kind} apply over a bound node, the other flag"}, as_given_on_same_flag,
                    foreign=True),
        *roads("apply over a bound node, again", "apply", apply_again, expect=UNCHANGED, foreign=True),
        *roads("construct from a node", "construct", construct_from_node, inner, first=None),
    ]


DICT_ROADS = [
    Road("dict construct, scalars at every constant key", construct(Dict), ("constant key",), scalar_only=True),
    Road("dict construct, single pass", construct(Dict), ("constant key beside a default", "nested dict",
                                                          "nested list")),
    Road("dict construct, formalizing", construct(Dict), ("pattern key", "nested dict at a pattern key")),
    Road("dict construct, open schema", construct(Dict), ("open key", "nested dict at an open key")),
    *spec_roads("dict", Dict, DICT_ALL, DICT_INNER),
    Road("dict item write", item_write, DICT_ALL),
    Road("dict nested write", nested_write(lambda spec, given: Dict(given, value_spec=spec)), DICT_NESTED),
    *flag_roads("dict __init__ again", "init", lambda **f: init_again(
        lambda spec, given, node: Dict(given, value_spec=spec, pass_through=True, allow_partial=node), **f),
        DICT_ALL, {(False, False): "dict __init__ again"}),
    *flag_roads("dict __init__ again keeping its entries", "init", lambda **f: init_keeping(Dict, **f), DICT_ALL,
                expect=UNCHANGED),
    Road("dict to JSON and back", to_json_and_back, DICT_ALL),
]

LIST_ROADS = [
    Road("list construct", construct(List), LIST_ALL),
    *spec_roads("list", List, LIST_ALL, LIST_NESTED),
    *flag_roads("list __init__ again", "init", lambda **f: init_again(
        lambda spec, given, node: List([], value_spec=spec, allow_partial=node), **f), LIST_ALL,
        {(False, False): "list __init__ again"}),
    *flag_roads("list __init__ again keeping its elements", "init", lambda **f: init_keeping(List, **f), LIST_ALL,
                expect=UNCHANGED),
    *flag_roads("list __init__ again after its elements", "init",
                lambda **f: init_keeping(List, again=True, **f), LIST_ALL, kept=True),
    Road("list append", list_write(lambda lst, g: lst.append(g[0])), LIST_ALL),
    Road("list insert", list_write(lambda lst, g: lst.insert(0, g[0])), LIST_ALL),
    Road("list extend", list_write(List.extend), LIST_ALL),
    Road("list +=", list_write(iadd), LIST_ALL),
    Road("list item write", list_write(item_assign, [None]), LIST_ALL),
    Road("list slice write", list_write(slice_assign, [None]), LIST_ALL),
    Road("list +", list_plus, LIST_ALL),
    Road("list nested write", nested_write(lambda spec, given: List(given, value_spec=spec)), LIST_NESTED),
]

OBJECT_ROADS = [
    Road("object construct", object_construct, OBJECT_ALL),
    Road("object field write", field_write(object_cls, lambda o: o.field_dict()), OBJECT_ALL),
    Road("object nested write", nested_write(built_object), ("nested dict", "nested list")),
    Road("record construct", record_construct, OBJECT_ALL, leaf_paths=False),
    # The record's field cells take a write as it is: validating it is the
    # host's business, not the kernel descriptor's.
    Road("record field write", field_write(record_cls, record_fields), OBJECT_ALL, expect=AS_GIVEN),
]

ROADS = [(road, DICT_SHAPES) for road in DICT_ROADS] + [(road, LIST_SHAPES) for road in LIST_ROADS] + \
    [(road, OBJECT_SHAPES) for road in OBJECT_ROADS]


# --- the oracle ------------------------------------------------------------------------
#
# Without a child transform a List applies its element spec alone, and an
# open dict its wildcard's value spec alone, unless the element's field has
# a validator: then the whole field runs, as it does for a container whose
# host hands its fields a transform. So the plain apply and an apply that
# runs every field (a child transform that keeps every value as it is) store
# the same and make the same calls, and a road makes exactly those.

_ORACLES = {}


def keep(path, field, value):
    return value


REFUSED = "refused"  # what the plain apply gives for a required value left out under the strict flag


def oracle(kind, shape, allow_partial):
    """What the plain apply of the shape's spec to the input stores, as plain
    data (REFUSED when it raises ValueError), and the tallies that road may
    make (see above)."""
    key = (kind.name, id(shape), allow_partial)
    if key not in _ORACLES:
        outcomes = []
        for child_transform in (None, keep):
            tally = Tally()
            spec = shape.spec(kind, tally)
            tally.clear()
            given = fresh(shape.given(kind.raw))
            try:
                result = plain(spec.apply(given, allow_partial=allow_partial, child_transform=child_transform))
            except ValueError:
                result = REFUSED
            outcomes.append((result, dict(tally)))
        (expected, calls), whole_fields = outcomes
        assert whole_fields == (expected, calls), f"the plain apply gives {(expected, calls)}, the whole fields' " \
            f"apply {whole_fields}"
        _ORACLES[key] = expected, [calls]
    return _ORACLES[key]


def expectation(road, kind, shape, scope, given):
    """What the road must store under the forced scope `scope` (None: not
    forced), or REFUSED, and the tallies it may make."""
    if road.expect == AS_GIVEN:
        return plain(fresh(given)), [{}]
    expected, allowed = oracle(kind, shape, road.oracle_partial(scope))
    if road.expect != UNCHANGED and not road.kept:
        return expected, allowed
    # What the setup made: the apply of the bound spec under the node's own
    # flag finds nothing to do there, and under the other flag checks it
    # (the strict one refuses the required value left out); a construct
    # checks what it keeps under its flag.
    first = oracle(kind, shape, road.first_oracle_partial(scope))[0]
    checks = not road.foreign or road.partial != road.first_partial
    if first == REFUSED or (expected == REFUSED and checks):
        return REFUSED, [{}]
    return (first, [{}]) if road.expect == UNCHANGED else (first + expected, allowed)


def run_case(road, kind, shape, scope):
    """The mismatch of one case as text, or None when the road stored what
    it must (see `Road`) with the calls it may make. `scope`: the forced
    allow-partial scope, or None."""
    given = fresh(shape.given(kind.raw))
    expected, allowed = expectation(road, kind, shape, scope, given)
    tally = Tally()
    spec = shape.spec(kind, tally)
    try:
        stored = road.run(spec, given, shape, tally)
    except Exception as e:  # noqa: BLE001 - every failure is a row of the report
        if expected == REFUSED and isinstance(e, (ValueError, TypeError)):
            return None
        return f"raised {type(e).__name__}: {e}; calls {dict(tally)}"
    if stored is None:
        return None
    got = plain(stored)
    problems = []
    if dict(tally) not in allowed:
        problems.append(f"calls {dict(tally)}, expected {' or '.join(map(str, allowed))}")
    if got != expected:
        problems.append(f"stored {got!r}, expected {expected!r}")
    if road.own_flag and isinstance(stored, (N.SymDict, N.SymList)) and stored._allow_partial != road.partial:
        problems.append(f"the container's flag is {stored._allow_partial}, though the road stored {road.partial}")
    return "; ".join(problems) or None



_REFUSALS = {}


def refusal(kind, shape, allow_partial):
    """The message of the plain apply's refusal when the field's validator
    refuses (None: the plain apply took the value)."""
    key = (kind.name, id(shape), allow_partial)
    if key not in _REFUSALS:
        tally = Refusing()
        spec = shape.spec(kind, tally)
        tally.clear()
        try:
            spec.apply(fresh(shape.given(kind.raw)), allow_partial=allow_partial)
            _REFUSALS[key] = None
        except ValueError as e:
            _REFUSALS[key] = str(e)
    return _REFUSALS[key]


def refusal_case(road, kind, shape, scope):
    """The mismatch of one case whose field's validator refuses, as text, or
    None when the road raised what the plain apply raises, the validator
    having run once."""
    expected = refusal(kind, shape, road.oracle_partial(scope))
    if expected is None:
        return "the plain apply took the value"
    tally = Refusing()
    spec = shape.spec(kind, tally)
    try:
        stored = road.run(spec, fresh(shape.given(kind.raw)), shape, tally)
    except ValueError as e:
        got = str(e)
    else:
        return None if stored is None else f"stored {plain(stored)!r}; calls {dict(tally)}"
    if not road.leaf_paths and got.endswith(" (path=)"):
        expected = expected.rsplit(" (path=", 1)[0] + " (path=)"
    problems = []
    if got != expected:
        problems.append(f"raised {got!r}, expected {expected!r}")
    if tally["validator"] != 1:
        problems.append(f"the validator ran {tally['validator']} times")
    return "; ".join(problems) or None
