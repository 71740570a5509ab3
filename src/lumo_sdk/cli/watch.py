"""`lumo-frames watch`: poll one stream with a `FrameReader` and show what it carries.

Ctrl-C stops the run: the summary is printed and the exit status is 130.
"""

from __future__ import annotations

import argparse
import json
import time
from typing import Any

from .connect import URL_HELP, check_store, effective_url, open_store
from .errors import CliError, redis_failure
from .live import LiveFigures, summary_lines
from .options import add_connection_options, positive_float, positive_int
from .save import FrameSaver
from .stats import Poller

__all__ = ["add_parser", "run"]


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "watch",
        help="poll one stream and show its live figures",
        description="Poll one stream with a FrameReader, show its live figures, optionally "
        "save frames and print the payload's result fields.",
    )
    p.add_argument("--key", required=True, help="the stream's Redis key, e.g. lumo:frames:cam-1")
    p.add_argument("--save", metavar="DIR", help="write new frames into DIR as JPEG files")
    p.add_argument(
        "--every",
        type=positive_int,
        default=1,
        metavar="N",
        help="with --save, write every Nth new frame (default 1: all)",
    )
    p.add_argument(
        "--seconds",
        type=positive_float,
        metavar="S",
        help="stop after S seconds; fail if the key never appears (default: run until Ctrl-C)",
    )
    p.add_argument("--frames", type=positive_int, metavar="N", help="stop after N new frames")
    p.add_argument(
        "--results",
        action="store_true",
        help="print the result fields of each new frame as a JSON line",
    )
    p.add_argument(
        "--encoder",
        choices=("jpg", "png", "raw"),
        default="jpg",
        help="the producer's encoder (default jpg)",
    )
    p.add_argument(
        "--colorspace",
        choices=("BGR", "RGB", "GRAY"),
        default="BGR",
        help="channel order of the decoded frames (default BGR)",
    )
    p.add_argument(
        "--interval",
        type=float,
        default=0.0,
        metavar="S",
        help="pause between polls in seconds (default 0: poll as fast as possible)",
    )
    add_connection_options(p, url_help=URL_HELP)
    p.set_defaults(run=run)


def _data_object(key: str, colorspace: str) -> Any:
    from lumo_sdk.redis.lumo_data import LumoData

    # The stream data object carries its source's names; take them from a key made by
    # gen_redis_key_local ("lumo:<module>:<src_id>") and fall back to neutral ones.
    parts = key.split(":")
    if len(parts) == 3 and parts[0] == "lumo" and all(parts):
        module, src_id = parts[1], parts[2]
    else:
        module, src_id = "frames", "watched"
    try:
        return LumoData(src_id, module, colorspace=colorspace)
    except ValueError:
        return LumoData("watched", "frames", colorspace=colorspace)


def _results(record: dict[str, Any]) -> str:
    fields = {k: v for k, v in record.items() if k not in ("meta", "frame")}
    return json.dumps(fields, default=str, sort_keys=True)


def run(args: argparse.Namespace) -> int:
    from redis.exceptions import RedisError

    from lumo_sdk.redis.redis_wrapper import mask_url

    if not args.key or args.key != args.key.strip():
        raise CliError(f"invalid key {args.key!r}: empty or with surrounding white space")
    if args.interval < 0:
        raise CliError(f"--interval must not be negative, got {args.interval:g}")
    url = effective_url(args.redis_url)
    saver = FrameSaver(args.save, args.colorspace) if args.save else None
    with open_store(url, args.timeout) as store:
        check_store(store, url, args.key)
        poller = Poller(store, args.key, _data_object(args.key, args.colorspace), args.encoder)
        interrupted = False
        seen_key = False
        start = time.monotonic()
        with LiveFigures([poller.stats], title=f"lumo-frames watch {args.key}") as live:
            live.status = "waiting for the key"
            try:
                while args.seconds is None or time.monotonic() - start < args.seconds:
                    try:
                        poll = poller.poll()
                    except (RedisError, OSError) as exc:
                        raise redis_failure(url, exc) from None
                    except ValueError as exc:
                        text = str(exc)
                        raise CliError(
                            text if args.key in text else f"key {args.key!r}: {text}"
                        ) from None
                    if poll.raw is not None and not seen_key:
                        seen_key = True
                        live.status = ""
                    if poll.is_new:
                        new = poller.stats.snapshot().new
                        if saver is not None and (new - 1) % args.every == 0:
                            path = saver.save(poll.frame, poll.raw, new)
                            if path is not None:
                                live.print(f"saved {path}")
                        if args.results and poll.record is not None:
                            live.print(_results(poll.record))
                        if args.frames is not None and new >= args.frames:
                            break
                    live.tick()
                    if args.interval:
                        time.sleep(args.interval)
            except KeyboardInterrupt:
                interrupted = True
        elapsed = time.monotonic() - start
        if not seen_key and not interrupted:
            raise CliError(
                f"key {args.key!r} did not appear within {args.seconds:g} s at {mask_url(url)}"
            )
        for line in summary_lines([poller.stats], elapsed):
            print(line, flush=True)
        if saver is not None:
            print(f"Saved {len(saver.saved)} frames in {saver.folder}", flush=True)
    return 130 if interrupted else 0
