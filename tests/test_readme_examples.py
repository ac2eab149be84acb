"""The documentation's Python examples (docs/python.md) run as they stand against a small
sales.nsf."""

import re
import subprocess
import sys

import pytest
from readme_recipes import documentation

from conftest import build_db, doc, item

AMOUNTS = [50.0, 150.0, 250.0]


def examples():
    text = documentation()
    found = dict(re.findall(r"<!-- python example: (\S+) -->\n```python\n(.*?)```", text, re.S))
    assert set(found) == {"documents", "record_batches", "to_arrow", "errors", "run_database"}
    return found


@pytest.fixture
def sales(tmp_path):
    notes = [doc(item("Form", "text", "Order"), item("Subject", "text", f"order {i}"),
                 item("Amount", "number", amount), modified=f"2026-02-0{i + 1}T09:00:00.00Z")
             for i, amount in enumerate(AMOUNTS)]
    notes.append(doc(item("Form", "text", "Memo"), item("Subject", "text", "a memo")))
    build_db(tmp_path, {"notes": notes}, "sales.nsf")
    return tmp_path


def run_example(name, folder):
    result = subprocess.run([sys.executable, "-c", examples()[name]], cwd=folder,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout.splitlines()


def test_the_documents_example(sales):
    assert [float(line.split()[1]) for line in run_example("documents", sales)] == AMOUNTS


@pytest.mark.parametrize("name, expected", [
    ("record_batches", f"{len(AMOUNTS) + 1} documents"),
    ("to_arrow", f"{sum(a > 100 for a in AMOUNTS)} documents over 100"),
])
def test_the_arrow_examples(sales, name, expected):
    pytest.importorskip("pyarrow")
    assert run_example(name, sales) == [expected]


def test_the_errors_example(sales):
    view, since = run_example("errors", sales)
    assert view.startswith("unable to find view 'No such view' - ")
    assert since.startswith("since 'yesterday' is not a time; give one like ")


def test_the_run_database_example(sales):
    written, refused = run_example("run_database", sales)
    orders = len(AMOUNTS)   # the fixture holds one Order document per amount
    assert written == f"True {orders} documents"
    assert refused.startswith("False ") and "run without --incremental" in refused
    assert (sales / "out" / "documents.jsonl").read_text().count("\n") == orders
