"""Real Redis topologies on loopback for tests: a three-master cluster and a Sentinel set.

Every server runs in its own temporary folder on a free 127.0.0.1 port; every wait is bounded
and every process is stopped (and its folder removed) by ``stop()``.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from lumo_sdk.redis.server import (
    EmbeddedRedis,
    die_with_parent,
    find_redis_cli,
    free_port,
    sentinel_command,
)

PASSWORD = "s3cret-topology-pw"
SERVICE = "lumo-master"
# a cluster node also listens on port + 10000 (its bus): both must be free, below 65536
_CLUSTER_PORTS = range(20000, 30000)


def wait_for(what: str, check: Callable[[], bool], timeout: float, interval: float = 0.05) -> None:
    deadline = time.monotonic() + timeout
    last: BaseException | None = None
    while True:
        try:
            if check():
                return
        except (redis.RedisError, OSError) as exc:
            last = exc
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout}s (last error: {last!r})")
        time.sleep(interval)


def _port_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _cluster_port(rng_state: list[int]) -> int:
    for _ in range(200):
        rng_state[0] = (rng_state[0] * 1103515245 + 12345) % 2**31
        port = _CLUSTER_PORTS[rng_state[0] % len(_CLUSTER_PORTS)]
        if _port_free(port) and _port_free(port + 10000):
            return port
    raise RuntimeError("no free port pair for a cluster node")


def _client(port: int, password: str = PASSWORD) -> redis.Redis:
    # no retries: a node a test killed refuses at once, where redis-py's default backs off for
    # seconds at every call that asks it
    return redis.Redis(
        host="127.0.0.1",
        port=port,
        password=password,
        socket_timeout=2,
        socket_connect_timeout=1,
        retry=Retry(NoBackoff(), 0),
    )


class Cluster:
    """Three masters covering all 16384 slots, password-protected, each with ``replicas``
    replicas."""

    def __init__(self, replicas: int = 0, node_timeout_ms: int = 2000) -> None:
        self.nodes: list[EmbeddedRedis] = []
        self.replicas = replicas
        # how long a silent node goes before the others count it failed (and a replica takes
        # over its slots)
        self.node_timeout_ms = node_timeout_ms

    @property
    def ports(self) -> list[int]:
        """Every node's port, the masters' first (as they were at the start)."""
        return [int(n.port) for n in self.nodes if n.port is not None]

    def url(self, password: str | None = PASSWORD) -> str:
        auth = "" if password is None else f":{password}@"
        hosts = ",".join(f"127.0.0.1:{p}" for p in self.ports[:3])
        return f"redis+cluster://{auth}{hosts}"

    def start(self) -> Cluster:
        rng = [os.getpid() ^ int(time.time() * 1000)]
        while len(self.nodes) < 3 * (1 + self.replicas):
            node = EmbeddedRedis(
                port=_cluster_port(rng),
                extra_args=[
                    "--cluster-enabled", "yes",
                    "--cluster-config-file", "nodes.conf",
                    "--cluster-node-timeout", str(self.node_timeout_ms),
                    "--requirepass", PASSWORD,
                    "--masterauth", PASSWORD,
                ],
            )  # fmt: skip
            try:
                node.start()
            except RuntimeError:
                node.stop()  # port taken between the probe and the bind: pick another
                continue
            self.nodes.append(node)
        cli = find_redis_cli()  # the server extra's valkey-cli where no redis-cli is installed
        # valkey-cli makes the first three nodes the masters and the others their replicas
        created = subprocess.run(
            [cli, "-a", PASSWORD, "--no-auth-warning", "--cluster", "create",
             *(f"127.0.0.1:{p}" for p in self.ports),
             "--cluster-replicas", str(self.replicas), "--cluster-yes"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
        )  # fmt: skip
        # on a loaded machine its closing check can find the nodes not yet agreeing ("Nodes
        # don't agree about configuration!", exit status 1) while gossip still runs: what
        # counts is the cluster they settle into
        try:
            self.wait_settled()
        except TimeoutError as exc:
            raise RuntimeError(
                f"{cli} --cluster create (exit status {created.returncode}) left no working "
                f"cluster: {created.stdout[-2000:]}{created.stderr[-2000:]}"
            ) from exc
        if self.replicas:
            for port in self.ports[3:]:
                with contextlib.closing(_client(port)) as c:
                    wait_for(
                        f"replica {port} in sync",
                        lambda c=c: c.info("replication").get("master_link_status") == "up",
                        timeout=30,
                    )
        return self

    def wait_ok(self, port: int, timeout: float = 30) -> None:
        with contextlib.closing(_client(port)) as c:
            wait_for(
                f"cluster state ok on node {port}",
                lambda: c.cluster("info").get("cluster_state") == "ok",
                timeout=timeout,
            )

    def wait_settled(self, timeout: float = 60) -> None:
        """Wait until every running node says the cluster is ok, covers all 16384 slots with
        the same masters as the others, and flags no node failed. One node's ``ok`` is not
        enough after slots were changed by hand: the others learn it by gossip, a second
        later on a loaded machine, and a client started meanwhile may be told a slot has no
        master."""

        def view(port: int) -> tuple[tuple[int, int, int], ...] | None:
            with contextlib.closing(_client(port)) as c:
                if c.cluster("info").get("cluster_state") != "ok":
                    return None
                nodes = c.execute_command("CLUSTER", "NODES")
                text = nodes.decode() if isinstance(nodes, bytes) else str(nodes)
                for line in text.splitlines():
                    # <id> <ip:port@cport> <flags> ...: a running node flagged fail or fail?
                    address, flags = line.split()[1:3]
                    node_port = int(address.split("@")[0].rsplit(":", 1)[1])
                    if node_port in live and "fail" in flags:
                        return None
                ranges = tuple(sorted(self.slot_masters(port)))
            covered = sum(end - start + 1 for start, end, _ in ranges)
            return ranges if covered == 16384 else None

        live = {p for p in self.ports if self.node(p).running}

        def settled() -> bool:
            views = [view(p) for p in sorted(live)]
            return None not in views and len(set(views)) == 1

        wait_for("every node of the cluster settled", settled, timeout, interval=0.1)

    def client(self, port: int) -> redis.Redis:
        """A plain client of one node."""
        return _client(port)

    def node(self, port: int) -> EmbeddedRedis:
        return next(n for n in self.nodes if n.port == port)

    def node_id(self, port: int) -> str:
        with contextlib.closing(_client(port)) as c:
            return str(c.execute_command("CLUSTER", "MYID").decode())

    def slot_masters(self, asked: int | None = None) -> list[tuple[int, int, int]]:
        """``(first slot, last slot, master's port)`` of each range, as node ``asked`` (else
        the first live node) says."""
        for port in [asked] if asked is not None else self.ports:
            assert port is not None
            try:
                with contextlib.closing(_client(port)) as c:
                    slots = c.execute_command("CLUSTER", "SLOTS")
            except redis.ConnectionError:
                continue
            return [(int(start), int(end), int(master[1])) for start, end, master, *_ in slots]
        raise RuntimeError("no node of the cluster answers CLUSTER SLOTS")

    def master_of_slot(self, slot: int, asked: int | None = None) -> int:
        """The port of the master that serves ``slot``, as node ``asked`` (a live one) says."""
        for start, end, master in self.slot_masters(asked):
            if start <= slot <= end:
                return master
        raise RuntimeError(f"no node names a master for slot {slot}")

    def replica_of(self, master: int) -> int:
        master_id = self.node_id(master)
        for port in self.ports:
            if port == master:
                continue
            try:
                with contextlib.closing(_client(port)) as c:
                    info = c.info("replication")
                    if info.get("role") == "slave" and info.get("master_port") == master:
                        return port
            except redis.ConnectionError:
                continue
        raise RuntimeError(f"no replica of master {master} ({master_id})")

    def migrate_slot(self, slot: int, source: int, target: int) -> None:
        """Move ``slot`` with its keys from master ``source`` to master ``target``, as a
        resharding does: IMPORTING/MIGRATING, MIGRATE of its keys, then SETSLOT NODE."""
        source_id, target_id = self.node_id(source), self.node_id(target)
        with contextlib.closing(_client(source)) as src, contextlib.closing(_client(target)) as dst:
            dst.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", source_id)
            src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target_id)
            while True:
                keys = src.execute_command("CLUSTER", "GETKEYSINSLOT", slot, 100)
                if not keys:
                    break
                src.execute_command(
                    "MIGRATE", "127.0.0.1", target, "", 0, 5000, "AUTH", PASSWORD, "KEYS", *keys
                )
            for port in self.ports[: 3 * (1 + self.replicas)]:
                with contextlib.suppress(redis.RedisError), contextlib.closing(_client(port)) as c:
                    if c.info("replication").get("role") == "master":
                        c.execute_command("CLUSTER", "SETSLOT", slot, "NODE", target_id)

    @contextlib.contextmanager
    def asking(self, slot: int, source: int, target: int, keys: list[str]) -> Iterator[None]:
        """``slot`` half-way from master ``source`` to ``target``: IMPORTING and MIGRATING set and
        ``keys`` moved, so the source answers ASK for them; then the slot given to the target
        on every master, however the block ends."""
        source_id, target_id = self.node_id(source), self.node_id(target)
        try:
            with (
                contextlib.closing(_client(source)) as src,
                contextlib.closing(_client(target)) as dst,
            ):
                dst.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", source_id)
                src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target_id)
                src.execute_command(
                    "MIGRATE", "127.0.0.1", target, "", 0, 5000, "AUTH", PASSWORD, "KEYS", *keys
                )
            yield
        finally:
            for port in self.ports:
                with contextlib.suppress(redis.RedisError), contextlib.closing(_client(port)) as c:
                    if c.info("replication").get("role") == "master":
                        c.execute_command("CLUSTER", "SETSLOT", slot, "NODE", target_id)

    def failover(self, replica: int) -> None:
        """A manual failover: ``replica`` becomes the master of its master's slots."""
        with contextlib.closing(_client(replica)) as c:
            c.execute_command("CLUSTER", "FAILOVER")
            wait_for(
                f"replica {replica} promoted",
                lambda: c.info("replication").get("role") == "master",
                timeout=30,
            )

    def stop(self) -> None:
        for node in self.nodes:
            node.stop()


class _Sentinel:
    """One Sentinel process, run by the same server build as the data nodes."""

    def __init__(self, port: int, master_port: int, folder: str) -> None:
        self.port = port
        self.folder = folder
        self.conf = os.path.join(folder, f"sentinel-{port}.conf")
        with open(self.conf, "w") as f:
            f.write(
                f"port {port}\nbind 127.0.0.1\ndaemonize no\ndir {folder}\n"
                f"sentinel monitor {SERVICE} 127.0.0.1 {master_port} 2\n"
                f"sentinel auth-pass {SERVICE} {PASSWORD}\n"
                # the master counts as down after 400 ms without an answer; a failover that
                # has not finished within 2 s is tried again
                f"sentinel down-after-milliseconds {SERVICE} 400\n"
                f"sentinel failover-timeout {SERVICE} 2000\n"
                f"sentinel parallel-syncs {SERVICE} 1\n"
            )
        command = sentinel_command(self.conf)
        self.log = open(os.path.join(folder, f"sentinel-{port}.log"), "wb")
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            preexec_fn=die_with_parent(),  # a killed test run takes its sentinels along
        )

    def client(self) -> redis.Redis:
        return redis.Redis(
            host="127.0.0.1", port=self.port, socket_timeout=2, socket_connect_timeout=1
        )

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.log.close()


class SentinelSet:
    """One master, one replica and three sentinels (quorum 2) watching them."""

    def __init__(self) -> None:
        self.master = EmbeddedRedis(
            extra_args=["--requirepass", PASSWORD, "--masterauth", PASSWORD]
        )
        self.replica: EmbeddedRedis | None = None
        self.sentinels: list[_Sentinel] = []
        self.folder = tempfile.mkdtemp(prefix="lumo-sentinel-")

    def url(self, db: int = 0) -> str:
        hosts = ",".join(f"127.0.0.1:{s.port}" for s in self.sentinels)
        return f"redis+sentinel://:{PASSWORD}@{hosts}/{SERVICE}/{db}"

    def start(self) -> SentinelSet:
        self.master.start()
        assert self.master.port is not None
        self.replica = EmbeddedRedis(
            extra_args=[
                "--requirepass", PASSWORD,
                "--masterauth", PASSWORD,
                "--replicaof", "127.0.0.1", str(self.master.port),
            ]
        )  # fmt: skip
        self.replica.start()
        with contextlib.closing(_client(int(self.replica.port or 0))) as c:
            wait_for(
                "replica in sync",
                lambda: c.info("replication").get("master_link_status") == "up",
                timeout=30,
            )
        for _ in range(3):
            self.sentinels.append(_Sentinel(free_port(), self.master.port, self.folder))
        for s in self.sentinels:
            with contextlib.closing(s.client()) as c:
                # each sentinel must know the replica and the two other sentinels to fail over
                wait_for(
                    f"sentinel {s.port} ready",
                    lambda c=c: (
                        len(c.execute_command("SENTINEL", "REPLICAS", SERVICE)) == 1
                        and len(c.execute_command("SENTINEL", "SENTINELS", SERVICE)) == 2
                    ),
                    timeout=30,
                    interval=0.1,
                )
        return self

    def master_port(self) -> int:
        """The master's port as the first sentinel reports it."""
        with contextlib.closing(self.sentinels[0].client()) as c:
            _host, port = c.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", SERVICE)
        return int(port)

    def stop(self) -> None:
        for s in self.sentinels:
            s.stop()
        if self.replica is not None:
            self.replica.stop()
        self.master.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


Topology = TypeVar("Topology", Cluster, SentinelSet)


def settled_cluster_fixtures(replicas: int = 1) -> tuple[Any, Any]:
    """A test module's ``shared_cluster`` (started once) and ``cluster`` fixtures: each test
    gets the module's cluster settled on every node, as the test before may have ended with a
    failover or a slot moved that some nodes have not heard of yet. In the module:
    ``shared_cluster, cluster = settled_cluster_fixtures()``."""

    @pytest.fixture(scope="module")
    def shared_cluster() -> Iterator[Cluster]:
        with running(Cluster(replicas=replicas)) as topology:
            yield topology

    @pytest.fixture
    def cluster(shared_cluster: Cluster) -> Cluster:
        shared_cluster.wait_settled()
        return shared_cluster

    return shared_cluster, cluster


@contextlib.contextmanager
def running(topology: Topology) -> Iterator[Topology]:
    """The topology started, and stopped however the block ends (a module's fixture)."""
    try:
        yield topology.start()
    finally:
        topology.stop()
