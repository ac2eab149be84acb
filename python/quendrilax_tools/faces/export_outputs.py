"""Where the outputs under one OUTDIR are, for the readers of what an export holds now.

An OUTDIR that holds manifest.json lists its databases there (folder, format, database).
One without it (written before the manifest was kept) is read from what its folders
hold: OUTDIR itself when it holds an output, else each folder just under it that does.
A folder's format and database come from its state (state.sqlite, read only), or for
a Delta table from the table itself; its committed marker says which files the last
committed run left (in one table of many databases, in the database's partition of
the table, which the marker names), so that a reader never takes in what a run still
writing, or one killed before its commit, left there.
"""

from __future__ import annotations

import json
import os
import sqlite3
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

from quendrilax_tools.formats.jsonl import DOCUMENTS_FILE
from quendrilax_tools.formats.schema_file import SCHEMA_FILE
from quendrilax_tools.formats.state import STATE_FILE
from quendrilax_tools.formats.table_partition import is_partition
from quendrilax_tools.locations import Location, LocationError, parse_location
from quendrilax_tools.manifest import MANIFEST_FILE, ManifestError, manifest_entries

DOCUMENTS_DIR = "documents"
DELTA_LOG = "_delta_log"
PART_PREFIX = "part-"


class ExportReadError(ValueError):
    """An OUTDIR, database or column that cannot be read as asked; one line."""


@dataclass
class Output:
    """One database's output under OUTDIR."""

    name: str                    # its folder under OUTDIR, "." for OUTDIR itself
    fmt: str                     # "jsonl", "parquet" or "delta"
    location: Location           # where it is (a folder, or an address for Delta)
    database: Optional[str]      # the database it holds, as the manifest or state says
    marker: Optional[Dict[str, Any]] = None   # the committed marker (folder formats)
    # In one table of many databases (--one-table): the folder whose datasets hold
    # this database's rows, its partition of the table; None, its own folder.
    rows_in: Optional[Path] = None

    @property
    def folder(self) -> Path:
        assert self.location.path is not None
        return self.location.path

    def __str__(self) -> str:
        return str(self.location)


def find_outputs(outdir: Union[str, "os.PathLike[str]"]) -> List[Output]:
    """Every output under OUTDIR (a folder, or an address of Delta tables)."""
    text = os.fspath(outdir)
    try:
        location = parse_location(text)
    except LocationError as e:
        raise ExportReadError(str(e)) from None
    if location.path is None:
        return _store_outputs(location)
    # A folder, or a file:// address of one: any format.
    folder = location.path
    if not folder.is_dir():
        raise ExportReadError(f"{text} is not a folder; give the OUTDIR of an export")
    manifest = folder / MANIFEST_FILE
    if manifest.is_file():
        try:
            entries = manifest_entries(manifest.read_bytes(), str(manifest))
        except ManifestError as e:
            raise ExportReadError(str(e)) from None
        return [_folder_output(folder, e["folder"], e["format"], e["database"])
                for e in entries]
    found = []
    if _folder_format(folder) is not None:
        found.append(_folder_output(folder, ".", None, None))
    else:
        for entry in sorted(os.listdir(folder)):
            sub = folder / entry
            if sub.is_dir() and not sub.is_symlink() and _folder_format(sub) is not None:
                found.append(_folder_output(folder, entry, None, None))
    if not found:
        raise ExportReadError(f"{text} holds no export: no {MANIFEST_FILE}, and no folder "
                              f"with {DOCUMENTS_FILE} or {DOCUMENTS_DIR}/")
    return found


def _folder_output(root: Path, name: str, fmt: Optional[str],
                   database: Optional[str]) -> Output:
    folder = root if name == "." else root / name
    state = read_folder_state(folder)
    marker = state.get("marker") if isinstance(state.get("marker"), dict) else None
    found = _folder_format(folder)
    if found is None:
        raise ExportReadError(f"{folder} holds no output, though {root / MANIFEST_FILE} "
                              "lists it")
    if fmt is None or fmt != found:
        # The folder's own state is the last word on what it holds.
        fmt = found
    if database is None:
        database = _label(state.get("holds"))
    held = marker if marker is not None and marker.get("format", "jsonl") == fmt else None
    partition = (held or {}).get("one_table")
    rows_in = None
    if partition is not None:
        if not isinstance(partition, str) or not is_partition(partition) or "/" in partition:
            raise ExportReadError(f"{folder / STATE_FILE} names no partition of a table: "
                                  f"{partition!r}; run the export again")
        # The table is the one the database's folder lies in, also when that folder
        # is read as an OUTDIR of its own.
        rows_in = folder.resolve().parent
    return Output(name, fmt, parse_location(str(folder)), database, held, rows_in)


def _label(holds: Any) -> Optional[str]:
    """The database an export record names, as it was given to the run."""
    if not isinstance(holds, dict) or not isinstance(holds.get("database"), str):
        return None
    server = holds.get("server")
    return f"{server}!!{holds['database']}" if server else str(holds["database"])


def read_folder_state(folder: Path) -> Dict[str, Any]:
    """The values of a folder's state.sqlite, read without changing it ({} for none)."""
    path = folder / STATE_FILE
    if not path.is_file():
        return {}
    try:
        db = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        try:
            rows = db.execute("SELECT key, value FROM state").fetchall()
        finally:
            db.close()
        return {key: json.loads(value) for key, value in rows}
    except (sqlite3.Error, ValueError) as e:
        raise ExportReadError(f"{path} cannot be read ({e}); run the export again") from None


def _folder_format(folder: Path) -> Optional[str]:
    """The format of the output a folder holds, None when it holds none."""
    documents = folder / DOCUMENTS_DIR
    if (documents / DELTA_LOG).is_dir():
        return "delta"
    marker = read_folder_state(folder).get("marker")
    if isinstance(marker, dict):
        fmt = marker.get("format", "jsonl")
        if fmt in ("jsonl", "parquet"):
            return str(fmt)
    if (folder / DOCUMENTS_FILE).is_file():
        return "jsonl"
    if documents.is_dir() and any(n.startswith(PART_PREFIX) for n in os.listdir(documents)):
        return "parquet"
    if (folder / SCHEMA_FILE).is_file():
        try:
            fmt = json.loads((folder / SCHEMA_FILE).read_bytes()).get("format")
        except (OSError, ValueError, AttributeError):
            return None
        return fmt if fmt in ("jsonl", "parquet") else None
    return None


# -- Delta tables on an object store ---------------------------------------------------


def _store_outputs(location: Location) -> List[Output]:
    """The Delta outputs at an address: those its manifest lists, else the one at the
    address itself, else one under each prefix just below it."""
    try:
        import obstore

        from quendrilax_tools.formats.object_files import open_store
    except ImportError:
        raise ExportReadError(f"reading {location} needs the delta extra: "
                              "pip install quendrilax[delta]") from None
    try:
        store = open_store(location)
        try:
            text = bytes(obstore.get(store, MANIFEST_FILE).bytes())
        except FileNotFoundError:
            text = None
        if text is not None:
            entries = manifest_entries(text, f"{location}/{MANIFEST_FILE}")
            return [Output(e["folder"], e["format"], _child(location, e["folder"]),
                           e["database"]) for e in entries]
        if _has_delta_log(obstore, store, ""):
            return [Output(".", "delta", location, None)]
        listing = obstore.list_with_delimiter(store)
        names = sorted(p.rstrip("/").rpartition("/")[2] for p in listing["common_prefixes"])
        found = [Output(n, "delta", _child(location, n), None) for n in names
                 if _has_delta_log(obstore, store, n + "/")]
    except ManifestError as e:
        raise ExportReadError(str(e)) from None
    except Exception as e:  # noqa: BLE001 - the store's errors (credentials, network)
        from quendrilax_tools.formats.store_errors import describe

        raise ExportReadError(f"cannot read {location}: {describe(e, location.url)}") from None
    if not found:
        raise ExportReadError(f"{location} holds no export: no {MANIFEST_FILE}, and no "
                              f"{DOCUMENTS_DIR}/ table")
    return found


def _has_delta_log(obstore: Any, store: Any, prefix: str) -> bool:
    for chunk in obstore.list(store, prefix=f"{prefix}{DOCUMENTS_DIR}/{DELTA_LOG}/",
                              chunk_size=1):
        if chunk:
            return True
    return False


def _child(location: Location, name: str) -> Location:
    if name == ".":
        return location
    return parse_location(location.child(name))
