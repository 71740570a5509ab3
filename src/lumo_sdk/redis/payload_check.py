"""What a reader will make of a stored payload: each departure from the layout, with its fix.

:func:`check_payload` takes the bytes stored under a key and answers a :class:`PayloadReport`:
for a usable payload its encoder, shape, sizes, ``frame_id``, ``ts`` and age and its result
fields; for an unusable one each :class:`Problem`, naming the field and the fix. It decodes the
image as a reader of ``Encoder.AUTO`` would, under the same limits, so that its verdict is the
reader's; the test of a plausible ``ts`` is the payload package's (``ts_problem``), which the
frame streams apply to every new frame as well.

The layout itself is written down in ``docs/payload.md`` and, for machines, in the JSON Schema
that :func:`payload_schema` loads (``payload.schema.json``, shipped in the package).
"""

from __future__ import annotations

import json
import string
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from importlib import resources
from typing import Any

import orjson

from .errors import (
    ImageTooLargeError,
    PayloadError,
    PayloadTooLargeError,
    PayloadWarning,
    UnsupportedEncoderError,
    UnsupportedVersionError,
)
from .errors import json_kind as layout_kind
from .payload import layout
from .payload.parse import loads_payload
from .payload.stamps import DAY, ts_problem

__all__ = [
    "DAY",
    "PayloadReport",
    "PayloadWarning",
    "Problem",
    "check_payload",
    "payload_schema",
    "ts_problem",
]


_B64 = frozenset(string.ascii_letters + string.digits + "+/")
_SCHEMA = "payload.schema.json"


class Problem:
    """One thing wrong with a payload: the ``field`` at fault (a dotted path such as
    ``meta.ts``, or ``payload`` for the value as a whole), what was found, and the fix."""

    __slots__ = ("field", "fix", "found")

    def __init__(self, field: str, found: str, fix: str) -> None:
        self.field = field
        self.found = found
        self.fix = fix

    def __repr__(self) -> str:
        return f"Problem({self.field!r}, {self.found!r}, {self.fix!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Problem) and self.as_dict() == other.as_dict()

    def __hash__(self) -> int:
        return hash((self.field, self.found, self.fix))

    def as_dict(self) -> dict[str, str]:
        return {"field": self.field, "found": self.found, "fix": self.fix}


@dataclass
class PayloadReport:
    """What :func:`check_payload` found under one key. ``usable`` when ``problems`` is empty;
    the other fields are filled as far as the payload allowed (None where it did not)."""

    key: str
    problems: list[Problem] = field(default_factory=list)
    payload_bytes: int | None = None
    encoder: str | None = None
    shape: list[int] | None = None
    image_shape: list[int] | None = None
    image_bytes: int | None = None
    frame_id: Any = None
    ts: Any = None
    age: float | None = None
    results: dict[str, str] = field(default_factory=dict)

    @property
    def usable(self) -> bool:
        return not self.problems

    def add(self, where: str, found: str, fix: str) -> None:
        self.problems.append(Problem(where, found, fix))

    def as_dict(self) -> dict[str, Any]:
        return {
            "key": self.key,
            "usable": self.usable,
            "problems": [p.as_dict() for p in self.problems],
            "payload_bytes": self.payload_bytes,
            "encoder": self.encoder,
            "shape": self.shape,
            "image_shape": self.image_shape,
            "image_bytes": self.image_bytes,
            "frame_id": self.frame_id,
            "ts": self.ts,
            "age": self.age,
            "results": self.results,
        }


def payload_schema() -> dict[str, Any]:
    """The payload's JSON Schema (draft 2020-12), as shipped in the package."""
    text = resources.files(__package__).joinpath(_SCHEMA).read_text(encoding="utf-8")
    schema: dict[str, Any] = json.loads(text)
    return schema


def check_payload(
    key: str,
    value: bytes | PayloadError | None,
    *,
    max_payload_bytes: int = 64 * 2**20,
    max_pixels: int = 50_000_000,
    max_scans: int = 16,
    now: float | None = None,
) -> PayloadReport:
    """The report on ``value``, the bytes stored under ``key`` (None: no such key; a
    :class:`PayloadError`: what the store client refused it for, such as its size)."""
    report = PayloadReport(key)
    if value is None:
        report.add(
            "payload",
            "no value under this key",
            "start the producer, or check the key's name (lumo:<module>:<src_id>)",
        )
        return report
    if isinstance(value, PayloadError):
        fix = (
            "send smaller frames, or raise max_payload_bytes in every reader"
            if isinstance(value, PayloadTooLargeError)
            else "store the payload as a Redis string (SET), under a key of its own"
        )
        report.add("payload", str(value), fix)
        return report
    report.payload_bytes = len(value)
    if len(value) > max_payload_bytes:
        report.add(
            "payload",
            f"{len(value)} bytes, over max_payload_bytes={max_payload_bytes}",
            "send smaller frames (a lower JPEG quality or size), or raise max_payload_bytes "
            "in every reader",
        )
        return report
    data = _parsed(value, report)
    if data is None:
        return report
    meta = _checked_meta(data, report)
    _check_stamps(meta, report, time.time() if now is None else now)
    report.results = {name: layout_kind(v) for name, v in layout.result_fields(data).items()}
    _check_results(data, report)
    if meta is not None:
        _check_image(key, data, meta, report, max_pixels, max_scans)
    return report


def _parsed(value: bytes, report: PayloadReport) -> dict[str, Any] | None:
    try:
        data = loads_payload(value)
    except orjson.JSONDecodeError as exc:
        near = value[max(0, exc.pos - 10) : exc.pos + 10]
        report.add(
            "payload",
            f"not JSON at offset {exc.pos} (line {exc.lineno} column {exc.colno}): {exc.msg}, "
            f"near {near!r}",
            "write the payload as one JSON object in UTF-8 (json.dumps, orjson.dumps, jq -c)",
        )
        return None
    if not isinstance(data, dict):
        report.add(
            "payload",
            f"a JSON {layout_kind(data)}, not an object",
            'write one JSON object: {"meta": {...}, "frame": "<base64>", ...}',
        )
        return None
    return data


def _checked_meta(data: dict[str, Any], report: PayloadReport) -> Mapping[str, Any] | None:
    meta = data.get(layout.META)
    if meta is None:
        report.add(
            "meta",
            "no meta object",
            'add "meta": {"ts": <seconds>, "source": {"frame_id": <int>}, "encoder": "jpg", '
            '"shape": [h, w, c]}',
        )
        return None
    if not isinstance(meta, dict):
        report.add("meta", f"meta is a {layout_kind(meta)}", "make meta a JSON object")
        return None
    source = meta.get(layout.SOURCE)
    if source is not None and not isinstance(source, dict):
        report.add(
            "meta.source",
            f"meta.source is a {layout_kind(source)}",
            'make it an object: "source": {"frame_id": <int>, "src_id": ..., "module": ...}',
        )
    version = layout.version_in(meta)
    if version is not None and (type(version) is not int or version != layout.VERSION):
        report.add(
            "meta.version",
            f"meta.version is {version!r}; this SDK reads version {layout.VERSION}",
            f"leave meta.version out, or write {layout.VERSION}",
        )
    return meta


def _check_stamps(meta: Mapping[str, Any] | None, report: PayloadReport, now: float) -> None:
    ts = layout.ts_in(meta)
    frame_id = layout.frame_id_in(meta)
    report.ts, report.frame_id = ts, frame_id
    if meta is None:
        return
    if ts is None and frame_id is None:
        report.add(
            "meta.ts",
            "neither meta.ts nor meta.source.frame_id: no frame of it could ever be told new",
            "write meta.ts (seconds since the epoch) and meta.source.frame_id (a counter)",
        )
        return
    found = ts_problem(ts, now)
    if found is not None:
        report.add("meta.ts", *found)
    elif ts is not None:
        report.age = now - float(ts)
    if frame_id is not None and (
        isinstance(frame_id, bool) or not isinstance(frame_id, (int, str))
    ):
        report.add(
            "meta.source.frame_id",
            f"frame_id is a {layout_kind(frame_id)}",
            "write frame_id as an integer counter (or a string), one value per frame",
        )


def _check_image(
    key: str,
    data: dict[str, Any],
    meta: Mapping[str, Any],
    report: PayloadReport,
    max_pixels: int,
    max_scans: int,
) -> None:
    encoder = layout.encoder_in(meta)
    report.encoder = encoder if isinstance(encoder, str) else None
    shape = layout.shape_in(meta)
    if isinstance(shape, list):
        report.shape = shape
    if layout.FRAME not in data:
        if layout.FRAME in meta:
            report.add(
                "frame",
                "frame found under meta, not at the top level: readers answer image=None",
                'move it up: {"meta": {...}, "frame": "<base64>"}',
            )
        else:
            report.add(
                "frame",
                "no frame: readers answer image=None",
                'add "frame": the base64 text of the encoded image, at the top level',
            )
        return
    text = data[layout.FRAME]
    if not isinstance(text, str):
        report.add(
            "frame",
            f"frame is a {layout_kind(text)}, not base64 text",
            "write the image's bytes as base64 text (standard alphabet, padded)",
        )
        return
    bad = _base64_fault(text)
    if bad is not None:
        report.add("frame", bad, "write standard base64 (A-Z a-z 0-9 + /, = padding, no spaces)")
        return
    _check_decode(key, data, report, max_pixels, max_scans)


def _base64_fault(text: str) -> str | None:
    """What makes ``text`` other than padded standard base64 without white space, or None."""
    body = text.rstrip("=")
    pads = len(text) - len(body)
    for offset, char in enumerate(body):
        if char not in _B64:
            return f"base64 invalid at offset {offset}: {char!r}"
    if pads > 2 or len(text) % 4:
        return f"base64 of {len(text)} characters is not padded to a multiple of 4" + (
            f" ({pads} '=')" if pads else ""
        )
    return None


def _check_decode(
    key: str, data: dict[str, Any], report: PayloadReport, max_pixels: int, max_scans: int
) -> None:
    from .lumo_data import LumoData
    from .utils import Encoder

    shape = layout.shape_of(data)
    gray = isinstance(shape, list) and len(shape) == 3 and shape[2] == 1
    stream = LumoData(
        "check",
        colorspace="GRAY" if gray else "RGB",
        max_pixels=max_pixels,
        max_scans=max_scans,
    )
    stream.redis_key = key
    try:
        record = stream.parse_lumo_data(data, encoder=Encoder.AUTO)
    except ImageTooLargeError as exc:
        report.add("frame", str(exc), "send fewer pixels, or raise max_pixels in every reader")
        return
    except UnsupportedEncoderError as exc:
        report.add(
            "meta.encoder", str(exc), 'write one of "jpg", "png", "raw" (or leave it out: jpg)'
        )
        return
    except UnsupportedVersionError:
        return  # reported with meta
    except (PayloadError, ImportError) as exc:
        where = "meta.shape" if "shape" in str(exc) and "RAW buffer" not in str(exc) else "frame"
        report.add(where, str(exc), _decode_fix(report.encoder, str(exc)))
        return
    image = record.get(layout.FRAME)
    if image is not None:
        report.image_shape = list(image.shape) if image.ndim == 3 else [*image.shape, 1]
        text = data[layout.FRAME]
        report.image_bytes = len(text) * 3 // 4 - text[-2:].count("=")


def _decode_fix(encoder: str | None, message: str) -> str:
    if "RAW buffer" in message:
        return "send h * w * c bytes for meta.shape [h, w, c], one byte per channel, RGB or gray"
    if "RAW frames need" in message:
        return "write meta.shape as [h, w, c] with c 1 or 3"
    if "Pillow" in message:
        return "install Pillow where the reader runs (a dependency of lumo-frame-reader)"
    if "scans" in message:
        return "encode baseline JPEG, or raise max_scans in every reader"
    return f"encode the image as the {encoder or 'jpg'} file that meta.encoder names"


def _check_results(data: dict[str, Any], report: PayloadReport) -> None:
    """Detections in the conventional shape: a list of objects each with a ``box`` or
    ``bbox`` of four numbers, and optionally a text ``label`` and a numeric ``score``."""
    for name, value in layout.result_fields(data).items():
        if not isinstance(value, list) or not value or not isinstance(value[0], dict):
            continue
        if not any(isinstance(item, dict) and layout.box_of(item) is not None for item in value):
            continue
        for i, item in enumerate(value):
            found = layout.detection_fault(item)
            if found is not None:
                report.add(
                    f"{name}[{i}]",
                    found,
                    'write each detection as {"label": str, "box": [x1, y1, x2, y2], '
                    '"score": number}',
                )
                break
