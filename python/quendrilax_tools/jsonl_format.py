"""JSON Lines output: OUTDIR/documents.jsonl, one JSON object per document.

How a run's lines become visible, and how a failed run is undone:
- Appending (an incremental run): the file is first cut back to the size the
  last committed run left (the marker), which drops the lines of any run that
  died before its state was stored; new lines go after it. commit() syncs the
  file and gives back the new size.
- Starting empty (a full run): lines go to documents.jsonl.new; the old file
  stays as it is until commit(), which keeps a hard link to it
  (documents.jsonl.old), then renames the new file over it. If the run dies
  before its state records the new marker, the next open() finds the old file
  by its inode in the marker and puts it back; otherwise it drops the link.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict, Optional

from .formats import FormatError
from .values import json_document

DOCUMENTS_FILE = "documents.jsonl"
NEW_SUFFIX = ".new"
OLD_SUFFIX = ".old"
BUFFER_BYTES = 1 << 18


def sync_folder(folder: Path) -> None:
    """Makes renames and new names in `folder` durable."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _inode(path: Path) -> Optional[int]:
    try:
        return os.lstat(path).st_ino
    except FileNotFoundError:
        return None


def encode_line(document: Dict[str, Any]) -> bytes:
    """One document as one line of UTF-8 JSON, newline included."""
    return (json.dumps(json_document(document), ensure_ascii=False, allow_nan=False)
            + "\n").encode("utf-8")


class JsonLinesFormat:
    name = "jsonl"

    def __init__(self) -> None:
        self._fd: Optional[int] = None
        self._buffer = bytearray()
        self._append = False
        self._base = 0
        self._size = 0
        self._broken: Optional[OSError] = None
        self._open = False

    # Where the lines go.

    def open(self, outdir: Path, committed: Optional[Dict[str, Any]], append: bool) -> None:
        self._outdir = Path(outdir)
        self._path = self._outdir / DOCUMENTS_FILE
        self._new = self._outdir / (DOCUMENTS_FILE + NEW_SUFFIX)
        self._old = self._outdir / (DOCUMENTS_FILE + OLD_SUFFIX)
        self._recover(committed)
        self._append = append
        self._buffer.clear()
        self._broken = None
        if append:
            self._base = int(committed["size"]) if committed else 0
            try:
                fd = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
            except OSError as e:
                raise FormatError(f"cannot open {self._path}: {e.strerror}") from None
            try:
                self._cut_back(fd)
            except BaseException:
                os.close(fd)
                raise
        else:
            self._base = 0
            _remove(self._new)
            fd = os.open(self._new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        self._fd = fd
        self._size = self._base
        self._open = True

    def _recover(self, committed: Optional[Dict[str, Any]]) -> None:
        """Undoes a full run that renamed its file into place but died before
        its state was stored; drops what such runs leave behind."""
        old_inode = _inode(self._old)
        if old_inode is not None:
            if committed is not None and committed.get("inode") == old_inode:
                os.replace(self._old, self._path)
                sync_folder(self._outdir)
            else:
                _remove(self._old)
        _remove(self._new)

    def _cut_back(self, fd: int) -> None:
        size = os.fstat(fd).st_size
        if size < self._base:
            raise FormatError(f"{self._path} is shorter than the last run left it "
                              f"({size} < {self._base} bytes); run without --incremental "
                              "to export everything again")
        if self._base and os.pread(fd, 1, self._base - 1) != b"\n":
            raise FormatError(f"{self._path} was changed after the last run (no line ends "
                              f"at byte {self._base}); run without --incremental to export "
                              "everything again")
        if size > self._base:
            os.ftruncate(fd, self._base)
        os.lseek(fd, self._base, os.SEEK_SET)

    # Writing.

    def write(self, document: Dict[str, Any]) -> None:
        line = encode_line(document)
        self._buffer += line
        self._size += len(line)
        if len(self._buffer) >= BUFFER_BYTES:
            self._flush()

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
        view = memoryview(self._buffer)
        try:
            while view:
                view = view[os.write(self._fd, view):]
        except OSError as e:
            self._broken = e
            raise
        finally:
            view.release()
        self._buffer.clear()

    def commit(self) -> Dict[str, Any]:
        self._flush()
        assert self._fd is not None
        os.fsync(self._fd)
        os.close(self._fd)
        self._fd = None
        self._open = False
        if not self._append:
            _remove(self._old)
            if _inode(self._path) is not None:
                os.link(self._path, self._old, follow_symlinks=False)
            os.replace(self._new, self._path)
        sync_folder(self._outdir)
        inode = _inode(self._path)
        return {"file": DOCUMENTS_FILE, "size": self._size, "inode": inode}

    def finish(self) -> None:
        """Called once the run's state holds the marker: the old file may go."""
        _remove(self._old)

    def abort(self) -> None:
        self._buffer.clear()
        if not self._open:
            return
        self._open = False
        fd, self._fd = self._fd, None
        if self._append:
            assert fd is not None
            try:
                os.ftruncate(fd, self._base)
                os.fsync(fd)
            finally:
                os.close(fd)
        else:
            if fd is not None:
                os.close(fd)
            _remove(self._new)
