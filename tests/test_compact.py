"""--compact and --keep-history: after incremental runs with edits and deletions, a
compacting run leaves one live set of data files that reads as the same current
documents; Delta keeps earlier versions readable within the kept history and
checkpoints its log; a compaction that fails or is killed leaves the previous output."""

import glob
import multiprocessing
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from quendrilax_tools.formats import parquet_compaction  # noqa: E402
from quendrilax_tools.formats.arrow_columns import column_map  # noqa: E402
from quendrilax_tools.locations import parse_location  # noqa: E402
from quendrilax_tools.options import OptionsError, duration_seconds  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))


def note(note_id, subject, modified, attachment=None, **typed):
    """A document; `typed` gives further items as name=(type, value)."""
    extra = [item(name, type_, value) for name, (type_, value) in typed.items()]
    if attachment is not None:
        extra.append({"name": "$FILE", "type": "attachment", "filename": attachment[0],
                      "content": attachment[1]})
    return doc(item("Subject", "text", subject), *extra, id=note_id, modified=modified)


# The database as each run finds it: edits, a new document, deletions, a new file.
GENERATIONS = [
    [note(4, "one", "2026-01-01T00:00:00.00Z", ("a.txt", "first file")),
     note(8, "two", "2026-01-01T00:00:00.00Z"), note(12, "three", "2026-01-01T00:00:00.00Z")],
    [note(4, "one v2", "2026-02-01T00:00:00.00Z", ("b.txt", "second file")),
     note(8, "two", "2026-01-01T00:00:00.00Z"), note(12, "three", "2026-01-01T00:00:00.00Z"),
     note(16, "four", "2026-02-01T00:00:00.00Z", Amount=("number", 2.5))],
    [note(4, "one v2", "2026-02-01T00:00:00.00Z", ("b.txt", "second file")),
     note(12, "three v2", "2026-03-01T00:00:00.00Z", Amount=("text", "n/a")),
     note(16, "four", "2026-02-01T00:00:00.00Z", Amount=("number", 2.5))],
]
# Then runs that only add documents: a Delta merge then adds a data file and keeps the rest.
for added in (20, 24):
    GENERATIONS.append([*GENERATIONS[-1], note(added, f"new {added}", "2026-04-01T00:00:00.00Z")])
CURRENT = [(4, "one v2"), (12, "three v2"), (16, "four"), (20, "new 20"), (24, "new 24")]


def export(db, out, **options):
    result = run_database("", str(db), out, RunOptions(**options))
    assert result.ok, result.error
    return result


def runs_with_edits(tmp_path, fmt, out=None):
    """A full run and two incremental runs over GENERATIONS; the database and OUTDIR."""
    out = out or tmp_path / "out"
    db = None
    for n, notes in enumerate(GENERATIONS):
        db = build_db(tmp_path, {"notes": notes})
        export(db, out, format=fmt, incremental=n > 0)
    return db, out


def parquet_parts(out, sub="documents"):
    return sorted(glob.glob(str(out / sub / "part-*.parquet")))


def parquet_current(out):
    """The current documents of a Parquet change log: the last row of each __UNID,
    unless it is a deletion."""
    latest = {}
    for part in parquet_parts(out):
        for row in pq.read_table(part).to_pylist():
            latest.pop(row["__UNID"], None)
            latest[row["__UNID"]] = row
    return sorted((r["__NoteId"], r["Subject"]) for r in latest.values() if not r["__Deleted"])


def delta_table(out, name="documents", version=None):
    deltalake = pytest.importorskip("deltalake")
    location = parse_location(str(out))
    return deltalake.DeltaTable(location.child(name), version=version,
                                storage_options=location.storage_options() or None)


def delta_current(out, version=None):
    rows = delta_table(out, version=version).to_pyarrow_dataset().to_table(
        columns=["__NoteId", "Subject"]).to_pylist()
    return sorted((r["__NoteId"], r["Subject"]) for r in rows)


def stored_files(out):
    return sorted(os.listdir(out / "files"))


@pytest.mark.parametrize("fmt", ["parquet", "jsonl", "delta"])
def test_readers_find_the_same_current_documents_after_compaction(tmp_path, fmt):
    from quendrilax_tools import current_attachments, current_documents

    def rows(read):
        return sorted(read(out).to_pylist(), key=lambda r: (r["__UNID"], repr(r)))

    db, out = runs_with_edits(tmp_path, fmt)
    before = rows(current_documents), rows(current_attachments)
    assert sorted((r["__NoteId"], r["Subject"]) for r in before[0]) == CURRENT
    export(db, out, format=fmt, incremental=True, compact=True, keep_history="0")
    assert (rows(current_documents), rows(current_attachments)) == before


# -- the options -------------------------------------------------------------------

@pytest.mark.parametrize("text, seconds", [
    ("0", 0), ("7d", 7 * 86400), ("12h", 12 * 3600), ("30m", 1800), ("45s", 45),
    ("2w", 14 * 86400), ("1d12h", 36 * 3600), (" 12H ", 12 * 3600)])
def test_durations_a_user_writes(text, seconds):
    assert duration_seconds(text) == seconds


@pytest.mark.parametrize("text", ["7", "7 days", "-1d", "", "1.5h", "d", "0d0", "7x"])
def test_other_durations_are_refused_in_one_line(text):
    with pytest.raises(OptionsError, match="is not a duration; give one like 7d"):
        duration_seconds(text)


@pytest.mark.parametrize("options, refused", [
    (dict(format="jsonl", compact=True), "add --keep-history 0"),
    (dict(format="parquet", keep_history="1d"), "--keep-history goes with --compact"),
    (dict(format="jsonl", keep_history="0"), "--keep-history goes with --compact"),
    (dict(format="delta", keep_history="soon"), "is not a duration"),
])
def test_option_rules(options, refused):
    with pytest.raises(OptionsError, match=refused):
        RunOptions(**options).check()


def test_standard_output_takes_no_compaction():
    with pytest.raises(OptionsError, match="need an output folder"):
        RunOptions(compact=True, keep_history="0").check_stream()


@pytest.mark.parametrize("options", [
    dict(format="delta", keep_history="0"), dict(format="delta", compact=True),
    dict(format="parquet", compact=True), dict(format="jsonl", compact=True, keep_history="0")])
def test_options_taken(options):
    RunOptions(**options).check()


def test_command_refuses_a_bad_duration_with_exit_2(tmp_path):
    db = build_db(tmp_path, {"notes": GENERATIONS[0]})
    result = subprocess.run([COMMAND, str(db), str(tmp_path / "out"), "--format", "delta",
                             "--compact", "--keep-history", "a week"],
                            capture_output=True, text=True)
    assert result.returncode == 2
    [line] = [x for x in result.stderr.splitlines() if "keep-history" in x]
    assert "'a week' is not a duration" in line
    assert not (tmp_path / "out").exists()


# -- Parquet -----------------------------------------------------------------------

def test_parquet_compaction_leaves_one_part_and_the_same_current_documents(tmp_path):
    db, out = runs_with_edits(tmp_path, "parquet")
    assert len(parquet_parts(out)) == len(GENERATIONS)
    assert parquet_current(out) == CURRENT
    files_before = stored_files(out)
    assert len(files_before) == 2

    # Keeping the history: every row stays, in one part, with every part's columns.
    rows_before = sum(pq.read_metadata(p).num_rows for p in parquet_parts(out))
    columns_before = {}
    for p in parquet_parts(out):
        columns_before.update(column_map(pq.read_schema(p)))
    assert {"Amount", "Amount__text"} <= columns_before.keys()
    export(db, out, format="parquet", incremental=True, compact=True)
    [part] = parquet_parts(out)
    assert pq.read_metadata(part).num_rows == rows_before
    assert column_map(pq.read_schema(part)) == columns_before
    assert parquet_current(out) == CURRENT
    assert len(parquet_parts(out, "attachments")) == 1

    # --keep-history 0: the current documents alone, and their attachment rows and files.
    export(db, out, format="parquet", incremental=True, compact=True, keep_history="0")
    [part] = parquet_parts(out)
    rows = pq.read_table(part).to_pylist()
    assert sorted((r["__NoteId"], r["Subject"]) for r in rows) == CURRENT
    assert not any(r["__Deleted"] for r in rows)
    [attachments] = parquet_parts(out, "attachments")
    [path] = pq.read_table(attachments).column("path").to_pylist()
    assert stored_files(out) == [path.split("/", 1)[1]]
    assert [p for p in os.listdir(out / "documents") if not p.startswith("part-")] == []

    # The folder goes on as a change log.
    export(db, out, format="parquet", incremental=True)
    assert parquet_current(out) == CURRENT


def _kill_in_commit(db, out, fmt, stage):
    """In a child: a compacting run that dies once its compaction is written
    ("rewritten"), or once the format committed it but the state has not
    ("committed")."""
    from quendrilax_tools.formats import jsonl, parquet

    def dying(real):
        def call(*args, **kwargs):
            real(*args, **kwargs)
            os._exit(9)
        return call

    if stage == "rewritten" and fmt == "parquet":
        parquet_compaction.rewrite = dying(parquet_compaction.rewrite)
    elif stage == "rewritten":
        jsonl._LineFile.rewrite = dying(jsonl._LineFile.rewrite)
    else:
        cls = parquet.ParquetFormat if fmt == "parquet" else jsonl.JsonLinesFormat
        cls.commit = dying(cls.commit)
    run_database("", str(db), out, RunOptions(format=fmt, incremental=True, compact=True,
                                              keep_history="0"))
    os._exit(0)


def folder_listing(out):
    # Each run rewrites its state and its manifest entry (the times of its last run).
    return sorted(str(p.relative_to(out)) for p in out.rglob("*")
                  if p.name not in ("state.sqlite", ".quendrilax-lock", "manifest.json"))


@pytest.mark.parametrize("fmt", ["parquet", "jsonl"])
@pytest.mark.parametrize("stage", ["rewritten", "committed"])
def test_a_compaction_killed_in_the_commit_leaves_the_previous_output(tmp_path, fmt, stage):
    db, out = runs_with_edits(tmp_path, fmt)
    listing = folder_listing(out)
    contents = {p: (out / p).read_bytes() for p in listing if (out / p).is_file()}
    child = multiprocessing.get_context("fork").Process(target=_kill_in_commit,
                                                        args=(db, out, fmt, stage))
    child.start()
    child.join()
    assert child.exitcode == 9
    # The next run brings back the committed output (its recovery), and adds nothing.
    export(db, out, format=fmt, incremental=True)
    assert folder_listing(out) == listing
    assert {p: (out / p).read_bytes() for p in contents} == contents


def test_a_compaction_that_fails_leaves_the_previous_output(tmp_path, monkeypatch):
    db, out = runs_with_edits(tmp_path, "parquet")
    parts_before, files_before = parquet_parts(out), stored_files(out)

    def failing(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(parquet_compaction, "rewrite", failing)
    result = run_database("", str(db), out, RunOptions(format="parquet", incremental=True,
                                                       compact=True, keep_history="0"))
    assert not result.ok and "No space left" in result.error
    assert parquet_parts(out) == parts_before and stored_files(out) == files_before
    assert sorted(os.listdir(out / "documents")) == [Path(p).name for p in parts_before]
    assert parquet_current(out) == CURRENT


def test_a_compaction_of_a_damaged_part_fails_in_one_line(tmp_path):
    db, out = runs_with_edits(tmp_path, "parquet")
    damaged = Path(parquet_parts(out)[1])
    damaged.write_bytes(b"PAR1" + b"\0" * 64 + b"PAR1")
    before = {p: (out / p).read_bytes() for p in folder_listing(out) if (out / p).is_file()}
    result = run_database("", str(db), out, RunOptions(format="parquet", incremental=True,
                                                       compact=True))
    assert not result.ok and not result.detail and "\n" not in result.error
    assert result.error.startswith(f"cannot compact the parts in {out}: ")
    assert {p: (out / p).read_bytes() for p in before} == before


# -- JSON Lines --------------------------------------------------------------------

def test_json_lines_compaction_keeps_the_current_documents(tmp_path):
    import json

    db, out = runs_with_edits(tmp_path, "jsonl")
    lines = (out / "documents.jsonl").read_text().splitlines()
    assert any('"__Deleted"' in line for line in lines)
    export(db, out, compact=True, keep_history="0", incremental=True)
    records = [json.loads(x) for x in (out / "documents.jsonl").read_text().splitlines()]
    assert sorted((r["__NoteId"], r["Subject"]) for r in records) == CURRENT
    attachments = [json.loads(x) for x in
                   (out / "attachments.jsonl").read_text().splitlines()]
    assert [a["path"] for a in attachments] == [f"files/{name}" for name in stored_files(out)]
    # The next incremental run appends to the compacted file.
    compacted = (out / "documents.jsonl").read_bytes()
    build_db(tmp_path, {"notes": [*GENERATIONS[-1], note(28, "five", "2026-05-01T00:00:00.00Z")]})
    export(db, out, incremental=True)
    after = (out / "documents.jsonl").read_bytes()
    assert after.startswith(compacted) and b'"five"' in after[len(compacted):]


@pytest.mark.parametrize("fmt", ["parquet", "jsonl", "delta"])
def test_what_a_compaction_makes_has_the_runs_file_mode(tmp_path, fmt):
    import stat

    db, out = runs_with_edits(tmp_path, fmt)
    export(db, out, format=fmt, incremental=True, compact=True, keep_history="0",
           file_mode=0o640)
    # Nothing the compaction wrote is more open than the run's mode (a file it
    # replaced may have been closer still).
    data = [p for p in out.rglob("*") if p.is_file() and p.name != "schema.json"]
    assert data
    assert [p for p in data if stat.S_IMODE(p.stat().st_mode) & ~0o640] == []


def test_json_lines_compaction_of_a_damaged_file_fails_in_one_line(tmp_path):
    db, out = runs_with_edits(tmp_path, "jsonl")
    path = out / "documents.jsonl"
    lines = path.read_bytes().splitlines(keepends=True)
    lines[1] = b"x" * (len(lines[1]) - 1) + b"\n"   # same size: the state still fits
    path.write_bytes(b"".join(lines))
    before = {p: (out / p).read_bytes() for p in folder_listing(out) if (out / p).is_file()}
    result = run_database("", str(db), out, RunOptions(incremental=True, compact=True,
                                                       keep_history="0"))
    assert not result.ok and not result.detail
    assert result.error.startswith(f"line 2 of {path} is not a JSON object; run without "
                                   "--incremental to export everything again")
    assert "\n" not in result.error
    assert {p: (out / p).read_bytes() for p in before} == before


# -- Delta -------------------------------------------------------------------------

def delta_data_files(out, name="documents"):
    return glob.glob(str(out / name / "*.parquet"))


def test_delta_compaction_leaves_one_live_file_and_removes_the_rest(tmp_path):
    db, out = runs_with_edits(tmp_path, "delta")
    assert delta_current(out) == CURRENT
    assert len(delta_table(out).file_uris()) > 1

    export(db, out, format="delta", incremental=True, compact=True, keep_history="0")
    assert delta_current(out) == CURRENT
    for name in ("documents", "attachments"):
        live = delta_table(out, name).file_uris()
        assert len(live) == 1
        assert delta_data_files(out, name) == live
    # The one file of an earlier version only is gone with the history.
    paths = delta_table(out, "attachments").to_pyarrow_dataset().to_table(
        columns=["path"]).column("path").to_pylist()
    assert [f"files/{name}" for name in stored_files(out)] == paths
    assert list((out / "documents" / "_delta_log").glob("*.checkpoint.parquet"))


def test_delta_compaction_keeps_the_history_by_default(tmp_path):
    db, out = runs_with_edits(tmp_path, "delta")
    before = delta_table(out).version()
    previous = delta_current(out, before - 1)
    files_before = stored_files(out)

    export(db, out, format="delta", incremental=True, compact=True)
    assert delta_current(out) == CURRENT
    assert len(delta_table(out).file_uris()) == 1
    # Earlier versions still read, and the files they name are still there.
    assert delta_current(out, before - 1) == previous
    assert delta_current(out, 0) == [(4, "one"), (8, "two"), (12, "three")]
    assert stored_files(out) == files_before

    # A full run keeps the files of the kept history too; with none kept, they go.
    build_db(tmp_path, {"notes": [note(8, "two", "2026-01-01T00:00:00.00Z")]})
    export(db, out, format="delta")
    assert stored_files(out) == files_before
    export(db, out, format="delta", keep_history="0")
    assert stored_files(out) == []


def test_delta_log_is_checkpointed_every_interval_commits(tmp_path):
    from quendrilax_tools.formats.delta_upkeep import CHECKPOINT_INTERVAL

    db = build_db(tmp_path, {"notes": GENERATIONS[0]})
    out = tmp_path / "out"
    log = out / "documents" / "_delta_log"
    for n in range(CHECKPOINT_INTERVAL):
        assert not list(log.glob("*.checkpoint.parquet"))
        export(db, out, format="delta", incremental=n > 0)
    [checkpoint] = log.glob("*.checkpoint.parquet")
    assert int(checkpoint.name.split(".")[0]) == CHECKPOINT_INTERVAL - 1


def test_a_delta_compaction_that_fails_says_the_run_is_committed(tmp_path, monkeypatch):
    from quendrilax_tools.formats import delta_tables
    from quendrilax_tools.formats.delta_upkeep import UpkeepError

    db, out = runs_with_edits(tmp_path, "delta")
    build_db(tmp_path, {"notes": [*GENERATIONS[-1], note(28, "five", "2026-05-01T00:00:00.00Z")]})

    def failing(url, *args):
        raise UpkeepError(f"cannot compact the table at {url}: the store went away")

    monkeypatch.setattr(delta_tables, "compact", failing)
    result = run_database("", str(db), out, RunOptions(format="delta", incremental=True,
                                                       compact=True))
    assert not result.ok
    assert "the store went away" in result.error and "committed" in result.error
    assert delta_current(out) == sorted([*CURRENT, (28, "five")])


def test_delta_compaction_on_an_object_store(tmp_path, s3_bucket):
    import obstore

    from quendrilax_tools.formats.object_files import ObjectFiles

    out = s3_bucket + "/mirror"
    db, _ = runs_with_edits(tmp_path, "delta", out)
    export(db, out, format="delta", incremental=True, compact=True, keep_history="0")
    assert delta_current(out) == CURRENT
    store = ObjectFiles(parse_location(out)).store
    for name in ("documents", "attachments"):
        live = delta_table(out, name).file_uris()
        assert len(live) == 1
        stored = [meta["path"] for chunk in obstore.list(store, prefix=name + "/")
                  for meta in chunk if meta["path"].endswith(".parquet")
                  and "/_delta_log/" not in meta["path"]]
        assert [f"{out}/{path}" for path in stored] == live
    paths = delta_table(out, "attachments").to_pyarrow_dataset().to_table(
        columns=["path"]).column("path").to_pylist()
    assert sorted(ObjectFiles(parse_location(out)).list()) == sorted(paths)
