"""record_batches() and to_arrow(): a database's documents as Arrow data, one column
per field (see arrow_columns). pyarrow is an optional extra: it is imported at the first
call, and its absence is one clear ImportError."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator, Optional

from quendrilax_tools.calls import arguments
from quendrilax_tools.faces.documents import DocumentStream, documents

if TYPE_CHECKING:
    import pyarrow

BATCH_SIZE = 10_000
NEEDS_PYARROW = "needs pyarrow: pip install quendrilax[parquet]"


def _columns(what: str) -> Any:
    try:
        from quendrilax_tools.formats import arrow_columns
    except ImportError as e:
        if (getattr(e, "name", None) or "").split(".")[0] == "pyarrow" or "pyarrow" in str(e):
            raise ImportError(f"{what} {NEEDS_PYARROW}", name="pyarrow") from None
        raise
    return arrow_columns


def _batch_size(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"batch_size must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"batch_size must be at least 1, not {value}")
    return value


def record_batches(
    database: arguments.PathArgument,
    *,
    server: str = "",
    formula: Optional[str] = None,
    items: Optional[arguments.ItemsArgument] = None,
    since: Optional[arguments.SinceArgument] = None,
    view: Optional[str] = None,
    limit: Optional[int] = None,
    batch_size: int = BATCH_SIZE,
    view_title: Optional[str] = None,
) -> Iterator["pyarrow.RecordBatch"]:
    """The documents of `database` as pyarrow.RecordBatches of at most batch_size rows.

    One column per field, typed by the kind of its values; a field holding another kind
    in a later document gets a further column (NAME__KIND), so a later batch may have
    columns an earlier one lacks: to_arrow() gives one table over all of them. The other
    arguments are those of documents(), checked at once; the export starts at the first
    batch asked for, and stops when the iterator is closed or collected.
    """
    columns = _columns("record_batches()")
    size = _batch_size(batch_size)
    stream = documents(database, server=server, items=items, since=since, formula=formula,
                       view=view, limit=limit, view_title=view_title)
    return _batches(stream, columns.BatchBuilder(batch_rows=size))


def _batches(stream: DocumentStream, builder: Any) -> Iterator["pyarrow.RecordBatch"]:
    with stream:
        for document in stream:
            if builder.add(document):
                yield builder.take()
    last = builder.take()
    if last is not None:
        yield last


def to_arrow(
    database: arguments.PathArgument,
    *,
    server: str = "",
    formula: Optional[str] = None,
    items: Optional[arguments.ItemsArgument] = None,
    since: Optional[arguments.SinceArgument] = None,
    view: Optional[str] = None,
    limit: Optional[int] = None,
    batch_size: int = BATCH_SIZE,
    view_title: Optional[str] = None,
) -> "pyarrow.Table":
    """The documents of `database` as one pyarrow.Table whose schema unites every
    batch's (record_batches() with the same arguments); .to_pandas() from there."""
    columns = _columns("to_arrow()")
    batches = list(record_batches(database, server=server, formula=formula, items=items,
                                  since=since, view=view, limit=limit,
                                  batch_size=batch_size, view_title=view_title))
    return columns.table(batches)
