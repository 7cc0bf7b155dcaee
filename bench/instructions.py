"""Instruction counts and wall times of the hot rows, one build against another.

Not a test. Build the module in both checkouts first (`bash scripts/build.sh`
in each), then, from this checkout:

    .toolchain/prefix/usr/bin/python3.14 bench/instructions.py --base DIR [options]

DIR is the baseline checkout (its built `vorn_core` package is imported);
the current one is this checkout, or `--current DIR`. The rows are those of
`bench/hot_rows.py` (`--rows a,b` picks some by their short names; `--list`,
which needs no `--base`, names them). Both builds run the same stand-in host, the current checkout's
(`--standin DIR` for another), so the host's Python code costs the same on
both sides; `PYTHONHASHSEED=0` everywhere. `--host wrap` / `--host host`
make that stand-in wrap the plain containers that fields take in (and bind
them to their field's spec), as the host package does; by default they
stay plain.

For each row it prints:
- callgrind's instructions per operation of each build and their change:
  each build runs the row under callgrind twice, with N and 2N (`--n`,
  scaled per row) operations after a warm-up, and the difference of the
  totals over N is the cost of one operation (start-up, set-up and warm-up
  cancel out), with the cyclic collector off (a collection falls where the
  allocations reach its threshold). `--cache-sim` adds the simulated L1
  instruction misses per operation. `--functions K` lists, per row, the K functions whose own
  instructions per operation changed most between the builds
  (`--inclusive`: their inclusive counts), the source of a change;
  `--keep DIR` keeps the callgrind files. `--jobs J` runs J at a time.
- with `--wall`: the wall time per operation of each build, measured on one
  core (`--core C`, through taskset) by two long-lived workers, one per
  build, that take turns, `--alternations A` turns (the first in each pair
  alternating), each the best of 5 timed batches of about 20 ms. It
  prints each build's median, and the change as the median of the paired
  ratios with a 95% confidence interval of that median: an interval that
  spans the limit means the machine was too noisy to tell. The same code
  can differ by several percent between two files of it: where the kernel
  placed the module file's pages in memory decides which cache sets they
  share. Time a build against a copy of itself first; copying the module
  file afresh (`cp`, then `mv` over it) draws another placement.
`--no-instructions` skips callgrind; `--markdown` prints the table as
Markdown.

Examples (cores 2-7 for the counts, one core for the wall times):

    taskset -c 2-7 python3.14 bench/instructions.py --base ../base --jobs 3
    python3.14 bench/instructions.py --base ../base --no-instructions --wall --core 7 --alternations 31
    python3.14 bench/instructions.py --base ../base --rows objflat --cache-sim --functions 25
"""
import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORKER = os.path.join(HERE, "hot_rows.py")

# The operations per callgrind run: a row costs N of its calls (2N in the
# second run); the slow rows run fewer.
FEWER = {"dicts10": 4, "json100": 40, "ints100": 2, "append": 10, "nested": 2, "bind": 2, "objnode": 2,
         "repathobj": 250, "repathdict": 250, "jsontree": 40, "tojson100": 20}


# How the stand-in host treats plain containers (hot_rows.HOSTS).
HOST = ["--host", "plain"]


def worker_cmd(tree, standin, *args):
    return [sys.executable, WORKER, "--tree", tree, "--standin", standin, *HOST, *args]


def env():
    # Compiled modules are cached outside the checkouts and the toolchain:
    # without a cache, every run would compile the standard library's
    # modules again, ten times the cost of what it measures.
    e = dict(os.environ, PYTHONHASHSEED="0",
             PYTHONPYCACHEPREFIX=os.path.join(tempfile.gettempdir(), "vorn-bench-pycache"))
    for name in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE"):
        e.pop(name, None)
    return e


def row_names(tree, standin):
    out = subprocess.run(worker_cmd(tree, standin, "list"), env=env(), check=True, capture_output=True, text=True)
    return dict(line.split("\t", 1) for line in out.stdout.splitlines())


# --- callgrind ---------------------------------------------------------------------

def read_totals(path):
    """The event names and totals of a callgrind file."""
    events, totals = None, None
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("summary:", "totals:")):
                totals = [int(x) for x in line.split()[1:]]
    return dict(zip(events, totals))


FN_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$")


def function_name(text):
    """`file:function [object]` as `function`: a function's lines in other
    files (inlined headers) count with it, and so do both builds' objects."""
    text = re.sub(r" \[[^\]]*\]$", "", text)
    head, sep, rest = text.partition(":")
    if sep and ("/" in head or "." in head or head == "???"):
        text = rest
    return text


def read_functions(path, inclusive):
    out = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
                          "--auto=no", "--show=Ir", path], check=True, capture_output=True, text=True)
    functions = {}
    for line in out.stdout.splitlines():
        m = FN_LINE.match(line)
        if not m or "PROGRAM TOTALS" in line or line.lstrip().startswith("--"):
            continue
        name = function_name(m.group(2).strip())
        functions[name] = functions.get(name, 0) + int(m.group(1).replace(",", ""))
    return functions


def callgrind_run(tree, standin, row, n, cache_sim, keep):
    fd, path = tempfile.mkstemp(prefix=f"cg.{row}.{n}.", suffix=".out", dir=keep)
    os.close(fd)
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}"]
    if cache_sim:
        cmd.append("--cache-sim=yes")
    subprocess.run(cmd + worker_cmd(tree, standin, "count", row, str(n)), env=env(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


class Counts:
    """One row of one build: events and functions per operation."""

    def __init__(self, tree, standin, row, n, per, opts):
        self.files = [callgrind_run(tree, standin, row, k, opts.cache_sim, opts.keep) for k in (n, 2 * n)]
        a, b = (read_totals(p) for p in self.files)
        ops = n * per
        self.events = {e: (b[e] - a[e]) / ops for e in a}
        self.functions = {}
        if opts.functions:
            fa, fb = (read_functions(p, opts.inclusive) for p in self.files)
            self.functions = {k: (fb.get(k, 0) - fa.get(k, 0)) / ops for k in set(fa) | set(fb)}
        if not opts.keep:
            for p in self.files:
                os.unlink(p)


def per_call(tree, standin, row):
    """How many operations one call of the row makes."""
    out = subprocess.run(worker_cmd(tree, standin, "per", row), env=env(), check=True, capture_output=True,
                         text=True)
    return int(out.stdout.split()[-1])


def count_all(rows, trees, standin, opts):
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for row in rows:
            per = per_call(trees[0], standin, row)
            n = max(20, opts.n // FEWER.get(row, 1))
            for side, tree in enumerate(trees):
                jobs[row, side] = pool.submit(Counts, tree, standin, row, n, per, opts)
        return {key: job.result() for key, job in jobs.items()}


# --- wall time -------------------------------------------------------------------------

class Worker:
    def __init__(self, tree, standin, core):
        cmd = worker_cmd(tree, standin, "serve")
        if core is not None:
            cmd = ["taskset", "-c", str(core)] + cmd
        self.proc = subprocess.Popen(cmd, env=env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def time(self, row, number):
        self.proc.stdin.write(f"{row} {number}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker stopped on row {row}")
        return float(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def median_interval(values):
    """The median of `values` and a 95% confidence interval of it, from the
    order statistics (no assumption about the distribution)."""
    ordered = sorted(values)
    n = len(ordered)
    half = 0.98 * n ** 0.5
    low, high = max(0, int(n / 2 - half)), min(n - 1, int(n / 2 + half))
    return ordered[low], statistics.median(ordered), ordered[high]


def wall_all(rows, trees, standin, opts):
    workers = [Worker(tree, standin, opts.core) for tree in trees]
    results = {}
    try:
        for row in rows:
            probe = workers[0].time(row, 20)
            per = per_call(trees[0], standin, row)
            number = max(1, int(0.02 / (probe * per)))
            times = ([], [])
            for turn in range(opts.alternations):
                order = (0, 1) if turn % 2 == 0 else (1, 0)
                for side in order:
                    times[side].append(workers[side].time(row, number))
            ratios = [c / b for b, c in zip(*times)]
            results[row] = (statistics.median(times[0]), statistics.median(times[1]), median_interval(ratios))
    finally:
        for w in workers:
            w.close()
    return results


# --- the table ---------------------------------------------------------------------------

def pct(before, after):
    return (after / before - 1) * 100 if before else float("nan")


def table(rows, titles, counts, walls, opts):
    head = ["row"]
    if counts:
        head += ["Ir/op before", "Ir/op after", "Ir change"]
        if opts.cache_sim:
            head += ["I1 misses before", "after"]
    if walls:
        head += ["ns/op before", "ns/op after", "wall change (95% CI)"]
    lines = []
    for row in rows:
        cells = [titles[row]]
        if counts:
            b, a = counts[row, 0].events, counts[row, 1].events
            cells += [f"{b['Ir']:,.0f}", f"{a['Ir']:,.0f}", f"{pct(b['Ir'], a['Ir']):+.1f}%"]
            if opts.cache_sim:
                cells += [f"{b['I1mr']:.1f}", f"{a['I1mr']:.1f}"]
        if walls:
            b, a, (lo, mid, hi) = walls[row]
            cells += [f"{b * 1e9:,.0f}", f"{a * 1e9:,.0f}",
                      f"{(mid - 1) * 100:+.1f}% ({(lo - 1) * 100:+.1f}..{(hi - 1) * 100:+.1f})"]
        lines.append(cells)
    if opts.markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        out += ["| " + " | ".join(c) + " |" for c in lines]
        return "\n".join(out)
    widths = [max(len(x[i]) for x in [head] + lines) for i in range(len(head))]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    return "\n".join([fmt(head), "-" * len(fmt(head))] + [fmt(c) for c in lines])


def function_table(row, title, counts, k):
    b, a = counts[row, 0].functions, counts[row, 1].functions
    names = sorted(set(b) | set(a), key=lambda f: -abs(a.get(f, 0) - b.get(f, 0)))[:k]
    out = [f"== {title}: functions by change of their instructions per operation (before, after, change)"]
    for f in names:
        x, y = b.get(f, 0), a.get(f, 0)
        if round(x) == round(y):
            continue
        out.append(f"  {x:10,.1f} {y:10,.1f} {y - x:+10,.1f}  {f}")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", default=None, help="the baseline checkout, built (not needed with --list)")
    parser.add_argument("--current", default=ROOT, help="the current checkout, built (default: this one)")
    parser.add_argument("--standin", default=None, help="the stand-in host (default: the current checkout's)")
    parser.add_argument("--rows", default="", help="short row names, comma-separated (default: all)")
    parser.add_argument("--list", action="store_true", help="name the rows and stop")
    parser.add_argument("--n", type=int, default=5000, help="operations of the first callgrind run")
    parser.add_argument("--jobs", type=int, default=2, help="callgrind runs at a time")
    parser.add_argument("--cache-sim", action="store_true", help="simulated L1 instruction misses too")
    parser.add_argument("--functions", type=int, default=0, help="list the K functions that changed most")
    parser.add_argument("--inclusive", action="store_true", help="with --functions: inclusive counts")
    parser.add_argument("--keep", default=None, help="keep the callgrind files in this folder")
    parser.add_argument("--no-instructions", action="store_true", help="skip callgrind")
    parser.add_argument("--wall", action="store_true", help="time each row on one core, alternating")
    parser.add_argument("--core", type=int, default=None, help="the core of the wall times")
    parser.add_argument("--alternations", type=int, default=21, help="turns of each build per row")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--host", choices=("plain", "wrap", "host"), default="plain",
                        help="how the stand-in treats plain containers in fields: keeps them plain (its "
                             "default), wraps them, or wraps and binds them as the host package does")
    opts = parser.parse_args()
    HOST[1] = opts.host
    current = os.path.abspath(opts.current)
    standin = os.path.abspath(opts.standin or os.path.join(current, "standin"))
    titles = row_names(current, standin)
    if opts.list:
        for name, title in titles.items():
            print(f"{name:10} {title}")
        return
    if opts.base is None:
        parser.error("the following arguments are required: --base")
    trees = [os.path.abspath(opts.base), current]
    rows = [r for r in opts.rows.split(",") if r] or list(titles)
    unknown = [r for r in rows if r not in titles]
    if unknown:
        parser.error(f"unknown rows: {', '.join(unknown)} (--list names them)")
    if opts.keep:
        os.makedirs(opts.keep, exist_ok=True)
    counts = None if opts.no_instructions else count_all(rows, trees, standin, opts)
    walls = wall_all(rows, trees, standin, opts) if opts.wall else None
    print(f"before: {trees[0]}\nafter:  {trees[1]}\nstand-in host: {standin} ({opts.host})\n")
    print(table(rows, titles, counts, walls, opts))
    if counts and opts.functions:
        for row in rows:
            print()
            print(function_table(row, titles[row], counts, opts.functions))


if __name__ == "__main__":
    main()
