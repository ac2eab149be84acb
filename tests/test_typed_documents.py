"""The types of documents(): what mypy --strict accepts is what the module delivers.

examples/typed_documents.py narrows every kind of value; it must pass mypy --strict
and then run on a database holding each kind."""

import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

EXAMPLE = Path(__file__).parent.parent / "examples" / "typed_documents.py"
PARENT = "0123456789abcdef0123456789abcdef"
# A number list of two entries and one range pair (3, 4).
NUMBERS_WITH_A_RANGE = struct.pack("<HHdddd", 2, 1, 1.0, 2.5, 3.0, 4.0).hex()


def mypy():
    found = shutil.which("mypy", path=str(Path(sys.executable).parent))
    if found is None:
        pytest.skip("mypy is not installed in this environment")
    return found


def test_the_typed_example_passes_mypy_strict():
    result = subprocess.run([mypy(), "--strict", "--no-incremental", str(EXAMPLE)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_typed_example_runs_on_every_kind_of_value(tmp_path):
    db = build_db(tmp_path, {"notes": [
        doc(item("Subject", "text", "topic"), item("Amount", "number", 12.5),
            item("Due", "time", "2026-03-01T10:00:00.00Z"), item("Tags", "textlist", ["a", "b"]),
            item("Body", "richtext", [{"text": "run 1"}, {"text": "run 2"}]),
            {"name": "$FILE", "type": "attachment", "filename": "report.pdf",
             "content": "hello"}, unid=PARENT, id=4),
        doc(item("$REF", "noterefs", [PARENT]), item("Counts", 0x0301, hex=NUMBERS_WITH_A_RANGE),
            item("Dates", "timelist", ["2026-01-01T00:00:00.00Z", "2026-02-03T04:05:06.07Z"]),
            id=8),
    ]})
    result = subprocess.run([sys.executable, str(EXAMPLE), str(db)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    lines = set(result.stdout.splitlines())
    assert {"4 __NoteId: note ID 4", f"4 __UNID: UNID {PARENT}", "4 Subject: text topic",
            "4 Amount: number 12.5", "4 Due: time 2026-03-01T10:00:00.00Z",
            "4 Tags: list a, b", "4 Body: runs run 1 | run 2",
            "4 $FILE: files report.pdf (5 bytes)",
            f"8 $REF: list {PARENT}", "8 Counts: list 1, 2.5 ranges 3..4",
            "8 Dates: list 2026-01-01T00:00:00.00Z, 2026-02-03T04:05:06.07Z"} <= lines, \
        result.stdout
