"""schema.json beside an output: every column the output holds, with the type its writer
gives it, after full and incremental runs (on either implementation: the fast writers
write through the same field names); written back when a run is undone after its commit."""

import base64
import json

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import quendrilax_tools as qt  # noqa: E402
from quendrilax_tools.faces.output_tables import arrow_type  # noqa: E402
from quendrilax_tools.formats import arrow_columns, schema_file  # noqa: E402
from quendrilax_tools.formats.jsonl import JsonLinesFormat  # noqa: E402
from quendrilax_tools.formats.parquet import ParquetFormat, attachment_schema  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

LATER = "2099-01-01T00:00:00.00Z"
LEGACY = "G\\xf6\\xdfe"   # the column of the item name b"G\xf6\xdfe"
FIRST = [doc(item("Subject", "text", f"s{i}"), item("Amount", "number", i),
             item("Tags", "textlist", ["a", "b"]), item("Due", "time", "2026-02-03T04:05:06.07Z"),
             item("Counts", "numberlist", [1, 2]), item("Dates", "timelist", ["2026-01-01"]),
             id=4 * i) for i in range(1, 40)]
SECOND = [doc(item("Amount", "text", "12,50"), item("Late", "number", 1),
              {"name_hex": "47f6df65", "type": "text", "hex": "fe"},
              item("Body", "richtext", [{"text": "run"}]), id=400, modified=LATER)]


def schema(folder):
    return json.loads((folder / "schema.json").read_text())


@pytest.fixture(params=["jsonl", "parquet"])
def exported(request, tmp_path):
    """An output of a full run (in row groups of ten documents) and an incremental one
    that brings new columns and kinds."""
    out = tmp_path / "out"
    db = str(build_db(tmp_path, {"notes": FIRST}))
    options = dict(format=request.param, row_group_size=10) if request.param == "parquet" \
        else dict(format="jsonl")
    assert run_database("", db, out, RunOptions(**options)).ok
    build_db(tmp_path, {"notes": FIRST[1:] + SECOND})
    result = run_database("", db, out, RunOptions(**options, incremental=True))
    assert result.ok and result.deleted == 1, result.error
    return request.param, out


def test_every_column_of_the_output_with_its_type(exported):
    fmt, out = exported
    described = schema(out)
    # Read with those columns: texts that are not UTF-8 keep their bytes under __raw.
    table = qt.current_documents(out)
    assert table.num_rows == len(FIRST) - 1 + len(SECOND)
    [raw] = [r["__raw"] for r in table.to_pylist() if r["__NoteId"] == SECOND[0]["id"]]
    exact = base64.b64decode(raw[LEGACY]) if fmt == "jsonl" else dict(raw)[LEGACY][0]
    assert exact == bytes.fromhex(SECOND[0]["items"][2]["hex"])
    assert described["format"] == fmt
    columns = {c["name"]: c for c in described["documents"]}
    if fmt == "jsonl":
        keys = set()
        for line in (out / "documents.jsonl").read_bytes().splitlines():
            keys.update(json.loads(line))
        assert keys <= set(columns)
        assert {"Late", "Amount__text", LEGACY, "__names", "__raw", "__Deleted"} <= keys
        attachments = {c["name"] for c in described["attachments"]}
        assert {"__UNID", "item", "index", "path", "size", "sha256"} <= attachments
        return
    parts = sorted((out / "documents").glob("part-*.parquet"))
    assert len(parts) >= 2
    unified = pa.unify_schemas([pq.read_schema(p) for p in parts])
    described_types = {name: arrow_type(c["arrow"]) for name, c in columns.items()}
    assert {f.name: f.type for f in unified}.items() <= described_types.items()
    assert set(unified.names) | {"__Database"} == set(columns)
    assert [(c["name"], arrow_type(c["arrow"])) for c in described["attachments"]] == [
        (f.name, f.type) for f in attachment_schema(database=True)]


def test_each_kind_is_spelled_as_the_arrow_columns_make_it():
    for kind, arrow in arrow_columns.KIND_TYPES.items():
        assert schema_file.ARROW_KIND_TYPES[kind][0] == str(arrow)
        assert arrow_type(str(arrow)) == arrow
    assert arrow_type(str(arrow_columns.RAW_TYPE)) == arrow_columns.RAW_TYPE


@pytest.mark.parametrize("fmt", [JsonLinesFormat, ParquetFormat], ids=["jsonl", "parquet"])
def test_a_run_undone_after_its_commit_leaves_the_schema_it_found(tmp_path, fmt):
    header = {"__NoteId": 4, "__UNID": "a" * 32, "__ModifyDate": "2026-01-01T00:00:00.00Z"}
    first = fmt()
    first.open(tmp_path, None, False)
    first.write({**header, "Subject": b"one"})
    marker = first.commit()
    first.finish()
    before = (tmp_path / "schema.json").read_bytes()
    second = fmt()
    second.open(tmp_path, marker, True)
    second.write({**header, "__NoteId": 8, "Subject": 2.5, "New": b"x"})
    second.commit()
    assert "New" in {c["name"] for c in schema(tmp_path)["documents"]}
    second.abort()
    assert (tmp_path / "schema.json").read_bytes() == before
    # A first run undone leaves no schema file.
    (tmp_path / "schema.json").unlink()
    empty = tmp_path / "empty"
    empty.mkdir()
    third = fmt()
    third.open(empty, None, False)
    third.write(header)
    third.commit()
    third.abort()
    assert not (empty / "schema.json").exists()


def test_a_delta_output_says_what_its_tables_hold(tmp_path):
    deltalake = pytest.importorskip("deltalake")
    out = tmp_path / "out"
    db = str(build_db(tmp_path, {"notes": FIRST}))
    assert run_database("", db, out, RunOptions(format="delta")).ok
    build_db(tmp_path, {"notes": FIRST[1:] + SECOND})
    assert run_database("", db, out, RunOptions(format="delta", incremental=True)).ok
    described = schema(out)
    for name in ("documents", "attachments"):
        table = pa.schema(deltalake.DeltaTable(str(out / name)).schema().to_arrow())
        types = {c["name"]: arrow_type(c["arrow"]) for c in described[name]}
        assert {f.name: f.type for f in table}.items() <= types.items()
        assert set(types) - set(table.names) <= {"__Database"}
