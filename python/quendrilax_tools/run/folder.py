"""What an output folder holds, and the rules a run into it follows.

The state records the format, the database and the selection of the export a
folder holds. An --incremental run adds to that export only: one that asks for
another format, database or selection is refused before anything is touched.
A full run replaces it, except that a full run stopped by --limit would leave
fewer documents than a complete export there: that takes --replace.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Collection, Dict, Optional, Tuple

from quendrilax_tools import disk
from quendrilax_tools.formats.attachments import FILES_DIR
from quendrilax_tools.formats.contract import marker_format
from quendrilax_tools.formats.state import State
from quendrilax_tools.formats.store_bounds import StoreBoundsError, store_bounds
from quendrilax_tools.identity import DatabaseIdentity, identify, names_one_database
from quendrilax_tools.locations import (
    Location,
    LocationError,
    is_address,
    parse_location,
    printable_address,
)

# What must agree for an incremental run to add to what a folder holds, besides the
# database (same_database).
_SAME_EXPORT = ("format", "formula", "items", "view_title", "view")
# Keys that a full record written before they existed stands for None: such an
# export was of no view, and an incremental run through one is another selection.
_NONE_UNLESS_RECORDED = ("view",)


class FolderRefused(Exception):
    """A run that would damage what the folder holds, refused before anything
    is touched; the text is one line saying what it holds and what to do."""


class FolderError(Exception):
    """A folder that cannot be used; the text is one line saying why."""


# The formats that write to an address; the others need a folder's renames to commit.
ADDRESS_FORMATS = ("delta",)


def output_location(outdir: str, fmt: str) -> Location:
    """OUTDIR as the run uses it; an address is refused for a format that needs a
    folder, and checked (scheme, bucket, prefix, and the endpoint and the bounds on
    waiting for its store that the environment sets) for one that takes it."""
    if is_address(outdir) and fmt not in ADDRESS_FORMATS:
        raise FolderRefused(f"{printable_address(outdir)} is an address, not a folder: the "
                            f"{fmt} format writes to a local folder only; use --format delta "
                            "to write to an object store")
    try:
        location = parse_location(outdir)
        if not location.is_local:
            location.check_endpoint()
            store_bounds()
    except (LocationError, StoreBoundsError) as e:
        raise FolderRefused(str(e)) from None
    return location


def prepare(location: Location) -> Path:
    """Creates the output folder and returns it, or says in one line why it cannot
    be used."""
    outdir = location
    folder = location.path
    assert folder is not None
    try:
        disk.make_folder(folder, parents=True)
    except FileExistsError:
        raise FolderError(f"output folder {outdir} is a file; give a folder") from None
    except OSError as e:
        raise FolderError(f"cannot create output folder {outdir}: {e.strerror}; "
                          "give a folder you can write to") from None
    if not folder.is_dir():
        raise FolderError(f"output folder {outdir} is not a folder; give a folder")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FolderError(f"output folder {outdir} is not writable; give a folder you can "
                          "write to")
    return folder


def export_of(fmt: str, server: str, database: str, formula: Optional[str],
              items: Optional[Collection[str]], view_title: Optional[str],
              since: Optional[str], view: Optional[str] = None) -> Dict[str, Any]:
    """The record of the export a folder holds, as the state stores it; `since`
    is the --since of its selection, `view` the view it lists the documents of. The
    database is recorded as typed (for messages) and by its identity, resolved here
    (for comparing)."""
    return {"format": fmt, "server": server, "database": database,
            "identity": identify(server, database).as_record(), "formula": formula,
            "items": list(items) if items else None, "view_title": view_title, "since": since,
            "view": view}


def recorded_identity(export: Dict[str, Any]) -> Tuple[Optional[DatabaseIdentity], bool]:
    """The identity of the database an export record names, and whether it is certain.

    A record written before identities were recorded holds the name as typed: a
    server's database or an absolute path still says which database it is; a relative
    name is resolved from here, which is the database it meant only if that run started
    in the same working folder (not certain). (None, True) for a record that names no
    database.
    """
    if "identity" in export:
        return DatabaseIdentity.from_record(export["identity"]), True
    database = export.get("database")
    if not isinstance(database, str) or not database:
        return None, True
    server = export.get("server") or ""
    if not isinstance(server, str):
        return None, True
    return identify(server, database), names_one_database(server, database)


def recorded_export(state: State) -> Optional[Dict[str, Any]]:
    """The export the folder holds as far as its state says: the record, or for a
    folder written before it was recorded, the format of its marker alone."""
    if state.export is not None:
        return state.export
    if state.marker is not None:
        return {"format": marker_format(state.marker)}
    return None


def describe(export: Dict[str, Any]) -> str:
    server = export.get("server")
    what = f"a {export.get('format')} export"
    identity = DatabaseIdentity.from_record(export.get("identity"))
    if identity is not None:
        what += f" of {identity.text}"
    elif export.get("database") is not None:
        name = f"{server}!!{export['database']}" if server else export["database"]
        what += f" of {name}"
    selection = [f"{label} {export[key]!r}" for key, label in
                 (("view", "--view"), ("formula", "--formula"), ("items", "--items"),
                  ("view_title", "--view-title"), ("since", "--since"))
                 if export.get(key) is not None]
    if selection:
        what += " (" + ", ".join(selection) + ")"
    return what


def check_incremental(outdir: Location, recorded: Optional[Dict[str, Any]],
                      wanted: Dict[str, Any]) -> None:
    """An incremental run adds to the export the folder holds, or to none."""
    if recorded is None:
        return
    asked = describe({**wanted, "since": None})
    differ = [key for key in _SAME_EXPORT
              if (key in recorded or (key in _NONE_UNLESS_RECORDED and "database" in recorded))
              and recorded.get(key) != wanted[key]]
    same = same_database(recorded, wanted)
    if differ or same is False:
        raise FolderRefused(f"{outdir} holds {describe(recorded)}, not {asked}; run without "
                            "--incremental to replace it, or give another folder")
    if same is None:
        wanted_identity, _ = recorded_identity(wanted)
        this = wanted_identity.text if wanted_identity is not None else wanted["database"]
        raise FolderRefused(f"{outdir} holds {describe(recorded)}, a name relative to the "
                            f"folder where an earlier version's run started, which from here "
                            f"does not lead to {this}; run once from that folder with the "
                            "name as typed then to go on with it, run without --incremental "
                            "to replace it, or give another folder")


def same_database(recorded: Dict[str, Any], wanted: Dict[str, Any]) -> Optional[bool]:
    """Whether the two export records name one database; None when the recorded name
    cannot be told (relative, from an earlier version, and leading elsewhere from
    here). A record that names no database (only a format) agrees with any."""
    if "identity" not in recorded and "database" not in recorded:
        return True
    mine, certain = recorded_identity(recorded)
    theirs, _ = recorded_identity(wanted)
    if mine is not None and theirs is not None and mine.key == theirs.key:
        return True
    return False if certain else None


def check_limit(outdir: Location, state: State, limit: Optional[int], replace: bool) -> None:
    """A full run with --limit does not replace a complete export unasked."""
    if limit is None or replace or state.marker is None or state.unfinished:
        return
    recorded = recorded_export(state) or {}
    raise FolderRefused(f"{outdir} holds a complete export ({describe(recorded)}); --limit "
                        f"{limit} would replace it with at most {limit} documents: add "
                        "--replace to do so, --incremental to add to it, or give another "
                        "folder")


def remove_unreferenced_files(outdir: Path, referenced: Collection[str]) -> None:
    """After a full run's commit: the files no committed document names go."""
    folder = outdir / FILES_DIR
    for name in disk.entries(folder):
        if name not in referenced:
            disk.remove(folder / name)
