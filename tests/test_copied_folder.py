"""A copy of an output folder (cp -a, a backup restored) holds the same committed export
as the original: a full run killed just after its first rename is undone in the copy as
in the original, by names and the state alone, whatever inode numbers the copy's files
got."""

import multiprocessing
import os
import subprocess

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.run.database_run import RunOptions, run_database

pytest.importorskip("pyarrow")

import quendrilax_tools as qt  # noqa: E402


def database(folder, prefix, modified, body="x"):
    folder.mkdir(exist_ok=True)
    notes = [doc(item("Body", "text", f"{body}{i}"),
                 {"name": "$FILE", "type": "attachment", "filename": f"{prefix}{i}.txt",
                  "content": f"{prefix} file {i}"}, id=4 * (i + 1), modified=modified)
             for i in range(3)]
    return build_db(folder, {"notes": notes}, name=f"{prefix}.nsf")


def _killed_after_the_first_rename(db, out, fmt):
    """In a child: a full run that dies right after it renamed its first file."""
    from quendrilax_tools.formats import jsonl, parquet

    if fmt == "jsonl":
        real = jsonl._LineFile.commit

        def commit(self, *args):
            real(self, *args)
            os._exit(9)
        jsonl._LineFile.commit = commit
    else:
        real_hide = parquet._Parts.hide_replaced

        def hide_replaced(self):
            real_hide(self)
            os._exit(9)
        parquet._Parts.hide_replaced = hide_replaced
    run_database("", str(db), out, RunOptions(format=fmt))
    os._exit(0)


def bodies(out):
    table = qt.current_documents(out, columns=["__NoteId", "Body"])
    return sorted(zip(table["__NoteId"].to_pylist(), table["Body"].to_pylist()))


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_a_copy_recovers_a_killed_full_run_like_the_original(tmp_path, fmt):
    old = "2026-01-01T00:00:00.00Z"
    db = database(tmp_path / "db", "x", old)
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions(format=fmt)).ok
    committed = bodies(out)
    # The same database, every document changed since.
    database(tmp_path / "db", "x", "2099-01-01T00:00:00.00Z", body="y")
    child = multiprocessing.get_context("fork").Process(
        target=_killed_after_the_first_rename, args=(db, out, fmt))
    child.start()
    child.join()
    assert child.exitcode == 9
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(out), str(copy)], check=True)
    # Readers of either folder see the committed export.
    assert bodies(copy) == bodies(out) == committed
    # The next run into either takes the dead run back, then adds what changed.
    for folder in (out, copy):
        result = run_database("", str(db), folder, RunOptions(format=fmt, incremental=True))
        assert result.ok and result.changed == 3, result.error
    assert bodies(copy) == bodies(out) == [(4, "y0"), (8, "y1"), (12, "y2")]
    if fmt == "jsonl":   # the change log: the committed lines, then the run's
        assert (copy / "documents.jsonl").read_bytes() == (out / "documents.jsonl").read_bytes()
