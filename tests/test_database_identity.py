"""A database is known by what it is, not by how its name was typed: one folder and one
export per database, whichever working folder a run starts in; folders and records of
the earlier naming are taken over only where they certainly hold the same database."""

import fcntl
import json
import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.contract import LOCK_FILE
from quendrilax_tools.formats.state import STATE_FILE
from quendrilax_tools.many.naming import database_folder, earlier_database_folder
from quendrilax_tools.run.database_run import RunOptions, run_database

BEFORE = "2026-01-01T00:00:00.00Z"
LATER = "2099-01-01T00:00:00.00Z"


def notes(count, prefix, changed=()):
    return {"notes": [doc(item("Subject", "text", f"{prefix} {i}"), id=4 * (i + 1),
                          modified=LATER if i in changed else BEFORE)
                      for i in range(count)]}


@pytest.fixture
def place(tmp_path):
    """live/sales.nsf, live/crm.nsf and other/sales.nsf (another database of the same
    file name); the runs start in tmp_path, live/ or other/."""
    for folder in ("live", "other"):
        (tmp_path / folder).mkdir()
    build_db(tmp_path / "live", notes(3, "sales"), "sales.nsf")
    build_db(tmp_path / "live", notes(2, "crm"), "crm.nsf")
    build_db(tmp_path / "other", notes(4, "other"), "sales.nsf")
    return tmp_path


def command(cwd, *args):
    """The command started in `cwd`; (exit status, its JSON summary, standard error)."""
    code = "import sys; from quendrilax_tools.faces.cli import main; sys.exit(main())"
    done = subprocess.run([sys.executable, "-c", code, *map(str, args), "--summary", "json",
                           "--quiet"], cwd=cwd, capture_output=True, text=True)
    summary = json.loads(done.stdout) if done.stdout.strip() else None
    return done.returncode, summary, done.stderr


def counts(summary):
    """Database (as given) -> (documents, new, changed, deleted) of a run's summary."""
    return {d["path"]: (d["documents"], d.get("new"), d.get("changed"), d.get("deleted"))
            for d in summary["databases"]}


def folders(out):
    return sorted(p.name for p in Path(out).iterdir() if p.is_dir())


def subjects(folder):
    lines = (Path(folder) / "documents.jsonl").read_text().splitlines()
    return [json.loads(line).get("Subject") for line in lines]


def recorded(folder):
    with sqlite3.connect(Path(folder) / STATE_FILE) as db:
        return json.loads(db.execute("SELECT value FROM state WHERE key = 'holds'").fetchone()[0])


def record_as_earlier_versions_did(folder, database):
    """The state of `folder` as a release before identities wrote it: the database as
    typed, no identity."""
    holds = {k: v for k, v in recorded(folder).items() if k != "identity"}
    holds["database"] = database
    with sqlite3.connect(Path(folder) / STATE_FILE) as db:
        db.execute("UPDATE state SET value = ? WHERE key = 'holds'", (json.dumps(holds),))


# ---------------------------------------------------------------- one folder per database


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]], ids=["default jobs", "two jobs"])
def test_one_database_typed_any_way_from_anywhere_is_one_folder(place, jobs):
    live = place / "live"
    # The same two databases, typed three ways from three working folders.
    runs = [(live, ["sales.nsf", "crm.nsf", "../out"]),
            (place, ["live/sales.nsf", "live/crm.nsf", "out", "--incremental"]),
            (place / "other", ["../live//sales.nsf", f"{live}/./crm.nsf", f"{place}/out",
                               "--incremental"])]
    status, _, err = command(runs[0][0], *runs[0][1], *jobs)
    assert status == 0, err
    made = folders(place / "out")
    assert made == sorted([database_folder("", str(live / "sales.nsf")),
                           database_folder("", str(live / "crm.nsf"))])

    status, again, err = command(runs[1][0], *runs[1][1], *jobs)
    assert status == 0, err
    assert counts(again) == {"live/sales.nsf": (0, 0, 0, 0), "live/crm.nsf": (0, 0, 0, 0)}

    build_db(live, notes(3, "sales", changed={1}), "sales.nsf")
    status, third, err = command(runs[2][0], *runs[2][1], *jobs)
    assert status == 0, err
    assert counts(third) == {"../live//sales.nsf": (1, 0, 1, 0),
                             f"{live}/./crm.nsf": (0, 0, 0, 0)}
    assert folders(place / "out") == made
    assert subjects(place / "out" / database_folder("", str(live / "sales.nsf"))) == [
        "sales 0", "sales 1", "sales 2", "sales 1"]


def test_databases_of_one_file_name_stay_apart(place):
    status, summary, err = command(place, "live/sales.nsf", "other/sales.nsf", "out")
    assert status == 0, err
    assert counts(summary) == {"live/sales.nsf": (3, None, None, None),
                               "other/sales.nsf": (4, None, None, None)}
    assert len(folders(place / "out")) == 2
    for name in ("live", "other"):
        folder = place / "out" / database_folder("", str(place / name / "sales.nsf"))
        assert subjects(folder)[0] == ("sales 0" if name == "live" else "other 0")


def test_one_database_into_outdir_continues_from_another_working_folder(place, monkeypatch):
    monkeypatch.chdir(place / "live")
    assert run_database("", "sales.nsf", "../one", RunOptions()).ok
    monkeypatch.chdir(place)
    again = run_database("", "live/sales.nsf", "one", RunOptions(incremental=True))
    assert (again.ok, again.documents, again.new, again.changed) == (True, 0, 0, 0), again.error

    other = run_database("", "other/sales.nsf", "one", RunOptions(incremental=True))
    assert other.refused and "\n" not in other.error
    assert f"holds a jsonl export of {place / 'live' / 'sales.nsf'}, not" in other.error


# ---------------------------------------------------------------- records of earlier releases


@pytest.mark.parametrize("recorded_as, cwd, typed, outcome", [
    # An absolute path or a server's database says which database it is.
    ("{place}/live/sales.nsf", ".", "live/sales.nsf", "continues"),
    ("{place}/other/sales.nsf", ".", "live/sales.nsf", "another database"),
    # A relative name meant the file it led to from where that run started.
    ("sales.nsf", "live", "sales.nsf", "continues"),
    ("sales.nsf", ".", "live/sales.nsf", "cannot be told"),
])
def test_a_record_of_an_earlier_release_is_compared_as_well_as_it_can_be(
        place, monkeypatch, recorded_as, cwd, typed, outcome):
    out = place / "one"
    assert run_database("", str(place / "live" / "sales.nsf"), out, RunOptions()).ok
    record_as_earlier_versions_did(out, recorded_as.format(place=place))
    monkeypatch.chdir(place / cwd)
    result = run_database("", typed, out, RunOptions(incremental=True))
    if outcome == "continues":
        assert (result.ok, result.documents, result.new, result.changed) == (True, 0, 0, 0)
        assert recorded(out)["identity"] == {"server": "",
                                             "path": str(place / "live" / "sales.nsf")}
        return
    assert result.refused and "\n" not in result.error
    assert "run without --incremental" in result.error
    if outcome == "cannot be told":
        assert "a name relative to the folder where an earlier version's run started" in \
            result.error
        assert "run once from that folder with the name as typed then" in result.error
    else:
        assert f"holds a jsonl export of {place}/other/sales.nsf" in result.error


# ---------------------------------------------------------------- folders of the earlier naming


def as_earlier_folder(out, database_path, typed):
    """Turns the folder a run made for `database_path` into one of the earlier naming,
    made for the database typed as `typed`; returns it."""
    folder = out / database_folder("", str(database_path))
    record_as_earlier_versions_did(folder, typed)
    earlier = out / earlier_database_folder("", typed)
    folder.rename(earlier)
    return earlier


@pytest.mark.parametrize("typed_then, cwd, typed_now", [
    ("sales.nsf", "live", "sales.nsf"),                  # the same command again
    ("{place}/live/sales.nsf", "other", "../live/sales.nsf"),  # an absolute name
    ("./live//sales.nsf", ".", "live/sales.nsf"),          # resolves to the file from here
])
def test_a_folder_of_the_earlier_naming_is_taken_over(place, typed_then, cwd, typed_now):
    typed_then = typed_then.format(place=place)
    out = place / "out"
    status, _, err = command(place, "live/sales.nsf", "live/crm.nsf", out)
    assert status == 0, err
    earlier = as_earlier_folder(out, place / "live" / "sales.nsf", typed_then)
    crm = out / database_folder("", str(place / "live" / "crm.nsf"))
    before = sorted(p.name for p in earlier.rglob("*"))

    status, summary, err = command(place / cwd, typed_now, place / "live" / "crm.nsf", out,
                                   "--incremental", "--jobs", "2")
    assert status == 0, err
    assert "warning" not in err
    new = out / database_folder("", str(place / "live" / "sales.nsf"))
    assert folders(out) == sorted([new.name, crm.name])
    assert sorted(p.name for p in new.rglob("*")) == before
    assert counts(summary)[typed_now] == (0, 0, 0, 0)
    assert recorded(new)["identity"]["path"] == str(place / "live" / "sales.nsf")


def test_a_relative_name_that_leads_elsewhere_from_here_is_left_with_a_warning(place):
    out = place / "out"
    status, _, err = command(place / "live", "sales.nsf", "crm.nsf", "../out")
    assert status == 0, err
    earlier = as_earlier_folder(out, place / "live" / "sales.nsf", "sales.nsf")
    before = {p.name: p.read_bytes() for p in earlier.rglob("*") if p.is_file()}

    status, summary, err = command(place, "live/sales.nsf", "live/crm.nsf", out, "--incremental")
    assert status == 0, err
    [warning] = [line for line in err.splitlines() if "warning" in line]
    assert f"{earlier} holds an earlier export of 'sales.nsf'" in warning
    assert "run once from the folder where that run started with the name typed as then" \
        in warning
    # Left as it was; the database was exported anew into its folder, crm went on.
    assert {p.name: p.read_bytes() for p in earlier.rglob("*") if p.is_file()} == before
    assert counts(summary) == {"live/sales.nsf": (3, None, None, None),
                               "live/crm.nsf": (0, 0, 0, 0)}


@pytest.mark.parametrize("situation", ["another database", "the new folder exists"])
def test_a_folder_is_never_taken_over_in_doubt(place, situation):
    out = place / "out"
    status, _, err = command(place, "live/sales.nsf", "other/sales.nsf", "live/crm.nsf", out)
    assert status == 0, err
    earlier = as_earlier_folder(out, place / "other" / "sales.nsf",
                                str(place / "other" / "sales.nsf"))
    if situation == "the new folder exists":
        earlier.rename(out / earlier_database_folder("", str(place / "live" / "sales.nsf")))
        earlier = out / earlier_database_folder("", str(place / "live" / "sales.nsf"))
        record_as_earlier_versions_did(earlier, str(place / "live" / "sales.nsf"))
    before = {str(p): p.read_bytes() for p in out.rglob("*") if p.is_file()}

    status, summary, err = command(place, "live/sales.nsf", "live/crm.nsf", out,
                                   "--incremental")
    assert status == 0, err
    assert counts(summary)["live/sales.nsf"] == (0, 0, 0, 0)
    assert earlier.is_dir()
    after = {str(p): p.read_bytes() for p in out.rglob("*") if p.is_file()}
    assert {k: v for k, v in after.items() if k.startswith(str(earlier))} == {
        k: v for k, v in before.items() if k.startswith(str(earlier))}
    warnings = [line for line in err.splitlines() if "warning" in line]
    if situation == "the new folder exists":
        [warning] = warnings
        assert f"{earlier} holds an earlier export of {place}/live/sales.nsf" in warning
        assert "left as it is" in warning
    else:
        assert warnings == []


def test_of_two_earlier_folders_of_one_database_the_one_written_last_is_taken_over(place):
    out = place / "out"
    status, _, err = command(place, "live/sales.nsf", "live/crm.nsf", out)
    assert status == 0, err
    sales = place / "live" / "sales.nsf"
    older = as_earlier_folder(out, sales, str(sales))
    newer = out / earlier_database_folder("", "live/sales.nsf")
    shutil.copytree(older, newer)
    record_as_earlier_versions_did(newer, "live/sales.nsf")
    os.utime(older / STATE_FILE, (1, 1))

    status, summary, err = command(place, "live/sales.nsf", "live/crm.nsf", out, "--incremental")
    assert status == 0, err
    assert counts(summary)["live/sales.nsf"] == (0, 0, 0, 0)
    assert not newer.exists() and older.is_dir()
    assert recorded(out / database_folder("", str(sales)))["database"] == "live/sales.nsf"
    [warning] = [line for line in err.splitlines() if "warning" in line]
    assert f"{older} holds an earlier export of {sales}" in warning


def test_a_folder_another_run_keeps_is_not_taken_over_and_its_database_fails_alone(place):
    out = place / "out"
    status, _, err = command(place, "live/sales.nsf", "live/crm.nsf", out)
    assert status == 0, err
    earlier = as_earlier_folder(out, place / "live" / "sales.nsf",
                                str(place / "live" / "sales.nsf"))
    holder = os.open(earlier / LOCK_FILE, os.O_RDWR)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        status, summary, err = command(place, "live/sales.nsf", "live/crm.nsf", out,
                                       "--incremental")
    finally:
        os.close(holder)
    assert status == 1
    [sales] = [d for d in summary["databases"] if d["path"] == "live/sales.nsf"]
    assert sales["status"] == "failed"
    assert f"another export is writing into {earlier}" in sales["error"]
    assert counts(summary)["live/crm.nsf"] == (0, 0, 0, 0)
    assert earlier.is_dir()
    assert not (out / database_folder("", str(place / "live" / "sales.nsf"))).exists()

    status, summary, err = command(place, "live/sales.nsf", "live/crm.nsf", out,
                                   "--incremental")
    assert status == 0, err
    assert counts(summary)["live/sales.nsf"] == (0, 0, 0, 0)
    assert not earlier.exists()
