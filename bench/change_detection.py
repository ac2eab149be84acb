"""Change detection of incremental runs against the module's own export of the
same 200,000 documents with an empty callback:
- the header-only search: every document's note ID, UNID and modified time
  read by a search that converts no item, into the temporary table the run
  compares (in-process, like the module's export it is measured against);
- `quendrilax-export DB OUT --incremental` after one document in a hundred
  was edited (export-200k-edited.nsf), into a folder that holds a full export
  of export-200k.nsf (copied afresh before each run), against a process that
  runs the module's export: whole processes, taken in turn.

    python bench/change_detection.py
"""

import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import Quendrilax

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from measure import REPEATS, paired, timed  # noqa: E402
from table import format_table, header  # noqa: E402

from quendrilax_tools.run.changes import NO_ITEM, Changes  # noqa: E402

DATA = HERE / "data"
BASE, EDITED = DATA / "export-200k.nsf", DATA / make_data.EDITED
COMMAND = str(Path(sys.executable).parent / "quendrilax-export")
HEADER_TARGET = 0.5
INCREMENTAL_TARGET = 0.6


def module_export(db):
    Quendrilax.export("", str(db), None, lambda d: None, None, None)


def held_table(db, path):
    """A state file whose held table lists every document of `db` unchanged."""
    path.unlink(missing_ok=True)
    held = sqlite3.connect(str(path))
    held.execute("CREATE TABLE held (note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
    rows = []
    Quendrilax.export("", str(db), None, lambda d: rows.append(
        (d["__NoteId"], d["__UNID"], d["__ModifyDate"])), [NO_ITEM], None)
    held.executemany("INSERT INTO held VALUES (?, ?, ?)", rows)
    held.commit()
    held.close()


def header_search(db, state):
    """What an incremental run does before it writes: the header search, each
    header compared with the held rows, and the since time of what changed."""
    connection = sqlite3.connect(str(state), isolation_level=None)
    changes = Changes(connection, state)  # the held table read as a run reads it
    Quendrilax.export("", str(db), None, changes.add_document, [NO_ITEM], None)
    changes.compare()
    changes.close()
    connection.close()


def process(args):
    def run():
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(args)} failed ({done.returncode}):\n{done.stderr}")
    return run


def rows():
    out_rows = []
    state = DATA / "changes-held.sqlite"
    held_table(BASE, state)
    module, headers = paired(timed(lambda: module_export(BASE)),
                             timed(lambda: header_search(BASE, state)))
    state.unlink()
    out_rows.append(("header-only search 200k docs vs module export", f"{headers:.2f} s",
                     f"{module:.2f} s", headers / module, f"<= {HEADER_TARGET}x",
                     headers / module <= HEADER_TARGET))

    # A folder holds the export of one database path: the full export of the
    # base database, then the edited one under the same path.
    held, out, work = DATA / "out-changes-held", DATA / "out-changes", DATA / "changes-work.nsf"
    shutil.rmtree(held, ignore_errors=True)
    shutil.copyfile(BASE, work)
    process([COMMAND, str(work), str(held)])()
    shutil.copyfile(EDITED, work)
    incremental = process([COMMAND, str(work), str(out), "--incremental"])

    def fresh_incremental():
        shutil.rmtree(out, ignore_errors=True)
        shutil.copytree(held, out)
        # The copy's pages reach the disk now: the run's fsyncs at commit
        # would otherwise write them, which is the copy's time, not the run's.
        os.sync()
        return timed(incremental)()

    module_process = process([sys.executable, "-c",
                              "import Quendrilax; Quendrilax.export('', %r, None, "
                              "lambda d: None, None, None)" % str(work)])
    module, changed = paired(timed(module_process), fresh_incremental)
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(held, ignore_errors=True)
    work.unlink()
    out_rows.append(("--incremental after 1% edited, 200k docs vs module export",
                     f"{changed:.2f} s", f"{module:.2f} s", changed / module,
                     f"<= {INCREMENTAL_TARGET}x", changed / module <= INCREMENTAL_TARGET))
    return out_rows


def main():
    make_data.main()
    print(header(REPEATS))
    print(format_table(rows()))


if __name__ == "__main__":
    main()
