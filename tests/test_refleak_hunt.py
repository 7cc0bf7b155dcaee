"""The reference-leak hunt reports a real leak: a probe call with one missing
release fails it, the same call without the leak passes, and a failing test
in the same file neither hides the leak nor counts as one. Runs under the
debug interpreter only (the hunt's own run)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CANARY = os.path.join("tests", "refleak_canary", "canary_leak.py")

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="the leak hunt needs the debug interpreter")


def hunt(leak, failing, *args):
    env = dict(os.environ)
    env.pop("VORN_PROBE_LEAK", None)
    env.pop("VORN_CANARY_FAIL", None)
    if leak:
        env["VORN_PROBE_LEAK"] = "1"
    if failing:
        env["VORN_CANARY_FAIL"] = "1"
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
         "--capture=sys", "--refleak", *args, CANARY],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("failing", [False, True], ids=["all passing", "a test failing"])
@pytest.mark.parametrize("leak", [False, True], ids=["sound", "leaking"])
def test_the_hunt_fails_exactly_the_leaking_run(leak, failing):
    proc = hunt(leak, failing)
    out = proc.stdout + proc.stderr
    assert (proc.returncode != 0) is (leak or failing), out
    assert ("canary_leak.py::refleak" in out and "leaked references" in out) is leak, out
    if failing:
        assert "FAILED tests/refleak_canary/canary_leak.py::test_fails_on_request" in out, out
        assert "not repeated: the 1 test(s) of the file that failed" in out or not leak, out
    passed = 2 - failing - leak + 1  # the two tests and the file's `refleak` item
    assert f"{passed} passed" in out, out


@pytest.mark.parametrize("verbosity, shown", [("-v", False), ("-vv", True)])
def test_the_per_file_deltas_show_from_two_v_on(verbosity, shown):
    """The hunt runs under `-q`, as scripts/check_refleaks.sh runs it, which
    one `-v` only cancels."""
    out = hunt(False, False, verbosity).stdout
    assert ("reference-leak hunt: deltas of the measured runs" in out) is shown, out
    assert ("canary_leak.py: references [" in out) is shown, out
