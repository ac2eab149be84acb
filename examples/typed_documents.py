"""Every kind of value documents() delivers, narrowed before use as mypy --strict asks.

    python examples/typed_documents.py DATABASE

prints one line per item of each document: its name, its kind and its value. Texts are
bytes; number lists are floats, date-time lists and note references ($REF) are str, and
the range pairs of a number or date-time list come after its single entries as
(low, high) tuples. tests/test_typed_documents.py checks this file with mypy --strict and
runs it.
"""

import sys
import tempfile
from typing import List, Tuple, Union

import quendrilax_tools as qt
from quendrilax_tools.rules import is_unid_text

# One entry of a tuple value: a text-list entry (bytes), a number, a date-time or UNID
# (str), or a range pair.
Entry = Union[bytes, float, str, Tuple[float, float], Tuple[str, str]]


def entry_text(entry: Entry) -> str:
    if isinstance(entry, tuple):
        low, high = entry
        return f"{entry_text(low)}..{entry_text(high)}"
    if isinstance(entry, bytes):
        return entry.decode("utf-8", "replace")
    if isinstance(entry, float):
        return f"{entry:g}"
    return entry


def describe(value: qt.Value) -> str:
    """The value's kind and a readable form of it."""
    if isinstance(value, bytes):
        return f"text {value.decode('utf-8', 'replace')}"
    if isinstance(value, int):  # "__NoteId", the only int
        return f"note ID {value}"
    if isinstance(value, float):
        return f"number {value:g}"
    if isinstance(value, str):  # a date-time, "__UNID", "__ModifyDate"
        return f"time {value}" if not is_unid_text(value) else f"UNID {value}"
    if isinstance(value, tuple):
        singles: List[str] = [entry_text(e) for e in value if not isinstance(e, tuple)]
        pairs: List[str] = [entry_text(e) for e in value if isinstance(e, tuple)]
        ranges = f" ranges {', '.join(pairs)}" if pairs else ""
        return f"list {', '.join(singles)}{ranges}"
    # A list: the runs of a rich-text item (bytes), or attachment references (str)
    # that also carry the file's stored name and size.
    parts: List[str] = []
    for part in value:
        if isinstance(part, bytes):
            parts.append(part.decode("utf-8", "replace"))
        else:
            parts.append(f"{part.stored_name.decode('utf-8', 'replace')} ({part.size} bytes)")
    return f"runs {' | '.join(parts)}" if value and isinstance(value[0], bytes) \
        else f"files {', '.join(parts)}"


def main(database: str) -> None:
    with tempfile.TemporaryDirectory() as attachments:
        for doc in qt.documents(database, attachments_to=attachments):
            # An item named "__NoteId" would replace the header's int: narrowed too.
            note = doc["__NoteId"]
            label = str(note) if isinstance(note, int) else "?"
            for name, value in doc.items():
                print(f"{label} {name}: {describe(value)}")


if __name__ == "__main__":
    main(sys.argv[1])
