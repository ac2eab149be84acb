"""An incremental run's changes to a Delta table, as files removed and files added.

deltalake's merge joins the run's rows with the whole table and rewrites every file that
holds a matched row, holding much of it in memory. A run knows which rows it replaces or
removes (their key), so it finds the files that hold them by reading their key columns
alone, and copies the other rows of those files, batch by batch, into new data files; the
files that hold none stay as they are. The run's own rows go into new files too, and one
commit removes the old files and adds the new (delta_tables.py): readers see the previous
version or this one, and every row of a key once.

Without deletion vectors (deltalake writes none, and a table with them is one that
`to_pyarrow_dataset()` refuses) a file that holds a changed row is rewritten whole; the
table's files are bounded (delta_files.py), so that costs one file's rows, not the table's.
"""

from __future__ import annotations

import time
from typing import Any, Iterable, Iterator, List, Sequence, Set, Tuple

import pyarrow as pa

from quendrilax_tools.formats.delta_files import DataFiles, as_delta_types
from quendrilax_tools.rules import UNID

_BATCH_ROWS = 16_384
_KEY_SEPARATOR = "\x1f"


def _joined_key(columns: Sequence[Any]) -> Any:
    """One text per row for a key of several columns (null when a part is null)."""
    import pyarrow.compute as pc

    texts = [pc.cast(c, pa.string()) for c in columns]
    return pc.binary_join_element_wise(*texts, _KEY_SEPARATOR)


class Replaced:
    """Which rows of the table the run's commit takes out: those whose __UNID the run
    removes, and those whose key one of the run's rows has."""

    def __init__(self, key: Sequence[str], removed: Iterable[str], source: pa.Table) -> None:
        self.key = tuple(key)
        unids: Set[str] = set(removed)
        if self.key == (UNID,) or source.num_rows == 0:
            unids.update(u for u in source.column(UNID).to_pylist() if u is not None)
            self._keys = None
        else:
            self._keys = pa.array(
                sorted({k for k in _joined_key([source.column(c) for c in self.key]).to_pylist()
                        if k is not None}), pa.string())
        self._unids = pa.array(sorted(unids), pa.string())

    @property
    def empty(self) -> bool:
        return len(self._unids) == 0 and (self._keys is None or len(self._keys) == 0)

    def mask(self, rows: Any) -> Any:
        """True for each row of `rows` (a batch or table holding the key columns) that
        goes."""
        import pyarrow.compute as pc

        found = pc.is_in(rows.column(UNID), value_set=self._unids)
        if self._keys is not None and len(self._keys):
            joined = _joined_key([rows.column(c) for c in self.key])
            found = pc.or_(found, pc.is_in(joined, value_set=self._keys))
        return pc.fill_null(found, False)


def _log_paths(table: Any) -> List[Tuple[str, int]]:
    """(path as the log names it, size) of every live data file of the version read."""
    actions = pa.table(table.get_add_actions(flatten=True))
    return list(zip(actions.column("path").to_pylist(), actions.column("size_bytes").to_pylist()))


def _fragments(table: Any) -> Iterator[Tuple[Any, str, int, pa.Schema]]:
    """Each data file as a dataset fragment, with its log path and size."""
    dataset = table.to_pyarrow_dataset()
    live = _log_paths(table)
    for fragment in dataset.get_fragments():
        where = fragment.path.replace("\\", "/")
        for path, size in live:
            if where == path or where.endswith("/" + path):
                yield fragment, path, size, dataset.schema
                break
        else:
            raise ValueError(f"the data file {where} is not one the table's log names")


def rewrite(table: Any, replaced: Replaced, files: DataFiles) -> List[Any]:
    """Copies the rows that stay of every file that holds a row that goes into `files`;
    returns the RemoveAction of each such file."""
    removes: List[Any] = []
    if replaced.empty:
        return removes
    import pyarrow.compute as pc
    from deltalake.transaction import RemoveAction

    for fragment, path, size, schema in _fragments(table):
        keys = fragment.to_table(schema=schema, columns=list(replaced.key), use_threads=False)
        if not pc.any(replaced.mask(keys)).as_py():
            continue
        # Little read ahead: one file's rows are what the rewrite holds.
        for batch in fragment.to_batches(schema=schema, batch_size=_BATCH_ROWS,
                                         batch_readahead=2, fragment_readahead=1,
                                         use_threads=False):
            kept = batch.filter(pc.invert(replaced.mask(batch)))
            files.write(as_delta_types(kept))
        removes.append(RemoveAction(path, True, int(time.time() * 1000), size))
    files.close_file()
    return removes
