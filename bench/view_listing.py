"""View listing: getViewNoteIds on a 1,000,000-entry view against the C++ floor
(the same Notes calls into a std::vector), against the fastest way Python makes
a list of as many int objects (array('I', ids).tolist() for the same IDs), and
the floor against SQLite's ORDER BY on an index. Printed as rows of
bench/run.py's table.

    python bench/view_listing.py     (bench/data/view-1m.nsf, built by make_data.py
                                      when missing; the floor built by `make bench`)

Each figure is the median of runs of each, taken in turn: BENCH_REPEATS, and
at least 11, because a run takes milliseconds and the median of three such
runs on a shared machine says little. The module's and tolist's runs are
timed in this process, the floors are processes of their own that time
themselves.
"""

import sys
from array import array
from pathlib import Path

import Quendrilax

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS, floor, paired, timed  # noqa: E402
from table import format_table, header  # noqa: E402

VIEW_DB, VIEW_SQLITE, VIEW = make_data.DATA / "view-1m.nsf", make_data.DATA / "view-1m.sqlite", "By Key"
FLOOR_TARGET = 1.2
TOLIST_TARGET = 1.3
ORDER_BY_TARGET = 2.0
VIEW_REPEATS = max(REPEATS, 11)


def rows():
    ids = array("I", Quendrilax.getViewNoteIds("", str(VIEW_DB), VIEW))
    f_view, m_view, t_view, s_view = paired(
        lambda: floor("view", VIEW_DB, VIEW)["seconds"],
        timed(lambda: Quendrilax.getViewNoteIds("", str(VIEW_DB), VIEW)),
        timed(ids.tolist),
        lambda: floor("orderby", VIEW_SQLITE)["seconds"],
        repeats=VIEW_REPEATS)
    return [
        ("getViewNoteIds 1M entries vs floor", f"{m_view:.3f} s", f"{f_view:.3f} s",
         m_view / f_view, f"<= {FLOOR_TARGET}x", m_view / f_view <= FLOOR_TARGET),
        ("getViewNoteIds 1M entries vs array.tolist()", f"{m_view:.3f} s", f"{t_view:.3f} s",
         m_view / t_view, f"<= {TOLIST_TARGET}x", m_view / t_view <= TOLIST_TARGET),
        ("view floor vs SQLite ORDER BY on an index", f"{f_view:.3f} s", f"{s_view:.3f} s",
         f_view / s_view, f"<= {ORDER_BY_TARGET:g}x", f_view / s_view <= ORDER_BY_TARGET),
    ]


def main():
    make_data.main()
    print(header(REPEATS) + f" ({VIEW_REPEATS} for these rows)")
    print(format_table(rows()))


if __name__ == "__main__":
    main()
