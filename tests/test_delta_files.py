"""The data files of a Delta output: a full run streams its documents into files of
bounded size, in note-ID order, committed as one version; an incremental run rewrites
only the files that hold a document it changes or removes, and reads back as a full
run of the same database; a run that fails leaves neither a version nor a file."""

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
deltalake = pytest.importorskip("deltalake")
pl = pytest.importorskip("polars")

from quendrilax_tools.formats import delta as delta_format  # noqa: E402
from quendrilax_tools.formats import delta_files  # noqa: E402
from quendrilax_tools.locations import parse_location  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402
from quendrilax_tools.time_text import now as now_text  # noqa: E402

OLD = "2026-01-01T00:00:00.00Z"
COLUMNS = ["__NoteId", "__UNID", "__ModifyDateText", "Subject", "Amount"]


@pytest.fixture(params=["folder", "s3"])
def outdir(request, tmp_path):
    if request.param == "folder":
        return str(tmp_path / "out")
    return request.getfixturevalue("s3_bucket") + "/files-test"


@pytest.fixture
def small_files(monkeypatch):
    """Batches of 5 documents, and a data file closed after each batch."""
    monkeypatch.setattr(delta_format, "BATCH_ROWS", 5)
    monkeypatch.setattr(delta_files, "DATA_FILE_BYTES", 1)


def note(note_id, subject, modified=OLD):
    return doc(item("Subject", "text", subject), item("Amount", "number", float(note_id)),
               id=note_id, modified=modified)


def export(db, out, **options):
    result = run_database("", str(db), out, RunOptions(format="delta", **options))
    assert result.ok, result.error
    return result


def documents(out):
    location = parse_location(out)
    return deltalake.DeltaTable(location.child("documents"),
                                storage_options=location.storage_options() or None)


def live_files(table):
    """(path, rows, min and max note ID in the log) of each live data file, by path."""
    actions = pa.table(table.get_add_actions(flatten=True))
    return sorted(zip(actions["path"].to_pylist(), actions["num_records"].to_pylist(),
                      actions["min.__NoteId"].to_pylist(), actions["max.__NoteId"].to_pylist()))


def rows(out):
    """The table's rows as deltalake and polars read them (they must agree)."""
    table = documents(out)
    by_deltalake = table.to_pyarrow_dataset().to_table(columns=COLUMNS).sort_by("__UNID")
    location = parse_location(out)
    by_polars = pl.read_delta(location.child("documents"),
                              storage_options=location.storage_options() or None)
    assert by_polars.select(COLUMNS).sort("__UNID").rows() == \
        [tuple(r.values()) for r in by_deltalake.to_pylist()]
    return by_deltalake.to_pylist()


def test_a_full_run_writes_bounded_files_in_note_id_order_as_one_version(
        tmp_path, outdir, small_files, monkeypatch):
    notes = [note(4 * (i + 1), f"s{i}") for i in range(23)]
    db = build_db(tmp_path, {"notes": notes})
    export(db, outdir)
    table = documents(outdir)
    assert table.version() == 0
    files = live_files(table)
    assert [n for _, n, _, _ in files] == [5, 5, 5, 5, 3]
    # File by file (in the order the run wrote them), the note IDs go up and the log's
    # statistics are each file's own.
    data = table.to_pyarrow_dataset()
    bounds = []
    for path, _, low, high in files:
        ids = [f for f in data.get_fragments() if f.path.endswith(path)][0] \
            .to_table(columns=["__NoteId"])["__NoteId"].to_pylist()
        assert ids == sorted(ids) and (low, high) == (ids[0], ids[-1])
        bounds.append((low, high))
    assert bounds == sorted(bounds) and all(a[1] < b[0] for a, b in zip(bounds, bounds[1:]))
    # The same documents as one file holds them.
    one_file = str(tmp_path / "one-file")
    monkeypatch.setattr(delta_files, "DATA_FILE_BYTES", 64 << 20)
    export(db, one_file)
    assert len(live_files(documents(one_file))) == 1
    assert rows(outdir) == rows(one_file)


def test_an_incremental_run_rewrites_only_the_files_it_changes_and_equals_a_full_run(
        tmp_path, outdir, small_files):
    notes = [note(4 * (i + 1), f"s{i}") for i in range(30)]
    db = build_db(tmp_path, {"notes": notes})
    export(db, outdir)
    before = live_files(documents(outdir))
    assert len(before) == 6
    # Edits and deletions spread over the first, third and last files (5 documents
    # each); the second, fourth and fifth files hold none of them.
    for i in (0, 3, 11):
        notes[i] = note(4 * (i + 1), f"edited {i}", now_text())
    for i in (13, 27):
        notes[i] = None
    notes = [n for n in notes if n is not None] + [note(200, "new")]
    build_db(tmp_path, {"notes": notes})
    result = export(db, outdir, incremental=True)
    assert (result.new, result.changed, result.deleted) == (1, 3, 2)
    table = documents(outdir)
    assert table.version() == 1
    after = live_files(table)
    kept = [f for f in before if f in after]
    assert [f[2] for f in kept] == [24, 64, 84]
    full = str(tmp_path / "full")
    export(db, full)
    got, expected = rows(outdir), rows(full)
    assert len(got) == 29 and [r["__UNID"] for r in got] == [r["__UNID"] for r in expected]
    assert [(r["Subject"], r["Amount"], r["__ModifyDateText"]) for r in got] == \
        [(r["Subject"], r["Amount"], r["__ModifyDateText"]) for r in expected]
    # Nothing changed: a version with no file action, carrying the run's contract.
    result = export(db, outdir, incremental=True)
    assert (result.new, result.changed, result.deleted) == (0, 0, 0)
    assert documents(outdir).version() == 2 and live_files(documents(outdir)) == after


def test_a_rewrite_that_fails_leaves_the_version_and_no_file(tmp_path, monkeypatch, small_files):
    out = tmp_path / "out"
    notes = [note(4 * (i + 1), f"s{i}") for i in range(20)]
    db = build_db(tmp_path, {"notes": notes})
    export(db, str(out))
    on_disk = sorted(p.name for p in (out / "documents").iterdir())
    before = rows(str(out))
    for i in (1, 17):
        notes[i] = note(4 * (i + 1), f"edited {i}", now_text())
    build_db(tmp_path, {"notes": notes})
    real, calls = delta_files.DataFiles.write, []

    def failing(self, batch):
        calls.append(batch.num_rows)
        if len(calls) == 2:
            raise delta_files.DataFilesError("disk full")
        return real(self, batch)

    monkeypatch.setattr(delta_files.DataFiles, "write", failing)
    result = run_database("", str(db), str(out), RunOptions(format="delta", incremental=True))
    assert not result.ok and "disk full" in result.error
    assert documents(str(out)).version() == 0 and rows(str(out)) == before
    assert sorted(p.name for p in (out / "documents").iterdir()) == on_disk
