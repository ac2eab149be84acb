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

MANIFEST_FILE = "manifest.json"
MANIFEST_VERSION = 1
# The layout of a folder's output that readers of the manifest can rely on; raised when
# a change to the output's columns or files would mislead a reader of the earlier one.
OUTPUT_SCHEMA_VERSION = 1
