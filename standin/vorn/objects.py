"""The stand-in host's symbolic object: the class attributes the native core
reads of a symbolic object class (its options, field tables and the base
class's own hooks), composed over a native `SymObject` base.

`host_class` makes a constructible class from a list of fields: its tables,
its schemas and the native initialiser installed in place of its own.
"""
from vorn import object_bridge
from vorn_core import _native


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
    __extra_ignore__ = False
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
    sym_jsonify = object_bridge.sym_jsonify

    @property
    def enable_topo(self):
        return type(self).__sym_options__.topo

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


def _generated_init(self, *args, **kwargs):
    """Keyword-only: the native initialiser takes over once installed."""
    if args:
        raise TypeError(f"{type(self).__name__}.__init__() takes keyword arguments only")
    _native.SymObject.__init__(self, **kwargs)


def host_class(fields, name="Obj", base=None, topo=True, frozen=False, attr_write=False, open_schema=False,
               aliases=None, **attrs):
    """A constructible host class over `fields` (native `Field`s): the init
    fields are those with `enable_init` set, the others non-symbolic.
    `open_schema` leaves the init-field table None (the schema decides);
    `aliases` maps alias keywords to field names."""
    init = [(str(f.key), f) for f in fields if f.enable_init and not open_schema]
    non_symbolic = tuple((str(f.key), f) for f in fields if not f.enable_init)
    schema = _native.Schema(list(fields), allow_nonconst_keys=open_schema)
    init_schema = _native.Schema([f for f in fields if f.enable_init], allow_nonconst_keys=open_schema)
    attrs.setdefault("__sym_options__", Options(topo=topo, attr_write=attr_write, frozen=frozen))
    attrs.update(
        __schema__=schema,
        sym_fields=SymFields(init_schema),
        _sym_init_fields=None if open_schema else init,
        _non_symbolic_fields=non_symbolic,
        _sym_alias_maps=None if aliases is None else (dict(aliases), {}),
        __init__=_generated_init,
    )
    cls = type(name, (ObjectMethods, base or _native.SymObject), attrs)
    return install_slots(cls)


def install_slots(cls):
    """The native initialiser and fast field read, as the host installs them
    on every class it generates (subclasses included)."""
    _native._install_native_tp_init(cls)
    _native._install_native_tp_getattro_fast(cls)
    return cls
