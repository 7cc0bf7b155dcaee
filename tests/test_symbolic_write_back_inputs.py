"""The write-back of an apply into a symbolic container stores a value as the
field made it only where the container's own write would have run that
field with the very same inputs: the partial flag, the transform (none
without Wrap; under Wrap the module's own symbolic transform made for the
container's own flag) and the value itself (not a node its wrapping makes of
it). Every road that applies a container's spec to it is checked against
itself through a subclass whose Python item write keeps the mark from being
taken, so that each write-back runs the container's own write; and each
value it wrote back against a direct write of the same input into an equal
fresh container. The fields are idempotent, so a second run shows only
where the inputs differ."""
import contextlib
import copy
import os

import pytest
from hypothesis import given, settings, strategies as st

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import forced, plain
from test_symbolic_transform_once import shapes, value_of_shape
from vorn import symbolic
from vorn.objects import host_class, install_slots
from vorn.records import host_record_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

F = N.Field
ALLOW_PARTIAL = 2  # the allow-partial flag scope


class OwnDict(Dict):
    """Its item write is Python code: a write-back into it runs the own write."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value)


class OwnList(List):
    """Its core write is Python code: a write-back into it runs the own write."""

    def _set_item_without_permission_check(self, key, value):
        return super()._set_item_without_permission_check(key, value)


OWN_CLASS = {Dict: OwnDict, List: OwnList}

HOSTS = {
    "plain host": (False, False),
    "binding host": (False, True),
    "wrapping host": (True, False),
    "wrapping and binding host": (True, True),
}


@pytest.fixture(params=list(HOSTS))
def host(request, monkeypatch):
    """wrap_value making plain containers nodes, the symbolic transform
    binding the plain containers a field applied to its spec, both or none."""
    wrap, bind = HOSTS[request.param]
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    monkeypatch.setattr(symbolic, "bind_containers", bind)
    return request.param


def clamped():
    """An Int whose transform is idempotent: a second run changes nothing."""
    return N.Int().set_transform(lambda v: max(v, 0))


# --- the child: the container whose spec is applied ------------------------------------


class Child:
    """A container kind: its class, its spec (the `symbolic` of its fields'
    value specs and of its own spec as given), what it is given, and a value
    its spec accepts."""

    def __init__(self, cls, spec_of, contents, valid):
        self.cls, self.spec_of, self.contents, self.valid = cls, spec_of, contents, valid


def dict_spec(inner=None, outer=None):
    return N.Dict([
        ("s", clamped()),
        ("n", N.Dict([("m", N.Int(default=1))], symbolic=inner)),
        ("l", N.List(N.Int(), default=[], symbolic=inner)),
        ("k", N.Int()),
    ], symbolic=outer)


def list_of_ints(inner=None, outer=None):
    return N.List(clamped(), symbolic=outer)


def list_of_dicts(inner=None, outer=None):
    return N.List(N.Dict([("m", N.Int(default=1)), ("k", N.Int())], symbolic=inner), symbolic=outer)


CHILDREN = {
    "dict": Child(Dict, dict_spec, {
        "complete": {"s": -5, "n": {}, "k": 1},
        "missing a required value": {"s": -5, "n": {"m": 2}},
    }, {"s": 0, "n": {}, "k": 0}),
    "list of ints": Child(List, list_of_ints, {"complete": [-5, 3]}, []),
    "list of dicts": Child(List, list_of_dicts, {
        "complete": [{"k": 1}],
        "missing a required value": [{}],
    }, []),
}


# --- the inputs: how the child and its parent are set up --------------------------------


class Inputs:
    """The parent's partial flag, the child's, the flag scope (None: not
    forced), the `symbolic` of the child's fields' specs and of its own
    spec, and the child's options."""

    def __init__(self, parent=False, child=False, scope=None, inner=None, outer=None, parent_roads_only=False,
                 **options):
        self.parent, self.child, self.scope = parent, child, scope
        self.inner, self.outer, self.options = inner, outer, options
        self.parent_roads_only = parent_roads_only

    def scoped(self):
        return contextlib.nullcontext() if self.scope is None else forced(ALLOW_PARTIAL, self.scope)


INPUTS = {
    "same flags": Inputs(),
    "same flags, partial": Inputs(parent=True, child=True),
    "partial parent, strict child": Inputs(parent=True, parent_roads_only=True),
    "strict parent, partial child": Inputs(child=True, parent_roads_only=True),
    "flag scope forced partial": Inputs(scope=True),
    "flag scope forced strict": Inputs(parent=True, child=True, scope=False),
    "child wrap off": Inputs(wrap=False),
    "child wrap off, its fields symbolic": Inputs(wrap=False, inner=True),
    "its fields symbolic": Inputs(inner=True),
    "its fields not symbolic": Inputs(inner=False),
    "its spec not symbolic": Inputs(outer=False),
    "attributes container": Inputs(wrap=False, as_object_attributes_container=True),
}


# --- the roads: each applies the child's spec to the child ---------------------------------


class Given:
    """What a road gets: the child's class, its content, a value the spec
    accepts, and the inputs; `node` records the child and what it holds
    before its spec is applied (None when the road builds it with the spec)."""

    def __init__(self, cls, child, content, inputs):
        self.cls, self.inputs = cls, inputs
        self.raw = copy.deepcopy(child.contents[content])
        self.valid = copy.deepcopy(child.valid)
        self.before = None

    def node(self, **kw):
        node = self.cls(self.raw, **self.inputs.options, **kw)
        items = dict.items(node) if isinstance(node, dict) else enumerate(list.__iter__(node))
        self.before = dict(items)
        return node


class Notified:
    def _notify_field_updates(self, updates):
        pass


def object_class(spec):
    cls = host_class([F("x", spec)], name="WithChild", attr_write=True)
    return install_slots(type("WithChild", (Notified, cls), {}))


def own_construct(g, spec):
    return g.cls(g.raw, value_spec=spec, allow_partial=g.inputs.child, **g.inputs.options)


def own_bind(g, spec):
    return g.node().use_value_spec(spec, allow_partial=g.inputs.child)


def under_parent(build):
    """A road that applies the spec to the child through its parent's field."""
    def road(g, spec):
        node = g.node(allow_partial=g.inputs.child)
        build(g, spec, node, g.inputs.parent)
        return node
    return road


def object_write(g, spec, node, partial):
    obj = object_class(spec)(x=g.valid, allow_partial=partial)
    obj.x = node


def dict_write(g, spec, node, partial):
    parent = Dict({}, value_spec=N.Dict([("x", spec)]), allow_partial=partial, pass_through=True)
    parent["x"] = node


OWN_ROADS = {"own construct": own_construct, "own bind": own_bind}
PARENT_ROADS = {
    "dict construct": under_parent(
        lambda g, spec, node, p: Dict({"x": node}, value_spec=N.Dict([("x", spec)]), allow_partial=p)),
    "dict bind": under_parent(
        lambda g, spec, node, p: Dict({"x": node}).use_value_spec(N.Dict([("x", spec)]), allow_partial=p)),
    "list construct": under_parent(lambda g, spec, node, p: List([node], value_spec=N.List(spec), allow_partial=p)),
    "list bind": under_parent(lambda g, spec, node, p: List([node]).use_value_spec(N.List(spec), allow_partial=p)),
    "dict write": under_parent(dict_write),
    "object construct": under_parent(lambda g, spec, node, p: object_class(spec)(x=node, allow_partial=p)),
    "object write": under_parent(object_write),
    "record construct": under_parent(
        lambda g, spec, node, p: host_record_class([F("x", spec)], name="RecWithChild")(x=node, allow_partial=p)),
}
ROADS = OWN_ROADS | PARENT_ROADS


def cases():
    for child_name, child in CHILDREN.items():
        for content in child.contents:
            for road in ROADS:
                for inputs_name, inputs in INPUTS.items():
                    if inputs.parent_roads_only and road in OWN_ROADS:
                        continue
                    if "as_object_attributes_container" in inputs.options and child.cls is not Dict:
                        continue
                    yield pytest.param(child_name, content, road, inputs_name,
                                       id=f"{child_name}-{content}-{road}-{inputs_name}")


CASES = list(cases())


# --- what a road leaves ---------------------------------------------------------------------


def state(value, flags=True, nodes=True):
    """The tree as stored: each container's kind, whether a node, its bound
    spec's text and its partial flag (the flag only with `flags`, the three
    only with `nodes`), and its content."""
    if isinstance(value, dict):
        items = {k: state(v, flags, nodes) for k, v in dict.items(value)}
    elif isinstance(value, list):
        items = [state(v, flags, nodes) for v in list.__iter__(value)]
    else:
        return value
    kind = "dict" if isinstance(value, dict) else "list"
    if not nodes:
        return kind, items
    if not isinstance(value, (N.SymDict, N.SymList)):
        return kind, "plain", items
    spec = value._value_spec
    return kind, "node", None if spec is None else str(spec), value._allow_partial if flags else None, items


def outcome(run, flags=True):
    """What `run` stored (the child's state: its own flag always, the flags
    below it as `flags` says), or how it was refused."""
    try:
        node = run()
    except (ValueError, TypeError, KeyError) as e:
        return "refused", type(e).__name__, str(e)
    return "stored", node._allow_partial, state(node, flags)


def run_road(child_name, content, road, inputs_name, own_write=False):
    """The road's outcome, and what it was given (None when refused)."""
    child, inputs = CHILDREN[child_name], INPUTS[inputs_name]
    g = Given(OWN_CLASS[child.cls] if own_write else child.cls, child, content, inputs)
    spec = child.spec_of(inputs.inner, inputs.outer)
    result = []

    def run():
        result.append(ROADS[road](g, spec))
        return result[0]

    with inputs.scoped():
        # Under a forced flag scope the host's transform builds a node with
        # the container's own flag, while a field's apply stores the
        # effective flag on the node it binds: the own write, running the
        # field again over such a node, re-binds it under the effective
        # flag. The content and the child's own flag are compared there.
        got = outcome(run, flags=inputs.scope is None)
    return got, (g, result[0]) if result else None


def written_back(g, node):
    """The keys (positions) whose stored value the apply replaced."""
    keys = dict.keys(node) if isinstance(node, dict) else range(len(node))
    stored = dict.__getitem__ if isinstance(node, dict) else list.__getitem__
    return [k for k in keys if k not in g.before or stored(node, k) is not g.before[k]]


def direct_write(g, node, keys, view):
    """What direct writes of the same inputs store at `keys` in an equal fresh
    container (the child's class, options, flag and bound spec as the road
    left them): a given value, or the field's default where none was given."""
    spec = node._value_spec
    start = {} if isinstance(node, dict) else [None] * len(node)
    fresh = type(node)(start, value_spec=spec, allow_partial=node._allow_partial, pass_through=True,
                       **g.inputs.options)
    for k in keys:
        given = g.raw[k] if isinstance(g.raw, list) or k in g.raw else spec.schema.get_field(k).default_value
        fresh[k] = copy.deepcopy(given)
    return stored_at(fresh, keys, view)


def stored_at(container, keys, view):
    get = dict.__getitem__ if isinstance(container, dict) else list.__getitem__
    return {k: view(get(container, k)) for k in keys}


# Inputs whose roads hand the child's fields a transform where a direct
# write into the child hands none: a host transform that binds plain
# containers makes a node of a value that the direct write keeps plain. The
# values are compared there without telling nodes from plain containers.
TRANSFORM_WHERE_A_DIRECT_WRITE_HAS_NONE = {
    # The parent's apply hands its transform down to the child's fields.
    "child wrap off",
    # The schema's apply hands the child transform to every validated field.
    "its fields not symbolic",
}


@pytest.mark.parametrize("child_name, content, road, inputs_name", CASES)
def test_a_write_back_stores_what_the_own_write_and_a_direct_write_store(host, child_name, content, road,
                                                                         inputs_name):
    """The road against itself with every write-back running the own write;
    then each value it wrote back into the child against a direct write of
    its input (a field's default where none was given). A construct builds
    the child with its spec: what it wrote back is not told apart there."""
    taken, ran = run_road(child_name, content, road, inputs_name)
    own, _ = run_road(child_name, content, road, inputs_name, own_write=True)
    assert taken == own
    if ran is None or road == "own construct":
        return
    g, node = ran
    binding = HOSTS[host][1]
    nodes = not (binding and inputs_name in TRANSFORM_WHERE_A_DIRECT_WRITE_HAS_NONE)

    def view(value):
        return state(value, flags=g.inputs.scope is None, nodes=nodes)

    keys = written_back(g, node)
    with g.inputs.scoped():
        assert stored_at(node, keys, view) == direct_write(g, node, keys, view)


# --- random nestings under every setting, against the own write -------------------------


@contextlib.contextmanager
def marks_never_taken():
    """The host's container classes with Python item writes: every write-back
    into any of their nodes, nested ones included, runs the own write."""
    Dict.__setitem__ = lambda self, key, value: N.SymDict.__setitem__(self, key, value)
    List._set_item_without_permission_check = (
        lambda self, key, value: N.SymList._set_item_without_permission_check(self, key, value))
    try:
        yield
    finally:
        del Dict.__setitem__
        del List._set_item_without_permission_check


def spec_of_shape(shape, options):
    """The spec of a shape (see test_symbolic_transform_once.py) with
    clamping leaves; `options` gives, in the order they are built, each
    container spec's `symbolic` and whether a leaf or a list has a default
    (0, []); none once it runs out."""
    symbolic_value, with_default = next(options, (None, False))
    if shape[0] == "leaf":
        return clamped() if not with_default else N.Int(default=0).set_transform(lambda v: max(v, 0))
    if shape[0] == "const":
        return N.Dict([(k, spec_of_shape(s, options)) for k, s in shape[1].items()], symbolic=symbolic_value)
    if shape[0] == "open":
        return N.Dict([(N.StrKey(), spec_of_shape(shape[1], options))], symbolic=symbolic_value)
    default = {"default": []} if with_default else {}
    return N.List(spec_of_shape(shape[1], options), symbolic=symbolic_value, **default)


@st.composite
def shaped_values_with_gaps(draw):
    shape = draw(shapes.filter(lambda s: s[0] != "leaf"))
    return shape, value_of_shape(draw, shape, gaps=True, most=2)


def tree_outcome(run, flags):
    """The stored tree's state and content, or how it was refused."""
    try:
        tree = run()
    except (ValueError, TypeError, KeyError) as e:
        return ("refused", type(e).__name__, str(e)), None
    return ("stored", tree._allow_partial, state(tree, flags)), plain(tree)


@settings(max_examples=int(os.environ.get("VORN_PROPERTY_EXAMPLES", "150")), deadline=None)
@given(shaped_values_with_gaps(), st.sampled_from(["construct", "bind"]), st.sampled_from(list(HOSTS)),
       st.booleans(), st.booleans(), st.booleans(), st.sampled_from([None, False, True]),
       st.lists(st.tuples(st.sampled_from([None, True, False]), st.booleans()), max_size=10))
def test_random_nestings_store_what_the_own_writes_store(shaped, road, host_name, partial, built_partial, own_wrap,
                                                          scope, options):
    """A construct, or a bind of a container built under either flag (its
    nested nodes keep the flag they were built with), with the host wrapping
    and binding or not, the flag scope forced either way or not, the root's
    wrap flag on or off, each container spec symbolic, not, or open, and
    absent values filled by defaults or left missing, stores what it stores
    with every write-back running the own write, or is refused as that is.
    Where every node is under the root's flag, it stores what the plain
    apply gives, or is refused as that is."""
    shape, value = shaped
    cls = List if shape[0] == "list" else Dict

    def run():
        spec = spec_of_shape(shape, iter(options))
        if road == "construct":
            return cls(copy.deepcopy(value), value_spec=spec, allow_partial=partial, wrap=own_wrap)
        built = cls(copy.deepcopy(value), allow_partial=built_partial, wrap=own_wrap)
        return built.use_value_spec(spec, allow_partial=partial)

    saved = symbolic.wrap_containers, symbolic.bind_containers
    symbolic.wrap_containers, symbolic.bind_containers = HOSTS[host_name]
    try:
        with contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope):
            taken, stored = tree_outcome(run, flags=scope is None)
            with marks_never_taken():
                own, _ = tree_outcome(run, flags=scope is None)
    finally:
        symbolic.wrap_containers, symbolic.bind_containers = saved
    assert taken == own
    if road == "bind" and built_partial != partial:
        return
    effective = partial if scope is None else scope
    try:
        expected = spec_of_shape(shape, iter(options)).apply(copy.deepcopy(value), allow_partial=effective)
    except (ValueError, TypeError, KeyError):
        assert stored is None
    else:
        assert stored == expected
