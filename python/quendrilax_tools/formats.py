"""The registry of output formats: a name, the module and class that write it,
and the entries of the output folder its output occupies.

A new format is one module with a subclass of OutputFormat and one entry here.
"""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import Dict, NamedTuple, Tuple

from . import disk
from .output_format import FormatError, OutputFormat

__all__ = ["FORMATS", "FormatError", "OutputFormat", "discard_other_outputs", "make_format"]


class Registered(NamedTuple):
    module: str
    cls: str
    # What a run in another format removes once it has replaced this output.
    entries: Tuple[str, ...]
    # The optional extra the module needs, for the line that says how to get it.
    extra: str = ""


FORMATS: Dict[str, Registered] = {
    "jsonl": Registered("jsonl_format", "JsonLinesFormat",
                        ("documents.jsonl", "documents.jsonl.new", "documents.jsonl.old")),
    "parquet": Registered("parquet_format", "ParquetFormat", ("documents",), "pyarrow"),
    "delta": Registered("delta_format", "DeltaFormat", ("documents", "attachments"),
                        "deltalake"),
}


def make_format(name: str) -> OutputFormat:
    """The format called `name`, or FormatError with a one-line reason."""
    try:
        entry = FORMATS[name]
    except KeyError:
        raise FormatError(f"unknown format {name!r}; choose one of {', '.join(FORMATS)}") from None
    try:
        module = importlib.import_module(f"{__package__}.{entry.module}")
    except ImportError as e:
        missing = (getattr(e, "name", None) or "").split(".")[0]
        if entry.extra and (missing == entry.extra or entry.extra in str(e)):
            raise FormatError(f"the {name} format needs {entry.extra}: "
                              f"pip install quendrilax[{name}]") from None
        raise
    fmt: OutputFormat = getattr(module, entry.cls)()
    return fmt


def discard_other_outputs(outdir: Path, keep: str) -> None:
    """Removes from `outdir` the output of every format but `keep` (a run in
    `keep` has replaced it, or a run died before it could remove it)."""
    kept = set(FORMATS[keep].entries) if keep in FORMATS else set()
    for name, entry in FORMATS.items():
        if name != keep:
            for entry_name in entry.entries:
                # An entry both formats use (documents/) holds the kept output now.
                if entry_name not in kept:
                    disk.remove(Path(outdir) / entry_name)
