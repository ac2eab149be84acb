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
again costs its scratch file's removal, without reading the stored copy a second
time.

The module hashes each file as it writes it when the run asks it to
(takes_digests, on the C++ side of implementation.py): the reference then carries
the digest and the scratch file is never read here. On the Python twins, or for a
reference without one, the file is read and hashed here.

Disk waits are kept off the search: a duplicate's scratch file is removed by a
background thread (removing a file can wait for the file system's journal), a
stored file is handed to the disk in the background as soon as it is in files/,
and the sync pass before the commit runs in several threads at once, so that the
journal commits many of them together instead of one after another.
"""

from __future__ import annotations

import os
import stat
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import List, Optional, Set, Tuple

from quendrilax_tools import disk
from quendrilax_tools.implementation import MODULE_DIGESTS
from quendrilax_tools.rules import REFERENCE_PREFIX

FILES_DIR = "files"
SCRATCH_DIR = ".quendrilax-run"
MAX_EXTENSION = 9
# Threads that sync and remove files: enough syncs waiting at once for the journal
# to commit them together; more adds threads, not speed.
DISK_THREADS = 16
# Files handed to a background thread at a time: one hand-over per file costs the
# search more than the removal itself.
DISK_BATCH = 64
_HEX_DIGITS = frozenset("0123456789abcdef")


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

    # Whether each file stored is handed to the disk at once (in the background), so
    # that the sync pass before the commit finds it written: for a store that keeps its
    # files in files/ until then, not for one that sends each away and removes it.
    starts_writeback = True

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
        # Whether the run asks the module for each file's digest as it writes it.
        self.takes_digests = MODULE_DIGESTS
        self._disk_threads: Optional[ThreadPoolExecutor] = None
        # Scratch files to remove and stored files to hand to the disk, gathered
        # into batches for the background threads; cleanup() waits for them.
        self._to_remove: List[str] = []
        self._to_write_back: List[Path] = []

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
        """Waits for the background removals, then removes the scratch folder."""
        self._stop_disk_threads()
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
        digest = _module_digest(reference)
        if digest is not None:
            size = _scratch_size(path)
        else:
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
            self._remove_later(path)
        elif self._present(target, size):
            self._remove_later(path)
            self._unsynced.append(target)
        else:
            # The module wrote it with the umask's mode; a wrong file it replaces
            # keeps its owner's tighter mode.
            disk.set_mode(path, replacing=target)
            os.replace(path, target)
            if self.starts_writeback:
                self._to_write_back.append(target)
                if len(self._to_write_back) >= DISK_BATCH:
                    self._threads().submit(_start_writeback, self._to_write_back)
                    self._to_write_back = []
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
        targets = self._unsynced
        if not targets:
            return
        # Each thread syncs every DISK_THREADS-th file, so that as many syncs wait
        # together as there are threads.
        threads = self._threads()
        slices = [threads.submit(_sync_files, targets[k::DISK_THREADS])
                  for k in range(min(DISK_THREADS, len(targets)))]
        failures = [f for f in (s.result() for s in slices) if f is not None]
        if failures:
            target, e = failures[0]
            raise AttachmentError(f"stored attachment {_printable(str(target))} cannot be "
                                  f"opened: {e.strerror}")
        # The new names in files/ are durable once the folder is.
        disk.sync(self.files)
        self._unsynced.clear()

    def _threads(self) -> ThreadPoolExecutor:
        if self._disk_threads is None:
            self._disk_threads = ThreadPoolExecutor(DISK_THREADS,
                                                    thread_name_prefix="quendrilax-disk")
        return self._disk_threads

    def _remove_later(self, path: str) -> None:
        """Removes a scratch file in the background; one left behind goes with the
        scratch folder."""
        self._to_remove.append(path)
        if len(self._to_remove) >= DISK_BATCH:
            self._threads().submit(_remove_all, self._to_remove)
            self._to_remove = []

    def _stop_disk_threads(self) -> None:
        if self._to_remove:
            self._threads().submit(_remove_all, self._to_remove)
        self._to_remove, self._to_write_back = [], []
        if self._disk_threads is not None:
            self._disk_threads.shutdown(wait=True)
            self._disk_threads = None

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


def _module_digest(reference: str) -> Optional[str]:
    """The SHA-256 (hex) the module computed as it wrote the reference's file, or
    None when it was not asked for one."""
    digest = getattr(reference, "sha256", None)
    if type(digest) is str and len(digest) == 64 and _HEX_DIGITS.issuperset(digest):
        return digest
    return None


def _scratch_size(path: str) -> int:
    """The size of a file the module wrote, which must be a regular file: the scratch
    entry itself is what moves into files/."""
    try:
        st = os.lstat(path)
    except OSError as e:
        raise AttachmentError(f"attachment {_printable(path)} cannot be read: "
                              f"{e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise AttachmentError(f"attachment {_printable(path)} cannot be read: it is not a "
                              "regular file")
    return st.st_size


def _sync_files(targets: List[Path]) -> Optional[Tuple[Path, OSError]]:
    """Syncs each file; the first that cannot be synced, and why."""
    for target in targets:
        try:
            disk.sync(target, follow_links=False)
        except OSError as e:
            return target, e
    return None


def _start_writeback(targets: List[Path]) -> None:
    """Starts writing stored files to the disk without waiting for them (Linux does
    so for POSIX_FADV_DONTNEED); the sync pass then has little left to wait for."""
    for target in targets:
        try:
            fd = os.open(target, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        except OSError:
            pass
        finally:
            os.close(fd)


def _remove_all(paths: List[str]) -> None:
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass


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
