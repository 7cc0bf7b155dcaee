import threading

import pytest

import vorn_core._native as native

IDS = range(5)
SENTINEL = object()


@pytest.fixture(autouse=True)
def clean_flags():
    yield
    for i in IDS:
        native._flag_scope_del(i)


def in_fresh_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    t.join()
    return out["r"]


def test_constants():
    assert (native._FLAG_SEALED, native._FLAG_ACCESSOR_WRITABLE, native._FLAG_ALLOW_PARTIAL,
            native._FLAG_ORIGIN_TRACKING, native._FLAG_CHANGE_NOTIFICATION) == (0, 1, 2, 3, 4)


def test_fresh_thread_sees_every_flag_absent():
    native._flag_scope_set(0, True)
    result = in_fresh_thread(
        lambda: [(native._flag_scope_has(i), native._flag_scope_get(i, SENTINEL)) for i in IDS])
    assert result == [(False, SENTINEL)] * 5
    assert native._flag_scope_get(0, SENTINEL) is True


@pytest.mark.parametrize("value", [True, False, None])
def test_set_get_has_del(value):
    native._flag_scope_set(2, value)
    assert native._flag_scope_has(2) is True
    assert native._flag_scope_get(2, SENTINEL) is value
    assert native._flag_scope_del(2) is None
    assert native._flag_scope_has(2) is False
    assert native._flag_scope_get(2, SENTINEL) is SENTINEL
    assert native._flag_scope_del(2) is None  # deleting an absent flag is allowed


def test_keywords_are_accepted():
    native._flag_scope_set(flag_id=1, value=False)
    assert native._flag_scope_get(flag_id=1, default=None) is False
    assert native._flag_scope_has(flag_id=1)
    native._flag_scope_del(flag_id=1)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: native._flag_scope_get(5, 0), ValueError, "Invalid native flag id: 5."),
    (lambda: native._flag_scope_has(255), ValueError, "Invalid native flag id: 255."),
    (lambda: native._flag_scope_get(256, 0), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: native._flag_scope_del(-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: native._flag_scope_set(7, 1), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: native._flag_scope_set(0, 0), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: native._flag_scope_set(0, "x"), TypeError, "'str' object is not an instance of 'bool'"),
    (lambda: native._flag_scope_get("a", 0), TypeError,
     "argument 'flag_id': 'str' object cannot be interpreted as an integer"),
    (lambda: native._flag_scope_has(1.0), TypeError,
     "argument 'flag_id': 'float' object cannot be interpreted as an integer"),
    (lambda: native._flag_scope_get(0), TypeError,
     "_flag_scope_get() missing 1 required positional argument: 'default'"),
    (lambda: native._flag_scope_get(), TypeError,
     "_flag_scope_get() missing 2 required positional arguments: 'flag_id' and 'default'"),
    (lambda: native._flag_scope_has(0, 1), TypeError,
     "_flag_scope_has() takes 1 positional argument but 2 were given"),
    (lambda: native._flag_scope_del(0, x=1), TypeError,
     "_flag_scope_del() got an unexpected keyword argument 'x'"),
    (lambda: native._flag_scope_set(0, True, flag_id=1), TypeError,
     "_flag_scope_set() got multiple values for argument 'flag_id'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_huge_flag_id_overflows():
    with pytest.raises(OverflowError):
        native._flag_scope_get(1 << 80, 0)


def test_failures_change_no_state():
    native._flag_scope_set(3, True)
    with pytest.raises(TypeError):
        native._flag_scope_set(3, 1)
    assert native._flag_scope_get(3, SENTINEL) is True


def test_text_signatures():
    assert native._flag_scope_get.__text_signature__ == "($module, /, flag_id, default)"
    assert native._flag_scope_set.__text_signature__ == "($module, /, flag_id, value)"
