"""The shared report of the benchmarks: one row per comparison, one table.

A benchmark file exposes `rows(rounds)`, which times its cases and returns a
list of `Row`s: the case, this module's time, the peer's name and the peer's
time (seconds per operation; both sides do the same work). `bench/run_all.py`
finds every `bench_*.py` file here that has `rows` and prints all of them in
one table; run alone, a file prints its own details and then its table.
"""
from typing import NamedTuple


class Row(NamedTuple):
    case: str
    native: float
    peer: str
    peer_time: float

    @property
    def ratio(self):
        """The peer's time over this module's: above 1, this module is faster."""
        return self.peer_time / self.native


def _time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds * 1e9:7.1f} ns"


def table(rows, title="vorn_core against its peers"):
    """The rows as text: one line each, grouped by benchmark, the ratio last."""
    case_w = max([len("case")] + [len(r.case) for _, rs in rows for r in rs])
    peer_w = max([len("peer")] + [len(r.peer) for _, rs in rows for r in rs])
    head = f"{'case':{case_w}}  {'vorn_core':>10}  {'peer':{peer_w}}  {'peer time':>10}  {'ratio':>7}"
    lines = [f"== {title} (ratio: the peer's time over vorn_core's; above 1, vorn_core is faster)",
             head, "-" * len(head)]
    for bench, bench_rows in rows:
        lines.append(f"[{bench}]")
        for r in bench_rows:
            lines.append(f"{r.case:{case_w}}  {_time(r.native):>10}  {r.peer:{peer_w}}  "
                         f"{_time(r.peer_time):>10}  {r.ratio:6.2f}x")
    return "\n".join(lines)


def print_table(bench, rows):
    """Prints the table of one benchmark's rows."""
    print()
    print(table([(bench, rows)]))
