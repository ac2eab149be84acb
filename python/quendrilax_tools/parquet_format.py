"""Parquet output: one dataset per database, OUTDIR/documents/part-NNNNNN.parquet.

One row per document. The three header keys are typed columns; the items are one
list column of structs, so that every document has the same schema whatever items
it carries, and every value keeps its kind and its exact bytes:

    __NoteId          int64                    null when an item of that name replaced it
    __UNID            string
    __ModifyDate      timestamp[ms, UTC]       null when its text is not a time we read
    __ModifyDateText  string                   the text exactly as delivered
    items             list<struct<
        name          string                   the item's name (U+FFFD for bytes that are not UTF-8)
        name_bytes    binary                   the name's exact bytes; null when `name` is exact
        type          string                   number | time | text | textlist | richtext | attachments
        number        list<double>             type number
        time          list<timestamp[ms, UTC]> type time (null element: a text we cannot read)
        time_text     list<string>             type time: the text exactly as delivered
        text          list<binary>             text (one element), textlist, richtext runs
        files         list<string>             attachments: paths relative to OUTDIR
        files_bytes   list<binary>             exact path bytes, only when a path is not UTF-8
    >>

A field that does not belong to an item's type is null; an empty text list is an
empty list, not null. The file metadata carries quendrilax.schema = SCHEMA_VERSION.

Runs are transactional: a run writes hidden temporary part files (readers skip names
that begin with a dot) and renames them into place at commit; the commit marker lists
the part files that make up the dataset.
"""

from __future__ import annotations

import datetime as dt
import os
import re
from functools import lru_cache
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pyarrow as pa
import pyarrow.parquet as pq

SCHEMA_VERSION = "1"
DATASET_DIR = "documents"
HEADER_KEYS = ("__NoteId", "__UNID", "__ModifyDate")

_PART = re.compile(r"part-(\d{6,})\.parquet")
_TEMP = re.compile(r"\.part-(\d{6,})\.parquet\.tmp")
_OLD = re.compile(r"\.part-(\d{6,})\.parquet\.old")

_UTC_TIMESTAMP = pa.timestamp("ms", tz="UTC")
ITEM_TYPE = pa.struct([
    pa.field("name", pa.string(), nullable=False),
    pa.field("name_bytes", pa.binary()),
    pa.field("type", pa.string(), nullable=False),
    pa.field("number", pa.list_(pa.float64())),
    pa.field("time", pa.list_(_UTC_TIMESTAMP)),
    pa.field("time_text", pa.list_(pa.string())),
    pa.field("text", pa.list_(pa.binary())),
    pa.field("files", pa.list_(pa.string())),
    pa.field("files_bytes", pa.list_(pa.binary())),
])
SCHEMA = pa.schema([
    pa.field("__NoteId", pa.int64()),
    pa.field("__UNID", pa.string()),
    pa.field("__ModifyDate", _UTC_TIMESTAMP),
    pa.field("__ModifyDateText", pa.string()),
    pa.field("items", pa.list_(pa.field("item", ITEM_TYPE, nullable=False)), nullable=False),
], metadata={"quendrilax.schema": SCHEMA_VERSION})

_TIME_TEXT = re.compile(
    r"(\d{4})-(\d\d)-(\d\d)"
    r"(?:[T ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,6}))?)?)?"
    r"(Z|[+-]\d\d:\d\d)?")
_EPOCH_DAY = dt.date(1970, 1, 1).toordinal()


def _old_name(part: str) -> str:
    """The hidden name a part keeps, once a fresh run replaced it, until the run's
    marker is stored."""
    return f".{part}.old"


class ParquetOutputError(Exception):
    """The output folder does not hold what the last committed run left there."""


@lru_cache(maxsize=8192)
def time_text_to_ms(text: str) -> Optional[int]:
    """Milliseconds since 1970-01-01 UTC of a date-time text as the module writes it
    (2026-02-03T04:05:06.07Z, or a date alone, which stands for the start of its day;
    an offset such as +02:00 is honoured); None for any other text."""
    m = _TIME_TEXT.fullmatch(text)
    if m is None:
        return None
    year, month, day, hour, minute, second, fraction, zone = m.groups()
    try:
        days = dt.date(int(year), int(month), int(day)).toordinal() - _EPOCH_DAY
        clock = dt.time(int(hour or 0), int(minute or 0), int(second or 0))
    except ValueError:
        return None
    ms = ((days * 24 + clock.hour) * 60 + clock.minute) * 60_000 + clock.second * 1000
    if fraction:
        ms += int(fraction.ljust(3, "0")[:3])
    if zone and zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        ms -= sign * (int(zone[1:3]) * 60 + int(zone[4:6])) * 60_000
    return ms


def _exact_and_readable(text: str) -> Tuple[str, Optional[bytes]]:
    """(a UTF-8-safe form, the exact bytes or None when the text is already exact).

    Names and file paths come from bytes decoded with surrogateescape; a Parquet
    string holds only valid UTF-8, so such bytes are kept beside a readable form."""
    try:
        text.encode("utf-8")
        return text, None
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogateescape")
        return raw.decode("utf-8", "replace"), raw


class _ListColumn:
    """Offsets, values and validity of one list<...> child, built up item by item."""

    __slots__ = ("offsets", "values", "valid")

    def __init__(self) -> None:
        self.offsets: List[int] = [0]
        self.values: List[Any] = []
        self.valid: List[bool] = []

    def add(self, values) -> None:
        self.values.extend(values)
        self.offsets.append(len(self.values))
        self.valid.append(True)

    def add_null(self) -> None:
        self.offsets.append(len(self.values))
        self.valid.append(False)

    def array(self, value_type: pa.DataType) -> pa.Array:
        mask = pa.array([not v for v in self.valid], pa.bool_())
        return pa.ListArray.from_arrays(pa.array(self.offsets, pa.int32()),
                                        pa.array(self.values, value_type), mask=mask)


_LIST_FIELDS = ("number", "time", "time_text", "text", "files", "files_bytes")


class _Batch:
    """The rows of one row group, column by column."""

    def __init__(self) -> None:
        self.note_id: List[Optional[int]] = []
        self.unid: List[Optional[str]] = []
        self.modified: List[Optional[int]] = []
        self.modified_text: List[Optional[str]] = []
        self.item_offsets: List[int] = [0]
        self.name: List[str] = []
        self.name_bytes: List[Optional[bytes]] = []
        self.type: List[str] = []
        self.lists = {field: _ListColumn() for field in _LIST_FIELDS}
        self.rows = 0
        self.size = 0  # bytes of values held, roughly

    def add_item(self, name: str, name_bytes: Optional[bytes], kind: str,
                 fields: Dict[str, list]) -> None:
        self.name.append(name)
        self.name_bytes.append(name_bytes)
        self.type.append(kind)
        for field, column in self.lists.items():
            values = fields.get(field)
            if values is None:
                column.add_null()
            else:
                column.add(values)

    def end_row(self) -> None:
        self.item_offsets.append(len(self.name))
        self.rows += 1

    def record_batch(self) -> pa.RecordBatch:
        children = [
            pa.array(self.name, pa.string()),
            pa.array(self.name_bytes, pa.binary()),
            pa.array(self.type, pa.string()),
        ] + [self.lists[f].array(ITEM_TYPE.field(f).type.value_type) for f in _LIST_FIELDS]
        items = pa.StructArray.from_arrays(children, fields=list(ITEM_TYPE))
        columns = [
            pa.array(self.note_id, pa.int64()),
            pa.array(self.unid, pa.string()),
            pa.array(self.modified, _UTC_TIMESTAMP),
            pa.array(self.modified_text, pa.string()),
            pa.ListArray.from_arrays(pa.array(self.item_offsets, pa.int32()), items,
                                     type=SCHEMA.field("items").type),
        ]
        return pa.RecordBatch.from_arrays(columns, schema=SCHEMA)


def _item_fields(key: str, value: Any) -> Tuple[str, Dict[str, list], int]:
    """(type, the list fields that hold the value, its size in bytes) of one item value
    as the module delivers it; TypeError for anything it never delivers."""
    if isinstance(value, float):
        return "number", {"number": [value]}, 8
    if isinstance(value, bytes):
        return "text", {"text": [value]}, len(value)
    if isinstance(value, str):
        return "time", {"time": [time_text_to_ms(value)], "time_text": [value]}, 8 + len(value)
    if isinstance(value, tuple) and all(isinstance(v, bytes) for v in value):
        return "textlist", {"text": list(value)}, sum(map(len, value))
    if isinstance(value, list) and all(isinstance(v, bytes) for v in value):
        return "richtext", {"text": value}, sum(map(len, value))
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        readable = [_exact_and_readable(p) for p in value]
        fields = {"files": [r for r, _ in readable]}
        if any(raw is not None for _, raw in readable):
            fields["files_bytes"] = [os.fsencode(p) for p in value]
        return "attachments", fields, sum(map(len, value))
    raise TypeError(f"item {key!r}: a value of type {type(value).__name__} "
                    "is not one the export delivers")


def _fsync(path: Path) -> None:
    """Flushes a file, or a folder's entries, to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class ParquetFormat:
    """OutputFormat writing OUTDIR/documents/ as a Parquet dataset (see the module text).

    Memory stays bounded: rows are buffered up to batch_rows rows or batch_bytes bytes
    of values and then written as one row group; a part file is closed after part_rows
    rows and the next one begun."""

    name = "parquet"

    def __init__(self, batch_rows: int = 10_000, batch_bytes: int = 32 << 20,
                 part_rows: int = 1_000_000, compression: str = "zstd") -> None:
        self.batch_rows = batch_rows
        self.batch_bytes = batch_bytes
        self.part_rows = part_rows
        self.compression = compression
        self._reset()

    def _reset(self) -> None:
        self._dir: Optional[Path] = None
        self._finished: Optional[Path] = None  # the folder of the last commit
        self._append = False
        self._kept: List[str] = []      # committed parts this run builds on
        self._replaced: List[str] = []  # parts a fresh run removes at commit
        self._temps: List[Path] = []    # this run's part files, under their temporary names
        self._placed: List[str] = []    # this run's parts renamed into place by commit()
        self._hidden: List[str] = []    # replaced parts that commit() has hidden
        self._next = 1
        self._writer: Optional[pq.ParquetWriter] = None
        self._part_rows = 0
        self._batch = _Batch()
        self._names: Dict[str, Tuple[str, Optional[bytes]]] = {}

    # -- the dataset folder --------------------------------------------------------

    def _listing(self) -> Dict[str, Dict[str, int]]:
        """Part files, temporary parts and replaced parts in the folder, with their numbers."""
        found: Dict[str, Dict[str, int]] = {"part": {}, "temp": {}, "old": {}}
        for entry in os.listdir(self._dir):
            for kind, pattern in (("part", _PART), ("temp", _TEMP), ("old", _OLD)):
                m = pattern.fullmatch(entry)
                if m:
                    found[kind][entry] = int(m.group(1))
                    break
        return found

    @staticmethod
    def _committed_parts(committed: Optional[dict]) -> Optional[List[str]]:
        """The part files a marker lists; None for no marker or one of another format."""
        if not isinstance(committed, dict) or committed.get("format") != "parquet":
            return None
        parts = committed.get("parts")
        if not isinstance(parts, list) or not all(isinstance(p, str) and _PART.fullmatch(p)
                                                  for p in parts):
            return None
        return parts

    def open(self, outdir: Path, committed: Optional[dict], append: bool) -> None:
        self._reset()
        folder = Path(outdir) / DATASET_DIR
        folder.mkdir(parents=True, exist_ok=True)
        self._dir = folder
        self._append = append
        # Appending to nothing committed: whatever parts are there came after it.
        marker = [] if append and committed is None else self._committed_parts(committed)
        if append and marker is None:
            raise ParquetOutputError(
                "the saved state does not describe a Parquet output; "
                "export again without --incremental")
        found = self._listing()
        parts, temps, olds = found["part"], found["temp"], found["old"]
        if marker is not None:
            missing = [p for p in marker if p not in parts and _old_name(p) not in olds]
            if missing and append:
                raise ParquetOutputError(
                    f"{folder} lacks {missing[0]}, which the last run committed; "
                    "export again without --incremental")
            if not missing:
                self._back_to(marker, parts, olds)
                found = self._listing()
                parts, olds = found["part"], found["old"]
        self._next = max([*parts.values(), *temps.values(), *olds.values(), 0]) + 1
        # Temporary parts belong to runs that never committed; replaced parts, to
        # runs whose marker is now the one in force.
        for name in [*temps, *olds]:
            os.unlink(folder / name)
        if append:
            self._kept = list(marker or [])
        else:
            self._replaced = sorted(parts)

    def _back_to(self, marker: List[str], parts: Dict[str, int], olds: Dict[str, int]) -> None:
        """Makes the folder's parts those of `marker`: a run that replaced them, or added
        to them, and died before its marker was stored, is undone."""
        for name in marker:
            if name not in parts:
                os.replace(self._dir / _old_name(name), self._dir / name)
        for name in parts:
            if name not in marker:
                os.unlink(self._dir / name)
        _fsync(self._dir)

    # -- writing -------------------------------------------------------------------

    def _name_fields(self, key: str) -> Tuple[str, Optional[bytes]]:
        fields = self._names.get(key)
        if fields is None:
            if len(self._names) >= 65536:
                self._names.clear()
            fields = self._names[key] = _exact_and_readable(key)
        return fields

    def write(self, document: dict) -> None:
        if self._dir is None:
            raise RuntimeError("write() before open()")
        batch = self._batch
        header: Dict[str, Any] = {}
        items: List[Tuple[str, Optional[bytes], str, Dict[str, list]]] = []
        size = 0
        for key, value in document.items():
            if key in HEADER_KEYS and type(value) is (int if key == "__NoteId" else str):
                header[key] = value
                continue
            kind, fields, value_size = _item_fields(key, value)
            name, name_bytes = self._name_fields(key)
            items.append((name, name_bytes, kind, fields))
            size += value_size + len(name) + 16
        # Only a whole document enters the batch, so a value that raises leaves it sound.
        modified = header.get("__ModifyDate")
        batch.note_id.append(header.get("__NoteId"))
        batch.unid.append(header.get("__UNID"))
        batch.modified.append(time_text_to_ms(modified) if modified is not None else None)
        batch.modified_text.append(modified)
        for entry in items:
            batch.add_item(*entry)
        batch.end_row()
        batch.size += size + 64
        if batch.rows >= self.batch_rows or batch.size >= self.batch_bytes:
            self._flush()

    def _flush(self) -> None:
        batch, self._batch = self._batch, _Batch()
        if batch.rows == 0:
            return
        if self._writer is None:
            temp = self._dir / f".part-{self._next:06d}.parquet.tmp"
            self._next += 1
            self._temps.append(temp)
            self._writer = pq.ParquetWriter(temp, SCHEMA, compression=self.compression)
            self._part_rows = 0
        self._writer.write_batch(batch.record_batch(), row_group_size=batch.rows)
        self._part_rows += batch.rows
        if self._part_rows >= self.part_rows:
            self._close_writer()

    def _close_writer(self) -> None:
        writer, self._writer = self._writer, None
        if writer is not None:
            writer.close()

    # -- the end of a run ----------------------------------------------------------

    def commit(self) -> dict:
        if self._dir is None:
            raise RuntimeError("commit() before open()")
        self._flush()
        self._close_writer()
        if not self._temps and not self._kept:
            # A dataset with no documents still has one part: readers then know its schema.
            temp = self._dir / f".part-{self._next:06d}.parquet.tmp"
            self._next += 1
            pq.write_table(SCHEMA.empty_table(), temp, compression=self.compression)
            self._temps.append(temp)
        for temp in self._temps:
            _fsync(temp)
        # A fresh run hides the parts it replaces first, so that readers never see both;
        # they stay until finish(), so that open() can bring them back. abort() undoes
        # a commit that fails half way by these two lists.
        for name in self._replaced:
            os.replace(self._dir / name, self._dir / _old_name(name))
            self._hidden.append(name)
        for temp in list(self._temps):
            final = temp.name[1:-len(".tmp")]
            os.replace(temp, self._dir / final)
            self._temps.remove(temp)
            self._placed.append(final)
        _fsync(self._dir)
        new_parts = self._placed
        marker = {"format": "parquet", "schema": int(SCHEMA_VERSION),
                  "parts": self._kept + new_parts}
        folder = self._dir
        self._reset()
        self._finished = folder
        return marker

    def finish(self, outdir: Optional[Path] = None) -> None:
        """Called once the run's state holds the marker that commit() returned: the
        parts that run replaced are no longer needed to undo it."""
        folder = Path(outdir) / DATASET_DIR if outdir is not None else self._finished
        if folder is None or not folder.is_dir():
            return
        for entry in os.listdir(folder):
            if _OLD.fullmatch(entry):
                os.unlink(folder / entry)

    def abort(self) -> None:
        try:
            self._close_writer()
        except Exception:  # noqa: BLE001 - the file is removed below either way
            pass
        for path in [*self._temps, *(self._dir / name for name in self._placed)]:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        for name in self._hidden:
            os.replace(self._dir / _old_name(name), self._dir / name)
        self._reset()
