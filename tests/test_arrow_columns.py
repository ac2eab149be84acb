"""Documents as Arrow record batches with one column per field: every kind typed, mixed
kinds side by side, exact bytes kept, a schema that grows, read back by pyarrow, DuckDB
and polars."""

import datetime as dt
import json
import math
import os

import pytest

from conftest import doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from quendrilax_tools import documents  # noqa: E402
from quendrilax_tools.formats.arrow_columns import (  # noqa: E402
    BatchBuilder,
    column_map,
    conform,
    fits,
    header_schema,
    item_name_bytes,
    table,
    unified_schema,
)
from quendrilax_tools.formats.field_names import FieldNames  # noqa: E402

UTC = dt.timezone.utc
TS = pa.timestamp("ms", tz="UTC")
UNID = "0f0e0d0c0b0a09080706050403020100"
FULL = "2026-02-03T04:05:06.07Z"
FULL_AT = dt.datetime(2026, 2, 3, 4, 5, 6, 70000, tzinfo=UTC)
DAY_AT = dt.datetime(2026, 2, 3, tzinfo=UTC)
HEADER = ["__NoteId", "__UNID", "__ModifyDate", "__ModifyDateText", "__Deleted"]


def pair_type(value_type):
    return pa.list_(pa.struct([("low", value_type), ("high", value_type)]))


def build(docs, names=None, **options):
    """All the batches of `docs`, taken whenever the builder says a batch is full."""
    builder = BatchBuilder(names, **options)
    batches = []
    for document in docs:
        if builder.add(document):
            batches.append(builder.take())
    last = builder.take()
    if last is not None:
        batches.append(last)
    return batches


def rows(docs, **options):
    return table(build(docs, **options)).to_pylist()


def raw_of(row):
    return dict(row["__raw"] or [])


def write_parts(batches, folder, first=1):
    """What a Parquet writer does with the batches: each part keeps the schema of its
    first batch and takes later ones conformed to it; a batch that brings a column the
    part lacks starts the next part. Returns the part paths."""
    folder.mkdir(parents=True, exist_ok=True)
    paths, writer = [], None
    for batch in batches:
        if writer is None or not fits(writer.schema, batch):
            if writer is not None:
                writer.close()
            paths.append(folder / f"part-{first + len(paths):06d}.parquet")
            writer = pq.ParquetWriter(paths[-1], batch.schema, compression="zstd")
        writer.write_batch(conform(batch, writer.schema))
    if writer is not None:
        writer.close()
    return paths


# value -> {column: (type, value in the column)}, the row's __raw.
KINDS = [
    pytest.param(2.5, {"F": (pa.float64(), 2.5)}, {}, id="number"),
    pytest.param(b"caf\xc3\xa9", {"F": (pa.string(), "café")}, {}, id="text"),
    pytest.param(b"caf\xe9", {"F": (pa.string(), "caf\ufffd")}, {"F": [b"caf\xe9"]},
                 id="text-not-utf8"),
    pytest.param(FULL, {"F": (TS, FULL_AT)}, {}, id="time"),
    pytest.param("2026-02-03", {"F": (TS, DAY_AT)}, {"F": [b"2026-02-03"]}, id="time-date-alone"),
    pytest.param("2026-02-03T06:05:06+02:00", {"F": (TS, dt.datetime(2026, 2, 3, 4, 5, 6, tzinfo=UTC))},
                 {"F": [b"2026-02-03T06:05:06+02:00"]}, id="time-with-offset"),
    pytest.param("03.02.2026", {"F": (TS, None)}, {"F": [b"03.02.2026"]}, id="time-unreadable"),
    pytest.param((b"a", b"\xff", b""), {"F": (pa.list_(pa.string()), ["a", "\ufffd", ""])},
                 {"F": [b"a", b"\xff", b""]}, id="text-list"),
    pytest.param([b"run 1", b"run 2"], {"F": (pa.list_(pa.string()), ["run 1", "run 2"])}, {},
                 id="rich-text"),
    pytest.param(["files/a.pdf", "files/\udcff.txt"],
                 {"F": (pa.list_(pa.string()), ["files/a.pdf", "files/\ufffd.txt"])},
                 {"F": [b"files/a.pdf", b"files/\xff.txt"]}, id="attachment-paths"),
    pytest.param((UNID,), {"F": (pa.list_(pa.string()), [UNID])}, {}, id="note-references"),
    pytest.param((1.0, -0.5), {"F": (pa.list_(pa.float64()), [1.0, -0.5])}, {}, id="number-list"),
    pytest.param((1.0, (2.0, 3.0), (4.0, 5.0)),
                 {"F": (pa.list_(pa.float64()), [1.0]),
                  "F__ranges": (pair_type(pa.float64()),
                                [{"low": 2.0, "high": 3.0}, {"low": 4.0, "high": 5.0}])},
                 {}, id="number-list-with-ranges"),
    pytest.param((FULL, "2026-02-03"), {"F": (pa.list_(TS), [FULL_AT, DAY_AT])},
                 {"F": [FULL.encode(), b"2026-02-03"]}, id="time-list"),
    pytest.param(((FULL, FULL),),
                 {"F": (pa.list_(TS), []),
                  "F__ranges": (pair_type(TS), [{"low": FULL_AT, "high": FULL_AT}])},
                 {}, id="time-ranges-alone"),
    pytest.param(("2026-02-03", ("2026-02-03", FULL)),
                 {"F": (pa.list_(TS), [DAY_AT]),
                  "F__ranges": (pair_type(TS), [{"low": DAY_AT, "high": FULL_AT}])},
                 {"F": [b"2026-02-03"], "F__ranges": [b"2026-02-03", FULL.encode()]},
                 id="time-list-dates-alone"),
    pytest.param((), {"F": (pa.list_(pa.string()), [])}, {}, id="empty-list"),
]


@pytest.mark.parametrize("value, columns, raw", KINDS)
def test_every_kind_has_its_column_type(value, columns, raw):
    (batch,) = build([{"__NoteId": 4, "F": value}])
    assert batch.schema.names == HEADER + list(columns) + ["__raw"]
    assert {n: batch.schema.field(n).type for n in columns} == {n: t for n, (t, _) in columns.items()}
    (row,) = batch.to_pylist()
    assert {name: row[name] for name in columns} == {n: v for n, (_, v) in columns.items()}
    assert raw_of(row) == raw


def test_numbers_that_are_not_finite_stay_numbers():
    (row,) = rows([{"N": float("nan"), "L": (float("inf"), float("-inf"))}])
    assert math.isnan(row["N"]) and row["L"] == [math.inf, -math.inf] and row["__raw"] is None


def test_header_columns_deletions_and_items_named_like_headers():
    docs = [
        {"__NoteId": 4, "__UNID": UNID, "__ModifyDate": FULL, "S": b"a"},
        {"__NoteId": 8, "__UNID": UNID, "__ModifyDate": "2026-02-03"},
        {"__NoteId": 12, "__UNID": UNID, "__Deleted": True},
        # Items that replaced the header values: the header is null, the item is kept.
        {"__NoteId": 16, "__UNID": b"item", "__ModifyDate": "2026-01-01", "__raw": b"x",
         "__Deleted": b"no"},
    ]
    out = rows(docs)
    headers = [{k: r[k] for k in HEADER} for r in out]
    assert headers == [
        {"__NoteId": 4, "__UNID": UNID, "__ModifyDate": FULL_AT, "__ModifyDateText": FULL,
         "__Deleted": False},
        {"__NoteId": 8, "__UNID": UNID, "__ModifyDate": DAY_AT, "__ModifyDateText": "2026-02-03",
         "__Deleted": False},
        {"__NoteId": 12, "__UNID": UNID, "__ModifyDate": None, "__ModifyDateText": None,
         "__Deleted": True},
        {"__NoteId": 16, "__UNID": None, "__ModifyDate": dt.datetime(2026, 1, 1, tzinfo=UTC),
         "__ModifyDateText": "2026-01-01", "__Deleted": False},
    ]
    assert [(r["__UNID_"], r["__raw_"], r["__Deleted_"], raw_of(r)) for r in out] == [
        (None, None, None, {}), (None, None, None, {}), (None, None, None, {}),
        ("item", "x", "no", {})]


def test_mixed_kinds_case_and_real_names_like_generated_ones():
    docs = [
        {"__NoteId": 4, "Amount": 10.0, "Form": b"Order"},
        {"__NoteId": 8, "amount": b"12,50", "Form": b"Order"},           # a text this time
        {"__NoteId": 12, "AMOUNT": 5.0, "Amount__text": b"real", "form": b"Order"},
        {"__NoteId": 16, "Amount": "2026-02-03", "Form": (b"Order", b"Memo")},
    ]
    table_ = table(build(docs))
    assert table_.column_names == HEADER + ["Amount", "Form", "Amount__text", "Amount__text_",
                                            "Amount__time", "Form__texts", "__raw"]
    assert column_map(table_.schema)["Amount__text"] == {"item": "Amount", "kind": "text"}
    assert column_map(table_.schema)["Amount__text_"] == {"item": "Amount__text", "kind": "text"}
    picked = [{k: v for k, v in r.items() if v is not None and k not in HEADER}
              for r in table_.to_pylist()]
    assert picked == [
        {"Amount": 10.0, "Form": "Order"},
        {"Amount__text": "12,50", "Form": "Order"},
        {"Amount": 5.0, "Amount__text_": "real", "Form": "Order"},
        {"Amount__time": DAY_AT, "Form__texts": ["Order", "Memo"],
         "__raw": [("Amount__time", [b"2026-02-03"])]},
    ]


@pytest.mark.parametrize("document, expected, raw", [
    # The later spelling of one name wins, as a later item of the same name does.
    ({"Amount": 1.0, "amount": 2.0}, {"Amount": 2.0}, {}),
    ({"Amount": b"\xff", "amount": 2.0}, {"Amount": 2.0, "Amount__text": None}, {}),
    ({"Amount": 2.0, "AMOUNT": b"\xff"}, {"Amount": None, "Amount__text": "\ufffd"},
     {"Amount__text": [b"\xff"]}),
    ({"N": (1.0, (2.0, 3.0)), "n": (4.0,)}, {"N": [4.0], "N__ranges": None}, {}),
    ({"T": "2026-02-03", "t": FULL}, {"T": FULL_AT}, {}),
])
def test_one_name_twice_in_a_document_gives_the_last_value(document, expected, raw):
    # Earlier documents made every column, so that the row shows what it cleared.
    earlier = [{"Amount": 0.0, "N": (0.0, (0.0, 0.0)), "T": FULL}, {"Amount": b""}]
    last = table(build([*earlier, document])).to_pylist()[-1]
    assert {k: last[k] for k in expected} == expected
    assert raw_of(last) == raw


def test_names_that_are_not_utf8():
    docs = [{"Gr\udcf6\udcdfe": 1.0, "Caf\udce9": b"x"}, {"GR\udcf6\udcdfE": b"\xfe"}]
    table_ = table(build(docs))
    assert table_.column_names == HEADER + ["Gr\\xf6\\xdfe", "Caf\\xe9", "Gr\\xf6\\xdfe__text",
                                            "__raw"]
    assert item_name_bytes(table_.schema, "Gr\\xf6\\xdfe__text") == b"Gr\xf6\xdfe"
    assert item_name_bytes(table_.schema, "Caf\\xe9") == b"Caf\xe9"
    field = table_.schema.field("Caf\\xe9")
    assert field.metadata[b"quendrilax.item_hex"] == b"436166e9"
    assert field.metadata[b"quendrilax.kind"] == b"text"
    # The stored bytes, decoded as the module decodes them, are the key again.
    assert item_name_bytes(table_.schema, "Caf\\xe9").decode("utf-8", "surrogateescape") == \
        "Caf\udce9"
    assert raw_of(table_.to_pylist()[1]) == {"Gr\\xf6\\xdfe__text": [b"\xfe"]}


def test_a_document_with_a_value_never_delivered_leaves_the_batch_as_it_was():
    builder = BatchBuilder()
    builder.add({"__NoteId": 4, "A": 1.0, "S": b"\xff"})
    with pytest.raises(TypeError, match="not one the export delivers"):
        builder.add({"__NoteId": 8, "A": 2.0, "S": b"\xfe", "New": b"n", "Bad": {"x": 1}})
    builder.add({"__NoteId": 12, "B": 3.0})
    out = builder.take()
    # The failed document's new column has no value in the batch, so it is not there.
    assert out.schema.names == HEADER + ["A", "S", "B", "__raw"]
    assert [(r["__NoteId"], r["A"], r["S"], r["B"], raw_of(r)) for r in out.to_pylist()] == [
        (4, 1.0, "\ufffd", None, {"S": [b"\xff"]}), (12, None, None, 3.0, {})]


def test_batches_are_bounded_and_each_has_the_columns_of_its_documents():
    docs = [{"__NoteId": 4 * i, "N": float(i), **({"Late": b"x"} if i == 4 else {})}
            for i in range(1, 6)]
    batches = build(docs, batch_rows=2)
    assert [b.num_rows for b in batches] == [2, 2, 1]
    assert [b.schema.names for b in batches] == [
        HEADER + ["N", "__raw"], HEADER + ["N", "Late", "__raw"], HEADER + ["N", "__raw"]]
    by_bytes = build([{"S": b"x" * 1000}] * 5, batch_bytes=2500)
    assert [b.num_rows for b in by_bytes] == [3, 2]


def test_a_new_column_after_a_row_group_starts_a_new_part(tmp_path):
    docs = [{"__NoteId": 4, "A": 1.0}, {"__NoteId": 8, "A": 2.0, "S": b"s"},
            {"__NoteId": 12, "A": 3.0}, {"__NoteId": 16, "S": b"t"}]
    batches = build(docs, batch_rows=1)
    parts = write_parts(batches, tmp_path / "documents")
    # The second document brings S: a part of its own, which then takes the rest.
    assert [pq.read_metadata(p).num_rows for p in parts] == [1, 3]
    assert [pq.read_schema(p).names for p in parts] == [HEADER + ["A", "__raw"],
                                                        HEADER + ["A", "S", "__raw"]]
    assert pq.read_metadata(parts[1]).num_row_groups == 3


def test_unified_schema_of_parts_and_of_nothing():
    a = build([{"A": 1.0}])[0].schema
    b = build([{"B": b"x"}])[0].schema
    unified = unified_schema([a, b])
    assert unified.names == HEADER + ["A", "B", "__raw"]
    assert unified.metadata[b"quendrilax.schema"] == b"2"
    assert set(column_map(unified)) == {"A", "B"}
    assert unified_schema([]).equals(header_schema(), check_metadata=True)
    assert table([]).num_rows == 0 and table([]).column_names == HEADER + ["__raw"]


# A database with every kind the module delivers, names and texts that are not UTF-8,
# and fields that change kind from one document to the next.
def every_kind_db(make_db):
    return make_db({"notes": [
        doc(item("Form", "text", "Order"), item("Amount", "number", 10),
            item("Due", "time", "2026-02-03T04:05:06.07Z"), item("Tags", "textlist", ["a", "b"]),
            item("Body", "richtext", [{"text": "run 1"}, {"text": "run 2"}]),
            item("Html", "html", "<b>x</b>"), item("Legacy", "text", hex="6361 66e9".replace(" ", "")),
            {"name_hex": "47f6df65", "type": "number", "value": 3},
            {"name": "$FILE", "type": "attachment", "filename": "a.txt", "host": 0,
             "content": "hi"},
            id=4),
        doc(item("form", "text", "Order"), item("AMOUNT", "text", "12,50"),
            item("Due", "time", "2026-02-04"), item("Tags", "textlist", []),
            {"name_hex": "47f6df65", "type": "text", "hex": "fe"}, id=8),
        doc(item("Form", "text", "Memo"), item("Amount", "number", 5),
            item("Amount__text", "text", "real"), item("__raw", "text", "item"), id=12),
    ]})


EVERY_KIND_COLUMNS = {
    "Form": pa.string(), "Amount": pa.float64(), "Due": TS, "Tags": pa.list_(pa.string()),
    "Body": pa.list_(pa.string()), "Html": pa.string(), "Legacy": pa.string(),
    "G\\xf6\\xdfe": pa.float64(), "$FILE": pa.list_(pa.string()), "Amount__text": pa.string(),
    "G\\xf6\\xdfe__text": pa.string(), "Amount__text_": pa.string(), "__raw_": pa.string(),
}


def read_every_kind(make_db, tmp_path, batch_rows):
    db = every_kind_db(make_db)
    folder = tmp_path / "attachments"
    folder.mkdir()
    docs = list(documents(db, attachments_to=folder))
    for d in docs:  # references made relative to the output folder, as the export does
        if "$FILE" in d:
            d["$FILE"] = [os.path.relpath(r[len("file://./"):], tmp_path) for r in d["$FILE"]]
    return write_parts(build(docs, batch_rows=batch_rows), tmp_path / "documents")


EXPECTED_ROWS = [
    {"__NoteId": 4, "Form": "Order", "Amount": 10.0, "Due": FULL_AT, "Tags": ["a", "b"],
     "Body": ["run 1", "run 2"], "Html": "<b>x</b>", "Legacy": "caf\ufffd", "G\\xf6\\xdfe": 3.0,
     "$FILE": ["attachments/0.txt"], "Amount__text": None, "G\\xf6\\xdfe__text": None,
     "Amount__text_": None, "__raw_": None, "__raw": {"Legacy": [b"caf\xe9"]}},
    {"__NoteId": 8, "Form": "Order", "Amount": None, "Due": dt.datetime(2026, 2, 4, tzinfo=UTC),
     "Tags": [], "Body": None, "Html": None, "Legacy": None, "G\\xf6\\xdfe": None, "$FILE": None,
     "Amount__text": "12,50", "G\\xf6\\xdfe__text": "\ufffd", "Amount__text_": None,
     "__raw_": None, "__raw": {"Due": [b"2026-02-04"], "G\\xf6\\xdfe__text": [b"\xfe"]}},
    {"__NoteId": 12, "Form": "Memo", "Amount": 5.0, "Due": None, "Tags": None, "Body": None,
     "Html": None, "Legacy": None, "G\\xf6\\xdfe": None, "$FILE": None, "Amount__text": None,
     "G\\xf6\\xdfe__text": None, "Amount__text_": "real", "__raw_": "item", "__raw": None},
]


def normalised(row):
    """A row with its __raw as a dict (readers give maps as pairs or as dicts)."""
    row = dict(row)
    raw = row.get("__raw")
    row["__raw"] = dict(raw) if raw is not None else None
    return {k: row[k] for k in EXPECTED_ROWS[0]}


@pytest.mark.parametrize("batch_rows", [1, 10_000])
def test_a_real_database_read_back_with_pyarrow(make_db, tmp_path, batch_rows):
    parts = read_every_kind(make_db, tmp_path, batch_rows)
    schema = unified_schema(pq.read_schema(p) for p in parts)
    assert {name: schema.field(name).type for name in EVERY_KIND_COLUMNS} == EVERY_KIND_COLUMNS
    got = pq.read_table(tmp_path / "documents", schema=schema).to_pylist()
    assert [normalised(r) for r in got] == EXPECTED_ROWS
    assert item_name_bytes(schema, "G\\xf6\\xdfe__text") == b"G\xf6\xdfe"
    assert item_name_bytes(schema, "__raw_") == b"__raw"


def test_a_real_database_read_back_with_duckdb(make_db, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    read_every_kind(make_db, tmp_path, batch_rows=1)
    source = f"read_parquet('{tmp_path}/documents/*.parquet', union_by_name=true)"
    # The question the one-list-of-items layout made hard: a sum by form, by name.
    totals = duckdb.sql(f"SELECT Form, sum(Amount), count(Amount__text) FROM {source} "
                        "GROUP BY Form ORDER BY Form").fetchall()
    assert totals == [("Memo", 5.0, 0), ("Order", 10.0, 1)]
    result = duckdb.sql(f"SELECT * FROM {source} ORDER BY __NoteId")
    got = [dict(zip(result.columns, r)) for r in result.fetchall()]
    assert [normalised(r) for r in got] == EXPECTED_ROWS


def test_a_real_database_read_back_with_polars(make_db, tmp_path):
    pl = pytest.importorskip("polars")
    parts = read_every_kind(make_db, tmp_path, batch_rows=1)
    # polars takes the first part's columns unless given the unified schema.
    schema = pl.from_arrow(unified_schema(pq.read_schema(p) for p in parts).empty_table()).schema
    frame = pl.read_parquet(parts, schema=schema, missing_columns="insert")
    assert [normalised(r) for r in frame.to_dicts()] == EXPECTED_ROWS
    assert frame.group_by("Form").agg(pl.col("Amount").sum()).sort("Form").rows() == \
        [("Memo", 5.0), ("Order", 10.0)]


def test_an_incremental_run_keeps_each_column_type(tmp_path):
    first = [{"__NoteId": 4, "Amount": 1.0, "When": FULL}]
    names = FieldNames()
    parts = write_parts(build(first, names), tmp_path / "documents")
    saved = json.loads(json.dumps(names.state()))
    # The next run: the same names seen with other kinds, and new ones.
    later = [{"__NoteId": 8, "amount": b"x", "When": (FULL,), "New": 2.0},
             {"__NoteId": 4, "AMOUNT": 3.0, "when": "2026-02-03"}]
    parts += write_parts(build(later, FieldNames.from_state(saved)), tmp_path / "documents",
                         first=2)
    schema = unified_schema(pq.read_schema(p) for p in parts)  # no type clashes
    assert schema.names == HEADER + ["Amount", "When", "Amount__text", "When__times", "New",
                                     "__raw"]
    got = pq.read_table(tmp_path / "documents", schema=schema).to_pylist()
    assert [(r["__NoteId"], r["Amount"], r["Amount__text"], r["When"], r["When__times"])
            for r in got] == [(4, 1.0, None, FULL_AT, None), (8, None, "x", None, [FULL_AT]),
                              (4, 3.0, None, DAY_AT, None)]


# Documents of the same keys are taken whole and sorted into columns at take(); these
# sequences mix them with documents that must go item by item (another type under the
# same key, an empty or odd list, two spellings of one name, texts and times that the
# columns cannot say exactly), across batches.
SAME_KEYS = [
    {"__NoteId": 4, "__UNID": UNID, "__ModifyDate": FULL, "A": b"a", "N": 1.0, "T": FULL,
     "L": (b"x", b"y"), "R": [b"run"]},
    {"__NoteId": 8, "__UNID": UNID, "__ModifyDate": FULL, "A": b"\xff", "N": 2.0,
     "T": "2026-02-03", "L": (b"\xfe",), "R": [b"r1", b"r2"]},
    {"__NoteId": 12, "__UNID": UNID, "__ModifyDate": FULL, "A": 3.0, "N": b"text",
     "T": 7.0, "L": (), "R": ["files/p"]},
    {"__NoteId": 16, "__UNID": UNID, "__ModifyDate": "08.07.2026", "A": b"b", "N": 3.0,
     "T": "not a time", "L": (b"z",), "R": [b"r"]},
    {"__NoteId": 20, "A": b"other keys", "a": b"second spelling"},
    {"__NoteId": 24, "__UNID": UNID, "__ModifyDate": FULL, "A": b"c", "N": 4.0, "T": FULL,
     "L": (1.0, 2.0), "R": [b"r"]},
    {"__NoteId": 28, "__UNID": UNID, "__ModifyDate": FULL, "A": b"d", "N": 5.0, "T": FULL,
     "L": (b"ok", b"\x80"), "R": [b"r"]},
    {"__NoteId": 32, "__UNID": 9, "__Deleted": True},
    {"__NoteId": 36, "__UNID": 9, "__Deleted": True},
]


# Dates alone among full times, in texts that are all UTF-8: __raw holds only those.
DATES = [{"__NoteId": 4 * i, "D": f"2026-02-0{i}" if i % 3 else FULL, "S": b"s", "E": FULL}
         for i in range(1, 10)]
SEQUENCES = {"as listed": SAME_KEYS, "reversed": SAME_KEYS[::-1], "twice": SAME_KEYS * 2,
             "dates": DATES, "dates and others": DATES + SAME_KEYS + DATES}


@pytest.mark.parametrize("batch_rows", [1, 2, 3, 100])
@pytest.mark.parametrize("order", SEQUENCES)
def test_documents_taken_whole_give_what_item_by_item_gives(monkeypatch, batch_rows, order):
    import quendrilax_tools.formats.arrow_columns as arrow_columns

    docs = SEQUENCES[order]
    whole = table(build(docs, batch_rows=batch_rows))
    monkeypatch.setattr(arrow_columns, "SHAPES_LIMIT", 0)  # every document item by item
    by_item = table(build(docs, batch_rows=batch_rows))
    assert whole.schema.equals(by_item.schema, check_metadata=True)
    assert [normalised_raw(r) for r in whole.to_pylist()] == \
        [normalised_raw(r) for r in by_item.to_pylist()]


def normalised_raw(row):
    row = dict(row)
    row["__raw"] = dict(row["__raw"]) if row["__raw"] is not None else None
    return row
