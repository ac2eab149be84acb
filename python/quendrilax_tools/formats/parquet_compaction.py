"""Compaction of a Parquet output: the parts of documents/ and attachments/ read in
their order and written again as few parts, at the commit of the run that asks for it.

Every row keeps its place (parts in the order of their numbers, rows in order within
a part), so a reader's "last row of each __UNID" is the same before and after. When
no history is to be kept, only the current documents stay: the last row of each
__UNID unless it is a deletion, and the attachment rows of those versions (the same
__UNID and __ModifyDateText). Rows are streamed a batch at a time, so memory stays
what one batch takes, plus one flag per document row while its history is dropped.

This module only writes new files; which parts are replaced, and how the folder
moves from the old set to the new one all at once, is the format's commit.
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable, Dict, List, Optional, Protocol, Sequence, Set, Tuple

import pyarrow as pa
import pyarrow.parquet as pq

from quendrilax_tools.formats.arrow_columns import conform, unified_schema
from quendrilax_tools.rules import DELETED, MODIFIED_TEXT, UNID

# Which rows of each part stay (None: all of them), part by part.
RowsKept = Optional[List[bytearray]]
# (__UNID, __ModifyDateText) of each document version that stays.
Versions = Set[Tuple[str, Optional[str]]]


def _columns(path: Path, wanted: Sequence[str]) -> Dict[str, List[object]]:
    """The columns of `wanted` that the part has, as lists."""
    names = pq.read_schema(path).names
    present = [c for c in wanted if c in names]
    table = pq.read_table(path, columns=present)
    return {c: table.column(c).to_pylist() for c in present}


def current_documents(parts: Sequence[Path]) -> Tuple[List[bytearray], Versions]:
    """Which document rows are current (the last of their __UNID, not a deletion),
    and the versions they are. A row without a __UNID stays: nothing says it was
    replaced."""
    # __UNID -> (part, row, its __ModifyDateText, whether it is a deletion)
    last: Dict[str, Tuple[int, int, Optional[str], bool]] = {}
    kept: List[bytearray] = []
    for p, path in enumerate(parts):
        columns = _columns(path, (UNID, DELETED, MODIFIED_TEXT))
        unids = columns.get(UNID, [])
        flags = bytearray(len(unids))
        deleted = columns.get(DELETED) or [False] * len(unids)
        modified = columns.get(MODIFIED_TEXT) or [None] * len(unids)
        for r, unid in enumerate(unids):
            if not isinstance(unid, str):
                flags[r] = 1
                continue
            text = modified[r]
            last[unid] = (p, r, text if isinstance(text, str) else None, deleted[r] is True)
        kept.append(flags)
    versions: Versions = set()
    for unid, (p, r, modified_text, is_deletion) in last.items():
        if not is_deletion:
            kept[p][r] = 1
            versions.add((unid, modified_text))
    return kept, versions


def current_attachments(parts: Sequence[Path], versions: Versions) -> List[bytearray]:
    """Which attachment rows belong to a current document version."""
    kept = []
    for path in parts:
        columns = _columns(path, (UNID, MODIFIED_TEXT))
        unids = columns.get(UNID, [])
        modified = columns.get(MODIFIED_TEXT) or [None] * len(unids)
        kept.append(bytearray(1 if (u, m) in versions else 0 for u, m in zip(unids, modified)))
    return kept


def documents_schema(parts: Sequence[Path]) -> pa.Schema:
    """One schema for every part's columns, with their descriptions."""
    return unified_schema(pq.read_schema(path) for path in parts)


class PartSink(Protocol):
    """Where the rows of one new part go: a row group a write()."""

    def write(self, batch: pa.RecordBatch) -> None: ...

    def close(self) -> None: ...


def rewrite(parts: Sequence[Path], schema: pa.Schema, kept: RowsKept, new_part: Callable[[], Path],
            open_part: Callable[[Path, pa.Schema], PartSink], part_rows: int,
            batch_rows: int) -> List[Path]:
    """Writes the rows of `parts` (those `kept` says, all when None) into new parts
    of `schema`, each opened by `open_part`, a new one begun after `part_rows` rows;
    returns the new parts."""
    written: List[Path] = []
    sink: Optional[PartSink] = None
    rows_in_part = 0
    try:
        for p, path in enumerate(parts):
            offset = 0
            for batch in pq.ParquetFile(path).iter_batches(batch_size=batch_rows):
                n = batch.num_rows
                if kept is not None:
                    mask = pa.array(kept[p][offset:offset + n], pa.uint8()).cast(pa.bool_())
                    batch = batch.filter(mask)
                offset += n
                if batch.num_rows == 0:
                    continue
                if sink is None:
                    target = new_part()
                    written.append(target)
                    sink = open_part(target, schema)
                    rows_in_part = 0
                sink.write(conform(batch, schema))
                rows_in_part += batch.num_rows
                if rows_in_part >= part_rows:
                    full: PartSink = sink
                    sink = None
                    full.close()
    finally:
        if sink is not None:
            sink.close()
    return written


def referenced_files(parts: Sequence[Path]) -> Set[str]:
    """The paths (relative to OUTDIR) that the attachment rows of `parts` name."""
    found: Set[str] = set()
    for path in parts:
        for value in _columns(path, ("path",)).get("path", []):
            if isinstance(value, str):
                found.add(value)
    return found
