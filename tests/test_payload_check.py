"""The payload's written contract: the shipped JSON Schema, the checker's verdicts and fixes,
and the two agreeing on every case of the table."""

from __future__ import annotations

import base64
import json
import time
from pathlib import Path
from typing import Any

import jsonschema  # type: ignore[import-untyped]  # no stubs in the test extra
import numpy as np
import orjson
import pytest

from lumo_sdk.redis import Encoder, LumoData, UnsupportedVersionError
from lumo_sdk.redis.payload_check import DAY, check_payload, payload_schema, ts_problem

NOW = 1_750_000_000.0
JPEG = LumoData("cam").create_lumo_data(np.zeros((16, 24, 3), np.uint8), ts=NOW - 0.5)["frame"]
RAW12 = base64.b64encode(bytes(12)).decode()
VALIDATOR = jsonschema.Draft202012Validator(payload_schema())


def good(**meta: Any) -> dict[str, Any]:
    base = {"ts": NOW - 0.5, "source": {"frame_id": 3, "src_id": "cam"}, "encoder": "jpg"}
    return {"meta": {**base, **meta}, "frame": JPEG, "detections": []}


def _without(mapping: dict[str, Any], name: str) -> dict[str, Any]:
    return {k: v for k, v in mapping.items() if k != name}


# (case, the stored bytes, the fields at fault (empty: usable), a fragment of the first
# problem's message, whether the schema alone tells it)
CASES: list[tuple[str, bytes, list[str], str, bool]] = [
    ("good", orjson.dumps(good()), [], "", True),
    (
        "good raw",
        orjson.dumps(good(encoder="raw", shape=[2, 2, 1]) | {"frame": "AAAAAA=="}),
        [],
        "",
        True,
    ),
    ("good, version 1", orjson.dumps(good(version=1)), [], "", True),
    ("ts in ms", orjson.dumps(good(ts=NOW * 1000)), ["meta.ts"], "looks like milliseconds", False),
    ("ts in ns", orjson.dumps(good(ts=NOW * 1e9)), ["meta.ts"], "looks like nanoseconds", False),
    ("ts a string", orjson.dumps(good(ts=str(NOW))), ["meta.ts"], "ts is a string", True),
    ("ts far ahead", orjson.dumps(good(ts=NOW + 3 * DAY)), ["meta.ts"], "more than a day", False),
    ("no frame", orjson.dumps(_without(good(), "frame")), ["frame"], "no frame", True),
    (
        "frame under meta",
        orjson.dumps({"meta": {**good()["meta"], "frame": JPEG}}),
        ["frame"],
        "frame found under meta",
        True,
    ),
    (
        "base64 space",
        orjson.dumps(good() | {"frame": JPEG[:8] + " " + JPEG[8:]}),
        ["frame"],
        "base64 invalid at offset 8",
        True,
    ),
    (
        "base64 urlsafe",
        orjson.dumps(good() | {"frame": "ab-_"}),
        ["frame"],
        "base64 invalid at offset 2",
        True,
    ),
    ("base64 unpadded", orjson.dumps(good() | {"frame": "QUI"}), ["frame"], "not padded", True),
    (
        "raw of another shape",
        orjson.dumps(good(encoder="raw", shape=[2, 3, 3]) | {"frame": RAW12}),
        ["frame"],
        "does not match shape",
        False,
    ),
    (
        "raw without shape",
        orjson.dumps(_without(good(encoder="raw"), "x") | {"frame": RAW12}),
        ["meta.shape"],
        "RAW frames need",
        True,
    ),
    ("not JSON", b'{"meta": {"ts": 1,}', ["payload"], "not JSON at offset 17", True),
    ("an array", b"[1, 2]", ["payload"], "not an object", True),
    ("no meta", orjson.dumps({"frame": JPEG}), ["meta"], "no meta", True),
    (
        "no stamps",
        orjson.dumps({"meta": {"encoder": "jpg"}, "frame": JPEG}),
        ["meta.ts"],
        "neither meta.ts",
        True,
    ),
    ("unknown encoder", orjson.dumps(good(encoder="webp")), ["meta.encoder"], "webp", True),
    ("version 2", orjson.dumps(good(version=2)), ["meta.version"], "meta.version is 2", True),
    (
        "bad detection",
        orjson.dumps(good() | {"detections": [{"box": [1, 2], "label": "a"}]}),
        ["detections[0]"],
        "four numbers",
        False,
    ),
    (
        "corrupt JPEG",
        orjson.dumps(good() | {"frame": base64.b64encode(b"\xff\xd8\xff" + bytes(40)).decode()}),
        ["frame"],
        "JPEG",
        False,
    ),
]


@pytest.mark.parametrize(
    ("case", "value", "fields", "fragment", "schema_tells"), CASES, ids=[c[0] for c in CASES]
)
def test_each_problem_names_its_field_and_a_fix(
    case: str, value: bytes, fields: list[str], fragment: str, schema_tells: bool
) -> None:
    report = check_payload("lumo:frames:cam", value, now=NOW)
    assert [p.field for p in report.problems] == fields
    assert report.usable is not fields
    if fields:
        assert fragment in report.problems[0].found
        assert all(p.fix for p in report.problems)


@pytest.mark.parametrize(
    ("case", "value", "fields", "fragment", "schema_tells"), CASES, ids=[c[0] for c in CASES]
)
def test_the_schema_agrees_with_the_checker_on_what_it_can_tell(
    case: str, value: bytes, fields: list[str], fragment: str, schema_tells: bool
) -> None:
    try:
        document = json.loads(value)
    except ValueError:
        assert fields == ["payload"]
        return
    valid = VALIDATOR.is_valid(document)
    if schema_tells:
        assert valid is not fields, [e.message for e in VALIDATOR.iter_errors(document)]
    else:
        assert valid  # a fault of values or pixels, which only the checker sees


@pytest.mark.parametrize("encoder", Encoder.ALL)
@pytest.mark.parametrize("colorspace", ["BGR", "GRAY"])
def test_what_the_sdk_writes_is_valid_and_usable(encoder: str, colorspace: str) -> None:
    shape = (20, 30) if colorspace == "GRAY" else (20, 30, 3)
    stream = LumoData("cam", colorspace=colorspace)
    data = stream.create_lumo_data(
        np.full(shape, 7, np.uint8),
        encoder=encoder,
        results={"detections": [{"label": "p", "box": [0.1, 0.2, 0.5, 0.9], "score": 0.8}]},
    )
    VALIDATOR.validate(data)
    report = check_payload("k", orjson.dumps(data))
    assert report.problems == []
    assert report.image_shape == [20, 30, 1 if colorspace == "GRAY" else 3]
    assert report.encoder == encoder and report.results == {"detections": "array"}
    assert report.age is not None and report.age >= 0


def test_the_limits_are_the_readers() -> None:
    value = orjson.dumps(good())
    assert check_payload("k", value, max_payload_bytes=len(value) - 1).problems[0].field == (
        "payload"
    )
    over = check_payload("k", value, max_pixels=16 * 24 - 1).problems
    assert [p.field for p in over] == ["frame"] and "max_pixels" in over[0].found


def test_a_missing_key_is_reported() -> None:
    assert "no value" in check_payload("k", None).problems[0].found


@pytest.mark.parametrize(
    ("ts", "fragment"),
    [
        (None, None),
        (NOW, None),
        (NOW + DAY - 1, None),
        (0, None),
        (True, "not a number"),
        (float("inf"), "finite"),
        ("12", "string"),
        (NOW * 1e6, "microseconds"),
    ],
)
def test_ts_problem(ts: Any, fragment: str | None) -> None:
    found = ts_problem(ts, NOW)
    assert (found is None) if fragment is None else (found is not None and fragment in found[0])


def test_a_reader_refuses_a_version_it_does_not_read() -> None:
    data = good(version=2)
    with pytest.raises(UnsupportedVersionError, match=r"meta\.version is 2"):
        LumoData("cam").parse_lumo_data(data)
    assert LumoData("cam").parse_lumo_data(good(version=1))["frame"].shape == (16, 24, 3)


def test_the_schema_ships_in_the_package() -> None:
    import lumo_sdk.redis

    shipped = Path(lumo_sdk.redis.__file__).with_name("payload.schema.json")
    assert json.loads(shipped.read_text()) == payload_schema()
    jsonschema.Draft202012Validator.check_schema(payload_schema())


def test_now_defaults_to_the_clock() -> None:
    report = check_payload("k", orjson.dumps(good(ts=time.time())))
    assert report.usable and report.age is not None and abs(report.age) < DAY
