"""The C++ accelerator and the Python twins give the same outputs: random documents of
every kind of value the module delivers, written through each implementation's
DocumentSink and the formats' own fast writers (in a process of its own per
implementation), give byte-identical JSON Lines, the same held rows, and equal Arrow
tables of Parquet and Delta."""

import os
import pickle
import subprocess
import sys
from pathlib import Path

import orjson
import pytest
from random_documents import documents

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
deltalake = pytest.importorskip("deltalake")

HERE = Path(__file__).parent
IMPLEMENTATIONS = ("cpp", "python")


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
        return {k: without_inodes(v) for k, v in marker.items() if k not in ("inode", "commit")}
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


def test_every_row_names_the_database(outputs):
    """Whichever writer wrote a row (the fast ones, the formats' own code), it ends with
    or holds the output's database."""
    from write_through_formats import DATABASE

    for impl in IMPLEMENTATIONS:
        out, _ = outputs[impl]
        for name in ("documents.jsonl", "attachments.jsonl"):
            for line in (out / "jsonl" / name).read_bytes().splitlines():
                assert list(orjson.loads(line).items())[-1] == ("__Database", DATABASE)
        parts = pq.ParquetDataset(out / "parquet" / "documents").read(columns=["__Database"])
        delta = deltalake.DeltaTable(str(out / "delta" / "documents")).to_pyarrow_dataset()
        for table in (parts, delta.to_table(columns=["__Database"])):
            assert table.num_rows > 300
            assert table.column("__Database").unique().to_pylist() == [DATABASE]

