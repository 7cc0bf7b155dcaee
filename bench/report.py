"""The shared report of the benchmarks: one row per case, two tables.

A benchmark file exposes `rows(rounds)`, which times its cases and returns a
list of rows of either kind:
- `Row`: the case, this module's time, the peer's name and the peer's time
  (seconds per operation: one call of what the case names, or one element
  where it says so; both sides do the same work), and whether this module
  hands back the object it was given where the peer builds a copy, for the
  peer table;
- `GrowthRow`: the case, what one operation is, the labels of the sizes (or
  heaps) it ran at and its seconds per operation at each, for the growth
  table, which shows how a cost grows with its size.
`bench/run_all.py` finds every `bench_*.py` file here that has `rows` and
prints all of them, the peer table first; run alone, a file prints its own
details and then its tables.
"""
from typing import NamedTuple


class Row(NamedTuple):
    case: str
    native: float
    peer: str
    peer_time: float
    # This module hands back the very object it was given (it already meets
    # the spec), where the peer builds and returns a copy: the peer's time
    # includes that copy. Marked in the table.
    kept: bool = False

    @property
    def ratio(self):
        """The peer's time over this module's: above 1, this module is faster."""
        return self.peer_time / self.native


def _time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds * 1e9:7.1f} ns"


class GrowthRow(NamedTuple):
    case: str
    per: str  # what one operation is: "append", "element", "call", ...
    columns: tuple  # the labels of the sizes or heaps, smallest first
    times: tuple  # seconds per operation at each; None where skipped as over budget

    @property
    def ratio(self):
        """The time at the largest size measured over the time at the
        smallest: about 1 for a cost that does not grow."""
        measured = [t for t in self.times if t is not None]
        return measured[-1] / measured[0]

    @property
    def capped(self):
        """Whether a larger size was skipped: the ratio is then a floor."""
        return None in self.times


KEPT_MARK = " *"


def table(rows, title="vorn_core against its peers"):
    """The rows as text: one line each, grouped by benchmark, the ratio last."""
    case_w = max([len("case")] + [len(r.case) for _, rs in rows for r in rs])
    peer_w = max([len("peer")] + [len(r.peer) for _, rs in rows for r in rs])
    head = f"{'case':{case_w}}  {'vorn_core':>10}  {'peer':{peer_w}}  {'peer time':>10}  {'ratio':>7}"
    lines = [f"== {title}",
             "times: per operation, one call of what the case names (one element where it says \"per element\")",
             "ratio: the peer's time over vorn_core's; above 1, vorn_core is faster",
             head, "-" * len(head)]
    for bench, bench_rows in rows:
        lines.append(f"[{bench}]")
        for r in bench_rows:
            lines.append(f"{r.case:{case_w}}  {_time(r.native):>10}  {r.peer:{peer_w}}  "
                         f"{_time(r.peer_time):>10}  {r.ratio:6.2f}x{KEPT_MARK if r.kept else ''}")
    if any(r.kept for _, rs in rows for r in rs):
        lines.append(f"{KEPT_MARK.strip()}: vorn_core hands back the very object it was given (it already meets "
                     "the spec), where the peer builds and returns a copy; the peer's time includes that copy")
    return "\n".join(lines)


def growth_table(rows, title="how the cost grows"):
    """The growth rows as text: one line each, grouped by benchmark, the
    time at each column and the ratio last; a header wherever the columns
    change."""
    case_w = max([len("case")] + [len(r.case) for _, rs in rows for r in rs])
    per_w = max([len("per")] + [len(r.per) for _, rs in rows for r in rs])
    lines = [f"== {title} (ratio: the time per operation at the largest size over the smallest, "
             "or with the live objects over no extra heap; about 1, the cost does not grow)"]
    columns = None
    for bench, bench_rows in rows:
        lines.append(f"[{bench}]")
        for r in bench_rows:
            if r.columns != columns:
                columns = r.columns
                widths = [max(10, len(c)) for c in columns]
                head = f"{'case':{case_w}}  {'per':{per_w}}" + "".join(
                    f"  {c:>{w}}" for c, w in zip(columns, widths)) + "     ratio"
                lines += [head, "-" * len(head)]
            cells = "".join(f"  {'> budget' if t is None else _time(t):>{w}}" for t, w in zip(r.times, widths))
            lines.append(f"{r.case:{case_w}}  {r.per:{per_w}}{cells}  {r.ratio:7.2f}x{'+' if r.capped else ''}")
    if any(r.capped for _, rs in rows for r in rs):
        lines.append("> budget: not run, one run of that size was projected over the time budget; "
                     "x+: the ratio stops at the largest size measured (the cost grows at least that much)")
    return "\n".join(lines)


def tables(results):
    """The peer table of the `Row`s, then the growth table of the
    `GrowthRow`s, of (benchmark, rows) pairs."""
    peer = [(bench, [r for r in rows if isinstance(r, Row)]) for bench, rows in results]
    growth = [(bench, [r for r in rows if isinstance(r, GrowthRow)]) for bench, rows in results]
    peer, growth = [p for p in peer if p[1]], [g for g in growth if g[1]]
    return "\n\n".join(([table(peer)] if peer else []) + ([growth_table(growth)] if growth else []))


def print_table(bench, rows):
    """Prints the tables of one benchmark's rows."""
    print()
    print(tables([(bench, rows)]))
