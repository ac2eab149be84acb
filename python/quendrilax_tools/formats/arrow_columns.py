"""Documents as Arrow record batches with one column per field, built column by column.

Every batch has the header columns, then one column per (item name, kind) that its
documents hold (field_names.py decides the names), then __raw:

    __NoteId          int64
    __UNID            string
    __ModifyDate      timestamp[ms, UTC]    null when its text is not a time we read
    __ModifyDateText  string                the text exactly as delivered
    __Deleted         bool                  true for a deletion record
    __Database        string                the database the row came from (a builder
                                            given one: a run's output); one value in
                                            every row, which Parquet keeps as a
                                            dictionary
    NAME...           by kind: number float64, numbers list<float64>, time timestamp,
                      times list<timestamp>, text string, texts list<string>, range
                      pairs list<struct<low, high>> of float64 or timestamp
    __raw             map<string, list<binary>>: column -> the exact bytes of each entry
                      (one for a single value), where the column cannot say them: texts
                      that are not UTF-8 (U+FFFD in the column) and time texts that are not
                      the platform's full form (a date alone: the start of its day in
                      the column; a text we cannot read: null in the column)

The schema's metadata says quendrilax.schema = SCHEMA_VERSION and maps each item column
to its item name and kind (quendrilax.columns, JSON; item_hex holds a name's exact bytes
when the column name shows \\xNN for them); each item field carries the same in its own
metadata, which survives any merging of schemas.

A writer whose schema is fixed (a Parquet part) writes a batch through conform() while
fits() holds, and starts a new part with the batch's schema when it does not.
"""

from __future__ import annotations

import json
import re
from itertools import accumulate, repeat
from operator import itemgetter
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple

import pyarrow as pa

# The compute functions themselves: the pyarrow.compute module around them takes
# longer to import than writing a batch does.
from pyarrow._compute import CastOptions, MatchSubstringOptions, call_function

from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.implementation import BatchRowsWriter
from quendrilax_tools.rules import (
    DATABASE,
    DELETED,
    HEADER_TYPES,
    MODIFIED,
    MODIFIED_TEXT,
    NOTE_ID,
    NUMBER,
    NUMBER_RANGES,
    NUMBERS,
    OWN_HEADER_KEYS,
    RANGES_OF,
    RAW_KEY,
    SHAPES_LIMIT,
    TEXT,
    TEXTS,
    TIME,
    TIME_RANGES,
    TIMES,
    UNID,
    is_header,
    own_header,
    row_size,
    split_ranges,
    value_kind,
)
from quendrilax_tools.time_text import to_ms as time_text_to_ms

SCHEMA_VERSION = "2"
SCHEMA_KEY = b"quendrilax.schema"
COLUMNS_KEY = b"quendrilax.columns"
ITEM_KEY = b"quendrilax.item"
ITEM_HEX_KEY = b"quendrilax.item_hex"
KIND_KEY = b"quendrilax.kind"

TIMESTAMP = pa.timestamp("ms", tz="UTC")
KIND_TYPES = {
    NUMBER: pa.float64(),
    NUMBERS: pa.list_(pa.float64()),
    TIME: TIMESTAMP,
    TIMES: pa.list_(TIMESTAMP),
    TEXT: pa.string(),
    TEXTS: pa.list_(pa.string()),
    NUMBER_RANGES: pa.list_(pa.struct([("low", pa.float64()), ("high", pa.float64())])),
    TIME_RANGES: pa.list_(pa.struct([("low", TIMESTAMP), ("high", TIMESTAMP)])),
}
RAW_TYPE = pa.map_(pa.string(), pa.list_(pa.binary()))
HEADER_FIELDS = [
    pa.field(NOTE_ID, pa.int64()),
    pa.field(UNID, pa.string()),
    pa.field(MODIFIED, TIMESTAMP),
    pa.field(MODIFIED_TEXT, pa.string()),
    pa.field(DELETED, pa.bool_(), nullable=False),
]
RAW_FIELD = pa.field(RAW_KEY, RAW_TYPE)
DATABASE_FIELD = pa.field(DATABASE, pa.string())

BATCH_ROWS = 10_000
BATCH_BYTES = 8 << 20




# The platform's full time text, the one form a timestamp column gives back exactly.
_FULL_TIME_PATTERN = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\dZ$"
_FULL_TIME = re.compile(_FULL_TIME_PATTERN, re.ASCII)


def exact_time_ms(text: str) -> Tuple[Optional[int], bool]:
    """The milliseconds of a time text (None when it is not one we read), and whether
    the timestamp says all the text says."""
    ms = time_text_to_ms(text)
    return ms, ms is not None and _FULL_TIME.fullmatch(text) is not None


def _text(data: bytes) -> Tuple[str, bool]:
    try:
        return data.decode("utf-8"), True
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace"), False


def _entry_text(entry: Any) -> Tuple[str, bytes, bool]:
    """(readable text, exact bytes, exact?) of a texts entry: stored bytes, or a str that
    the module decoded with surrogateescape (a path, a note reference)."""
    if type(entry) is bytes:
        text, exact = _text(entry)
        return text, entry, exact
    if isinstance(entry, str):
        raw = entry.encode("utf-8", "surrogateescape")
        text, exact = _text(raw)
        return text, raw, exact
    raise TypeError(f"a list entry of type {type(entry).__name__} is not one the export delivers")


def _time_entries(texts: Iterable[Any]) -> Tuple[List[Optional[int]], List[bytes], bool]:
    ms: List[Optional[int]] = []
    raw: List[bytes] = []
    exact = True
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"a date-time of type {type(text).__name__} is not one the "
                            "export delivers")
        value, ok = exact_time_ms(text)
        ms.append(value)
        raw.append(text.encode("utf-8", "surrogateescape"))
        exact = exact and ok
    return ms, raw, exact


def _numbers(values: Iterable[Any]) -> List[float]:
    out = []
    for v in values:
        if type(v) is not float:
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                raise TypeError(f"a number of type {type(v).__name__} is not one the export "
                                "delivers")
            v = float(v)
        out.append(v)
    return out


def _pairs(pairs: Tuple[Any, ...]) -> List[Any]:
    for p in pairs:
        if type(p) is not tuple or len(p) != 2:
            raise TypeError("a range pair is not a two-element tuple")
    return [x for p in pairs for x in p]


def cell(kind: str, value: Any) -> Tuple[Any, Optional[List[bytes]]]:
    """The column cell of one value of `kind` (a singles list for a list with range
    pairs), and the exact bytes of its entries when the cell does not hold them."""
    if kind == TEXT:
        text, exact = _text(value)
        return text, None if exact else [value]
    if kind == NUMBER:
        return float(value), None
    if kind == TIME:
        ms, raw, exact = _time_entries((value,))
        return ms[0], None if exact else raw
    if kind == TEXTS:
        texts: List[str] = []
        entries: List[bytes] = []
        all_exact = True
        for entry in value:
            text, stored, exact = _entry_text(entry)
            texts.append(text)
            entries.append(stored)
            all_exact = all_exact and exact
        return texts, None if all_exact else entries
    if kind == NUMBERS:
        return _numbers(value), None
    if kind == TIMES:
        ms, raw, exact = _time_entries(value)
        return ms, None if exact else raw
    if kind == NUMBER_RANGES:
        flat = _numbers(_pairs(value))
        return [{"low": flat[i], "high": flat[i + 1]} for i in range(0, len(flat), 2)], None
    if kind == TIME_RANGES:
        ms, raw, exact = _time_entries(_pairs(value))
        return ([{"low": ms[i], "high": ms[i + 1]} for i in range(0, len(ms), 2)],
                None if exact else raw)
    raise ValueError(f"unknown kind {kind!r}")


# Time texts already read: (milliseconds, whether the timestamp says all the text says).
_TIME_CACHE: Dict[str, Tuple[Optional[int], bool]] = {}
# The same, for a column of them at a time: the milliseconds, and the texts they
# say less than.
_TIME_MS: Dict[str, Optional[int]] = {}
_TIME_INEXACT: Set[str] = set()
_UNKNOWN: Any = object()
_CACHE_ROWS = 1 << 13
_TEXT_HEADERS = frozenset(k for k, t in HEADER_TYPES.items() if t is str)


def _all_bytes(value: Any) -> bool:
    for entry in value:
        if type(entry) is not bytes:
            return False
    return True


def _entry_types(value: Any) -> str:
    return " and ".join(sorted({type(e).__name__ for e in value}))


class _Column:
    """One item column of the batch being built: its cells, None where a row has none."""

    __slots__ = ("name", "kind", "type", "field", "cells", "present", "row")

    def __init__(self, name: str, kind: str, field: "_FieldSlot") -> None:
        self.name = name
        self.kind = kind
        self.type = KIND_TYPES[kind]
        self.field = field
        self.cells: List[Any] = []
        self.present = 0   # rows of this batch with a value here
        self.row = -1      # the serial of the last document that wrote here


class _FieldSlot:
    """One field's columns, and which key of which document last wrote to it: a second
    spelling of the same name in a document (Amount, then amount) replaces the first's
    value, as a later item of the same name does."""

    __slots__ = ("serial", "key", "columns")

    def __init__(self) -> None:
        self.serial = -1
        self.key = ""
        self.columns: List[_Column] = []


# One document's values, in the order of its keys.
Row = Tuple[Any, ...]

_NO_PLAN: Any = object()


class _Plan:
    """Documents of one sequence of keys, each value of one type: taken whole (their
    values as one tuple) and sorted into columns at take(). Every column they need
    exists already, since the first such document went item by item. Their header
    values stay in the rows until take().

    `rows` and `index` are registered with the builder's BatchRowsWriter, which takes
    such documents without Python: they are emptied in place, never replaced."""

    __slots__ = ("types", "columns", "texts", "lists", "note_id", "unid", "modified",
                 "deleted", "rows", "index", "_text_lengths")

    def __init__(self, types: Tuple[type, ...]) -> None:
        self.types = types
        self.columns: List[Optional[_Column]] = []  # by position; None for a header
        self.texts: List[int] = []   # positions of texts, text lists
        self.lists: List[int] = []
        self.note_id = self.unid = self.modified = self.deleted = -1
        self.rows: List[Row] = []
        self.index: List[int] = []   # each row's place in the batch
        self._text_lengths: Any = None

    def header(self, position: int, values: List[Row], default: Any) -> List[Any]:
        """One header's values of the rows (their column `values`, from zip(*rows))."""
        if position < 0:
            return [default] * len(self.index)
        return list(values[position])

    def done(self) -> None:
        texts = self.texts
        if len(texts) > 1:
            getter = itemgetter(*texts)
            self._text_lengths = lambda values: sum(map(len, getter(values)))
        elif texts:
            position = texts[0]
            self._text_lengths = lambda values: len(values[position])
        else:
            self._text_lengths = lambda values: 0

    def add(self, values: Row, row: int) -> Optional[int]:
        """Takes one document's values (of this plan's types) as row `row`; returns the
        size it adds, or None when a list is not one of texts (it goes item by item).
        BatchRowsWriter makes the same estimate."""
        text_bytes = self._text_lengths(values)
        count = 0
        for position in self.lists:
            entries = values[position]
            if not entries or not _all_bytes(entries):
                return None
            count += len(entries)
            text_bytes += sum(map(len, entries))
        size = row_size(len(values), text_bytes, count)
        self.rows.append(values)
        self.index.append(row)
        return size


class BatchBuilder:
    """Collects documents into the columns of one record batch at a time.

    add() takes one document (whole, or not at all: a value the module never delivers
    raises TypeError and leaves the batch as it was) and says when the batch is full
    (batch_rows documents, or about batch_bytes bytes of values); take() returns the
    batch and starts the next. The field names are kept across batches in `names`,
    which a caller may bring from an earlier run (FieldNames.from_state()).

    `writer` (a FastWriter) takes documents of the shapes that _plan() allows whole,
    as add() would, without a Python frame per document; when it fills the batch it
    calls `on_full()`, which is to take() the batch and write it. It keeps the batch's
    row count and size (`rows`, `size`), which add() shares.

    With `database`, every batch has the __Database column after the header, holding it.
    """

    def __init__(self, names: Optional[FieldNames] = None, batch_rows: int = BATCH_ROWS,
                 batch_bytes: int = BATCH_BYTES,
                 on_full: Optional[Callable[[], None]] = None,
                 database: Optional[str] = None) -> None:
        if batch_rows < 1:
            raise ValueError("batch_rows must be at least 1")
        self.names = names if names is not None else FieldNames()
        self.database = database
        self.batch_rows = batch_rows
        self.batch_bytes = batch_bytes
        self._on_full = on_full
        self.writer = BatchRowsWriter(self._full, batch_rows, batch_bytes)
        self._by_key: Dict[Tuple[str, str], _Column] = {}
        self._texts: Dict[str, _Column] = {}    # by key, for the kinds handled inline
        self._numbers: Dict[str, _Column] = {}
        self._lists: Dict[str, _Column] = {}
        self._times: Dict[str, _Column] = {}
        self._by_name: Dict[str, _Column] = {}
        self._slots: Dict[int, _FieldSlot] = {}
        self._serial = 0
        self._row_raw: Optional[Dict[str, List[bytes]]] = None  # the current document's
        # By a document's keys in order: how to take such documents whole.
        self._plans: Dict[Tuple[str, ...], Optional[_Plan]] = {}
        self._reset()

    @property
    def rows(self) -> int:
        """Documents in the batch being built."""
        return self.writer.rows

    @property
    def size(self) -> int:
        """The batch's size so far, roughly, in bytes."""
        return self.writer.size

    def _full(self) -> None:
        if self._on_full is None:
            raise RuntimeError("the batch is full and the builder has no on_full to take it")
        self._on_full()

    def _reset(self) -> None:
        self.writer.rows = 0
        self.writer.size = 0
        # The header of the documents added item by item, and their places in the batch.
        self._own_rows: List[int] = []
        self._note_ids: List[Optional[int]] = []
        self._unids: List[Optional[str]] = []
        self._modified: List[Optional[str]] = []
        self._deleted: List[bool] = []
        # Those documents' own __raw entries, by place in the batch.
        self._row_raws: Dict[int, List[Tuple[str, List[bytes]]]] = {}
        # Every row's __raw entries, during take().
        self._raw: List[Optional[List[Tuple[str, List[bytes]]]]] = []
        # (column, rows, texts) of time texts that _place() found the column cannot say.
        self._late_raw: List[Tuple[str, List[int], List[str]]] = []
        for column in self._by_name.values():
            column.cells = []
            column.present = 0
        for plan in self._plans.values():
            if plan is not None:
                del plan.rows[:]
                del plan.index[:]

    # -- one document ----------------------------------------------------------

    def add(self, document: Dict[str, Any]) -> bool:
        """Adds one document; True when the batch should be taken now."""
        if own_header(document) is not None:
            # Items replaced header values: the plans cannot tell which is which.
            return self._add_item_by_item(document)
        keys = tuple(document)
        plan = self._plans.get(keys, _NO_PLAN)
        if plan is not None and plan is not _NO_PLAN:
            values = tuple(document.values())
            if tuple(map(type, values)) == plan.types:
                counts = self.writer
                size = plan.add(values, counts.rows)
                if size is not None:
                    counts.rows += 1
                    counts.size += size
                    return counts.rows >= self.batch_rows or counts.size >= self.batch_bytes
        full = self._add_item_by_item(document)
        if plan is _NO_PLAN and len(self._plans) < SHAPES_LIMIT:
            plan = self._plans[keys] = self._plan(document)
            if plan is not None and all(type(key) is str for key in keys):
                self.writer.register(keys, plan.types, plan.rows, plan.index, plan.texts,
                                     plan.lists)
        return full

    def _plan(self, document: Dict[str, Any]) -> Optional["_Plan"]:
        """How documents with exactly these keys, each value of the type it has here,
        can be taken whole and sorted into columns at take(); None when this document
        has a value of another kind or two spellings of one name."""
        plan = _Plan(tuple(map(type, document.values())))
        fields = set()
        for position, (key, value) in enumerate(document.items()):
            kind = type(value)
            column = None
            if kind is str and key in _TEXT_HEADERS:
                setattr(plan, "unid" if key == UNID else "modified", position)
            elif key in HEADER_TYPES and kind is HEADER_TYPES[key]:
                setattr(plan, "note_id" if key == NOTE_ID else "deleted", position)
            elif kind is bytes:
                column = self._texts.get(key)
                plan.texts.append(position)
            elif kind is float:
                column = self._numbers.get(key)
            elif kind is str:
                column = self._times.get(key)
            elif (kind is tuple or kind is list) and value and type(value[0]) is bytes:
                column = self._lists.get(key)
                plan.lists.append(position)
            else:
                return None
            if column is None:
                if position not in (plan.note_id, plan.unid, plan.modified, plan.deleted):
                    return None
            elif id(column.field) in fields:
                return None
            else:
                fields.add(id(column.field))
            plan.columns.append(column)
        plan.done()
        return plan

    def _add_item_by_item(self, document: Dict[str, Any]) -> bool:
        self._serial += 1
        serial = self._serial
        counts = self.writer
        row = counts.rows
        own = own_header(document)
        header: Dict[str, Any] = {} if own is None else dict(zip(OWN_HEADER_KEYS, own))
        self._row_raw = None
        size = 64
        texts, numbers, lists, times = self._texts, self._numbers, self._lists, self._times
        time_cache = _TIME_CACHE
        try:
            for key, value in document.items():
                kind = type(value)
                # The common kinds inline, in the common case of a field's first value in
                # the document: this runs once for every item of every document. Texts
                # and text lists keep their bytes here; take() makes them strings a
                # column at a time (and finds the few that are not UTF-8 there).
                exact = None
                if kind is bytes:
                    column = texts.get(key) or self._column(key, TEXT, document)
                    size += 16 + len(value)
                elif kind is float:
                    column = numbers.get(key) or self._column(key, NUMBER, document)
                    size += 16
                elif kind is str:
                    # is_header(), inline: __UNID, __ModifyDate
                    if key in _TEXT_HEADERS and (own is None or is_header(key, value, own)):
                        header[key] = value
                        continue
                    column = times.get(key) or self._column(key, TIME, document)
                    size += 24
                    known = time_cache.get(value)
                    if known is None:
                        known = self._time(value)
                    value, whole = known
                    if not whole:
                        exact = [document[key].encode("utf-8", "surrogateescape")]
                elif (kind is tuple or kind is list) and value and type(value[0]) is bytes:
                    if not _all_bytes(value):
                        raise TypeError(f"a list of {_entry_types(value)} is not one the "
                                        "export delivers")
                    column = lists.get(key) or self._column(key, TEXTS, document)
                    size += 16 * (len(value) + 1) + sum(map(len, value))
                elif key in HEADER_TYPES and kind is HEADER_TYPES[key] and \
                        (own is None or is_header(key, value, own)):
                    header[key] = value   # __NoteId, __Deleted
                    continue
                else:
                    size += self._add_other(key, value, document, serial, row)
                    continue
                slot = column.field
                if slot.serial == serial or exact is not None:
                    self._put(column, serial, row, key, value, exact)
                    continue
                slot.serial = serial
                slot.key = key
                cells = column.cells
                if len(cells) < row:
                    self._pad(cells, row)
                cells.append(value)
                column.present += 1
                column.row = serial
        except BaseException:
            self._drop(serial, row)
            raise
        raw = self._row_raw
        self._row_raw = None
        self._own_rows.append(row)
        self._note_ids.append(header.get(NOTE_ID))
        self._unids.append(header.get(UNID))
        self._modified.append(header.get(MODIFIED))
        self._deleted.append(header.get(DELETED, False))
        if raw:
            self._row_raws[row] = list(raw.items())
        counts.rows += 1
        counts.size += size
        return counts.rows >= self.batch_rows or counts.size >= self.batch_bytes

    @staticmethod
    def _time(text: str) -> Tuple[Optional[int], bool]:
        known = exact_time_ms(text)
        if len(_TIME_CACHE) >= _CACHE_ROWS:
            _TIME_CACHE.clear()
            _TIME_MS.clear()
            _TIME_INEXACT.clear()
        _TIME_CACHE[text] = known
        _TIME_MS[text] = known[0]
        if not known[1]:
            _TIME_INEXACT.add(text)
        return known

    def _time_column(self, texts: Tuple[str, ...]) -> Tuple[List[Optional[int]], List[int]]:
        """The milliseconds of a column of time texts, and the positions of those whose
        timestamp says less than the text."""
        ms = list(map(_TIME_MS.get, texts, repeat(_UNKNOWN)))
        if _UNKNOWN not in ms:   # nothing read here, so nothing cleared the caches
            inexact = _TIME_INEXACT
            if inexact.isdisjoint(texts):
                return ms, []
            return ms, [i for i, text in enumerate(texts) if text in inexact]
        # Reading a new text can clear the caches: each text's milliseconds and
        # exactness then come from one look-up.
        cache, read = _TIME_CACHE, self._time
        known = [cache.get(text) or read(text) for text in texts]
        return [m for m, _ in known], [i for i, (_, exact) in enumerate(known) if not exact]

    def _pad(self, cells: List[Any], row: int) -> None:
        """Nulls for the rows before `row` that have no value in the column. They count
        towards the batch's size: many fields that few documents have fill it too."""
        gap = row - len(cells)
        cells.extend([None] * gap)
        self.writer.size += 8 * gap

    def _add_other(self, key: str, value: Any, document: Dict[str, Any], serial: int,
                   row: int) -> int:
        """Every kind but text and number; returns the size it adds, roughly."""
        kind = value_kind(value)
        pairs: Tuple[Any, ...] = ()
        if kind in RANGES_OF and type(value) is tuple:
            value, pairs = split_ranges(value)
        column = self._by_key.get((key, kind)) or self._column(key, kind, document)
        content, exact = cell(column.kind, value)
        if pairs:
            ranges_kind = RANGES_OF[column.kind]
            ranges = (self._by_key.get((key, ranges_kind))
                      or self._column(key, ranges_kind, document))
            ranges_content, ranges_exact = cell(ranges_kind, pairs)
        self._put(column, serial, row, key, content, exact)
        if pairs:
            self._put(ranges, serial, row, key, ranges_content, ranges_exact)
        entries = len(value) if isinstance(value, (tuple, list)) else 1
        size = 16 * (entries + 2 * len(pairs) + 1)
        if column.kind == TEXTS:
            size += sum(len(e) for e in value)
        return size

    def _column(self, key: str, kind: str, document: Dict[str, Any]) -> _Column:
        names = self.names
        name = names.column(key, kind, document)
        column = self._by_name.get(name)
        if column is None:
            field = names.field_of(key)
            slot = self._slots.get(id(field))
            if slot is None:
                slot = self._slots[id(field)] = _FieldSlot()
            column = _Column(name, names.kind(name), slot)
            slot.columns.append(column)
            self._by_name[name] = column
        self._by_key[(key, kind)] = column
        inline = {TEXT: self._texts, NUMBER: self._numbers, TEXTS: self._lists,
                  TIME: self._times}.get(kind)
        if inline is not None:
            inline[key] = column
        return column

    def _put(self, column: _Column, serial: int, row: int, key: str, content: Any,
             exact: Optional[List[bytes]]) -> None:
        """The column's cell of this row becomes `content`; `exact`, the entries' bytes
        when the cell does not hold them, goes to the row's __raw."""
        slot = column.field
        if slot.serial == serial and slot.key != key:
            # Another spelling of this name came earlier in the document: this one wins.
            for earlier in slot.columns:
                self._clear(earlier, serial, row)
        slot.serial = serial
        slot.key = key
        cells = column.cells
        if column.row == serial:
            cells[row] = content
        else:
            if len(cells) < row:
                self._pad(cells, row)
            cells.append(content)
            column.present += 1
            column.row = serial
        raw = self._row_raw
        if exact is not None:
            if raw is None:
                raw = self._row_raw = {}
            raw[column.name] = exact
        elif raw is not None:
            raw.pop(column.name, None)

    def _clear(self, column: _Column, serial: int, row: int) -> None:
        if column.row == serial:
            del column.cells[row:]
            column.present -= 1
            column.row = -1
            if self._row_raw is not None:
                self._row_raw.pop(column.name, None)

    def _drop(self, serial: int, row: int) -> None:
        """Takes back what a document that failed half way had written."""
        self._row_raw = None
        for column in self._by_name.values():
            if column.row == serial:
                del column.cells[row:]
                column.present -= 1
                column.row = -1

    # -- the batch ---------------------------------------------------------------

    def _place(self, plan: "_Plan", n: int) -> List[Row]:
        """The values of the documents taken whole by `plan` into their columns' cells;
        times made milliseconds, with their text in __raw where they say less. Returns
        the rows' values by position, for their header."""
        whole = len(plan.index) == n   # every row of the batch: the cells are empty
        by_position = list(zip(*plan.rows))
        values: Any
        for column, values in zip(plan.columns, by_position):
            if column is None:
                continue
            column.present += len(plan.index)
            cells = column.cells
            if column.kind == TIME:
                ms, inexact = self._time_column(values)
                if len(inexact) == len(values):
                    self._late_raw.append((column.name, list(plan.index), list(values)))
                elif inexact:
                    index = plan.index
                    self._late_raw.append((column.name, [index[i] for i in inexact],
                                           [values[i] for i in inexact]))
                values = ms
            if whole:
                column.cells = list(values)
                continue
            if len(cells) < n:
                cells.extend([None] * (n - len(cells)))
            for row, value in zip(plan.index, values):
                cells[row] = value
        return by_position

    def _headers(self, n: int, placed: List[Tuple["_Plan", List[Row]]]) -> List[List[Any]]:
        """The header columns (note ID, UNID, modified, deleted) of the batch's n rows:
        from the documents added item by item and from the rows of each plan."""
        sources: List[Tuple[Any, List[Any]]] = []
        if self._own_rows:
            sources.append((self._own_rows, [self._note_ids, self._unids, self._modified,
                                             self._deleted]))
        for plan, values in placed:
            sources.append((plan.index, [plan.header(plan.note_id, values, None),
                                         plan.header(plan.unid, values, None),
                                         plan.header(plan.modified, values, None),
                                         plan.header(plan.deleted, values, False)]))
        if len(sources) == 1:   # one source holds every row, in order
            return sources[0][1]
        columns: List[List[Any]] = [[None] * n, [None] * n, [None] * n, [False] * n]
        for index, values in sources:
            for column, source in zip(columns, values):
                for row, value in zip(index, source):
                    column[row] = value
        return columns

    def _raw_array(self, n: int) -> pa.Array:
        """The __raw column: the rows' own entries, and the time texts that _place()
        noted. Built from those texts' arrays when they are the only entries (one
        column of dates alone, the common case), else row by row."""
        raw, late = self._raw, self._late_raw
        if late and len(late) == 1 and raw.count(None) == n:
            name, rows, texts = late[0]
            try:
                data = pa.array(texts, pa.binary())
            except UnicodeEncodeError:   # a text with bytes that are not UTF-8
                data = None
            count = len(rows)
            if data is not None and count == n:   # every row has one entry
                return pa.MapArray.from_arrays(
                    pa.array(range(n + 1), pa.int32()), pa.array([name] * n, pa.string()),
                    pa.ListArray.from_arrays(pa.array(range(n + 1), pa.int32()), data),
                    type=RAW_TYPE)
            if data is not None:
                has = [0] * n
                for row in rows:
                    has[row] = 1
                return pa.MapArray.from_arrays(
                    pa.array([0, *accumulate(has)], pa.int32()),
                    pa.array([name] * count, pa.string()),
                    pa.ListArray.from_arrays(pa.array(range(count + 1), pa.int32()), data),
                    type=RAW_TYPE, mask=pa.array([not h for h in has], pa.bool_()))
        for name, rows, texts in late:
            for row, text in zip(rows, texts):
                entries = raw[row]
                if entries is None:
                    entries = raw[row] = []
                entries.append((name, [text.encode("utf-8", "surrogateescape")]))
        return pa.array(raw, RAW_TYPE)

    def _column_array(self, column: _Column) -> pa.Array:
        """The Arrow array of a column's cells. Texts and text lists hold their bytes,
        which pa.array takes as strings when they are UTF-8 and refuses otherwise; a
        column with any that are not goes cell by cell, their exact bytes to the rows'
        __raw."""
        kind, cells = column.kind, column.cells
        if kind == TEXT or kind == TEXTS:
            try:
                return pa.array(cells, column.type)
            except (pa.ArrowInvalid, pa.ArrowTypeError, UnicodeEncodeError):
                return pa.array(self._exact_cells(column), column.type)
        return pa.array(cells, column.type)

    def _exact_cells(self, column: _Column) -> List[Any]:
        out: List[Any] = []
        raw = self._raw
        for row, value in enumerate(column.cells):
            if value is None:
                out.append(None)
                continue
            content, exact = cell(column.kind, value)
            out.append(content)
            if exact is not None:
                entries = raw[row]
                if entries is None:
                    entries = raw[row] = []
                entries.append((column.name, exact))
        return out

    def take(self) -> Optional[pa.RecordBatch]:
        """The batch of the documents added since the last take() (None when there are
        none), and a fresh one to fill."""
        if self.rows == 0:
            return None
        n = self.rows
        raw = self._raw = [None] * n
        for row, entries in self._row_raws.items():
            raw[row] = entries
        placed = [(plan, self._place(plan, n)) for plan in self._plans.values()
                  if plan is not None and plan.rows]
        note_ids, unids, modified, deleted = self._headers(n, placed)
        arrays = [
            pa.array(note_ids, pa.int64()),
            pa.array(unids, pa.string()),
            _timestamps(modified),
            pa.array(modified, pa.string()),
            pa.array(deleted, pa.bool_()),
        ]
        fields = list(HEADER_FIELDS)
        if self.database is not None:
            arrays.append(pa.repeat(pa.scalar(self.database, pa.string()), n))
            fields.append(DATABASE_FIELD)
        names = self.names
        present = sorted((c for c in self._by_name.values() if c.present),
                         key=lambda c: names.position(c.name))
        described = {}
        for column in present:
            cells = column.cells
            if len(cells) < n:
                cells.extend([None] * (n - len(cells)))
            arrays.append(self._column_array(column))
            entry = names.describe(column.name)
            described[column.name] = entry
            fields.append(column_field(column.name, entry))
        arrays.append(self._raw_array(n))
        fields.append(RAW_FIELD)
        schema = pa.schema(fields, metadata=_schema_metadata(described))
        self._reset()
        return pa.RecordBatch.from_arrays(arrays, schema=schema)


def _timestamps(texts: List[Optional[str]]) -> pa.Array:
    """The timestamps of time texts (null for None and texts we cannot read): by one
    cast when every text has the platform's full form, else text by text."""
    strings = pa.array(texts, pa.string())
    full = call_function("match_substring_regex", [strings],
                         MatchSubstringOptions(_FULL_TIME_PATTERN))
    if call_function("all", [full]).as_py():
        try:
            return call_function("cast", [strings], CastOptions.safe(TIMESTAMP))
        except pa.ArrowInvalid:   # a day or hour that does not exist
            pass
    return pa.array([None if t is None else time_text_to_ms(t) for t in texts], TIMESTAMP)


def column_field(name: str, entry: Dict[str, str]) -> pa.Field:
    """The Arrow field of an item column described by FieldNames.describe()."""
    metadata = {ITEM_KEY: entry["item"].encode("utf-8"), KIND_KEY: entry["kind"].encode()}
    if "item_hex" in entry:
        metadata[ITEM_HEX_KEY] = entry["item_hex"].encode()
    return pa.field(name, KIND_TYPES[entry["kind"]], metadata=metadata)


def _schema_metadata(described: Dict[str, Dict[str, str]]) -> Dict[bytes, bytes]:
    return {SCHEMA_KEY: SCHEMA_VERSION.encode(),
            COLUMNS_KEY: json.dumps(described, ensure_ascii=False).encode("utf-8")}


def header_schema(database: bool = False) -> pa.Schema:
    """The schema of a batch with no item columns (an output with no documents), with the
    __Database column when the output has one."""
    fields = [*HEADER_FIELDS, DATABASE_FIELD] if database else HEADER_FIELDS
    return pa.schema([*fields, RAW_FIELD], metadata=_schema_metadata({}))


def column_map(schema: pa.Schema) -> Dict[str, Dict[str, str]]:
    """The item columns a schema's metadata describes: name -> {item, [item_hex,] kind}."""
    text = (schema.metadata or {}).get(COLUMNS_KEY)
    return json.loads(text) if text else {}


def item_name_bytes(schema: pa.Schema, column: str) -> bytes:
    """The exact stored bytes of the item name behind an item column."""
    entry = column_map(schema)[column]
    hex_name = entry.get("item_hex")
    return bytes.fromhex(hex_name) if hex_name is not None else entry["item"].encode("utf-8")


def fits(schema: pa.Schema, batch: pa.RecordBatch) -> bool:
    """Whether a writer of `schema` can take `batch` (through conform()): every column of
    the batch is in the schema with the same type. False when the batch brings a column
    the schema lacks, which for a Parquet writer means: start a new part."""
    for field in batch.schema:
        index = schema.get_field_index(field.name)
        if index < 0 or not schema.field(index).type.equals(field.type):
            return False
    return True


def conform(batch: pa.RecordBatch, schema: pa.Schema) -> pa.RecordBatch:
    """`batch` under `schema` (which fits() it): the schema's columns in its order, null
    where the batch has no such column."""
    if batch.schema.equals(schema, check_metadata=True):
        return batch
    arrays = []
    for field in schema:
        index = batch.schema.get_field_index(field.name)
        if index >= 0:
            arrays.append(batch.column(index))
        elif field.name == DELETED:
            arrays.append(pa.array([False] * batch.num_rows, pa.bool_()))
        else:
            arrays.append(pa.nulls(batch.num_rows, field.type))
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


def unified_schema(schemas: Iterable[pa.Schema]) -> pa.Schema:
    """One schema for batches or parts of one output: every column of every schema
    (pa.unify_schemas, in the order they first appear) and the union of their column
    maps. The header schema when there is none."""
    schemas = list(schemas)
    if not schemas:
        return header_schema()
    unified = pa.unify_schemas(schemas)
    described: Dict[str, Dict[str, str]] = {}
    for schema in schemas:
        described.update(column_map(schema))
    # __raw last, after every item column.
    fields = [f for f in unified if f.name != RAW_KEY] + [RAW_FIELD]
    return pa.schema(fields, metadata=_schema_metadata(described))


def table(batches: Iterable[pa.RecordBatch]) -> pa.Table:
    """One table over batches of one output, under their unified schema."""
    batches = list(batches)
    schema = unified_schema(b.schema for b in batches)
    return pa.Table.from_batches([conform(b, schema) for b in batches], schema=schema)
