"""A run to an object store that fails: within the documented bounds, in one line that
names the cause (a timeout with its address and bound, a refused connection, a missing
bucket, refused credentials), and Ctrl-C ends a run that waits on the store at once,
leaving the table whole for the next run."""

import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
from s3_server import s3_environment
from store_servers import HangingProxy, SilentStore, refused_endpoint

from conftest import build_db, doc, item

deltalake = pytest.importorskip("deltalake")

from quendrilax_tools.formats.store_bounds import StoreBounds, StoreBoundsError, store_bounds  # noqa: E402

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
# Small bounds, so that a store that does not answer fails in seconds.
FAST = {"QUENDRILAX_STORE_TIMEOUT": "1", "QUENDRILAX_STORE_CONNECT_TIMEOUT": "1",
        "QUENDRILAX_STORE_RETRIES": "1"}


def environment(endpoint, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "QUENDRILAX_STORE"))}
    env.update(s3_environment(endpoint))
    env.update(extra)
    return env


def export(db, outdir, env, *options):
    return subprocess.Popen([COMMAND, "--format", "delta", *options, str(db), outdir],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finished(process, timeout=120):
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


@pytest.fixture
def db(tmp_path):
    return build_db(tmp_path, {"notes": [
        doc(item("Subject", "text", f"note {i}"),
            {"name": "$FILE", "type": "attachment", "filename": f"a{i}.txt",
             "content": f"file {i}"}, id=4 * i)
        for i in (1, 2, 3)]})


@pytest.fixture
def silent():
    store = SilentStore()
    yield store
    store.close()


@pytest.fixture
def store_checks_credentials(s3_endpoint):
    """The S3 test server refuses every key it was not given (none) from here on."""
    def reset(count):
        urllib.request.urlopen(urllib.request.Request(
            f"{s3_endpoint}/moto-api/reset-auth", data=count, method="POST",
            headers={"Content-Type": "text/plain"})).read()

    reset(b"0")
    yield
    reset(b"inf")


def test_store_that_does_not_answer_fails_within_the_bounds_naming_them(db, silent):
    started = time.monotonic()
    code, out, err = finished(export(db, "s3://bucket/x", environment(silent.endpoint, **FAST)))
    took = time.monotonic() - started
    assert code == 1
    [line] = err.splitlines()
    assert f"the object store at {silent.endpoint} did not answer" in line
    assert "1 s a request, 1 s to connect, 2 tries" in line
    assert "QUENDRILAX_STORE_TIMEOUT" in line
    # Bounded by 2 tries of (1 s + 1 s backoff); far under the 180 s of the libraries' own.
    assert took < 40


@pytest.mark.parametrize("case, words", [
    ("refused", "refused the connection; check AWS_ENDPOINT_URL"),
    ("missing bucket", "the bucket 'qx-no-such-bucket' does not exist at"),
    ("credentials", "refused the credentials (InvalidAccessKeyId); check AWS_ACCESS_KEY_ID"),
])
def test_store_failure_is_one_line_naming_its_cause(request, db, s3_endpoint, case, words):
    endpoint, address = s3_endpoint, "s3://qx-no-such-bucket/x"
    if case == "refused":
        endpoint = refused_endpoint()
    elif case == "credentials":
        address = request.getfixturevalue("s3_bucket") + "/x"
        request.getfixturevalue("store_checks_credentials")
    env = environment(endpoint, AWS_SECRET_ACCESS_KEY=SECRET, **FAST)
    started = time.monotonic()
    code, out, err = finished(export(db, address, env, "--summary", "json"))
    assert code == 1
    [line] = err.splitlines()
    assert words in line
    assert time.monotonic() - started < 30   # no waiting: each fails at its first answer
    assert SECRET not in out + err and SECRET.split("/")[0] not in out + err


# What the run is doing when the store stops answering: reading the table, storing an
# attachment into a new table (a first run would commit what it wrote before Ctrl-C),
# and committing a table that has a version already.
@pytest.mark.parametrize("hang_on, first_run, words", [
    (r"^GET .*_delta_log", False, "interrupted while reading the table at"),
    (r"^PUT .*/files/", True, "interrupted while storing files/"),
    (r"^PUT .*/documents/_delta_log/.*\.json", False, "interrupted while committing to the "
                                                      "table at"),
])
def test_ctrl_c_while_the_store_does_not_answer_ends_the_run_at_once(
        db, s3_bucket, s3_endpoint, hang_on, first_run, words):
    address = s3_bucket + "/x"
    slow = {"QUENDRILAX_STORE_TIMEOUT": "300", "QUENDRILAX_STORE_RETRIES": "0"}
    if not first_run:
        code, _, err = finished(export(db, address, environment(s3_endpoint)))
        assert code == 0, err
    before = _rows(address, s3_endpoint)
    proxy = HangingProxy(s3_endpoint, hang_on)
    try:
        run = export(db, address, environment(proxy.endpoint, **slow))
        assert proxy.hung.wait(60), run.communicate()
        time.sleep(0.3)
        stopped = time.monotonic()
        run.send_signal(signal.SIGINT)
        code, out, err = finished(run, timeout=60)
        assert time.monotonic() - stopped < 5
    finally:
        proxy.close()
    assert code == 130, err
    [line] = err.splitlines()
    assert words in line
    # As it was: no version was added, and the next run completes.
    assert _rows(address, s3_endpoint) == before
    code, _, err = finished(export(db, address, environment(s3_endpoint)))
    assert code == 0, err
    assert _rows(address, s3_endpoint) == [(4, "note 1"), (8, "note 2"), (12, "note 3")]


def _rows(address, endpoint):
    env = s3_environment(endpoint)
    try:
        table = deltalake.DeltaTable(address + "/documents", storage_options=env)
    except deltalake.exceptions.TableNotFoundError:
        return None
    data = table.to_pyarrow_dataset().to_table(columns=["__NoteId", "Subject"])
    return sorted(zip(data["__NoteId"].to_pylist(), data["Subject"].to_pylist()))


def test_bounds_from_the_environment():
    assert store_bounds({}) == StoreBounds()
    bounds = store_bounds({"QUENDRILAX_STORE_TIMEOUT": "2.5", "QUENDRILAX_STORE_RETRIES": "0",
                           "QUENDRILAX_STORE_CONNECT_TIMEOUT": " 1 "})
    assert (bounds.request_timeout, bounds.connect_timeout, bounds.retries) == (2.5, 1.0, 0)
    assert bounds.delta_options()["timeout"] == "2500ms"
    assert bounds.delta_options()["max_retries"] == "0"
    for name, value in [("QUENDRILAX_STORE_TIMEOUT", "0"), ("QUENDRILAX_STORE_TIMEOUT", "soon"),
                        ("QUENDRILAX_STORE_CONNECT_TIMEOUT", "nan"),
                        ("QUENDRILAX_STORE_RETRIES", "-1"), ("QUENDRILAX_STORE_RETRIES", "1.5")]:
        with pytest.raises(StoreBoundsError, match=f"^{name}="):
            store_bounds({name: value})


def test_a_bound_set_wrong_refuses_the_run_before_it_starts(db, tmp_path):
    env = environment(refused_endpoint(), QUENDRILAX_STORE_TIMEOUT="-3")
    code, out, err = finished(export(db, "s3://bucket/x", env))
    assert code == 2
    assert "QUENDRILAX_STORE_TIMEOUT='-3' is not a number of seconds" in err
    # A folder has no store to wait on: the variable is not read.
    code, out, err = finished(export(db, str(tmp_path / "out"), env))
    assert code == 0, err


@pytest.mark.parametrize("text, url, words", [
    # deltalake's chain: colour codes and arrows, the cause lines down.
    ("Kernel error -> Generic S3 error\n  \x1b[31m\u21b3\x1b[0m Error performing GET "
     "http://minio.example:9000/b/x in 2ms - HTTP error\n  \x1b[31m\u21b3\x1b[0m dns error: "
     "failed to lookup address information", "s3://b/x",
     "the host of http://minio.example:9000 is not known; check AWS_ENDPOINT_URL"),
    ("Generic MicrosoftAzure error: Error performing PUT https://acct.blob.core.windows.net/c/x"
     "?sv=1&sig=SIGNATURE in 5ms - Server returned non-2xx status code: 404 Not Found: "
     "<Error><Code>ContainerNotFound</Code></Error>", "az://c/x",
     "the bucket does not exist at https://acct.blob.core.windows.net"),
    ("Kernel error -> Something new\n  \x1b[31m\u21b3\x1b[0m at "
     "https://KEY:PASSWORD@store.example/b/x?sig=SIGNATURE", "s3://b/x",
     "Kernel error: Something new: at https://***@store.example/b/x?***"),
])
def test_store_errors_read_as_one_line(text, url, words):
    from quendrilax_tools.formats.store_errors import describe

    line = describe(OSError(text), url)
    assert words in line
    assert "\n" not in line and "\x1b" not in line
    assert "SIGNATURE" not in line and "PASSWORD" not in line
