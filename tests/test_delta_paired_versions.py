"""Delta: the documents table's commit names the attachments version it goes with, so
that readers see the attachments of the committed documents, never those a run that
failed at its documents commit committed before it."""

import pytest
from readme_recipes import run_recipe

from conftest import build_db, doc, item

pytest.importorskip("pyarrow")
deltalake = pytest.importorskip("deltalake")
pytest.importorskip("duckdb")

import quendrilax_tools as qt  # noqa: E402
from quendrilax_tools.formats import delta_tables  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402


def database(tmp_path, filename, modified):
    return build_db(tmp_path, {"notes": [doc(
        item("Subject", "text", "one"),
        {"name": "$FILE", "type": "attachment", "filename": filename, "content": filename},
        id=4, modified=modified)]})


def names(rows):
    return sorted(r["name"] for r in rows)


@pytest.mark.parametrize("incremental", [False, True], ids=["full", "incremental"])
def test_attachments_of_a_failed_documents_commit_are_not_read(tmp_path, monkeypatch,
                                                                incremental):
    out = tmp_path / "out"
    db = database(tmp_path, "first.txt", "2026-01-01T00:00:00.00Z")
    assert run_database("", str(db), out, RunOptions(format="delta")).ok
    database(tmp_path, "second.txt", "2099-01-01T00:00:00.00Z")

    def failing(real):
        def commit(self, *args, **kwargs):
            if self.key == delta_tables.DOCUMENT_KEY:
                raise delta_tables.DeltaTableError("cannot commit: disk full")
            return real(self, *args, **kwargs)
        return commit

    for name in ("overwrite", "merge"):
        monkeypatch.setattr(delta_tables.TableWriter, name,
                            failing(getattr(delta_tables.TableWriter, name)))
    result = run_database("", str(db), out, RunOptions(format="delta", incremental=incremental))
    assert not result.ok
    monkeypatch.undo()
    latest = deltalake.DeltaTable(str(out / "attachments")).to_pyarrow_dataset().to_table()
    latest = latest.to_pylist()
    assert names(latest) == ["second.txt"]     # the failed run's attachments commit
    assert names(qt.current_attachments(out).to_pylist()) == ["first.txt"]
    assert names(run_recipe("delta attachments", out)) == ["first.txt"]
    # The next run commits both; readers then see its attachments.
    assert run_database("", str(db), out, RunOptions(format="delta", incremental=incremental)).ok
    assert names(qt.current_attachments(out).to_pylist()) == ["second.txt"]
    assert names(run_recipe("delta attachments", out)) == ["second.txt"]


def test_upkeep_after_the_named_version_reads_the_latest(tmp_path):
    out = tmp_path / "out"
    db = database(tmp_path, "first.txt", "2026-01-01T00:00:00.00Z")
    assert run_database("", str(db), out, RunOptions(format="delta")).ok
    database(tmp_path, "second.txt", "2099-01-01T00:00:00.00Z")
    assert run_database("", str(db), out, RunOptions(format="delta", incremental=True,
                                                      compact=True, keep_history="0")).ok
    assert names(qt.current_attachments(out).to_pylist()) == ["second.txt"]
