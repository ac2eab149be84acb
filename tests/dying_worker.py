"""A Dask worker plugin that ends its worker process at one document, once: a machine
lost in the middle of a database, after some of it was written."""

import importlib
import os
from pathlib import Path

import distributed


class DieMidDatabase(distributed.WorkerPlugin):
    def __init__(self, marker, note_id, module="formats.jsonl", cls="JsonLinesFormat"):
        # The marker file says the worker died once already; the format is named, not
        # held, so that the plugin pickles without it.
        self.marker, self.note_id, self.module, self.cls = marker, note_id, module, cls

    def _format(self):
        return getattr(importlib.import_module(f"quendrilax_tools.{self.module}"), self.cls)

    def setup(self, worker):
        fmt_class = self._format()
        self.original = original = fmt_class.write
        # Every document through write(), where the worker dies: none by a fast writer.
        self.original_fast = fmt_class.fast_writer
        fmt_class.fast_writer = lambda fmt: None
        marker, note_id = self.marker, self.note_id

        def write(fmt, document):
            original(fmt, document)
            if document.get("__NoteId") == note_id and not os.path.exists(marker):
                Path(marker).touch()
                os._exit(1)

        fmt_class.write = write

    def teardown(self, worker):
        self._format().write = self.original
        self._format().fast_writer = self.original_fast
