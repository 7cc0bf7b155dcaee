"""Tour stop: trees built natively from plain data, slice writes, records, and the one-pass JSON walk."""


def show_symbolic_json():
    from vorn.objects import host_class
    from vorn.records import host_record_class
    from vorn.symbolic import Dict, List
    from vorn_core import _native as native
    from vorn_core._native import Field, Int, Str
    from vorn_core._native import List as ListSpec

    # Once the host names its container classes, plain lists and dicts that
    # a symbolic field takes in become native nodes of those classes, with
    # their paths and parent.
    native._install_symbolic_container_types(Dict, List)
    Point = host_class([Field("name", Str()), Field("tags", ListSpec(Str()))], name="Point",
                       __serialization_key__="tour.Point")
    p = Point(name="origin", tags=["a", "b"])
    print("field node:", type(p.tags).__name__, " path:", p.tags._topo_path, " parent is p:", p.tags._topo_parent is p)

    # Slices are written through the validated path: one update a write.
    updates = []
    numbers = List([0, 1, 2, 3, 4], value_spec=ListSpec(Int()), onchange_callback=updates.append)
    numbers[1:3] = [10, 20, 30]
    numbers[::2] = [7, 7, 7]
    print("after slice writes:", numbers, " update batches:", len(updates))
    try:
        numbers[0:1] = ["x"]
    except (TypeError, ValueError) as e:
        print(f"refused ({type(e).__name__}):", e)

    # Records construct natively into kernel cells.
    Pair = host_record_class([Field("left", Int()), Field("right", Int())], name="Pair",
                             __serialization_key__="tour.Pair")
    pair = Pair(left=1, right=2)
    print("record:", pair.left, pair.right, " cells reserved:", type(pair).__slot_reserved__)

    # The JSON walk serves a whole symbolic tree in one pass, or declines.
    tree = Dict(point=p, numbers=numbers)
    print("walk:", native._native_to_json_walk(tree))
    loop = List([])
    list.append(loop, loop)  # a tree that reaches itself
    print("a tree that reaches itself declines:", native._native_to_json_walk(loop))
