"""`lumo-frames bench` (also `python -m lumo_sdk.bench`): the poll benchmark of `lumo_sdk.bench`,
its table or JSON summary, and a chart of the cost per poll."""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import TYPE_CHECKING, Any

from .errors import CliError, missing_extra, redis_failure
from .exits import INTERRUPTED
from .options import (
    HelpWithExamples,
    Size,
    add_connection_options,
    add_frame_options,
    positive_float,
    positive_int,
)

if TYPE_CHECKING:
    from lumo_sdk.bench import BenchResult

__all__ = ["add_parser", "plot_result", "run"]


def fraction(text: str) -> float:
    """A spread as a fraction (0.05) or a percentage (5%), above 0 and at most 1."""
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid spread {text!r}: e.g. 0.05 or 5%") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"spread {text!r} must be above 0 and at most 1 (100%)")
    return value


_EXAMPLES = """\
examples:
  lumo-frames bench                                 # 1080p frames, a private server
  lumo-frames bench --size 3840x2160 --quality 85   # 4K
  lumo-frames bench --rounds 10 --spread 10%        # quicker, less sure
  lumo-frames bench --json | jq .ratios             # the figures for a script
  lumo-frames bench --plot bench.png                # the cost per poll as a chart (extra 'plot')
  lumo-frames bench --redis-url redis://cache:6379/0   # against your own server

Ctrl-C stops it: the rounds measured so far are printed, then it exits with 130."""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "bench",
        help="measure a poll against the floor and the common way",
        description="Run the poll benchmark against a real redis-server and print the machine, "
        "the medians with their interquartile ranges, and the ratios taken within each round. "
        "Rounds go on until every ratio is known within --spread or the round limit is reached. "
        "Without --redis-url a private redis-server is started.",
        epilog=_EXAMPLES,
        formatter_class=HelpWithExamples,
    )
    add_frame_options(p, size=Size(1920, 1080), jpeg_quality=90)
    p.add_argument(
        "--rounds",
        type=positive_int,
        default=25,
        metavar="N",
        help="the round limit (default 25)",
    )
    p.add_argument(
        "--min-rounds",
        type=positive_int,
        default=5,
        metavar="N",
        help="rounds run whatever the spread (default 5, at most --rounds)",
    )
    p.add_argument(
        "--spread",
        type=fraction,
        default=0.05,
        metavar="F",
        help="stop when every ratio's median is known within F: its interquartile range over "
        "the square root of the rounds, relative to the median (default 0.05, or write 5%%)",
    )
    p.add_argument(
        "--sample-seconds",
        type=positive_float,
        default=0.1,
        metavar="S",
        help=argparse.SUPPRESS,  # short runs for the tests
    )
    p.add_argument("--plot", metavar="FILE.png", help="draw the cost per poll as a bar chart")
    p.add_argument(
        "--json",
        action="store_true",
        help="print the figures as one JSON object on stdout instead of the table",
    )
    add_connection_options(
        p,
        url_help="use this Redis instead of a private redis-server",
        timeout_help="Redis socket timeout for the reachability check (default 5)",
    )
    p.set_defaults(run=run)


def plot_result(result: BenchResult, path: str) -> None:
    """Draw the chart of :mod:`lumo_sdk.bench.plot` into ``path``; CliError on failure."""
    try:
        from lumo_sdk.bench import plot
    except ImportError:
        raise missing_extra("--plot", "plot") from None
    try:
        plot.save(result, path)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    except OSError as exc:
        raise CliError(f"cannot write plot {path!r}: {exc.strerror or exc}") from None


def run(args: argparse.Namespace) -> int:
    from redis.exceptions import RedisError

    from .connect import check_store, embedded_or_url, open_store

    if args.plot:
        # fail before a long run, not after it
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise missing_extra("--plot", "plot") from None
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
            raise CliError(f"cannot write plot {args.plot!r}: no writable folder {folder!r}")
    try:
        from lumo_sdk import bench
    except ImportError as exc:
        raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
    with embedded_or_url(args.redis_url) as url:
        with open_store(url, args.timeout) as store:
            check_store(store, url, "lumo:bench:probe")

        def progress(message: str) -> None:
            # on stderr: stdout is the table alone, for a file or a pipe
            print(message, file=sys.stderr, flush=True)

        interrupted = False
        try:
            result = bench.run(
                size=args.size,
                quality=args.quality,
                redis_url=url,
                min_rounds=min(args.min_rounds, args.rounds),
                max_rounds=args.rounds,
                spread=args.spread,
                sample_seconds=args.sample_seconds,
                progress=progress,
            )
        except bench.BenchInterrupted as stopped:
            # what the rounds so far measured, said to be no more than that
            result, interrupted = stopped.result, True
            print(
                f"stopped after {result.rounds} rounds: the figures so far, not converged",
                file=sys.stderr,
                flush=True,
            )
        except ImportError as exc:
            raise missing_extra(f"the benchmark ({exc.name or exc})", "bench") from None
        except (RedisError, OSError) as exc:
            raise redis_failure(url, exc) from None
        except RuntimeError as exc:  # the reader or the store client did not do its part
            raise CliError(f"the benchmark stopped: {exc}") from None
    if args.json:
        print(json.dumps(result.summary(), indent=2), flush=True)
    else:
        print(result.table(), flush=True)
    if args.plot:
        plot_result(result, args.plot)
        # with --json, stdout is the JSON alone
        print(f"Wrote {args.plot}", file=sys.stderr if args.json else sys.stdout, flush=True)
    return INTERRUPTED if interrupted else 0
