"""Delta table writes against Parquet writing of the same Arrow batches.

- a full overwrite of 200,000 documents (one Delta commit) against the same batches
  written with pyarrow.parquet into one file (target <= 1.3x);
- a merge of 1% of the documents changed into that table against the full overwrite
  (target <= 0.7x).

The batches have the columns the documents of make_data.py get as a typed table (texts,
text lists, numbers, times, the header columns); they are made here, so no database
is needed. Run alone: `.venv/bin/python bench/delta_tables.py [ROWS]`.
"""

import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).parent))
from table import format_table, header  # noqa: E402

from quendrilax_tools.formats.delta_tables import TableWriter  # noqa: E402

REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
BATCH = 10_000
UTC = pa.timestamp("ms", tz="UTC")
WORDS = [f"w{n:04d}" for n in range(5000)]


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def batch(start, count, seed, modified):
    rng = random.Random(seed)
    ids = range(start, start + count)
    return pa.RecordBatch.from_pydict({
        "__NoteId": pa.array([4 * i + 2 for i in ids], pa.int64()),
        "__UNID": pa.array([f"{i:032X}" for i in ids]),
        "__ModifyDate": pa.array([modified] * count, UTC),
        "__ModifyDateText": pa.array(["2026-01-01T00:00:00.00Z"] * count),
        "__Deleted": pa.array([False] * count),
        "Form": pa.array([("Memo", "Order", "Task")[i % 3] for i in ids]),
        "Subject": pa.array([text(rng, 8) for _ in ids]),
        "Body": pa.array([text(rng, 50) for _ in ids]),
        "Author": pa.array([f"User {i % 97}" for i in ids]),
        "Tags": pa.array([[text(rng, 1), text(rng, 1), text(rng, 2)] for _ in ids],
                         pa.list_(pa.string())),
        "Amount": pa.array([i * 1.25 for i in ids], pa.float64()),
        "Quantity": pa.array([float(i % 50) for i in ids], pa.float64()),
        "Price": pa.array([9.99] * count, pa.float64()),
        "Created": pa.array([1_700_000_000_000 + i * 1000 for i in ids], UTC),
        "Due": pa.array([1_800_000_000_000 + i * 1000 for i in ids], UTC),
        "Category": pa.array([f"Category {i % 20}" for i in ids]),
        "Status": pa.array([("open", "closed")[i % 2] for i in ids]),
        "Rich": pa.array([[text(rng, 10), text(rng, 5), text(rng, 12)] for _ in ids],
                         pa.list_(pa.string())),
        "Readers": pa.array([["Admins", f"User {i % 97}"] for i in ids], pa.list_(pa.string())),
        "Notes": pa.array([text(rng, 30) for _ in ids]),
    })


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    batches = [batch(s, min(BATCH, rows - s), s, 1_750_000_000_000) for s in range(0, rows, BATCH)]
    rng = random.Random(1)
    changed = sorted(rng.sample(range(rows), rows // 100))
    edits = [batch(i, 1, i + 7, 1_760_000_000_000) for i in changed]
    edits = [pa.Table.from_batches(edits).combine_chunks().to_batches()[0]]
    work = Path(tempfile.mkdtemp(prefix="delta-bench-"))

    def parquet():
        path = work / "p.parquet"
        with pq.ParquetWriter(path, batches[0].schema, compression="snappy") as w:
            for b in batches:
                w.write_batch(b)

    def overwrite():
        writer = TableWriter.open(str(work / "t"))
        for b in batches:
            writer.add(b)
        writer.overwrite({"format": "delta"})

    def merge():
        writer = TableWriter.open(str(work / "t"))
        for b in edits:
            writer.add(b)
        writer.merge({"format": "delta"})

    results = {"parquet": [], "overwrite": [], "merge": []}
    for _ in range(REPEATS):
        results["parquet"].append(timed(parquet))
        results["overwrite"].append(timed(overwrite))
        results["merge"].append(timed(merge))
    med = {k: statistics.median(v) for k, v in results.items()}
    table = [f for f in (work / "t").iterdir() if f.suffix == ".parquet"]
    print(header(REPEATS))
    print(format_table([
        (f"delta overwrite {rows:,} docs vs parquet", f"{med['overwrite']:.2f} s",
         f"{med['parquet']:.2f} s", med["overwrite"] / med["parquet"], "<= 1.3x",
         med["overwrite"] / med["parquet"] <= 1.3),
        ("delta merge of 1% vs overwrite", f"{med['merge']:.2f} s", f"{med['overwrite']:.2f} s",
         med["merge"] / med["overwrite"], "<= 0.7x", med["merge"] / med["overwrite"] <= 0.7),
    ]))
    size = (work / "p.parquet").stat().st_size
    print(f"parquet file {size / 1e6:.0f} MB; table folder holds {len(table)} data files "
          "(all versions)")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
