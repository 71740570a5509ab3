"""Bad stored values through the whole pipeline: real redis-server, RedisWrapper, FrameReader and
LumoData.

Each bad value is stored raw under the stream's key and polled; it must raise its own clear error
(the reader passes it on unchanged), keep the process's memory bounded, and leave the reader able to
read the valid payload stored after it.
"""

from __future__ import annotations

import io
import os
import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Callable

import numpy as np
import orjson
import pybase64
import pytest
import simplejpeg

from lumo_sdk.redis import (
    Encoder,
    FrameDecodeError,
    ImageTooLargeError,
    LumoData,
    PayloadFormatError,
    PayloadTooLargeError,
    RedisWrapper,
)
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis

MAX_PAYLOAD = 4 * 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")
# Generous: a decode of any of the bombs below would need 400 MB (PNG) to 12 GB (JPEG).
PEAK_BOUND = 150 * 2**20
# What one refused value may leave behind in the process.
KEPT_BOUND = 40 * 2**20
H, W = 48, 64


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def _status_kb(field: str) -> int | None:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return None


def reset_peak() -> bool:
    """Reset the process's peak RSS (VmHWM) to its current RSS, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return True


def _image() -> np.ndarray:
    image = np.zeros((H, W, 3), dtype=np.uint8)
    image[:, : W // 2] = (30, 120, 210)
    image[:, W // 2 :] = (200, 60, 10)
    return image


def _jpeg() -> bytes:
    return simplejpeg.encode_jpeg(_image(), 90, "BGR", "420")


def _meta(frame_id: int, **extra: object) -> dict[str, object]:
    meta: dict[str, object] = {
        "ts": 1000.0 + frame_id,
        "source": {"frame_id": frame_id, "src_id": "bad-input", "module": "frames"},
    }
    meta.update(extra)
    return meta


def _payload(frame_id: int, frame: bytes | str, **meta_extra: object) -> bytes:
    text = frame if isinstance(frame, str) else pybase64.b64encode(frame).decode()
    return orjson.dumps({"meta": _meta(frame_id, **meta_extra), "frame": text})


def _jpeg_claiming(height: int, width: int) -> bytes:
    """A real JPEG whose frame header (SOF0) says ``height`` x ``width``."""
    data = bytearray(_jpeg())
    sof = data.find(b"\xff\xc0")
    assert sof > 0, "no baseline frame header"
    struct.pack_into(">HH", data, sof + 5, height, width)
    return bytes(data)


def _png_chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def _png_bomb(side: int = 10_000) -> bytes:
    """A valid 1-bit grayscale PNG of side x side pixels: some 12 kB that decode to 100 M pixels."""
    row = b"\x00" + b"\x00" * ((side + 7) // 8)
    packer = zlib.compressobj(9)
    body = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    header = struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + _png_chunk(b"IHDR", header)
        + _png_chunk(b"IDAT", body)
        + _png_chunk(b"IEND", b"")
    )


def _png() -> bytes:
    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(_image()[:, :, ::-1]).save(buf, format="PNG")
    return buf.getvalue()


def _nested(depth: int, open_: bytes, close: bytes, inner: bytes = b"") -> bytes:
    return open_ * depth + inner + close * depth


@dataclass(frozen=True)
class Case:
    name: str
    stored: Callable[[int], bytes]
    error: type[BaseException]
    message: str
    encoder: str = Encoder.JPG
    # decode failures move the stream position (a repeat is not decoded again); read failures do not
    advances: bool = False


CASES = [
    Case("not-json", lambda i: b"{this is not json", PayloadFormatError, "is not valid JSON"),
    Case("json-array", lambda i: b"[1, 2, 3]", PayloadFormatError, "is a JSON array"),
    Case("json-string", lambda i: b'"a frame"', PayloadFormatError, "is a JSON string"),
    Case("json-number", lambda i: b"42", PayloadFormatError, "is a JSON number"),
    Case(
        "non-utf8",
        lambda i: b'{"meta": {"ts": 1}, "frame": "\xff\xfe\xfa"}',
        PayloadFormatError,
        "is not valid JSON",
    ),
    Case(
        "nested-arrays-100k",
        lambda i: _nested(100_000, b"[", b"]"),
        PayloadFormatError,
        "is not valid JSON",
    ),
    Case(
        "nested-objects-100k",
        lambda i: _nested(100_000, b'{"a":', b"}", b"1"),
        PayloadFormatError,
        "is not valid JSON",
    ),
    Case(
        "over-max-payload-bytes",
        lambda i: orjson.dumps({"meta": _meta(i), "frame": "A" * (MAX_PAYLOAD + 1024)}),
        PayloadTooLargeError,
        "over the limit",
    ),
    Case(
        "invalid-base64",
        lambda i: _payload(i, "!!!not*base64***"),
        FrameDecodeError,
        "invalid base64",
        advances=True,
    ),
    Case(
        "truncated-jpeg",
        lambda i: _payload(i, _jpeg()[: len(_jpeg()) // 2]),
        FrameDecodeError,
        "JPEG",
        advances=True,
    ),
    Case(
        "jpeg-header-65000x65000",
        lambda i: _payload(i, _jpeg_claiming(65_000, 65_000)),
        ImageTooLargeError,
        "65000x65000",
        advances=True,
    ),
    Case(
        "not-a-jpeg",
        lambda i: _payload(i, b"GIF89a" + b"\x00" * 64),
        FrameDecodeError,
        "JPEG",
        advances=True,
    ),
    Case(
        "png-bomb",
        lambda i: _payload(i, PNG_BOMB, encoder="png"),
        ImageTooLargeError,
        "10000x10000",
        encoder=Encoder.PNG,
        advances=True,
    ),
    Case(
        "truncated-png",
        lambda i: _payload(i, _png()[:40], encoder="png"),
        FrameDecodeError,
        "PNG",
        encoder=Encoder.PNG,
        advances=True,
    ),
    Case(
        "raw-shape-mismatch",
        lambda i: _payload(i, b"\x00" * 100, encoder="raw", shape=[H, W, 3]),
        FrameDecodeError,
        "does not match shape",
        encoder=Encoder.RAW,
        advances=True,
    ),
    Case(
        "raw-without-shape",
        lambda i: _payload(i, b"\x00" * 100, encoder="raw"),
        PayloadFormatError,
        "shape",
        encoder=Encoder.RAW,
        advances=True,
    ),
    Case(
        "frame-not-text",
        lambda i: orjson.dumps({"meta": _meta(i), "frame": 12345}),
        PayloadFormatError,
        "must be base64 text",
        advances=True,
    ),
    # the store client refuses these (the reader alone would fail on a missing get)
    Case(
        "meta-text",
        lambda i: orjson.dumps({"meta": "cam", "frame": ""}),
        PayloadFormatError,
        'has a "meta" that is a JSON string, expected a JSON object',
    ),
    Case(
        "meta-list",
        lambda i: orjson.dumps({"meta": [1], "frame": "AAAA"}),
        PayloadFormatError,
        'has a "meta" that is a JSON array',
    ),
    Case(
        "meta-null",
        lambda i: orjson.dumps({"meta": None, "frame": ""}),
        PayloadFormatError,
        'has a "meta" that is a JSON null',
    ),
    Case(
        "source-number",
        lambda i: orjson.dumps({"meta": {"ts": 1000.0 + i, "source": 7}, "frame": ""}),
        PayloadFormatError,
        'has a "meta"."source" that is a JSON number',
    ),
    Case(
        "source-text",
        lambda i: orjson.dumps({"meta": {"ts": 1000.0 + i, "source": "cam"}, "frame": ""}),
        PayloadFormatError,
        'has a "meta"."source" that is a JSON string, expected a JSON object',
    ),
]

PNG_BOMB: bytes = _png_bomb()


@pytest.fixture(scope="module")
def server() -> Iterator[EmbeddedRedis]:
    with EmbeddedRedis() as started:
        yield started


@pytest.fixture(scope="module")
def wrapper(server: EmbeddedRedis) -> Iterator[RedisWrapper]:
    with RedisWrapper(
        server.url, socket_timeout=10.0, socket_connect_timeout=2.0, max_payload_bytes=MAX_PAYLOAD
    ) as client:
        yield client


VALID = {
    Encoder.JPG: lambda i: _payload(i, _jpeg()),
    Encoder.PNG: lambda i: _payload(i, _png(), encoder="png"),
    Encoder.RAW: lambda i: _payload(
        i, np.ascontiguousarray(_image()[:, :, ::-1]).tobytes(), encoder="raw", shape=[H, W, 3]
    ),
}


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_bad_value_then_valid_payload(case: Case, wrapper: RedisWrapper) -> None:
    data = LumoData(f"bad-{case.name}")
    key = data.redis_key
    reader = FrameReader(wrapper, key, data, case.encoder)

    # a valid frame first, so that the stream position is a real one
    wrapper.client.set(key, VALID[case.encoder](1))
    is_new, frame = reader.get_frame()
    assert is_new is True and frame is not None

    stored = case.stored(2)
    wrapper.client.set(key, stored)
    del stored
    rss_before = rss_bytes()
    peak_known = reset_peak()
    with pytest.raises(case.error) as failed:
        reader.get_frame()
    peak = _status_kb("VmHWM") if peak_known else None
    rss_after = rss_bytes()

    assert type(failed.value) is case.error
    message = str(failed.value)
    assert case.message in message, message
    if issubclass(case.error, ValueError):
        assert key in message, f"the error does not name the stream: {message}"
    if peak is not None:
        assert peak - rss_before < PEAK_BOUND, f"peak RSS grew by {(peak - rss_before) >> 20} MiB"
    assert rss_after - rss_before < KEPT_BOUND, f"RSS grew by {(rss_after - rss_before) >> 20} MiB"

    # polled again: a read failure repeats, a decode failure is a repeat and is not decoded again
    if case.advances:
        assert reader.get_frame() == (False, None)
        assert reader.receive_metadata() == (False, None, None)
        assert reader._last_frame_id == 2
    else:
        with pytest.raises(case.error):
            reader.receive_metadata()
        assert (reader._last_ts, reader._last_frame_id) == (1001.0, 1)

    # the valid payload after it is read normally
    wrapper.client.set(key, VALID[case.encoder](3))
    is_new, frame, record = reader.receive_metadata()
    assert is_new is True
    assert isinstance(frame, np.ndarray) and frame.shape == (H, W, 3)
    assert np.abs(frame.astype(int) - _image().astype(int)).mean() < 4
    assert record["meta"]["source"]["frame_id"] == 3
    assert reader.get_frame() == (False, None)


def test_many_bad_values_do_not_grow_memory(wrapper: RedisWrapper) -> None:
    """Each refused value, a few hundred times over: nothing is kept per failure."""
    data = LumoData("bad-loop")
    readers = {enc: FrameReader(wrapper, data.redis_key, data, enc) for enc in VALID}
    cheap = [c for c in CASES if c.name not in ("over-max-payload-bytes", "png-bomb")]
    stored = [(c, c.stored(2)) for c in cheap]

    def one_round() -> None:
        for case, value in stored:
            reader = readers[case.encoder]
            reader._last_ts = reader._last_frame_id = None  # make every value a new frame again
            wrapper.client.set(data.redis_key, value)
            with pytest.raises(case.error):
                reader.get_frame()

    for _ in range(20):
        one_round()
    before = rss_bytes()
    rounds = 100
    for _ in range(rounds):
        one_round()
    growth = rss_bytes() - before
    assert growth < 20 * 2**20, (
        f"RSS grew by {growth >> 20} MiB over {rounds * len(stored)} failures"
    )
