"""Stand-in for the host's formatting module.

The host keeps a markdown setting for its `str()` and `repr()` formatting.
`str_format(markdown=False)` and `repr_format(markdown=False)` give contexts
that switch it off while they are active; `outer_markdown_active()` tells
whether it is on. `install()` hands the three callbacks to the native core,
which enters both contexts around rendering steps that call back into host
code.

Tests watch and steer the callbacks through the module-level `recorder`
(see `recording()`): every call is appended to its event list, a forced
answer can replace the real setting, and any step can be made to raise.
"""
import contextlib

from vorn_core import _native

# The host's markdown setting, per kind of formatting.
_setting = {"str": False, "repr": False}
_installed = False

# The active Recorder, or None.
recorder = None


class Recorder:
    """Records the bridge's calls as readable texts.

    `active`: the answer of `outer_markdown_active()` (None: the real setting).
    `fail`: maps an event text to the exception raised when it happens.
    """

    def __init__(self, active=None, fail=None):
        self.events = []
        self.active = active
        self.fail = dict(fail or {})

    def note(self, event):
        self.events.append(event)
        exc = self.fail.get(event)
        if exc is not None:
            raise exc


def _note(event):
    if recorder is not None:
        recorder.note(event)


def _call_text(name, args, kwargs):
    parts = [repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()]
    return f"{name}({', '.join(parts)})"


class _Switch:
    """A context that sets the markdown setting of one kind and restores it."""

    def __init__(self, kind, enabled):
        self._kind = kind
        self._enabled = enabled
        self._saved = None

    def __enter__(self):
        _note(f"{self._kind}_format.__enter__()")
        self._saved = _setting[self._kind]
        _setting[self._kind] = self._enabled
        return self

    def __exit__(self, *exc_info):
        _setting[self._kind] = self._saved
        _note(_call_text(f"{self._kind}_format.__exit__", exc_info, {}))
        return False


def str_format(*args, **kwargs):
    _note(_call_text("str_format", args, kwargs))
    return _Switch("str", kwargs.get("markdown", True))


def repr_format(*args, **kwargs):
    _note(_call_text("repr_format", args, kwargs))
    return _Switch("repr", kwargs.get("markdown", True))


def outer_markdown_active(*args, **kwargs):
    _note(_call_text("outer_markdown_active", args, kwargs))
    if recorder is not None and recorder.active is not None:
        return recorder.active
    return _setting["str"] or _setting["repr"]


def markdown_enabled():
    """Whether the host's markdown setting is on for both kinds."""
    return _setting["str"] and _setting["repr"]


@contextlib.contextmanager
def markdown(enabled=True):
    """Switches the host's markdown setting for the duration of the block."""
    saved = dict(_setting)
    _setting.update(str=enabled, repr=enabled)
    try:
        yield
    finally:
        _setting.update(saved)


@contextlib.contextmanager
def recording(active=None, fail=None):
    """Installs a fresh Recorder for the block and yields it."""
    global recorder
    saved, recorder = recorder, Recorder(active, fail)
    try:
        yield recorder
    finally:
        recorder = saved


def install():
    """Hands the callbacks to the native core, once per process."""
    global _installed
    if not _installed:
        _native._install_formatting_bridge(str_format, repr_format, outer_markdown_active)
        _installed = True
