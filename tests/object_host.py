"""Shared pieces of the symbolic-object tests: the stand-in host installed,
host object classes over the probe module's own `SymObject` (whose inline
field dict the probe can set, standing in for construction), and a few
value kinds."""
import _vorn_probe as probe
import symbolic_host  # noqa: F401  (installs the probe copy's bridges)
from vorn import object_bridge
from vorn.objects import ObjectMethods, Options, object_class

PKeyPath = probe.KeyPath
SymbolicModeError = object_bridge.SymbolicModeError


def probe_class(name="Obj", topo=True, **attrs):
    return object_class(probe.SymObject, name, topo=topo, **attrs)


def made(cls, fields=None, path=None):
    """An instance of `cls` whose inline field dict is `fields` (blank when None)."""
    obj = cls.__new__(cls)
    probe.object_set_fields(obj, fields, path)
    return obj


__all__ = ["ObjectMethods", "Options", "PKeyPath", "SymbolicModeError", "made", "probe", "probe_class"]
