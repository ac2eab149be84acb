"""Naming databases: "server!!path" names, labels, list files, what makes two names one
database, and one output folder each.

A run over many databases writes each into a folder of its own under one output folder,
so that each keeps its own state and its own all-or-nothing commit. The folder name is
derived from the database name alone, the same on every run, so that --incremental finds
the previous run's state again.
"""

from __future__ import annotations

import hashlib
import os
import posixpath
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Tuple, Union

from quendrilax_tools.identity import identify

if TYPE_CHECKING:  # the run imports the module; naming databases must not need it
    from quendrilax_tools.run.database_run import RunOptions

SERVER_SEPARATOR = "!!"

# Characters kept as they are in a folder name; every other run of characters becomes "_".
_UNSAFE_RUN = re.compile(r"[^A-Za-z0-9._-]+")
# Long enough to tell a few thousand names apart without collisions (60 bits), short
# enough to keep the readable part of the name in view.
_DIGEST_CHARS = 15
# The end of a long path says most (the file name), the start of a server name does.
_READABLE_PATH_CHARS = 60
_READABLE_SERVER_CHARS = 30


@dataclass(frozen=True)
class Job:
    """One database to export into its own folder; picklable, sent to worker processes."""

    server: str
    database: str
    outdir: str
    options: "RunOptions"


def parse_database_name(text: str, default_server: str = "") -> Tuple[str, str]:
    """Splits "server!!path" into (server, path); a plain path is on `default_server`
    ("" for this machine).

    Raises ValueError with a line that names the text when no database path is left.
    """
    if "\0" in text:
        raise ValueError(f"database name {text!r} holds a NUL character")
    server, separator, path = text.partition(SERVER_SEPARATOR)
    if not separator:
        server, path = "", text
    if not path.strip():
        raise ValueError(f"database name {text!r} names no database path "
                         f"(expected PATH or SERVER!!PATH)")
    if separator and not server.strip():
        raise ValueError(f"database name {text!r} has an empty server before '!!' "
                         f"(expected PATH or SERVER!!PATH: write the path alone for a "
                         f"local database)")
    return (server, path) if separator else (default_server, path)


def database_label(server: str, path: str) -> str:
    """The name people read in reports: "server!!path", or the path of a local database."""
    return f"{server}{SERVER_SEPARATOR}{path}" if server else path


def read_database_list(path: Union[str, "os.PathLike[str]"]) -> List[str]:
    """Database names from a text file, one a line.

    Blank lines and lines whose first non-blank character is "#" are skipped; spaces
    around a name are dropped. The file is UTF-8 (a byte-order mark is allowed).
    Raises OSError when the file cannot be read, ValueError for a line that is not a
    database name (with its line number).
    """
    names = []
    with open(path, encoding="utf-8-sig") as f:
        for number, line in enumerate(f, start=1):
            name = line.strip()
            if not name or name.startswith("#"):
                continue
            try:
                parse_database_name(name)
            except ValueError as e:
                raise ValueError(f"{os.fspath(path)}, line {number}: {e}") from None
            names.append(name)
    return names


def _normal_path(server: str, path: str) -> str:
    # "a//b" and "./a/b" name the file "a/b" anywhere. A backslash separates folders on a
    # server (which may run Windows) and on a Windows machine; on this machine elsewhere it
    # is a character of the file name: "a\\b.nsf" and "a/b.nsf" are two files there.
    if server or "\\" in (os.sep, os.altsep or ""):
        path = path.replace("\\", "/")
    return posixpath.normpath(path)


def _folder_key(server: str, path: str) -> bytes:
    # What a folder name is derived from; it must stay the same from release to release,
    # or --incremental no longer finds the folders that earlier runs made.
    return (server.casefold() + SERVER_SEPARATOR + _normal_path(server, path)).encode(
        "utf-8", "surrogatepass")


def same_database_key(server: str, path: str) -> str:
    """Equal for two names of one database file (see identity.py)."""
    return identify(server, path).key


def _readable(text: str) -> str:
    return _UNSAFE_RUN.sub("_", text).strip("._-")


def database_folder(server: str, path: str) -> str:
    """A folder name for one database: safe on any file system, and unique per database.

    The readable part (server and file name, with anything but letters, digits, ".", "_"
    and "-" turned into "_") is for people; the digest of the database's full name keeps
    two databases apart even when their readable parts agree ("a/b.nsf" and "a_b.nsf",
    or two long paths cut to the same length). Names that differ only in the case of the
    server, or in "./" and doubled separators in the path, get the same folder. The
    folder comes from the name as given, never from where it leads, so that a folder
    keeps serving its database when a link or NOTES_DATA_DIR changes.
    """
    digest = hashlib.sha256(_folder_key(server, path)).hexdigest()[:_DIGEST_CHARS]
    readable_path = _readable(_readable(_normal_path(server, path))
                              [-_READABLE_PATH_CHARS:]) or "database"
    readable_server = _readable(_readable(server.casefold())[:_READABLE_SERVER_CHARS])
    readable = f"{readable_server}__{readable_path}" if readable_server else readable_path
    return f"{readable}-{digest}"
