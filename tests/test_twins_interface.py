"""The Python twins have the interface of the C++ types: the same arguments and defaults,
and the same exception, message and all where the C++ code words it itself, for every
bad call."""

import pytest

from quendrilax_tools.calls.driver import StopExport
from quendrilax_tools.rules import NOTE_ID
from quendrilax_tools.twins import (
    batch_rows_writer,
    document_sink,
    fast_writer,
    header_walk,
    json_lines_writer,
)

speedups = pytest.importorskip("quendrilax_tools._speedups",
                               reason="the C++ accelerator is not built")


class Twins:
    FastWriter = fast_writer.FastWriter
    JsonLinesWriter = json_lines_writer.JsonLinesWriter
    BatchRowsWriter = batch_rows_writer.BatchRowsWriter
    DocumentSink = document_sink.DocumentSink
    HeaderWalk = header_walk.HeaderWalk


def noop(*args):
    return None


def sink(m, **changes):
    arguments = dict(writer=m.FastWriter(), slow=noop, stop=StopExport, errors=[], limit=None,
                     flush=None, progress=None)
    arguments.update(changes)
    return m.DocumentSink(**arguments)


def written(m, action):
    writer = m.JsonLinesWriter(1, 0)
    action(writer)


# (what is called on a module `m`, whether the C++ code words the message itself)
BAD_CALLS = {
    "take of a list": (lambda m: m.FastWriter().take([]), True),
    "writer without fd": (lambda m: m.JsonLinesWriter(), False),
    "writer of a str fd": (lambda m: m.JsonLinesWriter("1"), False),
    "writer of a negative fd": (lambda m: m.JsonLinesWriter(-1), True),
    "writer of a negative size": (lambda m: m.JsonLinesWriter(1, -5), True),
    "writer of a huge fd": (lambda m: m.JsonLinesWriter(1 << 40), False),
    "writer of a bytes database": (lambda m: m.JsonLinesWriter(1, 0, b"a.nsf"), True),
    "writer of a database with surrogates": (lambda m: m.JsonLinesWriter(1, 0, "a\udcff"),
                                             True),
    "plan not a tuple": (lambda m: written(m, lambda w: w.add_plan([])), True),
    "plan entry of 3": (lambda m: written(m, lambda w: w.add_plan((("K", bytes, "text"),))),
                        False),
    "plan entry not a tuple": (lambda m: written(m, lambda w: w.add_plan((["K"],))), True),
    "plan of an unknown kind": (lambda m: written(
        m, lambda w: w.add_plan((("K", bytes, "textual", None),))), True),
    "plan of a list kind of str values": (lambda m: written(
        m, lambda w: w.add_plan((("K", str, "texts", bytes),))), True),
    "write_line of a str": (lambda m: written(m, lambda w: w.write_line("{}\n")), False),
    "flush of a discarded writer": (lambda m: written(m, lambda w: (w.discard(), w.flush())),
                                    True),
    "size set": (lambda m: written(m, lambda w: setattr(w, "size", 3)), False),
    "rows writer of a count 0": (lambda m: m.BatchRowsWriter(noop, 0, 10), True),
    "rows writer of no callable": (lambda m: m.BatchRowsWriter(None, 1, 10), True),
    "rows writer of a float count": (lambda m: m.BatchRowsWriter(noop, 1.0, 10), False),
    "rows set to a float": (lambda m: setattr(m.BatchRowsWriter(noop, 1, 10), "rows", 1.5),
                            False),
    "rows deleted": (lambda m: delattr(m.BatchRowsWriter(noop, 1, 10), "rows"), True),
    "batch_rows set": (lambda m: setattr(m.BatchRowsWriter(noop, 1, 10), "batch_rows", 2),
                       False),
    "register with keywords": (lambda m: m.BatchRowsWriter(noop, 1, 10).register(
        keys=(), types=(), rows=[], index=[], texts=(), lists=()), False),
    "register of a list of keys": (lambda m: m.BatchRowsWriter(noop, 1, 10).register(
        ["a"], (bytes,), [], [], (), ()), False),
    "register of positions not a sequence": (lambda m: m.BatchRowsWriter(noop, 1, 10).register(
        ("a",), (bytes,), [], [], 0, ()), True),
    "register of a str position": (lambda m: m.BatchRowsWriter(noop, 1, 10).register(
        ("a",), (bytes,), [], [], ("0",), ()), False),
    "full batch without on_full": (lambda m: (lambda w: (
        w.register((NOTE_ID,), (int,), [], [], (), ()), w.take({NOTE_ID: 4})))(
        m.BatchRowsWriter.__new__(m.BatchRowsWriter)), True),
    "sink of no FastWriter": (lambda m: sink(m, writer=object()), True),
    "sink of errors not a list": (lambda m: sink(m, errors=()), False),
    "sink of a stop that is no class": (lambda m: sink(m, stop=StopExport()), True),
    "sink of a negative limit": (lambda m: sink(m, limit=-1), True),
    "sink of a float limit": (lambda m: sink(m, limit=1.0), True),
    "sink of a huge limit": (lambda m: sink(m, limit=1 << 70), False),
    "sink of batch 0": (lambda m: sink(m, batch=0), True),
    "sink of a str interval": (lambda m: sink(m, interval="1"), False),
    "sink of flush not callable": (lambda m: sink(m, flush=1), True),
    "sink of wanted not a dict": (lambda m: sink(m, wanted=[(4, ("u", "t"))]), True),
    "sink of wanted given by place": (lambda m: m.DocumentSink(
        m.FastWriter(), noop, StopExport, [], None, None, None, 0.25, 4096, {}), False),
    "sink called with a list": (lambda m: sink(m)([]), True),
    "sink called with a keyword": (lambda m: sink(m)(document={}), True),
    "sink not set up": (lambda m: m.DocumentSink.__new__(m.DocumentSink)({}), True),
    "walk of batch 0": (lambda m: m.HeaderWalk([], noop, 0), True),
    "walk of a str path": (lambda m: m.HeaderWalk(None, noop, file=3), False),
    "walk set up twice": (lambda m: (lambda w: w.__init__([], noop))(m.HeaderWalk([], noop)),
                          True),
    "walk of a huge note ID": (lambda m: m.HeaderWalk([], noop).add(1 << 64, "u", "t"), False),
    "walk of a float note ID": (lambda m: m.HeaderWalk([], noop).add(4.0, "u", "t"), True),
    "walk add of two": (lambda m: m.HeaderWalk([], noop).add(4, "u"), False),
    "walk of held rows not iterable": (lambda m: m.HeaderWalk(4, noop), False),
    "walk of a held row of a float note ID": (lambda m: m.HeaderWalk([(4.5, "u", "t")], noop),
                                              True),
    "walk called with a keyword": (lambda m: m.HeaderWalk([], noop)(document={}), True),
    "current set": (lambda m: setattr(m.HeaderWalk([], noop), "current", 3), False),
}


@pytest.mark.parametrize("call, worded", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_a_bad_call_raises_what_the_cpp_type_raises(call, worded):
    with pytest.raises(Exception) as cpp:
        call(speedups)
    with pytest.raises(Exception) as python:
        call(Twins)
    assert type(python.value) is type(cpp.value), (python.value, cpp.value)
    if worded:
        assert str(python.value) == str(cpp.value)


@pytest.mark.parametrize("name", ["FastWriter", "JsonLinesWriter", "BatchRowsWriter",
                                  "DocumentSink", "HeaderWalk"])
def test_the_twins_have_the_public_names_of_the_cpp_types(name):
    def public(kind):
        return {n for n in dir(kind) if not n.startswith("_")}

    # The C++ rows writer still has forget(), which nothing calls and which goes.
    assert public(getattr(Twins, name)) == public(getattr(speedups, name)) - {"forget"}


def test_defaults_are_the_cpp_types():
    flushed = []
    for m in (speedups, Twins):
        writer = m.JsonLinesWriter(1)
        rows = m.BatchRowsWriter.__new__(m.BatchRowsWriter)
        walk = m.HeaderWalk([(4, "u4", "t")] * 1, lambda *lists: flushed.append(lists))
        flushed.append((writer.size, writer.plans, writer.broken, writer.database, rows.rows,
                        rows.size,
                        rows.shapes, rows.batch_rows, rows.batch_bytes, walk.current))
        sunk = sink(m)
        flushed.append((sunk.busy, sunk.count, sunk.taken, sunk.failure, sunk.interrupted))
        writer.discard()
    assert flushed[:2] == flushed[2:]
