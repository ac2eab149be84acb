"""The manifest at the root of an output: which databases it holds, where, and as of when.

OUTDIR/manifest.json lists every database whose output lies under OUTDIR (a run of many
databases: one folder each; a run of one: OUTDIR itself, folder "."). A run replaces it
whole, atomically, after each database's commit, so a reader finds every folder it names
committed. Its layout (a JSON object):

    {"manifest": MANIFEST_VERSION,
     "databases": [
        {"database": identity text, the value of every row's __Database,
         "server": "" for a local file, "path": the resolved path (identity.py),
         "folder": the folder under OUTDIR, "." for OUTDIR itself,
         "format": "jsonl" | "parquet" | "delta",
         "schema_version": OUTPUT_SCHEMA_VERSION of the output's layout,
         "last_run": {"started", "finished": UTC time text, "documents", "new",
                      "changed", "deleted", "attachments": counts; "complete": bool},
         "last_complete_run": the last run with "complete": true, or null,
         "partition": only in one table of many databases (--one-table): the folder
                      under OUTDIR/documents/ and OUTDIR/attachments/ that holds the
                      database's rows ("quendrilax_folder=<folder>"); its state stays
                      in "folder"},
        ...]}

An OUTDIR holds one layout: every entry has "partition", or none has.

Entries are kept in the order of their folders' names; a database's entry is found by
its folder.

The counts are those the run reports: "documents" written (deletion records not
included), "attachments" the files it added to files/; "new", "changed" and "deleted"
are null for a run that wrote the output anew rather than compared it with what it
held. "complete" is false for a run stopped early (--limit, Ctrl-C) that kept what it
wrote. "last_complete_run" stays when such a run added to the export; a run that wrote
the output anew and stopped early leaves no complete export behind, and null there.
Texts that are not valid Unicode (a path the file system gave as bytes) hold \\xNN for
each such byte, in the entries and in __Database alike.

Writers serialise on the root: in a folder, an advisory lock on LOCK_FILE there, the
new manifest written to a temporary file and renamed over the old one, the folder then
synced; on an object store, a conditional write (If-None-Match for the first manifest,
If-Match on the ETag read after), read again and retried when another writer came first.
A manifest that cannot be read (damaged, or of a later version) is never overwritten:
ManifestError says so, and the data it would describe stays committed.
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

from quendrilax_tools import disk
from quendrilax_tools.identity import DatabaseIdentity

MANIFEST_FILE = "manifest.json"
MANIFEST_VERSION = 1
# The layout of a folder's output that readers of the manifest can rely on; raised when
# a change to the output's columns or files would mislead a reader of the earlier one.
OUTPUT_SCHEMA_VERSION = 1

# Beside the manifest in a folder: writers take turns on it. Not the run's own folder
# lock: a run of one database holds that one on the same folder while it writes here.
LOCK_FILE = ".quendrilax-manifest-lock"
TEMP_FILE = "." + MANIFEST_FILE + ".new"
# Writers hold the lock for one small write each; a wait this long means a writer stuck
# on the file system, and the manifest is then left to the next run.
LOCK_WAIT_SECONDS = 120.0
LOCK_POLL_SECONDS = 0.05
# Conditional writes lost to other writers before giving up; each loss means another
# writer's update went in.
CONFLICT_RETRIES = 50
# The folder of an output written into OUTDIR itself.
OWN_FOLDER = "."
# The formats a manifest entry may name.
_FORMATS = ("jsonl", "parquet", "delta")

Manifest = Dict[str, Any]
Change = Callable[[Manifest], Manifest]


class ManifestError(ValueError):
    """A manifest that cannot be read or written; one line."""


def readable(text: str) -> str:
    """A text as the manifest and the rows give it: \\xNN for each byte that is not
    UTF-8 (kept as a surrogate escape by the file system's decoding)."""
    try:
        data = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate of no byte
        data = text.encode("utf-8", "backslashreplace")
    return data.decode("utf-8", "backslashreplace")


def database_text(identity: DatabaseIdentity) -> str:
    """The value of the __Database column of every row a run of this database writes."""
    return readable(identity.text)


@dataclass(frozen=True)
class RunRecord:
    """One committed run of a database, as its entry records it."""

    started: str
    finished: str
    documents: int
    new: Optional[int]
    changed: Optional[int]
    deleted: Optional[int]
    attachments: int
    complete: bool

    def as_json(self) -> Dict[str, Any]:
        return {"started": self.started, "finished": self.finished,
                "documents": self.documents, "new": self.new, "changed": self.changed,
                "deleted": self.deleted, "attachments": self.attachments,
                "complete": self.complete}


def entry(identity: DatabaseIdentity, folder: str, fmt: str, run: RunRecord,
          previous: Optional[Dict[str, Any]], added: bool,
          partition: Optional[str] = None) -> Dict[str, Any]:
    """The entry of a database after a committed run. `previous` is the entry its folder
    had; `added`: the run added to the export that entry describes (rather than writing
    the output anew), so an earlier complete run still describes part of what it holds."""
    last = run.as_json()
    if run.complete:
        last_complete: Optional[Dict[str, Any]] = last
    elif added and previous is not None and previous.get("database") == database_text(
            identity) and previous.get("format") == fmt:
        last_complete = previous.get("last_complete_run")
    else:
        last_complete = None
    found = {"database": database_text(identity), "server": readable(identity.server),
             "path": readable(identity.path), "folder": readable(folder), "format": fmt,
             "schema_version": OUTPUT_SCHEMA_VERSION, "last_run": last,
             "last_complete_run": last_complete}
    if partition is not None:
        found["partition"] = partition
    return found


def empty() -> Manifest:
    return {"manifest": MANIFEST_VERSION, "databases": []}


def find(manifest: Manifest, folder: str) -> Optional[Dict[str, Any]]:
    """The entry of the database in `folder`, or None."""
    wanted = readable(folder)
    for found in manifest["databases"]:
        if found.get("folder") == wanted:
            return dict(found)
    return None


def with_entry(manifest: Manifest, new: Dict[str, Any]) -> Manifest:
    """The manifest with `new` in place of its folder's entry (or added), in folder order."""
    kept = [e for e in manifest["databases"] if e.get("folder") != new["folder"]]
    kept.append(new)
    kept.sort(key=lambda e: str(e.get("folder")))
    return {**manifest, "manifest": MANIFEST_VERSION, "databases": kept}


def parse(data: bytes, where: str) -> Manifest:
    """A manifest's content, checked as far as a writer relies on it; ManifestError for
    one that is damaged or of a later version."""
    advice = "move it aside and run again: the next runs write a new one"
    try:
        manifest = json.loads(data)
    except ValueError as e:
        raise ManifestError(f"{where} is not a manifest ({e}); {advice}") from None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("databases"), list):
        raise ManifestError(f"{where} is not a manifest (no list of databases); {advice}")
    version = manifest.get("manifest")
    if type(version) is not int or version < 1:
        raise ManifestError(f"{where} is not a manifest (no version); {advice}")
    if version > MANIFEST_VERSION:
        raise ManifestError(f"{where} was written by a later version (manifest {version}); "
                            "update quendrilax to update it")
    # A manifest its readers refuse is not one to add to either.
    try:
        manifest_entries(data, where)
    except ManifestError as e:
        raise ManifestError(f"{e}; {advice}") from None
    return manifest


def manifest_entries(text: bytes, where: str) -> List[Dict[str, Any]]:
    """The entries of a manifest's text, each with a "database" text, a "folder" that
    stays inside OUTDIR (a relative path without ".." parts, or ".") and a "format";
    ManifestError with one line otherwise."""
    try:
        data = json.loads(text)
    except ValueError:
        raise ManifestError(f"{where} is not JSON") from None
    entries = data.get("databases") if isinstance(data, dict) else None
    if not isinstance(entries, list):
        raise ManifestError(f"{where} lists no databases")
    for entry in entries:
        if not isinstance(entry, dict):
            raise ManifestError(f"{where} holds an entry that is not an object")
        folder = entry.get("folder")
        if (not isinstance(folder, str) or not folder or "\0" in folder
                or folder.startswith(("/", "\\"))
                or any(part == ".." for part in folder.replace("\\", "/").split("/"))):
            raise ManifestError(f"{where} names a folder outside its own: {folder!r}")
        if entry.get("format") not in _FORMATS:
            raise ManifestError(f"{where}: the entry of folder {folder!r} names no format "
                                f"({', '.join(_FORMATS)})")
        if not isinstance(entry.get("database"), str):
            raise ManifestError(f"{where}: the entry of folder {folder!r} names no database")
    return entries


def render(manifest: Manifest) -> bytes:
    return (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


# -- in a folder ---------------------------------------------------------------


def read_folder(root: Path) -> Optional[Manifest]:
    """The manifest in a folder, None when there is none."""
    path = Path(root) / MANIFEST_FILE
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ManifestError(f"cannot read {path}: {e.strerror}") from None
    return parse(data, str(path))


def update_folder(root: Path, change: Change, wait: float = LOCK_WAIT_SECONDS) -> Manifest:
    """Applies `change` to the folder's manifest (an empty one when there is none) and
    writes the result, one writer at a time; returns it."""
    root = Path(root)
    try:
        fd = disk.create_file(root / LOCK_FILE, os.O_RDWR | os.O_NOFOLLOW)
    except OSError as e:
        raise ManifestError(f"cannot lock {root / MANIFEST_FILE}: {e.strerror}") from None
    try:
        if not disk.wait_for_lock(fd, wait, LOCK_POLL_SECONDS):
            raise ManifestError(f"another writer has held {root / LOCK_FILE} for "
                                f"{wait:g} s; {MANIFEST_FILE} was not updated")
        manifest = change(read_folder(root) or empty())
        _replace_file(root, render(manifest))
        return manifest
    finally:
        os.close(fd)


def _replace_file(root: Path, data: bytes) -> None:
    temp = root / TEMP_FILE
    try:
        # The run's file mode, or the tighter mode its owner gave the manifest.
        fd = disk.create_file(temp, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW,
                              replacing=root / MANIFEST_FILE)
        try:
            disk.write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, root / MANIFEST_FILE)
        disk.sync(root)
    except OSError as e:
        disk.remove(temp)
        raise ManifestError(f"cannot write {root / MANIFEST_FILE}: {e.strerror or e}") from None


# -- on an object store ----------------------------------------------------------


def read_store(store: Any, where: str) -> Tuple[Optional[Manifest], Dict[str, str]]:
    """The manifest at the root of an obstore store and the version it was read at (its
    ETag, and its version where the store keeps versions); (None, {}) when there is none."""
    import obstore

    try:
        got = obstore.get(store, MANIFEST_FILE)
        data = bytes(got.bytes())
    except FileNotFoundError:
        return None, {}
    except Exception as e:  # noqa: BLE001 - the store's errors share no base we need
        raise ManifestError(f"cannot read {where}: {_one_line(e)}") from None
    meta: Dict[str, Any] = dict(got.meta)
    read_at = {k: str(meta[k]) for k in ("e_tag", "version") if meta.get(k) is not None}
    return parse(data, where), read_at


def update_store(store: Any, change: Change, where: str,
                 retries: int = CONFLICT_RETRIES) -> Manifest:
    """Applies `change` to the manifest at the root of an obstore store (an empty one
    when there is none) and writes the result only if nobody wrote it since it was
    read; read and applied again when somebody did. Returns what was written."""
    import obstore
    from obstore.exceptions import AlreadyExistsError, NotSupportedError, PreconditionError

    for attempt in range(retries + 1):
        current, read_at = read_store(store, where)
        if current is not None and "e_tag" not in read_at:
            raise ManifestError(f"{where}: the store gives no ETag, so the manifest cannot "
                                "be replaced without losing another writer's entry")
        manifest = change(current or empty())
        mode: Any = "create" if current is None else read_at
        try:
            obstore.put(store, MANIFEST_FILE, render(manifest), mode=mode)
            return manifest
        except (AlreadyExistsError, PreconditionError):
            time.sleep(min(0.01 * (attempt + 1), 0.5))  # another writer came first
        except (NotSupportedError, NotImplementedError):
            raise ManifestError(f"{where}: the store takes no conditional write, so the "
                                "manifest cannot be replaced without losing another "
                                "writer's entry") from None
        except Exception as e:  # noqa: BLE001
            raise ManifestError(f"cannot write {where}: {_one_line(e)}") from None
    raise ManifestError(f"{where}: other writers replaced it {retries + 1} times while this "
                        "run tried to; it was not updated")


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__
