"""Every read answers its own key from its own socket.

A close() in another thread frees a socket's descriptor number, which the next socket opened
takes: a read under way must not go on reading that number. A signal handler that reads
through the wrapper while the thread's own read waits must not share that read's connection.
"""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
from collections.abc import Iterator
from typing import Any

import hiredis
import orjson
import pytest
import redis
from socket_reads import received

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis._wire._payload_text import get_value
from lumo_sdk.redis.server import EmbeddedRedis

VALUE, CLOSED = 1, 5
GET = b"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"


def test_a_descriptor_number_taken_by_another_socket_mid_read_is_not_read() -> None:
    ours, theirs = socket.socketpair()
    other, other_far = socket.socketpair()
    ours.settimeout(2.0)

    def serve() -> None:
        theirs.recv(65536)
        other_far.sendall(b"$5\r\nother\r\n")
        # what a close() and the next socket's open do to the number, in one step
        os.dup2(other.fileno(), ours.fileno())
        theirs.sendall(b"$4\r\nours\r\n")

    server = threading.Thread(target=serve)
    server.start()
    try:
        assert get_value(ours, GET, 2.0, 2**20) == (VALUE, b"ours")
    finally:
        server.join()
        for sock in (ours, theirs, other, other_far):
            sock.close()


def test_a_socket_closed_before_the_read_is_answered_closed() -> None:
    ours, theirs = socket.socketpair()
    theirs.close()
    ours.close()
    assert get_value(ours, GET, 2.0, 2**20) == (CLOSED,)


@pytest.fixture
def two_servers(redis_url: str, server: EmbeddedRedis) -> Iterator[tuple[str, str]]:
    yield redis_url, server.url


def test_a_read_racing_close_answers_its_own_server_or_a_connection_error(
    two_servers: tuple[str, str], stream_key: str
) -> None:
    url_a, url_b = two_servers
    for url, ts in ((url_a, 1), (url_b, 2)):
        with redis.Redis.from_url(url) as admin:
            admin.set(stream_key, orjson.dumps({"meta": {"ts": ts}}))
    wrong: list[Any] = []
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(150):
            w0 = RedisWrapper(url_a)
            started = threading.Event()

            def read(wrapper: RedisWrapper = w0, started: threading.Event = started) -> None:
                for _ in range(3):
                    try:
                        answer = wrapper.read_lumo_data(stream_key)
                        if answer != {"meta": {"ts": 1}}:
                            wrong.append(answer)
                    except redis.ConnectionError:
                        pass
                    except Exception as exc:  # anything else is a fault
                        wrong.append(exc)
                    started.set()

            reader = threading.Thread(target=read)
            reader.start()
            started.wait(2.0)
            w0.close()
            with RedisWrapper(url_b) as w1:
                assert w1.read_lumo_data(stream_key) == {"meta": {"ts": 2}}
            reader.join()
            w0.close()
    finally:
        sys.setswitchinterval(previous)
    assert not wrong


class KeyedServer:
    """Answers each GET with its key's value, in order on each connection. The GET of
    ``slow`` sends SIGALRM to the main thread and is answered only once ``fast`` was asked,
    on any connection."""

    def __init__(self, values: dict[bytes, bytes], slow: bytes, fast: bytes) -> None:
        self._values = values
        self._slow, self._fast = slow, fast
        self._fast_asked = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self._listener.getsockname()[1]}/0"
        self._threads: list[threading.Thread] = []
        self._spawn(self._accept)

    def _spawn(self, target: Any, *args: Any) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return  # closed
            self._spawn(self._receive, conn)

    def _receive(self, conn: socket.socket) -> None:
        reader = hiredis.Reader()
        asked: list[bytes] = []
        ready = threading.Condition()
        self._spawn(self._send, conn, asked, ready)
        with conn:
            while True:
                data = received(conn)
                if not data:
                    with ready:
                        asked.append(b"")
                        ready.notify()
                    return
                reader.feed(data)
                while (command := reader.gets()) is not False:
                    key = command[1]
                    if key == self._fast:
                        self._fast_asked.set()
                    if key == self._slow:
                        signal.pthread_kill(threading.main_thread().ident or 0, signal.SIGALRM)
                    with ready:
                        asked.append(key)
                        ready.notify()

    def _send(self, conn: socket.socket, asked: list[bytes], ready: threading.Condition) -> None:
        while True:
            with ready:
                ready.wait_for(lambda: bool(asked))
                key = asked.pop(0)
            if not key:
                return
            if key == self._slow:
                self._fast_asked.wait(5.0)
            value = self._values[key]
            try:
                conn.sendall(b"$%d\r\n%s\r\n" % (len(value), value))
            except OSError:
                return

    def close(self) -> None:
        self._listener.close()


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
def test_a_read_from_a_signal_handler_answers_its_own_key() -> None:
    values = {b"slow": b'{"meta":{"ts":1}}', b"fast": b'{"meta":{"ts":2}}'}
    fake = KeyedServer(values, b"slow", b"fast")
    inner: list[Any] = []
    with RedisWrapper(fake.url, socket_timeout=5.0) as wrapper:

        def handler(signum: int, frame: object) -> None:
            inner.append(wrapper.read_lumo_data("fast"))

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            outer = wrapper.read_lumo_data("slow")
        finally:
            signal.signal(signal.SIGALRM, previous)
        assert (outer, inner) == ({"meta": {"ts": 1}}, [{"meta": {"ts": 2}}])
        # the thread's own connection is fine for the next read
        assert wrapper.read_lumo_data("fast") == {"meta": {"ts": 2}}
    fake.close()


_SIGNALLED_READS = """
import signal, sys
import orjson, redis
from lumo_sdk.redis import RedisWrapper

mode, url, key, other = sys.argv[1:]
admin = redis.Redis.from_url(url)
admin.set(other, orjson.dumps({"meta": {"ts": -1}}))
wrong = []
with RedisWrapper(url, client_cache=mode == "cached") as store:

    def handler(signum, frame):
        if store.read_lumo_data(other) != {"meta": {"ts": -1}}:
            wrong.append(other)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    for n in range(300):
        admin.set(key, orjson.dumps({"meta": {"ts": n}}))
        if store.client_cache is not None:
            store.wait_for_change([key], timeout=2.0)
        if store.read_lumo_data(key) != {"meta": {"ts": n}}:
            wrong.append(key)
    signal.setitimer(signal.ITIMER_REAL, 0)
sys.exit(1 if wrong else 0)
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("mode", ["cached", "direct"])
def test_reads_from_a_signal_handler_amid_reads_answer_their_own_keys(
    redis_url: str, stream_key: str, mode: str
) -> None:
    # the cache's locks are not reentrant: a handler's read that waited for them, held by
    # the read it interrupted, would wait for ever
    keys = [stream_key, stream_key + "-other"]
    done = subprocess.run(
        [sys.executable, "-c", _SIGNALLED_READS, mode, redis_url, *keys],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr[-2000:]
