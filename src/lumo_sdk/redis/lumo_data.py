"""Per-stream data object: payload encoding (producer side) and decoding (consumer side).

Payload layout, shared by producers and consumers::

    {"meta": {"ts": <float seconds>,
              "source": {"frame_id": <int>, "src_id": ..., "module": ...},
              "encoder": "jpg", "shape": [h, w, c]},
     "frame": <base64 text of the encoded image>,
     <result fields at top level>}

Decoded frames are C-contiguous, writable ``uint8`` arrays: ``H x W x 3`` in the stream's
colorspace ("BGR", OpenCV's order, or "RGB"), or ``H x W`` for "GRAY" (the channel axis is
dropped, as ``cv2.imread(..., IMREAD_GRAYSCALE)`` does).
"""

from __future__ import annotations

import binascii
import io
import itertools
import struct
import time
from collections.abc import Mapping
from typing import Any

import numpy as np
import pybase64
import simplejpeg

from .errors import (
    FrameDecodeError,
    ImageTooLargeError,
    PayloadFormatError,
    UnsupportedEncoderError,
    UnsupportedVersionError,
)
from .utils import Encoder, gen_redis_key_local

__all__ = ["COLORSPACES", "PAYLOAD_VERSION", "LumoData"]

PAYLOAD_VERSION = 1
COLORSPACES = ("BGR", "RGB", "GRAY")
_RESERVED = ("meta", "frame")
# DCT scales that libjpeg-turbo decodes with its fast reduced-size IDCTs (1/2, 1/4, 1/8);
# the other m/8 scales are slower than decoding at 1/2 and shrinking.
_DCT_DIVISORS = (8, 4, 2)
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_HINT = "PNG frames need Pillow: pip install 'lumo_sdk[png]'"


def _ceil_div(a: int, b: int) -> int:
    return -(-a // b)


def _load_pillow() -> Any:
    try:
        from PIL import Image
    except ImportError as exc:
        raise ImportError(_PNG_HINT) from exc
    return Image


class LumoData:
    """Carries a stream's metadata and turns payloads into frame records.

    Args:
        src_id: the stream's source, for example ``"cam-1"``.
        module: the producing module, ``"frames"`` by default.
        colorspace: channel order of frames given to and returned from this object.
        min_size: ``(h, w)``; JPEGs are decoded at the smallest DCT scale (1/8, 1/4, 1/2 or 1)
            whose size still covers it. PNG and RAW frames are always returned at full size.
        max_pixels: images with more pixels are refused before any pixel is decoded.
    """

    def __init__(
        self,
        src_id: str,
        module: str = "frames",
        *,
        colorspace: str = "BGR",
        min_size: tuple[int, int] | None = None,
        max_pixels: int = 50_000_000,
    ) -> None:
        self.redis_key = gen_redis_key_local(src_id, module)
        self.src_id = src_id
        self.module = module
        if colorspace not in COLORSPACES:
            raise ValueError(f"colorspace must be one of {COLORSPACES}, got {colorspace!r}")
        self.colorspace = colorspace
        if min_size is not None:
            if len(min_size) != 2 or any(type(v) is not int or v < 0 for v in min_size):
                raise ValueError(f"min_size must be (height, width) in pixels, got {min_size!r}")
            min_size = (min_size[0], min_size[1])
        self.min_size = min_size
        if type(max_pixels) is not int or max_pixels <= 0:
            raise ValueError(f"max_pixels must be a positive int, got {max_pixels!r}")
        self.max_pixels = max_pixels
        self._frame_ids = itertools.count()

    def __repr__(self) -> str:
        return (
            f"LumoData({self.src_id!r}, {self.module!r}, colorspace={self.colorspace!r}, "
            f"min_size={self.min_size!r}, max_pixels={self.max_pixels!r})"
        )

    # -- producer side ---------------------------------------------------------------------

    def create_lumo_data(
        self,
        frame: np.ndarray,
        *,
        ts: float | None = None,
        frame_id: int | None = None,
        encoder: str = Encoder.JPG,
        quality: int = 90,
        results: Mapping[str, Any] | None = None,
    ) -> dict[str, Any]:
        """Encode ``frame`` (uint8, ``H x W x 3`` in this object's colorspace, or ``H x W`` for
        GRAY) into a payload; ``results`` become top-level entries."""
        image = self._check_frame(frame)
        h, w = image.shape[:2]
        channels = 1 if image.ndim == 2 else image.shape[2]
        return self.wrap_encoded(
            self._encode(image, encoder, quality),
            (h, w, channels),
            ts=ts,
            frame_id=frame_id,
            encoder=encoder,
            results=results,
        )

    def wrap_encoded(
        self,
        encoded: bytes,
        shape: tuple[int, int, int],
        *,
        ts: float | None = None,
        frame_id: int | None = None,
        encoder: str = Encoder.JPG,
        results: Mapping[str, Any] | None = None,
    ) -> dict[str, Any]:
        """The payload for an image already encoded by ``encoder`` (a JPEG file sent as it is),
        of ``shape`` (h, w, channels); the other arguments as for `create_lumo_data`."""
        fields: dict[str, Any] = {}
        if results is not None:
            for name, value in results.items():
                if type(name) is not str:
                    raise TypeError(f"result names must be str, got {name!r}")
                if name in _RESERVED:
                    raise ValueError(f"result name {name!r} is reserved for the payload itself")
                fields[name] = value
        if frame_id is None:
            frame_id = next(self._frame_ids)
        elif type(frame_id) is not int:
            raise TypeError(f"frame_id must be an int, got {type(frame_id).__name__}")
        ts = time.time() if ts is None else float(ts)
        payload: dict[str, Any] = {
            "meta": {
                "ts": ts,
                "source": {"frame_id": frame_id, "src_id": self.src_id, "module": self.module},
                "encoder": encoder,
                "shape": list(shape),
            },
            "frame": pybase64.b64encode(encoded).decode("ascii"),
        }
        payload.update(fields)
        return payload

    def _check_frame(self, frame: object) -> np.ndarray:
        if not isinstance(frame, np.ndarray) or frame.dtype != np.uint8:
            kind = getattr(frame, "dtype", type(frame).__name__)
            raise TypeError(f"frame must be a uint8 numpy array, got {kind}")
        if self.colorspace == "GRAY":
            if frame.ndim == 3 and frame.shape[2] == 1:
                frame = frame[:, :, 0]
            if frame.ndim != 2:
                raise ValueError(f"a GRAY frame must be H x W, got shape {frame.shape}")
        elif frame.ndim != 3 or frame.shape[2] != 3:
            raise ValueError(
                f"a {self.colorspace} frame must be H x W x 3, got shape {frame.shape}"
            )
        if frame.shape[0] == 0 or frame.shape[1] == 0:
            raise ValueError(f"frame must not be empty, got shape {frame.shape}")
        return np.ascontiguousarray(frame)

    def _encode(self, image: np.ndarray, encoder: str, quality: int) -> bytes:
        if encoder == Encoder.JPG:
            if not 1 <= quality <= 100:
                raise ValueError(f"quality must be within 1..100, got {quality!r}")
            if image.ndim == 2:
                return simplejpeg.encode_jpeg(image[:, :, None], quality, "GRAY", "Gray")
            return simplejpeg.encode_jpeg(image, quality, self.colorspace, "420")
        if encoder == Encoder.PNG:
            pil = _load_pillow()
            buf = io.BytesIO()
            # level 1: a live producer cannot spend 100 ms per frame on a few % of size
            pil.fromarray(self._to_rgb_or_gray(image)).save(buf, format="PNG", compress_level=1)
            return buf.getvalue()
        if encoder == Encoder.RAW:
            # RAW pixels are stored in RGB (or gray) order, whatever the producer's colorspace,
            # so that any consumer can convert them like a decoded PNG.
            return self._to_rgb_or_gray(image).tobytes()
        raise UnsupportedEncoderError(
            f"unknown encoder {encoder!r}; known encoders: {', '.join(Encoder.ALL)}"
        )

    def _to_rgb_or_gray(self, image: np.ndarray) -> np.ndarray:
        if self.colorspace == "BGR":
            return np.ascontiguousarray(image[:, :, ::-1])
        return image

    # -- consumer side ---------------------------------------------------------------------

    def parse_lumo_data(
        self,
        data: Mapping[str, Any],
        version: int = PAYLOAD_VERSION,
        encoder: str = Encoder.JPG,
        with_base64: bool = True,
    ) -> dict[str, Any]:
        """Return a new dict with every entry of ``data`` and "frame" replaced by the decoded
        image, or None when the payload has no image.

        ``with_base64=False``: "frame" holds the encoded image bytes themselves (a payload
        built in process or carried by a binary transport) rather than their base64 text.
        """
        if version != PAYLOAD_VERSION or type(version) is not int:
            raise UnsupportedVersionError(
                f"unsupported payload version {version!r}; this SDK reads version {PAYLOAD_VERSION}"
            )
        if encoder not in Encoder.ALL:
            raise UnsupportedEncoderError(
                f"unknown encoder {encoder!r}; known encoders: {', '.join(Encoder.ALL)}"
            )
        record = dict(data)
        encoded = record.get("frame")
        if encoded is None:
            record["frame"] = None
            return record
        meta = record.get("meta")
        if meta is not None and not isinstance(meta, Mapping):
            raise PayloadFormatError(f"{self._where(None)}: 'meta' is a {type(meta).__name__}")
        meta = meta or {}
        stated = meta.get("encoder")
        if stated is not None and stated != encoder:
            raise PayloadFormatError(
                f"{self._where(meta)}: the payload says encoder {stated!r}, "
                f"the reader expects {encoder!r}"
            )
        if with_base64:
            buf = self._b64decode(encoded, meta)
        elif isinstance(encoded, (bytes, bytearray, memoryview)):
            buf = encoded
        else:
            raise PayloadFormatError(
                f"{self._where(meta)}: 'frame' must be bytes when with_base64 is false, "
                f"got {type(encoded).__name__}"
            )
        if encoder == Encoder.JPG:
            record["frame"] = self._decode_jpeg(buf, meta)
        elif encoder == Encoder.PNG:
            record["frame"] = self._decode_png(buf, meta)
        else:
            record["frame"] = self._decode_raw(buf, meta)
        return record

    def _where(self, meta: Mapping[str, Any] | None) -> str:
        frame_id = None
        if meta:
            source = meta.get("source")
            if isinstance(source, Mapping):
                frame_id = source.get("frame_id")
        return f"frame {frame_id!r} of stream {self.redis_key!r}"

    def _b64decode(self, text: object, meta: Mapping[str, Any]) -> bytes:
        if not isinstance(text, (str, bytes)):
            raise PayloadFormatError(
                f"{self._where(meta)}: 'frame' must be base64 text, got {type(text).__name__}"
            )
        try:
            return pybase64.b64decode(text, validate=True)
        except (binascii.Error, ValueError) as exc:
            raise FrameDecodeError(f"{self._where(meta)}: invalid base64 ({exc})") from None

    def _check_pixels(self, h: int, w: int, meta: Mapping[str, Any]) -> None:
        if h * w > self.max_pixels:
            raise ImageTooLargeError(
                f"{self._where(meta)}: image of {w}x{h} = {h * w} pixels is over "
                f"max_pixels={self.max_pixels}"
            )

    def _decode_jpeg(self, buf: bytes, meta: Mapping[str, Any]) -> np.ndarray:
        try:
            h, w, _, _ = simplejpeg.decode_jpeg_header(buf)
        except ValueError as exc:
            raise FrameDecodeError(f"{self._where(meta)}: not a readable JPEG ({exc})") from None
        self._check_pixels(h, w, meta)
        min_h = min_w = 0
        if self.min_size is not None:
            want_h, want_w = self.min_size
            for d in _DCT_DIVISORS:
                if _ceil_div(h, d) >= want_h and _ceil_div(w, d) >= want_w:
                    # simplejpeg picks the smallest m/8 scale at least this large: exactly 1/d.
                    min_h, min_w = _ceil_div(h, d), _ceil_div(w, d)
                    break
        try:
            image = simplejpeg.decode_jpeg(buf, self.colorspace, min_height=min_h, min_width=min_w)
        except ValueError as exc:
            raise FrameDecodeError(f"{self._where(meta)}: corrupt JPEG ({exc})") from None
        if self.colorspace == "GRAY":
            image = image.reshape(image.shape[:2])
        return image

    def _decode_png(self, buf: bytes, meta: Mapping[str, Any]) -> np.ndarray:
        pil = _load_pillow()
        # The size from the IHDR chunk first, so that Pillow never sees a bomb (nor warns).
        if buf[:8] == _PNG_SIGNATURE and buf[12:16] == b"IHDR" and len(buf) >= 24:
            w, h = struct.unpack(">II", buf[16:24])
            self._check_pixels(h, w, meta)
        try:
            with pil.open(io.BytesIO(buf), formats=("PNG",)) as im:
                w, h = im.size
                self._check_pixels(h, w, meta)
                im = im.convert("L" if self.colorspace == "GRAY" else "RGB")
                image = np.asarray(im)
        except ImageTooLargeError:
            raise
        except pil.DecompressionBombError as exc:
            raise ImageTooLargeError(f"{self._where(meta)}: {exc}") from None
        except Exception as exc:  # Pillow reports bad data as OSError, SyntaxError, ValueError...
            raise FrameDecodeError(f"{self._where(meta)}: corrupt PNG ({exc})") from None
        if self.colorspace == "BGR":
            return np.ascontiguousarray(image[:, :, ::-1])
        return image if image.flags.writeable else image.copy()

    def _decode_raw(self, buf: bytes, meta: Mapping[str, Any]) -> np.ndarray:
        shape = meta.get("shape")
        if (
            not isinstance(shape, list)
            or len(shape) != 3
            or any(type(v) is not int or v <= 0 for v in shape)
            or shape[2] not in (1, 3)
        ):
            raise PayloadFormatError(
                f"{self._where(meta)}: RAW frames need meta 'shape' [h, w, 1 or 3], got {shape!r}"
            )
        h, w, c = shape
        self._check_pixels(h, w, meta)
        if len(buf) != h * w * c:
            raise FrameDecodeError(
                f"{self._where(meta)}: RAW buffer of {len(buf)} bytes does not match shape "
                f"{shape} ({h * w * c} bytes)"
            )
        image = np.frombuffer(bytearray(buf), dtype=np.uint8).reshape(h, w, c)
        if self.colorspace == "GRAY":
            if c == 1:
                return image.reshape(h, w)
            # ITU-R BT.601 luma, the weights libjpeg and OpenCV use for RGB -> gray.
            gray = image @ np.array([0.299, 0.587, 0.114], dtype=np.float32)
            return np.ascontiguousarray(np.clip(np.rint(gray), 0, 255).astype(np.uint8))
        if c == 1:
            return np.ascontiguousarray(np.repeat(image, 3, axis=2))
        if self.colorspace == "BGR":
            return np.ascontiguousarray(image[:, :, ::-1])
        return image
