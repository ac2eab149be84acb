"""One table of many databases (--one-table): where one database's rows go.

Every database of the run writes its rows into the shared datasets under OUTDIR
(documents/ and attachments/), each into a hive-style partition folder of its own,
`quendrilax_folder=<its folder>`, and its attachment files into the shared files/.
What the database's next run needs (its state, its lock, its schema.json) stays in its
own folder, OUTDIR/<folder>, as in a run of many databases without one table: a run
still commits, or is undone, for its database alone, and two databases' runs never
touch one file of the table, so their commits cannot conflict.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from quendrilax_tools.rules import DATABASE_FOLDER

# The table's documents dataset under OUTDIR (Parquet's DATASET_DIR).
DOCUMENTS_DIR = "documents"


@dataclass(frozen=True)
class TablePartition:
    """The table at `root` (OUTDIR) and the database whose folder under it is `folder`."""

    root: Path
    folder: str

    @property
    def name(self) -> str:
        """The partition folder's name in each dataset of the table. A database folder's
        name holds letters, digits, ".", "_" and "-" only (many/naming.py), so it is a
        partition value every reader takes as it is."""
        return f"{DATABASE_FOLDER}={self.folder}"

    def dataset(self, sub: str) -> Path:
        """The database's partition of the table's dataset `sub` (documents, attachments)."""
        return self.root / sub / self.name


def is_partition(entry: str) -> bool:
    """Whether a name in a dataset folder is a database's partition of one table."""
    return entry.startswith(DATABASE_FOLDER + "=")


def collides(column: str) -> bool:
    """Whether a document column would be taken for the partition column: readers match
    column names without regard to case (DuckDB), so any spelling of it does."""
    return column.casefold() == DATABASE_FOLDER.casefold()
