"""The hot rows of `bench/instructions.py`, and the worker that runs them.

Not a benchmark of its own: `bench/instructions.py` starts this file once per
build of the module, as

    python3.14 bench/hot_rows.py --tree TREE --standin DIR [--host H] count ROW N
    python3.14 bench/hot_rows.py --tree TREE --standin DIR [--host H] serve

`count` sets the row up, warms it up and runs its operation N times (under
callgrind, whose totals the driver reads); `serve` reads lines `ROW NUMBER`
from stdin and answers each with the best seconds per operation of a few
timed batches of NUMBER calls. `list` prints the row names, `per ROW` the
operations of one call of the row. TREE is the
checkout whose `vorn_core` package is imported; DIR is the stand-in host
(the same one for every build, so the host's Python code costs the same);
H is how that host treats plain containers (see HOSTS).

A row's code uses only what every build compared offers: constructs,
`use_value_spec`, item and attribute writes, `append`, `apply`,
`topo_setpath` and the to-JSON walk `_native_to_json_walk`.
"""
import argparse
import gc
import sys
import timeit


def _paths(tree, standin):
    sys.path[:0] = [standin, tree]


# How the stand-in host treats plain containers that symbolic fields take
# in: "host" wraps them into nodes and binds them to their field's spec, as
# the host package does; "wrap" only wraps them; "plain" keeps them plain
# (the stand-in's default).
HOSTS = {"host": (True, True), "wrap": (True, False), "plain": (False, False)}
host = "plain"


# --- the rows -----------------------------------------------------------------
# Each maker returns (call, per, collector): `call()` runs `per` operations;
# with `collector` the cyclic collector stays on while it is timed (the row
# makes reference cycles, which would otherwise only grow the heap).

RECORD = {
    "id": 7, "name": "resnet", "lr": 0.1, "train": True, "epochs": 90,
    "tag": "v1", "decay": 1e-4, "shuffle": False, "seed": 42, "note": "baseline",
}


def _env():
    from vorn import symbolic
    from vorn.install import install_all
    from vorn.symbolic import Dict, List
    from vorn_core import _native

    symbolic.wrap_containers, symbolic.bind_containers = HOSTS[host]
    install_all()
    # The host's container classes, so that plain containers in symbolic
    # fields become native nodes, as the host installs them.
    _native._install_symbolic_container_types(Dict, List)
    return _native, Dict, List


def _scalar_schema(N, record):
    kinds = {int: N.Int, str: N.Str, float: N.Float, bool: N.Bool}
    return N.Schema([N.Field(k, kinds[type(v)]()) for k, v in record.items()])


def _unchanged(value, after):
    """The row's input must come out of the operation as it went in, so that
    one input serves every call."""
    if after != value or any(type(a) is not type(b) for a, b in zip(after.values(), value.values())):
        raise AssertionError("the row changed its input")


def dict_construct():
    N, Dict, _ = _env()
    spec = N.Dict(_scalar_schema(N, RECORD))
    record = dict(RECORD)

    def call():
        Dict(record, value_spec=spec)

    return call, 1, False


NESTED = {"a": 1, "b": "two", "c": {"x": 1, "y": "t", "z": 0.5}, "d": {"p": True, "q": 2}}


def dict_construct_nested():
    N, Dict, _ = _env()
    spec = N.Dict(N.Schema([
        N.Field("a", N.Int()), N.Field("b", N.Str()),
        N.Field("c", N.Dict(N.Schema([N.Field("x", N.Int()), N.Field("y", N.Str()), N.Field("z", N.Float())]))),
        N.Field("d", N.Dict(N.Schema([N.Field("p", N.Bool()), N.Field("q", N.Int())]))),
    ]))
    value = {k: dict(v) if isinstance(v, dict) else v for k, v in NESTED.items()}

    def call():
        Dict(value, value_spec=spec)

    Dict(value, value_spec=spec)
    _unchanged(NESTED, value)
    return call, 1, False


def list_of_dicts():
    N, _, List = _env()
    inner = N.Dict(N.Schema([N.Field("x", N.Int()), N.Field("y", N.Str()), N.Field("z", N.Float())]))
    spec = N.List(inner)
    items = [{"x": i, "y": str(i), "z": i / 2} for i in range(10)]

    def call():
        List(items, value_spec=spec)

    List(items, value_spec=spec)
    if not all(type(v) is dict for v in items):
        raise AssertionError("the row changed its input")
    return call, 1, False


def fresh_node():
    _, Dict, _ = _env()
    value = {"a": 1, "b": "two", "c": 3.0}

    def call():
        Dict(value)

    return call, 1, False


def use_value_spec():
    N, Dict, _ = _env()
    spec = N.Dict(_scalar_schema(N, RECORD))
    record = dict(RECORD)

    def call():
        Dict(record).use_value_spec(spec)

    return call, 1, False


def _on_change(updates):
    pass


def dict_write():
    N, Dict, _ = _env()
    d = Dict(x=0, value_spec=N.Dict(N.Schema([N.Field("x", N.Int())])), onchange_callback=_on_change)

    def call():
        d["x"] = 1
        d["x"] = 2

    return call, 2, False


def dict_write_node():
    N, Dict, _ = _env()
    inner = N.Dict(N.Schema([N.Field("x", N.Int())]))
    d = Dict(c=Dict(x=0), value_spec=N.Dict(N.Schema([N.Field("c", inner)])), onchange_callback=_on_change)
    a, b = Dict(x=1), Dict(x=2)

    def call():
        # Each write adopts its node and detaches the one it replaces.
        d["c"] = a
        d["c"] = b

    call()
    if a._topo_parent is not None or b._topo_parent is not d:
        raise AssertionError("the written node was not adopted, or the replaced one kept")
    return call, 2, False


APPENDS = tuple(range(100))


def append():
    N, _, List = _env()
    lst = List([], value_spec=N.List(N.Int()), onchange_callback=_on_change)
    add, clear = lst.append, lst.clear

    def call():
        for v in APPENDS:
            add(v)
        clear()

    return call, len(APPENDS), False


def list_construct():
    N, _, List = _env()
    spec = N.List(N.Int())
    ints = list(range(100))

    def call():
        List(ints, value_spec=spec)

    return call, 1, False


OBJECT_KWARGS = dict(i=7, s="resnet", f=0.1, b=True, l=[1, 2, 3])


def _five_fields(N):
    return [N.Field("i", N.Int()), N.Field("s", N.Str()), N.Field("f", N.Float()), N.Field("b", N.Bool()),
            N.Field("l", N.List(N.Int()))]


def _object_construct(topo):
    N, _, _ = _env()
    from vorn.objects import host_class

    cls = host_class(_five_fields(N), name="Five", topo=topo)
    kwargs = dict(OBJECT_KWARGS)

    def call():
        cls(**kwargs)

    if cls(**kwargs).field_dict().keys() != OBJECT_KWARGS.keys():
        raise AssertionError("the construct lost a field")
    return call, 1, True


def object_construct():
    return _object_construct(True)


def object_construct_flat():
    return _object_construct(False)


def object_construct_node():
    N, Dict, _ = _env()
    from vorn.objects import host_class

    cls = host_class([N.Field("i", N.Int()), N.Field("d", N.Dict(N.Schema([N.Field("a", N.Int())])))],
                     name="Holder")

    def call():
        cls(i=1, d=Dict({"a": 1}))

    return call, 1, True


def object_write():
    N, _, _ = _env()
    from vorn.objects import host_class

    cls = host_class(_five_fields(N), name="Written", attr_write=True,
                     _notify_field_updates=lambda self, updates: None)
    obj = cls(**OBJECT_KWARGS)

    def call():
        obj.i = 1
        obj.i = 2

    return call, 2, True


def from_json_tree():
    """A root object holding a list of 100 child objects, built from its JSON
    form the way a host reads JSON: the children first, each by keywords,
    then the root with the list of them."""
    N, _, _ = _env()
    from vorn.objects import host_class

    child = host_class([N.Field("n", N.Int()), N.Field("name", N.Str()), N.Field("w", N.Float())], name="Leaf")
    root = host_class([N.Field("tag", N.Str()), N.Field("leaves", N.List(N.Object(child)))], name="Root")
    classes = {"Leaf": child, "Root": root}
    json_value = {"_type": "Root", "tag": "t",
                  "leaves": [{"_type": "Leaf", "n": i, "name": f"leaf{i}", "w": i / 4} for i in range(100)]}

    def read(v):
        if type(v) is list:
            return [read(x) for x in v]
        if type(v) is dict:
            cls = classes[v["_type"]]
            return cls(**{k: read(x) for k, x in v.items() if k != "_type"})
        return v

    def call():
        read(json_value)

    if len(read(json_value).field_dict()["leaves"]) != 100:
        raise AssertionError("the tree lost its leaves")
    return call, 1, True


def _repath(node):
    """Two re-paths of `node`, to two paths in turn (a re-path to the path a
    node has already is no re-path)."""
    from vorn_core import _native

    there, back = _native.KeyPath("a"), _native.KeyPath("b")
    move = node.topo_setpath

    def call():
        move(there)
        move(back)

    call()
    return call, 2, False


REPATHED = 2_000


def repath_objects():
    """A list of 2,000 symbolic objects, each holding a Dict, re-pathed."""
    N, Dict, List = _env()
    from vorn.objects import host_class

    cls = host_class([N.Field("i", N.Int()), N.Field("d", N.Dict(N.Schema([N.Field("a", N.Int())])))],
                     name="Holder")
    return _repath(List([cls(i=i, d=Dict({"a": i})) for i in range(REPATHED)]))


def repath_dicts():
    """A list of 2,000 Dicts, each holding a Dict, re-pathed."""
    _, Dict, List = _env()
    return _repath(List([Dict(i=i, d=Dict(a=i)) for i in range(REPATHED)]))


def _json_group(i):
    return {"id": i, "tag": f"g{i}",
            "items": [{"k": j, "v": {"x": j, "y": "s", "z": [j, j + 1]}} for j in range(6)],
            "meta": {"a": i, "b": {"c": [1, 2, 3], "d": "e"}}}


JSON_TREE = {"name": "t", "groups": [_json_group(i) for i in range(8)], "info": {"v": 1, "w": [{"p": 1}]}}


def from_json_containers():
    """A mid-size tree of lists of dicts inside dicts, built from its JSON
    form bottom-up the way a host reads JSON: each container made a node
    holding the nodes made below it, which it takes in (and re-paths)."""
    _, Dict, List = _env()

    def read(v):
        if type(v) is list:
            return List([read(x) for x in v])
        if type(v) is dict:
            return Dict({k: read(x) for k, x in v.items()})
        return v

    def call():
        read(JSON_TREE)

    if str(read(JSON_TREE)["groups"][3]["items"][2]["v"]["z"]._topo_path) != "groups[3].items[2].v.z":
        raise AssertionError("the tree's paths are not its keys")
    return call, 1, False


def to_json_objects():
    """The to-JSON walk of a Dict holding a List of 100 symbolic objects of
    three scalar fields (the tree of the walk's benchmark): one operation is
    one walk of the whole tree."""
    N, Dict, List = _env()
    from vorn.objects import host_class

    point = host_class([N.Field("x", N.Int()), N.Field("y", N.Int()), N.Field("label", N.Str(default=""))],
                       name="Point", __serialization_key__="Point")
    points = List([])
    for i in range(100):
        list.append(points, point(x=i, y=-i, label="p"))
    tree = Dict(points=points, name="shape")
    walk = N._native_to_json_walk

    def call():
        walk(tree)

    out = walk(tree)
    if out is None or len(out["points"]) != 100 or out["points"][7] != {"_type": "Point", "x": 7, "y": -7,
                                                                         "label": "p"}:
        raise AssertionError("the walk declined the tree or lost a field")
    return call, 1, False


def schema_apply():
    N, _, _ = _env()
    schema = _scalar_schema(N, RECORD)
    record = dict(RECORD)
    apply = schema.apply

    def call():
        apply(record)

    _unchanged(RECORD, apply(record))
    return call, 1, False


# Short name: (title, maker).
ROWS = {
    "dict10": ("dict construct, 10 scalar keys (fused road)", dict_construct),
    "nested": ("dict construct, nested (two inner dicts)", dict_construct_nested),
    "dicts10": ("list construct of 10 dicts", list_of_dicts),
    "node": ("fresh schemaless dict node", fresh_node),
    "bind": ("use_value_spec on a fresh dict (10 keys)", use_value_spec),
    "write": ("notified dict write", dict_write),
    "writenode": ("notified dict write of a node", dict_write_node),
    "append": ("notified append", append),
    "ints100": ("list construct of 100 ints", list_construct),
    "obj": ("object construct, five typed fields, topo=True", object_construct),
    "objflat": ("object construct, five typed fields, topo=False", object_construct_flat),
    "objnode": ("object construct with a node value", object_construct_node),
    "objwrite": ("object field write, notified", object_write),
    "json100": ("from-JSON of a 100-object tree", from_json_tree),
    "apply10": ("schema apply of a 10-field plain dict", schema_apply),
    "repathobj": ("re-path of a list of 2,000 objects each holding a Dict", repath_objects),
    "repathdict": ("re-path of a list of 2,000 Dicts each holding a Dict", repath_dicts),
    "jsontree": ("from-JSON of a mid-size tree of lists of dicts inside dicts", from_json_containers),
    "tojson100": ("to-JSON walk of a Dict holding a List of 100 objects", to_json_objects),
}


def row(name):
    """(call, per, collector) of the row `name`."""
    return ROWS[name][1]()


# --- the worker -----------------------------------------------------------------

def count(name, n):
    """The row's operations for callgrind, with the collector off: a
    collection falls where the allocations happen to reach its threshold,
    unlike the operation's own work. (The cycles of the object rows are
    then left uncollected until the process ends.)"""
    call = row(name)[0]
    gc.collect()
    gc.disable()
    for _ in range(50):
        call()
    for _ in range(n):
        call()


def best_per_op(call, per, collector, number, repeat=5):
    setup = "gc.enable()" if collector else "pass"
    timer = timeit.Timer(call, setup=setup, globals={"gc": gc})
    return min(timer.repeat(repeat, number)) / (number * per)


def serve():
    made = {}
    for line in sys.stdin:
        name, number = line.split()
        if name not in made:
            made[name] = row(name)
            made[name][0]()
        print(repr(best_per_op(*made[name], int(number))), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--host", choices=tuple(HOSTS), default="plain")
    parser.add_argument("mode", choices=("count", "serve", "list", "per"))
    parser.add_argument("args", nargs="*")
    args = parser.parse_args()
    _paths(args.tree, args.standin)
    global host
    host = args.host
    if args.mode == "list":
        for name, (title, _) in ROWS.items():
            print(f"{name}\t{title}")
    elif args.mode == "per":
        print(row(args.args[0])[1])
    elif args.mode == "count":
        count(args.args[0], int(args.args[1]))
    else:
        serve()


if __name__ == "__main__":
    main()
