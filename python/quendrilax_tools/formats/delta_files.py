"""Data files of a Delta table, written by the run itself and named by its one commit.

A run streams its rows into Parquet files as they come, each closed once it holds about
`file_bytes` of Arrow data (or when the columns change), so that neither the run nor the
table's readers ever hold more than one file's rows; the commit then names every file at
once (delta_tables.py). A full run's rows come in note-ID order, so its files do too.

In a folder the files are written in place; on an object store each is written to a
local temporary file and sent whole. A run that does not commit removes the files it
wrote: no version names them, and no other run can (each name is new).

Each file's entry in the log carries the statistics of the columns that the table's
`delta.dataSkippingStatsColumns` names (the key and the columns change detection reads),
as deltalake would write them, so readers prune files on them as on deltalake's own.
"""

from __future__ import annotations

import datetime as dt
import json
import os
import shutil
import tempfile
import time
import uuid
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

import pyarrow as pa

from quendrilax_tools.formats.store_calls import StoreCalls
from quendrilax_tools.locations import parse_location, printable_address

# About this many bytes of Arrow data per data file (Parquet compresses it to a
# quarter or less): an incremental run rewrites the files holding a changed row,
# and a reader or a rewrite holds one file's rows at most.
DATA_FILE_BYTES = 64 << 20


class DataFilesError(Exception):
    """A data file that cannot be written or sent; one line."""


def delta_type(type_: pa.DataType) -> pa.DataType:
    """The type a Delta table keeps for `type_`: timestamps in microseconds, strings,
    binaries and lists without their large or view variants."""
    if pa.types.is_timestamp(type_):
        return pa.timestamp("us", tz=type_.tz)
    if pa.types.is_large_string(type_) or pa.types.is_string_view(type_):
        return pa.string()
    if pa.types.is_large_binary(type_) or pa.types.is_binary_view(type_):
        return pa.binary()
    if pa.types.is_large_list(type_) or pa.types.is_list_view(type_):
        return pa.list_(delta_type(type_.value_type))
    if pa.types.is_list(type_):
        return pa.list_(delta_type(type_.value_type))
    if pa.types.is_map(type_):
        return pa.map_(delta_type(type_.key_type), delta_type(type_.item_type))
    if pa.types.is_struct(type_):
        return pa.struct([type_.field(i).with_type(delta_type(type_.field(i).type))
                          for i in range(type_.num_fields)])
    return type_


def as_delta_types(batch: pa.RecordBatch) -> pa.RecordBatch:
    """`batch` with each column in the type the table keeps (values unchanged)."""
    fields = [f.with_type(delta_type(f.type)) for f in batch.schema]
    if all(f.type.equals(b.type) for f, b in zip(fields, batch.schema)):
        return batch
    return pa.RecordBatch.from_arrays(
        [c if c.type.equals(f.type) else c.cast(f.type) for c, f in zip(batch.columns, fields)],
        schema=pa.schema(fields, metadata=batch.schema.metadata))


def _stat_value(value: Any) -> Any:
    """A min or max as the Delta log spells it."""
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(dt.timezone.utc).replace(tzinfo=None)
        return value.isoformat(timespec="milliseconds") + "Z"
    return value


class _FileStats:
    """numRecords, and the minimum, maximum and null count of some columns, of one file."""

    def __init__(self, columns: Sequence[str]) -> None:
        self.columns = tuple(columns)
        self.rows = 0
        self.low: Dict[str, Any] = {}
        self.high: Dict[str, Any] = {}
        self.nulls: Dict[str, int] = {}

    def add(self, batch: pa.RecordBatch) -> None:
        import pyarrow.compute as pc  # here: its import is slow, and most runs need none

        self.rows += batch.num_rows
        for name in self.columns:
            index = batch.schema.get_field_index(name)
            if index < 0:
                self.nulls[name] = self.nulls.get(name, 0) + batch.num_rows
                continue
            column = batch.column(index)
            self.nulls[name] = self.nulls.get(name, 0) + column.null_count
            if not (pa.types.is_integer(column.type) or pa.types.is_string(column.type)
                    or pa.types.is_timestamp(column.type)):
                continue
            bounds = pc.min_max(column)
            low, high = bounds["min"].as_py(), bounds["max"].as_py()
            if low is not None and (name not in self.low or low < self.low[name]):
                self.low[name] = low
            if high is not None and (name not in self.high or high > self.high[name]):
                self.high[name] = high

    def text(self) -> str:
        return json.dumps({
            "numRecords": self.rows,
            "minValues": {k: _stat_value(v) for k, v in self.low.items()},
            "maxValues": {k: _stat_value(v) for k, v in self.high.items()},
            "nullCount": self.nulls,
        })


class DataFiles:
    """The data files one run writes into one table."""

    def __init__(self, url: str, stats_columns: Sequence[str], calls: StoreCalls,
                 writer_options: Dict[str, Any], file_bytes: int = DATA_FILE_BYTES) -> None:
        self.url = url
        self.shown = printable_address(url)
        self.calls = calls
        self.stats_columns = tuple(stats_columns)
        self.file_bytes = file_bytes
        self._options = writer_options
        location = parse_location(url)
        self._folder: Optional[Path] = location.path
        self._location = location
        self._store: Any = None
        self._scratch: Optional[str] = None
        self.added: List[Any] = []          # AddAction of every file closed
        # The file being written: its row groups are encoded by a thread of their own
        # while the run builds the next batch (parquet.py's PartWriter).
        self._writer: Any = None
        self._name = ""
        self._local = ""
        self._bytes = 0
        self._stats: Optional[_FileStats] = None

    def write(self, batch: pa.RecordBatch) -> None:
        """Adds rows to the current file; a file is closed when it is full, and when
        the rows come with other columns."""
        if batch.num_rows == 0:
            return
        if self._writer is not None and (self._bytes >= self.file_bytes
                                         or not batch.schema.equals(self._writer.schema)):
            self.close_file()
        if self._writer is None:
            self._open(batch.schema)
        assert self._writer is not None and self._stats is not None
        try:
            self._writer.write(batch)  # raises what writing the batch before raised
        except (OSError, pa.ArrowException) as e:
            raise DataFilesError(f"cannot write a data file of the table at {self.shown}: "
                                 f"{e}") from None
        self._stats.add(batch)
        self._bytes += batch.nbytes

    def _open(self, schema: pa.Schema) -> None:
        from quendrilax_tools.formats.parquet import PartWriter

        self._name = f"part-{len(self.added):05d}-{uuid.uuid4()}-c000.snappy.parquet"
        if self._folder is not None:
            os.makedirs(self._folder, exist_ok=True)
            self._local = str(self._folder / self._name)
        else:
            if self._scratch is None:
                self._scratch = tempfile.mkdtemp(prefix="quendrilax-delta-file-")
            self._local = os.path.join(self._scratch, self._name)
        try:
            self._writer = PartWriter(Path(self._local), schema, **self._options)
        except (OSError, pa.ArrowException) as e:
            raise DataFilesError(f"cannot write a data file of the table at {self.shown}: "
                                 f"{e}") from None
        self._stats = _FileStats(self.stats_columns)
        self._bytes = 0

    def close_file(self) -> None:
        """Closes the current file (sending it to the store) and keeps its log entry."""
        if self._writer is None:
            return
        from deltalake.transaction import AddAction

        writer, self._writer = self._writer, None
        assert self._stats is not None
        try:
            writer.close()  # waits for the last row group
            size = os.path.getsize(self._local)
        except (OSError, pa.ArrowException) as e:
            _unlink(self._local)
            raise DataFilesError(f"cannot write a data file of the table at {self.shown}: "
                                 f"{e}") from None
        if self._folder is None:
            self._send(self._local, self._name)
        # Arrow's allocator keeps what a file's rows freed; given back here, a run's
        # memory stays that of one file instead of creeping up file after file.
        pa.default_memory_pool().release_unused()
        self.added.append(AddAction(self._name, size, {}, int(time.time() * 1000), True,
                                    self._stats.text()))

    def _send(self, local: str, name: str) -> None:
        import obstore

        from quendrilax_tools.formats.object_files import open_store

        if self._store is None:
            self._store = open_store(self._location, bounds=self.calls.bounds)
        try:
            self.calls.run(f"storing a data file in the table at {self.shown}", obstore.put,
                           self._store, name, Path(local))
        except Exception as e:  # noqa: BLE001 - the store's errors have no common base
            raise DataFilesError(f"cannot store a data file in the table at {self.shown}: "
                                 f"{self.calls.describe(e, self.url)}") from None
        finally:
            try:
                os.unlink(local)
            except OSError:
                pass

    def discard(self) -> None:
        """Removes every file written (none is named by a version): after a failed run."""
        if self._writer is not None:
            try:
                self._writer.close()
            except Exception:  # noqa: BLE001 - the file goes anyway
                pass
            self._writer = None
            _unlink(self._local)
        names = [a.path for a in self.added]
        self.added = []
        if self._folder is not None:
            for name in names:
                _unlink(str(self._folder / name))
        elif names and self._store is not None:
            import obstore

            try:
                self.calls.run(f"removing this run's data files from {self.shown}",
                               obstore.delete, self._store, names)
            except Exception:  # noqa: BLE001 - files no version names, harmless if left
                pass
        self.forget()

    def forget(self) -> None:
        """The local scratch folder goes; the files written are the table's now."""
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass
