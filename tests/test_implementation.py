"""implementation.py: QUENDRILAX_IMPL picks the C++ accelerator or the Python twins, a
wrong value or a missing accelerator fails at import in one line, the whole export runs
with _speedups unimportable, and a C++ float layout other than orjson's keeps the JSON
Lines output on orjson's lines."""

import json
import os
import subprocess
import sys

import orjson
import pytest

from conftest import build_db, doc, item
from quendrilax_tools import implementation
from quendrilax_tools.formats.jsonl import DOCUMENTS_FILE, JsonLinesFormat
from quendrilax_tools.rules import MODIFIED, NOTE_ID, UNID

# Makes quendrilax_tools._speedups unimportable in the process that runs it first.
BLOCK_SPEEDUPS = """
import sys

class BlockSpeedups:
    def find_spec(self, name, path=None, target=None):
        if name == "quendrilax_tools._speedups":
            raise ModuleNotFoundError("_speedups is blocked", name=name)
        return None

sys.meta_path.insert(0, BlockSpeedups())
"""

REPORT = """
import json, sys
from quendrilax_tools import implementation
print(json.dumps([implementation.IMPLEMENTATION, implementation.JsonLinesWriter.__module__,
                  "quendrilax_tools._speedups" in sys.modules]))
"""


def python(code, impl=None, block=False, **kwargs):
    """`code` in a fresh interpreter, with QUENDRILAX_IMPL=impl (unset for None) and
    _speedups blocked when `block`."""
    env = {k: v for k, v in os.environ.items() if k != implementation.VARIABLE}
    if impl is not None:
        env[implementation.VARIABLE] = impl
    return subprocess.run([sys.executable, "-c", (BLOCK_SPEEDUPS if block else "") + code],
                          capture_output=True, text=True, env=env, **kwargs)


def speedups_built():
    return python("import quendrilax_tools._speedups", impl="python").returncode == 0


@pytest.mark.parametrize("impl, block, chosen", [
    (None, False, "cpp"),
    ("", False, "cpp"),
    ("cpp", False, "cpp"),
    ("python", False, "python"),
    (None, True, "python"),
    ("python", True, "python"),
])
def test_the_variable_picks_the_implementation(impl, block, chosen):
    if chosen == "cpp" and not speedups_built():
        pytest.skip("the C++ accelerator is not built")
    done = python(REPORT, impl=impl, block=block)
    assert done.returncode == 0, done.stderr
    name, module, loaded = json.loads(done.stdout)
    assert name == chosen
    assert module == ("quendrilax_tools._speedups" if chosen == "cpp"
                      else "quendrilax_tools.twins.json_lines_writer")
    assert loaded == (chosen == "cpp")  # the Python twins never import the accelerator


@pytest.mark.parametrize("impl, block, says", [
    ("cpp", True, "does not import"),
    ("rust", False, "'rust' is not an implementation"),
    ("CPP", False, "'CPP' is not an implementation"),
])
def test_what_cannot_be_had_fails_at_import_in_one_line(impl, block, says):
    done = python("import quendrilax_tools.implementation", impl=impl, block=block)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("quendrilax_tools.implementation.ImplementationError: ")
    assert says in last and "QUENDRILAX_IMPL" in last and "cpp" in last and "python" in last
    # The command says the same in its one line, with the status of a refused call.
    done = python("import sys\nfrom quendrilax_tools.faces.export_command import main\n"
                  "sys.exit(main())", impl=impl, block=block)
    assert done.returncode == 2
    assert done.stderr.startswith("quendrilax-export: ") and says in done.stderr
    assert len(done.stderr.splitlines()) == 1


def test_the_export_runs_whole_without_the_accelerator(tmp_path):
    """A full and an incremental run of each format with _speedups unimportable give
    the lines this process gives."""
    notes = [doc(item("Subject", "text", f"subject {i}"), item("Amount", "number", i * 1.5),
                 item("Tags", "textlist", ["a", f"t{i}"]), item("Due", "time", "2026-01-01"),
                 id=4 * (i + 1)) for i in range(30)]
    notes.append(doc(item("K", "text", "k"), {"name": "$FILE", "type": "attachment",
                                              "filename": "a.txt", "content": "file"}, id=200))
    db = build_db(tmp_path, {"notes": notes})
    exports = "\n".join(
        f"assert main([{str(db)!r}, {str(tmp_path / name)!r}, '--format', {fmt!r}{extra}]) == 0"
        for name, fmt in (("jsonl", "jsonl"), ("parquet", "parquet"), ("delta", "delta"))
        for extra in ("", ", '--incremental'"))
    done = python("from quendrilax_tools.faces.cli import main\n" + exports +
                  "\nassert 'quendrilax_tools._speedups' not in sys.modules", impl="python",
                  block=True, timeout=300)
    assert done.returncode == 0, done.stderr
    from quendrilax_tools.faces.cli import main

    assert main([str(db), str(tmp_path / "here")]) == 0
    assert (tmp_path / "jsonl" / DOCUMENTS_FILE).read_bytes() == \
        (tmp_path / "here" / DOCUMENTS_FILE).read_bytes()
    for fmt in ("parquet", "delta"):
        assert any((tmp_path / fmt).rglob("*.parquet"))


ORJSON_LINES = implementation.expected_lines


def orjson_3_8_lines(values):
    """orjson's lines as releases before 3.9 wrote them: exponents without '+'."""
    return ORJSON_LINES(values).replace(b"e+", b"e")


@pytest.fixture
def other_layout(monkeypatch):
    """The door as it is when orjson lays floats out otherwise than the C++ writer."""
    monkeypatch.setattr(implementation, "expected_lines", orjson_3_8_lines)
    agrees = implementation.float_layout_agrees()
    monkeypatch.setattr(implementation, "FAST_JSON_LINES", agrees)
    return agrees


def test_a_float_layout_of_its_own_gives_no_fast_path(tmp_path, other_layout):
    assert other_layout is False
    fmt = JsonLinesFormat()
    fmt.open(tmp_path, None, False)
    assert fmt.fast_writer() is None
    documents = [{NOTE_ID: 4 * n, UNID: f"{n:032x}", MODIFIED: "2026-01-01T00:00:00.00Z",
                  "F": value, "S": b"s"} for n, value in enumerate((1e16, 1e22, 5e-324, 0.1))]
    for document in documents:
        fmt.write(document)
    assert fmt._documents.lines.plans == 0
    fmt.commit()
    fmt.finish()
    assert (tmp_path / DOCUMENTS_FILE).read_bytes() == \
        b"".join(orjson.dumps({**d, "S": "s"}, option=orjson.OPT_APPEND_NEWLINE)
                 for d in documents)

