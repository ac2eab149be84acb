"""Folders of the earlier naming, taken over by the database they hold.

Before folders were named from identities, a many-database run named each database's
folder from its name as typed (naming.earlier_database_folder), so that "sales.nsf"
typed inside live/ and "live/sales.nsf" typed beside it got two folders. A run now
finds, under each OUTDIR it writes into, the folders of that naming (their digest is one
character shorter) and reads the database each one's state records. A folder whose
database is one of the run's databases is renamed to that database's folder before its
run, which then goes on with the export there (an --incremental run adds to it rather
than exporting everything again).

It is never guessed: a folder is taken over only when it was named for the database
its state records, and that database is certainly the job's (a server's database, an
absolute path, or a relative name that leads to the same file from here). A relative
name that leads elsewhere from here is left, with a warning line. The rename happens in
the job's worker under the earlier folder's lock, after its state has been read again,
and only while the new folder does not exist: a run writing there meanwhile keeps it,
and two folders are never merged, so no export is lost.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from quendrilax_tools import disk
from quendrilax_tools.formats.contract import OutputFormat
from quendrilax_tools.formats.state import FolderStateStore, StateError
from quendrilax_tools.identity import DatabaseIdentity, identify
from quendrilax_tools.locations import is_address
from quendrilax_tools.many.naming import (
    EARLIER_DIGEST_CHARS,
    Earlier,
    Job,
    database_label,
    digest_length,
    earlier_database_folder,
    identity_folder,
)
from quendrilax_tools.run.folder import FolderError, recorded_export, recorded_identity

__all__ = ["plan_takeovers", "take_over"]


@dataclass(frozen=True)
class _Found:
    """A folder of the earlier naming and the database its state records."""

    path: str
    server: str
    database: str                        # as typed then
    identity: Optional[DatabaseIdentity]  # resolved from here
    certain: bool                        # whether it names that database from anywhere
    changed: float                       # when its state was last written


def plan_takeovers(jobs: Sequence[Job]) -> Tuple[List[Job], List[str]]:
    """The jobs, each with the earlier folder it takes over (Job.earlier) where there is
    one, and a warning line for each earlier folder that looks like one of the run's
    databases but is left (see the module's text). Only jobs whose folder is named by
    their identity (naming.identity_folder) are looked at; nothing is changed here."""
    planned = list(jobs)
    # OUTDIR -> identity key -> the jobs of that database (one, unless it is named
    # twice; jobs.plan_jobs runs it once).
    by_root: Dict[str, Dict[str, List[int]]] = {}
    for index, job in enumerate(jobs):
        if is_address(job.outdir):
            continue
        root, name = os.path.split(os.path.abspath(job.outdir))
        identity = identify(job.server, job.database)
        if name == identity_folder(identity):
            by_root.setdefault(root, {}).setdefault(identity.key, []).append(index)
    warnings: List[str] = []
    for root, wanted in by_root.items():
        _plan_root(root, wanted, planned, warnings)
    return planned, warnings


def _plan_root(root: str, wanted: Dict[str, List[int]], planned: List[Job],
               warnings: List[str]) -> None:
    chosen: Dict[str, _Found] = {}
    left: List[Tuple[_Found, int]] = []
    by_file_name = {os.path.basename(key): indexes[0] for key, indexes in wanted.items()
                    if not planned[indexes[0]].server}
    for found in _earlier_folders(root):
        key = found.identity.key if found.identity is not None else None
        if key is None or key not in wanted:
            # A relative name that leads to another file from here may still be one of
            # the run's databases, typed from another working folder: say so.
            if not found.certain and not found.server:
                guess = by_file_name.get(os.path.basename(found.database))
                if guess is not None:
                    warnings.append(_relative_warning(found, planned[guess]))
            continue
        index = wanted[key][0]
        if os.path.lexists(planned[index].outdir):
            left.append((found, index))
        elif key not in chosen or found.changed > chosen[key].changed:
            # Two earlier folders of one database (typed two ways): the one written
            # last is taken over.
            if key in chosen:
                left.append((chosen[key], index))
            chosen[key] = found
        else:
            left.append((found, index))
    for key, found in chosen.items():
        for index in wanted[key]:
            planned[index] = replace(planned[index], earlier=Earlier(found.path, found.server,
                                                                     found.database))
    for found, index in left:
        warnings.append(f"{found.path} holds an earlier export of "
                        f"{database_label(found.server, found.database)}, which this run "
                        f"writes into {planned[index].outdir}: left as it is; remove it once "
                        f"you no longer need it")


def _relative_warning(found: _Found, job: Job) -> str:
    return (f"{found.path} holds an earlier export of {found.database!r}, a name relative "
            f"to the folder where that run started, which from here is not "
            f"{identify(job.server, job.database).text}: not taken over; to go on with it "
            f"in {job.outdir}, run once from the folder where that run started with the "
            f"name typed as then")


def _earlier_folders(root: str) -> List[_Found]:
    """The folders of the earlier naming in `root` whose state records the database
    they were named for, in the order of their names."""
    found: List[_Found] = []
    try:
        names = sorted(disk.entries(Path(root)))
    except OSError:
        return found  # OUTDIR is no folder (yet): the run says so
    for name in names:
        if digest_length(name) != EARLIER_DIGEST_CHARS:
            continue
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        held = _recorded_database(Path(path))
        if held is None:
            continue
        server, database, changed = held
        if earlier_database_folder(server, database) != name:
            continue
        identity, certain = recorded_identity({"server": server, "database": database})
        found.append(_Found(path, server, database, identity, certain, changed))
    return found


def _recorded_database(folder: Path) -> Optional[Tuple[str, str, float]]:
    """(server, database as typed, when the state last changed) of the export the
    folder's state records; None when it records none or cannot be read."""
    store = FolderStateStore(folder)
    try:
        if not store.path.exists():
            return None
        export = recorded_export(store.load()) or {}
        changed = store.path.stat().st_mtime
    except (StateError, OSError):
        return None
    finally:
        store.close()
    server, database = export.get("server") or "", export.get("database")
    if not isinstance(server, str) or not isinstance(database, str) or not database:
        return None
    return server, database, changed


def take_over(job: Job) -> None:
    """Renames the job's earlier folder to its folder, under the earlier folder's lock
    (waited for as long as the run waits for its own), when the earlier folder's state
    still records the same database and the job's folder does not exist; records the
    database's identity in its state. Nothing happens when the earlier folder is gone
    (a run at the same moment took it over). Raises FolderBusy when another run keeps
    the earlier folder, FolderError when it cannot be locked or renamed, StateError
    when its state cannot be written."""
    earlier = job.earlier
    if earlier is None or os.path.lexists(job.outdir):
        return
    folder = Path(earlier.folder)
    try:
        with OutputFormat().lock(folder, job.options.folder_wait):
            held = _recorded_database(folder)
            if held is None or held[:2] != (earlier.server, earlier.database):
                return
            if os.path.lexists(job.outdir):
                return
            # The new folder does not exist. A run that makes it at this moment either
            # has its lock file in it (the rename fails: the folder is not empty) or
            # opens its lock file after the rename, finding this folder and its lock.
            try:
                os.rename(folder, job.outdir)
            except OSError as e:
                if os.path.lexists(job.outdir):
                    return  # a run made it meanwhile: the earlier folder stays as it is
                raise FolderError(f"cannot rename {folder} (this database's earlier export) "
                                  f"to {job.outdir}: {e.strerror}; fix the folder, or remove "
                                  f"it to export the database anew") from None
            try:
                disk.sync(Path(job.outdir).parent)
            except OSError:
                pass  # the rename is done; only its durability across a crash is unsure
            store = FolderStateStore(Path(job.outdir))
            try:
                export = recorded_export(store.load()) or {}
                identity = identify(job.server, job.database)
                store.record_export({**export, "identity": identity.as_record()})
            finally:
                store.close()
    except FileNotFoundError:
        return
    except OSError as e:  # its lock file cannot be made or opened
        raise FolderError(f"cannot take over {folder} (this database's earlier export): "
                          f"{e.strerror}; fix the folder's permissions, or remove it to "
                          f"export the database anew") from None
