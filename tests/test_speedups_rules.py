"""The DocumentSink follows rules.py on every value: which values are attachment
references (they send a document the Python way) and what a written document's held
row keeps. Each odd value goes through the Python rule and through a sink whose writer
takes any document of its shape, and the two must agree."""

import pytest

from quendrilax_tools import rules
from quendrilax_tools.calls.driver import StopExport
from quendrilax_tools.implementation import BatchRowsWriter, DocumentSink

UNID = "0123456789abcdef" * 2
MODIFIED = "2026-01-02T03:04:05.06Z"


class Text(str):
    pass


class Texts(list):
    pass


class Bytes(bytes):
    pass


REFERENCES = {
    "empty list": [],
    "list of bytes": [b"a", b"b"],
    "bytes, then a str": [b"a", "file://./b"],
    "list of str": ["file://./a"],
    "list of a str subclass": [Text("file://./a")],
    "list of a bytes subclass": [Bytes(b"a")],
    "list of bytearray": [bytearray(b"a")],
    "list of None": [None],
    "list of lists of bytes": [[b"a"]],
    "list subclass of str": Texts(["file://./a"]),
    "empty list subclass": Texts(),
    "tuple of str": ("file://./a",),
    "str": "file://./a",
    "bytes": b"a",
}

UNIDS = {
    "UNID text": UNID,
    "upper-case hex": UNID.upper(),
    "31 digits": UNID[:31],
    "33 digits": UNID + "0",
    "a line break after": UNID + "\n",
    "not hex": "g" * 32,
    "32 non-ASCII letters": "\u0660" * 32,  # Arabic-Indic digits: \d would take them
    "str subclass": Text(UNID),
    "bytes": UNID.encode(),
    "int": 5,
    "None": None,
}

MODIFIEDS = {
    "time text": MODIFIED,
    "empty str": "",
    "str subclass": Text(MODIFIED),
    "bytes": MODIFIED.encode(),
    "float": 1.5,
    "None": None,
}

MISSING = object()


def sink_for(document, held):
    """A sink whose writer takes every document of `document`'s shape, handing its held
    rows to `held`; the slow way records the documents it is given."""
    slow = []
    writer = BatchRowsWriter(lambda: None, 100, 1 << 40)
    writer.register(tuple(document), tuple(map(type, document.values())), [], [], (), ())
    sink = DocumentSink(writer, lambda d: slow.append(d) or True, StopExport, [], None,
                        held.extend if held is not None else None, None)
    return sink, slow


@pytest.mark.parametrize("value", REFERENCES.values(), ids=REFERENCES.keys())
def test_attachment_references_as_rules_tell_them(value):
    document = {rules.NOTE_ID: 4, "File": value}
    sink, slow = sink_for(document, None)
    sink(document)
    references = rules.has_references(value)
    assert (slow == [document], sink.taken) == ((True, 0) if references else (False, 1))


@pytest.mark.parametrize("unid, modified", [
    *((unid, MODIFIED) for unid in UNIDS.values()),
    *((UNID, modified) for modified in MODIFIEDS.values()),
    (MISSING, MODIFIED), (UNID, MISSING), (MISSING, MISSING),
], ids=[*(f"UNID {name}" for name in UNIDS), *(f"modified {name}" for name in MODIFIEDS),
        "no UNID", "no modified", "neither"])
def test_held_rows_as_rules_make_them(unid, modified):
    document = {key: value for key, value in
                ((rules.NOTE_ID, 4), (rules.UNID, unid), (rules.MODIFIED, modified))
                if value is not MISSING}
    held = []
    sink, slow = sink_for(document, held)
    sink(document)
    sink.close()
    assert not slow and sink.taken == 1
    assert held == [rules.held_row(document)]
    assert [tuple(map(type, row)) for row in held] == \
        [tuple(map(type, rules.held_row(document)))]
