"""The export command's attachments against the module's own extraction of them:
`quendrilax-export DB OUT` (JSON Lines) and `--format parquet` on 20,000 documents
with 1,000 attachments, each of its own content (attach-20k-distinct.nsf) or of 7
contents (attach-20k-7.nsf), against a process that runs the module's export with a
cache folder and a callback that does nothing (attachment_extraction.py): the same
files written, nothing read back, renamed, stored or made durable.

    python bench/attachment_store.py     (bench/data/attach-20k-*.nsf, built by
                                          make_data.py when missing)

Whole processes taken in turn, a fresh output folder each time, the median of
BENCH_REPEATS runs of each; the CPU time (user and system) of each process is
printed beside the rows, since the machine's other work moves wall time most.
"""

import os
import resource
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from export_command import COMMAND, NAMES, remove, run  # noqa: E402
from measure import REPEATS  # noqa: E402
from table import format_table, header  # noqa: E402

DATA = HERE / "data"
EXTRACTION = HERE / "attachment_extraction.py"
# The command at most this many times the module's own extraction.
TARGETS = {"attach-20k-distinct.nsf": 1.5, "attach-20k-7.nsf": 1.2}
LABELS = {"attach-20k-distinct.nsf": "1,000 distinct attachments",
          "attach-20k-7.nsf": "1,000 attachments of 7 contents"}


def timed(args, out):
    """Wall and CPU time of one process; its output folder is removed before and after."""
    remove(out)
    os.sync()  # start without another run's writes pending
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    run(args)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    remove(out)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def measure(db, fmt):
    """Medians (wall, CPU) of the command and of the module's extraction."""
    out, folder = DATA / f"out-attach-{fmt}", DATA / "out-attach-extraction"
    command = [COMMAND, str(db), str(out)] + (["--format", fmt] if fmt != "jsonl" else [])
    times = {"command": [], "extraction": []}
    for _ in range(REPEATS):
        times["command"].append(timed(command, out))
        times["extraction"].append(timed([sys.executable, str(EXTRACTION), str(db),
                                          str(folder)], folder))
    return {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v))
            for k, v in times.items()}


def rows(report=print):
    result = []
    for name, target in TARGETS.items():
        db = DATA / name
        for fmt in ("jsonl", "parquet"):
            m = measure(db, fmt)
            (wall, cpu), (ref_wall, ref_cpu) = m["command"], m["extraction"]
            label = f"quendrilax-export 20k docs, {LABELS[name]}, {NAMES[fmt]} vs extraction"
            report(f"  {label}: CPU {cpu:.2f} s against {ref_cpu:.2f} s")
            result.append((label, f"{wall:.2f} s", f"{ref_wall:.2f} s", wall / ref_wall,
                           f"<= {target}x", wall / ref_wall <= target))
    return result


def main():
    make_data.main()
    table = format_table(rows())
    print(header(REPEATS))
    print(table)


if __name__ == "__main__":
    main()
