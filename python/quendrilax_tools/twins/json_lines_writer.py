"""JsonLinesWriter in Python (the twin of speedups/json_lines_writer.cc): the lines of
documents.jsonl, buffered and written to the file descriptor the caller opened. Every
line goes through it, the documents it writes itself (take) and the lines the encoder
made (write_line), so the lines keep their order and `size` counts them all.

It writes a document itself only when it has a plan for the document's shape (add_plan:
each key, the exact type of its value, its kind) and every value is one the C++ writer
writes: texts that are valid UTF-8, finite floats, 64-bit ints, str without surrogates,
non-empty lists of such entries of one type, note references (UNID texts) only under the
kind "texts" and date-times never. It writes it as the records' fast path does
(json_line.as_it_stands); anything else it declines, and the caller writes it.

Given a database (the text of the __Database column), every line it writes itself ends
with that member, as the encoder's lines do (json_line.with_database).
"""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import orjson

from quendrilax_tools.json_line import as_it_stands, database_member, with_database
from quendrilax_tools.rules import is_unid_text
from quendrilax_tools.twins.arguments import INT_MAX, LONG_LONG_MAX, c_integer
from quendrilax_tools.twins.fast_writer import FastWriter

if TYPE_CHECKING:
    from quendrilax_tools._speedups import JsonLinesWriter as _Interface
    from quendrilax_tools._speedups import PlanEntry

    class _Base(FastWriter, _Interface):
        """The twin's bases to the checker: the twin FastWriter and the C++ type's
        interface (see fast_writer.py)."""
else:
    _Base = FastWriter

# Written once this many bytes wait, and at flush().
FLUSH_BYTES = 1 << 18

_SCALAR_KINDS = ("header", "number", "text", "time")
_LIST_KINDS = ("texts", "numbers", "times")
# The exact types of the values written; a plan that names another can take nothing.
_WRITTEN = (float, bytes, str, int, bool)
_isfinite = math.isfinite
_STR = {str}


def _busy() -> RuntimeError:
    return RuntimeError("the writer is writing out its buffer in another thread")


def _fits_64_bits(value: int) -> bool:
    return -LONG_LONG_MAX - 1 <= value <= LONG_LONG_MAX


# What a value of a plan is checked for before the encoder writes it.
_FINITE = "finite"
_64_BITS = "64 bits"
# None, _FINITE, _64_BITS or (entry type, kind) of a list.
_Check = Union[None, str, Tuple[Optional[type], str]]


class _Plan:
    """One planned shape: `checks` says, value by value, what the encoder's own checks
    (texts and str must be UTF-8) leave to check: None, _FINITE for a float, _64_BITS
    for an int, (entry type, kind) for a list; None for none at all. The plan holds no
    key (the shape the writer files it under holds them, once) and no position."""

    __slots__ = ("checks", "takes")

    def __init__(self, entries: List[PlanEntry]) -> None:
        checks: List[_Check] = []
        self.takes = True
        for _, kind_type, kind, first in entries:
            check: _Check = None
            if kind in _LIST_KINDS:
                if first not in _WRITTEN:
                    self.takes = False
                check = (first, kind)
            elif kind_type not in _WRITTEN:
                self.takes = False
            elif kind_type is float:
                check = _FINITE
            elif kind_type is int:
                check = _64_BITS
            checks.append(check)
        self.checks: Optional[Tuple[_Check, ...]] = \
            tuple(checks) if any(c is not None for c in checks) else None

    def line(self, document: Dict[str, Any], values: Tuple[Any, ...],
             member: Optional[bytes]) -> Optional[bytes]:
        """A document of the plan's shape (its values in order) as one line, ending with
        `member` (see json_line.with_database), or None when it is declined."""
        if not self.takes:
            return None
        if self.checks is not None:
            for value, check in zip(values, self.checks):
                if check is None:
                    continue
                if check is _FINITE:
                    if not _isfinite(value):
                        return None
                elif check is _64_BITS:
                    if not _fits_64_bits(value):
                        return None
                elif not _list_fits(value, *check):
                    return None
        try:
            line = as_it_stands(document)
        except orjson.JSONEncodeError:
            return None  # a text, str or name that is not UTF-8
        return line if member is None else with_database(line, member)


def _list_fits(value: Any, first: Optional[type], kind: str) -> bool:
    if not value:
        return False
    if first is str and (kind == "texts") != is_unid_text(value[0]):
        return False  # note references are UNID texts, date-times never are
    for entry in value:
        if type(entry) is not first:
            return False
    if first is float:
        return all(map(_isfinite, value))
    if first is int:
        return all(map(_fits_64_bits, value))
    return True


def _member(database: Any) -> Optional[bytes]:
    """The member of a database text, checked as the C++ writer checks it."""
    if database is None:
        return None
    if not isinstance(database, str):
        raise TypeError(f"database must be str or None, not {type(database).__name__}")
    try:
        return database_member(database)
    except UnicodeEncodeError:
        raise ValueError("a database text that is not valid UTF-8") from None


def _entry(item: Any) -> PlanEntry:
    """One (key, type, kind, first entry type or None) of add_plan(), checked."""
    if not isinstance(item, tuple):
        raise TypeError("a plan entry is (key, type, kind, first entry type)")
    if len(item) != 4:
        raise TypeError(f"add_plan() takes exactly 4 arguments ({len(item)} given)")
    key, kind_type, kind, first = item
    if not isinstance(key, str):
        raise TypeError(f"add_plan() argument 1 must be str, not {type(key).__name__}")
    if not isinstance(kind_type, type):
        raise TypeError(f"add_plan() argument 2 must be type, not {type(kind_type).__name__}")
    if not isinstance(kind, str) or kind not in _SCALAR_KINDS + _LIST_KINDS:
        raise ValueError(f"unknown kind {kind!r}")
    is_list = kind in _LIST_KINDS
    if is_list != (first is not None) or (is_list and not isinstance(first, type)):
        raise ValueError("lists, and only lists, give the type of their entries")
    if is_list and kind_type is not list and kind_type is not tuple:
        raise ValueError("a list kind needs list or tuple values")
    key.encode("utf-8")  # UnicodeEncodeError for a key with surrogates
    hash(key)
    return key, kind_type, kind, first if is_list else None


class JsonLinesWriter(_Base):
    """JsonLinesWriter(fd, size=0, database=None): the buffered lines of one JSON Lines
    file."""

    __slots__ = ("_fd", "_size", "_broken", "_flushing", "_buffer", "_plans", "_by_shape",
                 "_database", "_member")
    _fd: int
    _size: int
    _broken: Optional[OSError]
    _flushing: bool
    _buffer: bytearray
    _plans: int
    _database: Optional[str]
    _member: Optional[bytes]   # "__Database":"..." of _database
    # (keys, value types) -> the plans of that shape. The tuple of keys is the plans'
    # only hold on their keys.
    _by_shape: Dict[Tuple[Tuple[str, ...], Tuple[type, ...]], List[_Plan]]

    def __new__(cls, *args: Any, **kwargs: Any) -> "JsonLinesWriter":
        self = super().__new__(cls)
        self._fd = -1
        self._size = 0
        self._broken = None
        self._flushing = False
        self._buffer = bytearray()
        self._plans = 0
        self._by_shape = {}
        self._database = None
        self._member = None
        return self

    def __init__(self, fd: int, size: int = 0, database: Optional[str] = None) -> None:
        fd = c_integer(fd, INT_MAX)
        size = c_integer(size, LONG_LONG_MAX)
        if fd < 0 or size < 0:
            raise ValueError("JsonLinesWriter needs a file descriptor and a size >= 0")
        if self._flushing:
            raise _busy()
        member = _member(database)
        self._fd = fd
        self._size = size
        self._buffer.clear()
        self._database = database
        self._member = member
        self._broken = None

    @property
    def size(self) -> int:
        """The file's size once everything written so far is out."""
        return self._size

    @property
    def broken(self) -> Optional[OSError]:
        """The OSError of a failed write, or None."""
        return self._broken

    @property
    def plans(self) -> int:
        """How many shapes are planned."""
        return self._plans

    @property
    def database(self) -> Optional[str]:
        """The __Database text every document line ends with, or None."""
        return self._database

    def _take(self, document: Dict[str, Any]) -> bool:
        if not self._plans or self._broken is not None or self._flushing:
            return False
        keys = tuple(document)
        values = tuple(document.values())
        plans = self._by_shape.get((keys, tuple(map(type, values))))
        if plans is None:
            return False
        if not set(map(type, keys)) <= _STR:
            return False  # a key of a subclass of str equals a planned one, and is no str
        for plan in plans:
            line = plan.line(document, values, self._member)
            if line is not None:
                self._buffer += line
                self._after_line(len(line))
                return True
        return False

    def add_plan(self, plan: Tuple[PlanEntry, ...]) -> None:
        """Documents of this shape are written as they stand: a tuple of (key, exact
        value type, kind, exact entry type of a list or None), one per key in order."""
        if not isinstance(plan, tuple):
            raise TypeError("add_plan() needs a tuple of entries")
        entries = [_entry(item) for item in plan]
        shape = (tuple(e[0] for e in entries), tuple(e[1] for e in entries))
        self._by_shape.setdefault(shape, []).append(_Plan(entries))
        self._plans += 1

    def clear_plans(self) -> None:
        """Forgets every plan."""
        if self._flushing:
            raise _busy()
        self._by_shape = {}
        self._plans = 0

    def write_line(self, line: bytes) -> None:
        """Appends one line already encoded."""
        if self._flushing:
            raise _busy()
        with memoryview(line) as view:
            length = view.nbytes
            self._buffer += view
        self._after_line(length)

    def flush(self) -> None:
        """Writes out what waits; an OSError is kept and raised again by every later flush."""
        if self._broken is not None:
            raise self._broken
        if self._fd < 0:
            raise ValueError("the writer has no file")
        if self._flushing:
            raise _busy()
        buffer = self._buffer
        done = 0
        self._flushing = True
        try:
            with memoryview(buffer) as view:
                while done < len(view):
                    done += os.write(self._fd, view[done:])
        except OSError as e:
            self._broken = e
            raise
        finally:
            self._flushing = False
            del buffer[:done]

    def discard(self) -> None:
        """Drops what waits and lets go of the file descriptor (the caller closes it)."""
        if self._flushing:
            raise _busy()
        self._buffer.clear()
        self._fd = -1

    def _after_line(self, length: int) -> None:
        self._size += length
        if len(self._buffer) >= FLUSH_BYTES:
            self.flush()
