"""Frames decoded into reused memory: a frame handed out never changes afterwards."""

from __future__ import annotations

import uuid
from typing import Any, Callable

import numpy as np
import pytest

from lumo_sdk.bench import photo_like_image
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.lumo_data import FramePool
from lumo_sdk.redis.poller import FramePoller


def payload(seed: int, height: int = 48, width: int = 80) -> dict[str, Any]:
    return LumoData("cam-1").create_lumo_data(photo_like_image(height, width, seed=seed), ts=seed)


def decode(data: LumoData, p: dict[str, Any]) -> dict[str, Any]:
    return data.parse_lumo_data(data=p, version=1, encoder="jpg", with_base64=True)


# What the caller keeps of the first frame: each of these must keep its pixels as they were.
HOLDERS: dict[str, Callable[[dict[str, Any]], Any]] = {
    "the-frame": lambda record: record["frame"],
    "a-slice": lambda record: record["frame"][10:20, 5:],
    "a-memoryview": lambda record: memoryview(record["frame"]),
    "the-record": lambda record: record,
    "the-base": lambda record: record["frame"].base,
    "np-asarray": lambda record: np.asarray(record["frame"]),
}


def pixels(held: Any) -> np.ndarray:
    if isinstance(held, dict):
        held = held["frame"]
    return np.array(held, copy=True)


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_frame_that_is_held_is_never_overwritten(holder: str) -> None:
    data = LumoData("cam-1", frame_pool=FramePool(max_buffers=1))
    held = HOLDERS[holder](decode(data, payload(1)))
    before = pixels(held)
    for seed in (2, 3, 4):
        decode(data, payload(seed))
    assert np.array_equal(pixels(held), before)


def address(frame: np.ndarray) -> int:
    return int(frame.__array_interface__["data"][0])


def test_a_frame_let_go_gives_its_memory_to_the_next() -> None:
    pool = FramePool(max_buffers=2)
    data = LumoData("cam-1", frame_pool=pool)
    first = decode(data, payload(1))["frame"]
    where = address(first)
    assert (len(pool), pool.held) == (0, 1)
    del first
    assert (len(pool), pool.held) == (1, 0)
    second = decode(data, payload(2))["frame"]
    assert address(second) == where and (len(pool), pool.held) == (0, 1)
    expected = decode(LumoData("cam-1"), payload(2))["frame"]
    assert np.array_equal(second, expected)


@pytest.mark.parametrize("colorspace", ["BGR", "RGB", "GRAY"])
@pytest.mark.parametrize("min_size", [None, (10, 20), (30, 30)])
def test_pooled_frames_equal_fresh_ones(colorspace: str, min_size: Any) -> None:
    pooled = LumoData("cam-1", colorspace=colorspace, min_size=min_size, frame_pool=FramePool())
    fresh = LumoData("cam-1", colorspace=colorspace, min_size=min_size)
    for seed in (1, 2, 3):
        got = decode(pooled, payload(seed))["frame"]
        want = decode(fresh, payload(seed))["frame"]
        assert got.shape == want.shape and got.flags.c_contiguous and got.flags.writeable
        assert np.array_equal(got, want)
        assert got.base is not None and got.base.nbytes == got.nbytes


def test_the_poller_never_changes_a_frame_the_caller_keeps(redis_wrapper: RedisWrapper) -> None:
    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"buffers-{tag}-{i}") for i in range(4)]
    readers = [FrameReader(redis_wrapper, d.redis_key, d) for d in data]
    kept: list[tuple[np.ndarray, np.ndarray]] = []
    bases: set[int] = set()
    with FramePoller(readers, threads=2) as poller:
        for cycle in range(8):
            payloads = [payload(cycle * 10 + i) for i in range(len(data))]
            for d, p in zip(data, payloads):
                redis_wrapper.write_lumo_data(d.redis_key, p)
            answers = poller.get_frames()
            for i, (is_new, frame) in enumerate(answers):
                assert is_new
                bases.add(address(frame))
                if cycle % 3 == 0 or i == 0:  # keep some, let the others go
                    kept.append((frame, decode(LumoData("x"), payloads[i])["frame"]))
            del answers, frame
    for frame, expected in kept:
        assert np.array_equal(frame, expected)
    # frames let go were decoded into again: fewer buffers than frames
    assert len(bases) < 8 * len(data)


def test_the_pool_keeps_no_more_free_blocks_than_its_bound() -> None:
    pool = FramePool(max_buffers=3)
    data = LumoData("cam-1", frame_pool=pool)
    frames = [decode(data, payload(seed, 720, 1280))["frame"] for seed in range(10)]
    assert (len(pool), pool.held) == (0, 10)
    del frames
    # the other seven went back to the system, not to the pool
    assert (len(pool), pool.held) == (3, 0)
    again = [decode(data, payload(seed, 720, 1280))["frame"] for seed in range(4)]
    assert (len(pool), pool.held) == (0, 4)
    del again


def test_a_block_kept_by_itself_is_not_reused() -> None:
    pool = FramePool(max_buffers=2)
    data = LumoData("cam-1", frame_pool=pool)
    frame = decode(data, payload(1))["frame"]
    block = frame.base.base.obj  # the frame's own memory, past the owner the pool watches
    before = bytes(block)
    del frame
    assert len(pool) == 1
    for seed in (2, 3):
        decode(data, payload(seed))
    assert bytes(block) == before


@pytest.mark.parametrize("nbytes", [0, -1, 2.0, True])
def test_take_needs_a_positive_size(nbytes: Any) -> None:
    with pytest.raises(ValueError, match="nbytes must be a positive int"):
        FramePool().take(nbytes)


@pytest.mark.parametrize("streams", [4, 24])
def test_the_poller_keeps_what_is_held_and_one_block_per_thread(
    redis_wrapper: RedisWrapper, streams: int
) -> None:
    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"bound-{tag}-{i}") for i in range(streams)]
    for i, d in enumerate(data):
        redis_wrapper.write_lumo_data(d.redis_key, payload(i))
    readers = [FrameReader(redis_wrapper, d.redis_key, d) for d in data]
    with FramePoller(readers, threads=2) as poller:
        pool = poller.frame_pool
        assert pool is not None
        answers = poller.get_frames()
        assert all(a[0] for a in answers) and pool.held == streams
        kept = answers[0][1]
        del answers
        # the caller's one frame, and at most one free block per thread
        assert pool.held == 1 and len(pool) == 2
        del kept
        assert pool.held == 0 and len(pool) == 2


def test_a_caller_keeping_the_latest_frames_gets_the_replaced_blocks_back(
    redis_wrapper: RedisWrapper,
) -> None:
    # 8 streams, 4 new per cycle, 2 threads: the 4 frames the caller lets go after a cycle
    # are kept for the next one's, and every frame it keeps stays as it was handed out
    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"latest-{tag}-{i}") for i in range(8)]
    for i, d in enumerate(data):
        redis_wrapper.write_lumo_data(d.redis_key, payload(i))
    readers = [FrameReader(redis_wrapper, d.redis_key, d) for d in data]
    latest: dict[int, np.ndarray] = {}
    copies: dict[int, np.ndarray] = {}
    with FramePoller(readers, threads=2) as poller:
        pool = poller.frame_pool
        assert pool is not None
        for cycle in range(4):
            if cycle:
                for i in range(4 * (cycle % 2), 4 * (cycle % 2) + 4):
                    redis_wrapper.write_lumo_data(data[i].redis_key, payload(100 * cycle + i))
            answers = poller.get_frames()
            for i, (is_new, frame) in enumerate(answers):
                if is_new:
                    assert isinstance(frame, np.ndarray)
                    latest[i], copies[i] = frame, frame.copy()
            del answers, frame
            assert all(np.array_equal(latest[i], copies[i]) for i in latest)
            if cycle:
                assert pool.held == 8 and len(pool) == 4
        taken = pool.taken
        redis_wrapper.write_lumo_data(data[0].redis_key, payload(999))
        poller.get_frames()
        assert pool.taken == taken + 1 and len(pool) == 2  # one new frame, one free per thread
