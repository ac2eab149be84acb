"""BatchRowsWriter in Python (the twin of speedups/batch_rows.cc): documents of a
registered shape appended whole to the rows of the batch being built.

A shape is an exact sequence of keys (each an exact str), each value of one exact type.
The Arrow batch builder (formats/arrow_columns.py) registers each shape it can take
whole with its own lists `rows` (one tuple of values per document) and `index` (each
row's place in the batch), which it empties in place after each batch. The batch's row
count and size estimate (rules.row_size) live here as `rows` and `size`, shared with the
documents the builder adds item by item; when the batch is full (batch_rows rows or
batch_bytes of size) on_full() is called, which takes and writes it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

from quendrilax_tools.rules import row_size
from quendrilax_tools.twins.arguments import SSIZE_MAX, c_integer
from quendrilax_tools.twins.fast_writer import FastWriter

if TYPE_CHECKING:
    from quendrilax_tools._speedups import BatchRowsWriter as _Interface
    from quendrilax_tools._speedups import Row

    class _Base(FastWriter, _Interface):
        """The twin's bases to the checker: the twin FastWriter and the C++ type's
        interface (see fast_writer.py)."""
else:
    _Base = FastWriter


class _Shape:
    __slots__ = ("keys", "types", "rows", "index", "texts", "lists")

    def __init__(self, keys: Tuple[str, ...], types: Tuple[type, ...], rows: List[Row],
                 index: List[int], texts: List[int], lists: List[int]) -> None:
        self.keys, self.types, self.rows, self.index = keys, types, rows, index
        self.texts = texts  # positions of bytes values
        self.lists = lists  # positions of lists that must be non-empty lists of bytes


def _positions(sequence: Any, count: int, types: Tuple[type, ...], what: str,
               allowed: Tuple[type, ...]) -> List[int]:
    try:
        items = list(sequence)
    except TypeError:
        raise TypeError("positions must be a sequence") from None
    positions = []
    for item in items:
        position = c_integer(item, SSIZE_MAX, IndexError)
        if not 0 <= position < count:
            raise IndexError(f"{what} position {position} is not one of the shape's")
        if types[position] not in allowed:
            raise TypeError(f"{what} position {position} is of another type")
        positions.append(position)
    return positions


def _count(value: Any) -> int:
    """A new value of `rows` or `size`, as the C++ type's members take it."""
    return c_integer(value, SSIZE_MAX)


def _undeletable() -> None:
    raise TypeError("can't delete numeric/char attribute")


class BatchRowsWriter(_Base):
    """BatchRowsWriter(on_full, batch_rows, batch_bytes): takes documents of registered
    shapes into the rows of the batch being built."""

    __slots__ = ("_rows", "_size", "_batch_rows", "_batch_bytes", "_on_full", "_shapes",
                 "_by_keys")
    _rows: int
    _size: int
    _batch_rows: int
    _batch_bytes: int
    _on_full: Optional[Callable[[], object]]
    _shapes: int
    # The shapes by their keys (several may have one sequence of keys, each with other
    # types).
    _by_keys: Dict[Tuple[str, ...], List[_Shape]]

    def __new__(cls, *args: Any, **kwargs: Any) -> "BatchRowsWriter":
        self = super().__new__(cls)
        self._rows = 0
        self._size = 0
        self._batch_rows = 1
        self._batch_bytes = SSIZE_MAX
        self._on_full = None
        self._shapes = 0
        self._by_keys = {}
        return self

    def __init__(self, on_full: Callable[[], object], batch_rows: int,
                 batch_bytes: int) -> None:
        batch_rows = c_integer(batch_rows, SSIZE_MAX)
        batch_bytes = c_integer(batch_bytes, SSIZE_MAX)
        if not callable(on_full):
            raise TypeError("on_full must be callable")
        if batch_rows < 1:
            raise ValueError("batch_rows must be at least 1")
        self._on_full = on_full
        self._batch_rows = batch_rows
        self._batch_bytes = batch_bytes

    @property
    def rows(self) -> int:
        """Rows in the batch being built."""
        return self._rows

    @rows.setter
    def rows(self, value: int) -> None:
        self._rows = _count(value)

    @rows.deleter
    def rows(self) -> None:
        _undeletable()

    @property
    def size(self) -> int:
        """The estimated size of the batch being built, in bytes."""
        return self._size

    @size.setter
    def size(self, value: int) -> None:
        self._size = _count(value)

    @size.deleter
    def size(self) -> None:
        _undeletable()

    @property
    def batch_rows(self) -> int:
        return self._batch_rows

    @property
    def batch_bytes(self) -> int:
        return self._batch_bytes

    @property
    def shapes(self) -> int:
        """How many shapes are registered."""
        return self._shapes

    def register(self, keys: Tuple[str, ...], types: Tuple[type, ...], rows: List[Row],
                 index: List[int], texts: Sequence[int], lists: Sequence[int], /) -> None:
        """register(keys, types, rows, index, texts, lists): documents with exactly `keys`,
        each value of the type at its place in `types`, are taken into `rows` and
        `index`. `texts` are the positions of bytes values, `lists` those of lists or
        tuples that must be non-empty and hold bytes alone. A shape registered again
        replaces the earlier registration."""
        for number, (argument, kind) in enumerate(((keys, tuple), (types, tuple),
                                                   (rows, list), (index, list)), 1):
            if not isinstance(argument, kind):
                raise TypeError(f"register() argument {number} must be {kind.__name__}, "
                                f"not {type(argument).__name__}")
        count = len(keys)
        if len(types) != count:
            raise ValueError("a shape needs one type per key")
        for key, value_type in zip(keys, types):
            if type(key) is not str:
                raise TypeError("the keys of a shape must be str")
            if not isinstance(value_type, type):
                raise TypeError("the types of a shape must be types")
        if len(rows) != len(index):
            raise ValueError("the rows and the index of a shape must be of one length")
        text_positions = _positions(texts, count, types, "a text", (bytes,))
        list_positions = _positions(lists, count, types, "a list", (list, tuple))
        shape = _Shape(keys, types, rows, index, text_positions, list_positions)
        same_keys = self._by_keys.setdefault(keys, [])
        for i, old in enumerate(same_keys):
            if old.types == types:
                same_keys[i] = shape
                return
        same_keys.append(shape)
        self._shapes += 1

    def _take(self, document: Dict[str, Any]) -> bool:
        if not self._shapes:
            return False
        keys = tuple(document)
        shapes = self._by_keys.get(keys)
        if shapes is None:
            return False
        values = tuple(document.values())
        types = tuple(map(type, values))
        for shape in shapes:
            if shape.types == types:
                break
        else:
            return False
        for key in keys:
            if type(key) is not str:
                return False
        text_bytes = 0
        for position in shape.texts:
            text_bytes += len(values[position])
        entries = 0
        for position in shape.lists:
            texts = values[position]
            if not texts:
                return False
            for text in texts:
                if type(text) is not bytes:
                    return False
            entries += len(texts)
            text_bytes += sum(map(len, texts))
        size = row_size(len(values), text_bytes, entries)
        shape.rows.append(values)
        shape.index.append(self._rows)
        self._rows += 1
        self._size += size
        if self._rows >= self._batch_rows or self._size >= self._batch_bytes:
            if self._on_full is None:
                raise RuntimeError("the batch is full and the writer has no on_full")
            self._on_full()
        return True
