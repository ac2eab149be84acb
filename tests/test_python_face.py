"""quendrilax_tools' Python face: documents(), view_note_ids(), error, NotesError."""

import datetime as dt
import gc
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from importlib import metadata
from pathlib import Path

import pytest

import Quendrilax
import quendrilax_tools
from conftest import doc, export_all, item
from quendrilax_tools import NotesError, documents, error, view_note_ids
from quendrilax_tools.calls.arguments import time_text
from quendrilax_tools.calls.diagnostics import MAX_LINES
from quendrilax_tools.faces.documents import BUFFER_SIZE

FIVE = {
    "notes": [
        doc(item("Form", "text", "Memo" if i % 2 else "Task"), item("N", "number", i),
            item("L", "textlist", [f"a{i}", f"b{i}"]), item("Body", "richtext", [{"text": f"run {i}"}]),
            id=4 * i, modified=f"2026-01-0{i}T00:00:00.00Z")
        for i in range(1, 6)
    ],
    "views": [{"title": "By N", "columns": [{"item": "N", "sort": "descending"}]}],
}

# More documents than the buffer between the worker and the loop holds.
MANY = {"notes": [doc(item("Subject", "text", f"s{i}"), item("N", "number", i))
                  for i in range(300)]}


def ids(docs):
    return [d["__NoteId"] for d in docs]


def worker_threads():
    return [t for t in threading.enumerate() if t.name == "quendrilax-documents"]


def assert_stopped_cleanly(db, captured, expected_count):
    """The worker has ended, nothing was printed for the stop (the fixture
    checks for leak lines), and the next run goes through whole."""
    assert worker_threads() == []
    out, err = captured.read()
    assert err == ""
    assert len(list(documents(db))) == expected_count


def test_error_is_the_module_class():
    with pytest.raises(Exception) as info:
        Quendrilax.getViewNoteIds("", "no such database.nsf", "V")
    assert type(info.value) is error
    assert f"{error.__module__}.{error.__name__}" == "Quendrilax.error"
    assert issubclass(NotesError, error)
    assert not hasattr(Quendrilax, "error")  # the module itself is left as it is


def test_import_writes_nothing_and_has_a_version():
    result = subprocess.run([sys.executable, "-c", "import quendrilax_tools as q; print(q.__version__)"],
                            capture_output=True, text=True, check=True)
    assert result.stderr == ""
    assert result.stdout.strip() == quendrilax_tools.__version__ == metadata.version("quendrilax")


def test_documents_are_independent_copies(make_db):
    db = make_db(MANY)
    got = list(documents(db))
    assert got == export_all(db)
    assert len({id(d) for d in got}) == len(got) == 300
    got[0]["Subject"] = b"changed"
    got[0].clear()
    assert got[1] == {"__NoteId": 8, "__UNID": got[1]["__UNID"],
                      "__ModifyDate": got[1]["__ModifyDate"], "Subject": b"s1", "N": 1.0}


def test_values_are_whole(make_db):
    db = make_db(FIVE)
    first = next(iter(documents(db)))
    assert first["L"] == (b"a1", b"b1")
    assert first["Body"] == [b"run 1"]
    assert first["N"] == 1.0


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [4, 8, 12, 16, 20]),
    ({"limit": None}, [4, 8, 12, 16, 20]),
    ({"limit": 0}, []),
    ({"limit": 1}, [4]),
    ({"limit": 3}, [4, 8, 12]),
    ({"limit": 2**40}, [4, 8, 12, 16, 20]),
    ({"formula": 'SELECT Form = "Memo"'}, [4, 12, 20]),
    ({"formula": '@ViewTitle = "Mine" & N > 3', "view_title": "Mine"}, [16, 20]),
    ({"since": "2026-01-03T00:00:00.00Z"}, [16, 20]),
    ({"since": dt.datetime(2026, 1, 3)}, [16, 20]),
    ({"since": dt.datetime(2026, 1, 2, 23, 59, 59, 999999)}, [12, 16, 20]),
    ({"since": dt.datetime(2026, 1, 3, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))},
     [12, 16, 20]),
    ({"since": dt.datetime(2026, 1, 3, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=-2)))},
     [20]),
    ({"server": "", "formula": "N >= 2", "limit": 2}, [8, 12]),
])
def test_keyword_arguments(make_db, kwargs, expected):
    assert ids(documents(make_db(FIVE), **kwargs)) == expected


def test_items_and_path_like_database(make_db):
    db = Path(make_db(FIVE))
    got = list(documents(db, items=("N", "Form"), limit=1))
    assert got == [{"__NoteId": 4, "__UNID": got[0]["__UNID"],
                    "__ModifyDate": "2026-01-01T00:00:00.00Z", "N": 1.0, "Form": b"Memo"}]


@pytest.mark.parametrize("when, text", [
    (dt.datetime(2026, 1, 2, 3, 4, 5, 678999), "2026-01-02T03:04:05.67Z"),
    (dt.datetime(1999, 12, 31, 23, 59, 59, 9999), "1999-12-31T23:59:59.00Z"),
    (dt.datetime(2026, 1, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=1))),
     "2025-12-31T23:30:00.00Z"),
    (dt.datetime(2026, 6, 1, 12, 0, tzinfo=dt.timezone.utc), "2026-06-01T12:00:00.00Z"),
])
def test_datetime_time_text(when, text):
    assert time_text(when) == text


@pytest.mark.parametrize("since", ["yesterday", "2026-02-30", "2026-01-31 25:00"])
@pytest.mark.parametrize("call", [documents, quendrilax_tools.record_batches,
                                  quendrilax_tools.to_arrow])
def test_a_since_text_that_is_not_a_time_is_refused_at_the_call(make_db, captured, call, since):
    db = make_db(FIVE)
    if call is not documents:
        pytest.importorskip("pyarrow")
    with pytest.raises(ValueError, match=f"^since {since!r} is not a time; give one like "):
        call(db, since=since)
    assert worker_threads() == []
    assert captured.read() == ("", "")


@pytest.mark.parametrize("since, expected", [
    ("2026-01-03", [16, 20]),
    ("2026-01-03 01:00+02:00", [12, 16, 20]),
    ("2026-01-02T23:00:00.009Z", [12, 16, 20]),
])
def test_since_texts_read_as_the_command_reads_them(make_db, since, expected):
    assert ids(documents(make_db(FIVE), since=since)) == expected


def test_a_since_text_notes_still_cannot_read_fails_with_its_lines(make_db, captured,
                                                                   monkeypatch):
    # A text that reads as a time here and not to Notes: the lines Notes wrote go
    # into the error, none to standard error, and nothing is delivered.
    from quendrilax_tools.calls import arguments

    monkeypatch.setattr(arguments, "since_text", lambda text: text)
    stream = documents(make_db(FIVE), since="yesterday")
    with pytest.raises(ValueError, match="since 'yesterday' is not a time Notes can read") as info:
        next(stream)
    assert "ERROR: Quandrilax API: Unable to interpret time or date" in str(info.value)
    assert worker_threads() == []
    assert captured.read() == ("", "")


def stop_by_break(stream):
    for n, _ in enumerate(stream):
        if n == 2:
            break


def stop_by_close(stream):
    next(stream)
    stream.close()
    assert list(stream) == []


def stop_by_with(stream):
    with stream as docs:
        next(docs)


def stop_by_abandoning_a_cycle(stream):
    next(stream)
    stream.me = stream  # only the collector can free it
    del stream
    gc.collect()


@pytest.fixture
def deliveries(monkeypatch):
    """How many documents the module handed to the worker's callback."""
    from quendrilax_tools.faces.documents import _Run

    count = [0]
    deliver = _Run._deliver

    def counted(self, doc):
        count[0] += 1
        return deliver(self, doc)

    monkeypatch.setattr(_Run, "_deliver", counted)
    return count


@pytest.mark.parametrize("stop", [stop_by_break, stop_by_close, stop_by_with,
                                  stop_by_abandoning_a_cycle])
def test_stopping_early_is_clean(make_db, captured, deliveries, stop):
    db = make_db(MANY)
    stop(documents(db))
    # The search ended there: what was read, what the buffer held, and the one refused.
    assert deliveries[0] <= 3 + BUFFER_SIZE + 1
    assert_stopped_cleanly(db, captured, 300)


@pytest.mark.parametrize("exc", [ValueError, KeyboardInterrupt, SystemExit])
def test_exception_in_the_loop_body(make_db, captured, deliveries, exc):
    db = make_db(MANY)
    seen = []
    with pytest.raises(exc):
        for d in documents(db):
            seen.append(d["__NoteId"])
            if len(seen) == 5:
                raise exc("in the loop")
    assert seen == [4, 8, 12, 16, 20]
    assert deliveries[0] <= 5 + BUFFER_SIZE + 1
    assert_stopped_cleanly(db, captured, 300)


def test_nothing_runs_before_the_first_document(make_db):
    db = make_db(FIVE)
    stream = documents(db)
    assert worker_threads() == []
    assert view_note_ids(db, "By N") == [20, 16, 12, 8, 4]  # the module is free
    assert ids(stream) == [4, 8, 12, 16, 20]


def test_one_run_at_a_time(make_db, captured):
    db = make_db(MANY)
    with documents(db) as running:
        next(running)
        with pytest.raises(NotesError) as info:
            view_note_ids(db, "V")
        assert info.value.message == "another export is running"
        assert info.value.diagnostics == ()
        with pytest.raises(NotesError, match="^another export is running$"):
            list(documents(db))
        assert len(list(running)) == 299  # the running export goes on unharmed
    assert_stopped_cleanly(db, captured, 300)


def test_attachments_to(make_db, tmp_path):
    db = make_db({"notes": [doc({"name": "$FILE", "type": "attachment", "filename": "r.txt",
                                 "host": 0, "content": "data"})]})
    folder = tmp_path / "files"
    folder.mkdir()
    (got,) = list(documents(db, attachments_to=folder))
    assert got["$FILE"] == [f"file://./{folder}/0.txt"]
    assert (folder / "0.txt").read_bytes() == b"data"


FAILURES = [
    ({"database": "{tmp}/missing.nsf"}, None, "unable to open DB",
     ["ERROR: Quendrilax: unable to open DB '{tmp}/missing.nsf'",
      "ERROR: Quandrilax API: File does not exist"]),
    ({"formula": "SELECT ((("}, None, "unable to compile formula: received Notes compilation error",
     ['ERROR: Quendrilax: unable to compile formula "SELECT (((": got compile error']),
    ({}, "NSFSearch=0x010B", "error when searching for data notes",
     ["ERROR: Quendrilax: when searching for data notes",
      "ERROR: Quandrilax API: Database file could not be read"]),
]


@pytest.mark.parametrize("kwargs, faults, message, lines", FAILURES)
def test_errors_carry_their_reason(make_db, captured, monkeypatch, tmp_path, kwargs, faults,
                                   message, lines):
    db = make_db(FIVE)
    if faults:
        monkeypatch.setenv("NOTES_FAULTS", faults)
    kwargs = {"database": db, **kwargs}
    with pytest.raises(error) as info:
        list(documents(kwargs.pop("database").format(tmp=tmp_path), **kwargs))
    e = info.value
    assert type(e) is NotesError
    assert e.message == e.args[0] == message
    lines = [line.format(tmp=tmp_path) for line in lines]
    assert list(e.diagnostics[:len(lines)]) == lines
    assert str(e).splitlines()[:len(lines) + 1] == [message, *lines]
    assert captured.err_lines() == []  # in the error, not printed as well
    api = [line.split("API: ", 1)[1] for line in lines if "API: " in line]
    assert e.reason == (api[-1] if api else e.diagnostics[-1].split(": ", 2)[-1])
    assert worker_threads() == []


def test_view_note_ids(make_db, captured):
    db = make_db(FIVE)
    assert view_note_ids(db, "By N") == Quendrilax.getViewNoteIds("", db, "By N") == [20, 16, 12, 8, 4]
    assert view_note_ids(Path(db), "by n", server="") == [20, 16, 12, 8, 4]
    with pytest.raises(NotesError) as info:
        view_note_ids(db, "Nope")
    assert info.value.message == "unable to find view 'Nope'"
    assert info.value.diagnostics == ("ERROR: Quendrilax: unable to find view 'Nope'",
                                      "ERROR: Quandrilax API: View does not exist")
    assert captured.err_lines() == []


ARGUMENT_ERRORS = [
    ({"database": 5}, TypeError, "database must be a str or a path, not int"),
    ({"database": b"x.nsf"}, TypeError, "database must be a str path, not bytes"),
    ({"database": "a\0b"}, ValueError, "database must not contain a NUL character"),
    ({"database": "\udcff.nsf"}, ValueError, "database is not encodable as UTF-8"),
    ({"server": None}, TypeError, "server must be a str, not NoneType"),
    ({"items": "Subject"}, TypeError, "items must be None or an iterable of str, not str"),
    ({"items": []}, ValueError, "items must name at least one item"),
    ({"items": ["A", 1]}, TypeError, "items must hold str only, not int"),
    ({"since": 5}, TypeError, "since must be None, a str or a datetime, not int"),
    ({"since": dt.date(2026, 1, 1)}, TypeError, "since must be None, a str or a datetime, not date"),
    ({"since": " "}, ValueError, "since must not be empty"),
    ({"formula": b"SELECT @All"}, TypeError, "formula must be None or a str, not bytes"),
    ({"view": 3}, TypeError, "view must be None or a str, not int"),
    ({"view_title": 3}, TypeError, "view_title must be None or a str, not int"),
    ({"limit": -1}, ValueError, "limit must be at least 0, not -1"),
    ({"limit": True}, TypeError, "limit must be None or an int, not bool"),
    ({"limit": 1.5}, TypeError, "limit must be None or an int, not float"),
    ({"attachments_to": "no/such/folder"}, ValueError, "attachments_to must be an existing folder"),
    ({"attachments_to": 1}, TypeError, "attachments_to must be a str or a path, not int"),
]


@pytest.mark.parametrize("kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors(make_db, captured, kwargs, exc, message):
    kwargs = {"database": make_db(FIVE), **kwargs}
    with pytest.raises(exc) as info:
        documents(kwargs.pop("database"), **kwargs)
    assert str(info.value).startswith(message)
    assert worker_threads() == []
    assert captured.read() == ("", "")


@pytest.mark.parametrize("call, exc, message", [
    (lambda db: view_note_ids(db, None), TypeError, "view must be a str, not NoneType"),
    (lambda db: view_note_ids(db, "V", server=1), TypeError, "server must be a str, not int"),
    (lambda db: view_note_ids(db, "V\0"), ValueError, "view must not contain a NUL character"),
    (lambda db: documents(db, None), TypeError, "documents() takes 1 positional argument"),
])
def test_other_argument_errors(make_db, captured, call, exc, message):
    with pytest.raises(exc) as info:
        call(make_db(FIVE))
    assert str(info.value).startswith(message)
    assert captured.read() == ("", "")


def test_python_dash_m_runs_the_export_command():
    result = subprocess.run([sys.executable, "-m", "quendrilax_tools", "--help"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: ")
    assert "--list-view" in result.stdout


MYPY_SNIPPET = """
    from typing import Dict
    import Quendrilax
    import quendrilax_tools

    for doc in quendrilax_tools.documents("db.nsf", items=["Subject"]):
        subject: str = doc["Subject"]  # error
        raw: quendrilax_tools.Value = doc["Subject"]
        text: bytes = raw if isinstance(raw, bytes) else b""
        due = doc["Due"]
        if isinstance(due, tuple):  # a time list's entries are str, a number list's float
            print([entry.decode() for entry in due])  # error
        if isinstance(due, list):  # attachment references carry their stored name
            print([ref.stored_name for ref in due if isinstance(ref, str)])

    def on_document(doc: Dict[str, Quendrilax.Value]) -> None:
        subject: str = doc["Subject"]  # error

    Quendrilax.export("", "db.nsf", None, on_document, None, None)
    Quendrilax.export("", "db.nsf", None, lambda d: print(d["Subject"].upper()), None, None)  # error
    ids: list[str] = quendrilax_tools.view_note_ids("db.nsf", "V")  # error
    quendrilax_tools.documents("db.nsf", items=("Subject", "Amount"))
    quendrilax_tools.documents("db.nsf", items="Subject")  # error
    try:
        pass
    except quendrilax_tools.error as e:
        print(e)
    except quendrilax_tools.NotesError as e:
        print(e.diagnostics[0].upper())
"""


def test_types_are_precise_for_mypy(tmp_path):
    mypy = shutil.which("mypy", path=str(Path(sys.executable).parent))
    if mypy is None:
        pytest.skip("mypy is not installed in this environment")
    source = textwrap.dedent(MYPY_SNIPPET)
    expected = {n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# error")}
    snippet = tmp_path / "snippet.py"
    snippet.write_text(source)
    result = subprocess.run([mypy, "--strict", "--no-incremental", str(snippet)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    errors = {(int(line.split(":")[1]), line.split(": error: ")[1])
              for line in result.stdout.splitlines() if ": error: " in line}
    assert {n for n, _ in errors} == expected, result.stdout
    assert sum(text.startswith("Incompatible types in assignment") for _, text in errors) == 3, \
        result.stdout


# Each document's "N" is too short for a number: one warning line per document,
# written while the module holds the interpreter lock. 3000 of them are more
# than a pipe holds, so a capture that needed a reader thread would hang here.
SHORT_NUMBERS = {"notes": [doc(item("N", 0x0300, hex="0000")) for _ in range(3000)]}
WARNING = "WARNING: Quendrilax: could not extract item data for item 'N'"


def test_many_diagnostic_lines_all_reach_standard_error(make_db, captured):
    db = make_db(SHORT_NUMBERS)
    assert len(list(documents(db, items=["N"]))) == 3000
    assert captured.err_lines() == [WARNING] * 3000


def test_an_error_keeps_the_last_lines(make_db, captured, monkeypatch):
    db = make_db(SHORT_NUMBERS)
    monkeypatch.setenv("NOTES_FAULTS", "NSFNoteOpenExt@2500=0x010B")
    with pytest.raises(NotesError, match="^error when searching for data notes") as info:
        list(documents(db, items=["N"]))
    lines = info.value.diagnostics
    assert len(lines) == MAX_LINES
    assert lines[-4:] == ("ERROR: Quendrilax: unable to open NoteID 10000 note",
                          "ERROR: Quandrilax API: Database file could not be read",
                          "ERROR: Quendrilax: when searching for data notes",
                          "ERROR: Quandrilax API: Database file could not be read")
    assert set(lines[:-4]) == {WARNING}
    # The warnings reached standard error as they came; the error lines are in the error.
    assert captured.err_lines() == [WARNING] * 2499


def test_ctrl_c_while_waiting_for_a_document(make_db, captured, monkeypatch):
    from quendrilax_tools.faces.documents import _Run

    db = make_db(MANY)
    main = threading.main_thread().ident
    deliver = _Run._deliver

    def interrupting(self, doc):
        # Ctrl-C reaches the reader while it waits for this very document.
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.05)
        return deliver(self, doc)

    monkeypatch.setattr(_Run, "_deliver", interrupting)
    with pytest.raises(KeyboardInterrupt):
        for _ in documents(db):
            pass
    monkeypatch.undo()
    assert_stopped_cleanly(db, captured, 300)


def test_exit_with_a_stream_still_open(make_db):
    # The first hook registered runs last: after quendrilax_tools' own.
    code = ("import atexit, threading\n"
            "atexit.register(lambda: print([t.name for t in threading.enumerate()]))\n"
            "import quendrilax_tools as q\n"
            f"stream = q.documents({make_db(MANY)!r})\n"
            "print(next(stream)['__NoteId'])\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env={**os.environ, "NOTES_LEAK_CHECK": "1"})
    assert (result.returncode, result.stdout, result.stderr) == (0, "4\n['MainThread']\n", "")


def test_without_a_capture_the_lines_still_reach_standard_error(make_db, captured, monkeypatch,
                                                                tmp_path):
    from quendrilax_tools.calls import diagnostics

    unavailable = diagnostics._Redirect()
    unavailable.failed = True  # as where the C library offers no replacement stream
    monkeypatch.setattr(diagnostics, "_redirect", unavailable)
    missing = str(tmp_path / "missing.nsf")
    with pytest.raises(NotesError) as info:
        view_note_ids(missing, "V")
    assert (info.value.message, info.value.diagnostics) == ("unable to open DB", ())
    assert captured.err_lines() == [f"ERROR: Quendrilax: unable to open DB '{missing}'",
                                    "ERROR: Quandrilax API: File does not exist"]
