"""Tour stop: symbolic lists: typed construction, validated writes, updates, paths, sealing."""


def show_symbolic_lists():
    from vorn.symbolic import Dict, List, WritePermissionError
    from vorn_core._native import Int, KeyPath
    from vorn_core._native import List as ListSpec

    updates = []
    numbers = List([1, 2, 3], value_spec=ListSpec(Int(), max_size=6), onchange_callback=updates.append)
    print("typed list:", numbers, " bound to:", numbers.value_spec.element.value, " max size:", numbers.max_size)
    numbers.append(4)
    numbers.insert(0, 0)
    print("after append and insert:", numbers, " updates:",
          [[(str(u.path), u.new_value) for u in batch] for batch in updates])
    for bad in (lambda: numbers.append("x"), lambda: numbers.extend([5, 6])):
        try:
            bad()
        except (TypeError, ValueError) as e:
            print(f"refused ({type(e).__name__}):", e)

    child = Dict()
    tree = List([List([child])], root_path=KeyPath("root"))
    print("nested paths:", tree._sym_getattr(0)._topo_path, child._topo_path,
          " parent link:", child._topo_parent is tree._sym_getattr(0))
    tree.topo_setpath(KeyPath("moved"))
    print("after moving the root:", child._topo_path)
    tree.sym_seal()
    try:
        tree.append(1)
    except WritePermissionError as e:
        print("sealed with its children:", child._sealed, "->", e)
