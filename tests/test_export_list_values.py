"""The command with number, date-time and note-reference lists, and with an
item time or a text list that cannot be read."""

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
PARENT = "00000004000000030000000200000001"


def run(*args, env=None):
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))


def strict_json(line):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(line, parse_constant=refuse)


def lists_db(tmp_path):
    pairs = struct.pack("<HHd", 1, 1, float("nan")) + struct.pack("<dd", 1.0, float("inf"))
    return build_db(tmp_path, {"notes": [
        doc(item("Subject", "text", "topic"), unid=PARENT, id=4),
        doc(item("$REF", "noterefs", [PARENT]), item("Counts", "numberlist", [1, 2.5]),
            item("Dates", "timelist", ["2026-01-01", "2026-02-03T04:05:06.07Z"]),
            item("Odd", 0x0301, hex=pairs.hex()), id=8),
    ]})


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_list_values_do_not_break_a_run(tmp_path, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    out = tmp_path / "out"
    result = run(lists_db(tmp_path), out, "--format", fmt)
    assert result.returncode == 0, result.stderr
    if fmt == "jsonl":
        parent, response = [strict_json(line) for line in (out / "documents.jsonl").read_text().splitlines()]
        assert response["$REF"] == [parent["__UNID"]]
        assert response["Counts"] == [1.0, 2.5]
        assert response["Dates"] == ["2026-01-01", "2026-02-03T04:05:06.07Z"]
        # Range pairs go to a field of their own, so that Odd stays an array of
        # numbers; numbers that JSON cannot hold are null, kept exactly beside.
        assert response["Odd"] == [None] and response["Odd__ranges"] == [[1.0, None]]
        from quendrilax_tools.formats.json_values import exact_value
        [nan] = exact_value(response, "Odd")
        assert nan != nan and exact_value(response, "Odd__ranges") == [(1.0, float("inf"))]


def test_an_item_time_that_cannot_be_converted_fails_the_run(tmp_path):
    db = build_db(tmp_path, {"notes": [
        doc(item("Due", "time", "2026-03-04"), id=4),
        doc(item("Due", "time", "2026-03-05"), id=8),
    ]})
    out = tmp_path / "out"
    assert run(db, out).returncode == 0
    before = (out / "documents.jsonl").read_bytes()
    # Calls: note 4's modified time, its Due, note 8's modified time, its Due.
    result = run(db, out, env={"NOTES_FAULTS": "ConvertTIMEDATEToText@4=0x0102"})
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert "note 8" in last and "--formula '@NoteID != \"NT00000008\"'" in last, result.stderr
    assert (out / "documents.jsonl").read_bytes() == before


def test_a_text_list_that_cannot_be_read_fails_the_run(tmp_path):
    db = build_db(tmp_path, {"notes": [
        doc(item("Tags", "textlist", ["a"]), id=4),
        doc(item("Tags", "textlist", ["b", "c"]), id=8),
    ]})
    out = tmp_path / "out"
    assert run(db, out).returncode == 0
    before = (out / "documents.jsonl").read_bytes()
    # Calls: note 4's one entry, then note 8's two.
    result = run(db, out, env={"NOTES_FAULTS": "ListGetText@3=0x010B"})
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert "note 8" in last and "(Database file could not be read)" in last, result.stderr
    assert "--formula '@NoteID != \"NT00000008\"'" in last, result.stderr
    assert (out / "documents.jsonl").read_bytes() == before
