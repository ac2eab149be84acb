"""The package's C++ part: it loads from the package it belongs to, no C++ exception
gets out of it into the interpreter, and the writers' base type of either implementation
declines every document."""

import os
import subprocess
import sys
import textwrap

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


# Each case makes the C++ code ask for a 256 MB buffer while the process may not grow
# by more than 64 MB: std::bad_alloc, which must come out as MemoryError (unguarded, it
# ends the process). `writer` is a JsonLinesWriter on /dev/null, `text` the 256 MB.
OUT_OF_MEMORY = {
    "a method": """
        writer.write_line(text)
    """,
    "a writer's take, called by a DocumentSink": """
        from quendrilax_tools.calls.driver import StopExport
        from quendrilax_tools.rules import NOTE_ID
        writer.add_plan(((NOTE_ID, int, "header", None), ("S", bytes, "text", None)))
        sink = DocumentSink(writer, lambda d: True, StopExport, [], None, None, None)
        try:
            sink({NOTE_ID: 4, "S": text})
        except StopExport:
            raise sink.failure
    """,
}

PROBE = """
import os, resource
from quendrilax_tools._speedups import DocumentSink, JsonLinesWriter
writer = JsonLinesWriter(os.open(os.devnull, os.O_WRONLY))
text = b"x" * (256 << 20)
with open("/proc/self/status") as status:
    grown = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (grown + (64 << 20), hard))
try:
{case}
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
writer.write_line(b"{{}}\\n")
writer.flush()
print(writer.size)
"""


@pytest.mark.skipif(implementation.IMPLEMENTATION != "cpp",
                    reason="the C++ part is not in use with QUENDRILAX_IMPL=python")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator ignores the address-space limit")
@pytest.mark.parametrize("case", OUT_OF_MEMORY.values(), ids=OUT_OF_MEMORY.keys())
def test_a_cpp_allocation_failure_is_a_memory_error(case):
    """The entry point fails as Python code would, and the object stays usable."""
    script = PROBE.format(case=textwrap.indent(textwrap.dedent(case).strip(), "    "))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "3"]
