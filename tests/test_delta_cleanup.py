"""Delta: the clean-up of files/ after a full run removes only files that no committed
version names, also when another run commits while the clean-up works. Another run may
find an attachment's content stored already and name it without sending it: the file it
names must stay, or its row points at nothing."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item

pytest.importorskip("pyarrow")
deltalake = pytest.importorskip("deltalake")

from quendrilax_tools.formats.delta import DeltaFormat  # noqa: E402
from quendrilax_tools.formats.object_files import ObjectFiles  # noqa: E402
from quendrilax_tools.locations import parse_location  # noqa: E402
from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
SHARED = ("shared.txt", "content two runs share")


@pytest.fixture(params=["folder", "s3"])
def outdir(request, tmp_path):
    if request.param == "folder":
        return str(tmp_path / "out")
    return request.getfixturevalue("s3_bucket") + "/mirror"


def database(folder, attachment=None):
    folder.mkdir()
    items = [item("Subject", "text", "one")]
    if attachment is not None:
        items.append({"name": "$FILE", "type": "attachment", "filename": attachment[0],
                      "content": attachment[1]})
    return build_db(folder, {"notes": [doc(*items, id=4, modified="2026-01-01T00:00:00.00Z")]})


def stored(outdir):
    return set(ObjectFiles(parse_location(outdir)).list())


def named_by_the_table(outdir):
    """The files/ paths the attachments table's latest version names."""
    location = parse_location(outdir)
    table = deltalake.DeltaTable(location.child("attachments"),
                                 storage_options=location.storage_options() or None)
    paths = table.to_pyarrow_dataset().to_table(columns=["path"]).column("path")
    return {p for p in paths.to_pylist() if p}


def test_a_file_another_run_committed_while_the_clean_up_decided_stays(tmp_path, outdir,
                                                                      monkeypatch):
    with_file = database(tmp_path / "a", SHARED)
    assert run_database("", str(with_file), outdir, RunOptions(format="delta")).ok
    [shared] = stored(outdir)
    # Run A replaces the table with a document that has no file, keeping no history:
    # the shared file is named by nothing A can see. Between A's decision and its
    # removal, run B commits a document that has that file, which B found stored.
    other = database(tmp_path / "b", SHARED)
    without_file = database(tmp_path / "c")
    listings = []
    real = ObjectFiles.list

    def listed_then_run_b(files):
        # A's clean-up decides from this listing; B runs before A removes anything.
        found = real(files)
        listings.append(set(found))
        result = subprocess.run([COMMAND, "--format", "delta", str(other), outdir],
                                capture_output=True, text=True, env=dict(os.environ))
        assert result.returncode == 0, result.stderr
        return found

    monkeypatch.setattr(ObjectFiles, "list", listed_then_run_b)
    result = run_database("", str(without_file), outdir,
                          RunOptions(format="delta", keep_history="0"))
    assert result.ok, result.error
    assert listings == [{shared}]       # A's clean-up saw the file, named by nothing it read
    assert named_by_the_table(outdir) == {shared}
    assert shared in stored(outdir)


def test_a_run_whose_found_file_was_removed_before_its_commit_commits_nothing(tmp_path,
                                                                              monkeypatch):
    outdir = str(tmp_path / "out")
    with_file = database(tmp_path / "a", SHARED)
    assert run_database("", str(with_file), outdir, RunOptions(format="delta")).ok
    [shared] = stored(outdir)
    version = deltalake.DeltaTable(os.path.join(outdir, "documents")).version()
    real = DeltaFormat.commit_tables

    def removed_first(fmt, contract):
        # Another run's clean-up, which decided before this run committed anything.
        os.unlink(os.path.join(outdir, shared))
        return real(fmt, contract)

    monkeypatch.setattr(DeltaFormat, "commit_tables", removed_first)
    result = run_database("", str(with_file), outdir, RunOptions(format="delta"))
    assert not result.ok and "run again" in result.error
    assert deltalake.DeltaTable(os.path.join(outdir, "documents")).version() == version
    monkeypatch.setattr(DeltaFormat, "commit_tables", real)
    assert run_database("", str(with_file), outdir, RunOptions(format="delta")).ok
    assert named_by_the_table(outdir) == {shared} and shared in stored(outdir)
