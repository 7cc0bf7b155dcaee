"""Tour stop: symbolic objects: a class built from fields, constructed by
keywords with its arguments screened, a tree of objects with paths and
parents, validated field writes with their update log, and sealing."""


def show_symbolic_objects():
    from vorn import object_bridge
    from vorn.objects import host_class, install_slots
    from vorn_core._native import Any, Field, Float, Int, KeyPath, List, Str

    log = []

    class Logged:
        def _notify_field_updates(self, updates):
            log.extend(updates)

    def logged(cls):
        return install_slots(type(cls.__name__, (Logged, cls), {}))

    Layer = logged(host_class([Field("width", Int()), Field("act", Str(default="relu"))], name="Layer",
                              attr_write=True))
    Model = logged(host_class([Field("name", Str()), Field("lr", Float(default=0.1)),
                               Field("head", Any(default=None)), Field("sizes", List(Int(), default=[]))],
                              name="Model", attr_write=True))

    head = Layer(width=10)
    model = Model(name="mlp", head=head, root_path=KeyPath("exp"))
    print("fields:", model.field_dict())
    print("child path:", head.topo_path, " parent link:", head.topo_parent is model)

    for bad in (dict(name="x", depth=3), dict(lr=0.5), dict(name=3)):
        try:
            Model(**bad)
        except TypeError as e:
            print("refused:", e)

    model.lr = 1
    other = Layer(width=20, act="tanh")
    model.head = other
    print("after writes: lr =", model.lr, " new head path:", other.topo_path, " old head path:",
          head._topo_path)
    print("updates:", [(str(u.path), u.old_value if not hasattr(u.old_value, "field_dict") else "Layer",
                        u.new_value if not hasattr(u.new_value, "field_dict") else "Layer") for u in log])
    try:
        model.lr = "fast"
    except TypeError as e:
        print("invalid write:", e)

    model.sym_seal(True)
    try:
        model.lr = 0.2
    except object_bridge.WritePermissionError as e:
        print("sealed:", e)
