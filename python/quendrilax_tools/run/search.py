"""One search of a database: the module's documents written through a sink,
their attachments stored, stopped by Ctrl-C, the limit or the first failure.

For an incremental run the same object first reads the current headers
(changes.py), writes the deletion records, and then writes only the new and
changed documents.

With --view, the view is listed once per run and the module is given the
listing: it delivers only the documents the view lists that the selection
finds, in the view's order, each with its place. The header search of an
incremental run is given the same documents in note-ID order, as the
comparison with the held rows reads them; a document that left the view is
gone, one that entered is new. A document that only moved in the view is not
written again: its content did not change, and counting moves would rewrite
every document after one that entered near the top.

Documents go to a writer (an output format, or standard output), and what the
search does goes into a RunTally (tally.py), from which the run reports.

A run whose format offers a fast writer (OutputFormat.fast_writer) hands the
module a DocumentSink (implementation.py) as its callback: the documents the
writer takes cost no Python call, and the sink hands every other one to
_deliver, so both ways count, record held rows and stop alike. An incremental
run gives the sink the documents to write (Todo.wanted()): it passes over the
others itself, and hands _deliver any whose header is not the one the header
search found.

The collector is paused while the module searches (collector.py)."""

from __future__ import annotations

import contextlib
import functools
import os
import signal
import threading
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Protocol, Tuple

from quendrilax_tools.calls import diagnostics, driver
from quendrilax_tools.calls.diagnostics import Capture
from quendrilax_tools.calls.driver import ExportCall, StopExport
from quendrilax_tools.calls.errors import NotesError
from quendrilax_tools.formats.attachments import AttachmentStore
from quendrilax_tools.implementation import DocumentSink, FastWriter
from quendrilax_tools.options import RunOptions
from quendrilax_tools.rules import (
    HELD_BATCH,
    MODIFIED,
    NOTE_ID,
    PROGRESS_INTERVAL,
    SHAPES_LIMIT,
    UNID,
    copy_document,
    deletion_record,
    has_references,
    held_row,
)
from quendrilax_tools.run.changes import NO_ITEM, Changes, Todo
from quendrilax_tools.run.collector import collector_paused
from quendrilax_tools.run.tally import RunTally, WrittenRow

Progress = Callable[[int, Optional[int]], None]
# A stored attachment: item key, index in its list, reference, (path, sha256, size).
_File = Tuple[str, int, str, Tuple[str, str, int]]


class DocumentWriter(Protocol):
    """What a search writes through: an OutputFormat, once open."""

    def write(self, document: Dict[str, Any]) -> None: ...

    def write_attachment(self, record: Dict[str, Any]) -> None: ...

    def fast_writer(self) -> Optional[FastWriter]: ...


class RunFailure(Exception):
    """A failure of the run; the text is one line saying what failed and what to do.
    Whether an earlier output stays is the run's to say (it knows whether there is one)."""


_ADVICE = {
    "unable to open DB": "check the database path (and --server)",
    "unable to build path to DB": "check the database path (and --server)",
    "unable to compile formula": "check --formula",
    "unable to find view": "check --view (a view's name or alias in that database)",
    "could not initialize Notes": "check the Notes installation",
    "another export is running": "run one export at a time in a process",
}


def _module_failure(database: str, e: NotesError) -> RunFailure:
    message, reason = e.message, e.reason
    advice = next((a for m, a in _ADVICE.items() if message.startswith(m)),
                  "run again once the cause is fixed")
    detail = f" ({reason})" if reason else ""
    return RunFailure(f"{database}: {message}{detail}; {advice}")


class DocumentSearch:
    """One module export: documents go to `writer`, attachments to `store`,
    and what it does to `tally`.

    Stops the search on Ctrl-C (in the main thread), at the limit, or on the
    first failure, which it keeps in the tally. With `todo` (an incremental
    run), only the documents it lists are written.
    """

    def __init__(self, server: str, database: str, options: RunOptions,
                 selection_since: Optional[str], writer: DocumentWriter,
                 store: Optional[AttachmentStore], progress: Optional[Progress],
                 tally: RunTally) -> None:
        self.server = server
        self.database = database
        self.options = options
        # The --since of the selection, in the module's form: the run's own, or
        # for an incremental run that of the export it adds to.
        self.selection_since = selection_since
        self.writer = writer
        self.store = store
        self.progress = progress
        self.tally = tally
        tally.total = options.limit
        self.todo: Optional[Todo] = None
        # The DocumentSink while it runs: the documents its writer took are
        # added to the tally when it is done.
        self._sink: Any = None
        self._in_search = False
        self._in_callback = False
        self._handling = False
        self._ctrl_c = False
        self._last_progress = 0.0
        self._diagnostics = Capture()
        self._lists: Dict[Tuple[Any, ...], Tuple[str, ...]] = {}
        # The note IDs --view lists, in its order, once read.
        self._listing: Optional[List[int]] = None

    @property
    def documents(self) -> int:
        """The documents written so far."""
        sink = self._sink
        return self.tally.documents + (sink.taken if sink is not None else 0)

    def _on_sigint(self, signum: int, frame: Any) -> None:
        # `interrupted` says the search stopped for it: a Ctrl-C after the
        # search has ended lets the run commit what it wrote in full.
        self._ctrl_c = True
        sink = self._sink
        if sink is not None:
            sink.interrupt()
            if sink.busy:
                return  # the sink stops the search once its document is done
        if self._in_search and not self._in_callback:
            # Notes is working (or the module is between documents): stop it now.
            raise KeyboardInterrupt

    def run(self, cache: Optional[str]) -> None:
        with self.handling_sigint():
            self._search(cache)
        if self.progress is not None:
            self.progress(self.documents, self.tally.total)

    def read_changes(self, changes: Changes) -> Optional[Todo]:
        """The header search: every current document of the selection into
        `changes`; the documents to write, or None when it stopped (Ctrl-C,
        a failure)."""
        o = self.options
        if not self._list_view():
            return None
        listed = None if self._listing is None else sorted(set(self._listing))
        call = ExportCall(self.server, self.database, None, [NO_ITEM], self.selection_since,
                          o.formula, o.formula_view_title, note_ids=listed)

        # Ctrl-C raises KeyboardInterrupt wherever the header search is
        # (no document is being written), which stops it.
        with self.handling_sigint():
            self._call(call, changes.add_document)
        tally = self.tally
        if self._ctrl_c:
            tally.interrupted = True
        if tally.interrupted or tally.failure is not None:
            return None
        todo = changes.compare()
        tally.total = todo.count if o.limit is None else min(todo.count, o.limit)
        self.todo = todo
        return todo

    def write_deletions(self, gone: Iterable[Tuple[int, str]]) -> None:
        """One record for each document that is gone, before any document:
        a UNID that moved to another note ID is gone, then new."""
        with self.handling_sigint():
            for note_id, unid in gone:
                if self._ctrl_c:
                    self.tally.interrupted = True
                    return
                try:
                    self.writer.write(deletion_record(note_id, unid))
                except Exception as e:  # noqa: BLE001 - kept, and the run stops on it
                    self.tally.fail(e)
                    return
                self.tally.wrote_deletion(note_id, unid)

    @contextlib.contextmanager
    def handling_sigint(self) -> Iterator[None]:
        """Ctrl-C, for the length of the block, stops the search (in the main
        thread only: elsewhere signals never arrive)."""
        if threading.current_thread() is not threading.main_thread() or self._handling:
            yield
            return
        previous = signal.signal(signal.SIGINT, self._on_sigint)
        self._handling = True
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)
            self._handling = False

    def _search(self, cache: Optional[str]) -> None:
        o = self.options
        if self._ctrl_c:
            self.tally.interrupted = True
            return
        if not self._list_view():
            return
        search_since = self.selection_since
        if self.todo is not None:
            if self.todo.count == 0:
                return
            if self.todo.search_since is not None:
                search_since = self.todo.search_since
        digests = cache is not None and self.store is not None and self.store.takes_digests
        call = ExportCall(self.server, self.database, cache, list(o.items) if o.items else None,
                          search_since, o.formula, o.formula_view_title,
                          note_ids=self._listing, digests=digests)
        writer = self.writer.fast_writer()
        if writer is None:
            self._call(call, self._deliver)
            return
        tally, todo = self.tally, self.todo
        if todo is None:
            self._sink = DocumentSink(
                writer, self._deliver, StopExport, self._diagnostics.errors, o.limit,
                tally.held_batch, self.progress, PROGRESS_INTERVAL, HELD_BATCH)
        else:
            wanted = todo.wanted()
            progress = self.progress
            # The sink counts against the limit; the progress shows the run's total.
            self._sink = DocumentSink(
                writer, self._deliver, StopExport, self._diagnostics.errors, o.limit,
                functools.partial(tally.wrote_wanted, wanted),
                None if progress is None else (lambda done, _: progress(done, tally.total)),
                PROGRESS_INTERVAL, HELD_BATCH, wanted=wanted)
        self._call(call, self._sink)

    def _list_view(self) -> bool:
        """Reads the listing of --view, once per run; False when that failed (the
        failure is in the tally)."""
        view = self.options.view
        if view is None or self._listing is not None:
            return True
        try:
            self._listing = driver.view_note_ids(self.server, self.database, view)
        except NotesError as e:
            self.tally.fail(_module_failure(self.database, e))
            return False
        if self.todo is None and self.options.formula is None and self.selection_since is None:
            # Every listed document is delivered: the progress has its total.
            listed = len(set(self._listing))
            limit = self.options.limit
            self.tally.total = listed if limit is None else min(listed, limit)
        return True

    def _call(self, call: ExportCall, deliver: Callable[[Dict[str, Any]], Any]) -> None:
        tally = self.tally
        if self._ctrl_c:
            tally.interrupted = True
            return
        try:
            self._in_search = True
            with collector_paused():
                driver.export(call, deliver, self._diagnostics)
        except KeyboardInterrupt:
            tally.interrupted = True
        except NotesError as e:
            tally.fail(_module_failure(self.database, e))
        finally:
            self._in_search = False
            tally.warnings = self._diagnostics.warnings
            if deliver is self._sink:
                self._sink_done()
        if tally.failure is None and not tally.interrupted:
            errors = self._diagnostics.take_errors()
            if errors:
                tally.failure = RunFailure(
                    f"{self.database}: Notes reported an error: {errors[0]}; run again once "
                    "the cause is fixed")

    def _sink_done(self) -> None:
        """What the sink stopped on and wrote into the tally, and its last held
        rows to the book."""
        sink, tally = self._sink, self.tally
        if sink.interrupted:
            tally.interrupted = True
        if sink.failure is not None:
            tally.fail(sink.failure)
        try:
            sink.close()
        except Exception as e:  # noqa: BLE001 - kept, as in the search
            tally.fail(e)
        tally.documents += sink.taken
        self._sink = None

    def _deliver(self, document: Dict[str, Any]) -> bool:
        """Writes one document; True when it was written."""
        tally = self.tally
        self._in_callback = True
        try:
            if self._ctrl_c:
                tally.interrupted = True
                raise StopExport()
            errors = self._diagnostics.take_errors()
            if errors:
                self._fail_document(document, errors)
            row = self._written_row(document)
            if row is None:
                self._drop_attachments(document)
                return False
            if self.options.limit is not None and self.documents >= self.options.limit:
                tally.more = True
                raise StopExport()
            self._write(document, row)
            tally.wrote(row)
            self._report_progress()
        except StopExport:
            raise
        except Exception as e:  # noqa: BLE001 - kept, and the search stopped on it
            tally.failure = e
            raise StopExport() from None
        finally:
            self._in_callback = False
        if self._ctrl_c:
            tally.interrupted = True
            raise StopExport()
        return True

    def _fail_document(self, document: Dict[str, Any], errors: List[str]) -> None:
        note = held_row(document)[0]
        reason = diagnostics.reason(errors) or errors[0]
        leave_out = (f", or leave that note out with --formula '@NoteID != \"NT{note:08X}\"'"
                     if isinstance(note, int) else "")
        raise RunFailure(f"{self.database}: an attachment or item of note {note} could not be "
                         f"read or written ({reason}); free space or fix the cause and run "
                         f"again{leave_out}")

    def _written_row(self, document: Dict[str, Any]) -> Optional[WrittenRow]:
        """What the tally and the held rows keep of a document about to be
        written: (note ID, UNID, modified, changed) with None where not known;
        None when an incremental run does not write it (unchanged, or arrived
        after the header search: the next run finds it)."""
        if self.todo is None:
            return (*held_row(document), None)
        note_id, unid, _ = held_row(document)
        if not isinstance(note_id, int):
            # A document whose note ID is not the header's (none the module gives:
            # it keeps the note's own beside an item that replaced it): found by
            # its UNID where that is the header's; otherwise written and not
            # recorded (the next run writes it again).
            by_unid = self.todo.find_unid(unid) if unid is not None else None
            if by_unid is None:
                return (None, None, None, None)
            return (by_unid[0], unid, by_unid[1], by_unid[2])
        found = self.todo.find(note_id)
        if found is None:
            return None
        return (note_id, found[0], found[1], found[2])

    def _report_progress(self) -> None:
        if self.progress is not None:
            now = time.monotonic()
            if now - self._last_progress >= PROGRESS_INTERVAL:
                self._last_progress = now
                self.progress(self.documents, self.tally.total)

    def _write(self, document: Dict[str, Any], row: WrittenRow) -> None:
        record: Dict[str, Any] = document
        files: List[_File] = []
        if self._has_references(document):
            record, files = self._store_attachments(document)
        self.writer.write(record)
        if files:
            self._write_attachments(document, files, row)

    def _has_references(self, document: Dict[str, Any]) -> bool:
        """Whether a document may hold attachment references: texts are bytes, so
        only they are lists of anything else. The keys of a document's lists are
        found once per shape (its keys and the types of their values)."""
        shape = (tuple(document), tuple(map(type, document.values())))
        lists = self._lists.get(shape)
        if lists is None:
            if len(self._lists) >= SHAPES_LIMIT:
                self._lists.clear()
            lists = self._lists[shape] = tuple(k for k, t in zip(*shape) if t is list)
        return any(has_references(document[key]) for key in lists)

    def _store_attachments(self, document: Dict[str, Any]) -> Tuple[Dict[str, Any], List[_File]]:
        """The document with its attachment references replaced by the paths of
        their files in files/ (and left out without a store), and each file's
        (item, index, reference, (path, sha256, size))."""
        record = copy_document(document)
        files: List[_File] = []
        # One list of references can stand under two keys ("$FILE" and a
        # longer name that begins with it): each file is stored once.
        stored: Dict[str, Tuple[str, str, int]] = {}
        for key, value in document.items():
            if not has_references(value):
                continue
            if self.store is None:
                del record[key]
                continue
            paths = []
            for index, reference in enumerate(value):
                if reference not in stored:
                    stored[reference] = self.store.store_file(reference)
                paths.append(stored[reference][0])
                files.append((key, index, reference, stored[reference]))
            record[key] = paths
        return record, files

    def _write_attachments(self, document: Dict[str, Any], files: List[_File],
                           row: WrittenRow) -> None:
        """One record per attachment of the document just written, in the order
        of its items and of each item's list. The document's header comes from
        the written row where that knows it: an item can stand in for a header key."""
        note_id, unid, modified, _ = row
        own_note_id, own_unid, own_modified = held_row(document)
        if unid is None:
            unid = own_unid
        if modified is None:
            modified = own_modified
        if not isinstance(note_id, int):
            note_id = own_note_id
        for key, index, reference, (path, sha256, stored_size) in files:
            name = getattr(reference, "stored_name", None)
            if not isinstance(name, bytes):  # a plain str: the name the file was given
                name = os.path.basename(reference).encode("utf-8", "surrogateescape")
            size = getattr(reference, "size", None)
            self.writer.write_attachment({
                UNID: unid if isinstance(unid, str) else None,
                NOTE_ID: note_id if isinstance(note_id, int) else None,
                MODIFIED: modified if isinstance(modified, str) else None,
                "item": key, "index": index, "name": name, "path": path,
                "size": size if type(size) is int else stored_size, "sha256": sha256})

    @staticmethod
    def _drop_attachments(document: Dict[str, Any]) -> None:
        for value in document.values():
            if has_references(value):
                for reference in value:
                    try:
                        os.unlink(reference[len("file://./"):])
                    except OSError:
                        pass
