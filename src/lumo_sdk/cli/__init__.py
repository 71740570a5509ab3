"""The `lumo-frames` command: demo, publish, watch, check, view, bench and server on a real Redis.

Exit status: 0 on success, 1 on a runtime failure (one line on stderr), 2 on bad usage,
130 when stopped with Ctrl-C, 143 with SIGTERM (handled as Ctrl-C), 141 when the reader of
stdout went away.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from collections.abc import Sequence

from lumo_sdk import __version__

from .errors import CliError, UsageError
from .exits import BROKEN_PIPE, INTERRUPTED, TERMINATED, signals_as_interrupts, silence_stdout
from .options import HelpWithExamples

__all__ = ["COMMANDS", "build_parser", "main"]

PROG = "lumo-frames"

# Command -> (module, one-line help). Only the module of the command being run is imported:
# the commands pull in numpy, redis-py and the decoders, which `--version` and `--help` need not
# wait for. Each module's `add_parser(subparsers)` adds its subparser and its arguments.
COMMANDS: dict[str, tuple[str, str]] = {
    "demo": ("lumo_sdk.cli.demo", "synthetic streams published and read back, with live figures"),
    "publish": (
        "lumo_sdk.cli.publish",
        "publish image files, a video or synthetic frames under a key",
    ),
    "watch": ("lumo_sdk.cli.watch", "poll one stream and show its live figures"),
    "check": (
        "lumo_sdk.cli.check",
        "say what a reader will make of each key's payload, with a fix for each problem",
    ),
    "view": ("lumo_sdk.cli.view", "every stream live in a browser, with its results drawn over it"),
    "bench": ("lumo_sdk.cli.bench", "measure a poll against the floor and the common way"),
    "server": ("lumo_sdk.cli.server", "run the bundled Redis server on a port until stopped"),
}

_EXAMPLES = """\
examples:
  lumo-frames demo                                  # no Redis needed: a private server
  lumo-frames server --port 6379                    # a local server to try the others on
  lumo-frames publish --synthetic --key lumo:frames:cam-1
  lumo-frames watch --key lumo:frames:cam-1 --save frames/
  lumo-frames check lumo:frames:cam-1               # is this payload readable? what to fix
  lumo-frames view                                  # every stream live in a browser

Run 'lumo-frames COMMAND --help' for a command's options and examples."""


def _command_in(argv: Sequence[str]) -> str | None:
    """The command named in `argv`: the first word that is not an option, unless the top-level
    help or version comes first (then the listing of this table is all that is printed)."""
    for word in argv:
        if not word.startswith("-"):
            return word if word in COMMANDS else None
        if word in ("-h", "--help", "--version"):
            return None
    return None


def build_parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The parser for `argv`: the named command with all its arguments, the others by name and
    help only. Without `argv` every command is complete (for documentation and tests)."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Feed, watch and measure video streams shared through Redis.",
        epilog=_EXAMPLES,
        formatter_class=HelpWithExamples,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    chosen = None if argv is None else _command_in(argv)
    for name, (module, help_text) in COMMANDS.items():
        if argv is None or name == chosen:
            importlib.import_module(module).add_parser(subparsers)
        else:
            subparsers.add_parser(name, help=help_text)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser(words)
    if not words:
        parser.print_help()
        return 0
    args = parser.parse_args(words)
    with signals_as_interrupts() as signals:
        try:
            status = _run(args)
        except BrokenPipeError:
            silence_stdout()
            return BROKEN_PIPE
    return TERMINATED if signals.terminated and status == INTERRUPTED else status


def _run(args: argparse.Namespace) -> int:
    try:
        return int(args.run(args))
    except CliError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr, flush=True)
        return 2 if isinstance(exc, UsageError) else 1
    except KeyboardInterrupt:
        return INTERRUPTED
