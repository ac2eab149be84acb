"""The time text: the module's full form, read the quick way, gives what the
general reading gives, and a text out of range is no time either way."""

import datetime as dt
import re

import pytest

from quendrilax_tools import time_text

UTC = dt.timezone.utc


def general(text):
    """What parse() gives without its quick way for the full form: the full form
    with its fraction given one more digit is read by the general reading alone."""
    if re.fullmatch(r".{19}\.\d\dZ", text):
        return time_text.parse(text[:22] + "0Z")
    return time_text.parse(text)


@pytest.mark.parametrize("text, wanted", [
    ("2027-01-01T00:00:07.05Z", dt.datetime(2027, 1, 1, 0, 0, 7, 50000, UTC)),
    ("1970-01-01T00:00:00.00Z", dt.datetime(1970, 1, 1, tzinfo=UTC)),
    ("0001-01-01T00:00:00.00Z", dt.datetime(1, 1, 1, tzinfo=UTC)),
    ("9999-12-31T23:59:59.99Z", dt.datetime(9999, 12, 31, 23, 59, 59, 990000, UTC)),
    ("2024-02-29T12:30:00.00Z", dt.datetime(2024, 2, 29, 12, 30, tzinfo=UTC)),
    ("2026-13-01T00:00:00.00Z", None),
    ("2026-02-30T00:00:00.00Z", None),
    ("2026-01-01T24:00:00.00Z", None),
    ("2026-01-01T23:59:60.00Z", None),
    ("2026-0a-01T00:00:00.00Z", None),
    ("２０２６-01-01T00:00:00.00Z"[:23], None),
    ("2026-01-01", dt.datetime(2026, 1, 1, tzinfo=UTC)),
    ("2026-01-01T08:00:00.00+01:00",
     dt.datetime(2026, 1, 1, 8, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
])
def test_the_full_form_reads_as_the_general_reading_reads_it(text, wanted):
    found = time_text.parse(text)
    assert found == wanted and general(text) == wanted
    if found is not None:
        assert found.utcoffset() == wanted.utcoffset()
