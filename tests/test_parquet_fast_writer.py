"""The Parquet format's fast writer (ParquetFormat.fast_writer(), a BatchRowsWriter):
documents handed to writer.take() first, and to write() when it declines, give the
output that write() alone gives, part by part and row group by row group; the values it
holds are let go once their batch is written."""

import gc
import os
import sys
from pathlib import Path

import pytest

from conftest import doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import Quendrilax  # noqa: E402
from quendrilax_tools.formats.parquet import ATTACHMENTS_DIR, DATASET_DIR, ParquetFormat  # noqa: E402
from quendrilax_tools.implementation import BatchRowsWriter  # noqa: E402

UNID = "0123456789abcdef0123456789abcdef"
FULL = "2026-01-02T03:04:05.06Z"


def full_doc(n, **changes):
    """A document of the common shape: header, texts, a text list, numbers, a full time,
    a date alone (which __raw keeps) and a list of rich-text runs."""
    document = {"__NoteId": 4 * n, "__UNID": f"{n:032x}", "__ModifyDate": FULL,
                "Subject": b"subject %d" % n, "Tags": (b"t%d" % n, b"common"),
                "Amount": float(n), "Created": FULL, "Due": f"2026-02-{n % 28 + 1:02d}",
                "Rich": [b"run %d" % n, b"more"]}
    document.update(changes)
    return document


def other_doc(n):
    return {"__NoteId": 4 * n, "__UNID": f"{n:032x}", "__ModifyDate": FULL,
            "Form": b"Memo", "Body": b"body %d" % n}


def deletion(n):
    return {"__NoteId": 4 * n, "__UNID": f"{n:032x}", "__Deleted": True}


def attached(n):
    return {"__NoteId": 4 * n, "__UNID": f"{n:032x}", "__ModifyDate": FULL,
            "$FILE": [f"files/{n}.bin"]}


def attachment_record(n):
    return {"__UNID": f"{n:032x}", "__NoteId": 4 * n, "__ModifyDate": FULL, "item": "$FILE",
            "index": 0, "name": b"%d.bin" % n, "path": f"files/{n}.bin", "size": 3,
            "sha256": "ab" * 32}


def interleaved():
    """Deletion records first, then shapes taken whole interleaved with documents that
    must go item by item, so that the places of the rows in each batch matter."""
    docs = [deletion(1), deletion(2)]
    for n in range(3, 40):
        docs.append(full_doc(n))
        if n % 3 == 0:
            docs.append(other_doc(1000 + n))
        if n % 5 == 0:   # a text that is not UTF-8, in a shape taken whole
            docs.append(full_doc(2000 + n, Subject=b"caf\xe9 %d" % n, Rich=[b"\xff", b"ok"]))
        if n % 7 == 0:   # an empty list: declined, item by item
            docs.append(full_doc(3000 + n, Tags=()))
        if n % 4 == 0:   # numbers, and numbers with range pairs
            docs.append({"__NoteId": 4 * (4000 + n), "Values": (1.0, 2.5),
                         "Ranges": (1.0, (2.0, 3.0))})
        if n % 6 == 0:   # an item named like a header hides it
            docs.append({"__NoteId": b"item %d" % n, "__UNID": f"{n:032x}",
                         "__ModifyDate": "not a time", "Body": b"shadowed"})
        if n == 20:      # the same keys with another kind: a new column, a new part
            docs.append(full_doc(5000 + n, Amount=b"twenty"))
        if n % 11 == 0:
            docs.append(attached(6000 + n))
    return docs


def export(tmp_path, name, docs, fast, **options):
    """Writes `docs` through a fresh ParquetFormat (through its fast writer first when
    `fast`); returns the output folder and the marker."""
    out = tmp_path / name
    fmt = ParquetFormat(**options)
    fmt.open(out, None, False)
    writer = fmt.fast_writer()
    taken = 0
    for document in docs:
        if fast and writer.take(document):
            taken += 1
        else:
            fmt.write(document)
        if "$FILE" in document:
            fmt.write_attachment(attachment_record(document["__NoteId"] // 4))
    marker = fmt.commit()
    fmt.finish()
    return out, marker, taken


def parts(out, marker, key="parts", sub=DATASET_DIR):
    """Each part file's table and its row groups' sizes."""
    found = []
    for name in marker[key]:
        file = pq.ParquetFile(Path(out) / sub / name)
        groups = [file.metadata.row_group(i).num_rows for i in range(file.num_row_groups)]
        found.append((file.read(), groups))
    return found


@pytest.mark.parametrize("options", [
    {"batch_rows": 5},
    {"batch_rows": 1},
    {"batch_rows": 10_000},
    {"batch_rows": 1000, "batch_bytes": 700},   # batches cut by their size
], ids=["five rows", "one row", "one batch", "by size"])
def test_the_fast_writer_gives_what_write_gives(tmp_path, options):
    docs = interleaved()
    slow, slow_marker, none_taken = export(tmp_path, "slow", docs, False, **options)
    fast, fast_marker, taken = export(tmp_path, "fast", docs, True, **options)
    assert none_taken == 0 and taken > len(docs) // 2
    assert fast_marker == slow_marker
    for key, sub in (("parts", DATASET_DIR), ("attachment_parts", ATTACHMENTS_DIR)):
        fast_parts, slow_parts = parts(fast, fast_marker, key, sub), parts(slow, slow_marker, key, sub)
        assert [groups for _, groups in fast_parts] == [groups for _, groups in slow_parts]
        for (fast_table, _), (slow_table, _) in zip(fast_parts, slow_parts):
            assert fast_table.schema.equals(slow_table.schema, check_metadata=True)
            assert fast_table.equals(slow_table)


def test_documents_of_a_real_database_through_the_fast_writer(make_db, tmp_path):
    """The module hands the same dictionary to every call: what the writer keeps must
    be the values, not the dictionary."""
    notes = []
    for n in range(1, 30):
        items = [item("Form", "text", "Memo" if n % 2 else "Order"),
                 item("Subject", "text", f"subject {n}"),
                 item("Tags", "textlist", [f"t{n}", "common"]),
                 item("Amount", "number", n * 1.5),
                 item("Created", "time", "2025-01-02T03:04:05.06Z")]
        if n % 4 == 0:
            items.append(item("Values", "numberlist", [1, 2, n]))
        if n % 5 == 0:
            items[1] = item("Subject", 0x0500, hex=b"caf\xe9".hex())
        notes.append(doc(*items, id=4 * n))
    db = make_db({"notes": notes})
    outputs = []
    for fast in (False, True):
        out = tmp_path / f"out{int(fast)}"
        fmt = ParquetFormat(batch_rows=4)
        fmt.open(out, None, False)
        writer = fmt.fast_writer()
        deliver = ((lambda d, take=writer.take, write=fmt.write: take(d) or write(d))
                   if fast else fmt.write)
        Quendrilax.export("", db, None, deliver, None, None)
        marker = fmt.commit()
        fmt.finish()
        outputs.append(parts(out, marker))
    (slow, fast) = outputs
    assert [t.to_pylist() for t, _ in fast] == [t.to_pylist() for t, _ in slow]
    assert [t.schema for t, _ in fast] == [t.schema for t, _ in slow]
    assert [g for _, g in fast] == [g for _, g in slow]


def test_taken_values_are_let_go_once_their_batch_is_written(tmp_path):
    subject = os.urandom(16)
    tags = (os.urandom(8), os.urandom(8))
    fmt = ParquetFormat(batch_rows=3)
    fmt.open(tmp_path / "out", None, False)
    writer = fmt.fast_writer()
    fmt.write(full_doc(1))   # the first of its shape goes item by item
    gc.collect()
    before = sys.getrefcount(subject), sys.getrefcount(tags)
    document = full_doc(2, Subject=subject, Tags=tags)
    assert writer.take(document)
    del document
    assert sys.getrefcount(subject) == before[0] + 1   # held in the batch's rows
    assert writer.take(full_doc(3))                    # fills the batch: written
    gc.collect()
    assert (sys.getrefcount(subject), sys.getrefcount(tags)) == before
    fmt.commit()
    fmt.finish()


def test_a_document_the_writer_declines_is_left_as_it_was(tmp_path):
    fmt = ParquetFormat(batch_rows=100)
    fmt.open(tmp_path / "out", None, False)
    writer = fmt.fast_writer()
    fmt.write(full_doc(1))
    declined = [full_doc(2, Tags=(b"a", "files/x")),    # a list with a str in it
                full_doc(3, Rich=[]),                    # an empty list
                full_doc(4, Amount=4),                   # another type under a key
                {**full_doc(5), "Extra": b"x"},          # other keys
                dict(reversed(full_doc(6).items())),     # the same keys in another order
                {(7 if k == "Rich" else k): v for k, v in full_doc(8).items()}]  # a key not str
    for document in declined:
        assert writer.take(document) is False
    assert (writer.rows, fmt._builder.rows) == (1, 1)
    with pytest.raises(TypeError, match="bytes and str"):
        fmt.write(declined[0])
    assert writer.take(full_doc(7))
    fmt.commit()
    fmt.finish()
    table = pq.read_table(tmp_path / "out" / DATASET_DIR)
    assert table.column("__NoteId").to_pylist() == [4, 28]


def test_a_failure_of_the_full_batch_reaches_the_caller(tmp_path):
    fmt = ParquetFormat(batch_rows=2)
    fmt.open(tmp_path / "out", None, False)
    writer = fmt.fast_writer()
    fmt.write(full_doc(1))

    def fail():
        raise OSError("disk full")

    fmt._builder._on_full = fail
    with pytest.raises(OSError, match="disk full"):
        writer.take(full_doc(2))
    fmt.abort()


@pytest.mark.parametrize("args, error", [
    ((("a",), (bytes, float), [], [], (), ()), "one type per key"),
    (((1,), (bytes,), [], [], (), ()), "must be str"),
    ((("a",), (b"x",), [], [], (), ()), "must be types"),
    ((("a",), (bytes,), [()], [], (), ()), "one length"),
    ((("a",), (bytes,), [], [], (1,), ()), "not one of the shape's"),
    ((("a",), (float,), [], [], (0,), ()), "another type"),
    ((("a",), (bytes,), [], [], (), (0,)), "another type"),
])
def test_a_shape_that_cannot_be_taken_is_refused(args, error):
    writer = BatchRowsWriter(lambda: None, 10, 1 << 20)
    with pytest.raises((TypeError, ValueError, IndexError), match=error):
        writer.register(*args)
    assert writer.shapes == 0


def test_time_texts_past_the_cache_keep_their_exact_text(tmp_path, monkeypatch):
    # More distinct dates in one batch than the time cache holds: each still has its
    # text in __raw, taken whole or not.
    import quendrilax_tools.formats.arrow_columns as arrow_columns

    monkeypatch.setattr(arrow_columns, "_CACHE_ROWS", 3)
    docs = [{"__NoteId": 4 * n, "Due": f"2026-03-{n:02d}", "S": b"s"} for n in range(1, 12)]
    out, marker, taken = export(tmp_path, "out", docs, True, batch_rows=100)
    assert taken == len(docs) - 1
    ((table, _),) = parts(out, marker)
    assert [dict(raw) for raw in table.column("__raw").to_pylist()] == \
        [{"Due": [f"2026-03-{n:02d}".encode()]} for n in range(1, 12)]
