"""A Parquet export of every kind of item, over several parts and incremental runs, read
back with DuckDB, polars and pyarrow as docs/formats.md shows them: every value comes back,
and the current documents come out of a change log."""

import datetime as dt
from pathlib import Path

import pytest

from conftest import doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pc = pytest.importorskip("pyarrow.compute")

from quendrilax_tools.formats.parquet import ParquetFormat  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

UTC = dt.timezone.utc
PARENT = "00000004000000030000000200000001"
LATER = "2099-01-01T00:00:00.00Z"
FULL_AT = dt.datetime(2026, 2, 3, 4, 5, 6, 70000, tzinfo=UTC)
LEGACY = "G\\xf6\\xdfe"   # the column of the item name b"G\xf6\xdfe"

FIRST_RUN = [
    doc(item("Subject", "text", "parent"), unid=PARENT, id=4),
    doc(item("Form", "text", "Order"), item("Amount", "number", 10),
        item("Due", "time", "2026-02-03T04:05:06.07Z"), item("Tags", "textlist", ["a", "b"]),
        item("Body", "richtext", [{"text": "run 1"}, {"text": "run 2"}]),
        item("Html", "html", "<b>x</b>"), item("Legacy", "text", hex="636166e9"),
        {"name_hex": "47f6df65", "type": "number", "value": 3},
        item("Counts", "numberlist", [1, 2.5]),
        item("Dates", "timelist", ["2026-01-01", "2026-02-03T04:05:06.07Z"]),
        item("$REF", "noterefs", [PARENT]),
        {"name": "$FILE", "type": "attachment", "filename": "a.txt", "content": "hi"},
        id=8),
    doc(item("form", "text", "Order"), item("AMOUNT", "text", "12,50"),
        item("Due", "time", "2026-02-04"), item("Tags", "textlist", []),
        {"name_hex": "47f6df65", "type": "text", "hex": "fe"}, id=12),
]
SECOND_RUN = [
    doc(item("Form", "text", "Memo"), item("Amount", "number", 5),
        item("Amount__text", "text", "real"), item("__raw", "text", "item"),
        item("Counts", "number", 7), id=16, modified=LATER),
]

# Every column, and each document's values; what a row lacks is null.
EXPECTED = {
    4: {"Subject": "parent"},
    8: {"Form": "Order", "Amount": 10.0, "Due": FULL_AT, "Tags": ["a", "b"],
        "Body": ["run 1", "run 2"], "Html": "<b>x</b>", "Legacy": "caf\ufffd", LEGACY: 3.0,
        "Counts": [1.0, 2.5], "Dates": [dt.datetime(2026, 1, 1, tzinfo=UTC), FULL_AT],
        "$REF": [PARENT], "__raw": {"Legacy": [b"caf\xe9"], "Dates": [b"2026-01-01",
                                                                   b"2026-02-03T04:05:06.07Z"]}},
    12: {"Form": "Order", "Amount__text": "12,50", "Due": dt.datetime(2026, 2, 4, tzinfo=UTC),
         "Tags": [], LEGACY + "__text": "\ufffd",
         "__raw": {"Due": [b"2026-02-04"], LEGACY + "__text": [b"\xfe"]}},
    16: {"Form": "Memo", "Amount": 5.0, "Amount__text_": "real", "__raw_": "item",
         "Counts__number": 7.0},
}
ITEM_COLUMNS = ["Subject", "Form", "Amount", "Due", "Tags", "Body", "Html", "Legacy", LEGACY,
                "Counts", "Dates", "$REF", "$FILE", "Amount__text", LEGACY + "__text",
                "Amount__text_", "__raw_", "Counts__number"]


@pytest.fixture
def exported(make_db, tmp_path):
    """An output folder of two runs: a full one in row groups of one document (so that
    new columns cut parts), then an incremental one."""
    out = tmp_path / "out"
    db = make_db({"notes": FIRST_RUN})
    first = run_database("", db, out, RunOptions(format="parquet", row_group_size=1))
    assert first.ok, first.error
    make_db({"notes": FIRST_RUN + SECOND_RUN})
    second = run_database("", db, out, RunOptions(format="parquet", incremental=True))
    assert second.ok and second.documents == 1, second.error
    return out


def check_rows(out, rows):
    """Rows (dicts by column; a map as a dict or as pairs) against EXPECTED."""
    assert [r["__NoteId"] for r in rows] == [4, 8, 12, 16]
    for row in rows:
        wanted = EXPECTED[row["__NoteId"]]
        raw = row["__raw"]
        got = {c: row[c] for c in ITEM_COLUMNS if row[c] is not None and c != "$FILE"}
        if raw:
            got["__raw"] = dict(raw)
        assert got == wanted, row["__NoteId"]
        assert row["__Deleted"] is False
        if row["__NoteId"] == 8:
            (path,) = row["$FILE"]
            assert (out / path).read_bytes() == b"hi"


def test_the_export_has_several_parts(exported):
    assert len(list((exported / "documents").glob("part-*.parquet"))) >= 3


def test_pyarrow_with_the_unified_schema(exported):
    parts = sorted((exported / "documents").glob("part-*.parquet"))
    schema = pa.unify_schemas([pq.read_schema(p) for p in parts])
    table = pq.read_table(exported / "documents", schema=schema)
    check_rows(exported, table.sort_by("__NoteId").to_pylist())
    assert table.schema.field("Amount").type == pa.float64()
    assert table.schema.field("Due").type == pa.timestamp("ms", tz="UTC")


def test_duckdb_union_by_name(exported):
    duckdb = pytest.importorskip("duckdb")
    source = f"read_parquet('{exported}/documents/*.parquet', union_by_name=true)"
    result = duckdb.sql(f"SELECT * FROM {source} ORDER BY __NoteId")
    check_rows(exported, [dict(zip(result.columns, r)) for r in result.fetchall()])
    # The question the one-list-of-items table made hard.
    assert duckdb.sql(f"SELECT Form, sum(Amount) FROM {source} WHERE Form IS NOT NULL "
                      "GROUP BY Form ORDER BY Form").fetchall() == [("Memo", 5.0),
                                                                    ("Order", 10.0)]


def test_polars_concat_diagonal(exported):
    pl = pytest.importorskip("polars")
    parts = sorted((exported / "documents").glob("part-*.parquet"))
    frame = pl.concat([pl.read_parquet(p) for p in parts], how="diagonal_relaxed")
    check_rows(exported, frame.sort("__NoteId").to_dicts())


# -- the current documents of a change log -----------------------------------------------

UNIDS = {n: f"{n:032x}" for n in (1, 2, 3)}


@pytest.fixture
def change_log(tmp_path):
    """Three runs: documents written, one changed, one deleted (as an incremental run
    writes them), in parts of their own."""
    runs = [
        [{"__NoteId": 4, "__UNID": UNIDS[1], "__ModifyDate": "2026-01-01T00:00:00.00Z",
          "Amount": 1.0},
         {"__NoteId": 8, "__UNID": UNIDS[2], "__ModifyDate": "2026-01-01T00:00:00.00Z",
          "Amount": 2.0}],
        [{"__NoteId": 4, "__UNID": UNIDS[1], "__ModifyDate": "2026-01-02T00:00:00.00Z",
          "Amount": 10.0},
         {"__NoteId": 12, "__UNID": UNIDS[3], "__ModifyDate": "2026-01-02T00:00:00.00Z",
          "Amount": 3.0}],
        [{"__NoteId": 8, "__UNID": UNIDS[2], "__Deleted": True}],
    ]
    committed = None
    for records in runs:
        fmt = ParquetFormat()
        fmt.open(tmp_path, committed, committed is not None)
        for record in records:
            fmt.write(record)
        committed = fmt.commit()
        fmt.finish()
    return tmp_path


CURRENT = [(UNIDS[1], 10.0), (UNIDS[3], 3.0)]


def test_current_documents_with_duckdb(change_log):
    duckdb = pytest.importorskip("duckdb")
    current = duckdb.sql(f"""
        SELECT * FROM read_parquet('{change_log}/documents/*.parquet', union_by_name=true,
                                   filename=true, file_row_number=true)
        QUALIFY row_number() OVER (PARTITION BY __UNID
                                   ORDER BY filename DESC, file_row_number DESC) = 1
            AND NOT __Deleted
        ORDER BY __UNID""")
    assert current.project("__UNID, Amount").fetchall() == CURRENT


def test_current_documents_with_polars(change_log):
    pl = pytest.importorskip("polars")
    parts = sorted((change_log / "documents").glob("part-*.parquet"))
    log = pl.concat([pl.read_parquet(p) for p in parts], how="diagonal_relaxed")
    current = (log.unique("__UNID", keep="last", maintain_order=True)
               .filter(~pl.col("__Deleted")).sort("__UNID"))
    assert current.select("__UNID", "Amount").rows() == CURRENT


def test_current_documents_with_pyarrow(change_log):
    parts = sorted(Path(change_log, "documents").glob("part-*.parquet"))
    schema = pa.unify_schemas([pq.read_schema(p) for p in parts])
    log = pq.read_table(parts[0].parent, schema=schema)  # the parts in order
    log = log.append_column("row", pa.array(range(log.num_rows)))
    last = log.group_by("__UNID").aggregate([("row", "max")]).column("row_max")
    current = log.take(last).filter(pc.invert(log.take(last).column("__Deleted")))
    assert sorted(zip(current["__UNID"].to_pylist(), current["Amount"].to_pylist())) == CURRENT
