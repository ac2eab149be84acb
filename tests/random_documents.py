"""Random documents of every kind of value the module delivers, for comparing the C++
accelerator with its Python twins: test_implementations_agree.py draws them from a
seeded random.Random, fuzz/writers_fuzz.py from the fuzz input (ByteChooser). Anything
with random()/randrange()/choice()/sample()/getrandbits()/uniform() will do as `rng`.

The vocabulary the test uses (NAMES, KINDS) draws the same documents from the same seed
as it always has; the fuzz target adds ODD_NAMES and ODD_KINDS: names that are empty,
header keys or not UTF-8, ints of any size, and values the module never delivers, which
both implementations must refuse alike."""

import math
import random
import struct

from quendrilax_tools.rules import (
    DELETED,
    MODIFIED,
    MODIFIED_TEXT,
    NAMES_KEY,
    NOTE_ID,
    RANGES_SUFFIX,
    RAW_KEY,
    UNID,
)

# Floats at the edges of the JSON number layout and of what JSON can hold.
EDGE_FLOATS = (1e16, 1e-7, 5e-324, -0.0, 0.0, 1e22, 0.1, float(2 ** 53), 1e15, 1e-5, 1e21,
               123456789012345.6, 1.7976931348623157e308, math.nan, math.inf, -math.inf)
TEXTS = (b"plain", "\u00e9\u20ac\U0001f600\U0010ffff".encode(), b'q"b\\c\n\r\t\x01\x1f\x7f',
         b"", "</script>\u2028".encode(), b"caf\xe9", b"\xff", b"\xed\xa0\x80", b"\xc0\xaf",
         b"\xe2\x82", b"\xf4\x90\x80\x80", b"long clean run of text " * 4)
TIMES = ("2026-01-02T03:04:05.06Z", "2026-02-03", "2025-12-31T23:59:59.99Z",
         "2026-01-31 08:00", "2026-01-02T03:04:05.06+01:00", "not a time", "12:00")
NAMES = ("Subject", "Amount", "amount", "Tags", "Due", "Values", "Times", "$REF", "Body",
         "Rich", "$FILE", "k\u00e9y\"\n", "A\udcff", "caf\udce9", "Values" + RANGES_SUFFIX,
         MODIFIED_TEXT, RAW_KEY, NAMES_KEY, DELETED, UNID, MODIFIED, " ")
KINDS = ("number", "text", "time", "numbers", "times", "texts", "references", "rich",
         "attachments", "empty")

# Further names: empty, only bytes that are not UTF-8 (as surrogateescape gives them),
# a header key, a second spelling of a common name, an item named like a column of
# range pairs.
ODD_NAMES = ("", "\udc80\udcff", NOTE_ID, "SUBJECT", "Amount" + RANGES_SUFFIX, "\u00fc\u00df",
             "$FILE\udce9")
# Further kinds: ints (item numbers as the module may give them, and beyond 64 bits),
# bools, time texts that are not UTF-8 or look like note references, and values the
# module never delivers (mixed entries, tuples of ints, a set).
ODD_KINDS = ("int", "bool", "odd_time", "odd_times", "mixed", "odd")
INTS = (0, 1, -1, 4, 2 ** 31 - 1, 2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1,
        2 ** 64, 10 ** 30)
ODD_TIMES = ("2026-01-02T03:04:05.06Z\udcff", "\udce9", "", "0123456789abcdef0123456789ABCDEF",
             "0123456789abcdef0123456789abcde", "2026-13-40T25:61:61.00Z", "\u00e9t\u00e9")


def a_float(rng):
    if rng.random() < 0.5:
        return rng.choice(EDGE_FLOATS)
    if rng.random() < 0.5:
        return round(rng.uniform(-1e6, 1e6), rng.randrange(8))
    value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    return value if math.isfinite(value) else 1.5


def a_unid(rng):
    return f"{rng.getrandbits(128):032x}"


def pairs(rng, make):
    return tuple((make(rng), make(rng)) for _ in range(rng.randrange(1, 3)))


def a_value(rng, kind):
    count = rng.randrange(1, 4)
    if kind == "number":
        return a_float(rng)
    if kind == "text":
        return rng.choice(TEXTS)
    if kind == "time":
        return rng.choice(TIMES)
    if kind == "numbers":  # single entries, then range pairs now and then, or pairs alone
        singles = tuple(a_float(rng) for _ in range(count))
        shape = rng.random()
        return singles if shape < 0.7 else singles + pairs(rng, a_float) if shape < 0.9 \
            else pairs(rng, a_float)
    if kind == "times":
        singles = tuple(rng.choice(TIMES) for _ in range(count))
        shape = rng.random()
        return singles if shape < 0.7 else singles + pairs(rng, lambda r: r.choice(TIMES)) \
            if shape < 0.9 else pairs(rng, lambda r: r.choice(TIMES))
    if kind == "texts":
        return tuple(rng.choice(TEXTS) for _ in range(count))
    if kind == "references":
        return tuple(a_unid(rng) for _ in range(count))
    if kind == "rich":
        return [rng.choice(TEXTS) for _ in range(count)]
    if kind == "attachments":
        return [f"files/{rng.randrange(100)}/a{i}.txt" for i in range(count)]
    if kind in ODD_KINDS:
        return an_odd_value(rng, kind, count)
    return rng.choice(((), []))


def an_odd_value(rng, kind, count):
    if kind == "int":
        return rng.choice(INTS)
    if kind == "bool":
        return rng.choice((True, False))
    if kind == "odd_time":
        return rng.choice(ODD_TIMES)
    if kind == "odd_times":
        return tuple(rng.choice(ODD_TIMES + TIMES) for _ in range(count))
    if kind == "mixed":  # a first entry of one kind, then another
        first = rng.choice(("number", "text", "time", "references"))
        entries = [a_value(rng, first) if first != "references" else a_unid(rng)]
        others = (a_float(rng), rng.choice(TEXTS), rng.choice(TIMES), rng.choice(INTS),
                  a_unid(rng), (a_float(rng), a_float(rng)), None)
        entries += [rng.choice(others) for _ in range(count)]
        return tuple(entries) if rng.random() < 0.5 else entries
    return rng.choice(((1, 2), [1.5], [None], (b"a", 1), {b"x"}, None, ((1.5,),),
                       ((1.5, 2.5, 3.5),), ("a", ("b", "c")), bytearray(b"x")))


def shapes(rng, count, names=NAMES, kinds=KINDS, odd_kinds=()):
    """Sequences of (name, kind): the shapes most documents take, so that the writers
    take many of a shape after its first."""
    found = []
    for _ in range(count):
        chosen = rng.sample(names, rng.randrange(1, 7))
        shape = []
        for name in chosen:
            if odd_kinds and rng.random() < 0.04:
                shape.append((name, rng.choice(odd_kinds)))
            else:
                shape.append((name, rng.choice(kinds[:8] if rng.random() < 0.8 else kinds)))
        found.append(shape)
    return found


def a_document(rng, n, common, kinds=KINDS):
    """One document of one of the `common` shapes (or, now and then, of a kind of its own
    under one of its names), with a header; a deletion record now and then."""
    unid = a_unid(rng)
    if rng.random() < 0.03:
        return {NOTE_ID: 4 * n, UNID: unid, DELETED: True}
    document = {NOTE_ID: 4 * n if rng.random() < 0.97 else 0x7FFFFFFC - 4 * n,
                UNID: unid, MODIFIED: rng.choice(TIMES[:3])}
    shape = rng.choice(common)
    if rng.random() < 0.1:  # now and then a kind of its own under a common name
        shape = [(name, rng.choice(kinds)) for name, _ in shape]
    for name, kind in shape:
        document[name] = a_value(rng, kind)
    if rng.random() < 0.02:  # an item in the note ID's place
        document[NOTE_ID] = b"item %d" % n
    return document


def documents(seed=20260101, count=400, rng=None):
    """`count` documents of a few common shapes, from random.Random(seed) or `rng`."""
    if rng is None:
        rng = random.Random(seed)
    common = shapes(rng, 12)
    return [a_document(rng, n, common) for n in range(1, count + 1)]


class ByteChooser:
    """random.Random's methods that the generators use, each choice taken from the next
    bytes of `data`, so that a fuzzer's mutations of the bytes are mutations of the
    choices. Once the bytes run out every choice is the first and random() is near 1,
    which draws the common documents rather than the rare ones (a draw below a small
    chance is the rare one). Many random bits (a UNID, a float's bits) grow from four
    bytes."""

    def __init__(self, data):
        self._data = data
        self._at = 0

    def _take(self, count):
        chunk = self._data[self._at:self._at + count]
        self._at += count
        return int.from_bytes(chunk.ljust(count, b"\0"), "little")

    def getrandbits(self, bits):
        if bits <= 32:
            return self._take((bits + 7) // 8) & ((1 << bits) - 1)
        return random.Random(self._take(4)).getrandbits(bits)

    def randrange(self, start, stop=None):
        if stop is None:
            start, stop = 0, start
        span = stop - start
        if span <= 1:
            return start
        return start + self._take((span.bit_length() + 7) // 8) % span

    def random(self):
        return (255 - self._take(1)) / 256

    def uniform(self, low, high):
        return low + (high - low) * self._take(4) / 2 ** 32

    def choice(self, sequence):
        return sequence[self.randrange(len(sequence))]

    def sample(self, population, count):
        pool = list(population)
        return [pool.pop(self.randrange(len(pool))) for _ in range(min(count, len(pool)))]
