"""The rules that every part of the package follows about a delivered document, and
that the C++ accelerator (quendrilax_tools._speedups) follows too: the header keys and
their types, the kinds of values, the UNID text, what a run keeps of a written
document, which values are attachment references, a row's size estimate and the
batch sizes.

This module is their only definition. The C++ side reads the names and numbers from
speedups/rules.h, which scripts/generate-rules-header writes from this module (a test
checks that writing it again changes nothing); it implements the few functions here
itself, and the tests run both against each other.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

if TYPE_CHECKING:
    from typing import TypeGuard

# -- the header --------------------------------------------------------------

NOTE_ID = "__NoteId"
UNID = "__UNID"
MODIFIED = "__ModifyDate"
# The modified time as the platform's time text, beside the timestamp column.
MODIFIED_TEXT = "__ModifyDateText"
# True in the record of a document that is gone.
DELETED = "__Deleted"
# The exact bytes or numbers of values that JSON or a column cannot hold as they are.
RAW_KEY = "__raw"
# The stored names of fields whose names are not their items' own.
NAMES_KEY = "__names"
# A document's place in the view it was exported through (--view): 1 for the first
# document the view lists, an int. A document the view lists under several categories
# has the place of its first listing.
VIEW_POSITION = "__ViewPosition"
# The database a row came from: its identity as people read it (identity.py), so that
# the outputs of many databases make one dataset.
DATABASE = "__Database"

# The keys a document's header may have, with the type each has there. An item of
# such a name that replaced the header value (a text called __UNID) has another
# type, and is an item like any other; a deletion record has DELETED: True.
HEADER_TYPES: Dict[str, type] = {NOTE_ID: int, UNID: str, MODIFIED: str, DELETED: bool}
# Columns that every output has, whatever its items. The module never delivers DATABASE:
# the output adds it to every row (documents, deletion records, attachments).
HEADER_COLUMNS = (NOTE_ID, UNID, MODIFIED, MODIFIED_TEXT, DELETED, RAW_KEY, NAMES_KEY,
                  DATABASE)


def is_header(key: str, value: Any) -> bool:
    """Whether a document's key and value are a header value rather than an item."""
    return key in HEADER_TYPES and type(value) is HEADER_TYPES[key]


def deletion_record(note_id: int, unid: str) -> Dict[str, Any]:
    """The record that says a document is gone."""
    return {NOTE_ID: note_id, UNID: unid, DELETED: True}


_UNID_TEXT = re.compile(r"[0-9a-f]{32}", re.ASCII)


def is_unid_text(value: object) -> "TypeGuard[str]":
    """Whether a value is the module's UNID text (32 lower-case hex digits in a str):
    no item value has that type and form, since texts arrive as bytes."""
    return type(value) is str and _UNID_TEXT.fullmatch(value) is not None


def held_row(document: Dict[str, Any]) -> Tuple[Any, Optional[str], Optional[str]]:
    """What a full run keeps of a document it wrote: (note ID, UNID, modified time),
    with None for a UNID that is not the module's UNID text and a modified time that
    is not a str. Only the note ID is sure to be the header's: a time item named like
    the modified time reads like one, and then the next run writes the document
    again, which loses nothing. The caller checks that the note ID is an int."""
    unid = document.get(UNID)
    modified = document.get(MODIFIED)
    return (document.get(NOTE_ID), unid if is_unid_text(unid) else None,
            modified if type(modified) is str else None)


# -- attachments -------------------------------------------------------------

# The module's attachment references: a list of str, each the path of a file it
# wrote into the run's scratch folder behind this prefix.
REFERENCE_PREFIX = "file://./"


def has_references(value: Any) -> bool:
    """Whether a value is a list of attachment references: texts are bytes, so a
    list whose first entry is anything else is one."""
    return type(value) is list and len(value) > 0 and type(value[0]) is not bytes


# -- kinds of values ---------------------------------------------------------

NUMBER = "number"
NUMBERS = "numbers"
TIME = "time"
TIMES = "times"
TEXT = "text"
TEXTS = "texts"
NUMBER_RANGES = "number_ranges"
TIME_RANGES = "time_ranges"
KINDS = (NUMBER, NUMBERS, TIME, TIMES, TEXT, TEXTS, NUMBER_RANGES, TIME_RANGES)
RANGE_KINDS = (NUMBER_RANGES, TIME_RANGES)
LIST_KINDS = (NUMBERS, TIMES, TEXTS)
# The range kind of the pairs that a list of each kind may end with.
RANGES_OF = {NUMBERS: NUMBER_RANGES, TIMES: TIME_RANGES}
RANGES_SUFFIX = "__ranges"
# An empty list or tuple says nothing of its kind.
EMPTY = "empty"


def value_kind(value: Any) -> str:
    """The kind of one delivered value (EMPTY for an empty list or tuple); TypeError
    for a value the module never delivers."""
    kind = type(value)
    if kind is float:
        return NUMBER
    if kind is bytes:
        return TEXT
    if kind is tuple:
        return _tuple_kind(value)
    if kind is list or isinstance(value, list):
        return _list_kind(value)
    if isinstance(value, str):
        return TIME
    if isinstance(value, int) and not isinstance(value, bool):
        return NUMBER
    raise TypeError(f"a value of type {kind.__name__} is not one the export delivers")


def _tuple_kind(value: Tuple[Any, ...]) -> str:
    if not value:
        return EMPTY
    first = value[0]
    if type(first) is tuple and len(first) == 2:  # a list of range pairs alone
        first = first[0]
        if isinstance(first, float):
            return NUMBERS
        if isinstance(first, str):
            return TIMES
    elif isinstance(first, bytes):
        return TEXTS
    elif isinstance(first, float):
        return NUMBERS
    elif isinstance(first, str):
        # Note references are UNID texts; date-times never are.
        return TEXTS if _UNID_TEXT.fullmatch(first) else TIMES
    raise TypeError(f"a tuple of {type(first).__name__} is not one the export delivers")


def _list_kind(value: List[Any]) -> str:
    if not value:
        return EMPTY
    if isinstance(value[0], (bytes, str)):  # rich-text runs, attachment paths
        return TEXTS
    raise TypeError(f"a list of {type(value[0]).__name__} is not one the export delivers")


def split_ranges(value: Tuple[Any, ...]) -> Tuple[Tuple[Any, ...], Tuple[Any, ...]]:
    """(the single entries, the range pairs) of a number or date-time list: the module
    gives the pairs, as two-element tuples, after the single entries."""
    if not value or type(value[-1]) is not tuple:
        return value, ()
    start = len(value) - 1
    while start > 0 and type(value[start - 1]) is tuple:
        start -= 1
    return value[:start], value[start:]


# -- sizes -------------------------------------------------------------------

# A batch row's estimated size: ROW_BYTES, VALUE_BYTES per value, ENTRY_BYTES per
# entry of a text list, and the length of every text.
ROW_BYTES = 64
VALUE_BYTES = 16
ENTRY_BYTES = 16


def row_size(values: int, text_bytes: int, entries: int = 0) -> int:
    """The estimated size of a row of `values` values holding `text_bytes` bytes of
    text in all, `entries` of them in text lists."""
    return ROW_BYTES + VALUE_BYTES * values + ENTRY_BYTES * entries + text_bytes


# How a run reads the rows a folder's state file holds (note ID, UNID, modified time of
# each document the output holds): in note-ID order, as a search visits the notes.
HELD_ROWS_QUERY = "SELECT note_id, unid, modified FROM held ORDER BY note_id"

# Held rows handed over at once (to the run's book, to the change tables).
HELD_BATCH = 4096
# Shapes of documents remembered before the memory starts afresh.
SHAPES_LIMIT = 4096
# Seconds between two progress reports.
PROGRESS_INTERVAL = 0.25
