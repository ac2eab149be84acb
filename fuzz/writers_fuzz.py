"""The Python side of writers_fuzz: the fuzz input becomes a short run of documents
(tests/random_documents.py draws them from its bytes), which go through the C++ writers
(quendrilax_tools._speedups) and their Python twins (quendrilax_tools.twins) by the
path an export takes: a DocumentSink over each format's fast writer, the format's own
Python code for what the writer declines.

- JSON Lines: a JsonRecords planning its shapes in a JsonLinesWriter, as JsonLinesFormat
  does, writing to a file in memory; and the same without plans, as JsonLinesFormat
  writes when a writer's floats are not orjson's (implementation.FAST_JSON_LINES). All
  give the same bytes and the same failure (or none); both sinks take the same
  documents and hand over the same held rows.
- Arrow: a BatchBuilder with each implementation's BatchRowsWriter, whose full batches
  are taken as ParquetFormat takes them: equal batches (schema with its metadata, rows),
  the same failure, the same documents taken.

check(data) raises Mismatch on any difference; writers_fuzz.cc aborts on any exception.
By hand: `python fuzz/writers_fuzz.py FILE...` checks inputs and prints their documents
and outcomes (the package importable, as in the tree's .venv).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from random_documents import (  # noqa: E402
    INTS,
    KINDS,
    NAMES,
    ODD_KINDS,
    ODD_NAMES,
    ODD_TIMES,
    TEXTS,
    ByteChooser,
    a_document,
    a_unid,
    shapes,
)

from quendrilax_tools import _speedups as cpp  # noqa: E402
from quendrilax_tools.formats.arrow_columns import BatchBuilder  # noqa: E402
from quendrilax_tools.formats.json_records import JsonRecords  # noqa: E402
from quendrilax_tools.implementation import float_layout_agrees  # noqa: E402
from quendrilax_tools.rules import DELETED, MODIFIED, NOTE_ID, UNID  # noqa: E402
from quendrilax_tools.twins import batch_rows_writer, document_sink, json_lines_writer  # noqa: E402


class Mismatch(AssertionError):
    """The implementations disagree."""


class StopExport(Exception):
    """What the run's callback raises to stop the search (calls.driver.StopExport)."""


class Types(NamedTuple):
    DocumentSink: Any
    JsonLinesWriter: Any
    BatchRowsWriter: Any


IMPLEMENTATIONS = {
    "cpp": Types(cpp.DocumentSink, cpp.JsonLinesWriter, cpp.BatchRowsWriter),
    "python": Types(document_sink.DocumentSink, json_lines_writer.JsonLinesWriter,
                    batch_rows_writer.BatchRowsWriter),
}
# Whether each writer's floats are orjson's: JsonLinesFormat plans shapes in it only then.
PLANS = {name: float_layout_agrees(types.JsonLinesWriter)
         for name, types in IMPLEMENTATIONS.items()}

BATCH_BYTES = (1 << 20, 200, 600, 2000)
COMMON_NAMES = NAMES + ODD_NAMES
HEADER_VALUES = {
    NOTE_ID: INTS + (b"7", 1.5, True),
    UNID: ("0123456789ABCDEF0123456789ABCDEF", "", "0123456789abcdef0123456789abcde\udcff",
           b"0123456789abcdef0123456789abcdef", 7),
    MODIFIED: ODD_TIMES + (b"2026-01-02", 1.5),
    DELETED: (False, 1, b"true"),
}


def embedded_in(package_dir: str) -> None:
    """writers_fuzz.cc's check of what it runs: the package from `package_dir`, and
    _speedups its own build (a built-in module), not one installed beside it."""
    import quendrilax_tools

    package = Path(quendrilax_tools.__file__).resolve().parent
    if package.parent != Path(package_dir).resolve():
        raise ImportError(f"quendrilax_tools comes from {package}, not from {package_dir}")
    if hasattr(cpp, "__file__"):  # a built-in module has no file
        raise ImportError(f"quendrilax_tools._speedups is not the target's own: {cpp!r}")
    if not all(PLANS.values()):
        print(f"writers_fuzz: writers whose floats are not orjson's: {PLANS}", file=sys.stderr)


def run_documents(data: bytes) -> Tuple[Dict[str, Any], List[Dict[str, Any]]]:
    """The run's settings and its documents, drawn from the input."""
    rng = ByteChooser(data)
    settings = {"batch_rows": rng.randrange(1, 7), "batch_bytes": rng.choice(BATCH_BYTES),
                "held_batch": rng.randrange(1, 5)}
    count = rng.randrange(1, 13)
    # --limit: the sink sends every document after the limit to the slow path.
    settings["limit"] = rng.randrange(count) if rng.random() < 0.1 else None
    common = shapes(rng, rng.randrange(1, 4), COMMON_NAMES, KINDS, ODD_KINDS)
    documents = []
    for n in range(1, count + 1):
        document = a_document(rng, n, common, KINDS + ODD_KINDS)
        if rng.random() < 0.1:  # a header value of another type, or none, or last
            key = rng.choice((NOTE_ID, UNID, MODIFIED, DELETED))
            change = rng.randrange(3)
            if change == 0:
                document[key] = rng.choice(HEADER_VALUES[key])
            elif change == 1:
                document.pop(key, None)
            elif key in document:
                document[key] = document.pop(key)
        if rng.random() < 0.05:  # a note reference as the UNID of another document
            document[UNID] = documents[-1].get(UNID, a_unid(rng)) if documents else a_unid(rng)
        documents.append(document)
    if rng.random() < 0.1:
        documents.append(dict(documents[0]))  # the first document again, as it was
    if rng.random() < 0.05:
        documents.append({NOTE_ID: 8, "t": rng.choice(TEXTS)})
    return settings, documents


def failure_of(error: Optional[BaseException]) -> Optional[Tuple[str, str]]:
    return None if error is None else (type(error).__name__, str(error))


class Outcome(NamedTuple):
    output: Any              # the JSON Lines bytes, or the batches' (num_rows, schema, rows)
    failure: Optional[Tuple[str, str]]
    taken: Optional[int]     # documents the writer took (None without a sink)
    count: Optional[int]     # documents written either way (the same)
    held: Optional[List[Any]]


def deliver_all(documents: List[Dict[str, Any]], write: Callable[[Dict[str, Any]], Any],
                sink_of: Optional[Callable[[Callable[[Dict[str, Any]], bool]], Any]]
                ) -> Tuple[Optional[Tuple[str, str]], Optional[int], Optional[int]]:
    """The documents through a sink (sink_of(slow)) or to `write` alone, as the run's
    search delivers them: the first failure stops it. Returns the failure, and the
    documents the sink's writer took and the sink counted."""
    failures: List[BaseException] = []

    def slow(document: Dict[str, Any]) -> bool:
        try:
            write(document)
        except Exception as e:  # noqa: BLE001 - the run keeps it and stops the search
            failures.append(e)
            raise StopExport() from None
        return True

    sink = sink_of(slow) if sink_of is not None else None
    deliver = sink if sink is not None else slow
    for document in documents:
        try:
            deliver(document)
        except StopExport:
            if sink is not None and sink.failure is not None:
                failures.append(sink.failure)
            break
    if sink is not None:
        try:
            sink.close()
        except Exception as e:  # noqa: BLE001
            failures.append(e)
    failure = failure_of(failures[0] if failures else None)
    if sink is None:
        return failure, None, None
    return failure, sink.taken, sink.count


def json_lines(types: Types, documents: List[Dict[str, Any]], planned: bool,
               settings: Dict[str, Any]) -> Outcome:
    """What JsonLinesFormat writes with this implementation's writer: shapes planned in
    it and a sink over it, or (not `planned`) every line from the records."""
    limit, held_batch = settings["limit"], settings["held_batch"]
    fd = os.memfd_create("writers-fuzz")
    try:
        writer = types.JsonLinesWriter(fd)
        records = JsonRecords(None, writer if planned else None)
        held: List[Any] = []

        def write(document: Dict[str, Any]) -> None:
            writer.write_line(records.line(document))

        def sink_of(slow: Callable[[Dict[str, Any]], bool]) -> Any:
            return types.DocumentSink(writer, slow, StopExport, [], limit, held.extend, None,
                                      0.25, held_batch)

        failure, taken, count = deliver_all(documents, write, sink_of if planned else None)
        writer.flush()
        size = writer.size
        writer.discard()
        written = os.pread(fd, size + 1, 0)
        if len(written) != size:
            raise Mismatch(f"the writer counts {size} bytes and wrote {len(written)}")
        return Outcome(written, failure, taken, count, held if planned else None)
    finally:
        os.close(fd)


def as_rows(batch: Any) -> List[str]:
    """A batch's rows, NaN and -0.0 told apart as repr tells them."""
    return [repr(row) for row in batch.to_pylist()]


def arrow_batches(types: Types, documents: List[Dict[str, Any]], settings: Dict[str, Any]
                  ) -> Outcome:
    """What ParquetFormat makes of the documents with this implementation's
    BatchRowsWriter in its BatchBuilder."""
    batches: List[Any] = []
    rows, size = settings["batch_rows"], settings["batch_bytes"]

    def take() -> None:
        batch = builder.take()
        if batch is not None:
            batches.append(batch)

    builder = BatchBuilder(None, rows, size, on_full=take)
    # The builder made the writer that implementation.py chose; this one in its place.
    builder.writer = types.BatchRowsWriter(builder._full, rows, size)
    held: List[Any] = []

    def write(document: Dict[str, Any]) -> None:
        if builder.add(document):
            take()

    def sink_of(slow: Callable[[Dict[str, Any]], bool]) -> Any:
        return types.DocumentSink(builder.writer, slow, StopExport, [], settings["limit"],
                                  held.extend, None, 0.25, settings["held_batch"])

    failure, taken, count = deliver_all(documents, write, sink_of)
    if failure is None:
        try:
            take()
        except Exception as e:  # noqa: BLE001
            failure = failure_of(e)
    output = [(b.num_rows, b.schema.to_string(truncate_metadata=False, show_field_metadata=True,
                                              show_schema_metadata=True), as_rows(b))
              for b in batches]
    return Outcome(output, failure, taken, count, held)


def first_difference(a: Any, b: Any) -> Tuple[str, Any, Any]:
    """Where two outputs part: the first line of JSON Lines, the first batch, or the
    whole value."""
    if isinstance(a, bytes) and isinstance(b, bytes):
        a_lines, b_lines = a.split(b"\n"), b.split(b"\n")
        for number, (line_a, line_b) in enumerate(zip(a_lines, b_lines), 1):
            if line_a != line_b:
                return f"line {number}", line_a, line_b
        return f"{len(a_lines) - 1} and {len(b_lines) - 1} lines", a, b
    if isinstance(a, list) and isinstance(b, list):
        for number, (item_a, item_b) in enumerate(zip(a, b)):
            if item_a != item_b:
                return f"item {number}", item_a, item_b
        return f"{len(a)} and {len(b)} items", a, b
    return "", a, b


def compare(what: str, outcomes: Dict[str, Outcome], fields: Tuple[str, ...]) -> None:
    (name_a, a), (name_b, b) = outcomes.items()
    for field in fields:
        value_a, value_b = getattr(a, field), getattr(b, field)
        if value_a != value_b:
            where, part_a, part_b = first_difference(value_a, value_b)
            raise Mismatch(f"{what}: {field} differs {where}\n  {name_a}: {part_a!r}\n"
                           f"  {name_b}: {part_b!r}")


def check(data: bytes) -> Dict[str, Dict[str, Outcome]]:
    settings, documents = run_documents(data)
    # Without plans (every line from the records), each writer's bytes alike.
    plain = {name: json_lines(types, documents, False, settings)
             for name, types in IMPLEMENTATIONS.items()}
    compare("JSON Lines without plans", plain, ("output", "failure"))
    # With plans, where the writer's floats let JsonLinesFormat plan: the same bytes
    # as without, and both writers take the same documents.
    planned = {name: json_lines(types, documents, True, settings)
               for name, types in IMPLEMENTATIONS.items() if PLANS[name]}
    for name, outcome in planned.items():
        compare(f"JSON Lines of {name} with plans and without",
                {"planned": outcome, "without": plain[name]}, ("output", "failure"))
    if len(planned) == 2:
        compare("JSON Lines with plans", planned, ("output", "failure", "taken", "count", "held"))
    batches = {name: arrow_batches(types, documents, settings)
               for name, types in IMPLEMENTATIONS.items()}
    compare("Arrow batches", batches, ("output", "failure", "taken", "count", "held"))
    return {"json lines": planned, "batches": batches}


def main(paths: List[str]) -> int:
    status = 0
    for path in paths:
        data = Path(path).read_bytes()
        settings, documents = run_documents(data)
        print(f"{path}: {settings}")
        for document in documents:
            print(f"  {document!r}")
        try:
            outcomes = check(data)
            for what, by_name in outcomes.items():
                for name, outcome in by_name.items():
                    print(f"{what} {name}: taken {outcome.taken}, failure {outcome.failure}")
        except Mismatch as e:
            print(f"MISMATCH {e}")
            status = 1
        else:
            print("agree")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
