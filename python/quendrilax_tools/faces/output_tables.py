"""The committed rows of one output's documents and attachments tables, read with the
columns its schema file names (never guessed), and the current rows among them.

JSON Lines and Parquet keep a change log: the current version of a document is the last
row of its __UNID, unless that row is a deletion. A JSON Lines file is read up to the
size its last committed run left (a run still appending, or one killed while it did,
may have written further), from the file that committed run named (a full run killed
before its commit leaves the earlier file as FILE.old-RUN); Parquet parts are those the
committed marker lists. A Delta table holds the current documents and attachments
itself, at its latest version.
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Tuple

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.json as pj

from quendrilax_tools.faces.export_outputs import ExportReadError, Output
from quendrilax_tools.formats import schema_file
from quendrilax_tools.formats.jsonl import (
    ATTACHMENTS_FILE,
    DOCUMENTS_FILE,
    OLD_SUFFIX,
    replaced_by_uncommitted_run,
)
from quendrilax_tools.formats.parquet import ATTACHMENTS_DIR, DATASET_DIR
from quendrilax_tools.rules import DELETED, MODIFIED, MODIFIED_TEXT, UNID

DOCUMENTS = "documents"
ATTACHMENTS = "attachments"
# A JSON Lines block: lines longer than this are read in one block of the whole file.
JSON_BLOCK_BYTES = 16 << 20
ROW = "__row"

_SIMPLE_TYPES = {"int64": pa.int64(), "int32": pa.int32(), "bool": pa.bool_(),
                 "string": pa.string(), "binary": pa.binary(), "double": pa.float64(),
                 "timestamp[ms, tz=UTC]": pa.timestamp("ms", tz="UTC"),
                 "timestamp[us, tz=UTC]": pa.timestamp("us", tz="UTC")}


def arrow_type(text: str) -> pa.DataType:
    """The Arrow type a schema file spells (pyarrow's spelling of the writers' types)."""
    simple = _SIMPLE_TYPES.get(text)
    if simple is not None:
        return simple
    if text.startswith("list<item: ") and text.endswith(">"):
        return pa.list_(arrow_type(text[len("list<item: "):-1]))
    if text.startswith("map<string, ") and text.endswith(">"):
        return pa.map_(pa.string(), arrow_type(text[len("map<string, "):-1]))
    if text.startswith("struct<low: ") and text.endswith(">"):
        low, _, high = text[len("struct<low: "):-1].partition(", high: ")
        return pa.struct([("low", arrow_type(low)), ("high", arrow_type(high))])
    raise ExportReadError(f"the schema file names a type this version cannot read: {text}")


def arrow_schema(columns: List[Dict[str, str]]) -> pa.Schema:
    """The Arrow schema of a schema file's list of columns. A JSON object keyed by
    column (JSON Lines' __raw, __names) is a struct of the columns it may name."""
    fields = []
    for column in columns:
        if column["arrow"] != schema_file.STRUCT:
            fields.append(pa.field(column["name"], arrow_type(column["arrow"])))
        elif column["kind"] == schema_file.RAW:
            fields.append(pa.field(column["name"], pa.struct(
                [(name, arrow_type(t)) for name, t in schema_file.raw_struct_fields(columns)])))
        else:
            fields.append(pa.field(column["name"], pa.struct(
                [(c["name"], pa.string()) for c in columns if c["kind"] not in
                 (schema_file.HEADER, schema_file.RAW, schema_file.NAMES)])))
    return pa.schema(fields)


def folder_schema(output: Output) -> Optional[Dict[str, Any]]:
    """A folder output's schema file, or the same built from its committed marker when
    the file is missing (an output written before it was kept); None when neither says."""
    path = output.folder / schema_file.SCHEMA_FILE
    try:
        data = json.loads(path.read_bytes())
        if isinstance(data, dict) and data.get("format") == output.fmt:
            return data
    except FileNotFoundError:
        pass
    except (OSError, ValueError) as e:
        raise ExportReadError(f"{path} cannot be read ({e}); run the export again") from None
    names = schema_file.names_from_marker(output.marker)
    return schema_file.schema_of(output.fmt, names) if names is not None else None


def table_schema(output: Output, which: str) -> Optional[pa.Schema]:
    """The schema of an output's documents or attachments table, as its schema file
    (or the Delta table) says; None when nothing says (an old JSON Lines output)."""
    if output.fmt == "delta":
        table = _delta_table(output, which)
        return pa.schema(table.schema().to_arrow()) if table is not None else None
    if which == ATTACHMENTS:
        return arrow_schema(schema_file.attachment_columns(output.fmt))
    described = folder_schema(output)
    return arrow_schema(described[DOCUMENTS]) if described is not None else None


def read_table(output: Output, which: str, columns: Optional[List[str]]) -> pa.Table:
    """The committed rows of an output's table (all versions, for a change log), with
    `columns` (None: all); a column the output's schema lacks is left out."""
    if output.fmt == "delta":
        return _read_delta(output, which, columns)
    schema = table_schema(output, which)
    if schema is not None and columns is not None:
        schema = pa.schema([schema.field(c) for c in columns if c in schema.names])
    if output.fmt == "jsonl":
        return _read_jsonl(output, which, schema)
    return _read_parquet(output, which, schema)


# -- JSON Lines ------------------------------------------------------------------------


def _committed_lines(output: Output, which: str) -> Tuple[str, Optional[int]]:
    """The file that holds the committed lines of a table, and their size (None when no
    marker says: the whole file)."""
    name = DOCUMENTS_FILE if which == DOCUMENTS else ATTACHMENTS_FILE
    path = str(output.folder / name)
    marker = output.marker
    part = marker if which == DOCUMENTS else (marker or {}).get("attachments")
    if not isinstance(part, dict):
        return path, None
    size = part.get("size")
    replaced = replaced_by_uncommitted_run(name, _entries(output.folder), part)
    if replaced is not None:
        return str(output.folder / replaced), _size(size)
    inode = part.get("inode")
    try:
        # The link an earlier version made, known by its inode.
        if inode is not None and os.lstat(path + OLD_SUFFIX).st_ino == inode:
            path += OLD_SUFFIX
    except FileNotFoundError:
        pass
    return path, _size(size)


def _size(size: Any) -> Optional[int]:
    return size if isinstance(size, int) and not isinstance(size, bool) else None


def _entries(folder: Any) -> List[str]:
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def _read_jsonl(output: Output, which: str, schema: Optional[pa.Schema]) -> pa.Table:
    path, size = _committed_lines(output, which)
    try:
        # Mapped, not copied: the lines are parsed from the file's pages.
        with pa.memory_map(path) as source:
            if size is not None and source.size() < size:
                raise ExportReadError(f"{path} is shorter than its last run left it; run "
                                      "the export again")
            data = source.read_buffer(source.size() if size is None else size)
            return _parse_lines(path, data, schema)
    except FileNotFoundError:
        return schema.empty_table() if schema is not None else pa.table({})


def _parse_lines(path: str, data: pa.Buffer, schema: Optional[pa.Schema]) -> pa.Table:
    if data.size == 0:
        return schema.empty_table() if schema is not None else pa.table({})
    parse = (pj.ParseOptions(explicit_schema=schema, unexpected_field_behavior="ignore")
             if schema is not None else pj.ParseOptions())
    # Without a schema (an output of an earlier version), one block: the types are then
    # inferred from every line, not the first block's.
    whole = data.size + 1
    block = JSON_BLOCK_BYTES if schema is not None else whole
    for attempt in (block, whole):
        try:
            return pj.read_json(pa.BufferReader(data), read_options=pj.ReadOptions(
                block_size=min(attempt, (1 << 31) - 1)), parse_options=parse)
        except pa.ArrowInvalid as e:
            if "straddl" in str(e) and attempt != whole:
                continue   # a line longer than a block
            raise ExportReadError(f"{path} cannot be read as the export wrote it: "
                                  f"{str(e).splitlines()[0]}") from None
    raise AssertionError("unreachable")


# -- Parquet ---------------------------------------------------------------------------


def _committed_parts(output: Output, which: str) -> List[str]:
    sub = output.folder / (DATASET_DIR if which == DOCUMENTS else ATTACHMENTS_DIR)
    if output.rows_in is not None and output.marker is not None:
        # One table: the database's partition of the table's dataset.
        sub = (output.rows_in / (DATASET_DIR if which == DOCUMENTS else ATTACHMENTS_DIR)
               / str(output.marker["one_table"]))
    listed = (output.marker or {}).get("parts" if which == DOCUMENTS else "attachment_parts")
    if not isinstance(listed, list):
        try:
            return [str(sub / n) for n in sorted(os.listdir(sub))
                    if n.startswith("part-") and n.endswith(".parquet")]
        except FileNotFoundError:
            return []
    parts = []
    for name in listed:
        path = sub / str(name)
        if not path.exists():
            # Hidden by a full run that has not committed: still the committed part.
            path = sub / f".{name}.old"
        parts.append(str(path))
    return parts


def _read_parquet(output: Output, which: str, schema: Optional[pa.Schema]) -> pa.Table:
    parts = _committed_parts(output, which)
    try:
        if not parts:
            return schema.empty_table() if schema is not None else pa.table({})
        dataset = ds.dataset(parts, schema=schema, format="parquet")
        return dataset.to_table(columns=schema.names if schema is not None else None)
    except (OSError, pa.ArrowInvalid) as e:
        raise ExportReadError(f"{output} cannot be read as the export wrote it: "
                              f"{str(e).splitlines()[0]}") from None


# -- Delta -----------------------------------------------------------------------------


def _delta_table(output: Output, which: str) -> Any:
    """The table at its latest version; the attachments table at the version the
    documents table's latest commit names (a run that failed at its documents commit
    may have committed attachments after it)."""
    from quendrilax_tools.formats.delta_tables import (
        DeltaTableError,
        load_table,
        paired_version,
        read_contract,
    )

    options = output.location.storage_options()
    try:
        table = load_table(output.location.child(which), options)
        if table is None or which != ATTACHMENTS:
            return table
        documents = load_table(output.location.child(DOCUMENTS), options)
        version = paired_version(table, read_contract(documents)
                                 if documents is not None else None)
        if version is not None:
            table.load_as_version(version)
        return table
    except DeltaTableError as e:
        raise ExportReadError(str(e)) from None
    except Exception as e:  # noqa: BLE001 - deltalake's errors reading the history
        raise ExportReadError(f"cannot read {output}: {str(e).splitlines()[0]}") from None


def _read_delta(output: Output, which: str, columns: Optional[List[str]]) -> pa.Table:
    table = _delta_table(output, which)
    if table is None:
        raise ExportReadError(f"{output} holds no {which} table")
    names = pa.schema(table.schema().to_arrow()).names
    wanted = None if columns is None else [c for c in columns if c in names]
    try:
        return table.to_pyarrow_dataset().to_table(columns=wanted)
    except Exception as e:  # noqa: BLE001 - the store's errors
        from quendrilax_tools.formats.store_errors import describe

        raise ExportReadError(f"cannot read {output}: "
                              f"{describe(e, output.location.url)}") from None


def delta_database(output: Output) -> Optional[str]:
    """The database a Delta output's last commit records."""
    from quendrilax_tools.formats.delta_tables import read_contract

    table = _delta_table(output, DOCUMENTS)
    holds = (read_contract(table) or {}).get("holds") if table is not None else None
    if not isinstance(holds, dict) or not isinstance(holds.get("database"), str):
        return None
    server = holds.get("server")
    return f"{server}!!{holds['database']}" if server else str(holds["database"])


def log_columns(fmt: str, which: str) -> List[str]:
    """The columns that say which rows of a table are current."""
    modified = MODIFIED if fmt == "jsonl" else MODIFIED_TEXT
    if fmt == "delta":
        return []
    if which == DOCUMENTS:
        return [UNID, modified, DELETED]
    return [UNID, modified, "item", "index"]


# -- the current rows ------------------------------------------------------------------


def _rows(n: int) -> pa.Array:
    return pa.array(range(n), pa.int64())


def _last_of(keys: Any, rows: pa.Array) -> pa.Array:
    """The rows that are the last of their key (rows with no key each stand alone), in
    their order."""
    keys = keys.combine_chunks() if isinstance(keys, pa.ChunkedArray) else keys
    grouped = pa.table({"k": keys, ROW: rows}).filter(pc.is_valid(keys))
    last = grouped.group_by("k", use_threads=False).aggregate([(ROW, "max")])[ROW + "_max"]
    alone = pc.filter(rows, pc.is_null(keys))
    merged = pa.concat_arrays([last.combine_chunks().cast(pa.int64()), alone])
    return pc.take(merged, pc.sort_indices(merged))


def latest_documents(table: pa.Table) -> pa.Table:
    """The current documents of a change log: the last row of each __UNID, unless it is
    a deletion record."""
    n = table.num_rows
    if n == 0:
        return table
    unids = table[UNID]
    deleted = table[DELETED] if DELETED in table.column_names else None
    any_deleted = deleted is not None and pc.any(deleted).as_py() is True
    distinct = pc.count_distinct(unids).as_py() + unids.null_count
    if distinct == n and not any_deleted:
        return table   # a full run's log: every row is current
    every = _rows(n)
    rows = every if distinct == n else _last_of(unids, every)
    if any_deleted:
        gone = pc.fill_null(pc.take(table[DELETED], rows), False)
        rows = pc.filter(rows, pc.invert(gone))
    # One copy of the table, of the rows that stay: a filter keeps their order and
    # copies about twice as fast as a take of the same rows.
    return table.filter(pc.is_in(every, value_set=rows))


def latest_attachments(attachments: pa.Table, documents: pa.Table, fmt: str) -> pa.Table:
    """The attachments of the current documents (the rows of their __UNID and modified
    time), the last row of each (__UNID, item, index)."""
    if attachments.num_rows == 0:
        return attachments
    modified = MODIFIED if fmt == "jsonl" else MODIFIED_TEXT
    current = pc.binary_join_element_wise(documents[UNID], documents[modified], "\n")
    keys = pc.binary_join_element_wise(attachments[UNID], attachments[modified], "\n")
    attachments = attachments.filter(pc.is_in(keys, value_set=current.combine_chunks()))
    n = attachments.num_rows
    if n == 0:
        return attachments
    place = pc.binary_join_element_wise(attachments[UNID], attachments["item"],
                                        pc.cast(attachments["index"], pa.string()), "\n")
    if pc.count_distinct(place).as_py() == n:
        return attachments
    return attachments.take(_last_of(place, _rows(n)))
