"""Parquet output: one column per field over parts whose schema grows, deletions as
rows, an attachment table, kinds kept across runs, and runs that commit whole or leave
nothing."""

import json
import os
from pathlib import Path

import pytest

from conftest import doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import Quendrilax  # noqa: E402
from quendrilax_tools.formats.arrow_columns import column_map, header_schema, unified_schema  # noqa: E402
from quendrilax_tools.formats.parquet import (  # noqa: E402
    ATTACHMENT_SCHEMA,
    ATTACHMENTS_DIR,
    DATASET_DIR,
    ParquetFormat,
    ParquetOutputError,
)
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

REFERENCE_PREFIX = "file://./"
UTC_TS = pa.timestamp("ms", tz="UTC")


def export_into(fmt, db, outdir, append=False, committed=None, cache=None, formula=None):
    """One run of the module into `fmt`, attachment references made relative to outdir
    as the export run hands them over; returns the commit marker."""
    outdir = Path(outdir)

    def deliver(document):
        document = dict(document)
        for key, value in document.items():
            if isinstance(value, list) and value and isinstance(value[0], str):
                document[key] = [os.path.relpath(v[len(REFERENCE_PREFIX):], outdir) for v in value]
        fmt.write(document)

    fmt.open(outdir, committed, append)
    try:
        Quendrilax.export("", db, cache, deliver, None, None, formula)
    except BaseException:
        fmt.abort()
        raise
    return fmt.commit()


def parts_of(outdir, sub=DATASET_DIR):
    return sorted(str(p) for p in (Path(outdir) / sub).glob("part-*.parquet"))


def read_table(outdir, sub=DATASET_DIR):
    """Every part as one table under the unified schema (pq.read_table alone would take
    the first part's columns)."""
    import pyarrow.dataset as ds

    parts = parts_of(outdir, sub)
    schema = (unified_schema(pq.read_schema(p) for p in parts) if sub == DATASET_DIR
              else ATTACHMENT_SCHEMA)
    return ds.dataset(parts, schema=schema, format="parquet").to_table()


def read_rows(outdir):
    return read_table(outdir).to_pylist()


def folder_snapshot(outdir):
    return {p.relative_to(outdir): p.read_bytes() for p in Path(outdir).rglob("*") if p.is_file()}


def test_header_columns_are_typed_and_the_schema_says_2(make_db, tmp_path):
    unid = "0f0e0d0c0b0a09080706050403020100"
    db = make_db({"notes": [doc(id=40, unid=unid, modified="2026-07-08T09:10:11.12Z"),
                            doc(id=44, modified="2026-07-08")]})
    marker = export_into(ParquetFormat(), db, tmp_path / "out")
    assert marker["schema"] == 2
    table = read_table(tmp_path / "out")
    assert table.schema.metadata[b"quendrilax.schema"] == b"2"
    assert table.schema.equals(header_schema(), check_metadata=False)
    first, second = table.to_pylist()
    assert (first["__NoteId"], first["__UNID"], first["__Deleted"]) == (40, unid, False)
    assert first["__ModifyDate"].isoformat() == "2026-07-08T09:10:11.120000+00:00"
    assert first["__ModifyDateText"] == "2026-07-08T09:10:11.12Z"
    assert second["__ModifyDate"].isoformat() == "2026-07-08T00:00:00+00:00"
    assert second["__ModifyDateText"] == "2026-07-08"


def test_a_new_column_after_a_row_group_cuts_a_new_part(tmp_path):
    fmt = ParquetFormat(batch_rows=2)
    fmt.open(tmp_path, None, False)
    documents = [{"__NoteId": 4, "A": 1.0}, {"__NoteId": 8, "A": 2.0},
                 {"__NoteId": 12, "A": 3.0}, {"__NoteId": 16},       # fits the first part
                 {"__NoteId": 20, "B": b"b"}, {"__NoteId": 24, "A": b"text now"},
                 {"__NoteId": 28, "a": 4.0}]
    for document in documents:
        fmt.write(document)
    marker = fmt.commit()
    parts = parts_of(tmp_path)
    assert [Path(p).name for p in parts] == marker["parts"]
    assert [pq.read_schema(p).names[5:] for p in parts] == [
        ["A", "__raw"], ["B", "A__text", "__raw"], ["A", "__raw"]]
    # Each part's row groups are the builder's batches.
    assert [[g.num_rows for g in (pq.ParquetFile(p).metadata.row_group(i)
                                  for i in range(pq.ParquetFile(p).num_row_groups))]
            for p in parts] == [[2, 2], [2], [1]]
    rows = read_rows(tmp_path)
    assert [(r["__NoteId"], r["A"], r["B"], r["A__text"]) for r in rows] == [
        (4, 1.0, None, None), (8, 2.0, None, None), (12, 3.0, None, None),
        (16, None, None, None), (20, None, "b", None), (24, None, None, "text now"),
        (28, 4.0, None, None)]


def test_large_documents_close_a_row_group_early(tmp_path):
    fmt = ParquetFormat(batch_rows=1000, batch_bytes=100_000)
    fmt.open(tmp_path, None, False)
    for i in range(5):
        fmt.write({"__NoteId": 4 * (i + 1), "Body": bytes([65 + i]) * 60_000})
    marker = fmt.commit()
    meta = pq.ParquetFile(tmp_path / DATASET_DIR / marker["parts"][0]).metadata
    assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [2, 2, 1]
    assert [r["Body"] for r in read_rows(tmp_path)] == [chr(65 + i) * 60_000 for i in range(5)]


def test_deletion_records_are_rows_with_deleted_true(tmp_path):
    fmt = ParquetFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "__UNID": "a" * 32, "__ModifyDate": "2026-01-01T00:00:00.00Z",
               "S": b"kept"})
    fmt.write({"__NoteId": 8, "__UNID": "b" * 32, "__Deleted": True})
    fmt.commit()
    assert [(r["__NoteId"], r["__UNID"], r["__Deleted"], r["__ModifyDateText"], r["S"])
            for r in read_rows(tmp_path)] == [(4, "a" * 32, False, "2026-01-01T00:00:00.00Z",
                                               "kept"), (8, "b" * 32, True, None, None)]


def test_a_value_the_module_never_delivers_is_refused_and_loses_nothing(tmp_path):
    fmt = ParquetFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "A": b"kept"})
    with pytest.raises(TypeError, match="dict"):
        fmt.write({"__NoteId": 8, "A": b"half", "Bad": {"x": 1}})
    fmt.write({"__NoteId": 16})
    fmt.commit()
    assert [(r["__NoteId"], r["A"]) for r in read_rows(tmp_path)] == [(4, "kept"), (16, None)]



@pytest.mark.parametrize("failing", [1, 3], ids=["first row group", "a later one"])
def test_a_row_group_that_cannot_be_written_fails_the_run_and_leaves_nothing(
        tmp_path, monkeypatch, failing):
    # Row groups are written while the next batch is built: the failure comes out of
    # a later write() or of commit(), and abort() still removes the part.
    written = []
    real = pq.ParquetWriter.write_batch

    def write_batch(self, *args, **kwargs):
        written.append(1)
        if len(written) == failing:
            raise OSError("disk full")
        return real(self, *args, **kwargs)

    monkeypatch.setattr(pq.ParquetWriter, "write_batch", write_batch)
    fmt = ParquetFormat(batch_rows=2)
    fmt.open(tmp_path, None, False)
    with pytest.raises(OSError, match="disk full"):
        for n in range(1, 9):
            fmt.write({"__NoteId": 4 * n, "S": b"x"})
        fmt.commit()
    fmt.abort()
    # Nothing, not even the folders this first run made.
    assert list(tmp_path.iterdir()) == []


# -- the attachment table ----------------------------------------------------------

def attachment(note_id, index, name, path, item_key="$FILE", size=3):
    return {"__UNID": f"{note_id:032x}", "__NoteId": note_id,
            "__ModifyDate": "2026-01-01T00:00:00.00Z", "item": item_key, "index": index,
            "name": name, "path": path, "size": size, "sha256": "ab" * 32}


def test_attachment_records_make_the_attachment_table(tmp_path):
    legacy_item = b"Datei\xe9".decode("utf-8", "surrogateescape")
    legacy_path = os.fsdecode(b"files/x\xe9.txt")
    fmt = ParquetFormat(batch_rows=2)
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "$FILE": ["files/a.pdf", "files/b.txt"]})
    fmt.write_attachment(attachment(4, 0, b"report.pdf", "files/a.pdf"))
    fmt.write_attachment(attachment(4, 1, b"caf\xe9.txt", "files/b.txt"))
    fmt.write({"__NoteId": 8, legacy_item: [legacy_path]})
    fmt.write_attachment(attachment(8, 0, "n\u00e4me".encode(), legacy_path, legacy_item))
    marker = fmt.commit()
    assert [Path(p).name for p in parts_of(tmp_path, ATTACHMENTS_DIR)] == \
        marker["attachment_parts"]
    table = read_table(tmp_path, ATTACHMENTS_DIR)
    assert table.schema.equals(ATTACHMENT_SCHEMA, check_metadata=False)
    assert [(r["__NoteId"], r["__UNID"], r["item"], r["item_bytes"], r["index"], r["name"],
             r["name_bytes"], r["path"], r["path_bytes"], r["size"], r["sha256"])
            for r in table.to_pylist()] == [
        (4, f"{4:032x}", "$FILE", None, 0, "report.pdf", None, "files/a.pdf", None, 3, "ab" * 32),
        (4, f"{4:032x}", "$FILE", None, 1, "caf\\xe9.txt", b"caf\xe9.txt", "files/b.txt", None,
         3, "ab" * 32),
        (8, f"{8:032x}", "Datei\\xe9", b"Datei\xe9", 0, "n\u00e4me", None, "files/x\\xe9.txt",
         b"files/x\xe9.txt", 3, "ab" * 32)]
    assert table.column("__ModifyDate").type == UTC_TS


def test_attachments_commit_and_abort_with_the_documents(tmp_path):
    out = tmp_path / "out"
    fmt = ParquetFormat()
    fmt.open(out, None, False)
    fmt.write({"__NoteId": 4})
    fmt.write_attachment(attachment(4, 0, b"a", "files/a"))
    committed = fmt.commit()
    fmt.finish()
    before = folder_snapshot(out)
    fmt = ParquetFormat(batch_rows=1)
    fmt.open(out, committed, True)
    fmt.write({"__NoteId": 8})
    fmt.write_attachment(attachment(8, 0, b"b", "files/b"))
    fmt.abort()
    assert folder_snapshot(out) == before
    # A run with no attachments still leaves a readable, empty attachment table.
    fmt = ParquetFormat()
    fmt.open(out, committed, False)
    fmt.write({"__NoteId": 12})
    fmt.commit()
    fmt.finish()
    table = read_table(out, ATTACHMENTS_DIR)
    assert table.num_rows == 0 and table.schema.equals(ATTACHMENT_SCHEMA, check_metadata=False)


# -- kinds and schemas across runs -------------------------------------------------

def test_an_incremental_run_keeps_the_kinds_of_earlier_runs(tmp_path):
    out = tmp_path / "out"
    fmt = ParquetFormat()
    fmt.open(out, None, False)
    fmt.write({"__NoteId": 4, "Amount": 1.0, "When": "2026-01-02T03:04:05.06Z"})
    first = json.loads(json.dumps(fmt.commit()))  # as the state stores it
    fmt.finish()
    fmt = ParquetFormat()
    fmt.open(out, first, True)
    fmt.write({"__NoteId": 8, "amount": b"12,50", "When": 7.0, "New": b"n"})
    second = fmt.commit()
    fmt.finish()
    table = read_table(out)
    assert table.schema.names[5:] == ["Amount", "When", "Amount__text", "When__number", "New",
                                      "__raw"]
    assert {c: e["kind"] for c, e in column_map(table.schema).items()} == {
        "Amount": "number", "When": "time", "Amount__text": "text", "When__number": "number",
        "New": "text"}
    assert [(r["Amount"], r["Amount__text"], r["When__number"]) for r in table.to_pylist()] == \
        [(1.0, None, None), (None, "12,50", 7.0)]
    assert second["parts"][:1] == first["parts"]


SCHEMA_1_MARKER = {"format": "parquet", "schema": 1, "parts": ["part-000001.parquet"]}


@pytest.mark.parametrize("marker, message", [
    ({"format": "jsonl", "bytes": 10}, "not describe a Parquet output"),
    ({"format": "parquet", "schema": 2, "parts": ["../elsewhere.parquet"], "kinds": {}},
     "not describe a Parquet output"),
    ({"format": "parquet", "schema": 2, "parts": ["part-000001.parquet", "part-000009.parquet"],
      "attachment_parts": [], "kinds": {"version": 1, "fields": [], "columns": []}},
     "lacks part-000009.parquet"),
    (SCHEMA_1_MARKER, "earlier table layout.*run a full export"),
    ({**SCHEMA_1_MARKER, "schema": 2}, "earlier table layout.*run a full export"),
    ({**SCHEMA_1_MARKER, "schema": 2, "kinds": {"version": 99}},
     "cannot be read back.*run a full export"),
])
def test_a_marker_that_does_not_match_the_folder_is_refused_untouched(make_db, tmp_path, marker,
                                                                        message):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    before = folder_snapshot(out)
    with pytest.raises(ParquetOutputError, match=message):
        ParquetFormat().open(out, marker, True)
    assert folder_snapshot(out) == before


def test_an_incremental_run_into_a_schema_1_folder_is_refused_in_one_line(make_db, tmp_path):
    from quendrilax_tools.formats.state import FolderStateStore, State

    db = three_docs(make_db, 4, "a")
    out = tmp_path / "out"
    assert run_database("", db, out, RunOptions(format="parquet")).ok
    states = FolderStateStore(out)
    state = states.load()
    # What the earlier Parquet format committed: no schema 2, no kinds.
    old = {k: v for k, v in state.marker.items() if k in ("format", "parts")}
    # The held record stays known, so the run compares rather than starting afresh.
    states.save(State(last_start=state.last_start, marker={**old, "schema": 1}, runs=state.runs,
                      export=state.export, held_known=state.held_known))
    states.close()
    before = folder_snapshot(out)
    result = run_database("", db, out, RunOptions(format="parquet", incremental=True))
    assert not result.ok and "\n" not in result.error
    assert "run a full export" in result.error
    assert folder_snapshot(out) == before
    assert run_database("", db, out, RunOptions(format="parquet")).ok


@pytest.mark.parametrize("options, message", [
    ({"compression": "lzma"}, "unknown Parquet compression"),
    ({"row_group_size": 0}, "--row-group-size 0 must be 1 or more"),
])
def test_bad_parquet_options_are_refused(make_db, tmp_path, options, message):
    result = run_database("", three_docs(make_db, 4, "a"), tmp_path / "out",
                          RunOptions(format="parquet", **options))
    assert not result.ok and result.refused and message in result.error


@pytest.mark.parametrize("compression", ["zstd", "snappy", "none"])
def test_compression_and_row_group_size_reach_the_parts(make_db, tmp_path, compression):
    db = make_db({"notes": [doc(item("S", "text", f"t{i}"), id=4 * (i + 1)) for i in range(5)]})
    out = tmp_path / "out"
    result = run_database("", db, out, RunOptions(format="parquet", compression=compression,
                                                  row_group_size=2))
    assert result.ok, result.error
    (part,) = parts_of(out)
    meta = pq.ParquetFile(part).metadata
    assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [2, 2, 1]
    assert meta.row_group(0).column(5).compression == compression.upper().replace("NONE",
                                                                                 "UNCOMPRESSED")


# -- runs: commit, abort, append ------------------------------------------------------

def three_docs(make_db, first_id, name):
    return make_db({"notes": [doc(item("S", "text", f"{name}{i}"), id=first_id + 4 * i)
                              for i in range(3)]}, name=f"{name}.nsf")


def note_ids(outdir):
    return sorted(r["__NoteId"] for r in read_rows(outdir))


def test_appending_runs_add_parts_and_the_marker_lists_them(make_db, tmp_path):
    out = tmp_path / "out"
    first = export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    second = export_into(ParquetFormat(), three_docs(make_db, 100, "b"), out, append=True,
                         committed=first)
    assert second["parts"][:len(first["parts"])] == first["parts"]
    assert len(second["parts"]) == len(first["parts"]) + 1
    assert note_ids(out) == [4, 8, 12, 100, 104, 108]


def visible_parts(outdir):
    return sorted(p.name for p in (Path(outdir) / DATASET_DIR).iterdir()
                  if not p.name.startswith("."))


def test_a_run_without_append_replaces_the_dataset_only_at_commit(make_db, tmp_path):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    fmt = ParquetFormat()
    fmt.open(out, None, False)
    fmt.write({"__NoteId": 200})
    fmt._flush()  # a part on disk, not yet committed
    assert note_ids(out) == [4, 8, 12]
    marker = fmt.commit()
    assert note_ids(out) == [200]
    assert visible_parts(out) == marker["parts"]
    fmt.finish()
    assert sorted(p.name for p in (out / DATASET_DIR).iterdir()) == marker["parts"]


def test_a_fresh_run_whose_marker_was_not_stored_is_undone(make_db, tmp_path):
    out = tmp_path / "out"
    first = export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    before = folder_snapshot(out)
    export_into(ParquetFormat(), three_docs(make_db, 100, "b"), out)  # no finish(): died here
    assert note_ids(out) == [100, 104, 108]
    fmt = ParquetFormat()
    fmt.open(out, first, True)
    assert folder_snapshot(out) == before
    fmt.write({"__NoteId": 300})
    fmt.commit()
    assert note_ids(out) == [4, 8, 12, 300]


def test_appending_to_nothing_committed_drops_parts_left_by_others(make_db, tmp_path):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    fmt = ParquetFormat()
    fmt.open(out, None, True)
    fmt.write({"__NoteId": 300})
    assert fmt.commit()["parts"] == visible_parts(out)
    assert note_ids(out) == [300]


@pytest.mark.parametrize("failing_rename", [1, 2, 4])
def test_a_commit_that_fails_half_way_is_undone_by_abort(make_db, tmp_path, monkeypatch,
                                                         failing_rename):
    out = tmp_path / "out"
    export_into(ParquetFormat(part_rows=1), three_docs(make_db, 4, "a"), out)
    before = folder_snapshot(out)
    fmt = ParquetFormat(batch_rows=1, part_rows=1)
    fmt.open(out, None, False)
    for i in range(3):
        fmt.write({"__NoteId": 500 + i})
    real_replace, calls = os.replace, []

    def replace(src, dst):
        calls.append(src)
        if len(calls) == failing_rename:
            raise OSError(28, "No space left on device")
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError):
        fmt.commit()
    monkeypatch.setattr(os, "replace", real_replace)
    fmt.abort()
    assert folder_snapshot(out) == before


@pytest.mark.parametrize("append", [False, True])
def test_abort_leaves_the_output_as_it_was(make_db, tmp_path, append):
    out = tmp_path / "out"
    committed = export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    before = folder_snapshot(out)
    fmt = ParquetFormat(batch_rows=2, part_rows=2)
    fmt.open(out, committed, append)
    for i in range(7):
        fmt.write({"__NoteId": 500 + i, "S": b"uncommitted"})
    assert any(p.name.startswith(".") for p in (out / DATASET_DIR).iterdir())
    fmt.abort()
    assert folder_snapshot(out) == before
    assert note_ids(out) == [4, 8, 12]


def test_open_drops_what_was_written_after_the_marker(make_db, tmp_path):
    out = tmp_path / "out"
    first = export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    # A run that committed its parts but whose marker was never saved, and one that died
    # before its commit, leaving a temporary part.
    export_into(ParquetFormat(), three_docs(make_db, 100, "b"), out, append=True, committed=first)
    dead = ParquetFormat(batch_rows=1)
    dead.open(out, first, True)
    dead.write({"__NoteId": 900})
    dead._close_writer()
    fmt = ParquetFormat()
    fmt.open(out, first, True)
    assert sorted(p.name for p in (out / DATASET_DIR).iterdir()) == first["parts"]
    fmt.write({"__NoteId": 300})
    fmt.commit()
    assert note_ids(out) == [4, 8, 12, 300]


def test_a_run_of_no_documents_leaves_a_readable_empty_dataset(make_db, tmp_path):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    db = make_db({"notes": [doc(item("Form", "text", "Memo"))]}, name="memo.nsf")
    export_into(ParquetFormat(), db, out, formula='SELECT Form = "Nothing"')
    table = read_table(out)
    assert table.num_rows == 0 and table.schema.equals(header_schema(), check_metadata=False)


# -- through the export run and the command ------------------------------------------

def test_runs_of_the_export_write_the_dataset(make_db, tmp_path):
    blob = bytes(range(256))
    notes = [doc(item("S", "text", "first"),
                 item("$FILE", "attachment", filename="a.bin", content_hex=blob.hex()), id=4),
             doc(item("S", "text", "second"), id=8)]
    db = make_db({"notes": notes})
    out = tmp_path / "out"
    options = RunOptions(format="parquet", incremental=True)
    first = run_database("", db, out, options)
    assert first.ok and first.documents == 2, first.error
    rows = read_rows(out)
    files = rows[0]["$FILE"]
    assert [(out / p).read_bytes() for p in files] == [blob]
    # An incremental run adds what changed as a part of its own.
    notes.append(doc(item("S", "text", "later"), id=12, modified="2099-01-01T00:00:00.00Z"))
    make_db({"notes": notes})
    second = run_database("", db, out, options)
    assert second.ok and second.documents == 1, second.error
    assert len(visible_parts(out)) == 2
    assert [(r["__NoteId"], r["S"]) for r in read_rows(out)] == [
        (4, "first"), (8, "second"), (12, "later")]
    # A full run replaces the dataset and leaves nothing of the old one behind.
    third = run_database("", db, out, RunOptions(format="parquet", formula='SELECT S = "later"'))
    assert third.ok, third.error
    assert note_ids(out) == [12]
    assert [p.name for p in (out / DATASET_DIR).iterdir()] == visible_parts(out)


def test_a_failed_run_leaves_the_dataset_as_it_was(make_db, tmp_path):
    db = three_docs(make_db, 4, "a")
    out = tmp_path / "out"
    assert run_database("", db, out, RunOptions(format="parquet")).ok
    before = folder_snapshot(out)
    failed = run_database("", db, out, RunOptions(format="parquet", formula="SELECT ((("))
    assert not failed.ok and "formula" in failed.error
    assert folder_snapshot(out) == before


def test_the_command_writes_parquet(make_db, tmp_path):
    import shutil
    import subprocess
    import sys

    command = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
    db = three_docs(make_db, 4, "a")
    out = tmp_path / "out"
    result = subprocess.run([command, db, str(out), "--format", "parquet"], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 documents written")
    assert note_ids(out) == [4, 8, 12]
    assert not (out / "documents.jsonl").exists()


def test_pyarrow_stays_optional(make_db, tmp_path):
    import subprocess
    import sys

    db = three_docs(make_db, 4, "a")
    code = (
        "import sys\n"
        "sys.modules['pyarrow'] = None  # as if it were not installed\n"
        "from quendrilax_tools.formats.registry import FormatError, make_format\n"
        "from quendrilax_tools.run.database_run import RunOptions, run_database\n"
        f"result = run_database('', {db!r}, {str(tmp_path / 'out')!r}, RunOptions())\n"
        "assert result.ok and result.documents == 3, result\n"
        "try:\n"
        "    make_format('parquet')\n"
        "except FormatError as e:\n"
        "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "pip install quendrilax[parquet]" in done.stdout


@pytest.mark.parametrize("text, expected", [
    ("2026-02-03T04:05:06.07Z", "2026-02-03T04:05:06.070000+00:00"),
    ("2026-02-03", "2026-02-03T00:00:00+00:00"),
    ("2026-02-03 04:05", "2026-02-03T04:05:00+00:00"),
    ("2026-02-03T04:05:06+02:00", "2026-02-03T02:05:06+00:00"),
    ("2026-02-03T23:05:06.5-01:30", "2026-02-04T00:35:06.500000+00:00"),
    ("1969-12-31T23:59:59.99Z", "1969-12-31T23:59:59.990000+00:00"),
    ("2026-13-01", None),
    ("2026-02-30", None),
    ("2026-02-03T25:00:00Z", None),
    ("03.02.2026 04:05:06", None),
    ("\uff12\uff10\uff12\uff16-02-03", None),
    ("", None),
])
def test_time_texts(text, expected):
    import datetime as dt

    from quendrilax_tools.time_text import to_ms

    ms = to_ms(text)
    if expected is None:
        assert ms is None
    else:
        epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
        assert (epoch + dt.timedelta(milliseconds=ms)).isoformat() == expected


@pytest.mark.parametrize("args, ok, message", [
    (["--format", "parquet", "--compression", "gzip", "--row-group-size", "2"], True, ""),
    (["--compression", "gzip"], False, "--compression and --row-group-size go with --format "
     "parquet"),
    (["--row-group-size", "2"], False, "go with --format parquet"),
    (["--format", "delta", "--compression", "gzip"], False, "go with --format parquet"),
    (["--format", "parquet", "--row-group-size", "0"], False, "must be 1 or more"),
    (["--format", "parquet", "--compression", "lzma"], False, "invalid choice"),
])
def test_the_command_takes_compression_and_row_group_size(make_db, tmp_path, args, ok, message):
    import shutil
    import subprocess
    import sys

    command = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
    db = three_docs(make_db, 4, "a")
    out = tmp_path / "out"
    result = subprocess.run([command, db, str(out), *args], capture_output=True, text=True)
    assert (result.returncode == 0) == ok, result.stderr
    assert message in result.stderr
    if ok:
        (part,) = parts_of(out)
        meta = pq.ParquetFile(part).metadata
        assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [2, 1]
        assert meta.row_group(0).column(0).compression == "GZIP"


def test_another_format_of_the_same_entry_name_leaves_the_attachment_table(tmp_path,
                                                                            monkeypatch):
    from quendrilax_tools.formats import registry as formats

    monkeypatch.setitem(formats.FORMATS, "other", formats.Registered(
        "other_format", "OtherFormat", ("attachments", "other.bin")))
    for name in ("attachments", "other.bin", "documents.jsonl"):
        (tmp_path / name).mkdir()
    formats.discard_other_outputs(tmp_path, "parquet")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["attachments"]
