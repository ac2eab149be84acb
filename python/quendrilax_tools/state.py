"""What an output folder remembers between runs: OUTDIR/state.sqlite.

Two tables in one SQLite database (standard library, one transaction per
change, so the state is always either the old one or the new one):
- `state`: key and JSON value. "since": where the next --incremental run
  starts (when the last complete run began); "marker": what the output
  format committed last; "runs": complete and unfinished runs so far;
  "resume_since": set while a run is unfinished (stopped by Ctrl-C or by
  --limit), the time that run started from, JSON null for none; "holds":
  what the folder holds (format, database, selection), missing in a folder
  written before it was recorded.
- `pending`: the documents that unfinished runs wrote (note ID and the
  modified time they had); the next --incremental run starts from
  "resume_since" again and skips those that have not changed since. Emptied
  by the run that finishes.
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterable, Optional, Tuple

STATE_FILE = "state.sqlite"
OLD_STATE_FILE = "state.json"
_UNSET = object()


class StateError(Exception):
    """A state that cannot be read or written; the text says what to do."""


@dataclass
class State:
    since: Optional[str] = None
    marker: Optional[Dict[str, Any]] = None
    runs: int = 0
    unfinished: bool = False
    resume_since: Optional[str] = None
    pending: Dict[int, str] = field(default_factory=dict)
    holds: Optional[Dict[str, Any]] = None


def _unreadable(path: Path, why: str) -> StateError:
    return StateError(f"{path} is not a state this command can read ({why}); move it away "
                      "and run without --incremental to export everything again")


class StateStore:
    """The state database of one output folder."""

    def __init__(self, outdir: Path) -> None:
        self.path = Path(outdir) / STATE_FILE
        self._db: Optional[sqlite3.Connection] = None

    def _connect(self) -> sqlite3.Connection:
        if self._db is None:
            new = not self.path.exists()
            try:
                db = sqlite3.connect(str(self.path), isolation_level=None, timeout=10)
                db.execute("PRAGMA synchronous=FULL")
                if new:
                    # Pages of emptied pending rows go back to the file system.
                    db.execute("PRAGMA auto_vacuum=FULL")
                db.execute("CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT)")
                db.execute("CREATE TABLE IF NOT EXISTS pending "
                           "(note_id INTEGER PRIMARY KEY, modified TEXT NOT NULL)")
            except sqlite3.OperationalError as e:
                raise StateError(f"cannot use the state in {self.path}: {e}; free space or "
                                 "fix the folder, then run again") from None
            except sqlite3.DatabaseError as e:
                raise _unreadable(self.path, str(e)) from None
            self._db = db
        return self._db

    def exists(self) -> bool:
        return self.path.exists()

    def load(self) -> State:
        if not self.exists():
            return self._load_old_json()
        try:
            db = self._connect()
            rows = dict(db.execute("SELECT key, value FROM state"))
            values = {k: json.loads(v) for k, v in rows.items()}
            state = State(
                since=_optional_text(values.get("since"), "since"),
                marker=_optional_dict(values.get("marker"), "marker"),
                runs=_count(values.get("runs", 0)),
                unfinished="resume_since" in values,
                resume_since=_optional_text(values.get("resume_since"), "resume_since"),
                holds=_optional_dict(values.get("holds"), "holds"),
            )
            if state.unfinished:
                state.pending = {int(i): str(m) for i, m in
                                 db.execute("SELECT note_id, modified FROM pending")}
        except (sqlite3.DatabaseError, ValueError, TypeError) as e:
            raise _unreadable(self.path, str(e)) from None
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
            raise _unreadable(old, str(e).splitlines()[0] if str(e) else type(e).__name__) from None
        try:
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            pending = data.get("pending") or {}
            if not isinstance(pending, dict):
                raise ValueError("pending is not an object")
            size = _complete_lines(old.with_name("documents.jsonl"))
            return State(
                since=_optional_text(data.get("last_run"), "last_run"),
                marker={"file": "documents.jsonl", "size": size, "inode": None},
                runs=_count(data.get("runs", 0)),
                unfinished=bool(pending),
                resume_since=_optional_text(data.get("last_run"), "last_run") if pending else None,
                pending={int(k): str(v) for k, v in pending.items()},
            )
        except (ValueError, TypeError, OverflowError) as e:
            raise _unreadable(old, str(e)) from None

    def save(self, state: State, written: Iterable[Tuple[int, str]] = (),
             keep_pending: bool = False) -> None:
        """Stores `state` in one transaction. When the state is unfinished,
        `written` are added to the pending documents (to those already there
        with keep_pending); otherwise pending is emptied."""
        try:
            db = self._connect()
            db.execute("BEGIN IMMEDIATE")
            try:
                db.execute("DELETE FROM state")
                values: Dict[str, Any] = {"since": state.since, "marker": state.marker,
                                          "runs": state.runs}
                if state.holds is not None:
                    values["holds"] = state.holds
                if state.unfinished:
                    values["resume_since"] = state.resume_since
                    if not keep_pending:
                        db.execute("DELETE FROM pending")
                    db.executemany("INSERT OR REPLACE INTO pending VALUES (?, ?)", written)
                else:
                    db.execute("DELETE FROM pending")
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

    def set_aside(self) -> None:
        """A full run replaces a state it cannot read: the file is kept beside
        it (state.sqlite.unreadable) rather than lost."""
        self.close()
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
