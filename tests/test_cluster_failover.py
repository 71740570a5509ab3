"""Waiting consumers across a Redis Cluster failover: no stream is left silent after it.

Six nodes (three masters, a replica each), shared by the module. While the replica of a killed
master is promoted the whole cluster answers CLUSTERDOWN, the healthy masters included: a read
refused then tracks nothing, so no invalidation will ever name its key, and the key must be
read again all the same. Each round kills a master (-9) while a FrameStreamSet and a FramePoller,
each on a store of its own, wait for changes, and checks that every stream of both hands out a
frame written after the promotion; the killed node comes back as a replica for the next round.
A manual failover (CLUSTER FAILOVER) is run the same way.
"""

from __future__ import annotations

import contextlib
import threading
import uuid
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest
import redis
from fault_table import write_through_the_fault
from redis.crc import key_slot
from test_cli import finished_output, summary_rows
from test_cli import running as running_cli
from topology_fixtures import Cluster, settled_cluster_fixtures, wait_for

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis._cache.waiters import Waiter
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.streams import FrameStream, FrameStreamSet

FAST = {"socket_timeout": 0.5, "socket_connect_timeout": 0.5}
INTERVAL = 0.5
STREAMS = 36
# kill -9 of a master: the race it shows hits some 1 round in 2
ROUNDS = {"kill-9": 4, "cluster-failover": 2}
# a silenced stream stays silent for good: this bound only ends a failing test
FRESH_BOUND = 15.0
IMAGE = np.zeros((8, 8, 3), np.uint8)


shared_cluster, cluster = settled_cluster_fixtures()


def role(cluster: Cluster, port: int) -> dict[str, Any]:
    with contextlib.closing(cluster.client(port)) as c:
        return dict(c.info("replication"))


def wait_in_sync(cluster: Cluster, replica: int) -> None:
    wait_for(f"{replica} in sync", lambda: role(cluster, replica).get("master_link_status")
             == "up", 30)  # fmt: skip


def manual_failover(cluster: Cluster, replica: int) -> None:
    """CLUSTER FAILOVER on ``replica``: its master steps down and it takes over. On a loaded
    machine the handshake can run out of its own time and the failover is dropped untold:
    asked again then."""
    with contextlib.closing(cluster.client(replica)) as c:
        for _try in range(3):
            c.execute_command("CLUSTER", "FAILOVER")
            with contextlib.suppress(TimeoutError):
                wait_for("promoted", lambda: role(cluster, replica)["role"] == "master", 15)
                return
    raise AssertionError(f"replica {replica} never promoted by CLUSTER FAILOVER")


def masters(cluster: Cluster) -> list[int]:
    return sorted({cluster.master_of_slot(s) for s in (0, 8000, 16383)})


class Producer:
    """Writes a new frame to every stream, round after round, the round's number its id."""

    def __init__(self, cluster: Cluster, data: list[LumoData]) -> None:
        self.data = data
        self.store = RedisWrapper(cluster.url(), **FAST)
        self.round = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.round += 1
            for d in self.data:
                with contextlib.suppress(redis.RedisError):
                    payload = d.create_lumo_data(IMAGE, frame_id=self.round)
                    self.store.write_lumo_data(d.redis_key, payload)
            self._stop.wait(0.03)

    def __enter__(self) -> Producer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stop.set()
        self._thread.join(10)
        self.store.close()


class Consumer:
    """A waiting consumer on a store of its own: the last frame id each stream handed out."""

    def __init__(self, cluster: Cluster, data: list[LumoData], kind: str) -> None:
        self.kind = kind
        self.store = RedisWrapper(
            cluster.url(), client_cache=True, cache_check_interval=INTERVAL, **FAST
        )
        readers = [FrameReader(self.store, d.redis_key, d) for d in data]
        self.latest: dict[str, int] = {}
        self.errors: list[BaseException] = []  # what the consumer handed out in a frame's place
        self._seen = threading.Condition()
        self._stop = threading.Event()
        if kind == "set":
            self.set: FrameStreamSet | None = FrameStreamSet(readers, threads=2)
            self.poller = self.set.poller
        else:
            self.set, self.poller = None, FramePoller(readers, threads=2)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        keys = [reader._redis_key for reader in self.poller.readers]
        while not self._stop.is_set():
            got: list[tuple[str, int]] = []
            if self.set is not None:
                try:
                    got = [(f.key, int(f.frame_id)) for f in self.set.read_batch(timeout=0.2)]
                except Exception as exc:
                    self.errors.append(exc)
            else:
                for key, answer in zip(keys, self.poller.receive_metadata(timeout=0.2)):
                    if isinstance(answer, Exception):
                        self.errors.append(answer)
                    elif answer[0]:
                        got.append((key, int(answer[2]["meta"]["source"]["frame_id"])))
            with self._seen:
                for key, frame_id in got:
                    self.latest[key] = max(frame_id, self.latest.get(key, 0))
                self._seen.notify_all()

    def wait_all_past(self, frame_id: int) -> list[str]:
        """Wait until every stream handed out a frame newer than ``frame_id``; the streams
        that did not within the bound."""
        keys = [reader._redis_key for reader in self.poller.readers]
        with self._seen:
            self._seen.wait_for(
                lambda: all(self.latest.get(k, 0) > frame_id for k in keys), FRESH_BOUND
            )
            return [k for k in keys if self.latest.get(k, 0) <= frame_id]

    def __enter__(self) -> Consumer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stop.set()
        self._thread.join(10)
        if self.set is not None:
            self.set.close()
        else:
            self.poller.close()
        self.store.close()


@pytest.mark.parametrize("how", list(ROUNDS))
def test_every_stream_hands_out_fresh_frames_after_each_failover(
    cluster: Cluster, how: str
) -> None:
    tag = uuid.uuid4().hex[:6]
    data = [LumoData(f"failover-{tag}-{i}") for i in range(STREAMS)]
    with (
        Producer(cluster, data) as producer,
        Consumer(cluster, data, "set") as stream_set,
        Consumer(cluster, data, "poller") as poller,
    ):
        for consumer in (stream_set, poller):
            silent = consumer.wait_all_past(0)
            assert not silent, (
                f"{consumer.kind}: {len(silent)} streams handed out no first frame (errors: "
                f"{consumer.errors[-3:]}, link alive: {consumer.store.client_cache.link_alive()}, "
                f"last error: {consumer.store.client_cache.last_error!r})"
            )
        for round_ in range(ROUNDS[how]):
            victim = masters(cluster)[round_ % 3]
            replica = cluster.replica_of(victim)
            wait_in_sync(cluster, replica)
            if how == "kill-9":
                cluster.node(victim).kill()
            else:
                manual_failover(cluster, replica)
            wait_for("replica promoted", lambda r=replica: role(cluster, r)["role"] == "master", 30)
            promoted = producer.round
            for consumer in (stream_set, poller):
                silent = consumer.wait_all_past(promoted)
                assert not silent, (
                    f"round {round_}: {len(silent)} streams of the {consumer.kind} handed out "
                    f"nothing written after the promotion (errors: {consumer.errors[-3:]})"
                )
            if how == "kill-9":
                cluster.node(victim).restart()  # back as the new master's replica
            wait_in_sync(cluster, victim)
        # the set hands out frames only: a cluster between two states is a server lost for a
        # while, retried quietly within retry_for
        assert not stream_set.errors, stream_set.errors[:3]


@contextlib.contextmanager
def cluster_down(cluster: Cluster, slot: int, watched: int) -> Iterator[None]:
    """The whole cluster down (CLUSTERDOWN on every node) while ``slot`` is served by no one,
    as while a killed master's replica is promoted; ``watched``: a master to see it on."""
    owner = cluster.master_of_slot(slot)
    live = [p for p in cluster.ports if cluster.node(p).running]

    def unassigned_on(port: int) -> bool:
        return all(not start <= slot <= end for start, end, _ in cluster.slot_masters(port))

    def forget_slot() -> bool:
        # a node told to forget the slot learns it again from a heartbeat of the owner's sent
        # before the owner forgot it: told again until every node has forgotten it
        for port in live:
            if not unassigned_on(port):
                with contextlib.closing(cluster.client(port)) as c:
                    c.execute_command("CLUSTER", "DELSLOTS", slot)
        return all(unassigned_on(port) for port in live)

    try:
        with contextlib.closing(cluster.client(owner)) as o:
            o.execute_command("CLUSTER", "DELSLOTS", slot)  # the owner first: it teaches the rest
        wait_for("the slot forgotten by every node", forget_slot, 30, interval=0.2)
        with contextlib.closing(cluster.client(watched)) as c:
            wait_for("the cluster down", lambda: c.cluster("info")["cluster_state"] == "fail", 30)
        yield
    finally:
        with contextlib.closing(cluster.client(owner)) as o:
            if unassigned_on(owner):
                o.execute_command("CLUSTER", "ADDSLOTS", slot)
        cluster.wait_settled()


def stream_on(cluster: Cluster, master: int, tag: str) -> LumoData:
    ranges = [(start, end) for start, end, port in cluster.slot_masters() if port == master]
    for i in range(10_000):
        data = LumoData(f"{tag}-{i}")
        slot = key_slot(data.redis_key.encode())
        if any(start <= slot <= end for start, end in ranges):
            return data
    raise AssertionError(f"no key on master {master}")


@pytest.mark.parametrize("kind", ["poller", "stream"])
def test_a_read_refused_while_the_cluster_is_down_is_read_again(
    cluster: Cluster, kind: str
) -> None:
    healthy, other = masters(cluster)[:2]
    tag = uuid.uuid4().hex[:6]
    data = stream_on(cluster, healthy, f"down-{tag}")
    key = data.redis_key
    slot = key_slot(stream_on(cluster, other, f"elsewhere-{tag}").redis_key.encode())
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL,
                     **FAST) as store,
    ):  # fmt: skip
        reader = FrameReader(store, key, data)
        poller = FramePoller([reader], threads=1)
        stream = FrameStream(reader)

        def write(frame_id: int) -> None:
            producer.write_lumo_data(key, data.create_lumo_data(IMAGE, frame_id=frame_id))

        def frame_id_of(answer: Any) -> int:
            return int(answer[2]["meta"]["source"]["frame_id"])

        write(1)
        if kind == "poller":
            assert frame_id_of(poller.receive_metadata(timeout=1.0)[0]) == 1
        else:
            assert stream.read(timeout=5.0).frame_id == 1
        wait_for("every master confirmed", store.client_cache.link_alive, 10)
        told = Waiter()
        store.client_cache.watch([key], told)
        told.take()
        write(2)
        assert told.wait(5.0), "no invalidation for frame 2"
        with cluster_down(cluster, slot, healthy):
            # the changed key is read while the cluster refuses every command
            if kind == "poller":
                [answer] = poller.receive_metadata(timeout=1.0)
                assert isinstance(answer, redis.ResponseError), answer
            else:
                with pytest.raises(TimeoutError):  # the documented answer: not CLUSTERDOWN
                    stream.read(timeout=0.5)
        write(3)
        # nothing tracks the key since the refused read: it is read again all the same
        if kind == "poller":
            seen: list[Any] = []
            for _cycle in range(40):  # each cycle ends when the key is told changed
                [answer] = poller.receive_metadata(timeout=0.5)
                if isinstance(answer, Exception) or answer[0]:
                    seen.append(answer if isinstance(answer, Exception) else frame_id_of(answer))
                if seen[-1:] == [3]:
                    break
            assert seen[-1:] == [3], f"frame 3 never handed out: {seen}"
        else:
            assert stream.read(timeout=10.0).frame_id == 3
        store.client_cache.unwatch([key], told)
        poller.close()
        stream.close()


def test_writes_asked_to_the_importing_node_are_seen_while_the_slot_migrates(
    cluster: Cluster,
) -> None:
    source, target = masters(cluster)[:2]
    tag = uuid.uuid4().hex[:6]
    data = stream_on(cluster, source, f"asked-{tag}")
    key = data.redis_key
    slot = key_slot(key.encode())
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        RedisWrapper(cluster.url(), client_cache=True, cache_check_interval=INTERVAL,
                     **FAST) as store,
    ):  # fmt: skip
        stream_set = FrameStreamSet([FrameReader(store, key, data)], threads=1)

        def seen(frame_id: int) -> list[int]:
            producer.write_lumo_data(key, data.create_lumo_data(IMAGE, frame_id=frame_id))
            got: list[int] = []
            for _cycle in range(20):  # each cycle ends when the key is told changed
                got += [int(f.frame_id) for f in stream_set.read_batch(timeout=0.5)]
                if frame_id in got:
                    break
            return got

        assert seen(1)[-1:] == [1]
        with cluster.asking(slot, source, target, [key]):
            # the source answers ASK, the writes go to the importing node: each one is seen
            for frame_id in range(2, 7):
                assert seen(frame_id)[-1:] == [frame_id], f"frame {frame_id} never seen"
        assert seen(7)[-1:] == [7]
        stream_set.close()


def test_watch_hands_out_fresh_frames_after_a_master_is_killed(cluster: Cluster) -> None:
    """`lumo-frames watch` (waiting for changes) on a stream whose master is killed -9: it sees
    the frame written after the promotion, ends with its summary and exit 0, no traceback."""
    victim = masters(cluster)[0]
    replica = cluster.replica_of(victim)
    data = stream_on(cluster, victim, f"watch-{uuid.uuid4().hex[:6]}")
    key = data.redis_key
    watch = ("watch", "--key", key, "--frames", "2", "--seconds", "60",
             "--timeout", "0.5", "--redis-url", cluster.url())  # fmt: skip
    wait_in_sync(cluster, replica)
    with (
        RedisWrapper(cluster.url(), **FAST) as producer,
        running_cli(*watch) as (proc, lines),
    ):
        write_through_the_fault(producer, data, 1)
        lines.wait_for(r"age \d")
        cluster.node(victim).kill()
        try:
            wait_for("replica promoted", lambda: role(cluster, replica)["role"] == "master", 30)
            write_through_the_fault(producer, data, 2)
            assert proc.wait(timeout=60) == 0
        finally:
            cluster.node(victim).restart()  # back as the new master's replica
            wait_in_sync(cluster, victim)
        out, errors = finished_output(proc, lines)
    assert "Traceback" not in errors, errors
    assert summary_rows(out)[key]["new"] == "2"
