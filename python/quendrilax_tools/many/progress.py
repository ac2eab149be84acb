"""Progress of many databases at once: one line per running database and an overall bar.

Drawn with tqdm: it is small and has no dependencies of its own, it gives each parallel
bar a fixed line (position=) so the running databases stay in place while they change,
and with disable=None it switches itself off when standard error is not a terminal, so
logs and pipes get no control characters. (rich draws more, but brings a dozen modules
and its own console for what three lines need.)
"""

from __future__ import annotations

import sys
from typing import Dict, List, Optional, Sequence

from tqdm import tqdm

from quendrilax_tools.many.naming import Job, database_label
from quendrilax_tools.run.database_run import RunResult

_LABEL_CHARS = 32


def _label(job: Job) -> str:
    name = database_label(job.server, job.database)
    return name if len(name) <= _LABEL_CHARS else "..." + name[-(_LABEL_CHARS - 3):]


class ManyProgress:
    """The overall bar on the first line, under it a line per running database.

    `slots` is how many databases run at once (0: the overall bar alone). Every method is
    called from the one thread that runs the jobs.
    """

    def __init__(self, jobs: Sequence[Job], slots: int) -> None:
        self.jobs = jobs
        self.documents = 0
        self.failed = 0
        self.overall = tqdm(total=len(jobs), desc="databases", unit="db", position=0,
                            file=sys.stderr, disable=None, dynamic_ncols=True)
        self.free_lines: List[int] = list(range(1, slots + 1))
        self.lines: Dict[int, tqdm] = {}
        self.line_positions: Dict[int, int] = {}

    def started(self, index: int) -> None:
        if self.overall.disable or not self.free_lines:
            return
        position = self.free_lines.pop(0)
        self.line_positions[index] = position
        self.lines[index] = tqdm(desc=_label(self.jobs[index]), unit="doc", position=position,
                                 leave=False, file=sys.stderr, disable=None, dynamic_ncols=True)

    def update(self, index: int, done: int, total: Optional[int]) -> None:
        line = self.lines.get(index)
        if line is None:
            return
        if total is not None and line.total != total:
            line.total = total
        line.n = done
        line.refresh()

    def finished(self, index: int, result: RunResult) -> None:
        line = self.lines.pop(index, None)
        if line is not None:
            line.close()
            self.free_lines.append(self.line_positions.pop(index))
            self.free_lines.sort()
        self.documents += result.documents
        self.failed += 0 if result.ok else 1
        postfix = f"{self.documents:,} documents"
        if self.failed:
            postfix += f", {self.failed} failed"
        self.overall.set_postfix_str(postfix, refresh=False)
        self.overall.update(1)

    def refresh(self) -> None:
        if not self.overall.disable:
            self.overall.refresh()

    def close(self) -> None:
        for line in self.lines.values():
            line.close()
        self.lines.clear()
        self.overall.close()
