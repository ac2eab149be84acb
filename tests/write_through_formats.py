"""Writes pickled documents into JSON Lines, Parquet and Delta outputs with the
implementation QUENDRILAX_IMPL picks, as a full run hands them over: a DocumentSink over
each format's fast writer, the format's write() for what the writer declines.

    python write_through_formats.py DOCUMENTS.pickle OUTDIR

OUTDIR/jsonl, OUTDIR/parquet and OUTDIR/delta get the outputs; OUTDIR/report.pickle the
implementation's name, each format's marker, what each writer took and the held rows
the sink handed over."""

import pickle
import sys
from pathlib import Path

from quendrilax_tools import implementation
from quendrilax_tools.calls.driver import StopExport
from quendrilax_tools.formats.delta import DeltaFormat
from quendrilax_tools.formats.jsonl import JsonLinesFormat
from quendrilax_tools.formats.parquet import ParquetFormat

# Small batches, so that batches, row groups and parts end between documents of a shape:
# Delta's by their rows, Parquet's by their estimated size.
BATCH_ROWS = 37
BATCH_BYTES = 6000


# Every row carries it, whichever writer wrote the row; quotes and a non-ASCII letter
# show that both writers escape it alike.
DATABASE = 'srv/"Ω"!!mail/a.nsf'


def write(fmt, out, documents):
    out.mkdir()
    fmt.database = DATABASE
    fmt.open(out, None, False)
    writer = fmt.fast_writer()
    held = []

    def slow(document):
        fmt.write(document)
        return True

    taken = 0
    if writer is None:
        for document in documents:
            slow(document)
    else:
        sink = implementation.DocumentSink(writer, slow, StopExport, [], None, held.extend, None)
        for document in documents:
            sink(document)
        sink.close()
        taken = sink.taken
    marker = fmt.commit()
    if isinstance(fmt, DeltaFormat):
        fmt.commit_tables({"format": fmt.name})
    fmt.finish()
    return {"marker": marker, "taken": taken, "held": held}


def main(source, outdir):
    documents = pickle.loads(Path(source).read_bytes())
    outdir = Path(outdir)
    report = {"implementation": implementation.IMPLEMENTATION,
              "fast_json_lines": implementation.FAST_JSON_LINES}
    for name, fmt in (("jsonl", JsonLinesFormat()), ("parquet", ParquetFormat(10 * BATCH_ROWS, BATCH_BYTES)),
                      ("delta", DeltaFormat(BATCH_ROWS))):
        report[name] = write(fmt, outdir / name, documents)
    (outdir / "report.pickle").write_bytes(pickle.dumps(report))


if __name__ == "__main__":
    main(*sys.argv[1:])
