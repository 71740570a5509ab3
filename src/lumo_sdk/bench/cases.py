"""The cases of a run: every way of reading the benchmark payload, as whole polls and as stages
timed alone, built around one set of clients and readers."""

from __future__ import annotations

import base64
import functools
import importlib
import inspect
import io
import json
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from .result import CACHED, CV2, FLOOR, NEW, PACKAGE, PILLOW, REPEAT, Case
from .timing import Timed

__all__ = [
    "Subject",
    "cache_support",
    "check_reader",
    "peer_decoders",
    "poll_cases",
    "stage_cases",
    "wake_support",
]

_PEERS_EXTRA = "the package's 'bench' extra (opencv-python-headless, Pillow)"

Decoder = Callable[[bytes], Any]


@dataclass
class Subject:
    """What the cases read: the payload under ``key``, as stored (``raw``), parsed, and its
    JPEG bytes; the package's reader over ``wrapper`` and the common way's redis-py client."""

    key: str
    raw: bytes
    parsed: dict[str, Any]
    jpeg: bytes
    wrapper: Any  # RedisWrapper
    reader: Any  # FrameReader
    consumer: Any  # LumoData
    plain: Any  # redis.Redis with its defaults
    decoders: dict[str, Decoder]


def _simplejpeg() -> Any:
    return importlib.import_module("simplejpeg")  # ships no type information


def poll_cases(subject: Subject, cached_reader: Any | None) -> list[Timed]:
    """Whole polls: the package's new, repeat and (with ``cached_reader``) cached repeat poll,
    the floors, and the common way with each peer decoder."""
    import orjson

    simplejpeg = _simplejpeg()
    reader, get, key, jpeg = subject.reader, subject.plain.get, subject.key, subject.jpeg
    colorspace = subject.consumer.colorspace

    def forget() -> None:
        # outside the timed region: the next poll reads the payload as a new frame
        reader._last_ts = None
        reader._last_frame_id = None

    def floor_new() -> Any:
        # the GET answers the whole payload; the decode is of the JPEG bytes alone
        get(key)
        return simplejpeg.decode_jpeg(jpeg, colorspace)

    polls = [
        Timed(Case(PACKAGE, NEW), reader.get_frame, forget),
        Timed(Case(PACKAGE, REPEAT), reader.get_frame),
        Timed(Case(FLOOR, NEW), floor_new),
        Timed(Case(FLOOR, REPEAT), lambda: orjson.loads(get(key))),
    ]
    if cached_reader is not None:
        polls.append(Timed(Case(PACKAGE, CACHED), cached_reader.get_frame))
    for peer, decode in subject.decoders.items():

        def common_way(decode: Decoder = decode) -> Any:
            data = json.loads(get(key))
            return decode(base64.b64decode(data["frame"]))

        polls.append(Timed(Case(peer, NEW), common_way))
    return polls


def stage_cases(subject: Subject) -> list[Timed]:
    """Each stage of each way alone: GET, parse, the repeat check, base64 and the decode."""
    import orjson
    import pybase64

    simplejpeg = _simplejpeg()
    get, key, raw, parsed, jpeg = (
        subject.plain.get,
        subject.key,
        subject.raw,
        subject.parsed,
        subject.jpeg,
    )
    text, consumer, wrapper = parsed["frame"], subject.consumer, subject.wrapper
    package_get, package_parse = _package_read(wrapper, key, raw)
    stages = [
        Timed(Case(PACKAGE, "GET"), package_get),
        Timed(Case(PACKAGE, "parse"), package_parse),
        Timed(Case(PACKAGE, "check"), lambda: subject.reader._is_new(parsed)),
        Timed(Case(PACKAGE, "base64"), lambda: pybase64.b64decode(text, validate=True)),
        Timed(Case(PACKAGE, "decode"), lambda: consumer._decode_jpeg(jpeg, parsed["meta"])),
        Timed(Case(FLOOR, "GET"), lambda: get(key)),
        Timed(Case(FLOOR, "parse"), lambda: orjson.loads(raw)),
        Timed(Case(FLOOR, "decode"), lambda: simplejpeg.decode_jpeg(jpeg, consumer.colorspace)),
    ]
    for peer, decode in subject.decoders.items():
        stages += [
            Timed(Case(peer, "GET"), lambda: get(key)),
            Timed(Case(peer, "parse"), lambda: json.loads(raw)),
            Timed(Case(peer, "base64"), lambda: base64.b64decode(text)),
            Timed(Case(peer, "decode"), functools.partial(decode, jpeg)),
        ]
    return stages


def _package_read(
    wrapper: Any, key: str, raw: bytes
) -> tuple[Callable[[], Any], Callable[[], Any]]:
    """The store client's read in its two stages: on a single server the GET that receives
    the payload split at its frame text (the text's check and its str included), then the
    parse of the small parts; elsewhere redis-py's GET, then the payload parse."""
    from lumo_sdk.redis.payload.parse import loads_payload, loads_split

    gets = getattr(wrapper, "_gets", None)
    if gets is None:
        return (lambda: wrapper.client.get(key)), (lambda: loads_payload(raw))
    limit = wrapper.max_payload_bytes

    def whole(view: memoryview, start: int, end: int) -> tuple[bytes]:
        return (bytes(view[start:end]),)

    def split(*pieces: Any) -> tuple[Any, ...]:
        return pieces

    sample = gets.get(key, limit, whole, split)
    if len(sample) == 4:
        return (lambda: gets.get(key, limit, whole, split)), (lambda: loads_split(*sample))
    return (lambda: gets.get(key, limit, whole, split)), (lambda: loads_payload(sample[0]))


def peer_decoders() -> tuple[dict[str, Decoder], dict[str, str]]:
    """The common way's decoders that are installed, and why the others are not measured."""
    decoders: dict[str, Decoder] = {}
    missing: dict[str, str] = {}
    try:
        import cv2
    except ImportError:
        missing[CV2] = f"opencv-python-headless not installed ({_PEERS_EXTRA})"
    else:

        def cv2_decode(buf: bytes) -> Any:
            return cv2.imdecode(np.frombuffer(buf, np.uint8), cv2.IMREAD_COLOR)

        decoders[CV2] = cv2_decode
    try:
        from PIL import Image
    except ImportError:
        missing[PILLOW] = f"Pillow not installed ({_PEERS_EXTRA})"
    else:

        def pillow_decode(buf: bytes) -> Any:
            with Image.open(io.BytesIO(buf)) as im:
                return np.asarray(im)

        decoders[PILLOW] = pillow_decode
    return decoders, missing


def cache_support(wrapper_type: type) -> str | None:
    """Why the store client cannot answer repeats from memory, or None when it can."""
    try:
        parameters = inspect.signature(wrapper_type).parameters
    except (TypeError, ValueError):
        return "not measured: this RedisWrapper has no client_cache"
    if "client_cache" not in parameters:
        return "not measured: this RedisWrapper has no client_cache"
    return None


def wake_support(wrapper_type: type) -> str | None:
    """Why the wake latency cannot be measured, or None when it can."""
    reason = cache_support(wrapper_type)
    if reason is None and not callable(getattr(wrapper_type, "wait_for_change", None)):
        reason = "not measured: this RedisWrapper has no wait_for_change"
    return reason


def check_reader(reader: Any, shape: tuple[int, ...]) -> None:
    """The reader answers the benchmark frame as new once, then as a repeat."""
    is_new, frame = reader.get_frame()
    if not is_new or frame is None or frame.shape != shape:
        raise RuntimeError("the reader did not return the benchmark frame")
    repeat_is_new, _ = reader.get_frame()
    if repeat_is_new:
        raise RuntimeError("the reader reported an unchanged payload as new")
