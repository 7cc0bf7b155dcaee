import textwrap

import pytest

from vorn import formatting as host
from vorn_core import _native

from conftest import run_python

fmt = _native.format

ACTIVE = "outer_markdown_active()"
STR_CALL = "str_format(markdown=False)"
STR_ENTER = "str_format.__enter__()"
REPR_CALL = "repr_format(markdown=False)"
REPR_ENTER = "repr_format.__enter__()"
REPR_EXIT = "repr_format.__exit__(None, None, None)"
STR_EXIT = "str_format.__exit__(None, None, None)"
ENTERED = [ACTIVE, STR_CALL, STR_ENTER, REPR_CALL, REPR_ENTER]
LEFT = [REPR_EXIT, STR_EXIT]


@pytest.fixture(autouse=True, scope="module")
def installed():
    host.install()


class Traced:
    """A plain object whose str() is recorded as the rendering step."""

    def __init__(self, error=None, text="T"):
        self.error, self.text = error, text

    def __str__(self):
        host.recorder.note("render")
        if self.error is not None:
            raise self.error
        return self.text


class TracedSelf:
    __vorn_formattable__ = True

    def __init__(self, error=None):
        self.error = error

    def format(self, **kwargs):
        host.recorder.note("render")
        if self.error is not None:
            raise self.error
        return "SELF"


class Stop(BaseException):
    pass


def test_installer_signature():
    assert _native._install_formatting_bridge.__text_signature__ == (
        "(str_format, repr_format, outer_markdown_active)"
    )
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        _native._install_formatting_bridge(1, 2)


def test_second_install_is_ignored():
    foreign = []
    result = _native._install_formatting_bridge(
        str_format=lambda **kw: foreign.append("str"),
        repr_format=lambda **kw: foreign.append("repr"),
        outer_markdown_active=lambda: foreign.append("active") or True,
    )
    assert result is None
    with host.recording(active=True) as rec:
        assert fmt(Traced()) == "T"
    assert foreign == []
    assert rec.events == ENTERED + ["render"] + LEFT


@pytest.mark.parametrize("obj", [Traced(), TracedSelf()], ids=["plain", "self-formatting"])
def test_call_sequence_when_markdown_is_active(obj):
    with host.recording(active=True) as rec:
        fmt(obj)
    assert rec.events == ENTERED + ["render"] + LEFT


@pytest.mark.parametrize("active", [False, 0, None, ""])
def test_no_isolation_when_markdown_is_inactive(active):
    with host.recording(active=active) as rec:
        assert fmt(Traced()) == "T"
    # A None answer means "the real setting", which is off here.
    assert rec.events == [ACTIVE, "render"]


def test_containers_and_leaves_are_not_isolated():
    with host.recording(active=True) as rec:
        fmt([1, "a", b"b", None, {"k": (2.5,)}], custom_format=lambda v, i: None)
    assert rec.events == []


def test_each_plain_item_is_isolated_by_its_own_call():
    with host.recording(active=True) as rec:
        assert fmt([Traced(text="x"), 1, TracedSelf()], compact=False) == "[x, 1, SELF]"
    one = ENTERED + ["render"] + LEFT
    assert rec.events == one + one


def test_plain_object_hook_and_strip_run_inside_isolation():
    def hook(value, indent):
        host.recorder.note(f"hook {indent}")

    class Anon:
        def __str__(self):
            host.recorder.note("render")
            return "<Anon object at 0x1>"

    with host.recording(active=True) as rec:
        assert fmt(Anon(), custom_format=hook, strip_object_id=True) == "Anon(...)"
    assert rec.events == ["hook 0"] + ENTERED + ["hook 0", "render"] + LEFT


# Built per run: a raised exception keeps its traceback, which a reused one would grow.
@pytest.mark.parametrize("make", [Traced, TracedSelf])
def test_failed_rendering_still_leaves_both_contexts(make):
    with host.recording(active=True) as rec:
        with pytest.raises(KeyError, match="r"):
            fmt(make(KeyError("r")))
    assert rec.events == ENTERED + ["render"] + LEFT


@pytest.mark.parametrize("failing", [REPR_EXIT, STR_EXIT])
def test_raising_exit_is_dropped(failing):
    with host.recording(active=True, fail={failing: ValueError("exit")}) as rec:
        assert fmt(Traced()) == "T"
    assert rec.events == ENTERED + ["render"] + LEFT
    with host.recording(active=True, fail={failing: ValueError("exit")}) as rec:
        with pytest.raises(KeyError, match="render error"):
            fmt(TracedSelf(KeyError("render error")))
    assert rec.events == ENTERED + ["render"] + LEFT


def test_exit_base_exception_propagates_after_both_exits():
    with host.recording(active=True, fail={REPR_EXIT: Stop("exit")}) as rec:
        with pytest.raises(Stop) as info:
            fmt(TracedSelf(KeyError("render error")))
    assert rec.events == ENTERED + ["render"] + LEFT
    assert isinstance(info.value.__context__, KeyError)


@pytest.mark.parametrize(
    "failing, events",
    [
        (ACTIVE, [ACTIVE]),
        (STR_CALL, [ACTIVE, STR_CALL]),
        (STR_ENTER, [ACTIVE, STR_CALL, STR_ENTER]),
        # Entering the second context failed: the first one is left again.
        (REPR_CALL, [ACTIVE, STR_CALL, STR_ENTER, REPR_CALL, STR_EXIT]),
        (REPR_ENTER, ENTERED + [STR_EXIT]),
    ],
)
@pytest.mark.parametrize("obj", [Traced(), TracedSelf()], ids=["plain", "self-formatting"])
def test_failed_entry_renders_nothing(failing, events, obj):
    with host.recording(active=True, fail={failing: LookupError("enter")}) as rec:
        with pytest.raises(LookupError, match="enter"):
            fmt(obj)
    assert rec.events == events


def test_failed_entry_keeps_error_when_leaving_first_context_fails():
    fail = {REPR_ENTER: LookupError("enter"), STR_EXIT: ValueError("exit")}
    with host.recording(active=True, fail=fail) as rec:
        with pytest.raises(LookupError, match="enter"):
            fmt(Traced())
    assert rec.events == ENTERED + [STR_EXIT]


def test_truthiness_error_of_active_answer_passes_on():
    class Bad:
        def __bool__(self):
            raise ArithmeticError("truth")

    with host.recording(active=Bad()) as rec:
        with pytest.raises(ArithmeticError, match="truth"):
            fmt(Traced())
    assert rec.events == [ACTIVE]


def test_host_setting_is_off_inside_and_restored_after():
    seen = []

    class Peek:
        def __str__(self):
            seen.append(host.markdown_enabled())
            return "p"

    with host.markdown():
        assert fmt(Peek(), markdown=True) == "`p`"
        assert host.markdown_enabled()
    assert seen == [False]


def test_failed_entry_does_not_leave_host_setting_off():
    with host.markdown():
        with host.recording(fail={REPR_ENTER: LookupError("enter")}):
            with pytest.raises(LookupError):
                fmt(Traced())
        assert host.markdown_enabled()


def test_nested_self_formatting_inside_isolation_is_not_isolated_again():
    class Outer:
        __vorn_formattable__ = True

        def format(self, **kw):
            return "O" + fmt([Traced(text="i")], **kw)

    with host.markdown(), host.recording() as rec:
        assert fmt(Outer(), markdown=True) == "`O[i]`"
    # The inner call sees the host setting off and makes no isolation of its own.
    assert rec.events == ENTERED + [ACTIVE, "render"] + LEFT


def test_no_callback_before_install():
    code = textwrap.dedent(
        """
        from vorn import formatting as host
        from vorn_core._native import format as fmt

        class Traced:
            __vorn_formattable__ = True
            def format(self, **kw):
                return "SELF"

        with host.recording(active=True) as rec:
            assert fmt([Traced(), object()], markdown=True).startswith("`[SELF, ")
        assert rec.events == [], rec.events
        host.install()
        with host.recording(active=True) as rec:
            fmt(Traced())
        assert rec.events[0] == "outer_markdown_active()", rec.events
        print("ok")
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
