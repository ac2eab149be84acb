"""Delta tables on the S3 test server from a Dask cluster of two worker processes: each
worker writes its database's tables to the store itself, with no folder shared."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_db, doc, item
from quendrilax_tools.locations import parse_location
from quendrilax_tools.many.naming import Job, database_folder
from quendrilax_tools.run.database_run import RunOptions
from quendrilax_tools.time_text import now as now_text

distributed = pytest.importorskip("distributed")
deltalake = pytest.importorskip("deltalake")
boto3 = pytest.importorskip("boto3")

from dying_worker import DieMidDatabase  # noqa: E402
from s3_server import s3_environment  # noqa: E402

from quendrilax_tools.many.dask import export_many  # noqa: E402 - only with distributed

COMMAND = shutil.which("quendrilax-export", path=str(Path(sys.executable).parent))
KILLING_NOTE_ID = 40


@pytest.fixture(scope="module")
def store(s3_endpoint):
    """A bucket on the test server, and the environment that names it, in this process
    and in the workers (which see no folder of ours)."""
    environment = s3_environment(s3_endpoint)
    bucket = f"qx-dask-{os.getpid()}"
    boto3.client("s3", endpoint_url=s3_endpoint, region_name="us-east-1",
                 aws_access_key_id="testing",
                 aws_secret_access_key="testing").create_bucket(Bucket=bucket)
    with pytest.MonkeyPatch.context() as patch:
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            patch.delenv(name)
        for name, value in environment.items():
            patch.setenv(name, value)
        yield f"s3://{bucket}"


@pytest.fixture(scope="module")
def cluster(store):
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as local:
        yield local


def notes(count, prefix, modified="2026-01-01T00:00:00.00Z"):
    return {"notes": [doc(item("Subject", "text", f"{prefix} {i}"), id=4 * (i + 1),
                          modified=modified) for i in range(count)]}


def documents(outdir):
    location = parse_location(outdir)
    table = deltalake.DeltaTable(location.child("documents"),
                                 storage_options=location.storage_options())
    rows = table.to_pyarrow_dataset().to_table(columns=["__NoteId", "Subject"]).to_pylist()
    return table.version(), sorted((r["__NoteId"], r["Subject"]) for r in rows)


def test_three_databases_exported_and_merged_by_the_cluster(tmp_path, store, cluster):
    dbs = [build_db(tmp_path, notes(3 + i, name), f"{name}.nsf")
           for i, name in enumerate("abc")]
    mirror = f"{store}/mirror"
    command = [COMMAND, "--format", "delta", "--scheduler", cluster.scheduler_address,
               *map(str, dbs), mirror]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    outdirs = [f"{mirror}/{database_folder('', str(db))}" for db in dbs]
    for i, (name, outdir) in enumerate(zip("abc", outdirs)):
        assert documents(outdir) == (0, [(4 * (j + 1), f"{name} {j}") for j in range(3 + i)])
    assert not Path(mirror).exists() and not Path("s3:").exists()

    # b changes: its documents modified and one added; a and c commit an empty merge.
    build_db(tmp_path, notes(5, "b2", now_text()), "b.nsf")
    result = subprocess.run(command[:1] + ["--incremental"] + command[1:],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert documents(outdirs[1]) == (1, [(4 * (j + 1), f"b2 {j}") for j in range(5)])
    assert documents(outdirs[0])[0] == documents(outdirs[2])[0] == 1


def test_a_worker_lost_mid_database_is_retried_into_one_commit(tmp_path, store, cluster):
    db = build_db(tmp_path, notes(50, "d"), "d.nsf")
    marker = tmp_path / "worker-killed"
    outdir = f"{store}/killed"
    with distributed.Client(cluster.scheduler_address, set_as_default=False) as client:
        client.register_plugin(
            DieMidDatabase(str(marker), KILLING_NOTE_ID, "formats.delta", "DeltaFormat"),
            name="die-mid-delta")
        try:
            [result] = export_many([Job("", str(db), outdir, RunOptions(format="delta"))],
                                   cluster.scheduler_address, show_progress=False)
        finally:
            client.unregister_worker_plugin("die-mid-delta")
    assert marker.exists(), "the first attempt's worker was killed"
    assert (result.ok, result.documents) == (True, 50), result.error
    # The killed attempt committed nothing: the retry's commit is the table's first.
    assert documents(outdir) == (0, [(4 * (j + 1), f"d {j}") for j in range(50)])
