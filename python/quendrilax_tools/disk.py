"""File helpers every writer of the output folder shares: durable names,
whole writes, and removal that takes a missing entry as done."""

from __future__ import annotations

import os
import shutil
import stat
from pathlib import Path
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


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
