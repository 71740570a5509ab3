"""ShardedPoller against a real redis-server: the thread poller's answers, from worker processes."""

from __future__ import annotations

import contextlib
import glob
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections import deque
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np
import pytest
from test_poller import MAX_BYTES, SCRIPT, apply, image, same, streams
from thread_runs import signal_main_once_inside

from lumo_sdk.redis import LumoData, RedisWrapper, sharded_poller
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef, WorkerError


def own_names(tokens: Iterable[str]) -> set[str]:
    """Names in /dev/shm that the pollers with these tokens made, and nobody else's."""
    return {name for token in tokens for name in glob.glob(f"/dev/shm/lm{token}_*")}


@pytest.fixture
def tokens(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The name tokens of the pollers made in this test, as they are made."""
    made: list[str] = []
    new_token = sharded_poller._new_token

    def recorded() -> str:
        made.append(new_token())
        return made[-1]

    monkeypatch.setattr(sharded_poller, "_new_token", recorded)
    return made


@pytest.fixture
def no_leftovers(tokens: list[str]) -> Iterator[None]:
    """Nothing that a poller of this test made stays in /dev/shm by name."""
    yield
    assert tokens and own_names(tokens) == set()


@pytest.fixture
def store(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url, max_payload_bytes=MAX_BYTES)
    yield wrapper
    wrapper.close()


def defs(url: str, data: list[LumoData], **store_options: Any) -> list[StreamDef]:
    return [StreamDef(url, d.src_id, store_options=store_options) for d in data]


def worker_pids(poller: ShardedPoller) -> list[int]:
    return [w.process.pid for w in poller._workers]


def write(store: RedisWrapper, data: LumoData, pixel: int, ts: float) -> None:
    """A frame of ``pixel`` values, stamped ``ts``, as the stream's latest."""
    store.write_lumo_data(data.redis_key, data.create_lumo_data(image(pixel), ts=ts))


def first_frame(poller: ShardedPoller, store: RedisWrapper, data: LumoData, pixel: int) -> Any:
    """The frame the poller's first stream answers once ``data`` wrote its first one (ts 0)."""
    write(store, data, pixel, ts=0.0)
    return poller.get_frames()[0][1]


def published(store: RedisWrapper, count: int, pixel: int = 3) -> list[LumoData]:
    """``count`` streams, each with a first frame (ts 1.0) in the store."""
    data = streams(count)
    for d in data:
        write(store, d, pixel, ts=1.0)
    return data


def assert_worker_failed(answers: list[Any], slots: tuple[int, ...] = (1, 3)) -> None:
    """The streams of the failed worker (``slots``) answer its error, naming each stream."""
    for slot in slots:
        assert isinstance(answers[slot], WorkerError)
        assert f"stream {slot}" in str(answers[slot])


@pytest.mark.parametrize("operation", ["get_frame", "receive_metadata"])
def test_answers_equal_the_thread_poller(
    store: RedisWrapper, redis_url: str, operation: str, no_leftovers: None
) -> None:
    data = streams(len(SCRIPT))
    readers = [FrameReader(store, d.redis_key, d) for d in data]
    sharded_defs = defs(redis_url, data, max_payload_bytes=MAX_BYTES)
    with (
        FramePoller(readers, threads=2) as threads,
        ShardedPoller(sharded_defs, workers=3) as poller,
    ):
        for cycle in range(len(SCRIPT[0])):
            for index, (steps, d) in enumerate(zip(SCRIPT, data)):
                apply(steps[cycle], store, d, cycle, index)
            for _ in range(2):  # the second cycle sees every frame as a repeat
                expected: list[Any]
                got: list[Any]
                if operation == "get_frame":
                    expected, got = threads.get_frames(), poller.get_frames()
                else:
                    expected, got = threads.receive_metadata(), poller.receive_metadata()
                for index, (g, e) in enumerate(zip(got, expected)):
                    assert same(g, e), (cycle, index, SCRIPT[index][cycle], g, e)
                    if isinstance(e, Exception):
                        assert type(g.__cause__) is type(e.__cause__) or e.__cause__ is None
                    elif operation == "receive_metadata" and g[2] is not None:
                        assert g[2]["frame"] is g[1]  # the record holds the answered frame
    kinds = {type(a).__name__ for a in got}
    assert "tuple" in kinds


@pytest.mark.parametrize(
    ("encoder", "data_options"),
    [("png", {}), ("raw", {}), ("jpg", {"colorspace": "GRAY"}), ("jpg", {"min_size": (8, 8)})],
)
def test_other_encoders_and_layouts_answer_as_the_thread_poller(
    store: RedisWrapper, redis_url: str, encoder: str, data_options: dict[str, Any]
) -> None:
    data = [LumoData(d.src_id, **data_options) for d in streams(2)]
    readers = [FrameReader(store, d.redis_key, d, encoder) for d in data]
    sharded_defs = [StreamDef(redis_url, d.src_id, data_options, encoder=encoder) for d in data]
    with (
        FramePoller(readers, threads=1) as threads,
        ShardedPoller(sharded_defs, workers=1) as poller,
    ):
        for ts in (1.0, 2.0):
            for d in data:
                frame = image(int(ts))
                if data_options.get("colorspace") == "GRAY":
                    frame = frame[:, :, 0].copy()
                store.write_lumo_data(
                    d.redis_key, d.create_lumo_data(frame, ts=ts, encoder=encoder)
                )
            expected, got = threads.receive_metadata(), poller.receive_metadata()
            for g, e in zip(got, expected):
                assert same(g, e), (g, e)
                assert g[1].flags.writeable and g[2]["frame"] is g[1]


def test_a_frame_held_is_never_written_and_dropped_ones_are_reused(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = streams(2)
    with ShardedPoller(defs(redis_url, data), workers=1) as poller:
        kept = first_frame(poller, store, data[0], 1)
        assert isinstance(kept, np.ndarray) and kept.flags.writeable and kept.flags.c_contiguous
        copy = kept.copy()
        for ts in range(1, 30):
            write(store, data[0], ts, ts=ts)
            is_new, frame = poller.get_frames()[0]
            assert is_new and not np.shares_memory(frame, kept)
            del frame
        assert np.array_equal(kept, copy)
        # the dropped frames' memory went round: one arena, not one per frame
        assert poller._workers[0].created == 1
    # the poller closed, the frame kept stays readable
    assert np.array_equal(kept, copy)


def shm_use(pid: int | str, tokens: Iterable[str]) -> tuple[int, int]:
    """The process's open descriptors and mapped bytes of shared memory that these tokens'
    pollers named (names removed or not), and nothing else's."""
    marks = tuple(f"/dev/shm/lm{token}_" for token in tokens)
    fds = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            fds += os.readlink(f"/proc/{pid}/fd/{fd}").startswith(marks)
    mapped = 0
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith(marks):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                mapped += end - start
    return fds, mapped


def family_shm_use(poller: ShardedPoller, tokens: list[str]) -> tuple[int, int]:
    uses = [shm_use("self", tokens)] + [shm_use(pid, tokens) for pid in worker_pids(poller)]
    return sum(u[0] for u in uses), sum(u[1] for u in uses)


@pytest.mark.parametrize("keep", [0, 10])
def test_frames_kept_for_cycles_bound_the_memory_and_fds(
    store: RedisWrapper, redis_url: str, tokens: list[str], keep: int
) -> None:
    data = streams(4)
    kept: deque[list[Any]] = deque(maxlen=keep or None)
    with ShardedPoller(defs(redis_url, data), workers=2) as poller:
        for cycle in range(300):
            for d in data:
                write(store, d, cycle, ts=cycle)
            answers = poller.get_frames()
            assert all(a[0] for a in answers), answers
            if keep:
                kept.append(answers)
            del answers
            if cycle == 60:
                warm = family_shm_use(poller, tokens)
        steady = family_shm_use(poller, tokens)
        assert steady[0] <= warm[0] and steady[1] <= warm[1], (warm, steady)
        # a descriptor per arena on each side, not per frame
        held = keep * len(data)
        arenas = sum(w.views.arenas for w in poller._workers)
        assert arenas <= held // 16 + 2 * poller.workers
        assert steady[0] <= 2 * arenas
        oldest = kept[0][0][1].copy() if keep else None
    if keep:
        # still valid after the close, until dropped
        assert np.array_equal(kept[0][0][1], oldest)
        assert shm_use("self", tokens)[1] > 0
    kept.clear()
    assert shm_use("self", tokens) == (0, 0)
    assert own_names(tokens) == set()


def test_a_killed_workers_memory_goes_with_the_last_frame_held(
    store: RedisWrapper, redis_url: str, tokens: list[str]
) -> None:
    data = streams(2)
    with ShardedPoller(defs(redis_url, data), workers=2) as poller:
        for d in data:
            write(store, d, 1, ts=1.0)
        kept = poller.get_frames()[1][1]
        want = kept.copy()
        os.kill(worker_pids(poller)[1], signal.SIGKILL)
        poller._workers[1].process.join(10)
        for d in data:
            write(store, d, 2, ts=2.0)
        assert all(a[0] for a in poller.get_frames())  # started again, answering
        killed = [f"{tokens[0]}_1_1"]  # the names of worker 1's first start
        assert shm_use("self", killed)[1] > 0 and np.array_equal(kept, want)
        del kept
        assert shm_use("self", killed) == (0, 0)
    assert own_names(tokens) == set()


def test_frames_of_ever_new_sizes_leave_no_arena_behind(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = streams(1)
    with ShardedPoller(defs(redis_url, data), workers=1) as poller:
        for cycle in range(40):
            frame = np.zeros((16 * (cycle + 1), 64, 3), np.uint8)  # a size of its own
            store.write_lumo_data(data[0].redis_key, data[0].create_lumo_data(frame, ts=cycle))
            assert poller.get_frames()[0][0]
        # a spare for each size of the last few cycles, not one per size ever seen
        assert poller._workers[0].created >= 20  # sizes of whole pages: some coincide
        assert poller._workers[0].views.arenas <= 10


def test_a_frame_stays_valid_while_its_mapping_is_held(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = streams(1)
    with ShardedPoller(defs(redis_url, data), workers=1) as poller:
        frame = first_frame(poller, store, data[0], 0)
        want = frame.copy()
        # everything a caller can reach of the frame keeps it
        holders = [frame.base, frame.base.base, memoryview(frame.base.base)[:]]
        del frame
        for holder in holders:
            for ts in range(1, 20):
                write(store, data[0], ts, ts=ts)
                assert poller.get_frames()[0][0]
            assert np.array_equal(np.frombuffer(holder, np.uint8)[: want.nbytes], want.ravel())
        holders.clear()


def kill_during_a_waiting_cycle(pid: int) -> threading.Timer:
    timer = threading.Timer(0.3, os.kill, (pid, signal.SIGKILL))
    timer.start()
    return timer


@pytest.mark.parametrize("fault", ["killed in a cycle", "frozen"])
def test_a_worker_that_dies_or_hangs_in_a_cycle_fails_only_its_streams(
    store: RedisWrapper, redis_url: str, fault: str, no_leftovers: None
) -> None:
    data = published(store, 4)
    cached = defs(redis_url, data, client_cache=True)
    with ShardedPoller(cached, workers=2, cycle_timeout=2.0) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=1.0))
        victim = worker_pids(poller)[1]  # streams 1 and 3
        start = time.monotonic()
        if fault == "frozen":
            os.kill(victim, signal.SIGSTOP)
            answers = poller.get_frames()
        else:
            killer = kill_during_a_waiting_cycle(victim)
            answers = poller.get_frames(timeout=5.0)
            killer.join()
        assert time.monotonic() - start < 4.5  # noticed, not waited out
        assert answers[0] == answers[2] == (False, None)
        assert_worker_failed(answers)
        # started again: its streams resume where they were, repeats stay repeats
        assert poller.get_frames() == [(False, None)] * 4
        assert worker_pids(poller)[1] != victim


def test_a_frozen_worker_does_not_hold_a_waiting_cycle(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = published(store, 4)
    cached = defs(redis_url, data, client_cache=True)
    # a cycle_timeout far past the test's: only the cycle's own timeout may end it
    with ShardedPoller(cached, workers=2, cycle_timeout=120.0) as poller:
        assert all(a[0] for a in poller.receive_metadata(timeout=1.0))
        victim = worker_pids(poller)[1]  # streams 1 and 3
        os.kill(victim, signal.SIGSTOP)
        try:
            for ts in (2.0, 3.0):
                for d in data:
                    write(store, d, 4, ts=ts)
                # the healthy worker's streams answer this frame (each in the first cycle
                # that sees its invalidation: a cycle wakes on the first), the frozen one's
                # streams answer its error, at each cycle while it stays frozen
                healthy: dict[int, list[float]] = {0: [], 2: []}
                for _ in range(10):
                    answers = poller.receive_metadata(timeout=1.0)
                    assert_worker_failed(answers)
                    for slot in healthy:
                        if answers[slot][0]:
                            healthy[slot].append(answers[slot][2]["meta"]["ts"])
                    if all(healthy.values()):
                        break
                assert healthy == {0: [ts], 2: [ts]}
        finally:
            os.kill(victim, signal.SIGCONT)
        # once it answers again, nothing written meanwhile is lost, nor answered twice
        seen: dict[int, list[float]] = {1: [], 3: []}
        for _ in range(10):
            answers = poller.receive_metadata(timeout=1.0)
            for slot in (1, 3):
                if not isinstance(answers[slot], Exception) and answers[slot][0]:
                    seen[slot].append(answers[slot][2]["meta"]["ts"])
            if all(seen.values()):
                break
        assert seen == {1: [3.0], 3: [3.0]}
        assert worker_pids(poller)[1] == victim  # caught up, not restarted


@pytest.mark.parametrize("timeout", [math.inf, 1e12])
def test_a_timeout_past_any_clock_waits_without_bound(
    store: RedisWrapper, redis_url: str, timeout: float
) -> None:
    data = published(store, 2)
    with ShardedPoller(defs(redis_url, data, client_cache=True), workers=2) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=timeout))
        pids = worker_pids(poller)
        write = threading.Timer(
            0.2,
            store.write_lumo_data,
            (data[1].redis_key, data[1].create_lumo_data(image(4), ts=2.0)),
        )
        write.start()
        answers = poller.get_frames(timeout=timeout)
        write.join()
        assert answers[0] == (False, None) and answers[1][0] is True
        assert worker_pids(poller) == pids


FORKED = """
import os, sys
import numpy as np
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef

if __name__ == "__main__":
    url = sys.argv[1]
    store = RedisWrapper(url)
    data = LumoData(f"fork-{os.getpid()}")
    frame = np.zeros((8, 8, 3), np.uint8)
    store.write_lumo_data(data.redis_key, data.create_lumo_data(frame, ts=1.0))
    poller = ShardedPoller([StreamDef(url, data.src_id)], workers=1)
    pids = [w.process.pid for w in poller._workers]
    child = os.fork()
    if child == 0:
        try:
            poller.get_frames()
        except RuntimeError as exc:
            print("child:", exc, flush=True)
        poller.close()
        sys.exit(0)  # a normal exit: atexit handlers run
    os.waitpid(child, 0)
    store.write_lumo_data(data.redis_key, data.create_lumo_data(frame, ts=2.0))
    print("parent:", poller.get_frames()[0][0], [w.process.pid for w in poller._workers] == pids)
    poller.close()
"""


def test_a_forked_child_cannot_use_or_stop_the_parents_poller(redis_url: str) -> None:
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FORKED), redis_url],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("child: ShardedPoller: this poller belongs to process")
    assert "forked child" in lines[0]
    assert lines[1] == "parent: True True"  # its workers untouched, answering
    assert "Error" not in done.stderr, done.stderr


def test_a_worker_that_died_between_cycles_is_started_again_unnoticed(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = published(store, 4)
    with ShardedPoller(defs(redis_url, data), workers=2) as poller:
        assert all(a[0] for a in poller.get_frames())
        victim = worker_pids(poller)[1]
        os.kill(victim, signal.SIGKILL)
        poller._workers[1].process.join(10)  # all its threads gone, not only its main one
        write(store, data[3], 4, ts=2.0)
        answers = poller.get_frames()
        assert [a[0] for a in answers] == [False, False, False, True]
        assert worker_pids(poller)[1] != victim


def test_a_waiting_cycle_wakes_for_a_change_on_any_worker(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = published(store, 4, pixel=12)
    with ShardedPoller(defs(redis_url, data, client_cache=True), workers=2) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=1.0))  # the first reads all
        start = time.monotonic()
        assert poller.receive_metadata(timeout=0.2) == [(False, None, None)] * 4
        assert time.monotonic() - start >= 0.15
        timer = threading.Timer(
            0.2,
            lambda: write(store, data[3], 13, ts=2.0),
        )
        timer.start()
        start = time.monotonic()
        new: list[int] = []
        while not new and time.monotonic() - start < 10:
            new = [i for i, a in enumerate(poller.get_frames(timeout=10.0)) if a[0]]
        timer.join()
        assert time.monotonic() - start < 5.0
        assert new == [3]


def test_a_cycle_interrupted_by_ctrl_c_leaves_no_answer_for_the_next(
    store: RedisWrapper, redis_url: str, no_leftovers: None
) -> None:
    data = published(store, 2, pixel=20)
    with ShardedPoller(defs(redis_url, data, client_cache=True), workers=2) as poller:
        assert all(a[0] for a in poller.get_frames(timeout=1.0))
        interrupt = signal_main_once_inside("get_frames", signal.SIGINT)
        with pytest.raises(KeyboardInterrupt):
            poller.get_frames(timeout=60.0)  # its answers would come after the Ctrl-C
        interrupt.join()
        for changed in (1, 0):
            key = data[changed].redis_key
            store.write_lumo_data(key, data[changed].create_lumo_data(image(21), ts=2.0))
            answers = poller.get_frames()
            assert answers[1 - changed] == (False, None)
            assert answers[changed][0] is True


def test_a_waiting_cycle_needs_a_client_cache(redis_url: str) -> None:
    data = streams(2)
    with ShardedPoller(defs(redis_url, data), workers=1) as poller:
        with pytest.raises(RuntimeError, match=r"client_cache=True.* stream 0"):
            poller.get_frames(timeout=0.1)
        with pytest.raises(ValueError, match="timeout"):
            poller.get_frames(timeout=-1)
        assert poller.get_frames() == [(False, None)] * 2


def test_a_store_down_fails_each_stream_with_its_own_error(
    server: EmbeddedRedis, no_leftovers: None
) -> None:
    data = streams(3)
    with ShardedPoller(defs(server.url, data, socket_timeout=1.0), workers=2) as poller:
        assert poller.get_frames() == [(False, None)] * 3
        server.stop()
        answers = poller.get_frames()
    assert all(isinstance(a, Exception) and not isinstance(a, WorkerError) for a in answers)
    assert len({id(a) for a in answers}) == 3


@pytest.mark.parametrize(
    ("streams_given", "options", "error", "match"),
    [
        ([StreamDef("redis://localhost", "a", {"colour": "BGR"})], {}, ValueError, "stream 0"),
        ([StreamDef("redis://localhost", "a", {"max_pixels": 0})], {}, ValueError, "max_pixels"),
        ([StreamDef("", "a")], {}, ValueError, "url"),
        (["lumo:frames:a"], {}, TypeError, "StreamDef"),
        ([StreamDef("redis://h", "a", store_options={"client": 1})], {}, ValueError, "client"),
        ([StreamDef("redis://localhost", "a")], {"workers": 0}, ValueError, "workers"),
        ([StreamDef("redis://localhost", "a")], {"start_method": "fork"}, ValueError, "fork"),
        ([StreamDef("redis://localhost", "a")], {"cycle_timeout": 0}, ValueError, "cycle"),
        (
            [StreamDef("redis://h", "a", store_options={"retry": threading.Lock(), "db": 0})],
            {},
            TypeError,
            r"stream 0 .*store_options \['retry'\] cannot be pickled",
        ),
    ],
)
def test_bad_arguments_are_refused_before_any_worker_starts(
    streams_given: list[Any], options: dict[str, Any], error: type, match: str
) -> None:
    with pytest.raises(error, match=match):
        ShardedPoller(streams_given, **options)


def test_a_worker_that_cannot_build_its_streams_raises_its_error(no_leftovers: None) -> None:
    with pytest.raises(ValueError) as caught:
        ShardedPoller([StreamDef("http://user:hunter2@localhost:1", "a")], workers=1)
    assert "hunter2" not in str(caught.value)
    assert "hunter2" not in str(caught.value.__cause__)


def test_no_streams_no_workers() -> None:
    with ShardedPoller([], workers=4) as poller:
        assert poller.workers == 0
        assert poller.get_frames() == [] and poller.receive_metadata() == []


def test_the_description_hides_the_password() -> None:
    stream = StreamDef("redis://:hunter2@localhost:6379/0", "cam-1")
    assert "hunter2" not in repr(stream) and "lumo:frames:cam-1" in repr(stream)


CHILD = """
import sys, time
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef
from lumo_sdk.redis import LumoData, RedisWrapper
import numpy as np
if __name__ == "__main__":
    url = sys.argv[1]
    store = RedisWrapper(url)
    data = [LumoData(f"signal-{i}") for i in range(4)]
    with ShardedPoller([StreamDef(url, d.src_id) for d in data], workers=2) as poller:
        frames = []
        for ts in range(10**6):
            for d in data:
                store.write_lumo_data(d.redis_key, d.create_lumo_data(np.zeros((64, 64, 3),
                                      np.uint8), ts=float(ts)))
            frames.append(poller.get_frames())
            frames = frames[-3:]
            if ts == 2:
                print(" ".join(str(w.process.pid) for w in poller._workers), flush=True)
                print(poller._workers[0].token, flush=True)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_or_sigterm_ends_the_workers_and_leaves_no_shared_memory(
    redis_url: str, sig: signal.Signals
) -> None:
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD), redis_url],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        pids = [int(p) for p in child.stdout.readline().split()]
        assert len(pids) == 2
        token = child.stdout.readline().strip()
        child.send_signal(sig)
        child.wait(timeout=30)
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(alive(p) for p in pids)
        assert token and own_names([token]) == set()
        if sig == signal.SIGINT:
            assert "KeyboardInterrupt" in (child.stderr.read() if child.stderr else "")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        for pipe in (child.stdout, child.stderr):
            if pipe is not None:
                pipe.close()


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False
