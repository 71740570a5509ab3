"""What the example programs share: their common options, how they open the store and check
that a server answers, and Ctrl-C or SIGTERM taken as "stop"."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
from types import FrameType
from typing import Callable

import redis

from lumo_sdk.redis import RedisWrapper


def add_url(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--url",
        default=os.environ.get("LUMO_REDIS_URL"),
        help="Redis URL (default: $LUMO_REDIS_URL, else redis://localhost:6379/0)",
    )


def add_cameras(parser: argparse.ArgumentParser, default: str) -> None:
    parser.add_argument(
        "--src-id",
        action="append",
        dest="src_ids",
        metavar="ID",
        help=f"a camera to read, once per camera (default {default})",
    )


def add_retry_for(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--retry-for",
        type=float,
        default=30.0,
        metavar="S",
        help="retry a lost server for S seconds (default 30)",
    )


def add_max_age(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-age",
        type=float,
        default=2.0,
        metavar="S",
        help="skip frames older than S seconds (default 2)",
    )


def open_tracking_store(prog: str, url: str | None) -> RedisWrapper:
    """A store that tells changes (``client_cache=True``) whose server answers a PING: a wrong
    URL or a server that is not running is said at once (exit status 2 or 1); once reading, a
    server that goes away is retried for --retry-for seconds."""
    try:
        store = RedisWrapper(url, client_cache=True)
    except ValueError as exc:  # a malformed URL: the message masks its password
        print(f"{prog}: {exc}", file=sys.stderr)
        raise SystemExit(2) from None
    except Exception as exc:  # no server, or one without key tracking (Redis < 6.2)
        print(f"{prog}: cannot use {url or 'the default server'}: {exc}", file=sys.stderr)
        raise SystemExit(1) from None
    try:
        store.client.ping()
    except redis.RedisError as exc:
        print(f"{prog}: no Redis answers at {store.url}: {exc}", file=sys.stderr)
        store.close()
        raise SystemExit(1) from None
    return store


def on_stop_signals(stop: Callable[[], None]) -> list[int]:
    """Call ``stop`` on Ctrl-C or SIGTERM; the list answered fills with the signals that came.

    ``stop`` runs on a thread of its own, not in the handler: a handler runs on the main thread
    between two of its steps, perhaps while that thread holds a lock that ``stop`` takes too (a
    stream's close() takes the cache's), and would wait for itself. The handler only writes a
    byte to a pipe, which is safe at any point.
    """
    signalled: list[int] = []
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)

    def stopper() -> None:
        os.read(wake_r, 1)
        stop()

    def handler(signum: int, frame: FrameType | None) -> None:
        signalled.append(signum)
        with contextlib.suppress(BlockingIOError):  # a pipe full of earlier signals will do
            os.write(wake_w, b"x")

    threading.Thread(target=stopper, name="stop-on-signal", daemon=True).start()
    # SIGINT's first: a caught SIGTERM then means both are (the tests wait for that)
    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)
    return signalled
