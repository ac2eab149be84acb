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
         "last_complete_run": the last run with "complete": true, or null},
        ...]}

Entries are kept in the order of their folders' names; a database's entry is found by
its folder.
"""

from __future__ import annotations

import json
from typing import Any, Dict, List

MANIFEST_FILE = "manifest.json"
MANIFEST_VERSION = 1
# The layout of a folder's output that readers of the manifest can rely on; raised when
# a change to the output's columns or files would mislead a reader of the earlier one.
OUTPUT_SCHEMA_VERSION = 1

# The formats a manifest entry may name.
_FORMATS = ("jsonl", "parquet", "delta")


class ManifestError(ValueError):
    """A manifest that cannot be read; one line."""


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
