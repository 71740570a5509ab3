"""A batch read of a store without tracking: a repeat answered from the key's last parse,
compared byte for byte where it was received; anything else copied out and parsed."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import orjson
import pytest

from lumo_sdk.redis import PayloadTooLargeError, RedisWrapper
from lumo_sdk.redis._cache.recent import Received, RecentPayloads, Repeat
from lumo_sdk.redis._wire._payload_text import same_value
from lumo_sdk.redis.poller.sharded_streams import StreamDef, open_store

TEXT = "QUJD" * 2000  # a frame text well over the kept size


def payload(ts: float = 1.0, text: str = TEXT, **extra: Any) -> bytes:
    return orjson.dumps({"meta": {"ts": ts, "source": {"frame_id": 7}}, "frame": text, **extra})


@pytest.fixture
def store(redis_url: str) -> Iterator[RedisWrapper]:
    with RedisWrapper(redis_url) as wrapper:
        yield wrapper


def answer(store: RedisWrapper, key: str, value: Any) -> Any:
    with store.prefetched({key: value}):
        return store.read_lumo_data(key)


def fetch_one(store: RedisWrapper, key: str) -> Any:
    [value] = store.fetch_many([key])
    return value


# what the key holds next, after payload() was read once: each must be answered as parsed now
CHANGES = {
    "the same bytes": lambda raw: raw,
    "a byte of the frame text": lambda raw: raw.replace(b"QUJD", b"QUJE", 1),
    "the last byte of the frame text": lambda raw: raw.replace(b'QUJD"', b'QUJE"', 1),
    "the position before the text": lambda raw: raw.replace(b'"ts":1.0', b'"ts":2.0', 1),
    "a member after the text": lambda raw: raw[:-1] + b',"z":1}',
    "a text one longer": lambda raw: raw.replace(b"QUJD", b"QUJDQ", 1),
    "escapes in the text": lambda raw: raw.replace(b"QUJD", b"QU\\u004aD", 1),
    "a short payload": lambda raw: payload(text="short"),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_fetched_answer_is_the_parse_of_the_bytes_stored_now(
    store: RedisWrapper, stream_key: str, change: Any
) -> None:
    raw = payload()
    store.client.set(stream_key, raw)
    first = fetch_one(store, stream_key)
    assert isinstance(first, Received)
    assert answer(store, stream_key, first) == orjson.loads(raw)
    now = change(raw)
    store.client.set(stream_key, now)
    value = fetch_one(store, stream_key)
    assert isinstance(value, Repeat) == (now == raw)
    assert answer(store, stream_key, value) == orjson.loads(now)


def test_a_repeat_is_a_fresh_payload_each_time(store: RedisWrapper, stream_key: str) -> None:
    store.client.set(stream_key, payload())
    answer(store, stream_key, fetch_one(store, stream_key))
    repeat = fetch_one(store, stream_key)
    first = answer(store, stream_key, repeat)
    first["meta"]["ts"] = 99.0
    first["extra"] = 1
    # handed to a second reader of the key: the same answer, untouched by the first's changes
    assert answer(store, stream_key, repeat) == orjson.loads(payload())


def test_missing_keys_errors_and_order_are_those_of_read_many_raw(
    store: RedisWrapper, stream_key: str
) -> None:
    keys = [f"{stream_key}-{i}" for i in range(4)]
    store.client.set(keys[0], payload())
    store.client.rpush(keys[2], b"a list")
    store.client.set(keys[3], payload(ts=3.0))
    for _ in range(2):  # read, then repeated
        got = store.fetch_many(keys)
        raw = store.read_many_raw(keys)
        assert got[1] is None and raw[1] is None
        assert type(got[2]) is type(raw[2]) and "WRONGTYPE" in str(got[2])
        for i in (0, 3):
            assert answer(store, keys[i], got[i]) == orjson.loads(raw[i])


def test_an_oversized_value_is_refused_and_the_rest_answered(
    redis_url: str, stream_key: str
) -> None:
    keys = [f"{stream_key}-{i}" for i in range(3)]
    with RedisWrapper(redis_url, max_payload_bytes=len(payload()) + 10) as small:
        small.client.set(keys[0], payload())
        small.client.set(keys[1], payload(text=TEXT + "QUJD" * 10))
        small.client.set(keys[2], payload(ts=2.0))
        for _ in range(2):
            got = small.fetch_many(keys)
            assert isinstance(got[1], PayloadTooLargeError) and repr(keys[1]) in str(got[1])
            assert answer(small, keys[2], got[2])["meta"]["ts"] == 2.0
            assert answer(small, keys[0], got[0])["meta"]["ts"] == 1.0


def received(recent: RecentPayloads, key: str, raw: bytes) -> Received:
    return Received(recent, key, raw)


def test_kept_payloads_are_bounded_least_recently_read_first() -> None:
    raw = payload()
    recent = RecentPayloads("frame", max_keys=3, max_bytes=len(TEXT) * 2)
    for key in ("a", "b", "c"):
        recent.keep(received(recent, key, raw), orjson.loads(raw))
    assert len(recent) == 2 and recent.kept_bytes == 2 * len(TEXT)  # the bytes bound
    view = memoryview(bytearray(raw))
    assert isinstance(recent.taker("b")(view, 0, len(raw)), Repeat)  # b read: c goes next
    recent.keep(received(recent, "d", raw), orjson.loads(raw))
    assert isinstance(recent.taker("b")(view, 0, len(raw)), Repeat)
    assert isinstance(recent.taker("c")(view, 0, len(raw)), Received)


@pytest.mark.parametrize(
    "value, prefix, text, suffix",
    [
        (b"ab" + b"x" * 70_000 + b"cd", b"ab", "x" * 70_000, b"cd"),  # long: without the GIL
        (b"ab" + b"x" * 70_000 + b"cd", b"ab", "x" * 69_999 + "y", b"cd"),
        (b"abc", b"a", "b", b"d"),
        (b"abc", b"", "abc", b""),
        (b"abc", b"ab", "", b"c"),
        (b"abc", b"a", "bc", b"c"),  # too long
        (b"", b"", "", b""),
    ],
)
def test_same_value_is_byte_equality(value: bytes, prefix: bytes, text: str, suffix: bytes) -> None:
    data = bytearray(b"##" + value + b"##")
    expected = value == prefix + text.encode() + suffix
    assert same_value(data, 2, 2 + len(value), prefix, text, suffix) is expected
    assert same_value(memoryview(data), 2, 2 + len(value), prefix, text, suffix) is expected


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"abc", 0, 4, b"", "abc", b""), ValueError),
        ((b"abc", -1, 2, b"", "ab", b""), ValueError),
        ((b"abc", 2, 1, b"", "", b""), ValueError),
        ((b"abc", 0, 3, b"", "ab\u00e9", b""), TypeError),
        ((b"abc", 0, 3, "a", "bc", b""), TypeError),
        (("abc", 0, 3, b"", "abc", b""), TypeError),
    ],
)
def test_same_value_refuses_bad_arguments(args: tuple[Any, ...], error: type) -> None:
    with pytest.raises(error):
        same_value(*args)


def test_no_repeat_memory_reads_as_read_many_raw(redis_url: str, stream_key: str) -> None:
    raw = payload()
    with RedisWrapper(redis_url, repeat_memory_bytes=0) as plain:
        plain.client.set(stream_key, raw)
        for _ in range(2):
            assert plain.fetch_many([stream_key]) == [raw]


def test_a_sharded_workers_store_keeps_no_repeats_unless_told(
    redis_url: str, stream_key: str
) -> None:
    raw = payload()
    default = open_store(StreamDef(redis_url, "a"))
    told = open_store(StreamDef(redis_url, "a", store_options={"repeat_memory_bytes": 2**20}))
    try:
        default.client.set(stream_key, raw)
        for _ in range(2):
            assert default.fetch_many([stream_key]) == [raw]
            answer(told, stream_key, fetch_one(told, stream_key))
        assert isinstance(fetch_one(told, stream_key), Repeat)
    finally:
        default.close()
        told.close()


@pytest.mark.parametrize("value", [-1, 1.5, "64", None, True])
def test_repeat_memory_bytes_is_checked(redis_url: str, value: Any) -> None:
    with pytest.raises(ValueError, match="repeat_memory_bytes"):
        RedisWrapper(redis_url, repeat_memory_bytes=value)
