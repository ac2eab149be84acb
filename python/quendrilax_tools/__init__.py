"""Tools around the Quendrilax module: the quendrilax-export command and a Python face.

documents() iterates a database's documents as independent dictionaries,
view_note_ids() lists a view, record_batches() and to_arrow() give the
documents as Arrow data with one column per field (they need pyarrow);
current_documents() and current_attachments() read what an export's outputs
hold now, as one Arrow table (pyarrow too). The export calls
raise NotesError, a subclass of `error` (the module's own exception class,
"Quendrilax.error"), with the diagnostic lines of the failure. run_database()
exports one database into one folder as one transaction, the function the
quendrilax-export command wraps.
"""

__all__ = [
    "Document",
    "DocumentStream",
    "NotesError",
    "OptionsError",
    "RunOptions",
    "RunResult",
    "Value",
    "ExportReadError",
    "__version__",
    "current_attachments",
    "current_documents",
    "documents",
    "error",
    "export_schema",
    "record_batches",
    "run_database",
    "to_arrow",
    "to_json_value",
    "view_note_ids",
]

from typing import TYPE_CHECKING, List

from quendrilax_tools.calls.errors import NotesError, error
from quendrilax_tools.faces.documents import Document, DocumentStream, Value, documents
from quendrilax_tools.formats.json_values import to_json_value
from quendrilax_tools.options import OptionsError, RunOptions, RunResult

if TYPE_CHECKING:
    from quendrilax_tools.faces.arrow_face import record_batches, to_arrow
    from quendrilax_tools.faces.current import (
        ExportReadError,
        current_attachments,
        current_documents,
        export_schema,
    )
    from quendrilax_tools.faces.views import view_note_ids
    from quendrilax_tools.run.database_run import run_database

# Imported at first use: the export command needs neither the Arrow face nor the view
# listing, and starts sooner without them; the run is left to its first use so that
# the command can report an implementation that cannot be had (implementation.py) in
# one line.
_LAZY = {"record_batches": "faces.arrow_face", "to_arrow": "faces.arrow_face",
         "view_note_ids": "faces.views", "run_database": "run.database_run",
         "current_documents": "faces.current", "current_attachments": "faces.current",
         "ExportReadError": "faces.current", "export_schema": "faces.current"}


def __getattr__(name: str) -> object:
    # The version comes from the installed metadata, whose reader takes about 20 ms to
    # import: only those who ask for the version pay for it.
    if name == "__version__":
        from quendrilax_tools.version import __version__

        return __version__
    module = _LAZY.get(name)
    if module is not None:
        import importlib

        value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
