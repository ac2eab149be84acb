"""python -m quendrilax_tools: the quendrilax-export command."""

import sys

from quendrilax_tools.faces.export_command import main

if __name__ == "__main__":
    sys.exit(main())
