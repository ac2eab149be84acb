"""The contract every output format follows, and its local-folder defaults.

A format writes the documents of one run into the output folder, as one
transaction the run drives:

    open(outdir, committed, append)   bring the output back to the marker
                                      `committed` (drop what a killed run left);
                                      start empty unless append
    write(document)                   one document; nothing is visible yet
    commit() -> marker                make everything durable and visible; the
                                      marker (JSON-able, with "format": name)
                                      is what the run stores in its state
    abort()                           before finish(): the output as it was at
                                      open(), even after commit() (the state
                                      could not be stored)
    finish()                          the state holds the marker: what was kept
                                      to undo the run may go

Where the state lives and how the folder is locked for one run at a time belong
to the format too: the defaults here are a state.sqlite file and an advisory
lock file in the folder. A format whose output lives elsewhere (a table on an
object store) overrides state_store() and lock().
"""

from __future__ import annotations

import contextlib
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar, Dict, Iterator, Optional, Set, Union

from quendrilax_tools import disk
from quendrilax_tools.formats.attachments import AttachmentStore
from quendrilax_tools.formats.state import FolderStateStore, StateStore
from quendrilax_tools.locations import Location

if TYPE_CHECKING:
    from quendrilax_tools.formats.table_partition import TablePartition
    from quendrilax_tools.implementation import FastWriter
    from quendrilax_tools.options import RunOptions

LOCK_FILE = ".quendrilax-lock"
# How often a run that waits for the folder asks for the lock again.
LOCK_POLL_SECONDS = 0.5
# Markers written before they named their format: JSON Lines wrote these.
LEGACY_MARKER_FORMAT = "jsonl"


# Where a format writes: OUTDIR as the run parsed it, or a folder (a format's own tests
# and tools). A folder format writes into its folder; only a format that takes
# addresses is given a location on a store.
OutputPlace = Union[Location, Path]


def folder_of(outdir: OutputPlace) -> Path:
    """The folder of a place a folder format writes to."""
    if isinstance(outdir, Path):
        return outdir
    if outdir.path is None:
        raise FormatError(f"{outdir} is an address, not a folder")
    return outdir.path


class FormatError(Exception):
    """A format that cannot be used or whose output cannot be brought back;
    the text is one line saying what to do."""


class FolderBusy(FormatError):
    """Another run has the folder locked."""


def marker_format(marker: Optional[Dict[str, Any]]) -> Optional[str]:
    """The name of the format that wrote a commit marker (None for none)."""
    if marker is None:
        return None
    name = marker.get("format")
    if isinstance(name, str):
        return name
    return LEGACY_MARKER_FORMAT if marker.get("file") == "documents.jsonl" else "unknown"


class OutputFormat:
    """Base of the output formats: the transaction's steps and the folder's defaults."""

    name: ClassVar[str] = ""
    # Whether OUTDIR may be an address (s3://...) rather than a folder; such a format
    # keeps its files/ itself (attachment_store(), finish()).
    takes_addresses: ClassVar[bool] = False
    # Set before open(): the text of the __Database column that every row written
    # (document, deletion record, attachment) carries; None, no such column (a format
    # driven by its own tests or tools).
    database: Optional[str] = None
    # Set before open() in a run into one table of many databases (--one-table): the
    # database's partition of that table, where its rows go; None, the folder's own.
    partition: Optional["TablePartition"] = None

    def configure(self, options: "RunOptions") -> None:
        """Takes what the run's options say of this format (after their check());
        nothing by default."""

    # -- the transaction ---------------------------------------------------------------

    def open(self, outdir: OutputPlace, committed: Optional[Dict[str, Any]], append: bool) -> None:
        raise NotImplementedError

    def write(self, document: Dict[str, Any]) -> None:
        """One document as the module delivered it (keys str, possibly with
        surrogate escapes; values bytes/float/str/list/tuple), except that
        attachment references are already replaced by paths relative to outdir.
        The dictionary may be the module's own, reused after the call: copy
        what you keep."""
        raise NotImplementedError

    def fast_writer(self) -> Optional[FastWriter]:
        """After open(): a writer (a FastWriter of implementation.py) that
        writes the documents it can take without a Python call, its output
        the same as write()'s; None (the default) when write() takes them all."""
        return None

    def write_attachment(self, record: Dict[str, Any]) -> None:
        """One attachment of the document written last: __UNID, __NoteId,
        __ModifyDate (str), item (the item key), index (its place in the item's
        list), name (bytes: the file name as the note stores it), path (as in
        the document), size (int) and sha256 (hex). It commits with the documents."""
        raise NotImplementedError

    def commit(self) -> Dict[str, Any]:
        raise NotImplementedError

    def abort(self) -> None:
        raise NotImplementedError

    def finish(self) -> None:
        """Nothing kept to undo by default."""

    def files_in_use(self) -> Optional[Set[str]]:
        """After commit(), before finish(): the names in files/ that the committed
        output refers to, when this run knows them all although it did not write
        every document (a compaction that kept the current documents only); None
        otherwise."""
        return None

    def marker(self, **fields: Any) -> Dict[str, Any]:
        """A commit marker that names this format."""
        return {"format": self.name, **fields}

    # -- the folder ---------------------------------------------------------------------

    def state_store(self, outdir: OutputPlace) -> StateStore:
        """Where this format's output keeps what the next run needs."""
        return FolderStateStore(folder_of(outdir))

    def attachment_store(self, outdir: OutputPlace) -> AttachmentStore:
        """Where the run's attachment files go: files/ in the folder."""
        return AttachmentStore(folder_of(outdir))

    @contextlib.contextmanager
    def lock(self, outdir: OutputPlace, wait: float = 0.0) -> Iterator[None]:
        """One run at a time per folder: an advisory lock on a file in it,
        waited for up to `wait` seconds."""
        lock = folder_of(outdir) / LOCK_FILE
        try:
            fd = os.open(lock, os.O_RDWR | os.O_NOFOLLOW)
        except FileNotFoundError:
            fd = disk.create_file(lock, os.O_RDWR | os.O_NOFOLLOW)
        try:
            if not disk.wait_for_lock(fd, wait, LOCK_POLL_SECONDS):
                raise FolderBusy(f"another export is writing into {outdir}; wait for it to "
                                 "end")
            yield
        finally:
            os.close(fd)
