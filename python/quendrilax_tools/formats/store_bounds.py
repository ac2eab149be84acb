"""How long a run waits on an object store, and how often it asks again.

Both store libraries (deltalake for the tables, obstore for the files) sit on one
HTTP client whose own bounds are loose: a store that takes the connection and
never answers held a run for three minutes (ten tries of 30 s each, cut at 180 s)
before it failed. The run sets the bounds itself, the same for both libraries:

    connect timeout   seconds to open a connection
    request timeout   seconds for one request, from connecting to the end of the reply
                      (so also for one part of an upload)
    retries           further tries of a request that failed for the network, a
                      timeout (reads only: a write that timed out is not sent again)
                      or a 5xx answer, each after a backoff of at most one second

so a store that does not answer fails one call after at most
(retries + 1) x (request timeout + 1 s). The environment may change each bound.
Nothing heavy is imported here.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from datetime import timedelta
from typing import Any, Dict, Mapping, Optional

CONNECT_TIMEOUT = 5.0   # seconds
REQUEST_TIMEOUT = 30.0  # seconds; the libraries' own default, long enough for a 5 MB upload part
RETRIES = 2
# The longest backoff before a retry (the libraries' own is 15 s).
MAX_BACKOFF = 1.0

CONNECT_TIMEOUT_VARIABLE = "QUENDRILAX_STORE_CONNECT_TIMEOUT"
REQUEST_TIMEOUT_VARIABLE = "QUENDRILAX_STORE_TIMEOUT"
RETRIES_VARIABLE = "QUENDRILAX_STORE_RETRIES"

_MOST_SECONDS = 3600.0
_MOST_RETRIES = 20


class StoreBoundsError(ValueError):
    """A bound in the environment that is not one; one line naming the variable."""


def _duration(seconds: float) -> str:
    # Whole milliseconds: both libraries read "<n>ms".
    return f"{max(1, round(seconds * 1000))}ms"


def _seconds_text(seconds: float) -> str:
    return f"{seconds:g} s"


@dataclass(frozen=True)
class StoreBounds:
    connect_timeout: float = CONNECT_TIMEOUT
    request_timeout: float = REQUEST_TIMEOUT
    retries: int = RETRIES

    @property
    def tries(self) -> int:
        return self.retries + 1

    @property
    def longest_call(self) -> float:
        """Seconds a call to a store that does not answer takes at most."""
        return self.tries * (self.request_timeout + MAX_BACKOFF)

    def _retry_timeout(self) -> float:
        # Never the limit that stops the tries: `retries` is.
        return self.longest_call + self.request_timeout

    def delta_options(self) -> Dict[str, str]:
        """The bounds as deltalake's storage options."""
        return {
            "connect_timeout": _duration(self.connect_timeout),
            "timeout": _duration(self.request_timeout),
            "max_retries": str(self.retries),
            "retry_timeout": _duration(self._retry_timeout()),
            "backoff_config.max_backoff": _duration(MAX_BACKOFF),
        }

    def client_options(self) -> Dict[str, Any]:
        """The timeouts as obstore's client options."""
        return {"connect_timeout": _duration(self.connect_timeout),
                "timeout": _duration(self.request_timeout)}

    def retry_config(self) -> Dict[str, Any]:
        """The retries as obstore's retry configuration."""
        return {"max_retries": self.retries,
                "retry_timeout": timedelta(seconds=self._retry_timeout()),
                "backoff": {"max_backoff": timedelta(seconds=MAX_BACKOFF)}}

    def describe(self) -> str:
        """The bounds as a message names them."""
        tries = "1 try" if self.tries == 1 else f"{self.tries} tries"
        return (f"{_seconds_text(self.request_timeout)} a request, "
                f"{_seconds_text(self.connect_timeout)} to connect, {tries}; "
                f"{REQUEST_TIMEOUT_VARIABLE}, {CONNECT_TIMEOUT_VARIABLE} and "
                f"{RETRIES_VARIABLE} set them")


def store_bounds(environ: Optional[Mapping[str, str]] = None) -> StoreBounds:
    """The bounds, with those the environment sets; StoreBoundsError for one it sets wrong."""
    env = os.environ if environ is None else environ
    return StoreBounds(
        connect_timeout=_seconds(env, CONNECT_TIMEOUT_VARIABLE, CONNECT_TIMEOUT),
        request_timeout=_seconds(env, REQUEST_TIMEOUT_VARIABLE, REQUEST_TIMEOUT),
        retries=_count(env, RETRIES_VARIABLE, RETRIES))


def _seconds(env: Mapping[str, str], name: str, default: float) -> float:
    text = env.get(name, "").strip()
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value <= _MOST_SECONDS):
        raise StoreBoundsError(f"{name}={text!r} is not a number of seconds above 0 and at "
                               f"most {_MOST_SECONDS:g}")
    return value


def _count(env: Mapping[str, str], name: str, default: int) -> int:
    text = env.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not (0 <= value <= _MOST_RETRIES):
        raise StoreBoundsError(f"{name}={text!r} is not a whole number from 0 to "
                               f"{_MOST_RETRIES}")
    return value
