"""JSON Lines records: every kind of value, one JSON type per field across documents,
and the fast path writing exactly what the exact path writes."""

import json
import math

import orjson
import pytest

from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.formats.json_records import JsonRecords
from quendrilax_tools.formats.json_values import exact_value, stored_name
from quendrilax_tools.rules import NAMES_KEY, RAW_KEY

UNID = "0123456789abcdef0123456789abcdef"
INF = float("inf")
NAN = float("nan")
BAD = b"a\xff".decode("utf-8", "surrogateescape")


def header(**items):
    return {"__NoteId": 4, "__UNID": UNID, "__ModifyDate": "2026-01-01T00:00:00.00Z", **items}


def strict(line):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    return json.loads(line.decode("utf-8", "strict"), parse_constant=refuse)


# value -> {field: JSON value}, {field: exact form under __raw}
VALUES = [
    pytest.param(2.5, {"F": 2.5}, {}, id="number"),
    pytest.param(NAN, {"F": None}, {"F": "nan"}, id="number not finite"),
    pytest.param(b"t\xc3\xa9", {"F": "t\u00e9"}, {}, id="text"),
    pytest.param(b"\xff", {"F": "\ufffd"}, {"F": "/w=="}, id="text not UTF-8"),
    pytest.param("2026-02-03T04:05:06.07Z", {"F": "2026-02-03T04:05:06.07Z"}, {}, id="time"),
    pytest.param((b"a", b"b"), {"F": ["a", "b"]}, {}, id="text list"),
    pytest.param((b"a", b"\xfe"), {"F": ["a", "\ufffd"]}, {"F": ["YQ==", "/g=="]},
                 id="text list not UTF-8"),
    pytest.param([b"run", b"two"], {"F": ["run", "two"]}, {}, id="rich text"),
    pytest.param((1.0, 2.5), {"F": [1.0, 2.5]}, {}, id="number list"),
    pytest.param((1.0, -INF), {"F": [1.0, None]}, {"F": ["1.0", "-inf"]},
                 id="number list not finite"),
    pytest.param((1.0, (2.0, 3.0)), {"F": [1.0], "F__ranges": [[2.0, 3.0]]}, {},
                 id="number list with a range"),
    pytest.param(((2.0, INF),), {"F": [], "F__ranges": [[2.0, None]]},
                 {"F__ranges": [["2.0", "inf"]]}, id="number ranges alone, not finite"),
    pytest.param(("2026-01-01", "2026-02-03T04:05:06.07Z"),
                 {"F": ["2026-01-01", "2026-02-03T04:05:06.07Z"]}, {}, id="time list"),
    pytest.param(("2026-01-01", ("2026-01-02", "2026-01-03")),
                 {"F": ["2026-01-01"], "F__ranges": [["2026-01-02", "2026-01-03"]]}, {},
                 id="time list with a range"),
    pytest.param((UNID,), {"F": [UNID]}, {}, id="note references"),
    pytest.param(["files/ab.pdf"], {"F": ["files/ab.pdf"]}, {}, id="attachment paths"),
    pytest.param((), {"F": []}, {}, id="empty list"),
]


@pytest.mark.parametrize("value, fields, raw", VALUES)
def test_each_value_as_json(value, fields, raw):
    record = strict(JsonRecords().line(header(F=value)))
    assert {k: v for k, v in record.items() if k.startswith("F")} == fields
    assert record.get(RAW_KEY, {}) == raw
    for name in fields:
        exact = exact_value(record, name)
        if name in raw and isinstance(value, bytes):
            assert exact == value
        elif name in raw:  # numbers: each entry back as the float it was
            expected = [tuple(e) if isinstance(e, tuple) else e for e in
                        (value if not isinstance(value, float) else [value])]
            if name.endswith("__ranges"):
                expected = [e for e in expected if isinstance(e, tuple)]
            got = exact if isinstance(exact, list) else [exact]
            assert [repr(g) for g in got] == [repr(e) for e in expected]
        if name != "F":
            assert stored_name(record, name) == b"F"


# Documents in order -> the fields of the last one's record.
ACROSS = [
    pytest.param([{"A": 1.0}, {"A": b"x"}], {"A__text": "x"}, id="a further kind"),
    pytest.param([{"A": b"x"}, {"A": 1.0}, {"A": (2.0,)}], {"A__numbers": [2.0]},
                 id="a third kind"),
    pytest.param([{"Amount": 1.0}, {"amount": 2.0}], {"Amount": 2.0},
                 id="case: the first spelling names the field"),
    pytest.param([{"A": 1.0}, {"A__text": b"own", "A": b"x"}],
                 {"A__text": "own", "A__text_": "x"}, id="a real item keeps its name"),
    pytest.param([{"__UNID": b"mine"}], {"__UNID_": "mine"},
                 id="an item named like a header key"),
    pytest.param([{"__raw": b"mine"}], {"__raw_": "mine"}, id="an item named __raw"),
    pytest.param([{"L": (1.0,)}, {"L": ()}], {"L": []}, id="empty list: the first list kind"),
    pytest.param([{BAD: b"1"}, {"a\\xff": b"2"}], {"a\\xff_": "2"},
                 id="an escaped name takes the text first"),
]


@pytest.mark.parametrize("documents, fields", ACROSS)
def test_one_json_type_per_field_across_documents(documents, fields):
    records = JsonRecords()
    types = {}
    for document in documents:
        record = strict(records.line(header(**document)))
        for key, value in record.items():
            if key not in (RAW_KEY, NAMES_KEY):
                types.setdefault(key, set()).add(type(value).__name__)
    assert all(len(t) == 1 for t in types.values()), types
    assert {k: v for k, v in record.items() if k in fields} == fields
    if "__raw" in documents[-1]:
        assert RAW_KEY not in record  # an item's value is never taken for the exact forms


FAST_AND_EXACT = [
    header(N=1.0, S=b"s", L=(b"a",), R=[b"r"], T="2026-01-01", NL=(1.0, 2.0)),
    header(N=NAN, S=b"s"),
    header(N=1e308, M=1e308),  # a sum that overflows: exact path, same line
    header(S=b"\xff"),
    header(NL=(1.0, (2.0, 3.0))),
    header(NL=(1.0, INF)),
    header(TL=("2026-01-01", ("2026-01-02", "2026-01-03"))),
    header(L=()),
    header(**{BAD: b"x"}),
    header(P=["files/" + BAD]),
    header(N=b"now a text"),
    header(n=3.0),
    {"__NoteId": 8, "__UNID": UNID, "__Deleted": True},
]


def test_the_fast_path_writes_what_the_exact_path_writes():
    # The same documents, twice over, so that every shape is planned and then reused.
    fast, exact = JsonRecords(), JsonRecords()
    for document in FAST_AND_EXACT * 2:
        expected = orjson.dumps(exact.record(document), option=orjson.OPT_APPEND_NEWLINE)
        assert fast.line(document) == expected, document
        strict(expected)


def test_names_kept_between_outputs():
    first = JsonRecords()
    first.line(header(A=1.0))
    first.line(header(A=b"x"))
    again = JsonRecords(FieldNames.from_state(json.loads(json.dumps(first.names.state()))))
    record = strict(again.line(header(a=b"y", B=2.0)))
    assert record["A__text"] == "y" and record["B"] == 2.0
    assert math.isclose(strict(again.line(header(A=3.0)))["A"], 3.0)
