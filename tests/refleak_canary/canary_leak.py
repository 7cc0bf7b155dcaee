"""Run only by tests/test_refleak_hunt.py, in a child interpreter: a probe call
that keeps a reference too many when VORN_PROBE_LEAK is set, and beside it a
test that fails when VORN_CANARY_FAIL is set."""
import os

import _vorn_probe


def test_echo_returns_its_argument():
    for _ in range(20):
        value = object()
        assert _vorn_probe.echo(value) is value


def test_fails_on_request():
    # A failing test holds its traceback and locals in the report; the file's
    # other tests are hunted all the same.
    payload = [object() for _ in range(10)]
    assert not os.environ.get("VORN_CANARY_FAIL"), payload
