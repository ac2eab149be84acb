"""A small typed script over the module and its Python face; `make test` checks
it with mypy --strict."""

import sys
from typing import List, Mapping

import Quendrilax
import quendrilax_tools
from quendrilax_tools import Document, to_json_value


def subjects(database: str) -> List[bytes]:
    """Through the module: a callback that copies what it keeps."""
    found: List[bytes] = []

    def on_document(doc: Mapping[str, object]) -> None:
        subject = doc.get("Subject")
        if isinstance(subject, bytes):
            found.append(subject)

    Quendrilax.export("", database, None, on_document, ["Subject"], None, 'SELECT Form = "Memo"')
    return found


def memo_subjects(database: str) -> List[str]:
    """Through documents(): texts are bytes, so they are decoded here."""
    texts: List[str] = []
    for doc in quendrilax_tools.documents(database, items=["Subject"], formula='Form = "Memo"'):
        subject = doc.get("Subject")
        if isinstance(subject, bytes):
            texts.append(subject.decode("utf-8", "replace"))
    return texts


def first_document(database: str) -> Document:
    with quendrilax_tools.documents(database, limit=1) as docs:
        return next(docs)


def view_order(database: str) -> List[int]:
    try:
        return quendrilax_tools.view_note_ids(database, "By Category")
    except quendrilax_tools.NotesError as e:
        # The module's message, then the lines that say why (also on standard error).
        print(e.message, *e.diagnostics, sep="\n", file=sys.stderr)
        return []


if __name__ == "__main__":
    print([to_json_value(s) for s in subjects(sys.argv[1])], memo_subjects(sys.argv[1])[:3],
          first_document(sys.argv[1])["__NoteId"], view_order(sys.argv[1])[:5])
