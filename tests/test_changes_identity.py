"""A document keeps its identity whatever its items say: items named like the header
keys (__UNID, __NoteId, __ModifyDate) keep their values as items (__UNID_, ...), and
the document is recorded, merged, changed and deleted by its note's own header, in
every format."""

import datetime as dt
import json
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.registry import FORMATS
from quendrilax_tools.run.database_run import RunOptions, run_database

UNIDS = {8: "8" * 32, 12: "c" * 32}
SHADOWS = [item("__UNID", "text", "mine"), item("__NoteId", "number", 3),
           item("__ModifyDate", "time", "2030-01-01T00:00:00.00Z")]


def note(note_id, body, modified, *extra):
    return doc(item("Body", "text", body), *extra, id=note_id, unid=UNIDS[note_id],
               modified=modified)


def database(tmp_path, *notes):
    return build_db(tmp_path, {"notes": list(notes)})


@pytest.fixture(params=sorted(FORMATS))
def fmt(request):
    if FORMATS[request.param].extra:
        pytest.importorskip(FORMATS[request.param].extra)
    return request.param


def rows(fmt, out):
    """Every record of the output as {column: value}, in the order written (a Delta
    table: its rows in note-ID order), the modified time as its text."""
    if fmt == "jsonl":
        text = (Path(out) / "documents.jsonl").read_text()
        return [json.loads(line) for line in text.splitlines()]
    if fmt == "parquet":
        import pyarrow.dataset as ds
        import pyarrow.parquet as pq

        from quendrilax_tools.formats.arrow_columns import unified_schema

        parts = sorted(str(p) for p in (Path(out) / "documents").glob("part-*.parquet"))
        schema = unified_schema(pq.read_schema(p) for p in parts)
        found = ds.dataset(parts, schema=schema, format="parquet").to_table().to_pylist()
    else:
        import deltalake

        table = deltalake.DeltaTable(str(Path(out) / "documents"))
        found = sorted(table.to_pyarrow_dataset().to_table().to_pylist(),
                       key=lambda row: row["__NoteId"])
    for row in found:
        row["__ModifyDate"] = row.pop("__ModifyDateText")
    return found


def current(records):
    """The documents a log (or table) holds now: the latest record of each UNID,
    none for a UNID whose latest record is a deletion."""
    latest = {}
    for record in records:
        latest[record["__UNID"]] = record
    return {unid: r for unid, r in latest.items() if not r.get("__Deleted")}


def export(db, out, fmt, **options):
    result = run_database("", str(db), out, RunOptions(format=fmt, **options))
    assert result.ok, result.error
    return result


def test_items_named_like_the_header_never_take_over_the_identity(tmp_path, fmt):
    out = tmp_path / "out"
    first = "2026-01-02T00:00:00.00Z"
    db = database(tmp_path, note(8, "b", first, *SHADOWS), note(12, "c", first))
    export(db, out, fmt)
    written = current(rows(fmt, out))
    assert sorted(written) == sorted(UNIDS.values())
    shadowed = written[UNIDS[8]]
    assert (shadowed["__NoteId"], shadowed["__ModifyDate"], shadowed["Body"]) == (8, first, "b")
    # The items keep their values, under the names the formats give them.
    assert (shadowed["__UNID_"], shadowed["__NoteId_"]) == ("mine", 3.0)
    assert shadowed["__ModifyDate_"] in ("2030-01-01T00:00:00.00Z",  # JSON: the time's text
                                         dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc))

    # Nothing changed: nothing written.
    again = export(db, out, fmt, incremental=True)
    assert (again.new, again.changed, again.deleted, again.documents) == (0, 0, 0, 0)

    # Changed: written once, under its own identity.
    later = "2026-03-04T00:00:00.00Z"
    build_db(tmp_path, {"notes": [note(8, "b2", later, *SHADOWS), note(12, "c", first)]})
    changed = export(db, out, fmt, incremental=True)
    assert (changed.new, changed.changed, changed.deleted) == (0, 1, 0)
    written = current(rows(fmt, out))
    assert (written[UNIDS[8]]["Body"], written[UNIDS[8]]["__ModifyDate"]) == ("b2", later)
    assert export(db, out, fmt, incremental=True).documents == 0

    # Deleted: a deletion record (or row removed), and gone from the current documents.
    build_db(tmp_path, {"notes": [note(12, "c", first)]})
    gone = export(db, out, fmt, incremental=True)
    assert (gone.new, gone.changed, gone.deleted) == (0, 0, 1)
    assert list(current(rows(fmt, out))) == [UNIDS[12]]
    if fmt == "delta":
        assert [r["__NoteId"] for r in rows(fmt, out)] == [12]  # one row a document


def test_attachment_records_carry_the_notes_own_header(tmp_path):
    out = tmp_path / "out"
    attachment = {"name": "$FILE", "type": "attachment", "filename": "a.bin",
                  "content": "attached " * 10}
    db = database(tmp_path, note(8, "b", "2026-01-02T00:00:00.00Z", *SHADOWS, attachment))
    export(db, out, "jsonl")
    [record] = [json.loads(line) for line in (out / "attachments.jsonl").read_text().splitlines()]
    assert (record["__UNID"], record["__NoteId"], record["__ModifyDate"]) == \
        (UNIDS[8], 8, "2026-01-02T00:00:00.00Z")
