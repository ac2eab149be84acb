"""Runs a Python console script in this process and, when the process ends,
writes its peak resident memory (VmHWM, kB) to REPORT.

    python bench/peak_rss.py REPORT SCRIPT [ARGS...]

VmHWM of this process is the script's peak: it starts afresh at exec. Waiting
for a child and reading its ru_maxrss would not do, because that figure keeps
the pages of the process that forked it.
"""

import atexit
import re
import runpy
import sys


def write_peak(report):
    with open("/proc/self/status") as status:
        peak = re.search(r"VmHWM:\s+(\d+)", status.read()).group(1)
    with open(report, "w") as out:
        out.write(peak + "\n")


def main():
    report, script = sys.argv[1], sys.argv[2]
    atexit.register(write_peak, report)
    sys.argv = sys.argv[2:]
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
