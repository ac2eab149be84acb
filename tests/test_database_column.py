"""Every row says where it came from: __Database, the database's identity, in the
documents, deletion records and attachments of every format; an item of that name keeps
its value in a column of its own; an output written before the column was added takes
incremental runs still (the new rows carry it, the earlier ones stay without)."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats import field_names
from quendrilax_tools.identity import identify
from quendrilax_tools.manifest import database_text
from quendrilax_tools.rules import DATABASE, HEADER_COLUMNS
from quendrilax_tools.run import database_run
from quendrilax_tools.run.database_run import RunOptions, run_database

FORMATS = ["jsonl", "parquet", "delta"]


def unid(note_id):
    return f"{'cd' * 12}{note_id:08x}"


def note(note_id, body, *extra, modified="2026-01-01T00:00:00.00Z"):
    return doc(item("Body", "text", body), *extra, id=note_id, unid=unid(note_id),
               modified=modified)


def attachment(filename, content):
    return {"name": "$FILE", "type": "attachment", "filename": filename, "host": 0,
            "content": content}


def available(fmt):
    if fmt != "jsonl":
        pytest.importorskip("pyarrow")
    if fmt == "delta":
        pytest.importorskip("deltalake")
    return fmt


def jsonl_rows(out, table):
    path = Path(out) / f"{table}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()]


def parquet_rows(out, table):
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    from quendrilax_tools.formats.arrow_columns import unified_schema

    parts = sorted(str(p) for p in (Path(out) / table).glob("part-*.parquet"))
    schema = unified_schema(pq.read_schema(p) for p in parts)
    return ds.dataset(parts, schema=schema, format="parquet").to_table().to_pylist()


def delta_rows(out, table):
    import deltalake

    return deltalake.DeltaTable(str(Path(out) / table)).to_pyarrow_dataset().to_table().to_pylist()


READ = {"jsonl": jsonl_rows, "parquet": parquet_rows, "delta": delta_rows}


def export(db, out, fmt, **options):
    result = run_database("", str(db), out, RunOptions(format=fmt, **options))
    assert result.ok, result.error
    return result


@pytest.mark.parametrize("fmt", FORMATS)
def test_documents_deletions_and_attachments_carry_the_database(tmp_path, fmt):
    available(fmt)
    notes = [note(4, "a", attachment("a.txt", "one")), note(8, "b"), note(12, "c")]
    db = build_db(tmp_path, {"notes": notes})
    out = tmp_path / "out"
    export(db, out, fmt)
    # One gone, one changed: an incremental run writes a deletion record and a row.
    build_db(tmp_path, {"notes": [notes[0], note(12, "c2", modified="2026-02-01T00:00:00.00Z")]})
    export(db, out, fmt, incremental=True)
    expected = database_text(identify("", str(db)))
    documents = READ[fmt](out, "documents")
    attachments = READ[fmt](out, "attachments")
    deletions = [r for r in documents if r.get("__Deleted")]
    # Delta keeps the current rows only: the deleted document's row goes.
    assert len(deletions) == (0 if fmt == "delta" else 1)
    assert len(documents) == (2 if fmt == "delta" else 5) and len(attachments) == 1
    assert {r[DATABASE] for r in documents + attachments} == {expected}
    if fmt == "parquet":
        import pyarrow.parquet as pq

        # One value in every row: Parquet keeps the column as a dictionary.
        part = pq.ParquetFile(next((out / "documents").glob("part-*.parquet")))
        column = part.schema_arrow.get_field_index(DATABASE)
        encodings = part.metadata.row_group(0).column(column).encodings
        assert any("DICTIONARY" in e for e in encodings), encodings


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_item_named_like_the_column_keeps_its_value(tmp_path, fmt):
    available(fmt)
    db = build_db(tmp_path, {"notes": [
        note(4, "a", item("__Database", "text", "mine")),
        note(8, "b", item("__database", "number", 7)),
    ]})
    out = tmp_path / "out"
    export(db, out, fmt)
    rows = sorted(READ[fmt](out, "documents"), key=lambda r: r["__NoteId"])
    expected = database_text(identify("", str(db)))
    assert [r[DATABASE] for r in rows] == [expected, expected]
    # Both spellings are one item name, as in Notes: one field, a column per kind.
    assert rows[0]["__Database_"] == "mine"
    assert rows[1]["__Database__number"] == 7


def test_standard_output_lines_carry_the_database(tmp_path):
    db = build_db(tmp_path, {"notes": [note(4, "a"), note(8, "b")]})
    command = Path(sys.executable).parent / "quendrilax-export"
    done = subprocess.run([str(command), str(db), "-", "--quiet"], capture_output=True,
                          text=True, check=True)
    expected = database_text(identify("", str(db)))
    assert [json.loads(line)[DATABASE] for line in done.stdout.splitlines()] == [expected] * 2


@pytest.fixture
def earlier_version(monkeypatch):
    """Runs write as before the column was added: no __Database, and its name free for
    an item; undone by calling the returned function."""
    monkeypatch.setattr(database_run, "database_text", lambda identity: None)
    headers = tuple(h for h in HEADER_COLUMNS if h != DATABASE)
    monkeypatch.setattr(field_names, "HEADER_COLUMNS", headers)
    monkeypatch.setattr(field_names, "_HEADERS", frozenset(headers))
    return monkeypatch.undo


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_incremental_run_adds_the_column_to_an_earlier_output(tmp_path, fmt,
                                                                 earlier_version):
    """The earlier rows stay as they were written, without the database (null in a
    table); the rows of the run carry it."""
    available(fmt)
    db = build_db(tmp_path, {"notes": [note(4, "a"), note(8, "b")]})
    out = tmp_path / "out"
    export(db, out, fmt)
    assert all(DATABASE not in r for r in READ[fmt](out, "documents"))
    earlier_version()
    build_db(tmp_path, {"notes": [note(4, "a"), note(8, "b2", modified="2026-02-01T00:00:00.00Z"),
                                  note(12, "c")]})
    result = export(db, out, fmt, incremental=True)
    assert (result.new, result.changed) == (1, 1)
    expected = database_text(identify("", str(db)))
    found = sorted((r["__NoteId"], r["Body"], r.get(DATABASE))
                   for r in READ[fmt](out, "documents"))
    earlier = [(4, "a", None)] + ([] if fmt == "delta" else [(8, "b", None)])
    assert found == sorted(earlier + [(8, "b2", expected), (12, "c", expected)])


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_earlier_item_column_of_that_name_stops_an_incremental_run(tmp_path, fmt,
                                                                     earlier_version):
    """Its rows hold the item's values under __Database: adding the database's there
    would mix the two, so the run is refused with a line saying so, and a full run
    writes the output anew."""
    available(fmt)
    db = build_db(tmp_path, {"notes": [note(4, "a", item("__Database", "text", "mine"))]})
    out = tmp_path / "out"
    export(db, out, fmt)
    earlier_version()
    before = READ[fmt](out, "documents")
    result = run_database("", str(db), out, RunOptions(format=fmt, incremental=True))
    assert not result.ok and "'__Database'" in result.error
    assert "without --incremental" in result.error
    assert READ[fmt](out, "documents") == before
    export(db, out, fmt)
    [row] = READ[fmt](out, "documents")
    assert (row["__Database_"], row[DATABASE]) == ("mine", database_text(identify("", str(db))))


@pytest.mark.parametrize("name, reason", [("a\0b.nsf", "NUL"), ("a\udcff.nsf", "not valid text")])
def test_a_database_name_that_names_no_file_is_refused_in_one_line(tmp_path, name, reason):
    result = run_database("", name, tmp_path / "out", RunOptions())
    assert result.refused and reason in result.error and "\n" not in result.error
    assert not (tmp_path / "out").exists()

