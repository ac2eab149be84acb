"""The progress bar of the export command, on standard error."""

from __future__ import annotations

import sys
from typing import IO, Any, Optional


class ProgressBar:
    """A tqdm bar with a total and time left where the total is known, a
    plain counter otherwise; nothing when disabled."""

    def __init__(self, enabled: bool, stream: Optional[IO[str]] = None,
                 total: Optional[int] = None, description: Optional[str] = None) -> None:
        self._bar: Any = None
        if not enabled:
            return
        # Imported only for a bar: it takes longer to import than a short run takes.
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

        self._bar = tqdm(total=total, unit=" documents", desc=description,
                         file=stream or sys.stderr, leave=False, dynamic_ncols=True,
                         mininterval=0.25)

    def __call__(self, done: int, total: Optional[int]) -> None:
        bar = self._bar
        if bar is None:
            return
        if total is not None and bar.total != total:
            bar.total = total
            bar.refresh()
        bar.update(done - bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def wanted(quiet: bool, stream: Optional[IO[str]] = None) -> bool:
    """A bar only on a terminal, and not with --quiet."""
    stream = stream or sys.stderr
    try:
        return not quiet and stream.isatty()
    except (AttributeError, ValueError):
        return False
