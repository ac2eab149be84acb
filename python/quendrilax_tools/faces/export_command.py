"""quendrilax-export: the command's entry point (see cli.py).

The command's parts are imported here, at the call, so that an environment that asks for
what cannot be had (QUENDRILAX_IMPL=cpp without the C++ part, or a value that names no
implementation) gets the one line that says so, not a traceback."""

import sys

# The module whose ImportError says which implementation cannot be had.
DOOR = "quendrilax_tools.implementation"


def main() -> int:
    try:
        from quendrilax_tools.faces.cli import main as run_command
    except ImportError as e:
        if e.name != DOOR:
            raise
        print(f"quendrilax-export: {e}", file=sys.stderr)
        return 2
    return run_command()


if __name__ == "__main__":
    sys.exit(main())
