"""The `lumo-frames` command: demo, publish, watch and bench on a real Redis.

Exit status: 0 on success, 1 on a runtime failure (one line on stderr), 2 on bad usage,
130 when stopped with Ctrl-C.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from lumo_sdk import __version__

from . import bench, demo, publish, watch
from .errors import CliError

__all__ = ["build_parser", "main"]

PROG = "lumo-frames"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Feed, watch and measure video streams shared through Redis.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    for module in (demo, publish, watch, bench):
        module.add_parser(subparsers)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return int(args.run(args))
    except CliError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        return 130
