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
import os
import threading
from typing import Deque, Optional, Tuple

# At most this many lines are kept per call: the last ones, which hold the failure.
MAX_LINES = 200
_IONBF = 2

_WRITE = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class _CookieFunctions(ctypes.Structure):
    _fields_ = [("read", ctypes.c_void_p), ("write", _WRITE), ("seek", ctypes.c_void_p),
                ("close", ctypes.c_void_p)]


class Capture:
    """The lines of one call; `lines` once the call has ended."""

    def __init__(self) -> None:
        self._kept: Deque[str] = collections.deque(maxlen=MAX_LINES)
        self._partial = b""

    def add(self, data: bytes) -> None:
        text = self._partial + data
        *whole, self._partial = text.split(b"\n")
        self._kept.extend(line.decode("utf-8", "replace") for line in whole)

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
            if capture is not None:
                capture.add(data)
            view = memoryview(data)
            while view:
                view = view[os.write(2, view):]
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

    Yields the Capture; its lines are whole once the block has ended. Without a
    capture (see the module's notes) it yields an empty one.
    """

    def __init__(self) -> None:
        self.capture = Capture()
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
