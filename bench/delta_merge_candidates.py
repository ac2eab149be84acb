"""Ways to commit an incremental run's changes to a Delta table, side by side, in process,
on the documents table of a full Delta export of export-200k.nsf (its bounded data
files, in note-ID order):

- rewrite: what the run does (TableWriter.merge): the files holding a replaced row are
  rewritten without it, the changed rows go into a new file, one commit of file actions;
- deltalake merge: `DeltaTable.merge` on __UNID (update, insert), as runs did before;
- append: the changed rows added in a new file, the old rows left: the floor of any
  commit, but not a candidate: readers would see two rows of each changed document.

Changes: 1% of the documents spread over the table (every hundredth), the newest 1%
(the last 2,000 by note ID), and 10% spread (every tenth). Each way starts from a copy of
the same table; median of BENCH_REPEATS.

    python bench/delta_merge_candidates.py
"""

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

DATA = HERE / "data"
COMMAND = str(Path(sys.executable).parent / "quendrilax-export")
CHANGES = (("1% spread", lambda ids: ids[::100]), ("newest 1%", lambda ids: ids[-len(ids) // 100:]),
           ("10% spread", lambda ids: ids[::10]))


def changed_rows(table_dir, pick):
    """The rows of the documents `pick` chooses (by note ID), with a new Subject."""
    import deltalake
    import pyarrow as pa
    import pyarrow.compute as pc

    data = deltalake.DeltaTable(str(table_dir)).to_pyarrow_dataset().to_table()
    data = data.sort_by("__NoteId")
    ids = pa.array(pick(data.column("__NoteId").to_pylist()), pa.int64())
    rows = data.filter(pc.is_in(data.column("__NoteId"), value_set=ids))
    subject = rows.schema.get_field_index("Subject")
    return rows.set_column(subject, "Subject", pc.binary_join_element_wise(
        rows.column("Subject"), pa.scalar("edited"), " "))


def rewrite(table_dir, rows):
    from quendrilax_tools.formats.delta_tables import TableWriter

    writer = TableWriter.open(str(table_dir))
    for batch in rows.to_batches():
        writer.add(batch)
    writer.merge({"bench": True})


def deltalake_merge(table_dir, rows):
    import deltalake

    table = deltalake.DeltaTable(str(table_dir))
    table.merge(rows, '"t"."__UNID" = "s"."__UNID"', source_alias="s", target_alias="t") \
        .when_matched_update_all().when_not_matched_insert_all().execute()


def append(table_dir, rows):
    import deltalake

    deltalake.write_deltalake(str(table_dir), rows, mode="append")


WAYS = (("rewrite (the run's)", rewrite), ("deltalake merge", deltalake_merge),
        ("append (not exact)", append))


def main():
    make_data.main()
    work, held = DATA / "candidates.nsf", DATA / "out-candidates-held"
    shutil.rmtree(held, ignore_errors=True)
    shutil.copyfile(DATA / "export-200k.nsf", work)
    subprocess.run([COMMAND, "--format", "delta", str(work), str(held)], check=True,
                   stdout=subprocess.DEVNULL)
    table = held / "documents"
    files = len(list(table.glob("*.parquet")))
    print(f"documents table: {files} data files; median of {REPEATS}, seconds")
    print(f"{'change':<12}" + "".join(f"{name:>22}" for name, _ in WAYS))
    copy = DATA / "out-candidates-run"
    for label, pick in CHANGES:
        rows = changed_rows(table, pick)
        times = {name: [] for name, _ in WAYS}
        for _ in range(REPEATS):
            for name, way in WAYS:
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(table, copy)
                start = time.perf_counter()
                way(copy, rows)
                times[name].append(time.perf_counter() - start)
        print(f"{label:<12}" + "".join(f"{statistics.median(times[name]):>22.2f}"
                                       for name, _ in WAYS))
    shutil.rmtree(copy, ignore_errors=True)
    shutil.rmtree(held, ignore_errors=True)
    work.unlink()


if __name__ == "__main__":
    main()
