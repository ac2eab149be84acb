"""Parquet output: OUTDIR/documents/part-NNNNNN.parquet, one column per field, and
OUTDIR/attachments/part-NNNNNN.parquet, one row per attachment of a written document.

documents/ holds one row per document, or per deletion (`__Deleted` true, the item
columns null), with the columns arrow_columns builds: the header columns, one column
per (item name, kind), then __raw. The schema grows with the documents, with no second
pass over them: a part gets the columns of the documents it holds, and a new part is cut
when a batch brings a column that the open part lacks (a Parquet writer's schema is
fixed). A column never changes its type, between parts or runs: the field names and
kinds decided so far travel in the commit marker (`kinds`), and an --incremental run
starts from them. Readers take the parts as one table by column name (DuckDB
read_parquet(..., union_by_name=true), polars, pyarrow with the unified schema).

attachments/ has one fixed schema (ATTACHMENT_SCHEMA): the document's header, the item
and place in its list, the stored file name, the path relative to OUTDIR, size and
sha256; and __Database last when the format is given the database.

Both datasets' rows carry __Database after the header columns (documents) or last
(attachments) once the run names its database; parts written before there was such a
column lack it, and a reader that takes the parts by name gives their rows null there.

Runs are transactional: a run writes hidden temporary part files (readers skip names
that begin with a dot) and renames them into place at commit; the commit marker lists
the part files that make up each dataset. A fresh run hides the parts it replaces
until the state holds its marker, so that a run that dies half way is undone by the
next open().

In one table of many databases (--one-table, table_partition.py) the two datasets are
the table's, and this run's folders within them the database's partition
(OUTDIR/documents/quendrilax_folder=<folder>/ and the same under attachments/): every
rule above holds within the partition, the marker names it (`one_table`), and the
state and schema.json stay in the database's folder. Attachment files go to the
table's shared files/ (shared_files.py).

A run with --compact rewrites the committed parts and its own into few
(parquet_compaction.py) before that: the parts it built on are then replaced like a
fresh run's, so readers see the old set or the new one, never a mix. With
--keep-history 0 only the current documents stay, and their attachment rows.
"""

from __future__ import annotations

import os
import re
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Set

import pyarrow as pa
import pyarrow.parquet as pq

from quendrilax_tools import disk
from quendrilax_tools.formats import parquet_compaction
from quendrilax_tools.formats.arrow_columns import (
    BATCH_BYTES,
    DATABASE_FIELD,
    SCHEMA_VERSION,
    TIMESTAMP,
    BatchBuilder,
    conform,
    fits,
    header_schema,
)
from quendrilax_tools.formats.attachments import FILES_DIR, AttachmentStore
from quendrilax_tools.formats.contract import (
    FormatError,
    OutputFormat,
    OutputPlace,
    folder_of,
    marker_format,
)
from quendrilax_tools.formats.field_names import FieldNames, name_bytes
from quendrilax_tools.formats.schema_file import restore_schema_file, write_schema_file
from quendrilax_tools.formats.shared_files import SharedAttachmentStore
from quendrilax_tools.formats.table_partition import collides
from quendrilax_tools.implementation import FastWriter
from quendrilax_tools.options import DEFAULT_COMPRESSION, DEFAULT_ROW_GROUP_SIZE, RunOptions
from quendrilax_tools.rules import MODIFIED, MODIFIED_TEXT, NOTE_ID, UNID
from quendrilax_tools.time_text import to_ms as time_text_to_ms

DATASET_DIR = "documents"
ATTACHMENTS_DIR = "attachments"

_PART = re.compile(r"part-(\d{6,})\.parquet", re.ASCII)
_TEMP = re.compile(r"\.part-(\d{6,})\.parquet\.tmp", re.ASCII)
_OLD = re.compile(r"\.part-(\d{6,})\.parquet\.old", re.ASCII)

ATTACHMENT_SCHEMA = pa.schema([
    pa.field(NOTE_ID, pa.int64()),
    pa.field(UNID, pa.string()),
    pa.field(MODIFIED, TIMESTAMP),
    pa.field(MODIFIED_TEXT, pa.string()),
    pa.field("item", pa.string()),        # \xNN for bytes of the name that are not UTF-8
    pa.field("item_bytes", pa.binary()),  # the item name's bytes; null when `item` is exact
    pa.field("index", pa.int32()),        # place in that item's list, from 0
    pa.field("name", pa.string()),        # the stored file name, \xNN as for `item`
    pa.field("name_bytes", pa.binary()),  # its bytes; null when `name` is exact
    pa.field("path", pa.string()),        # relative to OUTDIR, as in the document
    pa.field("path_bytes", pa.binary()),  # its bytes; null when `path` is exact
    pa.field("size", pa.int64()),
    pa.field("sha256", pa.string()),
], metadata={"quendrilax.schema": SCHEMA_VERSION})


def attachment_schema(database: bool) -> pa.Schema:
    """ATTACHMENT_SCHEMA, with the __Database column last for an output that has one."""
    return ATTACHMENT_SCHEMA.append(DATABASE_FIELD) if database else ATTACHMENT_SCHEMA


def _old_name(part: str) -> str:
    """The hidden name a part keeps, once a fresh run replaced it, until the run's
    marker is stored."""
    return f".{part}.old"


class ParquetOutputError(FormatError):
    """The output folder does not hold what the last committed run left there."""


def _exact_text(data: bytes) -> "tuple[str, Optional[bytes]]":
    """(the text, with \\xNN for bytes that are not UTF-8; those bytes, or None when
    the text says them exactly)."""
    try:
        return data.decode("utf-8"), None
    except UnicodeDecodeError:
        return data.decode("utf-8", "backslashreplace"), data


class _Parts:
    """The part files of one dataset folder, and what this run does to them."""

    def __init__(self, folder: Path, made: bool = False) -> None:
        self.folder = folder
        self.made = made               # the folder is this run's: abort() removes it
        self.kept: List[str] = []      # committed parts this run builds on
        self.replaced: List[str] = []  # parts a fresh run removes at commit
        self.temps: List[Path] = []    # this run's part files, under their temporary names
        self.placed: List[str] = []    # this run's parts renamed into place by commit()
        self.hidden: List[str] = []    # replaced parts that commit() has hidden
        self.next = 1

    def listing(self) -> Dict[str, Dict[str, int]]:
        """Part files, temporary parts and replaced parts in the folder, with their numbers."""
        found: Dict[str, Dict[str, int]] = {"part": {}, "temp": {}, "old": {}}
        for entry in os.listdir(self.folder):
            for kind, pattern in (("part", _PART), ("temp", _TEMP), ("old", _OLD)):
                m = pattern.fullmatch(entry)
                if m:
                    found[kind][entry] = int(m.group(1))
                    break
        return found

    def missing(self, marker: List[str]) -> List[str]:
        found = self.listing()
        return [p for p in marker if p not in found["part"] and _old_name(p) not in found["old"]]

    def open(self, marker: Optional[List[str]], append: bool) -> None:
        """Back to `marker` (when the folder still holds all of it), leftovers of dead
        runs removed; `marker` None: no committed listing to go back to."""
        found = self.listing()
        if marker is not None and not self.missing(marker):
            self._back_to(marker, found["part"], found["old"])
            found = self.listing()
        parts, temps, olds = found["part"], found["temp"], found["old"]
        self.next = max([*parts.values(), *temps.values(), *olds.values(), 0]) + 1
        # Temporary parts belong to runs that never committed; replaced parts, to
        # runs whose marker is now the one in force.
        for name in [*temps, *olds]:
            os.unlink(self.folder / name)
        if append:
            self.kept = list(marker or [])
        else:
            self.replaced = sorted(parts)

    def _back_to(self, marker: List[str], parts: Dict[str, int], olds: Dict[str, int]) -> None:
        """Makes the folder's parts those of `marker`: a run that replaced them, or added
        to them, and died before its marker was stored, is undone."""
        for name in marker:
            if name not in parts:
                os.replace(self.folder / _old_name(name), self.folder / name)
        for name in parts:
            if name not in marker:
                os.unlink(self.folder / name)
        disk.sync(self.folder)

    def new_temp(self) -> Path:
        temp = self.folder / f".part-{self.next:06d}.parquet.tmp"
        self.next += 1
        # Made here with the run's mode, which pyarrow keeps when it writes the file.
        os.close(disk.create_file(temp, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW))
        self.temps.append(temp)
        return temp

    def empty(self) -> bool:
        return not self.temps and not self.kept

    def sync(self) -> None:
        for temp in self.temps:
            disk.sync(temp)

    def sources(self) -> List[Path]:
        """The files whose rows the dataset holds once this run commits, in order."""
        return [self.folder / name for name in self.kept] + list(self.temps)

    def compacted(self, sources: List[Path], written: List[Path]) -> None:
        """`written` (new temporary parts) holds the rows of `sources`: this run's
        earlier parts go now, and the committed ones are replaced at commit."""
        for temp in sources:
            if temp in self.temps and temp not in written:
                self.temps.remove(temp)
                disk.remove(temp)
        self.replaced += self.kept
        self.kept = []

    def hide_replaced(self) -> None:
        for name in self.replaced:
            os.replace(self.folder / name, self.folder / _old_name(name))
            self.hidden.append(name)

    def place(self) -> List[str]:
        for temp in list(self.temps):
            final = temp.name[1:-len(".tmp")]
            os.replace(temp, self.folder / final)
            self.temps.remove(temp)
            self.placed.append(final)
        disk.sync(self.folder)
        return self.kept + self.placed

    def finish(self) -> None:
        for entry in disk.entries(self.folder):
            if _OLD.fullmatch(entry):
                disk.remove(self.folder / entry)

    def abort(self) -> None:
        for path in [*self.temps, *(self.folder / name for name in self.placed)]:
            disk.remove(path)
        for name in self.hidden:
            os.replace(self.folder / _old_name(name), self.folder / name)
        if self.made:
            try:
                os.rmdir(self.folder)  # only when empty: nothing but this run's was there
                return
            except OSError:
                pass
        disk.sync(self.folder)


class _AttachmentRows:
    """The attachment records of one row group, column by column; each row's database
    is `database` (None: no such column)."""

    def __init__(self, database: Optional[str] = None) -> None:
        self.schema = attachment_schema(database is not None)
        self.database = database
        self.columns: Dict[str, List[Any]] = {f.name: [] for f in ATTACHMENT_SCHEMA}
        self.rows = 0

    def add(self, record: Dict[str, Any]) -> None:
        item, item_bytes = _exact_text(name_bytes(record["item"]))
        name, stored_bytes = _exact_text(bytes(record["name"]))
        path, path_bytes = _exact_text(os.fsencode(record["path"]))
        modified = record.get(MODIFIED)
        values = (record.get(NOTE_ID), record.get(UNID),
                  time_text_to_ms(modified) if isinstance(modified, str) else None, modified,
                  item, item_bytes, record["index"], name, stored_bytes, path, path_bytes,
                  record["size"], record["sha256"])
        for column, value in zip(self.columns.values(), values):
            column.append(value)
        self.rows += 1

    def batch(self) -> pa.RecordBatch:
        arrays = [pa.array(values, field.type) for values, field in
                  zip(self.columns.values(), ATTACHMENT_SCHEMA)]
        if self.database is not None:
            arrays.append(pa.repeat(pa.scalar(self.database, pa.string()), self.rows))
        return pa.RecordBatch.from_arrays(arrays, schema=self.schema)


class PartWriter:
    """The ParquetWriter of one part file, and the thread that writes its row groups:
    the writer lets go of the interpreter while it encodes and compresses, so the next
    batch is read and built meanwhile. One row group is written at a time: write()
    waits for the one before, and raises what writing it raised, as wait() does. The
    thread lives as long as the part is open; close() ends it, then closes the file.
    `options` go to pyarrow's ParquetWriter (Delta's data files are written so too)."""

    def __init__(self, path: Path, schema: pa.Schema, compression: str, **options: Any) -> None:
        self._writer = pq.ParquetWriter(path, schema, compression=compression, **options)
        self.schema = self._writer.schema
        self._batch: Optional[pa.RecordBatch] = None   # the row group to write; None: stop
        self._error: Optional[BaseException] = None
        self._busy = False
        self._start = threading.Semaphore(0)
        self._done = threading.Semaphore(0)
        self._thread: Optional[threading.Thread] = None

    def _run(self) -> None:
        while True:
            self._start.acquire()
            batch, self._batch = self._batch, None
            if batch is None:
                return
            try:
                self._writer.write_batch(batch, row_group_size=batch.num_rows)
            except BaseException as e:  # noqa: BLE001 - raised by wait(), in the run's thread
                self._error = e
            del batch
            self._done.release()

    def write(self, batch: pa.RecordBatch) -> None:
        self.wait()
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="parquet-part", daemon=True)
            self._thread.start()
        self._batch = batch
        self._busy = True
        self._start.release()

    def wait(self) -> None:
        """Returns once the row group being written is; a Ctrl-C that cuts the wait
        short leaves it being written, for the next wait()."""
        if self._busy:
            self._done.acquire()
            self._busy = False
        error, self._error = self._error, None
        if error is not None:
            raise error

    def close(self) -> None:
        """Ends the thread and closes the file, once nothing is being written (even
        when writing the last row group failed: that error is raised after)."""
        try:
            self.wait()
        finally:
            if not self._busy:
                thread, self._thread = self._thread, None
                if thread is not None:
                    self._start.release()   # no batch: the thread ends
                    thread.join()
                self._writer.close()


class ParquetFormat(OutputFormat):
    """OutputFormat writing OUTDIR/documents/ and OUTDIR/attachments/ as Parquet
    datasets (see the module text).

    Memory stays bounded: documents are built into columns up to batch_rows rows or
    about batch_bytes bytes of values, then written as one row group (by a thread,
    while the next batch is built: one row group at a time is being written); a part
    file is closed after part_rows rows, or when a batch brings a new column, and the
    next one begun."""

    name = "parquet"

    def __init__(self, batch_rows: int = DEFAULT_ROW_GROUP_SIZE, batch_bytes: int = BATCH_BYTES,
                 part_rows: int = 1_000_000, compression: str = DEFAULT_COMPRESSION) -> None:
        self.batch_rows = batch_rows
        self.batch_bytes = batch_bytes
        self.part_rows = part_rows
        self.compression = compression
        self.compact = False
        self.keep_history = True    # with compact: keep superseded rows and deletions
        self._reset()

    def configure(self, options: RunOptions) -> None:
        """Takes the run's compression and row-group size (checked by RunOptions.check())."""
        self.compression = options.compression or DEFAULT_COMPRESSION
        self.batch_rows = options.row_group_size or DEFAULT_ROW_GROUP_SIZE
        self.compact = options.compact
        self.keep_history = options.keep_history_seconds > 0

    def _reset(self) -> None:
        self._dir: Optional[Path] = None
        self._documents: Optional[_Parts] = None
        self._attachments: Optional[_Parts] = None
        self._writer: Optional[PartWriter] = None
        self._part_rows = 0
        self._builder: Optional[BatchBuilder] = None
        self._attachment_writer: Optional[pq.ParquetWriter] = None
        self._attachment_part_rows = 0
        self._attachment_rows = _AttachmentRows(self.database)
        self._files_in_use: Optional[Set[str]] = None
        # The marker the run started from, for abort() to write the schema file back
        # once commit() has written this run's.
        self._started_from: Optional[Dict[str, Any]] = None
        self._schema_written = False

    # -- the folders ---------------------------------------------------------------

    @staticmethod
    def _listed(committed: Optional[Dict[str, Any]], key: str) -> Optional[List[str]]:
        """The part files a marker lists under `key`; None when they are not a list of
        part names."""
        parts = committed.get(key) if isinstance(committed, dict) else None
        if not isinstance(parts, list) or not all(isinstance(p, str) and _PART.fullmatch(p)
                                                  for p in parts):
            return None
        return parts

    def open(self, outdir: OutputPlace, committed: Optional[Dict[str, Any]],
             append: bool) -> None:
        self._reset()
        folder_path = folder_of(outdir)
        ours = (committed if isinstance(committed, dict)
                and marker_format(committed) == "parquet" else None)
        documents = self._listed(ours, "parts") if ours is not None else None
        attachments = None
        if documents is not None and ours is not None:
            # A marker of a run before the attachment table lists none.
            attachments = (self._listed(ours, "attachment_parts")
                           if "attachment_parts" in ours else [])
            if attachments is None:
                documents = None
        names = FieldNames()
        if append and committed is None:
            # Appending to nothing committed: whatever parts are there came after it.
            documents, attachments = [], []
        elif append:
            if documents is None or ours is None:
                raise ParquetOutputError(
                    "the saved state does not describe a Parquet output; "
                    "export again without --incremental")
            if ours.get("schema") != int(SCHEMA_VERSION) or "kinds" not in ours:
                raise ParquetOutputError(
                    f"{outdir} holds Parquet of an earlier table layout (one list of items "
                    "per row); run a full export (without --incremental) to rewrite it")
            try:
                names = FieldNames.from_state(ours["kinds"])
            except ValueError as e:
                raise ParquetOutputError(f"{e}; run a full export (without --incremental)") \
                    from None
        if ours is not None and ours.get("one_table") != (
                self.partition.name if self.partition is not None else None):
            # The run checks the layout before it opens; a marker of the other one is
            # never taken as this one's.
            raise ParquetOutputError(f"the saved state of {outdir} describes another layout "
                                     "(--one-table or not); give another OUTDIR")
        folders = []
        for sub, marker in ((DATASET_DIR, documents), (ATTACHMENTS_DIR, attachments)):
            # In one table of many databases, the database's partition of the table.
            folder = (self.partition.dataset(sub) if self.partition is not None
                      else folder_path / sub)
            parts = _Parts(folder, disk.make_folder(folder, parents=True))
            if append and marker:
                missing = parts.missing(marker)
                if missing:
                    raise ParquetOutputError(
                        f"{folder} lacks {missing[0]}, which the last run committed; "
                        "export again without --incremental")
            folders.append((parts, marker))
        for parts, marker in folders:
            parts.open(marker, append)
        self._dir = folder_path
        self._started_from = committed
        self._documents, self._attachments = folders[0][0], folders[1][0]
        self._builder = BatchBuilder(names, batch_rows=self.batch_rows,
                                     batch_bytes=self.batch_bytes, on_full=self._write_full,
                                     database=self.database)

    # -- writing -------------------------------------------------------------------

    def write(self, document: Dict[str, Any]) -> None:
        builder = self._builder
        if builder is None:
            raise RuntimeError("write() before open()")
        if builder.add(document):
            self._write_taken()

    def fast_writer(self) -> Optional[FastWriter]:
        """The FastWriter that takes documents as write() would, for the shapes of
        document it can take whole (None before open()): the batch builder's own."""
        builder = self._builder
        return builder.writer if builder is not None else None

    def _write_full(self) -> None:
        """The fast writer filled the batch."""
        self._write_taken()

    def write_attachment(self, record: Dict[str, Any]) -> None:
        if self._builder is None:
            raise RuntimeError("write_attachment() before open()")
        rows = self._attachment_rows
        rows.add(record)
        if rows.rows >= self.batch_rows:
            self._flush_attachments()

    def _write_taken(self) -> None:
        """Writes the builder's batch. The row group before it is written first: the
        arrays of two batches are never in memory at once, so memory stays what one row
        group takes while reading the next still overlaps writing."""
        assert self._builder is not None
        if self._writer is not None:
            self._writer.wait()
        self._write_batch(self._builder.take())

    def _write_batch(self, batch: Optional[pa.RecordBatch]) -> None:
        if batch is None:
            return
        if self.partition is not None:
            self._check_partition_column(batch.schema)
        writer = self._writer
        if writer is None or not fits(writer.schema, batch):
            self._close_writer()
            assert self._documents is not None
            writer = self._writer = PartWriter(self._documents.new_temp(), batch.schema,
                                                self.compression)
            self._part_rows = 0
        writer.write(conform(batch, writer.schema))
        self._part_rows += batch.num_rows
        if self._part_rows >= self.part_rows:
            self._close_writer()

    def _check_partition_column(self, schema: pa.Schema) -> None:
        """In one table, an item column named like the partition column would read as
        that column: the run stops rather than write a table that says two things."""
        for name in schema.names:
            if collides(name):
                raise ParquetOutputError(
                    f"an item of {self.database} makes a column {name!r}, which readers of "
                    "one table take for its partition column; export this database "
                    "without --one-table")

    def _flush(self) -> None:
        """Writes what is buffered (documents and attachments) as row groups."""
        if self._builder is not None:
            self._write_taken()
        self._flush_attachments()

    def _flush_attachments(self) -> None:
        rows, self._attachment_rows = self._attachment_rows, _AttachmentRows(self.database)
        if rows.rows == 0:
            return
        if self._attachment_writer is None:
            assert self._attachments is not None
            self._attachment_writer = pq.ParquetWriter(
                self._attachments.new_temp(), rows.schema, compression=self.compression)
            self._attachment_part_rows = 0
        self._attachment_writer.write_batch(rows.batch(), row_group_size=rows.rows)
        self._attachment_part_rows += rows.rows
        if self._attachment_part_rows >= self.part_rows:
            self._close_attachment_writer()

    def _close_writer(self) -> None:
        writer, self._writer = self._writer, None
        if writer is not None:
            try:
                writer.close()
            except KeyboardInterrupt:
                self._writer = writer   # still writing: abort() closes it
                raise

    def _close_attachment_writer(self) -> None:
        writer, self._attachment_writer = self._attachment_writer, None
        if writer is not None:
            writer.close()

    def attachment_store(self, outdir: OutputPlace) -> AttachmentStore:
        """files/ of the folder, or in one table the table's shared files/."""
        if self.partition is None:
            return super().attachment_store(outdir)
        return SharedAttachmentStore(self.partition.root, folder_of(outdir))

    # -- the end of a run ----------------------------------------------------------

    def commit(self) -> Dict[str, Any]:
        documents, attachments, builder = self._documents, self._attachments, self._builder
        if documents is None or attachments is None or builder is None:
            raise RuntimeError("commit() before open()")
        self._flush()
        self._close_writer()
        self._close_attachment_writer()
        if self.compact:
            try:
                self._compact(documents, attachments)
            except (pa.ArrowException, OSError) as e:
                if isinstance(e, OSError) and e.errno is not None:
                    raise   # the disk's errors, reported as such by the run
                # pyarrow says a part it cannot read with an OSError of no errno.
                line = (str(e).strip().splitlines() or [type(e).__name__])[0]
                raise ParquetOutputError(f"cannot compact the parts in {self._dir}: {line}; "
                                         "run without --incremental to export everything "
                                         "again") from None
        # A dataset with no rows still has one part: readers then know its schema.
        labelled = self.database is not None
        for parts, schema in ((documents, header_schema(labelled)),
                              (attachments, attachment_schema(labelled))):
            if parts.empty():
                pq.write_table(schema.empty_table(), parts.new_temp(),
                               compression=self.compression)
        for parts in (documents, attachments):
            parts.sync()
        # A fresh run hides the parts it replaces first, so that readers never see both;
        # they stay until finish(), so that open() can bring them back. abort() undoes
        # a commit that fails half way by what each _Parts noted.
        for parts in (documents, attachments):
            parts.hide_replaced()
        listed = documents.place()
        attachment_listed = attachments.place()
        assert self._dir is not None
        self._schema_written = True
        write_schema_file(self._dir, self.name, builder.names)
        one_table = {} if self.partition is None else {"one_table": self.partition.name}
        return self.marker(schema=int(SCHEMA_VERSION), parts=listed,
                           attachment_parts=attachment_listed, kinds=builder.names.state(),
                           **one_table)

    def _compact(self, documents: _Parts, attachments: _Parts) -> None:
        """The rows the datasets hold after this run, written again into few parts."""
        doc_sources, att_sources = documents.sources(), attachments.sources()
        doc_rows = att_rows = None
        if not self.keep_history:
            doc_rows, versions = parquet_compaction.current_documents(doc_sources)
            att_rows = parquet_compaction.current_attachments(att_sources, versions)
        for parts, sources, rows, schema in (
                (documents, doc_sources, doc_rows,
                 parquet_compaction.documents_schema(doc_sources)),
                (attachments, att_sources, att_rows, ATTACHMENT_SCHEMA)):
            if rows is None and len(sources) <= 1:
                continue    # one part already: rewriting it whole would gain nothing
            written = parquet_compaction.rewrite(sources, schema, rows, parts.new_temp,
                                                 self._part_writer, self.part_rows,
                                                 self.batch_rows)
            parts.compacted(sources, written)
        if not self.keep_history:
            prefix = FILES_DIR + "/"
            self._files_in_use = {
                path[len(prefix):] for path in
                parquet_compaction.referenced_files(attachments.sources())
                if path.startswith(prefix)}

    def _part_writer(self, path: Path, schema: pa.Schema) -> PartWriter:
        """A compacted part's writer: its thread encodes a row group while the next
        one is read."""
        return PartWriter(path, schema, self.compression)

    def files_in_use(self) -> Optional[Set[str]]:
        """After a commit that kept the current documents only: the names in files/
        they refer to."""
        return self._files_in_use

    def finish(self) -> None:
        """Called once the run's state holds the marker that commit() returned: the
        parts that run replaced are no longer needed to undo it."""
        folders = [p for p in (self._documents, self._attachments) if p is not None]
        self._reset()
        for parts in folders:
            parts.finish()

    def abort(self) -> None:
        """Before finish(): this run's parts go and the parts it replaced come back,
        whether commit() has not run, failed half way or returned."""
        for close in (self._close_writer, self._close_attachment_writer):
            try:
                close()
            except Exception:  # noqa: BLE001 - the file is removed below either way
                pass
        for parts in (self._documents, self._attachments):
            if parts is not None:
                parts.abort()
        if self._schema_written and self._dir is not None:
            restore_schema_file(self._dir, self._started_from)
        self._reset()
