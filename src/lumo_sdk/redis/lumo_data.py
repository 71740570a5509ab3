"""Per-stream data object: payload encoding (producer side) and decoding (consumer side).

The payload layout is :mod:`lumo_sdk.redis.payload`'s. Each encoder is one row of
:data:`CODECS`: its name, how an image is encoded and how it is decoded.

Decoded frames are C-contiguous, writable ``uint8`` arrays: ``H x W x 3`` in the stream's
colorspace ("BGR", OpenCV's order, or "RGB"), or ``H x W`` for "GRAY" (the channel axis is
dropped, as ``cv2.imread(..., IMREAD_GRAYSCALE)`` does).

JPEG frames can be decoded into reused memory (a :class:`FramePool`, from
:mod:`lumo_sdk.redis.frame_pool`, whose names this module also offers).
"""

from __future__ import annotations

import binascii
import io
import itertools
import re
import struct
import time
from collections.abc import Mapping
from typing import Any, Callable, NamedTuple

import numpy as np
import pybase64
import simplejpeg

from ._jpeg.codec import decode_jpeg_scaled, encode_jpeg
from ._jpeg.threads import check_threads
from .checks import check_positive_int
from .errors import (
    FrameDecodeError,
    ImageTooLargeError,
    PayloadFormatError,
    UnsupportedEncoderError,
    UnsupportedVersionError,
)
from .frame_pool import FramePool, active_decode_threads, active_pool, decoding_into
from .payload.layout import (
    FRAME,
    META,
    VERSION,
    build_payload,
    checked_results,
    encoder_in,
    frame_id_in,
    shape_in,
    version_in,
)
from .utils import COLORSPACES, Encoder, gen_redis_key_local

__all__ = [
    "CODECS",
    "COLORSPACES",
    "PAYLOAD_VERSION",
    "Codec",
    "FramePool",
    "LumoData",
    "decoding_into",
]

PAYLOAD_VERSION = VERSION
# DCT scales that libjpeg-turbo decodes with its fast reduced-size IDCTs (1/2, 1/4, 1/8);
# the other m/8 scales are slower than decoding at 1/2 and shrinking.
_DCT_DIVISORS = (8, 4, 2)
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_HINT = (
    "PNG frames need Pillow, a dependency of lumo-frame-reader that is missing here: "
    "pip install 'Pillow>=10.2,<13'"
)
# The next marker in entropy-coded data, as the decoder finds it: 0xFF, any fill 0xFFs, then a
# code that is neither 0x00 (a stuffed 0xFF data byte) nor RST0..RST7 (restarts within a scan).
# (Spelled \xff\xff* rather than \xff+ so that the regex engine can skip to each 0xFF at
# C speed: about 20 times faster on entropy-coded data.)
_NEXT_MARKER = re.compile(rb"\xff\xff*[^\x00\xd0-\xd7\xff]")
_SOS = 0xDA
_EOI = 0xD9
_TEM = 0x01
_SOI = 0xD8
_SOF = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}  # not DHT, JPG, DAC
_SEQUENTIAL = (0xC0, 0xC1)


def _one_scan_only(buf: bytes | bytearray) -> bool:
    """Whether the JPEG is sequential (SOF0 or SOF1) and its first scan holds every
    component: libjpeg then fails at a second SOS marker ("expected EOI") before decoding
    it, so such an image costs one scan whatever follows. Reads only the header segments."""
    pos, end = 2, len(buf)
    components = -1
    while pos + 4 <= end:
        if buf[pos] != 0xFF:
            return False  # not where a marker should be: leave it to the full count
        code = buf[pos + 1]
        if code == 0xFF:  # a fill byte before the marker
            pos += 1
            continue
        if code in _SOF and pos + 10 <= end:
            if code not in _SEQUENTIAL:
                return False
            components = buf[pos + 9]
        elif code == _SOS:
            return pos + 5 <= end and buf[pos + 4] == components
        pos += 2 + ((buf[pos + 2] << 8) | buf[pos + 3])
    return False


def _scans_over(buf: bytes | bytearray, limit: int) -> int | None:
    """How many scans (SOS markers) the JPEG in ``buf`` has when that is over ``limit``, else
    None; counting stops at ``limit + 1``.

    A camera's baseline JPEG needs no count (`_one_scan_only`). Otherwise: every SOS marker
    is the byte pair FF DA, so their count bounds the scans from above and settles almost
    every image without a walk. Only when it does not are the marker segments walked as the
    decoder reads them: segments skipped by their length, entropy-coded data up to its next
    marker (past stuffed 0xFF00 bytes and RST markers).
    """
    if _one_scan_only(buf) or buf.count(b"\xff\xda") <= limit:
        return None
    scans = 0
    pos, end = 2, len(buf)  # past SOI, which the header read has checked
    while pos < end:
        found = _NEXT_MARKER.search(buf, pos)
        if found is None:
            break
        pos = found.end()
        code = buf[pos - 1]
        if code == _EOI:
            break
        if code in (_TEM, _SOI) or pos + 2 > end:
            continue
        if code == _SOS:
            scans += 1
            if scans > limit:
                return scans
        # the segment's length counts its own two bytes; its entropy-coded data (after SOS)
        # is passed over by the next search
        pos += (buf[pos] << 8) | buf[pos + 1]
    return None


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
        max_scans: JPEGs with more scans are refused before any pixel is decoded. A
            progressive JPEG is decoded scan by scan over the whole image, so its cost grows
            with the scans; camera and encoder output has at most a dozen, while a crafted
            file can repeat a scan thousands of times in a few bytes each.
        fast_decode: decode JPEGs with the decoder's fast integer DCT and fast chroma
            upsampling: less decode time for a small loss of quality (see the README).
        frame_pool: decode JPEG frames into this pool's reused memory (see
            :class:`FramePool`); by default each frame is a fresh array.
        restart_rows: JPEG frames made here carry a restart marker every this many MCU rows
            (0: none), which lets readers decode them on several cores.
        decode_threads: threads for one JPEG frame's decode (see `decode_jpeg`); None: the
            process's default.
    """

    def __init__(
        self,
        src_id: str,
        module: str = "frames",
        *,
        colorspace: str = "BGR",
        min_size: tuple[int, int] | None = None,
        max_pixels: int = 50_000_000,
        max_scans: int = 16,
        fast_decode: bool = False,
        frame_pool: FramePool | None = None,
        restart_rows: int = 1,
        decode_threads: int | None = None,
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
        self.max_pixels = check_positive_int(max_pixels, "max_pixels")
        self.max_scans = check_positive_int(max_scans, "max_scans")
        if type(fast_decode) is not bool:
            raise ValueError(f"fast_decode must be True or False, got {fast_decode!r}")
        self.fast_decode = fast_decode
        if frame_pool is not None and not isinstance(frame_pool, FramePool):
            raise ValueError(f"frame_pool must be a FramePool or None, got {frame_pool!r}")
        self.frame_pool = frame_pool
        if type(restart_rows) is not int or not 0 <= restart_rows <= 65535:
            raise ValueError(
                f"restart_rows must be an integer within 0..65535, got {restart_rows!r}"
            )
        self.restart_rows = restart_rows
        self.decode_threads = (
            None if decode_threads is None else check_threads(decode_threads, "decode_threads")
        )
        self._frame_ids = itertools.count()

    def __repr__(self) -> str:
        return (
            f"LumoData({self.src_id!r}, {self.module!r}, colorspace={self.colorspace!r}, "
            f"min_size={self.min_size!r}, max_pixels={self.max_pixels!r}, "
            f"max_scans={self.max_scans!r}, fast_decode={self.fast_decode!r})"
        )

    # -- producer side ---------------------------------------------------------------------

    def create_lumo_data(
        self,
        frame: np.ndarray[Any, Any],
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
        fields = checked_results(results)
        if frame_id is None:
            frame_id = next(self._frame_ids)
        elif type(frame_id) is not int:
            raise TypeError(f"frame_id must be an int, got {type(frame_id).__name__}")
        return build_payload(
            pybase64.b64encode(encoded).decode("ascii"),
            ts=time.time() if ts is None else float(ts),
            frame_id=frame_id,
            src_id=self.src_id,
            module=self.module,
            encoder=encoder,
            shape=shape,
            results=fields,
        )

    def _check_frame(self, frame: object) -> np.ndarray[Any, Any]:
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

    def _encode(self, image: np.ndarray[Any, Any], encoder: str, quality: int) -> bytes:
        codec = CODECS.get(encoder) if isinstance(encoder, str) else None
        if codec is None:
            raise UnsupportedEncoderError(
                f"unknown encoder {encoder!r}; known encoders: {_known_encoders()}"
                + (f" ({Encoder.AUTO!r} is for readers)" if encoder == Encoder.AUTO else "")
            )
        return codec.encode(self, image, quality)

    def _encode_jpeg(self, image: np.ndarray[Any, Any], quality: int) -> bytes:
        if not 1 <= quality <= 100:
            raise ValueError(f"quality must be within 1..100, got {quality!r}")
        return encode_jpeg(
            image,
            quality=quality,
            colorspace="GRAY" if image.ndim == 2 else self.colorspace,
            restart_rows=self.restart_rows,
        )

    def _encode_png(self, image: np.ndarray[Any, Any], quality: int) -> bytes:
        pil = _load_pillow()
        buf = io.BytesIO()
        # level 1: a live producer cannot spend 100 ms per frame on a few % of size
        pil.fromarray(self._to_rgb_or_gray(image)).save(buf, format="PNG", compress_level=1)
        return buf.getvalue()

    def _encode_raw(self, image: np.ndarray[Any, Any], quality: int) -> bytes:
        # RAW pixels are stored in RGB (or gray) order, whatever the producer's colorspace,
        # so that any consumer can convert them like a decoded PNG.
        return self._to_rgb_or_gray(image).tobytes()

    def _to_rgb_or_gray(self, image: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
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

        ``encoder`` is the encoder that the payload must name (a payload that names none is
        taken to use it); :data:`~lumo_sdk.redis.utils.Encoder.AUTO` decodes
        with whichever encoder the payload names, JPEG when it names none.
        ``with_base64=False``: "frame" holds the encoded image bytes themselves (a payload
        built in process or carried by a binary transport) rather than their base64 text.

        Raises:
            UnsupportedVersionError: ``version``, or the payload's ``meta.version``, is not the
                layout version this SDK reads.
            UnsupportedEncoderError: ``encoder``, or with ``Encoder.AUTO`` the one the payload
                names, is none this SDK decodes.
            PayloadFormatError: ``meta`` is not an object, the payload names another encoder
                than ``encoder``, or "frame" is not base64 text (bytes with
                ``with_base64=False``).
            ImageTooLargeError: the image has more pixels than ``max_pixels``, refused from its
                header before any pixel is decoded.
            FrameDecodeError: the image is invalid base64, truncated, corrupt, of the wrong
                shape, or a JPEG with more scans than ``max_scans``.
        """
        if version != PAYLOAD_VERSION or type(version) is not int:
            raise UnsupportedVersionError(
                f"unsupported payload version {version!r}; this SDK reads version {PAYLOAD_VERSION}"
            )
        if encoder != Encoder.AUTO and (not isinstance(encoder, str) or encoder not in CODECS):
            raise UnsupportedEncoderError(
                f"unknown encoder {encoder!r}; known encoders: {_known_encoders()}, "
                f"or {Encoder.AUTO!r} for the one the payload names"
            )
        record = dict(data)
        encoded = record.get(FRAME)
        if encoded is None:
            record[FRAME] = None
            return record
        meta = record.get(META)
        if meta is not None and not isinstance(meta, Mapping):
            raise PayloadFormatError(f"{self._where(None)}: 'meta' is a {type(meta).__name__}")
        meta = meta or {}
        stated = version_in(meta)
        if stated is not None and (type(stated) is not int or stated != PAYLOAD_VERSION):
            raise UnsupportedVersionError(
                f"{self._where(meta)}: meta.version is {stated!r}; this SDK reads version "
                f"{PAYLOAD_VERSION} (or a payload without meta.version)"
            )
        codec = self._codec_for(meta, encoder)
        # the record must not keep the encoded image alive while the frame is decoded
        record[FRAME] = None
        buf: bytes | bytearray
        if with_base64:
            buf = self._b64decode(encoded, meta)
            del encoded
        elif isinstance(encoded, (bytes, bytearray)):
            buf = encoded
        elif isinstance(encoded, memoryview):
            buf = encoded.tobytes()  # the scan count and the PNG reader need bytes
        else:
            raise PayloadFormatError(
                f"{self._where(meta)}: 'frame' must be bytes when with_base64 is false, "
                f"got {type(encoded).__name__}"
            )
        record[FRAME] = codec.decode(self, buf, meta)
        return record

    def _codec_for(self, meta: Mapping[str, Any], encoder: str) -> Codec:
        """The codec of the payload whose meta is ``meta``, read by a reader of ``encoder``."""
        stated = encoder_in(meta)
        if encoder != Encoder.AUTO:
            if stated is not None and stated != encoder:
                raise PayloadFormatError(
                    f"{self._where(meta)}: the payload says encoder {stated!r}, "
                    f"the reader expects {encoder!r}"
                )
            return CODECS[encoder]
        if stated is None:
            stated = Encoder.JPG  # the layout's default
        codec = CODECS.get(stated) if isinstance(stated, str) else None
        if codec is None:
            raise UnsupportedEncoderError(
                f"{self._where(meta)}: the payload says encoder {stated!r}; known encoders: "
                f"{_known_encoders()}"
            )
        return codec

    def _where(self, meta: Mapping[str, Any] | None) -> str:
        frame_id = frame_id_in(meta) if meta else None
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

    def _decode_jpeg(self, buf: bytes | bytearray, meta: Mapping[str, Any]) -> np.ndarray[Any, Any]:
        try:
            h, w, _, _ = simplejpeg.decode_jpeg_header(buf)
        except ValueError as exc:
            raise FrameDecodeError(f"{self._where(meta)}: not a readable JPEG ({exc})") from None
        self._check_pixels(h, w, meta)
        scans = _scans_over(buf, self.max_scans)
        if scans is not None:
            raise FrameDecodeError(
                f"{self._where(meta)}: JPEG with more than {self.max_scans} scans "
                f"(max_scans={self.max_scans}), refused before decoding"
            )
        scale = 1
        out_h, out_w = h, w
        if self.min_size is not None:
            want_h, want_w = self.min_size
            for d in _DCT_DIVISORS:
                if _ceil_div(h, d) >= want_h and _ceil_div(w, d) >= want_w:
                    scale, out_h, out_w = d, _ceil_div(h, d), _ceil_div(w, d)
                    break
        pool = self.frame_pool
        if pool is None:
            pool = active_pool()
        out = None
        if pool is not None:
            out = pool.take(out_h * out_w * (1 if self.colorspace == "GRAY" else 3))
        try:
            image = decode_jpeg_scaled(
                buf,
                self.colorspace,
                self.decode_threads if self.decode_threads is not None else active_decode_threads(),
                scale=scale,
                fast=self.fast_decode,
                buffer=out,
            )
        except ValueError as exc:
            raise FrameDecodeError(f"{self._where(meta)}: corrupt JPEG ({exc})") from None
        del out
        frame: np.ndarray[Any, Any] = image
        if self.colorspace == "GRAY":
            frame = frame.reshape(frame.shape[:2])
        return frame

    def _decode_png(self, buf: bytes | bytearray, meta: Mapping[str, Any]) -> np.ndarray[Any, Any]:
        pil = _load_pillow()
        # The size from the IHDR chunk first, so that Pillow never sees a bomb (nor warns).
        if buf[:8] == _PNG_SIGNATURE and buf[12:16] == b"IHDR" and len(buf) >= 24:
            w, h = struct.unpack(">II", buf[16:24])
            self._check_pixels(h, w, meta)
        try:
            with pil.open(io.BytesIO(buf), formats=("PNG",)) as im:
                w, h = im.size
                self._check_pixels(h, w, meta)
                if im.mode.startswith("I"):
                    # 16-bit gray (depth cameras): Pillow's own conversion clips to 255; scaled
                    # to the top 8 bits, as libpng strips 16-bit colour
                    wide = np.clip(np.asarray(im), 0, 0xFFFF).astype(np.uint16)
                    im = pil.fromarray((wide >> 8).astype(np.uint8))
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

    def _decode_raw(self, buf: bytes | bytearray, meta: Mapping[str, Any]) -> np.ndarray[Any, Any]:
        shape = shape_in(meta)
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


def _known_encoders() -> str:
    return ", ".join(CODECS)


class Codec(NamedTuple):
    """How one encoder's images are made and read, as methods of :class:`LumoData`.

    ``encode(data, image, quality)`` answers the encoded bytes of a uint8 image in
    ``data``'s colorspace; ``decode(data, buf, meta)`` answers the image in ``data``'s
    colorspace, raising a :class:`~lumo_sdk.redis.errors.PayloadError` for what it cannot
    read.
    """

    encode: Callable[[LumoData, np.ndarray[Any, Any], int], bytes]
    decode: Callable[[LumoData, bytes | bytearray, Mapping[str, Any]], np.ndarray[Any, Any]]


CODECS: dict[str, Codec] = {
    Encoder.JPG: Codec(LumoData._encode_jpeg, LumoData._decode_jpeg),
    Encoder.PNG: Codec(LumoData._encode_png, LumoData._decode_png),
    Encoder.RAW: Codec(LumoData._encode_raw, LumoData._decode_raw),
}
"""The encoders this SDK reads and writes, by the name that payloads carry: one row each."""
