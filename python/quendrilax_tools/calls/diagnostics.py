"""The diagnostic lines a module call writes, kept for the error it raises.

The module and the Notes library write their diagnostics with C stdio to
`stderr` (the path it could not open, the library's reason), and the exception
says only "unable to open DB". To hand those lines to the caller, C's `stderr`
stream pointer is pointed, for the length of one call, at a stream of our own
(glibc's fopencookie) whose writes go on at once to file descriptor 2 and are
also kept here.

Why this way and not a pipe over file descriptor 2:
- Nothing else is touched: Python's own sys.stderr, child processes and
  anything writing to descriptor 2 directly go where they always went, and
  nothing is delayed or reordered.
- No reader thread: the module writes some lines while it holds the
  interpreter lock, so a reader thread that needs the lock could not drain a
  full pipe, and the write, then the whole process, would block for good.

Limits:
- glibc only: its manual makes `stderr` a plain variable that programs may
  set, and it has fopencookie. (musl, for one, keeps `stderr` read-only.)
  Elsewhere calls run without capture: the lines still reach standard error,
  the error carries none.
- Process-wide: any C code writing to stdio's `stderr` during the call is kept
  too (and still reaches standard error). One capture at a time; a call that
  finds one running (which the module turns away as "another export is
  running" anyway) runs without.
- The write runs Python code, so it takes the interpreter lock while it holds
  the stream's lock. Other C code that writes to stdio's `stderr` from another
  thread while holding the interpreter lock, during a call, could wait on that
  stream forever; the module itself never does this.
- The stream is made once and never closed, so a thread that read the pointer
  just before it was put back still writes to a valid stream.
"""

from __future__ import annotations

import _thread
import collections
import ctypes
import threading
from typing import Deque, List, Optional, Sequence, Tuple

from quendrilax_tools import disk

# At most this many lines are kept per call: the last ones, which hold the failure.
MAX_LINES = 200
_IONBF = 2

_WRITE = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class _CookieFunctions(ctypes.Structure):
    _fields_ = [("read", ctypes.c_void_p), ("write", _WRITE), ("seek", ctypes.c_void_p),
                ("close", ctypes.c_void_p)]


class Capture:
    """The lines of one call; `lines` once the call has ended.

    Also sorts the lines as they come: error lines not yet looked at
    (take_errors) and the count of warnings. With `withhold`, only warning lines
    reach standard error as they come; the rest wait for release(), which the
    caller leaves out when the call failed (its error carries them)."""

    def __init__(self, withhold: bool = False) -> None:
        self._kept: Deque[str] = collections.deque(maxlen=MAX_LINES)
        self._partial = b""
        self.errors: List[str] = []
        self.warnings = 0
        self.withhold = withhold
        self.withheld = bytearray()

    def add(self, data: bytes) -> bytes:
        """Keeps `data`; returns what goes on to standard error now."""
        text = self._partial + data
        *whole, self._partial = text.split(b"\n")
        now = bytearray()
        for line in whole:
            decoded = line.decode("utf-8", "replace")
            self._kept.append(decoded)
            if line.startswith(b"ERROR:"):
                self.errors.append(decoded)
            elif line.startswith(b"WARNING:"):
                self.warnings += 1
                if self.withhold:
                    now += line + b"\n"
                    continue
            if self.withhold:
                self.withheld += line + b"\n"
        return bytes(now) if self.withhold else data

    def take_errors(self) -> List[str]:
        # Emptied in place: the document sink holds this very list.
        errors = list(self.errors)
        self.errors.clear()
        return errors

    def release(self) -> None:
        """Writes what was withheld (the call succeeded): its lines reach standard error."""
        withheld = self.withheld + (self._partial if self.withhold else b"")
        self.withheld = bytearray()
        try:
            disk.write_all(2, withheld)
        except OSError:
            pass

    @property
    def lines(self) -> Tuple[str, ...]:
        tail = (self._partial.decode("utf-8", "replace"),) if self._partial else ()
        return tuple(self._kept) + tail


class _Redirect:
    """The process's one replacement stream, made at the first use."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.current: Optional[Capture] = None
        self.stream: Optional[int] = None
        self.variable: Optional[ctypes.c_void_p] = None
        self.failed = False
        # Kept alive for the life of the process: the stream calls it.
        self._write = _WRITE(self._on_write)

    def _on_write(self, cookie: Optional[int], buffer: Optional[int], size: int) -> int:
        try:
            data = ctypes.string_at(buffer, size) if buffer and size else b""
            capture = self.current
            disk.write_all(2, capture.add(data) if capture is not None else data)
        except KeyboardInterrupt:
            # Ctrl-C handled while this ran (a call on the main thread): a C
            # caller cannot take it, so it is raised again at the next chance.
            _thread.interrupt_main()
        except BaseException:  # noqa: B036 - a C caller cannot take an exception
            pass
        return size

    def ready(self) -> bool:
        if self.stream is not None:
            return True
        if self.failed:
            return False
        try:
            libc = ctypes.CDLL(None)
            libc.gnu_get_libc_version  # noqa: B018 - glibc, or AttributeError
            fopencookie = libc.fopencookie
            fopencookie.restype = ctypes.c_void_p
            fopencookie.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _CookieFunctions]
            setvbuf = libc.setvbuf
            setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
            variable = ctypes.c_void_p.in_dll(libc, "stderr")
            stream = fopencookie(None, b"w", _CookieFunctions(None, self._write, None, None))
            if not stream or not variable.value:
                raise OSError("no replacement stream")
            setvbuf(stream, None, _IONBF, 0)
        except (OSError, AttributeError, ValueError):
            self.failed = True
            return False
        self.stream, self.variable = stream, variable
        return True


_redirect = _Redirect()


class captured_diagnostics:
    """Context manager: C stdio's standard error kept in a Capture for the block.

    Yields the Capture (`capture`, or a new one); its lines are whole once the
    block has ended. Without a capture (see the module's notes) it yields an
    empty one, and the lines go straight to standard error.
    """

    def __init__(self, capture: Optional[Capture] = None) -> None:
        self.capture = capture if capture is not None else Capture()
        self._saved: Optional[int] = None
        self._owner = False

    def __enter__(self) -> Capture:
        if not _redirect.lock.acquire(blocking=False):
            return self.capture
        self._owner = True
        if _redirect.ready():
            assert _redirect.variable is not None
            _redirect.current = self.capture
            self._saved = _redirect.variable.value
            _redirect.variable.value = _redirect.stream
        return self.capture

    def __exit__(self, *exc: object) -> None:
        if not self._owner:
            return
        try:
            if self._saved is not None and _redirect.variable is not None:
                _redirect.variable.value = self._saved
            _redirect.current = None
        finally:
            self._owner = False
            _redirect.lock.release()


# The line in which the Notes library gives its reason for a failure.
NOTES_API_PREFIX = "ERROR: Quandrilax API: "


def reason(lines: Sequence[str]) -> str:
    """The Notes library's reason among diagnostic lines, or the text of the last line."""
    for line in reversed(lines):
        if line.startswith(NOTES_API_PREFIX):
            return line[len(NOTES_API_PREFIX):].strip()
    return lines[-1].split(": ", 2)[-1].strip() if lines else ""
