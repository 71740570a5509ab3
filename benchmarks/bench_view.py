"""lumo-frames view under load: 16 streams of 1280x720 at 15 fps shown to 4 viewers.

On a real local redis-server started here, one run:

- a producer process publishes 16 streams of camera-like 720p JPEG payloads at 15 fps;
- ``lumo-frames view`` (a process of its own) shows them to three headless WebSocket viewers
  (a process of their own) and, when Debian's chromium and chromium-driver are here, a real
  browser page (the fourth viewer; else a fourth headless one);
- over --seconds: the view's process CPU per new frame against the CPU of one plain GET of
  the same key (redis-py, in this process), the bytes each viewer was sent per frame against
  the bytes of that GET's reply (the payload, base64 and all), the server's GETs per new frame;
- the latency from a frame's ``ts`` to the browser's load event of its image, p50 and p99.

    python benchmarks/bench_view.py [--seconds 10] [--streams 16] [--fps 15]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time
import urllib.request
from typing import Any

import numpy as np

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream

PREFIX = "lumo:bench-view"
WIDTH, HEIGHT = 1280, 720


def camera_frame(seed: int) -> np.ndarray:
    """A synthetic frame with sensor-like noise, so that its JPEG has a camera's size."""
    frame = SyntheticStream(WIDTH, HEIGHT, stream=seed % 7).frame(seed)
    noise = np.random.default_rng(seed).normal(0, 6, frame.shape)
    return np.clip(frame + noise, 0, 255).astype(np.uint8)


def produce(url: str, streams: int, fps: float, stop: Any, ready: Any) -> None:
    store = RedisWrapper(url)
    lumo = LumoData("bench")
    payloads = [lumo.create_lumo_data(camera_frame(i), quality=85) for i in range(8)]
    box = [{"label": "car", "box": [100, 120, 420, 380], "score": 0.9}]
    keys = [f"{PREFIX}:cam-{i:02d}" for i in range(streams)]
    period, due, index = 1.0 / fps, time.monotonic(), 0
    ready.set()
    while not stop.is_set():
        for n, key in enumerate(keys):
            data = dict(payloads[(index + n) % len(payloads)])
            meta = dict(data["meta"])
            meta["ts"] = time.time()
            meta["source"] = {**meta["source"], "frame_id": index}
            data["meta"], data["detections"] = meta, box
            store.write_lumo_data(key, data, ttl=60)
        index += 1
        due += period
        delay = due - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            due = time.monotonic()
    store.close()


def headless_viewers(base: str, count: int, start: float, end: float, out: Any) -> None:
    """`count` WebSocket viewers: the bytes and tiles each got between `start` and `end`."""
    import aiohttp

    async def one(session: Any) -> tuple[int, int]:
        got_bytes = tiles = 0
        async with session.ws_connect(base + "ws", max_msg_size=64 * 2**20) as ws:
            while time.time() < end:
                try:
                    message = await ws.receive(timeout=max(end - time.time(), 0.01))
                except asyncio.TimeoutError:
                    break
                if message.type == aiohttp.WSMsgType.BINARY and time.time() >= start:
                    (length,) = struct.unpack(">I", message.data[:4])
                    if len(message.data) > 4 + length:
                        got_bytes += len(message.data)
                        tiles += 1
                elif message.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR):
                    break
        return got_bytes, tiles

    async def run() -> list[tuple[int, int]]:
        async with aiohttp.ClientSession() as session:
            return list(await asyncio.gather(*(one(session) for _ in range(count))))

    out.put(asyncio.run(run()))


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frame_ids(base: str) -> dict[str, int]:
    with urllib.request.urlopen(base + "streams.json", timeout=10) as answer:
        listed = json.loads(answer.read())["streams"]
    return {s["key"]: int(s["frame_id"]) for s in listed if s["state"] in ("live", "stale")}


def plain_get(url: str, key: str, calls: int = 300) -> tuple[float, int]:
    """Process CPU of one redis-py GET of `key`, and the reply's bytes."""
    import redis

    client = redis.Redis.from_url(url)
    size = len(client.get(key) or b"")
    best = float("inf")
    for _ in range(5):
        t0 = time.process_time()
        for _ in range(calls):
            client.get(key)
        best = min(best, (time.process_time() - t0) / calls)
    client.close()
    return best, size


def browser() -> Any:
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver is None:
        return None
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1600,1200"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def gets(store: RedisWrapper) -> int:
    return int(store.client.info("commandstats").get("cmdstat_get", {}).get("calls", 0))


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--streams", type=int, default=16)
    parser.add_argument("--fps", type=float, default=15.0)
    args = parser.parse_args(argv)
    print(f"machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}")
    print(
        f"python {platform.python_version()}; {args.streams} streams of {WIDTH}x{HEIGHT} "
        f"at {args.fps:g} fps, 4 viewers, {args.seconds:g} s"
    )
    context = multiprocessing.get_context("spawn")
    server = EmbeddedRedis()
    server.start()
    store = RedisWrapper(server.url)
    stop, ready = context.Event(), context.Event()
    producer = context.Process(
        target=produce, args=(server.url, args.streams, args.fps, stop, ready)
    )
    view = page = None
    try:
        producer.start()
        ready.wait(60)
        view = subprocess.Popen(
            [sys.executable, "-m", "lumo_sdk", "view", "--port", "0", "--pattern", f"{PREFIX}:*"],
            stdout=subprocess.PIPE,
            text=True,
            env={**os.environ, "LUMO_REDIS_URL": server.url},
        )
        assert view.stdout is not None
        base = view.stdout.readline().split("open ", 1)[1].split()[0]
        deadline = time.monotonic() + 30
        while len(frame_ids(base)) < args.streams and time.monotonic() < deadline:
            time.sleep(0.2)
        page = browser()
        if page is not None:
            page.get(base)
        headless = 3 if page is not None else 4
        warmup = 2.0
        start = time.time() + warmup + 1.0
        end = start + args.seconds
        results: Any = context.Queue()
        viewers = context.Process(
            target=headless_viewers, args=(base, headless, start, end, results)
        )
        viewers.start()
        time.sleep(max(start - time.time(), 0))
        ids0, cpu0, gets0 = frame_ids(base), cpu_seconds(view.pid), gets(store)
        time.sleep(max(end - time.time(), 0))
        ids1, cpu1, gets1 = frame_ids(base), cpu_seconds(view.pid), gets(store)
        per_viewer = results.get(timeout=60)
        viewers.join(30)
        loads = page.execute_script("return window.lumoView.loads") if page is not None else []
    finally:
        stop.set()
        producer.join(30)
        if page is not None:
            page.quit()
        if view is not None:
            view.terminate()
            view.wait(30)
    key = f"{PREFIX}:cam-00"
    store.write_lumo_data(key, LumoData("bench").create_lumo_data(camera_frame(1), quality=85))
    get_cpu, get_bytes = plain_get(server.url, key)
    store.close()
    server.stop()

    new_frames = sum(ids1[k] - ids0.get(k, ids1[k]) for k in ids1)
    cpu_per_frame = (cpu1 - cpu0) / max(new_frames, 1)
    print(f"new frames seen by the view: {new_frames} ({new_frames / args.seconds:.0f}/s)")
    print(f"server GETs per new frame: {(gets1 - gets0) / max(new_frames, 1):.3f}")
    print(
        f"view CPU per new frame: {cpu_per_frame * 1e6:.0f} us "
        f"({(cpu1 - cpu0) / args.seconds * 100:.0f}% of a core), a plain GET: "
        f"{get_cpu * 1e6:.0f} us; ratio {cpu_per_frame / get_cpu:.2f}"
    )
    for i, (sent, tiles) in enumerate(per_viewer):
        print(
            f"headless viewer {i}: {tiles} frames, {sent / max(tiles, 1) / 1024:.1f} KiB per "
            f"frame; a plain GET's reply: {get_bytes / 1024:.1f} KiB; ratio "
            f"{sent / max(tiles, 1) / get_bytes:.2f}; frames got / new: "
            f"{tiles / max(new_frames, 1):.2f}"
        )
    window = [now - ts for _, _, ts, now in loads if ts is not None and start <= now <= end]
    if window:
        print(
            f"browser: {len(window)} frames loaded; latency ts -> image load p50 "
            f"{statistics.median(window) * 1e3:.1f} ms, p99 {percentile(window, 0.99) * 1e3:.1f} ms"
        )
    else:
        print("browser: none (no chromium and chromium-driver here)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
