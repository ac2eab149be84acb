"""quendrilax-export in JSON Lines: the attachment table beside the documents, and the
field names kept by incremental runs and for a stream."""

import base64
import hashlib
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.contract import FormatError
from quendrilax_tools.formats.jsonl import JsonLinesFormat
from quendrilax_tools.formats.state import FolderStateStore

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))


def run(*args, **kwargs):
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, **kwargs)


def read(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def attachment(stored, content, host=0x0700, name="$FILE"):
    return {"name": name, "type": "attachment", "filename_hex": stored.hex(), "host": host,
            "content": content}


NAMES = [b"report.pdf", b"scan.png", b"r\xe9sum\xe9.pdf", b"../up.txt", b"new.txt"]


def notes(modified="2026-01-01T00:00:00.00Z", extra=()):
    return [
        doc(item("Subject", "text", "a"), attachment(NAMES[0], "pdf one", host=0),
            attachment(NAMES[1], "png", host=0x0600), id=4, modified=modified),
        doc(item("Subject", "text", "b"), id=8, modified="2026-01-01T00:00:00.00Z"),
        doc(attachment(NAMES[2], "legacy name"), attachment(NAMES[3], "pdf one"), id=12,
            modified="2026-01-01T00:00:00.00Z"),
        *extra,
    ]


def check_table(out):
    """Every record of attachments.jsonl against the document it belongs to."""
    documents = {(d["__UNID"], d["__ModifyDate"]): d for d in read(out / "documents.jsonl")}
    records = read(out / "attachments.jsonl")
    for r in records:
        d = documents[(r["__UNID"], r["__ModifyDate"])]
        assert d["__NoteId"] == r["__NoteId"]
        assert d[r["item"]][r["index"]] == r["path"]
        content = (out / r["path"]).read_bytes()
        assert r["size"] == len(content) and r["sha256"] == hashlib.sha256(content).hexdigest()
        stored = base64.b64decode(r["name_bytes"]) if "name_bytes" in r else r["name"].encode()
        assert stored in NAMES
        assert ("name_bytes" in r) == (stored != r["name"].encode("utf-8", "ignore"))
    return records


def test_attachment_table_follows_the_documents(tmp_path):
    db = build_db(tmp_path, {"notes": notes()})
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    records = check_table(out)
    assert sorted(r["__NoteId"] for r in records) == [4, 4, 12, 12]
    legacy = next(r for r in records if "name_bytes" in r)
    assert legacy["name"] == "r\\xe9sum\\xe9.pdf"
    # Note 4 changes and note 16 arrives: their records are appended.
    build_db(tmp_path, {"notes": notes("2099-01-01T00:00:00.00Z", [
        doc(attachment(b"new.txt", "new"), id=16, modified="2099-01-01T00:00:00.00Z")])})
    assert run(db, out, "--incremental").returncode == 0
    appended = check_table(out)
    assert appended[:4] == records
    assert sorted(r["__NoteId"] for r in appended[4:]) == [4, 4, 16]
    # A run that fails leaves both files as they were.
    before = {name: (out / name).read_bytes() for name in ("documents.jsonl", "attachments.jsonl")}
    failed = run(db, out, env={"NOTES_FAULTS": "ConvertTIMEDATEToText@3=0x0102",
                               "PATH": "/usr/bin:/bin"})
    assert failed.returncode == 1, failed.stderr
    assert {name: (out / name).read_bytes() for name in before} == before
    # A full run replaces the table.
    assert run(db, out).returncode == 0
    assert sorted(r["__NoteId"] for r in check_table(out)) == [4, 4, 12, 12, 16]


def test_standard_output_has_no_attachment_table(tmp_path):
    db = build_db(tmp_path, {"notes": notes()})
    result = run(db, "-")
    assert result.returncode == 0
    assert all("$FILE" not in json.loads(line) for line in result.stdout.splitlines())


def kinds_db(tmp_path, values):
    return build_db(tmp_path, {"notes": [
        doc(item("Amount", kind, value), id=4 * (i + 1), modified=modified)
        for i, (kind, value, modified) in enumerate(values)]})


def test_incremental_runs_keep_the_field_names(tmp_path):
    first = [("number", 1.5, "2026-01-01T00:00:00.00Z")]
    db = kinds_db(tmp_path, first)
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    kinds_db(tmp_path, first + [("text", "12", "2099-01-01T00:00:00.00Z")])
    assert run(db, out, "--incremental").returncode == 0
    assert [d.get("Amount", d.get("Amount__text")) for d in read(out / "documents.jsonl")] \
        == [1.5, "12"]
    assert "Amount__text" in read(out / "documents.jsonl")[1]


def test_a_stream_keeps_the_field_names_for_its_run(tmp_path):
    db = kinds_db(tmp_path, [("number", 1.5, "2026-01-01T00:00:00.00Z"),
                             ("text", "12", "2026-01-01T00:00:00.00Z")])
    result = run(db, "-")
    assert result.returncode == 0
    first, second = (json.loads(line) for line in result.stdout.splitlines())
    assert first["Amount"] == 1.5 and second["Amount__text"] == "12"


def test_a_folder_without_field_names_is_adopted(tmp_path):
    db = kinds_db(tmp_path, [("text", "x", "2026-01-01T00:00:00.00Z")])
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    # What a folder of an earlier version holds: a marker with no field names,
    # and no attachment table.
    states = FolderStateStore(out)
    try:
        state = states.load()
        del state.marker["kinds"], state.marker["attachments"]
        states.save(state)
    finally:
        states.close()
    (out / "attachments.jsonl").unlink()
    kinds_db(tmp_path, [("text", "x", "2026-01-01T00:00:00.00Z"),
                        ("number", 2.0, "2099-01-01T00:00:00.00Z")])
    result = run(db, out, "--incremental")
    assert result.returncode == 0, result.stderr
    assert [d["Amount"] for d in read(out / "documents.jsonl")] == ["x", 2.0]
    assert (out / "attachments.jsonl").read_bytes() == b""


def test_a_commit_not_recorded_is_taken_back_in_both_files(tmp_path):
    def write(committed, append, value):
        fmt = JsonLinesFormat()
        fmt.open(tmp_path, committed, append)
        fmt.write({"__NoteId": 4, "V": value})
        fmt.write_attachment({"__UNID": "u", "__NoteId": 4, "__ModifyDate": "t", "item": "$FILE",
                              "index": 0, "name": value.encode(), "path": "files/x",
                              "size": 1, "sha256": "0" * 64})
        return fmt, fmt.commit()

    def names():
        return [r["name"] for r in read(tmp_path / "attachments.jsonl")]

    fmt, first = write(None, False, "a")
    fmt.finish()
    for append in (False, True):
        write(first, append, "b")  # committed, never recorded: the run died
        assert names() == (["a", "b"] if append else ["b"])
        again = JsonLinesFormat()
        again.open(tmp_path, first, True)
        again.abort()
        assert names() == ["a"]
        assert [d["V"] for d in read(tmp_path / "documents.jsonl")] == ["a"]


@pytest.mark.parametrize("kinds", [{"version": 99}, {"version": 1, "fields": "x"}, "names"])
def test_field_names_that_cannot_be_read_refuse_an_incremental_run(tmp_path, kinds):
    fmt = JsonLinesFormat()
    fmt.open(tmp_path, None, False)
    fmt.write({"__NoteId": 4, "A": 1.0})
    marker = dict(fmt.commit(), kinds=kinds)
    fmt.finish()
    with pytest.raises(FormatError, match="run without --incremental"):
        JsonLinesFormat().open(tmp_path, marker, True)
    fmt = JsonLinesFormat()
    fmt.open(tmp_path, marker, False)  # a full run starts afresh
    fmt.write({"__NoteId": 4, "A": b"text"})
    fmt.commit()
    fmt.finish()
    assert read(tmp_path / "documents.jsonl") == [{"__NoteId": 4, "A": "text"}]


def test_list_values_round_trip_through_incremental_runs(tmp_path):
    parent = "00000004000000030000000200000001"
    first = [doc(item("Subject", "text", "topic"), item("Counts", "numberlist", [1, 2.5]),
                 item("Dates", "timelist", ["2026-01-01"]), unid=parent, id=4,
                 modified="2026-01-01T00:00:00.00Z")]
    db = build_db(tmp_path, {"notes": first})
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    # A response arrives whose Counts is a text and whose Dates is a single time.
    build_db(tmp_path, {"notes": first + [
        doc(item("$REF", "noterefs", [parent]), item("counts", "text", "many"),
            item("Dates", "time", "2026-02-03T04:05:06.07Z"), id=8,
            modified="2099-01-01T00:00:00.00Z")]})
    assert run(db, out, "--incremental").returncode == 0
    topic, response = read(out / "documents.jsonl")
    assert topic["Counts"] == [1.0, 2.5] and topic["Dates"] == ["2026-01-01"]
    assert response["$REF"] == [topic["__UNID"]]
    assert response["Counts__text"] == "many" and "Counts" not in response
    assert response["Dates__time"] == "2026-02-03T04:05:06.07Z"
