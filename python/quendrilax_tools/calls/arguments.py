"""Checks of the keyword arguments, done before any work, and their module forms."""

from __future__ import annotations

import datetime as dt
import os
from typing import Iterable, List, Optional, Tuple, Union

from quendrilax_tools import time_text as time_text_module
from quendrilax_tools.options import SINCE_EXAMPLES

# The module takes its limit as a C int; a larger limit is no limit in practice.
INT_MAX = 2**31 - 1

PathArgument = Union[str, "os.PathLike[str]"]
SinceArgument = Union[str, dt.datetime]
# Item names: a list or tuple of str (a str alone is refused, although it iterates as str).
ItemsArgument = Union[List[str], Tuple[str, ...]]


def text(name: str, value: object) -> str:
    """A str argument that the module can pass on as UTF-8 text."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{name} is not encodable as UTF-8: {e.reason}") from None
    return value


def optional_text(name: str, value: object) -> Optional[str]:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be None or a str, not {type(value).__name__}")
    return None if value is None else text(name, value)


def path(name: str, value: object) -> str:
    """A str or os.PathLike of str, as str."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, bytes):
        raise TypeError(f"{name} must be a str path, not bytes")
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or a path, not {type(value).__name__}")
    return text(name, value)


def item_names(value: object) -> Optional[List[str]]:
    """None (every item) or a non-empty list of names."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"items must be None or an iterable of str, not {type(value).__name__}")
    names = list(value)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"items must hold str only, not {type(name).__name__}")
    if not names:
        raise ValueError("items must name at least one item (None for all)")
    return names


def time_text(value: dt.datetime) -> str:
    """A since datetime as the platform's time text."""
    try:
        return time_text_module.format(value)
    except ValueError:
        raise ValueError(f"since {value!r} is out of range in UTC") from None


def since_text(value: str) -> str:
    """A since text in the platform's full form, read as the command reads --since.

    Checked here rather than left to Notes: Notes reports a text it cannot read only
    once the search starts, and then searches without it, delivering everything.
    """
    when = time_text_module.parse(value.strip())
    if when is None:
        raise ValueError(f"since {value!r} is not a time; give one like {SINCE_EXAMPLES}")
    try:
        return time_text_module.format(when)
    except ValueError:
        raise ValueError(f"since {value!r} is out of range in UTC") from None


def since(value: object) -> Optional[str]:
    if value is None:
        return None
    if isinstance(value, dt.datetime):
        return time_text(value)
    if isinstance(value, str):
        if not value.strip():
            raise ValueError("since must not be empty (None for no time)")
        return since_text(text("since", value))
    raise TypeError(f"since must be None, a str or a datetime, not {type(value).__name__}")


def limit(value: object) -> Optional[int]:
    """None (no limit) or a count of at least 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"limit must be None or an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"limit must be at least 0, not {value}")
    return value


def module_limit(count: Optional[int]) -> int:
    """The module's limit: -1 for none. 0 never reaches it (it would deliver one)."""
    return -1 if count is None or count > INT_MAX else count


def attachments_folder(value: object) -> Optional[str]:
    """The module's cache prefix: an existing folder, ending with a separator."""
    if value is None:
        return None
    folder = path("attachments_to", value)
    if not os.path.isdir(folder):
        raise ValueError(f"attachments_to must be an existing folder: {folder!r}")
    return os.path.join(folder, "")
