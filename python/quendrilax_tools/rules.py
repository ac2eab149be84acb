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
# In one table of many databases (--one-table): the hive partition key of the folders
# that hold each database's rows (documents/quendrilax_folder=<folder>/), the value being
# the database's folder under OUTDIR. Not DATABASE itself: a partition column shadows a
# file column of its name, and readers disagree on which wins; the folder name needs no
# escaping in a path, where an identity may hold "/" and any other character. Not
# beginning with "_" either: pyarrow and Spark skip such folders as hidden.
DATABASE_FOLDER = "quendrilax_folder"

# The keys a document's header may have, with the type each has there; a deletion
# record has DELETED: True.
HEADER_TYPES: Dict[str, type] = {NOTE_ID: int, UNID: str, MODIFIED: str, DELETED: bool}
# Columns that every output has, whatever its items. The module never delivers DATABASE:
# the output adds it to every row (documents, deletion records, attachments).
HEADER_COLUMNS = (NOTE_ID, UNID, MODIFIED, MODIFIED_TEXT, DELETED, RAW_KEY, NAMES_KEY,
                  DATABASE)

# An item named like a header key replaces the header value in the module's document
# (an item __UNID stores its value under "__UNID"). The module then keeps the note's
# own values beside it, as the document's attribute of this name: a tuple of the
# values of OWN_HEADER_KEYS, in that order (None on a document no item touched). The
# header a run records, merges on and writes comes from there: an item never takes
# over a document's identity, and keeps its value as an item (its field __UNID_).
OWN_HEADER_ATTRIBUTE = "own_header"
OWN_HEADER_KEYS = (NOTE_ID, UNID, MODIFIED)
_OWN_POSITION = {key: i for i, key in enumerate(OWN_HEADER_KEYS)}
OwnHeader = Tuple[Any, Any, Any]


def own_header(document: Dict[str, Any]) -> Optional[OwnHeader]:
    """The note's own header values when items of the document replaced any of them;
    None when its header keys hold them (any plain dict)."""
    if type(document) is dict:
        return None
    header = getattr(document, OWN_HEADER_ATTRIBUTE, None)
    return header if type(header) is tuple and len(header) == 3 else None


def is_header(key: str, value: Any, own: Optional[OwnHeader] = None) -> bool:
    """Whether a document's key and value are a header value rather than an item.
    `own` is own_header() of the document: where items replaced header values, a
    header key holds its header value only if it holds that very object."""
    if own is not None and key in _OWN_POSITION:
        return value is own[_OWN_POSITION[key]]
    return key in HEADER_TYPES and type(value) is HEADER_TYPES[key]


class DocumentCopy(Dict[str, Any]):
    """A copy of a document that keeps its own_header (see copy_document)."""

    __slots__ = (OWN_HEADER_ATTRIBUTE,)


def copy_document(document: Dict[str, Any]) -> Dict[str, Any]:
    """A shallow copy of a document to change (its attachment references replaced)
    that keeps the note's own header beside it, when it has one."""
    own = own_header(document)
    if own is None:
        return dict(document)
    copy = DocumentCopy(document)
    setattr(copy, OWN_HEADER_ATTRIBUTE, own)
    return copy


def deletion_record(note_id: int, unid: str) -> Dict[str, Any]:
    """The record that says a document is gone."""
    return {NOTE_ID: note_id, UNID: unid, DELETED: True}


_UNID_TEXT = re.compile(r"[0-9a-f]{32}", re.ASCII)


def is_unid_text(value: object) -> "TypeGuard[str]":
    """Whether a value is the module's UNID text (32 lower-case hex digits in a str):
    no item value has that type and form, since texts arrive as bytes."""
    return type(value) is str and _UNID_TEXT.fullmatch(value) is not None


def held_row(document: Dict[str, Any]) -> Tuple[Any, Optional[str], Optional[str]]:
    """The note's own (note ID, UNID, modified time) of a document: what a run records
    of a document it wrote and what it writes as its header, from own_header() where
    items replaced header values. None for a UNID that is not the module's UNID text
    and a modified time that is not a str; the caller checks that the note ID is an
    int."""
    own = own_header(document)
    if own is None:
        note_id, unid, modified = document.get(NOTE_ID), document.get(UNID), document.get(MODIFIED)
    else:
        note_id, unid, modified = own
    return (note_id, unid if is_unid_text(unid) else None,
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
