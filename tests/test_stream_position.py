"""The stream position is exact: frame ids and timestamps past 64 bits stay integers.

orjson reads such an integer as a float, and two neighbours then compare equal: the second
frame would be taken as a repeat and never decoded. Each read path (the native GET with its
split parse, the Python reader's whole parse, the cache, a client passed in) is checked with
a small payload (parsed whole) and a large one (split at its frame text).
"""

from __future__ import annotations

import json
import uuid
from collections.abc import Iterator
from typing import Any, Callable

import numpy as np
import orjson
import pytest
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.payload.parse import loads_payload, loads_split

BIG = 2**64  # the first integer orjson reads as a float
POSITIONS = [
    pytest.param("frame_id", BIG, id="frame_id 2**64"),
    pytest.param("frame_id", 10**30, id="frame_id 10**30"),
    pytest.param("frame_id", -(2**63) - 2, id="frame_id below -2**63"),
    pytest.param("ts", 10**30, id="ts 10**30"),
]


def _payload(data: LumoData, size: int, field: str, value: int) -> bytes:
    image = np.full((size, size, 3), 90, dtype=np.uint8)
    payload: dict[str, Any] = data.create_lumo_data(image, ts=1.5, frame_id=1, quality=95)
    if field == "ts":
        payload["meta"]["ts"] = value
        del payload["meta"]["source"]["frame_id"]
    else:
        payload["meta"]["source"]["frame_id"] = value
    return json.dumps(payload, separators=(",", ":")).encode()  # orjson writes no such int


@pytest.fixture(params=["direct", "cached", "client passed in"])
def store(request: pytest.FixtureRequest, redis_url: str) -> Iterator[RedisWrapper]:
    if request.param == "client passed in":
        client = redis.Redis.from_url(redis_url)
        wrapper = RedisWrapper(client=client)
    else:
        client = None
        wrapper = RedisWrapper(redis_url, client_cache=request.param == "cached")
    yield wrapper
    wrapper.close()
    if client is not None:
        client.close()


@pytest.mark.parametrize("size", [8, 256])  # parsed whole, split at its frame text
@pytest.mark.parametrize(("field", "value"), POSITIONS)
def test_neighbouring_positions_past_64_bits_are_two_frames(
    store: RedisWrapper, redis_wrapper: RedisWrapper, size: int, field: str, value: int
) -> None:
    data = LumoData(f"position-{uuid.uuid4().hex[:8]}")
    reader = FrameReader(store, data.redis_key, data)
    try:
        for step in (value, value + 1):
            redis_wrapper.client.set(data.redis_key, _payload(data, size, field, step))
            if store.client_cache is not None:
                store.wait_for_change([data.redis_key], timeout=2.0)
            is_new, frame = reader.get_frame()
            assert is_new and frame is not None, f"{field}={step} taken as a repeat"
            got = store.read_lumo_data(data.redis_key)
            assert got is not None
            meta = got["meta"]
            position = meta["ts"] if field == "ts" else meta["source"]["frame_id"]
            assert type(position) is int and position == step
        assert reader.get_frame() == (False, None)
    finally:
        redis_wrapper.client.delete(data.redis_key)


@pytest.mark.parametrize(("field", "value"), POSITIONS)
@pytest.mark.parametrize("size", [8, 256])
@pytest.mark.parametrize(
    "parse",
    [
        pytest.param(lambda raw: loads_payload(raw), id="bytes"),
        pytest.param(lambda raw: loads_payload(bytearray(raw)), id="bytearray"),
        pytest.param(lambda raw: loads_payload(b"xx" + raw + b"yy", 2, len(raw) + 2), id="span"),
        pytest.param(
            lambda raw: loads_split(*_split_at_text(raw)),
            id="split",
        ),
    ],
)
def test_the_parse_keeps_the_position_exact_and_all_else_as_orjson(
    parse: Callable[[bytes], Any], size: int, field: str, value: int
) -> None:
    raw = _payload(LumoData("position"), size, field, value)
    got = parse(raw)
    assert got == json.loads(raw) and list(got) == list(json.loads(raw))
    # nothing else changes: the same answer as orjson's where orjson reads it exactly
    exact = raw.replace(str(value).encode(), b"7")
    assert parse(exact) == orjson.loads(exact)


def _split_at_text(raw: bytes) -> tuple[bytes, int, str, bytes]:
    at = raw.index(b'"frame":"') + len(b'"frame":"')
    end = raw.index(b'"', at)
    return raw[:at], raw.index(b'"frame"'), raw[at:end].decode(), raw[end:]
