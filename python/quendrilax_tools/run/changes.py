"""What changed in a database since a folder's output was written, found from
the database's own data rather than from anyone's clock.

An incremental run first reads the header (note ID, UNID, modified time) of
every document the folder's selection holds now, with a search that
converts no item: the module's export with an item list of one name that no
stored item name can be (the module then reads no item at all). Each header
is compared as it arrives with the folder's held documents (formats/state.py), read
along in the same note-ID order by the walk (HeaderWalk), and only the differences go
to temporary tables beside them, where SQL settles the rest:
- new: a note ID the output does not hold, or holds for another UNID (the
  database gave the ID to another document);
- changed: the same document with another modified time, earlier or later;
- gone: held, and no longer there (deleted, with a stub or purged, or no
  longer matching the selection, which for a mirror of it is the same).

The second search then starts just before the earliest modified time among
new and changed, and writes only those (`Todo`), with the UNID and modified
time of the header search: an item named like a header key can replace
those in a document, never in a search that converts no item.
"""

from __future__ import annotations

import datetime as dt
import functools
import os
import sqlite3
from typing import Any, Callable, Dict, Generator, Iterable, Iterator, List, Optional, Tuple, Union

from quendrilax_tools import time_text
from quendrilax_tools.formats.state import insert_batch
from quendrilax_tools.implementation import HeaderWalk
from quendrilax_tools.rules import HELD_BATCH

# A lone high surrogate: item names are decoded with surrogateescape, which
# only ever gives low surrogates for bytes, so no item matches this name.
NO_ITEM = "\ud800"
# A search visits notes modified strictly after its since time, compared to
# the hundredth of a second: one hundredth before the earliest takes it in.
_HUNDREDTH = dt.timedelta(milliseconds=10)


class Changes:
    """The current headers of a database, compared with the held documents as
    they arrive.

    Both come in ascending note-ID order (the search visits notes so, the
    held rows are read so), so one walk along the held rows finds what is
    new, changed and gone, and only those are stored: the temporary tables
    `run_todo` and `run_missing` of `db`. A header that arrives out of order
    goes to `run_late` and is settled by SQL in compare(). The walk is the
    HeaderWalk of implementation.py: `add_document` is the header search's callback (the walk
    itself, called with each document), `add` takes one header's values.
    """

    def __init__(self, db: sqlite3.Connection,
                 held: Union[Iterable[Tuple[int, Optional[str], Optional[str]]],
                             "os.PathLike[str]"]) -> None:
        """`held`: the held rows, or the path of a state file whose table
        `held` the walk reads itself (sqlite3.DatabaseError when it cannot)."""
        self.db = db
        for table, columns in (("run_todo", "note_id INTEGER PRIMARY KEY, unid TEXT NOT NULL, "
                                            "modified TEXT NOT NULL, changed INTEGER NOT NULL"),
                               ("run_missing", "note_id INTEGER NOT NULL, unid TEXT"),
                               ("run_late", "note_id INTEGER PRIMARY KEY, unid TEXT NOT NULL, "
                                            "modified TEXT NOT NULL")):
            db.execute(f"DROP TABLE IF EXISTS temp.{table}")
            db.execute(f"CREATE TEMP TABLE {table} ({columns})")
        # The store is given the connection, not self: the walk would
        # otherwise hold this object in a cycle.
        store = functools.partial(_store, db)
        if isinstance(held, os.PathLike):
            self._walk = HeaderWalk(None, store, HELD_BATCH, file=os.fspath(held))
        else:
            self._walk = HeaderWalk(held, store, HELD_BATCH)
        self.add_document: Callable[[Dict[str, Any]], None] = self._walk
        self.add: Callable[[int, str, str], None] = self._walk.add

    def close(self) -> None:
        """Lets go of the held rows (and of the state file's read lock)."""
        self._walk.close()

    def compare(self) -> "Todo":
        """What to write: new and changed documents, with where the search
        that finds them starts."""
        self._walk.finish()  # held rows after the last current one are missing
        db = self.db
        if db.execute("SELECT 1 FROM run_late LIMIT 1").fetchone() is not None:
            self._settle_late()
        count = 0
        earliest: Optional[dt.datetime] = None
        unreadable = False
        for (modified,) in db.execute("SELECT modified FROM run_todo"):
            count += 1
            when = time_text.parse(modified)
            if when is None:
                unreadable = True
            elif earliest is None or when < earliest:
                earliest = when
        return Todo(db, count, None if unreadable else _just_before(earliest))

    def _settle_late(self) -> None:
        """Headers delivered out of order: not missing after all, and new or
        changed by the held rows."""
        db = self.db
        db.execute("BEGIN")
        try:
            db.execute("DELETE FROM run_missing WHERE EXISTS (SELECT 1 FROM run_late l WHERE "
                       "l.note_id = run_missing.note_id AND (run_missing.unid IS NULL OR "
                       "l.unid = run_missing.unid))")
            db.execute("INSERT OR REPLACE INTO run_todo "
                       "SELECT l.note_id, l.unid, l.modified, h.note_id IS NOT NULL "
                       "FROM run_late l LEFT JOIN held h ON h.note_id = l.note_id "
                       "AND (h.unid IS NULL OR h.unid = l.unid) "
                       "WHERE h.note_id IS NULL OR h.modified IS NOT l.modified")
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise

    def gone(self) -> Generator[Tuple[int, str], None, None]:
        """(note ID, UNID) of each held document that is no longer there (one
        whose UNID was not kept cannot be named in a deletion record)."""
        self._walk.finish()
        yield from self.db.execute("SELECT note_id, unid FROM run_missing "
                                   "WHERE unid IS NOT NULL ORDER BY note_id")


def _store(db: sqlite3.Connection, todo: List[Tuple[int, str, str, int]],
           missing: List[Tuple[int, Optional[str]]], late: List[Tuple[int, str, str]]) -> None:
    """One batch of the walk's differences into the temporary tables."""
    for rows, sql in ((todo, "INSERT OR REPLACE INTO run_todo VALUES (?, ?, ?, ?)"),
                      (missing, "INSERT INTO run_missing VALUES (?, ?)"),
                      (late, "INSERT OR REPLACE INTO run_late VALUES (?, ?, ?)")):
        if rows:
            insert_batch(db, sql, rows)


def _just_before(earliest: Optional[dt.datetime]) -> Optional[str]:
    """The since text that takes in `earliest` and nothing earlier than one
    hundredth before it; None (no since) when there is no such time."""
    if earliest is None:
        return None
    try:
        return time_text.format(earliest - _HUNDREDTH)
    except (OverflowError, ValueError):
        return None


class Todo:
    """The documents an incremental run writes, looked up by note ID as the
    search delivers them (in ascending note-ID order: a cursor walks along;
    out of order, one lookup)."""

    def __init__(self, db: sqlite3.Connection, count: int, search_since: Optional[str]) -> None:
        self.db = db
        self.count = count                # new and changed documents
        self.search_since = search_since  # where the search that writes them starts
        self._cursor: Optional[Iterator[Tuple[int, str, str, int]]] = None
        self._row: Optional[Tuple[int, str, str, int]] = None
        self._previous: Optional[int] = None

    def find(self, note_id: int) -> Optional[Tuple[str, str, bool]]:
        """(UNID, modified, changed) of a document to write, or None."""
        if self._previous is not None and note_id <= self._previous:
            return self._lookup(note_id)
        self._previous = note_id
        if self._cursor is None:
            self._cursor = iter(self.db.execute(
                "SELECT note_id, unid, modified, changed FROM run_todo ORDER BY note_id"))
            self._row = next(self._cursor, None)
        row = self._row
        while row is not None and row[0] < note_id:
            row = next(self._cursor, None)
        self._row = row
        if row is None or row[0] != note_id:
            return None
        return row[1], row[2], bool(row[3])

    def wanted(self) -> Dict[int, Tuple[str, str, bool]]:
        """Every document to write: note ID to (UNID, modified, changed), for a
        DocumentSink to tell them from the rest as they arrive."""
        return {note_id: (unid, modified, bool(changed)) for note_id, unid, modified, changed
                in self.db.execute("SELECT note_id, unid, modified, changed FROM run_todo")}

    def find_unid(self, unid: str) -> Optional[Tuple[int, str, bool]]:
        """(note ID, modified, changed) of the document to write with this
        UNID, or None: for a document whose note ID an item hid."""
        found = self.db.execute("SELECT note_id, modified, changed FROM run_todo WHERE unid = ?",
                                (unid,)).fetchone()
        return None if found is None else (found[0], found[1], bool(found[2]))

    def _lookup(self, note_id: int) -> Optional[Tuple[str, str, bool]]:
        found = self.db.execute("SELECT unid, modified, changed FROM run_todo WHERE note_id = ?",
                                (note_id,)).fetchone()
        return None if found is None else (found[0], found[1], bool(found[2]))
