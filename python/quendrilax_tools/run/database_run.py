"""run_database(): one database exported into one folder, all or nothing.

A run is a transaction over the output folder:
0. lock: the format locks the folder (one run at a time) and loads its
   state; a run that would damage what the folder holds is refused here,
   before anything is touched (see folder.py);
1. open: the format brings the output back to the last committed marker in
   the state (dropping what a killed run left); what the run writes stays
   out of view until commit;
2. the search: every document is written through the format; its
   attachments move from the run's scratch folder into files/ under their
   content hash; anything that goes wrong (the database, a document, an
   attachment, the disk) stops the search. An incremental run first reads
   the current headers and compares them with the documents the folder
   holds (changes.py), writes a deletion record for each one gone, and then
   only the new and changed documents;
3. commit: the format makes the output durable and visible, then the state
   stores its marker and what the output now holds in one SQLite
   transaction. A run that fails before that point is undone (abort), and
   the state still points at the earlier output, which is what the next run
   starts from;
4. tidy: what was kept to undo the run goes, and with it another format's
   output and, after a full run, the files no committed document names;
5. the manifest: the database's entry in OUTDIR/manifest.json (of the OUTDIR
   the user gave, above the folder in a run of many databases) says what the
   folder now holds. A failure here leaves the run committed and ok, with
   the line in `manifest_error`.

Every row written (documents, deletion records, attachments) carries the
database's identity in __Database.

Ctrl-C and --limit end a run early without losing anything: what was written
is committed and recorded as held, so the next --incremental run finds the
rest still new, changed or gone.

A folder whose state does not list what it holds (written by an earlier
version) is adopted by its first incremental run, which replaces the output
whole like a full run: the documents it holds that are gone by now can only
be found that way.
"""

from __future__ import annotations

import os
import sqlite3
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Optional, Union

from quendrilax_tools import disk, time_text
from quendrilax_tools.formats import registry as formats
from quendrilax_tools.formats.attachments import AttachmentError, AttachmentStore
from quendrilax_tools.formats.contract import LOCK_FILE
from quendrilax_tools.formats.registry import FormatError, OutputFormat, make_format
from quendrilax_tools.formats.state import State, StateError, StateStore, unreadable
from quendrilax_tools.formats.store_calls import StoreCallAbandoned
from quendrilax_tools.identity import DatabaseIdentity, identify
from quendrilax_tools.locations import Location, printable_address
from quendrilax_tools.manifest import OWN_FOLDER, database_text
from quendrilax_tools.options import OptionsError, RunOptions, RunResult, check_text
from quendrilax_tools.run import folder
from quendrilax_tools.run.changes import Changes
from quendrilax_tools.run.manifest_update import record_run, run_record
from quendrilax_tools.run.search import DocumentSearch, Progress, RunFailure
from quendrilax_tools.run.table_layout import check_layout, partition_of
from quendrilax_tools.run.tally import RunTally

# Also the names callers have long imported from here.
__all__ = ["LOCK_FILE", "RunFailure", "RunOptions", "RunResult", "run_database"]


@dataclass
class _DatabaseRun:
    """One run into one folder; fills `result` as it goes."""

    server: str
    database: str
    outdir: Location
    options: RunOptions
    progress: Optional[Progress]
    result: RunResult
    # Where the manifest that lists this folder lives, and the folder's name under it.
    manifest_root: str
    manifest_folder: str
    _stored: bool = False   # the state holds the run: it is no longer undone
    _writes_anew: bool = True  # the run writes the output anew rather than adds to it
    # The folder OUTDIR names; None for an address (s3://..., file://...), which
    # only a format that takes one is given.
    _folder: Optional[Path] = None
    # Whether OUTDIR held an export when the run began; None until that is known.
    earlier_output: Optional[bool] = None
    # The database as the rows and the manifest name it.
    _identity: DatabaseIdentity = field(init=False)

    def run(self) -> None:
        fmt = make_format(self.options.format)
        fmt.configure(self.options)
        self._identity = identify(self.server, os.fsdecode(self.database))
        fmt.database = database_text(self._identity)
        if self.options.one_table:
            # The rows go to the database's partition of the table at the manifest's
            # root; the folder keeps its state and lock, as a run of many has them.
            fmt.partition = partition_of(self.outdir.path if self.outdir.is_folder else None,
                                         self.manifest_root, self.manifest_folder)
        if self.outdir.is_folder:
            self._folder = folder.prepare(self.outdir)
        with fmt.lock(self.outdir, self.options.folder_wait):
            states = fmt.state_store(self.outdir)
            try:
                self._run_locked(fmt, states)
            finally:
                states.close()

    def _run_locked(self, fmt: OutputFormat, states: StateStore) -> None:
        options = self.options
        state = states.load() if options.incremental else self._load_for_full(states)
        self.earlier_output = state.marker is not None or (
            self._folder is not None and formats.other_output(self._folder, "") is not None)
        check_layout(self._folder, self.manifest_root, state.marker, options.one_table)
        recorded = folder.recorded_export(state)
        # An incremental run keeps the selection of the export it adds to, --since too.
        if options.incremental:
            selection_since = (recorded or {}).get("since")
        else:
            selection_since = options.since_time
        wanted = folder.export_of(fmt.name, self.server, self.database, options.formula,
                                  options.items, options.view_title, selection_since,
                                  options.view)
        if options.incremental:
            if recorded is None and self._folder is not None:
                # No state of this format: the folder may still hold another's output,
                # which this run would replace rather than add to.
                other = formats.other_output(self._folder, fmt.name)
                if other is not None:
                    recorded = {"format": other}
            folder.check_incremental(self.outdir, recorded, wanted)
        else:
            folder.check_limit(self.outdir, state, options.limit, options.replace)
        # Changes are found against the held rows; without them (a folder of
        # an earlier version, or nothing yet) the run writes everything anew.
        compare = options.incremental and state.held_known
        self._writes_anew = not compare
        started = time_text.now()
        store = fmt.attachment_store(self.outdir) if options.attachments else None
        tally = RunTally(states.book(rewrites_held=not compare))
        search = DocumentSearch(self.server, self.database, options, selection_since, fmt, store,
                                self.progress, tally)
        # From here on Ctrl-C only asks the search to stop: the output is
        # never left between open and commit by an exception.
        with search.handling_sigint():
            try:
                cache = store.prepare() if store is not None else None
                fmt.open(self.outdir, state.marker, compare)
                try:
                    if compare:
                        self._changes(states, search)
                    if tally.failure is None and not tally.interrupted:
                        search.run(cache)
                    self._commit(fmt, store, states, state, tally, started, wanted)
                except BaseException:
                    if not self._stored:
                        fmt.abort()
                        if store is not None:
                            store.forget_new_files()
                        states.remove_if_new()
                    raise
            finally:
                if store is not None:
                    store.cleanup()
        self._tidy(fmt, store)
        # Still under the folder's lock: no later run of this folder can have
        # committed, so the entry says what the folder holds now.
        self.result.manifest_error = record_run(
            self.manifest_root, self.manifest_folder, self._identity, fmt.name,
            run_record(self.result, started), added=not self._writes_anew,
            partition=fmt.partition.name if fmt.partition is not None else None)

    @staticmethod
    def _changes(states: StateStore, search: DocumentSearch) -> None:
        """An incremental run's first steps: the header search compared with
        the held documents, then a deletion record for each one gone."""
        try:
            changes = Changes(states.scratch(), states.held_file())
        except sqlite3.DatabaseError as e:
            raise unreadable(states.where, str(e)) from None
        try:
            todo = search.read_changes(changes)
        finally:
            changes.close()
        if todo is None:
            return
        gone = changes.gone()
        try:
            search.write_deletions(gone)
        finally:
            gone.close()

    def _load_for_full(self, states: StateStore) -> State:
        """A full run needs only the marker (to undo what a killed run left);
        a state it cannot read is replaced."""
        try:
            return states.load()
        except StateError:
            states.set_aside()
            return State()

    def _commit(self, fmt: OutputFormat, store: Optional[AttachmentStore], states: StateStore,
                state: State, tally: RunTally, started: str, export: Dict[str, Any]) -> None:
        result = self.result
        result.documents = tally.documents
        result.warnings = tally.warnings
        if not self._writes_anew:
            result.new, result.changed, result.deleted = tally.new, tally.changed, tally.deleted
        if store is not None:
            result.attachments, result.attachment_bytes = store.new_files, store.new_bytes
        if tally.failure is not None:
            raise tally.failure
        early = tally.interrupted or tally.more
        if tally.interrupted and self._writes_anew and state.marker is not None:
            # A run that writes the output anew, stopped by Ctrl-C, leaves the
            # earlier, complete output.
            raise KeyboardInterrupt
        if store is not None:
            # The attachment files the lines refer to are on the disk before
            # the lines become visible.
            store.make_durable()
        marker = fmt.commit()
        # The last start records when the last complete run began; change
        # detection does not depend on it.
        if early:
            states.save(State(last_start=None if self._writes_anew else state.last_start,
                              marker=marker, runs=state.runs + 1, unfinished=True,
                              export=export), tally.book)
        else:
            states.save(State(last_start=started, marker=marker, runs=state.runs + 1,
                              export=export), tally.book)
        # Stored: the run is done, whatever happens to the clean-up after it.
        self._stored = True
        if store is not None:
            store.created.clear()
        result.ok = not tally.interrupted
        result.interrupted = tally.interrupted
        result.unfinished = early
        if tally.interrupted:
            result.error = (f"interrupted after {tally.documents} documents; they are kept: "
                            "run with --incremental to go on from here")

    def _tidy(self, fmt: OutputFormat, store: Optional[AttachmentStore]) -> None:
        """Once the state holds the run: what was kept to undo it goes, and so
        does what no committed document needs any more. A crash in here leaves
        extra files, which the next run removes; never a missing one."""
        try:
            in_use = fmt.files_in_use()
            fmt.finish()
            if self._folder is None:
                return
            formats.discard_other_outputs(self._folder, fmt.name)
            # files/ of one table is every database's (formats/shared_files.py).
            if store is None or fmt.takes_addresses or fmt.partition is not None:
                return
            # A full run wrote every document; a compaction that kept the current
            # documents only knows every file they name.
            if not self.options.incremental or in_use is not None:
                folder.remove_unreferenced_files(self._folder, store.referenced | (in_use or set()))
        except OSError:
            pass


def run_database(server: str, database: str, outdir: Union[str, Path], options: RunOptions,
                 progress: Optional[Progress] = None, *,
                 manifest_root: Union[str, Path, None] = None,
                 manifest_folder: str = OWN_FOLDER) -> RunResult:
    """Exports one database into one folder as one transaction; never raises
    for a failure of the database, the disk or the options. Options that the
    command would refuse are refused (`refused`, with the command's line)
    before anything is touched.

    Once committed, the run puts its entry into the manifest.json of
    `manifest_root` under `manifest_folder`, the folder's name there (by
    default: outdir's own manifest, folder ".")."""
    start = time.monotonic()
    # An address's user part is never shown, the result's outdir included.
    result = RunResult(server, database, printable_address(os.fspath(outdir)))
    run: Optional[_DatabaseRun] = None

    def undone(error: str) -> str:
        # The run that failed changed nothing; that is worth saying only of an
        # export that was there.
        earlier = run is not None and run.earlier_output
        return f"{error}; the earlier output is unchanged" if earlier else error

    try:
        options.check()
        check_text("--server", server)
        # The database name becomes its identity (a path resolved here) and a text of
        # every row: one Notes could not open is refused before anything is touched.
        check_text("DATABASE", os.fsdecode(database))
        # OUTDIR is parsed here alone (an address kept whole: a Path would fold
        # "s3://b" into "s3:/b"), and the run passes the Location on.
        location = folder.output_location(os.fspath(outdir), options.format)
        root = os.fspath(outdir if manifest_root is None else manifest_root)
        run = _DatabaseRun(server, database, location, options, progress, result, root,
                           manifest_folder)
        with disk.output_mode(options.file_mode):
            run.run()
    except (OptionsError, folder.FolderRefused) as e:
        result.ok = False
        result.refused = True
        result.error = str(e)
    except KeyboardInterrupt as e:
        result.ok = False
        result.interrupted = True
        result.unfinished = False
        # Given up while the run waited on an object store, the line says what that
        # leaves.
        result.error = str(e) if isinstance(e, StoreCallAbandoned) else undone("interrupted")
    except (RunFailure, FormatError, StateError, AttachmentError, folder.FolderError) as e:
        result.ok = False
        result.error = undone(str(e))
    except OSError as e:
        result.ok = False
        where = f" ({e.filename})" if e.filename else ""
        result.error = undone(f"{database}: cannot write the output: {e.strerror or e}{where}; "
                              "free space or fix the folder, then run again")
    except Exception as e:  # noqa: BLE001 - reported as a result, never raised
        import traceback  # only here: it takes longer to import than a short run

        result.ok = False
        result.error = f"{database}: unexpected {type(e).__name__}: {e}"

        result.detail = traceback.format_exc()
    result.seconds = time.monotonic() - start
    return result
