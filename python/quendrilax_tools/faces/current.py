"""current_documents() and current_attachments(): what every database of an export holds
now, as one pyarrow.Table, whatever its format (JSON Lines, Parquet, Delta) and however
many incremental runs it took.

Each table is read with the columns its output's schema file names (schema.json beside
the data; the Delta table's own schema), never with columns guessed from the first lines
or the first part; of a change log (JSON Lines, Parquet) the last row of each __UNID is
kept unless it is a deletion. Every row says its database in __Database: the rows' own
value, else the manifest's entry, else what the folder's state records. pyarrow is
needed only when they are called.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Dict, Iterable, List, Optional, Sequence, Union

from quendrilax_tools.faces.export_outputs import ExportReadError, Output, find_outputs
from quendrilax_tools.rules import DATABASE

if TYPE_CHECKING:
    import pyarrow

__all__ = ["ExportReadError", "current_attachments", "current_documents", "export_schema"]

OutDir = Union[str, "os.PathLike[str]"]
NEEDS_PYARROW = "needs pyarrow: pip install quendrilax[parquet]"


def current_documents(outdir: OutDir, *, database: Union[str, Sequence[str], None] = None,
                      columns: Optional[Sequence[str]] = None) -> "pyarrow.Table":
    """The current documents of every database under `outdir` (a folder, or for Delta
    an address such as s3://bucket/prefix): deletions applied, the latest version of
    each __UNID per database. `database` keeps those databases only (as the manifest or
    the folder's state names them, or their folders' names); `columns` picks the fields
    (__Database always comes first). ExportReadError with one line for an OUTDIR that
    holds no export, an unknown database or column."""
    return _current("documents", outdir, database, columns)


def current_attachments(outdir: OutDir, *, database: Union[str, Sequence[str], None] = None,
                        columns: Optional[Sequence[str]] = None) -> "pyarrow.Table":
    """The attachment rows of the current documents under `outdir` (their __UNID and
    modified time, the last row of each item's place), with the arguments of
    current_documents()."""
    return _current("attachments", outdir, database, columns)


def export_schema(outdir: OutDir, *, database: Union[str, Sequence[str], None] = None,
                  table: str = "documents") -> "pyarrow.Schema":
    """The columns of the documents (or `table="attachments"`) under `outdir` as one
    pyarrow.Schema, as the outputs' schema files say: what to hand a reader instead of
    letting it guess (polars: pl.from_arrow(schema.empty_table()).schema)."""
    if table not in ("documents", "attachments"):
        raise ValueError(f"table must be 'documents' or 'attachments', not {table!r}")
    selected = _names("database", [database] if isinstance(database, str) else database)
    import pyarrow as pa

    from quendrilax_tools.faces.output_tables import table_schema

    schemas = []
    for output in _chosen(_outputs(outdir), selected, outdir):
        schema = table_schema(output, table)
        if schema is None:
            raise ExportReadError(f"{output} has no schema file (written by an earlier "
                                  "version): run the export again to write one")
        schemas.append(schema)
    try:
        return pa.unify_schemas(schemas)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        raise ExportReadError(f"the databases under {outdir} hold a column in two types "
                              f"({str(e).splitlines()[0]}); pass database=") from None


def _current(which: str, outdir: OutDir, database: Union[str, Sequence[str], None],
             columns: Optional[Sequence[str]]) -> "pyarrow.Table":
    wanted = _names("columns", columns)
    selected = _names("database", [database] if isinstance(database, str) else database)
    try:
        import pyarrow as pa

        import quendrilax_tools.faces.output_tables  # noqa: F401 - pyarrow, or one clear line
    except ImportError as e:
        if (getattr(e, "name", None) or "").split(".")[0] == "pyarrow" or "pyarrow" in str(e):
            raise ImportError(f"current_{which}() {NEEDS_PYARROW}", name="pyarrow") from None
        raise
    every = _outputs(outdir)
    outputs = _chosen(every, selected, outdir)
    types = _column_types(every, which, wanted, outdir) if wanted is not None else None
    # Each output is read and sorted out on its own: pyarrow lets go of the interpreter
    # while it reads and computes, so a few at a time keep the cores busy.
    with ThreadPoolExecutor(max_workers=min(len(outputs), os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda output: _current_of(output, which, wanted), outputs))
    try:
        table = pa.concat_tables(results, promote_options="default")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        raise ExportReadError(f"the databases under {outdir} hold a column in two types "
                              f"({str(e).splitlines()[0]}); pass database= to read them "
                              "one at a time") from None
    if wanted is None:
        return table
    # The columns asked for, in that order; those no chosen database holds are null.
    for name, kind in (types or {}).items():
        if name not in table.column_names:
            table = table.append_column(pa.field(name, kind), pa.nulls(table.num_rows, kind))
    return table.select([DATABASE, *(c for c in wanted if c != DATABASE
                                     and c in table.column_names)])


def _outputs(outdir: OutDir) -> List[Output]:
    """The outputs under OUTDIR, each with its database (a Delta table's from its last
    commit, when no manifest names it)."""
    from quendrilax_tools.faces.output_tables import delta_database

    outputs = find_outputs(outdir)
    for output in outputs:
        if output.database is None and output.fmt == "delta":
            output.database = delta_database(output)
    return outputs


def _names(what: str, names: Optional[Iterable[str]]) -> Optional[List[str]]:
    if names is None:
        return None
    if isinstance(names, (str, bytes)) or not all(isinstance(n, str) for n in names):
        raise TypeError(f"{what} must be a list of str")
    return list(names)


def _identity(name: str) -> str:
    """A database name as the manifest says it: its identity (a local path resolved)."""
    from quendrilax_tools.identity import identify
    from quendrilax_tools.many.naming import parse_database_name

    try:
        return identify(*parse_database_name(name)).text
    except ValueError:
        return name


def _chosen(outputs: List[Output], selected: Optional[List[str]],
            outdir: OutDir) -> List[Output]:
    if selected is None:
        return outputs
    chosen: List[Output] = []
    for name in selected:
        known_as = {name, _identity(name)}
        matches = [o for o in outputs if o.database in known_as or o.name == name]
        if not matches:
            known = ", ".join(repr(o.database or o.name) for o in outputs)
            raise ExportReadError(f"{outdir} holds no database {name!r}; it holds {known}")
        chosen.extend(o for o in matches if o not in chosen)
    return chosen


def _column_types(outputs: List[Output], which: str, wanted: List[str],
                  outdir: OutDir) -> Optional[Dict[str, "pyarrow.DataType"]]:
    """The type of each wanted column, as any database under OUTDIR holds it (a column
    that one database lacks is null in its rows); ExportReadError for a column none
    holds. None when an output of an earlier version says nothing of its columns."""
    import pyarrow as pa

    from quendrilax_tools.faces.output_tables import table_schema

    known: Dict[str, "pyarrow.DataType"] = {DATABASE: pa.string()}
    for output in outputs:
        schema = table_schema(output, which)
        if schema is None:
            return None
        for field in schema:
            known.setdefault(field.name, field.type)
    unknown = [c for c in wanted if c not in known]
    if unknown:
        raise ExportReadError(f"no column {unknown[0]!r} in the {which} under {outdir}")
    return {c: known[c] for c in wanted}


def _current_of(output: Output, which: str, wanted: Optional[List[str]]) -> "pyarrow.Table":
    import pyarrow as pa
    import pyarrow.compute as pc

    from quendrilax_tools.faces import output_tables as t

    needed = None
    if wanted is not None:
        needed = list(dict.fromkeys([*wanted, *t.log_columns(output.fmt, which)]))
    table = t.read_table(output, which, needed)
    if output.fmt != "delta":
        if which == t.DOCUMENTS:
            table = t.latest_documents(table)
        else:
            documents = t.latest_documents(t.read_table(
                output, t.DOCUMENTS, t.log_columns(output.fmt, t.DOCUMENTS)))
            table = t.latest_attachments(table, documents, output.fmt)
    if wanted is not None:
        table = table.select([c for c in wanted if c in table.column_names and c != DATABASE])
    database = pa.array([output.database or output.name] * table.num_rows, pa.string())
    if DATABASE in table.column_names:
        # Rows that carry their database keep it.
        index = table.column_names.index(DATABASE)
        database = pc.coalesce(table.column(index), database)
        table = table.remove_column(index)
    return table.add_column(0, DATABASE, database)
