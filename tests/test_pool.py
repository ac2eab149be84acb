"""Many databases: names, list files, folders, and the pool of worker processes."""

import io
import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.formats.state import STATE_FILE
from quendrilax_tools.manifest import LOCK_FILE as MANIFEST_LOCK_FILE
from quendrilax_tools.manifest import MANIFEST_FILE
from quendrilax_tools.many.naming import (
    Job,
    database_folder,
    earlier_database_folder,
    parse_database_name,
    read_database_list,
)
from quendrilax_tools.many.pool import export_many
from quendrilax_tools.run.database_run import RunOptions

# ---------------------------------------------------------------- names and folders


@pytest.mark.parametrize("text, expected", [
    ("mail/jdoe.nsf", ("", "mail/jdoe.nsf")),
    ("/abs/path.nsf", ("", "/abs/path.nsf")),
    ("Srv1!!mail/jdoe.nsf", ("Srv1", "mail/jdoe.nsf")),
    ("CN=Srv1/O=Acme!!names.nsf", ("CN=Srv1/O=Acme", "names.nsf")),
    ("srv!!odd!!name.nsf", ("srv", "odd!!name.nsf")),  # the first "!!" ends the server
    ("sp ace!! a b.nsf", ("sp ace", " a b.nsf")),
])
def test_parse_database_name(text, expected):
    assert parse_database_name(text) == expected


@pytest.mark.parametrize("text", ["", "   ", "srv!!", "srv!!  ", "!!a.nsf", "a\0b.nsf"])
def test_parse_database_name_refuses_what_names_no_database(text):
    with pytest.raises(ValueError) as e:
        parse_database_name(text)
    assert repr(text) in str(e.value)


def test_read_database_list(tmp_path):
    listing = tmp_path / "dbs.txt"
    listing.write_bytes("\ufeff# mail servers\n\nmail/a.nsf\n   Srv1!!mail/b.nsf  \r\n"
                        "\t# indented comment\nh\u00e9.nsf\n".encode("utf-8"))
    assert read_database_list(listing) == ["mail/a.nsf", "Srv1!!mail/b.nsf", "h\u00e9.nsf"]

    listing.write_text("a.nsf\n# fine\nsrv!!\n")
    with pytest.raises(ValueError, match=r"dbs\.txt, line 3: .*'srv!!'"):
        read_database_list(listing)
    with pytest.raises(OSError):
        read_database_list(tmp_path / "missing.txt")


CONFUSABLE = [
    ("", "a/b.nsf"), ("", "a_b.nsf"), ("", "a b.nsf"), ("", "a/b.NSF"), ("", "a\\b.nsf"[:-4] + "x.nsf"),
    ("srv", "a/b.nsf"), ("srv2", "a/b.nsf"), ("srv!", "a/b.nsf"), ("", "srv__a_b.nsf"),
    ("", "."), ("", ".."), ("", "../x.nsf"), ("", "/x.nsf"), ("", "\u00e9.nsf"), ("", "\u00e8.nsf"),
    ("", "x" * 300 + "/same-end.nsf"), ("", "y" * 300 + "/same-end.nsf"),
    ("", "CON"), ("", "-rf"), ("", "\udcff.nsf"),
]


def test_database_folders_are_safe_and_distinct():
    folders = [database_folder(server, path) for server, path in CONFUSABLE]
    assert len(set(folders)) == len(folders), folders
    for folder in folders:
        assert re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9._-]*", folder), folder
        assert len(folder) <= 120, folder


@pytest.mark.parametrize("one, other", [
    (("SRV1", "mail/a.nsf"), ("srv1", "mail/a.nsf")),  # server names ignore case
    (("", "./mail//a.nsf"), ("", "mail/a.nsf")),
])
def test_one_database_one_folder(one, other):
    assert database_folder(*one) == database_folder(*other)


def test_the_folder_recipes_stay_as_released():
    # Folders of earlier runs are found by these names: a change here would export every
    # database again (or, for the earlier naming, leave its folders behind).
    assert database_folder("Srv1/Acme", "mail//b.nsf") == "srv1_acme__b.nsf-418d894314df9a7a"
    assert earlier_database_folder("Srv1/Acme", "mail/b.nsf") == \
        "srv1_acme__mail_b.nsf-418d894314df9a7"


def test_a_local_database_has_one_folder_from_any_working_folder(tmp_path, monkeypatch):
    (tmp_path / "live").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "live")
    monkeypatch.chdir(tmp_path / "live")
    here = database_folder("", "sales.nsf")
    monkeypatch.chdir(tmp_path)
    assert {database_folder("", name) for name in
            ("live/sales.nsf", "./live//sales.nsf", "link/sales.nsf",
             str(tmp_path / "live" / "sales.nsf"))} == {here}
    assert here.startswith("sales.nsf-")
    monkeypatch.setenv("NOTES_DATA_DIR", str(tmp_path / "live"))
    assert database_folder("", "sales.nsf") == here


def test_database_folder_is_the_same_in_every_process():
    # --incremental finds a database's state again only if a new run names it the same.
    code = "from quendrilax_tools.many.naming import database_folder as f; print(f('Srv', 'a/b.nsf'))"
    env = dict(os.environ, PYTHONHASHSEED="12345")
    other = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, check=True).stdout.strip()
    assert other == database_folder("Srv", "a/b.nsf")


# ---------------------------------------------------------------- the pool


def notes(count, prefix="doc"):
    return {"notes": [doc(item("Subject", "text", f"{prefix} {i}"), item("N", "number", i))
                      for i in range(count)]}


def jsonl(outdir):
    return [json.loads(line) for line in (Path(outdir) / "documents.jsonl").read_text().splitlines()]


def job(outroot, database, server="", **options):
    return Job(server, str(database), str(outroot / database_folder(server, str(database))),
               RunOptions(**options))


@pytest.fixture
def databases(tmp_path):
    """Three small databases, a file that is not a database, and a missing one."""
    good = {name: build_db(tmp_path, notes(count, name), name + ".nsf")
            for name, count in (("a", 2), ("b", 3), ("c", 1))}
    broken = tmp_path / "broken.nsf"
    broken.write_bytes(b"not a database at all" * 100)
    return good, broken, tmp_path / "missing.nsf"


@pytest.mark.parametrize("workers", [1, 2, 8])
def test_a_broken_database_fails_alone(tmp_path, databases, workers):
    good, broken, missing = databases
    out = tmp_path / "out"
    order = [good["a"], broken, good["b"], missing, good["c"]]
    jobs = [job(out, db) for db in order]
    results = export_many(jobs, workers, show_progress=False)

    assert [r.database for r in results] == [str(db) for db in order]
    assert [r.ok for r in results] == [True, False, True, False, True]
    assert [r.documents for r in results if r.ok] == [2, 3, 1]
    for result in results:
        assert not result.interrupted
        assert result.outdir == jobs[results.index(result)].outdir
        if result.ok:
            assert result.error is None
            subjects = sorted(d["Subject"] for d in jsonl(result.outdir))
            assert subjects == sorted(f"{Path(result.database).stem} {i}"
                                      for i in range(result.documents))
        else:
            assert result.error and "\n" not in result.error


def test_each_database_keeps_its_own_state(tmp_path):
    out = tmp_path / "out"
    dbs = [build_db(tmp_path, notes(2, name), name + ".nsf") for name in ("a", "b")]
    jobs = [job(out, db, incremental=True) for db in dbs]
    first = export_many(jobs, 2, show_progress=False)
    assert [(r.ok, r.documents) for r in first] == [(True, 2), (True, 2)]

    # One database gains a document; only its folder gets it on the next run.
    later = notes(2, "a")
    later["notes"].append(doc(item("Subject", "text", "a new"), modified="2030-01-01T00:00:00.00Z"))
    build_db(tmp_path, later, "a.nsf")
    second = export_many(jobs, 2, show_progress=False)
    assert [(r.ok, r.documents) for r in second] == [(True, 1), (True, 0)]
    assert [d["Subject"] for d in jsonl(jobs[0].outdir)] == ["a 0", "a 1", "a new"]
    assert [d["Subject"] for d in jsonl(jobs[1].outdir)] == ["b 0", "b 1"]
    for one in jobs:
        assert (Path(one.outdir) / STATE_FILE).is_file()


def test_workers_see_the_callers_present_environment(tmp_path, monkeypatch):
    # Warm the workers' start-up first, so they would see a stale environment if the
    # pool did not hand over the present one.
    export_many([job(tmp_path / "warm", build_db(tmp_path, notes(1), "w.nsf"))], 1, False)
    data = tmp_path / "data"
    data.mkdir()
    build_db(data, notes(3, "rel"), "rel.nsf")
    monkeypatch.setenv("NOTES_DATA_DIR", str(data))
    [result] = export_many([job(tmp_path / "out", "rel.nsf")], 1, show_progress=False)
    assert (result.ok, result.documents) == (True, 3), result.error


@pytest.mark.parametrize("jobs, workers, message", [
    (lambda out: [Job("", "a.nsf", str(out), RunOptions()),
                  Job("", "b.nsf", str(out) + "/", RunOptions())], 2, "would both write into"),
    (lambda out: [Job("", "a.nsf", str(out), RunOptions()),
                  Job("", "a.nsf", str(out), RunOptions(limit=1))], 2, "with different options"),
    (lambda out: [Job("srv", "a.nsf", str(out), RunOptions()),
                  Job("", "a.nsf", str(out), RunOptions())], 2, "would both write into"),
    (lambda out: [job(out, "a.nsf")], 0, "at least 1"),
])
def test_refuses_jobs_that_cannot_run(tmp_path, jobs, workers, message):
    with pytest.raises(ValueError, match=message):
        export_many(jobs(tmp_path / "out"), workers, show_progress=False)
    assert not (tmp_path / "out").exists()


def _same_file_names(tmp_path):
    (tmp_path / "data").mkdir()
    build_db(tmp_path / "data", notes(2, "twice"), "twice.nsf")
    (tmp_path / "link.nsf").symlink_to(tmp_path / "data" / "twice.nsf")
    return tmp_path


@pytest.mark.parametrize("names, data_dir, runs", [
    # Names of one file: one run, reported once, under the name given first.
    (["data/twice.nsf", "./data//twice.nsf"], None, [("data/twice.nsf", "twice", 2)]),
    (["data/twice.nsf", "link.nsf"], None, [("data/twice.nsf", "twice", 2)]),
    (["data/twice.nsf", "{tmp}/data/twice.nsf"], None, [("data/twice.nsf", "twice", 2)]),
    (["twice.nsf", "{tmp}/data/twice.nsf"], "data", [("twice.nsf", "twice", 2)]),
    # Two files whose names only look alike: both run, each into a folder of its own.
    (["a/b.nsf", "a\\b.nsf"], None, [("a/b.nsf", "sub", 3), ("a\\b.nsf", "flat", 1)]),
])
def test_a_database_named_twice_runs_once(tmp_path, monkeypatch, names, data_dir, runs):
    _same_file_names(tmp_path)
    (tmp_path / "a").mkdir()
    build_db(tmp_path / "a", notes(3, "sub"), "b.nsf")
    build_db(tmp_path, notes(1, "flat"), "a\\b.nsf")
    monkeypatch.chdir(tmp_path)
    if data_dir:
        monkeypatch.setenv("NOTES_DATA_DIR", str(tmp_path / data_dir))
    out = tmp_path / "out"
    jobs = [job(out, name.format(tmp=tmp_path)) for name in names]
    results = export_many(jobs, 2, show_progress=False)
    assert [(r.database, r.ok, r.documents) for r in results] == [
        (name, True, count) for name, _, count in runs], [r.error for r in results]
    for result, (_, prefix, count) in zip(results, runs):
        assert [d["Subject"] for d in jsonl(result.outdir)] == [f"{prefix} {i}"
                                                                for i in range(count)]
    # A folder each, and the manifest that lists them.
    assert sorted(os.listdir(out)) == sorted([*(Path(r.outdir).name for r in results),
                                              MANIFEST_FILE, MANIFEST_LOCK_FILE])


def _wait_forever():
    while True:
        time.sleep(3600)


class HeldOptions(RunOptions):
    """Options whose worker waits for ever as it reads them: a database that never ends."""

    def __reduce__(self):
        return _wait_forever, ()


def held_job(outroot):
    return Job("", "held.nsf", str(outroot / "held"), HeldOptions())


class UnpicklableOptions(RunOptions):
    def __reduce__(self):
        raise TypeError("these options stay here")


def test_a_job_that_cannot_reach_its_worker_fails_alone(tmp_path, databases):
    good, _, _ = databases
    out = tmp_path / "out"
    jobs = [Job("", str(good["a"]), str(out / "a"), UnpicklableOptions()), job(out, good["b"])]
    lost, alive = export_many(jobs, 1, show_progress=False)
    assert not lost.ok and "these options stay here" in lost.error
    assert (alive.ok, alive.documents) == (True, 3)


def test_a_worker_that_dies_fails_its_database_alone(tmp_path, databases):
    good, _, _ = databases
    out = tmp_path / "out"
    jobs = [held_job(out), job(out, good["b"])]
    results = []
    runner = threading.Thread(target=lambda: results.extend(export_many(jobs, 2, False)))
    runner.start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        stuck = [p for p in multiprocessing.active_children() if p.name == "quendrilax-export-0"]
        if stuck:
            os.kill(stuck[0].pid, signal.SIGKILL)
            break
        time.sleep(0.01)
    runner.join(60)
    assert not runner.is_alive()
    dead, alive = results
    assert not dead.ok and not dead.interrupted
    assert "SIGKILL" in dead.error and "\n" not in dead.error
    assert (alive.ok, alive.documents) == (True, 3)


def worker_ready(pid):
    """Whether a worker under process `pid` has left its group (it then takes Ctrl-C)."""
    family = {pid}
    for _ in range(3):  # the worker is a child of the fork server, a child of `pid`
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            child, parent, group = int(stat.parent.name), int(fields[1]), int(fields[2])
            if parent in family:
                if child == group:
                    return True
                family.add(child)
    return False


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")
def test_ctrl_c_stops_cleanly(tmp_path, databases):
    good, _, _ = databases
    script = textwrap.dedent("""
        import json, sys
        from pathlib import Path
        from quendrilax_tools.many.pool import export_many
        from test_pool import held_job, job

        if __name__ == "__main__":
            out = Path(sys.argv[1])
            jobs = [held_job(out), job(out, sys.argv[2])]
            print("started", flush=True)
            results = export_many(jobs, 1, show_progress=True)
            print(json.dumps([[r.ok, r.interrupted, r.error] for r in results]), flush=True)
    """)
    out = tmp_path / "out"
    process = subprocess.Popen(
        [sys.executable, "-c", script, str(out), str(good["a"])],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "started\n"
    deadline = time.monotonic() + 60
    while not worker_ready(process.pid):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # Only the parent gets this Ctrl-C (as from `kill -INT`); the worker gets it from the
    # parent and reports itself interrupted.
    process.send_signal(signal.SIGINT)
    out_text, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    held, never_started = json.loads(out_text)
    assert held[:2] == [False, True] and held[2], held
    assert never_started == [False, True, "not started: the run was interrupted"]
    assert "Traceback" not in err
    assert not (out / database_folder("", str(good["a"]))).exists()


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal(tmp_path, monkeypatch):
    # More databases than workers: lines of finished databases are reused.
    dbs = [build_db(tmp_path, notes(count, name), name + ".nsf")
           for name, count in (("first", 1), ("second", 2), ("third", 3))]
    terminal = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    results = export_many([job(tmp_path / "out", db) for db in dbs], 2, show_progress=True)
    monkeypatch.undo()
    assert all(r.ok for r in results)
    shown = terminal.getvalue()
    assert "3/3" in shown and "6 documents" in shown
    for db in dbs:
        assert Path(db).name in shown


# ---------------------------------------------------------------- through the command


def export_command(*args, env=None):
    code = "import sys; from quendrilax_tools.faces.cli import main; sys.exit(main())"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, env=env)


def test_command_exports_many_databases_each_into_its_folder(tmp_path, databases):
    good, broken, _ = databases
    server_dir = tmp_path / "server"
    server_dir.mkdir()
    build_db(server_dir, notes(4, "s"), "s.nsf")
    listing = tmp_path / "list.txt"
    listing.write_text(f"# more\n{good['b']}\nSrv1!!s.nsf\n")
    env = dict(os.environ, NOTES_SERVERS=f"srv1={server_dir}")
    out = tmp_path / "out"

    failed = export_command(good["a"], broken, out, "--databases-from", listing, "--jobs", 2,
                            env=env)
    assert failed.returncode == 1, failed.stderr
    assert str(broken) in failed.stderr
    expected = {("", str(good["a"])): 2, ("", str(good["b"])): 3, ("Srv1", "s.nsf"): 4}
    for (server, path), count in expected.items():
        assert len(jsonl(out / database_folder(server, path))) == count
        assert (out / database_folder(server, path) / STATE_FILE).is_file()

    again = export_command(good["a"], out, "--databases-from", listing, "--incremental",
                           env=env)
    assert again.returncode == 0, again.stderr
    for (server, path), count in expected.items():
        assert len(jsonl(out / database_folder(server, path))) == count  # nothing twice


def test_dask_missing_names_the_extra_to_install(tmp_path, monkeypatch):
    # Here rather than in test_dask.py, which is skipped where dask is missing.
    from quendrilax_tools.many import dask as dask_export

    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed fails
    with pytest.raises(ImportError, match=re.escape("pip install quendrilax[dask]")):
        dask_export.export_many([job(tmp_path / "out", "a.nsf")], "tcp://127.0.0.1:8786", False)
    assert not (tmp_path / "out").exists()


def test_command_without_dask_says_what_to_install(tmp_path):
    blocker = tmp_path / "no_dask"
    blocker.mkdir()
    (blocker / "distributed.py").write_text("raise ImportError('No module named distributed')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(blocker), *sys.path]))
    result = export_command("a.nsf", "b.nsf", tmp_path / "out", "--scheduler", "tcp://h:8786",
                            env=env)
    assert result.returncode == 1
    assert "distributed" in result.stderr and "pip install quendrilax[dask]" in result.stderr
    assert "None" not in result.stderr


@pytest.mark.parametrize("lock, stays", [
    ("held", True),      # another run, started into the same new folder, writes in it
    ("free", False),
    ("none", False),
])
def test_a_folder_made_by_a_failed_run_goes_unless_another_run_holds_it(tmp_path, lock, stays):
    import fcntl

    from quendrilax_tools.many.jobs import remove_made_folder
    from quendrilax_tools.run.database_run import LOCK_FILE

    folder = tmp_path / "db"
    folder.mkdir()
    (folder / "documents.jsonl").write_text("{}\n")
    holder = None
    if lock != "none":
        holder = os.open(folder / LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o644)
        if lock == "held":
            fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        remove_made_folder(str(folder))
    finally:
        if holder is not None:
            os.close(holder)
    assert folder.exists() == stays
