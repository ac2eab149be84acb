"""Imported by the pool's fork server only, first of what it preloads: nothing else
imports this module, whose import changes the process's environment.

pyarrow and deltalake each carry a jemalloc built to start a background thread (it
returns freed pages to the system) as soon as the library loads. The fork server then
forks every worker from a process with threads. jemalloc itself survives the fork (its
fork handlers take its locks and the child starts without background threads), but a
server with one thread is the only state in which a fork is safe whatever a library
does, so the server turns those threads off before the libraries load. A worker loses
nothing by it: a forked child never has them (jemalloc drops them at the fork) and
frees pages as it allocates instead.

Each worker puts back the caller's environment before its run (pool._worker_main), so
these variables reach no export and no process a worker starts.
"""

import os

_NO_BACKGROUND_THREAD = "background_thread:false"

# The variable each library's jemalloc reads its settings from (named by the prefix it
# was built with): pyarrow's, then the Rust allocator of deltalake.
for _variable in ("JE_ARROW_MALLOC_CONF", "_RJEM_MALLOC_CONF"):
    _given = os.environ.get(_variable)
    # The last setting of a name counts: the caller's other settings stay.
    os.environ[_variable] = f"{_given},{_NO_BACKGROUND_THREAD}" if _given else _NO_BACKGROUND_THREAD
