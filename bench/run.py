"""make bench: every benchmark of the module against its floor and its
alternatives, measured side by side in one run; prints one table."""

import shutil
import subprocess
import sys
import time
from pathlib import Path

import Quendrilax

sys.path.insert(0, str(Path(__file__).parent))
import pure_python_reader  # noqa: E402
from make_data import TEN_PERCENT  # noqa: E402
from measure import REPEATS, floor, paired, timed  # noqa: E402
from table import format_table, header  # noqa: E402

HERE = Path(__file__).parent
DATA = HERE / "data"
FILTER = ["Subject", "Amount", "Tags"]
FORMULA = 'SELECT Form = "Memo" & @Contains(Subject; "x")'


def module_export(db, names=None, cache=None, formula=None):
    Quendrilax.export("", str(db), cache, lambda d: None, names, None, formula)


def peak_rss_of_export(db):
    # VmHWM starts afresh at exec, unlike ru_maxrss, which keeps the forking parent's pages.
    code = ("import Quendrilax, re; "
            f"Quendrilax.export('', {str(db)!r}, None, lambda d: None, None, None); "
            "print(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1))")
    return int(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                              text=True).stdout)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def main():
    big, fifty, mid = DATA / "export-200k.nsf", DATA / "export-50k.nsf", DATA / "export-20k.nsf"
    rows = []

    def row(name, measured, reference, ratio, target, met):
        rows.append((name, measured, reference, ratio, target, met))

    # 1. Export throughput.
    f_all, m_all, p_all = paired(
        lambda: floor("export", big)["seconds"],
        timed(lambda: module_export(big)),
        timed(lambda: pure_python_reader.export(big, lambda d: None)))
    row("export 200k docs vs C++ floor", f"{m_all:.2f} s", f"{f_all:.2f} s", m_all / f_all, "<= 1.5x",
        m_all / f_all <= 1.5)
    row("export 200k docs vs pure-Python sqlite3 reader", f"{m_all:.2f} s", f"{p_all:.2f} s",
        p_all / m_all, ">= 5x faster", p_all / m_all >= 5)
    f_some, m_some = paired(lambda: floor("export", big, *FILTER)["seconds"],
                            timed(lambda: module_export(big, FILTER)))
    row("export with a 3-name filter vs floor", f"{m_some:.2f} s", f"{f_some:.2f} s", m_some / f_some,
        "<= 1.3x", m_some / f_some <= 1.3)

    # 2. View listing: against the floor, against tolist, and the floor against SQLite.
    import view_listing
    rows.extend(view_listing.rows())

    # 3. Attachments: bytes per second written.
    total = 2000 * (1 << 20)
    out = DATA / "out"

    def floor_attach():
        target = fresh_dir(out)
        return floor("attach", DATA / "attach-2k.nsf", target)["seconds"]

    def module_attach():
        target = fresh_dir(out)
        start = time.perf_counter()
        module_export(DATA / "attach-2k.nsf", ["$FILE"], str(target) + "/")
        return time.perf_counter() - start

    f_att, m_att = paired(floor_attach, module_attach)
    shutil.rmtree(out, ignore_errors=True)
    row("attachments 2,000 x 1 MB, MB/s vs floor", f"{total / m_att / 1e6:.0f} MB/s",
        f"{total / f_att / 1e6:.0f} MB/s", f_att / m_att, ">= 0.8", f_att / m_att >= 0.8)

    # 4. Memory.
    rss_big, rss_mid = peak_rss_of_export(big), peak_rss_of_export(mid)
    row("peak RSS export 200k vs 20k docs", f"{rss_big / 1024:.1f} MB", f"{rss_mid / 1024:.1f} MB",
        (rss_big - rss_mid) / 1024, "within 5 MB", abs(rss_big - rss_mid) <= 5 * 1024)
    # Against 50,000 notes, not 2,000: a search reads the file's header index through
    # SQLite's page cache (2 MB), which the 2,000 notes' index never fills; past that
    # fixed size any growth is the search's own.
    s_big, s_small = floor("search", big)["peak_rss_kb"], floor("search", fifty)["peak_rss_kb"]
    row("peak RSS of a search, 200k vs 50k notes", f"{s_big / 1024:.1f} MB", f"{s_small / 1024:.1f} MB",
        (s_big - s_small) / 1024, "no growth (MB)", s_big - s_small <= 1024)

    # 5. Formulas: compiled once, evaluated per note.
    f_open, f_formula = paired(lambda: floor("open", big)["seconds"],
                               lambda: floor("open", big, FORMULA)["seconds"])
    row("search opening each note: with formula vs without", f"{f_formula:.2f} s", f"{f_open:.2f} s",
        f_formula / f_open, "<= 1.5x", f_formula / f_open <= 1.5)

    # Every note is read to evaluate the formula; only the selected tenth is converted.
    # The note that the search has read for the formula is the one the module opens.
    m_none, m_tenth = paired(timed(lambda: module_export(big)),
                             timed(lambda: module_export(big, formula=TEN_PERCENT)))
    row("export, formula matching 10% vs no formula", f"{m_tenth:.2f} s", f"{m_none:.2f} s",
        m_tenth / m_none, "<= 0.5x", m_tenth / m_none <= 0.5)

    # 6. The export command: many databases in worker processes, Parquet output, and the
    # command against its floors in time and memory.
    import export_command
    import many_databases
    import parquet_vs_jsonl
    rows.append(many_databases.row())
    import small_databases
    rows.extend(small_databases.rows())
    rows.extend(parquet_vs_jsonl.rows(parquet_vs_jsonl.database()))
    rows.extend(export_command.rows())
    import attachment_store
    rows.extend(attachment_store.rows())
    import delta_export
    import delta_memory
    rows.extend(delta_memory.rows())
    delta_rows, _ = delta_export.rows()
    rows.extend(delta_rows)

    # 7. Incremental runs: the header search and a run after 1% edited; the same run
    # with --compact; the incremental runs of JSON Lines, Parquet and Delta against their full
    # runs.
    import change_detection
    rows.extend(change_detection.rows())
    import compaction
    rows.extend(compaction.rows())
    import incremental_formats
    rows.extend(incremental_formats.rows())

    # 8. A view's documents against all of them.
    import view_export
    rows.extend(view_export.rows())

    # 9. Reading what many databases' outputs hold now.
    import current_documents
    rows.extend(current_documents.rows())

    table = format_table(rows)
    print(header(REPEATS))
    print(table)
    (DATA / "last-table.txt").write_text(table + "\n")


if __name__ == "__main__":
    main()
