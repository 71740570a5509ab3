"""`lumo-frames demo`: synthetic producers and `FrameReader` consumers on one Redis.

Ctrl-C or SIGTERM stops the run: the summary is printed, the embedded server stopped, and the
exit status is 130 (143 for SIGTERM), the shell's convention for a run ended by a signal.
"""

from __future__ import annotations

import argparse
import secrets
import sys
import threading
from typing import Any

from .connect import URL_FORMS_HELP, can_wait, check_store, embedded_or_url, open_store
from .demo_producers import Failure, ProducerPlan, Producers
from .errors import CliError, redis_failure
from .options import (
    DEFAULT_INTERVAL,
    MAX_FPS,
    MAX_STREAMS,
    MIN_FPS,
    HelpWithExamples,
    Size,
    add_connection_options,
    add_frame_options,
    add_metrics_options,
    frame_rate,
    positive_float,
    start_metrics,
    stream_count,
)
from .view import add_view_options, check_view_options, view_of

__all__ = ["add_parser", "run"]

# Demo keys expire on their own, so a run against a shared server leaves nothing behind.
_KEY_TTL = 60

_EXAMPLES = """\
examples:
  lumo-frames demo                                  # 2 streams for 10 s, a private server
  lumo-frames demo --streams 8 --fps 30 --size 1280x720
  lumo-frames demo --busy                           # poll instead of waiting, to compare
  lumo-frames demo --seconds 5 --json | jq .per_new_frame"""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "demo",
        help="synthetic streams published and read back, with live figures",
        description=(
            "N producers (in a process of their own, as cameras are) publish synthetic moving "
            "frames at F frames per second; N FrameReaders read them back, all through one "
            "FramePoller that waits for their keys to change (Redis's key tracking) and reads "
            "the changed ones then, or with --busy one thread per reader polling as fast as it "
            "can. Without --redis-url a private redis-server is started and stopped on exit."
        ),
        epilog=f"{_EXAMPLES}\n\n{URL_FORMS_HELP}",
        formatter_class=HelpWithExamples,
    )
    p.add_argument(
        "--streams",
        type=stream_count,
        default=2,
        metavar="N",
        help=f"1 to {MAX_STREAMS} (default 2)",
    )
    p.add_argument(
        "--fps",
        type=frame_rate,
        default=15.0,
        metavar="F",
        help=f"{MIN_FPS:g} to {MAX_FPS:g} (default 15)",
    )
    p.add_argument(
        "--seconds",
        type=positive_float,
        metavar="S",
        help="how long to run (default 10, with --view until stopped; Ctrl-C stops earlier)",
    )
    add_frame_options(p, size=Size(640, 360), jpeg_quality=85)
    p.add_argument(
        "--busy",
        action="store_true",
        help="poll as fast as possible instead of waiting for changes (for comparison)",
    )
    p.add_argument(
        "--stale",
        type=positive_float,
        metavar="S",
        help="mark a stream stale after S seconds without a new frame "
        "(default: 5 frame intervals once the rate is known, else 2 s)",
    )
    p.add_argument(
        "--json",
        action="store_true",
        help="end with the summary as one JSON line on stdout (the figures and the text "
        "summary then go to stderr)",
    )
    add_metrics_options(p)
    add_connection_options(p, url_help="use this Redis instead of a private redis-server")
    p.add_argument(
        "--view",
        action="store_true",
        help="also serve the streams live to a browser, as 'lumo-frames view' does (extra "
        "'view'), with the options below",
    )
    add_view_options(p, stale=False)
    p.set_defaults(run=run)


class _Worker(threading.Thread):
    """A daemon thread that runs `body` until `stop` is set and keeps its first error."""

    def __init__(self, name: str, stop: threading.Event, body: Any) -> None:
        super().__init__(name=name, daemon=True)
        self._stop_event = stop
        self._body = body
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            self._body()
        except BaseException as exc:
            # Errors after a stop come from the server going away first: not a failure.
            if not self._stop_event.is_set():
                self.error = exc
                self._stop_event.set()


def _busy_consumer(stream: Any, stop: threading.Event) -> Any:
    def body() -> None:
        poll = stream.poll
        while not stop.is_set():
            poll()

    return body


# How long one waiting cycle lasts at most, so that a stop is noticed soon.
_WAIT_STEP = 0.25


def _waiting_consumer(streams: list[Any], stop: threading.Event) -> Any:
    """All the streams read by one FramePoller: it sleeps until the cache says keys changed,
    reads those in one round trip and decodes them on its threads. A thread per stream, each
    woken on its own, left the producers short of the interpreter's time."""
    from lumo_sdk.redis.poller import FramePoller

    def body() -> None:
        with FramePoller([s.reader for s in streams]) as poller:
            answers = poller.receive_metadata()  # the keys may hold frames already
            while True:
                for stream in streams:
                    stream.count_latest()
                failed = next((a for a in answers if isinstance(a, Exception)), None)
                if failed is not None:
                    raise failed
                if stop.is_set():
                    return
                answers = poller.receive_metadata(timeout=_WAIT_STEP)

    return body


def run(args: argparse.Namespace) -> int:
    from lumo_sdk.redis.utils import gen_redis_key_local

    token = secrets.token_hex(3)
    if args.view:
        check_view_options(args)
    metrics, metrics_server = start_metrics(args)
    try:
        with embedded_or_url(args.redis_url) as url, open_store(url, args.timeout) as store:
            src_ids = [f"cam{i}-{token}" for i in range(args.streams)]
            keys = [gen_redis_key_local(s, "demo") for s in src_ids]
            check_store(store, url, keys[0])
            with (
                open_store(url, args.timeout, client_cache=not args.busy) as readers,
                view_of(args, url, keys),
            ):
                waits = not args.busy and can_wait(readers, keys[0])
                return _run(args, url, store, readers, waits, src_ids, keys, metrics)
    finally:
        if metrics_server is not None:
            metrics_server.shutdown()


def _run(
    args: argparse.Namespace,
    url: str,
    store: Any,
    readers: Any,
    waits: bool,
    src_ids: list[str],
    keys: list[str],
    metrics: Any,
) -> int:
    from lumo_sdk.redis.lumo_data import LumoData
    from lumo_sdk.redis.utils import Encoder

    from .exits import check_stop, run_status
    from .live import LiveFigures
    from .stats import CostMeter, MeasuredStream
    from .summary import RunInfo, print_summary, summary_json

    stop = threading.Event()
    seconds = args.seconds or (float("inf") if args.view else 10.0)
    pollers = [
        MeasuredStream(
            readers, key, LumoData(src, "demo"), Encoder.JPG, name=f"cam{i}", metrics=metrics
        )
        for i, (src, key) in enumerate(zip(src_ids, keys))
    ]
    plan = ProducerPlan(
        url,
        args.timeout,
        tuple(zip(src_ids, keys)),
        args.size.width,
        args.size.height,
        args.fps,
        args.quality,
        _KEY_TTL,
    )
    producers = Producers(plan)
    if waits:
        workers = [_Worker("consumer", stop, _waiting_consumer(pollers, stop))]
    else:
        workers = [
            _Worker(f"consumer-{i}", stop, _busy_consumer(p, stop)) for i, p in enumerate(pollers)
        ]

    how = "waiting for changes" if waits else "busy polling"
    title = f"lumo-frames demo: {args.streams} streams, {args.size} at {args.fps:g} fps, {how}"
    # the consumers' cost: this process's CPU, the producers running in their own
    costs = CostMeter(getattr(store, "client", None))
    interrupted = False
    stats = [p.stats for p in pollers]
    out = sys.stderr if args.json else sys.stdout
    with LiveFigures(stats, title=title, out=out, stale=args.stale, costs=costs) as live:
        try:
            producers.start()
            live.start_clock()  # the clock starts once the frames do
            for w in workers:
                w.start()
            while not stop.is_set() and live.elapsed < seconds:
                stop.wait(0.05)
                check_stop()
                live.tick()
                if producers.failure() is not None:
                    stop.set()
        except KeyboardInterrupt:
            interrupted = True
        finally:
            stop.set()
            producers.stop()
            for w in workers:
                if w.ident is not None:
                    w.join(timeout=max(args.timeout, 1.0) + 1.0)
    assert live.final is not None
    elapsed, snaps = live.final  # the final table's figures, and the summary's
    run = RunInfo(waited=waits, poll_interval=DEFAULT_INTERVAL, status=run_status(interrupted))
    print_summary(snaps, elapsed, out=out, costs=costs, run=run)
    if args.json:
        print(summary_json(snaps, elapsed, costs=costs, run=run), flush=True)
    failure = producers.failure()
    if failure is not None:
        raise _producer_failed(url, failure)
    for w in workers:
        if w.error is not None:
            raise _describe(url, w.name, w.error)
    return 130 if interrupted else 0


def _describe(url: str, worker: str, exc: BaseException) -> CliError:
    from redis.exceptions import RedisError

    if isinstance(exc, (RedisError, OSError)):
        return redis_failure(url, exc)
    return CliError(f"{worker} failed: {type(exc).__name__}: {exc}")


def _producer_failed(url: str, failure: Failure) -> CliError:
    from lumo_sdk.redis.urls import mask_url, mask_urls_in

    detail = mask_urls_in(failure.message or failure.kind, url).strip().rstrip(".")
    if failure.store_error:
        return CliError(f"Redis at {mask_url(url)} failed for the {failure.worker}: {detail}")
    return CliError(f"{failure.worker} failed: {failure.kind}: {detail}")
