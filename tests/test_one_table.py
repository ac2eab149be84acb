"""--one-table: the databases of a run in one table under OUTDIR, one partition each, each
database's run still committed or undone on its own."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
duckdb = pytest.importorskip("duckdb")
ds = pytest.importorskip("pyarrow.dataset")

import quendrilax_tools as qt  # noqa: E402
from quendrilax_tools.manifest import MANIFEST_FILE  # noqa: E402
from quendrilax_tools.rules import DATABASE_FOLDER  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
OLD = "2026-01-01T00:00:00.00Z"
LATER = "2099-01-01T00:00:00.00Z"


def note(note_id, subject, modified=OLD, attachment=None, **items):
    extra = [item(name, "text", value) for name, value in items.items()]
    if attachment is not None:
        extra.append({"name": "$FILE", "type": "attachment", "filename": attachment[0],
                      "content": attachment[1]})
    return doc(item("Subject", "text", subject), *extra, id=note_id, modified=modified)


def export(outdir, databases, *options, fmt="parquet"):
    done = subprocess.run([COMMAND, "--format", fmt, "--quiet", "--jobs", "2", *options,
                           *databases, str(outdir)], capture_output=True, text=True)
    return done


def exported(outdir, databases, *options):
    done = export(outdir, databases, "--one-table", *options)
    assert done.returncode == 0, done.stderr


def live(db):
    """The database's documents as it is now: UNID -> Subject."""
    return {d["__UNID"]: d["Subject"].decode() for d in qt.documents(db, attachments_to=None)}


def current(outdir):
    """The current documents current_documents() reads: database -> {UNID: Subject}."""
    found = {}
    for row in qt.current_documents(outdir, columns=["__UNID", "Subject"]).to_pylist():
        found.setdefault(row["__Database"], {})[row["__UNID"]] = row["Subject"]
    return found


def duckdb_current(outdir):
    """The same, read by DuckDB as one hive-partitioned table: the last row of each
    document of each database, unless it is a deletion."""
    rows = duckdb.execute(f"""
        SELECT __Database, __UNID, Subject
        FROM read_parquet('{outdir}/documents/*/*.parquet', hive_partitioning = true,
                          union_by_name = true, filename = true, file_row_number = true)
        QUALIFY row_number() OVER (PARTITION BY {DATABASE_FOLDER}, __UNID
                                   ORDER BY filename DESC, file_row_number DESC) = 1
            AND NOT __Deleted""").fetchall()
    found = {}
    for database, unid, subject in rows:
        found.setdefault(database, {})[unid] = subject
    return found


def partition_files(outdir, folder):
    """What one database's partitions hold: name -> (inode, modified time)."""
    found = {}
    for dataset in ("documents", "attachments"):
        part = outdir / dataset / f"{DATABASE_FOLDER}={folder}"
        for entry in os.scandir(part):
            found[f"{dataset}/{entry.name}"] = (entry.inode(), entry.stat().st_mtime_ns)
    return found


@pytest.fixture
def three(tmp_path):
    """Three databases, the first with an attachment the second holds too."""
    folder = tmp_path / "dbs"
    folder.mkdir()
    notes = {
        "a.nsf": [note(4, "a4", attachment=("x.txt", "shared")), note(8, "a8"), note(12, "a12")],
        "b.nsf": [note(4, "b4", attachment=("y.txt", "shared")), note(8, "b8")],
        "c.nsf": [note(4, "c4")],
    }
    return {os.path.realpath(build_db(folder, {"notes": n}, name)): n
            for name, n in notes.items()}


def test_every_database_in_one_table_and_an_edit_touches_its_partition_alone(tmp_path, three):
    outdir = tmp_path / "out"
    databases = list(three)
    exported(outdir, databases)
    entries = json.loads((outdir / MANIFEST_FILE).read_text())["databases"]
    folders = {e["database"]: e["folder"] for e in entries}
    assert {e["partition"] for e in entries} == {
        f"{DATABASE_FOLDER}={f}" for f in folders.values()}
    # Each database's state is in its folder; its rows are in the table.
    for folder in folders.values():
        assert (outdir / folder / "state.sqlite").is_file()
        assert not (outdir / folder / "documents").exists()
    # The same attachment content is one file, named relative to OUTDIR by both.
    attachments = qt.current_attachments(outdir)
    paths = attachments["path"].to_pylist()
    assert len(paths) == 2 and len(set(paths)) == 1 and (outdir / paths[0]).is_file()

    # One database changes: one document edited, one deleted, one added.
    a, b, c = databases
    others = {db: partition_files(outdir, folders[db]) for db in (b, c)}
    notes = three[a]
    build_db(Path(a).parent, {"notes": [note(4, "a4 v2", LATER), dict(notes[1], deleted=True),
                                        notes[2], note(16, "a16", LATER)]}, "a.nsf")
    exported(outdir, databases, "--incremental")
    want = {db: live(db) for db in databases}
    assert sorted(want[a].values()) == ["a12", "a16", "a4 v2"]
    assert current(outdir) == want
    assert duckdb_current(outdir) == want
    # A database's folder read alone gives its rows of the table.
    assert current(outdir / folders[a]) == {a: want[a]}
    # The other databases' partitions are as they were, file for file.
    for db in (b, c):
        assert partition_files(outdir, folders[db]) == others[db]
    # pyarrow takes the folders as one table too, the partition as a column of its own.
    table = ds.dataset(outdir / "documents", partitioning="hive").to_table(
        columns=["__Database", DATABASE_FOLDER])
    assert {(r["__Database"], r[DATABASE_FOLDER]) for r in table.to_pylist()} == {
        (db, folders[db]) for db in databases}


def test_runs_at_once_each_commit_into_the_table(tmp_path, three):
    """Every round changes every database and runs them two at a time: each run's
    commit lands whatever the other one committed meanwhile."""
    outdir = tmp_path / "out"
    databases = list(three)
    exported(outdir, databases)
    for round_ in range(1, 4):
        for db, notes in three.items():
            later = f"2099-01-0{round_}T00:00:00.00Z"
            build_db(Path(db).parent, {"notes": [
                *notes[1:], note(100 + 4 * round_, f"r{round_}", later)]},
                os.path.basename(db))
        exported(outdir, databases, "--incremental")
        assert current(outdir) == {db: live(db) for db in databases}


def test_a_database_that_fails_leaves_the_table_as_the_others_made_it(tmp_path, three):
    outdir = tmp_path / "out"
    databases = list(three)
    exported(outdir, databases)
    before = current(outdir)
    # An item named like the partition column would read as it: that database's run
    # fails, the others commit.
    a = databases[0]
    build_db(Path(a).parent, {"notes": [note(20, "odd", LATER, **{DATABASE_FOLDER: "x"})]},
             "a.nsf")
    b = databases[1]
    build_db(Path(b).parent, {"notes": [*three[b], note(20, "b20", LATER)]}, "b.nsf")
    done = export(outdir, databases, "--one-table", "--incremental")
    assert done.returncode == 1
    assert f"a column '{DATABASE_FOLDER}'" in done.stderr and "without --one-table" in done.stderr
    after = current(outdir)
    assert after[a] == before[a]
    assert after[b] == live(b)


def test_one_outdir_holds_one_layout(tmp_path, three):
    databases = list(three)[:2]
    table, folders, single = tmp_path / "table", tmp_path / "folders", tmp_path / "single"
    exported(table, databases)
    assert export(folders, databases).returncode == 0
    assert export(single, databases[:1], "--jobs", "1").returncode == 0
    refusals = [
        (export(table, databases, "--incremental"), "part of one table (--one-table)"),
        (export(table, databases[:1]), "one table of many databases (--one-table)"),
        (export(folders, databases, "--one-table"), "export of its own, not its part"),
        (export(single, databases[:1], "--one-table"), "exported each into a folder of"),
        (export(single, databases[:1], "--one-table", fmt="jsonl"), "--format parquet"),
    ]
    for done, says in refusals:
        assert done.returncode == 2 and says in done.stderr, done.stderr
    # From Python, a database's part of one table needs its folder under the table.
    result = qt.run_database("", databases[0], tmp_path / "alone",
                             qt.RunOptions(format="parquet", one_table=True))
    assert result.refused and "a folder of its own under OUTDIR" in result.error
    assert not (tmp_path / "alone").exists()
    # Refused before anything was touched.
    assert sorted(current(table)) == sorted(databases)


def test_dask_workers_write_one_table(tmp_path, three):
    distributed = pytest.importorskip("distributed")
    from quendrilax_tools.many.dask import export_many
    from quendrilax_tools.many.naming import Job, database_folder

    outdir = tmp_path / "out"
    options = qt.RunOptions(format="parquet", one_table=True)
    jobs = [Job("", db, str(outdir / database_folder("", db)), options) for db in three]
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as cluster:
        results = export_many(jobs, cluster.scheduler_address, show_progress=False)
    assert all(r.ok for r in results), [r.error for r in results]
    want = {db: live(db) for db in three}
    assert current(outdir) == want
    assert duckdb_current(outdir) == want
