import pickle

from vorn_core._native import KeyPath, KeyPathSet


def show_keypaths():
    # Parsing: plain segments are string keys, bracketed digits integer keys.
    p = KeyPath.parse("model.layers[2].attention")
    print("parse('model.layers[2].attention'):", p.keys, " depth:", p.depth)
    print("a key holding a dot is bracketed:", KeyPath(["config", "a.b"]), " parsed back:",
          KeyPath.parse("config[a.b]").keys)
    try:
        KeyPath.parse("a[0]]")
    except ValueError as e:
        print("malformed:", e)

    # Arithmetic, comparison, JSON and pickle.
    child = p + "heads"
    print("p + 'heads':", child, " child - 'model':", child - "model", " p < child:", p < child)
    print("to_json:", p.to_json(), " equals its text:", p == "model.layers[2].attention")
    print("pickle round trip:", pickle.loads(pickle.dumps(child)) == child)

    # Querying nested containers.
    tree = {"model": {"layers": [{}, {}, {"attention": {"heads": 8}}]}}
    print("query:", child.query(tree), " get of a missing path:", KeyPath.parse("model.x").get(tree, "default"))
    try:
        KeyPath.parse("model.layers[5]").query(tree)
    except KeyError as e:
        print("absent:", e.args[0])

    # A key-path set: a trie of dicts, members in insertion order.
    s = KeyPathSet(["a.b", "a", "c[0]"])
    print("KeyPathSet members:", [str(m) for m in s], " 'a' in s:", "a" in s, " has_prefix('c'):", s.has_prefix("c"))
    print("trie:", s._trie)
    print("union:", [str(m) for m in s.union(KeyPathSet(["d"]), copy=True)],
          " intersection:", [str(m) for m in s.intersection(KeyPathSet(["a", "x"]))])
    print("nested under x[1]:", [str(m) for m in KeyPath.parse("x[1]") + s])
    print("repr:", repr(s))
    print("str:")
    print(s)
