"""quendrilax-export: export Notes databases into folders.

Arguments are checked before any work; every failure ends with a non-zero
status and one line on standard error saying what failed and what to do
(--debug adds the traceback of an unexpected one).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from typing import Any, Dict, List, NoReturn, Optional, Sequence, TextIO

from quendrilax_tools.faces.progress import ProgressBar, wanted
from quendrilax_tools.locations import is_address, printable_address
from quendrilax_tools.options import (
    COMPRESSIONS,
    DEFAULT_KEEP_HISTORY,
    DURATION_EXAMPLES,
    SINCE_EXAMPLES,
    OptionsError,
    check_text,
    file_mode_text,
    since_text,
)
from quendrilax_tools.run.database_run import RunOptions, RunResult, run_database
from quendrilax_tools.run.folder import FolderRefused, output_location

PROG = "quendrilax-export"
STDOUT = "-"
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

class UsageError(Exception):
    """Bad arguments: the text is the one line to print."""


def parse_since(text: str) -> str:
    """The --since text in the platform's canonical form (UTC), or UsageError.
    The command itself leaves this to RunOptions.check(); kept for scripts
    that called it before building their RunOptions."""
    try:
        return since_text(text)
    except OptionsError as e:
        raise UsageError(str(e)) from None


def whole_number(text: str) -> int:
    try:
        return int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def positive_int(text: str) -> int:
    value = whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be 1 or more")
    return value


class _HelpFormatter(argparse.HelpFormatter):
    """Options wrapped as usual; the epilog (exit status, examples) kept as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith("exit status:"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


class _VersionAction(argparse.Action):
    """--version, with the installed metadata read only when asked for."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        from quendrilax_tools.version import __version__

        print(f"{parser.prog} {__version__}")
        parser.exit()


HELP_EPILOG = f"""\
exit status:
  0    every database was exported (or the view listed)
  1    a run failed; one line on standard error says what failed and what to do
  2    bad arguments, or an OUTDIR that holds an export this run would damage
  130  interrupted (Ctrl-C); what each run committed is kept

examples:
  {PROG} sales.nsf out/
  {PROG} sales.nsf out/ --incremental --summary json --quiet | jq .exit_status
  {PROG} --databases-from dbs.txt out/ --format parquet --jobs 4
"""


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description="Export the documents of Notes databases into folders (documents.jsonl "
        "and files/), or list a view's note IDs. OUTDIR '-' writes JSON Lines to standard "
        "output, without attachments.",
        epilog=HELP_EPILOG,
        formatter_class=_HelpFormatter,
    )
    p.add_argument("paths", nargs="*", metavar="DATABASE... OUTDIR",
                   help="database paths (relative to NOTES_DATA_DIR when set; SERVER!!PATH for "
                   "a server), then the output folder")
    p.add_argument("--server", default="", help="server name (default: local)")
    p.add_argument("--formula", help='selection formula, e.g. \'SELECT Form = "Memo"\'')
    p.add_argument("--since", help=f"only documents modified after this time ({SINCE_EXAMPLES}; "
                   "no zone means UTC)")
    p.add_argument("--items", help="comma-separated item names to export (default: all)")
    p.add_argument("--limit", type=whole_number, help="at most this many documents; with "
                   "--incremental the next run goes on where this one stopped")
    p.add_argument("--view", metavar="NAME",
                   help="export the documents this view lists, in its order, each with its "
                   "place (__ViewPosition); --formula and --since narrow them")
    p.add_argument("--view-title", help="the view title that @ViewTitle returns in the formula "
                   "(default: the --view NAME)")
    p.add_argument("--incremental", action="store_true",
                   help="export only what changed since the last run into OUTDIR: JSON Lines "
                   "appends the new and changed documents and a deletion record for each one "
                   "gone (a change log), Parquet adds part files of the same, Delta merges "
                   "them into its table on __UNID")
    p.add_argument("--replace", action="store_true",
                   help="with --limit, replace a complete export in OUTDIR with fewer documents")
    p.add_argument("--list-view", metavar="TITLE",
                   help="print the note IDs of this view's documents in view order, one per line")
    p.add_argument("--databases-from", metavar="FILE",
                   help="export the databases listed in FILE too (one a line, # comments)")
    p.add_argument("--jobs", type=positive_int, default=None,
                   help="databases exported at once (default: the number of CPUs)")
    p.add_argument("--one-table", action="store_true",
                   help="Parquet: every database in one table under OUTDIR "
                   "(documents/quendrilax_folder=<folder>/ ...), each database's state in "
                   "its folder; even for one database")
    p.add_argument("--format", default="jsonl", choices=["jsonl", "parquet", "delta"],
                   help="output format (default: jsonl)")
    p.add_argument("--compression", default=None,
                   choices=COMPRESSIONS,
                   help="Parquet: the codec of the part files (default: zstd)")
    p.add_argument("--row-group-size", type=whole_number, default=None, metavar="ROWS",
                   help="Parquet: documents per row group, the most kept in memory "
                   "(default: 10000)")
    p.add_argument("--compact", action="store_true",
                   help="Parquet and Delta: rewrite the output's data files into few in the "
                   "run's commit (Delta: and a checkpoint, then vacuum); JSON Lines: keep the "
                   "current documents only (with --keep-history 0)")
    p.add_argument("--keep-history", metavar="DURATION", default=None,
                   help="how long files the output no longer uses stay, for reading earlier "
                   f"versions ({DURATION_EXAMPLES}; default {DEFAULT_KEEP_HISTORY}); 0 "
                   "keeps none, and lets --compact drop a change log's history")
    p.add_argument("--file-mode", metavar="MODE", default=None,
                   help="octal mode of the files the run makes, e.g. 640 for a shared "
                   "folder (default 600; folders get x where r is set)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the databases on this Dask scheduler")
    p.add_argument("--summary", choices=["text", "json"], default="text",
                   help="json: the run's result as one JSON object on standard output "
                   "(standard error when OUTDIR is '-'), for schedulers; written on every "
                   "exit, bad arguments included")
    p.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    p.add_argument("--debug", action="store_true",
                   help="show tracebacks and the module's diagnostic lines")
    p.add_argument("--version", action=_VersionAction, nargs=0,
                   help="show the program's version number and exit")
    return p


def options_from(args: argparse.Namespace, to_stdout: bool) -> RunOptions:
    """The run's options from the arguments, checked by the rules every run follows."""
    items = None
    if args.items is not None:
        items = tuple(name for name in args.items.split(",") if name)
    try:
        file_mode = None if args.file_mode is None else file_mode_text(args.file_mode)
    except OptionsError as e:
        raise UsageError(str(e)) from None
    options = RunOptions(formula=args.formula, since=args.since, items=items, limit=args.limit,
                         view_title=args.view_title, view=args.view,
                         incremental=args.incremental,
                         format=args.format, attachments=not to_stdout, replace=args.replace,
                         compression=args.compression, row_group_size=args.row_group_size,
                         compact=args.compact, keep_history=args.keep_history,
                         file_mode=file_mode, one_table=args.one_table)
    try:
        if to_stdout:
            options.check_stream()
        else:
            options.check()
        check_text("--server", args.server)
    except OptionsError as e:
        raise UsageError(str(e)) from None
    for path in args.paths[:-1] if args.list_view is None else args.paths:
        if not _utf8(path):
            raise UsageError(f"database path {path!r} is not UTF-8; rename the file or give "
                             "a link to it")
    return options


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def check(args: argparse.Namespace) -> RunOptions:
    """The arguments' shape and the run's options, checked before any work."""
    if args.list_view is not None:
        if len(args.paths) != 1 or args.databases_from:
            raise UsageError("--list-view takes one DATABASE and no OUTDIR")
        return options_from(args, to_stdout=False)
    if not args.paths:
        raise UsageError("give DATABASE and OUTDIR")
    if len(args.paths) < 2 and not args.databases_from:
        raise UsageError("OUTDIR is required (or --list-view TITLE)")
    if any(not path.strip() for path in args.paths):
        raise UsageError("a DATABASE or OUTDIR argument is empty")
    to_stdout = args.paths[-1] == STDOUT
    if to_stdout and (len(args.paths) != 2 or args.databases_from or args.scheduler):
        raise UsageError("'-' takes one database")
    options = options_from(args, to_stdout)
    if not to_stdout:
        try:
            output_location(args.paths[-1], args.format)
        except FolderRefused as e:
            raise UsageError(str(e)) from None
    return options


def summary(result: RunResult) -> str:
    """The summary line of a run: what it did, and nothing it did not do."""
    text = f"{result.documents} documents written"
    if result.attachments:
        text += (f", {result.attachments} attachment files stored ({result.attachment_bytes} "
                 "bytes; the same file is stored once)")
    text += f" in {result.seconds:.2f} s"
    if result.new is not None:
        text += (f"; of the database's changes: {result.new} new, {result.changed} changed, "
                 f"{result.deleted} deleted")
    if result.unfinished and not result.interrupted:
        text += "; stopped at --limit: run with --incremental to go on"
    if result.warnings:
        text += f"; {result.warnings} warnings from Notes (--debug shows them)"
    return text


class QuietModule:
    """For the length of a run, the module's own lines (its diagnostics on
    descriptor 2, an unflushed line on C's standard output) go to a
    temporary file instead of the terminal, so that a failure ends with one
    line; sys.stdout and sys.stderr keep writing where they did."""

    def __enter__(self) -> "QuietModule":
        sys.stdout.flush()
        sys.stderr.flush()
        self._log = tempfile.TemporaryFile()
        self._saved = {fd: os.dup(fd) for fd in (1, 2)}
        self._streams = (sys.stdout, sys.stderr)
        sys.stdout = _reopen(self._saved[1], sys.stdout)
        sys.stderr = _reopen(self._saved[2], sys.stderr)
        for fd in (1, 2):
            os.dup2(self._log.fileno(), fd)
        return self

    def __exit__(self, *exc: object) -> None:
        _flush_c_streams()
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, saved in self._saved.items():
            os.dup2(saved, fd)
            os.close(saved)
        for stream in (sys.stdout, sys.stderr):
            stream.close()
        sys.stdout, sys.stderr = self._streams
        self._log.close()


def _reopen(fd: int, like: TextIO) -> TextIO:
    return open(os.dup(fd), "w", encoding=getattr(like, "encoding", None) or "utf-8",
                errors="backslashreplace", buffering=1)


def _flush_c_streams() -> None:
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


def fail(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def server_and_path(args: argparse.Namespace, name: str) -> "tuple[str, str]":
    """SERVER!!PATH names a database on a server; a plain path takes --server."""
    from quendrilax_tools.many.naming import parse_database_name

    try:
        return parse_database_name(name, args.server)
    except ValueError as e:
        raise UsageError(str(e)) from None


def run_one(args: argparse.Namespace, name: str, outdir: str, options: RunOptions) -> int:
    server, database = server_and_path(args, name)
    bar = ProgressBar(wanted(args.quiet), total=options.limit)
    try:
        result = run_database(server, database, outdir, options, bar)
    finally:
        bar.close()
    return report(args, result)


def report(args: argparse.Namespace, result: RunResult) -> int:
    if result.detail and args.debug:
        sys.stderr.write(result.detail)
    if result.interrupted:
        fail(result.error or "interrupted")
        return print_json_summary(args, [result], EXIT_INTERRUPTED)
    if result.refused:
        fail(result.error or "refused")
        return print_json_summary(args, [result], EXIT_USAGE)
    if not result.ok:
        fail(result.error or "failed")
        return print_json_summary(args, [result], EXIT_FAILED)
    if not args.quiet and args.summary != "json":
        print(summary(result))
    if result.manifest_error:
        # The export is committed; what describes it to readers is not.
        fail(result.manifest_error)
        return print_json_summary(args, [result], EXIT_FAILED)
    return print_json_summary(args, [result], 0)


def database_status(result: RunResult) -> str:
    if result.interrupted:
        return "interrupted"
    return "exported" if result.ok else "failed"


def print_json_summary(args: argparse.Namespace, results: Sequence[RunResult],
                       status: int, error: Optional[str] = None,
                       stream: Optional[TextIO] = None) -> int:
    """With --summary json, prints the run's result as one JSON object (on standard
    error when the documents go to standard output, or on `stream`); returns `status`.
    `error` is the line of a run that failed before any database ran."""
    if args.summary != "json":
        return status
    from quendrilax_tools.many.naming import database_label

    databases = []
    for result in results:
        entry = {
            "database": database_label(result.server, result.database),
            "server": result.server,
            "path": result.database,
            "outdir": printable_address(result.outdir),
            "status": database_status(result),
            "unfinished": result.unfinished,
            "documents": result.documents,
            "attachments": result.attachments,
            "bytes": result.attachment_bytes,
            "seconds": round(result.seconds, 3),
            "warnings": result.warnings,
            "error": result.error,
        }
        if result.manifest_error:
            entry["manifest_error"] = result.manifest_error
        # The counts of an incremental run, where the run reports them.
        for name in ("new", "changed", "deleted"):
            value = getattr(result, name, None)
            if value is not None:
                entry[name] = value
        databases.append(entry)
    counts = {state: sum(1 for d in databases if d["status"] == state)
              for state in ("exported", "failed", "interrupted")}
    document = {"exit_status": status, **counts, "databases": databases}
    if error is not None:
        document["error"] = error
    if stream is None:
        stream = sys.stderr if any(r.outdir == STDOUT for r in results) else sys.stdout
    try:
        stream.write(json.dumps(document, ensure_ascii=False) + "\n")
        stream.flush()
    except OSError:
        pass  # a reader that went away: the exit status still tells
    return status


def print_exit_summary(parser: argparse.ArgumentParser, argv: Sequence[str], status: int,
                       error: str) -> int:
    """--summary json for a command that ended before a run could report: bad arguments
    (argparse's own errors too), Ctrl-C, an unexpected failure. The arguments may not
    parse, so --summary and where the data goes are read from them directly."""
    if _option_value(parser, argv, "--summary") != "json":
        return status
    data_on_stdout = STDOUT in argv or _option_value(parser, argv, "--list-view") is not None
    return print_json_summary(argparse.Namespace(summary="json"), [], status, error,
                              sys.stderr if data_on_stdout else sys.stdout)


def _before_double_dash(argv: Sequence[str]) -> List[str]:
    return list(argv[:argv.index("--")] if "--" in argv else argv)


def _option_value(parser: argparse.ArgumentParser, argv: Sequence[str],
                  option: str) -> Optional[str]:
    """The last value given to `option` (as --opt VALUE, --opt=VALUE, or an abbreviation
    the parser takes for it), None when it is not given."""
    options = list(parser._option_string_actions)
    value = None
    words = _before_double_dash(argv)
    for i, word in enumerate(words):
        name, equals, attached = word.partition("=")
        if not name.startswith("--"):
            continue
        if name != option and [o for o in options if o.startswith(name)] != [option]:
            continue
        if equals:
            value = attached
        elif i + 1 < len(words):
            value = words[i + 1]
    return value


def run_to_stdout(args: argparse.Namespace, name: str, options: RunOptions) -> int:
    from quendrilax_tools.run.to_stdout import export_to_stdout

    server, database = server_and_path(args, name)
    bar = ProgressBar(wanted(args.quiet), total=options.limit)
    try:
        result = export_to_stdout(server, database, options, bar)
    finally:
        bar.close()
    if result.ok and (args.quiet or args.summary == "json"):
        return print_json_summary(args, [result], 0)
    if result.ok:
        warned = (f"; {result.warnings} warnings from Notes (--debug shows them)"
                  if result.warnings else "")
        print(f"{result.documents} documents written in {result.seconds:.2f} s{warned}",
              file=sys.stderr)
        return 0
    return report(args, result)


def list_view(args: argparse.Namespace) -> int:
    from quendrilax_tools.calls.errors import NotesError
    from quendrilax_tools.faces.views import view_note_ids

    try:
        ids = view_note_ids(args.paths[0], args.list_view, server=args.server)
    except NotesError as e:
        detail = f" ({e.reason})" if e.reason else ""
        error = f"{args.paths[0]}: {e.message}{detail}; check the database path and the view title"
        fail(error)
        # The note IDs go to standard output: the summary goes to standard error.
        return print_json_summary(args, [], EXIT_FAILED, error, sys.stderr)
    sys.stdout.write("".join(f"{i}\n" for i in ids))
    return print_json_summary(args, [], 0, stream=sys.stderr)


def database_names(args: argparse.Namespace) -> List[str]:
    names = list(args.paths[:-1])
    if args.databases_from:
        from quendrilax_tools.many.naming import read_database_list

        try:
            names += read_database_list(args.databases_from)
        except OSError as e:
            raise UsageError(f"--databases-from {args.databases_from}: {e.strerror}") from None
        except ValueError as e:
            raise UsageError(f"--databases-from {args.databases_from}: {e}") from None
    if not names:
        raise UsageError("no database to export")
    return names


def run_many(args: argparse.Namespace, names: Sequence[str], outdir: str,
             options: RunOptions) -> int:
    from quendrilax_tools.many.naming import Job, database_folder
    from quendrilax_tools.many.takeover import plan_takeovers

    jobs = []
    for name in names:
        server, path = server_and_path(args, name)
        folder = os.path.join(outdir, database_folder(server, path))
        jobs.append(Job(server=server, database=path, outdir=folder, options=options))
    jobs, warnings = plan_takeovers(jobs)
    for warning in warnings:
        print(f"{PROG}: warning: {warning}", file=sys.stderr)
    made_outdir = not is_address(outdir) and not os.path.lexists(outdir)
    show = wanted(args.quiet)
    try:
        if args.scheduler:
            from quendrilax_tools.many.dask import export_many as dask_export_many

            results = dask_export_many(jobs, args.scheduler, show)
        else:
            from quendrilax_tools.many.pool import export_many

            results = export_many(jobs, args.jobs or os.cpu_count() or 1, show)
    except ImportError as e:
        error = (f"this needs {e.name}, which is not installed; "
                 "pip install quendrilax[dask] (or drop --scheduler)")
        fail(error)
        return print_json_summary(args, [], EXIT_FAILED, error)
    except (OSError, ValueError) as e:
        # A scheduler that cannot be reached or named, or two databases for one folder:
        # nothing has run yet.
        fail(str(e))
        return print_json_summary(args, [], EXIT_FAILED, str(e))
    finally:
        if made_outdir:
            _remove_if_empty(outdir)
    return report_many(args, results)


def _remove_if_empty(folder: str) -> None:
    # The run made OUTDIR; when no database left a folder in it, it goes too.
    try:
        os.rmdir(folder)
    except OSError:
        pass


def report_many(args: argparse.Namespace, results: Sequence[RunResult]) -> int:
    """A line per database, then how many were exported and how many failed; returns the
    exit status: 130 when the run was interrupted, 1 when a database failed, 2 when
    every database that did not run was refused by its folder."""
    from quendrilax_tools.many.naming import database_label

    # With --summary json standard output holds the JSON object alone.
    out = sys.stderr if args.summary == "json" else sys.stdout
    exported = failed = interrupted = refused = unlisted = 0
    # Databases a Ctrl-C kept from running all end alike: one line says so for all.
    shared = _shared_interruptions(results)
    for result in results:
        name = database_label(result.server, result.database)
        if result.detail and args.debug:
            sys.stderr.write(result.detail)
        if result.ok:
            exported += 1
            if not args.quiet:
                print(f"{name}: {summary(result)}", file=out)
            if result.manifest_error:
                unlisted += 1
                fail(f"{name}: {result.manifest_error}")
            continue
        if result.interrupted:
            interrupted += 1
        else:
            failed += 1
            refused += result.refused
        error = result.error or ("interrupted" if result.interrupted else "failed")
        if error in shared:
            continue
        if error.startswith(result.database + ": "):
            error = error[len(result.database) + 2:]
        fail(f"{name}: {error}")
    for error, count in shared.items():
        fail(f"{count} databases {error}")
    # A folder that refused its run (another selection, a --limit over a complete
    # export) is a usage error like it is for one database, unless something failed.
    status = (EXIT_INTERRUPTED if interrupted else EXIT_FAILED if failed > refused or unlisted
              else EXIT_USAGE if refused else 0)
    last = (f"{exported} database{'s' if exported != 1 else ''} exported, {failed} failed"
            + (f", {interrupted} interrupted" if interrupted else "")
            + (f", {unlisted} not listed in the manifest" if unlisted else ""))
    if status:
        fail(last)
    elif not args.quiet:
        print(last, file=out)
    return print_json_summary(args, results, status)


def _shared_interruptions(results: Sequence[RunResult]) -> Dict[str, int]:
    """The lines of the databases a Ctrl-C kept from running that more than one of them
    ends with, and how many each; --summary json still lists every database."""
    from quendrilax_tools.many.jobs import NOT_RUN_FOR_CTRL_C

    counts: Dict[str, int] = {}
    for result in results:
        if result.interrupted and result.error in NOT_RUN_FOR_CTRL_C:
            counts[result.error] = counts.get(result.error, 0) + 1
    return {error: count for error, count in counts.items() if count > 1}


def dispatch(args: argparse.Namespace) -> int:
    options = check(args)
    if args.debug:
        return work(args, options)
    with QuietModule():
        return work(args, options)


def work(args: argparse.Namespace, options: RunOptions) -> int:
    if args.list_view is not None:
        return list_view(args)
    outdir = args.paths[-1]
    if outdir == STDOUT:
        return run_to_stdout(args, args.paths[0], options)
    from quendrilax_tools.formats.registry import FormatError, make_format

    try:
        make_format(args.format)
    except FormatError as e:
        fail(str(e))
        return print_json_summary(args, [], EXIT_FAILED, str(e))
    # One table keeps each database's state in a folder of its own, as a run of many.
    if (len(args.paths) == 2 and not args.databases_from and not args.scheduler
            and not options.one_table):
        return run_one(args, args.paths[0], outdir, options)
    return run_many(args, database_names(args), outdir, options)


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    words = sys.argv[1:] if argv is None else argv
    debug = "--debug" in words
    try:
        args = parser.parse_args(argv)
        return dispatch(args)
    except UsageError as e:
        error = f"{e}; see {PROG} --help"
        fail(error)
        return print_exit_summary(parser, words, EXIT_USAGE, error)
    except KeyboardInterrupt:
        fail("interrupted")
        return print_exit_summary(parser, words, EXIT_INTERRUPTED, "interrupted")
    except Exception as e:  # noqa: BLE001 - one line unless --debug
        if debug:
            import traceback

            traceback.print_exc()
        error = f"unexpected {type(e).__name__}: {e}; run again with --debug and report it"
        fail(error)
        return print_exit_summary(parser, words, EXIT_FAILED, error)


