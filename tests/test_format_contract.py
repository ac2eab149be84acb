"""What a run guarantees, checked against every output format registered.

Each case runs over each format: a new format gets the whole contract by
adding a reader of its output to READERS.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.registry import FORMATS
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


READERS = {"jsonl": jsonl_rows, "parquet": parquet_rows}
# The formats whose output is a folder with its state.sqlite and lock; Delta keeps its
# state in its table and takes addresses: test_delta_format.py holds its contract.
FORMAT_NAMES = sorted(n for n in FORMATS if not FORMATS[n].module.startswith("delta"))
OTHER = {name: next(n for n in FORMAT_NAMES if n != name) for name in FORMAT_NAMES}


def notes(count, text="x", modified="2026-01-01T00:00:00.00Z", first=0):
    return [doc(item("Body", "text", f"{text}{i}"),
                {"name": "$FILE", "type": "attachment", "filename": f"a{i}.bin",
                 "content": f"{text} attachment {i} " * 20},
                id=4 * (i + 1), modified=modified) for i in range(first, first + count)]


def documents(fmt, out):
    """(note ID, body) of every committed document, in order."""
    rows = READERS[fmt](out)
    for row in rows:
        for path in row["$FILE"]:
            assert (Path(out) / path).is_file(), path
    return [(r["__NoteId"], r["Body"]) for r in rows]


def snapshot(out):
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(Path(out).rglob("*"))
            if p.is_file() and p.name != ".quendrilax-lock"}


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
        {textwrap.indent(textwrap.dedent(patch), '        ').strip()}
        result = run_database("", {str(db)!r}, {str(out)!r},
                              RunOptions(format={fmt!r}, **{options!r}))
        print(json.dumps(asdict(result)))
    """))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    return json.loads(child.stdout) if child.returncode == 0 else None


@pytest.fixture(params=FORMAT_NAMES)
def fmt(request):
    if request.param == "parquet":
        pytest.importorskip("pyarrow")
    return request.param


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
    pytest.param("""
        def save(self, *args, **kwargs):
            raise state.StateError("cannot store the state: disk full")
        state.FolderStateStore.save = save
    """, {}, id="state cannot be stored"),
    pytest.param("""
        def save(self, *args, **kwargs):
            os._exit(9)
        state.FolderStateStore.save = save
    """, {}, id="killed between commit and state"),
    pytest.param(failing_write(2).replace('raise OSError(28, "No space left on device")',
                                          "os._exit(9)"), {}, id="killed while writing"),
]


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "incremental"])
@pytest.mark.parametrize("patch, options", FAILURES)
def test_a_failed_run_leaves_the_output_and_the_next_run_completes_it(
        tmp_path, fmt, exported, patch, options, incremental):
    db, out = exported
    before, earlier = snapshot(out), documents(fmt, out)
    changed = change(tmp_path)
    result = export_in_child(tmp_path, changed, out, fmt, patch, incremental=incremental,
                             **options)
    assert result is None or not result["ok"]
    if result is not None:  # a failure, not a kill: undone at once
        assert snapshot(out) == before
    assert export(changed, out, fmt, incremental=incremental).ok
    wanted = [(4 * (i + 1), b) for i, b in enumerate(["x0", "x1", "y2", "y3", "y4", "n5", "n6"])]
    if incremental:
        assert documents(fmt, out) == earlier + wanted[2:]
    else:
        assert documents(fmt, out) == wanted


@pytest.mark.parametrize("patch", [p.values[0] for p in FAILURES[1:]],
                         ids=[p.id for p in FAILURES[1:]])
def test_a_failed_first_run_into_an_empty_folder_leaves_nothing(tmp_path, fmt, patch):
    db = build_db(tmp_path, {"notes": notes(5)})
    out = tmp_path / "out"
    result = export_in_child(tmp_path, db, out, fmt, patch)
    assert result is None or not result["ok"]
    if result is not None:
        assert snapshot(out) == {}
    assert documents(fmt, out) == [] or result is None


def ctrl_c_at(document):
    return failing_write(document).replace('raise OSError(28, "No space left on device")',
                                           "os.kill(os.getpid(), signal.SIGINT)")


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "incremental"])
def test_ctrl_c_keeps_what_was_written_only_where_nothing_is_lost(tmp_path, fmt, exported,
                                                                  incremental):
    db, out = exported
    before = snapshot(out)
    changed = change(tmp_path)
    result = export_in_child(tmp_path, changed, out, fmt, ctrl_c_at(2), incremental=incremental)
    assert result["interrupted"] and not result["ok"]
    if not incremental:
        assert snapshot(out) == before  # the complete export stays
    assert export(changed, out, fmt, incremental=True).ok
    bodies = [b for _, b in documents(fmt, out)]
    assert sorted(set(bodies)) == sorted(bodies)  # nothing twice
    assert {"y2", "y3", "y4", "n5", "n6"} <= set(bodies)  # nothing lost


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


def test_incremental_of_another_format_database_or_selection_is_refused(tmp_path, fmt,
                                                                        exported):
    db, out = exported
    before = snapshot(out)
    other_db = build_db(tmp_path, {"notes": notes(2)}, name="other.nsf")
    for target, options in [(db, {"format": OTHER[fmt]}), (other_db, {}),
                            (db, {"formula": "SELECT @All"}), (db, {"items": ("Body",)}),
                            (db, {"view_title": "V"})]:
        run_format = options.pop("format", fmt)
        result = export(target, out, run_format, incremental=True, **options)
        assert result.refused and not result.ok, options
        assert result.error.count("\n") == 0
        assert f"holds a {fmt} export of {db}" in result.error, result.error
        assert "run without --incremental" in result.error
        assert snapshot(out) == before


def test_a_full_run_in_another_format_replaces_the_output_whole(tmp_path, fmt, exported):
    db, out = exported
    other = OTHER[fmt]
    if other == "parquet":
        pytest.importorskip("pyarrow")
    before = snapshot(out)
    # A failure leaves the earlier format's output as it was.
    assert export_in_child(tmp_path, db, out, other, failing_write(2))["ok"] is False
    assert snapshot(out) == before
    assert export(db, out, other).ok
    assert documents(other, out) == [(4 * (i + 1), f"x{i}") for i in range(5)]
    for entry in FORMATS[fmt].entries:
        assert not (out / entry).exists(), entry
    # From then on the folder holds the new format, incrementally too.
    assert export(db, out, other, incremental=True).ok
    assert export(db, out, fmt, incremental=True).refused


def test_a_full_run_removes_files_no_document_refers_to(tmp_path, fmt, exported):
    db, out = exported
    fewer = build_db(tmp_path, {"notes": notes(2, "z")})
    assert export(fewer, out, fmt).ok
    referenced = {p for r in READERS[fmt](out) for p in r["$FILE"]}
    assert {f"files/{p.name}" for p in (out / "files").iterdir()} == referenced
    assert len(referenced) == 2


@pytest.mark.parametrize("address", ["s3://bucket/prefix", "gs://b/p", "abfss://c@a.dfs/x",
                                     "file:///tmp/x"])
def test_an_address_is_never_taken_for_a_folder(tmp_path, fmt, address, monkeypatch):
    db = build_db(tmp_path, {"notes": notes(1)})
    monkeypatch.chdir(tmp_path)
    result = export(db, address, fmt)
    assert result.refused and "is an address" in result.error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["test.nsf", "test.nsf.json"]


def test_a_folder_of_an_earlier_version_is_adopted(tmp_path, fmt, exported):
    db, out = exported
    import sqlite3

    with sqlite3.connect(out / "state.sqlite") as conn:
        conn.execute("DELETE FROM state WHERE key = 'holds'")
    assert export(db, out, fmt, incremental=True).ok
    other_db = build_db(tmp_path, {"notes": notes(2)}, name="other.nsf")
    assert export(other_db, out, fmt, incremental=True).refused


def test_the_command_refuses_in_one_line_with_status_2(tmp_path, fmt, exported):
    db, out = exported
    before = snapshot(out)
    command = [sys.executable, "-m", "quendrilax_tools", str(db)]
    cases = [[str(out), "--format", OTHER[fmt], "--incremental"],
             [str(out), "--format", fmt, "--limit", "1"],
             ["s3://bucket/prefix", "--format", fmt]]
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


LOG_READERS = {"jsonl": jsonl_rows, "parquet": parquet_log}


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
