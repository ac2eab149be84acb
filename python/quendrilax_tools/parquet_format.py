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

import os
import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from . import disk
from .output_format import FormatError, OutputFormat, marker_format
from .time_text import to_ms as time_text_to_ms
from .values import escaped_bytes

SCHEMA_VERSION = "1"
DATASET_DIR = "documents"
HEADER_KEYS = ("__NoteId", "__UNID", "__ModifyDate")

_PART = re.compile(r"part-(\d{6,})\.parquet", re.ASCII)
_TEMP = re.compile(r"\.part-(\d{6,})\.parquet\.tmp", re.ASCII)
_OLD = re.compile(r"\.part-(\d{6,})\.parquet\.old", re.ASCII)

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

_UNID_TEXT = re.compile(r"[0-9a-f]{32}", re.ASCII)


def _old_name(part: str) -> str:
    """The hidden name a part keeps, once a fresh run replaced it, until the run's
    marker is stored."""
    return f".{part}.old"


class ParquetOutputError(FormatError):
    """The output folder does not hold what the last committed run left there."""


def _exact_and_readable(text: str) -> Tuple[str, Optional[bytes]]:
    """(a UTF-8-safe form, the exact bytes or None when the text is already exact).

    Names and file paths come from bytes decoded with surrogateescape; a Parquet
    string holds only valid UTF-8, so such bytes are kept beside a readable form."""
    raw = escaped_bytes(text)
    if raw is None:
        return text, None
    return raw.decode("utf-8", "replace"), raw


# Item kinds, in the order of ITEM_KINDS; each kind's values go to the list fields named.
ITEM_KINDS = ("number", "time", "text", "textlist", "richtext", "attachments")
NUMBER, TIME, TEXT, TEXTLIST, RICHTEXT, ATTACHMENTS = range(len(ITEM_KINDS))
_FIELD_KINDS = {"number": (NUMBER,), "time": (TIME,), "time_text": (TIME,),
                "text": (TEXT, TEXTLIST, RICHTEXT), "files": (ATTACHMENTS,)}


class _Batch:
    """The rows of one row group, column by column.

    Items are kept as flat columns (name, kind, number of values) and each kind's values
    in one flat list, so a document adds only strings, bytes and numbers, no container
    objects for the garbage collector to walk; the list fields' offsets and validity are
    worked out from kind and count when the batch is written."""

    def __init__(self) -> None:
        self.note_id: List[Optional[int]] = []
        self.unid: List[Optional[str]] = []
        self.modified: List[Optional[int]] = []
        self.modified_text: List[Optional[str]] = []
        self.item_counts: List[int] = []  # items per row
        self.names: List[str] = []
        self.name_bytes: Dict[int, bytes] = {}   # item index -> exact bytes of a legacy name
        self.kinds: List[int] = []
        self.counts: List[int] = []  # values per item
        self.values: Dict[str, list] = {f: [] for f in _FIELD_KINDS}
        self.files_bytes: Dict[int, List[bytes]] = {}  # item index -> exact path bytes
        self.rows = 0
        self.size = 0  # bytes of values held, roughly

    def mark(self) -> tuple:
        return len(self.names), tuple(len(v) for v in self.values.values())

    def rollback(self, mark: tuple) -> None:
        """Drops the items added after mark() (a document that could not be written)."""
        items, lengths = mark
        for index in [i for i in (*self.name_bytes, *self.files_bytes) if i >= items]:
            self.name_bytes.pop(index, None)
            self.files_bytes.pop(index, None)
        del self.names[items:], self.kinds[items:], self.counts[items:]
        for values, length in zip(self.values.values(), lengths):
            del values[length:]

    def _list_field(self, field: str, kinds: pa.Array, counts: pa.Array) -> pa.Array:
        valid = pc.is_in(kinds, value_set=pa.array(_FIELD_KINDS[field], pa.int8()))
        return _list_array(pc.if_else(valid, counts, 0), valid, self.values[field],
                           ITEM_TYPE.field(field).type.value_type)

    def record_batch(self) -> pa.RecordBatch:
        n = len(self.names)
        kinds = pa.array(self.kinds, pa.int8())
        counts = pa.array(self.counts, pa.int32())
        name_bytes = self.name_bytes
        children = [
            pa.array(self.names, pa.string()),
            pa.array([name_bytes.get(i) for i in range(n)] if name_bytes else pa.nulls(n),
                     pa.binary()),
            pc.take(pa.array(ITEM_KINDS, pa.string()), kinds),
            *(self._list_field(f, kinds, counts) for f in ("number", "time", "time_text", "text",
                                                           "files")),
            self._files_bytes(n),
        ]
        items = pa.StructArray.from_arrays(children, fields=list(ITEM_TYPE))
        columns = [
            pa.array(self.note_id, pa.int64()),
            pa.array(self.unid, pa.string()),
            pa.array(self.modified, _UTC_TIMESTAMP),
            pa.array(self.modified_text, pa.string()),
            _list_array(pa.array(self.item_counts, pa.int32()), None, items, None),
        ]
        return pa.RecordBatch.from_arrays(columns, schema=SCHEMA)

    def _files_bytes(self, n: int) -> pa.Array:
        value_type = ITEM_TYPE.field("files_bytes").type
        if not self.files_bytes:
            return pa.nulls(n, value_type)
        return pa.array([self.files_bytes.get(i) for i in range(n)], value_type)


def _list_array(lengths: pa.Array, valid: Optional[pa.Array], values: Any,
                value_type: Optional[pa.DataType]) -> pa.Array:
    """A list array of the given element counts (0 where not valid) over flat values."""
    offsets = pa.concat_arrays([pa.array([0], pa.int32()),
                                pc.cumulative_sum(lengths).cast(pa.int32())])
    if value_type is not None:
        values = pa.array(values, value_type)
    mask = None if valid is None else pc.invert(valid)
    return pa.ListArray.from_arrays(offsets, values, mask=mask)


def _item_values(key: str, value: Any) -> Tuple[int, Dict[str, list], int]:
    """(kind, values by list field, size in bytes) of the item values the write loop
    does not handle inline; TypeError for anything the module never delivers."""
    if isinstance(value, str):
        return TIME, {"time": [time_text_to_ms(value)], "time_text": [value]}, len(value) + 8
    if isinstance(value, tuple) and all(isinstance(v, bytes) for v in value):
        return TEXTLIST, {"text": value}, sum(map(len, value))
    if isinstance(value, list) and all(isinstance(v, bytes) for v in value):
        return RICHTEXT, {"text": value}, sum(map(len, value))
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return ATTACHMENTS, {"files": value}, sum(map(len, value))
    if isinstance(value, (bytes, float)):
        return (TEXT, {"text": [value]}, len(value)) if isinstance(value, bytes) else \
            (NUMBER, {"number": [value]}, 8)
    if isinstance(value, tuple):
        # Number, date-time and note-reference lists, until they get columns of
        # their own: numbers and times flat (range pairs as their two ends),
        # note references as texts.
        flat = [x for v in value for x in (v if isinstance(v, tuple) else (v,))]
        if all(isinstance(v, float) for v in flat):
            return NUMBER, {"number": flat}, 8 * len(flat)
        if all(isinstance(v, str) and _UNID_TEXT.fullmatch(v) for v in flat):
            texts = [v.encode("ascii") for v in flat]
            return TEXTLIST, {"text": texts}, sum(map(len, texts))
        if all(isinstance(v, str) for v in flat):
            return TIME, {"time": [time_text_to_ms(v) for v in flat], "time_text": flat}, \
                sum(len(v) + 8 for v in flat)
    raise TypeError(f"item {key!r}: a value of type {type(value).__name__} "
                    "is not one the export delivers")


class ParquetFormat(OutputFormat):
    """OutputFormat writing OUTDIR/documents/ as a Parquet dataset (see the module text).

    Memory stays bounded: rows are buffered up to batch_rows rows or batch_bytes bytes
    of values and then written as one row group; a part file is closed after part_rows
    rows and the next one begun."""

    name = "parquet"

    def __init__(self, batch_rows: int = 10_000, batch_bytes: int = 8 << 20,
                 part_rows: int = 1_000_000, compression: str = "zstd") -> None:
        self.batch_rows = batch_rows
        self.batch_bytes = batch_bytes
        self.part_rows = part_rows
        self.compression = compression
        self._reset()

    def _reset(self) -> None:
        self._dir: Optional[Path] = None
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
        if not isinstance(committed, dict) or marker_format(committed) != "parquet":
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
        disk.sync(self._dir)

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
        mark = batch.mark()
        try:
            size, header = self._add_items(batch, document)
        except BaseException:
            batch.rollback(mark)  # only a whole document enters the batch
            raise
        batch.item_counts.append(len(batch.names) - mark[0])
        modified = header.get("__ModifyDate")
        batch.note_id.append(header.get("__NoteId"))
        batch.unid.append(header.get("__UNID"))
        batch.modified.append(time_text_to_ms(modified) if modified is not None else None)
        batch.modified_text.append(modified)
        batch.rows += 1
        batch.size += size
        if batch.rows >= self.batch_rows or batch.size >= self.batch_bytes:
            self._flush()

    def _add_items(self, batch: _Batch, document: dict) -> Tuple[int, Dict[str, Any]]:
        """Adds the document's items to the batch; returns their size and the header."""
        header: Dict[str, Any] = {}
        size = 64
        names = self._names
        add_name, add_kind, add_count = batch.names.append, batch.kinds.append, batch.counts.append
        numbers, texts = batch.values["number"], batch.values["text"]
        for key, value in document.items():
            kind = type(value)
            if key in HEADER_KEYS and kind is (int if key == "__NoteId" else str):
                header[key] = value
                continue
            name, name_bytes = names.get(key) or self._name_fields(key)
            if name_bytes is not None:
                batch.name_bytes[len(batch.names)] = name_bytes
            # Texts and numbers inline: this loop runs once for every item of the run.
            if kind is bytes:
                add_kind(TEXT)
                add_count(1)
                texts.append(value)
                size += len(value) + 32
            elif kind is float:
                add_kind(NUMBER)
                add_count(1)
                numbers.append(value)
                size += 40
            else:
                code, values, value_size = _item_values(key, value)
                if code == ATTACHMENTS:
                    values = self._attachment_values(batch, values["files"])
                for field, field_values in values.items():
                    batch.values[field].extend(field_values)
                add_kind(code)
                add_count(len(next(iter(values.values()))))
                size += value_size + 32
            add_name(name)
        return size, header

    @staticmethod
    def _attachment_values(batch: _Batch, paths: List[str]) -> Dict[str, list]:
        readable = [_exact_and_readable(p) for p in paths]
        if any(raw is not None for _, raw in readable):
            batch.files_bytes[len(batch.names)] = [os.fsencode(p) for p in paths]
        return {"files": [r for r, _ in readable]}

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
            disk.sync(temp)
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
        disk.sync(self._dir)
        return self.marker(schema=int(SCHEMA_VERSION), parts=self._kept + self._placed)

    def finish(self) -> None:
        """Called once the run's state holds the marker that commit() returned: the
        parts that run replaced are no longer needed to undo it."""
        folder = self._dir
        self._reset()
        for entry in disk.entries(folder) if folder is not None else ():
            if _OLD.fullmatch(entry):
                disk.remove(folder / entry)

    def abort(self) -> None:
        """Before finish(): this run's parts go and the parts it replaced come back,
        whether commit() has not run, failed half way or returned."""
        try:
            self._close_writer()
        except Exception:  # noqa: BLE001 - the file is removed below either way
            pass
        if self._dir is None:
            return
        for path in [*self._temps, *(self._dir / name for name in self._placed)]:
            disk.remove(path)
        for name in self._hidden:
            os.replace(self._dir / _old_name(name), self._dir / name)
        disk.sync(self._dir)
        self._reset()
