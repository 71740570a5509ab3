"""`lumo-frames publish`: put frames under a stream's key in the payload layout.

A JPEG file goes out as it is, other images and video frames through the stream data object's
encoders. Ctrl-C stops publishing; what was published stays in the store; the exit status
is 130.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Iterator
from typing import Any

from lumo_sdk.redis.utils import Encoder

from .connect import URL_HELP, check_store, effective_url, open_store
from .errors import CliError, redis_failure
from .options import Size, add_connection_options, parse_size, positive_float, positive_int, quality
from .sources import Item, image_items, synthetic_items, video_fps, video_items

__all__ = ["add_parser", "run"]


def add_parser(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "publish",
        help="publish image files, a video or synthetic frames under a key",
        description="Publish frames under a stream's key in the payload layout that "
        "FrameReader reads. A JPEG file is sent as it is; other images go through the encoders.",
    )
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument(
        "--images",
        nargs="+",
        metavar="PATH",
        help="image files, in order; a folder stands for its image files, in name order",
    )
    source.add_argument("--video", metavar="FILE", help="a video file (extra 'video')")
    source.add_argument(
        "--synthetic", action="store_true", help="synthetic moving frames with a frame counter"
    )
    p.add_argument("--key", required=True, help="the stream's Redis key, e.g. lumo:frames:cam-1")
    p.add_argument(
        "--fps",
        type=positive_float,
        metavar="F",
        help="frames per second (default: the video's own rate, else 10)",
    )
    p.add_argument("--loop", action="store_true", help="start again at the end of the images/video")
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
        type=positive_float,
        metavar="S",
        help="let the key expire S seconds after the last frame",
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


def _items(args: argparse.Namespace) -> tuple[Iterator[Item], float]:
    if args.images:
        return image_items(args.images, args.loop, args.encoder == Encoder.JPG), args.fps or 10.0
    if args.video:
        fps = args.fps or video_fps(args.video) or 10.0
        return video_items(args.video, args.loop), fps
    return synthetic_items(args.size), args.fps or 10.0


def run(args: argparse.Namespace) -> int:
    from redis.exceptions import RedisError

    from lumo_sdk.redis.urls import mask_url

    if not args.key or args.key != args.key.strip():
        raise CliError(f"invalid key {args.key!r}: empty or with surrounding white space")
    url = effective_url(args.redis_url)
    items, fps = _items(args)
    make = _Payloads(args.key, args.encoder, args.quality)
    period = 1.0 / fps
    sent = 0
    interrupted = False
    with open_store(url, args.timeout) as store:
        check_store(store, url, args.key)
        start = due = time.monotonic()
        next_report = start + 2.0
        try:
            for item in items:
                try:
                    payload = make(item)
                except ValueError as exc:
                    raise CliError(f"cannot encode {item.label}: {exc}") from None
                try:
                    store.write_lumo_data(args.key, payload, ttl=args.ttl)
                except (RedisError, OSError) as exc:
                    raise redis_failure(url, exc) from None
                except ValueError as exc:
                    raise CliError(f"cannot publish {item.label}: {exc}") from None
                sent += 1
                now = time.monotonic()
                if args.images and not args.loop:
                    print(f"published {item.label} as frame {sent - 1}", flush=True)
                elif now >= next_report:
                    print(f"published {sent} frames ({sent / (now - start):.1f}/s)", flush=True)
                    next_report = now + 2.0
                if args.count is not None and sent >= args.count:
                    break
                due += period
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                else:
                    due = time.monotonic()
        except KeyboardInterrupt:
            interrupted = True
    elapsed = time.monotonic() - start
    print(
        f"Published {sent} frames to {args.key!r} at {mask_url(url)} in {elapsed:.1f} s", flush=True
    )
    return 130 if interrupted else 0
