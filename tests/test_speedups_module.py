"""The package's C++ part loads from the package it belongs to, and the writers' base
type of either implementation declines every document."""

import pytest

import quendrilax_tools
from quendrilax_tools import implementation
from quendrilax_tools.rules import NOTE_ID


@pytest.mark.skipif(implementation.IMPLEMENTATION != "cpp",
                    reason="the C++ part is not in use with QUENDRILAX_IMPL=python")
def test_speedups_load_from_the_package_folder():
    from quendrilax_tools import _speedups

    assert _speedups.__name__ == "quendrilax_tools._speedups"
    assert _speedups.__file__.startswith(quendrilax_tools.__path__[0])


def test_the_base_writer_declines_every_document_and_checks_its_argument():
    writer = implementation.FastWriter()
    assert writer.take({NOTE_ID: 1}) is False
    with pytest.raises(TypeError, match="needs a dict"):
        writer.take([])
