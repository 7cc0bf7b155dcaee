"""Runs every benchmark in this folder and prints the tables of their results.

Not a test. `bash scripts/bench.sh` builds the module, installs the peers
(pydantic-core, msgspec, pydantic) and runs this; by hand, after both:

    .toolchain/prefix/usr/bin/python3.14 bench/run_all.py [--rounds R] [-v] [NAME ...]

Each `bench_*.py` file with a `rows(rounds)` function takes part (see
report.py): the comparisons against the peers make one table, the growth
rows (how a cost grows with its size) a second one after it. NAME picks
files by name (`keypath` runs bench_keypath.py). The files' own details are
shown with -v.
"""
import argparse
import contextlib
import glob
import importlib
import io
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The peers installed by scripts/install_bench_deps.sh.
PEERS = os.path.join(os.environ.get("VORN_BENCH_PREFIX", os.path.join(ROOT, ".toolchain", "bench-prefix")),
                     "usr", "lib", "python3", "dist-packages")
sys.path.insert(0, HERE)
if os.path.isdir(PEERS):
    sys.path.append(PEERS)

import report  # noqa: E402


def bench_names(wanted):
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "bench_*.py")))
    if wanted:
        names = [n for n in names if any(w in n for w in wanted)]
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="run only the files whose name holds one of these")
    parser.add_argument("--rounds", type=int, default=7, help="timing rounds; the best counts")
    parser.add_argument("-v", "--verbose", action="store_true", help="show each file's own details")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    results = []
    for name in bench_names(args.names):
        module = importlib.import_module(name)
        if not hasattr(module, "rows"):
            continue
        start = time.perf_counter()
        details = io.StringIO()
        with contextlib.redirect_stdout(sys.stdout if args.verbose else details):
            rows = module.rows(args.rounds)
        kind = "growth rows" if rows and all(isinstance(r, report.GrowthRow) for r in rows) else "comparisons"
        print(f"{name}: {len(rows)} {kind} in {time.perf_counter() - start:.1f} s", flush=True)
        for line in details.getvalue().splitlines():
            # Skipped cases, missing peers and notes stay visible.
            if "skipped" in line or "not installed" in line or line.lstrip().startswith("note:"):
                print(f"  {line.strip()}")
        results.append((name, rows))
    print()
    print(report.tables(results))


if __name__ == "__main__":
    main()
