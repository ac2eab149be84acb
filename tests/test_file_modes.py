"""The modes of what a run makes: owner-only by default (documents can be restricted
to certain readers in their database), --file-mode for a shared folder, and a run
never loosens a file it replaces."""

import os
import stat
from pathlib import Path

import pytest
from test_export_run import run

from conftest import build_db, doc, item
from quendrilax_tools.formats.registry import FORMATS
from quendrilax_tools.options import OptionsError, RunOptions, file_mode_text
from quendrilax_tools.run.database_run import run_database


def attachment(i):
    return {"name": "$FILE", "type": "attachment", "filename": f"a{i}.bin",
            "content": f"attachment {i} " * 20}


def notes(text="x", modified="2026-01-01T00:00:00.00Z"):
    return {"notes": [doc(item("Body", "text", f"{text}{i}"), attachment(i), id=4 * (i + 1),
                          modified=modified) for i in range(3)]}


@pytest.fixture(params=sorted(FORMATS))
def fmt(request):
    if FORMATS[request.param].extra:
        pytest.importorskip(FORMATS[request.param].extra)
    return request.param


@pytest.fixture
def loose_umask():
    """A umask that lets everyone read (the usual 022): the modes must not come from it."""
    old = os.umask(0o022)
    yield
    os.umask(old)


def modes(out):
    """{path relative to out: (is a folder, permission bits)} of everything under out."""
    found = {".": (True, stat.S_IMODE(os.lstat(out).st_mode))}
    for path in Path(out).rglob("*"):
        st = os.lstat(path)
        found[str(path.relative_to(out))] = (stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode))
    return found


def export(db, out, fmt, **options):
    result = run_database("", str(db), out, RunOptions(format=fmt, **options))
    assert result.ok, result.error
    return result


@pytest.mark.parametrize("file_mode, folder_mode", [(None, 0o700), (0o640, 0o750),
                                                     (0o660, 0o770)])
def test_every_file_and_folder_of_a_run_has_the_run_mode(tmp_path, fmt, loose_umask,
                                                         file_mode, folder_mode):
    db = build_db(tmp_path, notes())
    out = tmp_path / "new" / "out"
    export(db, out, fmt, file_mode=file_mode)
    # An incremental run adds files (a change, a new part, a commit) with the same modes.
    db = build_db(tmp_path, notes("y", "2026-02-01T00:00:00.00Z"))
    export(db, out, fmt, file_mode=file_mode, incremental=True)
    found = modes(out)
    assert any(not is_folder for is_folder, _ in found.values())
    wrong = {path: oct(mode) for path, (is_folder, mode) in found.items()
             if mode != (folder_mode if is_folder else file_mode or 0o600)}
    assert not wrong
    # The folders the run made above OUTDIR too.
    assert stat.S_IMODE(os.lstat(tmp_path / "new").st_mode) == folder_mode


@pytest.mark.parametrize("run_mode", [None, 0o640])
def test_a_full_run_keeps_a_file_its_owner_tightened(tmp_path, loose_umask, run_mode):
    db = build_db(tmp_path, notes())
    out = tmp_path / "out"
    export(db, out, "jsonl", file_mode=0o644)
    os.chmod(out / "documents.jsonl", 0o600)
    export(db, out, "jsonl", file_mode=run_mode)
    assert stat.S_IMODE(os.lstat(out / "documents.jsonl").st_mode) == 0o600
    # The other file it replaced: the tighter of its old mode and the run's.
    assert stat.S_IMODE(os.lstat(out / "attachments.jsonl").st_mode) == 0o644 & (run_mode or 0o600)


@pytest.mark.parametrize("text, mode", [("600", 0o600), ("640", 0o640), ("0750", 0o750),
                                        (" 644 ", 0o644)])
def test_file_mode_text(text, mode):
    assert file_mode_text(text) == mode


@pytest.mark.parametrize("text, words", [
    ("rw-r-----", "is not an octal mode"),
    ("648", "is not an octal mode"),
    ("", "is not an octal mode"),
    ("10644", "is not an octal mode"),
    ("4755", "is not a file mode"),
    ("400", "leaves the owner unable to read and write"),
    ("044", "leaves the owner unable to read and write"),
])
def test_bad_file_mode_is_refused_in_one_line(tmp_path, text, words):
    db = build_db(tmp_path, notes())
    out = tmp_path / "out"
    result = run(db, out, "--file-mode", text)
    assert result.returncode == 2
    [line] = result.stderr.splitlines()
    assert words in line and line.startswith("quendrilax-export: --file-mode")
    assert not out.exists()
    with pytest.raises(OptionsError):
        file_mode_text(text)


def test_the_command_takes_file_mode(tmp_path, loose_umask):
    db = build_db(tmp_path, notes())
    out = tmp_path / "out"
    result = run(db, out, "--file-mode", "640")
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(os.lstat(out / "documents.jsonl").st_mode) == 0o640
    assert stat.S_IMODE(os.lstat(out / "files").st_mode) == 0o750
