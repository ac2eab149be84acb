"""The kind of each delivered value and the column names of fields and their kinds."""

import json

import pytest

from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.rules import (
    EMPTY,
    NUMBER,
    NUMBER_RANGES,
    NUMBERS,
    RAW_KEY,
    TEXT,
    TEXTS,
    TIME,
    TIME_RANGES,
    TIMES,
    is_header,
    split_ranges,
    value_kind,
)

UNID = "0f0e0d0c0b0a09080706050403020100"


class Reference(str):
    """Like the module's attachment references: a str with more to say."""

    stored_name = b"report.pdf"
    size = 3


@pytest.mark.parametrize("value, kind", [
    (1.5, NUMBER),
    (float("nan"), NUMBER),
    ("2026-02-03T04:05:06.07Z", TIME),
    ("2026-02-03", TIME),
    (b"text", TEXT),
    (b"\xff", TEXT),
    ((b"a", b"b"), TEXTS),                      # text list
    ([b"run 1", b"run 2"], TEXTS),              # rich text
    (["files/ab.pdf"], TEXTS),                  # attachment paths
    ([Reference("file://./x/1.pdf")], TEXTS),   # attachment references
    ((UNID,), TEXTS),                           # note references
    ((1.0, 2.0), NUMBERS),
    ((1.0, (2.0, 3.0)), NUMBERS),
    (((2.0, 3.0),), NUMBERS),                   # range pairs alone
    (("2026-02-03T04:05:06.07Z", "2026-02-03"), TIMES),
    ((("2026-02-03", "2026-02-04"),), TIMES),
    ((), EMPTY),
    ([], EMPTY),
])
def test_value_kind(value, kind):
    assert value_kind(value) == kind


@pytest.mark.parametrize("value", [None, True, {"a": 1}, (None,), [1.0], ((1.0,),), object()])
def test_values_the_module_never_delivers_are_refused(value):
    with pytest.raises(TypeError, match="not one the export delivers"):
        value_kind(value)


@pytest.mark.parametrize("value, singles, pairs", [
    ((1.0, 2.0), (1.0, 2.0), ()),
    ((1.0, (2.0, 3.0), (4.0, 5.0)), (1.0,), ((2.0, 3.0), (4.0, 5.0))),
    (((2.0, 3.0),), (), ((2.0, 3.0),)),
    ((), (), ()),
])
def test_split_ranges(value, singles, pairs):
    assert split_ranges(value) == (singles, pairs)


@pytest.mark.parametrize("key, value, header", [
    ("__NoteId", 4, True),
    ("__UNID", UNID, True),
    ("__ModifyDate", "2026-02-03", True),
    ("__Deleted", True, True),
    ("__NoteId", b"an item that replaced the header", False),
    ("__UNID", (b"a",), False),
    ("__Deleted", b"yes", False),
    ("__noteid", 4, False),
    ("__ModifyDateText", "2026-02-03", False),
    ("Subject", b"x", False),
])
def test_is_header(key, value, header):
    assert is_header(key, value) is header


def columns_of(sequence, names=None):
    """Feeds (key, kind) pairs, or (key, kind, other keys of the document), in order;
    returns the column of each and the names object."""
    names = names or FieldNames()
    out = []
    for entry in sequence:
        key, kind, *keys = entry
        out.append(names.column(key, kind, keys[0] if keys else ()))
    return out, names


@pytest.mark.parametrize("sequence, expected", [
    # The first kind takes the plain name, each further one NAME__KIND.
    ([("Amount", NUMBER), ("Amount", TEXT), ("Amount", NUMBER), ("Amount", TIMES)],
     ["Amount", "Amount__text", "Amount", "Amount__times"]),
    # One field whatever the case; the first spelling names it.
    ([("Amount", NUMBER), ("AMOUNT", NUMBER), ("amount", TEXT)],
     ["Amount", "Amount", "Amount__text"]),
    # A real item named like a generated column, seen first: the generated name moves on.
    ([("Amount__text", TEXT), ("Amount", NUMBER), ("Amount", TEXT)],
     ["Amount__text", "Amount", "Amount__text_"]),
    # ... and when both are in the same document, whatever their order in it.
    ([("Amount", NUMBER), ("Amount", TEXT, ["Amount", "amount__TEXT"]), ("amount__TEXT", TEXT)],
     ["Amount", "Amount__text_", "amount__TEXT"]),
    # A real item seen after the generated name took its name: it moves on instead.
    ([("Amount", NUMBER), ("Amount", TEXT), ("Amount__text", TEXT)],
     ["Amount", "Amount__text", "Amount__text_"]),
    # Items named like header columns never take them.
    ([("__raw", TEXT), ("__NoteId", TEXT), ("__noteid", NUMBER), ("__Deleted", NUMBER),
      ("__names", TEXT), ("__ModifyDateText", TIME)],
     ["__raw_", "__NoteId_", "__NoteId__number", "__Deleted_", "__names_", "__ModifyDateText_"]),
    # An empty name is no column name to a reader: it takes the further "_" too.
    ([("", TEXT), ("", NUMBER)], ["_", "__number"]),
    # Range pairs: NAME__ranges, and a further range kind after it.
    ([("N", NUMBERS), ("N", NUMBER_RANGES), ("N", TIME_RANGES), ("N", TIMES)],
     ["N", "N__ranges", "N__ranges__times", "N__times"]),
    ([("N", NUMBER_RANGES), ("N", NUMBERS)], ["N__ranges", "N"]),
    ([("N__ranges", TEXT), ("N", NUMBER_RANGES)], ["N__ranges", "N__ranges_"]),
    # An empty list goes to the field's first list column, else to texts.
    ([("L", EMPTY), ("L", NUMBERS), ("L", EMPTY)], ["L", "L__numbers", "L"]),
    ([("L", NUMBER), ("L", TIMES), ("L", EMPTY)], ["L", "L__times", "L__times"]),
    # Names that differ beyond ASCII case are two items on the platform, but one name to
    # a reader that ignores case: the second moves on.
    ([("Größe", NUMBER), ("GRÖSSE", NUMBER), ("größe", NUMBER)], ["Größe", "GRÖSSE_", "Größe"]),
    # A name that is not UTF-8 shows \xNN; the same bytes in another case are the same field.
    ([("Gr\udcf6\udcdfe", TEXT), ("GR\udcf6\udcdfE", NUMBER)], ["Gr\\xf6\\xdfe", "Gr\\xf6\\xdfe__number"]),
    # A real item that is literally that escape text is another item.
    ([("Gr\udcf6", TEXT), ("Gr\\xf6", TEXT)], ["Gr\\xf6", "Gr\\xf6_"]),
])
def test_column_names(sequence, expected):
    columns, _ = columns_of(sequence)
    assert columns == expected


def test_columns_map_every_column_to_its_item_and_kind():
    _, names = columns_of([("Amount", NUMBER), ("amount", TEXT), ("Gr\udcf6", TEXT),
                           ("__raw", TEXTS), ("N", NUMBER_RANGES)])
    assert names.columns() == {
        "Amount": (b"Amount", NUMBER),
        "Amount__text": (b"Amount", TEXT),
        "Gr\\xf6": (b"Gr\xf6", TEXT),
        "__raw_": (b"__raw", TEXTS),
        "N__ranges": (b"N", NUMBER_RANGES),
    }
    assert names.describe("Gr\\xf6") == {"item": "Gr\\xf6", "item_hex": "4772f6", "kind": TEXT}
    assert names.describe("Amount__text") == {"item": "Amount", "kind": TEXT}
    assert RAW_KEY not in names.columns()


def test_state_keeps_every_decision_across_runs():
    first = [("Amount", NUMBER), ("amount", TEXT), ("Gr\udcf6", TEXT), ("__raw", TEXTS),
             ("Amount__text", TEXT), ("N", NUMBER_RANGES), ("Größe", NUMBER), ("GRÖSSE", TIME)]
    columns, names = columns_of(first)
    state = json.loads(json.dumps(names.state()))
    again = FieldNames.from_state(state)
    assert again.columns() == names.columns()
    # Every earlier decision holds, and new ones keep clear of the old names.
    assert columns_of(first, again)[0] == columns
    assert columns_of([("AMOUNT", TIMES), ("__RAW", TEXT), ("amount__text", NUMBER),
                       ("gr\udcf6", NUMBER)], again)[0] == \
        ["Amount__times", "__raw__text", "Amount__text__number", "Gr\\xf6__number"]


@pytest.mark.parametrize("state", [
    None,
    {},
    {"version": 99, "fields": [], "columns": []},
    {"version": 1, "fields": [{"name_hex": "zz"}], "columns": []},
    {"version": 1, "fields": [{"name_hex": "41"}, {"name_hex": "61"}], "columns": []},
    {"version": 1, "fields": [{"name_hex": "41"}], "columns": [["A", 1, "number"]]},
    {"version": 1, "fields": [{"name_hex": "41"}], "columns": [["A", 0, "money"]]},
    {"version": 1, "fields": [{"name_hex": "41"}], "columns": [["__raw", 0, "number"]]},
    {"version": 1, "fields": [{"name_hex": "41"}],
     "columns": [["A", 0, "number"], ["A", 0, "text"]]},
    {"version": 1, "fields": [{"name_hex": "41"}, {"name_hex": "42"}],
     "columns": [["A", 0, "number"], ["a", 1, "number"]]},
])
def test_a_state_that_cannot_be_read_back_is_refused(state):
    with pytest.raises(ValueError, match="saved column names cannot be read back"):
        FieldNames.from_state(state)
