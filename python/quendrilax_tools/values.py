"""Document values as JSON: nothing is lost on the way."""

from __future__ import annotations

import base64
import math
from typing import Any, Dict


def to_json_value(value: Any) -> Any:
    """A JSON-ready form of one document value.

    bytes become text where they are valid UTF-8 and {"base64": ...} otherwise;
    tuples and lists become arrays; floats that JSON cannot hold become {"float": "nan"}.
    """
    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return {"base64": base64.b64encode(value).decode("ascii")}
    if isinstance(value, (list, tuple)):
        return [to_json_value(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": repr(value)}
    return value


def from_json_value(value: Any) -> Any:
    """The inverse of to_json_value for texts and base64 (for readers of the export)."""
    if isinstance(value, dict) and set(value) == {"base64"}:
        return base64.b64decode(value["base64"])
    if isinstance(value, dict) and set(value) == {"float"}:
        return float(value["float"])
    if isinstance(value, list):
        return [from_json_value(v) for v in value]
    return value


# What a JSON Lines document holds besides its items. Each field keeps one JSON
# type in every document, so that a reader can infer a schema:
#   item texts (text, HTML)       -> string
#   text lists, rich-text runs    -> array of strings
#   numbers                       -> number (null when not finite)
#   date-times                    -> string, the platform's time text
#   attachments                   -> array of strings, paths relative to the folder
# Stored bytes that are not UTF-8 are written decoded with U+FFFD in place of
# each bad byte, and kept exactly under RAW_KEY; an item name that is not UTF-8
# is written with \xNN escapes for its bad bytes and kept exactly under NAMES_KEY.
RAW_KEY = "__raw"
NAMES_KEY = "__names"


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _text(data: bytes) -> "tuple[str, bool]":
    """The text of stored bytes, and whether it holds them exactly."""
    try:
        return data.decode("utf-8"), True
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace"), False


def escaped_bytes(text: str) -> "bytes | None":
    """The stored bytes of a name or path that the module decoded with
    surrogateescape, or None when it is valid UTF-8 as it stands."""
    try:
        text.encode("utf-8")
        return None
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape")


def field_name(key: str) -> "tuple[str, Any]":
    """The JSON field name of an item key, and the name's exact bytes when the
    field name does not hold them (None otherwise)."""
    stored = escaped_bytes(key)
    if stored is None:
        return key, None
    return stored.decode("utf-8", "backslashreplace"), stored


def json_field(value: Any) -> "tuple[Any, Any]":
    """The JSON value of one document value, and its exact form for RAW_KEY
    (None when the JSON value is exact).

    bytes -> (str, base64 of the bytes); a list or tuple of bytes -> (list of
    str, list of base64 of every element); a float that is not finite ->
    (None, "nan" / "inf" / "-inf").
    """
    if isinstance(value, bytes):
        text, exact = _text(value)
        return text, None if exact else _b64(value)
    if isinstance(value, (list, tuple)):
        out = []
        exact = True
        for element in value:
            if isinstance(element, bytes):
                text, ok = _text(element)
                out.append(text)
                exact = exact and ok
            elif isinstance(element, str):
                out.append(_clean(element))
                exact = exact and out[-1] == element
            elif isinstance(element, (float, tuple)):
                number, number_exact = _list_number(element)
                out.append(number)
                exact = exact and number_exact
            else:
                out.append(element)
        if exact:
            return out, None
        if all(isinstance(e, (float, tuple)) for e in value):
            return out, [_number_raw(e) for e in value]
        return out, [_b64(e if isinstance(e, bytes) else str(e).encode("utf-8", "surrogateescape"))
                     for e in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None, repr(value)
    if isinstance(value, str):
        clean = _clean(value)
        return clean, None if clean == value else _b64(value.encode("utf-8", "surrogateescape"))
    return value, None


def _list_number(element: Any) -> "tuple[Any, bool]":
    """The JSON form of an entry of a number or date-time list (a range pair
    becomes a two-element array), and whether it is exact: a number that is
    not finite is null, as JSON has no such number."""
    if isinstance(element, tuple):
        ends = [_list_number(e) for e in element]
        return [v for v, _ in ends], all(ok for _, ok in ends)
    if isinstance(element, float) and not math.isfinite(element):
        return None, False
    return (_clean(element), _clean(element) == element) if isinstance(element, str) else \
        (element, True)


def _number_raw(element: Any) -> Any:
    """The exact form of a number-list entry for RAW_KEY: repr of each float."""
    if isinstance(element, tuple):
        return [_number_raw(e) for e in element]
    return repr(element)


def _clean(text: str) -> str:
    """A str that encodes as UTF-8: escaped bytes (surrogates) become U+FFFD."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def json_document(document: Dict[str, Any]) -> Dict[str, Any]:
    """One document as a JSON object whose every string is valid Unicode."""
    record: Dict[str, Any] = {}
    raw: Dict[str, Any] = {}
    names: Dict[str, str] = {}
    for key, value in document.items():
        name, stored_name = field_name(key)
        if stored_name is not None:
            base = name
            n = 2
            while name in record or name in document:
                name = f"{base}#{n}"
                n += 1
            names[name] = _b64(stored_name)
        record[name], exact = json_field(value)
        if exact is not None:
            raw[name] = exact
    if raw:
        record[RAW_KEY] = raw
    if names:
        record[NAMES_KEY] = names
    return record


def stored_name(record: Dict[str, Any], name: str) -> bytes:
    """For readers: the stored bytes of the name of field `name` of a record."""
    names = record.get(NAMES_KEY, {})
    return base64.b64decode(names[name]) if name in names else name.encode("utf-8")


def exact_value(record: Dict[str, Any], name: str) -> Any:
    """For readers: field `name` of a record with the stored bytes where the
    JSON value does not hold them (bytes, a list of bytes, or a float)."""
    raw = record.get(RAW_KEY, {}).get(name)
    if raw is None:
        return record[name]
    if isinstance(raw, list) and all(isinstance(v, (int, float, list)) or v is None
                                     for v in record[name]):
        return [tuple(float(x) for x in v) if isinstance(v, list) else float(v) for v in raw]
    if isinstance(raw, list):
        return [base64.b64decode(v) for v in raw]
    if record[name] is None:
        return float(raw)
    return base64.b64decode(raw)
