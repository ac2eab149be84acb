"""The output column each field's kind goes to (the kinds are those of rules.py).

Both table-like outputs (Parquet columns, JSON Lines fields) give every item name one
column per kind of value it holds, so that a column holds one type in every document:

    number  a number                         numbers  a number list
    time    a date-time                      times    a date-time list
    text    a text or HTML                   texts    a text list, rich text, note
                                                      references, attachment paths
    number_ranges, time_ranges               the range pairs of a number or
                                             date-time list, under NAME__ranges

Item names match without regard to ASCII case, as the platform matches them: `Amount` and
`amount` are one field, named by the first spelling seen. A field's first kind takes its
plain name; each further kind gets NAME__KIND. A generated name never takes the name of
a header column or of a real item (nor one that differs from it only in case, which
case-insensitive readers such as SQL engines could not tell apart): it gets a further "_"
until it is free. A real item whose own name is taken that way (an item named `__raw`, or
`Amount__text` seen after Amount's text column was made) gets the further "_" too.

The decisions are kept for the whole output (FieldNames.state() is JSON-able, for the
folder's state), so a column never changes its kind between parts or runs.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Tuple

from quendrilax_tools.rules import (
    EMPTY,
    HEADER_COLUMNS,
    KINDS,
    LIST_KINDS,
    NUMBER_RANGES,
    RANGE_KINDS,
    RANGES_SUFFIX,
    TEXTS,
    TIME_RANGES,
)

STATE_VERSION = 1
_CACHE_LIMIT = 1 << 16
_RANGE_SUFFIXES = {NUMBER_RANGES: "__numbers", TIME_RANGES: "__times"}
_HEADERS = frozenset(HEADER_COLUMNS)


def name_bytes(key: str) -> bytes:
    """The stored bytes of an item key (the module decodes names with surrogateescape)."""
    return key.encode("utf-8", "surrogateescape")


def fold(stored: bytes) -> bytes:
    """The form in which two item names are the same field: ASCII letters in lower case,
    as the platform compares names."""
    return stored.lower()


def display_name(stored: bytes) -> str:
    """A column name for stored name bytes: valid UTF-8 as it is, else \\xNN per bad byte."""
    return stored.decode("utf-8", "backslashreplace")


def _clash(name: str) -> str:
    """The form in which two column names clash for a reader that ignores case."""
    return name.casefold()


class Field:
    """One item name: its first spelling, whether it holds its own name as a column
    name, and its columns by kind (in the order they were made)."""

    __slots__ = ("stored", "name", "owns_name", "columns")

    def __init__(self, stored: bytes, owns_name: bool) -> None:
        self.stored = stored
        self.name = display_name(stored)
        self.owns_name = owns_name
        self.columns: Dict[str, str] = {}

    def first_list_kind(self) -> Optional[str]:
        return next((k for k in self.columns if k in LIST_KINDS), None)


class FieldNames:
    """The fields seen so far and the columns their kinds go to.

    column(key, kind) is cheap once the pair has been seen (one dictionary look-up);
    the first time it decides, for good, which column that is.
    """

    def __init__(self) -> None:
        self._fields: Dict[bytes, Field] = {}          # by fold()
        self._taken: Dict[str, Optional[Field]] = {}   # by _clash(): who holds the name
        self._columns: Dict[str, Tuple[Field, str]] = {}  # column -> (field, kind), in order
        self._positions: Dict[str, int] = {}
        self._cache: Dict[Tuple[str, str], str] = {}
        # An empty column name is no name to most readers (DuckDB makes one up).
        for name in (*HEADER_COLUMNS, ""):
            self._taken[_clash(name)] = None

    # -- per document ----------------------------------------------------------

    def column(self, key: str, kind: str, keys: Iterable[str] = ()) -> str:
        """The column of item `key`'s values of `kind` (EMPTY: see the module text).

        keys: the other item names of the same document. They are taken as real names
        before a name is generated here, so that a generated name never takes one.
        """
        found = self._cache.get((key, kind))
        if found is not None:
            return found
        field = self._field(key)
        wanted = (field.first_list_kind() or TEXTS) if kind == EMPTY else kind
        column = field.columns.get(wanted)
        if column is None:
            for other in keys:
                if other not in _HEADERS:  # never its own column's name
                    self._field(other)
            column = self._new_column(field, wanted)
        if len(self._cache) >= _CACHE_LIMIT:
            self._cache.clear()
        self._cache[(key, kind)] = column
        return column

    def field_of(self, key: str) -> Field:
        """The field of an item key (made on first sight)."""
        return self._field(key)

    def _field(self, key: str) -> Field:
        stored = name_bytes(key)
        folded = fold(stored)
        field = self._fields.get(folded)
        if field is None:
            clash = _clash(display_name(stored))
            owns = clash not in self._taken
            field = Field(stored, owns)
            if owns:
                self._taken[clash] = field
            self._fields[folded] = field
        return field

    def _new_column(self, field: Field, kind: str) -> str:
        if kind not in KINDS:
            raise ValueError(f"unknown kind {kind!r}")
        if kind in RANGE_KINDS:
            base = field.name + RANGES_SUFFIX
            first = not any(k in RANGE_KINDS for k in field.columns)
            name = base if first else base + _RANGE_SUFFIXES[kind]
        else:
            first = not any(k not in RANGE_KINDS for k in field.columns)
            if first and field.owns_name:
                return self._add(field, kind, field.name)
            name = field.name if first else f"{field.name}__{kind}"
        while _clash(name) in self._taken:
            name += "_"
        return self._add(field, kind, name)

    def _add(self, field: Field, kind: str, name: str) -> str:
        clash = _clash(name)
        if self._taken.get(clash) is not field:
            self._taken[clash] = None
        field.columns[kind] = name
        self._positions[name] = len(self._columns)
        self._columns[name] = (field, kind)
        return name

    # -- what the columns are --------------------------------------------------

    def columns(self) -> Dict[str, Tuple[bytes, str]]:
        """Every column made so far, in order: (the item name's stored bytes, kind)."""
        return {name: (field.stored, kind) for name, (field, kind) in self._columns.items()}

    def describe(self, column: str) -> Dict[str, str]:
        """A JSON-able description of one column: the item name (as in the column name),
        its exact bytes in hex when they are not UTF-8, and the kind."""
        field, kind = self._columns[column]
        entry = {"item": field.name, "kind": kind}
        if field.name.encode("utf-8") != field.stored:
            entry["item_hex"] = field.stored.hex()
        return entry

    def kind(self, column: str) -> str:
        return self._columns[column][1]

    def position(self, column: str) -> int:
        """The column's place in the order columns were made."""
        return self._positions[column]

    # -- kept between runs -----------------------------------------------------

    def state(self) -> Dict[str, Any]:
        """A JSON-able form of every decision, for from_state()."""
        fields = list(self._fields.values())
        index = {id(f): i for i, f in enumerate(fields)}
        out_fields: List[Dict[str, Any]] = []
        for f in fields:
            entry: Dict[str, Any] = {"name_hex": f.stored.hex()}
            if not f.owns_name:
                entry["owns_name"] = False
            out_fields.append(entry)
        return {
            "version": STATE_VERSION,
            "fields": out_fields,
            "columns": [[name, index[id(f)], kind] for name, (f, kind) in self._columns.items()],
        }

    @classmethod
    def from_state(cls, state: Any) -> "FieldNames":
        """FieldNames as state() left them; ValueError for anything else."""
        names = cls()
        try:
            if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
                raise ValueError("unknown version")
            fields: List[Field] = []
            for entry in state["fields"]:
                stored = bytes.fromhex(entry["name_hex"])
                owns = entry.get("owns_name", True)
                if not isinstance(owns, bool):
                    raise ValueError("owns_name is not a boolean")
                field = Field(stored, owns)
                folded = fold(stored)
                if folded in names._fields:
                    raise ValueError(f"field {field.name!r} twice")
                clash = _clash(field.name)
                if owns:
                    if clash in names._taken and names._taken[clash] is None:
                        # Saved before the output had a column of that name.
                        raise ValueError(f"item {field.name!r} has the column of that name, "
                                         "which the output now keeps for its own")
                    if clash in names._taken:
                        raise ValueError(f"name {field.name!r} held twice")
                    names._taken[clash] = field
                names._fields[folded] = field
                fields.append(field)
            for name, position, kind in state["columns"]:
                if not isinstance(name, str) or kind not in KINDS:
                    raise ValueError(f"column {name!r} of kind {kind!r}")
                if type(position) is not int or not 0 <= position < len(fields):
                    raise ValueError(f"column {name!r} of no field")
                field = fields[position]
                holder = names._taken.get(_clash(name), field)
                if holder is not field or name in names._columns or kind in field.columns:
                    raise ValueError(f"column {name!r} clashes")
                names._add(field, kind, name)
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"the saved column names cannot be read back: {e}") from None
        return names
