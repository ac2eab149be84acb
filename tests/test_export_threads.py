"""The interpreter lock while export works, and the guard against re-entry."""

import os
import threading
import time

import pytest

import Quendrilax
from conftest import doc, item


@pytest.fixture
def big_db(make_db):
    body = "lorem ipsum " * 40
    return make_db({"notes": [doc(item("Subject", "text", body), item("N", "number", i),
                                  item("L", "textlist", ["a", "b", "c"]))
                              for i in range(20000)]}, name="big.nsf")


def test_other_threads_run_while_export_works(big_db):
    # A formula that matches nothing keeps the whole run inside Notes, with no
    # callback: only a free lock lets the counting thread move meanwhile.
    counter = [0]
    stop = threading.Event()
    running = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            running.set()

    worker = threading.Thread(target=count)
    worker.start()
    running.wait(5)
    called = []
    before = counter[0]
    Quendrilax.export("", big_db, None, called.append, None, None, 'Subject = "no such"')
    during = counter[0] - before
    stop.set()
    worker.join()
    assert called == []
    assert during > 0


def test_export_called_from_the_callback_is_turned_away(make_db, captured):
    db = make_db({"notes": [doc(item("A", "text", "a")), doc(item("A", "text", "b"))]})
    errors = []
    seen = []

    def callback(d):
        seen.append(d["A"])
        for call in (lambda: Quendrilax.export("", db, None, print, None, None),
                     lambda: Quendrilax.getViewNoteIds("", db, "V")):
            try:
                call()
            except Exception as e:  # noqa: BLE001
                errors.append((type(e).__name__, str(e)))

    assert Quendrilax.export("", db, None, callback, None, None) is None
    assert seen == [b"a", b"b"]  # the running export goes on unharmed
    assert errors == [("error", "another export is running")] * 4


def test_export_from_a_second_thread_is_turned_away(big_db):
    started = threading.Event()
    result = {}

    def callback(d):
        if not started.is_set():
            started.set()
            time.sleep(0.05)  # let the other thread try while this run is open

    def second():
        started.wait(10)
        try:
            Quendrilax.export("", big_db, None, print, None, None)
        except Exception as e:  # noqa: BLE001
            result["error"] = str(e)

    t = threading.Thread(target=second)
    t.start()
    Quendrilax.export("", big_db, None, callback, ["Nothing"], None)
    t.join()
    assert result == {"error": "another export is running"}


THREE = {"notes": [doc(item("N", "number", i)) for i in range(3)]}


def child_exit_code(run_in_child):
    """Forks; the child runs `run_in_child` and exits with its result. Returns the child's code."""
    pid = os.fork()
    if pid == 0:
        try:
            code = run_in_child()
        except BaseException:  # noqa: BLE001
            code = 99
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def export_three_in_child(db):
    seen = []
    Quendrilax.export("", db, None, seen.append, None, None)
    return 0 if len(seen) == 3 else 1


def test_a_child_forked_while_another_thread_exports_can_export(make_db):
    db = make_db(THREE)
    inside, release = threading.Event(), threading.Event()

    def callback(d):
        inside.set()
        release.wait(60)

    t = threading.Thread(target=Quendrilax.export, args=("", db, None, callback, None, None))
    t.start()
    try:
        assert inside.wait(60)
        assert child_exit_code(lambda: export_three_in_child(db)) == 0
    finally:
        release.set()
        t.join()
    # The parent's own run was left alone and the module is free again.
    assert export_three_in_child(db) == 0


def test_a_child_forked_by_the_running_callback_keeps_the_run(make_db):
    db = make_db(THREE)
    codes = []

    def in_child():
        try:
            Quendrilax.export("", db, None, print, None, None)
        except Exception as e:  # noqa: BLE001
            return 0 if str(e) == "another export is running" else 1
        return 2

    def callback(d):
        if not codes:
            codes.append(child_exit_code(in_child))

    Quendrilax.export("", db, None, callback, None, None)
    assert codes == [0]
