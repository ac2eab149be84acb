"""quendrilax-export: a round trip, incremental runs, failures and Ctrl-C."""

import base64
import hashlib
import json
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools import to_json_value
from quendrilax_tools.formats.state import FolderStateStore

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))


def run(*args, **kwargs):
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, **kwargs)


def lines(outdir):
    return [json.loads(line) for line in (outdir / "documents.jsonl").read_text().splitlines()]


def test_round_trip_of_every_value_type(tmp_path):
    blob = bytes(range(256))
    db = build_db(tmp_path, {"notes": [doc(
        item("N", "number", 1.25), item("T", "time", "2026-02-03T04:05:06.07Z"),
        item("S", "text", "h\u00e9"), item("B", "text", hex="ff00fe"),
        item("L", "textlist", ["a", "b"]), item("H", "html", "<p>"),
        item("R", "richtext", [{"text": "one"}, {"text": "two"}]),
        {"name": "$FILE", "type": "attachment", "filename": "x.bin", "content_hex": blob.hex()},
        id=8, unid="0123456789abcdef0123456789abcdef", modified="2026-05-05T05:05:05.05Z")]})
    out = tmp_path / "out"
    result = run(db, out)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("1 documents written, 1 attachment files stored (256 bytes")
    [d] = lines(out)
    stored = f"files/{hashlib.sha256(blob).hexdigest()}.bin"
    assert d == {
        "__NoteId": 8, "__UNID": "0123456789abcdef0123456789abcdef",
        "__ModifyDate": "2026-05-05T05:05:05.05Z", "N": 1.25, "T": "2026-02-03T04:05:06.07Z",
        "S": "h\u00e9", "B": "\ufffd\x00\ufffd", "L": ["a", "b"], "H": "<p>",
        "R": ["one", "two"], "$FILE": [stored],
        "__raw": {"B": base64.b64encode(b"\xff\x00\xfe").decode()},
        "__Database": str(db.resolve()),
    }
    assert (out / stored).read_bytes() == blob
    from quendrilax_tools.formats.json_values import exact_value, from_json_value
    assert exact_value(d, "B") == b"\xff\x00\xfe"
    assert exact_value(d, "S") == "h\u00e9"
    assert to_json_value(float("inf")) == {"float": "inf"}
    assert from_json_value({"float": "inf"}) == float("inf")


def test_a_body_split_over_three_items_is_written_whole(tmp_path):
    # Notes stores a field too long for one item as several items of one name.
    parts = [[f"part {k} run {n} " + "abc"[k] * 25000 for n in range(2)] for k in range(3)]
    db = build_db(tmp_path, {"notes": [doc(
        *[item("Body", "richtext", [{"text": t} for t in part]) for part in parts],
        item("Subject", "text", "minutes"), id=4)]})
    out = tmp_path / "out"
    result = run(db, out)
    assert result.returncode == 0, result.stderr
    [d] = lines(out)
    assert d["Body"] == [t for part in parts for t in part]
    assert d["Subject"] == "minutes"


def test_filters_and_list_view(tmp_path):
    db = build_db(tmp_path, {
        "notes": [doc(item("Form", "text", f), item("N", "number", n)) for f, n in
                  [("Memo", 3), ("Task", 1), ("Memo", 2)]],
        "views": [{"title": "By N", "columns": [{"item": "N", "sort": "ascending"}]}]})
    out = tmp_path / "out"
    assert run(db, out, "--formula", 'Form = "Memo"', "--items", "N", "--limit", "1").returncode == 0
    assert [sorted(d) for d in lines(out)] == [["N", "__Database", "__ModifyDate", "__NoteId",
                                                "__UNID"]]
    listed = run(db, "--list-view", "By N")
    assert listed.stdout.split() == ["8", "12", "4"]


def test_incremental_exports_only_what_changed(tmp_path):
    notes = [doc(item("V", "text", "a"), id=4, modified="2026-01-01T00:00:00.00Z"),
             doc(item("V", "text", "b"), id=8, modified="2026-01-02T00:00:00.00Z")]
    db = build_db(tmp_path, {"notes": notes})
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    assert [d["V"] for d in lines(out)] == ["a", "b"]
    # Note 8 changes and note 12 arrives, after the first run.
    notes[1] = doc(item("V", "text", "b2"), id=8, modified="2099-01-01T00:00:00.00Z")
    notes.append(doc(item("V", "text", "c"), id=12, modified="2099-01-01T00:00:00.00Z"))
    build_db(tmp_path, {"notes": notes})
    assert run(db, out, "--incremental").returncode == 0
    assert [d["V"] for d in lines(out)] == ["a", "b", "b2", "c"]
    state = FolderStateStore(out).load()
    assert state.runs == 2 and not state.unfinished
    unids = {d["__NoteId"]: d["__UNID"] for d in lines(out)}
    assert list(FolderStateStore(out).held_rows()) == [
        (4, unids[4], "2026-01-01T00:00:00.00Z"), (8, unids[8], "2099-01-01T00:00:00.00Z"),
        (12, unids[12], "2099-01-01T00:00:00.00Z")]


def test_failing_database_gives_status_1_and_one_line(tmp_path):
    result = run(tmp_path / "missing.nsf", tmp_path / "out")
    assert result.returncode == 1
    [line] = result.stderr.splitlines()
    assert line.startswith(f"quendrilax-export: {tmp_path / 'missing.nsf'}: unable to open DB (")
    assert "check the database path" in line


def test_interrupted_export_leaves_whole_lines_and_resumes(tmp_path):
    count = 30000
    db = build_db(tmp_path, {"notes": [doc(item("Body", "text", "x" * 300), item("N", "number", i))
                                       for i in range(count)]})
    out = tmp_path / "out"
    process = subprocess.Popen([COMMAND, str(db), str(out), "--incremental"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    documents = out / "documents.jsonl"
    new = out / "documents.jsonl.new"  # where the run's lines go until commit
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if new.exists() and new.stat().st_size > 100000:
            break
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=30)
    written = lines(out)  # every line parses
    if process.returncode == 0:
        pytest.skip("the export finished before the interrupt arrived")
    assert process.returncode == 130, err
    assert documents.read_bytes().endswith(b"\n")
    assert 0 < len(written) < count
    assert run(db, out, "--incremental").returncode == 0
    ids = [d["__NoteId"] for d in lines(out)]
    assert sorted(ids) == [4 * (i + 1) for i in range(count)]  # nothing lost, nothing twice


def test_typed_example_passes_mypy():
    mypy = shutil.which("mypy", path=str(Path(sys.executable).parent))
    if mypy is None:
        pytest.skip("mypy is not installed in this environment")
    example = Path(__file__).parent.parent / "examples" / "typed_usage.py"
    result = subprocess.run([mypy, "--strict", "--no-incremental", str(example)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout
