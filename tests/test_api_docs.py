"""Every public call of the streams, the pollers and the store client that blocks or reads says
what it raises, in the section the API reference renders."""

from __future__ import annotations

import inspect

import pytest

from lumo_sdk.redis import (
    AsyncFrameStream,
    AsyncFrameStreamSet,
    FrameStream,
    FrameStreamSet,
    RedisWrapper,
)
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.sharded_poller import ShardedPoller

CALLS = [
    FrameStream.read,
    FrameStreamSet.read,
    FrameStreamSet.read_batch,
    AsyncFrameStream.read,
    AsyncFrameStreamSet.read,
    AsyncFrameStreamSet.read_batch,
    FramePoller.get_frames,
    FramePoller.receive_metadata,
    ShardedPoller.get_frames,
    ShardedPoller.receive_metadata,
    RedisWrapper.read_lumo_data,
    RedisWrapper.read_many_raw,
    RedisWrapper.wait_for_change,
]


@pytest.mark.parametrize("call", CALLS, ids=lambda c: c.__qualname__)
def test_a_blocking_or_reading_call_says_what_it_raises(call: object) -> None:
    doc = inspect.getdoc(call) or ""
    section = doc.split("\nRaises:\n", 1)
    assert len(section) == 2, f"{call!r} has no Raises: section"
    first = section[1].splitlines()[0]
    assert first.startswith("    ") and ": " in first
