"""Parquet output: typed header columns, items that keep their kind and exact bytes,
one schema for every document, and runs that commit whole or leave nothing."""

import os
from pathlib import Path

import pytest

from conftest import doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import Quendrilax  # noqa: E402
from quendrilax_tools.parquet_format import (  # noqa: E402
    DATASET_DIR,
    SCHEMA,
    ParquetFormat,
    ParquetOutputError,
    time_text_to_ms,
)

REFERENCE_PREFIX = "file://./"
ITEM_LIST_FIELDS = ("number", "time", "time_text", "text", "files", "files_bytes")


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


def read_rows(outdir):
    return pq.read_table(Path(outdir) / DATASET_DIR).to_pylist()


def items_by_name(row):
    return {i["name"]: i for i in row["items"]}


def only_field(entry, field):
    """The one list field that holds the item's value; every other one is null."""
    others = {f: entry[f] for f in ITEM_LIST_FIELDS if f != field and f != "time_text"}
    assert all(v is None for v in others.values()), entry
    return entry[field]


def folder_snapshot(outdir):
    return {p.relative_to(outdir): p.read_bytes() for p in Path(outdir).rglob("*") if p.is_file()}


def test_header_columns_are_typed(make_db, tmp_path):
    unid = "0f0e0d0c0b0a09080706050403020100"
    db = make_db({"notes": [doc(id=40, unid=unid, modified="2026-07-08T09:10:11.12Z"),
                            doc(id=44, modified="2026-07-08")]})
    export_into(ParquetFormat(), db, tmp_path / "out")
    table = pq.read_table(tmp_path / "out" / DATASET_DIR)
    assert table.schema.equals(SCHEMA, check_metadata=False)
    assert table.schema.metadata[b"quendrilax.schema"] == b"1"
    assert table.schema.field("__NoteId").type == pa.int64()
    assert table.schema.field("__ModifyDate").type == pa.timestamp("ms", tz="UTC")
    first, second = table.to_pylist()
    assert (first["__NoteId"], first["__UNID"], first["items"]) == (40, unid, [])
    assert first["__ModifyDate"].isoformat() == "2026-07-08T09:10:11.120000+00:00"
    assert first["__ModifyDateText"] == "2026-07-08T09:10:11.12Z"
    assert second["__ModifyDate"].isoformat() == "2026-07-08T00:00:00+00:00"
    assert second["__ModifyDateText"] == "2026-07-08"


def test_every_value_type_keeps_its_kind_and_bytes(make_db, tmp_path):
    db = make_db({"notes": [doc(
        item("N", "number", -2.5),
        item("Big", "number", 1e300),
        item("T", "time", "2026-02-03T04:05:06.07Z"),
        item("D", "time", "2026-02-03"),
        item("S", "text", "h\u00e9llo"),
        item("Z", "text", hex="6100ff62"),
        item("E", "text", ""),
        item("L", "textlist", ["a", "", "c"]),
        item("L1", "textlist", ["one"]),
        item("L0", "textlist", []),
        item("H", "html", "<b>x</b>"),
        item("R", "richtext", [{"text": "run"}, {"sig": "0xFF8E", "text": ""},
                               {"sig": "0xFFCA", "text": "two"}]),
        item("R0", "richtext", [{"sig": "0xFFB8"}]),
        item("U", 0x0777, hex="0102"),
    )]})
    export_into(ParquetFormat(), db, tmp_path / "out")
    (row,) = read_rows(tmp_path / "out")
    items = items_by_name(row)
    # Items in the document's own order; an item the module gives no value has no entry.
    assert list(items) == ["N", "Big", "T", "D", "S", "Z", "E", "L", "L1", "L0", "H", "R", "R0"]
    assert {n: e["type"] for n, e in items.items()} == {
        "N": "number", "Big": "number", "T": "time", "D": "time", "S": "text", "Z": "text",
        "E": "text", "L": "textlist", "L1": "textlist", "L0": "textlist", "H": "text",
        "R": "richtext", "R0": "richtext"}
    assert only_field(items["N"], "number") == [-2.5]
    assert only_field(items["Big"], "number") == [1e300]
    assert only_field(items["T"], "time")[0].isoformat() == "2026-02-03T04:05:06.070000+00:00"
    assert items["T"]["time_text"] == ["2026-02-03T04:05:06.07Z"]
    assert only_field(items["D"], "time")[0].isoformat() == "2026-02-03T00:00:00+00:00"
    assert items["D"]["time_text"] == ["2026-02-03"]
    assert only_field(items["S"], "text") == ["h\u00e9llo".encode()]
    assert only_field(items["Z"], "text") == [b"a\x00\xffb"]
    assert only_field(items["E"], "text") == [b""]
    assert only_field(items["L"], "text") == [b"a", b"", b"c"]
    assert only_field(items["L1"], "text") == [b"one"]
    assert only_field(items["L0"], "text") == []
    assert only_field(items["H"], "text") == [b"<b>x</b>"]
    assert only_field(items["R"], "text") == [b"run", b"", b"two"]
    assert only_field(items["R0"], "text") == []
    for entry in items.values():
        assert entry["name_bytes"] is None
        if entry["type"] != "time":
            assert entry["time_text"] is None


def test_long_values_arrive_whole(make_db, tmp_path):
    long_text = "x" * 70000
    db = make_db({"notes": [doc(item("Big", "text", long_text),
                                item("List", "textlist", ["y" * 30000, "z" * 40000]))]})
    export_into(ParquetFormat(), db, tmp_path / "out")
    items = items_by_name(read_rows(tmp_path / "out")[0])
    assert items["Big"]["text"] == [long_text.encode()]
    assert items["List"]["text"] == [b"y" * 30000, b"z" * 40000]


def test_names_and_paths_that_are_not_utf8_keep_their_bytes(tmp_path):
    # Keys and attachment paths as the module delivers bytes that are not UTF-8:
    # decoded with surrogateescape.
    legacy_name = b"Gr\xf6\xdfe".decode("utf-8", "surrogateescape")
    legacy_path = os.fsdecode(b"files/Gr\xf6\xdfe.txt")
    fmt = ParquetFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "__UNID": "0" * 32, "__ModifyDate": "2026-01-01T00:00:04.00Z",
               legacy_name: b"\xf6", "\u00dcber": b"ok",
               "$FILE": ["files/0.pdf", legacy_path]})
    fmt.commit()
    items = read_rows(tmp_path)[0]["items"]
    legacy, plain, files = items
    assert legacy["name"] == "Gr\ufffd\ufffde" and legacy["name_bytes"] == b"Gr\xf6\xdfe"
    assert legacy["name_bytes"].decode("utf-8", "surrogateescape") == legacy_name
    assert legacy["text"] == [b"\xf6"]
    assert (plain["name"], plain["name_bytes"]) == ("\u00dcber", None)
    assert files["type"] == "attachments"
    assert files["files"] == ["files/0.pdf", "files/Gr\ufffd\ufffde.txt"]
    assert files["files_bytes"] == [b"files/0.pdf", b"files/Gr\xf6\xdfe.txt"]


def test_legacy_item_names_from_a_database(make_db, tmp_path):
    import subprocess

    description = {"notes": [doc({"name_hex": "4772f6df65", "type": "text", "value": "x"},
                                 item("Plain", "number", 1))]}
    try:
        db = make_db(description)
    except subprocess.CalledProcessError:
        pytest.skip("this notesdb does not take name_hex")
    export_into(ParquetFormat(), db, tmp_path / "out")
    legacy, plain = read_rows(tmp_path / "out")[0]["items"]
    assert (legacy["name"], legacy["name_bytes"], legacy["text"]) == (
        "Gr\ufffd\ufffde", b"Gr\xf6\xdfe", [b"x"])
    assert (plain["name"], plain["name_bytes"], plain["number"]) == ("Plain", None, [1.0])


def test_attachments_stay_files_referenced_by_path(make_db, tmp_path):
    db = make_db({"notes": [doc(
        item("$FILE", "attachment", filename="report.pdf", content="pdf bytes"),
        item("$FILE", "attachment", filename="notes.txt", content_hex="00ff"),
        item("Subject", "text", "with files"))]})
    out = tmp_path / "out"
    (out / "files").mkdir(parents=True)
    export_into(ParquetFormat(), db, out, cache=str(out / "files") + os.sep)
    items = items_by_name(read_rows(out)[0])
    entry = items["$FILE"]
    assert entry["type"] == "attachments" and entry["files_bytes"] is None
    assert entry["files"] == ["files/0.pdf", "files/1.txt"]
    assert [(out / p).read_bytes() for p in entry["files"]] == [b"pdf bytes", b"\x00\xff"]
    assert not list((out / DATASET_DIR).glob("*.pdf"))


@pytest.mark.parametrize("name, type_, value, field, stored", [
    ("__NoteId", "text", "mine", "text", [b"mine"]),
    ("__UNID", "number", 7, "number", [7.0]),
    ("__ModifyDate", "textlist", ["a"], "text", [b"a"]),
])
def test_item_that_replaced_a_header_key_is_kept_as_an_item(make_db, tmp_path, name, type_,
                                                            value, field, stored):
    db = make_db({"notes": [doc(item(name, type_, value), id=8)]})
    export_into(ParquetFormat(), db, tmp_path / "out")
    (row,) = read_rows(tmp_path / "out")
    assert row[name] is None
    (entry,) = row["items"]
    assert (entry["name"], entry["type"], entry[field]) == (name, type_, stored)
    for other in {"__NoteId", "__UNID", "__ModifyDate"} - {name}:
        assert row[other] is not None


def test_one_schema_for_documents_of_any_items_over_row_groups_and_parts(make_db, tmp_path):
    shapes = [[], [item("A", "number", 1)], [item("A", "text", "now text")],
              [item("B", "textlist", ["x", "y"]), item("C", "time", "2026-05-06")],
              [item("R", "richtext", [{"text": "r"}])]]
    db = make_db({"notes": [doc(*shapes[i % len(shapes)], id=4 * (i + 1)) for i in range(23)]})
    out = tmp_path / "out"
    marker = export_into(ParquetFormat(batch_rows=3, part_rows=7), db, out)
    parts = sorted(p.name for p in (out / DATASET_DIR).iterdir())
    # A part closes at the first row group that brings it to 7 rows: 9, 9 and 5 rows.
    assert parts == marker["parts"] and len(parts) == 3
    for part in parts:
        meta = pq.ParquetFile(out / DATASET_DIR / part)
        assert meta.schema_arrow.equals(SCHEMA, check_metadata=False)
        assert all(meta.metadata.row_group(g).num_rows <= 3 for g in range(meta.num_row_groups))
        assert meta.metadata.num_rows <= 9
    rows = read_rows(out)
    assert [r["__NoteId"] for r in rows] == [4 * (i + 1) for i in range(23)]
    a_types = {e["type"] for r in rows for e in r["items"] if e["name"] == "A"}
    assert a_types == {"number", "text"}
    # Dataframe tools see one column of one type per field.
    flat = pa.Table.from_pylist(rows, schema=SCHEMA).column("items").combine_chunks().flatten()
    assert flat.field("type").type == pa.string()


def test_time_texts_of_another_form_keep_their_text(tmp_path):
    # A Notes installation with other international settings writes other forms.
    fmt = ParquetFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "__ModifyDate": "08.07.2026 09:10:11", "T": "03.02.2026",
               "U": "2026-02-03T04:05:06.07Z"})
    fmt.commit()
    (row,) = read_rows(tmp_path)
    assert (row["__ModifyDate"], row["__ModifyDateText"]) == (None, "08.07.2026 09:10:11")
    t, u = row["items"]
    assert (t["type"], t["time"], t["time_text"]) == ("time", [None], ["03.02.2026"])
    assert u["time"][0].isoformat() == "2026-02-03T04:05:06.070000+00:00"


def test_large_documents_close_a_row_group_early(tmp_path):
    fmt = ParquetFormat(batch_rows=1000, batch_bytes=100_000)
    fmt.open(tmp_path, None, False)
    for i in range(5):
        fmt.write({"__NoteId": 4 * (i + 1), "Body": bytes([65 + i]) * 60_000})
    marker = fmt.commit()
    meta = pq.ParquetFile(tmp_path / DATASET_DIR / marker["parts"][0]).metadata
    assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [2, 2, 1]
    assert [r["items"][0]["text"] == [bytes([65 + i]) * 60_000]
            for i, r in enumerate(read_rows(tmp_path))] == [True] * 5


def test_a_value_the_module_never_delivers_is_refused_and_loses_nothing(tmp_path):
    fmt = ParquetFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "A": b"kept"})
    with pytest.raises(TypeError, match="'Bad'.*dict"):
        fmt.write({"__NoteId": 8, "A": b"half", "Bad": {"x": 1}})
    with pytest.raises(TypeError, match="'Mixed'"):
        fmt.write({"__NoteId": 12, "Mixed": [b"run", "path"]})
    fmt.write({"__NoteId": 16})
    fmt.commit()
    rows = read_rows(tmp_path)
    assert [(r["__NoteId"], r["items"] and r["items"][0]["text"]) for r in rows] == [
        (4, [b"kept"]), (16, [])]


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


@pytest.mark.parametrize("marker, message", [
    ({"format": "jsonl", "bytes": 10}, "not describe a Parquet output"),
    ({"format": "parquet", "parts": ["../elsewhere.parquet"]}, "not describe a Parquet output"),
    ({"format": "parquet", "parts": ["part-000001.parquet", "part-000009.parquet"]},
     "lacks part-000009.parquet"),
])
def test_a_marker_that_does_not_match_the_folder_is_refused_untouched(make_db, tmp_path, marker,
                                                                        message):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    before = folder_snapshot(out)
    with pytest.raises(ParquetOutputError, match=message):
        ParquetFormat().open(out, marker, True)
    assert folder_snapshot(out) == before


def test_a_run_of_no_documents_leaves_a_readable_empty_dataset(make_db, tmp_path):
    out = tmp_path / "out"
    export_into(ParquetFormat(), three_docs(make_db, 4, "a"), out)
    db = make_db({"notes": [doc(item("Form", "text", "Memo"))]}, name="memo.nsf")
    export_into(ParquetFormat(), db, out, formula='SELECT Form = "Nothing"')
    table = pq.read_table(out / DATASET_DIR)
    assert table.num_rows == 0 and table.schema.equals(SCHEMA, check_metadata=False)


# -- through the export run and the command ------------------------------------------

def test_runs_of_the_export_write_the_dataset(make_db, tmp_path):
    from quendrilax_tools.run import RunOptions, run_database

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
    files = items_by_name(rows[0])["$FILE"]["files"]
    assert [(out / p).read_bytes() for p in files] == [blob]
    # An incremental run adds what changed as a part of its own.
    notes.append(doc(item("S", "text", "later"), id=12, modified="2099-01-01T00:00:00.00Z"))
    make_db({"notes": notes})
    second = run_database("", db, out, options)
    assert second.ok and second.documents == 1, second.error
    assert len(visible_parts(out)) == 2
    assert [(r["__NoteId"], items_by_name(r)["S"]["text"]) for r in read_rows(out)] == [
        (4, [b"first"]), (8, [b"second"]), (12, [b"later"])]
    # A full run replaces the dataset and leaves nothing of the old one behind.
    third = run_database("", db, out, RunOptions(format="parquet", formula='SELECT S = "later"'))
    assert third.ok, third.error
    assert note_ids(out) == [12]
    assert [p.name for p in (out / DATASET_DIR).iterdir()] == visible_parts(out)


def test_a_failed_run_leaves_the_dataset_as_it_was(make_db, tmp_path):
    from quendrilax_tools.run import RunOptions, run_database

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
        "from quendrilax_tools.formats import FormatError, make_format\n"
        "from quendrilax_tools.run import RunOptions, run_database\n"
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

    ms = time_text_to_ms(text)
    if expected is None:
        assert ms is None
    else:
        epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
        assert (epoch + dt.timedelta(milliseconds=ms)).isoformat() == expected
