"""Builds the benchmark databases with notesdb, once: bench/data/*.nsf.

export-200k.nsf   200,000 documents of 15 items (numbers, dates, texts of a few hundred
                  bytes, text lists, a rich-text body of several runs); TEN_PERCENT
                  selects every tenth of them
export-50k.nsf, export-20k.nsf, export-2k.nsf   the first 50,000, 20,000 and 2,000 of
                  those documents
view-1m.nsf       1,000,000 documents with a number, and a view sorted on it;
                  view-1m.sqlite holds the same keys for SQLite's ORDER BY
attach-2k.nsf     2,000 documents with a 1 MB attachment each
attach-20k-distinct.nsf, attach-20k-7.nsf   the documents of export-20k.nsf, every
                  twentieth with one attachment (1,000 in all) of 1 to 64 KB: each of
                  its own content, or one of 7 contents
export-200k-edited.nsf   export-200k.nsf with one document in a hundred edited (a new
                  body and a modified time after every other), spread over the database;
                  export-200k-edited-10.nsf and -50.nsf the same with one in ten and
                  every other one edited
view-200k.nsf     export-200k.nsf's documents with a view (VIEW) that lists the TEN_PERCENT
                  of them sorted on their Subject: an order that has nothing to do with the
                  note IDs
small/db-NN.nsf   SMALL_COUNT copies of export-2k.nsf, for runs of many small databases
small/empty-NN.nsf   SMALL_COUNT databases without documents: what a run costs when it
                  has nothing to do
"""

import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

DATA = Path(__file__).parent / "data"
# A formula that selects one document in ten of the export databases: Quantity is i % 50.
TEN_PERCENT = "SELECT Quantity < 5"
VERSION = "5"  # change to rebuild everything
WORDS = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega report invoice "
         "customer order shipment budget forecast review meeting").split()


def notesdb():
    return os.path.join(os.path.dirname(sys.executable), "notesdb")


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def export_note(i, rng):
    day = 1 + i % 28
    return {"items": [
        {"name": "Form", "type": "text", "value": ("Memo", "Order", "Task")[i % 3]},
        {"name": "Subject", "type": "text", "value": text(rng, 8)},
        {"name": "Body", "type": "text", "value": text(rng, 50)},
        {"name": "Author", "type": "text", "value": f"User {i % 97}"},
        {"name": "Tags", "type": "textlist", "value": [text(rng, 1), text(rng, 1), text(rng, 2)]},
        {"name": "Amount", "type": "number", "value": i * 1.25},
        {"name": "Quantity", "type": "number", "value": i % 50},
        {"name": "Price", "type": "number", "value": 9.99},
        {"name": "Created", "type": "time", "value": f"2025-{1 + i % 12:02d}-{day:02d}T10:00:00.00Z"},
        {"name": "Due", "type": "time", "value": f"2026-{1 + i % 12:02d}-{day:02d}"},
        {"name": "Category", "type": "text", "value": f"Category {i % 20}"},
        {"name": "Status", "type": "text", "value": ("open", "closed")[i % 2]},
        {"name": "Rich", "type": "richtext", "value": [
            {"text": text(rng, 10)}, {"sig": "0xFF8E", "text": text(rng, 5)}, {"sig": "0xFFB8"},
            {"sig": "0xFFCA", "text": text(rng, 12)}]},
        {"name": "Readers", "type": "textlist", "value": ["Admins", f"User {i % 97}"]},
        {"name": "Notes", "type": "text", "value": text(rng, 30)},
    ]}


def write_description(path, notes, views=()):
    with open(path, "w") as f:
        f.write('{"notes": [\n')
        for k, note in enumerate(notes):
            f.write((",\n" if k else "") + json.dumps(note))
        f.write('\n], "views": ' + json.dumps(list(views)) + "}\n")


def build(name, notes, views=()):
    desc = DATA / (name + ".json")
    write_description(desc, notes, views)
    subprocess.run([notesdb(), "build", str(desc), str(DATA / name)], check=True)
    desc.unlink()


EXPORT_DATABASES = ((200_000, "export-200k.nsf"), (50_000, "export-50k.nsf"),
                    (20_000, "export-20k.nsf"), (2_000, "export-2k.nsf"))


# Built only when a bench asks for it (delta_export.py's memory rows): a million documents
# of the same shapes, to see whether a run's memory follows the database's size.
LARGE_EXPORT = (1_000_000, "export-1m.nsf")


def count_of(db):
    """The number of documents of export database `db` (a path)."""
    return {name: count for count, name in EXPORT_DATABASES + (LARGE_EXPORT,)}[Path(db).name]


def large_export_database():
    """export-1m.nsf, built when missing (a few minutes, 1.5 GB)."""
    count, name = LARGE_EXPORT
    if not (DATA / name).exists():
        print(f"building {name}", flush=True)
        rng = random.Random(1)
        build(name, (export_note(i, rng) for i in range(count)))
    return DATA / name


def build_export_databases(missing_only):
    for count, name in EXPORT_DATABASES:
        if missing_only and (DATA / name).exists():
            continue
        print(f"building {name}", flush=True)
        rng = random.Random(1)
        build(name, (export_note(i, rng) for i in range(count)))


VIEW_DATABASE = "view-200k.nsf"
VIEW = "Tenth by Subject"


def build_view_database(missing_only):
    if missing_only and (DATA / VIEW_DATABASE).exists():
        return
    print(f"building {VIEW_DATABASE}", flush=True)
    rng = random.Random(1)
    build(VIEW_DATABASE, (export_note(i, rng) for i in range(200_000)),
          [{"title": VIEW, "selection": TEN_PERCENT,
            "columns": [{"item": "Subject", "sort": "ascending"}]}])


EDITED = "export-200k-edited.nsf"
EDIT_EVERY = 100  # one document in a hundred
# export-200k.nsf with one document in ten edited, and with every other one.
EDITED_TENTH = "export-200k-edited-10.nsf"
EDITED_HALF = "export-200k-edited-50.nsf"
# Each edited database with the share of its documents that are edited (one in EVERY).
EDITED_DATABASES = ((EDITED, EDIT_EVERY), (EDITED_TENTH, 10), (EDITED_HALF, 2))


def edited_note(i, rng, every=EDIT_EVERY):
    """Document i of export-200k.nsf, edited when i % every is 0. The
    modified times are the builder's default (2026-01-01 plus the note ID in
    seconds) for the others, and a later one for the edited."""
    note = export_note(i, rng)
    if i % every == 0:
        note["items"][2] = {"name": "Body", "type": "text", "value": "edited " + text(rng, 50)}
        note["modified"] = f"2027-01-01T00:00:{i % 60:02d}.00Z"
    return note


def build_edited_database(missing_only):
    for name, every in EDITED_DATABASES:
        if missing_only and (DATA / name).exists():
            continue
        print(f"building {name}", flush=True)
        rng = random.Random(1)
        build(name, (edited_note(i, rng, every) for i in range(200_000)))


ATTACHED_EVERY = 20  # 1,000 attachments over 20,000 documents
ATTACHMENT_DATABASES = (("attach-20k-distinct.nsf", None), ("attach-20k-7.nsf", 7))


def attachment_contents(contents):
    """The content of each of the 1,000 attachments: 1 to 64 KB of random bytes, each
    its own, or `contents` of them taken in turn."""
    rng = random.Random(4)
    blobs = [rng.randbytes(rng.randrange(1 << 10, 1 << 16))
             for _ in range(contents or 20_000 // ATTACHED_EVERY)]
    return [blobs[k % len(blobs)] for k in range(20_000 // ATTACHED_EVERY)]


def attached_note(i, rng, blobs):
    note = export_note(i, rng)
    if i % ATTACHED_EVERY == 0:
        note["items"].append({"name": "$FILE", "type": "attachment",
                              "filename": f"report-{i}.pdf",
                              "content_hex": blobs[i // ATTACHED_EVERY].hex()})
    return note


def build_attachment_databases(missing_only):
    for name, contents in ATTACHMENT_DATABASES:
        if missing_only and (DATA / name).exists():
            continue
        print(f"building {name}", flush=True)
        rng = random.Random(1)
        blobs = attachment_contents(contents)
        build(name, (attached_note(i, rng, blobs) for i in range(20_000)))


SMALL = DATA / "small"
SMALL_COUNT = 50


def small_databases(kind="db"):
    """The SMALL_COUNT copies of export-2k.nsf ("db") or of an empty database
    ("empty"), in order."""
    return [SMALL / f"{kind}-{n:02d}.nsf" for n in range(SMALL_COUNT)]


def build_small_databases():
    """Copies of export-2k.nsf (made again when it was rebuilt) and of an empty
    database, each made when missing. Copies, not one file named 50 times: a
    database named twice runs once."""
    SMALL.mkdir(exist_ok=True)
    empty = SMALL / "empty.nsf"
    if not empty.exists():
        print("building small/empty.nsf", flush=True)
        build("small/empty.nsf", ())
    for kind, source in (("db", DATA / "export-2k.nsf"), ("empty", empty)):
        for path in small_databases(kind):
            if not path.exists() or path.stat().st_mtime < source.stat().st_mtime:
                shutil.copyfile(source, path)


def main():
    DATA.mkdir(exist_ok=True)
    stamp = DATA / "stamp"
    if stamp.exists() and stamp.read_text() == VERSION:
        build_export_databases(missing_only=True)  # one added since the stamp
        build_edited_database(missing_only=True)
        build_view_database(missing_only=True)
        build_attachment_databases(missing_only=True)
        build_small_databases()
        return
    build_export_databases(missing_only=False)
    build_edited_database(missing_only=False)
    build_view_database(missing_only=False)
    build_attachment_databases(missing_only=False)

    print("building view-1m.nsf", flush=True)
    rng = random.Random(2)
    keys = [rng.randrange(1_000_000_000) / 7 for _ in range(1_000_000)]
    build("view-1m.nsf", ({"items": [{"name": "Key", "type": "number", "value": k}]} for k in keys),
          [{"title": "By Key", "columns": [{"item": "Key", "sort": "ascending"}]}])
    sql = DATA / "view-1m.sqlite"
    sql.unlink(missing_ok=True)
    con = sqlite3.connect(sql)
    con.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, key REAL)")
    con.executemany("INSERT INTO docs VALUES (?, ?)", ((4 * (i + 1), k) for i, k in enumerate(keys)))
    con.execute("CREATE INDEX docs_key ON docs(key, id)")
    con.commit()
    con.close()

    print("building attach-2k.nsf", flush=True)
    blob = DATA / "attachment.bin"
    blob.write_bytes(random.Random(3).randbytes(1 << 20))
    build("attach-2k.nsf", ({"items": [{"name": "$FILE", "type": "attachment", "filename": f"f{i}.bin",
                                        "content_file": str(blob.resolve())}]} for i in range(2000)))
    build_small_databases()
    stamp.write_text(VERSION)


if __name__ == "__main__":
    main()
