"""One table of many databases, or a folder per database: an OUTDIR holds one layout.

A run with --one-table writes its rows into the table's partition and keeps its state
in its database's folder; a run without it keeps both in the folder. Mixing the two
under one OUTDIR would leave rows that no reader of either layout sees (a database's
parts in its folder beside a table, or a table's partition beside folders of their
own), so a run of the other layout is refused before anything is touched, whether it
adds to the export or replaces it.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Dict, Optional

from quendrilax_tools import manifest
from quendrilax_tools.formats.state import STATE_FILE
from quendrilax_tools.formats.table_partition import DOCUMENTS_DIR, TablePartition, is_partition
from quendrilax_tools.run.folder import FolderRefused

_OTHER_OUTDIR = "give another OUTDIR"


def partition_of(folder: Optional[Path], root: str, name: str) -> TablePartition:
    """The partition of the table at `root` for the database whose folder under it is
    `name`; FolderRefused when the run has no folder of its own under a folder root."""
    if folder is None or name == manifest.OWN_FOLDER or os.path.isabs(name) \
            or Path(folder).resolve() != (Path(root) / name).resolve():
        raise FolderRefused("--one-table keeps each database's state in a folder of its "
                            "own under OUTDIR: export the databases as a run of many "
                            "(run_database(..., manifest_root=OUTDIR, manifest_folder=NAME) "
                            "with OUTDIR/NAME as its folder)")
    return TablePartition(Path(root), name)


def check_layout(folder: Optional[Path], root: str, marker: Optional[Dict[str, Any]],
                 one_table: bool) -> None:
    """FolderRefused when the run's layout is not the one its folder and its OUTDIR
    (`root`, where the manifest is) hold."""
    if folder is None:
        return
    root_path = Path(root)
    if marker is not None and ("one_table" in marker) != one_table:
        if one_table:
            raise FolderRefused(f"{folder} holds a database's export of its own, not its "
                                "part of one table; run without --one-table, or "
                                f"{_OTHER_OUTDIR}")
        raise FolderRefused(f"{folder} holds a database's part of one table (--one-table); "
                            f"run with --one-table, or {_OTHER_OUTDIR}")
    entries = _manifest_entries(root_path)
    if one_table:
        if any("partition" not in e for e in entries) or (root_path / STATE_FILE).exists():
            raise FolderRefused(f"{root} holds databases exported each into a folder of its "
                                "own; --one-table writes one table of many databases: run "
                                f"without --one-table, or {_OTHER_OUTDIR}")
    elif any("partition" in e for e in entries) or _holds_partitions(root_path):
        raise FolderRefused(f"{root} holds one table of many databases (--one-table); run "
                            f"with --one-table, or {_OTHER_OUTDIR}")


def _manifest_entries(root: Path) -> "list[Dict[str, Any]]":
    """The manifest's entries; none for a manifest that cannot be read (the run's
    manifest update says so once the run has committed)."""
    try:
        found = manifest.read_folder(root)
    except manifest.ManifestError:
        return []
    return list(found["databases"]) if found is not None else []


def _holds_partitions(root: Path) -> bool:
    try:
        return any(is_partition(n) for n in os.listdir(root / DOCUMENTS_DIR))
    except (FileNotFoundError, NotADirectoryError):
        return False
