"""The package's C++ part loads from the package it belongs to."""

import quendrilax_tools
from quendrilax_tools import _speedups


def test_speedups_load_from_the_package_folder():
    assert _speedups.__name__ == "quendrilax_tools._speedups"
    assert _speedups.__file__.startswith(quendrilax_tools.__path__[0])


def test_the_base_writer_declines_every_document_and_checks_its_argument():
    import pytest

    writer = _speedups.FastWriter()
    assert writer.take({"__NoteId": 1}) is False
    with pytest.raises(TypeError, match="needs a dict"):
        writer.take([])
