"""A hostile or broken server, faked on 127.0.0.1: every call ends in time, bounded, naming the key.

The wrapper reads its GETs' replies itself and the other commands' through redis-py under a
guarded socket; both readers meet each crafted reply (a read for the first, a write for the
second).
"""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Iterator
from typing import Callable

import orjson
import pytest
import redis

from lumo_sdk.redis import PayloadFormatError, PayloadTooLargeError, RedisWrapper

KEY = "lumo:frames:cam-1"
TIMEOUT = 0.5
# a call that the deadline bounds returns well within this, where the server would hold it
# for many seconds more
BOUND = TIMEOUT + 2.0

Reply = Callable[[socket.socket, threading.Event], None]


def _sends(*chunks: bytes) -> Reply:
    def reply(conn: socket.socket, stop: threading.Event) -> None:
        for chunk in chunks:
            conn.sendall(chunk)

    return reply


def _trickle(start: bytes, byte: bytes = b"x", every: float = 0.2) -> Reply:
    def reply(conn: socket.socket, stop: threading.Event) -> None:
        conn.sendall(start)
        while not stop.wait(every):
            conn.sendall(byte)

    return reply


def _unterminated(kind: bytes, size: int) -> Reply:
    def reply(conn: socket.socket, stop: threading.Event) -> None:
        conn.sendall(kind)
        block = b"x" * 2**20
        for _ in range(size // len(block)):
            conn.sendall(block)

    return reply


def _many_bulks(count: int) -> Reply:
    def reply(conn: socket.socket, stop: threading.Event) -> None:
        conn.sendall(b"*%d\r\n" % count)
        block = b"$2\r\nab\r\n" * 65536
        for _ in range(count // 65536):
            conn.sendall(block)

    return reply


class FakeServer:
    """Answers the first command of each connection with ``reply``, then holds it open."""

    def __init__(self, reply: Reply) -> None:
        self._reply = reply
        self._stop = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self._listener.getsockname()[1]}/0"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        self._listener.settimeout(0.1)
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # closed
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn: socket.socket) -> None:
        with conn:
            try:
                conn.recv(65536)
                self._reply(conn, self._stop)
                self._stop.wait()
            except OSError:
                pass  # the client dropped the connection, as it should

    def close(self) -> None:
        self._stop.set()
        self._listener.close()
        self._thread.join()


@pytest.fixture
def fake() -> Iterator[Callable[[Reply], FakeServer]]:
    servers: list[FakeServer] = []

    def start(reply: Reply) -> FakeServer:
        servers.append(FakeServer(reply))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


# (name, reply, error of a read, what its message says, error of a write, what that says)
CASES = [
    ("trickled status", _trickle(b"+"), PayloadFormatError, "a status line", redis.TimeoutError,
     None),
    ("trickled error", _trickle(b"-ERR "), redis.TimeoutError, None, redis.TimeoutError, None),
    ("trickled value", _trickle(b"$100\r\n"), redis.TimeoutError, None, None, None),
    ("huge array header", _sends(b"*2000000000\r\n"), PayloadFormatError, "an array",
     PayloadTooLargeError, "2000000000 elements"),
    ("unterminated status", _unterminated(b"+", 32 * 2**20), PayloadFormatError,
     "a status line", PayloadTooLargeError, "a line of more than"),
    ("unterminated error", _unterminated(b"-ERR ", 32 * 2**20), PayloadTooLargeError,
     "a line of more than", PayloadTooLargeError, "a line of more than"),
    ("3 million bulk strings", _many_bulks(3 * 2**20), PayloadFormatError, "an array",
     PayloadTooLargeError, "3145728 elements"),
    ("many small bulk strings", _many_bulks(2**20 - 1), PayloadFormatError, "an array",
     PayloadTooLargeError, "bytes in one reply"),
    ("integer", _sends(b":5\r\n"), PayloadFormatError, "an integer", None, None),
    ("double", _sends(b",inf\r\n"), PayloadFormatError, "a double", None, None),
    ("map", _sends(b"%1\r\n+a\r\n+b\r\n"), PayloadFormatError, "a map", None, None),
    ("boolean", _sends(b"#t\r\n"), PayloadFormatError, "a boolean", None, None),
    ("value over the limit", _sends(b"$2000000\r\n"), PayloadTooLargeError,
     "is 2000000 bytes, over the limit", None, None),
    ("bulk error too long", _sends(b"!100000\r\n"), PayloadTooLargeError, "an error of 100000",
     None, ""),
    ("a reply too many", _sends(b'$17\r\n{"meta":{"ts":1}}\r\n+OK\r\n'), PayloadFormatError,
     "more replies than commands", None, None),
    ("streamed string", _sends(b"$?\r\n;4\r\nabcd\r\n;0\r\n"), PayloadFormatError,
     "a malformed length", None, None),
]  # fmt: skip


def _wrapper(server: FakeServer) -> RedisWrapper:
    return RedisWrapper(
        server.url, socket_timeout=TIMEOUT, socket_connect_timeout=TIMEOUT,
        max_payload_bytes=2**20,
    )  # fmt: skip


@pytest.mark.parametrize(
    ("reply", "error", "says"), [pytest.param(*c[1:4], id=c[0]) for c in CASES]
)
def test_a_read_ends_in_time_with_an_error_naming_the_key(
    fake: Callable[[Reply], FakeServer], reply: Reply, error: type, says: str
) -> None:
    with _wrapper(fake(reply)) as wrapper:
        started = time.monotonic()
        with pytest.raises(error, match=says) as info:
            wrapper.read_lumo_data(redis_key=KEY)
        assert time.monotonic() - started < BOUND
        if error is not redis.TimeoutError:
            assert repr(KEY) in str(info.value)


@pytest.mark.parametrize("method", ["read_many_raw", "fetch_many"])
@pytest.mark.parametrize(
    ("reply", "error", "says"), [pytest.param(*c[1:4], id=c[0]) for c in CASES]
)
def test_a_pipelined_read_answers_the_error_in_the_keys_place(
    fake: Callable[[Reply], FakeServer], reply: Reply, error: type, says: str, method: str
) -> None:
    with _wrapper(fake(reply)) as wrapper:
        read = getattr(wrapper, method)
        started = time.monotonic()
        if error is redis.TimeoutError:
            with pytest.raises(error):
                read([KEY])
        else:
            [answer] = read([KEY])
            assert isinstance(answer, error) and repr(KEY) in str(answer)
            assert says is None or says in str(answer)
        assert time.monotonic() - started < BOUND


@pytest.mark.parametrize(
    ("reply", "error", "says"),
    [pytest.param(c[1], c[4], c[5], id=c[0]) for c in CASES if c[4] is not None],
)
def test_the_guard_under_redis_py_bounds_every_other_command(
    fake: Callable[[Reply], FakeServer], reply: Reply, error: type, says: str
) -> None:
    with _wrapper(fake(reply)) as wrapper:
        started = time.monotonic()
        with pytest.raises(error, match=says):
            wrapper.write_lumo_data(KEY, {"meta": {"ts": 1}})
        assert time.monotonic() - started < BOUND


def test_an_element_count_is_never_quoted_as_bytes(fake: Callable[[Reply], FakeServer]) -> None:
    with _wrapper(fake(_many_bulks(3 * 2**20))) as wrapper:
        with pytest.raises(PayloadTooLargeError) as info:
            wrapper.write_lumo_data(KEY, {"meta": {"ts": 1}})
    assert "elements" in str(info.value) and "3145728 bytes" not in str(info.value)


def test_values_land_in_one_buffer_per_thread_that_nothing_keeps(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    from lumo_sdk.redis import replies

    payload = {"meta": {"ts": 1}, "frame": "QUJD" * 50_000, "boxes": [1, 2]}
    redis_wrapper.write_lumo_data(stream_key, payload)
    raw = orjson.dumps(payload)
    # a GET of many keys lands its values in the thread's buffer
    assert redis_wrapper.read_many_raw([stream_key, stream_key]) == [raw, raw]
    buffer = replies._BUFFERS.data
    assert buffer is not None and len(buffer) >= 200_000
    assert redis_wrapper.read_many_raw([stream_key, stream_key]) == [raw, raw]
    assert replies._BUFFERS.data is buffer  # the same memory, received into again
    buffer.append(0)  # not exported: no view of it outlives the read
    buffer.pop()
    # one key's GET lands the frame text in its str, and no buffer is kept for it
    got = redis_wrapper.read_lumo_data(redis_key=stream_key)
    assert got == payload and type(got["frame"]) is str
    assert replies._BUFFERS.data is buffer
    seen: list[object] = []
    thread = threading.Thread(
        target=lambda: seen.append(
            (redis_wrapper.read_many_raw([stream_key]), replies._BUFFERS.data)
        )
    )
    thread.start()
    thread.join()
    assert seen[0][0] == [raw] and seen[0][1] is not buffer  # each thread its own


def test_a_refused_reply_costs_the_next_read_nothing(redis_url: str, stream_key: str) -> None:
    with RedisWrapper(redis_url, max_payload_bytes=1000) as wrapper:
        wrapper.client.set(stream_key, b"x" * 5000)
        wrapper.client.set(f"{stream_key}-ok", b'{"meta":{"ts":1}}')
        for _ in range(3):
            with pytest.raises(PayloadTooLargeError, match="5000 bytes"):
                wrapper.read_lumo_data(redis_key=stream_key)
            assert wrapper.read_lumo_data(redis_key=f"{stream_key}-ok") == {"meta": {"ts": 1}}
            assert (
                wrapper.read_many_raw([f"{stream_key}-ok", stream_key])[0] == b'{"meta":{"ts":1}}'
            )


def test_a_long_pipeline_needs_a_buffer_of_its_largest_value_only(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    from lumo_sdk.redis import replies

    keys = [f"{stream_key}-{i}" for i in range(40)]
    values = [bytes([65 + i % 26]) * (100_000 + i) for i in range(40)]
    for key, value in zip(keys, values):
        redis_wrapper.client.set(key, value)
    seen: list[object] = []

    def read() -> None:  # on a thread of its own: a buffer that no earlier read grew
        seen.append(redis_wrapper.read_many_raw(keys) == values)
        seen.append(replies._BUFFERS.data)

    thread = threading.Thread(target=read)
    thread.start()
    thread.join()
    assert seen[0] is True
    buffer = seen[1]
    assert isinstance(buffer, bytearray) and len(buffer) < 4 * max(map(len, values))
