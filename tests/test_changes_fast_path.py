"""Incremental runs on the fast path: the new and changed documents go through the
formats' own writers (a DocumentSink told which documents to write) and come out
exactly as the Python path writes them; which way the library reads the changed notes
(by ID or in one scan) changes nothing of what is written; and the collector, paused
for a search, runs again however the search ends."""

import gc
import json
import shutil
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools import implementation
from quendrilax_tools.formats.jsonl import JsonLinesFormat
from quendrilax_tools.formats.parquet import ParquetFormat
from quendrilax_tools.formats.state import FolderStateStore
from quendrilax_tools.manifest import MANIFEST_FILE
from quendrilax_tools.run import search
from quendrilax_tools.run.collector import collector_paused
from quendrilax_tools.run.database_run import RunOptions, run_database

pq = pytest.importorskip("pyarrow.parquet")

EARLY, LATE = "2026-01-01T00:00:00.00Z", "2026-03-01T00:00:00.00Z"


def unid(note_id):
    return f"{'cd' * 12}{note_id:08x}"


# Documents of several shapes; the last ones go the Python way in every run: a time
# item in the modified time's place, a text item in the UNID's, an attachment.
SHAPES = (
    lambda i, body: [item("Body", "text", body), item("Amount", "number", i * 1.5),
                     item("Tags", "textlist", ["a", f"t{i}"]), item("Due", "time", "2026-01-01"),
                     item("Counts", "numberlist", [1, i]),
                     item("Rich", "richtext", [{"text": f"run {i} {body}"}])],
    lambda i, body: [item("Body", "text", body), item("Quote", "text", "a\"b\\c\n é€😀")],
    lambda i, body: [item("Body", "text", body), item("N", "number", 1e300)],
    lambda i, body: [item("Body", "text", body), item("__ModifyDate", "time", "2020-01-01")],
    lambda i, body: [item("Body", "text", body), item("__UNID", "text", "mine")],
    lambda i, body: [item("Body", "text", body),
                     {"name": "$FILE", "type": "attachment", "filename": f"a{i}.txt",
                      "content": f"{body} {i}"}],
)


def note(i, body, modified):
    return doc(*SHAPES[i % len(SHAPES)](i, body), id=4 * i, unid=unid(4 * i), modified=modified)


def edited_notes(count, edited):
    """`count` documents, those of `edited` (indexes) with a new body and a later time."""
    return [note(i, f"edited {i}", LATE) if i in edited else note(i, f"body {i}", EARLY)
            for i in range(1, count + 1)]


def run(db, out, fmt, incremental, python_path=False):
    """One run; the documents the fast writer took, summed over the run's searches."""
    taken = []
    done = search.DocumentSearch._sink_done

    def recorded(self):
        taken.append(self._sink.taken)
        done(self)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(search.DocumentSearch, "_sink_done", recorded)
        if python_path:
            for format_type in (JsonLinesFormat, ParquetFormat):
                patch.setattr(format_type, "fast_writer", lambda self: None)
        result = run_database("", str(db), out, RunOptions(format=fmt,
                                                           incremental=incremental))
    assert result.ok, result.error
    return result, sum(taken)


def output_files(out):
    """Every output file but the state and the manifest (which holds the run's times),
    by its path in the folder."""
    return {p.relative_to(out).as_posix(): p for p in sorted(Path(out).rglob("*"))
            if p.is_file() and not p.name.startswith(("state.sqlite", "."))
            and p.name != MANIFEST_FILE}


def same_output(fast, slow, fmt):
    files, others = output_files(fast), output_files(slow)
    assert files.keys() == others.keys()
    for name, path in files.items():
        if name.endswith(".parquet"):
            a, b = pq.read_table(path), pq.read_table(others[name])
            assert a.schema.equals(b.schema, check_metadata=True)
            assert [repr(r) for r in a.to_pylist()] == [repr(r) for r in b.to_pylist()]
        elif fmt == "jsonl" or not name.endswith(".jsonl"):
            assert path.read_bytes() == others[name].read_bytes(), name
    assert list(FolderStateStore(fast).held_rows()) == list(FolderStateStore(slow).held_rows())


FORMATS = ["jsonl", "parquet"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_incremental_run_writes_what_the_python_path_writes(tmp_path, fmt):
    if fmt == "jsonl" and not implementation.FAST_JSON_LINES:
        pytest.skip("this orjson lays floats out otherwise than the JSON Lines writer")
    count = 60
    db = build_db(tmp_path, {"notes": edited_notes(count, set())})
    base = tmp_path / "base"
    run(db, base, fmt, incremental=False)
    edited = set(range(1, count + 1, 3))
    notes = edited_notes(count, edited)
    del notes[10]  # gone
    notes += [note(i, f"new {i}", LATE) for i in (count + 1, count + 2, count + 7)]
    build_db(tmp_path, {"notes": notes})
    results = {}
    for way in ("fast", "slow"):
        shutil.copytree(base, tmp_path / way)
        results[way] = run(db, tmp_path / way, fmt, incremental=True,
                           python_path=way == "slow")
    (fast, taken), (slow, none) = results["fast"], results["slow"]
    assert none == 0 and taken >= len(edited) // 2
    expected = (len(edited) + 3, 3, len(edited), 1)
    assert [(r.documents, r.new, r.changed, r.deleted) for r in (fast, slow)] == [expected] * 2
    same_output(tmp_path / "fast", tmp_path / "slow", fmt)


def jsonl_records(out):
    return [json.loads(line) for line in (Path(out) / "documents.jsonl").read_text().splitlines()]


# The library reads few changed notes by ID and many in one scan of every row; the
# shares cross wherever it sets the line between them.
@pytest.mark.parametrize("share", [0.01, 0.2, 0.25, 0.3, 0.5, 1.0])
def test_the_changed_documents_are_found_however_the_library_reads_them(tmp_path, share):
    count = 1200
    db = build_db(tmp_path, {"notes": [doc(item("Body", "text", f"b{i}"), id=4 * i,
                                           modified=EARLY) for i in range(1, count + 1)]})
    out = tmp_path / "out"
    run(db, out, "jsonl", incremental=False)
    edited = set(range(1, count + 1, round(1 / share)))
    build_db(tmp_path, {"notes": [doc(item("Body", "text", f"e{i}" if i in edited else f"b{i}"),
                                      id=4 * i, modified=LATE if i in edited else EARLY)
                                  for i in range(1, count + 1)]})
    result, _ = run(db, out, "jsonl", incremental=True)
    written = jsonl_records(out)[count:]
    assert (result.changed, result.new, result.deleted) == (len(edited), 0, 0)
    assert [r["__NoteId"] for r in written] == [4 * i for i in sorted(edited)]
    assert all(r["Body"] == f"e{r['__NoteId'] // 4}" for r in written)


@pytest.mark.parametrize("raised", [RuntimeError, KeyboardInterrupt])
def test_the_collector_runs_again_after_the_block(raised):
    assert gc.isenabled()
    with pytest.raises(raised):
        with collector_paused():
            assert not gc.isenabled()
            raise raised()
    assert gc.isenabled()
    gc.disable()
    try:
        with collector_paused():
            pass
        assert not gc.isenabled()  # off before, off after
    finally:
        gc.enable()


def test_the_collector_is_paused_for_a_search_and_runs_after_one_that_stops(tmp_path):
    db = build_db(tmp_path, {"notes": edited_notes(12, set())})
    seen = []

    def progress(done, total):
        seen.append(gc.isenabled())
        if len(seen) == 1:
            raise KeyboardInterrupt  # Ctrl-C in the middle of the search

    result = run_database("", str(db), tmp_path / "stopped", RunOptions(), progress=progress)
    # The last report comes after the search.
    assert result.interrupted and seen == [False, True] and gc.isenabled()
    failed = run_database("", str(tmp_path / "missing.nsf"), tmp_path / "failed", RunOptions())
    assert not failed.ok and "unable to open DB" in failed.error and gc.isenabled()
