"""A stream's tile: what the page shows of its latest frame, made once per new frame.

A tile goes to every viewer as one binary WebSocket message: a 4-byte big-endian length, that
many bytes of JSON (the figures, the state, the boxes), then the JPEG (none for a tile without
a frame). JPEG payloads are forwarded as stored (base64-decoded only); PNG and RAW frames are
decoded and encoded to JPEG here, once, whatever the number of viewers.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import orjson
import pybase64
import simplejpeg

from lumo_sdk.redis.payload import layout

__all__ = ["Tile", "boxes_of", "frame_jpeg"]

# What a viewer is sent of a frame's results: enough for any real detector's output, bounded
# against a payload that lists a million boxes or a label of a megabyte.
MAX_BOXES_PER_FIELD = 500
MAX_LABEL_CHARS = 120
# The quality of the JPEG made from a PNG or RAW frame.
REENCODE_QUALITY = 85


@dataclass(frozen=True)
class Tile:
    """The latest of one stream. ``state`` is ``live`` (a frame), ``gone`` (no value under the
    key) or ``error`` (``error`` says why); stale is judged from ``arrived`` by the reader of
    the tile, as it ages."""

    key: str
    state: str
    arrived: float
    """Server wall-clock time at which this frame (or state) was seen."""
    frame_id: Any = None
    ts: float | None = None
    fps: float | None = None
    shape: list[int] | None = None
    encoder: str | None = None
    fields: list[str] = field(default_factory=list)
    boxes: dict[str, list[dict[str, Any]]] = field(default_factory=dict)
    error: str | None = None
    jpeg: bytes = b""

    def summary(self, now: float, stale_after: float) -> dict[str, Any]:
        """The tile as ``/streams.json`` lists it, its state judged at ``now``."""
        state = self.state
        if state == "live" and now - self.arrived > stale_after:
            state = "stale"
        return {
            "key": self.key,
            "frame_id": self.frame_id,
            "ts": self.ts,
            "age": None if self.ts is None else round(now - self.ts, 3),
            "fps": self.fps,
            "shape": self.shape,
            "encoder": self.encoder,
            "results": self.fields,
            "state": state,
            "error": self.error,
        }

    def message(self) -> bytes:
        """The WebSocket message of this tile (see the module's docstring)."""
        header = orjson.dumps(
            {
                "type": "tile",
                "key": self.key,
                "state": self.state,
                "error": self.error,
                "frame_id": self.frame_id,
                "ts": self.ts,
                "arrived": self.arrived,
                "fps": self.fps,
                "shape": self.shape,
                "encoder": self.encoder,
                "fields": self.fields,
                "boxes": self.boxes,
            },
            default=repr,
        )
        return struct.pack(">I", len(header)) + header + self.jpeg


def _number(value: object) -> bool:
    return (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and math.isfinite(float(value))
    )


def boxes_of(record: Mapping[str, Any]) -> dict[str, list[dict[str, Any]]]:
    """The result fields that hold boxes: each top-level list whose objects carry ``box`` or
    ``bbox`` as four numbers, with their label and score; other entries are left out."""
    found: dict[str, list[dict[str, Any]]] = {}
    for name, value in layout.result_fields(record).items():
        if not isinstance(value, list):
            continue
        boxes = []
        for item in value[: MAX_BOXES_PER_FIELD * 4]:
            if not isinstance(item, Mapping):
                continue
            box = layout.box_of(item)
            if not isinstance(box, list) or len(box) != 4 or not all(map(_number, box)):
                continue
            label = item.get(layout.LABEL)
            score = item.get(layout.SCORE)
            boxes.append(
                {
                    "box": [float(v) for v in box],
                    "label": label[:MAX_LABEL_CHARS] if isinstance(label, str) else None,
                    "score": float(score) if _number(score) else None,  # type: ignore[arg-type]
                }
            )
            if len(boxes) == MAX_BOXES_PER_FIELD:
                break
        if boxes:
            found[str(name)] = boxes
    return found


def frame_jpeg(key: str, record: Mapping[str, Any], max_pixels: int) -> bytes:
    """The JPEG of ``record``'s frame: its own bytes for a JPEG payload, checked from the
    header against ``max_pixels``; a PNG or RAW frame decoded (under the same bound) and
    encoded. ValueError (the SDK's payload errors among them) says what is wrong."""
    from lumo_sdk.redis.errors import FrameDecodeError, ImageTooLargeError, PayloadFormatError
    from lumo_sdk.redis.lumo_data import LumoData
    from lumo_sdk.redis.utils import Encoder

    meta = layout.meta_of(record) or {}
    encoder = layout.encoder_in(meta) or Encoder.JPG
    text = layout.frame_text_of(record)
    if not isinstance(text, str):
        raise PayloadFormatError(f"the payload under key {key!r} holds no frame text")
    if encoder == Encoder.JPG:
        try:
            data = pybase64.b64decode(text, validate=True)
            height, width, _, _ = simplejpeg.decode_jpeg_header(data)
        except ValueError as exc:
            raise FrameDecodeError(f"the frame under key {key!r} is no JPEG: {exc}") from None
        if height * width > max_pixels:
            raise ImageTooLargeError(
                f"the frame under key {key!r} is {width}x{height} = {width * height} pixels, "
                f"over max_pixels={max_pixels}"
            )
        return bytes(data)
    reader = LumoData("view", colorspace="RGB", max_pixels=max_pixels)
    reader.redis_key = key  # its errors name the stream by its own key
    image = reader.parse_lumo_data(record, encoder=Encoder.AUTO)["frame"]
    if image.ndim == 2:
        return bytes(simplejpeg.encode_jpeg(image[:, :, None], REENCODE_QUALITY, "GRAY"))
    return bytes(simplejpeg.encode_jpeg(image, REENCODE_QUALITY, "RGB"))
