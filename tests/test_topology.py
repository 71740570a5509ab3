"""The store client on a real Redis Cluster and behind a real Sentinel set, on loopback."""

from __future__ import annotations

import os
import time
import uuid
from collections import Counter
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest
import redis
from test_cli import cli, summary_count
from topology_fixtures import PASSWORD, Cluster, SentinelSet, running

from lumo_sdk.redis import LumoData, PayloadTooLargeError, RedisWrapper
from lumo_sdk.redis._cluster.topology import parse_topology_url
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller

FAST = {"socket_timeout": 0.5, "socket_connect_timeout": 0.5}


def image(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.repeat(rng.integers(0, 255, (8, 8, 3), dtype=np.uint8), 4, axis=1)


@pytest.fixture(scope="module")
def cluster() -> Iterator[Cluster]:
    with running(Cluster()) as topology:
        yield topology


@pytest.fixture
def sentinel_set() -> Iterator[SentinelSet]:
    with running(SentinelSet()) as topology:
        yield topology


def test_cluster_100_streams_end_to_end(cluster: Cluster) -> None:
    rounds: list[list[str]] = []

    class Counting(RedisWrapper):
        def read_many_raw(self, redis_keys: list[str]) -> list[Any]:
            rounds.append(list(redis_keys))
            return super().read_many_raw(redis_keys)

    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"cluster-{tag}-{i}") for i in range(100)]
    with RedisWrapper(cluster.url()) as producer, Counting(cluster.url()) as store:
        assert PASSWORD not in repr(store) + repr(store.client) + str(store.url)
        nodes = Counter(store.client.get_node_from_key(d.redis_key).port for d in data)
        assert set(nodes) == set(cluster.ports), nodes  # the keys spread over all three masters
        for i, d in enumerate(data):
            producer.write_lumo_data(d.redis_key, d.create_lumo_data(image(i), frame_id=i))

        sequential = [FrameReader(store, d.redis_key, d) for d in data]
        expected = [r.receive_metadata() for r in sequential]
        assert [e[2]["meta"]["source"]["frame_id"] for e in expected] == list(range(100))
        assert all(e[0] is True and e[1].shape == (8, 32, 3) for e in expected)

        for node in store.client.get_primaries():
            node.redis_connection.config_resetstat()
        with FramePoller([FrameReader(store, d.redis_key, d) for d in data], threads=2) as poller:
            got = poller.receive_metadata()
            again = poller.receive_metadata()
        gets = {
            node.port: node.redis_connection.info("commandstats")["cmdstat_get"]["calls"]
            for node in store.client.get_primaries()
        }
    for g, e in zip(got, expected):
        assert g[0] is True and np.array_equal(g[1], e[1])
        assert g[2]["meta"] == e[2]["meta"]
    assert again == [(False, None, None)] * 100
    assert rounds == [[d.redis_key for d in data]] * 2
    # two cycles, each key read once per cycle, each from the master that owns its slot
    assert gets == {port: 2 * count for port, count in nodes.items()}


@pytest.mark.parametrize("topology", ["cluster", "sentinel_set"])
def test_oversized_values_are_refused_before_they_are_received(
    request: pytest.FixtureRequest, topology: str
) -> None:
    where = request.getfixturevalue(topology)
    tag = uuid.uuid4().hex[:8]
    big, small = f"lumo:frames:big-{tag}", f"lumo:frames:small-{tag}"
    size, limit = 64 * 2**20, 2**20
    with (
        RedisWrapper(where.url(), **FAST) as producer,
        RedisWrapper(where.url(), max_payload_bytes=limit, **FAST) as store,
    ):
        producer.client.setrange(big, size - 1, b"}")  # made by the server, not sent
        producer.client.set(small, b'{"meta":{"ts":1}}')
        node = producer.client
        if topology == "cluster":
            node = producer.client.get_node_from_key(big).redis_connection
        sent_before = node.info("stats")["total_net_output_bytes"]
        try:
            with pytest.raises(PayloadTooLargeError, match=f"{size} bytes, over the limit"):
                store.read_lumo_data(redis_key=big)
            got = store.read_many_raw([small, big, small])
            sent = node.info("stats")["total_net_output_bytes"] - sent_before
        finally:
            producer.client.delete(big)
        assert got[0] == got[2] == b'{"meta":{"ts":1}}' and isinstance(got[1], PayloadTooLargeError)
        # the value was asked for four times (the pipeline's halves), received whole not once
        assert sent < size, f"the server sent {sent >> 20} MiB"
        assert store.read_lumo_data(redis_key=small) == {"meta": {"ts": 1}}


@pytest.mark.parametrize("password", [None, "not-the-password"])
def test_cluster_refuses_a_wrong_password_without_showing_it(
    cluster: Cluster, password: str | None
) -> None:
    url = cluster.url(password=password)
    with pytest.raises(redis.AuthenticationError) as info:
        with RedisWrapper(url, **FAST) as store:
            store.read_lumo_data(redis_key="lumo:frames:x")
    message = str(info.value)
    # the nodes answered: the message says they refused, not that they could not be reached
    assert "refused the user name or password" in message and "reach" not in message
    assert password is None or password not in message
    assert PASSWORD not in message


def test_cluster_url_schemes_are_case_insensitive(cluster: Cluster) -> None:
    url = cluster.url().replace("redis+cluster://", "Redis+Cluster://", 1)
    key = f"lumo:frames:case-{uuid.uuid4().hex[:8]}"
    with RedisWrapper(url, **FAST) as store:
        store.write_lumo_data(key, {"meta": {"ts": 1}})
        assert store.read_lumo_data(redis_key=key) == {"meta": {"ts": 1}}


@pytest.mark.parametrize(
    ("url", "words"),
    [
        ("redis+cluster://", "no host"),
        ("redis+cluster://:pw@", "no host"),
        ("redis+cluster://h:1,,h:2", "empty host"),
        ("redis+cluster://h:0", "not within 1..65535"),
        ("redis+cluster://h:70000", "not within 1..65535"),
        ("redis+cluster://h:port", "not within 1..65535"),
        ("redis+cluster://h:1/3", "only database 0"),
        ("redis+cluster://h:1/0/x", "unexpected path"),
        ("redis+cluster://h:1?ssl=true", "query options"),
        ("redis+cluster://::1:7000", "must be written as [address]:port"),
        ("redis+cluster://[::1:7000", "unclosed '['"),
        ("redis+sentinel://h:26379", "no service name"),
        ("redis+sentinel://h:26379/", "no service name"),
        ("redis+sentinel://h:26379/svc/x", "not a number"),
        ("redis+sentinel://h:26379/svc/0/more", "unexpected path"),
        ("redis+cluster://:pw/x@h:1", "an '@' after the host; percent-encode"),
        ("redis+sentinel://:pw#x@h:1/svc", "an '@' after the host; percent-encode"),
    ],
)
def test_malformed_urls_are_refused_by_name_password_masked(url: str, words: str) -> None:
    secret = "hunter2-secret"
    url = url.replace("://", f"://user:{secret}@", 1) if "@" not in url else url
    with pytest.raises(ValueError) as info:
        parse_topology_url(url)
    message = str(info.value)
    assert words in message and "malformed" in message
    # the URL is not repeated: callers name it before the message
    assert secret not in message and "user:" not in message
    with pytest.raises(ValueError) as info:
        RedisWrapper(url)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("url", "hosts", "service", "db", "user"),
    [
        ("redis+cluster://a:7000,b:7001", [("a", 7000), ("b", 7001)], None, 0, None),
        ("REDIS+CLUSTER://a,[::1]:7002/0", [("a", 6379), ("::1", 7002)], None, 0, None),
        ("redis+sentinel://s1,s2:5000/svc", [("s1", 26379), ("s2", 5000)], "svc", 0, None),
        ("redis+sentinel://me:p%40w@s1:1/my%20svc/7/", [("s1", 1)], "my svc", 7, "me"),
    ],
)
def test_url_parts(url: str, hosts: Any, service: Any, db: int, user: Any) -> None:
    parts = parse_topology_url(url)
    assert (parts.hosts, parts.service_name, parts.db, parts.username) == (
        hosts,
        service,
        db,
        user,
    )
    assert "p@w" not in repr(parts)
    if user:
        assert parts.password == "p@w"


def _poll_once(
    poller: FramePoller,
    alone: FrameReader,
    reported: list[list[int]],
    failures: list[tuple[float, str]],
) -> bool:
    """One cycle of the poller and one poll of the reader outside it; True when none failed."""
    answers: list[Any] = poller.receive_metadata()
    try:
        answers.append(alone.receive_metadata())
    except redis.RedisError as exc:
        answers.append(exc)
    ok = True
    for stream, answer in enumerate(answers):
        if isinstance(answer, Exception):
            assert isinstance(answer, redis.RedisError), answer
            failures.append((time.monotonic(), type(answer).__name__))
            ok = False
        elif answer[0]:
            reported[stream].append(answer[2]["meta"]["source"]["frame_id"])
    return ok


def test_sentinel_failover_during_a_poll_loop(sentinel_set: SentinelSet) -> None:
    """The master dies mid-loop: polls fail for a while, then go on against the promoted
    replica with the same readers, and no frame is reported new twice."""
    old_master = sentinel_set.master_port()
    tag = uuid.uuid4().hex[:8]
    data = [LumoData(f"failover-{tag}-{i}") for i in range(4)]
    producer = RedisWrapper(sentinel_set.url(db=2), **FAST)
    store = RedisWrapper(sentinel_set.url(db=2), **FAST)
    assert PASSWORD not in repr(store) + repr(store.client)
    pooled = [FrameReader(store, d.redis_key, d) for d in data[:3]]
    alone = FrameReader(store, data[3].redis_key, data[3])
    poller = FramePoller(pooled, threads=2)
    reported: list[list[int]] = [[] for _ in data]
    failures: list[tuple[float, str]] = []
    next_id = 0

    def publish() -> bool:
        nonlocal next_id
        try:
            for d in data:
                payload = d.create_lumo_data(image(1), frame_id=next_id)
                producer.write_lumo_data(d.redis_key, payload)
        except redis.RedisError:
            return False
        next_id += 1
        return True

    def poll() -> bool:
        return _poll_once(poller, alone, reported, failures)

    try:
        for _ in range(10):
            assert publish() and poll()
        # let the replica acknowledge every write: a write it never got would be lost in the
        # failover and its older frame would be offered again
        assert producer.client.execute_command("WAIT", 1, 5000) >= 1
        sentinel_set.master.kill()
        killed_at = time.monotonic()
        good_after_failover = 0
        while good_after_failover < 10:
            assert time.monotonic() - killed_at < 60, f"no recovery: {failures[-3:]}"
            published = publish()
            if poll() and published and failures:
                good_after_failover += 1
            time.sleep(0.02)
    finally:
        poller.close()
        producer.close()
        store.close()
    assert failures, "the polls never noticed the master's death"
    outage = failures[-1][0] - killed_at
    assert outage < 45, outage
    assert sentinel_set.master_port() == sentinel_set.replica.port != old_master
    for ids in reported:
        assert ids == sorted(set(ids)), ids  # never twice, never backwards
        assert ids[:10] == list(range(10)) and ids[-1] == next_id - 1


def test_watch_waits_for_changes_on_a_cluster(cluster: Cluster) -> None:
    # watch waits for changes by default, through one cache per master on a cluster
    key = f"lumo:frames:watch-{uuid.uuid4().hex[:8]}"
    with RedisWrapper(cluster.url(), **FAST) as store:
        store.write_lumo_data(key, LumoData("cam").create_lumo_data(image(1)))
    env = {**os.environ, "LUMO_REDIS_URL": cluster.url()}
    proc = cli("watch", "--key", key, "--seconds", "1", env=env)
    assert proc.returncode == 0, proc.stderr
    assert summary_count(proc.stdout, "new") == 1
    # it slept on the unchanged key: a poll every 10 ms would have read it a hundred times
    assert "Waiting for changes: 1 read for 1 new frame" in proc.stdout
