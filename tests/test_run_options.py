"""A run's options follow one set of rules: the command and run_database()
refuse the same options with the same line, before anything is touched."""

import json
from pathlib import Path

import pytest
from test_export_run import snapshot

from conftest import build_db, doc, item
from quendrilax_tools import OptionsError, RunOptions, run_database
from quendrilax_tools.faces.cli import main
from quendrilax_tools.options import check_text
from quendrilax_tools.run.to_stdout import export_to_stdout


@pytest.fixture
def db(tmp_path):
    return build_db(tmp_path, {"notes": [
        doc(item("N", "number", i), modified=f"2026-01-0{i}T12:00:00.00Z") for i in range(1, 6)]})


# (the command's options, the same as RunOptions fields, the server)
REFUSED = [
    (["--incremental", "--since", "2026-01-01"], {"incremental": True, "since": "2026-01-01"},
     ""),
    (["--replace"], {"replace": True}, ""),
    (["--replace", "--limit", "3", "--incremental"],
     {"replace": True, "limit": 3, "incremental": True}, ""),
    (["--compression", "gzip"], {"compression": "gzip"}, ""),
    (["--format", "delta", "--row-group-size", "2"], {"format": "delta", "row_group_size": 2}, ""),
    (["--format", "parquet", "--row-group-size", "0"],
     {"format": "parquet", "row_group_size": 0}, ""),
    (["--limit", "0"], {"limit": 0}, ""),
    (["--limit", "-5"], {"limit": -5}, ""),
    (["--items", ","], {"items": ()}, ""),
    (["--items", "A,B\0C"], {"items": ("A", "B\0C")}, ""),
    (["--since", "yesterday"], {"since": "yesterday"}, ""),
    (["--since", "2026-02-30"], {"since": "2026-02-30"}, ""),
    (["--formula", "\udcff"], {"formula": "\udcff"}, ""),
    (["--view-title", "a\0b"], {"view_title": "a\0b"}, ""),
    (["--view", " "], {"view": " "}, ""),
    (["--view", "a\0b"], {"view": "a\0b"}, ""),
    (["--server", "srv\0"], {}, "srv\0"),
]


@pytest.mark.parametrize("args, fields, server", REFUSED,
                         ids=[" ".join(a).encode("unicode_escape").decode() for a, _, _ in REFUSED])
def test_the_command_and_run_database_refuse_alike(tmp_path, db, captured, args, fields,
                                                     server):
    out = tmp_path / "out"
    assert run_database("", str(db), out, RunOptions()).ok
    before = snapshot(out)
    fresh = tmp_path / "fresh"
    captured.read()
    with pytest.raises(OptionsError) as refused:
        RunOptions(**fields).check()
        check_text("--server", server)
    words = str(refused.value)

    for outdir in (out, fresh):
        assert main([str(db), str(outdir), *args]) == 2
        assert captured.err_lines() == [f"quendrilax-export: {words}; see quendrilax-export --help"]
        result = run_database(server, str(db), outdir, RunOptions(**fields))
        assert result.refused and not result.ok and result.error == words
    assert snapshot(out) == before
    assert not fresh.exists()


@pytest.mark.parametrize("args, fields, words", [
    (["--incremental"], {"incremental": True}, "--incremental needs an output folder, not '-'"),
    (["--format", "parquet"], {"format": "parquet"}, "'-' writes JSON Lines only"),
    (["--since", "2026-01-01", "--incremental"], {"since": "2026-01-01", "incremental": True},
     "do not go together"),
])
def test_standard_output_refuses_alike(db, captured, args, fields, words):
    captured.read()
    assert main([str(db), "-", *args]) == 2
    [line] = captured.err_lines()
    result = export_to_stdout("", str(db), RunOptions(attachments=False, **fields))
    assert result.refused and words in result.error
    assert line == f"quendrilax-export: {result.error}; see quendrilax-export --help"
    out, _ = captured.read()
    assert out == ""


# The module reads the full form only: run_database() hands it that, as the command does.
@pytest.mark.parametrize("since, skipped", [
    ("2026-01-03", 2), ("2026-01-03 11:59", 2), ("2026-01-03T13:30:00+01:00", 3)])
def test_a_short_since_selects_the_same_documents_from_both_faces(tmp_path, db, since, skipped):
    assert main([str(db), str(tmp_path / "command"), "--since", since, "--quiet"]) == 0
    result = run_database("", str(db), tmp_path / "python", RunOptions(since=since))
    assert result.ok, result.error

    def ids(out):
        text = (Path(out) / "documents.jsonl").read_text()
        return [json.loads(line)["__NoteId"] for line in text.splitlines()]

    assert run_database("", str(db), tmp_path / "all", RunOptions()).ok
    assert ids(tmp_path / "python") == ids(tmp_path / "command") == ids(tmp_path / "all")[skipped:]


def test_outdir_is_taken_as_given(tmp_path, db, monkeypatch):
    # An empty OUTDIR names no folder (it once meant the working folder), and
    # messages name OUTDIR as it was given, a relative one too.
    monkeypatch.chdir(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run_database("", str(db), "", RunOptions())
    assert result.refused and result.error == "OUTDIR is empty"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    (tmp_path / "taken").write_text("a file")
    result = run_database("", str(db), "taken", RunOptions())
    assert not result.ok and result.error.startswith("output folder taken is a file")
