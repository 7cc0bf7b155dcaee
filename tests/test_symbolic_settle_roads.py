"""The settlement's short roads give the answers of the roads that read.

A write that stores nodes for good, a failed call that gives nodes back and
a write that judges the wrapper it built each have a road whose cost follows
what the call itself touched, and a general road that reads the thread's
notes or the whole container. Each case here runs both roads over the same
story, under every host of the stand-in (plain, wrapping, wrapping and
binding), and checks that they end in the same tree, bindings included.
"""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import TopoAware
from vorn import symbolic
from vorn.objects import host_class
from vorn.symbolic import Dict, List
from vorn_core import _native as N

HOSTS = {"plain": (False, False), "wrapping": (True, False), "wrapping and binding": (True, True)}


@pytest.fixture(params=list(HOSTS))
def any_host(request, monkeypatch):
    wrap, bind = HOSTS[request.param]
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    monkeypatch.setattr(symbolic, "bind_containers", bind)
    return request.param


# --- a write inside a call keeps the bindings of the nodes it stores ---------------------
# A list construct whose element validator binds two fresh nodes (changes
# the construct's call notes) and writes one of them, alone or in plain dicts,
# into another list; the construct then fails, which puts back the bindings
# its calls changed, but for the nodes a write stored for good. The write
# walks down from the nodes it stored when they hold fewer entries than
# there are notes (`extra` unstored bound nodes make notes) and are dicts
# and lists, and asks every note otherwise (`pad` entries beside the node,
# or an object node beside it).

SPEC = N.Dict([("x", N.Int()), (N.StrKey(), N.Any())])
KEEP_ROADS = {"walked": dict(pad=0, extra=24), "asked": dict(pad=40, extra=0),
              "asked past an object": dict(pad=-1, extra=24)}
DEPTHS = {"the node": 0, "in a plain dict": 1, "two plain dicts down": 2}
Beside = host_class([N.Field("v", N.Int(default=0))], name="Beside")


def padding(pad):
    """`pad` int entries, or an object node for a pad of -1."""
    return {"o": Beside()} if pad < 0 else {f"p{i}": i for i in range(pad)}


def stored_in_a_failed_construct(depth, pad, extra, twice):
    sink, made = List(), {}

    def validator(value):
        if made:
            return
        x = Dict({"x": 1, **(padding(pad) if depth == 0 else {})})
        y = Dict({"x": 1})
        if twice:
            x.use_value_spec(SPEC, allow_partial=True)  # a second change, of the flag
        for node in (x, y, *(Dict({"x": 1}) for _ in range(extra))):
            node.use_value_spec(SPEC)
        made.update(x=x, y=y)
        top = x
        for _ in range(depth):
            top = {"n": top}
        if depth:
            top.update(padding(pad))
        sink.append(top)

    spec = N.List(N.Int())
    spec.element.set_validator(validator)
    with pytest.raises(TypeError):
        List([1, "bad"], value_spec=spec)
    return made["x"], made["y"], sink


@pytest.mark.parametrize("twice", [False, True], ids=["bound once", "bound twice"])
@pytest.mark.parametrize("depth", list(DEPTHS))
def test_a_write_keeps_the_bindings_of_what_it_stored_on_both_roads(any_host, depth, twice):
    ends = {}
    for road, sizes in KEEP_ROADS.items():
        x, y, sink = stored_in_a_failed_construct(DEPTHS[depth], twice=twice, **sizes)
        stored = list.__getitem__(sink, 0)
        adopted = x._topo_parent is not None
        assert y._value_spec is None                    # not stored: put back
        assert (x._value_spec is SPEC) == adopted      # stored as a node below the sink: kept
        assert x._allow_partial is False or not adopted
        ends[road] = (x._value_spec, x._allow_partial, adopted, type(stored))
    assert ends["walked"] == ends["asked"] == ends["asked past an object"]
    assert ends["walked"][2] == (DEPTHS[depth] == 0 or any_host != "plain")


# --- a failed fill gives its nodes back ------------------------------------------------------
# A construct of nodes (or of plain dicts holding them, which a wrapping
# host wraps) among ints fails on its last entry: every node goes back with
# no parent and its path as before, and the container, which an element
# validator caught, keeps its other entries in their order. One node is
# taken out of the storage by itself, several in one pass over it.

ELEMENT = N.Dict([("x", N.Int())])
FILL_COUNTS = {"one node": 1, "several nodes": 5}


def failed_fill(kind, count, wrapped, share=None):
    """`share`: a dict's value stored first under a "ref" field "r", which
    makes it a container that shares ("given": the first of its nodes)."""
    given = [Dict(x=i, root_path=N.KeyPath(f"home{i}")) for i in range(count)]
    share = given[0] if share == "given" else share
    values = []
    for i, node in enumerate(given):
        values += [{"n": node} if wrapped else node, i]
    element = N.Union([N.Dict([("n", ELEMENT)]) if wrapped else ELEMENT, N.Int()])
    caught = []

    def catch(value):
        for node in given:
            holder = node._topo_parent
            if wrapped and holder is not None:
                holder = holder._topo_parent
            if holder is not None and all(holder is not c for c in caught):
                caught.append(holder)

    if kind == "dict":
        field = N.Field(N.StrKey(), element)
        field.set_validator(catch)
        fields = [field] if share is None else [N.Field("r", N.Any(default=None), assign="ref"), field]
        spec, value = N.Dict(N.Schema(fields, allow_nonconst_keys=True)), {} if share is None else {"r": share}
        value.update({f"k{i}": v for i, v in enumerate(values)})
        value["z"] = "bad"
        make = Dict
    else:
        spec, value, make = N.List(element), values + ["bad"], List
        spec.element.set_validator(catch)
    with pytest.raises(TypeError):
        make(value, value_spec=spec)
    return given, caught


@pytest.mark.parametrize("wrapped", [False, True], ids=["nodes", "plain dicts holding nodes"])
@pytest.mark.parametrize("count", list(FILL_COUNTS))
@pytest.mark.parametrize("kind", ["dict", "list"])
def test_a_failed_construct_gives_back_every_node_and_keeps_the_rest_in_order(any_host, kind, count, wrapped):
    given, caught = failed_fill(kind, FILL_COUNTS[count], wrapped)
    assert [(node._topo_parent, str(node._topo_path)) for node in given] == [(None, f"home{i}")
                                                                             for i in range(len(given))]
    adopted = not wrapped or any_host != "plain"
    assert len(caught) == adopted
    for container in caught:
        if kind == "dict":
            assert list(dict.items(container)) == [(f"k{2 * i + 1}", i) for i in range(len(given))] + [("z", "bad")]
        else:
            assert list(list.__iter__(container)) == list(range(len(given))) + ["bad"]


@pytest.mark.parametrize("wrapped", [False, True], ids=["nodes", "plain dicts holding nodes"])
@pytest.mark.parametrize("share", ["another node", "given"], ids=["shares another node", "shares a node it took"])
def test_a_failed_fill_of_a_dict_that_shares_gives_back_what_it_took_and_keeps_the_share(any_host, share, wrapped):
    other = Dict(x=-1, root_path=N.KeyPath("away"))
    given, caught = failed_fill("dict", FILL_COUNTS["several nodes"], wrapped, other if share != "given" else share)
    assert [(node._topo_parent, str(node._topo_path)) for node in given] == [(None, f"home{i}")
                                                                             for i in range(len(given))]
    assert (other._topo_parent, str(other._topo_path)) == (None, "away")
    # A node the fill took leaves every place it stood, its share included.
    kept = [] if share == "given" and not wrapped else [("r", given[0] if share == "given" else other)]
    assert len(caught) == (not wrapped or any_host != "plain")
    for container in caught:
        assert list(dict.items(container)) == kept + [(f"k{2 * i + 1}", i) for i in range(len(given))] + [("z", "bad")]


def test_a_failed_fill_of_a_list_that_shares_gives_back_its_nodes_and_keeps_the_rest_in_order(any_host):
    """A topology-aware value that is no node makes the list one that shares."""
    given = [Dict(x=i, root_path=N.KeyPath(f"home{i}")) for i in range(FILL_COUNTS["several nodes"])]
    caught = []

    def catch(value):
        if value == "bad":
            raise ValueError("bad")
        for node in given:
            if node._topo_parent is not None and all(node._topo_parent is not c for c in caught):
                caught.append(node._topo_parent)

    spec = N.List(N.Any())
    spec.element.set_validator(catch)
    aware = TopoAware()
    with pytest.raises(ValueError):
        List([aware, *given, 0, "bad"], value_spec=spec)
    assert [(node._topo_parent, str(node._topo_path)) for node in given] == [(None, f"home{i}")
                                                                             for i in range(len(given))]
    assert len(caught) == 1
    assert list(list.__iter__(caught[0])) == [aware, 0, "bad"]


# --- a write judges the wrapper it built without reading its container ---------------------
# A write of a plain dict that holds a fresh node (wrapped by a wrapping
# host): the write fails, its field clones what it wrapped, its field's
# transform copies it (each logged), or the copy of a node the caller keeps
# is refused. A container that never held a node at a place it does not
# parent settles such a write without reading its entries; one that once
# shared a node (a "ref" store) reads them. Both end in the same tree.

HOME = N.KeyPath("home")
LOG = []


def log(value):
    LOG.append(value)


# The copying transforms hand back the value that shares a node into a
# container (its "k" is 9) as it is, so that the share stores a node.
SHARED_K = 9


def log_and_copy(value):
    if value["k"] == SHARED_K:
        return value
    LOG.append(value)
    return dict(value)


def plain_copy(value):
    return value if value["k"] == SHARED_K else dict(value)


def carrier(first, transform=None):
    return N.Dict([(first, N.Any(default=None)), ("k", N.Int())], transform=transform)


def dict_with(field, shared):
    """A bound dict of `field`, a "ref" field "r" and three int entries;
    `shared`: "r" once shared a node."""
    ref = N.Field("r", N.Any(default=None), assign="ref")
    d = Dict({"k0": 0, "k1": 1, "k2": 2}, value_spec=N.Dict(N.Schema([field, ref, N.Field(N.StrKey(), N.Int())],
                                                                      allow_nonconst_keys=True)),
             allow_partial=True)
    if shared:
        d["r"] = Dict(z=1)
        d["r"] = None
    return d


def list_with(transform, shared):
    """A bound list of three carriers; `shared`: it once shared a node."""
    lst = List([{"t": None, "k": i} for i in range(3)], value_spec=N.List(carrier("t", transform)))
    if shared:
        lst._value_spec.element._assign = "ref"
        lst.append(Dict(t=None, k=SHARED_K))
        del lst[-1]
        lst._value_spec.element._assign = None
    return lst


def field_of(name, spec, assign=None, validator=None):
    field = N.Field(name, spec, assign=assign)
    if validator:
        field.set_validator(validator)
    return field


WRITES = {
    "dict: fails": (lambda shared: dict_with(field_of("t", carrier("n")), shared),
                    lambda d, node: d.__setitem__("t", {"n": node, "k": "bad"})),
    "dict: clone, logged": (lambda shared: dict_with(field_of("c", N.Any(default=None), "clone", log), shared),
                            lambda d, node: d.__setitem__("c", {"n": node, "k": 1})),
    "dict: copy, logged": (lambda shared: dict_with(field_of("t", carrier("n", log_and_copy)), shared),
                           lambda d, node: d.__setitem__("t", {"n": node, "k": 1})),
    "dict: copy of a node the caller keeps": (
        lambda shared: dict_with(field_of("t", carrier("n", plain_copy)), shared),
        lambda d, given: d.__setitem__("t", given)),
    "list: append fails": (lambda shared: list_with(None, shared),
                           lambda lst, node: lst.append({"t": node, "k": "bad"})),
    "list: write fails": (lambda shared: list_with(None, shared),
                          lambda lst, node: lst.__setitem__(0, {"t": node, "k": "bad"})),
    "list: copy, logged": (lambda shared: list_with(log_and_copy, shared),
                           lambda lst, node: lst.append({"t": node, "k": 1})),
    "list: copy of a node the caller keeps": (lambda shared: list_with(plain_copy, shared),
                                              lambda lst, given: lst.__setitem__(0, given)),
}


def end_of_write(name, shared):
    """What the write leaves: its error, and each object named by its role."""
    make, write = WRITES[name]
    container = make(shared)
    assert symbolic_host.probe.sharing_flags(container)[0] is shared
    node = Dict(k=1, root_path=HOME)
    kept = "caller keeps" in name
    given = Dict({"n" if "dict" in name else "t": node, "k": 1}) if kept else None
    LOG.clear()
    roles = {id(container): "container", id(node): "node", id(given): "given"}
    try:
        write(container, given if kept else node)
        error = None
    except (TypeError, ValueError) as e:
        error = type(e).__name__
    roles.update({id(w): f"logged {i}" for i, w in enumerate(LOG)})

    def role(obj):
        return "none" if obj is None else roles.get(id(obj), type(obj).__name__)

    entries = dict.values(container) if isinstance(container, dict) else list.__iter__(container)
    held = [(role(v), role(getattr(v, "_topo_parent", None)), getattr(v, "_value_spec", None) is not None)
            for v in entries if isinstance(v, (N.SymDict, N.SymList))]
    logged = [(role(getattr(w, "_topo_parent", None)), [role(v) for v in dict.values(w)]) for w in LOG]
    state = (error, role(node._topo_parent), str(node._topo_path), held, logged)
    return state + ((role(given._topo_parent),) if kept else ())


@pytest.mark.parametrize("name", list(WRITES))
def test_a_write_settles_what_it_built_alike_whether_its_container_shared(any_host, name):
    LOG.clear()
    never = end_of_write(name, False)
    assert never == end_of_write(name, True)
    error, parent, path = never[:3]
    if "fails" in name:
        assert error == "TypeError" and (parent, path) == ("none", "home")     # given back
    if "logged" in name:                                                      # the log keeps the node
        assert never[4] and all(p == "none" and "node" in roles for p, roles in never[4])
    LOG.clear()


class RefusingKey(str):
    """A key that refuses to hash once armed (a key's own code may fail)."""
    armed = False

    def __hash__(self):
        if RefusingKey.armed:
            raise KeyError("refused")
        return str.__hash__(self)

    __eq__ = str.__eq__


def test_a_give_back_whose_keys_refuse_leaves_each_node_where_it_was(any_host):
    """The pass that takes the nodes out is cut short by the first key:
    each node stays stored, with the container as its parent."""
    given = [Dict(x=i) for i in range(4)]
    caught = []

    def arm(value):
        if value == 0:
            RefusingKey.armed = True
            caught.append(given[0]._topo_parent)

    field = N.Field(N.StrKey(), N.Union([ELEMENT, N.Int()]))
    field.set_validator(arm)
    value = {**{RefusingKey(f"k{i}"): node for i, node in enumerate(given)}, "z": 0, "zz": "bad"}
    try:
        with pytest.raises(TypeError):
            Dict(value, value_spec=N.Dict(N.Schema([field], allow_nonconst_keys=True)))
    finally:
        RefusingKey.armed = False
    (container,) = caught
    assert [v for v in dict.values(container) if isinstance(v, Dict)] == given
    assert all(node._topo_parent is container for node in given)


def test_a_give_back_that_runs_out_of_memory_leaves_each_node_where_it_was_or_gave_it_back(subpython):
    """One allocation fails at each step of a failed construct of several
    nodes in turn: every node ends stored with its parent, or given back
    with its path."""
    out = subpython("""
        import _testcapi
        from vorn.install import install_all
        from vorn import symbolic
        from vorn.symbolic import Dict, List
        from vorn_core import _native as N

        install_all()
        symbolic.wrap_containers = True
        element = N.Union([N.Dict([("x", N.Int())]), N.Int()])
        failed = wrong = 0
        for kind in (Dict, List):
            for step in range(300):
                given = [Dict(x=i, root_path=N.KeyPath(f"home{i}")) for i in range(4)]
                caught = []

                def catch(value):
                    if not caught and given[0]._topo_parent is not None:
                        caught.append(given[0]._topo_parent)

                if kind is Dict:
                    field = N.Field(N.StrKey(), element)
                    field.set_validator(catch)
                    spec = N.Dict(N.Schema([field], allow_nonconst_keys=True))
                    value = {**{f"k{i}": n for i, n in enumerate(given)}, "z": 0, "zz": "bad"}
                else:
                    spec = N.List(element)
                    spec.element.set_validator(catch)
                    value = given + [0, "bad"]

                def attempt():
                    _testcapi.set_nomemory(step, step + 1)
                    try:
                        kind(value, value_spec=spec)
                    finally:
                        _testcapi.remove_mem_hooks()

                try:
                    attempt()
                except MemoryError:
                    failed += 1
                except TypeError:
                    pass
                c = caught[0] if caught else None
                held = list(dict.values(c)) if kind is Dict and c is not None else list(list.__iter__(c or []))
                for i, node in enumerate(given):
                    stored = any(v is node for v in held)
                    back = node._topo_parent is None and not stored and str(node._topo_path) == f"home{i}"
                    wrong += not (back or (stored and node._topo_parent is c))
        print(failed > 0, wrong)
    """)
    assert out.split() == ["True", "0"]


def test_a_failed_object_construct_gives_back_the_node_its_shared_field_wrapped(monkeypatch):
    """Under the binding host, the "ref" field's wrapper took the node
    before the other field met it (held elsewhere): the object's storage
    holds that wrapper although neither the object nor its adoption parents
    it."""
    monkeypatch.setattr(symbolic, "wrap_containers", True)
    monkeypatch.setattr(symbolic, "bind_containers", True)
    cls = host_class([N.Field("a", N.Any(default=None)), N.Field("r", N.Any(default=None), assign="ref")],
                     name="SharingObj")
    node = Dict(k=1, root_path=HOME)
    with pytest.raises(symbolic.SharedHoldError):
        cls(a=node, r={"a": node, "b": 0})
    assert node._topo_parent is None and node._topo_path == HOME
