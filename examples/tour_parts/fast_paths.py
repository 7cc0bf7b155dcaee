"""Tour stop: values that already satisfy a spec come back as themselves."""


def show_fast_paths():
    from vorn_core._native import Dict, Field, Int, List, Schema, Str, Tuple, Union

    ids = list(range(10_000))
    out = List(Int()).apply(ids, inplace=False)
    print("exact list of 10,000 ints, inplace=False -> same object:", out is ids)
    mixed = [1, True]
    out = List(Int()).apply(mixed, inplace=False)
    print("a bool is not exactly an int -> the full pipeline copies:", out is not mixed, out)

    point = Dict(Schema([Field("x", Int()), Field("y", Int()), Field("label", Str())]))
    p = {"x": 1, "y": 2, "label": "origin"}
    print("dict with exactly the constant keys and types -> same object:", point.apply(p, inplace=False) is p)
    print("exact tuple:", Tuple([Int(), Str()]).apply((1, "a"), inplace=False))

    bounded = Int(min_value=0)
    try:
        bounded.apply(-1)
    except ValueError as e:
        print("bounds still run on the fast path:", e)
    print("a union dispatches on the exact class:", Union([Int(), Str()]).apply("x"))


if __name__ == "__main__":
    show_fast_paths()
