"""An S3 protocol server on 127.0.0.1 for the tests that write to an object store.

conftest.py imports the fixtures, so every test file can ask for them.
The server (moto's, in this process) starts once per session on a free port and
stops at its end; each test gets a bucket of its own and an environment that
names the server the way a user's would name a real store (AWS_ENDPOINT_URL and
the credentials), with every other AWS_ variable removed.
"""

import itertools
import os

import pytest

_buckets = itertools.count()


@pytest.fixture(scope="session")
def s3_endpoint():
    moto_server = pytest.importorskip("moto.server")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


def s3_environment(endpoint):
    return {
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_REGION": "us-east-1",
        "AWS_ALLOW_HTTP": "true",
    }


@pytest.fixture
def s3_bucket(s3_endpoint, monkeypatch):
    """s3://NAME of a new, empty bucket; the environment points at the server."""
    boto3 = pytest.importorskip("boto3")
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    environment = s3_environment(s3_endpoint)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    bucket = f"qx-test-{os.getpid()}-{next(_buckets)}"
    boto3.client("s3", endpoint_url=s3_endpoint, region_name="us-east-1",
                 aws_access_key_id="testing",
                 aws_secret_access_key="testing").create_bucket(Bucket=bucket)
    return f"s3://{bucket}"
