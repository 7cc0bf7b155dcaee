"""The stand-in host's symbolic containers: the twelve container-bridge
handles, `Dict` over the native `SymDict`, and `List` over the native
`SymList` with the list bridge's `Insertion` marker.

Each piece does the least the native core relies on.
"""
import abc

from vorn_core import _native
from vorn.topology._missing import MISSING_VALUE

KeyPath = _native.KeyPath
EMPTY_KEY_PATH = KeyPath()


class FieldUpdate:
    """One change of a symbolic tree."""

    def __init__(self, path, target, field, old_value, new_value):
        self.path = path
        self.target = target
        self.field = field
        self.old_value = old_value
        self.new_value = new_value

    def __repr__(self):
        return f"FieldUpdate(path={self.path}, old={self.old_value!r}, new={self.new_value!r})"


class WritePermissionError(Exception):
    """A write refused by a sealed or read-only node."""


class SharedHoldError(ValueError):
    """A symbolic value that another parent holds."""


def shared_hold_message(value, path, met_in_pass):
    where = "earlier in this pass" if met_in_pass else "by another parent"
    return f"Cannot adopt {type(value).__name__} at '{path}': it is already held {where}."


# A list that, when set, receives the keywords of every wrap_value call.
wrap_calls = None
# When true, wrap_value makes a plain dict or list a schemaless symbolic node,
# as the host package does; by default plain containers stay plain.
wrap_containers = False


def wrap_value(value, wrap=True, allow_partial=False, root_path=None, assign=None):
    """The value to store: plain containers become nodes only under `wrap_containers`."""
    if wrap_calls is not None:
        wrap_calls.append(dict(value=value, wrap=wrap, allow_partial=allow_partial, root_path=root_path,
                               assign=assign))
    if wrap_containers and wrap:
        if type(value) is dict:
            return Dict(value, allow_partial=allow_partial, root_path=root_path)
        if type(value) is list:
            return List(value, allow_partial=allow_partial, root_path=root_path)
    return value


# When true, the symbolic transform makes a plain dict or list that a field
# has applied a node bound to the field's value spec (its entries adopted,
# the spec not applied again), as the host package does; by default it
# hands every value back unchanged.
bind_containers = False


def _bound_node(path, field, value, allow_partial):
    spec = field.value
    if type(value) is dict:
        cls, spec_cls = Dict, _native.Dict
    else:
        cls, spec_cls = List, _native.List
    if not isinstance(spec, spec_cls):
        spec = None
    return cls(value, value_spec=spec, allow_partial=allow_partial, root_path=path, pass_through=True)


# How the symbolic transform is made when it binds nothing: "marked", an
# identity that tells the native funnel it leaves scalars as they are (the
# default); "unmarked", the same identity without that mark; "none", no
# transform at all (`symbolic_transform_fn` returns None).
transform_kind = "marked"


def symbolic_transform_fn(allow_partial):
    if transform_kind == "none" and not bind_containers:
        return None
    if not bind_containers:
        def transform(path, field, value):
            return value

        if transform_kind == "marked":
            # It leaves every value as it is, scalars included.
            transform._vorn_scalar_identity = True
        return transform

    def transform(path, field, value):
        if type(value) in (dict, list):
            return _bound_node(path, field, value, allow_partial)
        return value

    # What the host's transform tells the native funnel: it leaves scalars
    # as they are, and it builds nodes for this partial flag.
    transform._vorn_scalar_identity = True
    transform._vorn_allow_partial = allow_partial
    return transform


class Origin:
    """Where a symbolic value came from."""

    def __init__(self, source, tag, stacktrace=None, stacklimit=None, stacktop=-1):
        self.source = source
        self.tag = tag
        self.stacktrace = stacktrace
        self.stacklimit = stacklimit
        self.stacktop = stacktop

    def __repr__(self):
        return f"Origin({self.source!r}, {self.tag!r})"


def message_on_path(message, path):
    return f"{message} (path={path})" if path else message


class NonConstKey(abc.ABC):
    """The host's non-constant key specs; the native ones count as such."""


for _key_cls in (_native.StrKey, _native.ListKey, _native.TupleKey):
    NonConstKey.register(_key_cls)


_RAISE = object()  # sym_getattr's default: raise for an absent key


class ContainerMethods:
    """What the host's symbolic containers add to both native classes."""

    __vorn_custom_typing__ = True
    # By identity: a construction's adoption pass keeps its children in a set.
    __hash__ = object.__hash__

    def sym_clone(self, deep=False):
        """A parentless copy; symbolic children are cloned and adopted by it."""
        clone = self._clone_if_primitive()
        if clone is not None:
            return clone
        clone = type(self).__new__(type(self))
        self._clone_root(clone)
        # The binding and the partial flag it was checked under go together,
        # as in the native one-pass clone.
        clone._value_spec = self._value_spec
        clone._allow_partial = self._allow_partial
        for key, value in self.sym_items():
            if hasattr(type(value), "sym_clone"):
                value = value.sym_clone(deep)
            self._clone_store(clone, key, clone._assign_child(key, value))
        return clone

    def sym_getattr(self, key, default=_RAISE):
        if self.sym_hasattr(key):
            return self._sym_getattr(key)
        if default is _RAISE:
            raise AttributeError(key)
        return default

    def _notify_field_updates(self, updates):
        callback = self._onchange_callback
        if callback is not None:
            callback(updates)


class DictMethods(ContainerMethods):
    """What the host's symbolic dict adds to the native `SymDict`."""

    @staticmethod
    def _clone_root(clone):
        pass

    @staticmethod
    def _clone_store(clone, key, value):
        dict.__setitem__(clone, key, value)


class Dict(DictMethods, _native.SymDict):
    """The host's symbolic dict."""


class ListMethods(ContainerMethods):
    """What the host's symbolic list adds to the native `SymList`."""

    @staticmethod
    def _clone_root(clone):
        clone._topo_path = EMPTY_KEY_PATH

    @staticmethod
    def _clone_store(clone, index, value):
        list.append(clone, value)


class List(ListMethods, _native.SymList):
    """The host's symbolic list."""


class Insertion:
    """Marks a value to insert before an index instead of replacing there."""

    def __init__(self, value):
        self.value = value


HANDLES = dict(
    keypath_cls=KeyPath,
    empty_key_path=EMPTY_KEY_PATH,
    missing_value=MISSING_VALUE,
    field_update_cls=FieldUpdate,
    write_permission_error=WritePermissionError,
    shared_hold_error=SharedHoldError,
    shared_hold_message=shared_hold_message,
    wrap_value=wrap_value,
    symbolic_transform_fn=symbolic_transform_fn,
    origin_cls=Origin,
    message_on_path=message_on_path,
    nonconst_key_cls=NonConstKey,
)


def install():
    _native._install_container_bridge(**HANDLES)
    if hasattr(_native, "_install_list_bridge"):
        _native._install_list_bridge(Insertion)
