"""Many databases on a Dask cluster: one task a database, on two worker processes."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.many.naming import Job, database_folder
from quendrilax_tools.run.database_run import LOCK_FILE, RunOptions

distributed = pytest.importorskip("distributed")

from dying_worker import DieMidDatabase  # noqa: E402

from quendrilax_tools.many.dask import export_many  # noqa: E402 - only with distributed

# The document whose writing kills its worker the first time (the 10th, by default IDs).
KILLING_NOTE_ID = 40


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as local:
        yield local


def notes(count, prefix):
    return {"notes": [doc(item("Subject", "text", f"{prefix} {i}")) for i in range(count)]}


def jsonl(outdir):
    return [json.loads(line) for line in (Path(outdir) / "documents.jsonl").read_text().splitlines()]


def test_each_database_is_one_task(tmp_path, cluster, monkeypatch):
    a = build_db(tmp_path, notes(2, "a"), "a.nsf")
    b = build_db(tmp_path, notes(3, "b"), "b.nsf")
    broken = tmp_path / "broken.nsf"
    broken.write_bytes(b"not a database" * 50)
    # A relative folder is made absolute on this side: a worker's working folder differs.
    monkeypatch.chdir(tmp_path)
    jobs = [Job("", str(db), os.path.join("out", database_folder("", str(db))), RunOptions())
            for db in (a, broken, b)]
    results = export_many(jobs, cluster.scheduler_address, show_progress=False)

    assert [r.database for r in results] == [str(a), str(broken), str(b)]
    assert [(r.ok, r.documents) for r in results] == [(True, 2), (False, 0), (True, 3)]
    assert results[1].error and "\n" not in results[1].error
    for result, one in zip(results, jobs):
        assert result.outdir == str(tmp_path / one.outdir)
    assert [d["Subject"] for d in jsonl(results[0].outdir)] == ["a 0", "a 1"]
    assert [d["Subject"] for d in jsonl(results[2].outdir)] == ["b 0", "b 1", "b 2"]


def test_local_names_are_resolved_where_the_run_starts(tmp_path, cluster, monkeypatch):
    # The workers run in a working folder of their own: "sales.nsf" means live/sales.nsf
    # only here.
    live = tmp_path / "live"
    live.mkdir()
    build_db(live, notes(2, "s"), "sales.nsf")
    out = tmp_path / "out"
    monkeypatch.chdir(live)
    jobs = [Job("", name, str(out / database_folder("", name)), RunOptions(incremental=True))
            for name in ("sales.nsf", "missing.nsf")]
    sales, missing = export_many(jobs, cluster.scheduler_address, show_progress=False)
    assert (sales.database, sales.ok, sales.documents) == ("sales.nsf", True, 2), sales.error
    assert [d["Subject"] for d in jsonl(sales.outdir)] == ["s 0", "s 1"]

    # A failure names the worker it happened on, and what it made of the name.
    assert (missing.database, missing.ok) == ("missing.nsf", False)
    assert "\n" not in missing.error
    with distributed.Client(cluster.scheduler_address, set_as_default=False) as client:
        workers = set(client.scheduler_info()["workers"])
    assert [w for w in workers if f"(on Dask worker {w})" in missing.error], missing.error
    assert "missing.nsf is no file on this machine, so the worker resolved it itself" in \
        missing.error

    # Typed another way from elsewhere, the database goes on in the same folder.
    monkeypatch.chdir(tmp_path)
    job = Job("", "live/sales.nsf", str(out / database_folder("", "live/sales.nsf")),
              RunOptions(incremental=True))
    [again] = export_many([job], cluster.scheduler_address, show_progress=False)
    assert again.outdir == sales.outdir
    assert (again.ok, again.documents, again.new, again.changed) == (True, 0, 0, 0), again.error


def test_a_worker_lost_mid_database_is_retried_to_a_sound_export(tmp_path, cluster):
    db = build_db(tmp_path, notes(50, "d"), "d.nsf")
    marker = tmp_path / "worker-killed"
    with distributed.Client(cluster.scheduler_address, set_as_default=False) as client:
        client.register_plugin(DieMidDatabase(str(marker), KILLING_NOTE_ID),
                               name="die-mid-database")
        try:
            [result] = export_many([Job("", str(db), str(tmp_path / "out"), RunOptions())],
                                   cluster.scheduler_address, show_progress=False)
        finally:
            client.unregister_worker_plugin("die-mid-database")
    assert marker.exists(), "the first attempt's worker was killed"
    assert (result.ok, result.documents) == (True, 50), result.error
    assert [d["Subject"] for d in jsonl(result.outdir)] == [f"d {i}" for i in range(50)]


def test_a_rerun_waits_for_a_folder_that_another_run_still_holds(tmp_path, cluster):
    # As when the scheduler reruns the task of a worker it lost touch with while that
    # worker still writes: the rerun waits its turn instead of failing.
    import fcntl

    db = build_db(tmp_path, notes(3, "w"), "w.nsf")
    out = tmp_path / "out"
    out.mkdir()
    holder = os.open(out / LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(holder, fcntl.LOCK_EX)
    release = threading.Timer(1.5, os.close, (holder,))
    release.start()
    try:
        [result] = export_many([Job("", str(db), str(out), RunOptions())],
                               cluster.scheduler_address, show_progress=False)
    finally:
        release.join()
    assert (result.ok, result.documents) == (True, 3), result.error


# Last: a client that fails to connect leaves distributed's event loop a while to wind down.
@pytest.mark.parametrize("address, error, message", [
    ("tcp://127.0.0.1:9", OSError, "cannot reach the Dask scheduler at tcp://127.0.0.1:9: "),
    ("scheduler-without-port", ValueError, "'scheduler-without-port' is not a Dask scheduler"),
    ("foo://host:1", ValueError, "give one like tcp://host:8786"),
])
def test_a_scheduler_that_cannot_be_used_is_one_clear_error(tmp_path, address, error, message):
    import dask

    jobs = [Job("", "a.nsf", str(tmp_path / "out"), RunOptions())]
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        with pytest.raises(error, match=message):
            export_many(jobs, address, show_progress=False)
    assert not (tmp_path / "out").exists()


def closed_port():
    import socket

    with socket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()[1]


def test_a_refused_connection_fails_at_once_not_at_the_connect_timeout(tmp_path):
    # The connect timeout is long; a port nobody listens on is known at the first try.
    import dask

    address = f"tcp://127.0.0.1:{closed_port()}"
    jobs = [Job("", "a.nsf", str(tmp_path / "out"), RunOptions())]
    with dask.config.set({"distributed.comm.timeouts.connect": "120s"}):
        with pytest.raises(OSError) as info:
            export_many(jobs, address, show_progress=False)
    message = str(info.value)
    assert message.startswith(f"cannot reach the Dask scheduler at {address}: connection refused")
    assert "no answer within" not in message


def test_the_command_reports_a_refused_scheduler_in_its_json_summary(tmp_path):
    db = build_db(tmp_path, notes(1, "a"))
    address = f"tcp://127.0.0.1:{closed_port()}"
    result = subprocess.run([sys.executable, "-m", "quendrilax_tools", str(db), str(tmp_path / "out"),
                             "--scheduler", address, "--summary", "json"],
                            capture_output=True, text=True,
                            env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="120s"))
    assert result.returncode == 1
    summary = json.loads(result.stdout)
    assert (summary["exit_status"], summary["databases"]) == (1, [])
    assert "connection refused" in summary["error"]
    assert result.stderr.count("\n") == 1


def test_the_command_reports_a_scheduler_it_cannot_use_in_one_line(tmp_path):
    db = build_db(tmp_path, notes(1, "a"))
    result = subprocess.run([sys.executable, "-m", "quendrilax_tools", str(db), str(tmp_path / "out"),
                             "--scheduler", "scheduler-without-port"],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1
    assert "'scheduler-without-port' is not a Dask scheduler" in result.stderr


def test_a_scheduler_that_never_answers_fails_in_bounded_time(tmp_path):
    # A port that takes the connection and never speaks: a hung scheduler, or another
    # service on its port.
    import socket

    import dask

    listener = socket.create_server(("127.0.0.1", 0))
    taken = []
    accepting = threading.Thread(target=lambda: taken.append(listener.accept()), daemon=True)
    accepting.start()
    address = f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    outcome = []

    def run():
        with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
            try:
                export_many([Job("", "a.nsf", str(tmp_path / "out"), RunOptions())], address,
                            show_progress=False)
            except Exception as e:  # noqa: BLE001 - looked at below
                outcome.append(e)

    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    runner.join(60)
    listener.close()
    assert not runner.is_alive(), "the run still waits for the scheduler"
    [error] = outcome
    assert isinstance(error, OSError)
    assert f"cannot reach the Dask scheduler at {address}: no answer within 2 s" in str(error)
    assert taken, "the scheduler's port was reached"
    assert not (tmp_path / "out").exists()


HOLD_HELD_DATABASES = """
import time
import quendrilax_tools.run.database_run as run

original = run.run_database

def run_database(server, database, *args, **kwargs):
    if "held" in database:
        time.sleep(600)
    return original(server, database, *args, **kwargs)

run.run_database = run_database
"""


def test_databases_that_reported_stay_exported_when_the_scheduler_goes_away(
        tmp_path, monkeypatch, captured):
    from quendrilax_tools.many import dask as dask_export

    dbs = [build_db(tmp_path, notes(count, name), f"{name}.nsf")
           for name, count in (("a", 2), ("held", 1), ("b", 3))]
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(HOLD_HELD_DATABASES)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hook), *sys.path]))
    scheduler_file = tmp_path / "scheduler.json"
    dask_cli = str(Path(sys.executable).parent / "dask")
    scheduler = subprocess.Popen([dask_cli, "scheduler", "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard", "--scheduler-file", str(scheduler_file)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    worker = None
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists():
            assert time.monotonic() < deadline
            time.sleep(0.1)
        time.sleep(0.2)  # written whole
        address = json.loads(scheduler_file.read_text())["address"]
        # Two processes: the held database keeps one, the others run on the other.
        worker = subprocess.Popen([dask_cli, "worker", address, "--nworkers", "2",
                                   "--nthreads", "1", "--no-dashboard"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        reported = []

        class KillSchedulerOnceTwoReported:
            def __init__(self, jobs, slots):
                pass

            def finished(self, index, result):
                reported.append(index)
                if len(reported) == 2:
                    scheduler.kill()

            def close(self):
                pass

        monkeypatch.setattr(dask_export, "ManyProgress", KillSchedulerOnceTwoReported)
        with distributed.Client(address, set_as_default=False) as client:
            client.wait_for_workers(2, timeout=60)
        jobs = [Job("", str(db), str(tmp_path / "out" / db.stem), RunOptions()) for db in dbs]
        results = export_many(jobs, address, show_progress=True)
    finally:
        for process in (scheduler, worker):
            if process is not None:
                process.kill()
                process.wait()
    assert sorted(reported[:2]) == [0, 2]  # the scheduler went away after these two
    assert [(r.ok, r.documents) for r in results] == [(True, 2), (False, 0), (True, 3)]
    assert "the Dask scheduler went away" in results[1].error
    assert "\n" not in results[1].error
    _, err = captured.read()
    assert "Traceback" not in err, err
