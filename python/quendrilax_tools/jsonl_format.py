"""JSON Lines output: OUTDIR/documents.jsonl, one JSON object per document.

How a run's lines become visible, and how a failed run is undone: a run
writes its lines to documents.jsonl.new; documents.jsonl does not change
until commit().
- Appending (an incremental run): open() first cuts documents.jsonl back to
  the size the last committed run left (the marker), which drops what a run
  killed while it appended left behind; commit() appends the new lines and
  gives back the new size.
- Starting empty (a full run, or the first run into a folder): commit() keeps
  a hard link to the old file (documents.jsonl.old), then renames the new
  file over it. If the run dies before its state records the new marker, the
  next open() finds the old file by its inode in the marker and puts it back;
  otherwise it drops the link.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict, Optional

from . import disk
from .output_format import FormatError, OutputFormat, marker_format
from .values import json_document

DOCUMENTS_FILE = "documents.jsonl"
NEW_SUFFIX = ".new"
OLD_SUFFIX = ".old"
BUFFER_BYTES = 1 << 18


def encode_line(document: Dict[str, Any]) -> bytes:
    """One document as one line of UTF-8 JSON, newline included."""
    return (json.dumps(json_document(document), ensure_ascii=False, allow_nan=False)
            + "\n").encode("utf-8")


class JsonLinesFormat(OutputFormat):
    name = "jsonl"

    def __init__(self) -> None:
        self._fd: Optional[int] = None
        self._buffer = bytearray()
        self._append = False
        self._base = 0
        self._size = 0
        self._broken: Optional[OSError] = None
        self._open = False
        self._renamed = False
        self._had_file = False

    # Where the lines go.

    def open(self, outdir: Path, committed: Optional[Dict[str, Any]], append: bool) -> None:
        self._outdir = Path(outdir)
        self._path = self._outdir / DOCUMENTS_FILE
        self._new = self._outdir / (DOCUMENTS_FILE + NEW_SUFFIX)
        self._old = self._outdir / (DOCUMENTS_FILE + OLD_SUFFIX)
        if marker_format(committed) not in (None, self.name):
            if append:
                raise FormatError(f"{self._outdir} holds output of another format; run without "
                                  "--incremental to replace it")
            committed = None
        self._recover(committed)
        self._append = append
        self._buffer.clear()
        self._broken = None
        self._renamed = False
        self._had_file = False
        self._base = 0
        if append:
            self._base = committed.get("size", 0) if committed else 0
            if isinstance(self._base, bool) or not isinstance(self._base, int) \
                    or self._base < 0:
                raise FormatError(f"the saved state does not give the size of {self._path}; "
                                  "run without --incremental to export everything again")
            if self._base:
                self._cut_back()
        self._fd = os.open(self._new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW,
                           0o644)
        self._size = self._base
        self._open = True

    def _recover(self, committed: Optional[Dict[str, Any]]) -> None:
        """Undoes a full run that renamed its file into place but died before
        its state was stored; drops what such runs leave behind."""
        old_inode = disk.inode(self._old)
        if old_inode is not None:
            if committed is not None and committed.get("inode") == old_inode:
                os.replace(self._old, self._path)
                disk.sync(self._outdir)
            else:
                disk.remove(self._old)
        disk.remove(self._new)

    def _cut_back(self) -> None:
        """documents.jsonl back to its committed size: what a run killed while
        it appended at commit left after it goes."""
        try:
            fd = os.open(self._path, os.O_RDWR | os.O_NOFOLLOW)
        except FileNotFoundError:
            raise FormatError(f"{self._path} is missing; run without --incremental to "
                              "export everything again") from None
        except OSError as e:
            raise FormatError(f"cannot open {self._path}: {e.strerror}") from None
        try:
            size = os.fstat(fd).st_size
            if size < self._base:
                raise FormatError(f"{self._path} is shorter than the last run left it "
                                  f"({size} < {self._base} bytes); run without --incremental "
                                  "to export everything again")
            if os.pread(fd, 1, self._base - 1) != b"\n":
                raise FormatError(f"{self._path} was changed after the last run (no line "
                                  f"ends at byte {self._base}); run without --incremental to "
                                  "export everything again")
            if size > self._base:
                os.ftruncate(fd, self._base)
                os.fsync(fd)
        finally:
            os.close(fd)

    # Writing.

    def write(self, document: Dict[str, Any]) -> None:
        self.write_line(encode_line(document))

    def write_line(self, line: bytes) -> None:
        """A line already encoded by encode_line()."""
        self._buffer += line
        self._size += len(line)
        if len(self._buffer) >= BUFFER_BYTES:
            self._flush()

    def _flush(self) -> None:
        if self._broken is not None:
            raise self._broken
        assert self._fd is not None
        try:
            disk.write_all(self._fd, self._buffer)
        except OSError as e:
            self._broken = e
            raise
        self._buffer.clear()

    def commit(self) -> Dict[str, Any]:
        """The run's lines, written to documents.jsonl.new, become visible:
        renamed into place when they are the whole file (a full run, or the
        first into an empty folder), else appended after the committed size."""
        self._flush()
        assert self._fd is not None
        os.fsync(self._fd)
        os.close(self._fd)
        self._fd = None
        if not self._append or self._base == 0:
            disk.remove(self._old)
            self._had_file = disk.inode(self._path) is not None
            if self._had_file:
                os.link(self._path, self._old, follow_symlinks=False)
            self._renamed = True
            os.replace(self._new, self._path)
        elif self._size > self._base:
            self._append_new_lines()
        else:
            disk.remove(self._new)
        disk.sync(self._outdir)
        return self.marker(file=DOCUMENTS_FILE, size=self._size, inode=disk.inode(self._path))

    def _append_new_lines(self) -> None:
        # A kill in here leaves lines after the committed size, which the
        # next open() cuts off again.
        source = os.open(self._new, os.O_RDONLY)
        try:
            target = os.open(self._path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
            try:
                while True:
                    chunk = os.read(source, 1 << 20)
                    if not chunk:
                        break
                    disk.write_all(target, chunk)
                os.fsync(target)
            except BaseException:
                os.ftruncate(target, self._base)
                raise
            finally:
                os.close(target)
        finally:
            os.close(source)
        disk.remove(self._new)

    def finish(self) -> None:
        """Called once the run's state holds the marker: the old file may go."""
        self._open = False
        disk.remove(self._old)

    def abort(self) -> None:
        """Before finish(): the run's lines go, and whatever commit() made
        visible (all of it, or part of it when it failed) is taken back."""
        self._buffer.clear()
        if not self._open:
            return
        self._open = False
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)
        disk.remove(self._new)
        if self._renamed:
            if self._had_file:
                os.replace(self._old, self._path)
            else:
                disk.remove(self._path)
        elif self._append and self._base:
            self._cut_back()
        disk.sync(self._outdir)

class JsonLinesStream:
    """JSON Lines to a file descriptor (standard output): whole lines only;
    lines still buffered when the run fails are dropped."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._buffer = bytearray()

    def __call__(self, document: Dict[str, Any]) -> None:
        self._buffer += encode_line(document)
        if len(self._buffer) >= BUFFER_BYTES:
            self.flush()

    def flush(self) -> None:
        disk.write_all(self._fd, self._buffer)
        self._buffer.clear()


