"""The stand-in host's schema handles: field merging, forward-reference
registration and the schema factory used by `Dict`."""
from vorn_core import _native


class _NotEligible:
    is_eligible = False
    value_type = None


class Inherit:
    """Placeholder value spec: take the value spec of the base field with the same key."""

    _is_inherit_marker = True
    fast_apply_info = _NotEligible()

    def __repr__(self):
        return "Inherit"


INHERIT = Inherit()

# The latest calls, for inspection: (fields list, class) pairs of the
# forward-reference registrations and (allow_nonconst_keys, base name) pairs
# of the field-merge functions made. Only the last few are kept.
FORWARD_REF_TARGETS = []
MERGE_FN_CALLS = []
_KEEP = 8


def _record(calls, entry):
    calls.append(entry)
    del calls[:-_KEEP]


def record_forward_ref_target(fields, for_cls):
    _record(FORWARD_REF_TARGETS, (fields, for_cls))


def _inherits(field):
    return bool(getattr(getattr(field, "value", None), "_is_inherit_marker", False))


def make_field_merge_fn(allow_nonconst_keys, base_name):
    """Own fields win over base fields; an own field whose value spec is the
    Inherit placeholder takes the base field instead."""

    _record(MERGE_FN_CALLS, (allow_nonconst_keys, base_name))

    def merge(key, base_field, own_field):
        return base_field if _inherits(own_field) else own_field

    merge.allow_nonconst_keys = allow_nonconst_keys
    merge.base_name = base_name
    return merge


def topology_merge(values, merge_fn=None):
    """Merges dicts left to right: keys keep their first position, later
    values replace earlier ones (through `merge_fn(key, old, new)` if given)."""
    merged = {}
    for d in values:
        for key, value in d.items():
            if key in merged and merge_fn is not None:
                value = merge_fn(key, merged[key], value)
            merged[key] = value
    return merged


def _key_spec(key):
    if isinstance(key, str) and hasattr(_native, "ConstStrKey"):
        return _native.ConstStrKey(key)
    return key


def _value_spec(value):
    if isinstance(value, _native.SpecBase):
        return value
    from vorn.typing_bridge import ValueSpec
    return ValueSpec.from_annotation(value, auto_typing=True)


def _field(key, value):
    if isinstance(value, _native.Field):
        return value
    if isinstance(value, tuple):
        return _native.Field(_key_spec(key), _value_spec(value[0]), *value[1:])
    return _native.Field(_key_spec(key), _value_spec(value))


def create_schema(spec, allow_nonconst_keys=False, **kwargs):
    """A schema from a dict or a list of (key, value) pairs; a value is a
    field, a value spec or annotation, or a tuple of `Field` arguments after
    the key (the first one a value spec or annotation)."""
    if isinstance(spec, _native.Schema):
        return spec
    pairs = spec.items() if isinstance(spec, dict) else spec
    fields = [_field(k, v) for k, v in pairs]
    return _native.Schema(fields, allow_nonconst_keys=allow_nonconst_keys, **kwargs)
