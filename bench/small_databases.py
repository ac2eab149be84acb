"""Many small databases: `quendrilax-export` over 50 databases of 2,000 documents
(make_data.small_databases) with --jobs 2 against --jobs 1, in each format, and what one
database's run costs when it has nothing to do: 50 empty databases with --jobs 1, per
database, against the 2,000-document ones.

With databases this small a run is mostly start-up (a worker process, the format's
libraries, the state, the commit's syncs), so this is where a second worker gains least.
Every run is a whole command into a fresh folder, the configurations taken in turn,
medians of BENCH_REPEATS. Beside the table: the CPU time (user and system) per database
of each run, the command's worker processes and fork server included. Where other work
shares the machine, the wall-time speedup says little (see many_databases.py); the CPU
time per database, the same with one worker and with two on a quiet machine, says what
the second worker could give:

    python bench/small_databases.py         (BENCH_REPEATS=3)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from table import format_table, header  # noqa: E402

REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
FORMATS = ("jsonl", "parquet", "delta")
TARGET = 1.7
EMPTY_TARGET = 0.5
OUT = HERE / "data" / "small-out"

# Runs the command given as arguments and waits for every process under it: the fork
# server and its workers outlive the command's own wait, and only a process that reaps
# them (here, as the subreaper of its descendants) counts their CPU time.
_WHOLE = """
import ctypes, json, os, resource, subprocess, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
start = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
wall = time.perf_counter() - start
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
use = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"wall": wall, "cpu": use.ru_utime + use.ru_stime}))
"""


def command():
    return os.path.join(os.path.dirname(sys.executable), "quendrilax-export")


def whole_run(databases, fmt, jobs):
    """(wall, CPU) seconds of one command over `databases` into a fresh folder."""
    shutil.rmtree(OUT, ignore_errors=True)
    os.sync()  # start without the last run's writes pending
    out = subprocess.run([sys.executable, "-c", _WHOLE, command(), *map(str, databases),
                          str(OUT), "--format", fmt, "--jobs", str(jobs)],
                         check=True, capture_output=True, text=True).stdout
    shutil.rmtree(OUT, ignore_errors=True)
    measured = json.loads(out)
    return measured["wall"], measured["cpu"]


def measure(fmt):
    """{configuration: (median wall, median CPU)} of the three runs of one format."""
    make_data.build_small_databases()
    small, empty = make_data.small_databases(), make_data.small_databases("empty")
    runs = {"jobs 1": (small, 1), "jobs 2": (small, 2), "empty": (empty, 1)}
    taken = {name: [] for name in runs}
    for _ in range(REPEATS):
        for name, (databases, jobs) in runs.items():
            taken[name].append(whole_run(databases, fmt, jobs))
    return {name: (statistics.median(w for w, _ in t), statistics.median(c for _, c in t))
            for name, t in taken.items()}


def rows(report=print):
    """The table's rows: per format, the speedup of --jobs 2 and the empty run."""
    count = make_data.SMALL_COUNT
    table = []
    for fmt in FORMATS:
        m = measure(fmt)
        (one, cpu_one), (two, cpu_two), (empty, cpu_empty) = m["jobs 1"], m["jobs 2"], m["empty"]
        table.append((f"{count} x 2k docs, {fmt}, --jobs 2 vs --jobs 1", f"{two:.2f} s",
                      f"{one:.2f} s", one / two, f">= {TARGET}x faster", one / two >= TARGET))
        per_empty, per_small = empty / count, one / count
        table.append((f"empty database's run vs 2k docs, {fmt}, per database", f"{per_empty:.3f} s",
                      f"{per_small:.3f} s", per_empty / per_small, f"<= {EMPTY_TARGET}x",
                      per_empty / per_small <= EMPTY_TARGET))
        report(f"  {fmt}: CPU per database {cpu_one / count * 1000:.0f} ms (--jobs 1), "
               f"{cpu_two / count * 1000:.0f} ms (--jobs 2), "
               f"{cpu_empty / count * 1000:.0f} ms (empty)")
    return table


def main():
    table = rows()
    print(header(REPEATS))
    print(format_table(table))


if __name__ == "__main__":
    main()
