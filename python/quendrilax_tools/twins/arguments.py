"""Arguments converted as the C++ types' argument parsers convert them: an int of a C
integer type (TypeError for what is no integer, OverflowError beyond its range) and a
C double."""

from __future__ import annotations

import operator
from typing import Any

INT_MAX = (1 << 31) - 1
LONG_LONG_MAX = (1 << 63) - 1
SSIZE_MAX = LONG_LONG_MAX


def c_integer(value: Any, largest: int, overflow: type = OverflowError) -> int:
    """`value` as a C integer of the range [-largest - 1, largest]; `overflow` is raised
    beyond it."""
    number = operator.index(value)
    if not -largest - 1 <= number <= largest:
        raise overflow(f"{number} does not fit in a C integer of {largest.bit_length() + 1} bits")
    return number


def c_double(value: Any) -> float:
    """`value` as a C double: a float, or anything with __float__ or __index__."""
    if type(value) is float:
        return value
    kind = type(value)
    if hasattr(kind, "__float__") or hasattr(kind, "__index__"):
        return float(value)
    raise TypeError(f"must be real number, not {kind.__name__}")

