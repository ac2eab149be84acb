"""DocumentSink in Python (the twin of speedups/document_sink.cc): the module's export
callback. Per document:
- what needs the search's own callback goes to `slow`: a document whose items replaced
  header values (rules.own_header), pending Notes error lines, a
  list of attachment references, the limit reached, a note ID that is not the header's
  int, a document the writer declines;
- otherwise the writer writes it, and its held row (rules.held_row) joins a batch that
  goes to `flush` every `batch` rows, before the slow path runs (so rows keep the order
  of their documents) and at close().
With `wanted` (an incremental run: a dict of note ID to (UNID, modified, ...) of the
documents to write), a document whose note ID it lacks is passed over, and one whose
UNID or modified time is not exactly the wanted one goes to `slow`, which settles what
to record of it.
A failure (an Exception) is kept in `failure` and the search is stopped with `stop`, as
the slow path does; anything else (KeyboardInterrupt) goes through. A Ctrl-C while the
sink handles a document only asks it to stop (interrupt(), which the search's handler
calls while `busy`): it stops after the document, never half way through one.
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Type

from quendrilax_tools.rules import (
    HELD_BATCH,
    MODIFIED,
    NOTE_ID,
    PROGRESS_INTERVAL,
    UNID,
    has_references,
    held_row,
    own_header,
)
from quendrilax_tools.twins.arguments import LONG_LONG_MAX, SSIZE_MAX, c_double, c_integer
from quendrilax_tools.twins.fast_writer import FastWriter

if TYPE_CHECKING:
    from quendrilax_tools import _speedups
    from quendrilax_tools._speedups import DocumentSink as _Interface
    from quendrilax_tools._speedups import HeldRow
else:
    _Interface = object  # see fast_writer.py


class DocumentSink(_Interface):
    """DocumentSink(writer, slow, stop, errors, limit, flush, progress, interval, batch):
    the export callback of a full run."""

    __slots__ = ("_writer", "_slow", "_stop", "_errors", "_limit", "_limit_value", "_flush",
                 "_progress", "_interval", "_batch_size", "_batch", "_failure", "_taken",
                 "_count", "_last_progress", "_busy", "_interrupt_requested", "_interrupted",
                 "_wanted")
    _writer: Optional[FastWriter]
    _slow: Callable[[Dict[str, Any]], object]
    _stop: Type[BaseException]
    _errors: List[str]
    _limit: Optional[int]
    _limit_value: int
    _flush: Optional[Callable[[List[HeldRow]], object]]
    _progress: Optional[Callable[[int, Optional[int]], object]]
    _interval: float
    _batch_size: int
    _batch: List[HeldRow]
    _failure: Optional[BaseException]
    _taken: int
    _count: int
    _last_progress: float
    _busy: bool
    _interrupt_requested: bool
    _interrupted: bool
    _wanted: Optional[Dict[int, Tuple[Any, ...]]]

    def __new__(cls, *args: Any, **kwargs: Any) -> "DocumentSink":
        self = super().__new__(cls)
        self._writer = None
        self._flush = None
        self._batch = []
        self._failure = None
        self._taken = self._count = 0
        self._busy = self._interrupt_requested = self._interrupted = False
        self._wanted = None
        return self

    def __init__(self, writer: _speedups.FastWriter, slow: Callable[[Dict[str, Any]], object],
                 stop: Type[BaseException], errors: List[str], limit: Optional[int],
                 flush: Optional[Callable[[List[HeldRow]], object]],
                 progress: Optional[Callable[[int, Optional[int]], object]],
                 interval: float = PROGRESS_INTERVAL, batch: int = HELD_BATCH, *,
                 wanted: Optional[Dict[int, Tuple[Any, ...]]] = None) -> None:
        if not isinstance(errors, list):
            raise TypeError(f"DocumentSink() argument 4 must be list, not {type(errors).__name__}")
        interval = c_double(interval)
        batch = c_integer(batch, SSIZE_MAX)
        if not isinstance(writer, FastWriter):
            raise TypeError(f"writer must be a FastWriter, not {type(writer).__name__}")
        if not callable(slow) or (flush is not None and not callable(flush)) or \
                (progress is not None and not callable(progress)):
            raise TypeError("slow, flush and progress must be callables (or None)")
        if not (isinstance(stop, type) and issubclass(stop, BaseException)):
            raise TypeError("stop must be an exception class")
        if wanted is not None and type(wanted) is not dict:
            raise TypeError(f"wanted must be a dict or None, not {type(wanted).__name__}")
        limit_value = -1
        if limit is not None:
            limit_value = c_integer(limit, LONG_LONG_MAX) if isinstance(limit, int) else -1
            if limit_value < 0:
                raise ValueError("limit must be an int >= 0 or None")
        if batch < 1:
            raise ValueError("batch must be 1 or more")
        if self._busy:
            raise RuntimeError("a DocumentSink cannot be set up again while it runs")
        self._writer = writer
        self._slow = slow
        self._stop = stop
        self._errors = errors
        self._limit = limit
        self._limit_value = limit_value
        self._flush = flush
        self._progress = progress
        self._interval = interval
        self._batch_size = batch
        self._batch = []
        self._failure = None
        self._taken = self._count = 0
        self._last_progress = 0.0  # the first document reports at once
        self._busy = self._interrupt_requested = self._interrupted = False
        self._wanted = wanted

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        # busy first: the search's Ctrl-C handler only asks a busy sink to stop, and
        # raises KeyboardInterrupt otherwise, which must not land half way through.
        if self._busy:
            if kwargs or len(args) != 1 or not isinstance(args[0], dict):
                raise TypeError("a DocumentSink takes one document (a dict)")
            return self._slow(args[0])  # called from within
        self._busy = True
        try:
            if kwargs or len(args) != 1 or not isinstance(args[0], dict):
                raise TypeError("a DocumentSink takes one document (a dict)")
            writer = self._writer
            if writer is None:
                raise ValueError("the sink is not set up")
            self._deliver(writer, args[0])
        finally:
            self._busy = False
        if self._interrupt_requested:
            self._stop_search()

    def _deliver(self, writer: FastWriter, document: Dict[str, Any]) -> None:
        if self._interrupt_requested:
            self._stop_search()
        if self._needs_slow_path(document):
            self._slow_path(document)
            return
        if self._wanted is not None:
            wanted: Optional[bool] = False
            try:
                wanted = self._wanted_document(self._wanted, document)
            except Exception as e:  # noqa: BLE001 - kept, and the search stopped on it
                self._fail(e)
            if wanted is None:
                return
            if not wanted:
                self._slow_path(document)
                return
        row: Optional[HeldRow] = None
        if self._flush is not None:
            row = held_row(document)
            if type(row[0]) is not int:
                self._slow_path(document)
                return
        elif type(document.get(NOTE_ID)) is not int:
            self._slow_path(document)
            return
        try:
            taken = writer._take(document)
        except Exception as e:  # noqa: BLE001 - kept, and the search stopped on it
            failure: Optional[Exception] = e
        else:
            failure = None
        if failure is not None:
            self._fail(failure)
        if not taken:
            self._slow_path(document)
            return
        self._taken += 1
        self._count += 1
        if row is not None:
            self._batch.append(row)
            if len(self._batch) >= self._batch_size:
                self._guarded(self._flush_batch)
        if self._progress is not None:
            now = time.monotonic()
            if now - self._last_progress >= self._interval:
                self._last_progress = now
                self._guarded(self._progress, self._count, self._limit)

    def _needs_slow_path(self, document: Dict[str, Any]) -> bool:
        if own_header(document) is not None:
            return True  # written under the note's own header by the search
        if self._errors:
            return True
        if 0 <= self._limit_value <= self._count:
            return True
        for value in document.values():
            # Only lists can be references: the rule is asked of them alone.
            if type(value) is list and has_references(value):
                return True
        return False

    @staticmethod
    def _wanted_document(wanted: Dict[int, Tuple[Any, ...]],
                         document: Dict[str, Any]) -> Optional[bool]:
        """None: the document is passed over (not wanted); True: its header is the
        wanted one; False: the slow path settles it (a note ID that is not the header's
        int, an item standing in for its UNID or modified time)."""
        note = document.get(NOTE_ID)
        if type(note) is not int:
            return False
        entry = wanted.get(note)
        if entry is None:
            return None
        if type(entry) is not tuple or len(entry) < 2:
            raise TypeError("wanted maps note IDs to (UNID, modified, ...) tuples")
        return all(type(value) is str and type(expected) is str and value == expected
                   for value, expected in ((document.get(UNID), entry[0]),
                                           (document.get(MODIFIED), entry[1])))

    def _slow_path(self, document: Dict[str, Any]) -> None:
        """What the writer could not take: the search's own callback, whose failures
        go through as they are (it has done what a failure needs)."""
        self._guarded(self._flush_batch)
        if self._slow(document) is True:
            self._count += 1

    def _flush_batch(self) -> None:
        flush = self._flush
        if not self._batch or flush is None:  # rows are gathered only for a flush
            return
        rows, self._batch = self._batch, []
        flush(rows)

    def _guarded(self, call: Callable[..., Any], *args: Any) -> None:
        """Runs `call`; an Exception of it stops the search as a failure."""
        try:
            call(*args)
        except Exception as e:  # noqa: BLE001 - kept, and the search stopped on it
            failure: Optional[Exception] = e
        else:
            return
        self._fail(failure)

    def _fail(self, failure: Optional[Exception]) -> None:
        """Keeps the first failure and stops the search (raised outside the handler of
        the failure, which `stop` then does not carry)."""
        if self._failure is None:
            self._failure = failure
        raise self._stop()

    def _stop_search(self) -> None:
        self._interrupted = True
        raise self._stop()

    def close(self) -> None:
        """Hands the rows not yet flushed to flush."""
        if self._flush is not None:
            self._flush_batch()

    def interrupt(self) -> None:
        """Asks the sink to stop the search once the document it is on is done."""
        self._interrupt_requested = True

    @property
    def failure(self) -> Optional[BaseException]:
        """The exception that stopped the search, or None."""
        return self._failure

    @property
    def taken(self) -> int:
        """Documents the writer wrote."""
        return self._taken

    @property
    def count(self) -> int:
        """Documents written either way."""
        return self._count

    @property
    def busy(self) -> bool:
        """Whether the sink is handling a document."""
        return self._busy

    @property
    def interrupted(self) -> bool:
        """Whether the sink stopped the search for interrupt()."""
        return self._interrupted
