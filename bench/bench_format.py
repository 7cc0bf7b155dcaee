"""Renders the same nested data with `format` and with `pprint.pformat`.

The data is a list of dicts of scalars and strings (5,000 by default), the
shape of typical symbolic trees; one operation renders the whole list. Prints
the best time of each over a few rounds, then the table of bench/report.py
(the ratio: pformat's time over format's; `rows` feeds bench/run_all.py's
table). Not a test: build first (`bash scripts/build.sh`), then run

    .toolchain/prefix/usr/bin/python3.14 bench/bench_format.py [--items N] [--rounds R]
"""
import argparse
import os
import pprint
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VORN_CORE_PATH", ROOT))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import Row, print_table  # noqa: E402
from vorn_core._native import format as native_format  # noqa: E402


def make_data(items):
    return [
        {
            "id": i,
            "name": f"item-{i}",
            "score": i * 0.25,
            "active": i % 3 == 0,
            "tags": None if i % 5 else "five",
            "size": i * 1024,
        }
        for i in range(items)
    ]


def best_time(fn, data, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn(data)
        best = min(best, time.perf_counter() - start)
    return best


def rows(rounds=7, items=5000):
    data = make_data(items)
    native_format(data)  # warm the caches of both sides
    pprint.pformat(data)
    t_native = best_time(native_format, data, rounds)
    t_pprint = best_time(pprint.pformat, data, rounds)
    print(f"items:          {items} dicts of 6 entries")
    print(f"format:         {t_native * 1e3:8.2f} ms")
    print(f"pprint.pformat: {t_pprint * 1e3:8.2f} ms")
    return [Row(f"format(a list of {items:,} dicts of 6 scalars)", t_native, "pprint.pformat", t_pprint)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print_table("bench_format", rows(args.rounds, args.items))


if __name__ == "__main__":
    main()
