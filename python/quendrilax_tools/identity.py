"""What a database is, whatever way its name was typed.

A local database is its resolved real path (relative names against NOTES_DATA_DIR when
that is set, else the working directory, as the library opens them; links followed).
A server's files cannot be resolved from here: a server database is the server, without
regard to case, and the path on it with "./" and doubled separators dropped (and "\\"
read as "/", the server may run Windows).

Two names of one database have one identity: its `key` decides what a run's output
folder is called and which folder an --incremental run continues; its `text` is what the
rows and the manifest say the database is.
"""

from __future__ import annotations

import os
import posixpath
from dataclasses import dataclass
from typing import Any, Dict, Optional

SERVER_SEPARATOR = "!!"


@dataclass(frozen=True)
class DatabaseIdentity:
    """One database: `server` ("" for this machine) and `path`, resolved as far as they
    can be from where the run starts."""

    server: str
    path: str

    @property
    def key(self) -> str:
        """Equal for two names of one database; server names fold their case."""
        if self.server:
            return self.server.casefold() + SERVER_SEPARATOR + self.path
        return self.path

    @property
    def text(self) -> str:
        """The identity as people read it: "server!!path", or the local file's path."""
        return f"{self.server}{SERVER_SEPARATOR}{self.path}" if self.server else self.path

    def as_record(self) -> Dict[str, str]:
        """The identity as a state or a manifest stores it (JSON)."""
        return {"server": self.server, "path": self.path}

    @classmethod
    def from_record(cls, value: Any) -> Optional["DatabaseIdentity"]:
        """The identity as_record() stored; None for a value that is none."""
        if not isinstance(value, dict):
            return None
        server, path = value.get("server"), value.get("path")
        if not isinstance(server, str) or not isinstance(path, str) or not path:
            return None
        return cls(server, path)


def normal_server_path(path: str) -> str:
    """A path on a server as the identity holds it: "/" between folders, no "./" or "//"."""
    return posixpath.normpath(path.replace("\\", "/"))


def names_one_database(server: str, path: str) -> bool:
    """Whether the name means one database wherever it is read: a server's database, or
    a local file by its absolute path. A relative name means whatever file it leads to
    from the working folder (or NOTES_DATA_DIR) of the run that reads it."""
    return bool(server) or os.path.isabs(path)


def identify(server: str, path: str, data_dir: Optional[str] = None,
             cwd: Optional[str] = None) -> DatabaseIdentity:
    """The identity of the database `path` on `server` ("" for a local file).

    A local path is resolved against `data_dir` (default: NOTES_DATA_DIR, when set) or
    `cwd` (default: the working directory); a file that does not exist yet resolves as
    far as its folders do. Nothing is opened.
    """
    if server:
        return DatabaseIdentity(server, normal_server_path(path))
    if data_dir is None:
        data_dir = os.environ.get("NOTES_DATA_DIR") or None
    base = data_dir or cwd or os.getcwd()
    return DatabaseIdentity("", os.path.realpath(os.path.join(base, path)))
