"""A committed run's entry in the manifest at the root of its output (manifest.py).

The root is the OUTDIR the user gave: the run's own folder for a run of one database
(folder "."), the folder above the databases' folders for a run of many. A folder root
is updated under its lock file, an address (Delta on an object store) by a conditional
write. A failure here leaves the committed data as it is: the caller reports it as a
line of its own, and the database's next run writes its entry.
"""

from __future__ import annotations

from typing import Optional

from quendrilax_tools import manifest, time_text
from quendrilax_tools.formats.object_files import open_store
from quendrilax_tools.identity import DatabaseIdentity
from quendrilax_tools.locations import LocationError, parse_location, printable_address
from quendrilax_tools.options import RunResult


def run_record(result: RunResult, started: str) -> manifest.RunRecord:
    """What the entry says of a run that has committed."""
    return manifest.RunRecord(
        started=started, finished=time_text.now(), documents=result.documents,
        new=result.new, changed=result.changed, deleted=result.deleted,
        attachments=result.attachments, complete=not result.unfinished)


def record_run(root: str, folder: str, identity: DatabaseIdentity, fmt: str,
               run: manifest.RunRecord, added: bool,
               partition: Optional[str] = None) -> Optional[str]:
    """Puts the run's entry into the manifest at `root`; None when done, else the line
    that says why it is not (the run's data is committed all the same). `added`: the
    run added to the export its folder held (see manifest.entry); `partition`: the
    database's partition of one table (--one-table)."""

    def change(current: manifest.Manifest) -> manifest.Manifest:
        previous = manifest.find(current, folder)
        return manifest.with_entry(current, manifest.entry(identity, folder, fmt, run,
                                                           previous, added, partition))

    try:
        location = parse_location(root)
        if location.path is not None:
            manifest.update_folder(location.path, change)
        else:
            # Messages never show an address's user part.
            where = printable_address(location.child(manifest.MANIFEST_FILE))
            try:
                store = open_store(location)
            except Exception as e:  # noqa: BLE001 - the store's configuration errors
                reason = (str(e).strip().splitlines() or [type(e).__name__])[0]
                raise manifest.ManifestError(f"cannot use {printable_address(str(location))} for "
                                             f"{manifest.MANIFEST_FILE}: {reason}") from None
            manifest.update_store(store, change, where)
    except (manifest.ManifestError, LocationError) as e:
        return not_updated(str(e))
    except KeyboardInterrupt:
        # The export is committed: Ctrl-C now must not report it undone (nor have a
        # many-database run remove the folder it made).
        return not_updated("interrupted")
    return None


def not_updated(why: str) -> str:
    return (f"the export is committed, but {manifest.MANIFEST_FILE} was not updated: {why}; "
            "an --incremental run of the database updates it")
