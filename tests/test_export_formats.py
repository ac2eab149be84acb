"""The JSON Lines format on its own: what a commit that the run never
recorded leaves is taken back by the next open()."""

import json

from quendrilax_tools.formats.jsonl import BUFFER_BYTES, JsonLinesFormat


def docs(path):
    return [json.loads(line)["V"] for line in path.read_text().splitlines()]


def written(tmp_path, committed, append, values, commit=True):
    fmt = JsonLinesFormat()
    fmt.open(tmp_path, committed, append)
    for v in values:
        fmt.write({"V": v})
    if not commit:
        return fmt
    marker = fmt.commit()
    fmt.finish()
    return marker


def test_commit_not_recorded_is_taken_back(tmp_path):
    path = tmp_path / "documents.jsonl"
    first = written(tmp_path, None, False, ["a", "b"])
    # A full run commits, then dies before its state holds the marker: the
    # next run, given the old marker, gets the old file back.
    fmt = JsonLinesFormat()
    fmt.open(tmp_path, first, False)
    fmt.write({"V": "c"})
    fmt.commit()  # no finish(): the run died here
    assert docs(path) == ["c"]
    written(tmp_path, first, True, [], commit=False).abort()
    assert docs(path) == ["a", "b"]
    # The same for an incremental run: its appended lines are cut off.
    written(tmp_path, first, True, ["d"])
    assert docs(path) == ["a", "b", "d"]
    written(tmp_path, first, True, [], commit=False).abort()
    assert docs(path) == ["a", "b"]


def test_nothing_is_visible_before_commit(tmp_path):
    path = tmp_path / "documents.jsonl"
    first = written(tmp_path, None, False, ["a"])
    before = path.read_bytes()
    for append in (False, True):
        fmt = written(tmp_path, first, append, ["x" * BUFFER_BYTES] * 3, commit=False)
        assert path.read_bytes() == before  # flushed lines went elsewhere
        fmt.abort()
        assert path.read_bytes() == before
        # The schema file is the first run's, as it committed it.
        assert sorted(p.name for p in tmp_path.iterdir()) == ["attachments.jsonl",
                                                              "documents.jsonl", "schema.json"]


def test_recorded_commit_keeps_its_lines(tmp_path):
    first = written(tmp_path, None, True, ["a"])
    second = written(tmp_path, first, True, ["b", "c"])
    third = written(tmp_path, second, True, [])
    assert third["size"] == second["size"] == (tmp_path / "documents.jsonl").stat().st_size
    assert docs(tmp_path / "documents.jsonl") == ["a", "b", "c"]
