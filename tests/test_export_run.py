"""quendrilax-export runs as transactions: a failed run leaves the earlier
output as it was, the next run completes it, --limit and Ctrl-C lose nothing."""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.state import FolderStateStore
from quendrilax_tools.time_text import now as now_text

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))


def run(*args, faults=None, fsize=None, **kwargs):
    """The command in a child process; `faults` go to NOTES_FAULTS, `fsize`
    caps the size of every file it writes (RLIMIT_FSIZE)."""
    env = dict(os.environ)
    if faults:
        env["NOTES_FAULTS"] = faults

    def limit():
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    return subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, env=env,
                          preexec_fn=limit, **kwargs)


def lines(outdir):
    data = (Path(outdir) / "documents.jsonl").read_bytes()
    assert data == b"" or data.endswith(b"\n")
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def snapshot(outdir):
    """Every file of the output folder and its bytes (the lock file aside)."""
    return {str(p.relative_to(outdir)): p.read_bytes() for p in sorted(Path(outdir).rglob("*"))
            if p.is_file() and p.name != ".quendrilax-lock"}


def ids(outdir):
    return [d["__NoteId"] for d in lines(outdir)]


def assert_one_line_failure(result, *words):
    assert result.returncode == 1, result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith("quendrilax-export: ")
    assert "Traceback" not in result.stderr
    for word in words:
        assert word in line, line
    assert result.stdout == ""


def notes(count, modified="2026-01-01T00:00:00.00Z", text="x", attachments=False):
    return [doc(item("N", "number", i), item("Body", "text", f"{text}{i}"),
                *([{"name": "$FILE", "type": "attachment", "filename": f"a{i}.bin",
                    "content": f"attachment {i} " * 50}] if attachments else []),
                id=4 * (i + 1), modified=modified) for i in range(count)]


def all_ids(count):
    return [4 * (i + 1) for i in range(count)]


@pytest.fixture
def exported(tmp_path):
    """A database of 200 documents with attachments, exported once."""
    db = build_db(tmp_path, {"notes": notes(200, attachments=True)})
    out = tmp_path / "out"
    result = run(db, out, "--incremental")
    assert result.returncode == 0, result.stderr
    return db, out


# Case 1 and 3: whatever fails, the earlier output stays exactly as it was,
# the state does not move on, and the next run completes the export.
FAILURES = [
    pytest.param({"database": "missing.nsf"}, "unable to open DB", id="mistyped database path"),
    pytest.param({"args": ["--formula", "N = "]}, "unable to compile formula", id="bad formula"),
    pytest.param({"faults": "NSFNoteOpenExt@50=0x0103"}, "error when searching",
                 id="a document fails"),
    pytest.param({"faults": "NSFNoteExtractFile@3=0x0103"}, "attachment or item of note 12",
                 id="third attachment fails"),
    pytest.param({"faults": "NSFSearch=0x0103"}, "error when searching", id="search fails"),
]


@pytest.mark.parametrize("incremental", [False, True], ids=["full run", "incremental run"])
@pytest.mark.parametrize("failure, words", FAILURES)
def test_failed_run_leaves_output_and_state_as_they_were(exported, tmp_path, failure, words,
                                                         incremental):
    db, out = exported
    before = snapshot(out)
    state = FolderStateStore(out).load()
    target = tmp_path / failure["database"] if "database" in failure else db
    if incremental:
        # Documents changed since the first run, so the failed run has work to do.
        build_db(tmp_path, {"notes": notes(200, "2099-01-01T00:00:00.00Z", "y", True)})
    result = run(target, out, *failure.get("args", []), *(["--incremental"] if incremental else []),
                 faults=failure.get("faults"))
    if incremental and ("database" in failure or "args" in failure):
        # The folder holds an export of another database or selection: refused
        # before anything is touched.
        assert result.returncode == 2, result.stderr
        assert "holds a jsonl export of" in result.stderr
    else:
        assert_one_line_failure(result, words)
    assert snapshot(out) == before
    assert FolderStateStore(out).load() == state
    # The next run completes it: every document once (twice for the changed ones
    # of an incremental run: their first and their new version).
    result = run(db, out, "--incremental")
    assert result.returncode == 0, result.stderr
    expected = all_ids(200) * (2 if incremental else 1)
    assert sorted(ids(out)) == sorted(expected)
    for d in lines(out):
        for path in d["$FILE"]:
            assert (out / path).is_file()


def test_failed_attachment_is_retried_by_the_next_run(tmp_path):
    # Six documents with an attachment each; the third cannot be written.
    db = build_db(tmp_path, {"notes": notes(6, attachments=True)})
    out = tmp_path / "out"
    result = run(db, out, "--incremental", faults="NSFNoteExtractFile@3=0x0103")
    assert_one_line_failure(result, "attachment or item of note 12")
    assert not (out / "documents.jsonl").exists()
    assert FolderStateStore(out).load().last_start is None
    assert not (out / "files").exists() or list((out / "files").iterdir()) == []
    result = run(db, out, "--incremental")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("6 documents written, 6 attachment files stored")
    docs = lines(out)
    assert [d["__NoteId"] for d in docs] == all_ids(6)
    for i, d in enumerate(docs):
        [path] = d["$FILE"]
        assert (out / path).read_text() == f"attachment {i} " * 50


# Case 2: a write error (a file size limit standing in for a full disk).
@pytest.mark.parametrize("incremental", [False, True], ids=["full run", "incremental run"])
def test_write_error_leaves_whole_lines_and_the_next_run_completes(tmp_path, incremental):
    db = build_db(tmp_path, {"notes": notes(50, text="x" * 400)})
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    before = snapshot(out)
    size = (out / "documents.jsonl").stat().st_size
    build_db(tmp_path, {"notes": notes(50, "2099-01-01T00:00:00.00Z", "y" * 400)})
    cap = size + 5000 if incremental else size // 2
    result = run(db, out, *(["--incremental"] if incremental else []), fsize=cap)
    assert_one_line_failure(result, "cannot write", "free space")
    assert snapshot(out) == before
    result = run(db, out, "--incremental")
    assert result.returncode == 0, result.stderr
    docs = lines(out)
    assert sorted(d["__NoteId"] for d in docs) == sorted(all_ids(50) * 2)
    assert [d["Body"][0] for d in docs] == ["x"] * 50 + ["y"] * 50


def test_attachment_larger_than_the_disk_allows_fails_the_run(tmp_path):
    big = "z" * 200_000
    db = build_db(tmp_path, {"notes": [doc(item("N", "number", 1)), doc(
        {"name": "$FILE", "type": "attachment", "filename": "big.txt", "content": big})]})
    out = tmp_path / "out"
    result = run(db, out, "--incremental", fsize=100_000)
    assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr
    assert not (out / "documents.jsonl").exists() and FolderStateStore(out).load().last_start is None
    assert run(db, out, "--incremental").returncode == 0
    assert (out / lines(out)[1]["$FILE"][0]).read_text() == big


# Case 4: --limit with --incremental goes on where it stopped.
def test_incremental_limit_goes_on_where_it_stopped(tmp_path):
    notes_list = notes(25)
    db = build_db(tmp_path, {"notes": notes_list})
    out = tmp_path / "out"
    counts = []
    for _ in range(4):
        result = run(db, out, "--incremental", "--limit", "10")
        assert result.returncode == 0, result.stderr
        counts.append(len(lines(out)))
        if _ == 0:
            assert "stopped at --limit" in result.stdout
            # A document already written changes before the next run: its new
            # version is exported, the unchanged ones are not repeated.
            notes_list[0] = doc(item("N", "number", 0), item("Body", "text", "changed"), id=4,
                                modified="2026-06-01T00:00:00.00Z")
            build_db(tmp_path, {"notes": notes_list})
    assert counts == [10, 20, 26, 26]
    assert sorted(ids(out)) == sorted(all_ids(25) + [4])
    assert [d["Body"] for d in lines(out) if d["__NoteId"] == 4] == ["x0", "changed"]
    assert [row[0] for row in FolderStateStore(out).held_rows()] == all_ids(25)


def test_full_run_with_limit_is_completed_by_incremental(tmp_path):
    db = build_db(tmp_path, {"notes": notes(25)})
    out = tmp_path / "out"
    assert run(db, out, "--limit", "7").returncode == 0
    assert ids(out) == all_ids(7)
    assert run(db, out, "--incremental").returncode == 0
    assert ids(out) == all_ids(25)


# A kill (no chance to clean up) at any moment: the next run completes it.
@pytest.mark.parametrize("incremental", [False, True], ids=["full run", "incremental run"])
def test_killed_run_is_completed_by_the_next(tmp_path, incremental):
    count = 20000
    out = tmp_path / "out"
    small = build_db(tmp_path, {"notes": notes(10)})
    assert run(small, out, "--incremental").returncode == 0
    before = snapshot(out)
    # The database rewritten, modified after the first run began: an
    # incremental run exports them all.
    db = build_db(tmp_path, {"notes": notes(count, now_text(), "k" * 200)})
    process = subprocess.Popen([COMMAND, str(db), str(out),
                                *(["--incremental"] if incremental else [])],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    new = out / "documents.jsonl.new"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process.poll() is None:
        if new.exists() and new.stat().st_size > 300000:
            break
        time.sleep(0.002)
    process.kill()
    process.wait()
    if process.returncode == 0:
        pytest.skip("the export finished before the kill")
    if new.exists():  # killed before its commit: the visible output has not changed
        assert (out / "documents.jsonl").read_bytes() == before["documents.jsonl"]
    assert run(db, out, "--incremental").returncode == 0
    versions = [(d["__NoteId"], d["__ModifyDate"]) for d in lines(out)]
    assert len(versions) == len(set(versions))  # nothing twice
    wanted = {(d["__NoteId"], d["__ModifyDate"]) for d in lines_of(db)}
    assert wanted <= set(versions)  # nothing lost


def lines_of(db):
    result = run(db, "-", "--quiet")
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


# Ctrl-C: the documents written so far are kept, whole, and --incremental goes
# on from there; three interruptions in a row lose and repeat nothing.
def test_interrupted_runs_then_incremental_lose_and_repeat_nothing(tmp_path):
    count = 40000
    db = build_db(tmp_path, {"notes": notes(count, text="c" * 300)})
    out = tmp_path / "out"
    interrupted = 0
    for _ in range(3):
        process = subprocess.Popen([COMMAND, str(db), str(out), "--incremental"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        new = out / "documents.jsonl.new"  # where the run's lines go until commit
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            if new.exists() and new.stat().st_size > 300000:
                break
            time.sleep(0.002)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
        lines(out)
        if process.returncode == 0:
            break
        assert process.returncode == 130, err
        [line] = err.splitlines()
        assert "--incremental" in line
        interrupted += 1
    if interrupted == 0:
        pytest.skip("the export finished before the interrupt arrived")
    state = FolderStateStore(out).load()
    assert state.unfinished and sorted(row[0] for row in FolderStateStore(out).held_rows()) == \
        sorted(ids(out))
    assert run(db, out, "--incremental").returncode == 0
    assert sorted(ids(out)) == all_ids(count)
    assert [row[0] for row in FolderStateStore(out).held_rows()] == all_ids(count)


def test_interrupted_full_run_keeps_the_earlier_output(tmp_path):
    count = 40000
    db = build_db(tmp_path, {"notes": notes(count, text="c" * 300)})
    small = build_db(tmp_path, {"notes": notes(5)}, name="small.nsf")
    out = tmp_path / "out"
    assert run(small, out).returncode == 0
    before = snapshot(out)
    process = subprocess.Popen([COMMAND, str(db), str(out)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    new = out / "documents.jsonl.new"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process.poll() is None:
        if new.exists() and new.stat().st_size > 100000:
            break
        time.sleep(0.002)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    if process.returncode == 0:
        pytest.skip("the export finished before the interrupt arrived")
    assert process.returncode == 130
    assert "earlier output is unchanged" in err
    assert snapshot(out) == before


def test_attachment_missing_from_the_database_names_the_way_around_it(tmp_path):
    db = build_db(tmp_path, {"notes": [
        doc(item("A", "text", "1")),
        doc({"name": "$FILE", "type": "attachment", "filename": "x.bin", "object": "missing"}),
        doc(item("A", "text", "3"))]})
    out = tmp_path / "out"
    result = run(db, out)
    assert_one_line_failure(result, "note 8", "--formula '@NoteID != \"NT00000008\"'")
    assert not (out / "documents.jsonl").exists()
    result = run(db, out, "--formula", '@NoteID != "NT00000008"')
    assert result.returncode == 0, result.stderr
    assert ids(out) == [4, 12]


def test_full_disk_on_a_tiny_tmpfs(tmp_path):
    """A real full disk: a 1 MB tmpfs in a mount namespace of the test's own."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare on this machine")
    small = build_db(tmp_path, {"notes": notes(5)}, name="small.nsf")
    db = build_db(tmp_path, {"notes": notes(40, text="d" * 30000, attachments=True)})
    mount = tmp_path / "disk"
    mount.mkdir()
    script = f"""
        mount -t tmpfs -o size=1m tmpfs {mount} || exit 97
        "$0" {small} {mount}/out --incremental || exit 98
        cp -a {mount}/out {tmp_path}/before
        "$0" {db} {mount}/out 2> {tmp_path}/stderr
        echo $? > {tmp_path}/status
        cp -a {mount}/out {tmp_path}/after
    """
    result = subprocess.run([unshare, "--mount", "--map-root-user", "sh", "-c", script,
                             COMMAND], capture_output=True, text=True)
    if result.returncode == 97:
        pytest.skip("a tmpfs cannot be mounted here")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "status").read_text().strip() == "1"
    [line] = (tmp_path / "stderr").read_text().splitlines()
    assert "No space left on device" in line and "the earlier output is unchanged" in line
    assert snapshot(tmp_path / "after") == snapshot(tmp_path / "before")
    # Moved to a disk with room, the folder takes the run that failed.
    assert run(db, tmp_path / "after").returncode == 0
    assert ids(tmp_path / "after") == all_ids(40)
    assert run(db, tmp_path / "after", "--incremental").returncode == 0
    assert ids(tmp_path / "after") == all_ids(40)


@pytest.mark.parametrize("incremental", [False, True], ids=["full run", "incremental run"])
def test_state_that_cannot_be_stored_undoes_the_committed_output(tmp_path, incremental):
    # The documents fit under the size cap; the state's journal does not.
    db = build_db(tmp_path, {"notes": notes(3)})
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    before = snapshot(out)
    build_db(tmp_path, {"notes": notes(3, "2099-01-01T00:00:00.00Z", "new")})
    result = run(db, out, *(["--incremental"] if incremental else []), fsize=3000)
    assert_one_line_failure(result, "cannot store the state", "free space")
    assert snapshot(out) == before
    assert run(db, out, "--incremental").returncode == 0
    assert [d["Body"] for d in lines(out)] == ["x0", "x1", "x2", "new0", "new1", "new2"]
