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

import os
import threading
import time
from dataclasses import replace
from typing import Any, List, Optional, Sequence

from .databases import Job
from .pool import not_run_result, plan_jobs, results_for
from .run import RunResult, run_database

__all__ = ["Job", "export_many", "export_task"]

INSTALL_HINT = "pip install quendrilax[dask]"
# A task that raises is tried this many more times; run_database reports a database's
# own failures as results, so what raises is the worker's environment (an import, the
# disk). A worker that dies is rescheduled by the scheduler itself, up to its
# distributed.scheduler.allowed-failures (3 by default).
TASK_RETRIES = 2

# The module runs one export per process: tasks that share a worker process wait here.
_one_export = threading.Lock()
# How long a task waits for a folder that another run still holds. A rerun of a task whose
# worker was declared dead may find that worker still writing (cut off from the scheduler,
# not dead), or the lock of a dead one still held by a network file system until its lease
# ends (90 s by default for NFS v4).
FOLDER_WAIT_SECONDS = 300.0


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as e:
        raise ImportError(f"exporting on a Dask cluster needs dask.distributed, which is not "
                          f"installed ({e}): {INSTALL_HINT}", name="distributed") from None
    return distributed


def export_task(job: Job) -> RunResult:
    """The task run on a Dask worker: one database into its folder."""
    options = replace(job.options, folder_wait=FOLDER_WAIT_SECONDS)
    with _one_export:
        return run_database(job.server, job.database, job.outdir, options)


def export_many(jobs: Sequence[Job], scheduler: str, show_progress: bool) -> List[RunResult]:
    """Exports each job's database as one task on the Dask cluster at `scheduler`.

    `scheduler` is the scheduler's address ("tcp://host:8786"). Each job's folder is made
    absolute here; it must name the same place on every worker. Returns one RunResult per
    job, in the order of `jobs`; a task that fails on the cluster (its workers kept dying,
    or it raised after its retries) gives ok=False with the cluster's error. Ctrl-C
    cancels the tasks not yet finished and gives them interrupted results (a task that
    already runs on a worker finishes there, all or nothing). A job given twice runs once
    (see pool.plan_jobs). Raises ImportError naming the extra to install when
    dask.distributed is missing, OSError when the scheduler cannot be reached, ValueError
    for an address that is none or two different jobs that write into the same folder.
    """
    given = [replace(job, outdir=os.path.abspath(job.outdir)) for job in jobs]
    jobs, where = plan_jobs(given)
    if not jobs:
        return []
    distributed = _distributed()
    progress: Any = None
    if show_progress:
        try:
            from .many_progress import ManyProgress
        except ImportError:  # tqdm is missing: the export runs all the same
            pass
        else:
            progress = ManyProgress(jobs, 0)
    try:
        try:
            check_address(scheduler)
            client = distributed.Client(scheduler, set_as_default=False)
        except OSError as e:
            raise OSError(f"cannot reach the Dask scheduler at {scheduler}: {e}") from None
        except ValueError as e:
            raise ValueError(f"{scheduler!r} is not a Dask scheduler address ({e}); give one "
                             f"like tcp://host:8786") from None
        with client:
            return results_for(given, where, _run_tasks(distributed, client, jobs, progress))
    finally:
        if progress is not None:
            progress.close()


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
        client.cancel([f for f, r in zip(futures, results) if r is None])
        for i, result in enumerate(results):
            if result is None:
                results[i] = not_run_result(
                    jobs[i], "interrupted: the task was cancelled before it reported",
                    interrupted=True, seconds=time.monotonic() - start)
    return [r for r in results if r is not None]


def _task_result(job: Job, future: Any, seconds: float) -> RunResult:
    try:
        result = future.result()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - the cluster's failure is this database's failure
        return not_run_result(job, f"the task failed on the Dask cluster: "
                                   f"{type(e).__name__}: {e}", seconds=seconds)
    if not isinstance(result, RunResult):
        return not_run_result(job, f"the task returned {type(result).__name__}, not a RunResult",
                              seconds=seconds)
    return result
