"""The one caller of the module's export and view listing.

Every use of the module (the documents() iterator, a run into a folder, JSON
Lines on standard output, a view's note IDs) goes through here, so that the
diagnostic lines are captured one way, a search is stopped one way and a
module failure is one error: NotesError, with the lines and the reason.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence

import Quendrilax
from quendrilax_tools.calls.diagnostics import Capture, captured_diagnostics
from quendrilax_tools.calls.errors import NotesError, error

# The line the module writes when Notes cannot read a since text; it then
# searches without it, which would deliver every document.
SINCE_REFUSED = "ERROR: Quendrilax: unable to convert time"


class ExportCall(NamedTuple):
    """The module's arguments, callback aside."""

    server: str
    database: str
    cache: Optional[str]
    items: Optional[List[str]]
    search_since: Optional[str]     # the module's since: documents modified after it
    formula: Optional[str]
    view: Optional[str]             # what @ViewTitle returns in the formula
    limit: int = -1
    # A view's listing: only these documents, in this order, each with its place.
    note_ids: Optional[Sequence[int]] = None
    # Each attachment reference carries the SHA-256 of its file (digests=True).
    digests: bool = False


class StopExport(SystemExit):
    """Raised in the callback to end the search: the module stops on it
    without printing anything, closes the database, and raises it again."""


def _failure(e: BaseException, capture: Capture) -> NotesError:
    return NotesError(str(e.args[0]) if e.args else str(e), capture.lines)


def export(call: ExportCall, deliver: Callable[[Dict[str, Any]], None],
           capture: Optional[Capture] = None) -> bool:
    """Runs one export; True when `deliver` stopped it with StopExport.

    A module failure raises NotesError with the call's lines; a withholding capture
    lets its lines go to standard error only when the call succeeds and Notes read
    its since text (see since_refused). Anything else `deliver` raises
    (KeyboardInterrupt) goes through as it is.
    """
    failure: Optional[NotesError] = None
    stopped = False
    with captured_diagnostics(capture) as lines:
        try:
            if call.digests:
                Quendrilax.export(call.server, call.database, call.cache, deliver, call.items,
                                  call.search_since, call.formula, call.view, call.limit,
                                  call.note_ids, digests=True)
            else:
                Quendrilax.export(call.server, call.database, call.cache, deliver, call.items,
                                  call.search_since, call.formula, call.view, call.limit,
                                  call.note_ids)
        except StopExport:
            stopped = True
        except error as e:
            failure = _failure(e, lines)
        except BaseException:
            # Not a module failure: no error carries the lines.
            if lines.withhold:
                lines.release()
            raise
    if failure is not None:
        raise failure from None
    # A since text that Notes could not read fails the call (the caller raises
    # with these lines), although the module went on without it.
    if lines.withhold and not since_refused(call, lines):
        lines.release()
    return stopped


def since_refused(call: ExportCall, lines: Capture) -> bool:
    """Whether Notes could not read the call's since text."""
    return call.search_since is not None and any(li.startswith(SINCE_REFUSED) for li in lines.lines)


def view_note_ids(server: str, database: str, view: str) -> List[int]:
    """The view's note IDs; NotesError with the lines, which stay off standard error."""
    failure: Optional[NotesError] = None
    ids: List[int] = []
    with captured_diagnostics(Capture(withhold=True)) as lines:
        try:
            ids = Quendrilax.getViewNoteIds(server, database, view)
        except error as e:
            failure = _failure(e, lines)
    if failure is not None:
        raise failure from None
    lines.release()
    return ids
