"""Tour stop: container, union and callable specs: a nested spec validating a small config."""


def show_container_specs():
    from vorn_core._native import Callable, Dict, Int, KeyPath, List, Str, Tuple, Union

    # A service is one (host, port) endpoint or a non-empty list of them; the
    # config maps service names to services.
    endpoint = Tuple([Str(regex=r"^[a-z][a-z.]*$"), Int(min_value=1, max_value=65535)])
    service = Union([endpoint, List(endpoint, min_size=1)])
    config = Dict(service, default={})
    print("config spec:", repr(config))
    print("a Union dispatches by class:", {t.__name__: type(c).__name__
                                           for t, c in service._candidate_type_map.items()})
    good = {"db": ("db.local", 5432), "web": [("web.local", 80), ("web.backup", 8080)]}
    print("valid config:", config.apply(good))
    bad_configs = [
        {"web": [("web.local", 0)]},
        {"db": ("db.local",)},
        {"web": []},
        {"cache": "redis"},
        {"db": ("DB", 5432)},
    ]
    for bad in bad_configs:
        try:
            config.apply(bad, root_path=KeyPath.parse("services"))
        except (TypeError, ValueError) as e:
            print(f"  {type(e).__name__}: {e}")

    # Elements are applied where they need it and written back: a list of
    # ints applied to a float list spec is converted in a copy.
    ports = [80, 443]
    as_floats = List(float).apply(ports, inplace=False)
    print("List(float) on", ports, "->", as_floats, "(input unchanged)")

    # Subscripted forms and a callable signature check.
    print("subscripts:", *(repr(s) for s in (List[int], Tuple[int, ...], Union[int, None], Callable[[int], str])),
          sep="\n  ")
    hook = Callable([Int()], returns=Str())
    print("Callable accepts a function:", hook.apply(lambda n: str(n)).__name__)
    try:
        hook.apply(42, root_path=KeyPath.parse("hooks.on_start"))
    except TypeError as e:
        print(f"  TypeError: {e}")


if __name__ == "__main__":
    show_container_specs()
