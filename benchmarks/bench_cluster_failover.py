"""Time to fresh frames on every stream after a Cluster master is killed (-9), per consumer.

Six nodes started here (three masters, a replica each; loopback, nothing on disk). A producer
writes a new frame to each of --streams streams every 30 ms; a FrameStreamSet and a waiting
FramePoller, each on a ``RedisWrapper(url, client_cache=True)`` of its own, wait for changes.
Each round kills one master, waits for its replica to be promoted, and measures, per consumer,
the time from the promotion (the replica seen as master) until every stream has handed out a
frame written after it, against the producer's round period; the killed node then comes back
as a replica. Reported: the median and the worst over --rounds, and the streams that never
handed out a fresh frame within 30 s (silenced).

    python benchmarks/bench_cluster_failover.py [--rounds 6] [--streams 60]
"""

from __future__ import annotations

import argparse
import contextlib
import statistics
import subprocess
import threading
import time
from collections.abc import Iterator
from typing import Any

import numpy as np
import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis, find_redis_cli, free_port
from lumo_sdk.redis.streams import FrameStreamSet

IMAGE = np.zeros((8, 8, 3), np.uint8)
PERIOD = 0.03
FAST = {"socket_timeout": 0.5, "socket_connect_timeout": 0.5}


def _wait(what: str, check: Any, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        with contextlib.suppress(redis.RedisError, OSError):
            if check():
                return
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout} s")
        time.sleep(0.01)


def _info(port: int) -> dict[str, Any]:
    with contextlib.closing(redis.Redis(port=port, socket_timeout=2)) as c:
        return dict(c.info("replication"))


@contextlib.contextmanager
def six_nodes() -> Iterator[tuple[str, dict[int, EmbeddedRedis]]]:
    nodes: dict[int, EmbeddedRedis] = {}
    try:
        while len(nodes) < 6:
            port = free_port()
            if port + 10000 > 65535:
                continue
            node = EmbeddedRedis(
                port=port,
                extra_args=["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                            "--cluster-node-timeout", "2000"],
            )  # fmt: skip
            try:
                node.start()
            except RuntimeError:
                node.stop()
                continue
            nodes[port] = node
        ports = list(nodes)
        subprocess.run(
            [find_redis_cli(), "--cluster", "create", *(f"127.0.0.1:{p}" for p in ports),
             "--cluster-replicas", "1", "--cluster-yes"],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60,
        )  # fmt: skip
        for port in ports[3:]:
            _wait(f"replica {port} in sync", lambda p=port: _info(p)["master_link_status"] == "up")
        yield "redis+cluster://" + ",".join(f"127.0.0.1:{p}" for p in ports[:3]), nodes
    finally:
        for node in nodes.values():
            node.stop()


class Consumer:
    def __init__(self, url: str, data: list[LumoData], kind: str) -> None:
        self.store = RedisWrapper(url, client_cache=True, **FAST)
        readers = [FrameReader(self.store, d.redis_key, d) for d in data]
        self.set = FrameStreamSet(readers, threads=2) if kind == "set" else None
        self.poller = self.set.poller if self.set is not None else FramePoller(readers, threads=2)
        self.keys = [d.redis_key for d in data]
        self.latest: dict[str, tuple[int, float]] = {}  # frame id, when handed out
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            got: list[tuple[str, int]] = []
            if self.set is not None:
                with contextlib.suppress(Exception):
                    got = [(f.key, int(f.frame_id)) for f in self.set.read_batch(timeout=0.2)]
            else:
                for key, answer in zip(self.keys, self.poller.receive_metadata(timeout=0.2)):
                    if not isinstance(answer, Exception) and answer[0]:
                        got.append((key, int(answer[2]["meta"]["source"]["frame_id"])))
            now = time.monotonic()
            for key, frame_id in got:
                self.latest[key] = (frame_id, now)

    def fresh_after(self, frame_id: int, since: float, bound: float = 30.0) -> tuple[float, int]:
        """Seconds from ``since`` until every stream handed out a frame past ``frame_id``, and
        how many streams never did within ``bound``."""
        deadline = since + bound
        while time.monotonic() < deadline:
            if all(self.latest.get(k, (0, 0.0))[0] > frame_id for k in self.keys):
                break
            time.sleep(0.005)
        late = [k for k in self.keys if self.latest.get(k, (0, 0.0))[0] <= frame_id]
        first = [self.latest[k][1] for k in self.keys if k not in late]
        return (max(first) - since if first else bound), len(late)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        if self.set is not None:
            self.set.close()
        else:
            self.poller.close()
        self.store.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--streams", type=int, default=60)
    args = parser.parse_args()
    with six_nodes() as (url, nodes):
        data = [LumoData(f"bench-failover-{i}") for i in range(args.streams)]
        producer = RedisWrapper(url, **FAST)
        written = [0]
        stop = threading.Event()

        def produce() -> None:
            while not stop.is_set():
                written[0] += 1
                for d in data:
                    with contextlib.suppress(redis.RedisError):
                        payload = d.create_lumo_data(IMAGE, frame_id=written[0])
                        producer.write_lumo_data(d.redis_key, payload)
                stop.wait(PERIOD)

        producing = threading.Thread(target=produce, daemon=True)
        producing.start()
        consumers = {kind: Consumer(url, data, kind) for kind in ("set", "poller")}
        for consumer in consumers.values():
            consumer.fresh_after(0, time.monotonic())
        times: dict[str, list[float]] = {kind: [] for kind in consumers}
        silenced = dict.fromkeys(consumers, 0)
        for round_ in range(args.rounds):
            live = next(p for p in nodes if nodes[p].running)
            with contextlib.closing(redis.Redis(port=live, socket_timeout=2)) as c:
                slots = c.execute_command("CLUSTER", "SLOTS")
            masters = sorted({int(s[2][1]) for s in slots})
            victim = masters[round_ % len(masters)]
            replica = next(p for p in nodes if p != victim and nodes[p].running
                           and _info(p).get("master_port") == victim)  # fmt: skip
            _wait("replica in sync", lambda r=replica: _info(r)["master_link_status"] == "up")
            nodes[victim].kill()
            _wait("promoted", lambda r=replica: _info(r)["role"] == "master")
            promoted, at = written[0], time.monotonic()
            for kind, consumer in consumers.items():
                seconds, late = consumer.fresh_after(promoted, at)
                times[kind].append(seconds)
                silenced[kind] += late
            nodes[victim].restart()
            _wait("back in sync", lambda v=victim: _info(v).get("master_link_status") == "up")
        stop.set()
        producing.join(10)
        for consumer in consumers.values():
            consumer.close()
        producer.close()
    print(f"{args.rounds} master kills, {args.streams} streams, a new frame each {PERIOD} s")
    for kind, values in times.items():
        print(
            f"{kind:>7}: every stream fresh {statistics.median(values) * 1000:.0f} ms after "
            f"the promotion (median; worst {max(values) * 1000:.0f} ms, "
            f"{max(values) / PERIOD:.1f} producer periods); silenced streams: {silenced[kind]}"
        )


if __name__ == "__main__":
    main()
