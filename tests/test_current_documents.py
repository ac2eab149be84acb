"""current_documents() and current_attachments(): exactly each database's live documents
(and their attachments) after edits, deletions and purges, in every format, in a folder
and (Delta) on the S3 test server; database= and columns= narrow them; what a run has
not committed is never read; a bad OUTDIR, database or column is one clear error."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
pytest.importorskip("deltalake")

import quendrilax_tools as qt  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
OLD = "2026-01-01T00:00:00.00Z"
LATER = "2099-01-01T00:00:00.00Z"
LAST = "2099-06-01T00:00:00.00Z"


def note(note_id, subject, modified=OLD, attachment=None, **items):
    extra = [item(name, "text" if isinstance(value, str) else "number", value)
             for name, value in items.items()]
    if attachment is not None:
        extra.append({"name": "$FILE", "type": "attachment", "filename": attachment[0],
                      "content": attachment[1]})
    return doc(item("Subject", "text", subject), *extra, id=note_id, modified=modified)


# Each database's notes at each run: edited, deleted with a stub, purged, added.
VERSIONS = {
    "a.nsf": [
        [note(4, "a4", Amount=1), note(8, "a8", Amount=2, attachment=("x.txt", "one")),
         note(12, "a12"), note(16, "a16")],
        [note(4, "a4", Amount=1), note(8, "a8 v2", LATER, Amount="2,5"),
         dict(note(12, "a12"), deleted=True),
         note(20, "a20", LATER, attachment=("y.txt", "two"))],
        [note(4, "a4", Amount=1), note(8, "a8 v2", LATER, Amount="2,5"),
         note(20, "a20 v2", LAST, attachment=("y.txt", "three"), Late="late")],
    ],
    "b.nsf": [
        [note(4, "b4"), note(8, "b8", attachment=("z.txt", "b"))],
        [dict(note(4, "b4"), deleted=True), note(8, "b8", attachment=("z.txt", "b"))],
        [note(8, "b8", attachment=("z.txt", "b")), note(12, "b12", LAST)],
    ],
}


def export(outdir, fmt, databases, incremental=False):
    args = [COMMAND, "--format", fmt, "--quiet", *databases, str(outdir)]
    if incremental:
        args.append("--incremental")
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def live(db):
    """The database's documents as it is now: UNID -> Subject."""
    found = {}
    for d in qt.documents(db, attachments_to=None):
        found[d["__UNID"]] = d["Subject"].decode()
    return found


def exported(tmp_path, outdir, fmt):
    """OUTDIR after a full run and two incremental runs of both databases."""
    folder = tmp_path / "dbs"
    folder.mkdir()
    databases = [os.path.realpath(folder / name) for name in VERSIONS]
    for run in range(3):
        for name, versions in VERSIONS.items():
            build_db(folder, {"notes": versions[run]}, name)
        export(outdir, fmt, databases, incremental=run > 0)
    return databases


def by_database(table, *columns):
    rows = {}
    for row in table.select(["__Database", *columns]).to_pylist():
        rows.setdefault(row["__Database"], []).append(tuple(row[c] for c in columns))
    return {k: sorted(v, key=repr) for k, v in rows.items()}


@pytest.mark.parametrize("fmt", ["jsonl", "parquet", "delta"])
def test_the_live_documents_of_each_database(tmp_path, fmt):
    outdir = tmp_path / "out"
    databases = exported(tmp_path, outdir, fmt)
    table = qt.current_documents(outdir)
    assert table.column_names[0] == "__Database"
    want = {db: sorted(live(db).items(), key=repr) for db in databases}
    assert by_database(table, "__UNID", "Subject") == want
    # Every document's attachments are those of its current version.
    docs = table.select(["__Database", "__UNID", "$FILE"]).to_pylist()
    want_files = sorted((d["__Database"], d["__UNID"], path) for d in docs
                        for path in d["$FILE"] or [])
    attachments = qt.current_attachments(outdir)
    got_files = sorted(zip(*(attachments[c].to_pylist() for c in ("__Database", "__UNID",
                                                                    "path"))))
    assert got_files == want_files and len(want_files) == 2


def test_delta_on_the_object_store(tmp_path, s3_bucket):
    outdir = s3_bucket + "/notes"
    databases = exported(tmp_path, outdir, "delta")
    want = {db: sorted(live(db).items(), key=repr) for db in databases}
    assert by_database(qt.current_documents(outdir), "__UNID", "Subject") == want
    # Each database's folder holds its schema file beside its tables.
    import obstore

    from quendrilax_tools.formats.object_files import open_store
    from quendrilax_tools.locations import parse_location

    keys = [m["path"] for chunk in obstore.list(open_store(parse_location(outdir)))
            for m in chunk]
    assert len([k for k in keys if k.endswith("/schema.json")]) == len(databases)
    one = qt.current_documents(outdir, database=databases[1], columns=["Subject"])
    assert one.column_names == ["__Database", "Subject"]
    assert by_database(one, "Subject") == {databases[1]: sorted(
        (s,) for s in live(databases[1]).values())}


@pytest.mark.parametrize("fmt", ["jsonl", "parquet", "delta"])
def test_database_and_columns_narrow_the_table(tmp_path, fmt):
    outdir = tmp_path / "out"
    a, b = exported(tmp_path, outdir, fmt)
    folders = sorted(p.name for p in outdir.iterdir() if p.is_dir())
    for name in (b, next(f for f in folders if "b.nsf-" in f)):
        table = qt.current_documents(outdir, database=name, columns=["Subject", "Late"])
        assert table.column_names == ["__Database", "Subject", "Late"]
        assert set(table["__Database"].to_pylist()) == {b}
        assert sorted(table["Subject"].to_pylist()) == sorted(live(b).values())
    both = qt.current_documents(outdir, database=[a, b], columns=["Late"])
    assert sorted(both["Late"].to_pylist(), key=repr) == sorted([None] * 4 + ["late"], key=repr)
    assert qt.current_attachments(outdir, database=a, columns=["path"]).column_names == [
        "__Database", "path"]


def make_file(tmp_path):
    (tmp_path / "file").write_text("x")
    return tmp_path / "file"


def make_empty(tmp_path):
    (tmp_path / "empty").mkdir()
    return tmp_path / "empty"


def make_escaping_manifest(tmp_path):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "manifest.json").write_text(json.dumps({"manifest": 1, "databases": [
        {"database": "x", "folder": "../elsewhere", "format": "jsonl"}]}))
    return tmp_path / "m"


@pytest.mark.parametrize("outdir, kwargs, says", [
    (lambda tmp: tmp / "missing", {}, "is not a folder"),
    (make_file, {}, "is not a folder"),
    (make_empty, {}, "holds no export"),
    (make_escaping_manifest, {}, "outside its own"),
    (None, {"database": "nowhere.nsf"}, "holds no database 'nowhere.nsf'"),
    (None, {"columns": ["Nothing"]}, "no column 'Nothing'"),
    (lambda tmp: "gs://no-such-bucket/x", {}, "cannot read gs://no-such-bucket/x"),
], ids=["missing", "a file", "empty", "escaping manifest", "unknown database",
        "unknown column", "unreachable store"])
def test_bad_outdir_database_or_column_is_one_clear_error(tmp_path, monkeypatch, outdir,
                                                          kwargs, says):
    if outdir is None:
        db = build_db(tmp_path, {"notes": [note(4, "a")]})
        outdir = tmp_path / "out"
        export(outdir, "jsonl", [db])
    else:
        outdir = outdir(tmp_path)
    # No credentials for the store: the first request fails.
    monkeypatch.setenv("GOOGLE_SERVICE_ACCOUNT_KEY", "{}")
    for read in (qt.current_documents, qt.current_attachments):
        with pytest.raises(qt.ExportReadError) as caught:
            read(outdir, **kwargs)
        assert says in str(caught.value) and "\n" not in str(caught.value)


def test_arguments_of_the_wrong_type(tmp_path):
    with pytest.raises(TypeError):
        qt.current_documents(tmp_path, columns="Subject")
    with pytest.raises(TypeError):
        qt.current_documents(tmp_path, database=[4])


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_what_no_commit_made_visible_is_not_read(tmp_path, fmt):
    """A run killed while it appended leaves lines after the committed size; one killed
    before its state was stored leaves parts the marker does not list."""
    db = build_db(tmp_path, {"notes": [note(4, "a"), note(8, "b")]})
    outdir = tmp_path / "out"
    export(outdir, fmt, [db])
    want = qt.current_documents(outdir)
    if fmt == "jsonl":
        with open(outdir / "documents.jsonl", "ab") as f:
            f.write(b'{"__NoteId": 12, "__UNID": "' + b"c" * 32 + b'", "Subject": "half"}\n')
    else:
        parts = outdir / "documents"
        shutil.copy(parts / "part-000001.parquet", parts / "part-000009.parquet")
    assert qt.current_documents(outdir).equals(want)


def test_a_folder_of_one_database(tmp_path):
    db = os.path.realpath(build_db(tmp_path, {"notes": [note(4, "a"), note(8, "b")]}))
    outdir = tmp_path / "out"
    export(outdir, "parquet", [db])
    table = qt.current_documents(outdir, columns=["__NoteId", "Subject"])
    assert qt.current_documents(outdir.as_uri(), columns=["__NoteId", "Subject"]).equals(table)
    assert table.to_pylist() == [{"__Database": db, "__NoteId": 4, "Subject": "a"},
                                 {"__Database": db, "__NoteId": 8, "Subject": "b"}]


def test_the_manifest_names_the_databases_and_their_folders(tmp_path):
    outdir = tmp_path / "out"
    a, b = exported(tmp_path, outdir, "parquet")
    folders = {db: next(p.name for p in outdir.iterdir() if os.path.basename(db) + "-" in p.name)
               for db in (a, b)}
    (outdir / "manifest.json").write_text(json.dumps({"manifest": 1, "databases": [
        {"database": f"server!!{os.path.basename(db)}", "folder": folder, "format": "parquet"}
        for db, folder in folders.items()]}))
    table = qt.current_documents(outdir, columns=["Subject"])
    assert by_database(table, "Subject") == {
        f"server!!{os.path.basename(db)}": sorted((s,) for s in live(db).values())
        for db in (a, b)}
    one = qt.current_documents(outdir, database="server!!b.nsf")
    # The manifest's name picks the folder; rows that carry their database keep it.
    assert set(one["__Database"].to_pylist()) == {b}


@pytest.mark.parametrize("fmt, remove", [
    ("jsonl", ["schema.json"]), ("parquet", ["schema.json"]),
    ("jsonl", ["schema.json", "state.sqlite"]), ("parquet", ["schema.json", "state.sqlite"]),
], ids=["jsonl without schema file", "parquet without schema file", "jsonl alone",
        "parquet alone"])
def test_outputs_of_earlier_versions_still_read(tmp_path, fmt, remove):
    """Without its schema file the columns come from the state's field names; without
    either, from the data itself."""
    outdir = tmp_path / "out"
    a, b = exported(tmp_path, outdir, fmt)
    # Earlier versions wrote no manifest either.
    (outdir / "manifest.json").unlink()
    for folder in outdir.iterdir():
        for name in remove if folder.is_dir() else ():
            (folder / name).unlink()
    want = {db: sorted(live(db).values()) for db in (a, b)}
    table = qt.current_documents(outdir, columns=["Subject", "Late"])
    got = by_database(table, "Subject")
    if "state.sqlite" in remove:
        # Nothing records which database a folder holds: its folder names it.
        want = {next(p.name for p in outdir.iterdir() if os.path.basename(db) + "-" in p.name):
                v for db, v in want.items()}
    assert got == {k: [(s,) for s in v] for k, v in want.items()}


def test_a_database_named_as_it_was_typed(tmp_path, monkeypatch):
    """The manifest names a database by its identity (a local path resolved): the name
    typed for the run finds it too."""
    outdir = tmp_path / "out"
    a, b = exported(tmp_path, outdir, "jsonl")
    (outdir / "manifest.json").write_text(json.dumps({"manifest": 1, "databases": [
        {"database": db, "folder": p.name, "format": "jsonl"} for db in (a, b)
        for p in outdir.iterdir() if os.path.basename(db) + "-" in p.name]}))
    monkeypatch.chdir(tmp_path)
    table = qt.current_documents(outdir, database="dbs/./a.nsf")
    assert set(table["__Database"].to_pylist()) == {a}


def test_a_line_longer_than_a_read_block(tmp_path, monkeypatch):
    from quendrilax_tools.faces import output_tables

    db = build_db(tmp_path, {"notes": [note(4, "a" * 500), note(8, "b")]})
    outdir = tmp_path / "out"
    export(outdir, "jsonl", [db])
    want = qt.current_documents(outdir)
    monkeypatch.setattr(output_tables, "JSON_BLOCK_BYTES", 64)
    assert qt.current_documents(outdir).equals(want)
