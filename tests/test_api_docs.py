"""Every public call of the streams, the pollers and the store client that blocks, reads or
writes, the payload's parse and the JPEG codec, says what it raises, in the section the API
reference renders; the reference shows the public names, each of them, and no internals."""

from __future__ import annotations

import importlib
import inspect
from pathlib import Path

import pytest

import lumo_sdk.redis
from lumo_sdk.redis import LumoData, RedisWrapper, decode_jpeg, encode_jpeg
from lumo_sdk.redis.aio import AsyncFrameStream, AsyncFrameStreamSet
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.sharded_poller import ShardedPoller
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet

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
    RedisWrapper.fetch_many,
    RedisWrapper.wait_for_change,
    RedisWrapper.write_lumo_data,
    LumoData.parse_lumo_data,
    decode_jpeg,
    encode_jpeg,
]


@pytest.mark.parametrize("call", CALLS, ids=lambda c: c.__qualname__)
def test_a_blocking_or_reading_call_says_what_it_raises(call: object) -> None:
    doc = inspect.getdoc(call) or ""
    section = doc.split("\nRaises:\n", 1)
    assert len(section) == 2, f"{call!r} has no Raises: section"
    first = section[1].splitlines()[0]
    assert first.startswith("    ") and ": " in first


REFERENCE = Path(__file__).parents[1] / "docs" / "reference"
# objects of private modules that users hold through a public call (RedisWrapper.client_cache)
HELD = {"lumo_sdk.redis._cache.client.ClientCache", "lumo_sdk.redis._cluster.cache.ClusterCache"}


def _shown() -> list[str]:
    return [
        line.split(":::", 1)[1].strip()
        for page in sorted(REFERENCE.glob("*.md"))
        for line in page.read_text(encoding="utf-8").splitlines()
        if line.startswith(":::")
    ]


@pytest.mark.skipif(not REFERENCE.exists(), reason="run outside the repository")
def test_the_reference_shows_public_paths_only() -> None:
    private = [name for name in _shown() if "._" in name and name not in HELD]
    assert not private, f"the API reference renders internals: {private}"


@pytest.mark.skipif(not REFERENCE.exists(), reason="run outside the repository")
def test_every_name_of_lumo_sdk_redis_has_its_entry() -> None:
    shown = set(_shown())
    # a page that renders a module renders the names of its __all__
    for name in list(shown):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        shown.update(f"lumo_sdk.redis.{member}" for member in getattr(module, "__all__", ()))
    missing = [name for name in lumo_sdk.redis.__all__ if f"lumo_sdk.redis.{name}" not in shown]
    assert not missing, f"no entry in docs/reference/ for {missing}"
