"""Item names that are not UTF-8: the keys export makes for them can be asked for again."""

import pytest

from conftest import doc, export_all, item


def legacy(name: bytes, type_, value):
    return {"name_hex": name.hex(), "type": type_, "value": value}


@pytest.mark.parametrize("name", [b"\xe9t\xe9", b"\xff", b"ok\x80", b"\xc3", b"\xed\xa0\x80"])
def test_every_delivered_key_can_be_requested(make_db, name):
    db = make_db({"notes": [doc(legacy(name, "text", "legacy"), item("Plain", "number", 1))]})
    key = name.decode("utf-8", "surrogateescape")
    assert export_all(db)[0][key] == b"legacy"
    requested = export_all(db, items=[key])[0]
    assert requested[key] == b"legacy"
    assert "Plain" not in requested
    both = export_all(db, items=["Plain", key])[0]
    assert (both[key], both["Plain"]) == (b"legacy", 1.0)


def test_a_name_no_item_can_have_matches_nothing(make_db, captured):
    db = make_db({"notes": [doc(legacy(b"\xe9", "text", "x"), item("Plain", "number", 1))]})
    # A lone surrogate outside the escapes of bytes is never a decoded item name.
    docs = export_all(db, items=["\ud800", "Plain"])
    assert set(docs[0]) == {"__NoteId", "__UNID", "__ModifyDate", "Plain"}
    assert captured.err_lines() == []

