"""A server's error for a key, read through the client cache, keeps nothing of the reading
call alive: no reference cycle through the error's traceback holds the frames it passed
through (and with them a poller cycle's decoded frames) until a garbage collection runs."""

from __future__ import annotations

import contextlib
import uuid
import weakref
from collections.abc import Iterator

import pytest
import redis

from lumo_sdk.bench.timing import no_gc
from lumo_sdk.redis import RedisWrapper


class Marker:
    """Stands for what a reading frame holds (a cycle's decoded frames)."""


def read_holding(store: RedisWrapper, key: str, marker: Marker) -> None:
    held = [marker]  # a local of the frame that reads, as a cycle's answers are
    with contextlib.suppress(redis.ResponseError):
        store.read_lumo_data(key)
    del held


@pytest.fixture
def no_collection() -> Iterator[None]:
    with no_gc():  # a frame kept alive only by a cycle would be freed by a collection
        yield


@pytest.mark.usefixtures("no_collection")
def test_a_key_answered_with_an_error_keeps_no_reading_frame_alive(redis_url: str) -> None:
    key = f"error-frames-{uuid.uuid4().hex[:8]}"
    with RedisWrapper(redis_url, client_cache=True) as store:
        store.client.rpush(key, b"not a payload")  # WRONGTYPE to a GET
        try:
            # read from the server, then the error kept for the key raised afresh
            for read in ("from the server", "from memory"):
                marker = Marker()
                gone = weakref.ref(marker)
                read_holding(store, key, marker)
                del marker
                assert gone() is None, f"the reading frame outlived a read {read}"
        finally:
            store.client.delete(key)
