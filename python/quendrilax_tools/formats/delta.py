"""Delta Lake output: OUTDIR/documents/ and OUTDIR/attachments/ as Delta tables,
OUTDIR/files/ for the attachment files, on a folder or an object store.

The documents table has the columns of the Parquet table (arrow_columns.py), one
row per current document; a full run overwrites it, an --incremental run merges
into it on __UNID (changed documents updated, new ones inserted, deleted ones
removed), growing its schema as new fields come. The attachments table has one
row per attachment, keyed on (__UNID, item, index); a changed or deleted
document's earlier rows go in the same merge.

Both tables' rows carry __Database once the run names its database. A table written
before there was such a column gets it from the next merge (the schema grows); the rows
that merge leaves as they were keep null there.

The tables are their own state: there is no state.sqlite. What the next run
needs (the last start, the export record, the field names and kinds) is the "contract",
carried in the metadata of each documents commit, and the documents the output
holds are the table's __NoteId, __UNID and __ModifyDateText columns. So the
table commits happen where a folder run stores its state: the run's commit()
makes the batches ready, and the state store's save() commits the attachments
table first and the documents table last, with the contract. The documents
commit is the run's commit point; a run that dies before it leaves the previous
version as it was (an attachments commit without its documents commit is
repeated by the next run: that merge is idempotent); each documents commit names the
attachments version it goes with (ATTACHMENTS_VERSION in its contract), so that readers
pair the two and never see such an attachments commit. Two runs that commit to
one table at once: the store's conditional write lets one win and the other
fails with one line, its output not committed.

A run with --compact compacts both tables after its documents commit, with a
checkpoint, and vacuums them (delta_upkeep.py). Files the tables no longer use
stay as long as --keep-history says, so that earlier versions still read: the
data files of both tables, and the attachment files under files/ that a version
within that history names.

No lock is taken (an object store has none): the table's log decides.
Attachment files go through ObjectFiles, content-addressed, so a retried or
concurrent upload is harmless; the module's scratch folder is a temporary
folder of the run's own, never under OUTDIR.

A file of files/ may be named by a run that did not store it: it found the content
stored already. So the clean-up after a full run (or a compaction) removes a file
only when it is older than the run's start, named by no version it read before
deciding, and named by no version committed after the run's own, which it reads
once it has decided (another run may have committed a reference meanwhile). A run
that found files stored checks, just before its commit, that they still are, and
commits nothing when one has gone (a clean-up removed it first): its rows never
point at nothing.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import os
import shutil
import sqlite3
import tempfile
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple, Union

import pyarrow as pa

from quendrilax_tools import disk
from quendrilax_tools.formats.arrow_columns import BatchBuilder, header_schema
from quendrilax_tools.formats.attachments import FILES_DIR, AttachmentStore
from quendrilax_tools.formats.contract import FormatError, OutputFormat, OutputPlace
from quendrilax_tools.formats.delta_tables import (
    ATTACHMENT_KEY,
    ATTACHMENTS_VERSION,
    DOCUMENT_KEY,
    CommitConflict,
    DeltaTableError,
    TableWriter,
    load_table,
)
from quendrilax_tools.formats.delta_upkeep import UpkeepError, values_in_history, values_since
from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.formats.object_files import ObjectFiles, ObjectFilesError
from quendrilax_tools.formats.schema_file import SCHEMA_FILE, schema_bytes, write_schema_file
from quendrilax_tools.formats.state import (
    OLD_STATE_FILE,
    STATE_FILE,
    RunBook,
    State,
    StateError,
    StateStore,
)
from quendrilax_tools.formats.store_bounds import StoreBoundsError
from quendrilax_tools.formats.store_calls import StoreCallAbandoned, StoreCalls
from quendrilax_tools.implementation import FastWriter
from quendrilax_tools.locations import Location, LocationError, parse_location, printable_address
from quendrilax_tools.options import DEFAULT_KEEP_HISTORY, RunOptions, duration_seconds
from quendrilax_tools.rules import (
    DATABASE,
    DELETED,
    MODIFIED,
    MODIFIED_TEXT,
    NOTE_ID,
    UNID,
    held_row,
)

DOCUMENTS_TABLE = "documents"
ATTACHMENTS_TABLE = "attachments"
# The held-rows columns: what change detection compares against.
HELD_COLUMNS = (NOTE_ID, UNID, MODIFIED_TEXT)

ATTACHMENT_SCHEMA = pa.schema([
    pa.field(UNID, pa.string()),
    pa.field(NOTE_ID, pa.int64()),
    pa.field(MODIFIED, pa.string()),
    pa.field("item", pa.string()),
    pa.field("index", pa.int64()),
    pa.field("name", pa.string()),
    pa.field("name_bytes", pa.binary()),
    pa.field("path", pa.string()),
    pa.field("size", pa.int64()),
    pa.field("sha256", pa.string()),
])
_ATTACHMENT_BATCH_ROWS = 10_000
# Documents per record batch: a data file holds whole batches (delta_files.py).
BATCH_ROWS = 10_000


def attachment_schema(database: bool) -> pa.Schema:
    """ATTACHMENT_SCHEMA, with the __Database column last for an output that has one."""
    return ATTACHMENT_SCHEMA.append(pa.field(DATABASE, pa.string())) if database \
        else ATTACHMENT_SCHEMA

# OUTDIR as the run parsed it, or as a folder or an address text (the format's tests).
OutDir = Union[OutputPlace, str]


class DeltaOutputError(FormatError):
    """A table or store the run cannot use; one line."""


def location_of(outdir: OutDir) -> Location:
    if isinstance(outdir, Location):
        return outdir
    try:
        return parse_location(os.fspath(outdir))
    except LocationError as e:
        raise DeltaOutputError(str(e)) from None


def _name_text(name: bytes) -> Tuple[str, Optional[bytes]]:
    """An attachment's stored name as text (\\xNN for bytes that are not UTF-8), and its
    exact bytes when the text cannot say them."""
    try:
        return name.decode("utf-8"), None
    except UnicodeDecodeError:
        return name.decode("utf-8", "backslashreplace"), name


class _RunFiles(AttachmentStore):
    """The run's attachments: the module writes them into a temporary scratch folder of
    this run's own; each then goes to OUTDIR/files/ through ObjectFiles, under the same
    content-hash name a folder export gives it."""

    starts_writeback = False  # each local copy is sent and removed at once

    def __init__(self, files: ObjectFiles) -> None:
        self._root = Path(tempfile.mkdtemp(prefix="quendrilax-delta-run-"))
        super().__init__(self._root)
        self.objects = files
        # The names this run found stored already and did not send: another run's
        # clean-up may remove such a file before this run's commit names it.
        self.found_stored: Set[str] = set()

    def prepare(self) -> str:
        os.mkdir(self.files)
        os.mkdir(self.scratch, 0o700)
        return str(self.scratch) + os.sep

    def store_file(self, reference: str) -> Tuple[str, str, int]:
        """The base class's store_file(), the file then sent to the store."""
        counted = self.new_files, self.new_bytes
        local, digest, size = super().store_file(reference)
        if self.new_files == counted[0]:
            # A content this run has sent already: the key is its local name.
            return local, digest, size
        return self._upload(local, counted), digest, size

    def _upload(self, local: str, counted: Tuple[int, int]) -> str:
        """Sends the file the base class put under the local files/ to the store."""
        path = self._root / local
        before = self.objects.uploaded
        try:
            key = self.objects.put_file(path)
        except ObjectFilesError as e:
            raise DeltaOutputError(str(e)) from None
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
        if self.objects.uploaded == before:
            # The store held this content already: nothing new was stored.
            self.new_files, self.new_bytes = counted
            self.found_stored.add(key)
        return key

    def make_durable(self) -> None:
        """Nothing to sync: the local copies are gone, and the store keeps what it
        was sent."""

    def forget_new_files(self) -> None:
        """Files uploaded by a run that failed stay: they are content-addressed, a
        concurrent run may name the same ones, and the next full run's tidy removes
        those no committed document refers to."""
        self.created.clear()

    def cleanup(self) -> None:
        super().cleanup()  # waits for the removals it runs in the background
        shutil.rmtree(self._root, ignore_errors=True)


class DeltaStateStore(StateStore):
    """The state of a Delta output: the contract of the documents table's last commit,
    and the table's own columns as the held rows. save() commits the run's tables with
    the contract."""

    def __init__(self, fmt: "DeltaFormat", outdir: OutDir) -> None:
        self.fmt = fmt
        self.outdir = outdir
        self.where = f"the documents table in {printable_address(str(outdir))}"
        self._scratch: Optional[sqlite3.Connection] = None
        self._scratch_dir = ""

    def load(self) -> State:
        docs, _ = self.fmt.tables(self.outdir)
        try:
            contract = docs.contract
        except DeltaTableError as e:
            raise StateError(f"{e}; run without --incremental to export everything "
                             "again") from None
        if contract is None:
            return State()
        try:
            return State(
                last_start=_text(contract.get("since")),
                marker=_object(contract.get("marker")),
                runs=int(contract.get("runs", 0)),
                unfinished="resume_since" in contract,
                export=_object(contract.get("holds")),
                # The table lists what the output holds: change detection compares
                # against it.
                held_known=True,
            )
        except (TypeError, ValueError) as e:
            raise StateError(f"{self.where} holds a contract this command cannot read "
                             f"({e}); run without --incremental to export everything "
                             "again") from None

    def scratch(self) -> sqlite3.Connection:
        """A local SQLite database in which the held documents are the table `held`
        (copied from the table's columns, batch by batch) and a run keeps its
        bookkeeping; it goes with close()."""
        if self._scratch is None:
            folder = tempfile.mkdtemp(prefix="quendrilax-delta-held-")
            db = sqlite3.connect(os.path.join(folder, "held.sqlite"), isolation_level=None)
            self._scratch, self._scratch_dir = db, folder
            db.execute("PRAGMA synchronous=OFF")
            db.execute("CREATE TABLE held (note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
            db.execute("BEGIN")
            db.executemany("INSERT OR REPLACE INTO held VALUES (?, ?, ?)", self.held_rows())
            db.execute("COMMIT")
        return self._scratch

    def held_file(self) -> Path:
        """The scratch database: the table's own rows come in the order of its files,
        which a merge rewrites, and a comparison walking them unsorted would take most
        documents for gone and new."""
        self.scratch()
        return Path(self._scratch_dir) / "held.sqlite"

    def held_rows(self) -> Iterator[Tuple[int, str, str]]:
        """(note ID, UNID, modified text) of every document the committed table holds,
        batch by batch from the three columns only, in no particular order."""
        docs, _ = self.fmt.tables(self.outdir)
        try:
            # Batch by batch, in the order of the table's files (the scratch table
            # orders them): the run holds one batch, whatever the table's size. Rows
            # with a null among the three (none that a run writes) are left out.
            for batch in docs.index_batches(HELD_COLUMNS):
                batch = batch.drop_null()
                yield from zip(*(batch.column(i).to_pylist() for i in range(3)))
        except DeltaTableError as e:
            raise DeltaOutputError(str(e)) from None

    def book(self, rewrites_held: bool) -> Optional[RunBook]:
        """None: the table's own columns are the held rows (save() reads no book), so a
        run keeps no rows of what it wrote, and a full run never copies the table's
        held rows into the scratch database."""
        return None

    def save(self, state: State, book: Optional[RunBook] = None) -> None:
        """Commits the run's tables with the contract of `state`; what the run wrote
        and removed is in the commit itself, so the book is not read."""
        self.fmt.commit_tables(state.stored_values())

    def set_aside(self) -> None:
        """A contract that cannot be read is simply replaced by the full run's commit;
        the table's history keeps the old one."""

    def remove_if_new(self) -> None:
        """Nothing to remove after a failed run: the state lives in the table, which a
        failed run never committed to."""
        self.close()

    def close(self) -> None:
        if self._scratch is not None:
            self._scratch.close()
            self._scratch = None
            shutil.rmtree(self._scratch_dir, ignore_errors=True)


def _folder(outdir: Optional[OutDir]) -> Optional[Path]:
    """The folder OUTDIR named, if it named one rather than an address."""
    if isinstance(outdir, Path):
        return outdir
    if isinstance(outdir, Location) and outdir.is_folder:
        return outdir.path
    return None


def _text(value: Any) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    raise ValueError("a time is not a text")


def _object(value: Any) -> Optional[Dict[str, Any]]:
    if value is None or isinstance(value, dict):
        return value
    raise ValueError("a record is not an object")


class DeltaFormat(OutputFormat):
    """OutputFormat writing the Delta tables described in the module text."""

    name = "delta"
    takes_addresses = True

    def __init__(self, batch_rows: Optional[int] = None, batch_bytes: int = 8 << 20) -> None:
        self.batch_rows = batch_rows or BATCH_ROWS
        self.batch_bytes = batch_bytes
        self._outdir: Optional[OutDir] = None
        self._docs: Optional[TableWriter] = None
        self._atts: Optional[TableWriter] = None
        self._files: Optional[ObjectFiles] = None
        self._run_files: Optional[_RunFiles] = None
        self.compact = False
        self.keep_seconds = duration_seconds(DEFAULT_KEEP_HISTORY)
        # Every store call of the run: they wait within the same bounds, and once
        # Ctrl-C gave one up the run starts no other.
        self._calls = StoreCalls()
        self._reset()

    def configure(self, options: RunOptions) -> None:
        """Takes --compact and --keep-history (checked by RunOptions.check())."""
        self.compact = options.compact
        self.keep_seconds = options.keep_history_seconds

    def _reset(self) -> None:
        self._append = False
        self._builder: Optional[BatchBuilder] = None
        self._attachment_rows: List[Dict[str, Any]] = []
        self._touched: Set[str] = set()   # UNIDs written or deleted (incremental runs)
        self._deleted: Set[str] = set()
        self._referenced: Set[str] = set()
        self._opened_at: Optional[dt.datetime] = None
        # What the output folder held at open(): deltalake and obstore make their files
        # with the umask's mode, and the run gives its own to the new ones alone.
        self._before: Optional[Set[str]] = None
        self._full_commit = False
        self._committed = False
        self._attachments_version: Optional[int] = None  # the run's attachments commit

    # -- where the output lives -------------------------------------------------

    def tables(self, outdir: OutDir) -> Tuple[TableWriter, TableWriter]:
        """The run's writers of the two tables, each reading the table's latest version
        once; every commit of the run builds on that version."""
        if self._docs is None or self._atts is None or self._outdir != outdir:
            location = location_of(outdir)
            options = location.storage_options()
            calls = self._calls
            try:
                if not location.is_local:
                    options.update(calls.bounds.delta_options())
                self._docs = TableWriter.open(location.child(DOCUMENTS_TABLE), options,
                                              key=DOCUMENT_KEY, calls=calls)
                self._atts = TableWriter.open(location.child(ATTACHMENTS_TABLE), options,
                                              key=ATTACHMENT_KEY, calls=calls)
            except (DeltaTableError, StoreBoundsError) as e:
                raise DeltaOutputError(str(e)) from None
            self._outdir = outdir
        return self._docs, self._atts

    def files(self, outdir: OutDir) -> ObjectFiles:
        if self._files is None:
            try:
                self._files = ObjectFiles(location_of(outdir), calls=self._calls)
            except StoreBoundsError as e:
                raise DeltaOutputError(str(e)) from None
            except Exception as e:  # noqa: BLE001 - the store's configuration errors
                raise DeltaOutputError(f"cannot use {printable_address(str(outdir))} for "
                                       f"files/: {self._calls.describe(e)}") from None
        return self._files

    def state_store(self, outdir: OutDir) -> StateStore:
        return DeltaStateStore(self, outdir)

    @contextlib.contextmanager
    def lock(self, outdir: OutDir, wait: float = 0.0) -> Iterator[None]:
        """No lock: two runs may write at once, and the table's log lets one commit win."""
        yield

    def attachment_store(self, outdir: OutDir) -> AttachmentStore:
        self._run_files = _RunFiles(self.files(outdir))
        return self._run_files

    # -- the transaction -----------------------------------------------------------

    def open(self, outdir: OutDir, committed: Optional[Dict[str, Any]], append: bool) -> None:
        """Nothing to bring back: a run that died committed nothing, and its data files
        are named by no version."""
        self._reset()
        self.tables(outdir)
        self._append = append and self._docs is not None and self._docs.table is not None
        names = None
        if self._append and committed is not None and committed.get("kinds") is not None:
            try:
                names = FieldNames.from_state(committed["kinds"])
            except (TypeError, ValueError, KeyError) as e:
                shown = printable_address(str(outdir))
                raise DeltaOutputError(f"the documents table in {shown} holds field names "
                                       f"this command cannot read ({e}); run without "
                                       "--incremental to export everything again") from None
        self._builder = BatchBuilder(names, self.batch_rows, self.batch_bytes,
                                     on_full=self._take, database=self.database)
        assert self._docs is not None and self._atts is not None
        # A full run streams its rows into the tables' data files; an incremental
        # one keeps what changed until the commit.
        self._docs.whole(not self._append)
        self._atts.whole(not self._append)
        self._opened_at = dt.datetime.now(dt.timezone.utc)
        folder = _folder(outdir)
        self._before = disk.tree(folder) if folder is not None else None

    def write(self, document: Dict[str, Any]) -> None:
        assert self._builder is not None and self._docs is not None
        unid = held_row(document)[1]  # the note's own, whatever its items are called
        if document.get(DELETED) is True:
            if isinstance(unid, str):
                self._deleted.add(unid)
                self._touched.add(unid)
            return
        if self._append and isinstance(unid, str):
            self._touched.add(unid)
        if self._builder.add(document):
            self._take()
        if self._run_files is None:
            return
        for value in document.values():
            if isinstance(value, list) and value and isinstance(value[0], str):
                self._referenced.update(v for v in value if isinstance(v, str)
                                        and v.startswith(FILES_DIR + "/"))

    def fast_writer(self) -> Optional[FastWriter]:
        """The batch builder's FastWriter, for a run that starts the table afresh: the
        documents it takes whole (lists of texts only, so no file references; never a
        deletion record) need nothing of write() but their values. An appending run
        notes every UNID it writes, which only write() does."""
        if self._builder is None or self._append:
            return None
        return self._builder.writer

    def write_attachment(self, record: Dict[str, Any]) -> None:
        name, exact = _name_text(bytes(record["name"]))
        self._attachment_rows.append({
            UNID: record[UNID], NOTE_ID: record.get(NOTE_ID),
            MODIFIED: record.get(MODIFIED), "item": record["item"],
            "index": record["index"], "name": name, "name_bytes": exact,
            "path": record.get("path"), "size": record.get("size"),
            "sha256": record.get("sha256"), DATABASE: self.database})
        self._referenced.add(record.get("path") or "")
        if len(self._attachment_rows) >= _ATTACHMENT_BATCH_ROWS:
            self._take_attachments()

    def _take(self) -> None:
        assert self._builder is not None and self._docs is not None
        batch = self._builder.take()
        if batch is not None:
            self._add(self._docs, batch)

    def _take_attachments(self) -> None:
        assert self._atts is not None
        rows, self._attachment_rows = self._attachment_rows, []
        item = [r["item"] for r in rows]
        # Item keys arrive as delivered (surrogate escapes for bytes that are not UTF-8).
        rows_fixed = [dict(r, item=i.encode("utf-8", "surrogateescape").decode(
            "utf-8", "backslashreplace")) for r, i in zip(rows, item)]
        schema = attachment_schema(self.database is not None)
        self._add(self._atts, pa.RecordBatch.from_pylist(rows_fixed, schema=schema))

    @staticmethod
    def _add(table: TableWriter, batch: pa.RecordBatch) -> None:
        try:
            table.add(batch)
        except DeltaTableError as e:
            raise DeltaOutputError(str(e)) from None

    def commit(self) -> Dict[str, Any]:
        """Makes the run's last batches ready; the tables are committed with the contract
        by the state store's save(), which the run calls next."""
        assert self._builder is not None and self._docs is not None and self._atts is not None
        self._take()
        self._take_attachments()
        if not self._append:
            # Both tables exist after a full run, with no documents or attachments too.
            self._add(self._docs, pa.RecordBatch.from_pylist(
                [], schema=header_schema(self.database is not None)))
        self._add(self._atts, pa.RecordBatch.from_pylist(
            [], schema=attachment_schema(self.database is not None)))
        return self.marker(kinds=self._builder.names.state())

    def commit_tables(self, contract: Dict[str, Any]) -> None:
        """The run's two commits: attachments first, documents last (the commit point)."""
        docs, atts = self._docs, self._atts
        assert docs is not None and atts is not None
        # Ctrl-C gave up a store call of this run (an upload): the store may not be
        # answering, and the run ends as interrupted with nothing committed.
        self._calls.check_not_abandoned()
        try:
            self._check_not_overtaken(docs)
            self._check_found_files()
            if self._append:
                self._attachments_version = atts.merge(contract, removed=self._touched)
                docs.merge(self._paired(contract), removed=self._deleted)
            else:
                self._attachments_version = atts.overwrite(contract)
                docs.overwrite(self._paired(contract))
                self._full_commit = True
            self._committed = True
            self._write_schema_file()
            if self.compact:
                self._compact_tables(docs, atts)
        except CommitConflict as e:
            raise DeltaOutputError(str(e)) from None
        except DeltaTableError as e:
            raise DeltaOutputError(str(e)) from None
        finally:
            self._set_new_modes()

    def _paired(self, contract: Dict[str, Any]) -> Dict[str, Any]:
        """The documents commit's contract, naming the attachments version just
        committed: readers take that one, not a later one a run that failed at its
        documents commit left."""
        return {**contract, ATTACHMENTS_VERSION: self._attachments_version}

    def _set_new_modes(self) -> None:
        """The run's modes for what it made in a local output folder."""
        folder = _folder(self._outdir)
        if folder is not None and self._before is not None:
            disk.set_new_modes(folder, self._before)

    def _compact_tables(self, docs: TableWriter, atts: TableWriter) -> None:
        """After the run's commit point: a failure here leaves the run committed and
        the tables readable, only not compacted, and says so."""
        for table in (atts, docs):
            try:
                table.compact(self.keep_seconds)
            except DeltaTableError as e:
                raise DeltaOutputError(f"{e}; the run's documents are committed: run again "
                                       "with --compact to compact them") from None
            except StoreCallAbandoned as e:
                # Not "the earlier output is unchanged", which an interruption says.
                raise DeltaOutputError(f"{e}; the run's documents are committed: run again "
                                       "with --compact to compact them") from None

    def _write_schema_file(self) -> None:
        """OUTDIR/schema.json after the documents commit. The table's log is the schema
        readers of the table take; the file says the same to those who read it beside
        the table (each run writes it anew), so a store that refuses it fails nothing
        that was committed."""
        if self._builder is None or self._outdir is None:
            return
        folder = _folder(self._outdir)
        if folder is not None:
            # In a folder, the file is written like the other formats' (whole, with
            # the run's file mode, never looser than the one it replaces).
            try:
                write_schema_file(folder, self.name, self._builder.names)
            except OSError:
                pass  # the commit stands; the next run writes it
            return
        import obstore

        files = self.files(self._outdir)
        try:
            files.calls.run(f"writing {SCHEMA_FILE} to {self._outdir}", obstore.put,
                            files.store, SCHEMA_FILE,
                            schema_bytes(self.name, self._builder.names))
        except Exception:  # noqa: BLE001 - the commit stands; the next run writes it
            pass

    def _check_not_overtaken(self, docs: TableWriter) -> None:
        """Refuses to commit the attachments when another run already committed the
        documents since this run read them: its documents commit would fail anyway."""
        latest = load_table(docs.url, docs.storage_options, self._calls)
        now = latest.version() if latest is not None else None
        if now != docs.version:
            raise CommitConflict(f"another run committed to the table at {docs.shown} first; "
                                 "nothing of this run was committed")

    def _check_found_files(self) -> None:
        """Refuses to commit when a file this run found stored (and so did not send) is
        gone: another run's clean-up removed it, and a row naming it would point at
        nothing. Such a clean-up spares what a version committed since its decision
        names (finish()), so this check covers a removal before this commit."""
        run_files = self._run_files
        if run_files is None or not run_files.found_stored or self._files is None:
            return
        try:
            gone = self._files.missing(run_files.found_stored)
        except ObjectFilesError as e:
            raise DeltaOutputError(str(e)) from None
        if gone:
            raise DeltaOutputError(f"{gone[0]}, which this run found stored, was removed "
                                   "meanwhile (another run's clean-up); nothing of this run "
                                   "was committed: run again")

    def abort(self) -> None:
        for table in (self._docs, self._atts):
            if table is not None:
                table.abort()
        self._builder = None
        try:
            self._set_new_modes()  # what the failed run left is no one else's either
        except OSError:
            pass

    def _files_in_history(self) -> Set[str]:
        """The files/ paths that this run's documents and every version of the
        attachments table within the kept history name; after a full run that keeps
        no history, this run's alone (it wrote every document)."""
        if self._full_commit and self.keep_seconds <= 0:
            return set(self._referenced)
        assert self._atts is not None
        atts = self._atts
        return self._referenced | self._calls.run(
            f"reading the history of the table at {atts.shown}", values_in_history, atts.url,
            atts.storage_options, "path", self.keep_seconds)

    def _files_named_since(self) -> Set[str]:
        """The files/ paths that versions of the attachments table committed after this
        run's own name: read once the removals are decided, so that a run that found a
        file stored and committed it meanwhile keeps it."""
        atts, version = self._atts, self._attachments_version
        assert atts is not None and version is not None
        return self._calls.run(f"reading the latest versions of the table at {atts.shown}",
                               values_since, atts.url, atts.storage_options, "path", version)

    def finish(self) -> None:
        """After a full run, or a compaction: the files that no version within the kept
        history refers to go, except those stored since this run began (another run may
        be about to commit them) and those a version committed after this run's names
        (another run found them stored, and committed them while this one decided)."""
        folder = _folder(self._outdir)
        if self._committed and folder is not None:
            # The folder had another format's output before: its state would tell a later
            # run of that format that its output is still here.
            for name in (STATE_FILE, STATE_FILE + "-journal", OLD_STATE_FILE):
                disk.remove(folder / name)
        tidy = self._full_commit or (self.compact and self._committed)
        if tidy and self._files is not None and self._run_files is not None:
            try:
                self._files.delete_unreferenced(self._files_in_history(),
                                                older_than=self._opened_at,
                                                named_since=self._files_named_since)
            except (ObjectFilesError, StoreCallAbandoned, UpkeepError):
                # Extra files only, the run being committed; the next full run tries again.
                pass
        self._docs = self._atts = None
        self._outdir = None
