"""Naming databases: "server!!path" names, labels, list files, what makes two names one
database, and one output folder each.

A run over many databases writes each into a folder of its own under one output folder,
so that each keeps its own state and its own all-or-nothing commit. The folder name is
derived from the database's identity (identity.py), the same on every run whatever way
the name is typed and wherever the run starts, so that --incremental finds the previous
run's state again.
"""

from __future__ import annotations

import hashlib
import os
import posixpath
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional, Tuple, Union

from quendrilax_tools.identity import DatabaseIdentity, identify

if TYPE_CHECKING:  # the run imports the module; naming databases must not need it
    from quendrilax_tools.run.database_run import RunOptions

SERVER_SEPARATOR = "!!"

# Characters kept as they are in a folder name; every other run of characters becomes "_".
_UNSAFE_RUN = re.compile(r"[^A-Za-z0-9._-]+")
_HEX = re.compile(r"[0-9a-f]+")
# Long enough to tell many thousand databases apart without collisions (64 bits), short
# enough to keep the readable part of the name in view. One longer than the digest of
# the earlier naming, so that a folder of either naming is known by its name alone.
IDENTITY_DIGEST_CHARS = 16
EARLIER_DIGEST_CHARS = 15
# The end of a long path says most (the file name), the start of a server name does.
_READABLE_PATH_CHARS = 60
_READABLE_SERVER_CHARS = 30


@dataclass(frozen=True)
class Earlier:
    """A folder of the earlier naming that holds the export of a job's database
    (takeover.py): where it is, and the database as its state records it."""

    folder: str
    server: str
    database: str


@dataclass(frozen=True)
class Job:
    """One database to export into its own folder; picklable, sent to worker processes."""

    server: str
    database: str
    outdir: str
    options: "RunOptions"
    # The folder of the earlier naming that the run takes over as `outdir`, if any.
    earlier: Optional[Earlier] = None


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


def same_database_key(server: str, path: str) -> str:
    """Equal for two names of one database file (see identity.py)."""
    return identify(server, path).key


def _readable(text: str) -> str:
    return _UNSAFE_RUN.sub("_", text).strip("._-")


def _readable_server(server: str) -> str:
    return _readable(_readable(server.casefold())[:_READABLE_SERVER_CHARS])


def _folder_name(readable_server: str, readable_path: str, digest: str) -> str:
    readable = f"{readable_server}__{readable_path}" if readable_server else readable_path
    return f"{readable}-{digest}"


def database_folder(server: str, path: str) -> str:
    """The folder of the database `path` on `server`, named from its identity (see
    identity_folder): the same for every way of typing the name, from any working
    folder."""
    return identity_folder(identify(server, path))


def identity_folder(identity: DatabaseIdentity) -> str:
    """A folder name for one database: safe on any file system, and unique per database.

    The readable part (server and file name, with anything but letters, digits, ".",
    "_" and "-" turned into "_") is for people; the digest of the identity's key keeps
    two databases apart whose readable parts agree (two "names.nsf" in different
    folders). The recipe must stay as it is from release to release, or --incremental
    no longer finds the folders of earlier runs: the digest is the first
    IDENTITY_DIGEST_CHARS hex digits of the SHA-256 of the key in UTF-8 (lone
    surrogates of undecodable file names passed through).
    """
    digest = hashlib.sha256(identity.key.encode("utf-8", "surrogatepass")).hexdigest()
    file_name = (posixpath.basename(identity.path) if identity.server
                 else os.path.basename(identity.path))
    readable_path = _readable(_readable(file_name)[-_READABLE_PATH_CHARS:]) or "database"
    return _folder_name(_readable_server(identity.server), readable_path,
                        digest[:IDENTITY_DIGEST_CHARS])


# ---------------------------------------------------------------- the earlier naming
# Before folders were named from identities, a folder was named from the database's name
# as typed, with a digest one character shorter; the takeover of such folders
# (takeover.py) recognises them by it.


def _typed_path(server: str, path: str) -> str:
    # "a//b" and "./a/b" name the file "a/b" anywhere. A backslash separates folders on a
    # server (which may run Windows) and on a Windows machine; on this machine elsewhere it
    # is a character of the file name: "a\\b.nsf" and "a/b.nsf" are two files there.
    if server or "\\" in (os.sep, os.altsep or ""):
        path = path.replace("\\", "/")
    return posixpath.normpath(path)


def earlier_database_folder(server: str, path: str) -> str:
    """The folder that releases before identities gave the database named `path` on
    `server`, as typed: a digest of the typed name, EARLIER_DIGEST_CHARS long."""
    key = server.casefold() + SERVER_SEPARATOR + _typed_path(server, path)
    digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()
    readable_path = _readable(_readable(_typed_path(server, path))
                              [-_READABLE_PATH_CHARS:]) or "database"
    return _folder_name(_readable_server(server), readable_path, digest[:EARLIER_DIGEST_CHARS])


def digest_length(folder_name: str) -> int:
    """How long the digest that ends a database folder's name is (0 for a name that ends
    in none): IDENTITY_DIGEST_CHARS for the present naming, EARLIER_DIGEST_CHARS for
    the earlier one."""
    digest = folder_name.rpartition("-")[2]
    return len(digest) if "-" in folder_name and _HEX.fullmatch(digest) else 0
