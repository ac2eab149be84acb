"""view_note_ids(): a view's note IDs, with the failure's diagnostics."""

from __future__ import annotations

from typing import List

from quendrilax_tools.calls import arguments, driver


def view_note_ids(database: arguments.PathArgument, view: str, *, server: str = "") -> List[int]:
    """The note IDs of the view's documents, in view order (category rows left out).

    A failed listing raises NotesError (a Quendrilax.error) with the lines it wrote.
    """
    database_path = arguments.path("database", database)
    view_title = arguments.text("view", view)
    server_name = arguments.text("server", server)
    return driver.view_note_ids(server_name, database_path, view_title)
