"""What a run's search has done, in one place: the search, and the C++
DocumentSink through the callables it is given, report into it as they write,
and the run reads its result from it."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

from quendrilax_tools.formats.state import RunBook

# (note ID, UNID, modified, changed) of a document written: None where not
# known; changed is None outside an incremental run.
WrittenRow = Tuple[Optional[int], Optional[str], Optional[str], Optional[bool]]


class RunTally:
    """The counts of one run's search and why it stopped, and its book (the
    held rows of what it wrote and deleted, on disk; None for a run that keeps
    no state)."""

    def __init__(self, book: Optional[RunBook] = None) -> None:
        self.book = book
        self.total: Optional[int] = None   # the documents it means to write, where known
        self.documents = 0                 # written (a running DocumentSink's aside)
        self.new = 0
        self.changed = 0
        self.deleted = 0
        self.warnings = 0                  # warning lines of the module
        self.more = False                  # stopped at the limit with documents left
        self.interrupted = False
        self.failure: Optional[BaseException] = None

    def fail(self, failure: BaseException) -> None:
        """Keeps the first failure: the run stops on it."""
        if self.failure is None:
            self.failure = failure

    def wrote(self, row: WrittenRow) -> None:
        note_id, unid, modified, changed = row
        if self.book is not None and isinstance(note_id, int):
            self.book.written(note_id, unid, modified)
        if changed is True:
            self.changed += 1
        elif changed is False:
            self.new += 1
        self.documents += 1

    def wrote_wanted(self, wanted: Dict[int, Tuple[str, str, bool]],
                     rows: List[Tuple[int, Optional[str], Optional[str]]]) -> None:
        """The held rows of documents a DocumentSink wrote for an incremental run,
        each counted new or changed by `wanted` (Todo.wanted()); the sink adds them
        to `documents` when it is done."""
        changed = sum(1 for row in rows if wanted[row[0]][2])
        self.changed += changed
        self.new += len(rows) - changed
        if self.book is not None:
            self.book.written_batch(rows)

    def wrote_deletion(self, note_id: int, unid: str) -> None:
        if self.book is not None:
            self.book.gone(note_id, unid)
        self.deleted += 1

    @property
    def held_batch(self) -> Optional[Callable[[List[Any]], None]]:
        """Where a DocumentSink hands the held rows of what its writer wrote."""
        return self.book.written_batch if self.book is not None else None
