"""Attachment files under files/ through the object-store layer, in a folder and on S3."""

import datetime as dt
import hashlib

import pytest

pytest.importorskip("obstore")

from quendrilax_tools.formats.object_files import ObjectFiles, ObjectFilesError  # noqa: E402
from quendrilax_tools.locations import parse_location  # noqa: E402


@pytest.fixture(params=["folder", "s3"])
def location(request, tmp_path):
    if request.param == "folder":
        return parse_location(str(tmp_path / "out"))
    return parse_location(request.getfixturevalue("s3_bucket") + "/mirror/db1")


def _file(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return path


def test_put_is_content_addressed_and_a_retry_sends_nothing(location, tmp_path):
    files = ObjectFiles(location)
    content = b"report body" * 1000
    key = files.put_file(_file(tmp_path, "upload-1", content), "Report.PDF")
    assert key == f"files/{hashlib.sha256(content).hexdigest()}.pdf"
    # The same content under another scratch name, and a fresh session (a retried run).
    again = ObjectFiles(location).put_file(_file(tmp_path, "upload-2", content), "copy.pdf")
    assert again == key
    assert files.uploaded == 1
    listed = ObjectFiles(location).list()
    assert set(listed) == {key} and listed[key][0] == len(content)


def test_a_short_object_of_the_right_name_is_replaced(location, tmp_path):
    import obstore

    content = b"complete content"
    files = ObjectFiles(location)
    key = f"files/{hashlib.sha256(content).hexdigest()}.txt"
    obstore.put(files.store, key, b"short")  # an upload cut off by an earlier run
    assert files.put_file(_file(tmp_path, "a.txt", content)) == key
    assert bytes(obstore.get(files.store, key).bytes()) == content


@pytest.mark.parametrize("name, extension", [
    ("notes.TXT", ".txt"), ("archive.tar.gz", ".gz"), ("noext", ""), (".hidden", ""),
    ("weird.ext-with-dash", ""), ("long.abcdefghij", ""),
])
def test_extension_rules_match_a_folder_export(location, tmp_path, name, extension):
    key = ObjectFiles(location).put_file(_file(tmp_path, "x", b"data"), name)
    assert key.endswith(hashlib.sha256(b"data").hexdigest() + extension)


def test_delete_unreferenced_keeps_referenced_and_newer_files(location, tmp_path):
    files = ObjectFiles(location)
    keep = files.put_file(_file(tmp_path, "a", b"kept"), "a.bin")
    gone = files.put_file(_file(tmp_path, "b", b"dropped"), "b.bin")
    assert files.delete_unreferenced([keep]) == [gone]
    assert set(files.list()) == {keep}
    # A file stored after the cut-off may belong to a run that has not committed yet.
    late = files.put_file(_file(tmp_path, "c", b"late"), "c.bin")
    cutoff = dt.datetime.now(dt.timezone.utc) - dt.timedelta(minutes=5)
    assert files.delete_unreferenced([keep], older_than=cutoff) == []
    assert set(files.list()) == {keep, late}


def test_unreadable_local_file_is_one_line(location, tmp_path):
    with pytest.raises(ObjectFilesError) as info:
        ObjectFiles(location).put_file(tmp_path / "missing")
    assert "cannot be read" in str(info.value) and "\n" not in str(info.value)


def test_wrong_credentials_are_one_line(s3_bucket, monkeypatch, tmp_path):
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")  # nothing listens there
    files = ObjectFiles(parse_location(s3_bucket + "/x"))
    with pytest.raises(ObjectFilesError) as info:
        files.put_file(_file(tmp_path, "a", b"x"))
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("lookups", [64, 0], ids=["one by one", "one listing"])
def test_missing_names_the_files_that_are_gone(location, tmp_path, monkeypatch, lookups):
    from quendrilax_tools.formats import object_files

    monkeypatch.setattr(object_files, "_LOOKUPS", lookups)
    files = ObjectFiles(location)
    kept = files.put_file(_file(tmp_path, "a", b"kept"), "a.bin")
    gone = files.put_file(_file(tmp_path, "b", b"gone"), "b.bin")
    files.delete_unreferenced([kept])
    assert files.missing([gone, kept]) == [gone]
