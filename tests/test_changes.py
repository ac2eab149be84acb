"""Incremental runs: new, changed and gone documents found from the database's
own headers, written once each, with one record per deletion."""

import json
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.state import FolderStateStore
from quendrilax_tools.run.changes import NO_ITEM
from quendrilax_tools.run.database_run import RunOptions, run_database

FORMULA = 'SELECT Body != "out"'
BASE = {4: ("a", "2026-01-01T00:00:00.00Z"), 8: ("b", "2026-01-02T00:00:00.00Z"),
        12: ("c", "2026-01-03T00:00:00.00Z"), 16: ("d", "2026-01-04T00:00:00.00Z")}


def unid(note_id, generation=0):
    return f"{generation:08x}{'ab' * 8}{note_id:08x}"


def note(note_id, body, modified, generation=0, *extra, **fields):
    return doc(item("Body", "text", body), *extra, id=note_id, modified=modified,
               unid=unid(note_id, generation), **fields)


def base_notes():
    return {i: note(i, body, modified) for i, (body, modified) in BASE.items()}


def export(db, out, **options):
    result = run_database("", str(db), out, RunOptions(formula=FORMULA, **options))
    assert result.ok, result.error
    return result


def records(out):
    path = Path(out) / "documents.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()]


def current(log):
    """The documents a change log holds: the latest record per __UNID, a
    __Deleted record ends it."""
    latest = {}
    for record in log:
        latest.pop(record["__UNID"], None)  # keeps the order of the last records
        latest[record["__UNID"]] = record
    return {u: r for u, r in latest.items() if not r.get("__Deleted")}


def full_export(tmp_path, db):
    out = tmp_path / "full"
    run_database("", str(db), out, RunOptions(formula=FORMULA))
    return {r["__UNID"]: r for r in records(out)}


def written(log):
    return [(r["__NoteId"], "deleted" if r.get("__Deleted") else r["Body"]) for r in log]


def changed_later(n):
    n[8] = note(8, "b2", "2026-02-01T00:00:00.00Z")


def changed_earlier(n):  # the database's clock went back
    n[12] = note(12, "c2", "2025-06-01T00:00:00.00Z")


def changed_a_hundredth_later(n):
    n[8] = note(8, "b2", "2026-01-02T00:00:00.01Z")


def changed_to_a_date_alone(n):
    n[8] = note(8, "b2", "2026-03-01")


def two_changed_far_apart(n):
    n[4] = note(4, "a2", "2026-05-01T00:00:00.00Z")
    n[16] = note(16, "d2", "2026-01-05T00:00:00.00Z")


def new_with_an_old_time(n):
    n[24] = note(24, "e", "2020-01-01T00:00:00.00Z")


def deleted_with_a_stub(n):
    n[16] = {**note(16, "d", "2026-02-01T00:00:00.00Z"), "deleted": True}


def purged(n):
    del n[16]


def no_longer_selected(n):
    n[12] = note(12, "out", "2026-02-01T00:00:00.00Z")


def note_id_given_to_another(n):
    n[16] = note(16, "d-new", "2026-02-01T00:00:00.00Z", generation=1)


def unid_moved_to_another_note_id(n):
    del n[16]
    n[24] = {**note(24, "d-moved", "2026-02-01T00:00:00.00Z"), "unid": unid(16)}


def changed_and_gone_and_new(n):
    changed_earlier(n)
    purged(n)
    new_with_an_old_time(n)


CASES = [
    # (what happens to the database, records of the next run, (new, changed, deleted))
    pytest.param(lambda n: None, [], (0, 0, 0), id="nothing"),
    pytest.param(changed_later, [(8, "b2")], (0, 1, 0), id="changed later"),
    pytest.param(changed_earlier, [(12, "c2")], (0, 1, 0), id="changed to an earlier time"),
    pytest.param(changed_a_hundredth_later, [(8, "b2")], (0, 1, 0),
                 id="changed a hundredth later"),
    pytest.param(changed_to_a_date_alone, [(8, "b2")], (0, 1, 0), id="date alone"),
    pytest.param(two_changed_far_apart, [(4, "a2"), (16, "d2")], (0, 2, 0),
                 id="two changed far apart"),
    pytest.param(new_with_an_old_time, [(24, "e")], (1, 0, 0), id="new with an old time"),
    pytest.param(deleted_with_a_stub, [(16, "deleted")], (0, 0, 1), id="deleted with a stub"),
    pytest.param(purged, [(16, "deleted")], (0, 0, 1), id="purged"),
    pytest.param(no_longer_selected, [(12, "deleted")], (0, 0, 1), id="no longer selected"),
    pytest.param(note_id_given_to_another, [(16, "deleted"), (16, "d-new")], (1, 0, 1),
                 id="note ID given to another document"),
    pytest.param(unid_moved_to_another_note_id, [(16, "deleted"), (24, "d-moved")], (1, 0, 1),
                 id="UNID at another note ID"),
    pytest.param(changed_and_gone_and_new, [(16, "deleted"), (12, "c2"), (24, "e")], (1, 1, 1),
                 id="all at once"),
]


@pytest.mark.parametrize("first", ["full", "incremental"])
@pytest.mark.parametrize("edit, wanted, counts", CASES)
def test_an_incremental_run_writes_what_changed_once(tmp_path, edit, wanted, counts, first):
    notes = base_notes()
    db = build_db(tmp_path, {"notes": list(notes.values())})
    out = tmp_path / "out"
    export(db, out, incremental=first == "incremental")
    before = len(records(out))
    edit(notes)
    build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)]})
    result = export(db, out, incremental=True)
    assert written(records(out)[before:]) == wanted
    assert (result.new, result.changed, result.deleted) == counts
    assert result.documents == counts[0] + counts[1]
    assert current(records(out)) == full_export(tmp_path, db)
    # The next run finds nothing more.
    again = export(db, out, incremental=True)
    assert (again.new, again.changed, again.deleted, again.documents) == (0, 0, 0, 0)


def test_items_named_like_headers_do_not_hide_changes(tmp_path):
    """The UNID and modified time a document carries can be an item's; the
    held record keeps the note's own header, from the first run on."""
    fake = [item("__ModifyDate", "time", "2030-01-01T00:00:00.00Z"),
            item("__UNID", "text", unid(4))]
    notes = [note(8, "b", "2026-01-02T00:00:00.00Z", 0, *fake)]
    db = build_db(tmp_path, {"notes": notes})
    out = tmp_path / "out"
    export(db, out)
    # The full run held it as the database says: nothing to write again.
    assert list(FolderStateStore(out).held_rows()) == [(8, unid(8), "2026-01-02T00:00:00.00Z")]
    assert export(db, out, incremental=True).documents == 0
    build_db(tmp_path, {"notes": [note(8, "b2", "2026-01-02T00:00:00.01Z", 0, *fake)]})
    result = export(db, out, incremental=True)
    assert (result.changed, result.documents) == (1, 1)
    assert records(out)[-1]["Body"] == "b2"


def test_a_document_whose_note_id_an_item_hides_is_recorded_by_its_own(tmp_path):
    hidden = item("__NoteId", "number", 99)
    db = build_db(tmp_path, {"notes": [note(8, "b", "2026-01-02T00:00:00.00Z", 0, hidden)]})
    out = tmp_path / "out"
    export(db, out)
    # The full run recorded it by the note's own header: the next run finds nothing.
    assert list(FolderStateStore(out).held_rows()) == [(8, unid(8), "2026-01-02T00:00:00.00Z")]
    assert export(db, out, incremental=True).documents == 0


@pytest.mark.parametrize("limit", [1, 2])
def test_limited_runs_go_on_until_the_log_holds_the_database(tmp_path, limit):
    notes = base_notes()
    db = build_db(tmp_path, {"notes": list(notes.values())})
    out = tmp_path / "out"
    export(db, out)
    changed_and_gone_and_new(notes)
    changed_later(notes)
    build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)]})
    before = len(records(out))
    runs = 0
    while True:
        result = export(db, out, incremental=True, limit=limit)
        runs += 1
        assert result.documents <= limit
        if not result.unfinished:
            break
        assert runs < 10
    log = records(out)
    # Every deletion first, every new and changed version once.
    assert sorted(written(log[before:])) == [(8, "b2"), (12, "c2"), (16, "deleted"), (24, "e")]
    assert current(log) == full_export(tmp_path, db)


def test_progress_has_the_total_of_the_header_search(tmp_path):
    notes = base_notes()
    db = build_db(tmp_path, {"notes": list(notes.values())})
    out = tmp_path / "out"
    export(db, out)
    two_changed_far_apart(notes)
    build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)]})
    calls = []
    run_database("", str(db), out, RunOptions(formula=FORMULA, incremental=True),
                 progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1] == (2, 2)


def test_no_item_name_reaches_the_header_search(tmp_path):
    """The name the header search asks for matches no stored name, whatever
    bytes the name has."""
    import Quendrilax

    names = [{"name": "Body"}, {"name_hex": "eda080"}, {"name_hex": "ff"}, {"name": ""}]
    db = build_db(tmp_path, {"notes": [doc(*[{**n, "type": "text", "value": "v"}
                                             for n in names])]})
    got = []
    Quendrilax.export("", str(db), None, lambda d: got.append(dict(d)), [NO_ITEM], None)
    assert [sorted(d) for d in got] == [["__ModifyDate", "__NoteId", "__UNID"]]


def test_the_readme_query_gives_the_current_documents(tmp_path):
    pytest.importorskip("duckdb")
    from readme_recipes import run_recipe
    notes = base_notes()
    db = build_db(tmp_path, {"notes": list(notes.values())})
    out = tmp_path / "out"
    export(db, out)
    for edit in (lambda n: None, changed_and_gone_and_new, note_id_given_to_another):
        edit(notes)
        build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)]})
        export(db, out, incremental=True)
        rows = run_recipe("jsonl duckdb", out)
        want = full_export(tmp_path, db)
        assert sorted((r["__NoteId"], r["__UNID"], r["Body"]) for r in rows) == sorted(
            (d["__NoteId"], d["__UNID"], d["Body"]) for d in want.values())


def test_the_command_summary_counts_new_changed_and_deleted(tmp_path):
    import subprocess
    import sys

    notes = base_notes()
    db = build_db(tmp_path, {"notes": list(notes.values())})
    out = tmp_path / "out"
    export(db, out)
    changed_and_gone_and_new(notes)
    build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)]})
    command = [sys.executable, "-m", "quendrilax_tools", str(db), str(out), "--incremental",
               "--formula", FORMULA]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "2 documents written" in done.stdout
    assert "1 new, 1 changed, 1 deleted" in done.stdout
    done = subprocess.run(command + ["--summary", "json"], capture_output=True, text=True)
    [database] = json.loads(done.stdout)["databases"]
    assert (database["new"], database["changed"], database["deleted"]) == (0, 0, 0)


HELD = [(4, "u4", "t1"), (8, "u8", "t1"), (12, None, "t1"), (16, "u16", "t1")]


@pytest.mark.parametrize("headers", [
    [(4, "u4", "t1"), (8, "u8", "t2"), (12, "u12", "t1"), (20, "u20", "t1")],
    [(20, "u20", "t1"), (12, "u12", "t1"), (8, "u8", "t2"), (4, "u4", "t1")],
    [(8, "u8", "t2"), (4, "u4", "t1"), (20, "u20", "t1"), (12, "u12", "t1")],
], ids=["ascending", "descending", "shuffled"])
@pytest.mark.parametrize("source", ["rows", "state file"])
def test_comparison_does_not_depend_on_the_order_of_delivery(tmp_path, headers, source):
    """Headers in any order: 8 changed, 20 new, 16 gone; 12, held without a
    UNID it could trust, is the same document."""
    import sqlite3

    from quendrilax_tools.run.changes import Changes

    path = tmp_path / "state.sqlite"
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("CREATE TABLE held (note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
    db.executemany("INSERT INTO held VALUES (?, ?, ?)", HELD)
    changes = Changes(db, iter(HELD) if source == "rows" else path)
    for header in headers:
        changes.add(*header)
    todo = changes.compare()
    assert todo.count == 2
    assert sorted(db.execute("SELECT note_id, unid, changed FROM run_todo")) == [
        (8, "u8", 1), (20, "u20", 0)]
    assert list(changes.gone()) == [(16, "u16")]
    assert [todo.find(i) for i in (4, 8, 12, 20)] == [None, ("u8", "t2", True), None,
                                                      ("u20", "t1", False)]
