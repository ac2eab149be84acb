"""--format delta: a full run and --incremental runs read back as exactly the current
documents, one table version a run, in a folder and on the S3 test server; runs that
fail or lose a race leave the table as it was; addresses only for Delta. What a run
into a folder guarantees, test_format_contract.py checks over Delta as over every format."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
deltalake = pytest.importorskip("deltalake")
pl = pytest.importorskip("polars")

from quendrilax_tools.formats.delta import DeltaFormat, DeltaOutputError  # noqa: E402
from quendrilax_tools.formats.object_files import ObjectFiles  # noqa: E402
from quendrilax_tools.formats.state import State  # noqa: E402
from quendrilax_tools.locations import parse_location  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402
from quendrilax_tools.time_text import now as now_text  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
OLD = "2026-01-01T00:00:00.00Z"


def run(*args, env=None):
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True,
                          env=env or dict(os.environ))


@pytest.fixture(params=["folder", "s3"])
def outdir(request, tmp_path):
    """OUTDIR: a folder, or a prefix in a bucket of the S3 test server."""
    if request.param == "folder":
        return str(tmp_path / "out")
    return request.getfixturevalue("s3_bucket") + "/mirror"


@pytest.fixture
def address(s3_bucket):
    """OUTDIR on the S3 test server only, for a case that test_format_contract.py runs
    in a folder."""
    return s3_bucket + "/mirror"


def options_of(outdir):
    location = parse_location(outdir)
    return location, location.storage_options()


def table(outdir, name="documents"):
    location, options = options_of(outdir)
    return deltalake.DeltaTable(location.child(name), storage_options=options or None)


def _order(row):
    # Nulls after values; lists (file paths) do not decide the order.
    return [(v is None, 0 if v is None or isinstance(v, list) else v) for v in row]


def rows_by_deltalake(outdir, *columns, name="documents"):
    data = table(outdir, name).to_pyarrow_dataset().to_table(columns=list(columns))
    return sorted((tuple(r[c] for c in columns) for r in data.to_pylist()), key=_order)


def rows_by_polars(outdir, *columns):
    location, options = options_of(outdir)
    frame = pl.read_delta(location.child("documents"), storage_options=options or None)
    return sorted(frame.select(list(columns)).iter_rows(), key=_order)


def current(outdir, *columns):
    """The table's rows as two engines read them; they must agree."""
    by_deltalake = rows_by_deltalake(outdir, *columns)
    assert rows_by_polars(outdir, *columns) == by_deltalake
    return by_deltalake


def note(note_id, subject, modified=OLD, attachment=None, **items):
    extra = [item(name, "number", value) for name, value in items.items()]
    if attachment is not None:
        extra.append({"name": "$FILE", "type": "attachment", "filename": attachment[0],
                      "content": attachment[1]})
    return doc(item("Subject", "text", subject), *extra, id=note_id, modified=modified)


def test_full_then_incremental_is_the_current_documents(tmp_path, outdir):
    db = build_db(tmp_path, {"notes": [note(4, "one", attachment=("a.txt", "first file")),
                                       note(8, "two"), note(12, "three")]})
    result = run("--format", "delta", db, outdir)
    assert result.returncode == 0, result.stderr
    assert table(outdir).version() == 0
    assert current(outdir, "__NoteId", "Subject") == [(4, "one"), (8, "two"), (12, "three")]
    [(paths,)] = [r for r in rows_by_deltalake(outdir, "$FILE") if r[0] is not None]
    location, _ = options_of(outdir)
    stored = ObjectFiles(location).list()
    assert set(paths) == set(stored)   # the documents name files/... by path
    assert not Path(outdir).joinpath("state.sqlite").exists()

    # Changed after the first run: 4 modified (a new field, another file), 16 new.
    later = now_text()
    build_db(tmp_path, {"notes": [note(4, "one v2", later, attachment=("b.txt", "second"),
                                       Amount=2.5),
                                  note(8, "two"), note(12, "three"),
                                  note(16, "four", later)]})
    result = run("--format", "delta", "--incremental", db, outdir)
    assert result.returncode == 0, result.stderr
    assert table(outdir).version() == 1
    assert current(outdir, "__NoteId", "Subject", "Amount") == [
        (4, "one v2", 2.5), (8, "two", None), (12, "three", None), (16, "four", None)]

    # Nothing changed: still one version, which moves the next run's start on.
    result = run("--format", "delta", "--incremental", db, outdir)
    assert result.returncode == 0, result.stderr
    assert table(outdir).version() == 2
    assert len(current(outdir, "__UNID")) == 4

    # A full run replaces the rows; the files of the versions within the kept history
    # stay, and with no history kept the files nothing names any more go.
    files_before = ObjectFiles(location).list().keys()
    build_db(tmp_path, {"notes": [note(8, "two")]})
    assert run("--format", "delta", db, outdir).returncode == 0
    assert current(outdir, "__NoteId", "Subject") == [(8, "two")]
    assert ObjectFiles(location).list().keys() == files_before
    assert run("--format", "delta", "--keep-history", "0", db, outdir).returncode == 0
    assert ObjectFiles(location).list() == {}


def format_run(outdir, documents, attachments=(), append=False, deleted=()):
    """One run straight through the format and its state store, as the export run
    drives them (deletion records as change detection hands them over)."""
    fmt = DeltaFormat()
    states = fmt.state_store(outdir)
    state = states.load()
    fmt.open(outdir, state.marker, append)
    for document in documents:
        fmt.write(document)
    for record in attachments:
        fmt.write_attachment(record)
    for note_id, unid in deleted:
        fmt.write({"__NoteId": note_id, "__UNID": unid, "__Deleted": True})
    marker = fmt.commit()
    states.save(State(last_start=now_text(), marker=marker, runs=state.runs + 1,
                      export={"format": "delta", "database": "x.nsf"}))
    fmt.finish()
    return fmt


def document(note_id, subject, modified=OLD):
    return {"__NoteId": note_id, "__UNID": f"{note_id:032X}", "__ModifyDate": modified,
            "Subject": subject.encode()}


def attachment(note_id, index, name, item_key="$FILE"):
    return {"__UNID": f"{note_id:032X}", "__NoteId": note_id, "__ModifyDate": OLD,
            "item": item_key, "index": index, "name": name, "path": f"files/{note_id}-{index}",
            "size": 3, "sha256": "0" * 64}


def test_merge_removes_deleted_documents_and_their_attachments(outdir):
    format_run(outdir, [document(1, "a"), document(2, "b"), document(3, "c")],
               [attachment(1, 0, b"a.txt"), attachment(1, 1, b"caf\xe9.txt"),
                attachment(2, 0, b"b.txt"), attachment(3, 0, b"c.txt")])
    assert rows_by_deltalake(outdir, "__UNID", "index", "name", "name_bytes",
                             name="attachments")[:2] == [
        (f"{1:032X}", 0, "a.txt", None), (f"{1:032X}", 1, "caf\\xe9.txt", b"caf\xe9.txt")]
    # 1 changed (one attachment left), 2 deleted, 4 new; 3 untouched.
    format_run(outdir, [document(1, "a2"), document(4, "d")],
               [attachment(1, 0, b"new.txt"), attachment(4, 0, b"d.txt")],
               append=True, deleted=[(2, f"{2:032X}")])
    assert current(outdir, "__NoteId", "Subject") == [(1, "a2"), (3, "c"), (4, "d")]
    assert rows_by_deltalake(outdir, "__NoteId", "index", "name", name="attachments") == [
        (1, 0, "new.txt"), (3, 0, "c.txt"), (4, 0, "d.txt")]
    assert table(outdir).version() == 1 and table(outdir, "attachments").version() == 1


def test_state_is_read_from_the_table(outdir):
    fmt = DeltaFormat()
    assert fmt.state_store(outdir).load() == State()
    format_run(outdir, [document(1, "a"), document(2, "b", "2026-02-03T04:05:06.07Z")])
    states = DeltaFormat().state_store(outdir)
    state = states.load()
    assert state.export == {"format": "delta", "database": "x.nsf"} and state.runs == 1
    assert state.marker["format"] == "delta" and "kinds" in state.marker
    assert sorted(states.held_rows()) == [(1, f"{1:032X}", OLD),
                                          (2, f"{2:032X}", "2026-02-03T04:05:06.07Z")]
    # Change detection reads them as the SQL table `held`, on local disk.
    assert sorted(states.scratch().execute("SELECT * FROM held")) == sorted(states.held_rows())
    states.close()
    # The field names come back: a later run keeps the columns' kinds.
    format_run(outdir, [{**document(3, "c"), "subject": b"other spelling"}], append=True)
    assert "subject" not in table(outdir).schema().to_arrow().names


def test_second_writer_fails_cleanly_and_leaves_the_first_ones_table(outdir):
    format_run(outdir, [document(1, "base")])
    first, second = DeltaFormat(), DeltaFormat()
    runs = []
    for fmt, subject in ((first, "first"), (second, "second")):
        states = fmt.state_store(outdir)
        state = states.load()
        fmt.open(outdir, state.marker, True)
        fmt.write(document(1, subject))
        runs.append((fmt, states, state, fmt.commit()))
    _, states, state, marker = runs[0]
    states.save(State(last_start=now_text(), marker=marker, runs=state.runs + 1))
    fmt, states, state, marker = runs[1]
    with pytest.raises(DeltaOutputError) as raised:
        states.save(State(last_start=now_text(), marker=marker, runs=state.runs + 1))
    fmt.abort()
    assert "another run committed" in str(raised.value) and "\n" not in str(raised.value)
    assert current(outdir, "Subject") == [("first",)]
    assert table(outdir).version() == 1
    assert table(outdir, "attachments").version() == 1   # the loser did not commit there either


def test_failed_run_leaves_the_previous_version(tmp_path, outdir):
    def notes(prefix, modified):
        return [note(4 * (i + 1), f"{prefix}{i}", modified,
                     attachment=(f"a{i}.bin", f"{prefix} file {i}")) for i in range(6)]

    db = build_db(tmp_path, {"notes": notes("s", OLD)})
    assert run("--format", "delta", db, outdir).returncode == 0
    before = current(outdir, "__NoteId", "Subject", "$FILE")
    # Every document changed since (modified later, another file): both kinds of run
    # write them all, and the third attachment cannot be read.
    build_db(tmp_path, {"notes": notes("t", "2099-01-01T00:00:00.00Z")})
    env = dict(os.environ, NOTES_FAULTS="NSFNoteExtractFile@3=0x0103")
    for extra in ((), ("--incremental",)):
        result = run("--format", "delta", *extra, db, outdir, env=env)
        assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr
        assert table(outdir).version() == 0
        assert current(outdir, "__NoteId", "Subject", "$FILE") == before
    assert run("--format", "delta", "--incremental", db, outdir).returncode == 0
    assert [s for _, s in bodies(outdir)] == [f"t{i}" for i in range(6)]


@pytest.mark.parametrize("fmt, address, words", [
    ("jsonl", "s3://bucket-x/p", ["s3://bucket-x/p", "--format delta"]),
    ("parquet", "gs://bucket-x/p", ["--format delta"]),
    ("delta", "s3://Bad_Bucket/p", ["'Bad_Bucket' is not a valid bucket name"]),
    ("delta", "s3://bucket-x/a/../b", ["'..' part"]),
    ("delta", "ftp://host/p", ["unsupported address ftp://"]),
])
def test_addresses_only_for_delta_and_only_well_formed(tmp_path, monkeypatch, fmt, address,
                                                       words):
    db = build_db(tmp_path, {"notes": [note(4, "x")]})
    monkeypatch.chdir(tmp_path)
    result = run("--format", fmt, db, address)
    assert result.returncode == 2
    [line] = result.stderr.splitlines()
    for word in words:
        assert word in line
    refused = run_database("", db, address, RunOptions(format=fmt))
    assert refused.refused and all(word in refused.error for word in words)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["test.nsf", "test.nsf.json"]


def export(db, out, **options):
    return run_database("", str(db), out, RunOptions(format="delta", **options))


def bodies(outdir):
    return current(outdir, "__NoteId", "Subject")


def numbered(count, prefix="x", modified=OLD):
    return [note(4 * (i + 1), f"{prefix}{i}", modified) for i in range(count)]


def interrupted_in_child(tmp_path, db, out, at, **options):
    """run_database in a child whose format gets Ctrl-C at document `at`."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(f"""
        import json, os, signal
        from dataclasses import asdict
        from quendrilax_tools.formats import delta as delta_format
        from quendrilax_tools.run.database_run import RunOptions, run_database
        write, count = delta_format.DeltaFormat.write, [0]
        def interrupting(fmt, document):
            count[0] += 1
            if count[0] == {at}:
                os.kill(os.getpid(), signal.SIGINT)
            write(fmt, document)
        delta_format.DeltaFormat.write = interrupting
        # Every document through write(), where the Ctrl-C comes from.
        delta_format.DeltaFormat.fast_writer = lambda fmt: None
        result = run_database("", {str(db)!r}, {str(out)!r},
                              RunOptions(format="delta", **{options!r}))
        print(json.dumps(asdict(result)))
    """))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def test_ctrl_c_keeps_the_complete_table_or_what_an_incremental_run_wrote(tmp_path, outdir):
    db = build_db(tmp_path, {"notes": numbered(5)})
    assert export(db, outdir).ok
    build_db(tmp_path, {"notes": numbered(5, "y", "2099-01-01T00:00:00.00Z")})
    result = interrupted_in_child(tmp_path, db, outdir, 3)
    assert result["interrupted"] and not result["ok"]
    assert table(outdir).version() == 0 and bodies(outdir)[0] == (4, "x0")
    result = interrupted_in_child(tmp_path, db, outdir, 3, incremental=True)
    assert result["interrupted"] and result["unfinished"]
    assert table(outdir).version() == 1
    assert [b for _, b in bodies(outdir)][:2] == ["y0", "y1"]
    assert export(db, outdir, incremental=True).ok
    assert bodies(outdir) == [(4 * (i + 1), f"y{i}") for i in range(5)]


def test_limit_then_incremental_completes_the_table(tmp_path, address):
    db = build_db(tmp_path, {"notes": numbered(7)})
    result = export(db, address, limit=3)
    assert result.ok and result.unfinished
    assert export(db, address, incremental=True, limit=2).ok
    assert export(db, address, incremental=True).ok
    assert bodies(address) == [(4 * (i + 1), f"x{i}") for i in range(7)]
    refused = export(db, address, limit=2)
    assert refused.refused and "--replace" in refused.error


def test_incremental_of_another_database_or_selection_is_refused(tmp_path, address):
    db = build_db(tmp_path, {"notes": numbered(2)})
    other = build_db(tmp_path, {"notes": numbered(1)}, name="other.nsf")
    assert export(db, address).ok
    for target, options in [(other, {}), (db, {"formula": "SELECT @All"}),
                            (db, {"items": ("Subject",)})]:
        result = export(target, address, incremental=True, **options)
        assert result.refused and "run without --incremental" in result.error, options
        assert "\n" not in result.error
    assert table(address).version() == 0


def test_a_folder_of_another_format_becomes_a_delta_folder(tmp_path):
    db = build_db(tmp_path, {"notes": numbered(3)})
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions(format="jsonl")).ok
    assert export(db, out).ok
    # The lock file stays: a run of the other format may hold it at this moment. The
    # manifest lists the folder's one database, in the format it now holds.
    assert sorted(p.name for p in out.iterdir()) == [".quendrilax-lock",
                                                     ".quendrilax-manifest-lock", "attachments",
                                                     "documents", "files", "manifest.json",
                                                     "schema.json"]
    [entry] = json.loads((out / "manifest.json").read_text())["databases"]
    assert entry["format"] == "delta"
    # And back: an incremental JSON Lines run would replace the Delta tables, not add to
    # them, so it is refused; a full run replaces them.
    refused = run_database("", str(db), out, RunOptions(format="jsonl", incremental=True))
    assert refused.refused and "holds a delta export" in refused.error
    assert (out / "documents" / "_delta_log").is_dir()
    assert run_database("", str(db), out, RunOptions(format="jsonl")).ok
    assert not (out / "documents").exists()
    assert len((out / "documents.jsonl").read_text().splitlines()) == 3


def test_parquet_and_delta_in_one_folder_leave_nothing_of_each_other(tmp_path):
    # Both keep their files in documents/ and attachments/: a full run in one removes
    # the other's files there once it commits, so that neither a Parquet reader of
    # documents/*.parquet nor a Delta reader sees the other's rows.
    duckdb = pytest.importorskip("duckdb")
    db = build_db(tmp_path, {"notes": numbered(3)})
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions(format="parquet")).ok
    refused = export(db, out, incremental=True)
    assert refused.refused and "holds a parquet export" in refused.error
    assert export(db, out).ok
    assert not [p for p in (out / "documents").iterdir() if p.name.startswith("part-0000")
                and "-c000" not in p.name]
    assert bodies(str(out)) == [(4, "x0"), (8, "x1"), (12, "x2")]
    assert run_database("", str(db), out, RunOptions(format="parquet")).ok
    assert not (out / "documents" / "_delta_log").exists()
    rows = duckdb.sql(f"SELECT __NoteId, Subject FROM read_parquet('{out}/documents/*.parquet',"
                      " union_by_name=true) ORDER BY 1").fetchall()
    assert rows == [(4, "x0"), (8, "x1"), (12, "x2")]


def test_a_run_that_loses_the_race_exits_1_in_one_line(tmp_path, outdir):
    db = build_db(tmp_path, {"notes": numbered(3)})
    assert export(db, outdir).ok
    other = build_db(tmp_path, {"notes": numbered(2, "other")}, name="other.nsf")
    # The run's commit waits until a second command, started just then, has committed
    # a full export of the same database to the same tables.
    racer = [COMMAND, "--format", "delta", str(db), outdir]
    script = tmp_path / "slow.py"
    script.write_text(textwrap.dedent(f"""
        import shutil, subprocess, sys
        from quendrilax_tools.formats import delta as delta_format
        from quendrilax_tools.faces.cli import main
        commit = delta_format.DeltaFormat.commit_tables
        def late(fmt, contract):
            shutil.copyfile({str(other)!r}, {str(db)!r})
            subprocess.run({racer!r}, check=True, capture_output=True)
            commit(fmt, contract)
        delta_format.DeltaFormat.commit_tables = late
        sys.argv = ["quendrilax-export", "--format", "delta", "--incremental",
                    {str(db)!r}, {outdir!r}]
        sys.exit(main())
    """))
    build_db(tmp_path, {"notes": numbered(3, "late", "2099-01-01T00:00:00.00Z")})
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    assert child.returncode == 1, child.stderr
    [line] = child.stderr.splitlines()
    assert "another run committed" in line and "nothing of this run was committed" in line
    assert table(outdir).version() == 1
    assert bodies(outdir) == [(4, "other0"), (8, "other1")]


def test_deleted_documents_with_and_without_stubs_leave_the_table(tmp_path, outdir):
    # Deletion records come from change detection against the table's held rows.
    pytest.importorskip("quendrilax_tools.run.changes")
    db = build_db(tmp_path, {"notes": numbered(4)})
    assert export(db, outdir).ok
    later = "2099-01-01T00:00:00.00Z"
    build_db(tmp_path, {"notes": [note(4, "x0 v2", later), doc(id=8, deleted=True),
                                  note(16, "x3"), note(20, "new", later)]})
    result = export(db, outdir, incremental=True)
    assert result.ok, result.error
    assert (result.new, result.changed, result.deleted) == (1, 1, 2)
    assert bodies(outdir) == [(4, "x0 v2"), (16, "x3"), (20, "new")]
    assert table(outdir).version() == 1


def test_attachment_records_of_the_search_fill_the_attachments_table(tmp_path, outdir):
    from quendrilax_tools.formats.contract import OutputFormat

    if not hasattr(OutputFormat, "write_attachment"):
        pytest.skip("the search hands over no attachment records yet")
    db = build_db(tmp_path, {"notes": [
        note(4, "one", attachment=("r\u00e9sum\u00e9.txt", "first")),
        note(8, "two", attachment=("b.txt", "second"))]})
    assert export(db, outdir).ok
    rows = rows_by_deltalake(outdir, "__NoteId", "item", "index", "name", "path", "size",
                             name="attachments")
    [(paths4,), (paths8,)] = rows_by_deltalake(outdir, "$FILE")
    assert rows == [(4, "$FILE", 0, "r\u00e9sum\u00e9.txt", paths4[0], 5),
                    (8, "$FILE", 0, "b.txt", paths8[0], 6)]
    later = "2099-01-01T00:00:00.00Z"
    build_db(tmp_path, {"notes": [note(4, "one", later, attachment=("c.txt", "third!")),
                                  note(8, "two", later)]})
    assert export(db, outdir, incremental=True).ok
    assert rows_by_deltalake(outdir, "__NoteId", "name", "size", name="attachments") == [
        (4, "c.txt", 6)]


def test_changes_are_found_whatever_order_the_table_keeps_its_rows_in(tmp_path):
    # A merge moves the rows it rewrites: after the first incremental run the table
    # no longer lists its documents in note-ID order, and the next comparison must
    # still find one change, not documents gone and new.
    out = tmp_path / "out"
    notes = numbered(6)
    db = build_db(tmp_path, {"notes": notes})
    assert export(db, out).ok
    for edited in (0, 5, 2):
        notes[edited] = note(4 * (edited + 1), f"edited {edited}", now_text())
        build_db(tmp_path, {"notes": notes})
        result = export(db, out, incremental=True)
        assert result.ok, result.error
        assert (result.new, result.changed, result.deleted) == (0, 1, 0), edited
    assert [s for _, s in bodies(str(out))] == ["edited 0", "x1", "edited 2", "x3", "x4",
                                               "edited 5"]


def test_a_full_run_through_the_fast_writer_is_the_table_write_makes(tmp_path, monkeypatch):
    notes = [note(4 * (i + 1), f"s{i}", Amount=float(i)) for i in range(5)]
    notes += [note(40, "with a file", attachment=("a.txt", "file")),
              doc(item("Subject", "text", hex="ff00"), id=44),   # not UTF-8: the exact way
              note(48, "last")]
    db = build_db(tmp_path, {"notes": notes})
    tables = []
    for fast in (True, False):
        if not fast:
            monkeypatch.setattr(DeltaFormat, "fast_writer", lambda fmt: None)
        out = str(tmp_path / f"out{fast}")
        assert export(db, out).ok
        tables.append(rows_by_deltalake(out, "__NoteId", "__UNID", "Subject", "Amount", "__raw"))
    assert tables[0] == tables[1] and len(tables[0]) == 8
