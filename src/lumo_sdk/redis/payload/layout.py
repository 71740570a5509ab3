"""The payload layout: the one place that knows its key names.

Producers and consumers agree on this JSON object under each stream's key::

    {"meta": {"ts": <float seconds>,
              "source": {"frame_id": <int>, "src_id": ..., "module": ...},
              "encoder": "jpg", "shape": [h, w, c]},
     "frame": <base64 text of the encoded image>,
     <result fields at top level>}

The accessors below take a payload or a frame record of any shape and answer None where the
entry is missing or sits under something that is not an object, so that callers never pick
the layout apart themselves. A frame is new when its ``ts`` or its ``frame_id`` differs from
the last one handed out; a payload that carries neither can never be told new.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = [
    "BBOX",
    "BOX",
    "ENCODER",
    "FRAME",
    "FRAME_ID",
    "LABEL",
    "META",
    "RESERVED",
    "SCORE",
    "SHAPE",
    "SOURCE",
    "TS",
    "VERSION",
    "box_of",
    "build_payload",
    "checked_results",
    "detection_fault",
    "encoder_in",
    "encoder_of",
    "frame_id_in",
    "frame_id_of",
    "frame_text_of",
    "meta_of",
    "result_fields",
    "shape_in",
    "shape_of",
    "source_of",
    "ts_in",
    "ts_of",
    "ts_seconds",
    "version_in",
]

META = "meta"
FRAME = "frame"
TS = "ts"
SOURCE = "source"
FRAME_ID = "frame_id"
SRC_ID = "src_id"
MODULE = "module"
ENCODER = "encoder"
SHAPE = "shape"
VERSION_FIELD = "version"
VERSION = 1  # the layout this SDK writes and reads; a payload may leave meta.version out
# a detection in a result list: {"label": ..., "box" or "bbox": [x1, y1, x2, y2], "score": ...}
BOX = "box"
BBOX = "bbox"
LABEL = "label"
SCORE = "score"
# top-level names that are the payload's own, never a result field
RESERVED = (META, FRAME)


def meta_of(payload: object) -> Mapping[str, Any] | None:
    """``payload["meta"]`` when both are objects, else None."""
    meta = payload.get(META) if isinstance(payload, Mapping) else None
    return meta if isinstance(meta, Mapping) else None


def source_of(payload: object) -> Mapping[str, Any] | None:
    """``meta.source`` when it is an object, else None."""
    meta = meta_of(payload)
    source = meta.get(SOURCE) if meta is not None else None
    return source if isinstance(source, Mapping) else None


def ts_of(payload: object) -> Any:
    """``meta.ts`` as stored (any JSON value), or None."""
    meta = meta_of(payload)
    return None if meta is None else meta.get(TS)


def ts_seconds(payload: object) -> float | None:
    """``meta.ts`` as seconds, when it is a number (not a boolean), else None."""
    ts = ts_of(payload)
    if isinstance(ts, (int, float)) and not isinstance(ts, bool):
        return float(ts)
    return None


def frame_id_of(payload: object) -> Any:
    """``meta.source.frame_id`` as stored (any JSON value), or None."""
    return frame_id_in(meta_of(payload))


def encoder_of(payload: object) -> Any:
    """``meta.encoder`` as stored (normally an encoder name), or None."""
    return encoder_in(meta_of(payload))


def shape_of(payload: object) -> Any:
    """``meta.shape`` as stored (normally ``[h, w, c]``), or None."""
    return shape_in(meta_of(payload))


# The same, given the payload's meta object (or None) rather than the payload.


def frame_id_in(meta: Mapping[str, Any] | None) -> Any:
    source = meta.get(SOURCE) if meta is not None else None
    return source.get(FRAME_ID) if isinstance(source, Mapping) else None


def ts_in(meta: Mapping[str, Any] | None) -> Any:
    return None if meta is None else meta.get(TS)


def version_in(meta: Mapping[str, Any] | None) -> Any:
    return None if meta is None else meta.get(VERSION_FIELD)


def encoder_in(meta: Mapping[str, Any] | None) -> Any:
    return None if meta is None else meta.get(ENCODER)


def shape_in(meta: Mapping[str, Any] | None) -> Any:
    return None if meta is None else meta.get(SHAPE)


def frame_text_of(payload: object) -> Any:
    """The top-level ``frame`` entry: base64 text in a payload, an image in a frame record."""
    return payload.get(FRAME) if isinstance(payload, Mapping) else None


def result_fields(payload: Mapping[str, Any]) -> dict[str, Any]:
    """The entries of ``payload`` that are result fields (everything but meta and frame)."""
    return {k: v for k, v in payload.items() if k not in RESERVED}


def checked_results(results: Mapping[str, Any] | None) -> dict[str, Any]:
    """``results`` as result fields: a name that is not a ``str`` is refused (TypeError), as
    is ``meta`` or ``frame`` (ValueError)."""
    fields: dict[str, Any] = {}
    for name, value in (results or {}).items():
        if type(name) is not str:
            raise TypeError(f"result names must be str, got {name!r}")
        if name in RESERVED:
            raise ValueError(f"result name {name!r} is reserved for the payload itself")
        fields[name] = value
    return fields


def build_payload(
    frame_text: str,
    *,
    ts: float,
    frame_id: int,
    src_id: str,
    module: str,
    encoder: str,
    shape: tuple[int, int, int],
    results: Mapping[str, Any] | None = None,
) -> dict[str, Any]:
    """The payload of one frame: meta first, then the frame text, then the result fields
    (checked as :func:`checked_results` does)."""
    fields = checked_results(results)
    payload: dict[str, Any] = {
        META: {
            TS: ts,
            SOURCE: {FRAME_ID: frame_id, SRC_ID: src_id, MODULE: module},
            ENCODER: encoder,
            SHAPE: list(shape),
        },
        FRAME: frame_text,
    }
    payload.update(fields)
    return payload


def box_of(detection: Mapping[str, Any]) -> Any:
    """A detection's ``box``, else its ``bbox``, as stored (or None)."""
    box = detection.get(BOX)
    return detection.get(BBOX) if box is None else box


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def detection_fault(detection: object) -> str | None:
    """What keeps ``detection`` from the conventional shape, or None: an object with a
    ``box`` (or ``bbox``) of four numbers, an optional text ``label``, an optional numeric
    ``score``."""
    if not isinstance(detection, Mapping):
        return f"a detection is a {type(detection).__name__}, not an object"
    box = box_of(detection)
    if not isinstance(box, list) or len(box) != 4 or not all(_is_number(v) for v in box):
        return f"box {box!r} is not [x1, y1, x2, y2] of four numbers"
    label = detection.get(LABEL)
    if label is not None and not isinstance(label, str):
        return f"label {label!r} is not text"
    score = detection.get(SCORE)
    if score is not None and not _is_number(score):
        return f"score {score!r} is not a number"
    return None
