"""OUTDIR/manifest.json: one entry per database whose output lies under OUTDIR, written
after each database's commit; kept whole under concurrent writers (a lock file in a
folder, a conditional write on an object store); never overwritten when it cannot be
read, the committed data then kept and the failure said in one line."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools import manifest
from quendrilax_tools.identity import identify
from quendrilax_tools.many.naming import Job, database_folder
from quendrilax_tools.many.pool import export_many
from quendrilax_tools.run.database_run import RunOptions, run_database

EXPORT = Path(sys.executable).parent / "quendrilax-export"


def unid(note_id):
    return f"{'ef' * 12}{note_id:08x}"


def notes(*bodies, modified="2026-01-01T00:00:00.00Z"):
    return {"notes": [doc(item("Body", "text", body), id=4 * (i + 1), unid=unid(4 * (i + 1)),
                          modified=modified) for i, body in enumerate(bodies)]}


def read(root):
    return json.loads((Path(root) / manifest.MANIFEST_FILE).read_text())


def run(db, out, **options):
    return run_database("", str(db), out, RunOptions(**options))


def test_a_single_database_output_lists_itself(tmp_path):
    db = build_db(tmp_path, notes("a", "b", "c"))
    out = tmp_path / "out"
    assert run(db, out).ok
    first = read(out)
    identity = identify("", str(db))
    [entry] = first["databases"]
    assert first["manifest"] == manifest.MANIFEST_VERSION
    assert {k: entry[k] for k in ("database", "server", "path", "folder", "format",
                                  "schema_version")} == {
        "database": identity.text, "server": "", "path": identity.path, "folder": ".",
        "format": "jsonl", "schema_version": manifest.OUTPUT_SCHEMA_VERSION}
    last = entry["last_run"]
    assert (last["documents"], last["new"], last["changed"], last["deleted"],
            last["complete"]) == (3, None, None, None, True)
    assert last["started"] <= last["finished"] and entry["last_complete_run"] == last
    # Every row names the database as the manifest does.
    rows = [json.loads(line) for line in (out / "documents.jsonl").read_text().splitlines()]
    assert {r["__Database"] for r in rows} == {entry["database"]}

    build_db(tmp_path, notes("a", "b2", modified="2026-02-01T00:00:00.00Z"))
    assert run(db, out, incremental=True).ok
    [entry] = read(out)["databases"]
    last = entry["last_run"]
    assert (last["documents"], last["new"], last["changed"], last["deleted"],
            last["complete"]) == (2, 0, 2, 1, True)
    assert entry["last_complete_run"] == last


def stop_at_the_first_document():
    """A progress callback that stops the run as Ctrl-C would, once."""
    stopped = []

    def progress(done, total):
        if not stopped:
            stopped.append(done)
            raise KeyboardInterrupt

    return progress


# (the run after a complete one, whether it wrote the output anew, the options and what
# it reports); a run that stops early commits what it wrote.
EARLY = {
    "incremental run at --limit": (False, dict(incremental=True, limit=1), None),
    "incremental run interrupted": (False, dict(incremental=True),
                                    stop_at_the_first_document()),
    "full run at --limit with --replace": (True, dict(limit=1, replace=True), None),
}


@pytest.mark.parametrize("anew, options, progress", EARLY.values(), ids=EARLY.keys())
def test_a_run_that_stops_early_is_not_a_complete_run(tmp_path, anew, options, progress):
    """It is the last run, not complete; the last complete run stays when the run added
    to its export, and is gone when the run replaced that export with part of one."""
    db = build_db(tmp_path, notes("a", "b", "c"))
    out = tmp_path / "out"
    assert run(db, out).ok
    complete = read(out)["databases"][0]["last_complete_run"]
    build_db(tmp_path, notes("a2", "b2", "c2", modified="2026-02-01T00:00:00.00Z"))
    result = run_database("", str(db), out, RunOptions(**options), progress)
    assert result.unfinished and result.manifest_error is None, result.error
    [entry] = read(out)["databases"]
    assert entry["last_run"]["complete"] is False and entry["last_run"]["documents"] == 1
    assert entry["last_complete_run"] == (None if anew else complete)


def test_a_run_that_commits_nothing_leaves_the_manifest_as_it_was(tmp_path):
    db = build_db(tmp_path, notes("a"))
    out = tmp_path / "out"
    assert run(db, out).ok
    before = (out / manifest.MANIFEST_FILE).read_bytes()
    assert not run(tmp_path / "missing.nsf", out).ok          # another database: fails
    assert run(db, out, limit=1).refused                        # over a complete export
    assert (out / manifest.MANIFEST_FILE).read_bytes() == before


def test_many_databases_share_one_manifest(tmp_path):
    dbs = [build_db(tmp_path, notes(*"ab"[:count]), f"db{count}.nsf") for count in (1, 2)]
    broken = tmp_path / "broken.nsf"
    broken.write_bytes(b"not a database" * 50)
    out = tmp_path / "out"
    jobs = [Job("", str(db), str(out / database_folder("", str(db))),
                RunOptions(format="parquet")) for db in (*dbs, broken)]
    results = export_many(jobs, 2, show_progress=False)
    assert [r.ok for r in results] == [True, True, False]
    entries = read(out)["databases"]
    # In folder order; the database whose run failed left no folder and no entry.
    assert [e["folder"] for e in entries] == sorted(Path(j.outdir).name for j in jobs[:2])
    by_path = {e["path"]: e for e in entries}
    for db, count in zip(dbs, (1, 2)):
        entry = by_path[identify("", str(db)).path]
        assert entry["format"] == "parquet" and entry["last_run"]["documents"] == count
        assert (out / entry["folder"] / "documents").is_dir()
        assert not (out / entry["folder"] / manifest.MANIFEST_FILE).exists()


def test_a_dask_run_writes_the_manifest_of_its_outdir(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    from quendrilax_tools.many.dask import export_many as dask_export_many

    dbs = [build_db(tmp_path, notes("a"), f"db{i}.nsf") for i in range(2)]
    # A relative OUTDIR: the workers' working folder is not this one.
    monkeypatch.chdir(tmp_path)
    jobs = [Job("", str(db), os.path.join("out", database_folder("", str(db))), RunOptions())
            for db in dbs]
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as cluster:
        results = dask_export_many(jobs, cluster.scheduler_address, show_progress=False)
    assert all(r.ok for r in results)
    assert sorted(e["folder"] for e in read(tmp_path / "out")["databases"]) == \
        sorted(Path(j.outdir).name for j in jobs)


def test_a_manifest_that_cannot_be_read_is_left_and_the_command_says_so(tmp_path):
    db = build_db(tmp_path, notes("a", "b"))
    out = tmp_path / "out"
    out.mkdir()
    (out / manifest.MANIFEST_FILE).write_text("{not json")
    done = subprocess.run([str(EXPORT), str(db), str(out), "--quiet"], capture_output=True,
                          text=True)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "the export is committed" in line and manifest.MANIFEST_FILE in line
    assert (out / manifest.MANIFEST_FILE).read_text() == "{not json"
    assert len((out / "documents.jsonl").read_text().splitlines()) == 2
    # Its next run, once the file is moved aside, lists the database again.
    (out / manifest.MANIFEST_FILE).rename(out / "old-manifest.json")
    assert run(db, out, incremental=True).ok
    assert [e["folder"] for e in read(out)["databases"]] == ["."]


@pytest.mark.parametrize("content, expected", [
    (b'{"manifest": 1, "databases": [], "note": "kept"}', None),
    (b"[]", "not a manifest"),
    (b'{"manifest": 99, "databases": []}', "later version"),
    (b'{"manifest": 1, "databases": [{"database": "x", "format": "jsonl"}]}',
     "folder outside its own"),
    (b'{"manifest": 1, "databases": [{"database": "x", "folder": "../x", "format": "jsonl"}]}',
     "folder outside its own"),
])
def test_what_a_manifest_must_hold_to_be_updated(tmp_path, content, expected):
    (tmp_path / manifest.MANIFEST_FILE).write_bytes(content)
    change = lambda m: manifest.with_entry(m, {"folder": "f"})  # noqa: E731
    if expected is None:
        assert manifest.update_folder(tmp_path, change)["note"] == "kept"
        assert read(tmp_path)["databases"] == [{"folder": "f"}]
    else:
        with pytest.raises(manifest.ManifestError, match=expected):
            manifest.update_folder(tmp_path, change)
        assert (tmp_path / manifest.MANIFEST_FILE).read_bytes() == content


# Two processes, each putting entries of its own into one manifest, one update at a time.
WRITER = textwrap.dedent("""
    import sys
    from quendrilax_tools import manifest
    from quendrilax_tools.formats.object_files import open_store
    from quendrilax_tools.locations import parse_location

    root, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    location = parse_location(root)
    for i in range(count):
        change = lambda m: manifest.with_entry(
            m, {"folder": f"{name}-{i:03d}", "database": name, "format": "jsonl"})
        if location.path is not None:
            manifest.update_folder(location.path, change)
        else:
            manifest.update_store(open_store(location), change, root)
""")


def update_at_once(root, count, environment=None):
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, root, name, str(count)],
                                env={**os.environ, **(environment or {})},
                                stderr=subprocess.PIPE, text=True)
               for name in ("a", "b")]
    for writer in writers:
        _, err = writer.communicate(timeout=300)
        assert writer.returncode == 0, err
    return sorted(f"{name}-{i:03d}" for name in ("a", "b") for i in range(count))


def test_writers_at_once_lose_no_entry_in_a_folder(tmp_path):
    expected = update_at_once(str(tmp_path), 60)
    assert [e["folder"] for e in read(tmp_path)["databases"]] == expected
    assert sorted(os.listdir(tmp_path)) == [manifest.LOCK_FILE, manifest.MANIFEST_FILE]


def test_writers_at_once_lose_no_entry_on_an_object_store(s3_bucket):
    pytest.importorskip("obstore")
    import obstore

    from quendrilax_tools.formats.object_files import open_store
    from quendrilax_tools.locations import parse_location

    root = f"{s3_bucket}/exports"
    expected = update_at_once(root, 15)
    store = open_store(parse_location(root))
    written = json.loads(bytes(obstore.get(store, manifest.MANIFEST_FILE).bytes()))
    assert [e["folder"] for e in written["databases"]] == expected


def test_a_delta_run_to_an_object_store_writes_its_manifest_there(tmp_path, s3_bucket):
    pytest.importorskip("deltalake")
    import obstore

    from quendrilax_tools.formats.object_files import open_store
    from quendrilax_tools.locations import parse_location

    db = build_db(tmp_path, notes("a", "b"))
    out = f"{s3_bucket}/one"
    result = run(db, out, format="delta")
    assert result.ok and result.manifest_error is None, result.error
    store = open_store(parse_location(out))
    [entry] = json.loads(bytes(obstore.get(store, manifest.MANIFEST_FILE).bytes()))["databases"]
    assert (entry["folder"], entry["format"], entry["last_run"]["documents"]) == (".", "delta", 2)


def test_many_databases_on_an_object_store_share_one_manifest(tmp_path, s3_bucket):
    pytest.importorskip("deltalake")
    import obstore

    from quendrilax_tools.formats.object_files import open_store
    from quendrilax_tools.locations import parse_location

    dbs = [build_db(tmp_path, notes("a"), f"db{i}.nsf") for i in range(2)]
    out = f"{s3_bucket}/exports"
    jobs = [Job("", str(db), f"{out}/{database_folder('', str(db))}", RunOptions(format="delta"))
            for db in dbs]
    results = export_many(jobs, 2, show_progress=False)
    assert all(r.ok and r.manifest_error is None for r in results), [r.error for r in results]
    store = open_store(parse_location(out))
    written = json.loads(bytes(obstore.get(store, manifest.MANIFEST_FILE).bytes()))
    assert [e["folder"] for e in written["databases"]] == \
        sorted(j.outdir.rsplit("/", 1)[1] for j in jobs)


@pytest.mark.parametrize("failure", [manifest.ManifestError("the disk is full"),
                                     KeyboardInterrupt()], ids=["error", "Ctrl-C"])
def test_a_manifest_not_updated_leaves_the_committed_export(tmp_path, monkeypatch, failure):
    """The run is ok and says why the manifest is not; a many-database run keeps the
    folder it made, and the next run writes the entry."""
    from quendrilax_tools.many.jobs import run_job

    def fail(root, change, *args):
        raise failure

    db = build_db(tmp_path, notes("a", "b"))
    folder = tmp_path / "out" / "db"
    monkeypatch.setattr(manifest, "update_folder", fail)
    result = run_job(Job("", str(db), str(folder), RunOptions()))
    assert result.ok and not result.interrupted
    assert "the export is committed" in result.manifest_error
    assert len((folder / "documents.jsonl").read_text().splitlines()) == 2
    monkeypatch.undo()
    again = run_job(Job("", str(db), str(folder), RunOptions(incremental=True)))
    assert again.ok and again.manifest_error is None
    assert [e["folder"] for e in read(tmp_path / "out")["databases"]] == ["db"]
    assert not (folder / manifest.MANIFEST_FILE).exists()
