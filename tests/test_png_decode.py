"""PNG frames at every common depth and colour type decode as a reference decoder reads them."""

from __future__ import annotations

import struct
import zlib

import numpy as np
import pybase64
import pytest

from lumo_sdk.redis import LumoData


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _png(samples: np.ndarray, color_type: int, palette: np.ndarray | None = None) -> bytes:
    """A PNG written straight from its samples (big-endian at 16 bits), filter 0 on each row."""
    h, w = samples.shape[:2]
    depth = 16 if samples.dtype == np.uint16 else 8
    rows = samples.astype(">u2" if depth == 16 else np.uint8).reshape(h, -1).view(np.uint8)
    raw = b"".join(b"\x00" + row.tobytes() for row in rows)
    head = struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, 0)
    body = _chunk(b"IHDR", head)
    if palette is not None:
        body += _chunk(b"PLTE", palette.astype(np.uint8).tobytes())
    body += _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body


def _decode(png: bytes, colorspace: str) -> np.ndarray:
    lumo = LumoData("cam-1", colorspace=colorspace)
    payload = {
        "frame": pybase64.b64encode(png).decode(),
        "meta": {"version": 1, "encoder": "png", "ts": 1.0, "frame_id": 1},
    }
    return lumo.parse_lumo_data(payload, encoder="png")["frame"]


def _luma(rgb: np.ndarray) -> np.ndarray:
    return (rgb.astype(np.float32) @ np.array([0.299, 0.587, 0.114], np.float32)).round()


rng = np.random.default_rng(5)
GRAY16 = np.array([[0, 0x100, 0x8000, 0xFFFF, 0x00FF, 0x7FFF]] * 3, np.uint16)
RGB16 = rng.integers(0, 0x10000, (5, 7, 3), dtype=np.uint16)
RGBA16 = rng.integers(0, 0x10000, (5, 7, 4), dtype=np.uint16)
GRAY8 = rng.integers(0, 256, (5, 7), dtype=np.uint8)
RGB8 = rng.integers(0, 256, (5, 7, 3), dtype=np.uint8)
RGBA8 = rng.integers(0, 256, (5, 7, 4), dtype=np.uint8)
LA16 = rng.integers(0, 0x10000, (5, 7, 2), dtype=np.uint16)
PALETTE = rng.integers(0, 256, (16, 3), dtype=np.uint8)
INDICES = rng.integers(0, 16, (5, 7), dtype=np.uint8)

# (PNG, the 8-bit RGB a reference decoder reads, or the 8-bit gray)
CASES = {
    "gray-16": (_png(GRAY16, 0), (GRAY16 >> 8).astype(np.uint8)),
    "gray-8": (_png(GRAY8, 0), GRAY8),
    "gray-alpha-16": (_png(LA16, 4), (LA16[:, :, 0] >> 8).astype(np.uint8)),
    "rgb-16": (_png(RGB16, 2), (RGB16 >> 8).astype(np.uint8)),
    "rgb-8": (_png(RGB8, 2), RGB8),
    "rgba-16": (_png(RGBA16, 6), (RGBA16[:, :, :3] >> 8).astype(np.uint8)),
    "rgba-8": (_png(RGBA8, 6), RGBA8[:, :, :3]),
    "palette": (_png(INDICES, 3, PALETTE), PALETTE[INDICES]),
}


@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("colorspace", ["BGR", "RGB", "GRAY"])
def test_png_decodes_as_the_reference_reads_it(name, colorspace):
    png, expected = CASES[name]
    got = _decode(png, colorspace)
    gray_source = expected.ndim == 2
    if colorspace == "GRAY":
        want = expected if gray_source else _luma(expected)
        assert got.shape == want.shape
        assert np.abs(got.astype(np.int32) - want).max() <= 1
        return
    rgb = np.repeat(expected[:, :, None], 3, axis=2) if gray_source else expected
    want = rgb[:, :, ::-1] if colorspace == "BGR" else rgb
    assert np.array_equal(got, want)


@pytest.mark.parametrize("name", sorted(CASES))
def test_png_decodes_as_opencv_reads_it(name):
    cv2 = pytest.importorskip("cv2")
    png, _ = CASES[name]
    reference = cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_COLOR)
    assert np.array_equal(_decode(png, "BGR"), reference)
