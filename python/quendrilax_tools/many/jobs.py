"""Jobs of a many-database run: which to run, how one runs, and the result of one that
did not run. Shared by the pool of worker processes and the Dask adapter.

A job's folder lies in the OUTDIR of the run (OUTDIR/<folder>): its run puts the
database's entry into OUTDIR/manifest.json, the one manifest of all the run's databases.
"""

from __future__ import annotations

import os
import posixpath
import shutil
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from quendrilax_tools.formats.contract import FormatError
from quendrilax_tools.formats.state import StateError
from quendrilax_tools.locations import is_address, printable_address
from quendrilax_tools.many.naming import Job, database_label, same_database_key
from quendrilax_tools.many.takeover import take_over
from quendrilax_tools.run.database_run import LOCK_FILE, RunResult, run_database
from quendrilax_tools.run.folder import FolderError

__all__ = ["Job", "committed", "not_run_result", "plan_jobs", "run_job"]


def plan_jobs(jobs: Sequence[Job]) -> List[Job]:
    """The jobs to run, each database once, in the order given.

    A database named twice, or by two names of one file ("a.nsf" and "./a.nsf", or a
    link to it), runs once, into the folder of the name given first. Raises ValueError
    when one database is given with different options, or when two databases would write
    into one folder: they would overwrite each other's output and state.
    """
    unique: List[Job] = []
    by_database: Dict[str, Job] = {}
    by_folder: Dict[str, Job] = {}
    for job in jobs:
        key = same_database_key(job.server, job.database)
        first = by_database.get(key)
        if first is not None:
            if first.options != job.options:
                raise ValueError(f"{label(first)} and {label(job)} name one database with "
                                 f"different options; give it once")
            continue
        # An address names the same place wherever it is written from.
        folder = job.outdir if is_address(job.outdir) else os.path.realpath(job.outdir)
        other = by_folder.get(folder)
        if other is not None:
            raise ValueError(f"{label(other)} and {label(job)} would both write into "
                             f"{printable_address(job.outdir)}; give each database a "
                             "folder of its own")
        by_database[key] = by_folder[folder] = job
        unique.append(job)
    return unique


def label(job: Job) -> str:
    return database_label(job.server, job.database)


# The lines of the databases a Ctrl-C kept from running: on a process pool, those not
# started; on Dask, those whose tasks it cancelled. The report gives each line once,
# with the number of databases it ends.
NOT_STARTED = "not started: the run was interrupted"
CANCELLED = "interrupted: the task was cancelled before it reported"
NOT_RUN_FOR_CTRL_C = (NOT_STARTED, CANCELLED)


def not_run_result(job: Job, error: str, *, interrupted: bool = False,
                   seconds: float = 0.0) -> RunResult:
    """The result of a job whose run did not report one: not started, or its worker lost."""
    return RunResult(server=job.server, database=job.database,
                     outdir=printable_address(job.outdir), ok=False,
                     documents=0, attachments=0, attachment_bytes=0, seconds=seconds,
                     error=error, interrupted=interrupted)


def committed(result: RunResult) -> bool:
    """Whether the run left an export in its folder: it ended well, or it stopped early
    (a limit, Ctrl-C during an incremental run) and kept what it wrote."""
    return result.ok or result.unfinished


def manifest_place(outdir: str) -> Tuple[str, str]:
    """(the OUTDIR a job's folder lies in, the folder's name there)."""
    if is_address(outdir):
        scheme, _, rest = outdir.partition("://")
        parent, name = posixpath.split(rest.rstrip("/"))
        return f"{scheme}://{parent}", name
    parent, name = os.path.split(os.path.normpath(outdir))
    return parent or os.curdir, name


def run_job(job: Job,
            progress: Optional[Callable[[int, Optional[int]], None]] = None) -> RunResult:
    """Runs one job, in the earlier folder it takes over if any (takeover.py); a run
    that fails leaves no folder that it made."""
    try:
        take_over(job)
    except (FormatError, FolderError, StateError) as e:
        return not_run_result(job, str(e))
    made = not is_address(job.outdir) and not os.path.lexists(job.outdir)
    root, folder = manifest_place(job.outdir)
    try:
        result = run_database(job.server, job.database, job.outdir, job.options, progress,
                              manifest_root=root, manifest_folder=folder)
    except BaseException:
        if made:
            remove_made_folder(job.outdir)
        raise
    if made and not committed(result):
        remove_made_folder(job.outdir)
    return result


def remove_made_folder(outdir: str) -> None:
    """Removes a database's folder that a failed run made; what cannot go stays (the
    next run's open drops an export that never committed).

    Another command started into the same new folder at the same moment may be writing
    in it (this run then failed on its lock): a folder another run has locked stays.
    """
    import fcntl

    try:
        fd = os.open(os.path.join(outdir, LOCK_FILE), os.O_RDWR | os.O_NOFOLLOW)
    except FileNotFoundError:
        fd = None
    except OSError:
        return
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return
        shutil.rmtree(outdir, ignore_errors=True)
    finally:
        if fd is not None:
            os.close(fd)
