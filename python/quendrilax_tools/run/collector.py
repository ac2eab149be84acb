"""The cyclic garbage collector kept out of a search.

A search makes and drops a few containers per document (the module's lists and
tuples, the held rows), none of them in a cycle; with the collector on, every
few hundred of them start a collection that walks what the run keeps alive
(a Parquet run of 200,000 documents spent 0.35 s of its 4 s of CPU in them; its
peak memory is the same without them). Paused for the search, it runs again
afterwards, however the search ended: a failure, Ctrl-C, the limit."""

from __future__ import annotations

import contextlib
import gc
from typing import Iterator


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """No automatic collection inside the block; the collector is on again after
    it (when it was on before), on every way out."""
    if not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()
