"""Exporting what a view lists against exporting everything, on view-200k.nsf (200,000
documents, a view that lists a tenth of them in an order unrelated to their note IDs):
- the module: the view listed with getViewNoteIds and its documents exported with the
  listing (what --view does), against the module's export of every document, both with
  an empty callback, in process;
- the command: `quendrilax-export DB OUT --view VIEW` against `quendrilax-export DB OUT`,
  whole processes into a fresh folder, taken in turn.

    python bench/view_export.py
"""

import shutil
import subprocess
import sys
from pathlib import Path

import Quendrilax

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS, paired, timed  # noqa: E402
from table import format_table, header  # noqa: E402

DATA = HERE / "data"
DATABASE = DATA / make_data.VIEW_DATABASE
COMMAND = str(Path(sys.executable).parent / "quendrilax-export")
# A tenth of the documents, each read by itself (about twice the cost of meeting it
# in a scan) in the view's order, after a search that reads every header: a run
# through the view costs at most this share of a full export. The command's runs
# share the process's start and the folder's commit, which leave it a little more.
MODULE_TARGET = 0.3
COMMAND_TARGET = 0.35


def through_view():
    ids = Quendrilax.getViewNoteIds("", str(DATABASE), make_data.VIEW)
    Quendrilax.export("", str(DATABASE), None, lambda d: None, None, None, None, None, -1, ids)


def everything():
    Quendrilax.export("", str(DATABASE), None, lambda d: None, None, None)


def command(*options):
    out = DATA / "out-view"

    def run():
        shutil.rmtree(out, ignore_errors=True)
        done = subprocess.run([COMMAND, str(DATABASE), str(out), *options],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"quendrilax-export failed ({done.returncode}):\n{done.stderr}")
    return run


def rows():
    listed = len(set(Quendrilax.getViewNoteIds("", str(DATABASE), make_data.VIEW)))
    full, view = paired(timed(everything), timed(through_view))
    out_rows = [(f"module export of a view listing {listed:,} of 200k vs all", f"{view:.2f} s",
                 f"{full:.2f} s", view / full, f"<= {MODULE_TARGET}x",
                 view / full <= MODULE_TARGET)]
    full, view = paired(timed(command()), timed(command("--view", make_data.VIEW)))
    shutil.rmtree(DATA / "out-view", ignore_errors=True)
    out_rows.append((f"quendrilax-export --view ({listed:,} of 200k) vs all", f"{view:.2f} s",
                     f"{full:.2f} s", view / full, f"<= {COMMAND_TARGET}x",
                     view / full <= COMMAND_TARGET))
    return out_rows


def main():
    make_data.main()
    print(header(REPEATS))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
