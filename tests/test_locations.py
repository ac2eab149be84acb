"""OUTDIR as a folder or an address, and the storage options taken from the environment."""

from pathlib import Path

import pytest

from quendrilax_tools.locations import LocationError, parse_location


@pytest.mark.parametrize("text, store, url, bucket, prefix", [
    ("s3://bucket/a/b", "s3", "s3://bucket/a/b", "bucket", "a/b"),
    ("s3://bucket/a/b/", "s3", "s3://bucket/a/b", "bucket", "a/b"),
    ("S3://my.bucket-1", "s3", "s3://my.bucket-1", "my.bucket-1", ""),
    ("gs://gcs_bucket/x", "gs", "gs://gcs_bucket/x", "gcs_bucket", "x"),
    ("az://container/deep/er", "az", "az://container/deep/er", "container", "deep/er"),
    ("abfss://data@acct01.dfs.core.windows.net/mirror", "az",
     "abfss://data@acct01.dfs.core.windows.net/mirror", "data", "mirror"),
    ("abfs://data/mirror", "az", "abfs://data/mirror", "data", "mirror"),
])
def test_store_addresses(text, store, url, bucket, prefix):
    location = parse_location(text)
    assert (location.store, location.url, location.bucket, location.prefix) == \
        (store, url, bucket, prefix)
    assert not location.is_local
    assert location.child("documents") == url + "/documents"


@pytest.mark.parametrize("text, path", [
    ("file:///srv/out", "/srv/out"),
    ("file://localhost/srv/out", "/srv/out"),
    ("file:///srv/with%20space", "/srv/with space"),
    ("/srv/plain", "/srv/plain"),
])
def test_folders(text, path):
    location = parse_location(text)
    assert location.is_local and location.path == Path(path)
    assert location.child("files") == str(Path(path) / "files")


def test_relative_folder_is_made_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert parse_location("out").path == tmp_path / "out"


@pytest.mark.parametrize("text, words", [
    ("http://example.com/x", "unsupported address http://"),
    ("hdfs://nn/x", "unsupported address hdfs://"),
    ("s3://ab/x", "not a valid bucket name"),
    ("s3://Bucket/x", "not a valid bucket name"),
    ("s3://bucket//x", "empty, '.' or '..'"),
    ("s3://bucket/a/../b", "empty, '.' or '..'"),
    ("s3://key:secret@bucket/x", "no user, password or port"),
    ("s3://bucket:9000/x", "no user, password or port"),
    ("s3://bucket/x?region=eu", "no query or fragment"),
    ("az://-bad-/x", "not a valid container name"),
    ("abfss://data@acct.example.com/x", "ACCOUNT.dfs.core.windows.net"),
    ("file://otherhost/x", "absolute path on this machine"),
    ("", "OUTDIR is empty"),
    ("s3://bucket/a\nb", "control character"),
])
def test_refused_addresses_say_why_in_one_line(text, words):
    with pytest.raises(LocationError) as info:
        parse_location(text)
    message = str(info.value)
    assert words in message and "\n" not in message


def test_storage_options_take_only_the_variables_of_the_store():
    environ = {
        "AWS_ACCESS_KEY_ID": "id", "AWS_SECRET_ACCESS_KEY": "secret", "AWS_REGION": "eu-west-1",
        "AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_ALLOW_HTTP": "TRUE", "AWS_SESSION_TOKEN": "",
        "GOOGLE_APPLICATION_CREDENTIALS": "/k.json", "AZURE_STORAGE_ACCOUNT_NAME": "acct",
        "HOME": "/root",
    }
    s3 = parse_location("s3://bucket/x")
    assert s3.storage_options(environ) == {
        "AWS_ACCESS_KEY_ID": "id", "AWS_SECRET_ACCESS_KEY": "secret", "AWS_REGION": "eu-west-1",
        "AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_ALLOW_HTTP": "true"}
    config, client = s3.object_store_arguments(environ)
    assert "AWS_ALLOW_HTTP" not in config and client == {"allow_http": True}
    assert parse_location("gs://bucket/x").storage_options(environ) == {
        "GOOGLE_APPLICATION_CREDENTIALS": "/k.json"}
    assert parse_location("az://container/x").storage_options(environ) == {
        "AZURE_STORAGE_ACCOUNT_NAME": "acct"}
    assert parse_location("/tmp/x").storage_options(environ) == {}


def test_plain_http_only_when_asked():
    location = parse_location("s3://bucket/x")
    for value in ("false", "0", ""):
        assert location.object_store_arguments({"AWS_ALLOW_HTTP": value})[1] == {}


def test_parsing_imports_no_store_library():
    import subprocess
    import sys

    code = ("import sys; from quendrilax_tools.locations import parse_location; "
            "parse_location('s3://bucket/x').storage_options(); "
            "print(sorted(m for m in ('deltalake', 'obstore', 'pyarrow') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_obstore_takes_the_azure_variables_by_their_names():
    """The names go to obstore unchanged (S3's are used against the test server)."""
    obstore_store = pytest.importorskip("obstore.store")
    location = parse_location("az://container/x")
    environ = {"AZURE_STORAGE_ACCOUNT_NAME": "acct", "AZURE_STORAGE_ACCOUNT_KEY": "a2V5",
               "AZURE_ALLOW_HTTP": "true"}
    config, client = location.object_store_arguments(environ)
    assert config == {"AZURE_STORAGE_ACCOUNT_NAME": "acct", "AZURE_STORAGE_ACCOUNT_KEY": "a2V5"}
    obstore_store.from_url(location.url, config=config, client_options=client or None)
