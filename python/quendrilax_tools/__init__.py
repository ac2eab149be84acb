"""Tools around the Quendrilax module: the quendrilax-export command and a Python face.

documents() iterates a database's documents as independent dictionaries,
view_note_ids() lists a view; both raise NotesError, a subclass of `error`
(the module's own exception class, "Quendrilax.error"), with the diagnostic
lines of the failure. run_database() exports one database into one folder
as one transaction, the function the quendrilax-export command wraps.
"""

__all__ = [
    "Document",
    "DocumentStream",
    "NotesError",
    "RunOptions",
    "RunResult",
    "Value",
    "__version__",
    "documents",
    "error",
    "run_database",
    "to_json_value",
    "view_note_ids",
]

from .documents import Document, DocumentStream, Value, documents
from .errors import NotesError, error
from .run import run_database
from .run_options import RunOptions, RunResult
from .values import to_json_value
from .version import __version__
from .views import view_note_ids
