"""The stand-in host's typing handles, installed through `_install_typing_bridge`.

Each handle does the least its native caller relies on; later subsystems
grow them as they start calling them.
"""
import inspect
import typing

from vorn_core import _native
from vorn.topology._missing import MISSING_VALUE, MissingValue
from vorn.schema_host import (create_schema, make_field_merge_fn, register_forward_ref_target,
                              topology_merge)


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


class Union(ValueSpec):
    pass


class Field:
    pass


class KeySpec:
    pass


class StrKey(KeySpec):
    pass


class Object:
    """Base class of the host's symbolic objects."""


class Functor:
    pass


class RawText(str):
    """Text that the formatter shows as it is."""


class ForwardRef:
    def __init__(self, module, name):
        self.module = module
        self.name = name


def to_json(value, **kwargs):
    to_json_method = getattr(value, "to_json", None)
    return to_json_method(**kwargs) if to_json_method is not None else value


def from_json(json_value, **kwargs):
    return json_value


def callable_eq(a, b):
    return a is b or a == b


def is_subclass(a, b):
    return isinstance(a, type) and issubclass(a, b)


def is_instance(value, t):
    return isinstance(value, t)


def is_generic(t):
    return typing.get_origin(t) is not None


def is_typeddict(t):
    return typing.is_typeddict(t)


def type_display_name(t):
    return getattr(t, "__qualname__", repr(t))


def make_forward_ref(module, name):
    return ForwardRef(module, name)


def default_without_apply(field):
    return getattr(field, "default", MISSING_VALUE)


def callable_validate(spec, value, path):
    if not callable(value):
        raise TypeError(f"{value!r} is not callable")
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


def install():
    _native._install_typing_bridge(**HANDLES)
