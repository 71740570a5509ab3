"""`lumo-frames view`: every stream live in a browser, its results drawn over it.

The server (extra ``view``) lives in :mod:`lumo_sdk.view`; this module parses the options,
refuses an exposed bind without a token, opens the store and runs the server until Ctrl-C or
SIGTERM.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from .connect import URL_FORMS_HELP, URL_HELP, effective_url
from .errors import CliError, UsageError, missing_extra, redis_failure
from .options import (
    HelpWithExamples,
    add_bound_options,
    add_connection_options,
    positive_float,
    positive_int,
    stream_key,
)

__all__ = ["add_parser", "add_view_options", "check_view_options", "run", "serve", "view_of"]

DEFAULT_PATTERN = "lumo:*"

_EXAMPLES = """\
examples:
  lumo-frames view                                  # every lumo:* key, on http://127.0.0.1:8765/
  lumo-frames view lumo:frames:cam-1 lumo:frames:cam-2 --stale-after 2
  LUMO_VIEW_TOKEN="$(python3 -c 'import secrets; print(secrets.token_urlsafe())')" \\
      lumo-frames view --pattern 'lumo:frames:*' --host 0.0.0.0
  curl -s http://127.0.0.1:8765/streams.json | jq '.streams[].state'"""


def _port_or_zero(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port {text!r} must be between 0 (any free) and 65535")
    return value


def add_view_options(p: argparse.ArgumentParser, *, stale: bool = True) -> None:
    """The server's own options, which `demo --view` takes too (with its own --stale)."""
    p.add_argument(
        "--host",
        default="127.0.0.1",
        help="the address to listen on (default 127.0.0.1: this machine only); any address "
        "outside the loopback needs --token",
    )
    p.add_argument(
        "--port", type=_port_or_zero, default=8765, help="the port (default 8765; 0: any free)"
    )
    p.add_argument(
        "--token",
        default=os.environ.get("LUMO_VIEW_TOKEN") or None,
        help="a secret of 16 characters or more that every request must carry (?token= once, "
        "then a cookie, or an Authorization: Bearer header); default: $LUMO_VIEW_TOKEN, "
        "better than the option, which any user of the machine sees in the process list",
    )
    if stale:
        p.add_argument(
            "--stale-after",
            type=positive_float,
            default=5.0,
            metavar="S",
            help="mark a stream stale after S seconds without a new frame (default 5)",
        )
    p.add_argument(
        "--max-viewers",
        type=positive_int,
        default=16,
        metavar="N",
        help="the most pages open at a time (default 16)",
    )


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "view",
        help="every stream live in a browser, with its results drawn over it",
        description="Serve a page that shows every stream's latest frame as it changes, "
        "with its frame_id, age, rate and state (live, stale, gone, error) and the boxes of "
        "its results drawn over it; also /streams.json and /frame?key=KEY. Without KEY, the "
        "keys that match --pattern, looked for again every 2 s. Each stream is read when its "
        "key changes (Redis's key tracking): one GET per new frame, however many pages are "
        "open. Needs the extra 'view'.",
        epilog=f"{_EXAMPLES}\n\n{URL_FORMS_HELP}",
        formatter_class=HelpWithExamples,
    )
    p.add_argument("keys", nargs="*", type=stream_key, metavar="KEY", help="a stream's key")
    p.add_argument(
        "--pattern",
        default=DEFAULT_PATTERN,
        metavar="GLOB",
        help=f"without KEY: the keys to show, a SCAN pattern (default {DEFAULT_PATTERN!r})",
    )
    add_view_options(p)
    add_bound_options(
        p,
        bytes_help="a larger payload is shown as an error",
        pixels_help="a larger image is shown as an error",
    )
    add_connection_options(p, url_help=URL_HELP)
    p.set_defaults(run=run)


def check_view_options(args: argparse.Namespace) -> None:
    """The refusals that come before anything is opened: exit status 2."""
    from lumo_sdk.view.access import bind_refusal, token_refusal

    if args.token is not None:
        refusal = token_refusal(args.token)
        if refusal is not None:
            raise UsageError(refusal)
    refusal = bind_refusal(args.host, args.token)
    if refusal is not None:
        raise UsageError(refusal)


def _importable() -> None:
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        raise missing_extra("lumo-frames view", "view") from None


def start_view(
    args: argparse.Namespace,
    url: str,
    store: Any,
    keys: list[str],
    pattern: str,
    max_pixels: int = 50_000_000,
) -> Any:
    """The view of `keys` (or of the keys matching `pattern`) started: its server, its URL
    printed. The caller stops it."""
    from lumo_sdk.view.app import ViewOptions, ViewServer
    from lumo_sdk.view.source import SourcePlan

    from .connect import can_wait

    waits = can_wait(store, keys[0] if keys else "lumo:view:probe")
    plan = SourcePlan(tuple(keys), pattern, max_pixels, waits)
    stale_after = getattr(args, "stale_after", None) or getattr(args, "stale", None) or 5.0
    options = ViewOptions(args.host, args.port, args.token, stale_after, args.max_viewers)

    def describe(exc: BaseException) -> str:
        return str(redis_failure(url, exc, first_contact=False))

    def warn(text: str) -> None:
        print(f"lumo-frames: warning: {text}", file=sys.stderr, flush=True)

    server = ViewServer(store, plan, options, describe, warn)
    try:
        address = server.start()
    except OSError as exc:
        raise CliError(
            f"cannot serve the view on {args.host}:{args.port}: {exc.strerror or exc}"
        ) from None
    shown = address if args.token is None else f"{address}?token={args.token}"
    how = "waiting for changes" if waits else "polling (the server has no key tracking)"
    # demo --json keeps stdout for its summary
    out = sys.stderr if getattr(args, "json", False) else sys.stdout
    print(f"lumo-frames view: open {shown}  ({how}; Ctrl-C stops)", file=out, flush=True)
    return server


def serve(args: argparse.Namespace) -> int:
    """Run the view until Ctrl-C or SIGTERM."""
    from .connect import check_store, open_store
    from .exits import check_stop

    url = effective_url(args.redis_url)
    with open_store(url, args.timeout, client_cache=True) as store:
        # a server that does not answer is said now, not left to an empty page
        check_store(store, url, args.keys[0] if args.keys else "lumo:view:probe")
        store.max_payload_bytes = args.max_payload_bytes
        server = start_view(args, url, store, list(args.keys), args.pattern, args.max_pixels)
        try:
            while True:
                time.sleep(0.1)
                check_stop()
        except KeyboardInterrupt:
            return 130
        finally:
            server.stop()


def run(args: argparse.Namespace) -> int:
    check_view_options(args)
    _importable()
    return serve(args)


@contextmanager
def view_of(args: argparse.Namespace, url: str, keys: list[str]) -> Iterator[None]:
    """`demo --view`: the view of the demo's `keys`, from a store of its own (its reads are
    counted in the server's figures with the demo's), while the block runs."""
    if not args.view:
        yield
        return
    from .connect import open_store

    _importable()
    with open_store(url, args.timeout, client_cache=True) as store:
        server = start_view(args, url, store, keys, DEFAULT_PATTERN)
        try:
            yield
        finally:
            server.stop()
