"""The document dictionary: header keys and item values by data type."""

import struct
from datetime import date

import pytest

from conftest import doc, export_all, item

UNID_BYTES_REVERSED = "0f0e0d0c0b0a09080706050403020100"


def only(db, **kwargs):
    docs = export_all(db, **kwargs)
    assert len(docs) == 1
    return docs[0]


def test_header_keys(make_db):
    db = make_db({"notes": [doc(id=40, unid=UNID_BYTES_REVERSED, modified="2026-07-08T09:10:11.12Z")]})
    d = only(db)
    assert d == {"__NoteId": 40, "__UNID": UNID_BYTES_REVERSED,
                 "__ModifyDate": "2026-07-08T09:10:11.12Z"}
    assert all(type(k) is str for k in d)


def test_unid_puts_the_note_part_first(make_db):
    # File part words 0x00000001 0x00000002, Note part 0x00000003 0x00000004:
    # the text is the Note part's second word first.
    unid = "00000004000000030000000200000001"
    db = make_db({"notes": [doc(unid=unid)]})
    assert only(db)["__UNID"] == unid


def test_item_named_like_a_header_key_replaces_it(make_db):
    db = make_db({"notes": [doc(item("__NoteId", "text", "mine"))]})
    assert only(db)["__NoteId"] == b"mine"


def test_values_by_type(make_db):
    db = make_db({"notes": [doc(
        item("N", "number", -2.5),
        item("T", "time", "2026-02-03T04:05:06.07Z"),
        item("D", "time", "2026-02-03"),
        item("S", "text", "h\u00e9llo"),
        item("Z", "text", hex="610062"),
        item("E", "text", ""),
        item("L", "textlist", ["a", "", "c"]),
        item("L1", "textlist", ["one"]),
        item("L0", "textlist", []),
        item("H", "html", "<b>x</b>"),
        item("U", 0x0777, hex="0102"),
        item("R", "richtext", [{"text": "run"}]),
    )]})
    d = only(db)
    assert d["N"] == -2.5 and type(d["N"]) is float
    assert d["T"] == "2026-02-03T04:05:06.07Z"
    assert d["D"] == "2026-02-03"
    assert d["S"] == "h\u00e9llo".encode()
    assert d["Z"] == b"a\x00b"
    assert d["E"] == b""
    assert d["L"] == (b"a", b"", b"c")
    assert d["L1"] == (b"one",)
    assert d["L0"] == ()
    assert d["H"] == b"<b>x</b>"
    assert d["R"] == [b"run"]
    assert "U" not in d


def timedate(year, month, day, hundredths=0):
    """The 8 bytes of a TIMEDATE: hundredths since midnight UTC, Julian day."""
    julian = date(year, month, day).toordinal() - date(1970, 1, 1).toordinal() + 2440588
    return struct.pack("<II", hundredths, julian)


def range_list(singles, pairs):
    """A number or time list's data: counts, 8-byte entries, then pairs."""
    return (struct.pack("<HH", len(singles), len(pairs)) + b"".join(singles)
            + b"".join(low + high for low, high in pairs)).hex()


def number(x):
    return struct.pack("<d", x)


PARENT = "00000004000000030000000200000001"
OTHER = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize(
    "value_item, expected",
    [
        (item("V", "numberlist", [1, -2.5, 1e300]), (1.0, -2.5, 1e300)),
        (item("V", "numberlist", []), ()),
        (item("V", "timelist", ["2026-01-01", "2026-02-03T04:05:06.07Z"]),
         ("2026-01-01", "2026-02-03T04:05:06.07Z")),
        (item("V", "noterefs", [PARENT]), (PARENT,)),
        (item("V", "noterefs", [PARENT, OTHER]), (PARENT, OTHER)),
        (item("V", "noterefs", []), ()),
        # Range pairs come after the single entries, each as (low, high).
        (item("V", 0x0301, hex=range_list([number(7)], [(number(1), number(2)), (number(-3), number(3))])),
         (7.0, (1.0, 2.0), (-3.0, 3.0))),
        (item("V", 0x0301, hex=range_list([], [(number(1), number(2))])), ((1.0, 2.0),)),
        (item("V", 0x0401, hex=range_list([timedate(2026, 1, 2, 100)],
                                          [(timedate(2026, 1, 1), timedate(2026, 12, 31, 8640000 - 1))])),
         ("2026-01-02T00:00:01.00Z", ("2026-01-01T00:00:00.00Z", "2026-12-31T23:59:59.99Z"))),
        # Bytes after what the counts cover are not part of the value.
        (item("V", 0x0100, hex="0100" + "00" * 16 + "ff"), ("0" * 32,)),
    ],
)
def test_lists_of_numbers_times_and_note_references(make_db, value_item, expected):
    d = only(make_db({"notes": [doc(value_item)]}))
    assert d["V"] == expected
    flat = [x for v in d["V"] for x in (v if isinstance(v, tuple) else (v,))]
    assert all(type(x) is (float if value_item["type"] in ("numberlist", 0x0301) else str) for x in flat)


def test_response_reference_names_its_parent_as_its_unid(make_db):
    db = make_db({"notes": [doc(item("Subject", "text", "topic"), unid=PARENT),
                            doc(item("$REF", "noterefs", [PARENT]), item("Subject", "text", "re"))]})
    parent, response = export_all(db)
    assert response["$REF"] == (parent["__UNID"],)


def test_long_values_arrive_whole(make_db):
    long_text = "x" * 70000
    entries = ["y" * 30000, "z" * 30000, "w" * 30000]
    db = make_db({"notes": [doc(item("Big", "text", long_text), item("Html", "html", long_text),
                                item("List", "textlist", entries))]})
    d = only(db)
    assert d["Big"] == long_text.encode()
    assert d["Html"] == long_text.encode()
    assert d["List"] == tuple(e.encode() for e in entries)


def test_later_item_of_a_name_wins_unless_it_yields_nothing(make_db):
    db = make_db({"notes": [doc(item("A", "text", "first"), item("A", "text", "second"),
                                item("B", "text", "kept"), item("B", 0x0777, hex="0102"))]})
    d = only(db)
    assert d["A"] == b"second"
    assert d["B"] == b"kept"


@pytest.mark.parametrize(
    "name, hex_value",
    [
        ("N", "0000"),          # a number of 2 bytes
        ("T", "01000000"),      # a time of 4 bytes
        ("L", "0300"),          # three entries, no lengths
        ("L", "010005006162"),  # an entry longer than the data
        ("L", ""),              # not even a count
        ("NL", "0100"),         # not even the range-pair count
        ("NL", "01000000"),     # one entry, no data
        ("NL", "00000100" + "00" * 8),  # a pair with only its low end
        ("TL", "02000000" + "00" * 8),  # two entries, data for one
        ("R", "01"),            # not even a count
        ("R", "0200" + "00" * 16),  # two references, data for one
    ],
)
def test_values_too_short_for_their_type_yield_nothing(make_db, captured, name, hex_value):
    types = {"N": 0x0300, "T": 0x0400, "L": 0x0501, "NL": 0x0301, "TL": 0x0401, "R": 0x0100}
    db = make_db({"notes": [doc(item(name, types[name], hex=hex_value))]})
    d = only(db, items=[name])
    assert name not in d
    assert captured.err_lines() == [f"WARNING: Quendrilax: could not extract item data for item '{name}'"]


def test_filter(make_db, captured):
    db = make_db({"notes": [
        doc(item("Subject", "text", "s"), item("subject", "text", "lower"),
            item("Count", "number", 3), item("Range", 0x0777, hex="01"), item("Other", "text", "o")),
        doc(item("Other", "text", "o")),
    ]})
    subject = "".join(["Sub", "ject"])
    names = [subject, "Count", "Range", "Missing", "Subject"]
    docs = export_all(db, items=names)
    first = docs[0]
    assert first == {"__NoteId": 4, "__UNID": first["__UNID"], "__ModifyDate": first["__ModifyDate"],
                     "Subject": b"s", "Count": 3.0}
    key = next(k for k in first if k == "Subject")
    assert key is subject  # the caller's own string is the key
    assert set(docs[1]) == {"__NoteId", "__UNID", "__ModifyDate"}
    # One warning for the requested name whose item yields nothing; none for missing names.
    assert captured.err_lines() == ["WARNING: Quendrilax: could not extract item data for item 'Range'"]


def test_keys_without_a_filter_are_interned_and_shared(make_db):
    db = make_db({"notes": [doc(item("Name\u00e9", "text", "a")), doc(item("Name\u00e9", "text", "b"))]})
    docs = export_all(db)
    k1 = next(k for k in docs[0] if k.startswith("Name"))
    k2 = next(k for k in docs[1] if k.startswith("Name"))
    assert k1 == "Name\u00e9" and k1 is k2



OWN = (8, "8" * 32, "2026-01-02T00:00:00.00Z")


@pytest.mark.parametrize("items, replaced, own", [
    ([], {}, None),
    ([item("Other", "text", "x")], {}, None),
    ([item("__UNID", "text", "mine")], {"__UNID": b"mine"}, OWN),
    ([item("__NoteId", "number", 3), item("__ModifyDate", "time", "2030-01-01T00:00:00.00Z")],
     {"__NoteId": 3.0, "__ModifyDate": "2030-01-01T00:00:00.00Z"}, OWN),
])
def test_the_notes_own_header_is_kept_beside_items_that_replace_it(make_db, items, replaced,
                                                                    own):
    import copy
    import pickle

    import Quendrilax

    db = make_db({"notes": [doc(*items, id=8, unid=OWN[1], modified=OWN[2])]})
    seen = []
    Quendrilax.export("", db, None, lambda d: seen.append(
        (d.own_header, dict(d), type(copy.copy(d)), pickle.loads(pickle.dumps(d)))), None, None)
    [(own_header, delivered, copied, pickled)] = seen
    assert own_header == own
    # The dictionary itself is as designed: the items stand under the header keys.
    assert {k: delivered[k] for k in replaced} == replaced
    # It copies and pickles as a plain dict.
    assert copied is dict and type(pickled) is dict and pickled == delivered
