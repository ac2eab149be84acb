"""What a run of one database is asked to do, the rules its options follow,
and what it reports.

The rules are kept here alone: the command turns its arguments into
RunOptions and asks check() as run_database() does, so both refuse the same
options with the same line. The line names the command's options, which are
also the fields' names.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional, Tuple

from quendrilax_tools import time_text

# Parquet: the codecs of the part files, and what a run takes when given none.
COMPRESSIONS = ("zstd", "snappy", "gzip", "brotli", "lz4", "none")
DEFAULT_COMPRESSION = "zstd"
DEFAULT_ROW_GROUP_SIZE = 10_000

# --keep-history: how long what a run replaces stays readable (Delta's own default).
DEFAULT_KEEP_HISTORY = "7d"
DURATION_EXAMPLES = "7d, 12h, 30m, 1w or 0"
_DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_DURATION = re.compile(r"(?:(\d{1,9})([smhdw]))+", re.ASCII)
_DURATION_PART = re.compile(r"(\d{1,9})([smhdw])", re.ASCII)

SINCE_EXAMPLES = "2026-01-31, 2026-01-31T08:00:00Z or 2026-01-31 08:00+01:00"


class OptionsError(ValueError):
    """Options a run cannot take, refused before anything is touched; the text
    is the one line the command prints."""


def since_text(text: str) -> str:
    """A --since text in the platform's full form (UTC), or OptionsError: a time
    the module cannot read would be ignored, and the run would export everything."""
    if not isinstance(text, str) or not time_text.looks_like(text.strip()):
        raise OptionsError(f"--since {text!r} is not a time; give one like {SINCE_EXAMPLES}")
    when = time_text.parse(text.strip())
    try:
        if when is None:
            raise ValueError(text)
        return time_text.format(when)
    except ValueError:
        raise OptionsError(f"--since {text!r} is not a valid time; give one like "
                           f"{SINCE_EXAMPLES}") from None


def duration_seconds(text: str) -> int:
    """A --keep-history text in seconds: `0`, or whole numbers with a unit each
    (s, m, h, d, w), such as `7d` or `1d12h`; OptionsError for anything else."""
    bare = text.strip().lower() if isinstance(text, str) else ""
    if bare == "0":
        return 0
    if not _DURATION.fullmatch(bare):
        raise OptionsError(f"--keep-history {text!r} is not a duration; give one like "
                           f"{DURATION_EXAMPLES}")
    return sum(int(n) * _DURATION_UNITS[unit] for n, unit in _DURATION_PART.findall(bare))


def check_text(option: str, value: str) -> None:
    """A text the module passes to Notes as UTF-8: no NUL (it would end the text
    early) and nothing that does not encode (a byte the locale could not decode)."""
    if "\0" in value:
        raise OptionsError(f"{option} must not contain a NUL character")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise OptionsError(f"{option} is not valid text in this locale") from None


def file_mode_text(text: str) -> int:
    """A --file-mode text (octal, as chmod takes it: 600, 640, 0640) as a mode, or
    OptionsError."""
    digits = text.strip() if isinstance(text, str) else ""
    if not digits or len(digits) > 4 or any(c not in "01234567" for c in digits):
        raise OptionsError(f"--file-mode {text!r} is not an octal mode; give one like 600 "
                           "or 640")
    mode = int(digits, 8)
    _check_file_mode(mode)
    return mode


def _check_file_mode(mode: object) -> None:
    if isinstance(mode, bool) or not isinstance(mode, int) or not 0 <= mode <= 0o777:
        shown = f"{mode:o}" if isinstance(mode, int) and not isinstance(mode, bool) else repr(mode)
        raise OptionsError(f"--file-mode {shown} is not a file mode (permission bits only); "
                           "give one like 600 or 640")
    if mode & 0o600 != 0o600:
        # The run reopens its own files (the state, an appended log).
        raise OptionsError(f"--file-mode {mode:o} leaves the owner unable to read and write "
                           "the output; give one like 600 or 640")


def _at_least_one(option: str, value: Optional[int]) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int)
                              or value < 1):
        raise OptionsError(f"{option} {value!r} must be 1 or more")


@dataclass(frozen=True)
class RunOptions:
    """How one database is exported; the command builds it from its options."""

    formula: Optional[str] = None
    since: Optional[str] = None        # only documents modified after this time
    items: Optional[Tuple[str, ...]] = None
    limit: Optional[int] = None
    view_title: Optional[str] = None
    view: Optional[str] = None         # export the documents this view lists, in its order
    incremental: bool = False
    format: str = "jsonl"
    attachments: bool = True
    replace: bool = False              # a full run with a limit may replace a complete export
    folder_wait: float = 0.0           # seconds to wait while another run has the folder
    compression: Optional[str] = None  # Parquet: the codec of the parts (None: zstd)
    row_group_size: Optional[int] = None  # Parquet: documents per row group (None: 10,000)
    compact: bool = False              # rewrite the output's files into few at the commit
    keep_history: Optional[str] = None  # a duration (None: DEFAULT_KEEP_HISTORY)
    # The mode of the files the run makes (folders get x where r is set); None: 0600.
    file_mode: Optional[int] = None
    # Every database of the run in one table under OUTDIR, partitioned by database
    # (formats/table_partition.py); each database's state stays in its own folder.
    one_table: bool = False

    def check(self) -> None:
        """OptionsError, with the command's line, for options a run cannot take."""
        if self.format != "parquet" and (self.compression is not None
                                         or self.row_group_size is not None):
            raise OptionsError("--compression and --row-group-size go with --format parquet")
        if self.incremental and self.since:
            raise OptionsError("--since and --incremental do not go together (--incremental "
                               "takes its time from OUTDIR)")
        if self.replace and (self.limit is None or self.incremental):
            raise OptionsError("--replace goes with --limit, without --incremental (a full run "
                               "replaces the export in OUTDIR anyway)")
        if self.view is not None and not self.view.strip():
            raise OptionsError("--view names no view; give a view's name or alias")
        if self.items is not None and not self.items:
            raise OptionsError("--items names no item; give names separated by commas")
        if self.since is not None:
            since_text(self.since)
        for option, value in (("--formula", self.formula), ("--view-title", self.view_title),
                              ("--view", self.view)):
            if value is not None:
                check_text(option, value)
        for name in self.items or ():
            if "\0" in name:
                raise OptionsError("--items must not contain a NUL character")
        _at_least_one("--limit", self.limit)
        if self.file_mode is not None:
            _check_file_mode(self.file_mode)
        _at_least_one("--row-group-size", self.row_group_size)
        if self.compression is not None and self.compression not in COMPRESSIONS:
            raise OptionsError(f"unknown Parquet compression {self.compression!r}; choose one "
                               f"of {', '.join(COMPRESSIONS)}")
        self._check_upkeep()
        if self.one_table and self.format != "parquet":
            raise OptionsError("--one-table goes with --format parquet: JSON Lines keeps a "
                               "file per database, and one Delta table of many databases "
                               "is not written yet")

    def _check_upkeep(self) -> None:
        """--compact and --keep-history. A Delta table keeps earlier versions, so the
        duration applies to every Delta run; a JSON Lines or Parquet folder keeps its
        history as the change log's lines, which only --compact can drop."""
        keep = self.keep_history_seconds
        if self.keep_history is not None and not self.compact and self.format != "delta":
            raise OptionsError("--keep-history goes with --compact (or --format delta)")
        if self.compact and self.format == "jsonl" and keep != 0:
            raise OptionsError("--compact rewrites a JSON Lines folder to its current "
                               "documents, dropping the change log's history: add "
                               "--keep-history 0 to do so")

    @property
    def keep_history_seconds(self) -> int:
        """--keep-history in seconds (OptionsError for a text that is no duration)."""
        return duration_seconds(self.keep_history if self.keep_history is not None
                                else DEFAULT_KEEP_HISTORY)

    def check_stream(self) -> None:
        """check(), and the rules of a run that writes to standard output."""
        self.check()
        if self.incremental:
            raise OptionsError("--incremental needs an output folder, not '-'")
        if self.format != "jsonl":
            raise OptionsError("'-' writes JSON Lines only")
        if self.compact or self.keep_history is not None:
            raise OptionsError("--compact and --keep-history need an output folder, not '-'")
        if self.one_table:
            raise OptionsError("--one-table needs an output folder, not '-'")

    @property
    def formula_view_title(self) -> Optional[str]:
        """What @ViewTitle returns in the formula: --view-title, else the name of the
        --view the documents come through."""
        return self.view_title if self.view_title is not None else self.view

    @property
    def since_time(self) -> Optional[str]:
        """`since` in the platform's full form, as the module takes it (after check())."""
        return since_text(self.since) if self.since is not None else None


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
    refused: bool = False           # options refused, or the folder holds what this run
                                    # would damage; nothing touched
    warnings: int = 0               # warning lines of the module (an item it could not read)
    # An incremental run that compared with what the folder held: the
    # documents it wrote that were new and changed, and the deletion records.
    new: Optional[int] = None
    changed: Optional[int] = None
    deleted: Optional[int] = None
    # A run that committed but could not put its entry into OUTDIR's manifest.json:
    # the line saying why (the run is ok: its output is committed).
    manifest_error: Optional[str] = None
