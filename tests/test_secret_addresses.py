"""A secret in an address (a key and password in its user part, a signature in its
query) is never shown: not in a refusal, not in a failing run's line or summary, not
in what a Python caller gets back."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from urllib.parse import quote

import pytest
from s3_server import s3_environment
from store_servers import refused_endpoint

from conftest import build_db, doc, item
from quendrilax_tools.locations import LocationError, parse_location, printable_address
from quendrilax_tools.run.database_run import RunOptions, run_database

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
KEY, SECRET = "AKIAQUENDRILAXKEY", "s3cr3t/Pass+word"


@pytest.mark.parametrize("text, shown", [
    (f"s3://{KEY}:{SECRET}@bucket/x", "s3://***@bucket/x"),
    (f"s3://{KEY}@bucket/x", "s3://***@bucket/x"),
    (f"gs://{KEY}:{SECRET}@bucket", "gs://***@bucket"),
    (f"file://{KEY}:{SECRET}@host/x", "file://***@host/x"),
    (f"abfss://data@acct01.dfs.core.windows.net/x?sig={SECRET}",
     "abfss://data@acct01.dfs.core.windows.net/x?***"),
    (f"abfss://{KEY}:{SECRET}@acct01.dfs.core.windows.net/x",
     "abfss://***@acct01.dfs.core.windows.net/x"),
    ("abfss://data@acct01.dfs.core.windows.net/x", "abfss://data@acct01.dfs.core.windows.net/x"),
    ("s3://bucket/mail@home/x", "s3://bucket/mail@home/x"),
    ("/srv/out@2026", "/srv/out@2026"),
])
def test_printable_form_of_an_address(text, shown):
    assert printable_address(text) == shown
    assert printable_address(shown) == shown


@pytest.fixture
def db(tmp_path):
    return str(build_db(tmp_path, {"notes": [doc(item("Subject", "text", "x"))]}))


SECRET_ADDRESS = f"s3://{KEY}:{SECRET}@bucket/x"


@pytest.mark.parametrize("arguments", [
    ["--format", "delta", "DB", SECRET_ADDRESS],
    ["DB", SECRET_ADDRESS],                       # JSON Lines takes no address at all
    ["--format", "delta", "--summary", "json", "DB", "DB", SECRET_ADDRESS],
    ["--format", "delta", "DB", f"abfss://data@acct01.dfs.core.windows.net/x?sig={SECRET}"],
], ids=["delta", "jsonl", "many", "query"])
def test_refused_address_is_shown_without_its_secret(db, arguments):
    run = subprocess.run([COMMAND, *(db if a == "DB" else a for a in arguments)],
                         capture_output=True, text=True)
    assert run.returncode == 2
    assert "***" in run.stderr
    for secret in (KEY, SECRET, SECRET.split("/")[0]):
        assert secret not in run.stdout + run.stderr


def test_python_callers_get_the_printable_form(db, tmp_path):
    with pytest.raises(LocationError) as info:
        parse_location(SECRET_ADDRESS)
    result = run_database("", db, SECRET_ADDRESS, RunOptions(format="delta"))
    assert result.refused and not result.ok
    assert result.outdir == "s3://***@bucket/x"
    for text in (str(info.value), result.error, repr(result)):
        assert KEY not in text and SECRET not in text


def test_failing_run_shows_no_secret_of_the_endpoint(db, s3_bucket):
    # A key in the endpoint's address comes back in every request address the store
    # libraries report.
    password = quote(SECRET, safe="")
    endpoint = refused_endpoint().replace("http://", f"http://{KEY}:{password}@")
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(s3_environment(endpoint), QUENDRILAX_STORE_RETRIES="0")
    run = subprocess.run([COMMAND, "--format", "delta", "--summary", "json", db,
                          s3_bucket + "/x"], capture_output=True, text=True, env=env)
    assert run.returncode == 1
    summary = json.loads(run.stdout)
    assert summary["databases"][0]["status"] == "failed"
    assert "refused the connection" in run.stderr
    for secret in (KEY, password, SECRET.split("/")[0]):
        assert secret not in run.stdout + run.stderr


def test_endpoint_that_is_no_address_is_refused_without_showing_it(db, tmp_path):
    # A '/' in the password ends the host part: the store library failed with a panic.
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(s3_environment(f"http://{KEY}:{SECRET}@127.0.0.1:9"))
    run = subprocess.run([COMMAND, "--format", "delta", db, "s3://bucket/x"],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 2
    assert "AWS_ENDPOINT_URL is not an http:// or https:// address" in run.stderr
    for secret in (KEY, SECRET, SECRET.split("/")[0]):
        assert secret not in run.stdout + run.stderr
