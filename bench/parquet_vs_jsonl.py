"""Parquet output against JSON Lines: the same documents exported by the command's
run in each format, time and size side by side, printed as rows of bench/run.py's table.

    python bench/parquet_vs_jsonl.py          (bench/data/export-20k.nsf, built if missing)

BENCH_REPEATS runs of each, taken in turn; the median time is reported. The size is the
documents alone: documents.jsonl against the documents/ dataset folder.
"""

import os
import random
import shutil
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))
import make_data  # noqa: E402
from table import format_table, header  # noqa: E402

from quendrilax_tools.run.database_run import RunOptions, run_database  # noqa: E402

DATA = HERE / "data"
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
DOCUMENTS = 20_000
TIME_TARGET = 1.5   # Parquet at most this many times JSON Lines' time
SIZE_TARGET = 0.5   # and at most this fraction of its size


def database() -> Path:
    """The 20,000-document benchmark database; built like make_data.py's when missing."""
    db = DATA / "export-20k.nsf"
    if db.exists():
        return db
    db = DATA / "parquet-bench-20k.nsf"
    if not db.exists():
        DATA.mkdir(exist_ok=True)
        rng = random.Random(1)
        make_data.build(db.name, (make_data.export_note(i, rng) for i in range(DOCUMENTS)))
    return db


def folder_bytes(path: Path) -> int:
    if path.is_file():
        return path.stat().st_size
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def export_once(db: Path, out: Path, fmt: str) -> float:
    shutil.rmtree(out, ignore_errors=True)
    os.sync()  # start every run without another run's writes pending
    start = time.perf_counter()
    result = run_database("", str(db), out, RunOptions(format=fmt))
    elapsed = time.perf_counter() - start
    if not result.ok:
        raise SystemExit(f"{fmt} export failed: {result.error}")
    return elapsed


def rows(db: Path):
    """(name, measured, reference, ratio, target, met) for time and size."""
    outs = {"jsonl": DATA / "out-jsonl", "parquet": DATA / "out-parquet"}
    times = {fmt: [] for fmt in outs}
    for _ in range(REPEATS):
        for fmt, out in outs.items():
            times[fmt].append(export_once(db, out, fmt))
    t_json, t_parquet = (statistics.median(times[f]) for f in ("jsonl", "parquet"))
    s_json = folder_bytes(outs["jsonl"] / "documents.jsonl")
    s_parquet = folder_bytes(outs["parquet"] / "documents")
    for out in outs.values():
        shutil.rmtree(out, ignore_errors=True)
    count = f"{DOCUMENTS // 1000}k"
    return [
        (f"export {count} docs: Parquet vs JSON Lines, time", f"{t_parquet:.2f} s",
         f"{t_json:.2f} s", t_parquet / t_json, f"<= {TIME_TARGET}x",
         t_parquet / t_json <= TIME_TARGET),
        (f"export {count} docs: Parquet vs JSON Lines, size", f"{s_parquet / 1e6:.1f} MB",
         f"{s_json / 1e6:.1f} MB", s_parquet / s_json, f"<= {SIZE_TARGET}x",
         s_parquet / s_json <= SIZE_TARGET),
    ]


def main():
    print(header(REPEATS))
    print(format_table(rows(database())))


if __name__ == "__main__":
    main()
