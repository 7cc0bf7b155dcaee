"""The stand-in host's symbolic object: the class attributes the native core
reads of a symbolic object class (its options, field tables and the base
class's own hooks), composed over a native `SymObject` base.

Construction is not here: the classes only carry what the construct metadata,
the node-state operations and the field reads look at.
"""
from vorn import object_bridge


class Options:
    """A class's `__sym_options__`."""

    def __init__(self, topo=True, attr_write=False, frozen=False, attr_read=True):
        self.topo = topo
        self.attr_write = attr_write
        self.frozen = frozen
        self.attr_read = attr_read


class SymFields:
    """A class's `sym_fields`: its init schema and nothing else."""

    def __init__(self, schema=None):
        self.schema = schema


class ObjectMethods:
    """What the host's object class adds to the native `SymObject`."""

    __sym_options__ = Options()
    __schema__ = None
    sym_fields = SymFields()
    _non_symbolic_fields = ()
    _sym_init_fields = ()
    _sym_attrs_builder = None
    _sym_alias_maps = None
    _sym_post_init_overridden = False
    _sym_bound_overridden = False
    _sym_ready_is_noop = True
    _sym_preinit_overridden = False
    _sym_validate_overridden = False

    on_topo_parent_change = object_bridge.on_topo_parent_change
    _update_children_paths = object_bridge._update_children_paths
    on_topo_path_change = object_bridge.on_topo_path_change
    sym_missing = object_bridge.sym_missing
    sym_values = object_bridge.sym_values
    sym_puresymbolic = object_bridge.sym_puresymbolic

    def sym_hasattr(self, name):
        fields = self.field_dict()
        return fields is not None and name in fields

    def sym_inferred(self, name):
        return self._topo_field(name)

    def sym_clone(self, deep=False):
        return type(self).__new__(type(self))


def object_class(base, name="Obj", topo=True, **attrs):
    """A host object class over the native `base` (a SymObject class)."""
    attrs.setdefault("__sym_options__", Options(topo=topo))
    return type(name, (ObjectMethods, base), attrs)
