"""Stand-in for the host's record classes (classes declared with `slots=True`).

A record class is a Python class over a kernel record type. Its Python
`__init__` and `__getattribute__` are what the native slots replace, so a
frame of this file shows that a slot was not installed.
"""
from vorn import object_bridge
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


# --- constructible record classes ------------------------------------------


class RecordMethods:
    """What the host's record class adds to a kernel record type: node state
    read from the cells, the tree operations through the node-state
    functions, and the `_sym_attributes` view built on first use."""

    __slots__ = ()
    __schema__ = None
    _non_symbolic_fields = ()
    # The base class's own hooks, as the host's object classes have them.
    on_topo_parent_change = object_bridge.on_topo_parent_change
    on_topo_path_change = object_bridge.on_topo_path_change
    _sym_post_init_is_noop = True
    _sym_alias_maps = None
    __extra_ignore__ = False

    _topo_parent = property(lambda self: _native._slot_record_node_read(self, 0))
    _topo_path = property(lambda self: _native._slot_record_node_read(self, 1))
    _sealed = property(lambda self: _native._slot_record_node_read(self, 2))
    _allow_partial = property(lambda self: _native._slot_record_node_read(self, 3))
    _accessor_writable = property(lambda self: _native._slot_record_node_read(self, 4))
    _sym_origin = property(lambda self: _native._slot_record_node_read(self, 5))

    @property
    def _sym_attributes(self):
        return _native._slot_record_materialize(self, type(self).__slot_field_names__)

    def sym_hasattr(self, name):
        return name in type(self).__slot_field_names__

    def sym_inferred(self, name):
        return getattr(self, name)

    def _require_topo(self, name):
        if not type(self).enable_topo:
            from vorn.object_bridge import SymbolicModeError
            raise SymbolicModeError(f"`{name}` requires a symbolic tree")

    def topo_setparent(self, parent):
        _native._node_setparent(self, parent)

    def topo_setpath(self, path):
        _native._node_setpath(self, path)

    def _update_children_paths(self, old_path, new_path):
        _native._slot_record_repath_children(self, new_path)

    def sym_setorigin(self, source, tag, stacktrace=None, stacklimit=None, stacktop=-1):
        _native._node_setorigin(self, source, tag, stacktrace, stacklimit, stacktop)

    def sym_seal(self, is_seal=True):
        _native._node_seal(self, is_seal)
        return self

    def sym_clone(self, deep=False):
        return type(self).__new__(type(self))

    def on_sym_post_init(self):
        pass


def _is_leaf(field):
    return isinstance(field.value, (_native.Int, _native.Str, _native.Float, _native.Bool, _native.Enum))


def host_record_class(fields, name="Rec", topo=True, frozen=False, attr_write=False, reserved=None, aliases=None,
                      **attrs):
    """A constructible record class over `fields` (native `Field`s with
    constant keys): the init fields become cells, in order, then the
    `enable_init=False` ones; fields with a non-leaf spec may hold children."""
    from vorn.objects import Options, SymFields
    init = [f for f in fields if f.enable_init]
    non_symbolic = tuple((str(f.key), f) for f in fields if not f.enable_init)
    names = [str(f.key) for f in init]
    if reserved is None:
        reserved = _native._kernel_topology_reserved()
    base = _native._kernel_make_record(name, names + [n for n, _ in non_symbolic], reserved, topo)
    _native._kernel_set_record_field_kinds(base, [n for n, _ in non_symbolic])
    namespace = dict(
        __slots__=(), __module__=__name__,
        __slot_field_names__=tuple(names),
        __slot_symbolic_field_names__=tuple(str(f.key) for f in init if not _is_leaf(f)),
        __sym_options__=Options(topo=topo, attr_write=attr_write, frozen=frozen),
        __schema__=_native.Schema(list(fields)),
        sym_fields=SymFields(_native.Schema(init)),
        enable_topo=topo,
        _non_symbolic_fields=non_symbolic,
        _sym_alias_maps=None if aliases is None else (dict(aliases), {}),
    )
    namespace.update(attrs)
    cls = type(name, (RecordMethods, base), namespace)
    _native._install_native_record_tp_init(cls)
    _native._install_native_record_tp_getattro(cls)
    return cls
