import gc
import weakref

import vorn_core._native as native


def show_records():
    # A record type is made at run time: its fields are inline pointer cells
    # after a reserved region that holds the node state.
    reserved = native._kernel_topology_reserved()
    Point = native._kernel_make_record("geo.Point", ["x", "y"], reserved, True)
    print("type:", Point.__module__ + "." + Point.__name__, " size:", Point.__basicsize__,
          " reserved cells:", Point.__slot_reserved__)
    print("field offsets:", Point.__slot_field_offsets__)

    p = Point()
    p.x, p.y = 3, 4
    print("fields:", (p.x, p.y))

    # The reserved region is addressed by role, never by a class attribute.
    native._slot_node_set(p, 0, "parent")
    print("node role 0:", native._slot_node_get(p, 0))

    # Subtypes append their own fields; records take part in collection.
    Point3 = native._kernel_make_record_subtype(Point, "geo.Point3", ["z"], 0)
    q = Point3()
    q.x, q.y, q.z = 1, 2, 3
    q.x = q  # a cycle through a field cell
    ref = weakref.ref(q)
    del q
    gc.collect()
    print("subtype fields:", list(Point3.__slot_field_offsets__), " cycle collected:", ref() is None)
