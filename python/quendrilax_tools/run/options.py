"""What a run of one database is asked to do, and what it reports."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple


@dataclass(frozen=True)
class RunOptions:
    """How one database is exported; the command builds it from its options."""

    formula: Optional[str] = None
    since: Optional[str] = None
    items: Optional[Tuple[str, ...]] = None
    limit: Optional[int] = None
    view_title: Optional[str] = None
    incremental: bool = False
    format: str = "jsonl"
    attachments: bool = True
    replace: bool = False              # a full run with a limit may replace a complete export
    folder_wait: float = 0.0           # seconds to wait while another run holds the folder
    compression: str = "zstd"          # Parquet: the codec of the parts
    row_group_size: int = 10_000       # Parquet: documents per row group


@dataclass
class RunResult:
    """What run_database() reports; it never raises for a failed run."""

    server: str
    database: str
    outdir: str
    ok: bool = False
    documents: int = 0
    attachments: int = 0
    attachment_bytes: int = 0
    seconds: float = 0.0
    error: Optional[str] = None
    interrupted: bool = False
    unfinished: bool = False        # stopped early and kept: --incremental goes on
    detail: Optional[str] = None    # the traceback of an unexpected failure
    refused: bool = False           # the folder holds what this run would damage; untouched
    warnings: int = 0               # warning lines of the module (an item it could not read)
    # An incremental run that compared with what the folder held: the
    # documents it wrote that were new and changed, and the deletion records.
    new: Optional[int] = None
    changed: Optional[int] = None
    deleted: Optional[int] = None
