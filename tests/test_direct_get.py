"""One key's GET read natively: the frame text received straight into its str.

The differential tests read payloads of many shapes from the real server and compare the
answer with orjson's; the socket-pair tests hand the reader crafted replies, split at the
places where its reading changes course, and check how each one ends.
"""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

import orjson
import pytest
import redis
from hypothesis import given, settings
from payload_shapes import outcome, payloads, same

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis._wire._payload_text import get_value
from lumo_sdk.redis.payload.parse import loads_payload, loads_split
from lumo_sdk.redis.server import EmbeddedRedis

NULL, VALUE, SPLIT, CONTINUE, TIMEOUT, CLOSED, NO_CRLF, STALE, BAD_LEAD, LEAD = range(10)
LIMIT = 64 * 2**20
FIRST_READ = 16 * 1024  # what the reader takes off the socket before it knows the value


def command(key: str) -> bytes:
    return b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(key), key.encode())


@pytest.fixture(scope="module")
def raw_socket(redis_server: EmbeddedRedis) -> Iterator[socket.socket]:
    with socket.create_connection((redis_server.host, redis_server.port)) as sock:
        sock.settimeout(5.0)
        yield sock


def parsed(answer: tuple[Any, ...]) -> Any:
    if answer[0] == SPLIT:
        return loads_split(*answer[1:])
    assert answer[0] == VALUE
    return loads_payload(answer[1])


@settings(max_examples=300, deadline=None)
@given(raw=payloads(extra_text=30_000))
def test_a_payload_read_natively_parses_as_orjson_parses_it(
    raw: bytes, raw_socket: socket.socket, redis_wrapper: RedisWrapper
) -> None:
    key = "lumo:test:direct-get"
    redis_wrapper.client.set(key, raw)
    answer = get_value(raw_socket, command(key), 5.0, LIMIT)
    assert answer[0] in (VALUE, SPLIT)
    if answer[0] == SPLIT:
        before, key_at, text, after = answer[1:]
        assert type(text) is str and before + text.encode() + after == raw
        assert before[key_at:].startswith(b'"frame"')
    else:
        assert answer[1] == raw
    assert same(outcome(lambda: parsed(answer)), outcome(lambda: orjson.loads(raw)))


def test_a_producers_payload_is_split_at_its_frame_text(
    raw_socket: socket.socket, redis_wrapper: RedisWrapper
) -> None:
    payload: dict[str, Any] = {"meta": {"ts": 1.5, "source": {"frame_id": 7}}}
    payload["frame"], payload["boxes"] = "QUJD" * 100_000, [[1, 2, 3, 4]]
    redis_wrapper.client.set("lumo:test:producer", orjson.dumps(payload))
    answer = get_value(raw_socket, command("lumo:test:producer"), 5.0, LIMIT)
    assert answer[0] == SPLIT and answer[3] == payload["frame"]
    got = loads_split(*answer[1:])
    assert got == payload and list(got) == list(payload)


class Peer:
    """The server's end of a socket pair: takes the command, then sends ``chunks`` with a
    pause before each, so that each lands in a receive of its own."""

    def __init__(self, chunks: list[bytes], pause: float = 0.02, hang_up: bool = False) -> None:
        self.ours, self._theirs = socket.socketpair()
        self.ours.settimeout(2.0)
        self._chunks = chunks
        self._pause = pause
        self._hang_up = hang_up
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            self._theirs.recv(65536)
            for chunk in self._chunks:
                time.sleep(self._pause)
                self._theirs.sendall(chunk)
            if self._hang_up:
                self._theirs.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def get(
        self, limit: int = LIMIT, timeout: float | None = 2.0, lead: bool = False
    ) -> tuple[Any, ...]:
        answer: tuple[Any, ...] = get_value(self.ours, command("k"), timeout, limit, lead)
        return answer

    def close(self) -> None:
        self._theirs.close()
        self._thread.join()
        self.ours.close()


def _split_at(data: bytes, *cuts: int) -> list[bytes]:
    edges = [0, *sorted(c for c in cuts if 0 < c < len(data)), len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


PAYLOAD = b'{"meta":{"ts":1},"frame":"' + b"QUJD" * 20_000 + b'","boxes":[1]}'
REPLY = b"$%d\r\n%s\r\n" % (len(PAYLOAD), PAYLOAD)
TEXT_AT = REPLY.index(b"QUJD")


@pytest.mark.parametrize(
    "cuts",
    [
        (),
        (1,),  # the header split
        (3,),
        (TEXT_AT - 3,),  # the key and its colon split from the text
        (TEXT_AT, TEXT_AT + 1),
        (FIRST_READ - 1, FIRST_READ, FIRST_READ + 1),
        (len(REPLY) - 20,),  # the closing members
        (len(REPLY) - 2, len(REPLY) - 1),  # the CRLF split
        tuple(range(100, len(REPLY), 7_000)),
    ],
)
@pytest.mark.parametrize("lead", [b"", b":-1234\r\n"], ids=["GET", "PTTL and GET"])
def test_a_reply_split_anywhere_gives_the_same_answer(cuts: tuple[int, ...], lead: bytes) -> None:
    # with a lead, its line is split too
    shifted = [len(lead) + cut for cut in cuts] + ([3] if lead else [])
    peer = Peer(_split_at(lead + REPLY, *shifted), pause=0.01)
    try:
        answer = peer.get(lead=bool(lead))
        if lead:
            assert answer[:2] == (LEAD, -1234)
            answer = answer[2]
        assert answer[0] == SPLIT and loads_split(*answer[1:]) == orjson.loads(PAYLOAD)
    finally:
        peer.close()


@pytest.mark.parametrize(
    ("chunks", "expected"),
    [
        ([b":-1\r\n$5\r\nabcde\r\n"], (LEAD, -1, (VALUE, b"abcde"))),
        ([b":", b"4200\r", b"\n$-1\r\n"], (LEAD, 4200, (NULL,))),
        ([b":-2\r\n", b"$-1\r\n"], (LEAD, -2, (NULL,))),
        ([b":0\r\n$1\r\na\r\n:5\r\n"], (LEAD, 0, (CONTINUE, b"$1\r\na\r\n:5\r\n"))),
        # an error in its place: its text, and the GET's reply read on
        (
            [b"-LOADING busy\r\n-LOADING busy\r\n"],
            (LEAD, "LOADING busy", (CONTINUE, b"-LOADING busy\r\n")),
        ),
        # no answer of PTTL's
        ([b"+OK\r\n$1\r\na\r\n"], (BAD_LEAD,)),
        ([b"$1\r\na\r\n"], (BAD_LEAD,)),
        ([b":12a\r\n$1\r\na\r\n"], (BAD_LEAD,)),
        ([b":\r\n$1\r\na\r\n"], (BAD_LEAD,)),
        ([b":1234567890123456789\r\n$1\r\na\r\n"], (BAD_LEAD,)),
        ([b":1\n$1\r\na\r\n"], (BAD_LEAD,)),
        ([b":" + b"1" * (FIRST_READ + 10)], (BAD_LEAD,)),
        # how a call that is not all there ends
        ([b":-1\r\n$50000\r\n" + b"A" * 100, b""], (CLOSED,)),
        ([b":-1\r\n$50000\r\n" + b"A" * 30_000, b""], (LEAD, -1, (CLOSED,))),
        ([b":-1", b""], (CLOSED,)),
    ],
)
def test_a_lead_reply_is_answered_beside_the_get(
    chunks: list[bytes], expected: tuple[Any, ...]
) -> None:
    peer = Peer(chunks, hang_up=chunks[-1] == b"")
    try:
        answer = peer.get(lead=True)
        if expected[0] == LEAD and expected[2][0] == CONTINUE:
            assert answer[:2] == expected[:2] and answer[2][:2] == expected[2]
        else:
            assert answer == expected
    finally:
        peer.close()


@pytest.mark.parametrize(
    ("chunks", "expected"),
    [
        ([b"$-1\r\n"], (NULL,)),
        ([b"_\r\n"], (NULL,)),
        ([b"$5\r\nab", b"cde\r\n"], (VALUE, b"abcde")),
        # left to the Python reader, with what arrived: it tells the kind or refuses the size
        ([b"-ERR wrong\r\n"], (CONTINUE, b"-ERR wrong\r\n")),
        ([b":5\r\n"], (CONTINUE, b":5\r\n")),
        ([b"$+5\r\nabcde\r\n"], (CONTINUE, b"$+5\r\nabcde\r\n")),
        ([b"$1001\r\n"], (CONTINUE, b"$1001\r\n")),
        ([b"$1\r\na\r\n+OK\r\n"], (CONTINUE, b"$1\r\na\r\n+OK\r\n")),  # more than was asked
        ([b"$3\r\nabcXY"], (CONTINUE, b"$3\r\nabcXY")),  # all here: the Python reader's
        # how a reply that is not all there ends
        ([b"$50000\r\n" + b"A" * 100, b""], (CLOSED,)),
        ([b"$30000\r\n" + b"A" * 30_000 + b"XY"], (NO_CRLF,)),
        (
            [b'$30000\r\n{"frame":"' + b"A" * (30_000 - 11) + b'"XY'],
            (NO_CRLF,),
        ),
    ],
)
def test_how_each_reply_ends(chunks: list[bytes], expected: tuple[Any, ...]) -> None:
    peer = Peer(chunks, hang_up=chunks[-1] == b"")
    try:
        answer = peer.get(limit=1000 if chunks[0].startswith(b"$1001") else LIMIT)
        if expected[0] == CONTINUE:
            assert answer[:2] == expected and 0 < answer[2] <= 2.0
        else:
            assert answer == expected
    finally:
        peer.close()


@pytest.mark.parametrize(
    "text",
    [b"AB\\/C", b"A\x1fB", "é".encode(), b"A" * 20_000 + b"\x80"],  # JSON's to read
)
def test_a_frame_text_that_is_not_plain_comes_back_whole(text: bytes) -> None:
    payload = b'{"meta":{"ts":1},"frame":"' + b"A" * 20_000 + text + b'"}'
    peer = Peer([b"$%d\r\n%s\r\n" % (len(payload), payload)])
    try:
        assert peer.get() == (VALUE, payload)
    finally:
        peer.close()


def test_bytes_waiting_before_the_send_are_reported_stale() -> None:
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(b"+OK\r\n")  # a reply nobody read
        assert get_value(ours, command("k"), 1.0, LIMIT) == (STALE,)
        theirs.close()  # the server's goodbye
        assert get_value(ours, command("k"), 1.0, LIMIT) == (STALE,)


@pytest.mark.parametrize("header", [b"", b"$", b"$100000\r\n" + b"A" * 20_000])
def test_a_silent_server_ends_the_call_at_its_timeout(header: bytes) -> None:
    peer = Peer([header] if header else [])
    try:
        start = time.monotonic()
        assert peer.get(timeout=0.3) == (TIMEOUT,)
        assert 0.25 < time.monotonic() - start < 1.5
    finally:
        peer.close()


class Interrupted(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_a_signal_handler_that_raises_ends_a_waiting_call() -> None:
    def handler(signum: int, frame: object) -> None:
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    peer = Peer([])
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            peer.get(timeout=5.0)
        assert time.monotonic() - start < 2.0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        peer.close()


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((-1, b"", 1.0, 1), TypeError),  # a number, not a socket
        ((0, "GET", 1.0, 1), TypeError),
        ((0, b"", -1.0, 1), ValueError),
        ((0, b"", float("nan"), 1), ValueError),
        ((0, b"", 1.0), TypeError),
    ],
)
def test_wrong_arguments_are_refused(args: tuple[Any, ...], error: type[Exception]) -> None:
    with pytest.raises(error):
        get_value(*args)


# -- through the store client ----------------------------------------------------------------


def _clients(wrapper: RedisWrapper) -> int:
    return int(wrapper.client.info("clients")["connected_clients"])


def _eventually(condition: Any, seconds: float = 5.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "not within the time allowed"
        time.sleep(0.01)


def test_each_thread_reads_on_its_own_connection_closed_when_it_ends(
    redis_url: str, stream_key: str
) -> None:
    with RedisWrapper(redis_url) as wrapper:
        wrapper.client.set(stream_key, b'{"meta":{"ts":1}}')
        idle = _clients(wrapper)
        threads = [
            threading.Thread(target=wrapper.read_lumo_data, args=(stream_key,)) for _ in range(4)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        _eventually(lambda: _clients(wrapper) == idle)  # each one's socket went with it
        assert wrapper.read_lumo_data(stream_key) == {"meta": {"ts": 1}}
        assert _clients(wrapper) == idle + 1
    with RedisWrapper(redis_url) as other:
        _eventually(lambda: _clients(other) == idle)  # close() closed the reading one too


def test_a_connection_that_a_restart_closed_is_replaced_unseen(server: EmbeddedRedis) -> None:
    with RedisWrapper(server.url) as wrapper:
        wrapper.write_lumo_data("k", {"meta": {"ts": 1}})
        assert wrapper.read_lumo_data("k") == {"meta": {"ts": 1}}
        server.restart()
        wrapper.write_lumo_data("k", {"meta": {"ts": 2}})
        assert wrapper.read_lumo_data("k") == {"meta": {"ts": 2}}  # no error for the restart


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_reads_on_a_connection_of_its_own(redis_url: str, stream_key: str) -> None:
    with RedisWrapper(redis_url) as wrapper:
        wrapper.client.set(stream_key, b'{"meta":{"ts":1}}')
        assert wrapper.read_lumo_data(stream_key) == {"meta": {"ts": 1}}
        pid = os.fork()
        if pid == 0:  # the child: the parent's socket is not read from here
            try:
                ok = wrapper.read_lumo_data(stream_key) == {"meta": {"ts": 1}}
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert wrapper.read_lumo_data(stream_key) == {"meta": {"ts": 1}}  # the parent's still fine


def test_a_timed_out_read_drops_the_connection_and_the_next_read_reconnects(
    server: EmbeddedRedis,
) -> None:
    with RedisWrapper(server.url, socket_timeout=0.3) as wrapper:
        wrapper.write_lumo_data("k", {"meta": {"ts": 1}})
        assert wrapper.read_lumo_data("k") == {"meta": {"ts": 1}}
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            with pytest.raises(redis.TimeoutError, match="'k' within socket_timeout"):
                wrapper.read_lumo_data("k")
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        assert wrapper.read_lumo_data("k") == {"meta": {"ts": 1}}
