"""The export command in Delta: a full export of 200,000 documents against the same
export in Parquet (target <= 1.3x), and an --incremental run after 1% of the documents
were edited against the full Delta export (target <= 0.3x). Printed as rows of
bench/run.py's table.

    python bench/delta_export.py   (bench/data/export-200k.nsf, built by make_data.py
                                    when missing, with its edited copy)

The edited copy (make_data.py's export-200k-edited.nsf) has the same documents with
every hundredth one changed, modified later. Each repetition copies the original into place, takes a full Delta export (and
times it), copies the edited one over it and times the --incremental run; the Parquet
export is timed in turn. Every figure is a whole process, the median of BENCH_REPEATS.

An incremental run rewrites every data file that holds a changed row. The full export
of 200,000 documents is four data files of about 64 MB of Arrow data each (18 MB on
disk), and edits spread over the whole database touch each of them, so the incremental
run rewrites the whole table: its cost is that of the files, not of the 1%. The note
under the rows says how many files the table has.
"""

import shutil
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from export_command import COMMAND, DATA, remove, run, timed  # noqa: E402
from measure import REPEATS  # noqa: E402
from table import format_table, header  # noqa: E402

FULL_TARGET = 1.3
MERGE_TARGET = 0.3


def rows(db=None):
    make_data.main()
    db = Path(db) if db else DATA / "export-200k.nsf"
    # The edited copy make_data.py builds once, for the change-detection rows too.
    edited = DATA / make_data.EDITED
    if db.name != "export-200k.nsf":
        raise SystemExit(f"{db}: the edited copy is of export-200k.nsf only")
    count = f"{make_data.count_of(db) // 1000}k"
    work = DATA / "delta-bench.nsf"
    out, parquet_out = DATA / "out-delta", DATA / "out-parquet-vs-delta"
    times = {"delta": [], "parquet": [], "incremental": []}
    for _ in range(REPEATS):
        shutil.copyfile(db, work)
        times["parquet"].append(timed([COMMAND, "--format", "parquet", str(work),
                                       str(parquet_out)], parquet_out))
        remove(out)
        times["delta"].append(_timed_keep([COMMAND, "--format", "delta", str(work), str(out)]))
        shutil.copyfile(edited, work)
        times["incremental"].append(_timed_keep([COMMAND, "--format", "delta", "--incremental",
                                                 str(work), str(out)]))
    files = len([p for p in (out / "documents").iterdir() if p.suffix == ".parquet"])
    remove(out)
    work.unlink()
    delta, parquet, incremental = (statistics.median(times[k])
                                   for k in ("delta", "parquet", "incremental"))
    return [
        (f"quendrilax-export {count} docs, Delta vs Parquet", f"{delta:.2f} s",
         f"{parquet:.2f} s", delta / parquet, f"<= {FULL_TARGET}x", delta / parquet <= FULL_TARGET),
        (f"Delta --incremental, 1% of {count} edited, vs full", f"{incremental:.2f} s",
         f"{delta:.2f} s", incremental / delta, f"<= {MERGE_TARGET}x",
         incremental / delta <= MERGE_TARGET),
    ], (f"the documents table holds {files} data files after the runs (all versions); "
        "spread-out edits touch every file of the full export, and an incremental run "
        "rewrites each file that holds a changed row")


def _timed_keep(args):
    """Wall time of one process whose output stays for the next run."""
    import os
    import time

    os.sync()
    start = time.perf_counter()
    run(args)
    return time.perf_counter() - start


def main():
    table, note = rows(sys.argv[1] if len(sys.argv) > 1 else None)
    print(header(REPEATS))
    print(format_table(table))
    print(note)


if __name__ == "__main__":
    main()
