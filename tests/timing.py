"""Timing helpers shared by the cost tests."""
import contextlib
import functools
import os
import signal
import sys
import time

import pytest
from hypothesis import reject


class Overrun(Exception):
    pass


@contextlib.contextmanager
def deadline(seconds):
    """Raises Overrun in the block after `seconds`: the interpreter's match
    looks for signals as it backtracks, so a pattern that fell back on it
    fails the test instead of hanging the run."""
    def expire(signum, frame):
        raise Overrun(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def interpreter_answers(test):
    """Drops a generated example on which the interpreter's own matcher (the
    answer these tests compare with, and the road a declined pattern keeps)
    backtracks for longer than a few seconds: a random pattern such as
    `(|(?:|x)|.*){2,}?` can take time exponential in an eight-character
    str there, and would hang the run. The native matcher's own time is
    bounded by the linear-time tests of its own."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        try:
            with deadline(5):
                return test(*args, **kwargs)
        except Overrun:
            reject()
    return run


def best_ops(build, size, rounds=3, after_run=None):
    """The least CPU seconds per operation over `rounds` fresh runs:
    `build(size)` makes untimed state and returns the timed run with the
    number of operations it does; `after_run` (untimed) follows each run."""
    best = float("inf")
    for _ in range(rounds):
        run, ops = build(size)
        start = time.process_time()
        run()
        best = min(best, (time.process_time() - start) / ops)
        if after_run:
            after_run()
    return best


# Timings under the sanitizer or the debug interpreter say nothing of the
# module's own costs: those runs check memory and references only.
TIMED = not ("libasan" in os.environ.get("LD_PRELOAD", "") or hasattr(sys, "gettotalrefcount"))
release_only = pytest.mark.skipif(not TIMED, reason="timed only on the release build")
