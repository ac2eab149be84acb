"""Reading what an export holds now: quendrilax_tools.current_documents() over the Parquet
outputs of 50 databases of 2,000 documents each, against DuckDB reading the same part
files by one glob, keeping the last row of each document per folder (the query of docs/formats.md
over every folder at once), into an Arrow table. Each output is a full run and an
incremental one after one document in ten changed and one in a hundred was deleted, so
both readers sort out a change log. The outputs are built once into
bench/data/current/ (VERSION). Target: current_documents() at most 1.5x DuckDB.

    python bench/current_documents.py      (BENCH_REPEATS=3)
"""

import random
import shutil
import sys
from pathlib import Path

import duckdb

import quendrilax_tools as qt
from quendrilax_tools.run.database_run import RunOptions, run_database

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS, paired, timed  # noqa: E402
from table import format_table, header  # noqa: E402

DATA = HERE / "data" / "current"
DATABASES = 50
DOCUMENTS = 2_000
TARGET = 1.5
VERSION = f"2 {DATABASES} {DOCUMENTS}"

DUCKDB_QUERY = """
    SELECT * EXCLUDE (filename, file_row_number)
    FROM read_parquet('{out}/*/documents/*.parquet', union_by_name=true,
                      filename=true, file_row_number=true)
    QUALIFY row_number() OVER (PARTITION BY parse_dirpath(filename), __UNID
                               ORDER BY filename DESC, file_row_number DESC) = 1
        AND NOT __Deleted"""


def _build(path, notes):
    description = path.with_suffix(".json")
    make_data.write_description(description, notes)
    make_data.subprocess.run([make_data.notesdb(), "build", str(description), str(path)],
                             check=True)
    description.unlink()


def outputs():
    """OUTDIR with one Parquet folder per database, built once."""
    out, stamp = DATA / "out", DATA / "stamp"
    if stamp.exists() and stamp.read_text() == VERSION:
        return out
    shutil.rmtree(DATA, ignore_errors=True)
    DATA.mkdir(parents=True)
    print(f"building {DATABASES} outputs of {DOCUMENTS:,} documents", flush=True)
    rng = random.Random(1)
    notes = [dict(make_data.export_note(i, rng), id=4 * (i + 1),
                  modified="2026-01-01T00:00:00.00Z") for i in range(DOCUMENTS)]
    first, edited = DATA / "first.nsf", DATA / "edited.nsf"
    _build(first, notes)
    later = []
    for i, note in enumerate(notes):
        if i % 100 == 7:
            continue                                  # purged
        if i % 10 == 3:
            note = dict(note, modified="2099-01-01T00:00:00.00Z")
        later.append(note)
    _build(edited, later)
    for n in range(DATABASES):
        db = DATA / f"db-{n:02d}.nsf"
        shutil.copyfile(first, db)
        folder = out / f"db-{n:02d}"
        assert run_database("", str(db), folder, RunOptions(format="parquet")).ok
        shutil.copyfile(edited, db)
        result = run_database("", str(db), folder, RunOptions(format="parquet",
                                                              incremental=True))
        assert result.ok, result.error
    stamp.write_text(VERSION)
    return out


def rows():
    out = outputs()
    ours = qt.current_documents(out)
    theirs = duckdb.sql(DUCKDB_QUERY.format(out=out)).to_arrow_table()
    assert ours.num_rows == theirs.num_rows, (ours.num_rows, theirs.num_rows)
    measured, reference = paired(timed(lambda: qt.current_documents(out)),
                                 timed(lambda: duckdb.sql(DUCKDB_QUERY.format(out=out)).to_arrow_table()))
    ratio = measured / reference
    return [(f"current_documents, {DATABASES} x {DOCUMENTS:,} docs (Parquet) vs DuckDB glob",
             f"{measured:.3f} s", f"{reference:.3f} s", ratio, f"<= {TARGET}x", ratio <= TARGET)]


def main():
    print(header(REPEATS))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
