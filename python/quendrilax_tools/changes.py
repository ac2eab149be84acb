"""What changed in a database since a folder's output was written, found from
the database's own data rather than from anyone's clock.

An incremental run first reads the header (note ID, UNID, modified time) of
every document the folder's selection holds now, with a search that
converts no item: the module's export with an item list of one name that no
stored item name can be. Those headers go to a temporary table beside the
folder's held documents (state.py), and SQL finds:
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
import sqlite3
from typing import Generator, Iterator, List, Optional, Tuple

from . import time_text

# A lone high surrogate: item names are decoded with surrogateescape, which
# only ever gives low surrogates for bytes, so no item matches this name.
NO_ITEM = "\ud800"
# A search visits notes modified strictly after its since time, compared to
# the hundredth of a second: one hundredth before the earliest takes it in.
_HUNDREDTH = dt.timedelta(milliseconds=10)
_BATCH = 4096


class Changes:
    """The current headers of a database, compared with the held documents.

    Lives in the temporary tables `run_current` and `run_todo` of `db`, a
    connection in which `held` is the table of held documents.
    """

    def __init__(self, db: sqlite3.Connection) -> None:
        self.db = db
        self._rows: List[Tuple[int, str, str]] = []
        self.current = 0
        db.execute("DROP TABLE IF EXISTS temp.run_current")
        db.execute("DROP TABLE IF EXISTS temp.run_todo")
        db.execute("CREATE TEMP TABLE run_current "
                   "(note_id INTEGER PRIMARY KEY, unid TEXT NOT NULL, modified TEXT NOT NULL)")

    def add(self, note_id: int, unid: str, modified: str) -> None:
        """One current document, from the header search."""
        self._rows.append((note_id, unid, modified))
        self.current += 1
        if len(self._rows) >= _BATCH:
            self._flush()

    def _flush(self) -> None:
        if self._rows:
            self.db.executemany("INSERT OR REPLACE INTO run_current VALUES (?, ?, ?)", self._rows)
            self._rows.clear()

    def compare(self) -> "Todo":
        """What to write: new and changed documents, with the since time of
        the search that finds them."""
        self._flush()
        db = self.db
        # A held UNID of NULL is one the run that wrote it could not trust:
        # the same note ID is taken for the same document.
        db.execute("CREATE TEMP TABLE run_todo AS "
                   "SELECT c.note_id AS note_id, c.unid AS unid, c.modified AS modified, "
                   "h.note_id IS NOT NULL AS changed "
                   "FROM run_current c LEFT JOIN held h ON h.note_id = c.note_id "
                   "AND (h.unid IS NULL OR h.unid = c.unid) "
                   "WHERE h.note_id IS NULL OR h.modified IS NOT c.modified")
        db.execute("CREATE UNIQUE INDEX temp.run_todo_id ON run_todo (note_id)")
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

    def gone(self) -> Generator[Tuple[int, str], None, None]:
        """(note ID, UNID) of each held document that is no longer there."""
        self._flush()
        yield from self.db.execute(
            "SELECT h.note_id, h.unid FROM held h WHERE h.unid IS NOT NULL AND NOT EXISTS "
            "(SELECT 1 FROM run_current c WHERE c.note_id = h.note_id AND c.unid = h.unid) "
            "ORDER BY h.note_id")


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

    def __init__(self, db: sqlite3.Connection, count: int, since: Optional[str]) -> None:
        self.db = db
        self.count = count          # new and changed documents
        self.since = since          # where the search that writes them starts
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

    def _lookup(self, note_id: int) -> Optional[Tuple[str, str, bool]]:
        found = self.db.execute("SELECT unid, modified, changed FROM run_todo WHERE note_id = ?",
                                (note_id,)).fetchone()
        return None if found is None else (found[0], found[1], bool(found[2]))
