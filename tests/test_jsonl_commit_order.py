"""JSON Lines: an appending run's attachment records become visible before its
documents, so a reader of the files as they stand (the DuckDB recipe of docs/incremental.md) never
finds a document whose attachment records are missing, even after a run killed between
the two."""

import json
import multiprocessing
import os

import pytest
from readme_recipes import run_recipe

from conftest import build_db, doc, item
from quendrilax_tools.run.database_run import RunOptions, run_database

pytest.importorskip("duckdb")


def database(tmp_path, version, modified):
    notes = [doc(item("Body", "text", f"{version}{i}"),
                 {"name": "$FILE", "type": "attachment", "filename": f"{version}{i}.txt",
                  "content": f"{version} file {i}"}, id=4 * (i + 1), modified=modified)
             for i in range(3)]
    return build_db(tmp_path, {"notes": notes})


def _killed_after_the_first_file(db, out):
    from quendrilax_tools.formats import jsonl

    real = jsonl._LineFile.commit

    def commit(self, *args):
        result = real(self, *args)
        os._exit(9)
        return result

    jsonl._LineFile.commit = commit
    run_database("", str(db), out, RunOptions(format="jsonl", incremental=True))
    os._exit(0)


def attachment_versions(out):
    with open(out / "attachments.jsonl", "rb") as f:
        return {(r["__UNID"], r["__ModifyDate"]) for r in map(json.loads, f)}


def test_an_appending_run_killed_between_its_two_files_leaves_no_document_without_records(
        tmp_path):
    db = database(tmp_path, "x", "2026-01-01T00:00:00.00Z")
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions(format="jsonl")).ok
    database(tmp_path, "y", "2099-01-01T00:00:00.00Z")
    child = multiprocessing.get_context("fork").Process(
        target=_killed_after_the_first_file, args=(db, out))
    child.start()
    child.join()
    assert child.exitcode == 9
    current = run_recipe("jsonl duckdb", out)
    assert len(current) == 3
    versions = attachment_versions(out)
    assert all((r["__UNID"], r["__ModifyDate"]) in versions for r in current)
