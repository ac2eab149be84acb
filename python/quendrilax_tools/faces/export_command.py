"""quendrilax-export: the command's entry point (see cli.py)."""

import sys

from quendrilax_tools.faces.cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
