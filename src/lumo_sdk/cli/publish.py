"""`lumo-frames publish`: put frames under a stream's key in the payload layout.

A JPEG file goes out as it is, other images and video frames through the stream data object's
encoders. A server that goes away is retried for a while, as `watch` does, with the frame
that failed. Ctrl-C or SIGTERM stops publishing; what was published stays in the store; the
exit status is 130 (143 for SIGTERM).
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Iterator
from contextlib import ExitStack
from typing import Any

from lumo_sdk.redis.utils import Encoder

from .connect import URL_FORMS_HELP, URL_HELP, check_store, effective_url, open_store
from .errors import CliError, redis_failure
from .exits import check_stop
from .options import (
    MAX_FPS,
    MAX_TTL,
    MIN_FPS,
    HelpWithExamples,
    Size,
    add_connection_options,
    add_key_option,
    frame_rate,
    non_negative_float,
    parse_size,
    positive_int,
    quality,
    ttl_seconds,
)
from .retry import Backoff, store_errors
from .sources import Item, Video, image_items, synthetic_items

__all__ = ["add_parser", "run"]

_EXAMPLES = """\
examples:
  lumo-frames publish --synthetic --key lumo:frames:cam-1 --fps 15
  lumo-frames publish --images shots/ --key lumo:frames:cam-1 --loop
  lumo-frames publish --video clip.mp4 --key lumo:frames:cam-1 --loop
  lumo-frames publish --video 0 --key lumo:frames:webcam          # the first camera
  lumo-frames publish --video rtsp://camera.local/stream --key lumo:frames:door"""


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "publish",
        help="publish image files, a video or synthetic frames under a key",
        description="Publish frames under a stream's key in the payload layout that "
        "FrameReader reads. A JPEG file is sent as it is; other images go through the encoders.",
        epilog=f"{_EXAMPLES}\n\n{URL_FORMS_HELP}",
        formatter_class=HelpWithExamples,
    )
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument(
        "--images",
        nargs="+",
        metavar="PATH",
        help="image files, in order; a folder stands for its image files, in name order",
    )
    source.add_argument(
        "--video",
        metavar="SOURCE",
        help="what OpenCV's VideoCapture opens: a video file, a camera's index (0) or device "
        "(/dev/video0), or a stream URL (rtsp://, http://...) (extra 'video')",
    )
    source.add_argument(
        "--synthetic", action="store_true", help="synthetic moving frames with a frame counter"
    )
    add_key_option(p)
    p.add_argument(
        "--fps",
        type=frame_rate,
        metavar="F",
        help=f"frames per second, {MIN_FPS:g} to {MAX_FPS:g} (default: the video's own rate, "
        "else 10)",
    )
    p.add_argument(
        "--loop",
        action="store_true",
        help="start again at the end of the images or of a video file",
    )
    p.add_argument("--count", type=positive_int, metavar="N", help="stop after N frames")
    p.add_argument(
        "--size",
        type=parse_size,
        default=Size(640, 360),
        metavar="WxH",
        help="size of synthetic frames (default 640x360)",
    )
    p.add_argument(
        "--encoder",
        choices=Encoder.ALL,
        default=Encoder.JPG,
        help=f"encoding of frames that are not JPEG files already (default {Encoder.JPG})",
    )
    p.add_argument(
        "--quality",
        type=quality,
        default=90,
        metavar="Q",
        help="JPEG quality when encoding (default 90)",
    )
    p.add_argument(
        "--ttl",
        type=ttl_seconds,
        metavar="S",
        help=f"let the key expire S seconds after the last frame (at most {MAX_TTL:g}: a year)",
    )
    p.add_argument(
        "--retry-for",
        type=non_negative_float,
        default=30.0,
        metavar="S",
        help="when the server goes away, retry the frame for up to S seconds, then stop "
        "(default 30)",
    )
    p.add_argument(
        "--replace",
        action="store_true",
        help="publish over a value under KEY that readers cannot use (by default such a "
        "value is named and kept)",
    )
    add_connection_options(p, url_help=URL_HELP)
    p.set_defaults(run=run)


class _Payloads:
    """Turns source items into payloads, numbering frames from 0."""

    def __init__(self, key: str, encoder: str, q: int) -> None:
        from lumo_sdk.redis.lumo_data import LumoData
        from lumo_sdk.redis.urls import parse_redis_key

        # the payload's "source" names the stream of a key made by gen_redis_key_local
        try:
            src_id, module = parse_redis_key(key)
        except ValueError:
            src_id, module = "published", "frames"
        self._color = LumoData(src_id, module)
        self._gray = LumoData(src_id, module, colorspace="GRAY")
        self._encoder = encoder
        self._quality = q
        self.frame_id = 0

    def __call__(self, item: Item) -> dict[str, Any]:
        frame_id = self.frame_id
        self.frame_id += 1
        if item.jpeg is not None:
            assert item.shape is not None
            return self._color.wrap_encoded(item.jpeg, item.shape, frame_id=frame_id)
        assert item.image is not None
        lumo = self._gray if item.image.ndim == 2 else self._color
        return lumo.create_lumo_data(
            item.image, frame_id=frame_id, encoder=self._encoder, quality=self._quality
        )


def _items(args: argparse.Namespace, stack: ExitStack) -> tuple[Iterator[Item], float]:
    if args.images:
        return image_items(args.images, args.loop, args.encoder == Encoder.JPG), args.fps or 10.0
    if args.video:
        video = stack.enter_context(Video(args.video, args.loop))
        return video.items(), args.fps or video.fps() or 10.0
    return synthetic_items(args.size), args.fps or 10.0


class _Sender:
    """Writes payloads under the key, asking a lost server again with the same payload for up
    to --retry-for seconds; counts what went out."""

    def __init__(self, args: argparse.Namespace, url: str, store: Any) -> None:
        self._args = args
        self._url = url
        self._store = store
        self._backoff = Backoff(args.retry_for)
        self._errors = store_errors()
        self.sent = 0

    def send(self, item: Item, payload: dict[str, Any]) -> bool:
        """True once written; False when the server came back after a loss (the pace starts
        again); CliError when it stayed lost."""
        from redis.exceptions import ResponseError

        from lumo_sdk.redis.urls import mask_url, mask_urls_in

        was_lost = False
        while True:
            try:
                self._store.write_lumo_data(self._args.key, payload, ttl=self._args.ttl)
                break
            except ResponseError as exc:
                raise redis_failure(self._url, exc, self._args.key) from None
            except self._errors as exc:
                wait = self._backoff.lost()
                if wait is None:
                    failure = redis_failure(self._url, exc, self._args.key, first_contact=False)
                    raise CliError(f"{failure}; gave up after {self._args.retry_for:g} s") from None
                if not was_lost:
                    detail = mask_urls_in(str(exc) or type(exc).__name__, self._url)
                    print(f"Redis at {mask_url(self._url)} lost: {detail}; retrying", flush=True)
                    was_lost = True
                time.sleep(wait)
            except ValueError as exc:
                raise CliError(f"cannot publish {item.label}: {exc}") from None
        if self._backoff.answered():
            print(f"Redis at {mask_url(self._url)} answers again", flush=True)
        self.sent += 1
        return not was_lost


def run(args: argparse.Namespace) -> int:
    from lumo_sdk.redis.urls import mask_url

    url = effective_url(args.redis_url)
    make = _Payloads(args.key, args.encoder, args.quality)
    interrupted = False
    with ExitStack() as stack:
        items, fps = _items(args, stack)
        store = stack.enter_context(open_store(url, args.timeout))
        _check_key(store, url, args.key, args.replace)
        sender = _Sender(args, url, store)
        start = time.monotonic()
        try:
            _publish(args, items, make, sender, 1.0 / fps)
        except KeyboardInterrupt:
            interrupted = True
    elapsed = time.monotonic() - start
    print(
        f"Published {sender.sent} frames to {args.key!r} at {mask_url(url)} in {elapsed:.1f} s",
        flush=True,
    )
    return 130 if interrupted else 0


def _check_key(store: Any, url: str, key: str, replace: bool) -> None:
    """Read the key once: a server that does not answer is reported before any work, and a
    value there that readers cannot use is named, then kept unless told to replace it."""
    from redis.exceptions import ResponseError

    try:
        check_store(store, url, key)
        return
    except CliError as exc:
        cause = exc.__context__
        if not isinstance(cause, (ValueError, ResponseError)):
            raise
        found = str(exc)
    if replace:
        print(f"key {key!r} held a value readers cannot use ({found}); replacing it", flush=True)
        return
    raise CliError(
        f"key {key!r} already holds a value that readers cannot use ({found}); to publish "
        f"over it pass --replace, or see what it holds with 'lumo-frames check {key}'"
    )


def _publish(
    args: argparse.Namespace, items: Iterator[Item], make: _Payloads, sender: _Sender, period: float
) -> None:
    start = due = time.monotonic()
    next_report = start + 2.0
    for item in items:
        check_stop()
        try:
            payload = make(item)
        except ValueError as exc:
            raise CliError(f"cannot encode {item.label}: {exc}") from None
        if not sender.send(item, payload):
            due = time.monotonic()  # after an outage: carry on at the rate, no burst
        sent = sender.sent
        now = time.monotonic()
        if args.images and not args.loop:
            print(f"published {item.label} as frame {sent - 1}", flush=True)
        elif now >= next_report:
            print(f"published {sent} frames ({sent / (now - start):.1f}/s)", flush=True)
            next_report = now + 2.0
        if args.count is not None and sent >= args.count:
            return
        due += period
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            due = time.monotonic()
