"""The reference-leak hunt reports a real leak: a probe call with one missing
release fails it, the same call without the leak passes. Runs under the debug
interpreter only (the hunt's own run)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CANARY = os.path.join("tests", "refleak_canary", "canary_leak.py")

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="the leak hunt needs the debug interpreter")


def hunt(leak):
    env = dict(os.environ)
    env.pop("VORN_PROBE_LEAK", None)
    if leak:
        env["VORN_PROBE_LEAK"] = "1"
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
         "--capture=sys", "--refleak", CANARY],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("leak", [False, True], ids=["sound", "leaking"])
def test_the_hunt_fails_exactly_the_leaking_run(leak):
    proc = hunt(leak)
    out = proc.stdout + proc.stderr
    if leak:
        assert proc.returncode != 0, out
        assert "canary_leak.py::refleak" in out and "leaked references" in out, out
    else:
        assert proc.returncode == 0, out
        assert "2 passed" in out, out
