"""Output formats of the export command, and the protocol they follow.

A format writes the documents of one run into the output folder. The run
decides when the output becomes visible: it calls commit() once everything of
the run is written, stores the marker commit() returns in its state, and hands
that marker back to open() the next time, so that a format can drop whatever
was written after it (a run that failed or was killed after commit() but
before its state was stored).
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable, Dict, Optional

try:
    from typing import Protocol
except ImportError:  # Python 3.7
    from typing_extensions import Protocol  # type: ignore[assignment]


class FormatError(Exception):
    """A format that cannot be used or whose output cannot be brought back;
    the text is one line saying what to do."""


class OutputFormat(Protocol):
    name: str

    def open(self, outdir: Path, committed: Optional[Dict[str, Any]], append: bool) -> None:
        """Bring the output back to what was last committed (drop anything
        written after the marker `committed`), or start empty when append is
        False (the previous output stays intact on disk until commit succeeds)."""

    def write(self, document: Dict[str, Any]) -> None:
        """One document as the module delivered it (keys str, possibly with
        surrogate escapes; values bytes/float/str/list/tuple), except that
        attachment references are already replaced by paths relative to outdir."""

    def commit(self) -> Dict[str, Any]:
        """Make everything written durable and visible; return the JSON-able
        marker that the run stores in its state and passes back as `committed`."""

    def abort(self) -> None:
        """Leave the output exactly as it was at open()."""


def _jsonl() -> OutputFormat:
    from .jsonl_format import JsonLinesFormat

    return JsonLinesFormat()


def _parquet() -> OutputFormat:
    try:
        from .parquet_format import ParquetFormat  # type: ignore[import-not-found,unused-ignore]
    except ImportError as e:
        missing = getattr(e, "name", None) or ""
        if missing.split(".")[0] == "pyarrow" or "pyarrow" in str(e):
            raise FormatError("the parquet format needs pyarrow: "
                              "pip install quendrilax[parquet]") from None
        if missing.endswith("parquet_format"):
            raise FormatError("the parquet format is not part of this installation") from None
        raise
    fmt: OutputFormat = ParquetFormat()
    return fmt


FORMATS: Dict[str, Callable[[], OutputFormat]] = {"jsonl": _jsonl, "parquet": _parquet}


def make_format(name: str) -> OutputFormat:
    """The format called `name`, or FormatError with a one-line reason."""
    try:
        factory = FORMATS[name]
    except KeyError:
        raise FormatError(f"unknown format {name!r}; choose one of {', '.join(FORMATS)}") from None
    return factory()
