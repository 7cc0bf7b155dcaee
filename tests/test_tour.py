"""The example tour runs to its end in a fresh interpreter and shows every section."""
import os
import subprocess
import sys

from conftest import ROOT

TOUR = os.path.join(ROOT, "examples", "tour.py")


def test_tour_runs_every_section():
    sys.path.insert(0, os.path.dirname(TOUR))
    try:
        import tour
    finally:
        sys.path.remove(os.path.dirname(TOUR))
    proc = subprocess.run([sys.executable, "-P", TOUR], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    headers = [line for line in proc.stdout.splitlines() if line.startswith("== ")]
    assert headers == [f"== {title} ==" for title, _, _ in tour.SECTIONS]
