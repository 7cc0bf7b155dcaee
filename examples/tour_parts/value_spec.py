"""Tour stop: the leaf value specs: build, apply, refuse, print."""


def show_value_specs():
    from vorn_core._native import Any, Enum, Float, Int, KeyPath, Str

    port = Int(min_value=1, max_value=65535, default=8080)
    ratio = Float(ge=0, le=1)
    name = Str(regex="^[a-z]+$")
    mode = Enum(["train", "eval"], default="train")
    print("specs:", *(repr(s) for s in (port, ratio, name, mode)), sep="\n  ")
    print("port.apply(443):", port.apply(443), " ratio.apply(1):", repr(ratio.apply(1)),
          " mode():", mode(), " port('22'):", port("22"))
    for spec, value in [(port, 70000), (name, "Bad"), (mode, "test"), (ratio, "half")]:
        try:
            spec.apply(value, root_path=KeyPath.parse("config.server"))
        except (TypeError, ValueError) as e:
            print(f"  {type(e).__name__}: {e}")

    # Definition-time changes: noneable, frozen, a transform.
    optional = Int().noneable()
    print("Int().noneable():", repr(optional), " apply(None):", optional.apply(None))
    fixed = Str(default="v1").freeze()
    print("frozen:", repr(fixed), " apply('v1'):", fixed.apply("v1"))
    upper = Any(transform=str.upper)
    print("Any(transform=str.upper).apply('abc'):", upper.apply("abc"))
    print("str() of a spec spreads it over lines:")
    print(port)


if __name__ == "__main__":
    show_value_specs()
