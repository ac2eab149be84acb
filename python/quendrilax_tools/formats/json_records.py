"""Documents as JSON Lines records: one field per (item name, kind), each field one JSON
type in every document of an output (field_names.py names the fields, json_values.py
renders them).

Most documents need nothing but their texts decoded: orjson writes them as they are
(the fast path). A document goes the exact way, field by field, when it holds anything
orjson would not write as the output wants it: a text or name that is not UTF-8, a number
that is not finite, range pairs, an empty list, or an item whose kind goes to a field
of another name (a further kind, an item named like a header key). Whether a document
can take the fast path is decided once per shape (its keys and value types) and checked
per document only where the shape does not say it (list contents, finite numbers).

Given a writer (a JsonLinesWriter of implementation.py), each shape found fit for the
fast path is planned in it too: the writer then writes documents of that shape itself
(the C++ one without a Python frame per document), checking their values as line()
does, and leaves the others to line().

The records of an output that knows its database end with "__Database", the database's
text, in every line whichever way it was written (the writer is given the same text).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import orjson

from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.formats.json_values import (
    b64,
    escaped_bytes,
    number_field,
    numbers_field,
    text_field,
    texts_field,
    times_field,
)
from quendrilax_tools.json_line import LINE, as_it_stands, database_member, with_database
from quendrilax_tools.rules import (
    DATABASE,
    EMPTY,
    HEADER_TYPES,
    NAMES_KEY,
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
    is_header,
    own_header,
    split_ranges,
    value_kind,
)

if TYPE_CHECKING:
    from quendrilax_tools.implementation import JsonLinesWriter

_isfinite = math.isfinite
# The plan of a shape that never takes the fast path.
_EXACT = object()


def _render(kind: str, value: Any) -> Tuple[Any, Any]:
    if kind == TEXT:
        return text_field(value)
    if kind == NUMBER:
        return number_field(value)
    if kind == TIME:
        return text_field(value)
    if kind == TEXTS:
        return texts_field(value)
    if kind in (NUMBERS, NUMBER_RANGES):
        return numbers_field(value)
    if kind in (TIMES, TIME_RANGES):
        return times_field(value)
    raise ValueError(f"unknown kind {kind!r}")


def _lists_fit(document: Dict[str, Any], lists: List[Tuple[str, Any, Any, str]]) -> bool:
    """Whether the lists and tuples of a document of a planned shape hold what the
    plan says (an overflowing sum only sends the document the exact way)."""
    for key, container, first, kind in lists:
        value: Any = document[key]
        if type(value) is not container or not value or type(value[0]) is not first:
            return False
        if kind == NUMBERS:
            if type(value[-1]) is not float or not _isfinite(sum(value)):
                return False
        elif first is str and container is tuple:
            # Note references and date-times are both tuples of str.
            if value_kind(value) != kind or (kind == TIMES and type(value[-1]) is not str):
                return False
    return True


class JsonRecords:
    """The JSON Lines records of one output: the field names decided so far
    (`names`, kept between runs through names.state()), and the text of the __Database
    member every record ends with (None: no such member)."""

    def __init__(self, names: Optional[FieldNames] = None,
                 writer: Optional[JsonLinesWriter] = None,
                 database: Optional[str] = None) -> None:
        self.names = names if names is not None else FieldNames()
        self.database = database
        self._member = database_member(database) if database is not None else None
        # shape -> _EXACT, or (keys of numbers, (key, list or tuple, type of the first
        # entry, kind) of lists and tuples)
        self._plans: Dict[Tuple[Any, ...], Any] = {}
        # A JsonLinesWriter that writes documents of the planned shapes itself
        # (add_plan), checking their values as line() does.
        self._writer = writer

    def line(self, document: Dict[str, Any]) -> bytes:
        """One document as one line of UTF-8 JSON, newline included."""
        if own_header(document) is not None:
            # Items replaced header values: the shape cannot tell which is which.
            return orjson.dumps(self.record(document), option=LINE)
        shape = (tuple(document), tuple(map(type, document.values())))
        plan = self._plans.get(shape)
        if plan is None:
            # The exact way decides the names of a new shape's fields first.
            record = self.record(document)
            plan = self._plan(document, shape)
            if plan is _EXACT:
                return orjson.dumps(self._labelled(record), option=LINE)
        if plan is not _EXACT:
            numbers, lists = plan
            fits = not numbers or _isfinite(sum(map(document.__getitem__, numbers)))
            if fits and lists:
                fits = _lists_fit(document, lists)
            if fits:
                try:
                    line = as_it_stands(document)
                except orjson.JSONEncodeError:
                    pass  # a text or name that is not UTF-8
                else:
                    return line if self._member is None else with_database(line, self._member)
        return orjson.dumps(self._labelled(self.record(document)), option=LINE)

    def _labelled(self, record: Dict[str, Any]) -> Dict[str, Any]:
        """The record with the database as its last member: no item takes that name
        (field_names.py keeps it for the column)."""
        if self.database is not None:
            record[DATABASE] = self.database
        return record

    def _plan(self, document: Dict[str, Any], shape: Tuple[Any, ...]) -> Any:
        """Whether documents of this shape can be written as they are: every item's
        field is named by its key, as record() of the document has decided; not kept
        while a list of the document says nothing of its kind (empty, or range pairs)."""
        numbers: List[str] = []
        lists: List[Tuple[str, Any, Any, str]] = []
        plan: Any = (numbers, lists)
        entries: List[Tuple[str, type, str, Optional[type]]] = []
        column = self.names.column
        for key, value in document.items():
            if key in HEADER_TYPES and type(value) is HEADER_TYPES[key]:
                entries.append((key, type(value), "header", None))
                continue
            kind = value_kind(value)
            if kind == EMPTY or (kind in RANGES_OF and type(value[-1]) is tuple):
                return _EXACT  # decided again by the next document of the shape
            if column(key, kind) != key:
                plan = _EXACT
                break
            if kind == NUMBER:
                numbers.append(key)
            elif kind in (TEXTS, NUMBERS, TIMES):
                lists.append((key, type(value), type(value[0]), kind))
            entries.append((key, type(value), kind,
                            type(value[0]) if kind in (TEXTS, NUMBERS, TIMES) else None))
        if len(self._plans) >= SHAPES_LIMIT:
            self._plans.clear()
            if self._writer is not None:
                self._writer.clear_plans()
        self._plans[shape] = plan
        if plan is not _EXACT and self._writer is not None:
            self._writer.add_plan(tuple(entries))
        return plan

    def record(self, document: Dict[str, Any]) -> Dict[str, Any]:
        """The exact way: one document as a JSON object whose every string is valid
        Unicode, with RAW_KEY and NAMES_KEY where it needs them."""
        names = self.names
        keys = document.keys()
        record: Dict[str, Any] = {}
        raw: Dict[str, Any] = {}
        stored_names: Dict[str, str] = {}
        own = own_header(document)
        if own is not None:
            record.update((k, v) for k, v in zip(OWN_HEADER_KEYS, own) if v is not None)
        for key, value in document.items():
            if is_header(key, value, own):
                record[key] = value
                continue
            kind = value_kind(value)
            pairs: Tuple[Any, ...] = ()
            if kind in RANGES_OF and type(value) is tuple:
                value, pairs = split_ranges(value)
            column = names.column(key, kind, keys)
            column_kind = names.kind(column)
            stored = escaped_bytes(key)
            parts = [(column, column_kind, value)]
            if pairs:
                ranges_kind = RANGES_OF[column_kind]
                parts.append((names.column(key, ranges_kind, keys), ranges_kind, pairs))
            for name, part_kind, part in parts:
                # Two spellings of one name in a document: the last value stands.
                record[name], exact = _render(part_kind, part)
                raw.pop(name, None)
                if exact is not None:
                    raw[name] = exact
                # A field whose name is not its item's (a name that is not UTF-8,
                # a further kind, range pairs, a name taken) says which item it is.
                if stored is not None:
                    stored_names[name] = b64(stored)
                elif name != key:
                    stored_names[name] = b64(key.encode("utf-8"))
        if raw:
            record[RAW_KEY] = raw
        if stored_names:
            record[NAMES_KEY] = stored_names
        return record


def json_document(document: Dict[str, Any]) -> Dict[str, Any]:
    """One document alone as a JSON object whose every string is valid Unicode
    (its fields named as the first document of an output would have them)."""
    return JsonRecords().record(document)
