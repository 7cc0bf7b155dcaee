"""The stand-in host's typing handles, installed through `_install_typing_bridge`.

Each handle does the least its native caller relies on; later subsystems
grow them as they start calling them.
"""
import abc
import inspect
import typing

from vorn_core import _native
from vorn import schema_host
from vorn.schema_host import create_schema, make_field_merge_fn, topology_merge
from vorn.topology._missing import MISSING_VALUE, MissingValue


class FrozenPlaceholder:
    """Default of frozen fields that were given no value."""

    def __repr__(self):
        return "FROZEN_PLACEHOLDER"


FROZEN_PLACEHOLDER = FrozenPlaceholder()


class FastApplyInfo:
    def __init__(self, is_eligible=False, value_type=None):
        self.is_eligible = is_eligible
        self.value_type = value_type


class ValueSpec:
    """Base class of the host's value specs."""

    @classmethod
    def from_annotation(cls, annotation, auto_typing=False):
        """The native spec for a builtin type, `list[...]`, `dict` or `typing.Any`;
        a value spec (native or the host's own) comes back as it is."""
        if isinstance(annotation, (_native.SpecBase, ValueSpec)):
            return annotation
        if annotation is typing.Any:
            return _native.Any(annotation=annotation)
        leaf = _LEAF_SPECS.get(annotation)
        if leaf is not None:
            return getattr(_native, leaf)()
        origin = typing.get_origin(annotation)
        if annotation is list or origin is list:
            args = typing.get_args(annotation) or (typing.Any,)
            return _native.List(cls.from_annotation(args[0], auto_typing))
        if annotation is dict or origin is dict:
            return _native.Dict()
        if isinstance(annotation, type):
            return _native.Object(annotation)
        raise TypeError(f"cannot make a value spec from {annotation!r}")


_LEAF_SPECS = {bool: "Bool", int: "Int", float: "Float", str: "Str"}


class Union(ValueSpec, metaclass=abc.ABCMeta):
    """The host's Union class; `Union[a, b]` makes the native Union spec,
    and native Union specs count as its instances."""

    def __class_getitem__(cls, candidates):
        if not isinstance(candidates, tuple):
            candidates = (candidates,)
        return _native.Union(list(candidates))


Union.register(_native.Union)

Field = _native.Field


class KeySpec(abc.ABC):
    """Base class of the host's key specs; the native ones count as such."""

    @classmethod
    def from_str(cls, text):
        return _native.ConstStrKey(text)


for _key_cls in (_native.ConstStrKey, _native.StrKey, _native.ListKey, _native.TupleKey):
    KeySpec.register(_key_cls)

StrKey = _native.StrKey


class Object:
    """Base class of the host's symbolic objects."""


class Functor:
    pass


class RawText(str):
    """Text that the formatter shows as it is: its repr is the text itself."""

    def __repr__(self):
        return str(self)


_forward_targets = {}


class ForwardRef:
    """A class named before it exists; it resolves once a target of that
    name is registered (`register_forward_ref_target`)."""

    def __init__(self, name):
        self.name = name

    @property
    def resolved(self):
        return self.name in _forward_targets

    @property
    def cls(self):
        return _forward_targets.get(self.name)

    def as_annotation(self):
        return self.cls if self.resolved else typing.ForwardRef(self.name)

    def __repr__(self):
        return f"ForwardRef({self.name!r})"


def to_json(value, **kwargs):
    if isinstance(value, (list, tuple)):
        return type(value)(to_json(v, **kwargs) for v in value)
    to_json_method = None if isinstance(value, type) else getattr(value, "to_json", None)
    return to_json_method(**kwargs) if to_json_method is not None else value


def _json_classes():
    """The native classes by serialization key."""
    return {
        cls.__serialization_key__: cls
        for cls in vars(_native).values()
        if isinstance(cls, type) and isinstance(getattr(cls, "__serialization_key__", None), str)
    }


def from_json(json_value, **kwargs):
    if type(json_value) in (list, tuple):
        return type(json_value)(from_json(v, **kwargs) for v in json_value)
    if isinstance(json_value, dict) and "_type" in json_value:
        cls = _json_classes().get(json_value["_type"])
        if cls is not None:
            return cls.from_json(json_value, **kwargs)
    return json_value


def callable_eq(a, b):
    return a is b or a == b


def is_subclass(a, b):
    if b is typing.Any:
        return True
    return isinstance(a, type) and issubclass(a, b)


def is_instance(value, t):
    if t is typing.Any:
        return True
    return isinstance(value, typing.get_origin(t) or t)


def is_generic(t):
    return typing.get_origin(t) is not None


def is_typeddict(t):
    return typing.is_typeddict(t)


def type_display_name(t):
    return getattr(t, "__qualname__", repr(t))


def make_forward_ref(name):
    return ForwardRef(name)


def register_forward_ref_target(name_or_fields, target):
    """Registers `target` under a name; a schema's fields list with its owner
    class registers the class under its own name."""
    if isinstance(name_or_fields, str):
        _forward_targets[name_or_fields] = target
        return
    schema_host.record_forward_ref_target(name_or_fields, target)
    name = getattr(target, "__name__", None)
    if isinstance(name, str):
        _forward_targets[name] = target


def unregister_forward_ref_target(name):
    _forward_targets.pop(name, None)


def default_without_apply(value_spec, allow_partial):
    """The spec's default as stored, not applied (the schema's fill of an
    absent field whose validation is off)."""
    return getattr(value_spec, "default", MISSING_VALUE)


# The latest calls of `callable_validate`, for inspection (the last few only).
CALLABLE_VALIDATE_CALLS = []


def callable_validate(args, kw, return_value, spec_repr, path, value):
    CALLABLE_VALIDATE_CALLS.append((args, kw, return_value, spec_repr, path, value))
    del CALLABLE_VALIDATE_CALLS[:-8]
    if not callable(value):
        raise TypeError(f"Value is not callable: {value!r} (path={path})")
    inspect.signature(value)


HANDLES = dict(
    missing_value=MISSING_VALUE,
    missing_type=MissingValue,
    frozen_placeholder=FROZEN_PLACEHOLDER,
    fast_apply_info_cls=FastApplyInfo,
    union_cls=Union,
    to_json=to_json,
    from_json=from_json,
    callable_eq=callable_eq,
    value_spec_cls=ValueSpec,
    field_cls=Field,
    key_spec_cls=KeySpec,
    object_cls=Object,
    is_subclass=is_subclass,
    is_instance=is_instance,
    is_generic=is_generic,
    is_typeddict=is_typeddict,
    type_display_name=type_display_name,
    make_forward_ref=make_forward_ref,
    raw_text_cls=RawText,
    forward_ref_cls=ForwardRef,
    topology_merge=topology_merge,
    make_field_merge_fn=make_field_merge_fn,
    register_forward_ref_target=register_forward_ref_target,
    default_without_apply=default_without_apply,
    create_schema=create_schema,
    str_key_cls=StrKey,
    functor_cls=Functor,
    callable_validate=callable_validate,
)


def field_from_annotation(key, annotation, description, metadata, auto_typing, parent_module):
    """The host's field factory: a field whose value spec stands for the annotation."""
    value_spec = ValueSpec.from_annotation(annotation, auto_typing=auto_typing)
    return Field(key, value_spec, description, metadata)


def install():
    _native._install_typing_bridge(**HANDLES)
    _native._install_field_from_annotation(field_from_annotation)
