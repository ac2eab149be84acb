"""Many databases on a Dask cluster: one database a task (an optional extra).

Each database is one task that runs run.run_database on whichever worker the scheduler
picks, writing into the job's folder; the folders must lie on a destination that every
worker can write under the same path (a shared file system). Needs dask.distributed on
this machine and on the workers, and the module with its Notes client on the workers:
`pip install quendrilax[dask]`.

A worker that dies mid-database loses its task; the scheduler runs it again on another
worker. That is safe because a database's run is all or nothing: the rerun starts from
the folder's last complete export, whatever the dead run left half written. Workers
should run one thread each (`dask worker --nthreads 1`, as many worker processes as
cores), since the module runs one export per process; a worker with more threads runs
its exports one after another.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import socket
import threading
import time
from dataclasses import replace
from typing import Any, Iterator, List, Optional, Sequence

from quendrilax_tools.identity import identify
from quendrilax_tools.locations import is_address
from quendrilax_tools.many.jobs import CANCELLED, not_run_result, plan_jobs, run_job
from quendrilax_tools.many.naming import Job
from quendrilax_tools.many.progress import ManyProgress
from quendrilax_tools.run.database_run import RunResult

__all__ = ["Job", "export_many", "export_task"]

INSTALL_HINT = "pip install quendrilax[dask]"
# A task that raises is tried this many more times; run_database reports a database's
# own failures as results, so what raises is the worker's environment (an import, the
# disk). A worker that dies is rescheduled by the scheduler itself, up to its
# distributed.scheduler.allowed-failures (3 by default).
TASK_RETRIES = 2

# The module runs one export per process: tasks that share a worker process wait here.
_one_export = threading.Lock()
# How long a task waits for a folder that another run still has locked. A rerun of a task
# whose worker was declared dead may find that worker still writing (cut off from the
# scheduler, not dead), or the lock of a dead one still kept by a network file system until
# its lease ends (90 s by default for NFS v4).
FOLDER_WAIT_SECONDS = 300.0
# How long the scheduler has to answer a first call when its connect timeout
# (distributed.comm.timeouts.connect) says nothing shorter.
ANSWER_SECONDS = 30.0


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as e:
        raise ImportError(f"exporting on a Dask cluster needs dask.distributed, which is not "
                          f"installed ({e}): {INSTALL_HINT}", name="distributed") from None
    return distributed


def export_task(job: Job) -> RunResult:
    """The task run on a Dask worker: one database into its folder. A failure names the
    worker it happened on: what a database's name or a folder means there may differ."""
    with _one_export:
        try:
            result = run_job(replace(job, options=replace(job.options,
                                                          folder_wait=FOLDER_WAIT_SECONDS)))
        except Exception as e:  # noqa: BLE001 - raised again, naming the worker
            raise WorkerFailure(f"{type(e).__name__} on Dask worker {_worker_address()}: "
                                f"{_one_line(e)}") from None
    if not result.ok and result.error is not None:
        result.error = f"{result.error} (on Dask worker {_worker_address()})"
    return result


class WorkerFailure(Exception):
    """What a task raised on a worker, as one line that names the worker."""


def _worker_address() -> str:
    try:
        return str(_distributed().get_worker().address)
    except (ImportError, ValueError):  # not in a worker: the task was called here
        import socket

        return socket.gethostname()


def resolve_on_client(job: Job) -> Job:
    """The job with its local database named by the absolute path of its identity when
    the file is there on this machine: a worker runs in a working folder (and maybe with
    a NOTES_DATA_DIR) of its own, where the relative name would lead elsewhere. A name
    of no file here goes as typed, for the worker to resolve."""
    if job.server:
        return job
    path = identify("", job.database).path
    return replace(job, database=path) if os.path.isfile(path) else job


def export_many(jobs: Sequence[Job], scheduler: str, show_progress: bool) -> List[RunResult]:
    """Exports each job's database as one task on the Dask cluster at `scheduler`.

    `scheduler` is the scheduler's address ("tcp://host:8786"). Each job's folder is made
    absolute here; it must name the same place on every worker. Returns one RunResult per
    database, in the order of `jobs` (a database named twice runs and is reported once,
    see jobs.plan_jobs); a task that fails on the cluster (its workers kept dying, or it
    raised after its retries) gives ok=False with the cluster's error. When the scheduler
    goes away, the databases that reported are kept and the others fail with a line
    saying so. Ctrl-C cancels the tasks not yet finished and gives them interrupted
    results (a task that already runs on a worker finishes there, all or nothing).
    Raises ImportError naming the extra to install when dask.distributed is missing,
    OSError when the scheduler cannot be reached or does not answer in time, ValueError
    for an address that is none, one database given with different options, or two
    databases that write into the same folder.
    """
    # A folder is made absolute; an address names one place from every worker already.
    jobs = plan_jobs([job if is_address(job.outdir)
                      else replace(job, outdir=os.path.abspath(job.outdir)) for job in jobs])
    if not jobs:
        return []
    sent = [resolve_on_client(job) for job in jobs]
    results = _export(sent, jobs, scheduler, show_progress)
    return [_as_typed(result, job, given.database)
            for result, job, given in zip(results, sent, jobs)]


def _as_typed(result: RunResult, job: Job, typed: str) -> RunResult:
    """The result under the name the database was given; a relative name that went as
    typed and failed says that it was resolved on the worker."""
    result.database = typed
    resolved_there = not job.server and not os.path.isabs(job.database)
    if not result.ok and result.error is not None and resolved_there:
        result.error += (f"; {typed} is no file on this machine, so the worker resolved it "
                         f"itself: give its absolute path as the workers see it")
    return result


def _export(jobs: List[Job], shown: List[Job], scheduler: str,
            show_progress: bool) -> List[RunResult]:
    distributed = _distributed()
    # Progress names each database as it was given.
    progress = ManyProgress(shown, 0) if show_progress else None
    try:
        with _quiet_connection_logs():
            client = _connect(distributed, scheduler)
            try:
                return _run_tasks(distributed, client, jobs, progress)
            finally:
                _close(client)
    finally:
        if progress is not None:
            progress.close()


def _connect(distributed: Any, scheduler: str) -> Any:
    try:
        check_address(scheduler)
    except ValueError as e:
        raise ValueError(f"{scheduler!r} is not a Dask scheduler address ({e}); give one "
                         f"like tcp://host:8786") from None
    seconds = _answer_seconds()
    try:
        _check_listening(scheduler, seconds)
        _check_answers(scheduler, seconds)
        return distributed.Client(scheduler, set_as_default=False, timeout=seconds)
    except (OSError, asyncio.TimeoutError) as e:
        raise OSError(f"cannot reach the Dask scheduler at {scheduler}: "
                      f"{e or 'no answer within %g s' % seconds}") from None


def _answer_seconds() -> float:
    import dask
    from dask.utils import parse_timedelta

    configured = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect", None))
    return float(configured) if configured else ANSWER_SECONDS


def _check_listening(scheduler: str, seconds: float) -> None:
    """Raises OSError at once when nothing takes a connection at the scheduler's address.

    The client retries a refused connection, or a name that does not resolve, until its
    connect timeout, which is there for an address that does not answer at all; a
    closed port or a misspelt host is known at the first try and said so then.
    """
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(scheduler)
    if scheme not in ("tcp", "tls", "ws", "wss"):
        return
    host, port = parse_host_port(location)
    try:
        with socket.create_connection((host, port), timeout=seconds):
            pass
    except ConnectionRefusedError:
        raise OSError(f"connection refused: nothing listens on port {port} of {host}") from None
    except socket.gaierror as e:
        raise OSError(f"the host {host!r} is not known ({e.strerror})") from None
    except socket.timeout:
        raise OSError(f"no answer within {seconds:g} s") from None
    except OSError as e:
        raise OSError(e.strerror or str(e)) from None


def _check_answers(scheduler: str, seconds: float) -> None:
    """Raises OSError unless the scheduler answers a first call within `seconds`.

    A client waits for ever for the scheduler's first answer once its connection is
    taken: a port that accepts and never speaks (a scheduler hung, or a different
    service) would hang the run. The call runs on a loop of its own, in a thread of its
    own, so that it works whether or not the caller runs an event loop.
    """
    from distributed.core import rpc

    async def identity() -> None:
        async with rpc(scheduler, timeout=seconds) as scheduler_rpc:  # type: ignore[no-untyped-call]
            await asyncio.wait_for(scheduler_rpc.identity(), seconds)

    failure: List[BaseException] = []

    def call() -> None:
        try:
            asyncio.run(asyncio.wait_for(identity(), seconds))
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            failure.append(e)

    caller = threading.Thread(target=call, name="quendrilax-scheduler-check", daemon=True)
    caller.start()
    caller.join(seconds + 5.0)
    if caller.is_alive():
        raise OSError(f"no answer within {seconds:g} s")
    if failure:
        e = failure[0]
        if isinstance(e, (asyncio.TimeoutError, TimeoutError)):
            raise OSError(f"no answer within {seconds:g} s")
        if isinstance(e, OSError):
            raise e
        raise OSError(f"{type(e).__name__}: {e}")


def _close(client: Any) -> None:
    # A client whose scheduler is gone may take long to give up its reconnecting.
    try:
        client.close(timeout=_answer_seconds())
    except Exception:  # noqa: BLE001 - the results are in; closing is tidying up
        pass


@contextlib.contextmanager
def _quiet_connection_logs() -> Iterator[None]:
    """A scheduler that goes away makes the client, Tornado and asyncio log tracebacks of
    lost connections; the run says what it means in its own lines instead."""
    prefixes = ("distributed", "asyncio", "tornado")
    manager = logging.Logger.manager
    names = [name for name in list(manager.loggerDict)
             if name in prefixes or name.startswith(tuple(p + "." for p in prefixes))]
    loggers = [logging.getLogger(name) for name in sorted(set(names) | set(prefixes))]
    saved = [(logger, logger.level) for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for logger, level in saved:
            logger.setLevel(level)


def check_address(address: str) -> None:
    """Raises ValueError for an address of no known kind or without a port, before a
    client starts its event loop only to fail."""
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import get_backend

    scheme, location = parse_address(address)
    get_backend(scheme)
    if scheme in ("tcp", "tls", "ws", "wss"):
        parse_host_port(location)


def _run_tasks(distributed: Any, client: Any, jobs: List[Job], progress: Any) -> List[RunResult]:
    start = time.monotonic()
    futures = [client.submit(export_task, job, pure=False, retries=TASK_RETRIES) for job in jobs]
    index_of = {future.key: i for i, future in enumerate(futures)}
    results: List[Optional[RunResult]] = [None] * len(jobs)
    try:
        for future in distributed.as_completed(futures, loop=client.loop):
            i = index_of[future.key]
            results[i] = _task_result(jobs[i], future, time.monotonic() - start)
            if progress is not None:
                progress.finished(i, results[i])
    except KeyboardInterrupt:
        try:
            client.cancel([f for f, r in zip(futures, results) if r is None])
        except Exception:  # noqa: BLE001 - the scheduler may be gone as well
            pass
        for i, result in enumerate(results):
            if result is None:
                results[i] = not_run_result(jobs[i], CANCELLED, interrupted=True,
                                            seconds=time.monotonic() - start)
    except Exception as e:  # noqa: BLE001 - the scheduler went away: keep what reported
        for i, result in enumerate(results):
            if result is None:
                results[i] = not_run_result(jobs[i], _scheduler_gone(e),
                                            seconds=time.monotonic() - start)
    return [r for r in results if r is not None]


def _task_result(job: Job, future: Any, seconds: float) -> RunResult:
    try:
        result = future.result()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - the cluster's failure is this database's failure
        # Only Ctrl-C cancels tasks here; a task cancelled otherwise lost its scheduler.
        if future.cancelled() or type(e).__name__.endswith("CancelledError"):
            return not_run_result(job, _scheduler_gone(e), seconds=seconds)
        return not_run_result(job, f"the task failed on the Dask cluster: "
                                   f"{type(e).__name__}: {_one_line(e)}", seconds=seconds)
    if not isinstance(result, RunResult):
        return not_run_result(job, f"the task returned {type(result).__name__}, not a RunResult",
                              seconds=seconds)
    return result


def _scheduler_gone(e: BaseException) -> str:
    return (f"the Dask scheduler went away before this database reported "
            f"({type(e).__name__}); its folder keeps its last complete export: run it again")


def _one_line(e: BaseException) -> str:
    return " ".join(str(e).split())
