"""What the command says on its way out: --summary json on every exit, a summary line
that names only what happened, --help's exit codes and examples."""

import argparse
import json

import pytest
from test_export_run import run

from conftest import build_db, doc, item
from quendrilax_tools.faces.cli import report_many
from quendrilax_tools.many.jobs import NOT_STARTED, not_run_result
from quendrilax_tools.many.naming import Job
from quendrilax_tools.options import RunOptions


def attachment(content):
    return {"name": "$FILE", "type": "attachment", "filename": "a.txt", "content": content}


@pytest.fixture
def db(tmp_path):
    return build_db(tmp_path, {"notes": [doc(item("N", "number", i)) for i in range(3)]})


def summary_of(result, stream="stdout"):
    """The one JSON object of --summary json: all of standard output, or the last line
    of standard error when the data went to standard output."""
    text = getattr(result, stream)
    document = json.loads(text if stream == "stdout" else text.splitlines()[-1])
    assert document["exit_status"] == result.returncode
    return document


# The spellings argparse takes for --summary json, read even when the parse fails.
@pytest.mark.parametrize("args, status, words", [
    (["--limit", "ten", "--summary", "json"], 2, "'ten' is not a whole number"),
    (["--format", "xml", "--summary=json"], 2, "invalid choice: 'xml'"),
    (["--summ", "json", "--no-such-option"], 2, "unrecognized arguments: --no-such-option"),
    (["--since", "yesterday", "--summary", "json"], 2, "--since 'yesterday' is not a time"),
    (["--replace", "--summary", "text", "--summary", "json"], 2, "--replace goes with --limit"),
    (["--formula", "SELECT (", "--summary", "json"], 1, "check --formula"),
    (["--summary", "json"], 0, None),
])
def test_summary_json_is_written_on_every_exit(tmp_path, db, args, status, words):
    result = run(db, tmp_path / "out", *args)
    assert result.returncode == status, result.stderr
    document = summary_of(result)
    if words is None:
        assert "error" not in document
        assert [d["status"] for d in document["databases"]] == ["exported"]
        return
    error = document.get("error") or document["databases"][0]["error"]
    assert words in error
    # The same line reaches standard error.
    assert words in result.stderr.splitlines()[-1]


def test_summary_json_of_a_refused_folder_and_of_a_missing_database(tmp_path, db):
    out = tmp_path / "out"
    assert run(db, out).returncode == 0
    refused = summary_of(run(db, out, "--limit", "1", "--summary", "json"))
    assert refused["exit_status"] == 2 and refused["failed"] == 1
    assert "--replace" in refused["databases"][0]["error"]
    missing = summary_of(run(tmp_path / "missing.nsf", tmp_path / "other", "--summary", "json"))
    assert missing["exit_status"] == 1
    assert "unable to open DB" in missing["databases"][0]["error"]


@pytest.mark.parametrize("args", [["-", "--format", "parquet"], ["--list-view", "V", "--limit", "x"]])
def test_summary_json_goes_to_standard_error_when_the_data_is_on_standard_output(db, args):
    result = run(db, *args, "--summary", "json")
    assert result.returncode == 2
    assert result.stdout == ""
    assert summary_of(result, "stderr")["error"]


def test_the_summary_line_names_only_what_happened(tmp_path):
    plain = build_db(tmp_path, {"notes": [doc(item("N", "number", 1))]}, "plain.nsf")
    with_file = build_db(tmp_path, {"notes": [doc(attachment("hello"))]}, "file.nsf")
    result = run(plain, tmp_path / "plain")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("1 documents written in ")
    assert "attachment" not in result.stdout
    result = run(with_file, tmp_path / "file")
    assert "1 documents written, 1 attachment files stored (5 bytes;" in result.stdout


def test_a_failed_run_says_the_earlier_output_is_unchanged_only_when_there_is_one(tmp_path, db):
    out = tmp_path / "out"
    first = run(db, out, "--formula", "SELECT (")
    assert first.returncode == 1
    assert "check --formula" in first.stderr and "earlier output" not in first.stderr
    assert run(db, out).returncode == 0
    again = run(db, out, "--formula", "SELECT (")
    assert again.stderr.rstrip().endswith("check --formula; the earlier output is unchanged")


def test_databases_not_started_are_one_line(captured):
    jobs = [Job("", f"db{i}.nsf", f"out/db{i}", RunOptions()) for i in range(201)]
    running = not_run_result(jobs[0], "interrupted after 3 documents; they are kept",
                             interrupted=True)
    results = [running] + [not_run_result(job, NOT_STARTED, interrupted=True)
                           for job in jobs[1:]]
    for summary in ("text", "json"):
        args = argparse.Namespace(summary=summary, quiet=False, debug=False)
        assert report_many(args, results) == 130
        out, err = captured.read()
        assert err.splitlines() == [
            "quendrilax-export: db0.nsf: interrupted after 3 documents; they are kept",
            "quendrilax-export: 200 databases not started: the run was interrupted",
            "quendrilax-export: 0 databases exported, 0 failed, 201 interrupted"]
        if summary == "json":
            entries = json.loads(out)["databases"]
            assert [e["error"] for e in entries[1:]] == [NOT_STARTED] * 200


def test_help_ends_with_the_exit_codes_and_examples():
    result = run("--help")
    assert result.returncode == 0
    text = result.stdout
    codes = text[text.index("exit status:"):text.index("examples:")].splitlines()[1:]
    assert [line.split()[0] for line in codes if line.strip()] == ["0", "1", "2", "130"]
    examples = text[text.index("examples:"):].splitlines()[1:]
    assert len(examples) == 3
    assert all(line.strip().startswith("quendrilax-export ") for line in examples)
    incremental = " ".join(text[text.index("\n  --incremental"):text.index("\n  --replace")]
                           .split())
    assert "JSON Lines appends" in incremental and "Delta merges" in incremental
