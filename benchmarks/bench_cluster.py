"""A waiting FramePoller on a 3-master Redis Cluster against one on a single server.

Both topologies are started here (loopback, nothing on disk). In each round, 300 streams of
720p JPEG payloads are stored, 20 of them change at 15 fps from a producer in a process of its
own, and one FramePoller over all 300 streams, on a ``RedisWrapper(url, client_cache=True)``,
waits for changes (``receive_metadata(timeout=...)``) for --seconds. Rounds alternate between
the cluster and the single server; each figure is the median over the rounds, with its
interquartile range:

- GETs per new frame returned (the servers' commandstats, the producer's SETs aside);
- server bytes per new frame's payload (the servers' total_net_output_bytes over the bytes of
  the payloads returned new);
- new frames returned per second, the cluster's against the single server's;
- latency p50, the producer's write (the payload's ts) to the poller's answer.

    python benchmarks/bench_cluster.py [--seconds 10] [--rounds 3] [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing
import statistics
import subprocess
import time
from collections.abc import Iterator
from typing import Any

import redis

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.poller import FramePoller
from lumo_sdk.redis.server import EmbeddedRedis, find_redis_cli, free_port
from lumo_sdk.synthetic import SyntheticStream

STREAMS = 300
CHANGING = 20
FPS = 15


@contextlib.contextmanager
def cluster_of_three() -> Iterator[tuple[str, list[int]]]:
    nodes: list[EmbeddedRedis] = []
    try:
        while len(nodes) < 3:
            port = free_port()
            if port + 10000 > 65535:
                continue
            node = EmbeddedRedis(
                port=port,
                extra_args=["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"],
            )
            try:
                node.start()
            except RuntimeError:
                node.stop()
                continue
            nodes.append(node)
        ports = [int(n.port or 0) for n in nodes]
        subprocess.run(
            [find_redis_cli(), "--cluster", "create", *(f"127.0.0.1:{p}" for p in ports),
             "--cluster-replicas", "0", "--cluster-yes"],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60,
        )  # fmt: skip
        for port in ports:
            client = redis.Redis(port=port)
            deadline = time.monotonic() + 30
            while client.cluster("info").get("cluster_state") != "ok":
                if time.monotonic() > deadline:
                    raise RuntimeError(f"cluster node {port} not ready")
                time.sleep(0.05)
            client.close()
        yield "redis+cluster://" + ",".join(f"127.0.0.1:{p}" for p in ports), ports
    finally:
        for node in nodes:
            node.stop()


@contextlib.contextmanager
def single_server() -> Iterator[tuple[str, list[int]]]:
    with EmbeddedRedis() as server:
        yield server.url, [int(server.port or 0)]


def payloads() -> list[tuple[str, dict[str, Any]]]:
    """One 720p payload per stream (its JPEG encoded once)."""
    out = []
    for i in range(STREAMS):
        data = LumoData(f"bench-cluster-{i}")
        frame = SyntheticStream(1280, 720, stream=i % 8).frame(i)
        out.append((data.redis_key, data.create_lumo_data(frame, frame_id=0, ts=time.time())))
    return out


def produce(url: str, items: list[tuple[str, dict[str, Any]]], seconds: float) -> None:
    """Write the first CHANGING streams at FPS each, for ``seconds``."""
    store = RedisWrapper(url)
    step = 1.0 / FPS
    next_at = time.monotonic()
    end = next_at + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
        for key, payload in items[:CHANGING]:
            payload["meta"]["ts"] = time.time()
            payload["meta"]["source"]["frame_id"] = n
            store.write_lumo_data(key, payload)
        next_at += step
        time.sleep(max(0.0, next_at - time.monotonic()))
    store.close()


def server_counts(ports: list[int]) -> tuple[int, int]:
    gets = sent = 0
    for port in ports:
        client = redis.Redis(port=port)
        gets += client.info("commandstats").get("cmdstat_get", {}).get("calls", 0)
        sent += client.info("stats")["total_net_output_bytes"]
        client.close()
    return gets, sent


def one_round(
    topology: Any, items: list[tuple[str, dict[str, Any]]], seconds: float
) -> dict[str, float]:
    with topology() as (url, ports):
        seed = RedisWrapper(url)
        for key, payload in items:
            seed.write_lumo_data(key, payload)
        seed.close()
        size = {key: len(payload["frame"]) for key, payload in items}
        store = RedisWrapper(url, client_cache=True)
        readers = [FrameReader(store, key, LumoData(key.rsplit(":", 1)[1])) for key, _ in items]
        poller = FramePoller(readers, threads=4)
        poller.receive_metadata(timeout=1.0)  # the first cycle reads every stream
        producer = multiprocessing.get_context("spawn").Process(
            target=produce, args=(url, items, seconds)
        )
        gets0, sent0 = server_counts(ports)
        producer.start()
        new = payload_bytes = 0
        latencies: list[float] = []
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            for reader_index, answer in enumerate(poller.receive_metadata(timeout=0.5)):
                if isinstance(answer, Exception) or not answer[0]:
                    continue
                new += 1
                payload_bytes += size[items[reader_index][0]]
                latencies.append(time.time() - answer[2]["meta"]["ts"])
        elapsed = time.monotonic() - start
        gets1, sent1 = server_counts(ports)
        producer.join(seconds + 30)
        poller.close()
        store.close()
    return {
        "gets_per_frame": (gets1 - gets0) / max(new, 1),
        "bytes_per_payload": (sent1 - sent0) / max(payload_bytes, 1),
        "frames_per_s": new / elapsed,
        "p50_ms": 1000 * statistics.median(latencies) if latencies else float("nan"),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one short round of each")
    args = parser.parse_args()
    seconds, rounds = (3.0, 1) if args.quick else (args.seconds, args.rounds)
    items = payloads()
    results: dict[str, list[dict[str, float]]] = {"cluster": [], "single": []}
    for _ in range(rounds):
        results["cluster"].append(one_round(cluster_of_three, items, seconds))
        results["single"].append(one_round(single_server, items, seconds))

    def median(kind: str, name: str) -> float:
        return statistics.median(r[name] for r in results[kind])

    print(f"{STREAMS} streams of 720p, {CHANGING} changing at {FPS} fps, {rounds} round(s) of "
          f"{seconds:g} s; medians (IQR)")  # fmt: skip

    def iqr(kind: str, name: str) -> float:
        values = [r[name] for r in results[kind]]
        if len(values) < 2:
            return 0.0
        quartiles = statistics.quantiles(values, n=4)
        return quartiles[2] - quartiles[0]

    for name in ("gets_per_frame", "bytes_per_payload", "frames_per_s", "p50_ms"):
        cluster, single = median("cluster", name), median("single", name)
        print(
            f"  {name:18} cluster {cluster:9.3f} (IQR {iqr('cluster', name):.3f})"
            f"   single {single:9.3f} (IQR {iqr('single', name):.3f})"
        )
    ratio = median("cluster", "frames_per_s") / max(median("single", "frames_per_s"), 1e-9)
    target("GETs per new frame on the cluster <= 1.1", median("cluster", "gets_per_frame"), 1.1)
    target(
        "server bytes per new frame's payload on the cluster <= 1.1x",
        median("cluster", "bytes_per_payload"),
        1.1,
    )
    target("new frames/s, cluster against single server, >= 0.9x", ratio, 0.9, at_least=True)


def target(name: str, figure: float, bound: float, *, at_least: bool = False) -> None:
    ok = figure >= bound if at_least else figure <= bound
    print(f"target {name}: {figure:.3f} {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
