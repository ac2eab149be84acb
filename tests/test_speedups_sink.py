"""The document sink of a full JSON Lines run: documents its writer takes in C++ come out
exactly as the Python encoder writes them, and every way a run stops behaves as it does
without the sink."""

import gc
import json
import struct
import tracemalloc
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools import implementation
from quendrilax_tools.formats.jsonl import JsonLinesFormat
from quendrilax_tools.formats.state import FolderStateStore
from quendrilax_tools.run import search
from quendrilax_tools.run.database_run import RunOptions, run_database

# The JSON Lines output hands out its writer (and a run its sink) only where the writer
# lays floats out as orjson does.
pytestmark = pytest.mark.skipif(not implementation.FAST_JSON_LINES,
                                reason="this orjson lays floats out otherwise than the "
                                       "JSON Lines writer, which then has no fast path")

PARENT = "0123456789abcdef0123456789abcdef"


def number_hex(*values, pairs=()):
    """A number (one value) or a number list with range pairs, as stored."""
    if len(values) == 1 and not pairs:
        return struct.pack("<d", values[0]).hex()
    return (struct.pack("<HH", len(values), len(pairs)) + struct.pack(f"<{len(values)}d", *values)
            + b"".join(struct.pack("<dd", *p) for p in pairs)).hex()


def plain(i):
    return [item("Subject", "text", f"subject {i}"), item("Amount", "number", i * 1.25),
            item("Tags", "textlist", ["a", f"t{i}"]), item("Due", "time", "2026-01-01"),
            item("Counts", "numberlist", [1, i]), item("Rich", "richtext", [{"text": f"run {i}"}])]


# Each shape twice or more: the first document of a shape plans it (Python), the next
# ones go through the writer where it can take them.
SHAPES = {
    "plain": lambda i: plain(i),
    "text not UTF-8": lambda i: [item("S", "text", hex="61ff"), item("K", "text", "k")],
    "name not UTF-8": lambda i: [{"name_hex": "41ff", "type": "text", "value": "x"}],
    "NaN": lambda i: [item("N", 0x0300, hex=number_hex(float("nan"))), item("K", "text", "k")],
    "inf": lambda i: [item("N", 0x0300, hex=number_hex(float("-inf"))), item("K", "text", "k")],
    "number list not finite": lambda i: [item("L", 0x0301, hex=number_hex(1.0, float("inf")))],
    "range pairs": lambda i: [item("L", 0x0301, hex=number_hex(1.0, pairs=[(2.0, 3.0)]))],
    "empty list": lambda i: [item("E", "numberlist", []), item("K", "text", "k")],
    "time list": lambda i: [item("TL", "timelist", ["2026-01-01", "2026-02-03T04:05:06.07Z"])],
    "note references": lambda i: [item("$REF", "noterefs", [PARENT])],
    "header-named item": lambda i: [item("__UNID", "text", "mine"), item("K", "text", "k")],
    "header-named time and number": lambda i: [
        item("__ModifyDate", "time", "2030-01-01T00:00:00.00Z"), item("__NoteId", "number", 3),
        item("K", "text", "k")],
    "a second kind": lambda i: [item("Amount", "text", "now a text")],
    "case of a name": lambda i: [item("amount", "number", 2.0)],
    "escapes": lambda i: [item("Q", "text", "a\"b\\c\n\r\t\x01\x1f\x7f é€😀 </script>"),
                          item("Q\"\\é", "text", "key")],
    "large numbers": lambda i: [item("B", "number", 1e300), item("C", "number", 2.0 ** 64),
                                item("D", "number", 5e-324), item("F", "number", 1e16)],
    "attachment": lambda i: [item("K", "text", "k"),
                             {"name": "$FILE", "type": "attachment", "filename": f"a{i}.txt",
                              "content": f"file {i}"}],
}


def description():
    notes, note_id = [], 4
    for copy in range(3):
        for items in SHAPES.values():
            notes.append(doc(*items(copy), id=note_id))
            note_id += 4
    notes.append(doc(*plain(9), id=0x7FFFFFFC))  # a large note ID
    return {"notes": notes}


def export(db, out, sink=True, monkeypatch=None, **options):
    taken = []
    done = search.DocumentSearch._sink_done

    def recorded(self):
        taken.append(self._sink.taken)
        done(self)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(search.DocumentSearch, "_sink_done", recorded)
        if not sink:
            patch.setattr(JsonLinesFormat, "fast_writer", lambda self: None)
        result = run_database("", str(db), out, RunOptions(**options))
    return result, sum(taken)


def output(out):
    held = list(FolderStateStore(out).held_rows())
    return ((out / "documents.jsonl").read_bytes(), (out / "attachments.jsonl").read_bytes(),
            held)


def test_the_sink_writes_what_the_python_path_writes(tmp_path):
    db = build_db(tmp_path, description())
    fast, taken = export(db, tmp_path / "fast")
    slow, none = export(db, tmp_path / "slow", sink=False)
    assert fast.ok and slow.ok and fast.documents == slow.documents == 3 * len(SHAPES) + 1
    assert none == 0 and taken >= 2 * 5  # plain, time list, references, escapes, numbers
    documents, attachments, held = output(tmp_path / "fast")
    assert (documents, attachments, held) == output(tmp_path / "slow")
    assert attachments.count(b"\n") == 3 and len(held) == fast.documents
    for line in documents.splitlines():
        json.loads(line)


@pytest.mark.parametrize("limit", [1, 7, 30])
def test_limit(tmp_path, limit):
    db = build_db(tmp_path, {"notes": [doc(*plain(i), id=4 * (i + 1)) for i in range(20)]})
    fast, taken = export(db, tmp_path / "fast", limit=limit)
    slow, _ = export(db, tmp_path / "slow", sink=False, limit=limit)
    assert fast.documents == slow.documents == min(limit, 20)
    assert taken == min(limit, 20) - 1 and fast.unfinished == (limit < 20)
    assert output(tmp_path / "fast") == output(tmp_path / "slow")


def test_held_rows_go_out_in_batches_and_keep_their_order(tmp_path, monkeypatch):
    monkeypatch.setattr(search, "HELD_BATCH", 3)
    notes = [doc(*plain(i), id=4 * (i + 1)) for i in range(10)]
    notes[5] = doc(item("Other", "text", "x"), id=24)  # a slow one among them
    db = build_db(tmp_path, {"notes": notes})
    result, taken = export(db, tmp_path / "out")
    assert result.ok and taken == 8
    assert [row[0] for row in FolderStateStore(tmp_path / "out").held_rows()] == \
        [4 * (i + 1) for i in range(10)]


def test_a_failure_of_the_slow_path_stops_the_run(tmp_path, monkeypatch):
    db = build_db(tmp_path, {"notes": [doc(*plain(i), id=4 * (i + 1)) for i in range(5)]
                             + [doc(item("Other", "text", "x"), id=40)]})
    out = tmp_path / "out"

    def broken(self, document):
        raise RuntimeError("no room")

    monkeypatch.setattr(JsonLinesFormat, "write", lambda self, document:
                        broken(self, document) if "Other" in document else
                        self._documents.write(self._line(document)))
    result, taken = export(db, out)
    assert not result.ok and "RuntimeError: no room" in result.error and taken == 4
    assert not (out / "documents.jsonl").exists()


def test_a_notes_error_line_fails_the_document(tmp_path, monkeypatch):
    """An error line that comes with a document sends it the Python way, which fails the
    run naming the note: here the time of note 12's item (the 6th time converted)."""
    db = build_db(tmp_path, {"notes": [doc(*plain(i), id=4 * (i + 1)) for i in range(5)]})
    monkeypatch.setenv("NOTES_FAULTS", "ConvertTIMEDATEToText@6=0x0102")
    result, taken = export(db, tmp_path / "out")
    assert not result.ok and "note 12" in result.error and taken == 1
    assert not (tmp_path / "out" / "documents.jsonl").exists()


def test_ctrl_c_while_the_sink_runs_python_stops_after_the_document(tmp_path, monkeypatch):
    """A Ctrl-C while the sink hands rows to the book: the document is written whole and
    the search stops after it."""
    import os
    import signal

    monkeypatch.setattr(search, "HELD_BATCH", 2)
    db = build_db(tmp_path, {"notes": [doc(*plain(i), id=4 * (i + 1)) for i in range(10)]})
    out = tmp_path / "out"
    from quendrilax_tools.formats.state import RunBook

    real = RunBook.written_batch

    def interrupted(self, rows):
        real(self, rows)
        os.kill(os.getpid(), signal.SIGINT)

    monkeypatch.setattr(RunBook, "written_batch", interrupted)
    result, taken = export(db, out, incremental=True)  # a first run: everything, kept
    assert result.interrupted and result.unfinished and result.documents == 3
    assert taken == 2
    ids = [json.loads(line)["__NoteId"] for line in (out / "documents.jsonl").read_text().splitlines()]
    assert ids == [4, 8, 12] == [row[0] for row in FolderStateStore(out).held_rows()]


def test_repeated_runs_do_not_grow(tmp_path):
    db = build_db(tmp_path, {"notes": [doc(*plain(i), id=4 * (i + 1)) for i in range(300)]})
    export(db, tmp_path / "warm")
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for run in range(5):
            assert export(db, tmp_path / f"out{run}")[0].ok
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 200_000, grown


def test_progress_counts_both_ways(tmp_path, monkeypatch):
    monkeypatch.setattr(search, "PROGRESS_INTERVAL", 0.0)
    notes = [doc(*plain(i), id=4 * (i + 1)) for i in range(20)]
    notes[3] = doc(item("Other", "text", "x"), id=16)
    db = build_db(tmp_path, {"notes": notes})
    calls = []
    result = run_database("", str(db), tmp_path / "out", RunOptions(limit=15),
                          progress=lambda done, total: calls.append((done, total)))
    assert result.documents == 15
    assert calls == [(n, 15) for n in range(1, 16)] + [(15, 15)]


def test_the_sink_keeps_no_reference_to_what_it_handled(tmp_path):
    import os
    import sys

    from quendrilax_tools.calls.driver import StopExport
    from quendrilax_tools.formats.json_records import JsonRecords
    from quendrilax_tools.implementation import DocumentSink, JsonLinesWriter

    fd = os.open(tmp_path / "lines", os.O_WRONLY | os.O_CREAT)
    writer = JsonLinesWriter(fd, 0)
    records = JsonRecords(None, writer)
    note_id = int("4000000004")  # not a cached small int
    document = {"__NoteId": note_id, "__UNID": PARENT, "__ModifyDate": "2026-01-01T00:00:00.00Z",
                "S": b"text", "L": (b"a", b"b"), "N": 2.5}
    records.line(document)
    rows = []
    sink = DocumentSink(writer, lambda d: True, StopExport, [], None, rows.extend, None, 0.25, 7)
    values = list(document.values())
    counts = [sys.getrefcount(v) for v in values]
    for _ in range(1000):
        sink(document)
    sink.close()
    assert sink.taken == 1000 and len(rows) == 1000 and rows[0] == (note_id, PARENT,
                                                                  document["__ModifyDate"])
    rows.clear()
    assert [sys.getrefcount(v) for v in values] == counts
    os.close(fd)


def test_a_write_failure_in_the_search_leaves_the_output(tmp_path):
    """The writer's buffer fills and its write fails (a file size limit for a full disk)
    while the module is still searching: the run fails in one line, nothing changes."""
    import resource
    import shutil
    import subprocess
    import sys

    notes = [doc(*plain(i), item("Body", "text", "b" * 400), id=4 * (i + 1)) for i in range(1500)]
    db = build_db(tmp_path, {"notes": notes})
    out = tmp_path / "out"
    command = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
    assert subprocess.run([command, str(db), str(out)], capture_output=True).returncode == 0
    before = {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()}

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, 300_000))

    result = subprocess.run([command, str(db), str(out)], capture_output=True, text=True,
                            preexec_fn=limit)
    assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr
    assert "cannot write" in result.stderr and "free space" in result.stderr
    assert {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()} == before


@pytest.mark.parametrize("document", [
    {"__UNID": PARENT, "S": b"x"},             # no note ID
    {"__NoteId": b"an item", "S": b"x"},       # an item in its place
], ids=["no note ID", "note ID replaced by an item"])
def test_a_document_without_the_header_note_id_goes_the_python_way(document):
    from quendrilax_tools.calls.driver import StopExport
    from quendrilax_tools.formats.json_records import JsonRecords
    from quendrilax_tools.implementation import DocumentSink, JsonLinesWriter

    writer = JsonLinesWriter(1, 0)
    JsonRecords(None, writer).line(document)
    slow = []
    for flush in (None, [].extend):
        sink = DocumentSink(writer, lambda d: slow.append(d) or True, StopExport, [], None,
                            flush, None)
        sink(document)
        assert sink.taken == 0 and sink.count == 1
    assert slow == [document, document]
    writer.discard()
