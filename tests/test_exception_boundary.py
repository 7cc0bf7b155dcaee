"""The C++ exception boundary: whatever a native body throws comes back as a
Python exception at the entry it escaped from, and the interpreter carries
on. Running out of memory is MemoryError; anything else is RuntimeError with
the text of the kind of entry. The probe's `Thrower` has one entry of each
kind, each throwing the exception its instance (or argument) names."""
import os

import pytest

import _vorn_probe as probe

# A C++ throw cannot be intercepted when the sanitizer runtime is preloaded
# into an interpreter that loads the C++ runtime later.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="C++ exceptions under a preloaded sanitizer runtime")

Thrower = probe.Thrower


class SubThrower(Thrower):
    pass


# The exception each kind of throw becomes; None: the entry's panic text.
KINDS = {
    "runtime": (RuntimeError, None),
    "logic": (RuntimeError, None),
    "panic": (RuntimeError, None),
    "int": (RuntimeError, None),
    "bad_alloc": (MemoryError, "^$"),
    "length": (MemoryError, "^$"),
}

ENTRIES = {
    "method row": (lambda t: t.call(), "method"),
    "hand-written method row": (lambda t: t.call_noargs(), "method"),
    "property getter": (lambda t: t.value, "property"),
    "hand-written getter": (lambda t: t.raw, "property"),
    "slot with an object result": (repr, "slot"),
    "slot with a size result": (len, "slot"),
}


def expected(kind, place):
    exc, text = KINDS[kind]
    return exc, text or f"^panic in native {place}$"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_entry_throws(entry, kind):
    run, place = entry
    t = Thrower(kind)
    exc, text = expected(kind, place)
    with pytest.raises(exc, match=text):
        run(t)
    # The hold the entry took is given back, and the object still works.
    assert t.idle()
    assert Thrower("none").call() is None


@pytest.mark.parametrize("kind", KINDS)
def test_slot_with_an_argument_throws(kind):
    exc, text = expected(kind, "slot")
    t = Thrower("none")
    with pytest.raises(exc, match=text):
        t[kind]
    assert t["fine"] is t


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cls", [Thrower, SubThrower], ids=["vectorcall", "tp_new"])
def test_constructor_throws(cls, kind):
    exc, text = expected(kind, "constructor")
    with pytest.raises(exc, match=text):
        cls(kind, throw_now=True)
    assert type(cls(kind)) is cls


@pytest.mark.parametrize("kind", KINDS)
def test_setter_throws_under_its_hold(kind):
    exc, text = expected(kind, "property")
    t = Thrower("none")
    with pytest.raises(exc, match=text):
        t.value = kind
    assert t.kind == "none" and t.idle()
    t.value = "kept"
    assert t.kind == "kept"


def test_table_parts_join_in_order():
    # The table among the slots, then each part up to its end or its first
    # nameless row; the owned reference's property after the other properties.
    names = [n for n in vars(Thrower) if not n.startswith("__")]
    assert names[:6] == ["idle", "call", "call_noargs", "value", "raw", "kind"]
    assert not hasattr(Thrower, "after_the_end")
