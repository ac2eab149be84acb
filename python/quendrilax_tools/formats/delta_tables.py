"""Delta tables of a run: one commit per table, on a folder or an object store.

A run writes each table through a TableWriter:

    table = TableWriter.open(url, storage_options, key=DOCUMENT_KEY)
    table.contract                      # the folder contract of the last run, or None
    table.read_index()                  # __UNID, __ModifyDate, __NoteId of what it holds
    table.index_batches()               # the same, batch by batch
    table.whole()                       # when the run replaces the table: add() writes files
    table.add(batch)                    # any number of record batches; the schema may grow
    table.overwrite(contract)           # a full run, or
    table.merge(contract, removed)      # an incremental one
    table.abort()                       # instead, on failure: the table stays as it was

A run with both tables commits the attachments first and the documents last:
the documents commit is the run's commit point, and a run that dies between the
two is repeated whole by the next one (the attachments merge is idempotent).

A full run's batches go straight into the table's data files (delta_files.py: files of
bounded size, each with the columns its batches had; readers take a column a file lacks
as null), named by no version until the commit lists them all, with the schema of every
column the run met. An incremental run's batches (what changed) wait in a local spool
(Arrow IPC files) until the commit, which rewrites only the data files holding a row it
replaces or removes (delta_rewrite.py); when the run brings columns new to the table,
deltalake's merge commits it instead, as the log's schema then grows. The commit
is built on the table version read by open(): if another writer committed since,
the store's conditional write refuses ours and CommitConflict says so, with the
table left as the other writer made it. A run that dies before its commit leaves
only data files that no version names.

Every call that reaches the store goes through the run's StoreCalls, so that Ctrl-C
can end a run that waits on it, and a store's failure is one line naming its cause.
"""

from __future__ import annotations

import contextlib
import json
import shutil
import tempfile
import uuid
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

import pyarrow as pa

from quendrilax_tools.formats import delta_files
from quendrilax_tools.formats.delta_files import (
    DataFiles,
    DataFilesError,
    as_delta_types,
    delta_type,
)
from quendrilax_tools.formats.delta_rewrite import Replaced, rewrite
from quendrilax_tools.formats.delta_upkeep import (
    CHECKPOINT_INTERVAL,
    CHECKPOINT_PROPERTY,
    UpkeepError,
    compact,
)
from quendrilax_tools.formats.store_calls import StoreCalls
from quendrilax_tools.locations import printable_address
from quendrilax_tools.rules import MODIFIED, NOTE_ID, UNID

DOCUMENT_KEY: Tuple[str, ...] = (UNID,)
# An attachment row: its document, the item that holds it, its place in that item's list.
ATTACHMENT_KEY: Tuple[str, ...] = (UNID, "item", "index")
INDEX_COLUMNS: Tuple[str, ...] = (UNID, MODIFIED, NOTE_ID)
_INDEX_TYPES = {UNID: pa.string(), MODIFIED: pa.timestamp("us", tz="UTC"),
                NOTE_ID: pa.int64()}
# The commit metadata entry that carries the folder contract (a JSON text).
CONTRACT_KEY = "quendrilax.contract"
# How many commits back the contract is looked for (maintenance commits such as
# OPTIMIZE or VACUUM carry none).
CONTRACT_SEARCH_DEPTH = 100
# A token of the run's own in its commit: an error raised after the commit was
# written (a checkpoint that failed, a lost reply) is told apart from a failed commit.
COMMIT_TOKEN_KEY = "quendrilax.commit"
# The contract entry of a documents commit that names the attachments table's version
# committed with it: a reader pairs the two, whatever attachments commit a run that
# failed at its documents commit left after it.
ATTACHMENTS_VERSION = "attachments_version"
# Commits of upkeep, which change no row.
_UPKEEP_OPERATIONS = ("OPTIMIZE", "VACUUM START", "VACUUM END")


class DeltaTableError(Exception):
    """A table that cannot be read or written as asked; one line."""


class CommitConflict(DeltaTableError):
    """Another writer committed to the table after this run read it; nothing of
    this run was committed."""


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _quote_name(name: str) -> str:
    """A column name for a merge predicate (quoted, so case and underscores stay)."""
    return '"' + name.replace('"', '""') + '"'


def _quote_text(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


class _Spool:
    """Record batches kept in local Arrow IPC files, one file per schema."""

    def __init__(self, directory: Optional[str] = None) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="quendrilax-delta-", dir=directory))
        self.files: List[Tuple[Path, pa.Schema]] = []
        self._writer: Optional[Any] = None
        self._sink: Optional[Any] = None
        self.rows = 0

    def add(self, batch: pa.RecordBatch) -> None:
        if self._writer is None or not batch.schema.equals(self.files[-1][1]):
            self._close_writer()
            path = self.folder / f"{len(self.files):06d}.arrow"
            self._sink = pa.OSFile(str(path), "wb")
            self._writer = pa.ipc.new_stream(self._sink, batch.schema)
            self.files.append((path, batch.schema))
        self._writer.write_batch(batch)
        self.rows += batch.num_rows

    def _close_writer(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._sink.close()  # type: ignore[union-attr]
            self._writer = self._sink = None

    def schemas(self) -> List[pa.Schema]:
        return [schema for _, schema in self.files]

    def batches(self) -> Iterator[pa.RecordBatch]:
        self._close_writer()
        for path, _ in self.files:
            with pa.memory_map(str(path), "r") as source:
                yield from pa.ipc.open_stream(source)

    def remove(self) -> None:
        self._close_writer()
        shutil.rmtree(self.folder, ignore_errors=True)


def _conform(batch: pa.RecordBatch, schema: pa.Schema) -> pa.RecordBatch:
    """`batch` with the columns of `schema`, in its order: missing ones null,
    the others cast to the table's type (a safe cast: no value is changed)."""
    columns = []
    for field in schema:
        index = batch.schema.get_field_index(field.name)
        if index < 0:
            columns.append(pa.nulls(batch.num_rows, field.type))
            continue
        column = batch.column(index)
        if not column.type.equals(field.type):
            try:
                column = column.cast(field.type)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                raise DeltaTableError(f"column {field.name!r} holds {column.type}, which the "
                                      f"table's type {field.type} cannot take: "
                                      f"{_one_line(e)}") from None
        columns.append(column)
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def _merged_schema(table_schema: Optional[pa.Schema], schemas: Sequence[pa.Schema]) -> pa.Schema:
    """The table's columns with their types, then the columns the batches add.

    A column that comes with two types (two batches, or a batch and the table)
    is refused: a merge grows the schema but never changes a column's type."""
    fields: Dict[str, pa.Field] = {}
    for schema in ([table_schema] if table_schema is not None else []) + list(schemas):
        for field in schema:
            known = fields.get(field.name)
            if known is None:
                fields[field.name] = field.with_nullable(True)
            elif not _same_kind(known.type, field.type):
                raise DeltaTableError(f"column {field.name!r} comes as {known.type} and as "
                                      f"{field.type}; a column keeps its type")
    return pa.schema(list(fields.values()))


def _same_kind(a: pa.DataType, b: pa.DataType) -> bool:
    """Whether b's values fit a's type unchanged: equal, or the same type in
    another width the table stores (Delta keeps timestamps in microseconds,
    strings and binaries without a large variant)."""
    if a.equals(b):
        return True
    if pa.types.is_timestamp(a) and pa.types.is_timestamp(b):
        return (a.tz is None) == (b.tz is None)
    if pa.types.is_list(a) or pa.types.is_large_list(a) or pa.types.is_list_view(a):
        return (pa.types.is_list(b) or pa.types.is_large_list(b) or pa.types.is_list_view(b)) \
            and _same_kind(a.value_type, b.value_type)
    if pa.types.is_map(a) and pa.types.is_map(b):
        return _same_kind(a.key_type, b.key_type) and _same_kind(a.item_type, b.item_type)
    if pa.types.is_struct(a) and pa.types.is_struct(b):
        return a.num_fields == b.num_fields and all(
            a.field(i).name == b.field(i).name and _same_kind(a.field(i).type, b.field(i).type)
            for i in range(a.num_fields))
    strings = (pa.types.is_string, pa.types.is_large_string, pa.types.is_string_view)
    binaries = (pa.types.is_binary, pa.types.is_large_binary, pa.types.is_binary_view)
    for family in (strings, binaries):
        if any(f(a) for f in family) and any(f(b) for f in family):
            return True
    return False


def _arrow_schema(table: Any) -> pa.Schema:
    return pa.schema(table.schema().to_arrow())


def _commit_properties(contract: Mapping[str, Any], token: str) -> Any:
    from deltalake import CommitProperties

    # No retries: a commit that lost the race is not rebased onto the other
    # writer's version, whose documents this run did not compare against.
    return CommitProperties(max_commit_retries=0, custom_metadata={
        CONTRACT_KEY: json.dumps(dict(contract), sort_keys=True), COMMIT_TOKEN_KEY: token})


def _writer_properties() -> Any:
    from deltalake import ColumnProperties, WriterProperties

    # Column-chunk statistics, as pyarrow writes by default; page-level ones cost
    # time on every text column and no query of ours uses them.
    return WriterProperties(compression="SNAPPY",
                            default_column_properties=ColumnProperties(statistics_enabled="CHUNK"))


def _parquet_options(key: Sequence[str]) -> Dict[str, Any]:
    """pyarrow's writer for the run's own data files, as _writer_properties() has
    deltalake's: Snappy, and column statistics only where a reader prunes on them."""
    return {"compression": "snappy", "write_statistics": _stats_columns(key)}


def _stats_columns(key: Sequence[str]) -> List[str]:
    return list(dict.fromkeys((*key, *INDEX_COLUMNS)))


def _table_configuration(key: Sequence[str], schema: pa.Schema) -> Dict[str, Optional[str]]:
    """File statistics in the log only for the key and the columns change detection
    reads: a merge finds its files by them, and statistics of every text column
    make each write markedly slower (a table of many items would also grow a
    large log). The log is checkpointed every CHECKPOINT_INTERVAL commits."""
    columns = [c for c in _stats_columns(key) if c in schema.names]
    return {"delta.dataSkippingStatsColumns": ",".join(columns),
            CHECKPOINT_PROPERTY: str(CHECKPOINT_INTERVAL)}


def _post_commit() -> Any:
    from deltalake import PostCommitHookProperties

    return PostCommitHookProperties(create_checkpoint=True, cleanup_expired_logs=None)


def load_table(url: str, storage_options: Optional[Dict[str, str]] = None,
               calls: Optional[StoreCalls] = None) -> Optional[Any]:
    """The table at `url` at its latest version, or None when there is none yet."""
    from deltalake import DeltaTable
    from deltalake.exceptions import TableNotFoundError

    calls = calls or StoreCalls()
    try:
        return calls.run(f"reading the table at {printable_address(url)}", DeltaTable, url,
                         storage_options=storage_options or None)
    except TableNotFoundError:
        return None
    except Exception as e:  # noqa: BLE001 - store errors (credentials, network) come as OSError or DeltaError
        raise DeltaTableError(f"cannot read the table at {printable_address(url)}: "
                              f"{calls.describe(e, url)}") from None


def read_contract(table: Any, calls: Optional[StoreCalls] = None) -> Optional[Dict[str, Any]]:
    """The folder contract of the latest commit that carries one, or None."""
    calls = calls or StoreCalls()
    url = str(table.table_uri)
    try:
        history = calls.run(f"reading the history of the table at {printable_address(url)}",
                            table.history, CONTRACT_SEARCH_DEPTH)
    except Exception as e:  # noqa: BLE001 - as in load_table
        raise DeltaTableError(f"cannot read the table at {printable_address(url)}: "
                              f"{calls.describe(e, url)}") from None
    for commit in history:
        text = commit.get(CONTRACT_KEY)
        if text is None:
            continue
        try:
            value = json.loads(text) if isinstance(text, str) else text
        except ValueError:
            raise DeltaTableError(f"the table at {table.table_uri} holds a damaged folder "
                                  f"contract in version {commit.get('version')}") from None
        if not isinstance(value, dict):
            raise DeltaTableError(f"the table at {table.table_uri} holds a folder contract "
                                  f"that is not an object in version {commit.get('version')}")
        return value
    return None


def paired_version(attachments: Any, contract: Optional[Mapping[str, Any]]) -> Optional[int]:
    """The version of the attachments table that goes with the documents commit whose
    contract is `contract`: the one it names, or a later one when only upkeep came
    after it (same rows, and the named one's files may be vacuumed). None: the latest
    (a table written before commits named their pair)."""
    named = contract.get(ATTACHMENTS_VERSION) if contract is not None else None
    if not isinstance(named, int) or isinstance(named, bool):
        return None
    latest = attachments.version()
    if latest <= named:
        return None
    later = [c for c in attachments.history(latest - named)
             if isinstance(c.get("version"), int) and c["version"] > named]
    if all(c.get("operation") in _UPKEEP_OPERATIONS for c in later):
        return None
    return named


class TableWriter:
    """One run's writes to one table, committed as one version."""

    def __init__(self, url: str, storage_options: Optional[Dict[str, str]], table: Optional[Any],
                 key: Sequence[str], spool_dir: Optional[str] = None,
                 calls: Optional[StoreCalls] = None, file_bytes: Optional[int] = None) -> None:
        self.url = url
        self.shown = printable_address(url)
        self.calls = calls or StoreCalls()
        self.storage_options = dict(storage_options or {})
        self.table = table
        self.key = tuple(key)
        self.version: Optional[int] = table.version() if table is not None else None
        self._spool: Optional[_Spool] = None
        self._spool_dir = spool_dir
        self._token = uuid.uuid4().hex
        self.file_bytes = file_bytes
        # A full run's batches go straight into data files (whole()); their columns so far.
        self._whole = False
        self._schema: Optional[pa.Schema] = None
        self._files: Optional[DataFiles] = None

    @classmethod
    def open(cls, url: str, storage_options: Optional[Dict[str, str]] = None,
             key: Sequence[str] = DOCUMENT_KEY, spool_dir: Optional[str] = None,
             calls: Optional[StoreCalls] = None) -> "TableWriter":
        """Reads the table's latest version (none yet is fine); the commit builds on it."""
        calls = calls or StoreCalls()
        return cls(url, storage_options, load_table(url, storage_options, calls), key,
                   spool_dir, calls)

    @property
    def contract(self) -> Optional[Dict[str, Any]]:
        return read_contract(self.table, self.calls) if self.table is not None else None

    def read_index(self, columns: Sequence[str] = INDEX_COLUMNS) -> pa.Table:
        """Only `columns` of every row of the version read by open() (an empty
        table when there is none, or a column is not there yet)."""
        if self.table is None:
            return pa.table({c: pa.array([], _INDEX_TYPES.get(c, pa.null())) for c in columns})
        present = set(_arrow_schema(self.table).names)
        wanted = [c for c in columns if c in present]
        table = self.table
        try:
            data = self.calls.run(f"reading the table at {self.shown}",
                                  lambda: table.to_pyarrow_dataset().to_table(columns=wanted))
        except Exception as e:  # noqa: BLE001
            raise DeltaTableError(f"cannot read the table at {self.shown}: "
                                  f"{self.calls.describe(e, self.url)}") from None
        for c in columns:
            if c not in present:
                data = data.append_column(c, pa.nulls(data.num_rows, _INDEX_TYPES.get(c, pa.null())))
        return data.select(list(columns))

    def whole(self, replacing: bool = True) -> None:
        """Whether the run replaces the table (overwrite()): each batch added then goes
        straight into the table's data files, so the run holds one batch, whatever the
        table's size."""
        self._whole = replacing

    def index_batches(self, columns: Sequence[str] = INDEX_COLUMNS) -> Iterator[pa.RecordBatch]:
        """read_index() batch by batch, in the order of the table's files: a reader
        holds one batch, whatever the table's size."""
        if self.table is None:
            return
        present = set(_arrow_schema(self.table).names)
        wanted = [c for c in columns if c in present]
        table = self.table
        reading = f"reading the table at {self.shown}"
        try:
            dataset = self.calls.run(reading, table.to_pyarrow_dataset)
            # A data file's columns at a time (a bounded file's are a few MB): one
            # store call per file rather than per batch.
            for fragment in dataset.get_fragments():
                part = self.calls.run(reading, fragment.to_table, schema=dataset.schema,
                                      columns=wanted)
                for batch in part.to_batches(max_chunksize=16_384):
                    arrays = [batch.column(c) if c in present
                              else pa.nulls(batch.num_rows, _INDEX_TYPES.get(c, pa.null()))
                              for c in columns]
                    yield pa.RecordBatch.from_arrays(arrays, names=list(columns))
                del part
        except Exception as e:  # noqa: BLE001
            raise DeltaTableError(f"cannot read the table at {self.shown}: "
                                  f"{self.calls.describe(e, self.url)}") from None

    def add(self, batch: pa.RecordBatch) -> None:
        """One batch of rows for the commit: written into data files of the table in a
        run that replaces it (whole()), otherwise kept locally until the commit."""
        missing = [k for k in self.key if k not in batch.schema.names]
        if missing:
            raise DeltaTableError(f"a batch for {self.shown} lacks the key column(s) "
                                  f"{', '.join(missing)}")
        if self._whole:
            batch = as_delta_types(batch)
            # A column that changes its type is refused at once, before it is written.
            self._schema = _merged_schema(self._schema, [batch.schema])
            self._write(batch)
            return
        if self._spool is None:
            self._spool = _Spool(self._spool_dir)
        self._spool.add(batch)

    @property
    def rows(self) -> int:
        return self._spool.rows if self._spool is not None else 0

    def _data_files(self) -> DataFiles:
        if self._files is None:
            self._files = DataFiles(self.url, _stats_columns(self.key), self.calls,
                                    _parquet_options(self.key),
                                    self.file_bytes or delta_files.DATA_FILE_BYTES)
        return self._files

    def _write(self, batch: pa.RecordBatch) -> None:
        try:
            self._data_files().write(batch)
        except DataFilesError as e:
            raise DeltaTableError(str(e)) from None

    def _close_file(self) -> List[Any]:
        """Closes the data file being written; the log entries of every file written."""
        if self._files is None:
            return []
        try:
            self._files.close_file()
        except DataFilesError as e:
            raise DeltaTableError(str(e)) from None
        return list(self._files.added)

    def abort(self) -> None:
        """Drops what was added, and the data files written; the table is untouched."""
        self._drop_spool()
        if self._files is not None:
            self._files.discard()
            self._files = None

    def _drop_spool(self) -> None:
        if self._spool is not None:
            self._spool.remove()
            self._spool = None

    # -- full run ------------------------------------------------------------

    def overwrite(self, contract: Mapping[str, Any]) -> int:
        """Replaces the table's rows and schema with what was added, in one
        commit; returns the new version."""
        from deltalake import Schema
        from deltalake.transaction import create_table_with_add_actions

        if self._spool is not None:
            # Batches kept locally (a writer not told whole()) go into data files now.
            schema = _merged_schema(self._schema, self._spool.schemas())
            for batch in self._conformed(schema):
                self._write(as_delta_types(batch))
            self._schema = pa.schema([f.with_type(delta_type(f.type)) for f in schema])
        if self._schema is None:
            raise DeltaTableError(f"nothing to write to {self.shown}: a table needs at least "
                                  "the schema of one batch")
        schema = self._schema
        with self._committing():
            added = self._close_file()
            committing = f"committing to the table at {self.shown}"
            properties = _commit_properties(contract, self._token)
            if self.table is not None:
                self.calls.run(committing, self.table.create_write_transaction, added,
                               commits=True, mode="overwrite", schema=schema,
                               commit_properties=properties,
                               post_commithook_properties=_post_commit())
            else:
                # No table when this run looked: one that appeared since is another
                # run's, so a first write refuses to replace one instead of overwriting it.
                self.calls.run(committing, create_table_with_add_actions, self.url,
                               Schema.from_arrow(schema), added, commits=True, mode="error",
                               configuration=_table_configuration(self.key, schema),
                               storage_options=self.storage_options or None,
                               commit_properties=properties,
                               post_commithook_properties=_post_commit())
        return self._finish()

    # -- incremental run -----------------------------------------------------

    def merge(self, contract: Mapping[str, Any], removed: Iterable[str] = ()) -> int:
        """One commit: rows added are upserted on the key (a row of the table
        that matches one is replaced whole, columns it lacks become null); rows
        of the table whose __UNID is in `removed` and that no added row matches
        are deleted. Columns new to the table are added to its schema.

        For the documents table `removed` holds the deleted documents; for the
        attachments table every document changed, added or deleted, so that its
        earlier attachment rows go unless the run wrote them again."""
        removed = sorted(set(removed))
        if self.table is None:
            if self._spool is None:
                raise DeltaTableError(f"there is no table at {self.shown} to merge into")
            return self.overwrite(contract)  # the first run of a table has nothing to merge with
        table_schema = _arrow_schema(self.table)
        schemas = self._spool.schemas() if self._spool is not None else []
        schema = _merged_schema(table_schema, schemas)
        source = pa.Table.from_batches(list(self._conformed(schema)), schema=schema)
        source = _last_per_key(source, self.key)
        if schema.names == table_schema.names:
            return self._rewrite(contract, removed, source)
        # Columns new to the table: only deltalake's merge grows the log's schema in
        # the run's one commit (a commit of file actions keeps the schema it has).
        on = " AND ".join(f"t.{_quote_name(k)} = s.{_quote_name(k)}" for k in self.key)
        with self._committing():
            merger = self.table.merge(source, on, source_alias="s", target_alias="t",
                                      merge_schema=True, writer_properties=_writer_properties(),
                                      commit_properties=_commit_properties(contract, self._token),
                                      post_commithook_properties=_post_commit())
            merger = merger.when_matched_update_all().when_not_matched_insert_all()
            if removed:
                listed = ", ".join(_quote_text(u) for u in removed)
                merger = merger.when_not_matched_by_source_delete(
                    f"t.{_quote_name(UNID)} IN ({listed})")
            read = self.table.version()
            committing = f"committing to the table at {self.shown}"
            self.calls.run(committing, merger.execute, commits=True)
            if self.table.version() == read:
                # A merge that changes no row commits nothing; the run's commit
                # still carries its contract (the next run's state), as an empty one.
                self.calls.run(committing, self.table.create_write_transaction,
                               [], commits=True, mode="append", schema=self.table.schema(),
                               commit_properties=_commit_properties(contract, self._token),
                               post_commithook_properties=_post_commit())
        return self._finish()

    def _rewrite(self, contract: Mapping[str, Any], removed: Sequence[str],
                 source: pa.Table) -> int:
        """The merge as one commit of file actions: the files that hold a row the run
        replaces or removes are rewritten without it (delta_rewrite.py), the run's rows
        go into new files in note-ID order, and the other files stay as they are."""
        assert self.table is not None
        replaced = Replaced(self.key, removed, source)
        if NOTE_ID in source.column_names and source.num_rows > 1:
            source = source.sort_by(NOTE_ID)
        table = self.table
        committing = f"committing to the table at {self.shown}"
        with self._committing():
            files = self._data_files()
            try:
                removes = self.calls.run(f"reading the table at {self.shown}", rewrite, table,
                                         replaced, files)
                for batch in source.to_batches(max_chunksize=65_536):
                    files.write(as_delta_types(batch))
            except DataFilesError as e:
                raise DeltaTableError(str(e)) from None
            added = self._close_file()
            # A run that changed nothing still commits, with no file action: its commit
            # carries the contract (the next run's state).
            self.calls.run(committing, table.create_write_transaction, removes + added,
                           commits=True, mode="append", schema=table.schema(),
                           commit_properties=_commit_properties(contract, self._token),
                           post_commithook_properties=_post_commit())
        return self._finish()

    # -- upkeep --------------------------------------------------------------

    def compact(self, keep_seconds: int) -> None:
        """After this run's commit: the table's files rewritten into few, a checkpoint,
        and the files no version within `keep_seconds` of history refers to removed
        (delta_upkeep.py)."""
        try:
            self.calls.run(f"compacting the table at {self.shown}", compact, self.url,
                           self.storage_options, keep_seconds, _writer_properties(),
                           _post_commit(), commits=True)
        except UpkeepError as e:
            raise DeltaTableError(str(e)) from None

    # -- helpers -------------------------------------------------------------

    @contextlib.contextmanager
    def _committing(self) -> Iterator[None]:
        """A commit's failure as this module's error, unless the commit is in the log
        after all (an error after the log entry was written)."""
        try:
            yield
        except Exception as e:  # noqa: BLE001
            if not self._committed_anyway(e):
                raise self._commit_error(e) from None

    def _conformed(self, schema: pa.Schema) -> Iterator[pa.RecordBatch]:
        if self._spool is None:
            return
        for batch in self._spool.batches():
            yield _conform(batch, schema)

    def _committed_anyway(self, error: BaseException) -> bool:
        """Whether the version after the one read holds this run's commit."""
        from deltalake.exceptions import CommitFailedError

        if isinstance(error, (CommitFailedError, DeltaTableError)):
            return False
        expected = 0 if self.version is None else self.version + 1
        try:
            table = load_table(self.url, self.storage_options, self.calls)
            if table is None or table.version() < expected:
                return False
            ours = [c for c in self.calls.run(f"reading the table at {self.shown}",
                                              table.history, table.version() - expected + 1)
                    if c.get("version") == expected]
        except Exception:  # noqa: BLE001 - the original error is the one to report
            return False
        if not ours or ours[0].get(COMMIT_TOKEN_KEY) != self._token:
            return False
        self.table = table
        return True

    def _commit_error(self, error: BaseException) -> DeltaTableError:
        from deltalake.exceptions import CommitFailedError

        self.abort()
        if isinstance(error, CommitFailedError) or "already exists" in str(error):
            return CommitConflict(f"another run committed to the table at {self.shown} first; "
                                  "nothing of this run was committed")
        if isinstance(error, DeltaTableError):
            return error
        return DeltaTableError(f"cannot commit to the table at {self.shown}: "
                               f"{self.calls.describe(error, self.url)}")

    def _finish(self) -> int:
        """The version just committed: the one after the version read at open()
        (commits are never retried onto a later one), or 0 for a new table."""
        self._drop_spool()
        if self._files is not None:
            self._files.forget()  # the table's now: a later abort() leaves them
            self._files = None
        self._schema = None
        self.version = 0 if self.version is None else self.version + 1
        if self.table is None:
            self.table = load_table(self.url, self.storage_options, self.calls)
        return self.version


def _last_per_key(source: pa.Table, key: Sequence[str]) -> pa.Table:
    """The last row of each key (a document delivered twice in one run counts
    once, as it was last delivered); a merge takes one source row per key."""
    if source.num_rows < 2:
        return source
    import pyarrow.compute as pc  # here: its import is slow, and most runs need none

    numbered = source.select(list(key)).append_column(
        "__row", pa.array(range(source.num_rows), pa.int64()))
    last = numbered.group_by(list(key), use_threads=False).aggregate([("__row", "max")])
    if last.num_rows == source.num_rows:
        return source
    rows = pc.sort_indices(last["__row_max"])
    return source.take(pc.take(last["__row_max"], rows))
