"""Read documents out of Notes databases."""

from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

class _AttachmentReference(str):
    """An attachment's "file://./" reference. Not reachable by name: the module's
    namespace holds only its two functions; type(reference) gives the class.
    Pickles and copies as a plain str."""

    @property
    def stored_name(self) -> bytes:
        """The file name exactly as the note stores it."""
    @property
    def size(self) -> int:
        """The file size that the note's file object records."""
    @property
    def sha256(self) -> Optional[str]:
        """The SHA-256 (64 lower-case hex digits) of the file as written, when export
        was called with digests=True; None otherwise."""

# A document value, by the item's data type: number -> float, date-time -> str,
# text and HTML -> bytes, text list -> tuple of bytes, rich text -> list of bytes
# (its text runs), number list -> tuple of float, date-time list -> tuple of str,
# note references ("$REF") -> tuple of "__UNID" texts; range pairs of a number or
# date-time list follow its single entries as (low, high) tuples. "$FILE"
# attachments -> list of "file://./" references (str subclasses that carry
# stored_name and size).
# The header keys "__NoteId" (int), "__UNID" and "__ModifyDate" (str) are always there.
# Narrow a value with isinstance before using it as one of these.
Value = Union[
    int,
    float,
    str,
    bytes,
    Tuple[bytes, ...],
    Tuple[Union[float, Tuple[float, float]], ...],
    Tuple[Union[str, Tuple[str, str]], ...],
    List[bytes],
    List[_AttachmentReference],
]
class _Document(Dict[str, Value]):
    """The document dictionary. Not reachable by name, like _AttachmentReference.
    Pickles and copies as a plain dict."""

    @property
    def own_header(self) -> Optional[Tuple[int, str, str]]:
        """The note's own (note ID, UNID, modified time) when items of the note
        replaced any of them under the header keys; None otherwise."""

# The dictionary the callback gets. A callback may take it as Dict[str, Value],
# Mapping[str, object] or Dict[str, Any]; Dict[str, object] is refused, since a
# dictionary's value type must match exactly.
Document = _Document

# The module's exception class, "Quendrilax.error", is not in its namespace;
# quendrilax_tools.error is that very class.

def export(
    server: str,
    database: str,
    cacheDir: Optional[str],
    callback: Callable[[Document], object],
    itemNames: Optional[List[str]],
    since: Optional[str],
    formula: Optional[str] = ...,
    viewTitle: Optional[str] = ...,
    limit: int = ...,
    noteIds: Optional[Sequence[int]] = ...,
    /,
    *,
    digests: bool = False,
) -> None:
    """Calls callback once per selected document with one dictionary that is
    reused and emptied after each call. Raises Quendrilax.error on failure.

    With noteIds (a view's listing), only the listed documents that the
    selection finds are delivered, in the listed order, each once at its first
    place, with that 1-based place under "__ViewPosition" (an int).
    With digests=True each attachment file is read back as it is written and its
    reference carries sha256."""

def getViewNoteIds(server: str, database: str, view: str, /) -> List[int]:
    """The note IDs of the view's documents, in view order (category rows left out)."""
