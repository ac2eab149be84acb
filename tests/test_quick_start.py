"""The README's quick start, run as a reader runs it: its commands, taken from the README,
in a fresh folder that holds a copy of examples/. The install step (`make setup`) is left
out: the suite already runs in the environment it made, whose tools (this interpreter's
folder, and notesdb's) come first on PATH instead. The export must hold the example
database's documents and attachment, and the query must print what the README says it
prints, which must agree with the example's own documents. The export command's
examples (docs/command.md) then run in the same folder and give what they say."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

import quendrilax_tools as qt
from conftest import NOTESDB

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
INSTALL_STEP = "make setup"


def quick_start():
    """The quick start's commands (without the install step) and the output the README
    shows for them."""
    text = README.read_text()
    commands = text.split("<!-- quick start -->\n```sh\n")[1].split("\n```\n")[0]
    shown = text.split("<!-- quick start output -->\n```text\n")[1].split("```")[0]
    first, rest = commands.split("\n", 1)
    assert first.startswith(INSTALL_STEP), "the quick start begins with its install step"
    return rest, shown.splitlines()


def example_description(commands):
    """The example description that the quick start builds its database from."""
    words = next(line.split() for line in commands.splitlines()
                 if line.startswith("notesdb build"))
    return json.loads((ROOT / words[2]).read_text())


def values(note):
    return {i["name"]: i.get("value") for i in note["items"]}


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    pytest.importorskip("pyarrow")
    folder = tmp_path_factory.mktemp("quick-start")
    shutil.copytree(ROOT / "examples", folder / "examples")
    commands, shown = quick_start()
    tools = [str(Path(sys.executable).parent), str(Path(NOTESDB).resolve().parent)]
    env = dict(os.environ, PATH=os.pathsep.join(tools + [os.environ.get("PATH", "")]))
    result = subprocess.run(["bash", "-e", "-c", commands], cwd=folder, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "NOTES LEAK" not in result.stderr
    return folder, commands, shown, result.stdout


def test_the_export_holds_the_example_documents(ran):
    folder, commands, _, _ = ran
    description = example_description(commands)
    outdir = next(folder / line.split()[2] for line in commands.splitlines()
                  if line.startswith("quendrilax-export"))
    lines = [json.loads(line) for line in (outdir / "documents.jsonl").read_text().splitlines()]
    assert [line["Subject"] for line in lines] == [values(n)["Subject"] for n in description["notes"]]
    attached = [i for n in description["notes"] for i in n["items"] if i["type"] == "attachment"]
    assert attached, "the example attaches a file"
    stored = {p.name.split(".")[0]: p.read_bytes() for p in (outdir / "files").iterdir()}
    for attachment in attached:
        content = attachment["content"].encode()
        assert stored[hashlib.sha256(content).hexdigest()] == content


def test_the_query_prints_what_the_readme_shows(ran):
    _, _, shown, stdout = ran
    assert shown and stdout.splitlines()[-len(shown):] == shown


def test_what_the_readme_shows_agrees_with_the_example(ran):
    _, commands, shown, _ = ran
    notes = [values(n) for n in example_description(commands)["notes"]]
    orders = [n for n in notes if n["Form"] == "Order"]
    totals = defaultdict(lambda: [0, 0.0])
    for order in orders:
        totals[order["Customer"]][0] += 1
        totals[order["Customer"]][1] += order["Amount"]
    assert shown[0] == f"{len(notes)} documents, {len(orders)} of them orders"
    rows = {}
    for line in shown[1:]:
        customer, count, amount = line.rsplit(None, 2)
        rows[customer] = [int(count), float(amount)]
    assert rows == {customer: [count, round(total, 2)]
                    for customer, (count, total) in totals.items()}
    assert [rows[c][1] for c in rows] == sorted((rows[c][1] for c in rows), reverse=True)


def command_examples():
    """The export command's examples, each line one command, for the quick start's folder."""
    text = (ROOT / "docs" / "command.md").read_text()
    block = text.split("<!-- examples: quick start -->\n```sh\n")[1].split("```")[0]
    return [line for line in block.splitlines() if line and not line.startswith("#")]


def test_the_command_examples_run_after_the_quick_start(ran):
    folder, commands, _, _ = ran
    notes = [values(n) | {"modified": n["modified"]}
             for n in example_description(commands)["notes"]]
    orders = [n for n in notes if n["Form"] == "Order"]
    env = dict(os.environ, PATH=os.pathsep.join(
        [str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    printed, since = {}, None
    for line in command_examples():
        words = line.split()
        if "--since" in words:
            since = words[words.index("--since") + 1]
        result = subprocess.run(["bash", "-e", "-c", line], cwd=folder, env=env,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, f"{line}: {result.stderr}"
        printed[words[2]] = result.stdout
    assert set(printed) == {"orders-out", "by-amount", "quickstart-out", "-", "--list-view"}

    held = [json.loads(line) for line in (folder / "orders-out" / "documents.jsonl")
            .read_text().splitlines()]
    assert [d["Subject"] for d in held] == [n["Subject"] for n in orders]
    assert {key for d in held for key in d if not key.startswith("__")} == {"Subject", "Amount"}

    by_amount = sorted(orders, key=lambda n: -n["Amount"])
    view = qt.current_documents(folder / "by-amount").sort_by("__ViewPosition").to_pylist()
    assert [d["Subject"] for d in view] == [n["Subject"] for n in by_amount]

    assert json.loads(printed["quickstart-out"])["databases"][0]["documents"] == 0
    streamed = [json.loads(line)["Subject"] for line in printed["-"].splitlines()]
    # A date alone is the start of its day: the full time texts after it sort after it.
    assert streamed == [n["Subject"] for n in notes if n["modified"] > since]
    note_ids = {d["Subject"]: d["__NoteId"] for d in held}
    assert printed["--list-view"].split() == [str(note_ids[n["Subject"]]) for n in by_amount]


def test_the_stand_in_examples_run_after_the_quick_start(ran):
    folder, commands, _, _ = ran
    text = (ROOT / "docs" / "standin.md").read_text()
    block = text.split("<!-- examples: quick start -->\n```sh\n")[1].split("```")[0]
    printed = []
    for line in block.splitlines():
        result = subprocess.run(["bash", "-e", "-c", line], cwd=folder, capture_output=True,
                                text=True, timeout=120,
                                env=dict(os.environ, PATH=os.pathsep.join(
                                    [str(Path(NOTESDB).resolve().parent),
                                     os.environ.get("PATH", "")])))
        assert result.returncode == 0, f"{line}: {result.stderr}"
        printed.append(result.stdout)
    dumped = json.loads((folder / "quickstart-again.json").read_text())
    described = example_description(commands)
    assert [values(n) for n in dumped["notes"]] == [values(n) for n in described["notes"]]
    assert (folder / "quickstart-again.nsf").exists()
    orders = sorted((n for n in dumped["notes"] if values(n)["Form"] == "Order"),
                    key=lambda n: -values(n)["Amount"])
    assert printed[-1].split() == [str(n["id"]) for n in orders]
