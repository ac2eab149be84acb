"""What a run guarantees, checked against every output format registered.

Each case runs over each format: a new format gets the whole contract by
adding a reader of its output to READERS (and to APPENDING if an incremental run
appends records) and, if it keeps its state anywhere but the folder's
state.sqlite, the ways to fail a run where it stores its state and to drop the
record of its export (storing_the_state, forget_the_export).
"""

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.registry import FORMATS, OutputFormat, make_format
from quendrilax_tools.run.database_run import RunOptions, run_database


def jsonl_rows(out):
    path = Path(out) / "documents.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def parquet_rows(out):
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    from quendrilax_tools.formats.arrow_columns import unified_schema

    parts = sorted(str(p) for p in (Path(out) / "documents").glob("part-*.parquet"))
    if not parts:
        return []
    schema = unified_schema(pq.read_schema(p) for p in parts)
    table = ds.dataset(parts, schema=schema, format="parquet").to_table()
    return [{"__NoteId": row["__NoteId"], "Body": row.get("Body"), "$FILE": row.get("$FILE") or []}
            for row in table.to_pylist()]


def delta_rows(out):
    """The rows of the documents table's latest version in note-ID order (a table keeps
    no order of its own); a column a row has no value in is left out."""
    import deltalake

    folder = Path(out) / "documents"
    if not (folder / "_delta_log").is_dir():
        return []
    table = deltalake.DeltaTable(str(folder)).to_pyarrow_dataset().to_table()
    return [{k: v for k, v in row.items() if v is not None}
            for row in sorted(table.to_pylist(), key=lambda row: row["__NoteId"])]


READERS = {"jsonl": jsonl_rows, "parquet": parquet_rows, "delta": delta_rows}
# The formats whose incremental run appends a record for each document it writes,
# the earlier records staying (the latest counts); the others keep one row a document.
APPENDING = {"jsonl", "parquet"}
FORMAT_NAMES = sorted(FORMATS)
OTHER = {name: next(n for n in FORMAT_NAMES if n != name) for name in FORMAT_NAMES}
PAIRS = [(a, b) for a in FORMAT_NAMES for b in FORMAT_NAMES if a != b]


def available(name):
    """Skips a test of a format whose extra is not installed."""
    if FORMATS[name].extra:
        pytest.importorskip(FORMATS[name].extra)
    return name


def state_in_folder(name):
    """Whether the format keeps its state in the folder's state.sqlite (the default)
    rather than in its output (Delta: the documents table's commits)."""
    return type(make_format(name)).state_store is OutputFormat.state_store


def takes_addresses(name):
    return make_format(name).takes_addresses


def after_incremental(fmt, earlier, written):
    """documents() after an incremental run wrote `written` over `earlier`."""
    if fmt in APPENDING:
        return earlier + written
    return sorted({**dict(earlier), **dict(written)}.items())


class Unmet(AssertionError):
    """A guarantee a format is known not to meet (known_unmet)."""


def guarantee(condition, text):
    if not condition:
        raise Unmet(text)


def known_unmet(request, reason):
    """The test is expected to fail on its guarantee() alone: any other failure, or
    none at all, fails it."""
    request.applymarker(pytest.mark.xfail(strict=True, raises=Unmet, reason=reason))


def nothing_left(left, before):
    """The folder after a failed run (`left`) is the folder before it."""
    changed = sorted(k for k in left.keys() | before.keys() if left.get(k) != before.get(k))
    guarantee(not changed, f"the failed run left or changed {changed}")


# Delta does not undo all of a failed run. ObjectFiles keeps the attachment files the
# run uploaded (content-addressed: a run writing to the same table at the same time may
# name them; only the next full run removes them), and a failure at the documents commit
# leaves the attachments table's commit of the run in place (the next run repeats it).
LEAVES_A_FAILED_RUN = {
    "delta": "a failed Delta run leaves the attachment files it uploaded in files/ and, "
             "failing at its documents commit, its attachments table commit",
}


def notes(count, text="x", modified="2026-01-01T00:00:00.00Z", first=0):
    return [doc(item("Body", "text", f"{text}{i}"),
                {"name": "$FILE", "type": "attachment", "filename": f"a{i}.bin",
                 "content": f"{text} attachment {i} " * 20},
                id=4 * (i + 1), modified=modified) for i in range(first, first + count)]


def documents(fmt, out):
    """(note ID, body) of every committed document, in order."""
    rows = READERS[fmt](out)
    for row in rows:
        for path in row.get("$FILE") or []:
            assert (Path(out) / path).is_file(), path
    return [(r["__NoteId"], r["Body"]) for r in rows]


def snapshot(out):
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(Path(out).rglob("*"))
            if p.is_file() and p.name != ".quendrilax-lock"}


def folders(out):
    """The folders under out, as snapshot() gives files (an empty one is something left)."""
    return {str(p.relative_to(out)) + "/": b"" for p in sorted(Path(out).rglob("*"))
            if p.is_dir()}


def export(db, out, fmt, **options):
    return run_database("", str(db), out, RunOptions(format=fmt, **options))


def export_in_child(tmp_path, db, out, fmt, patch, **options):
    """run_database in a child process after `patch` (Python code) has run
    there; returns the result's fields, or None when the child did not end."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(f"""
        import json, os, signal, sys
        from dataclasses import asdict
        from quendrilax_tools.formats import registry as formats
        from quendrilax_tools.formats import state
        from quendrilax_tools.run.database_run import RunOptions, run_database
        {textwrap.indent(textwrap.dedent(patch_for(patch, fmt)), '        ').strip()}
        result = run_database("", {str(db)!r}, {str(out)!r},
                              RunOptions(format={fmt!r}, **{options!r}))
        print(json.dumps(asdict(result)))
    """))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    return json.loads(child.stdout) if child.returncode == 0 else None


@pytest.fixture(params=FORMAT_NAMES)
def fmt(request):
    return available(request.param)


@pytest.fixture
def exported(tmp_path, fmt):
    """A folder that holds a complete export of five documents."""
    db = build_db(tmp_path, {"notes": notes(5)})
    out = tmp_path / "out"
    assert export(db, out, fmt).ok
    return db, out


def change(tmp_path):
    """The database with three documents changed and two added."""
    later = "2099-01-01T00:00:00.00Z"
    return build_db(tmp_path, {"notes": [*notes(2), *notes(3, "y", later, first=2),
                                         *notes(2, "n", later, first=5)]})


def failing_write(after):
    """A patch: the format's write fails on the document after `after`."""
    return f"""
        real = formats.make_format
        def make_format(name):
            f = real(name)
            write, count = f.write, [0]
            def failing(document):
                count[0] += 1
                if count[0] > {after}:
                    raise OSError(28, "No space left on device")
                write(document)
            f.write = failing
            f.fast_writer = lambda: None  # every document through write()
            return f
        import quendrilax_tools.run.database_run as run_module
        run_module.make_format = make_format
    """


def storing_the_state(kill):
    """A patch per place a format keeps its state: where the run stores it, once the
    output is committed, the store fails or (kill) the process is killed. A folder
    format stores it in state.sqlite; Delta's state is the documents table's commit,
    which follows the attachments table's."""
    def fail(error):
        return "os._exit(9)" if kill else f"raise {error}"

    folder = fail('state.StateError("cannot store the state: disk full")')
    table = fail('delta_tables.DeltaTableError("cannot commit: disk full")')
    return {
        "folder": f"""
            def save(self, *args, **kwargs):
                {folder}
            state.FolderStateStore.save = save
        """,
        "delta": f"""
            from quendrilax_tools.formats import delta_tables
            def committing(real):
                def commit(self, *args, **kwargs):
                    if self.key == delta_tables.DOCUMENT_KEY:
                        {table}
                    return real(self, *args, **kwargs)
                return commit
            for name in ("overwrite", "merge"):
                real = getattr(delta_tables.TableWriter, name)
                setattr(delta_tables.TableWriter, name, committing(real))
        """,
    }


def patch_for(patch, fmt):
    """The patch's code for `fmt`: one for every format, or one per place of the state."""
    if isinstance(patch, dict):
        return patch["folder" if state_in_folder(fmt) else fmt]
    return patch


FAILURES = [
    pytest.param("", {"formula": "Body = "}, id="formula does not compile"),
    pytest.param(failing_write(2), {}, id="a document cannot be written"),
    pytest.param("""
        import quendrilax_tools.run.database_run as run_module
        real = run_module.make_format
        def make_format(name):
            f = real(name)
            def commit():
                raise OSError(5, "Input/output error")
            f.commit = commit
            return f
        run_module.make_format = make_format
    """, {}, id="commit fails"),
    pytest.param(storing_the_state(kill=False), {}, id="state cannot be stored"),
    pytest.param(storing_the_state(kill=True), {}, id="killed between commit and state"),
    pytest.param(failing_write(2).replace('raise OSError(28, "No space left on device")',
                                          "os._exit(9)"), {}, id="killed while writing"),
]


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "incremental"])
@pytest.mark.parametrize("patch, options", FAILURES)
def test_a_failed_run_leaves_the_output_and_the_next_run_completes_it(
        request, tmp_path, fmt, exported, patch, options, incremental):
    db, out = exported
    before, earlier = snapshot(out), documents(fmt, out)
    changed = change(tmp_path)
    result = export_in_child(tmp_path, changed, out, fmt, patch, incremental=incremental,
                             **options)
    assert result is None or not result["ok"]
    left = snapshot(out)
    if result is not None:  # a failure, not a kill: undone at once
        assert documents(fmt, out) == earlier
        # A formula that does not compile fails before the first document.
        if fmt in LEAVES_A_FAILED_RUN and "formula" not in options:
            known_unmet(request, LEAVES_A_FAILED_RUN[fmt])
    assert export(changed, out, fmt, incremental=incremental).ok
    wanted = [(4 * (i + 1), b) for i, b in enumerate(["x0", "x1", "y2", "y3", "y4", "n5", "n6"])]
    if incremental:
        assert documents(fmt, out) == after_incremental(fmt, earlier, wanted[2:])
    else:
        assert documents(fmt, out) == wanted
    if result is not None:
        nothing_left(left, before)


@pytest.mark.parametrize("patch", [p.values[0] for p in FAILURES[1:]],
                         ids=[p.id for p in FAILURES[1:]])
def test_a_failed_first_run_into_an_empty_folder_leaves_nothing(request, tmp_path, fmt, patch):
    db = build_db(tmp_path, {"notes": notes(5)})
    out = tmp_path / "out"
    result = export_in_child(tmp_path, db, out, fmt, patch)
    assert result is None or not result["ok"]
    if result is not None:
        assert documents(fmt, out) == []
        if fmt in LEAVES_A_FAILED_RUN:
            known_unmet(request, LEAVES_A_FAILED_RUN[fmt])
        nothing_left({**snapshot(out), **folders(out)}, {})


def ctrl_c_at(document):
    return failing_write(document).replace('raise OSError(28, "No space left on device")',
                                           "os.kill(os.getpid(), signal.SIGINT)")


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "incremental"])
def test_ctrl_c_keeps_what_was_written_only_where_nothing_is_lost(request, tmp_path, fmt,
                                                                  exported, incremental):
    db, out = exported
    if fmt in LEAVES_A_FAILED_RUN and not incremental:
        known_unmet(request, LEAVES_A_FAILED_RUN[fmt])
    before, earlier = snapshot(out), documents(fmt, out)
    changed = change(tmp_path)
    result = export_in_child(tmp_path, changed, out, fmt, ctrl_c_at(2), incremental=incremental)
    assert result["interrupted"] and not result["ok"]
    left = snapshot(out)
    if not incremental:
        assert documents(fmt, out) == earlier  # the complete export stays
    assert export(changed, out, fmt, incremental=True).ok
    bodies = [b for _, b in documents(fmt, out)]
    assert sorted(set(bodies)) == sorted(bodies)  # nothing twice
    assert {"y2", "y3", "y4", "n5", "n6"} <= set(bodies)  # nothing lost
    if not incremental:
        nothing_left(left, before)


def test_limit_then_incremental_completes_the_export(tmp_path, fmt):
    db = build_db(tmp_path, {"notes": notes(7)})
    out = tmp_path / "out"
    result = export(db, out, fmt, limit=3)
    assert result.ok and result.unfinished
    assert export(db, out, fmt, incremental=True, limit=2).ok
    assert export(db, out, fmt, incremental=True).ok
    assert documents(fmt, out) == [(4 * (i + 1), f"x{i}") for i in range(7)]


def test_limit_does_not_replace_a_complete_export_unasked(tmp_path, fmt, exported):
    db, out = exported
    before = snapshot(out)
    result = export(db, out, fmt, limit=2)
    assert result.refused and not result.ok
    assert "holds a complete export" in result.error and "--replace" in result.error
    assert snapshot(out) == before
    assert export(db, out, fmt, limit=2, replace=True).ok
    assert documents(fmt, out) == [(4, "x0"), (8, "x1")]


def assert_refused_incremental(result, fmt, before, out):
    assert result.refused and not result.ok
    assert result.error.count("\n") == 0
    assert f"holds a {fmt} export" in result.error, result.error
    assert "run without --incremental" in result.error
    assert snapshot(out) == before


def test_incremental_of_another_database_or_selection_is_refused(tmp_path, fmt, exported):
    db, out = exported
    before = snapshot(out)
    other_db = build_db(tmp_path, {"notes": notes(2)}, name="other.nsf")
    for target, options in [(other_db, {}), (db, {"formula": "SELECT @All"}),
                            (db, {"items": ("Body",)}), (db, {"view_title": "V"})]:
        result = export(target, out, fmt, incremental=True, **options)
        assert_refused_incremental(result, fmt, before, out)
        assert f"holds a {fmt} export of {db}" in result.error, result.error


@pytest.mark.parametrize("fmt, other", PAIRS, indirect=["fmt"])
def test_incremental_in_another_format_is_refused(request, tmp_path, fmt, other, exported):
    db, out = exported
    before = snapshot(out)
    result = export(db, out, available(other), incremental=True)
    assert_refused_incremental(result, fmt, before, out)
    if state_in_folder(fmt) != state_in_folder(other):
        # The run reads its own format's state only: of another's output it sees the files.
        known_unmet(request, "an incremental run names the database of the export the "
                             "folder holds only when that export's format keeps its state "
                             "where the run's own does (state.sqlite, or the Delta table)")
    guarantee(f"holds a {fmt} export of {db}" in result.error, result.error)


@pytest.mark.parametrize("fmt, other", PAIRS, indirect=["fmt"])
def test_a_full_run_in_another_format_replaces_the_output_whole(tmp_path, fmt, other,
                                                                exported):
    db, out = exported
    available(other)
    before = snapshot(out)
    # A failure leaves the earlier format's output as it was.
    assert export_in_child(tmp_path, db, out, other, failing_write(2))["ok"] is False
    assert snapshot(out) == before
    assert export(db, out, other).ok
    assert documents(other, out) == [(4 * (i + 1), f"x{i}") for i in range(5)]
    for entry in FORMATS[fmt].entries:
        if entry in FORMATS[other].entries:
            # A folder both write: only the earlier format's own files in it go.
            pattern = re.compile(FORMATS[fmt].own_names)
            assert not [p for p in (out / entry).iterdir() if pattern.fullmatch(p.name)], entry
        else:
            assert not (out / entry).exists(), entry
    # From then on the folder holds the new format, incrementally too.
    assert export(db, out, other, incremental=True).ok
    assert documents(other, out) == [(4 * (i + 1), f"x{i}") for i in range(5)]
    assert export(db, out, fmt, incremental=True).refused


def test_a_full_run_removes_files_no_document_refers_to(tmp_path, fmt, exported):
    db, out = exported
    fewer = build_db(tmp_path, {"notes": notes(2, "z")})
    # Delta keeps the files of its earlier versions for the kept history (7 days unless
    # told): with none kept, the files no document refers to go as in every format.
    history = {"keep_history": "0"} if fmt == "delta" else {}
    assert export(fewer, out, fmt, **history).ok
    referenced = {p for r in READERS[fmt](out) for p in r.get("$FILE") or []}
    assert {f"files/{p.name}" for p in (out / "files").iterdir()} == referenced
    assert len(referenced) == 2


@pytest.mark.parametrize("address", ["s3://bucket/prefix", "gs://b/p", "abfss://c@a.dfs/x",
                                     "file:///tmp/x"])
def test_an_address_is_never_taken_for_a_folder(tmp_path, fmt, address, monkeypatch):
    if takes_addresses(fmt):
        pytest.skip(f"{fmt} writes to addresses rather than refusing them; its own tests "
                    "write to the S3 test server and refuse ill-formed addresses")
    db = build_db(tmp_path, {"notes": notes(1)})
    monkeypatch.chdir(tmp_path)
    result = export(db, address, fmt)
    assert result.refused and "is an address" in result.error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["test.nsf", "test.nsf.json"]


def forget_the_export(fmt, out):
    """The state of `out` without the record of the export it holds, as a folder of an
    earlier version has it."""
    if state_in_folder(fmt):
        import sqlite3

        with sqlite3.connect(out / "state.sqlite") as conn:
            conn.execute("DELETE FROM state WHERE key = 'holds'")
        return
    # Delta: a commit whose contract lacks the record.
    import deltalake

    table = deltalake.DeltaTable(str(out / "documents"))
    [last] = table.history(1)
    contract = json.loads(last["quendrilax.contract"])
    del contract["holds"]
    table.create_write_transaction([], mode="append", schema=table.schema(),
                                   commit_properties=deltalake.CommitProperties(
                                       custom_metadata={"quendrilax.contract":
                                                        json.dumps(contract)}))


def test_an_output_that_does_not_record_its_export_is_adopted(tmp_path, fmt, exported):
    db, out = exported
    forget_the_export(fmt, out)
    assert export(db, out, fmt, incremental=True).ok
    assert documents(fmt, out) == [(4 * (i + 1), f"x{i}") for i in range(5)]
    other_db = build_db(tmp_path, {"notes": notes(2)}, name="other.nsf")
    assert export(other_db, out, fmt, incremental=True).refused


def test_the_command_refuses_in_one_line_with_status_2(tmp_path, fmt, exported):
    db, out = exported
    before = snapshot(out)
    command = [sys.executable, "-m", "quendrilax_tools", str(db)]
    # An address: refused by a folder format, and ill-formed for one that takes them.
    address = "s3://Bad_Bucket/prefix" if takes_addresses(fmt) else "s3://bucket/prefix"
    cases = [[str(out), "--format", OTHER[fmt], "--incremental"],
             [str(out), "--format", fmt, "--limit", "1"],
             [address, "--format", fmt]]
    for args in cases:
        child = subprocess.run(command + args, capture_output=True, text=True, cwd=tmp_path)
        assert child.returncode == 2, (args, child.stderr)
        [line] = child.stderr.splitlines()
        assert line.startswith("quendrilax-export: ") and "Traceback" not in line
        assert snapshot(out) == before
    assert not (tmp_path / "s3:").exists()


# -- incremental runs: a change log that ends at the database's current documents ----------

def parquet_log(out):
    """Every row of the Parquet output in the order it was written, whole. A part has
    the columns of its own documents: a column it lacks reads as null, so nulls are
    left out for both."""
    import pyarrow.parquet as pq

    folder = Path(out) / "documents"
    parts = sorted(folder.glob("part-*.parquet"), key=lambda p: int(p.stem.split("-")[1]))
    return [{k: v for k, v in row.items() if v is not None}
            for part in parts for row in pq.read_table(part).to_pylist()]


LOG_READERS = {"jsonl": jsonl_rows, "parquet": parquet_log, "delta": delta_rows}


def current(log):
    """The latest record per __UNID; a __Deleted record ends the document."""
    latest = {}
    for record in log:
        latest[record["__UNID"]] = record
    return {u: r for u, r in latest.items() if not r.get("__Deleted")}


HOSTS = [0, 0x0100, 0x0200, 0x0300, 0x0400, 0x0500, 0x0600, 0x0700]


def rich_database(version):
    """A database with number and date-time lists, a discussion thread and an
    attachment of each host type; each version changes, adds and deletes
    (with and without a stub) documents, with the database's clock ahead of
    and behind the last run."""
    def unid(i):
        return f"{i:032x}"

    def note(i, modified, *items, **fields):
        return doc(item("Body", "text", f"{i}@{modified}"), *items, id=i,
                   modified=modified, unid=unid(i), **fields)

    t0, ahead, behind = "2026-01-01T00:00:00.00Z", "2099-01-01T00:00:00.00Z", "2020-01-01T00:00:00.00Z"
    notes = {
        4: note(4, t0, item("N", "numberlist", [1, 2.5, -3]),
                item("T", "timelist", ["2026-01-02T03:04:05.06Z", "2026-02-01"])),
        8: note(8, t0, item("Subject", "text", "parent")),
        12: note(12, t0, item("$REF", "noterefs", [unid(8)])),
        16: note(16, t0, item("$REF", "noterefs", [unid(12)])),
    }
    for k, host in enumerate(HOSTS):
        i = 100 + 4 * k
        notes[i] = note(i, t0, {"name": "$FILE", "type": "attachment",
                                "filename": f"doc{k}.pdf", "host": host,
                                "content": f"file {k} " * 30})
    if version >= 1:
        notes[4] = note(4, ahead, item("N", "numberlist", [7, 8]),
                        item("T", "timelist", ["2027-01-01T00:00:00.00Z"]))
        notes[16] = {**note(16, ahead), "deleted": True}        # a stub
        del notes[100]                                          # purged
        notes[104] = note(104, behind, {"name": "$FILE", "type": "attachment",
                                        "filename": "scan.png", "host": 0x0700,
                                        "content": "changed content " * 30})
        notes[20] = note(20, behind, item("$REF", "noterefs", [unid(8)]))
    if version >= 2:
        del notes[12]                                           # a reply purged
        notes[8] = {**note(8, ahead), "deleted": True}          # the parent, a stub
        notes[24] = note(24, "2026-01-01T00:00:00.01Z", item("N", "numberlist", [0]))
    return {"notes": [notes[k] for k in sorted(notes)]}


def test_incremental_runs_end_at_the_current_documents(tmp_path, fmt, request):
    read = LOG_READERS[fmt]
    out, full = tmp_path / "out", tmp_path / "full"
    for version in range(3):
        db = build_db(tmp_path, rich_database(version))
        result = export(db, out, fmt, incremental=True)
        assert result.ok, result.error
        assert export(db, full, fmt).ok
        wanted = {r["__UNID"]: r for r in read(full)}
        assert current(read(out)) == wanted, version
        for row in read(full):
            for path in row.get("$FILE") or []:
                assert (out / path).is_file(), path
    assert (result.new, result.changed, result.deleted) == (1, 0, 2)
