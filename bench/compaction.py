"""An --incremental run with --compact against the same run without, in Parquet and in
Delta, after one document in a hundred of 200,000 was edited. Printed as rows of
bench/run.py's table.

    python bench/compaction.py   (bench/data/export-200k.nsf and its edited copy,
                                  built by make_data.py when missing)

For each format a full export of export-200k.nsf is taken once and kept aside; each
repetition copies it into place, copies the edited database over the exported one, and
times the incremental run without --compact and with it, in turn (whole processes,
the median of BENCH_REPEATS). The compacting run keeps the default history (7 days):
Parquet rewrites every row of its parts into one part (the change log whole), Delta
compacts both tables, writes a checkpoint and vacuums (nothing of the last 7 days goes)
and reads the attachment paths of the versions in that history.

A Parquet compaction reads and writes every row of the folder, where the run without
it writes 1% of them: it costs a few times that run. What it must not cost is more than
the other way to one part per dataset, a full export, which is timed in turn too.
"""

import shutil
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from delta_export import _timed_keep  # noqa: E402
from export_command import COMMAND, DATA, remove, run, timed  # noqa: E402
from measure import REPEATS  # noqa: E402
from table import format_table, header  # noqa: E402

# What compaction may cost on top of the incremental run it is part of.
TARGETS = {"parquet": 4.0, "delta": 1.5}
# A Parquet compaction against a full export of the same database.
FULL_TARGET = 1.0


def rows(db=None):
    make_data.main()
    db = Path(db) if db else DATA / "export-200k.nsf"
    edited = DATA / make_data.EDITED
    count = f"{make_data.count_of(db) // 1000}k"
    work, out, kept = DATA / "compact-bench.nsf", DATA / "out-compact", DATA / "out-compact-full"
    result = []
    for fmt in ("parquet", "delta"):
        shutil.copyfile(db, work)
        remove(kept)
        run([COMMAND, "--format", fmt, str(work), str(kept)])
        times = {"plain": [], "compact": [], "full": []}
        for _ in range(REPEATS):
            if fmt == "parquet":
                shutil.copyfile(edited, work)
                times["full"].append(timed([COMMAND, "--format", fmt, str(work), str(out)], out))
            for kind, extra in (("plain", []), ("compact", ["--compact"])):
                remove(out)
                shutil.copytree(kept, out)
                shutil.copyfile(edited, work)
                times[kind].append(_timed_keep([COMMAND, "--format", fmt, "--incremental",
                                                *extra, str(work), str(out)]))
        plain, compact = (statistics.median(times[k]) for k in ("plain", "compact"))
        target = TARGETS[fmt]
        result.append((f"{fmt} --incremental --compact vs without, 1% of {count} edited",
                       f"{compact:.2f} s", f"{plain:.2f} s", compact / plain, f"<= {target}x",
                       compact / plain <= target))
        if fmt == "parquet":
            full = statistics.median(times["full"])
            result.append((f"parquet --incremental --compact vs a full export of {count}",
                           f"{compact:.2f} s", f"{full:.2f} s", compact / full,
                           f"<= {FULL_TARGET}x", compact / full <= FULL_TARGET))
    for path in (out, kept, work):
        remove(path)
    return result


def main():
    table = rows(sys.argv[1] if len(sys.argv) > 1 else None)
    print(header(REPEATS))
    print(format_table(table))


if __name__ == "__main__":
    main()
