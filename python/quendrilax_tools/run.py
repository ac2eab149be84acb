"""run_database(): one database exported into one folder, all or nothing.

A run is a transaction over the output folder:
1. open: the format brings the output back to the last committed marker in
   the state (dropping what a killed run left); what the run writes stays
   out of view until commit;
2. the search: every document is written through the format; its
   attachments move from the run's scratch folder into files/ under their
   content hash; anything that goes wrong (the database, a document, an
   attachment, the disk) stops the search;
3. commit: the format makes the output durable and visible, then the state
   stores its marker and the new since time in one SQLite transaction. A run
   that fails before that point is undone (abort), and the state still
   points at the earlier output, which is what the next run starts from.

Ctrl-C and --limit end a run early without losing anything: what was written
is committed, the since time stays where it was, and the state lists the
documents written ("pending"), so the next --incremental run searches from
the same time again and skips those that have not changed since.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

from . import diagnostics, disk, driver, folder, formats, time_text
from .attachments import AttachmentError, AttachmentStore, is_reference_list
from .diagnostics import Capture
from .driver import ExportCall, StopExport
from .errors import NotesError
from .formats import FormatError, OutputFormat, make_format
from .jsonl_format import JsonLinesStream
from .output_format import LOCK_FILE
from .run_options import RunOptions, RunResult
from .state import State, StateError, StateStore

Progress = Callable[[int, Optional[int]], None]
PROGRESS_INTERVAL = 0.25


class RunFailure(Exception):
    """A failure of the run; the text is one line saying what failed and what to do."""


_ADVICE = {
    "unable to open DB": "check the database path (and --server)",
    "unable to build path to DB": "check the database path (and --server)",
    "unable to compile formula": "check --formula",
    "could not initialize Notes": "check the Notes installation",
    "another export is running": "run one export at a time in a process",
}


def _module_failure(database: str, e: NotesError) -> RunFailure:
    message, reason = e.message, e.reason
    advice = next((a for m, a in _ADVICE.items() if message.startswith(m)),
                  "run again once the cause is fixed")
    detail = f" ({reason})" if reason else ""
    return RunFailure(f"{database}: {message}{detail}; {advice}; "
                      "the earlier output is unchanged")


class DocumentSearch:
    """One module export: documents go to `sink`, attachments to `store`.

    Stops the search on Ctrl-C (in the main thread), at the limit, or on the
    first failure, which it keeps in `failure`.
    """

    def __init__(self, server: str, database: str, options: RunOptions,
                 sink: Callable[[Dict[str, Any]], None], store: Optional[AttachmentStore],
                 skip: Dict[int, str], progress: Optional[Progress]) -> None:
        self.server = server
        self.database = database
        self.options = options
        self.sink = sink
        self.store = store
        self.skip = skip
        self.progress = progress
        self.written: List[Tuple[int, str]] = []
        self.documents = 0
        self.more = False             # stopped at the limit with documents left
        self.interrupted = False
        self.failure: Optional[BaseException] = None
        self._in_search = False
        self._in_callback = False
        self._handling = False
        self._ctrl_c = False
        self._last_progress = 0.0
        self._diagnostics = Capture()

    @property
    def warnings(self) -> int:
        return self._diagnostics.warnings

    def _on_sigint(self, signum: int, frame: Any) -> None:
        # `interrupted` says the search stopped for it: a Ctrl-C after the
        # search has ended lets the run commit what it wrote in full.
        self._ctrl_c = True
        if self._in_search and not self._in_callback:
            # Notes is working (or the module is between documents): stop it now.
            raise KeyboardInterrupt

    def run(self, cache: Optional[str]) -> None:
        with self.handling_sigint():
            self._search(cache)
        if self.progress is not None:
            self.progress(self.documents, self.options.limit)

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
            self.interrupted = True
            return
        call = ExportCall(self.server, self.database, cache, list(o.items) if o.items else None,
                          o.since, o.formula, o.view_title)
        try:
            self._in_search = True
            driver.export(call, self._deliver, self._diagnostics)
        except KeyboardInterrupt:
            self.interrupted = True
        except NotesError as e:
            if self.failure is None:
                self.failure = _module_failure(self.database, e)
        finally:
            self._in_search = False
        if self.failure is None and not self.interrupted:
            errors = self._diagnostics.take_errors()
            if errors:
                self.failure = RunFailure(
                    f"{self.database}: Notes reported an error: {errors[0]}; run again once "
                    "the cause is fixed; the earlier output is unchanged")

    def _deliver(self, document: Dict[str, Any]) -> None:
        self._in_callback = True
        try:
            if self._ctrl_c:
                self.interrupted = True
                raise StopExport()
            errors = self._diagnostics.take_errors()
            if errors:
                self._fail_document(document, errors)
            if self.options.limit is not None and self.documents >= self.options.limit:
                self.more = True
                raise StopExport()
            self._write(document)
        except StopExport:
            raise
        except Exception as e:  # noqa: BLE001 - kept, and the search stopped on it
            self.failure = e
            raise StopExport() from None
        finally:
            self._in_callback = False
        if self._ctrl_c:
            self.interrupted = True
            raise StopExport()

    def _fail_document(self, document: Dict[str, Any], errors: List[str]) -> None:
        note = document.get("__NoteId")
        reason = diagnostics.reason(errors) or errors[0]
        leave_out = (f", or leave that note out with --formula '@NoteID != \"NT{note:08X}\"'"
                     if isinstance(note, int) else "")
        raise RunFailure(f"{self.database}: an attachment or item of note {note} could not be "
                         f"read or written ({reason}); free space or fix the cause and run "
                         f"again{leave_out}; the earlier output is unchanged")

    def _write(self, document: Dict[str, Any]) -> None:
        note_id = document.get("__NoteId")
        modified = document.get("__ModifyDate")
        trackable = isinstance(note_id, int) and isinstance(modified, str)
        if trackable and self.skip.get(note_id) == modified:  # type: ignore[arg-type]
            self._drop_attachments(document)
            return
        record: Dict[str, Any] = {}
        # One list of references can stand under two keys ("$FILE" and a
        # longer name that begins with it): each file is stored once.
        stored: Dict[str, str] = {}
        for key, value in document.items():
            if is_reference_list(value):
                if self.store is None:
                    continue
                for reference in value:
                    if reference not in stored:
                        stored[reference] = self.store.store(reference)
                value = [stored[reference] for reference in value]
            record[key] = value
        self.sink(record)
        if trackable:
            self.written.append((note_id, modified))  # type: ignore[arg-type]
        self.documents += 1
        if self.progress is not None:
            now = time.monotonic()
            if now - self._last_progress >= PROGRESS_INTERVAL:
                self._last_progress = now
                self.progress(self.documents, self.options.limit)

    @staticmethod
    def _drop_attachments(document: Dict[str, Any]) -> None:
        for value in document.values():
            if is_reference_list(value):
                for reference in value:
                    try:
                        os.unlink(reference[len("file://./"):])
                    except OSError:
                        pass


class _DatabaseRun:
    def __init__(self, server: str, database: str, outdir: Path, options: RunOptions,
                 progress: Optional[Progress], result: RunResult) -> None:
        self.server = server
        self.database = database
        self.outdir = outdir
        self.options = options
        self.progress = progress
        self.result = result
        self._stored = False

    def run(self) -> None:
        fmt = make_format(self.options.format)
        folder.prepare(self.outdir)
        with fmt.hold(self.outdir, self.options.folder_wait):
            states = fmt.state_store(self.outdir)
            try:
                self._held(fmt, states)
            finally:
                states.close()

    def _held(self, fmt: OutputFormat, states: StateStore) -> None:
        options = self.options
        state = states.load() if options.incremental else self._load_for_full(states)
        held = folder.held_export(state)
        if options.incremental:
            since = state.resume_since if state.unfinished else state.since
            skip = state.pending if state.unfinished else {}
            selected_since = (held or {}).get("since")
        else:
            since, skip, selected_since = options.since, {}, options.since
        holds = folder.export_of(fmt.name, self.server, self.database, options.formula,
                                 options.items, options.view_title, selected_since)
        if options.incremental:
            folder.check_incremental(self.outdir, held, holds)
        else:
            folder.check_limit(self.outdir, state, options.limit, options.replace)
        started = time_text.now()
        store = AttachmentStore(self.outdir) if options.attachments else None
        search = DocumentSearch(self.server, self.database, _with_since(options, since),
                                fmt.write, store, skip, self.progress)
        # From here on Ctrl-C only asks the search to stop: the output is
        # never left between open and commit by an exception.
        with search.handling_sigint():
            try:
                cache = store.prepare() if store is not None else None
                fmt.open(self.outdir, state.marker, options.incremental)
                try:
                    search.run(cache)
                    self._commit(fmt, store, states, state, search, since, started, holds)
                except BaseException:
                    if not self._stored:
                        fmt.abort()
                        if store is not None:
                            store.forget_new_files()
                    raise
            finally:
                if store is not None:
                    store.cleanup()
        self._tidy(fmt, store)

    def _load_for_full(self, states: StateStore) -> State:
        """A full run needs only the marker (to undo what a killed run left);
        a state it cannot read is replaced."""
        try:
            return states.load()
        except StateError:
            states.set_aside()
            return State()

    def _commit(self, fmt: OutputFormat, store: Optional[AttachmentStore], states: StateStore,
                state: State, search: DocumentSearch, since: Optional[str], started: str,
                holds: Dict[str, Any]) -> None:
        result = self.result
        result.documents = search.documents
        result.warnings = search.warnings
        if store is not None:
            result.attachments, result.attachment_bytes = store.new_files, store.new_bytes
        if search.failure is not None:
            raise search.failure
        early = search.interrupted or search.more
        if search.interrupted and not self.options.incremental and state.marker is not None:
            # A full run stopped by Ctrl-C leaves the earlier, complete output.
            raise KeyboardInterrupt
        marker = fmt.commit()
        if store is not None:
            disk.sync(store.files)
        if early:
            next_state = State(since=state.since if self.options.incremental else None,
                               marker=marker, runs=state.runs + 1, unfinished=True,
                               resume_since=since, holds=holds)
            states.save(next_state, search.written,
                        keep_pending=self.options.incremental and state.unfinished)
        else:
            states.save(State(since=started, marker=marker, runs=state.runs + 1, holds=holds))
        # Stored: the run is done, whatever happens to the clean-up after it.
        self._stored = True
        if store is not None:
            store.created.clear()
        result.ok = not search.interrupted
        result.interrupted = search.interrupted
        result.unfinished = early
        if search.interrupted:
            result.error = (f"interrupted after {search.documents} documents; they are kept: "
                            "run with --incremental to go on from here")

    def _tidy(self, fmt: OutputFormat, store: Optional[AttachmentStore]) -> None:
        """Once the state holds the run: what was kept to undo it goes, and so
        does what no committed document needs any more. A crash in here leaves
        extra files, which the next run removes; never a missing one."""
        try:
            fmt.finish()
            formats.discard_other_outputs(self.outdir, fmt.name)
            if store is not None and not self.options.incremental:
                folder.remove_unreferenced_files(self.outdir, store.referenced)
        except OSError:
            pass


def _with_since(options: RunOptions, since: Optional[str]) -> RunOptions:
    from dataclasses import replace

    return replace(options, since=since)


def run_database(server: str, database: str, outdir: Union[str, Path], options: RunOptions,
                 progress: Optional[Progress] = None) -> RunResult:
    """Exports one database into one folder as one transaction; never raises
    for a failure of the database, the disk or the options."""
    start = time.monotonic()
    result = RunResult(server, database, str(outdir))
    try:
        # Before it becomes a Path, which would fold "s3://b" into "s3:/b".
        folder.refuse_address(os.fspath(outdir))
        _DatabaseRun(server, database, Path(outdir), options, progress, result).run()
    except folder.FolderRefused as e:
        result.ok = False
        result.refused = True
        result.error = str(e)
    except KeyboardInterrupt:
        result.ok = False
        result.interrupted = True
        result.unfinished = False
        result.error = "interrupted; the earlier output is unchanged"
    except (RunFailure, FormatError, StateError, AttachmentError, folder.FolderError) as e:
        result.ok = False
        result.error = str(e)
    except OSError as e:
        result.ok = False
        where = f" ({e.filename})" if e.filename else ""
        result.error = (f"{database}: cannot write the output: {e.strerror or e}{where}; free "
                        "space or fix the folder, then run again; the earlier output is "
                        "unchanged")
    except Exception as e:  # noqa: BLE001 - reported as a result, never raised
        result.ok = False
        result.error = f"{database}: unexpected {type(e).__name__}: {e}"
        result.detail = traceback.format_exc()
    result.seconds = time.monotonic() - start
    return result


def export_to_stdout(server: str, database: str, options: RunOptions,
                     progress: Optional[Progress] = None) -> RunResult:
    """JSON Lines on standard output, no attachments and no state. While it
    runs, anything else written to descriptor 1 goes to standard error, so
    that standard output holds documents only."""
    start = time.monotonic()
    result = RunResult(server, database, "-")
    _flush_stdout()
    target = sys.stdout.fileno()
    out = os.dup(target)
    if target == 1:
        os.dup2(2, 1)
    sink = JsonLinesStream(out)
    try:
        search = DocumentSearch(server, database, options, sink, None, {}, progress)
        search.run(None)
        result.documents = search.documents
        result.warnings = search.warnings
        if search.failure is not None:
            raise search.failure
        sink.flush()
        result.ok = not search.interrupted
        result.interrupted = search.interrupted
        result.unfinished = search.more
        if search.interrupted:
            result.error = f"interrupted after {search.documents} documents"
    except BrokenPipeError:
        result.ok, result.unfinished = True, True  # the reader has all it wanted
    except (RunFailure, AttachmentError) as e:
        result.error = str(e)
    except OSError as e:
        result.error = f"cannot write to standard output: {e.strerror or e}"
    except Exception as e:  # noqa: BLE001 - reported as a result, never raised
        result.error = f"{database}: unexpected {type(e).__name__}: {e}"
        result.detail = traceback.format_exc()
    finally:
        _flush_stdout()
        if target == 1:
            os.dup2(out, 1)
        os.close(out)
    result.seconds = time.monotonic() - start
    return result


def _flush_stdout() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
