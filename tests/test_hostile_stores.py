"""SQLite files that look like databases of ours but are not: refused, never followed.

Each case starts from a good database and changes it with Python's sqlite3 the way a
hostile or careless writer could: another schema object in a table's place, or a stored
value that does not fit the field it is read into."""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import pytest

import Quendrilax
from conftest import NOTESDB, doc, export_all, item

NOT_OURS = "ERROR: Quandrilax API: File is not a Notes database"
DAMAGED = "ERROR: Quandrilax API: Database holds damaged data"


@pytest.fixture
def good_db(make_db):
    return make_db({"notes": [doc(item("Subject", "text", f"note {i}"), id=4 * i) for i in (1, 2, 3)],
                    "views": [{"title": "V", "columns": [{"item": "Subject", "sort": "ascending"}]}]})


def change(path, *statements):
    con = sqlite3.connect(path)
    for sql in statements:
        con.execute(sql)
    con.commit()
    con.close()


@pytest.mark.parametrize("statements", [
    pytest.param(("ALTER TABLE notes RENAME TO old_notes",
                  "CREATE VIEW notes AS SELECT * FROM old_notes UNION ALL SELECT * FROM old_notes"),
                 id="view-in-place-of-notes"),
    pytest.param(("ALTER TABLE meta RENAME TO old_meta", "CREATE VIEW META AS SELECT * FROM old_meta"),
                 id="view-in-place-of-meta-other-case"),
    pytest.param(("ALTER TABLE notes RENAME TO old_notes",
                  "CREATE VIRTUAL TABLE notes USING fts5(id, class, unid, modified, deleted, items)",
                  "INSERT INTO notes SELECT * FROM old_notes"),
                 id="virtual-table"),
    pytest.param(("ALTER TABLE notes RENAME TO old_notes",
                  "CREATE TABLE notes(id INTEGER PRIMARY KEY, class, unid, modified, deleted,"
                  " items BLOB AS (x'00000000'))",
                  "INSERT INTO notes(id, class, unid, modified, deleted)"
                  " SELECT id, class, unid, modified, deleted FROM old_notes"),
                 id="generated-items-column"),
    pytest.param(("ALTER TABLE notes RENAME TO old_notes",
                  "CREATE TABLE notes(id, class, unid, modified, deleted, items)",
                  "INSERT INTO notes SELECT * FROM old_notes",
                  "INSERT INTO notes SELECT * FROM old_notes WHERE id = 4"),
                 id="note-id-not-a-key"),
    pytest.param(("DROP INDEX notes_headers", "ALTER TABLE notes DROP COLUMN deleted"),
                 id="column-missing"),
    pytest.param(("ALTER TABLE notes ADD COLUMN extra",), id="column-added"),
])
def test_schema_that_is_not_ours_is_refused_at_open(good_db, captured, statements):
    change(good_db, *statements)
    for call in (lambda: export_all(good_db), lambda: Quendrilax.getViewNoteIds("", good_db, "V")):
        with pytest.raises(Exception, match="^unable to open DB$"):
            call()
        assert captured.err_lines()[-1] == NOT_OURS


def test_endless_view_in_place_of_notes_is_refused_at_once(good_db):
    # Followed, this view never ends and fills the temporary folder; the timeout only
    # keeps a broken build from hanging the suite.
    change(good_db, "ALTER TABLE notes RENAME TO old_notes",
           "CREATE VIEW notes AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
           " SELECT n * 4 AS id, 1 AS class, zeroblob(16) AS unid, 0 AS modified, 0 AS deleted,"
           " x'00000000' AS items FROM r")
    code = ("import Quendrilax\n"
            "try:\n"
            f"    Quendrilax.export('', {good_db!r}, None, print, None, None)\n"
            "except Exception as e:\n"
            "    print('raised', e)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout == "raised unable to open DB\n"
    assert NOT_OURS in run.stderr


# Values that a database of ours never holds, in the row of note 8 or 12 of 4, 8, 12.
# Each was read cut short into another value, or passed over, before it was checked.
@pytest.mark.parametrize("statement, delivered", [
    ("UPDATE notes SET id = 4294967300 WHERE id = 12", [4, 8]),   # was note 4 again
    ("UPDATE notes SET id = -4 WHERE id = 4", []),
    ("UPDATE notes SET modified = modified - 9223372036854775807 - 1 WHERE id = 8", [4]),  # was skipped
    ("UPDATE notes SET modified = 'soon' WHERE id = 8", [4]),
    ("UPDATE notes SET class = 65537 WHERE id = 8", [4]),         # was a document
    ("UPDATE notes SET deleted = 2 WHERE id = 8", [4]),           # was a deletion stub
    ("UPDATE notes SET unid = x'0102' WHERE id = 8", [4]),        # was a UNID of zeros
    ("UPDATE notes SET items = CAST(items AS TEXT) WHERE id = 8", [4]),
])
def test_value_out_of_range_ends_the_run_with_a_clear_error(good_db, captured, statement, delivered):
    change(good_db, statement)
    docs = []
    with pytest.raises(Exception, match="^error when searching for data notes$"):
        Quendrilax.export("", good_db, None, lambda d: docs.append(d["__NoteId"]), None, None)
    assert docs == delivered
    assert DAMAGED in captured.err_lines()


@pytest.mark.parametrize("statement", [
    "UPDATE notes SET id = 4294967300 WHERE id = 12",
    "UPDATE notes SET id = -4 WHERE id = 4",
])
def test_dump_refuses_a_note_id_out_of_range(good_db, statement):
    # Cut to 32 bits, the first would be described as a second note 4.
    change(good_db, statement)
    dump = subprocess.run([NOTESDB, "dump", good_db], capture_output=True, text=True)
    assert dump.returncode != 0
    assert dump.stdout == ""
    assert "Database holds damaged data" in dump.stderr


def make_wal(path):
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    con.close()


def files_beside(path):
    """The database's own file and any -wal, -shm or -journal file of it."""
    return sorted(name for name in os.listdir(os.path.dirname(path))
                  if name.startswith(os.path.basename(path)) and not name.endswith(".json"))


def test_wal_mode_database_is_read_without_files_beside_it(good_db):
    make_wal(good_db)
    assert files_beside(good_db) == [os.path.basename(good_db)]
    assert [d["Subject"] for d in export_all(good_db)] == [b"note 1", b"note 2", b"note 3"]
    assert Quendrilax.getViewNoteIds("", good_db, "V") == [4, 8, 12]
    assert files_beside(good_db) == [os.path.basename(good_db)]


@pytest.mark.skipif(os.geteuid() == 0 and not shutil.which("setpriv"), reason="root writes anywhere")
@pytest.mark.parametrize("wal", [False, True], ids=["rollback", "wal"])
def test_database_in_a_read_only_folder(good_db, wal):
    if wal:
        make_wal(good_db)
    # A folder of its own that the exporting process cannot write: root writes anywhere,
    # so under root the export runs as nobody.
    folder = tempfile.mkdtemp()
    try:
        db = shutil.copy(good_db, folder)
        os.chmod(folder, 0o555)
        code = ("import Quendrilax\n"
                "docs = []\n"
                f"Quendrilax.export('', {db!r}, None, docs.append, None, None)\n"
                "print(len(docs))\n")
        as_nobody = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                     if os.geteuid() == 0 else [])
        run = subprocess.run([*as_nobody, sys.executable, "-c", code],
                             capture_output=True, text=True, timeout=120)
        assert (run.stdout, run.returncode) == ("3\n", 0), run.stderr
        assert os.listdir(folder) == [os.path.basename(db)]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_wal_log_with_changes_not_in_the_file_is_refused(good_db, captured):
    make_wal(good_db)
    writer = sqlite3.connect(good_db)
    try:
        writer.execute("PRAGMA wal_autocheckpoint=0")
        writer.execute("UPDATE notes SET deleted = 1 WHERE id = 8")
        writer.commit()
        assert os.path.getsize(good_db + "-wal") > 0
        with pytest.raises(Exception, match="^unable to open DB$"):
            export_all(good_db)
        assert "write-ahead log" in captured.err_lines()[-1]
    finally:
        writer.close()
    # Closed, the writer saves the log into the file, which then opens as it now is.
    assert [d["__NoteId"] for d in export_all(good_db)] == [4, 12]


@pytest.mark.parametrize("name", ["a b.nsf", "what?.nsf", "100%.nsf", "#1&x=y.nsf", "\u00e9t\u00e9.nsf"])
def test_file_names_that_mean_something_in_a_uri(make_db, name):
    db = make_db({"notes": [doc(item("Subject", "text", "x"))]}, name)
    assert [d["Subject"] for d in export_all(db)] == [b"x"]
