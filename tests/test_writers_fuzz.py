"""fuzz/writers_fuzz.py, the comparison behind the writers_fuzz target, run here on its
checked-in seeds and regression inputs without clang: the C++ writers and their Python
twins agree on each, the seeds reach the writers' own paths, and a twin that writes
otherwise is caught."""

import importlib
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("quendrilax_tools._speedups")

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
INPUTS = sorted([*(FUZZ / "corpus" / "writers_fuzz").iterdir(),
                 *(FUZZ / "regressions" / "writers_fuzz").glob("*")])


@pytest.fixture(scope="module")
def writers_fuzz():
    sys.path.insert(0, str(FUZZ))
    try:
        yield importlib.import_module("writers_fuzz")
    finally:
        sys.path.remove(str(FUZZ))
        sys.modules.pop("writers_fuzz", None)


@pytest.fixture(scope="module")
def outcomes(writers_fuzz):
    return {path: writers_fuzz.check(path.read_bytes()) for path in INPUTS}


def test_the_seeds_reach_each_writer_and_both_agree(outcomes):
    taken = {what: sum(1 for found in outcomes.values() if found[what]["cpp"].taken)
             for what in ("json lines", "batches")}
    assert len(INPUTS) > 20
    assert taken["json lines"] >= 3 and taken["batches"] >= 3, taken
    failures = sum(1 for found in outcomes.values() if found["batches"]["cpp"].failure)
    assert 0 < failures < len(INPUTS)


@pytest.mark.parametrize("twin, method", [("JsonLinesWriter", "_take"),
                                          ("BatchRowsWriter", "_take")])
def test_a_twin_that_declines_what_the_cpp_writer_takes_is_a_mismatch(
        writers_fuzz, outcomes, monkeypatch, twin, method):
    what = "json lines" if twin == "JsonLinesWriter" else "batches"
    path = next(path for path, found in outcomes.items() if found[what]["cpp"].taken)
    types = writers_fuzz.IMPLEMENTATIONS["python"]
    monkeypatch.setattr(getattr(types, twin), method, lambda self, document: False)
    with pytest.raises(writers_fuzz.Mismatch, match="taken differs"):
        writers_fuzz.check(path.read_bytes())


def test_a_twin_that_writes_a_line_otherwise_is_a_mismatch(writers_fuzz, outcomes,
                                                          monkeypatch):
    """The lines a writer writes itself are compared with those the records write
    without plans, so a line of another layout is caught where the writer takes it."""
    from quendrilax_tools.twins import json_lines_writer

    written = json_lines_writer.as_it_stands
    monkeypatch.setattr(json_lines_writer, "as_it_stands",
                        lambda document: written(document).replace(b":", b": ", 1))
    path = next(path for path, found in outcomes.items() if found["json lines"]["python"].taken)
    with pytest.raises(writers_fuzz.Mismatch, match="python with plans and without: output "
                                                    "differs line"):
        writers_fuzz.check(path.read_bytes())
