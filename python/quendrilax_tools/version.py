"""The installed distribution's version."""

from importlib import metadata

# Imported from a source tree that was never installed, there is no metadata.
UNKNOWN_VERSION = "0+unknown"

try:
    __version__ = metadata.version("quendrilax")
except metadata.PackageNotFoundError:
    __version__ = UNKNOWN_VERSION
