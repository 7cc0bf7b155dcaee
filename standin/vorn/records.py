"""Stand-in for the host's record classes (classes declared with `slots=True`).

A record class is a Python class over a kernel record type. Its Python
`__init__` and `__getattribute__` are what the native slots replace, so a
frame of this file shows that a slot was not installed.
"""
from vorn_core import _native


def record_class(name, fields, *, kernel=_native, topo=True, reserved=None):
    if reserved is None:
        reserved = kernel._kernel_topology_reserved()
    base = kernel._kernel_make_record(name, list(fields), reserved, topo)

    def __init__(self, **kwargs):
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __getattribute__(self, attr):
        return object.__getattribute__(self, attr)

    namespace = {"__slots__": (), "__init__": __init__, "__getattribute__": __getattribute__,
                 "__module__": __name__}
    return type(name, (base,), namespace)
