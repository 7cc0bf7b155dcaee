"""Host-like key specs, value specs and fields for schema tests.

Schemas read key specs and fields only through attributes, so these plain
Python objects stand for the native ones."""
from vorn import typing_bridge
from vorn_core import _native


class CKey:
    """A constant key spec: hashes and compares like its text."""

    is_const = True
    regex = None

    def __init__(self, text):
        self.text = text

    @property
    def const_text(self):
        return self.text

    def match(self, key):
        return key == self.text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if isinstance(other, CKey):
            return other.text == self.text
        return isinstance(other, str) and other == self.text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"CKey({self.text!r})"


class AnyKey:
    """A non-constant key spec accepting every str (optionally by prefix)."""

    is_const = False
    const_text = None
    regex = None

    def __init__(self, prefix=""):
        self.prefix = prefix

    def match(self, key):
        return isinstance(key, str) and key.startswith(self.prefix)

    def __hash__(self):
        return hash(("AnyKey", self.prefix))

    def __eq__(self, other):
        return isinstance(other, AnyKey) and other.prefix == self.prefix

    def __str__(self):
        return f"AnyKey({self.prefix})"

    __repr__ = __str__


def wildcard_key(regex=None):
    """A key spec whose class is the bridge's `str_key_cls` itself."""
    return typing_bridge.HANDLES["str_key_cls"](regex)


class Info:
    def __init__(self, is_eligible, value_type=None):
        self.is_eligible = is_eligible
        self.value_type = value_type


class Spec:
    """A value spec with the attributes schemas read."""

    def __init__(self, value_type=int, eligible=True, name=None):
        self.value_type = value_type
        self.eligible = eligible
        self.name = name or value_type.__name__

    @property
    def fast_apply_info(self):
        return Info(self.eligible, self.value_type)

    def is_compatible(self, other):
        return isinstance(other, Spec) and issubclass(other.value_type, self.value_type)

    def __eq__(self, other):
        return isinstance(other, Spec) and other.value_type is self.value_type

    def __hash__(self):
        return hash(self.value_type)

    def __repr__(self):
        return f"Spec({self.name})"


class F:
    """A field with the attributes schemas read."""

    def __init__(self, key, value=None, origin=None, validator=None, enable_init=True):
        self.key = CKey(key) if isinstance(key, str) else key
        self.value = Spec() if value is None else value
        self.origin = origin
        self.validator = validator
        self.enable_init = enable_init
        self.origin_calls = []

    def set_origin(self, origin):
        self.origin_calls.append(origin)
        self.origin = origin

    def __eq__(self, other):
        return isinstance(other, F) and (self.key, self.value) == (other.key, other.value)

    __hash__ = object.__hash__

    def format(self, *args, **kwargs):
        return f"F({self.key})"

    def to_json(self, **kwargs):
        return {"_type": "F", "key": str(self.key), **kwargs}

    def __repr__(self):
        return f"F({self.key!r})"


def raises_internal(fn, *args, **kwargs):
    """Calls fn and returns the message of the internal-error exception it raises."""
    try:
        fn(*args, **kwargs)
    except BaseException as e:  # the internal error is not an Exception
        assert type(e).__name__ == "NativeInternalError" and not isinstance(e, Exception), repr(e)
        return str(e)
    raise AssertionError("no internal error raised")


class KeyCalling(CKey):
    """A constant key spec whose `is_const` read calls back, once armed."""

    def __init__(self, text, callback):
        super().__init__(text)
        self.callback = callback
        self.armed = False

    @property
    def is_const(self):
        if self.armed:
            self.armed = False
            self.callback()
        return True


def catch(fn, *args):
    """("ok", fn(*args)), or the name and the text of what it raises."""
    try:
        return ("ok", fn(*args))
    except BaseException as e:
        return (type(e).__name__, str(e))


def held_exclusively(read):
    """What `catch(read, schema)` gives while `_recompute_caches` holds the schema."""
    box = {}
    key = KeyCalling("a", lambda: box.setdefault("out", catch(read, box["schema"])))
    s = box["schema"] = _native.Schema([F(key)])
    key.armed = True
    s._recompute_caches()
    return box["out"]
