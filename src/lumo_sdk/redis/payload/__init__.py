"""The payload: the JSON object under each stream's key, and the only code that knows its keys.

Lives here: the layout and its accessors (``layout``, whose names this package offers) and the
parse of a payload's text (``parse``, native where it can).

May import: the standard library, ``lumo_sdk.redis.errors`` and the native text helpers of
``_wire``.
"""

from __future__ import annotations

from .layout import (
    ENCODER,
    FRAME,
    FRAME_ID,
    META,
    RESERVED,
    SHAPE,
    SOURCE,
    TS,
    build_payload,
    checked_results,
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
    ts_of,
    ts_seconds,
)

__all__ = [
    "ENCODER",
    "FRAME",
    "FRAME_ID",
    "META",
    "RESERVED",
    "SHAPE",
    "SOURCE",
    "TS",
    "build_payload",
    "checked_results",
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
    "ts_of",
    "ts_seconds",
]
