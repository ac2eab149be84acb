"""The documentation's DuckDB and polars recipes, and current_documents(), on an export of more
than 20,480 lines in which fields first appear after line 20,480 and deletions, purges
and edits follow: every recipe gives exactly the database's live documents, every
column included, in each format."""

import pytest
from readme_recipes import run_recipe

from conftest import build_db, doc, item

pytest.importorskip("duckdb")
pytest.importorskip("polars")
pytest.importorskip("pyarrow")
pytest.importorskip("deltalake")

import quendrilax_tools as qt  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

# DuckDB guesses a JSON file's columns from its first 20,480 lines.
SAMPLED_LINES = 20_480
COUNT = SAMPLED_LINES + 120
OLD = "2026-01-01T00:00:00.00Z"
LATER = "2099-01-01T00:00:00.00Z"


def late(i):
    """Documents past the sampled lines bring a field of their own and a second kind of N
    (N__text, which also brings __names)."""
    return i > SAMPLED_LINES + 20


def notes(edited):
    found = []
    for i in range(1, COUNT + 1):
        items = [item("N", "number", i)]
        if late(i):
            items = [item("N", "text", f"t{i}"), item("Late", "text", f"late {i}")]
        note = doc(*items, id=4 * i, modified=OLD)
        if edited and i % 1000 == 1:
            continue                      # purged: no stub
        if edited and i % 1000 == 0:
            note["deleted"] = True        # a deletion stub
        elif edited and i % 1000 == 2:
            note = doc(item("N", "number", -i), id=4 * i, modified=LATER)
        found.append(note)
    return found


def live(description):
    """(note ID, N, N__text, Late) of each document the database holds."""
    rows = set()
    for note in description:
        if note.get("deleted"):
            continue
        values = {i["name"]: i["value"] for i in note["items"]}
        number = values["N"] if not isinstance(values["N"], str) else None
        text = values["N"] if isinstance(values["N"], str) else None
        rows.add((note["id"], None if number is None else float(number), text,
                  values.get("Late")))
    return rows


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    """One folder per format: a full run, then an incremental one after the edits."""
    folder = tmp_path_factory.mktemp("recipes")
    db = str(build_db(folder, {"notes": notes(False)}))
    outs = {fmt: folder / fmt for fmt in ("jsonl", "parquet", "delta")}
    for fmt, out in outs.items():
        assert run_database("", db, out, RunOptions(format=fmt)).ok
    edited = notes(True)
    build_db(folder, {"notes": edited})
    for fmt, out in outs.items():
        result = run_database("", db, out, RunOptions(format=fmt, incremental=True))
        assert result.ok and result.deleted > 0 and result.changed > 0, result.error
    return outs, live(edited)


def as_rows(rows):
    return {(r["__NoteId"], r["N"], r["N__text"], r["Late"]) for r in rows}


@pytest.mark.parametrize("name", ["jsonl duckdb", "jsonl polars", "parquet duckdb",
                                  "parquet polars", "delta duckdb", "delta polars"])
def test_a_readme_recipe_gives_the_live_documents(exports, name):
    outs, want = exports
    rows = run_recipe(name, outs[name.split()[0]])
    assert as_rows(rows) == want
    assert len(rows) == len(want)


@pytest.mark.parametrize("fmt", ["jsonl", "parquet", "delta"])
def test_current_documents_gives_the_live_documents(exports, fmt):
    outs, want = exports
    table = qt.current_documents(outs[fmt])
    assert as_rows(table.to_pylist()) == want and table.num_rows == len(want)


def test_the_export_is_past_the_lines_readers_sample(exports):
    outs, _ = exports
    with open(outs["jsonl"] / "documents.jsonl", "rb") as f:
        lines = f.read().splitlines()
    first_late = next(n for n, line in enumerate(lines, 1) if b'"Late"' in line)
    first_deletion = next(n for n, line in enumerate(lines, 1) if b'"__Deleted"' in line)
    assert SAMPLED_LINES < first_late < first_deletion
