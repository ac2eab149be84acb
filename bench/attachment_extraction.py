"""The module's own extraction of a database's attachments, and nothing else: every
document of DATABASE through Quendrilax.export with FOLDER as the cache folder and a
callback that does nothing. The reference of the export command's attachment rows
(attachment_store.py).

    python bench/attachment_extraction.py DATABASE FOLDER
"""

import os
import sys

import Quendrilax


def main(database, folder):
    os.mkdir(folder)
    Quendrilax.export("", database, folder + os.sep, len, None, None)


if __name__ == "__main__":
    main(*sys.argv[1:])
