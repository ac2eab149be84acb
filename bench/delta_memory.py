"""Peak memory of `quendrilax-export --format delta`: a full run on 200,000 documents
against one on 1,000,000 of the same shapes (make_data.py's export-1m.nsf, built on the
first run: a few minutes, 1.5 GB), and an --incremental run after 1% of the 200,000 were
edited against the full run it follows. Peak memory is VmHWM of the command's process
(peak_rss.py), one run each (memory figures vary little).

    python bench/delta_memory.py
"""

import shutil
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from export_command import COMMAND, DATA, remove, run  # noqa: E402
from table import format_table, header  # noqa: E402

GROWTH_TARGET = 50.0  # MB of peak memory from 200,000 to 1,000,000 documents, less than this


def peak_rss_mb(args):
    report = DATA / "peak-rss-delta.txt"
    run([sys.executable, str(HERE / "peak_rss.py"), str(report), *map(str, args)])
    kb = int(report.read_text())
    report.unlink()
    return kb / 1024


def rows():
    make_data.main()
    large = make_data.large_export_database()
    small = DATA / "export-200k.nsf"
    out, work = DATA / "out-rss-delta", DATA / "rss-delta.nsf"
    remove(out)
    shutil.copyfile(small, work)
    low = peak_rss_mb([COMMAND, "--format", "delta", work, out])
    shutil.copyfile(DATA / make_data.EDITED, work)
    incremental = peak_rss_mb([COMMAND, "--format", "delta", "--incremental", work, out])
    remove(out)
    work.unlink()
    high = peak_rss_mb([COMMAND, "--format", "delta", large, out])
    remove(out)
    return [
        ("peak RSS quendrilax-export Delta, 200k -> 1000k docs", f"{high:.1f} MB",
         f"{low:.1f} MB", high - low, f"< {GROWTH_TARGET:g} MB growth", high - low < GROWTH_TARGET),
        ("peak RSS Delta --incremental, 1% of 200k edited, vs full", f"{incremental:.1f} MB",
         f"{low:.1f} MB", incremental / low, "report", True),
    ]


def main():
    print(header(1))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
