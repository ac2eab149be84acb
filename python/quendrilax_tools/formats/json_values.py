"""Document values as JSON: nothing is lost on the way.

What each kind of value becomes (json_records.py decides which field a value goes to;
each field keeps one JSON type in every document, so that a reader can infer a schema):
  text, HTML                       -> string
  text list, rich text, note
  references ($REF), attachments   -> array of strings
  number                           -> number (null when not finite)
  number list                      -> array of numbers (null for one that is not finite)
  date-time                        -> string, the platform's time text
  date-time list                   -> array of strings
  range pairs of a number or
  date-time list                   -> [[low, high], ...] under NAME__ranges
Stored bytes that are not UTF-8 are written decoded with U+FFFD in place of each bad byte,
and kept exactly under RAW_KEY (base64; one entry per list entry); a number that is not
finite is null and kept under RAW_KEY as "nan", "inf" or "-inf" (in a list: the repr of
every entry, pairs as pairs). An item name that is not UTF-8 is written with \\xNN escapes
for its bad bytes; NAMES_KEY maps each field whose name is not its item's own (such a
name, a further kind, range pairs) to base64 of the item's stored name.
"""

from __future__ import annotations

import base64
import math
from typing import Any, Dict, List, Optional, Tuple

from quendrilax_tools.rules import NAMES_KEY, RAW_KEY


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


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _text(data: bytes) -> Tuple[str, bool]:
    """The text of stored bytes, and whether it holds them exactly."""
    try:
        return data.decode("utf-8"), True
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace"), False


def escaped_bytes(text: str) -> Optional[bytes]:
    """The stored bytes of a name or path that the module decoded with
    surrogateescape, or None when it is valid UTF-8 as it stands."""
    try:
        text.encode("utf-8")
        return None
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape")


def _clean(text: str) -> str:
    """A str that encodes as UTF-8: escaped bytes (surrogates) become U+FFFD."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _entry_bytes(entry: Any) -> bytes:
    return entry if isinstance(entry, bytes) else str(entry).encode("utf-8", "surrogateescape")


def text_field(value: Any) -> Tuple[str, Optional[str]]:
    """A text (bytes) or a single str: the string, and base64 of the exact bytes
    when the string does not hold them."""
    if isinstance(value, bytes):
        text, exact = _text(value)
    else:
        text = _clean(value)
        exact = text == value
    return text, None if exact else b64(_entry_bytes(value))


def texts_field(value: Any) -> Tuple[List[str], Optional[List[str]]]:
    """A list of texts (bytes) or of str (note references, attachment paths): the
    strings, and base64 of every entry when the strings do not hold them all."""
    out: List[str] = []
    exact = True
    for entry in value:
        text, raw = text_field(entry)
        out.append(text)
        exact = exact and raw is None
    return out, None if exact else [b64(_entry_bytes(e)) for e in value]


def number_field(value: float) -> Tuple[Optional[float], Optional[str]]:
    if math.isfinite(value):
        return value, None
    return None, repr(float(value))


def numbers_field(value: Any) -> Tuple[List[Any], Optional[List[Any]]]:
    """Numbers, or range pairs as [low, high]: null for a number that is not
    finite, and then the repr of every entry (pairs as pairs) as the exact form."""
    out: List[Any] = []
    exact = True
    for entry in value:
        if type(entry) is tuple:
            pair = [v if math.isfinite(v) else None for v in entry]
            exact = exact and None not in pair
            out.append(pair)
        elif math.isfinite(entry):
            out.append(entry)
        else:
            out.append(None)
            exact = False
    if exact:
        return out, None
    return out, [[repr(float(v)) for v in e] if type(e) is tuple else repr(float(e))
                 for e in value]


def times_field(value: Any) -> Tuple[List[Any], None]:
    """Date-time texts, or range pairs as [low, high]; the module's time texts are ASCII."""
    return [[_clean(v) for v in e] if type(e) is tuple else _clean(e) for e in value], None


def stored_name(record: Dict[str, Any], name: str) -> bytes:
    """For readers: the stored bytes of the name of the item that field `name` of
    a record holds."""
    names = record.get(NAMES_KEY, {})
    return base64.b64decode(names[name]) if name in names else name.encode("utf-8")


def exact_value(record: Dict[str, Any], name: str) -> Any:
    """For readers: field `name` of a record with the stored bytes where the
    JSON value does not hold them: bytes, a list of bytes, a float, or a list of
    floats and (low, high) tuples."""
    raw = record.get(RAW_KEY, {}).get(name)
    value = record[name]
    if raw is None:
        return value
    if isinstance(raw, list):
        if all(isinstance(v, str) for v in value):
            return [base64.b64decode(v) for v in raw]
        return [tuple(float(x) for x in v) if isinstance(v, list) else float(v) for v in raw]
    if value is None:
        return float(raw)
    return base64.b64decode(raw)
