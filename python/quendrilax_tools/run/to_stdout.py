"""quendrilax-export DATABASE -: JSON Lines on standard output."""

from __future__ import annotations

import os
import sys
import time
from typing import Optional

from quendrilax_tools.formats.attachments import AttachmentError
from quendrilax_tools.formats.jsonl import JsonLinesStream
from quendrilax_tools.identity import identify
from quendrilax_tools.manifest import database_text
from quendrilax_tools.options import OptionsError, RunOptions, RunResult, check_text
from quendrilax_tools.run.search import DocumentSearch, Progress, RunFailure
from quendrilax_tools.run.tally import RunTally


def export_to_stdout(server: str, database: str, options: RunOptions,
                     progress: Optional[Progress] = None) -> RunResult:
    """JSON Lines on standard output, no attachments and no state. While it
    runs, anything else written to descriptor 1 goes to standard error, so
    that standard output holds documents only. Every line ends with the
    database's __Database, as in a folder's output."""
    start = time.monotonic()
    result = RunResult(server, database, "-")
    try:
        options.check_stream()
        check_text("--server", server)
        # The database name becomes its identity (a path resolved here) and a text of
        # every row: one Notes could not open is refused before anything is touched.
        check_text("DATABASE", os.fsdecode(database))
    except OptionsError as e:
        result.refused, result.error = True, str(e)
        return result
    _flush_stdout()
    target = sys.stdout.fileno()
    out = os.dup(target)
    if target == 1:
        os.dup2(2, 1)
    stream = JsonLinesStream(out, database_text(identify(server, os.fsdecode(database))))
    try:
        tally = RunTally()
        search = DocumentSearch(server, database, options, options.since_time, stream, None,
                                progress, tally)
        search.run(None)
        result.documents = tally.documents
        result.warnings = tally.warnings
        if tally.failure is not None:
            raise tally.failure
        stream.flush()
        result.ok = not tally.interrupted
        result.interrupted = tally.interrupted
        result.unfinished = tally.more
        if tally.interrupted:
            result.error = f"interrupted after {tally.documents} documents"
    except BrokenPipeError:
        result.ok, result.unfinished = True, True  # the reader has all it wanted
    except (RunFailure, AttachmentError) as e:
        result.error = str(e)
    except OSError as e:
        result.error = f"cannot write to standard output: {e.strerror or e}"
    except Exception as e:  # noqa: BLE001 - reported as a result, never raised
        result.error = f"{database}: unexpected {type(e).__name__}: {e}"
        import traceback

        result.detail = traceback.format_exc()
    finally:
        _flush_stdout()
        if target == 1:
            os.dup2(out, 1)
        os.close(out)
    result.seconds = time.monotonic() - start
    return result


def _flush_stdout() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
