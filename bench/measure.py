"""What the bench scripts share: runs taken in turn, timing a call, and the C++
floors (floor.cc, built by `make bench` into build/bench/bench/floor; FLOOR
names another build)."""

import json
import os
import statistics
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).parent
FLOOR = os.environ.get("FLOOR", str(HERE.parent / "build" / "bench" / "bench" / "floor"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))


def paired(*runs, repeats=REPEATS):
    """Medians of runs taken in turn, so that drift in the machine touches all alike."""
    times = [[] for _ in runs]
    for _ in range(repeats):
        for i, run in enumerate(runs):
            os.sync()  # start every run without another run's writes pending
            times[i].append(run())
    return [statistics.median(t) for t in times]


def floor(*args):
    """One run of the C++ floor: its JSON line (seconds, count, peak_rss_kb)."""
    if not os.path.exists(FLOOR):
        raise SystemExit(f"{FLOOR} is missing: `make bench` builds it (or set FLOOR)")
    out = subprocess.run([FLOOR, *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def timed(fn):
    """A run that times one call of `fn`."""
    def run():
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        del result  # freeing the result is the caller's time, not the call's
        return elapsed
    return run
