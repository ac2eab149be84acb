"""HeaderWalk in Python (the twin of speedups/header_walk.cc): the header search's
callback of an incremental run, HeaderWalk(held, flush, batch, file=None).

The held rows (note ID, UNID or None, modified text or None) come in ascending note-ID
order, and so do the current headers, so one walk along the held rows finds what
differs. The rows come from the iterable `held`, or, with `file`, from the table `held`
of that SQLite file, whose texts are decoded only for a row that is needed whole. Only
the differences are gathered, in three lists handed to flush(todo, missing, late)
whenever one of them reaches `batch` rows, and by finish():
- todo: (note ID, UNID, modified, changed) of each new (0) or changed (1) document;
- missing: (note ID, UNID) of each held document not seen at its place;
- late: (note ID, UNID, modified) of each header that came out of order, left for SQL
  to settle against every held row.
"""

from __future__ import annotations

import os
import sqlite3
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Tuple,
    cast,
)
from urllib.parse import quote

from quendrilax_tools.rules import HELD_BATCH, HELD_ROWS_QUERY, MODIFIED, NOTE_ID, UNID
from quendrilax_tools.twins.arguments import LONG_LONG_MAX, SSIZE_MAX, c_integer

if TYPE_CHECKING:
    from quendrilax_tools._speedups import FilePath, HeldRow
    from quendrilax_tools._speedups import HeaderWalk as _Interface
else:
    _Interface = object  # see fast_writer.py

# The held rows of a state file, each column with its SQLite type (as the C++ walk reads
# them): texts come as bytes and are decoded when the row is needed whole.
_HELD_ROWS = HELD_ROWS_QUERY.replace(
    " FROM ", ", typeof(note_id), typeof(unid), typeof(modified) FROM ", 1)
_END = object()
# A row of the file as read: note ID, UNID and modified time, then the SQLite type of
# each (b"integer", b"text", ...).
_FileRow = Tuple[Any, Any, Any, bytes, bytes, bytes]
# A held row's values (note ID, UNID, modified time), as given or as read from the file;
# only the iterable's note IDs are checked.
_HeldValues = Tuple[Any, ...]
# flush(todo, missing, late)
_Flush = Callable[[List[Any], List[Any], List[Any]], object]
# How long the file's read waits for a writer's lock, in seconds.
_BUSY_TIMEOUT = 10.0


def _note_id(value: Any) -> int:
    """A note ID as a number: TypeError for anything but an int, OverflowError beyond
    64 bits."""
    if not isinstance(value, int):
        raise TypeError(f"a note ID must be an int, not {type(value).__name__}")
    return c_integer(value, LONG_LONG_MAX)


def _same(a: Any, b: Any) -> bool:
    """Equality as the C++ walk asks it (the same object is equal to itself)."""
    return a is b or bool(a == b)


def _database_error(error: Exception) -> sqlite3.DatabaseError:
    return sqlite3.DatabaseError(f"cannot read the held documents: {error}")


def _column(value: Any, kind: bytes) -> Any:
    """A column of a state file's row as the standard library reads it (a text as str)."""
    return value.decode("utf-8") if kind == b"text" else value


class _HeldFile:
    """The table `held` of a state file, read row by row; its read lock goes once the
    last row is read or close() is called."""

    def __init__(self, path: bytes) -> None:
        self.db: Optional[sqlite3.Connection] = None
        try:
            self.db = sqlite3.connect(f"file:{quote(path)}?mode=ro", uri=True,
                                      timeout=_BUSY_TIMEOUT, isolation_level=None,
                                      check_same_thread=False)
            self.db.text_factory = bytes
            self.rows: Iterator[_FileRow] = iter(self.db.execute(_HELD_ROWS))
        except sqlite3.Error as e:
            self.close()
            raise _database_error(e) from None

    def next(self) -> Optional[_FileRow]:
        """The next row (six columns), or None at the end; DatabaseError when it cannot be
        read."""
        try:
            return next(self.rows, None)
        except sqlite3.Error as e:
            raise _database_error(e) from None

    def close(self) -> None:
        db, self.db = self.db, None
        if db is not None:
            db.close()


class HeaderWalk(_Interface):
    """HeaderWalk(held, flush, batch=HELD_BATCH, file=None): compares the header
    search's documents, called with each, with the held rows (an iterable, or the table
    held of the SQLite file `file`); hands the differences to flush(todo, missing, late)
    in batches."""

    __slots__ = ("_held", "_file", "_raw", "_has_next", "_next_id", "_next", "_flush", "_todo",
                 "_missing", "_late", "_batch", "_previous", "_has_previous", "_held_taken",
                 "_current", "_busy")
    _held: Optional[Iterator[Any]]
    _file: Optional[_HeldFile]
    _raw: Optional[_FileRow]
    _has_next: bool
    _next_id: int
    _next: Optional[_HeldValues]
    _flush: Optional[_Flush]
    _todo: List[Any]
    _missing: List[Any]
    _late: List[Any]
    _batch: int
    _previous: int
    _has_previous: bool
    _held_taken: bool
    _current: int
    _busy: bool

    def __new__(cls, *args: Any, **kwargs: Any) -> "HeaderWalk":
        self = super().__new__(cls)
        self._held = None
        self._file = None
        self._raw = None                       # the file's current row, as read
        self._has_next = False                 # a next held row stands:
        self._next_id = 0                      # its note ID,
        self._next = None                      # and its values, made when needed
        self._flush = None
        self._previous = 0                     # the last note ID taken in order
        self._has_previous = False
        self._held_taken = False
        self._current = 0
        self._busy = False
        return self

    def __init__(self, held: Optional[Iterable[HeldRow]], flush: _Flush,
                 batch: int = HELD_BATCH, file: Optional[FilePath] = None) -> None:
        batch = c_integer(batch, SSIZE_MAX)
        if self._flush is not None:
            raise TypeError("HeaderWalk is initialized once")
        if not callable(flush):
            raise TypeError("flush must be callable")
        if batch < 1:
            raise ValueError("batch must be at least 1")
        if file is not None:
            if held is not None:
                raise TypeError("the held rows come from held or from file, not both")
            self._file = _HeldFile(os.fsencode(file))
        else:
            # held is None without a file too: iter() raises the TypeError that the
            # C++ type raises then.
            self._held = iter(held)  # type: ignore[arg-type]
        self._todo = []
        self._missing = []
        self._late = []
        self._batch = batch
        self._flush = flush
        self._advance()

    @property
    def current(self) -> int:
        """The headers seen so far."""
        return self._current

    # -- the held rows -------------------------------------------------------------

    def _close_file(self) -> None:
        file, self._file = self._file, None
        self._raw = None
        if file is not None:
            file.close()

    def _next_row(self) -> _HeldValues:
        """The next held row's values, made from the file's row when it stands there."""
        values = self._next
        if values is None:
            # A next row stands, and with no values made yet it is the file's.
            raw = cast(_FileRow, self._raw)
            values = self._next = tuple(_column(raw[i], raw[i + 3]) for i in range(3))
        return values

    def _advance(self) -> None:
        """Moves to the next held row (none left: _has_next is False)."""
        self._next = None
        self._has_next = False
        if self._file is not None:
            try:
                raw = self._file.next()
            except BaseException:
                self._close_file()
                raise
            if raw is None:
                self._close_file()  # its read lock goes with it
                return
            self._raw = raw
            self._has_next = True
            if raw[3] == b"integer":
                self._next_id = raw[0]
            else:
                self._next_id = _note_id(self._next_row()[0])
            return
        if self._held is None:
            return
        row = next(self._held, _END)
        if row is _END:
            self._held = None
            return
        if not isinstance(row, tuple) or len(row) != 3:
            raise TypeError(f"a held row must be a tuple of 3, not {type(row).__name__}")
        previous = self._next_id
        self._next_id = _note_id(row[0])
        # The walk is only right over rows in ascending order: rows out of order would
        # be taken for documents gone and new, so they are refused.
        if self._held_taken and self._next_id <= previous:
            raise ValueError("the held rows must come in ascending note-ID order "
                             f"({self._next_id} after {previous})")
        self._held_taken = True
        self._next = row
        self._has_next = True

    def _same_text(self, i: int, value: str) -> bool:
        """Whether text column `i` of the file's row is `value` (a str without UTF-8,
        one with lone surrogates, is never equal)."""
        raw = self._raw
        if raw is None or raw[i + 3] != b"text":
            return False
        try:
            return raw[i] == value.encode("utf-8")
        except UnicodeEncodeError:
            return False

    # -- the differences -----------------------------------------------------------

    def _flush_lists(self) -> None:
        flush = self._flush
        # flush stands once the walk is made, which every caller has checked (_enter).
        if flush is None or not (self._todo or self._missing or self._late):
            return
        flush(self._todo, self._missing, self._late)
        # New lists: flush may keep the ones it was given.
        if self._todo:
            self._todo = []
        if self._missing:
            self._missing = []
        if self._late:
            self._late = []

    def _gather(self, rows: List[Any], row: Tuple[Any, ...]) -> None:
        rows.append(row)
        if len(rows) >= self._batch:
            self._flush_lists()

    def _missing_held(self) -> None:
        row = self._next_row()
        self._gather(self._missing, (row[0], row[1]))

    def _add(self, note_id: Any, unid: Any, modified: Any) -> None:
        """One current header, the general case."""
        number = _note_id(note_id)
        self._current += 1
        if self._has_previous and number <= self._previous:
            self._gather(self._late, (note_id, unid, modified))
            return
        self._previous = number
        self._has_previous = True
        while self._has_next and self._next_id < number:
            self._missing_held()
            self._advance()
        if not self._has_next or self._next_id != number:
            self._gather(self._todo, (note_id, unid, modified, 0))
            return
        held = self._next_row()
        held_unid = held[1]
        # A held UNID of None is one the run that wrote it could not trust: the same
        # note ID is taken for the same document.
        same = held_unid is None or _same(held_unid, unid)
        self._advance()
        if same:
            if not _same(held[2], modified):
                self._gather(self._todo, (note_id, unid, modified, 1))
        else:  # the note ID now belongs to another document
            self._gather(self._missing, (held[0], held_unid))
            self._gather(self._todo, (note_id, unid, modified, 0))

    def _document(self, document: Dict[str, Any]) -> None:
        note_id = _header(document, NOTE_ID)
        modified = _header(document, MODIFIED)
        unid = _header(document, UNID)
        # The common case: held, unchanged, next in order.
        if self._has_next and type(note_id) is int and note_id == self._next_id:
            held = self._next
            if held is not None:
                same = _same(held[2], modified) and _same(held[1], unid)
            elif type(modified) is str and type(unid) is str:
                same = self._same_text(2, modified) and self._same_text(1, unid)
            else:
                same = False  # compared as Python compares them, in _add
            if same:
                self._current += 1
                self._previous = note_id
                self._has_previous = True
                self._advance()
                return
        self._add(note_id, unid, modified)

    # -- the calls -----------------------------------------------------------------

    def _enter(self) -> None:
        """Refuses a call while another one of the same walk is under way (from inside
        flush) or before the walk is made."""
        if self._flush is None:
            raise ValueError("HeaderWalk is not initialized")
        if self._busy:
            raise RuntimeError("HeaderWalk is already in use")
        self._busy = True

    def __call__(self, *args: Any, **kwargs: Any) -> None:
        """walk(document): one document of the header search."""
        if kwargs:
            raise TypeError("HeaderWalk takes no keyword arguments")
        if len(args) != 1 or not isinstance(args[0], dict):
            raise TypeError("HeaderWalk takes one document, a dict")
        self._enter()
        try:
            self._document(args[0])
        finally:
            self._busy = False

    def add(self, note_id: int, unid: str, modified: str, /) -> None:
        """add(note_id, unid, modified): one current header."""
        self._enter()
        try:
            self._add(note_id, unid, modified)
        finally:
            self._busy = False

    def finish(self) -> None:
        """Takes every held row after the last header as missing and flushes what is left."""
        self._enter()
        try:
            while self._has_next:
                self._missing_held()
                self._advance()
            self._flush_lists()
        finally:
            self._busy = False

    def close(self) -> None:
        """Lets go of the held rows and the file."""
        if self._busy:
            raise RuntimeError("HeaderWalk is already in use")
        self._close_file()
        self._held = None
        self._next = None
        self._has_next = False


def _header(document: Dict[str, Any], key: str) -> Any:
    """A header value of the document; KeyError when it has none."""
    try:
        return document[key]
    except KeyError:
        raise KeyError(key) from None
