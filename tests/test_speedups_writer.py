"""JsonLinesWriter: the documents it takes come out byte for byte as the Python encoder
writes them; everything else it declines, leaving nothing behind."""

import math
import os
import random
import struct
import sys

import orjson
import pytest

from quendrilax_tools import implementation
from quendrilax_tools.formats.json_records import JsonRecords
from quendrilax_tools.implementation import JsonLinesWriter

UNID = "0123456789abcdef0123456789abcdef"


def header(**items):
    return {"__NoteId": 4, "__UNID": UNID, "__ModifyDate": "2026-01-01T00:00:00.00Z", **items}


# The __Database text of an output, or None for none: its quote, backslash and letters
# beyond ASCII are escaped by the writer as the encoder escapes them.
DATABASES = [None, 'srv/"\u00e9"!!mail\\a.nsf']


@pytest.fixture(params=DATABASES, ids=["no database", "a database"])
def lines(tmp_path, request):
    """A writer on a file, its encoder planning shapes in it, and a reader of the file."""
    fd = os.open(tmp_path / "lines", os.O_WRONLY | os.O_CREAT)
    writer = JsonLinesWriter(fd, 0, request.param)
    records = JsonRecords(None, writer, request.param)

    def written():
        writer.flush()
        return (tmp_path / "lines").read_bytes()

    yield writer, records, written
    os.close(fd)


@pytest.mark.skipif(not implementation.FAST_JSON_LINES,
                    reason="this orjson lays floats out otherwise than the writer: "
                           "the JSON Lines output gives the writer no plans")
def test_floats_and_texts_as_orjson_writes_them(lines):
    writer, _, written = lines
    writer.add_plan((("F", float, "number", None), ("T", bytes, "text", None)))
    r = random.Random(7)
    floats = [0.0, -0.0, 1.0, 9.99, 1e15, 1e16, 1e-5, 1e-6, 5e-324, 2.0 ** 53, 1 / 3,
              1.7976931348623157e308, 123456789012345.6, 999999999999999.9]
    while len(floats) < 20000:
        value = struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]
        if math.isfinite(value):
            floats += [value, round(r.uniform(-1e5, 1e5), r.randint(0, 8))]
    texts = [bytes([c]) * 9 for c in range(128)] + [
        "é€😀\U0010ffff".encode(), b"", b"a\"b\\c" * 5, b"long clean run of ASCII text " * 3]
    # Each byte that needs a look at every place of a run longer than the wide scans.
    texts += [b"a" * i + special + b"b" * (40 - i) for i in range(41)
              for special in (b"\x00", b"\x1f", b"\"", b"\\", b"\x7f", b" ", "é".encode())]
    expected = []
    for i, value in enumerate(floats):
        document = {"F": value, "T": texts[i % len(texts)]}
        assert writer.take(document) is True
        line = {"F": value, "T": document["T"].decode()}
        if writer.database is not None:
            line["__Database"] = writer.database
        expected.append(orjson.dumps(line, option=orjson.OPT_APPEND_NEWLINE))
    assert written() == b"".join(expected)
    assert writer.size == len(b"".join(expected))


# Documents the encoder's plans let through, as they stand.
TAKEN = [
    header(N=1.0, S=b"s", L=(b"a", b"b"), R=[b"r"], T="2026-01-01", NL=(1.0, 2.5)),
    header(TL=("2026-01-01", "2026-02-03T04:05:06.07Z"), REF=(UNID,)),
    header(**{"k\u00e9y\"\n": b"v"}),
    header(I=2 ** 63 - 1),
    {"__NoteId": 8, "__UNID": UNID, "__Deleted": True},
    {},
]

# (a document whose shape is planned, the same shape with a value the writer declines)
DECLINED = [
    pytest.param(header(S=b"ok"), header(S=b"a\xff"), id="text not UTF-8"),
    pytest.param(header(S=b"ok"), header(S=b"\xed\xa0\x80"), id="a surrogate in UTF-8"),
    pytest.param(header(S=b"ok"), header(S=b"\xc0\xaf"), id="overlong UTF-8"),
    pytest.param(header(S=b"ok"), header(S=b"\xf4\x90\x80\x80"), id="above U+10FFFF"),
    pytest.param(header(S=b"ok"), header(S=b"\xe2\x82"), id="cut short"),
    pytest.param(header(N=1.0), header(N=float("nan")), id="NaN"),
    pytest.param(header(N=1.0), header(N=float("-inf")), id="infinity"),
    pytest.param(header(L=(1.0, 2.0)), header(L=(1.0, float("inf"))), id="list not finite"),
    pytest.param(header(L=(1.0, 2.0)), header(L=(1.0, (2.0, 3.0))), id="range pairs"),
    pytest.param(header(L=(1.0, 2.0)), header(L=()), id="empty list"),
    pytest.param(header(L=(b"a",)), header(L=(b"a", b"\xff")), id="list entry not UTF-8"),
    pytest.param(header(L=(b"a",)), header(L=(b"a", 1.0)), id="list of mixed entries"),
    pytest.param(header(T="2026-01-01"), header(T="2026\udcff"), id="str with surrogates"),
    pytest.param(header(TL=("2026-01-01",)), header(TL=(UNID,)), id="note references"),
    pytest.param(header(I=1), header(I=2 ** 64), id="int beyond 64 bits"),
    pytest.param(header(S=b"ok"), header(S=b"ok", X=b"more"), id="another shape"),
    pytest.param(header(S=b"ok"), header(S=1.0), id="another type"),
]


def test_taken_documents_are_the_encoders_lines(lines):
    writer, records, written = lines
    expected = []
    for document in TAKEN:
        line = records.line(document)  # plans the shape
        assert writer.take(document) is True
        expected.append(line)
    assert written() == b"".join(expected) and writer.plans == len(TAKEN)
    # The database is every line's last member, or no member at all.
    for line in expected:
        last = list(orjson.loads(line).items())[-1:]
        assert (last == [("__Database", writer.database)]) == (writer.database is not None)


@pytest.mark.parametrize("planned, declined", DECLINED)
def test_declined_documents_leave_nothing(lines, planned, declined):
    writer, records, written = lines
    records.line(planned)
    size = writer.size
    assert writer.take(declined) is False
    assert writer.size == size and written() == b""
    assert writer.take(planned) is True


def test_values_keep_their_reference_counts(lines):
    writer, records, _ = lines
    document = header(S=b"text", L=(b"a", b"b"), N=2.0, T="2026-01-01\u00e9")
    records.line(document)
    values = list(document.values()) + list(document)
    counts = [sys.getrefcount(v) for v in values]
    for _ in range(1000):
        writer.take(document)
    assert [sys.getrefcount(v) for v in values] == counts
    writer.clear_plans()  # lets go of the plan's keys, and of nothing else
    assert [sys.getrefcount(v) for v in values] == \
        counts[:len(document)] + [c - 1 for c in counts[len(document):]]


def test_the_database_text_is_kept_once_and_let_go():
    text = "".join(["srv!!", "a.nsf"])  # a str of its own
    count = sys.getrefcount(text)
    writer = JsonLinesWriter(1, 0, text)
    held = sys.getrefcount(text)
    assert held == count + 1 and writer.database == text
    writer.__init__(1, 0)  # set up again without one
    held = sys.getrefcount(text)
    assert held == count and writer.database is None
    writer.__init__(1, 0, text)
    del writer
    held = sys.getrefcount(text)
    assert held == count


def test_a_failed_write_is_kept_and_raised_again(tmp_path):
    fd = os.open(tmp_path / "read-only", os.O_RDONLY | os.O_CREAT)
    writer = JsonLinesWriter(fd, 10)
    writer.write_line(b"{}\n")
    assert writer.size == 13
    with pytest.raises(OSError) as first:
        writer.flush()
    with pytest.raises(OSError) as again:
        writer.flush()
    assert again.value is first.value is writer.broken
    os.close(fd)


@pytest.mark.parametrize("plan, error", [
    ((("K", bytes, "colour", None),), ValueError),
    ((("K", tuple, "texts", None),), ValueError),
    ((("K", bytes, "text", bytes),), ValueError),
    ((("K\udcff", bytes, "text", None),), UnicodeEncodeError),
    ((("K", "bytes", "text", None),), TypeError),
    ("K", TypeError),
])
def test_bad_plans_are_refused(plan, error):
    writer = JsonLinesWriter(1, 0)
    with pytest.raises(error):
        writer.add_plan(plan)
    assert writer.plans == 0
