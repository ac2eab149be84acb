"""Attachment files: from the module's scratch folder into OUTDIR/files/.

The module writes each attachment into a scratch folder of the run's own
(OUTDIR/.quendrilax-run/), under names it makes up. Each file then moves into
files/ under the sha256 of its content (and the extension the module gave it):
- the same content is stored once, and a retried run finds its files there;
- a name in files/ only ever holds that one content, so no document's file
  is overwritten by another's;
- the file is renamed into place whole (never seen half written); the files
  the run renamed or found there are made durable together by make_durable(),
  which the run calls before its output refers to them, so a committed line
  never points at a missing or short file, also after a power cut;
- nothing is written through a symbolic link: the scratch file is opened
  without following links, files/ must be a real folder, and an entry of the
  right name that is not a regular file of that content is replaced (the
  rename replaces the entry itself, never what it points to); a file of the
  right name is used only once its content is checked against the name.

A name this run stored, or found and checked, is remembered: the same content
again costs one read of the scratch file (its hash) and its removal, without
reading the stored copy a second time.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import List, Set, Tuple

from quendrilax_tools import disk
from quendrilax_tools.rules import REFERENCE_PREFIX

FILES_DIR = "files"
SCRATCH_DIR = ".quendrilax-run"
MAX_EXTENSION = 9


class AttachmentError(Exception):
    """An attachment that could not be stored; the text says which and why."""


def _extension(name: str) -> str:
    stem, dot, extension = name.rpartition(".")
    if (dot and stem and 0 < len(extension) <= MAX_EXTENSION and extension.isascii()
            and extension.isalnum()):
        return "." + extension.lower()
    return ""


class AttachmentStore:
    """Moves a run's attachment files into files/, counting what it stores."""

    def __init__(self, outdir: Path) -> None:
        self.outdir = Path(outdir)
        self.files = self.outdir / FILES_DIR
        self.scratch = self.outdir / SCRATCH_DIR
        self.created: List[Path] = []   # files this run added to files/
        self.made_files_folder = False  # files/ is this run's: a failed run removes it
        self.new_files = 0
        self.new_bytes = 0
        # Names in files/ this run's documents refer to, each known to hold its
        # content: stored by this run, or found there and checked once.
        self.referenced: Set[str] = set()
        # The files this run stored or checked that make_durable() has yet to sync.
        self._unsynced: List[Path] = []

    def prepare(self) -> str:
        """Makes an empty scratch folder and files/; returns the module's cache prefix."""
        try:
            mode = os.lstat(self.files).st_mode
            if not stat.S_ISDIR(mode):
                raise AttachmentError(f"{self.files} is not a folder (a link or a file); "
                                      "move it away and run again")
        except FileNotFoundError:
            self.made_files_folder = disk.make_folder(self.files)
        disk.remove(self.scratch)
        os.mkdir(self.scratch, 0o700)
        return str(self.scratch) + os.sep

    def cleanup(self) -> None:
        disk.remove(self.scratch)

    def forget_new_files(self) -> None:
        """A failed run takes back the files only it added to files/."""
        for path in self.created:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.created.clear()
        self.referenced.clear()
        self._unsynced.clear()
        if self.made_files_folder:
            try:
                os.rmdir(self.files)  # only when empty: nothing but this run's was there
            except OSError:
                pass
            self.made_files_folder = False

    def store_file(self, reference: str) -> Tuple[str, str, int]:
        """Moves the file of one "file://./" reference into files/; returns its
        path relative to OUTDIR, its SHA-256 (hex) and its size."""
        if not isinstance(reference, str):
            raise AttachmentError(f"an attachment reference of type {type(reference).__name__} "
                                  "is none the module writes")
        path = reference[len(REFERENCE_PREFIX):] if reference.startswith(REFERENCE_PREFIX) \
            else reference
        prefix = str(self.scratch) + os.sep
        if not path.startswith(prefix) or os.sep in path[len(prefix):]:
            raise AttachmentError(f"attachment {path!r} was not written into the run's folder")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as e:
            raise AttachmentError(f"attachment {_printable(path)} cannot be read: "
                                  f"{e.strerror}") from None
        try:
            digest, size = _sha256(fd)
        finally:
            os.close(fd)
        name = digest + _extension(os.path.basename(path))
        target = self.files / name
        if name in self.referenced:
            os.unlink(path)
        elif self._present(target, size):
            os.unlink(path)
            self._unsynced.append(target)
        else:
            # The module wrote it with the umask's mode; a wrong file it replaces
            # keeps its owner's tighter mode.
            disk.set_mode(path, replacing=target)
            os.replace(path, target)
            self.created.append(target)
            self._unsynced.append(target)
            self.new_files += 1
            self.new_bytes += size
        self.referenced.add(name)
        return f"{FILES_DIR}/{name}", digest, size

    def make_durable(self) -> None:
        """Syncs the files this run stored or checked, then files/ itself; the run
        calls it before its output refers to them.

        No file is synced as it is stored: one pass before the commit costs far
        less, and until the commit no line points at these files. A power cut
        before it may leave one of them short under its name; the next run checks
        a file of the right name (size, then content) before it uses it, and
        replaces it. Files found in files/ and checked are synced too: a run that
        died before its own pass may have left one whose content so far is only
        in memory. Syncing a file already on the disk costs next to nothing.
        """
        for target in self._unsynced:
            try:
                disk.sync(target, follow_links=False)
            except OSError as e:
                raise AttachmentError(f"stored attachment {_printable(str(target))} cannot be "
                                      f"opened: {e.strerror}") from None
        if self._unsynced:
            # The new names in files/ are durable once the folder is.
            disk.sync(self.files)
        self._unsynced.clear()

    @staticmethod
    def _present(target: Path, size: int) -> bool:
        """Whether `target` is a regular file that holds the content its name
        says (a retried run, the same file in another document)."""
        try:
            st = os.lstat(target)
        except FileNotFoundError:
            return False
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            return False
        try:
            fd = os.open(target, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return False
        try:
            digest, _ = _sha256(fd)
        finally:
            os.close(fd)
        return target.name.startswith(digest)


def _sha256(fd: int) -> Tuple[str, int]:
    """The SHA-256 (hex) and size of what is left to read of `fd`."""
    import hashlib  # only once there is a file to store

    digest = hashlib.sha256()
    size = 0
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        digest.update(chunk)
        size += len(chunk)
    return digest.hexdigest(), size


def _printable(path: str) -> str:
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
