"""File helpers every writer of the output folder shares: durable names,
whole writes, removal that takes a missing entry as done, and the mode of
everything a run makes.

Documents can be restricted to certain readers in their database; a copy of them
that anyone on the machine can read would undo that. So what a run makes in its
output is the owner's alone (0600 files, 0700 folders) unless the run is given
another file mode (--file-mode, for a team that shares a folder); a folder gets the
x bits where its mode has r bits. The mode is set exactly, whatever the umask, and
without changing the umask (a process-wide setting other threads rely on): files
are created with it, folders made with it, and what a library creates (pyarrow,
deltalake, obstore, SQLite) is given it right after. A file that replaces another
keeps the tighter of the two modes: a run never loosens what its owner tightened.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
from contextvars import ContextVar
from pathlib import Path
from typing import Iterator, Optional, Set, Union

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_FILE_MODE = 0o600
# The file mode of the run this thread works for (a context variable, so that runs in
# threads of one process, as under Dask, each keep their own).
_file_mode: ContextVar[int] = ContextVar("quendrilax_file_mode", default=DEFAULT_FILE_MODE)


@contextlib.contextmanager
def output_mode(mode: Optional[int]) -> Iterator[None]:
    """What the block makes gets file mode `mode` (None: DEFAULT_FILE_MODE)."""
    token = _file_mode.set(DEFAULT_FILE_MODE if mode is None else mode)
    try:
        yield
    finally:
        _file_mode.reset(token)


def file_mode(replacing: Optional[PathLike] = None) -> int:
    """The mode of a file the run makes; with `replacing`, the file it will replace,
    the tighter of that file's mode and the run's."""
    mode = _file_mode.get()
    if replacing is not None:
        try:
            st = os.lstat(replacing)
        except FileNotFoundError:
            return mode
        if stat.S_ISREG(st.st_mode):
            mode &= stat.S_IMODE(st.st_mode)
    return mode


def folder_mode() -> int:
    """The mode of a folder the run makes: its file mode, searchable where readable."""
    mode = _file_mode.get()
    return mode | ((mode & 0o444) >> 2)


def make_folder(path: PathLike, parents: bool = False) -> bool:
    """Makes a folder (and with `parents` the missing folders above it) with the run's
    folder mode; False when it was there already."""
    path = Path(path)
    if parents and not path.parent.exists():
        make_folder(path.parent, parents=True)
    try:
        os.mkdir(path, folder_mode())
    except FileExistsError:
        if not path.is_dir():
            raise
        return False
    os.chmod(path, folder_mode())  # what the umask took away
    return True


def create_file(path: PathLike, flags: int, replacing: Optional[PathLike] = None) -> int:
    """os.open(path, flags | O_CREAT) with file_mode(replacing), also when the file was
    there already (a leftover of a killed run); the descriptor."""
    mode = file_mode(replacing)
    fd = os.open(path, flags | os.O_CREAT, mode)
    try:
        os.fchmod(fd, mode)
    except BaseException:
        os.close(fd)
        raise
    return fd


def set_mode(path: PathLike, replacing: Optional[PathLike] = None) -> None:
    """Gives a file that something else created (a library, the module) the mode the
    run gives its files."""
    os.chmod(path, file_mode(replacing))


def tree(folder: PathLike) -> Set[str]:
    """Every path under `folder` (itself included), for set_new_modes(); none when
    it is missing."""
    found: Set[str] = set()
    if not os.path.isdir(folder):
        return found
    found.add(os.fspath(folder))
    for root, dirs, files in os.walk(folder):
        found.update(os.path.join(root, name) for name in (*dirs, *files))
    return found


def set_new_modes(folder: PathLike, before: Set[str]) -> None:
    """Gives the run's modes to what a library made under `folder` since tree()
    returned `before`; what was there keeps its own."""
    for path in sorted(tree(folder) - before):
        try:
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                os.chmod(path, folder_mode())
            elif stat.S_ISREG(st.st_mode):
                os.chmod(path, file_mode())
        except FileNotFoundError:
            pass  # gone meanwhile (a library's temporary file)


def sync(path: PathLike, follow_links: bool = True) -> None:
    """Flushes a file's content, or a folder's entries (renames, new names), to the disk;
    OSError (ELOOP) for a link when `follow_links` is False."""
    fd = os.open(path, os.O_RDONLY if follow_links else os.O_RDONLY | os.O_NOFOLLOW)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_all(fd: int, data: Union[bytes, bytearray, memoryview]) -> None:
    """Writes all of `data`, however many calls the descriptor takes."""
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view):]
    finally:
        view.release()


def remove(path: PathLike) -> bool:
    """Removes a file, a link or a whole folder; False when there was nothing."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return False
    try:
        if stat.S_ISDIR(mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        return False
    return True


def inode(path: PathLike) -> "int | None":
    """The inode of the entry itself (a link is not followed), None when missing."""
    try:
        return os.lstat(path).st_ino
    except FileNotFoundError:
        return None


def entries(folder: Path) -> "list[str]":
    """The names in `folder`; none when it is missing."""
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def wait_for_lock(fd: int, wait: float, poll: float) -> bool:
    """Takes an exclusive advisory lock on an open file, asking again every `poll`
    seconds for up to `wait` seconds; False when another holder kept it all along."""
    import fcntl
    import time

    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(poll)
