"""`lumo-frames watch`: poll one stream with a `FrameReader` and show what it carries.

A bad frame is counted and the watch goes on; a server that goes away is retried with a
growing pause. Ctrl-C stops the run: the summary is printed and the exit status is 130.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any

from ..redis.utils import COLORSPACES, Encoder
from .connect import URL_HELP, can_wait, check_store, effective_url, open_store
from .errors import CliError, missing_extra, redis_failure
from .options import (
    add_connection_options,
    non_negative_float,
    port,
    positive_float,
    positive_int,
    writable_folder,
)

__all__ = ["add_parser", "run"]

# Without change tracking, the pause between polls unless --interval or --busy says otherwise.
DEFAULT_INTERVAL = 0.01
# How long one wait for a change lasts at most, so that the figures keep moving.
_WAIT_STEP = 0.25
# A lost server is asked again after 0.1 s, then twice as long each time, up to this.
_MAX_BACKOFF = 5.0


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "watch",
        help="poll one stream and show its live figures",
        description="Poll one stream with a FrameReader, show its live figures, optionally "
        "save frames and print the payload's result fields. By default it waits for the key "
        "to change (Redis's key tracking, Redis 6 and later) and reads only then; where the "
        f"server does not allow that it polls every {DEFAULT_INTERVAL:g} s. A frame that "
        "cannot be read or decoded is counted and shown, and the watch goes on.",
    )
    p.add_argument("--key", required=True, help="the stream's Redis key, e.g. lumo:frames:cam-1")
    p.add_argument(
        "--save", type=writable_folder, metavar="DIR", help="write new frames into DIR as JPEGs"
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


def add_metrics_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--metrics-port",
        type=port,
        metavar="N",
        help="serve Prometheus metrics at http://127.0.0.1:N/metrics (extra 'metrics')",
    )
    p.add_argument(
        "--metrics-host",
        default="127.0.0.1",
        metavar="HOST",
        help="the address to serve metrics on (default 127.0.0.1: this machine only)",
    )


def start_metrics(args: argparse.Namespace) -> Any:
    """The metrics of the run and their HTTP server, or (None, None) without --metrics-port."""
    if args.metrics_port is None:
        return None, None
    try:
        from lumo_sdk.metrics import ReaderMetrics

        metrics = ReaderMetrics()
    except ImportError:
        raise missing_extra("--metrics-port", "metrics") from None
    try:
        server = metrics.serve(args.metrics_port, args.metrics_host)
    except OSError as exc:
        raise CliError(
            f"cannot serve metrics on {args.metrics_host}:{args.metrics_port}: "
            f"{exc.strerror or exc}"
        ) from None
    return metrics, server


class _PayloadEncoder:
    """The stream data object, decoding each payload with the encoder that its meta names,
    unless one was chosen. The reader's seam: it calls `parse_lumo_data` on whatever it got."""

    def __init__(self, data_manager: Any, chosen: str | None) -> None:
        self._data_manager = data_manager
        self._chosen = chosen

    def parse_lumo_data(self, data: Any, version: int, encoder: str, with_base64: bool) -> Any:
        if self._chosen is None:
            meta = data.get("meta") if isinstance(data, dict) else None
            stated = meta.get("encoder") if isinstance(meta, dict) else None
            if isinstance(stated, str):
                encoder = stated  # an unknown name is refused by the data object, and counted
        return self._data_manager.parse_lumo_data(
            data=data, version=version, encoder=encoder, with_base64=with_base64
        )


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


def result_line(key: str, raw: Any, record: dict[str, Any]) -> str:
    """One JSON line: the frame's id and ts, the stream, and its result fields."""
    meta = raw.get("meta") if isinstance(raw, dict) else None
    meta = meta if isinstance(meta, dict) else {}
    source = meta.get("source")
    frame_id = source.get("frame_id") if isinstance(source, dict) else None
    fields = {k: v for k, v in record.items() if k not in ("meta", "frame")}
    line = {"frame_id": frame_id, "ts": meta.get("ts"), "stream": key, "results": fields}
    return json.dumps(line, default=str, ensure_ascii=False)


class _Backoff:
    """Pauses before asking a lost server again: 0.1 s, doubling up to a ceiling; gives up
    once the server has been lost for `limit` seconds."""

    def __init__(self, limit: float) -> None:
        self._limit = limit
        self.lost_since: float | None = None
        self._pause = 0.1

    def lost(self) -> float | None:
        """The pause before the next try, or None to give up."""
        now = time.monotonic()
        if self.lost_since is None:
            self.lost_since = now
            self._pause = 0.1
        if now - self.lost_since >= self._limit:
            return None
        pause = min(self._pause, self._limit - (now - self.lost_since))
        self._pause = min(self._pause * 2, _MAX_BACKOFF)
        return max(0.0, pause)

    def answered(self) -> bool:
        """Note an answer; True when the server had been lost."""
        was_lost = self.lost_since is not None
        self.lost_since = None
        return was_lost


def run(args: argparse.Namespace) -> int:
    if args.every is not None and args.save is None:
        args.usage_error("--every needs --save")
    if not args.key or args.key != args.key.strip():
        raise CliError(f"invalid key {args.key!r}: empty or with surrounding white space")

    from redis.exceptions import RedisError

    from lumo_sdk.redis.urls import mask_url, mask_urls_in
    from lumo_sdk.redis.utils import Encoder

    from .live import LiveFigures, plural, print_summary
    from .save import FrameSaver
    from .stats import CostMeter, Poller

    url = effective_url(args.redis_url)
    busy = bool(args.busy) or args.interval == 0
    saver = None
    if args.save:
        try:
            saver = FrameSaver(args.save, args.colorspace)
        except OSError as exc:
            raise CliError(f"cannot save into {args.save}: {exc.strerror or exc}") from None
    every = args.every or 1
    out = sys.stderr if args.results else sys.stdout
    metrics, metrics_server = start_metrics(args)
    wait_asked = not busy and args.interval is None
    try:
        with open_store(url, args.timeout, client_cache=wait_asked) as store:
            check_store(store, url, args.key)
            waits = wait_asked and can_wait(store, args.key)
            if busy:
                interval, how = 0.0, "busy polling"
            elif waits:
                interval, how = 0.0, "waiting for changes"
            else:
                interval = args.interval if args.interval is not None else DEFAULT_INTERVAL
                how = f"a poll every {interval:g} s"
            data = _PayloadEncoder(
                _data_object(args.key, args.colorspace, args.max_pixels), args.encoder
            )
            poller = Poller(
                store, args.key, data, args.encoder or Encoder.JPG, name=args.key, metrics=metrics
            )
            costs = CostMeter(getattr(store, "client", None))
            interrupted = False
            seen_key = False
            shown: set[str] = set()
            backoff = _Backoff(args.retry_for)
            # the first read is not waited for: the key may hold a frame already
            read_now = True
            gave_up: BaseException | None = None
            title = f"lumo-frames watch {args.key} ({how})"
            with LiveFigures(
                [poller.stats], title=title, out=out, stale=args.stale, costs=costs
            ) as live:
                start = time.monotonic()
                live.status = "waiting for the key"
                try:
                    while args.seconds is None or time.monotonic() - start < args.seconds:
                        try:
                            if waits and not read_now:
                                left = _WAIT_STEP
                                if args.seconds is not None:
                                    left = min(left, args.seconds - (time.monotonic() - start))
                                changed = store.wait_for_change([args.key], timeout=max(0.0, left))
                                if not changed:
                                    live.tick()
                                    continue
                            read_now = False
                            poll = poller.poll()
                        except (RedisError, OSError) as exc:
                            read_now = True
                            first = backoff.lost_since is None
                            pause = backoff.lost()
                            if pause is None:
                                gave_up = exc
                                break
                            detail = mask_urls_in(str(exc) or type(exc).__name__, url)
                            if first:
                                live.print(f"Redis at {mask_url(url)} lost: {detail}")
                            live.status = f"Redis lost, retrying in {pause:.1f} s"
                            _pause(live, pause)
                            continue
                        except ValueError as exc:  # this frame or payload: count it, go on
                            read_now = True
                            backoff.answered()
                            kind = type(exc).__name__
                            if kind not in shown:
                                shown.add(kind)
                                text = str(exc)
                                if args.key not in text:
                                    text = f"key {args.key!r}: {text}"
                                live.print(f"error ({kind}, shown once): {text}")
                            live.tick()
                            # a payload that stays bad fails every poll: no busy loop on it
                            _pause(live, max(interval, DEFAULT_INTERVAL))
                            continue
                        if backoff.answered():
                            live.print(f"Redis at {mask_url(url)} answers again")
                            live.status = "" if seen_key else "waiting for the key"
                        if poll.raw is not None and not seen_key:
                            live.status = ""
                        if poll.raw is not None:
                            seen_key = True
                        if poll.is_new:
                            new = poller.stats.snapshot().new
                            if saver is not None and (new - 1) % every == 0:
                                path = _save(saver, poll, new)
                                if path is not None:
                                    live.print(f"saved {path}")
                            if args.results and poll.record is not None:
                                print(result_line(args.key, poll.raw, poll.record), flush=True)
                            if args.frames is not None and new >= args.frames:
                                break
                        live.tick()
                        if interval:
                            _pause(live, interval)
                except KeyboardInterrupt:
                    interrupted = True
            elapsed = time.monotonic() - start
            if not seen_key and not interrupted and gave_up is None:
                raise CliError(
                    f"key {args.key!r} did not appear within {args.seconds:g} s at {mask_url(url)}"
                )
            extra = []
            if saver is not None:
                extra.append(f"Saved {plural(len(saver.saved), 'frame')} in {saver.folder}")
            print_summary([poller.stats], elapsed, out=out, costs=costs, extra=extra)
    finally:
        if metrics_server is not None:
            metrics_server.shutdown()
    if gave_up is not None:
        raise CliError(f"{redis_failure(url, gave_up)}; gave up after {args.retry_for:g} s")
    return 130 if interrupted else 0


def _pause(live: Any, seconds: float) -> None:
    """Sleep, keeping the figures moving."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.1))
        live.tick()


def _save(saver: Any, poll: Any, sequence: int) -> Any:
    try:
        return saver.save(poll.frame, poll.raw, sequence)
    except OSError as exc:
        raise CliError(f"cannot save a frame into {saver.folder}: {exc.strerror or exc}") from None
