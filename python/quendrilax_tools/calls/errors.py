"""The module's exception class, and the error that carries a run's diagnostics."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, Tuple, Type

import Quendrilax
from quendrilax_tools.calls import diagnostics


def _module_error_class() -> Type[Exception]:
    """The class the module raises, which its namespace does not hold.

    An item-name argument that is not a list is refused with the module's
    error before anything else happens: no Notes call, no line on standard
    error, no state touched. While another run is going on, the module refuses
    the call with the same class ("another export is running").
    """
    try:
        Quendrilax.export("", "", None, None, 0, None)  # type: ignore[arg-type]
    except Exception as e:  # noqa: BLE001 - the class is what we are after
        cls = type(e)
        if cls.__module__ == "Quendrilax" and cls.__name__ == "error":
            return cls
        raise ImportError(f"Quendrilax raised {cls.__module__}.{cls.__name__} ({e}), "
                          "not its own error class") from e
    raise ImportError("Quendrilax.export accepted an item-name argument that is not a list")


if TYPE_CHECKING:
    # What type checkers see; at run time it is the module's very class.
    class error(Exception):
        """The module's exception class, "Quendrilax.error"."""

else:
    error = _module_error_class()


class NotesError(error):
    """A failed module call, with the diagnostic lines it wrote.

    `message` is the module's text (also `args[0]`), `diagnostics` the lines the
    call wrote (the path, the Notes library's reason), which stay off standard
    error; `reason` the Notes library's reason among them. str() gives the
    message and the lines.
    """

    message: str
    diagnostics: Tuple[str, ...]

    def __init__(self, message: str, diagnostics: Iterable[str] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.diagnostics = tuple(diagnostics)

    @property
    def reason(self) -> str:
        return diagnostics.reason(self.diagnostics)

    def __str__(self) -> str:
        return "\n".join((self.message, *self.diagnostics))

    def __reduce__(self) -> Tuple[type, Tuple[str, Tuple[str, ...]]]:
        return (type(self), (self.message, self.diagnostics))
