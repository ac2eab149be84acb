"""Exporting what a view lists: the module's note-ID list, --view in every format,
documents(view=...), and incremental runs through a view."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from test_format_contract import available, snapshot

import Quendrilax
from conftest import build_db, doc, item
from quendrilax_tools import NotesError, documents, error
from quendrilax_tools.rules import DELETED, NOTE_ID, VIEW_POSITION
from quendrilax_tools.run.database_run import RunOptions, run_database

MODIFIED = "2026-01-01T00:00:00.00Z"


def note(note_id, s, n, *extra, modified=MODIFIED):
    return doc(item("S", "text", s), item("N", "number", n), *extra, id=note_id,
               modified=modified, unid=f"{'cd' * 12}{note_id:08x}")


NOTES = [note(4, "d", 1, item("Cat", "textlist", ["x", "y"])),
         note(8, "b", 2, item("Cat", "text", "x")),
         note(12, "a", 3),
         note(16, "c", 4, item("Cat", "text", "y")),
         note(20, "e", 5)]
VIEWS = [
    {"title": "By S", "columns": [{"item": "S", "sort": "ascending"}]},
    {"title": "Some By S", "aliases": ["some"], "selection": "SELECT N != 5",
     "columns": [{"item": "S", "sort": "ascending"}]},
    # No category: a, e; x: b, d; y: c, d (listed a second time).
    {"title": "By Cat", "columns": [{"item": "Cat", "categorized": True},
                                    {"item": "S", "sort": "ascending"}]},
]
# (view, its documents in its order): each listed once, at its first place.
ORDERS = [("By S", [12, 8, 16, 4, 20]), ("some", [12, 8, 16, 4]),
          ("By Cat", [12, 20, 8, 4, 16])]


@pytest.fixture
def db(tmp_path):
    return build_db(tmp_path, {"notes": NOTES, "views": VIEWS})


def delivered(db, *args):
    docs = []
    Quendrilax.export("", str(db), None, lambda d: docs.append(dict(d)), None, None, *args)
    return [(d[NOTE_ID], d[VIEW_POSITION]) for d in docs]


# -- the module ---------------------------------------------------------------

@pytest.mark.parametrize("note_ids, formula, since, limit, wanted", [
    ([16, 4, 8], None, None, -1, [(16, 1), (4, 2), (8, 3)]),
    # a repeat keeps its first place; the places count the listed documents
    ([16, 4, 16, 8, 4], None, None, -1, [(16, 1), (4, 2), (8, 3)]),
    # the formula narrows them, each keeps its place in the list
    ([16, 4, 8, 12], "SELECT N > 1", None, -1, [(16, 1), (8, 3), (12, 4)]),
    # the limit counts in the listed order
    ([16, 4, 8, 12], None, None, 2, [(16, 1), (4, 2)]),
    # an ID that is no document of the database is left out
    ([16, 99, 4, 0x80000001], None, None, -1, [(16, 1), (4, 3)]),
    ((20, 12), None, None, -1, [(20, 1), (12, 2)]),
    ([], None, None, -1, []),
])
def test_the_module_delivers_listed_notes_in_their_order(db, note_ids, formula, since, limit,
                                                         wanted):
    assert delivered(db, formula, None, limit, note_ids) == wanted


def test_the_since_time_narrows_listed_notes(tmp_path):
    db = build_db(tmp_path, {"notes": [note(4, "a", 1, modified="2026-03-01T00:00:00.00Z"),
                                       note(8, "b", 2)]})
    docs = []
    Quendrilax.export("", str(db), None, docs.append, None, "2026-02-01T00:00:00.00Z", None,
                      None, -1, [8, 4])
    assert len(docs) == 1  # the one modified after the since time


@pytest.mark.parametrize("note_ids, text", [
    (5, "noteIds must be None or a sequence of note IDs"),
    ("48", "noteIds must be None or a sequence of note IDs"),
    (b"\x04", "noteIds must be None or a sequence of note IDs"),
    ({4, 8}, "noteIds must be None or a sequence of note IDs"),
    ([4, "8"], "note IDs must be ints, not str"),
    ([4, 8.0], "note IDs must be ints, not float"),
    ([True], "note IDs must be ints, not bool"),
    ([4, -1], "note IDs must be ints from 0 to 4294967295"),
    ([2**32], "note IDs must be ints from 0 to 4294967295"),
    ([2**70], "note IDs must be ints from 0 to 4294967295"),
])
def test_bad_note_ids_are_refused_before_any_work(db, captured, note_ids, text):
    def callback(d):
        raise AssertionError("no document is delivered")

    before = sys.getrefcount(callback), sys.getrefcount(note_ids)
    with pytest.raises(error, match=f"^{text}$"):
        Quendrilax.export("", str(db), None, callback, ["S"], None, None, None, -1, note_ids)
    assert (sys.getrefcount(callback), sys.getrefcount(note_ids)) == before
    assert captured.err_lines() == []
    assert delivered(db, None, None, -1, [8]) == [(8, 1)]  # the module is free again


def test_a_failing_callback_ends_the_listed_run_and_leaks_nothing(db, captured):
    seen = []

    def callback(d):
        seen.append(d[NOTE_ID])
        raise ValueError("stop")

    note_ids = [16, 4, 8]
    before = sys.getrefcount(callback), sys.getrefcount(note_ids)
    with pytest.raises(error, match="error when searching for data notes"):
        Quendrilax.export("", str(db), None, callback, None, None, None, None, -1, note_ids)
    assert seen == [16]
    assert (sys.getrefcount(callback), sys.getrefcount(note_ids)) == before
    assert any("ValueError: stop" in line for line in captured.err_lines())


def test_a_listed_note_that_does_not_open_ends_the_run_with_every_handle_closed(
        db, captured, monkeypatch):
    monkeypatch.setenv("NOTES_FAULTS", "NSFNoteOpenExt@2=0x010D")
    seen = []
    with pytest.raises(error, match="error when searching for data notes"):
        Quendrilax.export("", str(db), None, lambda d: seen.append(d[NOTE_ID]), None, None,
                          None, None, -1, [16, 4, 8])
    assert seen == [16]
    lines = captured.err_lines()  # the fixture fails the test on a handle left open
    assert lines[0] == "ERROR: Quendrilax: unable to open NoteID 4 note"


# -- runs into a folder -------------------------------------------------------

def rows(fmt, out):
    """(note ID, place, deleted) of every row: in written order, or for a Delta table
    (which keeps no order) by place."""
    if fmt == "jsonl":
        path = Path(out) / "documents.jsonl"
        found = [json.loads(line) for line in path.read_text().splitlines()]
    elif fmt == "parquet":
        import pyarrow.dataset as ds

        parts = sorted(str(p) for p in (Path(out) / "documents").glob("part-*.parquet"))
        found = ds.dataset(parts, format="parquet").to_table().to_pylist()
    else:
        import deltalake

        table = deltalake.DeltaTable(str(Path(out) / "documents")).to_pyarrow_dataset().to_table()
        found = sorted(table.to_pylist(), key=lambda r: (r[VIEW_POSITION] or 0, r[NOTE_ID]))
    return [(r[NOTE_ID], r.get(VIEW_POSITION), bool(r.get(DELETED))) for r in found]


def placed(order):
    return [(note_id, place, False) for place, note_id in enumerate(order, 1)]


@pytest.fixture(params=["jsonl", "parquet", "delta"])
def fmt(request):
    return available(request.param)


@pytest.mark.parametrize("view, order", ORDERS)
def test_a_run_through_a_view_writes_its_documents_in_its_order(tmp_path, db, fmt, view, order):
    out = tmp_path / "out"
    result = run_database("", str(db), out, RunOptions(view=view, format=fmt))
    assert result.ok, result.error
    assert result.documents == len(order)
    assert rows(fmt, out) == placed(order)


def test_formula_and_limit_narrow_the_view_in_its_order(tmp_path, db):
    out = tmp_path / "out"
    result = run_database("", str(db), out, RunOptions(view="By Cat", formula="SELECT N < 5",
                                                       limit=2, replace=True))
    assert result.ok and result.unfinished, result.error
    assert rows("jsonl", out) == [(12, 1, False), (8, 3, False)]


def test_formula_sees_the_view_name_as_its_view_title(tmp_path, db):
    out = tmp_path / "out"
    options = RunOptions(view="By S", formula='SELECT @ViewTitle = "By S" & N > 3')
    assert run_database("", str(db), out, options).ok
    assert rows("jsonl", out) == [(16, 3, False), (20, 5, False)]


def test_an_unknown_view_is_one_clear_error(tmp_path, db):
    out = tmp_path / "out"
    result = run_database("", str(db), out, RunOptions(view="Nope"))
    assert not result.ok and not result.refused
    assert "unable to find view 'Nope'" in result.error and "--view" in result.error
    assert result.error.count("\n") == 0
    assert not (out / "documents.jsonl").exists()


def test_the_command_exports_a_view_and_names_an_unknown_one(tmp_path, db):
    command = [sys.executable, "-m", "quendrilax_tools", str(db)]
    done = subprocess.run([*command, "-", "--view", "Some By S", "--quiet"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(r[NOTE_ID], r[VIEW_POSITION]) for r in lines] == [(12, 1), (8, 2), (16, 3), (4, 4)]
    failed = subprocess.run([*command, str(tmp_path / "out"), "--view", "Nope"],
                            capture_output=True, text=True)
    assert failed.returncode == 1
    assert len(failed.stderr.splitlines()) == 1 and "'Nope'" in failed.stderr, failed.stderr


# -- incremental runs ---------------------------------------------------------

def test_documents_leaving_and_entering_the_view_are_gone_and_new(tmp_path, fmt):
    db = build_db(tmp_path, {"notes": NOTES, "views": VIEWS})
    out = tmp_path / "out"
    options = RunOptions(view="Some By S", format=fmt, incremental=True)
    assert run_database("", str(db), out, options).ok
    # 8 leaves the view (N becomes 5), 20 enters it (N becomes 6), 12 is unchanged.
    notes = {n["id"]: n for n in NOTES}
    notes[8] = note(8, "b", 5, modified="2026-02-01T00:00:00.00Z")
    notes[20] = note(20, "e", 6, modified="2026-02-01T00:00:00.00Z")
    build_db(tmp_path, {"notes": [notes[k] for k in sorted(notes)], "views": VIEWS})
    result = run_database("", str(db), out, options)
    assert result.ok, result.error
    assert (result.new, result.changed, result.deleted) == (1, 0, 1)
    if fmt == "delta":  # one row a document: 8 is gone, 20 has its place
        assert rows(fmt, out) == [(12, 1, False), (16, 3, False), (4, 4, False), (20, 4, False)]
    else:  # a log: the deletion record, then the new document with its place
        assert rows(fmt, out) == [*placed([12, 8, 16, 4]), (8, None, True), (20, 4, False)]


def test_limited_incremental_runs_go_on_in_view_order(tmp_path, db):
    out = tmp_path / "out"
    first = run_database("", str(db), out, RunOptions(view="By Cat", incremental=True, limit=2))
    assert first.ok and first.unfinished, first.error
    assert run_database("", str(db), out, RunOptions(view="By Cat", incremental=True)).ok
    assert rows("jsonl", out) == placed([12, 20, 8, 4, 16])


@pytest.mark.parametrize("first, then", [("By S", "Some By S"), ("By S", None),
                                         (None, "By S")])
def test_an_incremental_run_through_another_view_is_refused(tmp_path, db, fmt, first, then):
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions(view=first, format=fmt)).ok
    before = snapshot(out)
    result = run_database("", str(db), out, RunOptions(view=then, format=fmt, incremental=True))
    assert result.refused and not result.ok
    assert f"--view {first!r}" in result.error if first else f"--view {then!r}" in result.error
    assert "run without --incremental" in result.error
    assert snapshot(out) == before


@pytest.mark.parametrize("recorded, refused", [
    # recorded before views were: an export of no view
    ({"format": "jsonl", "server": "", "database": "d.nsf", "formula": None}, True),
    # a folder of an earlier version that records its format alone: adopted
    ({"format": "jsonl"}, False),
])
def test_a_view_against_what_an_older_folder_recorded(recorded, refused):
    from quendrilax_tools.locations import parse_location
    from quendrilax_tools.run import folder

    wanted = folder.export_of("jsonl", "", "d.nsf", None, None, None, None, view="By S")
    if refused:
        with pytest.raises(folder.FolderRefused, match="--view 'By S'"):
            folder.check_incremental(parse_location("out"), recorded, wanted)
    else:
        folder.check_incremental(parse_location("out"), recorded, wanted)


# -- the Python face ----------------------------------------------------------

@pytest.mark.parametrize("view, order", ORDERS)
def test_documents_through_a_view(db, view, order):
    with documents(db, view=view, items=["S"]) as docs:
        assert [(d[NOTE_ID], d[VIEW_POSITION], False) for d in docs] == placed(order)


def test_documents_view_title_sets_what_the_formula_sees(db):
    formula = 'SELECT @ViewTitle = "Mine" & N > 3'
    assert [d[NOTE_ID] for d in documents(db, formula=formula, view_title="Mine")] == [16, 20]
    # through a view, the formula sees the view's name unless view_title says otherwise
    assert [d[NOTE_ID] for d in documents(db, view="By S", formula=formula)] == []
    assert [d[NOTE_ID] for d in documents(db, view="By S", formula=formula,
                                          view_title="Mine")] == [16, 20]


def test_documents_of_an_unknown_view_raise_naming_it(db):
    with pytest.raises(NotesError, match="unable to find view 'Mine'"):
        next(documents(db, view="Mine"))
