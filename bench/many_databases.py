"""Many databases: N databases exported by two worker processes against one after another.

The databases are copies of one 20,000-document database (the documents of
make_data.export_note, built once into bench/data/many/). The reference exports them one
after another in this process with run_database; the measured run is
pool.export_many(jobs, 2), what `quendrilax-export DB... OUT --jobs 2` runs. Both write
JSON Lines into fresh folders; each figure is the median of BENCH_REPEATS runs taken in
turn. Prints one row of the bench table (row() gives it to bench/run.py): the speedup,
target at least 1.7x on two cores. On a machine shared with other work the figure says
little: Linux shares the processor between sessions (autogroups), so a second worker
process gains only what other sessions leave idle. There, as root, give the benchmark's
session the processor first:

    python bench/many_databases.py         (BENCH_MANY_DATABASES=8, BENCH_REPEATS=3)
    setsid sh -c 'echo -15 > /proc/self/autogroup; python bench/many_databases.py'
"""

import os
import random
import shutil
import statistics
import sys
import time
from pathlib import Path

from quendrilax_tools.many.naming import Job, database_folder
from quendrilax_tools.many.pool import export_many
from quendrilax_tools.run.database_run import RunOptions, run_database

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from table import format_table, header  # noqa: E402

MANY = HERE / "data" / "many"
DATABASES = int(os.environ.get("BENCH_MANY_DATABASES", "8"))
DOCUMENTS = 20_000
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
WORKERS = 2
TARGET = 1.7
VERSION = f"1 {DOCUMENTS}"  # change to rebuild the source database


def databases():
    """DATABASES copies of one DOCUMENTS-document database, built once."""
    MANY.mkdir(parents=True, exist_ok=True)
    source, stamp = MANY / "source.nsf", MANY / "stamp"
    if not (source.exists() and stamp.exists() and stamp.read_text() == VERSION):
        print(f"building {source} ({DOCUMENTS:,} documents)", flush=True)
        rng = random.Random(1)
        description = MANY / "source.json"
        make_data.write_description(description, (make_data.export_note(i, rng)
                                                   for i in range(DOCUMENTS)))
        make_data.subprocess.run([make_data.notesdb(), "build", str(description), str(source)],
                                 check=True)
        description.unlink()
        stamp.write_text(VERSION)
    paths = []
    for i in range(DATABASES):
        path = MANY / f"db-{i}.nsf"
        if not path.exists() or path.stat().st_size != source.stat().st_size:
            shutil.copyfile(source, path)
        paths.append(str(path))
    return paths


def jobs_into(outroot, paths):
    return [Job("", p, str(outroot / database_folder("", p)), RunOptions()) for p in paths]


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def one_after_another(jobs):
    for job in jobs:
        result = run_database(job.server, job.database, job.outdir, job.options)
        assert result.ok, result.error


def in_parallel(jobs):
    results = export_many(jobs, WORKERS, show_progress=False)
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]


def measure():
    """(one after another, with WORKERS workers) in seconds, medians of runs taken in turn."""
    paths = databases()
    out = HERE / "data" / "many-out"
    times = {one_after_another: [], in_parallel: []}
    for _ in range(REPEATS):
        for run in times:
            jobs = jobs_into(fresh(out), paths)
            os.sync()  # start without the last run's writes pending
            start = time.perf_counter()
            run(jobs)
            times[run].append(time.perf_counter() - start)
    shutil.rmtree(out, ignore_errors=True)
    return statistics.median(times[one_after_another]), statistics.median(times[in_parallel])


def row():
    """The bench table's row: (name, measured, reference, ratio, target, met)."""
    reference, measured = measure()
    speedup = reference / measured
    return (f"{DATABASES} x 20k docs, --jobs {WORKERS} vs one after another",
            f"{measured:.2f} s", f"{reference:.2f} s", speedup, f">= {TARGET}x faster",
            speedup >= TARGET)


def main():
    print(header(REPEATS))
    print(format_table([row()]))


if __name__ == "__main__":
    main()
