"""Delta tables written in one commit per run, in a folder and on the S3 test server."""

import json
import subprocess
import sys
import textwrap

import pytest

pa = pytest.importorskip("pyarrow")
deltalake = pytest.importorskip("deltalake")

from quendrilax_tools.formats.delta_tables import (  # noqa: E402
    ATTACHMENT_KEY,
    CommitConflict,
    DeltaTableError,
    TableWriter,
)
from quendrilax_tools.locations import parse_location  # noqa: E402

UTC_MS = pa.timestamp("ms", tz="UTC")


@pytest.fixture(params=["folder", "s3"])
def table_url(request, tmp_path):
    if request.param == "folder":
        location = parse_location(str(tmp_path / "out"))
    else:
        location = parse_location(request.getfixturevalue("s3_bucket") + "/mirror")
    return location.child("documents"), location.storage_options()


def docs(rows, **extra_columns):
    """A batch of documents: rows are (UNID, note id, modified ms, subject)."""
    unids, ids, times, subjects = zip(*rows) if rows else ((), (), (), ())
    columns = {
        "__NoteId": pa.array(ids, pa.int64()),
        "__UNID": pa.array(unids, pa.string()),
        "__ModifyDate": pa.array(times, UTC_MS),
        "Subject": pa.array(subjects, pa.string()),
    }
    for name, (type_, values) in extra_columns.items():
        columns[name] = pa.array(values, type_)
    return pa.RecordBatch.from_pydict(columns)


def read(url, options):
    table = deltalake.DeltaTable(url, storage_options=options or None)
    data = table.to_pyarrow_dataset().to_table().sort_by("__UNID")
    return table.version(), data


def rows_of(data, *columns):
    return [tuple(r[c] for c in columns) for r in data.to_pylist()]


def write_full(url, options, *batches, contract=None):
    writer = TableWriter.open(url, options)
    for batch in batches:
        writer.add(batch)
    return writer.overwrite(contract or {"format": "delta"})


def test_full_run_replaces_rows_and_schema_in_one_commit(table_url):
    url, options = table_url
    assert write_full(url, options, docs([("A", 1, 1000, "a"), ("B", 2, 1000, "b")]),
                      docs([("C", 3, 1000, "c")], Amount=(pa.float64(), [2.5]))) == 0
    version, data = read(url, options)
    assert version == 0
    assert rows_of(data, "__UNID", "Subject", "Amount") == [
        ("A", "a", None), ("B", "b", None), ("C", "c", 2.5)]
    assert write_full(url, options, docs([("D", 4, 2000, "d")])) == 1
    version, data = read(url, options)
    assert version == 1 and data.column_names == ["__NoteId", "__UNID", "__ModifyDate", "Subject"]
    assert rows_of(data, "__UNID") == [("D",)]


def test_incremental_merge_updates_inserts_deletes_and_grows_the_schema(table_url):
    url, options = table_url
    times = pa.list_(UTC_MS)
    raw = pa.map_(pa.string(), pa.list_(pa.binary()))
    write_full(url, options, docs([("A", 1, 1000, "a"), ("B", 2, 1000, "b"),
                                   ("C", 3, 1000, "c")], Amount=(pa.float64(), [1.0, 2.0, 3.0]),
                                  Due=(times, [[1000], None, [3000]])))
    writer = TableWriter.open(url, options)
    # B changed (it lost Amount, gained Tags and an item kept raw); D is new; A was deleted.
    writer.add(docs([("B", 2, 5000, "b2")], Tags=(pa.list_(pa.string()), [["x", "y"]]),
                    Due=(times, [[2000, 2500]]), __raw=(raw, [[("X", [b"\x00\xff"])]])))
    writer.add(docs([("D", 9, 5000, "d")]))
    assert writer.merge({"format": "delta", "run": 2}, removed=["A", "gone-long-ago"]) == 1
    version, data = read(url, options)
    assert version == 1
    assert rows_of(data, "__UNID", "__NoteId", "Subject", "Amount", "Tags", "__raw") == [
        ("B", 2, "b2", None, ["x", "y"], [("X", [b"\x00\xff"])]),
        ("C", 3, "c", 3.0, None, None),
        ("D", 9, "d", None, None, None),
    ]
    assert [[t.timestamp() for t in r["Due"]] if r["Due"] else r["Due"]
            for r in data.to_pylist()] == [[2.0, 2.5], [3.0], None]
    schema = deltalake.DeltaTable(url, storage_options=options or None).schema().to_arrow()
    assert pa.schema(schema).field("Amount").type == pa.float64()


def test_merge_of_deletions_alone(table_url):
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a"), ("B", 2, 1000, "b"), ("it's", 3, 1000, "q")]))
    assert TableWriter.open(url, options).merge({"format": "delta"}, removed=["B", "it's"]) == 1
    assert rows_of(read(url, options)[1], "__UNID") == [("A",)]


def test_a_document_delivered_twice_in_one_run_is_one_row_as_last_delivered(table_url):
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a")]))
    writer = TableWriter.open(url, options)
    writer.add(docs([("B", 2, 2000, "first"), ("A", 1, 2000, "a-first")]))
    writer.add(docs([("B", 2, 3000, "second")]))
    writer.merge({})
    assert rows_of(read(url, options)[1], "__UNID", "Subject") == [("A", "a-first"), ("B", "second")]


def test_a_column_never_changes_its_type(table_url):
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a")], Amount=(pa.float64(), [1.0])))
    writer = TableWriter.open(url, options)
    writer.add(docs([("B", 2, 1000, "b")], Amount=(pa.string(), ["ten"])))
    with pytest.raises(DeltaTableError, match="'Amount' comes as double and as string"):
        writer.merge({})
    assert read(url, options)[0] == 0
    # Two batches of one run that disagree are refused too, before anything is written.
    writer = TableWriter.open(url, options)
    writer.add(docs([("C", 3, 1000, "c")], New=(pa.int64(), [1])))
    writer.add(docs([("D", 4, 1000, "d")], New=(pa.string(), ["1"])))
    with pytest.raises(DeltaTableError, match="'New'"):
        writer.overwrite({})
    assert read(url, options)[0] == 0


def test_attachments_merge_replaces_a_documents_rows_and_is_idempotent(table_url):
    url, options = table_url
    url = url.rsplit("/", 1)[0] + "/attachments"

    def att(rows):
        unid, item_, index, name = zip(*rows)
        return pa.RecordBatch.from_pydict({
            "__UNID": pa.array(unid), "item": pa.array(item_), "index": pa.array(index, pa.int32()),
            "name": pa.array(name)})

    first = TableWriter.open(url, options, key=ATTACHMENT_KEY)
    first.add(att([("A", "$FILE", 0, "a0"), ("A", "$FILE", 1, "a1"), ("A", "Body", 0, "ab"),
                   ("B", "$FILE", 0, "b0"), ("C", "$FILE", 0, "c0")]))
    first.overwrite({})

    def incremental():
        # A changed and now holds one file; B was deleted; C is unchanged; D is new.
        writer = TableWriter.open(url, options, key=ATTACHMENT_KEY)
        writer.add(att([("A", "$FILE", 0, "a0-new"), ("D", "$FILE", 0, "d0")]))
        return writer.merge({}, removed=["A", "B", "D"])

    expected = [("A", "$FILE", 0, "a0-new"), ("C", "$FILE", 0, "c0"), ("D", "$FILE", 0, "d0")]
    assert incremental() == 1
    data = read(url, options)[1].sort_by([("__UNID", "ascending"), ("item", "ascending"),
                                           ("index", "ascending")])
    assert rows_of(data, "__UNID", "item", "index", "name") == expected
    # A run that died after this commit and before the documents' is repeated whole.
    assert incremental() == 2
    data = read(url, options)[1].sort_by([("__UNID", "ascending"), ("item", "ascending"),
                                           ("index", "ascending")])
    assert rows_of(data, "__UNID", "item", "index", "name") == expected


def test_contract_and_index_read_back(table_url):
    url, options = table_url
    fresh = TableWriter.open(url, options)
    assert fresh.version is None and fresh.contract is None and fresh.read_index().num_rows == 0
    contract = {"format": "delta", "database": "db/x.nsf", "selection": {"since": None},
                "kinds": {"Amount": ["number"]}}
    write_full(url, options, docs([("A", 7, 1000, "a"), ("B", 8, 2000, "b")]), contract=contract)
    writer = TableWriter.open(url, options)
    assert writer.version == 0 and writer.contract == contract
    index = writer.read_index()
    assert index.column_names == ["__UNID", "__ModifyDate", "__NoteId"]
    assert sorted((r["__UNID"], r["__NoteId"], r["__ModifyDate"].timestamp())
                  for r in index.to_pylist()) == [("A", 7, 1.0), ("B", 8, 2.0)]
    # A maintenance commit carries no contract: the one before it still counts.
    deltalake.DeltaTable(url, storage_options=options or None).optimize.compact()
    assert TableWriter.open(url, options).contract == contract


@pytest.mark.parametrize("first, second", [
    ("overwrite", "overwrite"), ("merge", "merge"), ("overwrite", "merge"), ("merge", "overwrite"),
])
def test_the_later_of_two_racing_writers_fails_cleanly(table_url, first, second):
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a")]))
    writers = [TableWriter.open(url, options), TableWriter.open(url, options)]
    for n, (writer, how) in enumerate(zip(writers, (first, second))):
        writer.add(docs([(f"W{n}", 10 + n, 2000, how)]))
    getattr(writers[0], first)({"writer": 0})
    with pytest.raises(CommitConflict) as info:
        getattr(writers[1], second)({"writer": 1})
    assert "\n" not in str(info.value)
    version, data = read(url, options)
    assert version == 1 and TableWriter.open(url, options).contract == {"writer": 0}
    assert ("W0",) in rows_of(data, "__UNID") and ("W1",) not in rows_of(data, "__UNID")


def test_two_writers_creating_one_table(table_url):
    url, options = table_url
    writers = [TableWriter.open(url, options), TableWriter.open(url, options)]
    for n, writer in enumerate(writers):
        writer.add(docs([(f"W{n}", n, 1000, "x")]))
    writers[0].overwrite({"writer": 0})
    with pytest.raises(CommitConflict):
        writers[1].overwrite({"writer": 1})
    assert read(url, options)[0] == 0 and rows_of(read(url, options)[1], "__UNID") == [("W0",)]


def test_a_run_that_dies_before_its_commit_leaves_the_table_as_it_was(table_url):
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a")]), contract={"run": 1})
    # A process that dies half-way through writing the table's data files.
    script = textwrap.dedent(f"""
        import os, pyarrow as pa
        from quendrilax_tools.formats import delta_tables
        calls = [0]
        conform = delta_tables._conform
        def dying(batch, schema):
            calls[0] += 1
            if calls[0] == 3:
                os._exit(9)
            return conform(batch, schema)
        delta_tables._conform = dying
        writer = delta_tables.TableWriter.open({url!r}, {options!r})
        for n in range(5):
            writer.add(pa.RecordBatch.from_pydict({{
                "__NoteId": pa.array([n], pa.int64()), "__UNID": pa.array([f"N{{n}}"]),
                "__ModifyDate": pa.array([0], pa.timestamp("ms", tz="UTC")),
                "Subject": pa.array([str(n) * 200000])}}))
        writer.overwrite({{"run": 2}})
    """)
    died = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert died.returncode == 9, died.stderr
    version, data = read(url, options)
    assert version == 0 and rows_of(data, "__UNID", "Subject") == [("A", "a")]
    assert TableWriter.open(url, options).contract == {"run": 1}
    # The next run goes on from there.
    assert write_full(url, options, docs([("B", 2, 1000, "b")])) == 1


def test_a_second_engine_reads_the_same_rows(table_url):
    polars = pytest.importorskip("polars")
    url, options = table_url
    write_full(url, options, docs([("A", 1, 1000, "a"), ("B", 2, 1000, "b")],
                                  Tags=(pa.list_(pa.string()), [["t"], []])))
    writer = TableWriter.open(url, options)
    writer.add(docs([("C", 3, 3000, "c")]))
    writer.merge({}, removed=["A"])
    frame = polars.read_delta(url, storage_options=options or None).sort("__UNID")
    assert frame.select("__UNID", "Subject", "Tags").rows() == [
        ("B", "b", []), ("C", "c", None)]
    assert json.loads(json.dumps(frame["__NoteId"].to_list())) == [2, 3]


def test_unreachable_store_is_one_line(s3_bucket, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")
    monkeypatch.setenv("AWS_MAX_RETRIES", "0")
    location = parse_location(s3_bucket + "/x")
    with pytest.raises(DeltaTableError) as info:
        TableWriter.open(location.child("documents"), location.storage_options())
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("when, committed", [("after", True), ("before", False)])
def test_an_error_after_the_commit_is_written_is_no_failure(tmp_path, monkeypatch, when, committed):
    """A checkpoint that fails or a reply that is lost after the log entry is
    written leaves a committed version: the run must not report it as failed."""
    url = str(tmp_path / "documents")
    write_full(url, {}, docs([("A", 1, 1000, "a")]))
    real = deltalake.DeltaTable.create_write_transaction

    def failing(*args, **kwargs):
        if when == "after":
            real(*args, **kwargs)
        raise OSError("connection reset by peer")

    monkeypatch.setattr(deltalake.DeltaTable, "create_write_transaction", failing)
    writer = TableWriter.open(url, {})
    writer.add(docs([("B", 2, 1000, "b")]))
    if committed:
        assert writer.overwrite({"run": 2}) == 1
    else:
        with pytest.raises(DeltaTableError, match="connection reset by peer"):
            writer.overwrite({"run": 2})
    monkeypatch.undo()
    version, data = read(url, {})
    assert (version, rows_of(data, "__UNID")) == ((1, [("B",)]) if committed else (0, [("A",)]))


def test_a_commit_found_behind_a_later_one_still_counts(tmp_path, monkeypatch):
    """The run's commit is recognised by its version even when another writer
    committed right after it and before the run looked."""
    url = str(tmp_path / "documents")
    write_full(url, {}, docs([("A", 1, 1000, "a")]))
    real = deltalake.DeltaTable.create_write_transaction

    def then_another_writer(*args, **kwargs):
        real(*args, **kwargs)
        deltalake.write_deltalake(url, docs([("C", 3, 1000, "c")]), mode="append")
        raise OSError("reply lost")

    monkeypatch.setattr(deltalake.DeltaTable, "create_write_transaction", then_another_writer)
    writer = TableWriter.open(url, {})
    writer.add(docs([("B", 2, 1000, "b")]))
    assert writer.overwrite({"run": 2}) == 1
