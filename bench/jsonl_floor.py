"""The JSON Lines floor of the export command: what a user could write in a few
lines. Every document of DATABASE through the module's export, serialized with
orjson (texts decoded as UTF-8) and written through one buffered file.

    python bench/jsonl_floor.py DATABASE OUTFILE
"""

import sys

import orjson

import Quendrilax


def text(value):
    """orjson's hook for what it cannot write itself: the texts, stored bytes."""
    if isinstance(value, bytes):
        return value.decode("utf-8")
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def main(database, outfile):
    with open(outfile, "wb", buffering=1 << 20) as out:
        write = out.write

        def on_document(doc):
            write(orjson.dumps(doc, default=text, option=orjson.OPT_APPEND_NEWLINE))

        Quendrilax.export("", database, None, on_document, None, None)


if __name__ == "__main__":
    main(*sys.argv[1:])
