"""OUTDIR/schema.json: every column a folder's output holds, with its kind and type, so
that a reader is told the columns instead of guessing them from the first lines or the
first part (DuckDB samples 20,480 lines of JSON Lines; polars reads the first lines'
keys; a Parquet reader takes the first part's schema).

Its layout (a JSON object):

    {"schema_file": SCHEMA_FILE_VERSION, "format": "jsonl" | "parquet" | "delta",
     "documents":   [{"name": column, "kind": kind, "arrow": type, "duckdb": type}, ...],
     "attachments": [the same, for the attachment table]}

`kind` is an item column's kind (rules.KINDS), or "header" for a header column,
"attachment" for a column of the attachment table, "raw" and "names" for __raw and
__names. `arrow` is the Arrow type as pyarrow spells it (str(type)); `duckdb` the type
DuckDB's readers take (read_json's columns=). In JSON Lines a date-time is the text the
line holds, and __raw and __names are JSON objects keyed by column: `arrow` is then
"struct" (a struct of the item columns, see raw_struct_fields()) and `duckdb` "JSON".

The columns are the union of every column the output holds: the header columns, then
every item column the field names of the output have made (the names kept between runs,
which the fast writers write through too), then __raw (and __names). A run writes the
file when it commits, and a run that is undone writes it back from the marker it
started from, so the file describes the committed output. It is written whole or not
at all (a temporary file renamed over it).
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from quendrilax_tools import disk
from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.rules import (
    DATABASE,
    DELETED,
    MODIFIED,
    MODIFIED_TEXT,
    NAMES_KEY,
    NOTE_ID,
    NUMBER,
    NUMBER_RANGES,
    NUMBERS,
    RAW_KEY,
    TEXT,
    TEXTS,
    TIME,
    TIME_RANGES,
    TIMES,
    UNID,
)

SCHEMA_FILE = "schema.json"
SCHEMA_FILE_VERSION = 1
TEMP_SUFFIX = ".tmp"

HEADER = "header"
ATTACHMENT = "attachment"
RAW = "raw"
NAMES = "names"
# The Arrow type of a JSON object keyed by column (__raw, __names in JSON Lines).
STRUCT = "struct"

# (Arrow, DuckDB) spellings of the types the writers give columns.
_INT64 = ("int64", "BIGINT")
_INT32 = ("int32", "INTEGER")
_BOOL = ("bool", "BOOLEAN")
_STRING = ("string", "VARCHAR")
_BINARY = ("binary", "BLOB")
_DOUBLE = ("double", "DOUBLE")
_TIMESTAMP = ("timestamp[ms, tz=UTC]", "TIMESTAMPTZ")
_DELTA_TIMESTAMP = ("timestamp[us, tz=UTC]", "TIMESTAMPTZ")
_JSON_OBJECT = (STRUCT, "JSON")


def _list(of: Tuple[str, str]) -> Tuple[str, str]:
    return f"list<item: {of[0]}>", f"{of[1]}[]"


def _pairs(of: Tuple[str, str]) -> Tuple[str, str]:
    return (f"list<item: struct<low: {of[0]}, high: {of[0]}>>",
            f"STRUCT(low {of[1]}, high {of[1]})[]")


# JSON Lines: what each kind is as JSON (a date-time stays its text; pairs are [low, high]).
JSON_KIND_TYPES: Dict[str, Tuple[str, str]] = {
    NUMBER: _DOUBLE, NUMBERS: _list(_DOUBLE), TIME: _STRING, TIMES: _list(_STRING),
    TEXT: _STRING, TEXTS: _list(_STRING),
    NUMBER_RANGES: _list(_list(_DOUBLE)), TIME_RANGES: _list(_list(_STRING)),
}
# What each kind's exact form under __raw is in JSON Lines (json_values.py): base64 or
# the repr of a number, one per entry for a list, a pair for a pair. Date-times never
# have one.
JSON_RAW_TYPES: Dict[str, Tuple[str, str]] = {
    NUMBER: _STRING, NUMBERS: _list(_STRING), TIME: _STRING, TEXT: _STRING,
    TEXTS: _list(_STRING), NUMBER_RANGES: _list(_list(_STRING)),
}
# Parquet and Delta: the Arrow columns of arrow_columns.py.
ARROW_KIND_TYPES: Dict[str, Tuple[str, str]] = {
    NUMBER: _DOUBLE, NUMBERS: _list(_DOUBLE), TIME: _TIMESTAMP, TIMES: _list(_TIMESTAMP),
    TEXT: _STRING, TEXTS: _list(_STRING),
    NUMBER_RANGES: _pairs(_DOUBLE), TIME_RANGES: _pairs(_TIMESTAMP),
}
_ARROW_RAW = ("map<string, list<item: binary>>", "MAP(VARCHAR, BLOB[])")

_JSON_HEADER = [(NOTE_ID, _INT64), (UNID, _STRING), (MODIFIED, _STRING), (DELETED, _BOOL),
                (DATABASE, _STRING)]
_ARROW_HEADER = [(NOTE_ID, _INT64), (UNID, _STRING), (MODIFIED, _TIMESTAMP),
                 (MODIFIED_TEXT, _STRING), (DELETED, _BOOL), (DATABASE, _STRING)]

_JSON_ATTACHMENTS = [(UNID, _STRING), (NOTE_ID, _INT64),
                     (MODIFIED, _STRING), ("item", _STRING), ("item_bytes", _STRING),
                     ("index", _INT64), ("name", _STRING), ("name_bytes", _STRING),
                     ("path", _STRING), ("size", _INT64), ("sha256", _STRING),
                     (DATABASE, _STRING)]
_PARQUET_ATTACHMENTS = [(NOTE_ID, _INT64), (UNID, _STRING), (MODIFIED, _TIMESTAMP),
                        (MODIFIED_TEXT, _STRING), ("item", _STRING), ("item_bytes", _BINARY),
                        ("index", _INT32), ("name", _STRING), ("name_bytes", _BINARY),
                        ("path", _STRING), ("path_bytes", _BINARY), ("size", _INT64),
                        ("sha256", _STRING), (DATABASE, _STRING)]
_DELTA_ATTACHMENTS = [(UNID, _STRING), (NOTE_ID, _INT64), (MODIFIED, _STRING),
                      ("item", _STRING), ("index", _INT64), ("name", _STRING),
                      ("name_bytes", _BINARY), ("path", _STRING), ("size", _INT64),
                      ("sha256", _STRING), (DATABASE, _STRING)]


def _entry(name: str, kind: str, types: Tuple[str, str]) -> Dict[str, str]:
    return {"name": name, "kind": kind, "arrow": types[0], "duckdb": types[1]}


def document_columns(fmt: str, names: FieldNames) -> List[Dict[str, str]]:
    """The documents table's columns in an output of format `fmt` whose fields are
    named by `names`."""
    as_json = fmt == "jsonl"
    kinds = JSON_KIND_TYPES if as_json else ARROW_KIND_TYPES
    header = _JSON_HEADER if as_json else _ARROW_HEADER
    columns = [_entry(name, HEADER, types) for name, types in header]
    if fmt == "delta":
        # Delta keeps timestamps in microseconds.
        kinds = {k: _micro(t) for k, t in kinds.items()}
        columns = [_entry(c["name"], HEADER, _micro((c["arrow"], c["duckdb"])))
                   for c in columns]
    for column, (_, kind) in names.columns().items():
        columns.append(_entry(column, kind, kinds[kind]))
    if as_json:
        columns.append(_entry(RAW_KEY, RAW, _JSON_OBJECT))
        columns.append(_entry(NAMES_KEY, NAMES, _JSON_OBJECT))
    else:
        columns.append(_entry(RAW_KEY, RAW, _ARROW_RAW))
    return columns


def _micro(types: Tuple[str, str]) -> Tuple[str, str]:
    return types[0].replace(_TIMESTAMP[0], _DELTA_TIMESTAMP[0]), types[1]


def attachment_columns(fmt: str) -> List[Dict[str, str]]:
    table = {"jsonl": _JSON_ATTACHMENTS, "parquet": _PARQUET_ATTACHMENTS,
             "delta": _DELTA_ATTACHMENTS}[fmt]
    return [_entry(name, ATTACHMENT, types) for name, types in table]


def schema_of(fmt: str, names: FieldNames) -> Dict[str, Any]:
    """The content of the schema file of an output of format `fmt`."""
    return {"schema_file": SCHEMA_FILE_VERSION, "format": fmt,
            "documents": document_columns(fmt, names),
            "attachments": attachment_columns(fmt)}


def raw_struct_fields(documents: List[Dict[str, str]]) -> List[Tuple[str, str]]:
    """JSON Lines: (column, Arrow type) of each entry __raw may hold, one per item column
    whose kind has an exact form."""
    return [(c["name"], JSON_RAW_TYPES[c["kind"]][0]) for c in documents
            if c["kind"] in JSON_RAW_TYPES]


def names_from_marker(marker: Optional[Dict[str, Any]]) -> Optional[FieldNames]:
    """The field names a commit marker keeps ("kinds"); None when it keeps none that
    can be read (an output written before fields were named by kind)."""
    kinds = marker.get("kinds") if isinstance(marker, dict) else None
    if kinds is None:
        return None
    try:
        return FieldNames.from_state(kinds)
    except ValueError:
        return None


def restore_schema_file(folder: Path, marker: Optional[Dict[str, Any]]) -> None:
    """Writes back the schema file of the output that commit `marker` describes (the
    marker a run started from, when the run is undone after it wrote its own)."""
    fmt = marker.get("format") if isinstance(marker, dict) else None
    names = names_from_marker(marker)
    if fmt in ("jsonl", "parquet") and names is not None:
        write_schema_file(folder, str(fmt), names)
    else:
        write_schema_file(folder, "", None)


def schema_bytes(fmt: str, names: FieldNames) -> bytes:
    """The schema file of an output of `fmt` named by `names`, as its bytes."""
    return _text(schema_of(fmt, names)).encode("utf-8")


def _text(schema: Dict[str, Any]) -> str:
    """The schema file's text: one column a line, for people who open it."""
    def table(columns: List[Dict[str, str]]) -> str:
        return "[\n" + ",\n".join("  " + json.dumps(c, ensure_ascii=False)
                                    for c in columns) + "\n ]"

    head = {k: v for k, v in schema.items() if not isinstance(v, list)}
    return ("{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in head.items())
            + "".join(f",\n {json.dumps(k)}: {table(v)}" for k, v in schema.items()
                      if isinstance(v, list)) + "\n}\n")


def write_schema_file(folder: Path, fmt: str, names: Optional[FieldNames]) -> None:
    """Writes folder/schema.json for an output of `fmt` named by `names`, whole and
    durably; None removes it (nothing is known of the columns)."""
    path = Path(folder) / SCHEMA_FILE
    if names is None:
        if disk.remove(path):
            disk.sync(folder)
        return
    data = schema_bytes(fmt, names)
    temp = path.with_name(SCHEMA_FILE + TEMP_SUFFIX)
    fd = disk.create_file(temp, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW, replacing=path)
    try:
        disk.write_all(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temp, path)
    disk.sync(folder)
