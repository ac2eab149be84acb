"""A document's JSON line as it stands: the line that the JSON Lines output writes for a
document whose every field is named by its own key (json_records.py decides which), and
that the JSON Lines writers write themselves for the shapes planned in them (the C++
writer in speedups/json_lines_writer.cc, byte for byte, and its Python twin).

A line of an output that knows its database ends with the member "__Database": the C++
writer appends the same bytes (database_member) before the closing brace."""

from typing import Any, Dict

import orjson

from quendrilax_tools.rules import DATABASE

LINE = orjson.OPT_APPEND_NEWLINE


def _utf8(value: Any) -> str:
    """orjson's hook for texts (bytes); a text that is not UTF-8 stops orjson."""
    if type(value) is bytes:
        return value.decode("utf-8")
    raise TypeError(f"{type(value).__name__} is not written as it stands")


def as_it_stands(document: Dict[str, Any]) -> bytes:
    """A document as one line, written as it stands with its texts decoded;
    orjson.JSONEncodeError for a text or name that is not UTF-8, or a value of a type
    the line does not take."""
    return orjson.dumps(document, default=_utf8, option=LINE)


def database_member(database: str) -> bytes:
    """The JSON member `"__Database":"..."` of a database text; UnicodeEncodeError for a
    text with surrogates."""
    database.encode("utf-8")
    return orjson.dumps({DATABASE: database})[1:-1]


def with_database(line: bytes, member: bytes) -> bytes:
    """A line (of one JSON object, newline included) with `member` as its last member."""
    if line == b"{}\n":
        return b"{" + member + b"}\n"
    return line[:-2] + b"," + member + b"}\n"
