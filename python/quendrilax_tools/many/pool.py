"""Many databases on one machine: a pool of worker processes, one database per process.

The module runs one export per process (a second thread gets "another export is
running"), so parallel exports need processes. Each database gets a fresh process that
runs run.run_database and reports back over a pipe of its own:

- A fresh process per database means nothing of one database's run (memory, the
  module's state, a crash) reaches the next one; starting one costs a few milliseconds
  with the fork server, little next to a database's export.
- A process that dies (a signal, an abort in the library, the out-of-memory killer) fails
  its own database with an error saying so; the others go on.
- Processes come from the fork server (or are spawned where there is none), never forked
  from this process: the caller may hold threads and locks that a forked copy would find
  in an undefined state.
- Each worker has its own pipe rather than a shared queue: a worker that dies while
  writing to a shared queue leaves the queue's lock taken and every other worker stuck;
  a dead worker's own pipe just ends.

Ctrl-C: the first stops starting databases and lets each running one stop cleanly (its
run keeps the output sound and reports interrupted); a second one terminates the
running workers (a run killed half way leaves its folder's last complete export). Either
way every job gets a result, in the order of the jobs.
"""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Deque, Dict, List, Optional, Sequence, Union

from quendrilax_tools.formats import registry as formats
from quendrilax_tools.locations import is_address
from quendrilax_tools.many.jobs import (
    NOT_STARTED,
    not_run_result,
    plan_jobs,
    remove_made_folder,
    run_job,
)
from quendrilax_tools.many.naming import Job
from quendrilax_tools.many.progress import ManyProgress
from quendrilax_tools.run.database_run import RunResult

__all__ = ["Job", "export_many"]

# How often the parent looks at a Ctrl-C flag and redraws progress when nothing arrives.
_TICK_SECONDS = 0.2
# A worker sends progress at most this often (the parent draws no faster than this).
_PROGRESS_SECONDS = 0.2


def export_many(jobs: Sequence[Job], workers: int, show_progress: bool) -> List[RunResult]:
    """Exports each job's database into its folder, `workers` databases at a time.

    Returns one RunResult per database, in the order of `jobs`; a database named twice
    (or by two names of one file) runs and is reported once (see jobs.plan_jobs). A
    database that fails, or whose worker dies, gets ok=False and an error line and
    leaves no folder that its run made; the others go on. After Ctrl-C the running
    databases end with interrupted=True and the ones not started get a result that says
    they were not started. Raises ValueError for workers < 1, one database given with
    different options, or two databases that write into the same folder.
    """
    if workers < 1:
        raise ValueError(f"the number of workers must be at least 1, not {workers}")
    jobs = plan_jobs(jobs)
    if not jobs:
        return []
    progress: Any = ManyProgress(jobs, min(workers, len(jobs))) if show_progress else _NoProgress()
    try:
        return _PoolRun(jobs, min(workers, len(jobs)), progress, show_progress).run()
    finally:
        progress.close()


# What every worker imports, loaded once in the fork server rather than once per database.
# fork_server_env first: it readies the server's environment for the libraries after it.
_ALWAYS_PRELOADED = ("quendrilax_tools.many.fork_server_env", "quendrilax_tools.run.database_run",
                     "quendrilax_tools.many.pool")


def _context(format_names: Sequence[str]) -> Union[multiprocessing.context.ForkServerContext,
                                                    multiprocessing.context.SpawnContext]:
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(preloaded_modules(format_names))
        _start_fork_server_deaf_to_ctrl_c()
        return context
    return multiprocessing.get_context("spawn")


def preloaded_modules(format_names: Sequence[str]) -> List[str]:
    """The modules the fork server imports before it forks a worker: the run, and the
    libraries of the formats these jobs write (pyarrow alone takes a quarter of a second
    to import, deltalake more; once in the server, no worker imports them again). Only
    those the jobs need: a JSON Lines run loads neither.

    Importing them leaves the server with one thread: pyarrow and deltalake make their
    thread pools and runtimes on first use, so in each worker after the fork, and the
    background threads of their allocators are turned off in the server
    (fork_server_env.py); a test checks it.

    The preload counts only when the server starts: one that already runs (an earlier
    export_many in this process) keeps what it loaded, and a worker imports what is
    missing itself."""
    modules = list(_ALWAYS_PRELOADED)
    for name in sorted(set(format_names)):
        modules.extend(m for m in formats.modules_of(name) if m not in modules)
    return modules


def _start_fork_server_deaf_to_ctrl_c() -> None:
    # Ctrl-C at a terminal reaches every process of its foreground group, the fork server
    # too, which would print a traceback while it imports its preloaded modules, and
    # hand Python's default handler to each worker until the worker sets its own. Started
    # with SIGINT ignored (which outlives exec, and which Python then leaves alone), the
    # server and every worker it forks take no Ctrl-C of the terminal; a worker sets its
    # own handler and hears Ctrl-C from this process only.
    from multiprocessing import forkserver

    if threading.current_thread() is not threading.main_thread():
        forkserver.ensure_running()
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        forkserver.ensure_running()
    finally:
        signal.signal(signal.SIGINT, previous)


# ---------------------------------------------------------------- in the worker process


def _stop_once(signum: int, frame: Any) -> None:
    # The first Ctrl-C stops the run; a repeated one must not break into the run's own
    # clean-up (the parent ends a worker that does not stop with SIGTERM instead).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def _leave_terminal_group() -> None:
    # Ctrl-C at a terminal goes to its whole foreground process group. In a group of its
    # own, a worker gets it once, from the parent, which decides what a Ctrl-C means.
    if hasattr(os, "setpgid"):
        try:
            os.setpgid(0, 0)
        except OSError:
            pass


def _worker_main(conn: multiprocessing.connection.Connection, send_progress: bool,
                 environment: Dict[str, str]) -> None:
    """Receives one Job, runs it, and sends ("result", RunResult) back; on the way
    ("progress", done, total) at most every _PROGRESS_SECONDS."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _stop_once)
    _leave_terminal_group()
    # A worker forked from the fork server has the environment of the moment the server
    # started; the caller's present one (NOTES_DATA_DIR, NOTES_SERVERS, ...) is what counts.
    if os.environ != environment:
        os.environ.clear()
        os.environ.update(environment)
    last_sent = 0.0

    def progress(done: int, total: Optional[int]) -> None:
        nonlocal last_sent
        now = time.monotonic()
        if now - last_sent < _PROGRESS_SECONDS:
            return
        last_sent = now
        _send(conn, ("progress", done, total))

    try:
        # The job comes over the pipe, not as an argument of the process, so that a
        # Ctrl-C while it is read lands here, where it is reported, not in the start-up.
        job: Job = conn.recv()
    except (KeyboardInterrupt, EOFError, OSError):
        conn.close()
        return
    except Exception as e:  # noqa: BLE001 - a job that does not unpickle here fails alone
        _send(conn, ("error", f"the worker could not read its job: {type(e).__name__}: {e}"))
        conn.close()
        return
    start = time.monotonic()
    try:
        result = run_job(job, progress if send_progress else None)
    except KeyboardInterrupt:
        result = not_run_result(job, "interrupted", interrupted=True,
                                seconds=time.monotonic() - start)
    except BaseException as e:  # noqa: BLE001 - whatever ends the run is this database's failure
        result = not_run_result(job, f"the export failed unexpectedly: {type(e).__name__}: {e}",
                                seconds=time.monotonic() - start)
    _send(conn, ("result", result))
    conn.close()


def _send(conn: multiprocessing.connection.Connection, message: Any) -> None:
    try:
        conn.send(message)
    except (OSError, ValueError):
        pass  # the parent is gone: a run goes on and commits all the same


# ---------------------------------------------------------------- in the parent process


class _NoProgress:
    def started(self, index: int) -> None:
        pass

    def update(self, index: int, done: int, total: Optional[int]) -> None:
        pass

    def finished(self, index: int, result: RunResult) -> None:
        pass

    def refresh(self) -> None:
        pass

    def close(self) -> None:
        pass


@dataclass
class _Running:
    index: int
    process: Any  # a BaseProcess of the chosen context
    conn: multiprocessing.connection.Connection
    started: float
    made_folder: bool
    result: Optional[RunResult] = None
    error: Optional[str] = None


class _PoolRun:
    def __init__(self, jobs: List[Job], workers: int, progress: Any, send_progress: bool):
        self.jobs = jobs
        self.workers = workers
        self.progress = progress
        self.send_progress = send_progress
        self.context = _context([job.options.format for job in jobs])
        self.pending: Deque[int] = deque(range(len(jobs)))
        self.running: Dict[int, _Running] = {}
        self.results: List[Optional[RunResult]] = [None] * len(jobs)
        self.interrupts = 0
        self.stopped_workers = 0

    def run(self) -> List[RunResult]:
        previous = self._catch_interrupts()
        try:
            while self.pending or self.running:
                self._react_to_interrupts()
                while self.pending and len(self.running) < self.workers and not self.interrupts:
                    self._start(self.pending.popleft())
                if self.interrupts:
                    self._give_up_pending()
                if self.running:
                    self._wait()
        finally:
            self._terminate_all()
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
        done = [r for r in self.results if r is not None]
        assert len(done) == len(self.jobs), "every job has a result"
        return done

    # Ctrl-C only counts here, so that no KeyboardInterrupt lands between starting a
    # worker and recording it; the loop looks at the count on every tick.
    def _catch_interrupts(self) -> Any:
        if threading.current_thread() is not threading.main_thread():
            return None

        def on_interrupt(signum: int, frame: Any) -> None:
            self.interrupts += 1

        return signal.signal(signal.SIGINT, on_interrupt)

    def _react_to_interrupts(self) -> None:
        if self.interrupts > self.stopped_workers:
            first = self.stopped_workers == 0
            self.stopped_workers = self.interrupts
            for running in self.running.values():
                if first and sys.platform != "win32":
                    _signal(running.process, signal.SIGINT)
                else:
                    running.process.terminate()

    def _start(self, index: int) -> None:
        outdir = self.jobs[index].outdir
        # A folder taken over from the earlier naming (takeover.py) holds an export
        # already: it is never the worker's to remove.
        made_folder = (self.jobs[index].earlier is None and not is_address(outdir)
                       and not os.path.lexists(outdir))
        ours, theirs = self.context.Pipe()
        process = self.context.Process(
            target=_worker_main, args=(theirs, self.send_progress, dict(os.environ)),
            name=f"quendrilax-export-{index}", daemon=True)
        try:
            process.start()
        except OSError as e:  # no more processes or memory: this database fails, not the run
            ours.close()
            theirs.close()
            self._done(index, not_run_result(self.jobs[index],
                                             f"could not start a worker process: {e}"))
            return
        theirs.close()  # the worker holds the only other end: its exit ends the pipe
        running = _Running(index, process, ours, time.monotonic(), made_folder)
        self.running[index] = running
        self.progress.started(index)
        try:
            ours.send(self.jobs[index])
        except (OSError, ValueError):
            pass  # the worker is already gone; its sentinel tells
        except Exception as e:  # noqa: BLE001 - a job that does not pickle fails alone
            running.error = f"the job could not be sent to its worker: {type(e).__name__}: {e}"
            process.terminate()

    def _give_up_pending(self) -> None:
        while self.pending:
            index = self.pending.popleft()
            self._done(index, not_run_result(
                self.jobs[index], NOT_STARTED, interrupted=True))

    def _done(self, index: int, result: RunResult) -> None:
        self.results[index] = result
        self.progress.finished(index, result)

    def _wait(self) -> None:
        by_handle: Dict[Any, _Running] = {}
        for running in self.running.values():
            by_handle[running.conn] = running
            by_handle[running.process.sentinel] = running
        ready = multiprocessing.connection.wait(list(by_handle), timeout=_TICK_SECONDS)
        for handle in ready:
            running = by_handle[handle]
            if handle is running.conn:
                self._read(running)
        for handle in ready:
            running = by_handle[handle]
            if handle is running.process.sentinel and running.index in self.running:
                self._finish(running)
        self.progress.refresh()

    def _read(self, running: _Running) -> None:
        try:
            while running.conn.poll():
                message = running.conn.recv()
                if message[0] == "progress":
                    self.progress.update(running.index, message[1], message[2])
                elif message[0] == "result":
                    running.result = message[1]
                elif message[0] == "error":
                    running.error = message[1]
        except (EOFError, OSError):
            pass  # the worker is gone; its sentinel says so too

    def _finish(self, running: _Running) -> None:
        self._read(running)
        running.process.join()
        running.conn.close()
        del self.running[running.index]
        result = running.result
        if result is None:
            result = self._lost(running, running.error or self._lost_error(running))
        self._done(running.index, result)
        if hasattr(running.process, "close"):
            running.process.close()

    def _lost_error(self, running: _Running) -> str:
        code = running.process.exitcode
        if code is not None and code < 0:
            try:
                how = f"killed by {signal.Signals(-code).name}"
            except ValueError:
                how = f"killed by signal {-code}"
        else:
            how = f"exit status {code}"
        if self.interrupts:
            return f"interrupted: the worker process ended ({how})"
        return (f"the worker process ended without a result ({how}); the database's "
                f"folder keeps its last complete export: run it again")

    def _terminate_all(self) -> None:
        # Only reached with workers still running when the parent itself fails.
        for running in list(self.running.values()):
            running.process.terminate()
        for running in list(self.running.values()):
            running.process.join()
            self._read(running)
            running.conn.close()
            self.results[running.index] = (running.result
                                           or self._lost(running, self._lost_error(running)))
        self.running.clear()

    def _lost(self, running: _Running, error: str) -> RunResult:
        """The result of a worker that ended without one; a folder its run made goes."""
        if running.made_folder:
            remove_made_folder(self.jobs[running.index].outdir)
        return not_run_result(self.jobs[running.index], error,
                              interrupted=bool(self.interrupts),
                              seconds=time.monotonic() - running.started)


def _signal(process: Any, signum: int) -> None:
    try:
        os.kill(process.pid, signum)
    except (ProcessLookupError, TypeError):
        pass  # already gone
