"""view_note_ids(): a view's note IDs, with the failure's diagnostics."""

from __future__ import annotations

from typing import List

import Quendrilax

from . import arguments
from .diagnostics import captured_diagnostics
from .errors import NotesError, error


def view_note_ids(database: arguments.PathArgument, view: str, *, server: str = "") -> List[int]:
    """The note IDs of the view's documents, in view order (category rows left out).

    A failed listing raises NotesError (a Quendrilax.error) with the lines it wrote.
    """
    database_path = arguments.path("database", database)
    view_title = arguments.text("view", view)
    server_name = arguments.text("server", server)
    with captured_diagnostics() as capture:
        try:
            return Quendrilax.getViewNoteIds(server_name, database_path, view_title)
        except error as e:
            failure = e
    raise NotesError(str(failure.args[0]) if failure.args else str(failure),
                     capture.lines) from None
