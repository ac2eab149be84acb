"""FastWriter: the base of the writers a DocumentSink hands documents to (the twin of
speedups/module.cc's FastWriter). A writer's take() writes one document as it stands
(True) or declines it (False, nothing written: the Python code writes it); an exception
is a failure, on which the run stops."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict

if TYPE_CHECKING:
    # To the checker each twin is also a subclass of its C++ type (_speedups.pyi), so
    # that mypy holds it to that interface; at run time the twins never import the C++
    # part, and their bases are their own.
    from quendrilax_tools._speedups import FastWriter as _Interface
else:
    _Interface = object


class FastWriter(_Interface):
    """The base type, which declines every document."""

    __slots__ = ()

    def take(self, document: Dict[str, Any]) -> bool:
        """Writes one document as it stands (True) or declines it (False)."""
        if not isinstance(document, dict):
            raise TypeError(f"take() needs a dict, not {type(document).__name__}")
        return self._take(document)

    def _take(self, document: Dict[str, Any]) -> bool:
        """take() for a dict: what a DocumentSink calls."""
        return False
