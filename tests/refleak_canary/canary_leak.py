"""Run only by tests/test_refleak_hunt.py, in a child interpreter: a probe call
that keeps a reference too many when VORN_PROBE_LEAK is set."""
import _vorn_probe


def test_echo_returns_its_argument():
    for _ in range(20):
        value = object()
        assert _vorn_probe.echo(value) is value
