"""`lumo-frames check KEY...`: what a reader will make of each stored payload, and each fix.

All keys are read in one pipelined round trip (one GET each), then judged by
:func:`lumo_sdk.redis.payload_check.check_payload`. Exit status 0 when every key is usable, 1
when any is not, 2 on bad usage or when the server cannot be read.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from .connect import URL_FORMS_HELP, URL_HELP, effective_url
from .errors import CliError, redis_failure
from .options import (
    HelpWithExamples,
    add_bound_options,
    add_connection_options,
    positive_int,
    stream_key,
)

__all__ = ["add_parser", "run"]

USAGE_OR_CONNECTION = 2

_EXAMPLES = """\
examples:
  lumo-frames check lumo:frames:cam-1               # one stream: usable, or what is wrong
  lumo-frames check lumo:frames:cam-1 lumo:frames:cam-2 --json | jq .problems"""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "check",
        help="say what a reader will make of each key's payload, with a fix for each problem",
        description="Read each KEY once and say what a reader will make of its payload: for "
        "a usable one its encoder, shape, sizes, frame_id, ts, age and result fields; for "
        "another each problem, naming the field, and its fix. Exit status 0 when every key "
        "is usable, 1 when any is not, 2 on bad usage or a server that cannot be read.",
        epilog=f"{_EXAMPLES}\n\n{URL_FORMS_HELP}",
        formatter_class=HelpWithExamples,
    )
    p.add_argument("keys", nargs="+", type=stream_key, metavar="KEY", help="a stream's key")
    add_connection_options(p, url_help=URL_HELP)
    p.add_argument("--json", action="store_true", help="one JSON object per key, a line each")
    add_bound_options(
        p,
        bytes_help="the readers' RedisWrapper(max_payload_bytes=...)",
        pixels_help="the readers' LumoData(max_pixels=...)",
    )
    p.add_argument(
        "--max-scans",
        type=positive_int,
        default=16,
        metavar="N",
        help="the readers' LumoData(max_scans=...) (default 16)",
    )
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from lumo_sdk.redis.payload_check import check_payload

    url = effective_url(args.redis_url)
    try:
        values = _read(url, args)
    except CliError as exc:
        print(f"lumo-frames: error: {exc}", file=sys.stderr, flush=True)
        return USAGE_OR_CONNECTION
    usable = True
    for key, value in zip(args.keys, values):
        report = check_payload(
            key,
            value,
            max_payload_bytes=args.max_payload_bytes,
            max_pixels=args.max_pixels,
            max_scans=args.max_scans,
        )
        usable = usable and report.usable
        if args.json:
            print(json.dumps(report.as_dict(), default=repr), flush=True)
        else:
            print(_text(report), flush=True)
    return 0 if usable else 1


def _read(url: str, args: argparse.Namespace) -> list[Any]:
    """The stored bytes of every key in one round trip; a key the server refused (WRONGTYPE)
    is a usage error of its own."""
    import redis

    from lumo_sdk.redis.errors import PayloadError, PayloadFormatError

    from .connect import open_store

    with open_store(url, args.timeout) as store:
        store.max_payload_bytes = max(store.max_payload_bytes, args.max_payload_bytes)
        try:
            values = store.read_many_raw(list(args.keys))
        except (redis.RedisError, OSError) as exc:
            raise redis_failure(url, exc, args.keys[0]) from None
    answers: list[Any] = []
    for key, value in zip(args.keys, values):
        if isinstance(value, redis.ResponseError):
            value = PayloadFormatError(f"the GET of key {key!r} failed: {value}")
        elif isinstance(value, redis.RedisError):
            raise redis_failure(url, value, key)
        answers.append(value if isinstance(value, (bytes, PayloadError)) or value is None else None)
    return answers


def _text(report: Any) -> str:
    if not report.usable:
        lines = [f"{report.key}: NOT USABLE ({len(report.problems)} problem(s))"]
        for p in report.problems:
            lines.append(f"  {p.field}: {p.found}")
            lines.append(f"    fix: {p.fix}")
        return "\n".join(lines)
    age = "unknown (no ts)" if report.age is None else f"{report.age:.3f} s"
    results = ", ".join(f"{name} ({kind})" for name, kind in report.results.items()) or "none"
    return "\n".join(
        [
            f"{report.key}: usable",
            f"  encoder {report.encoder or 'jpg (default)'}, image {_shape(report.image_shape)}"
            f" (meta.shape {_shape(report.shape)})",
            f"  payload {report.payload_bytes} bytes, image {report.image_bytes} bytes encoded",
            f"  frame_id {report.frame_id!r}, ts {report.ts!r}, age {age}",
            f"  result fields: {results}",
        ]
    )


def _shape(shape: list[int] | None) -> str:
    return "none" if shape is None else "x".join(str(v) for v in shape)
