import gc
import os
import subprocess
import sys
import textwrap

import pytest

# `--refleak`: the reference-leak hunt under the debug interpreter.
pytest_plugins = ("_refleak",)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The stand-in host package `vorn`, and the directory holding the built
# `vorn_core` package and the test-only `_vorn_probe` module.
PATHS = [os.path.join(ROOT, "standin"), os.environ.get("VORN_CORE_PATH", ROOT)]
for p in reversed(PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)


def pytest_collection_finish(session):
    # What collection built (the test modules, their tables, the items) lives
    # as long as the session: moved out of the collector's generations, it is
    # not walked again by each of the many collections the tests run. The
    # reference counts and the allocated blocks still count it.
    gc.collect()
    gc.freeze()


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter (set-once cells start empty there)
    that imports the stand-in host and the build this run imports.

    Returns the completed process; stdout and stderr are text.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(PATHS + [env.get("PYTHONPATH", "")])
    # -P: the working directory (the source tree, with its release build)
    # must not come before the build chosen through VORN_CORE_PATH.
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=timeout,
    )


@pytest.fixture
def subpython():
    def run(code):
        proc = run_python(code)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout
    return run
