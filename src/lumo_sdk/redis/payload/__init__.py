"""The payload: the JSON object under each stream's key, and the only code that knows its keys.

Lives here: the layout and its accessors (``layout``, whose names this package offers), the
parse of a payload's text (``parse``, native where it can), and the test of a plausible
timestamp (``stamps``). What a reader will make of a whole payload, decode included, is
``lumo_sdk.redis.payload_check``'s: it needs the decoders, which import this package.

May import: the standard library, ``lumo_sdk.redis.errors`` and the native text helpers of
``_wire``.
"""

from __future__ import annotations

from .layout import (
    BBOX,
    BOX,
    ENCODER,
    FRAME,
    FRAME_ID,
    LABEL,
    META,
    RESERVED,
    SCORE,
    SHAPE,
    SOURCE,
    TS,
    VERSION,
    box_of,
    build_payload,
    checked_results,
    detection_fault,
    encoder_in,
    encoder_of,
    frame_id_in,
    frame_id_of,
    frame_text_of,
    meta_of,
    result_fields,
    shape_in,
    shape_of,
    source_of,
    ts_in,
    ts_of,
    ts_seconds,
    version_in,
)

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
