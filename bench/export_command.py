"""The export command against its floors: `quendrilax-export DB OUT` in JSON Lines
and in Parquet, each against what a user could write in a few lines
(jsonl_floor.py, parquet_floor.py), and the command's peak memory as the
database grows. Printed as rows of bench/run.py's table.

    python bench/export_command.py     (bench/data/export-50k.nsf and export-200k.nsf,
                                        built by make_data.py when missing)

Every figure is a whole process: the command as users run it (a fresh output
folder each time, no terminal, so no progress bar) and the floor script, taken
in turn, the median of BENCH_REPEATS runs of each. The command with the Python twins
(QUENDRILAX_IMPL=python) is timed against the command with the C++ accelerator, in
each format. The rows only run the
command and look at its exit status, so a change of its output changes
nothing here. Peak memory is VmHWM of the command's process (peak_rss.py), on
the 50,000- and the 200,000-document database, in each format.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS  # noqa: E402
from table import format_table, header  # noqa: E402

DATA = HERE / "data"
BIN = Path(sys.executable).parent
COMMAND = str(BIN / "quendrilax-export")
SMALL, LARGE = DATA / "export-50k.nsf", DATA / "export-200k.nsf"
TIME_TARGET = 1.3     # the command at most this many times its floor's time
GROWTH_TARGET = 10.0  # MB of peak memory from 50,000 to 200,000 documents, less than this
PYTHON_TARGET = 2.5   # the command on the Python twins at most this many times its time on C++
FLOORS = {"jsonl": HERE / "jsonl_floor.py", "parquet": HERE / "parquet_floor.py"}
NAMES = {"jsonl": "JSON Lines", "parquet": "Parquet"}


def command(fmt, db, out):
    return [COMMAND, str(db), str(out)] + (["--format", fmt] if fmt != "jsonl" else [])


def run(args, impl=None):
    """Runs `args`; with `impl`, on that implementation (QUENDRILAX_IMPL)."""
    env = None if impl is None else {**os.environ, "QUENDRILAX_IMPL": impl}
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed ({done.returncode}):\n{done.stderr}")


def remove(path):
    if path.is_dir():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


def timed(args, out, impl=None):
    """Wall time of one process; its output `out` (file or folder) is removed
    before and after."""
    remove(out)
    os.sync()  # start without another run's writes pending
    start = time.perf_counter()
    run(args, impl)
    elapsed = time.perf_counter() - start
    remove(out)
    return elapsed


def peak_rss_mb(fmt, db):
    out, report = DATA / f"out-rss-{fmt}", DATA / f"peak-rss-{fmt}.txt"
    remove(out)
    run([sys.executable, str(HERE / "peak_rss.py"), str(report)] + command(fmt, db, out))
    remove(out)
    kb = int(report.read_text())
    report.unlink()
    return kb / 1024


def time_rows(db=SMALL):
    """The command against its floor in each format, runs taken in turn."""
    count = f"{make_data.count_of(db) // 1000}k"
    rows = []
    for fmt, floor in FLOORS.items():
        out, floor_out = DATA / f"out-command-{fmt}", DATA / f"out-floor.{fmt}"
        times = {"command": [], "floor": []}
        for _ in range(REPEATS):
            times["command"].append(timed(command(fmt, db, out), out))
            times["floor"].append(timed([sys.executable, str(floor), str(db), str(floor_out)],
                                        floor_out))
        measured, reference = (statistics.median(times[k]) for k in ("command", "floor"))
        rows.append((f"quendrilax-export {count} docs, {NAMES[fmt]} vs floor",
                     f"{measured:.2f} s", f"{reference:.2f} s", measured / reference,
                     f"<= {TIME_TARGET}x", measured / reference <= TIME_TARGET))
    return rows


def python_rows(db=SMALL):
    """The command on the Python twins against the command on the C++ accelerator, in
    each format, runs taken in turn."""
    count = f"{make_data.count_of(db) // 1000}k"
    rows = []
    for fmt in ("jsonl", "parquet", "delta"):
        out = DATA / f"out-impl-{fmt}"
        times = {"python": [], "cpp": []}
        for _ in range(REPEATS):
            for impl in times:
                times[impl].append(timed(command(fmt, db, out), out, impl))
        measured, reference = (statistics.median(times[k]) for k in ("python", "cpp"))
        rows.append((f"quendrilax-export {count} docs, {NAMES.get(fmt, 'Delta')}, "
                     "QUENDRILAX_IMPL=python vs cpp", f"{measured:.2f} s",
                     f"{reference:.2f} s", measured / reference, f"<= {PYTHON_TARGET}x",
                     measured / reference <= PYTHON_TARGET))
    return rows


def memory_rows(small=SMALL, large=LARGE):
    """Peak memory of the command on the larger database against the smaller."""
    counts = f"{make_data.count_of(small) // 1000}k -> {make_data.count_of(large) // 1000}k"
    rows = []
    for fmt in FLOORS:
        low, high = peak_rss_mb(fmt, small), peak_rss_mb(fmt, large)
        rows.append((f"peak RSS quendrilax-export {NAMES[fmt]}, {counts} docs",
                     f"{high:.1f} MB", f"{low:.1f} MB", high - low,
                     f"< {GROWTH_TARGET:g} MB growth", high - low < GROWTH_TARGET))
    return rows


def rows():
    return time_rows() + python_rows() + memory_rows()


def main():
    make_data.main()
    print(header(REPEATS))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
