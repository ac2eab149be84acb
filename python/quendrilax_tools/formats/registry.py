"""The registry of output formats: a name, the module and class that write it,
and the entries of the output folder its output occupies.

A new format is one module with a subclass of OutputFormat and one entry here.
"""

from __future__ import annotations

import importlib
import os
import re
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Tuple

from quendrilax_tools import disk
from quendrilax_tools.formats.contract import FormatError, OutputFormat

__all__ = ["FORMATS", "FormatError", "OutputFormat", "discard_other_outputs", "make_format",
           "modules_of"]


class Registered(NamedTuple):
    module: str
    cls: str
    # What a run in another format removes once it has replaced this output.
    entries: Tuple[str, ...]
    # The optional extra the module needs, for the line that says how to get it.
    extra: str = ""
    # Inside a folder entry that another format writes too (documents/): the names of
    # this format's own files, so that the other's run removes exactly those.
    own_names: Optional[str] = None
    # Libraries a run imports beyond the module's own imports (in functions, or
    # deltalake's on first use), loaded ahead where many runs start (modules_of).
    libraries: Tuple[str, ...] = ()


FORMATS: Dict[str, Registered] = {
    "jsonl": Registered("jsonl", "JsonLinesFormat",
                        ("documents.jsonl", "documents.jsonl.new", "documents.jsonl.old",
                         "attachments.jsonl", "attachments.jsonl.new",
                         "attachments.jsonl.old")),
    "parquet": Registered("parquet", "ParquetFormat", ("documents", "attachments"),
                          "pyarrow", r"\.?part-\d{6,}\.parquet(\.tmp|\.old)?"),
    "delta": Registered("delta", "DeltaFormat", ("documents", "attachments"),
                        "deltalake",
                        r"_delta_log|_change_data|deletion_vector_.*\.bin"
                        r"|part-\d+-[0-9a-f-]{36}-c\d+(\.\w+)?\.parquet",
                        ("deltalake", "pyarrow.dataset", "obstore.store")),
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


def modules_of(name: str) -> List[str]:
    """The modules a run in format `name` imports that take long to import: the
    format's module and the libraries it imports on the way. Empty for an unknown
    name."""
    entry = FORMATS.get(name)
    if entry is None:
        return []
    return [f"{__package__}.{entry.module}", *entry.libraries]


def discard_other_outputs(outdir: Path, keep: str) -> None:
    """Removes from `outdir` the output of every format but `keep` (a run in
    `keep` has replaced it, or a run died before it could remove it)."""
    kept = set(FORMATS[keep].entries) if keep in FORMATS else set()
    for name, entry in FORMATS.items():
        if name != keep:
            for entry_name in entry.entries:
                if entry_name not in kept:
                    disk.remove(Path(outdir) / entry_name)
                elif entry.own_names is not None:
                    # A folder both write (Parquet parts and a Delta table in documents/):
                    # only the other format's own files in it go.
                    _remove_matching(Path(outdir) / entry_name, entry.own_names)


def other_output(outdir: Path, name: str) -> Optional[str]:
    """The format, other than `name`, whose output `outdir` holds (None for none)."""
    for other, entry in FORMATS.items():
        if other == name:
            continue
        for entry_name in entry.entries:
            path = Path(outdir) / entry_name
            # A folder that two formats write is the other's only if its files are in it.
            if (_matching(path, entry.own_names) if entry.own_names is not None
                    else os.path.lexists(path)):
                return other
    return None


def _matching(folder: Path, names: str) -> List[str]:
    pattern = re.compile(names)
    try:
        return [n for n in os.listdir(folder) if pattern.fullmatch(n)]
    except (FileNotFoundError, NotADirectoryError):
        return []


def _remove_matching(folder: Path, names: str) -> None:
    for name in _matching(folder, names):
        disk.remove(folder / name)
