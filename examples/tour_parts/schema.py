"""Tour stop: schemas: build, look up, merge, extend, print, JSON, copy."""


class Base:
    pass


class Child(Base):
    pass


def show_schemas():
    import copy

    from vorn_core._native import Field, Float, Int, Schema, Str, StrKey

    host = Field("host", Str(), "Where to connect.")
    port = Field("port", Int(min_value=1))
    server = Schema([host, port], "Server", for_cls=Base)
    print("schema:", repr(server))
    print("server['port'] is port:", server["port"] is port, " 'host' in server:", "host" in server,
          " origin stamped:", port.origin.__name__)
    print("bulk check of the exact-type fast path:",
          Schema([Field("n", Int()), Field("s", Str())])._const_bulk_check)

    tags = Schema([Field("name", Str()), Field(StrKey(), Float())], allow_nonconst_keys=True)
    print("dynamic field:", tags.dynamic_field.key, " get_field('x'):", tags.get_field("x").key)
    groups, unmatched = tags.resolve(["name", "weight", 3])
    print("resolve(['name', 'weight', 3]):", {str(k): v for k, v in groups.items()}, unmatched)

    newer_port = Field("port", Int(min_value=1024), origin=Child)
    merged = Schema.merge([server, Schema([newer_port, Field("tls", Int())])])
    print("merge keeps positions, a subclass origin wins:", [str(k) for k in merged.fields],
          merged["port"] is newer_port)

    extended = Schema([Field("retries", Int())])
    print("extend returns the schema itself:", extended.extend(server) is extended,
          [str(k) for k in extended.fields])
    try:
        Schema([Field(StrKey(), Int())])
    except ValueError as e:
        print(f"  ValueError: {e}")

    print("str(schema):")
    print(server)
    print("to_json():", server.to_json())
    print("from_json(to_json()) keys:", [str(k) for k in Schema.from_json(server.to_json()).fields])
    print("copy shares fields:", copy.copy(server)["host"] is host,
          " deepcopy does not:", copy.deepcopy(server)["host"] is not host)


if __name__ == "__main__":
    show_schemas()
