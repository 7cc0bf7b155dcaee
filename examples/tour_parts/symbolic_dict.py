"""Tour stop: symbolic dicts: adoption, paths, reads, schema order, sealing, cycles, and a
validated dict with its update log."""


class Lazy:
    """An inferential value: reads of the dict resolve it."""

    def infer(self):
        return "computed on read"


def show_symbolic_dicts():
    from vorn.schema_host import create_schema
    from vorn.symbolic import Dict, SharedHoldError
    from vorn_core._native import KeyPath, StrKey

    def put(d, key, value):
        # A tree is built here by adopting a value, then storing what adoption returns.
        stored = d._assign_child(key, value)
        dict.__setitem__(d, key, stored)
        return stored

    root, server = Dict(), Dict()
    put(root, "server", server)
    port = put(server, "ports", Dict())
    print("child path:", server._topo_path, " grandchild path:", port._topo_path,
          " parent link:", port._topo_parent is server)
    root.topo_setpath(KeyPath("config"))
    print("after moving the root:", server.topo_path, "and", port.topo_path)

    dict.__setitem__(server, "lazy", Lazy())
    print("server['lazy']:", server["lazy"], " raw:", type(server._sym_getattr("lazy")).__name__,
          " server.lazy:", server.lazy)
    try:
        server.nothing
    except AttributeError as e:
        print("attribute fallback:", e)

    class Spec:
        schema = create_schema([("name", str), ("host", str), (StrKey(), int)], allow_nonconst_keys=True)

    ordered = Dict()
    for key, value in {"weight": 3, "host": "h", "name": "n"}.items():
        dict.__setitem__(ordered, key, value)
    ordered._value_spec = Spec()
    print("storage order:", list(ordered), " schema order:", list(ordered.sym_keys()))

    root.sym_seal(True)
    print("sealed with its children:", root._sealed, server._sealed, port._sealed)
    root.sym_seal(False)

    try:
        put(port, "loop", root)
    except ValueError as e:
        print("cycle refused:", e)
    try:
        put(Dict(), "again", port)
    except SharedHoldError as e:
        print("held elsewhere:", e)
    print("a clone of a dict of primitives:", Dict()._clone_if_primitive() == {},
          " custom_apply of an unbound dict:", Dict().custom_apply(None, None, False)[0])
    show_validated_dict()


def show_validated_dict():
    from vorn import symbolic
    from vorn_core import _native as n

    spec = n.Dict(n.Schema([n.Field("name", n.Str()), n.Field("port", n.Int(min_value=1, default=80)),
                            n.Field(n.StrKey(), n.Float())], allow_nonconst_keys=True))
    log = []
    server = symbolic.Dict(name="web", value_spec=spec, root_path=n.KeyPath("server"),
                           onchange_callback=log.extend)
    print("constructed and validated:", dict(server), " bound:", server._value_spec is spec)
    server["port"] = 8080
    server["weight"] = 2
    del server["weight"]
    for bad_key, bad_value in (("port", "http"), ("port", 0)):
        try:
            server[bad_key] = bad_value
        except (TypeError, ValueError) as e:
            print("refused:", e)
    server.sym_seal(True)
    try:
        server["port"] = 1
    except symbolic.WritePermissionError as e:
        print("sealed:", e)
    print("update log:")
    for u in log:
        print(f"  {u.path}: {u.old_value!r} -> {u.new_value!r}")
