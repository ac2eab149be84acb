"""`quendrilax-export DB OUT --incremental` in JSON Lines, Parquet and Delta against a
full run of the same format into a fresh folder, on the 200,000 documents:
after one document in a hundred was edited (export-200k-edited.nsf), one in ten
(export-200k-edited-10.nsf), and when nothing changed (export-200k.nsf again).
Each incremental run starts from a copy of a folder that holds the full export
of export-200k.nsf, the edited database copied over the exported one's path.
Whole processes, taken in turn, median of three; CPU time (user + system of the
process) beside the wall time.

    python bench/incremental_formats.py [jsonl parquet delta]   (all three unless named)
"""

import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS, paired  # noqa: E402
from table import format_table, header  # noqa: E402

DATA = HERE / "data"
BASE = DATA / "export-200k.nsf"
COMMAND = str(Path(sys.executable).parent / "quendrilax-export")
# (what changed, the database the incremental run reads, the target ratio)
CASES = (("1% edited", DATA / make_data.EDITED, 0.2),
         ("10% edited", DATA / make_data.EDITED_TENTH, 0.4),
         ("nothing changed", BASE, 0.15))
FORMATS = (("JSON Lines", "jsonl"), ("Parquet", "parquet"), ("Delta", "delta"))
# Targets of a format that differ from CASES': a Delta run replaces rows in place, and
# rewrites each data file that holds a changed one.
FORMAT_TARGETS = {"delta": {"1% edited": 0.3}}


def command(args):
    """One process: (wall seconds, CPU seconds of the process)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed ({done.returncode}):\n{done.stderr}")
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def measure_format(fmt, cases=CASES):
    """{case: (incremental wall, cpu), "full": (wall, cpu)} medians, runs in turn."""
    work = DATA / f"incremental-{fmt}.nsf"
    held, out, full_out = (DATA / f"out-incremental-{fmt}-{k}" for k in ("held", "run", "full"))
    shutil.rmtree(held, ignore_errors=True)
    shutil.copyfile(BASE, work)
    command([COMMAND, str(work), str(held), "--format", fmt])
    cpu = {}

    def full():
        shutil.rmtree(full_out, ignore_errors=True)
        os.sync()
        wall, spent = command([COMMAND, str(work), str(full_out), "--format", fmt])
        cpu.setdefault("full", []).append(spent)
        return wall

    def incremental(name, db):
        def run():
            shutil.rmtree(out, ignore_errors=True)
            shutil.copytree(held, out)
            shutil.copyfile(db, work)
            # The copies' pages reach the disk now, not in the run's fsyncs.
            os.sync()
            wall, spent = command([COMMAND, str(work), str(out), "--format", fmt,
                                   "--incremental"])
            cpu.setdefault(name, []).append(spent)
            return wall
        return run

    shutil.copyfile(BASE, work)
    walls = paired(full, *(incremental(name, db) for name, db, _ in cases), repeats=REPEATS)
    for path in (held, out, full_out):
        shutil.rmtree(path, ignore_errors=True)
    work.unlink()
    names = ["full", *(name for name, _, _ in cases)]
    return {name: (wall, sorted(cpu[name])[len(cpu[name]) // 2])
            for name, wall in zip(names, walls)}


def rows():
    out_rows = []
    for label, fmt in FORMATS:
        figures = measure_format(fmt)
        full_wall, full_cpu = figures["full"]
        for name, _, target in CASES:
            target = FORMAT_TARGETS.get(fmt, {}).get(name, target)
            wall, spent = figures[name]
            out_rows.append((f"--incremental {label}, {name} of 200k vs full (CPU "
                             f"{spent:.2f}/{full_cpu:.2f} s)", f"{wall:.2f} s",
                             f"{full_wall:.2f} s", wall / full_wall, f"<= {target}x",
                             wall / full_wall <= target))
    return out_rows


def main():
    make_data.main()
    global FORMATS
    wanted = sys.argv[1:]  # format names (jsonl, parquet, delta) to measure only those
    if wanted:
        FORMATS = tuple(f for f in FORMATS if f[1] in wanted)
    print(header(REPEATS))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
