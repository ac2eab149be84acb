"""A document's JSON line as it stands: the line that the JSON Lines output writes for a
document whose every field is named by its own key (json_records.py decides which), and
that the JSON Lines writers write themselves for the shapes planned in them (the C++
writer in speedups/json_lines_writer.cc, byte for byte, and its Python twin)."""

from typing import Any, Dict

import orjson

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
