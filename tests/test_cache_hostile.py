"""The client cache against what tracking does not report and against a hostile server:
a SWAPDB, more keys than the cache's bounds, and listener replies past every bound (a proxy on
127.0.0.1 in front of a real server, which the test makes send crafted bytes)."""

from __future__ import annotations

import gc
import socket
import threading
import time
import tracemalloc

import orjson
import pytest
import redis
from socket_reads import received

from lumo_sdk.redis import RedisWrapper
from lumo_sdk.redis._cache.link import UNCHECKED_AGE
from lumo_sdk.redis._wire.cache_replies import ReplyBoundError

INTERVAL = 0.25
SLACK = 1.0


def value(n: int, size: int = 0) -> bytes:
    return orjson.dumps({"meta": {"ts": float(n), "source": {"frame_id": n}}, "frame": "A" * size})


def test_a_swapdb_is_noticed_within_the_check(redis_url: str, admin: redis.Redis) -> None:
    key = "lumo:swapdb:key"
    other = redis.Redis.from_url(redis_url.rsplit("/", 1)[0] + "/1")
    wrapper = RedisWrapper(redis_url, client_cache=True, cache_check_interval=INTERVAL)
    try:
        admin.set(key, value(1))
        other.set(key, value(2))
        assert wrapper.read_lumo_data(key) == orjson.loads(value(1))
        assert wrapper.wait_for_change([key], timeout=0) == set()
        admin.swapdb(0, 1)
        swapped = time.monotonic()
        assert wrapper.wait_for_change([key], timeout=5.0) == {key}
        assert time.monotonic() - swapped < 2 * INTERVAL + SLACK
        assert wrapper.read_lumo_data(key) == orjson.loads(value(2))
    finally:
        admin.swapdb(0, 1)
        admin.delete(key)
        other.delete(key)
        other.close()
        wrapper.close()


def test_reading_more_keys_than_the_bound_keeps_memory_flat(
    redis_url: str, admin: redis.Redis
) -> None:
    keys = [f"lumo:evict:{i}" for i in range(60)]
    admin.mset({k: value(i, 100_000) for i, k in enumerate(keys)})
    wrapper = RedisWrapper(
        redis_url, client_cache=True, cache_check_interval=INTERVAL, cache_max_bytes=1_000_000
    )
    cache = wrapper.client_cache
    assert cache is not None
    try:
        tracemalloc.start()
        for key in keys[:20]:
            wrapper.read_lumo_data(key)
        gc.collect()
        after_bound, _peak = tracemalloc.get_traced_memory()
        for key in keys[20:]:
            wrapper.read_lumo_data(key)
        gc.collect()
        after_all, _peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert cache.kept_bytes <= 1_000_000
        assert len(cache) < 11
        # 40 more payloads of 100 KB read: flat, within a payload or two
        assert after_all - after_bound < 300_000, (after_bound, after_all)
        # the most recent are answered from memory, the ones let go from the server
        assert wrapper.read_lumo_data(keys[-1]) == orjson.loads(value(59, 100_000))
        assert wrapper.read_lumo_data(keys[0]) == orjson.loads(value(0, 100_000))
        # a key let go is still tracked: its change is seen
        admin.set(keys[1], value(-1))
        assert keys[1] in wrapper.wait_for_change(keys, timeout=2.0)
    finally:
        admin.delete(*keys)
        wrapper.close()


class Proxy:
    """A TCP proxy in front of a real server; ``inject`` sends crafted bytes to the cache's
    listener (the connection that sent SUBSCRIBE), as a hostile server would."""

    def __init__(self, port: int) -> None:
        self._upstream = ("127.0.0.1", port)
        self._server = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self._server.getsockname()[1]}/0"
        self._listeners: list[tuple[socket.socket, threading.Lock]] = []
        self.closed_early = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            upstream = socket.create_connection(self._upstream)
            lock = threading.Lock()
            threading.Thread(target=self._up, args=(client, upstream, lock), daemon=True).start()
            threading.Thread(target=self._down, args=(upstream, client, lock), daemon=True).start()

    def _up(self, client: socket.socket, upstream: socket.socket, lock: threading.Lock) -> None:
        while True:
            data = received(client)
            if not data:
                upstream.close()
                return
            if b"SUBSCRIBE" in data:
                self._listeners.append((client, lock))
            upstream.sendall(data)

    def _down(self, upstream: socket.socket, client: socket.socket, lock: threading.Lock) -> None:
        while True:
            try:
                data = upstream.recv(65536)
                if not data:
                    break
                with lock:
                    client.sendall(data)
            except OSError:
                break
        client.close()

    def inject(self, head: bytes, body: bytes, total: int) -> int:
        """Send ``head`` then ``body`` repeated up to ``total`` bytes to the newest listener;
        answers how many bytes went out before the cache closed the connection."""
        client, lock = self._listeners[-1]
        sent = 0
        with lock:
            try:
                client.sendall(head)
                while sent < total:
                    client.sendall(body)
                    sent += len(body)
            except OSError:
                pass
        return sent

    def close(self) -> None:
        self._server.close()


HOSTILE = [
    ("a 200 MB key", b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*1\r\n$209715200\r\n",
     b"k" * 65536, 200 * 2**20),
    ("5 million keys", b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*5000000\r\n",
     b"$1\r\nk\r\n" * 8192, 5_000_000 * 7),
    ("an unterminated 64 MB line", b"+", b"A" * 65536, 64 * 2**20),
]  # fmt: skip


@pytest.mark.parametrize(("name", "head", "body", "total"), HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_listener_reply_past_its_bounds_drops_the_link_not_memory(
    redis_server: object, admin: redis.Redis, name: str, head: bytes, body: bytes, total: int
) -> None:
    port = admin.connection_pool.connection_kwargs["port"]
    proxy = Proxy(port)
    key = "lumo:hostile:key"
    admin.set(key, value(1))
    wrapper = RedisWrapper(proxy.url, client_cache=True, cache_check_interval=INTERVAL)
    cache = wrapper.client_cache
    assert cache is not None
    try:
        assert wrapper.read_lumo_data(key) == orjson.loads(value(1))
        assert len(cache) == 1
        tracemalloc.start()
        started = time.monotonic()
        proxy.inject(head, body, total)
        while not isinstance(cache.last_error, ReplyBoundError):
            assert time.monotonic() - started < 10.0, "the link was not dropped"
            time.sleep(0.01)
        _now, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert peak < 16 * 2**20, f"{name}: {peak} bytes held"
        assert len(cache) == 0
        # the link comes back and the cache works again
        while not cache.link_alive():
            assert time.monotonic() - started < 10.0, "the link did not come back"
            time.sleep(0.02)
        assert wrapper.read_lumo_data(key) == orjson.loads(value(1))
        admin.set(key, value(2))
        assert wrapper.wait_for_change([key], timeout=2.0) == {key}
        assert wrapper.read_lumo_data(key) == orjson.loads(value(2))
    finally:
        tracemalloc.stop()
        wrapper.close()
        proxy.close()
        admin.delete(key)


def test_without_info_an_entry_lives_a_bounded_time(redis_url: str, admin: redis.Redis) -> None:
    """A user that may not run INFO gets no SWAPDB check: each entry is read again after
    UNCHECKED_AGE check intervals, so a swap is seen within that bound."""
    key, user, password = "lumo:unchecked:key", "lumo-no-info", "no-info-password-0"
    admin.execute_command(
        "ACL", "SETUSER", user, "on", f">{password}", "~*", "allchannels", "+@all", "-info"
    )
    interval = 0.05
    wrapper = RedisWrapper(
        redis_url.replace("redis://", f"redis://{user}:{password}@"),
        client_cache=True,
        cache_check_interval=interval,
    )
    try:
        admin.set(key, value(1))
        assert wrapper.read_lumo_data(key) == orjson.loads(value(1))
        assert wrapper.wait_for_change([key], timeout=0) == set()
        read = time.monotonic()
        assert wrapper.wait_for_change([key], timeout=UNCHECKED_AGE * interval + 5.0) == {key}
        assert time.monotonic() - read < UNCHECKED_AGE * interval + SLACK
    finally:
        wrapper.close()
        admin.delete(key)
        admin.execute_command("ACL", "DELUSER", user)
