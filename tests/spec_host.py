"""Shared set-up of the value-spec tests: the stand-in host's typing bridge
is installed into the module once per process (a later install is ignored),
and a few names the tests use everywhere."""
import contextlib

import pytest

from vorn import typing_bridge
from vorn_core import _native

typing_bridge.install()

MISSING = typing_bridge.MISSING_VALUE
MissingValue = typing_bridge.MissingValue
KeyPath = _native.KeyPath
MUTATION_CONFLICT = (
    "Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
    "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns."
)


@contextlib.contextmanager
def raises_internal(text):
    """Expects the module's internal-error exception with exactly `text`."""
    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "NativeInternalError", repr(info.value)
    assert str(info.value) == text


_names = iter(range(10**9))


def fresh_name(prefix):
    """A class name no forward reference has resolved yet (the stand-in's
    targets are process-wide, and the leak hunt repeats tests)."""
    return f"{prefix}{next(_names)}"


@contextlib.contextmanager
def forward_target(name, cls):
    """Resolves forward references named `name` to `cls` inside the block."""
    typing_bridge.register_forward_ref_target(name, cls)
    try:
        yield
    finally:
        typing_bridge.unregister_forward_ref_target(name)


# Plain classes for the Object, Type and Callable specs: a class, its
# subclass, and a class whose instances are callable.

class Base:
    pass


class Sub(Base):
    pass


class Adder:
    def __call__(self, x):
        return x
