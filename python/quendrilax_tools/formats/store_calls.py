"""Calls into the store libraries that Ctrl-C can still end.

deltalake and obstore block in native code for as long as a request takes (up to
the bounds of store_bounds.py), and a Ctrl-C only reaches Python code between two
of its steps: at a store that does not answer, the run heard it only when the
call failed. So from the main thread each call runs in a worker thread, and the
main thread waits on it in short steps with a SIGINT handler of its own: Ctrl-C
raises StoreCallAbandoned (a KeyboardInterrupt) at once and the run ends as
interrupted. Elsewhere (a worker thread of the caller, a process that ignores
SIGINT) no Ctrl-C arrives, and the call runs where it is.

What the abandoned call may still do, and why the output stays all or nothing:
the process usually exits right after (the command), which ends the call wherever
it is; a library caller's process goes on, and so does the call, until it ends
within the bounds. Either way, what it can still change is one of these:

- a read (the table's log, its rows, a file's size or a listing) changes nothing;
- an attachment upload stores a whole object under its content hash (obstore
  writes an object whole or not at all), which no committed document names until
  a later run commits one that does; a full run's tidy removes it otherwise;
- a table write stores data files that no version names, then commits them with
  one conditional write of the next log entry: the table is then either the
  version it was or the whole new one (rows and contract together), never a mix.
  The run commits the attachments table before the documents table and starts
  nothing after an abandoned call (check_not_abandoned), so a late attachments
  commit is only what a run that dies between the two leaves, which the next run
  merges again harmlessly;
- a tidy after the commit removes files no committed document names.

The spool an abandoned table write reads from is removed by the run's abort while
the call may still read it: a write that then fails commits nothing.
"""

from __future__ import annotations

import signal
import threading
from typing import Any, Callable, Dict, Optional, TypeVar

from quendrilax_tools.formats.store_bounds import StoreBounds, store_bounds
from quendrilax_tools.formats.store_errors import describe

T = TypeVar("T")

# How often the waiting main thread looks up from its wait: signals are handled
# then at the latest.
POLL_SECONDS = 0.1


class StoreCallAbandoned(KeyboardInterrupt):
    """Ctrl-C while the run waited on the store; the text says what it waited for, and
    what that leaves."""


def _abandoned(what: str, commits: bool) -> StoreCallAbandoned:
    if commits:
        return StoreCallAbandoned(f"interrupted while {what}; that commit is made whole or "
                                  "not at all, and may still be made: the table's history "
                                  "says which")
    return StoreCallAbandoned(f"interrupted while {what}; nothing of this run was committed")


class StoreCalls:
    """The store calls of one run: where they wait, the bounds they were given, and
    whether Ctrl-C made the run give one up."""

    def __init__(self, bounds: Optional[StoreBounds] = None) -> None:
        self._bounds = bounds
        self.abandoned: Optional[StoreCallAbandoned] = None

    @property
    def bounds(self) -> StoreBounds:
        """The bounds from the environment, read once (StoreBoundsError if it sets one
        wrong)."""
        if self._bounds is None:
            self._bounds = store_bounds()
        return self._bounds

    def describe(self, error: BaseException, url: str = "") -> str:
        """The failure of a call about `url` as one line (store_errors.describe)."""
        return describe(error, url, self._bounds)

    def run(self, what: str, call: Callable[..., T], *args: Any, commits: bool = False,
            **kwargs: Any) -> T:
        """call(*args, **kwargs), its result or its exception; `what` says what it does
        (the interruption's message names it), `commits` whether it commits to a table."""
        if threading.current_thread() is not threading.main_thread():
            return call(*args, **kwargs)
        previous = signal.getsignal(signal.SIGINT)
        if previous is signal.SIG_IGN or previous is None:
            # Ctrl-C is ignored here (a pool worker's second one), or handled outside
            # Python: nothing to wait for but the call.
            return call(*args, **kwargs)
        outcome: Dict[str, Any] = {}
        done = threading.Event()

        def work() -> None:
            try:
                outcome["value"] = call(*args, **kwargs)
            except BaseException as e:  # noqa: BLE001 - handed to the waiting thread
                outcome["error"] = e
            finally:
                done.set()

        def on_sigint(signum: int, frame: Any) -> None:
            # The run's own handler hears it too (it notes that the run was stopped),
            # then the wait ends whatever that handler did.
            if callable(previous):
                try:
                    previous(signum, frame)
                except KeyboardInterrupt:
                    pass
            raise _abandoned(what, commits)

        # A daemon thread: an interpreter that exits does not wait for it.
        worker = threading.Thread(target=work, name="quendrilax-store-call", daemon=True)
        signal.signal(signal.SIGINT, on_sigint)
        try:
            worker.start()
            while not done.wait(POLL_SECONDS):
                pass
        except KeyboardInterrupt as e:
            self.abandoned = e if isinstance(e, StoreCallAbandoned) else _abandoned(what, commits)
            raise
        finally:
            # Unless a handler changed it meanwhile (a pool worker ignores a second
            # Ctrl-C from its first on).
            if signal.getsignal(signal.SIGINT) is on_sigint:
                signal.signal(signal.SIGINT, previous)
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]  # type: ignore[no-any-return]

    def check_not_abandoned(self) -> None:
        """Raises StoreCallAbandoned once a call of this run was given up: the store
        may not be answering, and the run must start nothing more there."""
        if self.abandoned is not None:
            raise StoreCallAbandoned(str(self.abandoned))
