"""quendrilax-export's command line: options checked before any work, one
line for every failure, no write through a link, standard output, --version."""

import hashlib
import json
import os
import sqlite3

import pytest
from test_export_run import assert_one_line_failure, ids, lines, run, snapshot

from conftest import build_db, doc, item
from quendrilax_tools.formats.state import FolderStateStore


def attachment(content, filename="a.bin"):
    return {"name": "$FILE", "type": "attachment", "filename": filename, "content": content}


@pytest.fixture
def db(tmp_path):
    return build_db(tmp_path, {"notes": [
        doc(item("N", "number", i), modified=f"2026-01-0{i}T12:00:00.00Z") for i in range(1, 6)]})


# Case 7 and more: bad options end with status 2 and one line, before any work.
@pytest.mark.parametrize("args, words", [
    (["--since", "yesterday"], "--since 'yesterday' is not a time"),
    (["--since", "2026-02-30"], "not a valid time"),
    (["--since", "2026-01-01T25:00"], "not a valid time"),
    (["--since", "2026-01-01T10:00+24:00"], "not a valid time"),
    (["--limit", "0"], "must be 1 or more"),
    (["--limit", "-5"], "must be 1 or more"),
    (["--limit", "ten"], "not a whole number"),
    (["--items", ","], "--items names no item"),
    (["--incremental", "--since", "2026-01-01"], "do not go together"),
    (["--replace"], "--replace goes with --limit"),
    (["--replace", "--limit", "3", "--incremental"], "--replace goes with --limit"),
    (["--format", "xml"], "invalid choice"),
    (["--jobs", "0"], "must be 1 or more"),
    (["--formula", "\udcff"], "--formula is not valid text"),
])
def test_bad_option_is_refused_before_any_work(tmp_path, db, args, words):
    out = tmp_path / "out"
    result = run(db, out, *args)
    assert result.returncode == 2
    [line] = result.stderr.splitlines()
    assert words in line and line.startswith("quendrilax-export: ")
    assert not out.exists()


@pytest.mark.parametrize("args", [["", "out"], ["db", ""]])
def test_empty_database_or_folder_is_refused(tmp_path, db, args):
    result = run(*[{"db": db, "out": tmp_path / "out"}.get(a, a) for a in args])
    assert result.returncode == 2 and "is empty" in result.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("since, expected", [
    ("2026-01-03", [12, 16, 20]),                      # a date: the start of that day
    ("2026-01-03T12:00:00.00Z", [16, 20]),             # after that moment
    ("2026-01-03 11:59", [12, 16, 20]),
    ("2026-01-03T13:30:00+01:00", [16, 20]),           # 12:30 UTC
    ("2026-01-03T11:30-01:00", [16, 20]),              # 12:30 UTC
    ("2026-01-03T12:00:00", [16, 20]),                 # no zone: UTC
])
def test_since_forms(tmp_path, db, since, expected):
    out = tmp_path / "out"
    result = run(db, out, "--since", since)
    assert result.returncode == 0, result.stderr
    assert ids(out) == expected


# Case 8: a bad output folder or state gives one line, never a traceback.
def test_output_path_that_is_a_file(tmp_path, db):
    out = tmp_path / "out"
    out.write_text("mine")
    assert_one_line_failure(run(db, out), "is a file")
    assert out.read_text() == "mine"


def test_unwritable_output_folder(tmp_path, db):
    if os.geteuid() == 0:
        pytest.skip("root writes into any folder")
    out = tmp_path / "out"
    out.mkdir(mode=0o500)
    assert_one_line_failure(run(db, out), "not writable")


STATES = [
    pytest.param("state.json", b"{not json", id="corrupt state.json"),
    pytest.param("state.json", b'{"last_run": null, "runs": 1e400, "pending": {}}',
                 id="runs 1e400"),
    pytest.param("state.json", b'{"last_run": 5}', id="last_run not a time"),
    pytest.param("state.json", b"[]", id="state.json not an object"),
    pytest.param("state.sqlite", b"SQLite format 3\x00" + b"\xff" * 200, id="corrupt state.sqlite"),
    pytest.param("state.sqlite", b"garbage" * 100, id="state.sqlite not a database"),
]


@pytest.mark.parametrize("name, content", STATES)
def test_unreadable_state(tmp_path, db, name, content):
    out = tmp_path / "out"
    assert run(db, out).returncode == 0
    for old in ("state.sqlite", "state.json"):
        if (out / old).exists():
            os.unlink(out / old)
    (out / name).write_bytes(content)
    before = snapshot(out)
    assert_one_line_failure(run(db, out, "--incremental"), name, "move it away")
    assert snapshot(out) == before
    # A full run starts again and sets the unreadable state aside.
    assert run(db, out).returncode == 0
    assert (out / (name + ".unreadable")).read_bytes() == content
    assert run(db, out, "--incremental").returncode == 0
    assert ids(out) == [4, 8, 12, 16, 20]


def test_state_of_an_earlier_version_is_taken_over(tmp_path, db):
    out = tmp_path / "out"
    assert run(db, out, "--since", "2026-01-03").returncode == 0
    for name in os.listdir(out):
        if name.startswith("state."):
            os.unlink(out / name)
    # What the earlier version left after an interrupted run: note 12 written.
    (out / "state.json").write_text(json.dumps(
        {"last_run": "2026-01-03T00:00:00.00Z", "runs": 1,
         "pending": {"12": "2026-01-03T12:00:00.00Z"}}))
    with open(out / "documents.jsonl", "ab") as f:
        f.write(b'{"half')
    assert run(db, out, "--incremental").returncode == 0
    # What the earlier version wrote is not known document by document, nor
    # its --since: the run adopts the folder by writing the whole database anew.
    assert ids(out) == [4, 8, 12, 16, 20]
    assert not (out / "state.json").exists()
    assert [row[0] for row in FolderStateStore(out).held_rows()] == [4, 8, 12, 16, 20]
    assert run(db, out, "--incremental").returncode == 0
    assert ids(out) == [4, 8, 12, 16, 20]


def test_state_stays_small_after_interrupted_runs_complete(tmp_path, db):

    out = tmp_path / "out"
    assert run(db, out, "--incremental", "--limit", "2").returncode == 0
    assert [row[0] for row in FolderStateStore(out).held_rows()] == [4, 8]
    assert run(db, out, "--incremental").returncode == 0
    with sqlite3.connect(out / "state.sqlite") as connection:
        assert connection.execute("SELECT note_id FROM held").fetchall() == [
            (4,), (8,), (12,), (16,), (20,)]


# Case 6: nothing is written through a symbolic link.
def test_link_in_files_is_replaced_not_written_through(tmp_path):
    content = "payload " * 100
    db = build_db(tmp_path, {"notes": [doc(attachment(content))]})
    out = tmp_path / "out"
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    (out / "files").mkdir(parents=True)
    name = hashlib.sha256(content.encode()).hexdigest() + ".bin"
    os.symlink(victim, out / "files" / name)
    result = run(db, out)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "keep me"
    [d] = lines(out)
    stored = out / d["$FILE"][0]
    assert not stored.is_symlink() and stored.read_text() == content


@pytest.mark.parametrize("link, incremental", [("files", False), ("files", True)])
def test_link_in_place_of_an_output_name_is_refused(tmp_path, link, incremental):
    db = build_db(tmp_path, {"notes": [doc(attachment("x"))]})
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.mkdir() if link == "files" else victim.write_text("keep me")
    os.symlink(victim, out / link)
    result = run(db, out, *(["--incremental"] if incremental else []))
    assert_one_line_failure(result, link)
    assert (os.listdir(victim) == []) if link == "files" else victim.read_text() == "keep me"


@pytest.mark.parametrize("incremental", [False, True], ids=["full run", "incremental run"])
def test_run_replaces_a_link_at_documents_jsonl(tmp_path, db, incremental):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    os.symlink(victim, out / "documents.jsonl")
    assert run(db, out, *(["--incremental"] if incremental else [])).returncode == 0
    assert victim.read_text() == "keep me"
    assert not (out / "documents.jsonl").is_symlink()
    assert ids(out) == [4, 8, 12, 16, 20]


def test_incremental_run_refuses_a_link_in_place_of_its_output(tmp_path, db):
    out = tmp_path / "out"
    assert run(db, out, "--incremental").returncode == 0
    victim = tmp_path / "victim"
    os.replace(out / "documents.jsonl", victim)
    before = victim.read_bytes()
    os.symlink(victim, out / "documents.jsonl")
    assert_one_line_failure(run(db, out, "--incremental"), "documents.jsonl")
    assert victim.read_bytes() == before


def test_same_content_is_stored_once_and_names_never_clash(tmp_path):
    db = build_db(tmp_path, {"notes": [doc(attachment("same", "a.txt")),
                                       doc(attachment("same", "b.txt")),
                                       doc(attachment("other", "a.txt"))]})
    out = tmp_path / "out"
    result = run(db, out)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 documents written, 2 attachment files stored")
    paths = [d["$FILE"][0] for d in lines(out)]
    assert paths[0] == paths[1] != paths[2]
    assert [(out / p).read_text() for p in paths] == ["same", "same", "other"]
    # A second run into the same folder finds its files there: it stores none, and the
    # summary does not count what it did not do.
    again = run(db, out)
    assert again.stdout.startswith("3 documents written in ")
    assert sorted(os.listdir(out / "files")) == sorted({os.path.basename(p) for p in paths})


# Conventions of a data export command.
def test_standard_output_holds_the_documents_only(tmp_path):
    db = build_db(tmp_path, {"notes": [doc(item("S", "text", "a"), attachment("x")),
                                       doc(item("S", "text", "b"))]})
    result = run(db, "-")
    assert result.returncode == 0, result.stderr
    docs = [json.loads(line) for line in result.stdout.splitlines()]
    assert [d["S"] for d in docs] == ["a", "b"]
    assert all("$FILE" not in d for d in docs)
    assert "2 documents written" in result.stderr
    assert not any(p.name == "files" for p in tmp_path.iterdir())


def test_standard_output_failure_is_one_line(tmp_path):
    result = run(tmp_path / "missing.nsf", "-")
    assert_one_line_failure(result, "unable to open DB")


def test_quiet_and_version(tmp_path, db):
    result = run(db, tmp_path / "out", "--quiet")
    assert result.returncode == 0 and result.stdout == "" and result.stderr == ""
    version = run("--version")
    assert version.returncode == 0 and version.stdout.startswith("quendrilax-export ")


def test_debug_shows_the_module_lines(tmp_path):
    result = run(tmp_path / "missing.nsf", tmp_path / "out", "--debug")
    assert result.returncode == 1
    assert "ERROR: Quendrilax: unable to open DB" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("quendrilax-export: ")


def test_another_run_into_the_same_folder_is_refused(tmp_path, db):
    import fcntl

    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".quendrilax-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        assert_one_line_failure(run(db, out), "another export is writing")
    assert run(db, out).returncode == 0


def test_several_databases_one_folder_each(tmp_path, db):
    other = build_db(tmp_path, {"notes": [doc(item("N", "number", 9))]}, name="other.nsf")
    out = tmp_path / "out"
    result = run(db, tmp_path / "missing.nsf", other, out, "--jobs", "2")
    assert result.returncode == 1
    try:
        import quendrilax_tools.many.pool  # noqa: F401
    except ImportError:
        assert_one_line_failure(result, "needs quendrilax_tools.many.pool")
        return
    line, last = result.stderr.splitlines()
    assert "missing.nsf" in line and "unable to open DB" in line
    assert last.endswith(": 2 databases exported, 1 failed")
    folders = sorted(p for p in out.iterdir() if (p / "documents.jsonl").exists())
    assert sorted(len(lines(f)) for f in folders) == [1, 5]


def test_progress_bar_on_a_terminal_only(tmp_path, db):
    import fcntl
    import pty
    import struct
    import subprocess
    import termios
    import threading

    from test_export_run import COMMAND

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    shown = []

    def read():  # while the command runs: a closed terminal drops what it held
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            shown.append(chunk)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        process = subprocess.run([COMMAND, str(db), str(tmp_path / "out"), "--limit", "3"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                                 timeout=60)
    finally:
        os.close(slave)
        reader.join(timeout=10)
        os.close(master)
    assert process.returncode == 0
    assert b"/3 " in b"".join(shown)  # a total, known from --limit
    assert process.stdout.startswith(b"3 documents written")
    # Not a terminal: no bar (and --quiet is tested above).
    assert run(db, tmp_path / "out2").stderr == ""


@pytest.mark.parametrize("name", ["!!x.nsf", "server!!", "server!!  "])
def test_database_name_without_server_or_path_is_refused(tmp_path, name):
    result = run(name, tmp_path / "out")
    assert result.returncode == 2 and "SERVER!!PATH" in result.stderr
    assert not (tmp_path / "out").exists()


def test_database_on_a_server(tmp_path, db, monkeypatch):
    monkeypatch.setenv("NOTES_SERVERS", f"srv={db.parent}")
    result = run(f"SRV!!{db.name}", tmp_path / "out")
    assert result.returncode == 0, result.stderr
    assert ids(tmp_path / "out") == [4, 8, 12, 16, 20]
    result = run(f"other!!{db.name}", tmp_path / "out")
    assert_one_line_failure(result, "unable to open DB")


def test_warnings_of_the_module_are_counted_in_the_summary(tmp_path):
    # A requested item whose value cannot be read gives the module's warning.
    db = build_db(tmp_path, {"notes": [doc(item("U", 0x0777, hex="0102")), doc()]})
    result = run(db, tmp_path / "out", "--items", "U")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "1 warnings from Notes (--debug shows them)" in result.stdout
    debug = run(db, tmp_path / "out", "--items", "U", "--debug")
    assert "WARNING: Quendrilax: could not extract item data for item 'U'" in debug.stderr


def test_file_in_files_with_other_content_is_replaced(tmp_path):
    content = "the real content"
    db = build_db(tmp_path, {"notes": [doc(attachment(content))]})
    out = tmp_path / "out"
    name = hashlib.sha256(content.encode()).hexdigest() + ".bin"
    (out / "files").mkdir(parents=True)
    (out / "files" / name).write_text("the fake content")  # same size, other bytes
    assert run(db, out).returncode == 0
    assert (out / lines(out)[0]["$FILE"][0]).read_text() == content


def test_one_reference_list_under_two_keys(tmp_path):
    # The object item named "$FILEX" joins the attachment list under "$FILE" with
    # its own bytes: one list under both keys, stored once.
    db = build_db(tmp_path, {"notes": [doc(
        attachment("first", "a.txt"),
        {"name": "$FILEX", "type": "attachment", "filename": "b.txt", "content": "second"},
        attachment("third", "c.txt"))]})
    out = tmp_path / "out"
    result = run(db, out)
    assert result.returncode == 0, result.stderr
    [d] = lines(out)
    assert d["$FILE"] == d["$FILEX"]
    assert [(out / p).read_text() for p in d["$FILE"]] == ["first", "second", "third"]


def test_missing_format_is_one_line_before_any_work(tmp_path, db, monkeypatch):
    # A parquet_format module that cannot import pyarrow, first on the path.
    fake = tmp_path / "fake"
    (fake / "pyarrow").mkdir(parents=True)
    (fake / "pyarrow" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'pyarrow'\", name='pyarrow')\n")
    monkeypatch.setenv("PYTHONPATH", f"{fake}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    out = tmp_path / "out"
    result = run(db, out, "--format", "parquet")
    try:
        import quendrilax_tools.formats.parquet  # noqa: F401
    except ImportError:
        assert_one_line_failure(result, "parquet")
    else:
        assert_one_line_failure(result, "pip install quendrilax[parquet]")
    assert not out.exists()


@pytest.mark.parametrize("database, view, words", [
    ("missing.nsf", "Any", "unable to open DB"),
    (None, "No such view", "unable to find view"),
])
def test_list_view_failure_is_one_line(tmp_path, db, database, view, words):
    result = run(tmp_path / database if database else db, "--list-view", view)
    assert_one_line_failure(result, words, "check the database path and the view title")
