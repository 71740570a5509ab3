"""`lumo-frames watch`: poll one stream with a `FrameReader` and show what it carries.

A bad frame is counted and the watch goes on; a server that goes away is retried with a
growing pause (the loop is :class:`.watching.WatchLoop`). Ctrl-C or SIGTERM stops the run:
the summary is printed and the exit status is 130 (143 for SIGTERM).
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ..redis.utils import COLORSPACES, Encoder
from .connect import URL_FORMS_HELP, URL_HELP, can_wait, check_store, effective_url, open_store
from .errors import CliError, redis_failure
from .options import (
    DEFAULT_INTERVAL,
    HelpWithExamples,
    add_connection_options,
    add_key_option,
    add_metrics_options,
    non_negative_float,
    positive_float,
    positive_int,
    start_metrics,
    writable_folder,
)

__all__ = ["DEFAULT_INTERVAL", "add_parser", "run"]

_EXAMPLES = """\
examples:
  lumo-frames watch --key lumo:frames:cam-1
  lumo-frames watch --key lumo:frames:cam-1 --seconds 10 --save frames/ --every 10
  lumo-frames watch --key lumo:frames:cam-1 --results | jq .results
  lumo-frames watch --key lumo:frames:cam-1 --frames 100 --json > run.json
  LUMO_REDIS_URL=redis://db.example:6379/0 lumo-frames watch --key lumo:frames:cam-1"""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "watch",
        help="poll one stream and show its live figures",
        description="Poll one stream with a FrameReader, show its live figures, optionally "
        "save frames and print the payload's result fields. By default it waits for the key "
        "to change (Redis's key tracking, Redis 6.2 and later) and reads only then; where the "
        f"server does not allow that it polls every {DEFAULT_INTERVAL:g} s. A frame that "
        "cannot be read or decoded is counted and shown, and the watch goes on.",
        epilog=f"{_EXAMPLES}\n\n{URL_FORMS_HELP}",
        formatter_class=HelpWithExamples,
    )
    add_key_option(p)
    p.add_argument(
        "--save",
        type=writable_folder,
        metavar="DIR",
        help="write new frames into DIR as JPEGs named frame-<frame_id, 8 digits>.jpg (the "
        "run's count of new frames where the payload has no frame_id); a name taken already "
        "gets -1, -2, ...: frame-00000047-1.jpg",
    )
    p.add_argument(
        "--every",
        type=positive_int,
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
        help="print each new frame as a JSON line on stdout: frame_id, ts, stream and the "
        "result fields (the figures and the summary then go to stderr)",
    )
    p.add_argument(
        "--json",
        action="store_true",
        help="end with the summary as one JSON line on stdout (the figures and the text "
        "summary then go to stderr)",
    )
    p.add_argument(
        "--encoder",
        choices=Encoder.ALL,
        help="decode every frame as this encoding (default: the encoder each payload names)",
    )
    p.add_argument(
        "--colorspace",
        choices=COLORSPACES,
        default="BGR",
        help="channel order of the decoded frames (default BGR)",
    )
    p.add_argument(
        "--max-pixels",
        type=positive_int,
        metavar="N",
        help="refuse (count as errors) images of more than N pixels (default 50000000)",
    )
    how = p.add_mutually_exclusive_group()
    how.add_argument(
        "--interval",
        type=non_negative_float,
        metavar="S",
        help="poll every S seconds instead of waiting for changes",
    )
    how.add_argument(
        "--busy",
        action="store_true",
        help="poll as fast as possible, without waiting for changes (for comparison)",
    )
    p.add_argument(
        "--stale",
        type=positive_float,
        metavar="S",
        help="mark the stream stale after S seconds without a new frame "
        "(default: 5 frame intervals once the rate is known, else 2 s)",
    )
    p.add_argument(
        "--retry-for",
        type=non_negative_float,
        default=30.0,
        metavar="S",
        help="when the server goes away, retry for up to S seconds, then stop with the "
        "summary (default 30)",
    )
    add_metrics_options(p)
    add_connection_options(p, url_help=URL_HELP)
    p.set_defaults(run=run, usage_error=p.error)


def _data_object(key: str, colorspace: str, max_pixels: int | None) -> Any:
    from lumo_sdk.redis.lumo_data import LumoData
    from lumo_sdk.redis.urls import parse_redis_key

    # The stream data object carries its source's names; take them from a key made by
    # gen_redis_key_local and fall back to neutral ones.
    try:
        src_id, module = parse_redis_key(key)
    except ValueError:
        src_id, module = "watched", "frames"
    options: dict[str, Any] = {"colorspace": colorspace}
    if max_pixels is not None:
        options["max_pixels"] = max_pixels
    try:
        return LumoData(src_id, module, **options)
    except ValueError:
        return LumoData("watched", "frames", **options)


def _how(args: argparse.Namespace, waits: bool) -> tuple[float, str]:
    """The pause between polls and the words for it."""
    if args.busy or args.interval == 0:
        return 0.0, "busy polling"
    if waits:
        return 0.0, "waiting for changes"
    interval = args.interval if args.interval is not None else DEFAULT_INTERVAL
    return interval, f"a poll every {interval:g} s"


def _saver(args: argparse.Namespace) -> Any:
    if not args.save:
        return None
    from .save import FrameSaver

    try:
        return FrameSaver(args.save, args.colorspace)
    except OSError as exc:
        raise CliError(f"cannot save into {args.save}: {exc.strerror or exc}") from None


def _suggestion(store: Any, key: str) -> str:
    """ ", did you mean ...": the stream key made of `key` when `key` is not one and that key
    holds something; else nothing."""
    from lumo_sdk.redis.urls import gen_redis_key_local, parse_redis_key

    try:
        parse_redis_key(key)
        return ""
    except ValueError:
        pass
    try:
        candidate = gen_redis_key_local(key)
        found = not store.client.exists(key) and store.client.exists(candidate)
    except Exception:  # only a hint: any failure gives none
        return ""
    return f"; {candidate!r} exists: did you mean --key {candidate}?" if found else ""


def run(args: argparse.Namespace) -> int:
    if args.every is not None and args.save is None:
        args.usage_error("--every needs --save")
    url = effective_url(args.redis_url)
    saver = _saver(args)
    metrics, metrics_server = start_metrics(args)
    wait_asked = not (args.busy or args.interval is not None)
    try:
        with open_store(url, args.timeout, client_cache=wait_asked) as store:
            check_store(store, url, args.key)
            waits = wait_asked and can_wait(store, args.key)
            return _watch(args, url, store, waits, saver, metrics)
    finally:
        if metrics_server is not None:
            metrics_server.shutdown()


def _watch(
    args: argparse.Namespace, url: str, store: Any, waits: bool, saver: Any, metrics: Any
) -> int:
    from lumo_sdk.redis.urls import mask_url

    from .exits import run_status
    from .live import LiveFigures, plural
    from .stats import CostMeter, MeasuredStream
    from .summary import RunInfo, print_summary, summary_json
    from .watching import WatchLoop, WatchPlan

    interval, how = _how(args, waits)
    out = sys.stderr if args.results or args.json else sys.stdout
    # without --encoder each payload is decoded with the encoder it names
    data = _data_object(args.key, args.colorspace, args.max_pixels)
    stream = MeasuredStream(
        store, args.key, data, args.encoder or Encoder.AUTO, name=args.key, metrics=metrics
    )
    plan = WatchPlan(
        key=args.key, url=url, waits=waits, interval=interval, seconds=args.seconds,
        frames=args.frames, retry_for=args.retry_for, every=args.every or 1,
        results=sys.stdout if args.results else None,
    )  # fmt: skip
    costs = CostMeter(getattr(store, "client", None))
    hint = _suggestion(store, args.key)
    interrupted = False
    with LiveFigures(
        [stream.stats], title=f"lumo-frames watch {args.key} ({how})", out=out,
        stale=args.stale, costs=costs,
    ) as live:  # fmt: skip
        loop = WatchLoop(plan, store, stream, live, saver)
        live.status = "waiting for the key"
        if hint:
            live.print(f"key {args.key!r} holds nothing{hint}")
        live.start_clock()
        try:
            loop.run()
        except KeyboardInterrupt:
            interrupted = True
    assert live.final is not None
    elapsed, snaps = live.final  # the final table's figures, and the summary's
    if not loop.seen_key and not interrupted and loop.gave_up is None:
        raise CliError(
            f"key {args.key!r} did not appear within {args.seconds:g} s at {mask_url(url)}{hint}"
        )
    extra = []
    if saver is not None:
        extra.append(f"Saved {plural(len(saver.saved), 'frame')} in {saver.folder}")
    status = run_status(interrupted, loop.gave_up is not None)
    run_info = RunInfo(waited=waits, poll_interval=DEFAULT_INTERVAL, status=status)
    print_summary(snaps, elapsed, out=out, costs=costs, extra=extra, run=run_info)
    if args.json:
        saved = {"saved": len(saver.saved)} if saver is not None else {}
        print(summary_json(snaps, elapsed, costs=costs, run=run_info, extra=saved))
        sys.stdout.flush()
    if loop.gave_up is not None:
        failure = redis_failure(url, loop.gave_up, args.key, first_contact=False)
        raise CliError(f"{failure}; gave up after {args.retry_for:g} s")
    return 130 if interrupted else 0
