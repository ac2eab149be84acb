"""The comparison of current headers with held rows (HeaderWalk, of either
implementation) gives what the comparison by note ID set out below gives, row for row,
for every kind of difference and delivery order, whether the held rows come from an
iterator or from a state file's table."""

import random
import sqlite3

import pytest

from quendrilax_tools.implementation import HeaderWalk
from quendrilax_tools.rules import MODIFIED, NOTE_ID, UNID


def expected(held, headers):
    """What the walk hands over, found by note ID rather than by walking: a header whose
    note ID is not above every earlier one is late; of the others, one not held, or held
    for another UNID, is new (that held row missing), one held for its UNID (or a UNID
    not kept) with another modified time is changed; every held row whose note ID no
    header in order has is missing. Missing rows come in note-ID order, as the walk
    passes them."""
    late, in_order = [], []
    for header in headers:
        (late if in_order and header[0] <= in_order[-1][0] else in_order).append(header)
    by_id = {row[0]: row for row in held}
    todo, missing = [], []
    for note_id, unid, modified in in_order:
        row = by_id.get(note_id)
        if row is None:
            todo.append((note_id, unid, modified, 0))
        elif row[1] is None or row[1] == unid:
            if row[2] != modified:
                todo.append((note_id, unid, modified, 1))
        else:
            missing.append((row[0], row[1]))
            todo.append((note_id, unid, modified, 0))
    seen = {header[0] for header in in_order}
    missing += [(row[0], row[1]) for row in held if row[0] not in seen]
    return (todo, sorted(missing, key=lambda row: row[0]), late), len(headers)


def state_file(path, held):
    """A state file whose held table holds `held`."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE held (note_id INTEGER PRIMARY KEY, unid TEXT, modified TEXT)")
    db.executemany("INSERT INTO held VALUES (?, ?, ?)", held)
    db.commit()
    db.close()
    return str(path)


def walked(held, headers, batch, as_documents, file=None):
    """What HeaderWalk hands over, all batches joined, and the largest batch;
    with `file`, the held rows are read from that state file."""
    got = ([], [], [])
    sizes = []

    def flush(*lists):
        sizes.append(max(len(rows) for rows in lists))
        for into, rows in zip(got, lists):
            into.extend(rows)

    if file:
        walk = HeaderWalk(None, flush, batch, file=state_file(file, held))
    else:
        walk = HeaderWalk(iter(held), flush, batch)
    for note_id, unid, modified in headers:
        if as_documents:
            walk({NOTE_ID: note_id, UNID: unid, MODIFIED: modified})
        else:
            walk.add(note_id, unid, modified)
    walk.finish()
    return got, walk.current, max(sizes, default=0)


HELD = [(4, "u4", "t1"), (8, "u8", "t1"), (12, None, "t1"), (16, "u16", "t1"),
        (20, "u20", None), (24, None, None)]
SAME = [(4, "u4", "t1"), (8, "u8", "t1"), (12, "u12", "t1"), (16, "u16", "t1"),
        (20, "u20", "t1"), (24, "u24", "t1")]


def edited(**changes):
    rows = [row for row in SAME if row[0] not in changes.get("drop", ())]
    for note_id, row in changes.get("set", {}).items():
        rows = [row if r[0] == note_id else r for r in rows]
        if all(r[0] != note_id for r in rows):
            rows.append(row)
    return sorted(rows)


CASES = {
    "nothing held": ([], SAME),
    "no headers": (HELD, []),
    "unchanged (held UNID or modified None)": (HELD, SAME),
    "changed later": (HELD, edited(set={8: (8, "u8", "t2")})),
    "changed earlier": (HELD, edited(set={8: (8, "u8", "t0")})),
    "gone at the start, middle and end": (HELD, edited(drop=(4, 12, 24))),
    "new before, between and after": (HELD, edited(set={2: (2, "n2", "t1"), 10: (10, "n10", "t1"),
                                                        40: (40, "n40", "t1")})),
    "note ID given to another UNID": (HELD, edited(set={16: (16, "other", "t1")})),
    "held UNID None, changed": (HELD, edited(set={12: (12, "u12", "t9")})),
    "descending": (HELD, SAME[::-1]),
    "shuffled": (HELD, [SAME[i] for i in (2, 0, 5, 1, 4, 3)]),
    "duplicates": (HELD, [SAME[0], SAME[0], SAME[1], (8, "u8", "t2"), SAME[2]]),
}


@pytest.mark.parametrize("source", ["iterator", "file"])
@pytest.mark.parametrize("as_documents", [True, False], ids=["documents", "add"])
@pytest.mark.parametrize("batch", [1, 2, 4096])
@pytest.mark.parametrize("held, headers", CASES.values(), ids=CASES.keys())
def test_the_walk_finds_what_differs(tmp_path, held, headers, batch, as_documents,
                                                   source):
    file = tmp_path / "state.sqlite" if source == "file" else None
    got, current, largest = walked(held, headers, batch, as_documents, file)
    (todo, missing, late), want_current = expected(held, headers)
    assert got == (todo, missing, late)
    assert current == want_current
    assert largest <= batch


def test_random_headers_against_random_held_rows(tmp_path):
    rng = random.Random(7)
    for n in range(300):
        ids = sorted(rng.sample(range(4, 400, 4), rng.randrange(0, 40)))
        held = [(i, rng.choice([f"u{i}", None, "x"]), rng.choice(["t1", "t2", None]))
                for i in ids]
        headers = [(i, rng.choice([f"u{i}", "y"]), rng.choice(["t1", "t2"]))
                   for i in sorted(rng.sample(range(4, 400, 4), rng.randrange(0, 40)))]
        for _ in range(rng.randrange(3)):  # a few out of order or repeated
            if headers:
                headers.insert(rng.randrange(len(headers) + 1), rng.choice(headers))
        file = tmp_path / f"state{n}.sqlite" if n % 2 else None
        got, current, _ = walked(held, headers, rng.choice([1, 3, 4096]), True, file)
        assert (got, current) == expected(held, headers)


def test_held_values_of_other_types_in_the_file_compare_as_python_compares_them(tmp_path):
    """A state file is read as the standard library reads it: a UNID or time
    kept as bytes is another value than the header's text."""
    held = [(4, 4, "t1"), (8, "u8", b"t1"), (12, b"u12", "t1"), (16, "u16", "t1")]
    headers = [(4, "4", "t1"), (8, "u8", "t1"), (12, "u12", "t1"), (16, "u16", "t1"),
               (20, "\udcff", "t1")]
    got, current, _ = walked(held, headers, 4096, True, tmp_path / "state.sqlite")
    read_back = list(sqlite3.connect(tmp_path / "state.sqlite").execute("SELECT * FROM held"))
    assert read_back[0] == (4, "4", "t1") and read_back[1][2] == b"t1"
    assert (got, current) == expected(read_back, headers)
    assert got[0] == [(8, "u8", "t1", 1), (12, "u12", "t1", 0), (20, "\udcff", "t1", 0)]


def test_a_state_file_that_cannot_be_read_is_a_database_error(tmp_path):
    bad = tmp_path / "bad.sqlite"
    bad.write_bytes(b"not a database" * 100)
    other = tmp_path / "other.sqlite"
    sqlite3.connect(other).execute("CREATE TABLE t (x)").connection.close()
    for path in (bad, other, tmp_path / "missing.sqlite"):
        with pytest.raises(sqlite3.DatabaseError, match="cannot read the held documents"):
            HeaderWalk(None, lambda *lists: None, file=str(path))
    with pytest.raises(TypeError, match="not both"):
        HeaderWalk([], lambda *lists: None, file=str(other))
    broken = state_file(tmp_path / "broken.sqlite", [(4, "u4", "t1")])
    db = sqlite3.connect(broken)
    db.execute("UPDATE held SET unid = CAST(x'ff' AS TEXT)")
    db.commit()
    walk = HeaderWalk(None, lambda *lists: None, file=broken)
    with pytest.raises(UnicodeDecodeError):
        walk.add(8, "u8", "t1")  # the held row is missing: its UNID is read, and cannot be


@pytest.mark.parametrize("end", ["finish", "close"])
def test_the_file_is_let_go_once_read_or_closed(tmp_path, end):
    """A writer of the state file (the run's commit) is never kept waiting by
    the walk's read."""
    # Rows left after the one the walk stands on: the standard library's cursor (the
    # Python walk's) reads one row ahead, and lets go once it has read the last.
    path = state_file(tmp_path / "state.sqlite", [(4, "u4", "t1"), (8, "u8", "t1"),
                                                  (12, "u12", "t1")])
    walk = HeaderWalk(None, lambda *lists: None, file=path)
    walk.add(4, "u4", "t1")
    writer = sqlite3.connect(path, timeout=0, isolation_level=None)
    with pytest.raises(sqlite3.OperationalError, match="locked"):
        writer.execute("BEGIN EXCLUSIVE")  # while the walk reads
    getattr(walk, end)()
    writer.execute("BEGIN EXCLUSIVE")
    writer.execute("DELETE FROM held")
    writer.execute("COMMIT")
    writer.close()


def test_bad_input_is_an_error_not_a_crash():
    walk = HeaderWalk(iter([(4, "u4", "t1")]), lambda *lists: None)
    with pytest.raises(KeyError, match="__ModifyDate"):
        walk({NOTE_ID: 4, UNID: "u4"})
    with pytest.raises(TypeError, match="a dict"):
        walk([4, "u4", "t1"])
    with pytest.raises(TypeError, match="note ID must be an int"):
        walk.add("4", "u4", "t1")
    with pytest.raises(TypeError, match="held row"):
        HeaderWalk(iter([(4, "u4")]), lambda *lists: None)
    with pytest.raises(TypeError, match="callable"):
        HeaderWalk([], None)
    # Held rows out of order would read as documents gone and new.
    for unordered in ([(8, "u8", "t"), (4, "u4", "t")], [(4, "u4", "t"), (4, "u4", "t")]):
        walk = HeaderWalk(iter(unordered), lambda *lists: None)
        with pytest.raises(ValueError, match="ascending note-ID order"):
            walk.add(2, "u2", "t")
            walk.add(6, "u6", "t")
            walk.finish()
    with pytest.raises(ValueError, match="not initialized"):
        HeaderWalk.__new__(HeaderWalk).finish()

    def failing(*lists):
        raise OSError("disk full")

    walk = HeaderWalk([], failing, 1)
    with pytest.raises(OSError, match="disk full"):
        walk.add(4, "u4", "t1")

    def again(*lists):
        walk.add(8, "u8", "t1")

    walk = HeaderWalk([], again, 1)
    with pytest.raises(RuntimeError, match="already in use"):
        walk.add(4, "u4", "t1")


def test_an_iterator_that_fails_stops_the_walk():
    def held():
        yield (4, "u4", "t1")
        raise RuntimeError("database went away")

    walk = HeaderWalk(held(), lambda *lists: None)
    with pytest.raises(RuntimeError, match="went away"):
        walk.add(4, "u4", "t1")
