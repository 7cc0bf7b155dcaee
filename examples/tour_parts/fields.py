"""Tour stop: key specs and fields: match, extend, apply, print, JSON."""


def show_fields():
    from vorn_core._native import ConstStrKey, Field, Int, KeyPath, ListKey, StrKey, TupleKey

    name = ConstStrKey("name")
    print("ConstStrKey('name') == 'name':", name == "name", " {'name': 1}[key]:", {"name": 1}[name])
    print("StrKey(regex='x_').match('x_1'):", StrKey(regex="x_").match("x_1"),
          " ListKey(0, 3).match(3):", ListKey(0, 3).match(3), " TupleKey(1).match(1):", TupleKey(1).match(1))
    print("ListKey(0).extend(ListKey(0, 10)):", ListKey(0).extend(ListKey(0, 10)))

    port = Field("port", Int(min_value=1, default=8080), "The port to listen on.", enable_hash=False)
    print("field:", repr(port))
    print("apply(443) through the spec, then a transform:",
          port.apply(443, transform_fn=lambda path, field, value: value + 1))

    def not_ssh(value):
        if value == 22:
            raise ValueError("port 22 is reserved")

    port.set_validator(not_ssh)
    try:
        port.apply(22, root_path=KeyPath.parse("server.port"))
    except ValueError as e:
        print(f"  ValueError: {e}")
    print("to_json() keeps the assign policy:", Field("name", Int(), assign="clone").to_json())


if __name__ == "__main__":
    show_fields()
