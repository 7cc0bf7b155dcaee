"""The stand-in host's symbolic-object handles, installed through `_install_object_bridge`.

Only the handles the native core calls today do real work; the others are
placeholders that later subsystems grow as they start calling them.
"""
import copy

from vorn_core import _native
from vorn import symbolic
from vorn.symbolic import Origin
from vorn.topology._missing import MISSING_VALUE


class SymbolicModeError(RuntimeError):
    """An operation needs a symbolic tree on a class declared with `topo=False`."""


class WritePermissionError(RuntimeError):
    """A write refused by the sealed or accessor-writable gate."""


def _placeholder(name):
    def handle(*args, **kwargs):
        raise NotImplementedError(f"stand-in object bridge handle {name!r}")
    handle.__name__ = name
    return handle


# The base class's own hooks: a class whose attribute is another object
# overrides the hook.
def on_topo_parent_change(self, old_parent, new_parent):
    """Called after the parent changed."""


def _update_children_paths(self, old_path, new_path):
    """Re-paths the children (the native default does it)."""


def on_topo_path_change(self, old_path, new_path):
    """Called after the path changed."""


def sym_missing(self):
    return {}


def sym_values(self):
    return iter(())


sym_puresymbolic = property(lambda self: False)


def sym_jsonify(self, **kwargs):
    """The host's default object to-JSON: its general path, which the
    stand-in does not model. A class that keeps it may be walked natively."""
    raise NotImplementedError("stand-in general to-JSON path")


_SCALAR_TYPES = (int, float, str, bool, bytes)
_COPIED_TYPES = (dict, list, set, tuple, bytearray)


# When set, `copy_default` hands each default to it and returns its answer
# in place of the rule's (tests swap it in to count the calls).
copy_default_hook = None


def copy_default(value):
    """The handle: the hook's answer when one is set, else the rule's."""
    if copy_default_hook is not None:
        return copy_default_hook(value)
    return copy_rule(value)


def copy_rule(value):
    """A field default as one use of it receives it: the value spec's copy
    rule. Scalars and plain objects as they are; containers, dataclass
    instances and values of a marked class deep-copied."""
    if value is None or type(value) in _SCALAR_TYPES:
        return value
    cls = type(value)
    if (isinstance(value, _COPIED_TYPES) or hasattr(cls, "__vorn_maybe_partial__")
            or hasattr(cls, "__vorn_copy_if_default__")
            or (not isinstance(value, type) and hasattr(cls, "__dataclass_fields__"))):
        return copy.deepcopy(value)
    return value


def _store(obj, name, value):
    """Into the instance dict of an object, into the cell of a record."""
    if isinstance(obj, _native.SymObject):
        vars(obj)[name] = value
    else:
        object.__setattr__(obj, name, value)


def seed_non_symbolic_fields(obj, fields):
    """Stores each `enable_init=False` field's default."""
    for name, field in fields:
        _store(obj, name, copy_default(field.default_value))


def clone_non_symbolic_fields(obj, source, deep, memo):
    for name, _ in type(obj)._non_symbolic_fields:
        value = vars(source).get(name) if isinstance(source, _native.SymObject) else getattr(source, name, None)
        _store(obj, name, copy.deepcopy(value, memo) if deep else value)


def cooperative_init(obj, explicit):
    """The cooperative initializer of a class with foreign bases (records its calls)."""
    vars(obj).setdefault("_cooperative_calls", []).append(explicit)


# When set, construction errors pass through it (tests swap it in).
construct_error_hook = None


def prepare_construct_error(exc):
    return exc if construct_error_hook is None else construct_error_hook(exc)


def message_on_path(message, path):
    return message if path is None else f"{path}: {message}"


def auto_plural(count, word):
    return word if count == 1 else word + "s"


def comma_delimited_str(names):
    return ", ".join(str(n) for n in names)


HANDLES = dict(
    dict_cls=symbolic.Dict,
    symbolic_mode_error=SymbolicModeError,
    keypath_cls=_native.KeyPath,
    empty_key_path=_native.KeyPath(),
    origin_cls=Origin,
    auto_plural=auto_plural,
    comma_delimited_str=comma_delimited_str,
    seed_non_symbolic_fields=seed_non_symbolic_fields,
    clone_non_symbolic_fields=clone_non_symbolic_fields,
    symbolic_transform_fn=symbolic.symbolic_transform_fn,
    missing_value=MISSING_VALUE,
    copy_default=copy_default,
    cooperative_init=cooperative_init,
    needs_cooperative_init=lambda cls: False,
    message_on_path=message_on_path,
    write_permission_error=WritePermissionError,
    prepare_construct_error=prepare_construct_error,
    default_on_topo_parent_change=on_topo_parent_change,
    default_update_children_paths=_update_children_paths,
    default_on_topo_path_change=on_topo_path_change,
    default_sym_missing_code=sym_missing.__code__,
    default_sym_puresymbolic_prop=sym_puresymbolic,
    default_sym_values=sym_values,
    is_pure_symbolic=lambda value: False,
)


def install(module=_native):
    module._install_object_bridge(**HANDLES)
    if hasattr(module, "_set_default_object_sym_jsonify"):
        module._set_default_object_sym_jsonify(sym_jsonify)
