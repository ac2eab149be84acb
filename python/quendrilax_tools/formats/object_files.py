"""Attachment files under OUTDIR/files/ on any location, through obstore.

Files are named by the SHA-256 of their content (and the extension the module
gave them), as in a folder export: a retried upload writes the same bytes under
the same name, so it is harmless, and a name already there with the same size
is not sent again. obstore writes an object whole or not at all, on a store and
in a folder alike (a temporary file renamed into place), so a reader never sees
a short file.

The store is built from the same variables as the Delta tables beside it
(Location.object_store_arguments), so one set of credentials serves both, and
with the same bounds on waiting (store_bounds.py). Each call goes through the
run's StoreCalls, so that Ctrl-C ends a run that waits on the store, and a
failure is one line naming its cause.
"""

from __future__ import annotations

import datetime as dt
import hashlib
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, cast

from quendrilax_tools import disk
from quendrilax_tools.formats.attachments import FILES_DIR, _extension
from quendrilax_tools.formats.store_bounds import StoreBounds, store_bounds
from quendrilax_tools.formats.store_calls import StoreCalls
from quendrilax_tools.locations import Location

_CHUNK = 8 << 20
# More names than this are looked up with one listing of files/ rather than one by one.
_LOOKUPS = 64


class ObjectFilesError(Exception):
    """An attachment file that could not be stored, listed or removed; one line."""


def _sha256_file(path: Path) -> Tuple[str, int]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(_CHUNK)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
    return digest.hexdigest(), size


def open_store(location: Location, environ: Optional[Mapping[str, str]] = None,
               bounds: Optional[StoreBounds] = None) -> Any:
    """An obstore store rooted at `location` (a folder is made when missing), waiting
    on an object store within `bounds` (by default those of the environment)."""
    from obstore.store import LocalStore, from_url

    if location.path is not None:
        return LocalStore(location.path, mkdir=True)
    config, client = location.object_store_arguments(environ)
    bounds = bounds or store_bounds(environ)
    # The option names are the stores' own variable names, which obstore's typed
    # configuration does not spell out.
    return from_url(location.url, config=cast(Any, config),
                    client_options=cast(Any, {**client, **bounds.client_options()}),
                    retry_config=cast(Any, bounds.retry_config()))


class ObjectFiles:
    """The files/ folder of one location."""

    def __init__(self, location: Location, environ: Optional[Mapping[str, str]] = None,
                 store: Any = None, calls: Optional[StoreCalls] = None) -> None:
        self.location = location
        if calls is None:
            # The bounds of `environ`, which also configures the store.
            calls = StoreCalls(None if location.path is not None else store_bounds(environ))
        self.calls = calls
        self.store = store if store is not None else open_store(
            location, environ, None if location.path is not None else calls.bounds)
        self.uploaded = 0        # files sent in this session
        self.uploaded_bytes = 0

    def put_file(self, path: Path, original_name: str = "") -> str:
        """Stores the file at `path`; returns its name relative to OUTDIR
        ("files/<sha256><ext>"). The extension comes from `original_name`
        (or the file's own name) as in a folder export."""
        import obstore

        path = Path(path)
        try:
            digest, size = _sha256_file(path)
        except OSError as e:
            raise ObjectFilesError(f"attachment {path} cannot be read: {e.strerror}") from None
        key = f"{FILES_DIR}/{digest}{_extension(original_name or path.name)}"
        if self._size(key) == size:
            return key
        try:
            self.calls.run(f"storing {key} in {self.location}", obstore.put, self.store, key,
                           path)
        except Exception as e:  # noqa: BLE001 - the store's errors have no common base we need
            raise ObjectFilesError(f"cannot store {key} in {self.location}: "
                                   f"{self._describe(e)}") from None
        if self.location.path is not None:
            # obstore makes the file with the umask's mode; the run's is owner-only.
            disk.set_mode(self.location.path / key)
        self.uploaded += 1
        self.uploaded_bytes += size
        return key

    def _size(self, key: str) -> Optional[int]:
        import obstore

        try:
            meta = self.calls.run(f"looking up {key} in {self.location}", obstore.head,
                                  self.store, key)
            return int(meta["size"])
        except FileNotFoundError as e:
            if _missing_bucket(e):
                raise ObjectFilesError(f"cannot look up {key} in {self.location}: "
                                       f"{self._describe(e)}") from None
            return None
        except Exception as e:  # noqa: BLE001
            raise ObjectFilesError(f"cannot look up {key} in {self.location}: "
                                   f"{self._describe(e)}") from None

    def list(self) -> Dict[str, Tuple[int, dt.datetime]]:
        """Every stored file: name relative to OUTDIR -> (size, last modified)."""
        import obstore

        def listing() -> Dict[str, Tuple[int, dt.datetime]]:
            found: Dict[str, Tuple[int, dt.datetime]] = {}
            for chunk in obstore.list(self.store, prefix=FILES_DIR + "/"):
                for meta in chunk:
                    found[meta["path"]] = (int(meta["size"]), meta["last_modified"])
            return found

        try:
            return self.calls.run(f"listing {FILES_DIR}/ in {self.location}", listing)
        except FileNotFoundError as e:
            if not _missing_bucket(e):
                return {}
            raise ObjectFilesError(f"cannot list {FILES_DIR}/ in {self.location}: "
                                   f"{self._describe(e)}") from None
        except Exception as e:  # noqa: BLE001
            raise ObjectFilesError(f"cannot list {FILES_DIR}/ in {self.location}: "
                                   f"{self._describe(e)}") from None

    def missing(self, names: Iterable[str]) -> List[str]:
        """The names among `names` that no file of files/ bears now."""
        names = sorted(set(names))
        if len(names) > _LOOKUPS:
            stored = self.list()
            return [name for name in names if name not in stored]
        return [name for name in names if self._size(name) is None]

    def delete_unreferenced(self, referenced: Iterable[str],
                            older_than: Optional[dt.datetime] = None,
                            named_since: Optional[Callable[[], Iterable[str]]] = None
                            ) -> List[str]:
        """Removes the files no name in `referenced` points at; returns their names.

        Call it only after the documents' commit, with every name the committed
        documents refer to. `older_than` (the run's start, UTC) spares files written
        since: another run may have stored them for documents it has yet to commit.
        `named_since`, called once the removals are decided, gives the names that
        versions committed since `referenced` was read refer to: another run may have
        found a file stored and committed a reference to it meanwhile; those stay."""
        import obstore

        keep = set(referenced)
        doomed = [name for name, (_, modified) in self.list().items()
                  if name not in keep and (older_than is None or modified < older_than)]
        doomed.sort()
        if doomed and named_since is not None:
            since = set(named_since())
            doomed = [name for name in doomed if name not in since]
        try:
            if doomed:
                self.calls.run(f"removing unreferenced files in {self.location}",
                               obstore.delete, self.store, doomed)
        except FileNotFoundError:
            pass  # removed by someone else meanwhile: the end we wanted
        except Exception as e:  # noqa: BLE001
            raise ObjectFilesError(f"cannot remove unreferenced files in {self.location}: "
                                   f"{self._describe(e)}") from None
        return doomed

    def _describe(self, error: BaseException) -> str:
        return self.calls.describe(error, self.location.url)


def _missing_bucket(error: BaseException) -> bool:
    """obstore reports a bucket that does not exist as a missing object too."""
    from quendrilax_tools.formats.store_errors import missing_bucket

    return missing_bucket(error)
