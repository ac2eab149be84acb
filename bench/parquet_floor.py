"""The Parquet floor of the export command: what a user could write in a few
lines. Every document of DATABASE through the module's export, gathered
BATCH at a time, each batch made a table with pyarrow.Table.from_pylist and
written by one ParquetWriter with zstd.

    python bench/parquet_floor.py DATABASE OUTFILE
"""

import sys

import pyarrow as pa
import pyarrow.parquet as pq

import Quendrilax

BATCH = 10_000


def main(database, outfile):
    batch = []
    writer = None

    def flush():
        nonlocal writer
        table = pa.Table.from_pylist(batch)
        if writer is None:
            writer = pq.ParquetWriter(outfile, table.schema, compression="zstd")
        writer.write_table(table)
        batch.clear()

    def on_document(doc):
        batch.append(dict(doc))  # the module hands the same dictionary to every call
        if len(batch) == BATCH:
            flush()

    Quendrilax.export("", database, None, on_document, None, None)
    if batch:
        flush()
    if writer is not None:
        writer.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
