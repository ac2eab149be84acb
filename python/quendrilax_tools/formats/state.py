"""What an output folder remembers between runs: OUTDIR/state.sqlite.

Two tables in one SQLite database (standard library, one transaction per
change, so the state is always either the old one or the new one):
- `state`: key and JSON value. "since": when the last complete run began
  (State.last_start; change detection does not depend on it); "marker": what
  the output format committed last; "runs": complete and unfinished runs so
  far; "resume_since": there (null) while a run is unfinished (stopped by
  Ctrl-C or by --limit); "holds": the export the folder holds (format,
  database, selection: State.export), missing in a folder written before it
  was recorded; "held": true once the `held` table lists what the output
  holds. The keys are those earlier versions wrote and read.
- `held`: every document the committed output holds, by note ID, with the
  UNID and modified time the database reported for the version written.
  Incremental runs compare it with the database's current headers to find
  what is new, changed and gone (changes.py).

A run collects what it wrote and which deletions it recorded in temporary
tables of the same connection (RunBook), in batches, so that nothing per
document stays in memory; save() applies them to `held` in the transaction
that stores the new marker.
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
from abc import ABC, abstractmethod
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from quendrilax_tools import disk
from quendrilax_tools.rules import HELD_BATCH, HELD_ROWS_QUERY

STATE_FILE = "state.sqlite"
OLD_STATE_FILE = "state.json"


class StateError(Exception):
    """A state that cannot be read or written; the text says what to do."""


@dataclass
class State:
    last_start: Optional[str] = None   # when the last complete run began
    marker: Optional[Dict[str, Any]] = None
    runs: int = 0
    unfinished: bool = False
    # The export the folder holds: format, database and selection (folder.py).
    export: Optional[Dict[str, Any]] = None
    # The held table lists what the output holds; False for a folder written
    # before it was kept, whose first incremental run adopts it.
    held_known: bool = False

    def stored_values(self) -> Dict[str, Any]:
        """What a state store keeps of the state, under the keys of the state file."""
        values: Dict[str, Any] = {"since": self.last_start, "marker": self.marker,
                                  "runs": self.runs}
        if self.export is not None:
            values["holds"] = self.export
        if self.unfinished:
            values["resume_since"] = None
        return values


def unreadable(where: Union[str, Path], why: str) -> StateError:
    return StateError(f"{where} is not a state this command can read ({why}); move it away "
                      "and run without --incremental to export everything again")


class StateStore(ABC):
    """Where a format's output keeps what the next run needs, as a run uses it:
    the state it loads before it writes, the held rows it compares with, and
    the state and held rows it stores once the output is committed."""

    # What the state is called in a message (a file, a table).
    where: str = ""

    @abstractmethod
    def load(self) -> State:
        """The state of the last committed run (State() for none); StateError
        when it cannot be read."""

    @abstractmethod
    def scratch(self) -> sqlite3.Connection:
        """The connection in which a run keeps its bookkeeping (temporary tables)
        and reads the held rows as the table `held`."""

    @abstractmethod
    def held_file(self) -> Path:
        """A SQLite file whose table `held` lists the held rows, which change
        detection reads in note-ID order itself."""

    def book(self, rewrites_held: bool) -> Optional["RunBook"]:
        """The bookkeeping of one run: rewrites_held says the run writes the
        output anew, so that its held rows become what it wrote. None for a
        store whose save() does not read it."""
        return RunBook(self.scratch(), rewrites_held)

    @abstractmethod
    def save(self, state: State, book: Optional["RunBook"] = None) -> None:
        """Stores `state` and what the run changed in the held rows, in one
        transaction, once the format has committed the output."""

    @abstractmethod
    def set_aside(self) -> None:
        """A full run replaces a state it cannot read."""

    @abstractmethod
    def remove_if_new(self) -> None:
        """After a failed run: nothing of this run's state is left behind."""

    @abstractmethod
    def close(self) -> None:
        """Lets go of the connections; the store may be used no more."""


class FolderStateStore(StateStore):
    """The state database of one output folder: OUTDIR/state.sqlite."""

    def __init__(self, outdir: Path) -> None:
        self.path = Path(outdir) / STATE_FILE
        self.where = str(self.path)
        self._db: Optional[sqlite3.Connection] = None
        self._existed = self.path.exists()

    def _connect(self) -> sqlite3.Connection:
        if self._db is None:
            new = not self.path.exists()
            try:
                if new:
                    # SQLite makes its journal with the database file's mode.
                    os.close(disk.create_file(self.path, os.O_RDWR | os.O_NOFOLLOW))
                db = sqlite3.connect(str(self.path), isolation_level=None, timeout=10)
                db.execute("PRAGMA synchronous=FULL")
                if new:
                    # Pages of held rows deleted go back to the file system.
                    db.execute("PRAGMA auto_vacuum=FULL")
                # In one transaction: a new file's tables would each take a transaction
                # of their own otherwise, each syncing the journal, the folder and the
                # file. (Deferred: where the tables exist, nothing is written or locked.)
                db.execute("BEGIN")
                try:
                    db.execute("CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT)")
                    db.execute("CREATE TABLE IF NOT EXISTS held "
                               "(note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
                    db.execute("COMMIT")
                except BaseException:
                    if db.in_transaction:
                        try:
                            db.execute("ROLLBACK")
                        except sqlite3.Error:
                            pass  # SQLite rolls back a failed statement's transaction itself
                    raise
            except sqlite3.OperationalError as e:
                raise StateError(f"cannot use the state in {self.path}: {e}; free space or "
                                 "fix the folder, then run again") from None
            except sqlite3.DatabaseError as e:
                raise unreadable(self.path, str(e)) from None
            self._db = db
        return self._db

    def load(self) -> State:
        if not self.path.exists():
            return self._load_old_json()
        try:
            db = self._connect()
            rows = dict(db.execute("SELECT key, value FROM state"))
            values = {k: json.loads(v) for k, v in rows.items()}
            state = State(
                last_start=_optional_text(values.get("since"), "since"),
                marker=_optional_dict(values.get("marker"), "marker"),
                runs=_count(values.get("runs", 0)),
                unfinished="resume_since" in values,
                export=_optional_dict(values.get("holds"), "holds"),
                held_known=values.get("held") is True,
            )
        except (sqlite3.DatabaseError, ValueError, TypeError) as e:
            raise unreadable(self.path, str(e)) from None
        return state

    def _load_old_json(self) -> State:
        """An output folder of an earlier version keeps its state in state.json."""
        old = self.path.with_name(OLD_STATE_FILE)
        try:
            with open(old, encoding="utf-8") as f:
                data = json.load(f, parse_constant=_refuse_constant)
        except FileNotFoundError:
            return State()
        except (OSError, ValueError) as e:
            raise unreadable(old, str(e).splitlines()[0] if str(e) else type(e).__name__) from None
        try:
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            pending = data.get("pending") or {}
            if not isinstance(pending, dict):
                raise ValueError("pending is not an object")
            # What it wrote is not known document by document: the next
            # incremental run adopts the folder (see run/database_run.py).
            size = _complete_lines(old.with_name("documents.jsonl"))
            return State(
                last_start=_optional_text(data.get("last_run"), "last_run"),
                marker={"file": "documents.jsonl", "size": size, "inode": None},
                runs=_count(data.get("runs", 0)),
                unfinished=bool(pending),
            )
        except (ValueError, TypeError, OverflowError) as e:
            raise unreadable(old, str(e)) from None

    def held_rows(self) -> sqlite3.Cursor:
        """(note ID, UNID, modified text) of every document the committed
        output holds, in note-ID order, streamed (the UNID or the modified
        time is None where the run that wrote it could not trust the
        document's own). Close it when done."""
        try:
            return self._connect().execute(HELD_ROWS_QUERY)
        except sqlite3.DatabaseError as e:
            raise unreadable(self.path, str(e)) from None

    def held_file(self) -> Path:
        """The state file itself: the comparison reads its held table without
        the standard library's cursor."""
        self._connect()  # a file that is no state is refused here
        return self.path

    def scratch(self) -> sqlite3.Connection:
        return self._connect()

    def save(self, state: State, book: Optional["RunBook"] = None) -> None:
        """Stores `state` and, with `book`, what the run changed in the held
        documents, in one transaction."""
        try:
            db = self._connect()
            if book is not None:
                book.flush()
            db.execute("BEGIN IMMEDIATE")
            try:
                db.execute("DELETE FROM state")
                values = state.stored_values()
                if book is not None:
                    book.apply()
                    values["held"] = True
                elif state.held_known:
                    values["held"] = True
                db.execute("DROP TABLE IF EXISTS pending")  # kept by earlier versions
                db.executemany("INSERT INTO state VALUES (?, ?)",
                               [(k, json.dumps(v)) for k, v in values.items()])
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:
                    try:
                        db.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass  # SQLite rolls back a failed commit on its own
                raise
        except sqlite3.Error as e:
            raise StateError(f"cannot store the state in {self.path}: {e}; free space or fix "
                             "the folder, then run again") from None
        old = self.path.with_name(OLD_STATE_FILE)
        if old.exists():
            try:
                os.unlink(old)
            except OSError:
                pass

    def record_export(self, export: Dict[str, Any]) -> None:
        """Replaces the record of the export the folder holds, and nothing else, in a
        state that exists (a folder taken over under a new name records the database's
        identity this way); StateError when it cannot be written."""
        if not self.path.exists():
            return
        try:
            db = self._connect()
            db.execute("INSERT OR REPLACE INTO state VALUES ('holds', ?)", (json.dumps(export),))
        except sqlite3.Error as e:
            raise StateError(f"cannot store the state in {self.path}: {e}; free space or fix "
                             "the folder, then run again") from None

    def remove_if_new(self) -> None:
        """After a failed run: a state file that this store created (the
        run's bookkeeping opened it) goes, so that a failed first run leaves
        nothing behind."""
        if self._existed:
            return
        self.close()
        for suffix in ("", "-journal", "-wal", "-shm"):
            try:
                os.unlink(self.path.with_name(self.path.name + suffix))
            except FileNotFoundError:
                pass

    def set_aside(self) -> None:
        """A full run replaces a state it cannot read: the file is kept beside
        it (state.sqlite.unreadable) rather than lost."""
        self.close()
        self._existed = False
        for path in (self.path, self.path.with_name(OLD_STATE_FILE)):
            try:
                os.replace(path, path.with_name(path.name + ".unreadable"))
            except FileNotFoundError:
                pass
            for suffix in ("-journal", "-wal", "-shm"):
                try:
                    os.unlink(path.with_name(path.name + suffix))
                except FileNotFoundError:
                    pass

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a value a state holds")


def _optional_text(value: Any, name: str) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    raise ValueError(f"{name} is not a time text")


def _optional_dict(value: Any, name: str) -> Optional[Dict[str, Any]]:
    if value is None or isinstance(value, dict):
        return value
    raise ValueError(f"{name} is not an object")


def _count(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("runs is not a count")
    if isinstance(value, float) and (not math.isfinite(value) or value != int(value)):
        raise ValueError("runs is not a count")
    if value < 0 or value > 2**62:
        raise ValueError("runs is not a count")
    return int(value)


def _complete_lines(path: Path) -> int:
    """The size of `path` up to its last newline (0 when missing)."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            position = size
            while position > 0:
                step = min(65536, position)
                f.seek(position - step)
                chunk = f.read(step)
                at = chunk.rfind(b"\n")
                if at >= 0:
                    return position - step + at + 1
                position -= step
            return 0
    except FileNotFoundError:
        return 0


# Rows gathered in Python before they go to SQLite in one executemany.


def insert_batch(db: sqlite3.Connection, sql: str, rows: List[Any]) -> None:
    """`rows` into a temporary table in one transaction (one per row would
    cost several times the insert)."""
    if db.in_transaction:
        db.executemany(sql, rows)
        return
    db.execute("BEGIN")
    try:
        db.executemany(sql, rows)
        db.execute("COMMIT")
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise


# KiB of SQLite page cache for an incremental run's commit.
INCREMENTAL_CACHE_KB = 16384


class RunBook:
    """What one run wrote and which deletions it recorded, on disk.

    Two temporary tables of the state's connection: `run_written` (note ID,
    UNID, modified of each document written; the UNID and modified time are
    None where the run could not trust them) and `run_gone` (note ID, UNID of
    each deletion record written). Rows are gathered in batches.
    """

    def __init__(self, db: sqlite3.Connection, rewrites_held: bool) -> None:
        self.db = db
        self.rewrites_held = rewrites_held
        self._written: List[Tuple[int, Optional[str], Optional[str]]] = []
        self._gone: List[Tuple[int, str]] = []
        # An incremental run's commit changes rows spread over the held table:
        # a cache with room for them (a change of one document in a hundred of
        # 200,000 touches about 8 MB of pages) syncs the journal once instead
        # of at every spill. A full run rewrites the whole table, which no
        # bounded cache holds: it keeps the default, so that its memory does
        # not grow with the database.
        db.execute(f"PRAGMA cache_size={-2000 if rewrites_held else -INCREMENTAL_CACHE_KB}")
        db.execute("DROP TABLE IF EXISTS temp.run_written")
        db.execute("DROP TABLE IF EXISTS temp.run_gone")
        db.execute("CREATE TEMP TABLE run_written "
                   "(note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
        db.execute("CREATE TEMP TABLE run_gone (note_id INTEGER, unid TEXT)")

    def written(self, note_id: int, unid: Optional[str], modified: Optional[str]) -> None:
        self._written.append((note_id, unid, modified))
        if len(self._written) >= HELD_BATCH:
            self.flush()

    def written_batch(self, rows: List[Tuple[int, Optional[str], Optional[str]]]) -> None:
        """Many written() rows at once, in the order they came."""
        self._written.extend(rows)
        if len(self._written) >= HELD_BATCH:
            self.flush()

    def gone(self, note_id: int, unid: str) -> None:
        self._gone.append((note_id, unid))
        if len(self._gone) >= HELD_BATCH:
            self.flush()

    def flush(self) -> None:
        if self._written:
            insert_batch(self.db, "INSERT OR REPLACE INTO run_written VALUES (?, ?, ?)",
                         self._written)
            self._written.clear()
        if self._gone:
            insert_batch(self.db, "INSERT INTO run_gone VALUES (?, ?)", self._gone)
            self._gone.clear()

    def apply(self) -> None:
        """Inside the caller's transaction: the held table becomes what the
        committed output holds. Deletions before upserts: a note ID the
        database gave to another document is gone, then new."""
        db = self.db
        if self.rewrites_held:
            db.execute("DELETE FROM held")
        else:
            # Driven by the run's deletions, each found by its note ID: a
            # walk of the whole held table would cost as much as the run.
            db.execute("DELETE FROM held WHERE note_id IN (SELECT g.note_id FROM run_gone g "
                       "JOIN held h ON h.note_id = g.note_id WHERE g.unid IS h.unid)")
        db.execute("INSERT OR REPLACE INTO held SELECT note_id, unid, modified FROM run_written")
