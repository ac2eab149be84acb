"""The one door to the per-document work: the C++ accelerator (quendrilax_tools._speedups)
or its Python twins (quendrilax_tools.twins), chosen once, at import, by QUENDRILAX_IMPL:

    QUENDRILAX_IMPL=cpp      the C++ types; ImportError when they do not import
    QUENDRILAX_IMPL=python   the Python twins; _speedups is never imported
    unset or empty           cpp where _speedups imports, else python

Every other module takes DocumentSink, JsonLinesWriter, BatchRowsWriter, HeaderWalk and
FastWriter (their base) from here; IMPLEMENTATION names the choice.

MODULE_DIGESTS says whether a run asks the module for each attachment's SHA-256 as it
writes the file (export(..., digests=True)): on the C++ side it does; on the Python
twins the package reads and hashes each file itself (formats/attachments.py).

To the type checker the names are the C++ types of _speedups.pyi, whichever is chosen:
each twin is also a subclass of its C++ type to the checker (twins/fast_writer.py), so
mypy holds the twins and every caller to the one interface, the stub's.

The C++ JsonLinesWriter prints floats in its own shortest form, while orjson's layout
changed between versions (1e16 became 1e+16). At import the door writes a few floats at
the edges of the layout through the chosen writer and compares them with orjson's;
FAST_JSON_LINES is False when they differ, and the JSON Lines output then plans no shape
in the writer, so that every line is orjson's.
"""

from __future__ import annotations

import os
from typing import Iterable, Optional

import orjson

VARIABLE = "QUENDRILAX_IMPL"
CHOICES = ("cpp", "python")


class ImplementationError(ImportError):
    """QUENDRILAX_IMPL asks for what cannot be had; `name` is this module's, so that a
    caller that imports the package can tell it from any other ImportError."""

    def __init__(self, message: str) -> None:
        super().__init__(message, name=__name__)


def _wanted() -> str:
    wanted = os.environ.get(VARIABLE, "")
    if wanted and wanted not in CHOICES:
        raise ImplementationError(f"{VARIABLE}={wanted!r} is not an implementation: set it to "
                                  "cpp or python, or leave it unset")
    return wanted


def _speedups_import(wanted: str) -> bool:
    """Whether _speedups imports; ImplementationError when it does not and it was asked for."""
    if wanted == "python":
        return False
    try:
        from quendrilax_tools import _speedups  # noqa: F401
    except ImportError as e:
        if wanted == "cpp":
            reason = (str(e).splitlines() or [type(e).__name__])[0]
            raise ImplementationError(
                f"{VARIABLE}=cpp, but the C++ accelerator quendrilax_tools._speedups does not "
                f"import ({reason}); build it, or set {VARIABLE}=python") from None
        return False
    return True


IMPLEMENTATION = "cpp" if _speedups_import(_wanted()) else "python"

if IMPLEMENTATION == "cpp":
    from quendrilax_tools._speedups import (
        BatchRowsWriter,
        DocumentSink,
        FastWriter,
        HeaderWalk,
        JsonLinesWriter,
    )
else:
    from quendrilax_tools.twins.batch_rows_writer import BatchRowsWriter
    from quendrilax_tools.twins.document_sink import DocumentSink
    from quendrilax_tools.twins.fast_writer import FastWriter
    from quendrilax_tools.twins.header_walk import HeaderWalk
    from quendrilax_tools.twins.json_lines_writer import JsonLinesWriter

MODULE_DIGESTS = IMPLEMENTATION == "cpp"

__all__ = ["BatchRowsWriter", "DocumentSink", "FAST_JSON_LINES", "FastWriter", "HeaderWalk",
           "IMPLEMENTATION", "JsonLinesWriter", "MODULE_DIGESTS"]

# -- the JSON number layout ----------------------------------------------------------

# Where the plain form turns to the exponent form and back, the smallest and largest
# doubles, negative zero, and digits that take all seventeen places.
PROBE_FLOATS = (0.0, -0.0, 1.0, 0.1, 1 / 3, 1e-5, 1e-6, 1e-7, 1.5e-7, 1e15, 1e16, 1.5e16,
                1e21, 1e22, 2.0 ** 53, 123456789012345.6, 5e-324, 2.2250738585072014e-308,
                1.7976931348623157e308, -2.5e-300)
PROBE_KEY = "n"


def expected_lines(values: Iterable[float]) -> bytes:
    """What orjson writes for the documents {PROBE_KEY: value}, one line each."""
    return b"".join(orjson.dumps({PROBE_KEY: value}, option=orjson.OPT_APPEND_NEWLINE)
                    for value in values)


def written_lines(writer_type: type, values: Iterable[float]) -> Optional[bytes]:
    """What a JsonLinesWriter of `writer_type` writes itself for the documents
    {PROBE_KEY: value} (on a pipe); None when it declines one of them."""
    read_end, write_end = os.pipe()
    try:
        writer = writer_type(write_end)
        writer.add_plan(((PROBE_KEY, float, "number", None),))
        taken = all([writer.take({PROBE_KEY: value}) for value in values])
        writer.flush()
        writer.discard()
        os.close(write_end)
        write_end = -1
        chunks = []
        while True:
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    return b"".join(chunks) if taken else None


def float_layout_agrees(writer_type: Optional[type] = None) -> bool:
    """Whether the JsonLinesWriter (of this implementation, or `writer_type`) writes the
    probe's floats exactly as orjson does."""
    written = written_lines(writer_type or JsonLinesWriter, PROBE_FLOATS)
    return written == expected_lines(PROBE_FLOATS)


FAST_JSON_LINES = float_layout_agrees()
