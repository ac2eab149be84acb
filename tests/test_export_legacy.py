"""quendrilax-export on legacy data: names and texts that are not UTF-8 and a
text item named $FILE never stop a run, and keep one JSON type per field."""

import base64
import json
import sqlite3

import pytest
from test_export_run import lines, run

from conftest import build_db, doc, item
from quendrilax_tools.formats.json_records import json_document
from quendrilax_tools.formats.json_values import exact_value, stored_name
from quendrilax_tools.rules import RAW_KEY


def build_with_bytes(tmp_path, description, replacements):
    """Builds `description`, then swaps placeholder bytes in the stored items for
    entries of a text list that a description cannot give by their bytes (the
    stand-in keeps them verbatim; each replacement has the placeholder's length)."""
    db = build_db(tmp_path, description)
    found = set()
    with sqlite3.connect(db) as connection:
        for note_id, items in connection.execute("SELECT id, items FROM notes").fetchall():
            for placeholder, stored in replacements.items():
                assert len(placeholder) == len(stored)
                if placeholder in items:
                    found.add(placeholder)
                items = items.replace(placeholder, stored)
            connection.execute("UPDATE notes SET items = ? WHERE id = ?", (items, note_id))
    assert found == set(replacements), "the stored items no longer hold names verbatim"
    return db


LATIN1_NAME = "Gr\u00f6\u00dfe".encode("latin-1")       # b"Gr\xf6\xdfe"
LATIN1_FILE = b"\xe9t\xe9.txt"


# Each legacy document sits between two ordinary ones; the run goes through all three.
LEGACY = [
    pytest.param(doc({"name_hex": LATIN1_NAME.hex(), "type": "text", "value": "7"}), {},
                 lambda d: exact_value(d, "Gr\\xf6\\xdfe") == "7"
                 and stored_name(d, "Gr\\xf6\\xdfe") == LATIN1_NAME,
                 id="item name not UTF-8"),
    pytest.param(doc({"name": "$FILE", "type": "attachment", "filename_hex": LATIN1_FILE.hex(),
                      "host": 1792, "content": "legacy"}), {},
                 # The first document made $FILE a text field: attachment paths, a
                 # further kind, go to a field of their own.
                 lambda d: d["$FILE__texts"][0].endswith(".txt"),
                 id="attachment name not UTF-8"),
    pytest.param(doc(item("$FILE", "text", "just a text")), {},
                 lambda d: d["$FILE"] == "just a text", id="text item named $FILE"),
    pytest.param(doc(item("S", "text", hex="e9ff")), {},
                 lambda d: d["S"] == "\ufffd\ufffd" and exact_value(d, "S") == b"\xe9\xff",
                 id="text not UTF-8"),
    pytest.param(doc(item("L", "textlist", ["ok", "QQ"])), {b"QQ": b"\xff\xfe"},
                 lambda d: d["L"] == ["ok", "\ufffd\ufffd"]
                 and exact_value(d, "L") == [b"ok", b"\xff\xfe"],
                 id="text list entry not UTF-8"),
]


@pytest.mark.parametrize("legacy, replacements, check", LEGACY)
@pytest.mark.parametrize("outdir", ["folder", "-"])
def test_legacy_document_is_exported_with_its_neighbours(tmp_path, legacy, replacements, check,
                                                         outdir):
    ordinary = [doc(item("S", "text", "plain"), item("L", "textlist", ["a"]),
                    item("Gr\u00f6\u00dfe", "text", "utf8"), item("$FILE", "text", "t"))
                for _ in range(2)]
    db = build_with_bytes(tmp_path, {"notes": [ordinary[0], legacy, ordinary[1]]},
                          replacements)
    out = tmp_path / "out" if outdir == "folder" else "-"
    result = run(db, out, "--quiet")
    assert result.returncode == 0, result.stderr
    if outdir == "-":
        raw = result.stdout.encode("utf-8")
        documents = [json.loads(line) for line in result.stdout.splitlines()]
    else:
        raw = (out / "documents.jsonl").read_bytes()
        documents = lines(out)
    raw.decode("utf-8", "strict")  # every line is valid UTF-8
    assert [d["__NoteId"] for d in documents] == [4, 8, 12]
    if outdir == "-" and legacy["items"][0].get("type") == "attachment":
        assert "$FILE" not in documents[1]  # no attachments on standard output
    else:
        assert check(documents[1])
    # One JSON type per field across the documents.
    types = {}
    for d in documents:
        for key, value in d.items():
            types.setdefault(key, set()).add(type(value).__name__)
    assert all(len(t) == 1 for t in types.values()), types


def test_attachment_with_legacy_name_keeps_its_bytes(tmp_path):
    db = build_with_bytes(tmp_path, {"notes": [doc(
        {"name": "$FILE", "type": "attachment", "filename_hex": LATIN1_FILE.hex(), "host": 1792,
         "content_hex": "00ff10"})]}, {})
    out = tmp_path / "out"
    assert run(db, out).returncode == 0
    [d] = lines(out)
    assert (out / d["$FILE"][0]).read_bytes() == b"\x00\xff\x10"


@pytest.mark.parametrize("value, field, raw", [
    (b"ok", "ok", None),
    (b"\xff", "\ufffd", base64.b64encode(b"\xff").decode()),
    ((b"a", b"\xfe"), ["a", "\ufffd"], ["YQ==", "/g=="]),
    ([b"run"], ["run"], None),
    (float("nan"), None, "nan"),
    (float("-inf"), None, "-inf"),
    (2.5, 2.5, None),
    ("2026-01-01T00:00:00.00Z", "2026-01-01T00:00:00.00Z", None),
])
def test_json_shape_of_each_value(value, field, raw):
    record = json_document({"__NoteId": 4, "F": value})
    json.dumps(record, allow_nan=False).encode("utf-8")
    assert record["F"] == field
    assert record.get(RAW_KEY, {}).get("F") == raw
    restored = exact_value(record, "F")
    if isinstance(value, float) and value != value:
        assert restored != restored
    elif raw is not None:
        assert restored == (list(value) if isinstance(value, tuple) else value)
    else:
        assert restored == field


def test_legacy_names_that_collide_stay_apart():
    # A name of escaped bytes and a real name with the same text.
    key = b"a\xff".decode("utf-8", "surrogateescape")
    record = json_document({key: b"1", "a\\xff": b"2"})
    # The first seen keeps the name; the other gets a further "_".
    assert record["a\\xff"] == "1" and stored_name(record, "a\\xff") == b"a\xff"
    assert record["a\\xff_"] == "2" and stored_name(record, "a\\xff_") == b"a\\xff"
