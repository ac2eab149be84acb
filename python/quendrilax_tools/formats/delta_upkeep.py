"""Upkeep of a Delta table: compaction, checkpoints and vacuum, and what the kept
history still refers to.

A table written by many incremental runs gathers small data files (each merge writes
new ones and marks the ones it replaced as removed) and a long log. compact() rewrites
the live files into few (OPTIMIZE, a commit of its own that changes no row), writes a
checkpoint of the log at that version, then vacuums: a removed file goes once it was
removed longer ago than the kept history, so every version committed within that
history still reads (time travel). Vacuum here only takes files the log marks as
removed, never files the log does not name: a data file of another run that has yet
to commit is one of those.

Between compactions the log is checkpointed every CHECKPOINT_INTERVAL commits (the
table property, set when the table is written whole), so reading the table's state
never replays more than that many commit files.
"""

from __future__ import annotations

import datetime as dt
from typing import Any, Dict, List, Optional, Set

import pyarrow as pa

from quendrilax_tools.locations import printable_address

# A checkpoint of the log after every this many commits.
CHECKPOINT_INTERVAL = 10
CHECKPOINT_PROPERTY = "delta.checkpointInterval"
# The retention deltalake enforces unless told otherwise (the table property
# delta.deletedFileRetentionDuration, one week by default): vacuum with a shorter
# history is only run because --keep-history asked for it.
DELTA_DEFAULT_RETENTION_SECONDS = 7 * 86400
# Log entries of upkeep itself: they change no row, so the rows they name are those
# of the version before them.
_UPKEEP_OPERATIONS = ("OPTIMIZE", "VACUUM START", "VACUUM END")


class UpkeepError(Exception):
    """Compaction, checkpoint or vacuum failed; one line."""


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def retention_hours(keep_seconds: int) -> int:
    """Vacuum counts whole hours: a history that is not a whole number of hours is
    rounded up, so nothing within it is removed."""
    return -(-keep_seconds // 3600)


def compact(url: str, storage_options: Optional[Dict[str, str]], keep_seconds: int,
            writer_properties: Any, post_commit: Any) -> None:
    """Compaction, a checkpoint, then vacuum of what the kept history no longer needs."""
    from deltalake import DeltaTable

    try:
        table = DeltaTable(url, storage_options=storage_options or None)
        if CHECKPOINT_PROPERTY not in table.metadata().configuration:
            # A table first written before the interval was set takes it now.
            table.alter.set_table_properties({CHECKPOINT_PROPERTY: str(CHECKPOINT_INTERVAL)},
                                             raise_if_not_exists=False)
        table.optimize.compact(writer_properties=writer_properties,
                               post_commithook_properties=post_commit)
        table.create_checkpoint()
        table.vacuum(retention_hours=retention_hours(keep_seconds), dry_run=False,
                     enforce_retention_duration=keep_seconds >= DELTA_DEFAULT_RETENTION_SECONDS,
                     post_commithook_properties=post_commit)
    except Exception as e:  # noqa: BLE001 - deltalake's and the store's errors alike
        raise UpkeepError(f"cannot compact the table at {printable_address(url)}: "
                          f"{_one_line(e)}") from None


def _kept_versions(table: Any, keep_seconds: int) -> List[int]:
    """The versions a reader may still ask for, oldest first: every one committed
    within the kept history, and the one that was current when it began; upkeep
    commits left out."""
    cutoff_ms = (dt.datetime.now(dt.timezone.utc).timestamp() - keep_seconds) * 1000
    versions: List[int] = []
    for commit in table.history():
        version = commit.get("version")
        if not isinstance(version, int):
            continue
        if commit.get("operation") not in _UPKEEP_OPERATIONS:
            versions.append(version)
            if float(commit.get("timestamp") or 0) <= cutoff_ms:
                break
    return sorted(versions)


def values_in_history(url: str, storage_options: Optional[Dict[str, str]], column: str,
                      keep_seconds: int) -> Set[str]:
    """Every text of `column` in the versions of the table within the kept history
    (the latest version alone for a history of 0). Empty when there is no table.
    Each data file is read once, however many versions it is part of."""
    from deltalake import DeltaTable
    from deltalake.exceptions import TableNotFoundError

    try:
        table = DeltaTable(url, storage_options=storage_options or None)
    except TableNotFoundError:
        return set()
    except Exception as e:  # noqa: BLE001
        raise UpkeepError(f"cannot read the table at {printable_address(url)}: "
                          f"{_one_line(e)}") from None
    try:
        versions = ([table.version()] if keep_seconds <= 0
                    else _kept_versions(table, keep_seconds))
        return _values_of_versions(table, versions, column)
    except Exception as e:  # noqa: BLE001
        raise UpkeepError(f"cannot read the history of the table at {printable_address(url)}: "
                          f"{_one_line(e)}") from None


def values_since(url: str, storage_options: Optional[Dict[str, str]], column: str,
                 after: int) -> Set[str]:
    """Every text of `column` in the versions of the table committed after version
    `after`, up to its latest now: what a clean-up that decided on version `after`
    must still spare, another run having committed a reference meanwhile."""
    from deltalake import DeltaTable

    try:
        table = DeltaTable(url, storage_options=storage_options or None)
        latest = table.version()
        if latest <= after:
            return set()
        return _values_of_versions(table, list(range(after + 1, latest + 1)), column)
    except Exception as e:  # noqa: BLE001
        raise UpkeepError(f"cannot read the latest versions of the table at "
                          f"{printable_address(url)}: {_one_line(e)}") from None


def _values_of_versions(table: Any, versions: List[int], column: str) -> Set[str]:
    """The texts of `column` in each of `versions` (ascending) of `table`; each data
    file is read once, however many versions it is part of."""
    found: Set[str] = set()
    read: Set[str] = set()
    for version in versions:
        # Forward, one version after another: each load reads only the log
        # entries after the one before.
        if version != table.version():
            table.load_as_version(version)
        if column not in pa.schema(table.schema().to_arrow()).names:
            continue
        for fragment in table.to_pyarrow_dataset().get_fragments():
            if fragment.path in read:
                continue
            read.add(fragment.path)
            values = fragment.to_table(columns=[column]).column(column)
            found.update(v for v in values.to_pylist() if isinstance(v, str))
    return found
