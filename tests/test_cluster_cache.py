"""Change-driven reads on a real Redis Cluster (three masters, a replica each) on loopback.

Each fault test runs one stream in lockstep: the producer writes frame n and waits for a
waiting consumer to see it before writing n + 1, while a second thread reads the key as fast
as it can through the same cache and checks that no answer it gets was replaced on the server
more than one check interval before the read began. The fault (a slot migration, a manual
failover, a killed master) happens while the stream runs.
"""

from __future__ import annotations

import contextlib
import gc
import socket
import threading
import time
import uuid
from collections import Counter
from typing import Any, Callable

import numpy as np
import pytest
import redis
from redis.crc import key_slot
from topology_fixtures import PASSWORD, Cluster, settled_cluster_fixtures, wait_for

from lumo_sdk.redis import LumoData, PayloadFormatError, RedisWrapper
from lumo_sdk.redis._cache.waiters import Waiter
from lumo_sdk.redis._cluster.cache import ClusterCache
from lumo_sdk.redis._cluster.slots import SLOTS, covers, merge, parse_view, route
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller

FAST = {"socket_timeout": 0.5, "socket_connect_timeout": 0.5}
INTERVAL = 0.5
# scheduling on a shared machine: a read may begin this late after the moment it records
SLACK = 0.3


shared_cluster, cluster = settled_cluster_fixtures()


def masters(cluster: Cluster) -> list[int]:
    return sorted({cluster.master_of_slot(s) for s in (0, 8000, 16383)})


def key_on(cluster: Cluster, master: int, tag: str) -> str:
    ranges = [(start, end) for start, end, port in cluster.slot_masters() if port == master]
    for i in range(10_000):
        key = f"lumo:frames:{tag}-{i}"
        slot = key_slot(key.encode())
        if any(start <= slot <= end for start, end in ranges):
            return key
    raise AssertionError(f"no key on master {master}")


def keys_on_each_master(cluster: Cluster, name: str) -> list[str]:
    """A new key on each master, in the order of ``masters``."""
    tag = f"{name}-{uuid.uuid4().hex[:6]}"
    return [key_on(cluster, m, tag) for m in masters(cluster)]


class LockstepStream:
    """One key written in lockstep with a waiting consumer, and a fast reader checking that
    no answer is stale by more than the check interval."""

    def __init__(self, cluster: Cluster, key: str) -> None:
        self.key = key
        self.producer = RedisWrapper(cluster.url(), **FAST)
        self.store = RedisWrapper(
            cluster.url(), client_cache=True, cache_check_interval=INTERVAL, **FAST
        )
        self.written: dict[int, float] = {}  # frame -> when its SET had returned
        self.seen: list[int] = []  # frames as the waiting consumer saw them, in order
        self.stale: list[tuple[int, float]] = []
        self.missed: list[int] = []
        self.errors: Counter[str] = Counter()
        self.writing = threading.Lock()  # held by a fault that must not race a write
        self._latest = -1
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._threads = [
            threading.Thread(target=self._consume, daemon=True),
            threading.Thread(target=self._check, daemon=True),
        ]

    def __enter__(self) -> LockstepStream:
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stop.set()
        for thread in self._threads:
            thread.join(10)
        self.store.close()
        self.producer.close()

    def _frame(self) -> int:
        data = self.store.read_lumo_data(self.key)
        return -1 if data is None else int(data["n"])

    def _consume(self) -> None:
        while not self._stop.is_set():
            try:
                self.store.wait_for_change([self.key], timeout=1.0)
                n = self._frame()
            except redis.RedisError as exc:
                self.errors[type(exc).__name__] += 1
                time.sleep(0.01)
                continue
            with self._changed:
                if n != self._latest:
                    self.seen.append(n)
                    self._latest = max(n, self._latest)
                    self._changed.notify_all()

    def _check(self) -> None:
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                n = self._frame()
            except redis.RedisError:
                time.sleep(0.01)
                continue
            replaced = self.written.get(n + 1)
            if replaced is not None and began - replaced > INTERVAL + SLACK:
                self.stale.append((n, began - replaced))
            time.sleep(0.002)

    def publish(self, n: int) -> None:
        """Write frame ``n`` (again and again while the cluster refuses), then wait for the
        consumer to see it."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with self.writing:
                    self.producer.write_lumo_data(self.key, {"n": n, "meta": {"ts": n}})
                break
            except redis.RedisError:
                assert time.monotonic() < deadline, f"frame {n} could not be written"
                time.sleep(0.05)
        self.written[n] = time.monotonic()
        with self._changed:
            if not self._changed.wait_for(lambda: self._latest >= n, timeout=10):
                self.missed.append(n)

    def run(self, before: int, after: int, fault: Callable[[], None]) -> None:
        for n in range(before):
            self.publish(n)
        faulted = threading.Thread(target=fault)
        faulted.start()
        n = before
        while faulted.is_alive() or n < before + after:
            self.publish(n)
            n += 1
            time.sleep(0.01)
        faulted.join()
        self.last = n - 1

    def check(self) -> None:
        # the cache is back in service: the key answered from memory, not from the server
        cache = self.store.client_cache
        assert isinstance(cache, ClusterCache)
        wait_for("every master confirmed", cache.link_alive, 10)
        wait_for("the key kept again", lambda: self._frame() == self.last and len(cache) > 0, 5)
        assert not self.missed, f"frames never seen by the waiting consumer: {self.missed}"
        assert not self.stale, f"answers served after they had changed: {self.stale[:5]}"
        assert self.seen == list(range(self.last + 1)), self.seen


def replica_caught_up(cluster: Cluster, master: int, replica: int) -> bool:
    with (
        contextlib.closing(cluster.client(master)) as m,
        contextlib.closing(cluster.client(replica)) as r,
    ):
        return bool(
            r.info("replication")["slave_repl_offset"]
            >= m.info("replication")["master_repl_offset"]
        )


def test_a_slot_migrated_mid_stream(cluster: Cluster) -> None:
    source = masters(cluster)[0]
    target = masters(cluster)[1]
    key = key_on(cluster, source, f"migrate-{uuid.uuid4().hex[:6]}")
    slot = key_slot(key.encode())
    with LockstepStream(cluster, key) as stream:
        stream.run(20, 30, lambda: cluster.migrate_slot(slot, source, target))
        assert cluster.master_of_slot(slot) == target
        # the key is read and tracked on its new master
        cache = stream.store.client_cache
        assert isinstance(cache, ClusterCache)
        wait_for("the slot followed", lambda: stream.store.read_lumo_data(key) is not None, 5)
        assert cache.read(key) == {"n": stream.last, "meta": {"ts": stream.last}}
        stream.check()


def test_a_manual_failover_mid_stream(cluster: Cluster) -> None:
    master = masters(cluster)[1]
    replica = cluster.replica_of(master)
    key = key_on(cluster, master, f"failover-{uuid.uuid4().hex[:6]}")
    with LockstepStream(cluster, key) as stream:
        stream.run(20, 30, lambda: cluster.failover(replica))
        stream.check()
    assert cluster.master_of_slot(key_slot(key.encode()), asked=replica) == replica


def test_a_master_killed_mid_stream(cluster: Cluster) -> None:
    master = masters(cluster)[2]
    replica = cluster.replica_of(master)
    key = key_on(cluster, master, f"killed-{uuid.uuid4().hex[:6]}")

    with LockstepStream(cluster, key) as stream:

        def kill() -> None:
            # every acknowledged frame must have reached the replica, or the failover loses it
            with stream.writing:
                wait_for(
                    "replica caught up", lambda: replica_caught_up(cluster, master, replica), 10
                )
                cluster.node(master).kill()
            cluster.wait_ok(replica)

        stream.run(20, 30, kill)
        stream.check()
    assert stream.errors, "the consumer never noticed the master's death"


def image(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.repeat(rng.integers(0, 255, (8, 8, 3), dtype=np.uint8), 4, axis=1)


def test_a_waiting_poller_reads_only_what_changed(cluster: Cluster) -> None:
    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"poll-{tag}-{i}") for i in range(30)]
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store,
    ):
        for i, d in enumerate(data):
            producer.write_lumo_data(d.redis_key, d.create_lumo_data(image(i), frame_id=0))
        readers = [FrameReader(store, d.redis_key, d) for d in data]
        with FramePoller(readers, threads=2) as poller:
            first = poller.get_frames(timeout=1.0)
            assert all(f[0] is True for f in first), first
            wait_for("every master confirmed", store.client_cache.link_alive, 5)
            # a key read while its master was not confirmed yet is read again (tracked)
            # once it is: let those reads happen before counting
            wait_for("every stream kept", lambda: not any(
                f[0] for f in poller.get_frames(timeout=0.1)) and len(store.client_cache) == 30,
                5)  # fmt: skip
            gets_before = _gets(cluster)
            started = time.monotonic()
            assert not any(f[0] for f in poller.get_frames(timeout=0.3))
            assert time.monotonic() - started >= 0.25  # it slept: nothing changed
            new = 0
            for frame_id in range(1, 6):
                for i in (0, 7, 21):
                    d = data[i]
                    producer.write_lumo_data(
                        d.redis_key, d.create_lumo_data(image(frame_id), frame_id=frame_id)
                    )
                got: set[int] = set()
                deadline = time.monotonic() + 5
                while got != {0, 7, 21}:
                    assert time.monotonic() < deadline, got
                    frames = poller.get_frames(timeout=1.0)
                    got |= {i for i, f in enumerate(frames) if f[0] is True}
                new += len(got)
            gets = _gets(cluster) - gets_before
    assert new == 15
    assert gets <= new + 2, f"{gets} GETs for {new} new frames"


def _gets(cluster: Cluster) -> int:
    total = 0
    for port in masters(cluster):
        with contextlib.closing(cluster.client(port)) as c:
            total += c.info("commandstats").get("cmdstat_get", {}).get("calls", 0)
    return total


def test_watch_tells_one_waiter_of_keys_on_several_masters(cluster: Cluster) -> None:
    keys = keys_on_each_master(cluster, "watch")
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store,
    ):
        cache = store.client_cache
        assert isinstance(cache, ClusterCache)
        for key in keys:
            producer.write_lumo_data(key, {"v": 0, "meta": {"ts": 0}})
        waiter = Waiter()
        cache.watch(keys, waiter)
        assert waiter.take() == set(keys)  # never read: changed
        assert cache.read_many(keys) == [{"v": 0, "meta": {"ts": 0}}] * 3
        assert not waiter.wait(0.2)
        for key in keys:
            producer.write_lumo_data(key, {"v": 1, "meta": {"ts": 1}})
            assert waiter.wait(2.0)
            assert waiter.take() == {key}
            assert store.read_lumo_data(key) == {"v": 1, "meta": {"ts": 1}}
        cache.unwatch(keys, waiter)
        producer.write_lumo_data(keys[0], {"v": 2, "meta": {"ts": 2}})
        assert store.wait_for_change(keys, timeout=2.0) == {keys[0]}
        assert not waiter.pending()


def test_a_closed_cluster_cache_refuses_waits(cluster: Cluster) -> None:
    store = RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL)
    key = f"lumo:frames:closed-{uuid.uuid4().hex[:6]}"
    store.read_lumo_data(key)
    result: list[Any] = []

    def wait() -> None:
        try:
            result.append(store.wait_for_change([key], timeout=10))
        except RuntimeError as exc:
            result.append(exc)

    waiting = threading.Thread(target=wait)
    waiting.start()
    time.sleep(0.2)
    store.close()
    waiting.join(5)
    assert not waiting.is_alive()
    assert isinstance(result[0], RuntimeError) and "closed" in str(result[0])


def test_a_key_asked_elsewhere_mid_migration_is_read_there_and_not_kept(cluster: Cluster) -> None:
    source, target = masters(cluster)[:2]
    key = key_on(cluster, source, f"ask-{uuid.uuid4().hex[:6]}")
    slot = key_slot(key.encode())
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store,
    ):
        producer.write_lumo_data(key, {"v": 1, "meta": {"ts": 1}})
        assert store.read_lumo_data(key) == {"v": 1, "meta": {"ts": 1}}
        with cluster.asking(slot, source, target, [key]):
            # the source answers ASK now: the key is read on the target, every time
            assert store.wait_for_change([key], timeout=2.0) == {key}
            before = _calls(cluster, target, "asking")
            assert [store.read_lumo_data(key) for _ in range(3)] == [
                {"v": 1, "meta": {"ts": 1}}
            ] * 3
            assert _calls(cluster, target, "asking") - before == 3
        # the slot has moved: MOVED sends the key to its new master, where it is kept
        one = {"v": 1, "meta": {"ts": 1}}
        wait_for("kept on the new master", lambda: store.read_lumo_data(key) == one
                 and len(store.client_cache) > 0, 5)  # fmt: skip
        before = _calls(cluster, target, "get")
        assert [store.read_lumo_data(key) for _ in range(3)] == [{"v": 1, "meta": {"ts": 1}}] * 3
        assert _calls(cluster, target, "get") == before
        producer.write_lumo_data(key, {"v": 2, "meta": {"ts": 2}})
        assert store.wait_for_change([key], timeout=2.0) == {key}
        assert store.read_lumo_data(key) == {"v": 2, "meta": {"ts": 2}}


def test_a_read_asked_elsewhere_survives_the_cluster_clients_refresh(cluster: Cluster) -> None:
    # a MOVED makes redis-py refresh its slot map, which disconnects each node's pool it asks,
    # connections that other threads are reading a reply on included
    source, target = masters(cluster)[:2]
    key = key_on(cluster, source, f"refresh-{uuid.uuid4().hex[:6]}")
    slot = key_slot(key.encode())
    one = {"v": 1, "meta": {"ts": 1}}
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store,
        contextlib.closing(cluster.client(target)) as dst,
    ):
        producer.write_lumo_data(key, one)
        assert store.read_lumo_data(key) == one
        with cluster.asking(slot, source, target, [key]):
            assert store.wait_for_change([key], timeout=2.0) == {key}
            pool = store._client.get_node(host="127.0.0.1", port=target).redis_connection
            pool = pool.connection_pool
            answers: list[Any] = []

            def read() -> None:
                try:
                    answers.append(store.read_lumo_data(key))
                except Exception as exc:
                    answers.append(exc)

            # the target holds the asked read's reply while it is disconnected under it
            dst.execute_command("CLIENT", "PAUSE", 1000, "ALL")
            reader = threading.Thread(target=read)
            reader.start()
            wait_for("the read asked the target", lambda: bool(pool._in_use_connections), 5)
            pool.disconnect()
            reader.join(10)
            assert answers == [one]


def _calls(cluster: Cluster, port: int, command: str) -> int:
    with contextlib.closing(cluster.client(port)) as c:
        stats = c.info("commandstats").get(f"cmdstat_{command}", {})
    return int(stats.get("calls", 0))


def test_keys_given_twice_are_answered_twice(cluster: Cluster) -> None:
    keys = keys_on_each_master(cluster, "twice")
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store,
    ):
        producer.write_lumo_data(keys[0], {"v": 0, "meta": {"ts": 0}})
        producer.client.set(keys[1], b"[1, 2]")
        cache = store.client_cache
        assert cache is not None
        for _ in range(2):  # from the server, then from memory
            answers = cache.read_many([keys[0], keys[1], keys[2], keys[0]])
            assert answers[0] == answers[3] == {"v": 0, "meta": {"ts": 0}} and answers[2] is None
            assert isinstance(answers[1], PayloadFormatError) and keys[1] in str(answers[1])
        with pytest.raises(TypeError, match="not one key"):
            cache.read_many(keys[0])
        with pytest.raises(ValueError, match="timeout"):
            store.wait_for_change(keys, timeout=-1)


A, B = "a" * 40, "b" * 40


@pytest.mark.parametrize(
    ("reply", "words"),
    [
        (b"OK", "not a list of ranges"),
        ([[0, 10]], "range of another shape"),
        ([[0, 10, b"h"]], "range of another shape"),
        ([[0, 99999, [b"h", 1, A.encode()]]], "slot out of 0..16383"),
        ([[-1, 5, [b"h", 1, A.encode()]]], "slot out of 0..16383"),
        ([[0, 5, [b"h", 0, A.encode()]]], "master of another shape"),
        ([[0, 5, [b"h", b"7000", A.encode()]]], "master of another shape"),
        ([[0, 5, [b"h", 7000]]], "master of another shape"),
        ([[0, 5, [7, 7000, A.encode()]]], "host that is not a string"),
        ([[0, 5, [b"h", 7000, None]]], "node id that is not a string"),
        ([[0, 0, [b"h", 1, A.encode()]]] * (SLOTS + 1), "not a list of ranges"),
        # a slot has one master: overlaps are refused before any slot map, the whole range
        # named again at once
        ([[0, 10, [b"h", 1, A.encode()]], [5, 20, [b"g", 2, B.encode()]]], "overlapping"),
        ([[0, SLOTS - 1, [b"h", 1, A.encode()]]] * SLOTS, "more than 16384 slots named"),
    ],
)
def test_a_view_of_another_shape_is_refused_by_name(reply: Any, words: str) -> None:
    with pytest.raises(ValueError, match=words):
        parse_view(A.encode(), reply, "127.0.0.1")


def test_views_route_each_slot_to_the_master_that_claims_it() -> None:
    a = parse_view(
        A.encode(),
        [
            [0, 99, [b"", 7000, A.encode()], [b"r", 7100, b"x" * 40]],
            [100, 199, [b"hb", 7001, B.encode()]],
            [200, 299, [b"?", 7002, b"c" * 40]],  # an address not known yet: left out
        ],
        "ha",
    )
    assert a.claims() == ((0, 99),)
    assert a.ranges[0][2:4] == ("ha", 7000)  # an empty address is the node's own
    # b has just taken 50..99 from a (a failover, a migration): its own claim wins
    b = parse_view(B.encode(), [[50, 199, [b"hb", 7001, B.encode()]]], "hb")
    owner = route([("ha:7000", a), ("hb:7001", b)])
    assert owner[0] == owner[49] == "ha:7000"
    assert owner[50] == owner[199] == "hb:7001"
    assert owner[200] == owner[SLOTS - 1] == ""


@pytest.mark.parametrize(
    ("outer", "inner", "covered"),
    [
        ([(0, 10)], [(2, 3), (5, 10)], True),
        ([(0, 4), (5, 10)], [(3, 6)], True),  # touching ranges are one
        ([(0, 4), (6, 10)], [(3, 6)], False),
        ([(0, 10)], [], True),
        ([], [(1, 1)], False),
        ([(5, 9)], [(0, 5)], False),
        ([(0, 3), (8, 9)], [(8, 9), (0, 1)], True),
    ],
)
def test_covers(outer: Any, inner: Any, covered: bool) -> None:
    assert covers(merge(outer), merge(inner)) is covered


def test_a_dead_master_is_refused_at_once_not_after_backoff(cluster: Cluster) -> None:
    # redis-py's default retry would back off for seconds, holding the check thread
    with RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL) as store:
        masters = store.client_cache._masters
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]  # bound, not listening: a connect is refused
            with masters.lock:
                dead = masters.add("127.0.0.1", port)
                del masters.nodes[dead.name]  # made as the check makes one, but not checked
            assert dead.client is not None
            started = time.monotonic()
            with pytest.raises(redis.ConnectionError):
                dead.client.ping()
            with pytest.raises(redis.ConnectionError):
                masters._connect_probe(dead)
            assert time.monotonic() - started < 0.5
            dead.client.close()


@pytest.mark.parametrize("bound", ["cache_max_entries", "cache_max_bytes"])
def test_bad_bounds_are_refused_by_name(cluster: Cluster, bound: str) -> None:
    with pytest.raises(ValueError, match=f"{bound} must be a positive int"):
        RedisWrapper(cluster.url(), client_cache=True, **{bound: 0})  # type: ignore[arg-type]


def test_a_user_without_the_tracking_commands_is_refused_with_the_reason(cluster: Cluster) -> None:
    user, secret = f"reader-{uuid.uuid4().hex[:6]}", "reader-secret-pw"
    live = masters(cluster)
    for port in live:
        with contextlib.closing(cluster.client(port)) as c:
            c.execute_command("ACL", "SETUSER", user, "on", f">{secret}", "~*", "+get", "+cluster",
                              "+command", "+ping", "+hello", "+auth", "+readonly")  # fmt: skip
    url = cluster.url().replace(f":{PASSWORD}@", f"{user}:{secret}@")
    try:
        with RedisWrapper(url, **FAST) as plain:
            assert plain.read_lumo_data("lumo:frames:nothing") is None  # the user may read
        with pytest.raises(RuntimeError, match=r"needs Redis 6\.2") as info:
            RedisWrapper(url, client_cache=True, **FAST)
        assert secret not in str(info.value) and "CLIENT" in str(info.value)
    finally:
        for port in live:
            with contextlib.closing(cluster.client(port)) as c:
                c.execute_command("ACL", "DELUSER", user)


def test_a_wrapper_dropped_without_close_stops_its_threads(cluster: Cluster) -> None:
    def threads() -> Counter[str]:
        return Counter(t.name for t in threading.enumerate() if t.name.startswith("lumo-"))

    before = threads()
    store = RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=0.2)
    store.read_lumo_data(f"lumo:frames:dropped-{uuid.uuid4().hex[:6]}")
    started = threads() - before
    # the topology check, and each master's listener
    assert started["lumo-cluster-topology"] == 1 and started["lumo-cache-invalidations"] == 3
    del store
    gc.collect()
    wait_for("the threads gone", lambda: threads() == before, 5)
