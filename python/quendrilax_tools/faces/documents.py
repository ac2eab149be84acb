"""documents(): a database's documents as an iterator of dictionaries.

The module hands documents to a callback, one run at a time per process. Here
the run goes on in a worker thread (the module gives up the interpreter lock
while Notes works); its callback copies each document and hands the copy over
through a small bounded buffer, waiting while the buffer is full. Stopping
early (the loop left with break or an exception, the iterator closed or
collected) makes the callback raise StopExport, a SystemExit: the module stops
the search on it without printing anything, closes the database, terminates
Notes and raises it again, and the worker ends there. Closing waits for that.
"""

from __future__ import annotations

import atexit
import collections
import threading
import weakref
from typing import TYPE_CHECKING, Deque, Dict, Iterator, List, Optional, Tuple, Union

from quendrilax_tools.calls import arguments, driver
from quendrilax_tools.calls.diagnostics import Capture
from quendrilax_tools.calls.driver import ExportCall, StopExport
from quendrilax_tools.calls.errors import NotesError

# A document value is what the module delivers, so the type is the module's own
# (Quendrilax-stubs): number -> float, date-time -> str, text and HTML -> bytes,
# text list -> tuple of bytes, number list -> tuple of float, date-time list ->
# tuple of str, note references ("$REF") -> tuple of UNID texts (str), range pairs
# of a number or date-time list -> (low, high) tuples after its single entries,
# rich text -> list of bytes, "$FILE" attachments -> list of "file://./"
# references (str, carrying stored_name and size). The header keys: "__NoteId"
# (int), "__UNID" and "__ModifyDate" (str); through a view, "__ViewPosition" (int).
# rules.value_kind sorts them the same way.
if TYPE_CHECKING:
    from Quendrilax import Value as Value
else:
    # At run time the references' class has no name to give: they are str.
    Value = Union[
        int,
        float,
        str,
        bytes,
        Tuple[bytes, ...],
        Tuple[Union[float, Tuple[float, float]], ...],
        Tuple[Union[str, Tuple[str, str]], ...],
        List[bytes],
        List[str],
    ]
Document = Dict[str, Value]

# Documents copied ahead of the loop: enough to keep Notes busy while the loop
# body runs, few enough that a stop wastes little.
BUFFER_SIZE = 8


class _Run:
    """One export in a worker thread, and the buffer between it and the reader.

    Holds no reference to the DocumentStream, so that an abandoned stream can
    be collected (and then closes this run).
    """

    def __init__(self, call: ExportCall, view: Optional[str]) -> None:
        self._call = call
        self._view = view  # listed by the worker, whose export then takes the listing
        self._ready = threading.Condition()
        self._buffer: Deque[Document] = collections.deque()
        self._stopping = False
        self._finished = False
        self._first = True
        self._failure: Optional[BaseException] = None
        self._capture: Optional[Capture] = None
        self.thread = threading.Thread(target=self._work, name="quendrilax-documents",
                                       daemon=True)

    # The worker's side.

    def _work(self) -> None:
        failure: Optional[BaseException] = None
        capture = Capture(withhold=True)
        try:
            self._capture = capture
            try:
                if self._view is not None:
                    listing = driver.view_note_ids(self._call.server, self._call.database,
                                                   self._view)
                    self._call = self._call._replace(note_ids=listing)
                driver.export(self._call, self._deliver, capture)
            except NotesError as e:
                failure = e
            failure = failure or self._since_failure(capture)
        except BaseException as e:  # noqa: B036 - handed to the reader, never lost
            failure = e
        finally:
            self._capture = None
            with self._ready:
                self._failure = failure
                self._finished = True
                self._ready.notify_all()

    def _since_failure(self, capture: Capture) -> Optional[ValueError]:
        """The module reports a since text that Notes cannot read and goes on
        without it, which would deliver every document: refused instead. The
        call refuses the texts it cannot read itself (arguments.since_text);
        this is for one that reads as a time here and not to Notes."""
        if not driver.since_refused(self._call, capture):
            return None
        reasons = "\n".join(capture.lines)
        return ValueError(f"since {self._call.search_since!r} is not a time Notes can read:\n{reasons}")

    def _deliver(self, doc: Document) -> None:
        if self._first:
            # The since text was converted before the search began: its
            # lines, if any, are all there by now.
            self._first = False
            capture = self._capture
            if capture is not None and self._since_failure(capture):
                raise StopExport()
        copy = dict(doc)
        with self._ready:
            while len(self._buffer) >= BUFFER_SIZE and not self._stopping:
                self._ready.wait()
            if self._stopping:
                raise StopExport()
            self._buffer.append(copy)
            self._ready.notify_all()

    # The reader's side.

    def next(self) -> Document:
        """The next document; raises StopIteration at the end, or the run's failure once."""
        with self._ready:
            while not self._buffer and not self._finished:
                self._ready.wait()
            if self._buffer:
                doc = self._buffer.popleft()
                self._ready.notify_all()
                return doc
            failure, self._failure = self._failure, None
        self.thread.join()
        if failure is not None:
            raise failure
        raise StopIteration

    def stop(self) -> None:
        """Ends the run and waits for the worker, unless called on it (from a
        collection that happens in the callback): then the callback stops it."""
        with self._ready:
            self._stopping = True
            self._buffer.clear()
            self._ready.notify_all()
        if self.thread.ident is not None and self.thread is not threading.current_thread():
            self.thread.join()


_open_runs: "weakref.WeakSet[_Run]" = weakref.WeakSet()


@atexit.register
def _stop_open_runs() -> None:
    # The worker is a daemon, so that an open stream never holds up the exit;
    # this closes its database first.
    for run in list(_open_runs):
        run.stop()


class DocumentStream(Iterator[Document]):
    """The iterator that documents() returns; also a context manager.

    The export starts at the first next(). close() (or leaving a with block,
    breaking out of a for loop over a stream nobody else holds, or the stream
    being collected) stops it and waits until the database is closed.
    """

    def __init__(self, call: ExportCall, empty: bool, view: Optional[str] = None) -> None:
        self._run: Optional[_Run] = None if empty else _Run(call, view)
        self._started = False
        self._start = threading.Lock()

    def __iter__(self) -> DocumentStream:
        return self

    def __next__(self) -> Document:
        run = self._run
        if run is None:
            raise StopIteration
        with self._start:
            if not self._started:
                self._started = True
                _open_runs.add(run)
                run.thread.start()
        try:
            return run.next()
        except StopIteration:
            self._end()
            raise
        except BaseException:
            # The run's failure, or Ctrl-C while waiting: either way it is over.
            self.close()
            raise

    def _end(self) -> None:
        if self._run is not None:
            _open_runs.discard(self._run)
            self._run = None

    def close(self) -> None:
        run = getattr(self, "_run", None)
        if run is not None and self._started:
            run.stop()
        self._end()

    def __enter__(self) -> DocumentStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def documents(
    database: arguments.PathArgument,
    *,
    server: str = "",
    items: Optional[arguments.ItemsArgument] = None,
    since: Optional[arguments.SinceArgument] = None,
    formula: Optional[str] = None,
    view: Optional[str] = None,
    limit: Optional[int] = None,
    attachments_to: Optional[arguments.PathArgument] = None,
    view_title: Optional[str] = None,
) -> DocumentStream:
    """The documents of `database`, one independent dictionary each.

    server: "" for a local database. items: the item names to convert (None:
    all). since: only documents modified after this time, a datetime (naive
    means UTC) or the platform's time text ("2026-01-01T00:00:00.00Z").
    formula: a selection formula. view: the name of a view: only the documents it
    lists, in its order, each once with its 1-based place under "__ViewPosition"
    (the formula and since narrow them; an unknown view raises NotesError naming
    it). view_title: what @ViewTitle returns in the formula (None: the view's name).
    limit: at most this many documents (None: all, 0: none). attachments_to: an existing
    folder to write attachments into (None: attachments are not written).

    Bad arguments raise TypeError or ValueError at once; a failed run raises
    NotesError (a Quendrilax.error) with the lines it wrote. Nothing runs
    until the first document is asked for; one run at a time per process.
    """
    database_path = arguments.path("database", database)
    server_name = arguments.text("server", server)
    names = arguments.item_names(items)
    since_text = arguments.since(since)
    formula_text = arguments.optional_text("formula", formula)
    view_name = arguments.optional_text("view", view)
    title = arguments.optional_text("view_title", view_title)
    count = arguments.limit(limit)
    cache = arguments.attachments_folder(attachments_to)
    call = ExportCall(server_name, database_path, cache, names, since_text, formula_text,
                      view_name if title is None else title, arguments.module_limit(count))
    return DocumentStream(call, empty=count == 0, view=view_name)
