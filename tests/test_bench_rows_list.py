"""The benchmark scripts' own surface: naming the hot rows needs no baseline."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "bench", "instructions.py")


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)


def test_list_names_the_rows_without_a_base():
    out = run("--list")
    assert out.returncode == 0, out.stderr
    rows = [line.split()[0] for line in out.stdout.splitlines()]
    assert rows and "dict10" in rows


def test_a_measuring_run_still_wants_a_base():
    out = run("--rows", "dict10", "--no-instructions")
    assert out.returncode == 2 and "the following arguments are required: --base" in out.stderr
