"""files/ shared by every database of one table (--one-table).

The files are named by their content, so one stored file serves every database whose
rows name it; the paths in the rows are relative to the table's root (files/...), as
in any output. Two rules differ from a folder of one database's own:
- the scratch folder is the database's own (OUTDIR/<folder>/.quendrilax-run): runs of
  other databases use files/ at the same time, and each removes its scratch folder;
- a failed run leaves the files it added: another database's run may have found one
  of them there and named it in rows it has committed since. A file no row names is
  harmless (its name says its content), and removing one another run named is not.
For the same reason no run removes files from files/ that its own rows no longer name.
"""

from __future__ import annotations

from pathlib import Path

from quendrilax_tools.formats.attachments import SCRATCH_DIR, AttachmentStore


class SharedAttachmentStore(AttachmentStore):
    """An AttachmentStore over the table's files/, with the scratch folder in the
    database's own folder (on the same file system: files move in by a rename)."""

    def __init__(self, root: Path, own_folder: Path) -> None:
        super().__init__(root)
        self.scratch = Path(own_folder) / SCRATCH_DIR

    def forget_new_files(self) -> None:
        """The run failed: its files stay (see the module text); only its record of
        them goes."""
        self.created.clear()
        self.referenced.clear()
        self._unsynced.clear()
        self.made_files_folder = False
