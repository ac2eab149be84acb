"""record_batches() and to_arrow(): a database's documents as Arrow data, one column per
field, through documents()."""

import datetime as dt
import shutil
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import quendrilax_tools
from conftest import doc, item

pa = pytest.importorskip("pyarrow")

HEADER = ["__NoteId", "__UNID", "__ModifyDate", "__ModifyDateText", "__Deleted"]

# Amount is a number, then a text, then a number again; Form is spelt two ways.
SALES = {"notes": [
    doc(item("Form", "text", "Order"), item("Amount", "number", 10), id=4),
    doc(item("form", "text", "Order"), item("amount", "text", "12,50"), id=8),
    doc(item("Form", "text", "Memo"), item("Amount", "number", 5),
        item("Due", "time", "2026-02-03"), id=12),
    doc(item("Form", "text", "Order"), item("Amount", "number", 7), id=16),
]}


def worker_threads():
    return [t for t in threading.enumerate() if t.name == "quendrilax-documents"]


def test_record_batches_grow_and_to_arrow_unites_them(make_db):
    db = make_db(SALES)
    batches = list(quendrilax_tools.record_batches(db, batch_size=2))
    assert [b.num_rows for b in batches] == [2, 2]
    assert [b.schema.names for b in batches] == [
        HEADER + ["Form", "Amount", "Amount__text", "__raw"],
        HEADER + ["Form", "Amount", "Due", "__raw"]]
    table = quendrilax_tools.to_arrow(db, batch_size=2)
    assert table.column_names == HEADER + ["Form", "Amount", "Amount__text", "Due", "__raw"]
    assert table.schema.field("Due").type == pa.timestamp("ms", tz="UTC")
    assert table.schema.metadata[b"quendrilax.schema"] == b"2"
    assert [(r["__NoteId"], r["Form"], r["Amount"], r["Amount__text"], r["Due"], r["__raw"])
            for r in table.to_pylist()] == [
        (4, "Order", 10.0, None, None, None),
        (8, "Order", None, "12,50", None, None),
        (12, "Memo", 5.0, None, dt.datetime(2026, 2, 3, tzinfo=dt.timezone.utc),
         [("Due", [b"2026-02-03"])]),
        (16, "Order", 7.0, None, None, None)]
    # One batch or four: the same table.
    assert quendrilax_tools.to_arrow(db).equals(quendrilax_tools.to_arrow(db, batch_size=1))


def test_the_arguments_of_documents_reach_the_export(make_db):
    db = make_db(SALES)
    table = quendrilax_tools.to_arrow(db, formula='SELECT Form = "Order"', items=["Form"],
                                      limit=2)
    assert table.column_names == HEADER + ["Form", "__raw"]
    assert table["__NoteId"].to_pylist() == [4, 8]
    since = quendrilax_tools.to_arrow(db, since="2026-01-01T00:00:10.00Z")
    assert since["__NoteId"].to_pylist() == [12, 16]


def test_no_documents_give_no_batch_and_an_empty_table(make_db):
    db = make_db(SALES)
    assert list(quendrilax_tools.record_batches(db, limit=0)) == []
    table = quendrilax_tools.to_arrow(db, formula='SELECT Form = "None"')
    assert (table.num_rows, table.column_names) == (0, HEADER + ["__raw"])


@pytest.mark.parametrize("arguments, error, message", [
    ({"batch_size": 0}, ValueError, "batch_size must be at least 1"),
    ({"batch_size": "10"}, TypeError, "batch_size must be an int"),
    ({"batch_size": True}, TypeError, "batch_size must be an int"),
    ({"limit": -1}, ValueError, "limit must be at least 0"),
    ({"items": []}, ValueError, "items must name at least one item"),
])
def test_bad_arguments_are_refused_before_any_work(make_db, arguments, error, message):
    db = make_db(SALES)
    for call in (quendrilax_tools.record_batches, quendrilax_tools.to_arrow):
        with pytest.raises(error, match=message):
            call(db, **arguments)
    assert worker_threads() == []


def test_a_failed_run_raises_notes_error(tmp_path):
    with pytest.raises(quendrilax_tools.NotesError, match="unable to open DB"):
        quendrilax_tools.to_arrow(str(tmp_path / "missing.nsf"))


def test_closing_the_iterator_stops_the_export(make_db, captured):
    db = make_db({"notes": [doc(item("N", "number", i)) for i in range(100)]})
    batches = quendrilax_tools.record_batches(db, batch_size=5)
    assert next(batches).num_rows == 5
    batches.close()
    assert worker_threads() == []
    assert captured.read()[1] == ""
    assert quendrilax_tools.to_arrow(db).num_rows == 100


def test_importing_the_package_leaves_pyarrow_alone():
    code = "import sys, quendrilax_tools; print('pyarrow' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr


def test_without_pyarrow_one_clear_error(make_db):
    db = make_db(SALES)
    code = textwrap.dedent(f"""
        import sys
        sys.modules['pyarrow'] = None  # as if it were not installed
        import quendrilax_tools
        for call in (quendrilax_tools.record_batches, quendrilax_tools.to_arrow):
            try:
                call({db!r})
            except ImportError as e:
                print(e)
        print(len(list(quendrilax_tools.documents({db!r}))))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "record_batches() needs pyarrow: pip install quendrilax[parquet]",
        "to_arrow() needs pyarrow: pip install quendrilax[parquet]",
        "4"]


MYPY_SNIPPET = """
    import quendrilax_tools

    for batch in quendrilax_tools.record_batches("db.nsf", formula="SELECT @All", batch_size=100):
        print(batch.num_rows)
    table = quendrilax_tools.to_arrow("db.nsf", items=["Amount"], limit=10)
    quendrilax_tools.record_batches("db.nsf", batch_size="100")  # error
    quendrilax_tools.to_arrow("db.nsf", 10)  # error
    quendrilax_tools.to_arrow("db.nsf", attachments_to="out")  # error
"""


def test_types_are_checked_by_mypy(tmp_path):
    mypy = shutil.which("mypy", path=str(Path(sys.executable).parent))
    if mypy is None:
        pytest.skip("mypy is not installed in this environment")
    source = textwrap.dedent(MYPY_SNIPPET)
    expected = {n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# error")}
    snippet = tmp_path / "snippet.py"
    snippet.write_text(source)
    result = subprocess.run([mypy, "--strict", "--no-incremental", str(snippet)],
                            capture_output=True, text=True, cwd=tmp_path)
    errors = {int(line.split(":")[1]) for line in result.stdout.splitlines()
              if ": error: " in line}
    assert errors == expected, result.stdout
