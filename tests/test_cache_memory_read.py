"""The cache's read from memory in one native step: it answers exactly where the read under
the lock would, and hands nothing kept out.

The link here is a stand-in with the fields that the step reads, over real entries, a real
lock and a real epoll or poll set of real sockets, so that each condition of a hit can be
turned off on its own.
"""

from __future__ import annotations

import math
import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest

from lumo_sdk.redis._cache._cache_hit import bind, cached_answer, fresh_copy
from lumo_sdk.redis._cache.entries import MISSING, UNREAD, Entries, Entry
from lumo_sdk.redis._cache.entries import PAYLOAD as KEPT
from lumo_sdk.redis._cache.inbox import CLOSED, Inbox

MISS = object()
PAYLOAD = {"meta": {"ts": 1.0, "source": {"frame_id": 1}}, "frame": "F" * 1000, "n": [1, {"a": []}]}


class StandInLink:
    def __init__(self, listener: socket.socket, data: socket.socket) -> None:
        self.lock = threading.Lock()
        self.io = threading.Lock()
        self.partial = False
        self.alive_until = math.inf
        self.entries = Entries()
        self.listen_fd = listener.fileno()
        self._data_fd = data.fileno()
        self._inbox: Inbox | None = Inbox()
        self._inbox.watch(self.listen_fd, 1)  # POLLIN
        self._inbox.watch(self._data_fd, CLOSED)

    def keep(self, key: str, entry: Entry) -> None:
        token = self.entries.mark(key)
        assert self.entries.settle(key, token, entry)


@pytest.fixture
def sockets() -> Iterator[tuple[socket.socket, socket.socket, socket.socket, socket.socket]]:
    listener, server_end = socket.socketpair()
    data, data_server_end = socket.socketpair()
    yield listener, server_end, data, data_server_end
    for sock in (listener, server_end, data, data_server_end):
        sock.close()


@pytest.fixture
def link(sockets: tuple[socket.socket, ...]) -> StandInLink:
    link = StandInLink(sockets[0], sockets[2])
    link.keep("k", Entry.of(PAYLOAD, math.inf))
    link.keep("gone", Entry.of(None, math.inf))
    return link


def test_a_hit_is_a_fresh_copy_of_the_payload(link: StandInLink) -> None:
    first = cached_answer(link, "k", MISS)
    assert first == PAYLOAD and list(first) == list(PAYLOAD)
    first["meta"]["source"]["frame_id"] = 2
    first["n"][1]["a"].append(3)
    second = cached_answer(link, "k", MISS)
    assert second == PAYLOAD  # nothing kept was handed out
    assert second["frame"] is first["frame"]  # the long text is shared: a str never changes
    assert cached_answer(link, "gone", MISS) is None  # known missing


def _take_io(link: StandInLink, s: Any) -> None:
    link.io.acquire()


def _take_lock(link: StandInLink, s: Any) -> None:
    link.lock.acquire()


def _part_read(link: StandInLink, s: Any) -> None:
    link.partial = True


def _link_down(link: StandInLink, s: Any) -> None:
    link.alive_until = 0.0


def _no_inbox(link: StandInLink, s: Any) -> None:
    link._inbox = None


def _invalidation_waiting(link: StandInLink, s: Any) -> None:
    s[1].sendall(b">3\r\n")  # unread on the listener's socket


def _data_connection_closed(link: StandInLink, s: Any) -> None:
    s[3].close()


def _expired(link: StandInLink, s: Any) -> None:
    link.keep("k", Entry.of(PAYLOAD, time.monotonic() - 1))


def _unread(link: StandInLink, s: Any) -> None:
    link.keep("k", Entry(UNREAD, math.inf))


def _failed(link: StandInLink, s: Any) -> None:
    link.keep("k", Entry.failed(ValueError("bad"), math.inf))


@pytest.mark.parametrize(
    "change",
    [
        _take_io, _take_lock, _part_read, _link_down, _no_inbox, _invalidation_waiting,
        _data_connection_closed, _expired, _unread, _failed,
    ],
)  # fmt: skip
def test_each_condition_of_a_hit_alone_sends_the_read_to_the_lock(
    link: StandInLink, sockets: tuple[socket.socket, ...], change: Any
) -> None:
    assert cached_answer(link, "k", MISS) == PAYLOAD
    change(link, sockets)
    assert cached_answer(link, "k", MISS) is MISS


@pytest.mark.parametrize("key", ["other", b"k", 5])
def test_a_key_that_is_not_kept_or_not_a_str_misses(link: StandInLink, key: object) -> None:
    assert cached_answer(link, key, MISS) is MISS  # type: ignore[arg-type]


def test_a_hit_makes_its_key_the_last_to_go(link: StandInLink) -> None:
    link.keep("x", Entry.of(PAYLOAD, math.inf))
    assert list(link.entries._entries) == ["k", "gone", "x"]
    cached_answer(link, "k", MISS)
    assert list(link.entries._entries) == ["gone", "x", "k"]
    assert link.entries._newest == "k"


def test_a_link_without_its_fields_raises_rather_than_answers() -> None:
    class Bare:
        pass

    with pytest.raises(AttributeError):
        cached_answer(Bare(), "k", MISS)


@pytest.mark.parametrize(
    ("shell", "strings"),
    [
        ({}, ()),
        ({"a": None, "b": [1, [2, {"c": [3]}]]}, (("a", "text"),)),
        ({"a": {"b": {"c": {}}}}, ()),
    ],
)
def test_fresh_copy_copies_every_container(shell: dict[str, Any], strings: Any) -> None:
    copy = fresh_copy(shell, strings)
    expected = {**shell, **dict(strings)}
    assert copy == expected and list(copy) == list(expected)

    def containers(value: Any) -> list[int]:
        if isinstance(value, dict):
            return [id(value), *(i for v in value.values() for i in containers(v))]
        if isinstance(value, list):
            return [id(value), *(i for v in value for i in containers(v))]
        return []

    assert not set(containers(copy)) & set(containers(shell))


def test_fresh_copy_bounds_its_depth() -> None:
    deep: Any = []
    for _ in range(2000):
        deep = [deep]
    with pytest.raises(RecursionError):
        fresh_copy({"a": deep}, ())


def test_the_step_takes_the_caches_constants_once() -> None:
    # told by the cache where it defines them; a second, different telling would make the
    # step read entries otherwise than the Python read does
    bind(MISSING, KEPT, CLOSED)  # the same again: nothing changes
    with pytest.raises(ValueError, match="told already"):
        bind(KEPT, MISSING, CLOSED)
