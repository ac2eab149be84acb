"""The pool's fork server loads the libraries of the run's formats before it forks a
worker: once, with one thread, and with no effect on what the runs write."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import build_db, doc, item
from quendrilax_tools import current_attachments, current_documents
from quendrilax_tools.many.jobs import run_job
from quendrilax_tools.many.naming import Job, database_folder
from quendrilax_tools.run.database_run import RunOptions

FORMATS = ["jsonl", "parquet", "delta"]

linux_only = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="reads the fork server's threads and maps in /proc")


def databases(tmp_path, count=3):
    """Small databases of their own documents, an attachment in each."""
    made = []
    for n in range(count):
        notes = [doc(item("Subject", "text", f"db {n} doc {i}"),
                     item("Amount", "number", n * 10 + i),
                     item("Tags", "textlist", [f"t{i}", f"n{n}"]))
                 for i in range(4)]
        notes.append(doc(item("Subject", "text", f"db {n} with a file"),
                         item("$FILE", "attachment", filename=f"f{n}.txt", host=0,
                              content_hex=f"payload of {n}".encode().hex())))
        made.append(build_db(tmp_path, {"notes": notes}, f"db{n}.nsf"))
    return made


def jobs_into(outroot, paths, fmt):
    return [Job("", str(p), str(outroot / database_folder("", str(p))), RunOptions(format=fmt))
            for p in paths]


# A fresh interpreter, so that the fork server starts here with this run's preload (the
# test process's own server may have started earlier with other formats).
POOL_RUN = textwrap.dedent("""
    import json, os, sys
    from multiprocessing import forkserver
    from quendrilax_tools.many.naming import Job
    from quendrilax_tools.many.pool import export_many
    from quendrilax_tools.run.database_run import RunOptions

    if __name__ == "__main__":
        jobs = [Job("", database, outdir, RunOptions(format=fmt))
                for database, outdir, fmt in json.loads(sys.argv[1])]
        results = export_many(jobs, 2, show_progress=False)
        server = forkserver._forkserver._forkserver_pid
        tasks = os.listdir(f"/proc/{server}/task")
        maps = open(f"/proc/{server}/maps").read()
        print(json.dumps({
            "errors": [r.error for r in results if not r.ok],
            "threads": [open(f"/proc/{server}/task/{t}/comm").read().strip() for t in tasks],
            "arrow": "libarrow" in maps,
            "deltalake": "deltalake" in maps,
        }))
""")


def pool_run(triples):
    out = subprocess.run([sys.executable, "-c", POOL_RUN, json.dumps(triples)],
                         check=True, capture_output=True, text=True)
    assert "NOTES LEAK" not in out.stderr, out.stderr
    return json.loads(out.stdout)


def as_triples(jobs):
    return [(j.database, j.outdir, j.options.format) for j in jobs]


@linux_only
def test_the_fork_server_holds_the_formats_libraries_and_one_thread(tmp_path):
    paths = databases(tmp_path, 2)
    both = jobs_into(tmp_path / "delta", paths[:1], "delta") + jobs_into(
        tmp_path / "parquet", paths[1:], "parquet")
    seen = pool_run(as_triples(both))
    assert seen["errors"] == []
    # Loaded once, in the server; jemalloc's background threads of both libraries off.
    assert seen["arrow"] and seen["deltalake"]
    assert len(seen["threads"]) == 1, seen["threads"]

    # A JSON Lines run loads neither.
    seen = pool_run(as_triples(jobs_into(tmp_path / "jsonl", paths, "jsonl")))
    assert seen["errors"] == []
    assert not seen["arrow"] and not seen["deltalake"]
    assert len(seen["threads"]) == 1, seen["threads"]


def _sorted_rows(table):
    return sorted(table.to_pylist(), key=lambda row: (row["__Database"], row["__NoteId"]))


@linux_only
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_preloaded_pool_writes_what_runs_in_this_process_write(tmp_path, fmt):
    paths = databases(tmp_path)
    pooled, alone = tmp_path / "pooled", tmp_path / "alone"
    seen = pool_run(as_triples(jobs_into(pooled, paths, fmt)))
    assert seen["errors"] == []
    for job in jobs_into(alone, paths, fmt):
        result = run_job(job)
        assert result.ok, result.error

    docs = _sorted_rows(current_documents(pooled))
    assert docs == _sorted_rows(current_documents(alone))
    assert len(docs) == 15 and len({row["__Database"] for row in docs}) == 3
    files = sorted(current_attachments(pooled).to_pylist(), key=repr)
    assert files == sorted(current_attachments(alone).to_pylist(), key=repr)
    assert len(files) == 3
    for folder in (database_folder("", str(p)) for p in paths):
        assert sorted(os.listdir(pooled / folder / "files")) == sorted(
            os.listdir(alone / folder / "files"))
