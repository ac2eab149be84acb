"""The C++ accelerator and the Python twins give the same outputs: random documents of
every kind of value the module delivers, written through each implementation's
DocumentSink and the formats' own fast writers (in a process of its own per
implementation), give byte-identical JSON Lines, the same held rows, and equal Arrow
tables of Parquet and Delta."""

import math
import os
import pickle
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from quendrilax_tools.rules import (
    DELETED,
    MODIFIED,
    MODIFIED_TEXT,
    NAMES_KEY,
    NOTE_ID,
    RANGES_SUFFIX,
    RAW_KEY,
    UNID,
)

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
deltalake = pytest.importorskip("deltalake")

HERE = Path(__file__).parent
IMPLEMENTATIONS = ("cpp", "python")

# Floats at the edges of the JSON number layout and of what JSON can hold.
EDGE_FLOATS = (1e16, 1e-7, 5e-324, -0.0, 0.0, 1e22, 0.1, float(2 ** 53), 1e15, 1e-5, 1e21,
               123456789012345.6, 1.7976931348623157e308, math.nan, math.inf, -math.inf)
TEXTS = (b"plain", "\u00e9\u20ac\U0001f600\U0010ffff".encode(), b'q"b\\c\n\r\t\x01\x1f\x7f',
         b"", "</script>\u2028".encode(), b"caf\xe9", b"\xff", b"\xed\xa0\x80", b"\xc0\xaf",
         b"\xe2\x82", b"\xf4\x90\x80\x80", b"long clean run of text " * 4)
TIMES = ("2026-01-02T03:04:05.06Z", "2026-02-03", "2025-12-31T23:59:59.99Z",
         "2026-01-31 08:00", "2026-01-02T03:04:05.06+01:00", "not a time", "12:00")
NAMES = ("Subject", "Amount", "amount", "Tags", "Due", "Values", "Times", "$REF", "Body",
         "Rich", "$FILE", "k\u00e9y\"\n", "A\udcff", "caf\udce9", "Values" + RANGES_SUFFIX,
         MODIFIED_TEXT, RAW_KEY, NAMES_KEY, DELETED, UNID, MODIFIED, " ")
KINDS = ("number", "text", "time", "numbers", "times", "texts", "references", "rich",
         "attachments", "empty")


def a_float(rng):
    if rng.random() < 0.5:
        return rng.choice(EDGE_FLOATS)
    if rng.random() < 0.5:
        return round(rng.uniform(-1e6, 1e6), rng.randrange(8))
    value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    return value if math.isfinite(value) else 1.5


def a_unid(rng):
    return f"{rng.getrandbits(128):032x}"


def pairs(rng, make):
    return tuple((make(rng), make(rng)) for _ in range(rng.randrange(1, 3)))


def a_value(rng, kind):
    count = rng.randrange(1, 4)
    if kind == "number":
        return a_float(rng)
    if kind == "text":
        return rng.choice(TEXTS)
    if kind == "time":
        return rng.choice(TIMES)
    if kind == "numbers":  # single entries, then range pairs now and then, or pairs alone
        singles = tuple(a_float(rng) for _ in range(count))
        shape = rng.random()
        return singles if shape < 0.7 else singles + pairs(rng, a_float) if shape < 0.9 \
            else pairs(rng, a_float)
    if kind == "times":
        singles = tuple(rng.choice(TIMES) for _ in range(count))
        shape = rng.random()
        return singles if shape < 0.7 else singles + pairs(rng, lambda r: r.choice(TIMES)) \
            if shape < 0.9 else pairs(rng, lambda r: r.choice(TIMES))
    if kind == "texts":
        return tuple(rng.choice(TEXTS) for _ in range(count))
    if kind == "references":
        return tuple(a_unid(rng) for _ in range(count))
    if kind == "rich":
        return [rng.choice(TEXTS) for _ in range(count)]
    if kind == "attachments":
        return [f"files/{rng.randrange(100)}/a{i}.txt" for i in range(count)]
    return rng.choice(((), []))


def shapes(rng, count):
    """Sequences of (name, kind): the shapes most documents take, so that the writers
    take many of a shape after its first."""
    found = []
    for _ in range(count):
        names = rng.sample(NAMES, rng.randrange(1, 7))
        found.append([(name, rng.choice(KINDS[:8] if rng.random() < 0.8 else KINDS))
                      for name in names])
    return found


def documents(seed=20260101, count=400):
    rng = random.Random(seed)
    common = shapes(rng, 12)
    found = []
    for n in range(1, count + 1):
        unid = a_unid(rng)
        if rng.random() < 0.03:
            found.append({NOTE_ID: 4 * n, UNID: unid, DELETED: True})
            continue
        document = {NOTE_ID: 4 * n if rng.random() < 0.97 else 0x7FFFFFFC - 4 * n,
                    UNID: unid, MODIFIED: rng.choice(TIMES[:3])}
        shape = rng.choice(common)
        if rng.random() < 0.1:  # now and then a kind of its own under a common name
            shape = [(name, rng.choice(KINDS)) for name, _ in shape]
        for name, kind in shape:
            document[name] = a_value(rng, kind)
        if rng.random() < 0.02:  # an item in the note ID's place
            document[NOTE_ID] = b"item %d" % n
        found.append(document)
    return found


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Each implementation's outputs and report, from a process of its own."""
    if subprocess.run([sys.executable, "-c", "import quendrilax_tools._speedups"],
                      capture_output=True).returncode != 0:
        pytest.skip("the C++ accelerator is not built")
    root = tmp_path_factory.mktemp("agree")
    source = root / "documents.pickle"
    source.write_bytes(pickle.dumps(documents()))
    found = {}
    for impl in IMPLEMENTATIONS:
        out = root / impl
        out.mkdir()
        done = subprocess.run(
            [sys.executable, str(HERE / "write_through_formats.py"), str(source), str(out)],
            capture_output=True, text=True, env={**os.environ, "QUENDRILAX_IMPL": impl},
            timeout=600)
        assert done.returncode == 0, done.stderr
        report = pickle.loads((out / "report.pickle").read_bytes())
        assert report["implementation"] == impl
        found[impl] = (out, report)
    return found


def as_rows(table, ordered=True):
    """A table's rows, NaN and -0.0 told apart as repr tells them; sorted when their
    order says nothing (a Delta table's files are read in no set order)."""
    rows = [repr(row) for row in table.to_pylist()]
    return rows if ordered else sorted(rows)


def same_tables(a, b, ordered=True):
    assert a.schema.equals(b.schema, check_metadata=True)
    assert a.num_rows == b.num_rows and as_rows(a, ordered) == as_rows(b, ordered)


def without_inodes(marker):
    """A marker without the inodes of its files, which differ between two outputs."""
    if isinstance(marker, dict):
        return {k: without_inodes(v) for k, v in marker.items() if k != "inode"}
    return marker


def test_the_writers_took_documents_whole(outputs):
    """Both fast paths ran, so that what is compared below is each implementation's own
    writing, not the formats' shared Python code alone."""
    for impl in IMPLEMENTATIONS:
        _, report = outputs[impl]
        assert report["parquet"]["taken"] > 50 and report["delta"]["taken"] > 50
        if report["fast_json_lines"]:
            assert report["jsonl"]["taken"] > 25
    cpp, python = (outputs[impl][1] for impl in IMPLEMENTATIONS)
    for fmt in ("jsonl", "parquet", "delta"):
        if fmt != "jsonl" or cpp["fast_json_lines"] == python["fast_json_lines"]:
            assert cpp[fmt]["taken"] == python[fmt]["taken"]
            assert cpp[fmt]["held"] == python[fmt]["held"]
        assert without_inodes(cpp[fmt]["marker"]) == without_inodes(python[fmt]["marker"])


def test_json_lines_are_byte_identical(outputs):
    (cpp, _), (python, _) = (outputs[impl] for impl in IMPLEMENTATIONS)
    for name in ("documents.jsonl", "attachments.jsonl"):
        assert (cpp / "jsonl" / name).read_bytes() == (python / "jsonl" / name).read_bytes()
    assert (cpp / "jsonl" / "documents.jsonl").read_bytes().count(b"\n") == 400


def test_parquet_parts_are_equal_tables(outputs):
    (cpp, cpp_report), (python, _) = (outputs[impl] for impl in IMPLEMENTATIONS)
    parts = cpp_report["parquet"]["marker"]["parts"]
    assert len(parts) > 1
    for part in parts:
        files = [pq.ParquetFile(next((out / "parquet").rglob(part))) for out in (cpp, python)]
        groups = [[f.metadata.row_group(i).num_rows for i in range(f.num_row_groups)]
                  for f in files]
        assert groups[0] == groups[1]
        same_tables(files[0].read(), files[1].read())


def test_delta_tables_are_equal(outputs):
    (cpp, _), (python, _) = (outputs[impl] for impl in IMPLEMENTATIONS)
    tables = [deltalake.DeltaTable(str(out / "delta" / "documents")).to_pyarrow_dataset()
              .to_table() for out in (cpp, python)]
    assert tables[0].num_rows > 300
    same_tables(*tables, ordered=False)
