"""Many databases through the command: what it reports, its JSON summary, its exit
status, and the folders a failed or interrupted database leaves."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.manifest import LOCK_FILE as MANIFEST_LOCK_FILE
from quendrilax_tools.manifest import MANIFEST_FILE
from quendrilax_tools.many.naming import database_folder

CODE = "import sys; from quendrilax_tools.faces.cli import main; sys.exit(main())"


def notes(count, prefix):
    return {"notes": [doc(item("Subject", "text", f"{prefix} {i}")) for i in range(count)]}


@pytest.fixture
def mixed(tmp_path):
    """Two good local databases, one on a server, a broken one and a missing one."""
    a = build_db(tmp_path, notes(2, "a"), "a.nsf")
    b = build_db(tmp_path, notes(3, "b"), "b.nsf")
    server_dir = tmp_path / "server"
    server_dir.mkdir()
    build_db(server_dir, notes(4, "s"), "s.nsf")
    broken = tmp_path / "broken.nsf"
    broken.write_bytes(b"not a database at all" * 100)
    env = dict(os.environ, NOTES_SERVERS=f"srv1={server_dir}")
    # "a" twice, once by a name of its own: it runs and is reported once.
    names = [str(a), "Srv1!!s.nsf", str(broken), str(tmp_path / "missing.nsf"),
             str(tmp_path / "." / "a.nsf"), str(b), "Srv1!!gone.nsf"]
    return names, env


@pytest.mark.parametrize("summary", ["text", "json"])
def test_the_report_of_a_run_with_failures(tmp_path, mixed, summary):
    names, env = mixed
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-c", CODE, *names, str(out), "--jobs", "2",
                          "--summary", summary], capture_output=True, text=True, env=env)
    assert run.returncode == 1, run.stderr
    errors = run.stderr.splitlines()
    assert errors[-1] == "quendrilax-export: 3 databases exported, 3 failed"
    failed = [line for line in errors[:-1] if line.startswith("quendrilax-export: ")]
    assert [line.split(": ")[1] for line in failed] == [names[2], names[3], "Srv1!!gone.nsf"]
    assert "unable to open DB" in failed[-1]
    assert "Traceback" not in run.stderr
    # Only the databases that were exported have a folder (and an entry in the manifest).
    assert sorted(os.listdir(out)) == sorted(
        [database_folder("", names[0]), database_folder("Srv1", "s.nsf"),
         database_folder("", names[5]), MANIFEST_FILE, MANIFEST_LOCK_FILE])

    if summary == "text":
        lines = run.stdout.splitlines()
        assert [line.split(": ")[0] for line in lines] == [names[0], "Srv1!!s.nsf", names[5]]
        assert "4 documents written" in lines[1]
        return
    result = json.loads(run.stdout)  # one object, nothing else on standard output
    assert (result["exit_status"], result["exported"], result["failed"],
            result["interrupted"]) == (1, 3, 3, 0)
    got = [(d["database"], d["server"], d["status"], d["documents"])
           for d in result["databases"]]
    assert got == [(names[0], "", "exported", 2), ("Srv1!!s.nsf", "Srv1", "exported", 4),
                   (names[2], "", "failed", 0), (names[3], "", "failed", 0),
                   (names[5], "", "exported", 3), ("Srv1!!gone.nsf", "Srv1", "failed", 0)]
    for entry in result["databases"]:
        assert set(entry) >= {"attachments", "bytes", "seconds", "error", "outdir"}
        assert (entry["error"] is None) == (entry["status"] == "exported")
        assert entry["error"] is None or "\n" not in entry["error"]
    # The plain report still reaches the reader, on standard error.
    assert any(line.startswith("Srv1!!s.nsf: 4 documents written") for line in errors)


def test_a_run_that_exports_nothing_leaves_no_output_folder(tmp_path):
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-c", CODE, str(tmp_path / "x.nsf"),
                          str(tmp_path / "y.nsf"), str(out), "--summary", "json"],
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert json.loads(run.stdout)["failed"] == 2
    assert not out.exists()


def test_summary_json_of_one_database_to_standard_output(tmp_path):
    db = build_db(tmp_path, notes(3, "one"))
    run = subprocess.run([sys.executable, "-c", CODE, str(db), "-", "--summary", "json"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert [json.loads(line)["Subject"] for line in run.stdout.splitlines()] == [
        "one 0", "one 1", "one 2"]
    [entry] = json.loads(run.stderr.splitlines()[-1])["databases"]
    assert (entry["status"], entry["documents"], entry["outdir"]) == ("exported", 3, "-")


HOLD_EVERY_RUN = """
import time
import quendrilax_tools.run.database_run as run

def held(*args, **kwargs):
    time.sleep(600)

run.run_database = held
"""


def _descendants(pid):
    family, found = {pid}, True
    while found:
        found = False
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            child = int(stat.parent.name)
            if int(fields[1]) in family and child not in family:
                family.add(child)
                found = True
    return family - {pid}


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")
@pytest.mark.parametrize("when", ["start-up", "running"])
def test_ctrl_c_ends_with_130_and_no_traceback(tmp_path, when):
    names = [str(build_db(tmp_path, notes(1, name), name)) for name in ("one.nsf", "two.nsf")]
    # Databases that never end: in every process of the run, a run waits until Ctrl-C.
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(HOLD_EVERY_RUN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hook), *sys.path]))
    out = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-c", CODE, *names, str(out), "--jobs", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=env)
    try:
        deadline = time.monotonic() + 60
        # Start-up: as soon as the fork server is there; running: once both workers are.
        wanted = 1 if when == "start-up" else 3
        while len(_descendants(process.pid)) < wanted:
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.01)
        if when == "running":
            time.sleep(1.0)  # the workers have set their own handlers
        # Ctrl-C at a terminal: the whole foreground group gets it, then again.
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(1.0)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert "interrupted" in err.splitlines()[-1], err
    assert not out.exists() or not os.listdir(out)


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")
def test_summary_json_of_an_interrupted_run_lists_every_database(tmp_path):
    names = [str(build_db(tmp_path, notes(1, f"db{i}"), f"db{i}.nsf")) for i in range(4)]
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(HOLD_EVERY_RUN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hook), *sys.path]))
    process = subprocess.Popen([sys.executable, "-c", CODE, *names, str(tmp_path / "out"),
                                "--jobs", "1", "--summary", "json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=env)
    try:
        deadline = time.monotonic() + 60
        while len(_descendants(process.pid)) < 2:  # the fork server and one worker
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.01)
        time.sleep(1.0)
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(1.0)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, err
    summary = json.loads(out)
    assert (summary["exit_status"], summary["interrupted"]) == (130, 4)
    assert [d["database"] for d in summary["databases"]] == names
    assert [line for line in err.splitlines() if "not started" in line] == [
        "quendrilax-export: 3 databases not started: the run was interrupted"]


def test_summary_json_of_a_run_that_could_not_start(tmp_path):
    run = subprocess.run([sys.executable, "-c", CODE, "a.nsf", "a.nsf", str(tmp_path / "out"),
                          "--scheduler", "scheduler-without-port", "--summary", "json"],
                         capture_output=True, text=True)
    assert run.returncode == 1
    result = json.loads(run.stdout)
    assert (result["exit_status"], result["databases"]) == (1, [])
    assert "is not a Dask scheduler" in result["error"]
    assert run.stderr.count("\n") == 1


def test_a_folder_that_refuses_its_run_is_a_usage_error(tmp_path):
    # Both folders hold a full export; an --incremental run with another formula is
    # refused by each, which says "fix the command line" (2), not "the run failed" (1).
    a = build_db(tmp_path, notes(2, "a"), "a.nsf")
    b = build_db(tmp_path, notes(3, "b"), "b.nsf")
    out = tmp_path / "out"

    def export(*extra):
        return subprocess.run([sys.executable, "-c", CODE, str(a), str(b), str(out), "--jobs",
                               "2", *extra], capture_output=True, text=True)

    assert export().returncode == 0
    refused = export("--incremental", "--formula", 'SELECT Subject = "a 1"')
    assert refused.returncode == 2, refused.stderr
    assert refused.stderr.splitlines()[-1] == "quendrilax-export: 0 databases exported, 2 failed"
    # A refusal beside a database that cannot be opened: the failure wins.
    mixed = subprocess.run([sys.executable, "-c", CODE, str(a), str(tmp_path / "missing.nsf"),
                            str(out), "--jobs", "2", "--incremental", "--formula", "SELECT 1"],
                           capture_output=True, text=True)
    assert mixed.returncode == 1, mixed.stderr
    assert "unable to open DB" in mixed.stderr
