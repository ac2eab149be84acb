"""The platform's time text: "YYYY-MM-DDTHH:MM:SS.hhZ", in UTC.

The module delivers date-times in this form (a date alone as "YYYY-MM-DD")
and takes a since time in it. Read here are that form and its shorter and
zoned variants ("2026-01-31", "2026-01-31 08:00", "...+01:00", up to six
fraction digits); written is the full form in UTC, hundredths cut, not
rounded: a since run then repeats what changed within that hundredth rather
than miss it.
"""

from __future__ import annotations

import datetime as dt
import re
from functools import lru_cache
from typing import Optional

_FORM = re.compile(
    r"(\d{4})-(\d\d)-(\d\d)"
    r"(?:[T ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,6}))?)?)?"
    r"(Z|[+-]\d\d:\d\d)?", re.ASCII)
_EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
_MILLISECOND = dt.timedelta(milliseconds=1)


# Where the full form has its separators: "YYYY-MM-DDTHH:MM:SS.hhZ".
_FULL_LENGTH = 23
_FULL_SEPARATORS = ((4, "-"), (7, "-"), (10, "T"), (13, ":"), (16, ":"), (19, "."), (22, "Z"))


def parse(text: str) -> Optional[dt.datetime]:
    """The aware datetime a time text stands for (a date alone: the start of
    that day; no zone: UTC), or None for any other text."""
    if len(text) == _FULL_LENGTH and text.isascii() and \
            all(text[at] == mark for at, mark in _FULL_SEPARATORS):
        # The module's own form, which an incremental run reads for every changed
        # document: the standard library's parser takes it whole (from Python
        # 3.11) in a twentieth of the time; what it refuses is read below.
        try:
            return dt.datetime.fromisoformat(text)
        except ValueError:
            pass
    m = _FORM.fullmatch(text)
    if m is None:
        return None
    year, month, day, hour, minute, second, fraction, zone = m.groups()
    try:
        offset = dt.timedelta(0)
        if zone and zone != "Z":
            sign = 1 if zone[0] == "+" else -1
            offset = sign * dt.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
        return dt.datetime(int(year), int(month), int(day), int(hour or 0), int(minute or 0),
                           int(second or 0), int((fraction or "0").ljust(6, "0")),
                           tzinfo=dt.timezone(offset))
    except ValueError:  # a field out of range, or an offset of a day or more
        return None


@lru_cache(maxsize=8192)
def to_ms(text: str) -> Optional[int]:
    """Milliseconds since 1970-01-01 UTC of a time text, or None for any other text."""
    when = parse(text)
    return None if when is None else (when - _EPOCH) // _MILLISECOND


def format(value: dt.datetime) -> str:
    """The full time text of a datetime: a naive one is taken as UTC (as the
    module's texts are), an aware one converted. ValueError when UTC is out of range."""
    if value.tzinfo is not None and value.utcoffset() is not None:
        try:
            value = value.astimezone(dt.timezone.utc)
        except OverflowError:
            raise ValueError(f"{value!r} is out of range in UTC") from None
    return (f"{value.year:04d}-{value.month:02d}-{value.day:02d}T{value.hour:02d}:"
            f"{value.minute:02d}:{value.second:02d}.{value.microsecond // 10000:02d}Z")


def now() -> str:
    """The current time as a time text."""
    return format(dt.datetime.now(dt.timezone.utc))


def looks_like(text: str) -> bool:
    """Whether a text has the shape of a time text, whatever its fields hold."""
    return _FORM.fullmatch(text) is not None
