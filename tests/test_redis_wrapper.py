from __future__ import annotations

import json
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import redis
from thread_runs import run_on_threads

from lumo_sdk import redis as lumo_redis
from lumo_sdk.redis import (
    PayloadError,
    PayloadFormatError,
    PayloadTooLargeError,
    RedisWrapper,
    mask_url,
    mask_urls_in,
)
from lumo_sdk.redis.server import EmbeddedRedis

SECRET = "s3cr3t-Pa55"


def test_write_then_read_round_trip(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    payload = {"meta": {"ts": 1.5, "source": {"frame_id": 7}}, "frame": "AAAA", "x": [1, None]}
    redis_wrapper.write_lumo_data(stream_key, payload)
    got = redis_wrapper.read_lumo_data(redis_key=stream_key)
    assert type(got) is dict and got == payload


def test_missing_key_reads_none(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    assert redis_wrapper.read_lumo_data(redis_key=stream_key) is None


def test_numpy_results_are_written_as_json(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    np = pytest.importorskip("numpy")
    redis_wrapper.write_lumo_data(
        stream_key, {"meta": {"ts": 1}, "boxes": np.arange(4, dtype=np.int32)}
    )
    got = redis_wrapper.read_lumo_data(redis_key=stream_key)
    assert got == {"meta": {"ts": 1}, "boxes": [0, 1, 2, 3]}


@pytest.mark.parametrize(
    ("stored", "match"),
    [
        (b"not json", r"not valid JSON: .* at line 1 column 1 \(byte 0\), near b'not json'"),
        (b'{"meta": {"ts": 1,}}', r"trailing comma .* column 18 \(byte 17\)"),
        (b"", "not valid JSON"),
        (b"\xff\xfe{}", "not valid JSON"),
        (b'{"a": 1} trailing', "not valid JSON"),
        (b"[1, 2]", "is a JSON array, expected a JSON object"),
        (b'"text"', "is a JSON string"),
        (b"42", "is a JSON number"),
        (b"true", "is a JSON boolean"),
        (b"null", "is a JSON null"),
        (b'{"meta": [1], "frame": "AAAA"}', 'has a "meta" that is a JSON array'),
        (b'{"meta": null}', 'has a "meta" that is a JSON null'),
        (b'{"meta": {"source": "x"}}', 'has a "meta"."source" that is a JSON string'),
        (b'{"meta": {"ts": 1, "source": 7}}', 'has a "meta"."source" that is a JSON number'),
    ],
)
def test_bad_stored_values_raise_errors_naming_the_key(
    redis_wrapper: RedisWrapper, stream_key: str, stored: bytes, match: str
) -> None:
    redis_wrapper.client.set(stream_key, stored)
    with pytest.raises(PayloadFormatError, match=match) as info:
        redis_wrapper.read_lumo_data(redis_key=stream_key)
    assert repr(stream_key) in str(info.value)


def test_payload_over_the_limit(redis_url: str, stream_key: str) -> None:
    with RedisWrapper(redis_url, max_payload_bytes=100) as small:
        with pytest.raises(PayloadTooLargeError, match="over the limit of 100"):
            small.write_lumo_data(stream_key, {"frame": "A" * 200})
        small.client.set(stream_key, b'{"frame": "' + b"A" * 200 + b'"}')
        with pytest.raises(PayloadTooLargeError, match=r"213 bytes, over the limit of 100") as e:
            small.read_lumo_data(redis_key=stream_key)
        assert repr(stream_key) in str(e.value)
        small.client.set(stream_key, b'{"meta": {"ts": 1}, "frame": "AAAA"}')
        assert small.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "frame": "AAAA"}


# (what the key holds, whether a frame of it can be told new: by its ts or its frame_id)
TELLABLE = [
    (b'{"meta": {"ts": 1}}', True),
    (b'{"meta": {"ts": 1, "source": {}}}', True),
    (b'{"meta": {"source": {"frame_id": 0}}}', True),
    (b'{"meta": {"ts": "any JSON value"}, "frame": "AAAA"}', True),
    (b"{}", False),
    (b'{"frame": "AAAA"}', False),
    (b'{"meta": {}}', False),
    (b'{"meta": {"ts": null, "source": {"frame_id": null}}}', False),
    (b'{"meta": {"source": {}}, "frame": "AAAA", "boxes": []}', False),
]


@pytest.mark.parametrize(("stored", "tellable"), TELLABLE)
def test_a_payload_is_refused_unless_its_frames_could_be_told_new(
    redis_wrapper: RedisWrapper, stream_key: str, stored: bytes, tellable: bool
) -> None:
    """Such a payload would read as "no new frame" for ever, as a missing key does; source may
    be absent when ts or frame_id is there."""
    redis_wrapper.client.set(stream_key, stored)
    if tellable:
        assert redis_wrapper.read_lumo_data(redis_key=stream_key) is not None
        return
    with pytest.raises(PayloadFormatError, match=r"neither meta\.ts nor meta\.source\.frame_id"):
        redis_wrapper.read_lumo_data(redis_key=stream_key)
    with pytest.raises(PayloadFormatError, match=repr(stream_key)):
        with redis_wrapper.prefetched({stream_key: stored}):
            redis_wrapper.read_lumo_data(redis_key=stream_key)


# Runs in a process of its own, so that its peak RSS is the reads' alone.
_OVERSIZED_READS = """
import json, sys
from lumo_sdk.redis import PayloadTooLargeError, RedisWrapper

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

url, big, small, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with RedisWrapper(url, max_payload_bytes=limit) as wrapper:
    wrapper.read_many_raw([small])
    wrapper.read_lumo_data(redis_key=small)
    before = status("VmHWM")
    try:
        wrapper.read_lumo_data(redis_key=big)
        refused = None
    except PayloadTooLargeError as exc:
        refused = str(exc)
    many = wrapper.read_many_raw([small, big, small, big])
    after = wrapper.read_lumo_data(redis_key=small)
    print(json.dumps({
        "growth": status("VmHWM") - before,
        "kept": status("VmRSS") - before,
        "refused": refused,
        "many": [type(v).__name__ for v in many],
        "after": after,
    }))
"""


def test_oversized_value_is_refused_before_it_is_received(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    big, small = f"{stream_key}-big", f"{stream_key}-small"
    size, limit = 150 * 2**20, 2**20
    redis_wrapper.client.setrange(big, size - 1, b"}")  # made by the server, not sent
    redis_wrapper.client.set(small, b'{"meta": {"ts": 1}, "a": 1}')
    try:
        done = subprocess.run(
            [sys.executable, "-c", _OVERSIZED_READS, redis_url, big, small, str(limit)],
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        redis_wrapper.client.delete(big)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["refused"] == (
        f"payload under key {big!r} is {size} bytes, over the limit of {limit} (max_payload_bytes)"
    )
    assert got["many"] == ["bytes", "PayloadTooLargeError", "bytes", "PayloadTooLargeError"]
    assert got["after"] == {"meta": {"ts": 1}, "a": 1}
    # received whole, the value would take 150 MB, and more while the parser joins its chunks
    assert got["growth"] < 8 * 2**20, f"peak RSS grew by {got['growth'] >> 20} MiB"
    assert got["kept"] < 8 * 2**20


def _python_parser() -> Any:
    try:
        from redis._parsers import _RESP2Parser  # redis-py 5 and later

        return _RESP2Parser
    except ImportError:
        return redis.connection.PythonParser


@pytest.mark.parametrize("read_size", [1, 5, 7, 65536])
@pytest.mark.parametrize("parser", ["default", "python"])
def test_the_limit_holds_however_replies_are_split(
    redis_url: str, stream_key: str, read_size: int, parser: str
) -> None:
    """Socket reads of a few bytes split every length header: each value is still judged by
    its own length, at the limit and one byte over it."""
    limit = 1000
    keys = [f"{stream_key}-{i}" for i in range(6)]
    options: dict[str, Any] = {"socket_read_size": read_size}
    if parser == "python":
        options["parser_class"] = _python_parser()
    with RedisWrapper(redis_url, max_payload_bytes=limit, **options) as wrapper:
        head = b'{"meta": {"ts": 1}, "a": "'
        at_limit = head + b"x" * (limit - len(head) - 2) + b'"}'
        assert len(at_limit) == limit
        wrapper.client.set(keys[0], at_limit)
        wrapper.client.set(keys[1], b"x" * (limit + 1))
        wrapper.client.rpush(keys[3], b"x" * (limit + 1))
        wrapper.client.set(keys[4], b"")
        wrapper.client.set(keys[5], b"\r\n$99999\r\n")  # a header's look-alike in a body
        for _ in range(2):
            got = wrapper.read_many_raw(keys)
            assert [type(v).__name__ for v in got] == [
                "bytes", "PayloadTooLargeError", "NoneType", "ResponseError", "bytes", "bytes",
            ]  # fmt: skip
            assert wrapper.read_lumo_data(redis_key=keys[0]) == {
                "meta": {"ts": 1},
                "a": "x" * (limit - len(head) - 2),
            }
            assert got[5] == b"\r\n$99999\r\n"
            before = _client_ids(wrapper)
            with pytest.raises(PayloadTooLargeError, match=f"{limit + 1} bytes"):
                wrapper.read_lumo_data(redis_key=keys[1])
            # refused from its header: the reading connection was dropped with the value unread
            _wait_until(lambda before=before: before - _client_ids(wrapper))


def _client_ids(wrapper: RedisWrapper) -> set[int]:
    return {client["id"] for client in wrapper.client.client_list()}


def _wait_until(condition: Callable[[], object], seconds: float = 5.0) -> None:
    """The server sees a closed connection at its next turn: a moment after the close."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "not within the time allowed"
        time.sleep(0.01)


def test_read_many_raw_answers_per_key(redis_url: str, stream_key: str) -> None:
    keys = [f"{stream_key}-{i}" for i in range(4)]
    with RedisWrapper(redis_url, max_payload_bytes=100) as small:
        small.client.set(keys[0], b'{"meta": {"ts": 1}, "a": 1}')
        small.client.set(keys[1], b"x" * 101)
        small.client.rpush(keys[2], b"not a string")
        got = small.read_many_raw(keys)
        assert got[0] == b'{"meta": {"ts": 1}, "a": 1}' and got[3] is None
        assert isinstance(got[1], PayloadTooLargeError) and repr(keys[1]) in str(got[1])
        assert isinstance(got[2], redis.ResponseError) and "WRONGTYPE" in str(got[2])
        # the connection that refused the value serves the next read
        assert small.read_many_raw(keys[:1]) == [b'{"meta": {"ts": 1}, "a": 1}']


def test_errors_are_value_errors_exported_by_the_package() -> None:
    for name in lumo_redis.__all__:
        obj = getattr(lumo_redis, name)
        # a warning category is not an error
        if isinstance(obj, type) and issubclass(obj, Exception) and not issubclass(obj, Warning):
            assert issubclass(obj, ValueError), name
    assert issubclass(PayloadFormatError, PayloadError)
    assert issubclass(PayloadTooLargeError, PayloadError)


def test_unencodable_payload_is_refused(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    with pytest.raises(PayloadFormatError, match=repr(stream_key)):
        redis_wrapper.write_lumo_data(stream_key, {"x": object()})
    assert redis_wrapper.client.exists(stream_key) == 0


def test_ttl_sets_an_expiry(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    redis_wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1}, ttl=30)
    assert 0 < redis_wrapper.client.pttl(stream_key) <= 30_000
    redis_wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 2}, ttl=0.25)
    assert 0 < redis_wrapper.client.pttl(stream_key) <= 250
    redis_wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 3})
    assert redis_wrapper.client.pttl(stream_key) == -1


@pytest.mark.parametrize("ttl", [0, -1, float("nan"), float("inf"), "10", True])
def test_bad_ttl_is_refused(redis_wrapper: RedisWrapper, stream_key: str, ttl: Any) -> None:
    with pytest.raises(ValueError, match="ttl"):
        redis_wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1}, ttl=ttl)


def test_url_from_the_environment(
    monkeypatch: pytest.MonkeyPatch, redis_url: str, stream_key: str
) -> None:
    monkeypatch.setenv("LUMO_REDIS_URL", redis_url)
    with RedisWrapper() as wrapper:
        assert wrapper.url == redis_url
        wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1})
        assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "a": 1}
    monkeypatch.delenv("LUMO_REDIS_URL")
    with RedisWrapper() as wrapper:
        assert wrapper.url == "redis://localhost:6379/0"


def test_unix_socket_url(stream_key: str) -> None:
    with EmbeddedRedis(unix_socket=True) as server:
        assert server.url.startswith("unix://")
        for url in (server.url, "UNIX" + server.url[len("unix") :]):
            with RedisWrapper(url) as wrapper:
                wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1})
                assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "a": 1}


@pytest.fixture(scope="module")
def password_server() -> Iterator[EmbeddedRedis]:
    with EmbeddedRedis(extra_args=["--requirepass", SECRET]) as server:
        yield server


def test_password_stays_out_of_repr_and_messages(
    password_server: EmbeddedRedis, stream_key: str
) -> None:
    url = f"redis://:{SECRET}@127.0.0.1:{password_server.port}/0"
    with RedisWrapper(url) as wrapper:
        wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1})
        assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "a": 1}
        for text in (repr(wrapper), str(wrapper), str(wrapper.url)):
            assert SECRET not in text and ":***@" in text
        assert SECRET not in repr(wrapper.client) and SECRET not in repr(
            wrapper.client.connection_pool
        )
    wrong = f"redis://:wrong-{SECRET}@127.0.0.1:{password_server.port}/0"
    with RedisWrapper(wrong) as wrapper, pytest.raises(redis.AuthenticationError) as info:
        wrapper.read_lumo_data(redis_key=stream_key)
    assert SECRET not in str(info.value) and SECRET not in repr(wrapper)
    with RedisWrapper(f"redis://127.0.0.1:{password_server.port}/0") as wrapper:
        with pytest.raises(redis.AuthenticationError):
            wrapper.read_lumo_data(redis_key=stream_key)


def test_password_argument_is_refused() -> None:
    with pytest.raises(TypeError, match="in the URL or in LUMO_REDIS_URL") as info:
        RedisWrapper("redis://localhost:6379/0", password=SECRET)
    assert SECRET not in str(info.value)


@pytest.mark.parametrize(
    ("url", "masked"),
    [
        (f"redis://:{SECRET}@host:6379/0", "redis://:***@host:6379/0"),
        (f"rediss://user:{SECRET}@host:6380/1", "rediss://user:***@host:6380/1"),
        (f"redis://:{SECRET}@[::1]:6379", "redis://:***@[::1]:6379"),
        (f"redis://:a@{SECRET}@host/0", "redis://:***@host/0"),
        (
            f"unix:///run/redis.sock?db=0&password={SECRET}",
            "unix:///run/redis.sock?db=0&password=***",
        ),
        (f"redis://:{SECRET}@host:notaport/0", "redis://:***@host:notaport/0"),
        # reserved characters left unencoded: masked up to the last '@'
        ("redis://:S3cr/et@127.0.0.1:6401/0", "redis://:***@127.0.0.1:6401/0"),
        ("rediss://u:a#b?c@host/0", "rediss://u:***@host/0"),
        ("REDIS://:a/b@c/d@host", "REDIS://:***@host"),
        (f"redis+cluster://:{SECRET}@h1:1,h2:2/0", "redis+cluster://:***@h1:1,h2:2/0"),
        (f"unix://:{SECRET}@/run/redis.sock?db=1", "unix://:***@/run/redis.sock?db=1"),
        ("unix:///run/redis@1.sock", "unix:///run/redis@1.sock"),
        ("redis://host:6379/0", "redis://host:6379/0"),
        ("redis://user@host/0", "redis://user@host/0"),
    ],
)
def test_mask_url(url: str, masked: str) -> None:
    assert mask_url(url) == masked


def test_mask_urls_in_any_text() -> None:
    url = "redis://:Zq9x/Wv7k@127.0.0.1:6401/0"
    text = (
        f"cannot use {url}; also 'rediss://u:{SECRET}@h:1/0', unix:///s.sock?password={SECRET}"
        " and redis-py said: Port could not be cast to integer value as 'Zq9x'"
    )
    masked = mask_urls_in(text, url)
    assert masked == (
        "cannot use redis://:***@127.0.0.1:6401/0; also 'rediss://u:***@h:1/0', "
        "unix:///s.sock?password=*** and redis-py said: Port could not be cast to integer "
        "value as '***'"
    )


@pytest.mark.parametrize(
    ("url", "error", "words"),
    [
        (f"http://:{SECRET}@host/0", ValueError, "unsupported Redis URL: scheme 'http://' (use"),
        (f":{SECRET}@host/0", ValueError, "unsupported Redis URL: no scheme"),
        (f"redis://:{SECRET}@host:notaport/0", ValueError, "malformed Redis URL: Port"),
        (b"redis://localhost/0", TypeError, "a Redis URL must be a str, got bytes"),
    ],
)
def test_bad_urls_are_named_without_the_password(url: Any, error: type, words: str) -> None:
    with pytest.raises(error) as info:
        RedisWrapper(url)
    message = str(info.value)
    assert words in message and SECRET not in message
    # the URL is not repeated in the message, which callers put after the URL they name
    assert "host" not in message


@pytest.mark.parametrize("scheme", ["REDIS", "Redis", "rEdIs"])
def test_schemes_are_case_insensitive(
    redis_server: EmbeddedRedis, stream_key: str, scheme: str
) -> None:
    url = f"{scheme}://127.0.0.1:{redis_server.port}/0"
    with RedisWrapper(url) as wrapper:
        wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1})
        assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "a": 1}
        assert wrapper.url == url
    with RedisWrapper("REDISS://localhost:1/0") as tls:
        assert "SSL" in tls.client.connection_pool.connection_class.__name__


@pytest.mark.parametrize(
    ("url", "options"),
    [("redis://localhost/0", {"password": SECRET}), (f"http://:{SECRET}@host/0", {})],
)
def test_repr_of_a_wrapper_whose_init_failed(url: str, options: dict[str, Any]) -> None:
    wrapper = RedisWrapper.__new__(RedisWrapper)
    with pytest.raises((TypeError, ValueError)):
        wrapper.__init__(url, **options)  # type: ignore[misc]
    assert repr(wrapper) == "RedisWrapper(<not connected>)"


def test_client_passed_in_is_used_and_never_closed(redis_url: str, stream_key: str) -> None:
    client = redis.Redis.from_url(redis_url)
    with RedisWrapper(client=client) as wrapper:
        assert wrapper.client is client
        wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1}, "a": 1})
        assert wrapper.read_lumo_data(redis_key=stream_key) == {"meta": {"ts": 1}, "a": 1}
        assert repr(wrapper) == "RedisWrapper(client=Redis)"
    assert client.get(stream_key) == b'{"meta":{"ts":1},"a":1}'
    client.close()
    with pytest.raises(TypeError, match="not both"):
        RedisWrapper(redis_url, client=client)


def test_close_releases_the_connections(redis_url: str, redis_wrapper: RedisWrapper) -> None:
    def connected(name: str) -> int:
        return sum(c.get("name") == name for c in redis_wrapper.client.client_list())

    with RedisWrapper(redis_url, client_name="lumo-close-test") as wrapper:
        wrapper.read_lumo_data(redis_key="lumo:frames:absent")
        assert connected("lumo-close-test") == 1
    assert connected("lumo-close-test") == 0


def test_shared_between_threads(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    for i in range(8):
        redis_wrapper.write_lumo_data(f"{stream_key}-{i}", {"meta": {"ts": 1}, "i": i})
    errors: list[BaseException] = []

    def poll(i: int) -> None:
        try:
            for _ in range(200):
                assert redis_wrapper.read_lumo_data(redis_key=f"{stream_key}-{i}") == {
                    "meta": {"ts": 1},
                    "i": i,
                }
        except BaseException as exc:
            errors.append(exc)

    run_on_threads(poll, 8)
    assert errors == []


def test_nothing_listening_raises_a_connection_error() -> None:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with RedisWrapper(f"redis://127.0.0.1:{port}/0") as wrapper:
        with pytest.raises(redis.ConnectionError):
            wrapper.read_lumo_data(redis_key="lumo:frames:x")


def test_a_server_that_never_answers_times_out() -> None:
    # Accepts the connection (the kernel's backlog) but never replies.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        url = f"redis://127.0.0.1:{silent.getsockname()[1]}/0"
        with RedisWrapper(url, socket_timeout=0.2, socket_connect_timeout=0.2) as wrapper:
            # also with the hiredis parser on Python 3.9, where redis-py itself reports a
            # read timeout as a ConnectionError
            with pytest.raises(redis.TimeoutError, match="Timeout"):
                wrapper.read_lumo_data(redis_key="lumo:frames:x")
            with pytest.raises(redis.TimeoutError, match="Timeout"):
                wrapper.write_lumo_data("lumo:frames:x", {"meta": {"ts": 1}, "a": 1})


@pytest.mark.parametrize("limit", [0, -5, 1.5, None])
def test_max_payload_bytes_must_be_positive(limit: Any) -> None:
    with pytest.raises(ValueError, match="max_payload_bytes"):
        RedisWrapper("redis://localhost:6379/0", max_payload_bytes=limit)


class Boom(Exception):
    def __init__(self, key: str, *, code: int) -> None:
        super().__init__(key)
        self.code = code


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (b'{"meta": {"ts": 2}}', {"meta": {"ts": 2}}),
        (None, None),
        (b"not json", PayloadFormatError),
        (b'{"meta": 1}', PayloadFormatError),
        (b"[" + b" " * 200 + b"]", PayloadTooLargeError),
        (PayloadTooLargeError("big"), PayloadTooLargeError),
        (redis.ResponseError("WRONGTYPE"), redis.ResponseError),
        (redis.TimeoutError("Timeout reading"), redis.TimeoutError),
        (Boom("k", code=3), Boom),
    ],
)
def test_prefetched_values_answer_reads_once(
    redis_url: str, stream_key: str, value: Any, expected: Any
) -> None:
    with RedisWrapper(redis_url, max_payload_bytes=100) as wrapper:
        wrapper.client.set(stream_key, b'{"meta": {"ts": 1}, "from": "server"}')
        with wrapper.prefetched({stream_key: value}):
            if isinstance(expected, type):
                with pytest.raises(expected) as info:
                    wrapper.read_lumo_data(redis_key=stream_key)
                if isinstance(value, BaseException):
                    # a fresh exception per read, so tracebacks are not shared between streams
                    assert info.value is not value and info.value.__cause__ is value
                    assert info.value.args == value.args
                    assert vars(info.value) == vars(value)
                else:
                    assert repr(stream_key) in str(info.value)
            else:
                assert wrapper.read_lumo_data(redis_key=stream_key) == expected
            # used once: the next read and other keys read the server
            assert wrapper.read_lumo_data(redis_key=stream_key) == {
                "meta": {"ts": 1},
                "from": "server",
            }
            assert wrapper.read_lumo_data(redis_key=f"{stream_key}-other") is None


def test_prefetched_is_per_thread_and_nests(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    redis_wrapper.client.set(stream_key, b'{"meta": {"ts": 1}, "from": "server"}')
    seen: list[Any] = []
    outer, inner = b'{"meta": {"ts": 1}, "from": "outer"}', b'{"meta": {"ts": 1}, "from": "inner"}'
    with redis_wrapper.prefetched({stream_key: outer, "other": outer}):
        thread = threading.Thread(
            target=lambda: seen.append(redis_wrapper.read_lumo_data(redis_key=stream_key))
        )
        thread.start()
        thread.join()
        with redis_wrapper.prefetched({stream_key: inner}):
            assert redis_wrapper.read_lumo_data(redis_key=stream_key) == {
                "meta": {"ts": 1},
                "from": "inner",
            }
            assert redis_wrapper.read_lumo_data(redis_key="other") is None
        assert redis_wrapper.read_lumo_data(redis_key=stream_key) == {
            "meta": {"ts": 1},
            "from": "outer",
        }
    assert redis_wrapper.read_lumo_data(redis_key="other") is None
    assert seen == [{"meta": {"ts": 1}, "from": "server"}]


def test_prefetched_values_are_dropped_once_read(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    value = bytes(
        bytearray(b'{"meta": {"ts": 1}, "a": 1}')
    )  # an object of its own, not a shared constant
    alone = sys.getrefcount(value)
    with redis_wrapper.prefetched({stream_key: value}):
        assert sys.getrefcount(value) == alone + 1
        redis_wrapper.read_lumo_data(redis_key=stream_key)
        assert sys.getrefcount(value) == alone


@pytest.mark.parametrize("how", ["direct", "client passed in", "cached"])
def test_a_read_that_fails_names_the_key_it_read(server: EmbeddedRedis, how: str) -> None:
    key = "lumo:frames:named-on-failure"
    if how == "client passed in":
        store = RedisWrapper(client=redis.Redis.from_url(server.url, socket_connect_timeout=1))
    else:
        store = RedisWrapper(server.url, socket_connect_timeout=1, client_cache=how == "cached")
    with store:
        assert store.read_lumo_data(key) is None
        server.stop()
        if how == "cached":
            # until the cache hears of the lost link it answers from memory; the loss wakes this
            store.wait_for_change([key], timeout=30)
        with pytest.raises(redis.ConnectionError) as failed:
            for _ in range(3):  # the first may still find a connection alive
                store.read_lumo_data(key)
        assert f"(reading key {key!r})" in str(failed.value)
        assert f":{server.port}" in str(failed.value)
