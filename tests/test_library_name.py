"""The module loads the stand-in by a name of its own, so that another libnotes.so on
LD_LIBRARY_PATH (a real installation's, or anything by that name) never stands in for it."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import doc, item

PROBE = """
import sys, Quendrilax
ids = Quendrilax.getViewNoteIds("", sys.argv[1], "All")
maps = open("/proc/self/maps").read()
print(ids, "libnotes.so" in maps, "libnotes_standin.so" in maps)
"""


@pytest.fixture
def foreign_libnotes(tmp_path):
    """A folder holding a libnotes.so that exports none of the Notes functions."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the foreign library")
    folder = tmp_path / "foreign"
    folder.mkdir()
    source = folder / "empty.c"
    source.write_text("int foreign_library_marker(void) { return 1; }\n")
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(folder / "libnotes.so"), str(source)],
                   check=True)
    return folder


def test_a_foreign_libnotes_on_ld_library_path_is_never_loaded(make_db, foreign_libnotes):
    db = make_db({"notes": [doc(item("Subject", "text", "a")), doc(item("Subject", "text", "b"))],
                  "views": [{"title": "All", "selection": "SELECT @All",
                             "columns": [{"item": "Subject", "sort": "ascending"}]}]})
    env = dict(os.environ, LD_LIBRARY_PATH=str(foreign_libnotes))
    result = subprocess.run([sys.executable, "-c", PROBE, db], capture_output=True, text=True,
                            env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[4,", "8]", "False", "True"]


def test_the_export_command_runs_with_a_foreign_libnotes_on_ld_library_path(foreign_libnotes):
    command = shutil.which("quendrilax-export", path=os.path.dirname(sys.executable))
    if command is None:
        pytest.skip("quendrilax-export is not installed beside this interpreter")
    env = dict(os.environ, LD_LIBRARY_PATH=str(foreign_libnotes))
    result = subprocess.run([command, "--help"], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert "usage: quendrilax-export" in result.stdout
