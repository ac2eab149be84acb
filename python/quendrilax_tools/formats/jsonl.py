"""JSON Lines output: OUTDIR/documents.jsonl, one JSON object per document, and
OUTDIR/attachments.jsonl, one JSON object per attachment of a written document.

Both files follow one transaction. How a run's lines become visible, and how a
failed run is undone: a run writes its lines to FILE.new; FILE does not change
until commit().
- Appending (an incremental run): open() first cuts each file back to the
  size the last committed run left (the marker), which drops what a run killed
  while it appended left behind; commit() appends the new lines and gives back
  the new size.
- Starting empty (a full run, or the first run into a folder): commit() keeps
  a hard link to the old file named after the run (FILE.old-RUN, RUN the run's
  token), then renames the new file over it. The marker records the token of
  the run that committed it ("commit"): if the run dies before its state records
  its marker, the next open() finds a FILE.old-RUN of a run the marker does not
  name and puts it back; otherwise it drops the link. Names only, never inode
  numbers: a copy of the folder (cp -a, a backup) recovers like the original.
  A FILE.old of an earlier version is still known by the inode its marker keeps.

The marker keeps documents.jsonl's size and inode at its top level (as markers
always have), the run's token beside them, attachments.jsonl's under "attachments", and the names given to
the fields of each kind under "kinds", so that an incremental run names them
alike. A marker without "kinds" (written before fields were named by kind) is
adopted: the naming starts afresh from the next run on.

A run with --compact (and --keep-history 0: the change log's history goes) rewrites
both files to the current documents before its commit: the committed lines and its
own, the last line of each __UNID unless it is a deletion, and the attachment lines
of those versions, into FILE.compact, which becomes the run's FILE.new. It then
commits as a full run does, so a run that dies is undone the same way.
"""

from __future__ import annotations

import os
import uuid
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple

import orjson

from quendrilax_tools import disk, implementation
from quendrilax_tools.formats.attachments import FILES_DIR
from quendrilax_tools.formats.contract import (
    FormatError,
    OutputFormat,
    OutputPlace,
    folder_of,
    marker_format,
)
from quendrilax_tools.formats.field_names import FieldNames
from quendrilax_tools.formats.json_records import JsonRecords
from quendrilax_tools.formats.json_values import b64
from quendrilax_tools.formats.schema_file import restore_schema_file, write_schema_file
from quendrilax_tools.implementation import JsonLinesWriter
from quendrilax_tools.options import RunOptions
from quendrilax_tools.rules import DATABASE, DELETED, MODIFIED, NOTE_ID, UNID

DOCUMENTS_FILE = "documents.jsonl"
ATTACHMENTS_FILE = "attachments.jsonl"
NEW_SUFFIX = ".new"
OLD_SUFFIX = ".old"
# FILE.old-RUN: the file a full run replaced, until its state holds its marker.
RUN_OLD_SUFFIX = OLD_SUFFIX + "-"
COMPACT_SUFFIX = ".compact"
BUFFER_BYTES = 1 << 18


def attachment_line(record: Dict[str, Any], database: Optional[str] = None) -> bytes:
    """One attachment record as one line: its stored name as text (\\xNN for bytes
    that are not UTF-8, and then name_bytes with base64 of the exact bytes); the
    database, when given, last."""
    stored: bytes = record["name"]
    name = stored.decode("utf-8", "backslashreplace")
    line: Dict[str, Any] = {
        UNID: record[UNID], NOTE_ID: record[NOTE_ID],
        MODIFIED: record[MODIFIED], "item": record["item"],
        "index": record["index"], "name": name, "path": record["path"],
        "size": record["size"], "sha256": record["sha256"]}
    if name.encode("utf-8") != stored:
        line["name_bytes"] = b64(stored)
    item = line["item"]
    try:
        item.encode("utf-8")
    except UnicodeEncodeError:
        stored_item = item.encode("utf-8", "surrogateescape")
        line["item"] = stored_item.decode("utf-8", "backslashreplace")
        line["item_bytes"] = b64(stored_item)
    path = line["path"]
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        line["path"] = path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    if database is not None:
        line[DATABASE] = database
    return orjson.dumps(line, option=orjson.OPT_APPEND_NEWLINE)


def replaced_by_uncommitted_run(name: str, entries: List[str],
                                part: Optional[Dict[str, Any]]) -> Optional[str]:
    """Among `entries` (names in the folder), the FILE.old-RUN that a run the committed
    `part` of the marker does not name left: the committed file, which that run
    replaced and did not commit; None when there is none."""
    committed = part.get("commit") if isinstance(part, dict) else None
    prefix = name + RUN_OLD_SUFFIX
    found = sorted(entry for entry in entries
                   if entry.startswith(prefix) and entry[len(prefix):] != committed)
    return found[0] if found else None


def _committed_size(part: Optional[Dict[str, Any]], path: Path) -> int:
    size = part.get("size", 0) if part else 0
    if isinstance(size, bool) or not isinstance(size, int) or size < 0:
        raise FormatError(f"the saved state does not give the size of {path}; "
                          "run without --incremental to export everything again")
    return size


class _LineFile:
    """One file of whole lines under the transaction the module text describes."""

    def __init__(self, outdir: Path, name: str) -> None:
        self.outdir = outdir
        self.path = outdir / name
        self.new = outdir / (name + NEW_SUFFIX)
        self.old = outdir / (name + OLD_SUFFIX)
        self.compacting = outdir / (name + COMPACT_SUFFIX)
        self.fd: Optional[int] = None
        # The buffered lines and their writes to fd (a failed write is kept
        # and raised again by every later flush).
        self.lines: Optional[JsonLinesWriter] = None
        self.append = False
        self.base = 0
        self._closed_size = 0
        self.renamed = False
        self.had_file = False

    def recover(self, part: Optional[Dict[str, Any]]) -> None:
        """Undoes a full run that renamed its file into place but died before
        its state was stored; drops what such runs leave behind."""
        entries = disk.entries(self.outdir)
        replaced = replaced_by_uncommitted_run(self.path.name, entries, part)
        if replaced is not None:
            os.replace(self.outdir / replaced, self.path)
            disk.sync(self.outdir)
        legacy_inode = disk.inode(self.old)
        if legacy_inode is not None:
            # The link of an earlier version, known by the inode its marker kept.
            if replaced is None and part is not None and part.get("inode") == legacy_inode:
                os.replace(self.old, self.path)
                disk.sync(self.outdir)
            else:
                disk.remove(self.old)
        for entry in entries:
            if entry.startswith(self.path.name + RUN_OLD_SUFFIX) and entry != replaced:
                disk.remove(self.outdir / entry)  # of a run whose marker is in force
        disk.remove(self.new)
        disk.remove(self.compacting)

    def open(self, base: int, append: bool, database: Optional[str] = None) -> None:
        """Starts the run's lines; an appending run with nothing committed
        (base 0) replaces the file whole at commit, as a full run does. The
        writer ends the lines it writes itself with `database`."""
        self.append = append
        self.base = base
        if append and base:
            self.cut_back()
        # The new file replaces the old one at commit (a full run): it keeps the
        # tighter of the two modes.
        self.fd = disk.create_file(self.new, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW,
                                   replacing=self.path)
        self.lines = JsonLinesWriter(self.fd, base, database)
        self._closed_size = base

    @property
    def size(self) -> int:
        """The file's size once the run's lines are all in it."""
        return self.lines.size if self.lines is not None else self._closed_size

    def cut_back(self) -> None:
        """The file back to its committed size: what a run killed while it
        appended at commit left after it goes."""
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_NOFOLLOW)
        except FileNotFoundError:
            raise FormatError(f"{self.path} is missing; run without --incremental to "
                              "export everything again") from None
        except OSError as e:
            raise FormatError(f"cannot open {self.path}: {e.strerror}") from None
        try:
            size = os.fstat(fd).st_size
            if size < self.base:
                raise FormatError(f"{self.path} is shorter than the last run left it "
                                  f"({size} < {self.base} bytes); run without --incremental "
                                  "to export everything again")
            if os.pread(fd, 1, self.base - 1) != b"\n":
                raise FormatError(f"{self.path} was changed after the last run (no line "
                                  f"ends at byte {self.base}); run without --incremental to "
                                  "export everything again")
            if size > self.base:
                os.ftruncate(fd, self.base)
                os.fsync(fd)
        finally:
            os.close(fd)

    def write(self, line: bytes) -> None:
        assert self.lines is not None
        self.lines.write_line(line)

    def flush(self) -> None:
        assert self.lines is not None
        self.lines.flush()

    def close_run_lines(self) -> None:
        """The run's lines written out and synced, its file closed."""
        if self.lines is None:
            return
        self.flush()
        assert self.fd is not None
        os.fsync(self.fd)
        self._closed_size = self.size
        self.lines.discard()
        self.lines = None
        os.close(self.fd)
        self.fd = None

    def all_lines(self) -> Iterator[bytes]:
        """The committed lines this run builds on, then the run's own (after
        close_run_lines())."""
        if self.append and self.base:
            with open(self.path, "rb") as committed:
                left = self.base
                for line in committed:
                    if left <= 0:
                        break
                    left -= len(line)
                    yield line
        with open(self.new, "rb") as run_lines:
            yield from run_lines

    def rewrite(self, keep: Callable[[int, bytes], bool]) -> None:
        """The run's file becomes the lines of all_lines() that `keep` takes (by
        their place among them, from 0), to replace the file whole at commit."""
        self.close_run_lines()
        # It replaces the file at commit: the tighter of the two modes, as a full run's.
        fd = disk.create_file(self.compacting, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW,
                              replacing=self.path)
        size = 0
        try:
            buffer = bytearray()
            for n, line in enumerate(self.all_lines()):
                if keep(n, line):
                    buffer += line
                    size += len(line)
                    if len(buffer) >= BUFFER_BYTES:
                        disk.write_all(fd, buffer)
                        buffer.clear()
            disk.write_all(fd, buffer)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(self.compacting, self.new)
        self.append, self.base, self._closed_size = False, 0, size

    def commit(self, run: str) -> Dict[str, Any]:
        """The run's lines become visible: renamed into place when they are the
        whole file, else appended after the committed size. `run` is the run's
        token, which names the link to the file it replaces."""
        self.close_run_lines()
        if not self.append or self.base == 0:
            self.old = self.outdir / (self.path.name + RUN_OLD_SUFFIX + run)
            disk.remove(self.old)
            self.had_file = disk.inode(self.path) is not None
            if self.had_file:
                os.link(self.path, self.old, follow_symlinks=False)
            self.renamed = True
            os.replace(self.new, self.path)
        elif self.size > self.base:
            self._append_new_lines()
        else:
            disk.remove(self.new)
        return {"size": self.size, "inode": disk.inode(self.path), "commit": run}

    def _append_new_lines(self) -> None:
        # A kill in here leaves lines after the committed size, which the
        # next open() cuts off again.
        source = os.open(self.new, os.O_RDONLY)
        try:
            target = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
            try:
                while True:
                    chunk = os.read(source, 1 << 20)
                    if not chunk:
                        break
                    disk.write_all(target, chunk)
                os.fsync(target)
            except BaseException:
                os.ftruncate(target, self.base)
                raise
            finally:
                os.close(target)
        finally:
            os.close(source)
        disk.remove(self.new)

    def finish(self) -> None:
        disk.remove(self.old)

    def abort(self) -> None:
        """Whatever commit() made visible (all of it, or part of it) is taken back."""
        if self.lines is not None:
            self.lines.discard()
            self.lines = None
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)
        disk.remove(self.new)
        disk.remove(self.compacting)
        if self.renamed:
            if self.had_file:
                os.replace(self.old, self.path)
            else:
                disk.remove(self.path)
        elif self.append and self.base:
            self.cut_back()


def _record(lines: _LineFile, n: int, line: bytes) -> Dict[str, Any]:
    """A line of the file as an object, or FormatError: the file was changed by hand."""
    try:
        record = orjson.loads(line)
    except orjson.JSONDecodeError:
        record = None
    if not isinstance(record, dict):
        raise FormatError(f"line {n + 1} of {lines.path} is not a JSON object; run without "
                          "--incremental to export everything again")
    return record


def _key_text(value: Any) -> str:
    """A header value as a key: the text itself, or the JSON of what an item of that
    name put in its place (a list, a number)."""
    return value if isinstance(value, str) else orjson.dumps(value).decode()


class JsonLinesFormat(OutputFormat):
    name = "jsonl"

    def __init__(self) -> None:
        self.compact = False
        self._files_in_use: Optional[Set[str]] = None
        self._open = False
        self._fast = False
        self._files: Dict[str, _LineFile] = {}
        self._records = JsonRecords()
        self._line = self._records.line

    # Where the lines go.

    def open(self, outdir: OutputPlace, committed: Optional[Dict[str, Any]],
             append: bool) -> None:
        self._outdir = folder_of(outdir)
        self._files_in_use = None
        # The schema file describes the committed output: abort() writes it back from
        # this marker once commit() has written this run's.
        self._started_from = committed
        self._schema_written = False
        if marker_format(committed) not in (None, self.name):
            if append:
                raise FormatError(f"{outdir} holds output of another format; run without "
                                  "--incremental to replace it")
            committed = None
        documents = _LineFile(self._outdir, DOCUMENTS_FILE)
        attachments = _LineFile(self._outdir, ATTACHMENTS_FILE)
        attachments_part = committed.get("attachments") if committed else None
        if attachments_part is not None and not isinstance(attachments_part, dict):
            attachments_part = None
        documents.recover(committed)
        attachments.recover(attachments_part)
        names = FieldNames()
        if append and committed is not None:
            kinds = committed.get("kinds")
            # Without kinds, an output of an earlier version: adopted, its
            # fields named afresh from this run on.
            if kinds is not None:
                try:
                    names = FieldNames.from_state(kinds)
                except ValueError as e:
                    raise FormatError(f"{e}; run without --incremental to export everything "
                                      "again") from None
        documents.open(_committed_size(committed, documents.path) if append else 0, append,
                       self.database)
        try:
            attachments.open(_committed_size(attachments_part, attachments.path)
                             if append else 0, append)
        except BaseException:
            documents.abort()
            raise
        self._documents, self._attachments = documents, attachments
        # Each shape the Python encoder finds it can write as it stands is
        # planned in the writer too, which then writes such documents itself;
        # not when the writer's floats are not orjson's (implementation.py).
        self._fast = implementation.FAST_JSON_LINES
        self._records = JsonRecords(names, documents.lines if self._fast else None,
                                    self.database)
        self._open = True
        self._line = self._records.line

    # Writing.

    def write(self, document: Dict[str, Any]) -> None:
        self._documents.write(self._line(document))

    def fast_writer(self) -> Optional[JsonLinesWriter]:
        """The writer of documents.jsonl: it takes the documents of the shapes
        write() has planned, and write() goes through its buffer too. None when
        its floats are not orjson's: it is then given no plan."""
        return self._documents.lines if self._open and self._fast else None

    def write_attachment(self, record: Dict[str, Any]) -> None:
        self._attachments.write(attachment_line(record, self.database))

    def configure(self, options: RunOptions) -> None:
        """--compact (which the options allow only with --keep-history 0)."""
        self.compact = options.compact

    def _compact(self) -> None:
        """Both files rewritten to the current documents (see the module text)."""
        # __UNID -> (place of its last line, its __ModifyDate, whether a deletion)
        last: Dict[str, Tuple[int, str, bool]] = {}
        # A line whose __UNID is not a text is kept: nothing says it was replaced.
        kept: Set[int] = set()
        self._documents.close_run_lines()
        for n, line in enumerate(self._documents.all_lines()):
            record = _record(self._documents, n, line)
            unid = record.get(UNID)
            if isinstance(unid, str):
                last[unid] = (n, _key_text(record.get(MODIFIED)), record.get(DELETED) is True)
            else:
                kept.add(n)
        kept.update(n for n, _, deleted in last.values() if not deleted)
        versions = {(unid, modified) for unid, (_, modified, deleted) in last.items()
                    if not deleted}
        self._documents.rewrite(lambda n, line: n in kept)
        in_use: Set[str] = set()

        def current_attachment(n: int, line: bytes) -> bool:
            record = _record(self._attachments, n, line)
            if (_key_text(record.get(UNID)), _key_text(record.get(MODIFIED))) not in versions:
                return False
            path = record.get("path")
            if isinstance(path, str) and path.startswith(FILES_DIR + "/"):
                in_use.add(path[len(FILES_DIR) + 1:])
            return True

        self._attachments.rewrite(current_attachment)
        self._files_in_use = in_use

    def files_in_use(self) -> Optional[Set[str]]:
        """After a compaction: the names in files/ its current documents refer to."""
        return self._files_in_use

    def commit(self) -> Dict[str, Any]:
        """The run's lines, in both files, become visible."""
        if self.compact:
            self._compact()
        run = uuid.uuid4().hex
        # The attachment records first: a reader of the files as they stand pairs them
        # with the documents by __UNID and __ModifyDate, so records of versions whose
        # lines are not there yet are never seen, while documents without their records
        # would be (a run killed in between, until the next run cuts them back).
        attachments = self._attachments.commit(run)
        documents = self._documents.commit(run)
        self._schema_written = True
        write_schema_file(self._outdir, self.name, self._records.names)
        disk.sync(self._outdir)
        return self.marker(file=DOCUMENTS_FILE, size=documents["size"],
                           inode=documents["inode"], commit=run,
                           attachments={"file": ATTACHMENTS_FILE, **attachments},
                           kinds=self._records.names.state())

    def finish(self) -> None:
        """Called once the run's state holds the marker: the old files may go."""
        self._open = False
        self._documents.finish()
        self._attachments.finish()

    def abort(self) -> None:
        """Before finish(): the run's lines go, and whatever commit() made
        visible (all of it, or part of it when it failed) is taken back."""
        if not self._open:
            return
        self._open = False
        try:
            self._attachments.abort()
        finally:
            self._documents.abort()
            if self._schema_written:
                restore_schema_file(self._outdir, self._started_from)
            disk.sync(self._outdir)


class JsonLinesStream:
    """JSON Lines to a file descriptor (standard output): whole lines only;
    lines still buffered when the run fails are dropped. Fields are named by
    kind for the length of the stream; each line ends with `database` when given."""

    def __init__(self, fd: int, database: Optional[str] = None) -> None:
        self._fd = fd
        self._buffer = bytearray()
        self._records = JsonRecords(database=database)

    def write(self, document: Dict[str, Any]) -> None:
        self._buffer += self._records.line(document)
        if len(self._buffer) >= BUFFER_BYTES:
            self.flush()

    def write_attachment(self, record: Dict[str, Any]) -> None:
        raise FormatError("standard output takes documents only, no attachments")

    def fast_writer(self) -> None:
        """Every document goes through write()."""
        return None

    def flush(self) -> None:
        disk.write_all(self._fd, self._buffer)
        self._buffer.clear()
