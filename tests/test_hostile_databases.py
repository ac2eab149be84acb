"""Files that are not good databases: a clear error or no value, never a crash."""

import random
import sqlite3

import pytest

import Quendrilax
from conftest import doc, export_all, item


def raises_module_error(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    assert type(info.value).__name__ == "error"
    return str(info.value)


@pytest.fixture
def good_db(make_db):
    return make_db({"notes": [doc(item("Body", "text", "x" * 500), item("N", "number", i))
                              for i in range(300)],
                    "views": [{"title": "V", "columns": [{"item": "N", "sort": "ascending"}]}]})


def test_random_bytes(tmp_path, captured):
    path = tmp_path / "random.nsf"
    path.write_bytes(random.Random(5).randbytes(50000))
    assert raises_module_error(Quendrilax.export, "", str(path), None, print, None, None) == "unable to open DB"
    assert raises_module_error(Quendrilax.getViewNoteIds, "", str(path), "V") == "unable to open DB"
    assert captured.err_lines()[-1] == "ERROR: Quandrilax API: File is not a Notes database"


def test_empty_file_and_folder(tmp_path, captured):
    (tmp_path / "empty.nsf").write_bytes(b"")
    for path in (tmp_path / "empty.nsf", tmp_path):
        assert raises_module_error(Quendrilax.export, "", str(path), None, print, None, None) == "unable to open DB"
    assert "File is not a Notes database" in captured.read()[1]


def test_sqlite_file_of_another_schema(tmp_path, captured):
    path = tmp_path / "other.sqlite"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)")
    con.execute("INSERT INTO notes VALUES (4, 'hello')")
    con.commit()
    con.close()
    assert raises_module_error(Quendrilax.export, "", str(path), None, print, None, None) == "unable to open DB"
    assert captured.err_lines()[-1] == "ERROR: Quandrilax API: File is not a Notes database"


def test_database_of_another_version(good_db, captured):
    con = sqlite3.connect(good_db)
    con.execute("UPDATE meta SET value = 99 WHERE key = 'version'")
    con.commit()
    con.close()
    assert raises_module_error(Quendrilax.export, "", good_db, None, print, None, None) == "unable to open DB"
    assert captured.err_lines()[-1] == "ERROR: Quandrilax API: Database was written by another format version"


@pytest.mark.parametrize("fraction", [0.9, 0.5, 0.2])
def test_truncated_database(good_db, tmp_path, fraction):
    data = open(good_db, "rb").read()
    cut = tmp_path / "cut.nsf"
    cut.write_bytes(data[: int(len(data) * fraction)])
    seen = []
    try:
        Quendrilax.export("", str(cut), None, seen.append, None, None)
    except Exception as e:  # noqa: BLE001
        assert type(e).__name__ == "error"
    try:
        Quendrilax.getViewNoteIds("", str(cut), "V")
    except Exception as e:  # noqa: BLE001
        assert type(e).__name__ == "error"
    assert len(seen) <= 300


def test_damaged_item_blob(good_db, captured):
    con = sqlite3.connect(good_db)
    con.execute("UPDATE notes SET items = x'ffffffff0000' WHERE id = 8")
    con.commit()
    con.close()
    seen = []
    assert raises_module_error(Quendrilax.export, "", good_db, None,
                               lambda d: seen.append(d["__NoteId"]), None, None) == \
        "error when searching for data notes"
    assert seen == [4]
    assert captured.err_lines()[:2] == ["ERROR: Quendrilax: unable to read the items of NoteID 8 note",
                                        "ERROR: Quandrilax API: Database holds damaged data"]


def test_damaged_item_blob_in_a_listing_of_headers(good_db, captured):
    # A search that reads no items reads the header index, not the rows: it lists the
    # damaged note's header; an export that reads the items still stops at that note.
    con = sqlite3.connect(good_db)
    con.execute("UPDATE notes SET items = x'ffffffff0000' WHERE id = 800")
    con.commit()
    con.close()
    headers = export_all(good_db, items=["\ud800"])
    assert [d["__NoteId"] for d in headers] == [4 * i for i in range(1, 301)]
    seen = []
    assert raises_module_error(Quendrilax.export, "", good_db, None,
                               lambda d: seen.append(d["__NoteId"]), None, None) == \
        "error when searching for data notes"
    assert seen == [4 * i for i in range(1, 200)]
    assert captured.err_lines()[:2] == ["ERROR: Quendrilax: unable to read the items of NoteID 800 note",
                                        "ERROR: Quandrilax API: Database holds damaged data"]


# A search that reads no items treats every note alike: the damaged note is delivered
# with its header wherever it sits and whatever the since time; a search that reads
# items stops at it, alike too.
@pytest.mark.parametrize("damage", ["x'ffffffff0000'", "CAST(items AS TEXT)"])
@pytest.mark.parametrize("note, since", [
    (8, None),              # the second note: read from the rows
    (120, None),            # the thirtieth: read from the header index
    (8, "2020-01-01"),      # after a since time
    (1196, "2026-01-01T00:19:50Z"),  # one of few notes after it, read by ID
])
def test_damaged_items_fail_alike_wherever_the_note_sits(good_db, captured, damage, note, since):
    con = sqlite3.connect(good_db)
    con.execute(f"UPDATE notes SET items = {damage} WHERE id = {note}")
    con.commit()
    con.close()
    headers = export_all(good_db, items=["\ud800"], since=since)
    ids = [d["__NoteId"] for d in headers]
    assert note in ids and ids == sorted(ids)
    assert all(sorted(d) == ["__ModifyDate", "__NoteId", "__UNID"] for d in headers)
    assert captured.err_lines() == []
    seen = []
    assert raises_module_error(Quendrilax.export, "", good_db, None,
                               lambda d: seen.append(d["__NoteId"]), None, since) == \
        "error when searching for data notes"
    assert seen == [i for i in ids if i < note]
    assert captured.err_lines()[:2] == [f"ERROR: Quendrilax: unable to read the items of NoteID {note} note",
                                        "ERROR: Quandrilax API: Database holds damaged data"]


def test_damaged_view_index(good_db, captured):
    con = sqlite3.connect(good_db)
    con.execute("UPDATE view_index SET note_ids = x'010203'")
    con.commit()
    con.close()
    assert raises_module_error(Quendrilax.getViewNoteIds, "", good_db, "V") == "unable to open collection for view 'V'"


def test_values_that_lie_about_their_contents(make_db, tmp_path):
    # A text list whose count promises more than the data holds, a number cut
    # short, a file object cut short, rich text whose record claims 4 GB.
    db = make_db({"notes": [doc(
        item("L", 0x0501, hex="ff7f0100"),
        item("N", 0x0300, hex="00"),
        item("$FILE", 3, hex="000001"),
        item("R", 1, hex="0000ffffffff" + "85ff0900000000000061"),
    )]})
    d = export_all(db, cache=str(tmp_path) + "/")[0]
    assert "L" not in d and "N" not in d and "$FILE" not in d
    assert d["R"] == []
