"""Soak the whole consumer: many camera streams for minutes, and whether the consumers stay flat.

A producer process publishes ``--streams`` streams of ``--width`` x ``--height`` JPEG frames at
``--fps`` frames per second to a real redis-server (started here). Three consumers read them at
the same time, each in a process of its own:

- ``set``: one ``FrameStreamSet`` over every stream (``client_cache=True``: it sleeps until a
  key changes), a caller that keeps the frames of its last ``--keep`` batches; with
  ``--set-processes N`` the set spreads the streams over N worker processes;
- ``sharded``: one ``ShardedPoller`` (``--workers`` worker processes, waiting for changes), a
  caller that keeps the frames of its last ``--keep`` cycles;
- ``watch``: ``lumo-frames watch --results`` on the first stream, read line by line.

Every ``--sample-every`` seconds each consumer's resident memory, open fds, threads and shared
memory are sampled (a consumer's figures include its children's: the poller's workers). The
shared memory counted is the consumer's own: the ``/dev/shm`` files its processes hold open or
mapped, whether still named or not, so another program's segments never count. Each handed-out
frame is checked against the last one of its stream: none may come twice, none may be older
than one already handed out.

After ``--warmup`` minutes, each figure must stay flat: the median of the last half of the
samples may exceed that of the first half by at most a small bound (``GROWTH_LIMITS``). A
table redrawn in place shows the run while it goes; at the end a plot of the samples
(``--plot``) and the figures as JSON (``--json``). Exit status 1 when a figure grew or a frame
came twice or out of order.

    python benchmarks/soak_streams.py --minutes 10
    python benchmarks/soak_streams.py --minutes 30 --plot soak.png --json soak.json
    python benchmarks/soak_streams.py --minutes 2 --streams 8 --sample-every 10 --warmup 0.5
    python benchmarks/soak_streams.py --minutes 10 --set-processes 4
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import json
import multiprocessing
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import orjson
from rich.console import Console
from rich.live import Live
from rich.table import Table

from lumo_sdk.redis import FrameStreamSet, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.redis.sharded_poller import ShardedPoller, StreamDef

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_poller import camera_frame

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20
KINDS = ("set", "sharded", "watch")
METRICS = ("rss", "fds", "threads", "shm")
# (absolute, fraction of the first half's median): growth beyond both is a leak
GROWTH_LIMITS = {
    "rss": (24 * MIB, 0.05),
    "fds": (4, 0.0),
    "threads": (2, 0.0),
    "shm": (8 * MIB, 0.05),
}
# the shared counters of a consumer process: frames handed out, twice, older, errors, held now
FRAMES, TWICE, OLDER, ERRORS, HELD = range(5)


def stream_ids(n: int) -> list[str]:
    return [f"soak-streams-{os.getpid()}-{i}" for i in range(n)]


# -- the producer --------------------------------------------------------------------------------


def produce(url: str, src_ids: list[str], fps: float, width: int, height: int, ready: Any) -> None:
    """Publish every stream at ``fps``: a few encoded frames per stream, taken in turn, each
    with a new ts and frame_id (the encoding is not what is soaked)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    store = RedisWrapper(url)
    streams = []
    for i, src_id in enumerate(src_ids):
        data = LumoData(src_id)
        payloads = [data.create_lumo_data(camera_frame(i * 3 + k, width, height)) for k in range(3)]
        streams.append((data.redis_key, payloads))
    ready.set()
    start = time.monotonic()
    tick = 0
    while True:
        tick += 1
        with store.client.pipeline(transaction=False) as pipe:
            for key, payloads in streams:
                payload = payloads[tick % len(payloads)]
                payload["meta"]["ts"] = time.time()
                payload["meta"]["source"]["frame_id"] = tick
                pipe.set(key, orjson.dumps(payload))
            pipe.execute()
        pause = start + tick / fps - time.monotonic()
        if pause > 0:
            time.sleep(pause)


# -- the consumers -------------------------------------------------------------------------------


class Order:
    """Per stream, the last frame_id handed out; counts a frame handed twice or older."""

    def __init__(self, counters: Any) -> None:
        self.counters = counters
        self.last: dict[str, int] = {}

    def check(self, key: str, frame_id: Any) -> None:
        self.counters[FRAMES] += 1
        last = self.last.get(key)
        if last is not None and frame_id == last:
            self.counters[TWICE] += 1
        elif last is not None and frame_id < last:
            self.counters[OLDER] += 1
        self.last[key] = max(frame_id, last) if last is not None else frame_id


class Pace:
    """A caller that works at the cameras' rate: a cycle at most every 1/fps s, so that each
    cycle's answer holds about one frame per stream and the frames kept stay about the same."""

    def __init__(self, fps: float) -> None:
        self.period = 1.0 / fps
        self.next = time.monotonic()

    def wait(self) -> None:
        self.next = max(self.next + self.period, time.monotonic())
        time.sleep(max(0.0, self.next - time.monotonic()))


def held(kept: collections.deque[list[Any]]) -> int:
    return sum(len(cycle) for cycle in kept)


def consume_set(
    url: str,
    src_ids: list[str],
    keep: int,
    fps: float,
    processes: int,
    counters: Any,
    stop: Any,
) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    store: RedisWrapper | None = None
    streams: list[Any] = [StreamDef(url, s, store_options={"client_cache": True}) for s in src_ids]
    if not processes:  # readers in this process
        store = RedisWrapper(url, client_cache=True)
        streams = [FrameReader(store, d.redis_key, d) for d in (LumoData(s) for s in src_ids)]
    kept: collections.deque[list[Any]] = collections.deque(maxlen=keep)
    order = Order(counters)
    pace = Pace(fps)
    with FrameStreamSet(streams, processes=processes or None) as frames:
        while not stop.is_set():
            pace.wait()
            try:
                batch = frames.read_batch(timeout=1.0)
            except Exception:
                counters[ERRORS] += 1
                continue
            for frame in batch:
                order.check(frame.key, frame.frame_id)
            kept.append(batch)
            counters[HELD] = held(kept)
    kept.clear()
    if store is not None:
        store.close()


def consume_sharded(
    url: str, src_ids: list[str], keep: int, fps: float, workers: int, counters: Any, stop: Any
) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    defs = [StreamDef(url, s, store_options={"client_cache": True}) for s in src_ids]
    kept: collections.deque[list[Any]] = collections.deque(maxlen=keep)
    order = Order(counters)
    pace = Pace(fps)
    with ShardedPoller(defs, workers=workers) as poller:
        while not stop.is_set():
            pace.wait()
            frames = []
            for src_id, answer in zip(src_ids, poller.receive_metadata(timeout=1.0)):
                if isinstance(answer, Exception):
                    counters[ERRORS] += 1
                elif answer[0] and answer[2] is not None:
                    order.check(src_id, answer[2]["meta"]["source"]["frame_id"])
                    frames.append(answer[1])
            kept.append(frames)
            counters[HELD] = held(kept)
        kept.clear()


def read_watch(lines: Any, counters: Any) -> None:
    order = Order(counters)
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            counters[ERRORS] += 1
            continue
        order.check(str(record.get("stream")), record["frame_id"])


# -- sampling ------------------------------------------------------------------------------------


def family(pid: int) -> list[int]:
    """The process and its descendants."""
    found = [pid]
    for p in found:
        for tasks in Path(f"/proc/{p}/task").glob("*/children"):
            with contextlib.suppress(OSError):
                found.extend(int(c) for c in tasks.read_text().split())
    return found


def sample(pid: int) -> dict[str, int]:
    """RSS, fds and threads summed over the process family; its shared memory: each /dev/shm
    file it holds (open or mapped, named or unlinked) once."""
    rss = fds = threads = 0
    shm: dict[int, int] = {}
    for p in family(pid):
        with contextlib.suppress(OSError):
            with open(f"/proc/{p}/statm") as f:
                rss += int(f.read().split()[1]) * PAGE
            with open(f"/proc/{p}/status") as f:
                threads += next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
            for fd in os.scandir(f"/proc/{p}/fd"):
                fds += 1
                with contextlib.suppress(OSError):
                    if os.readlink(fd.path).startswith("/dev/shm/"):
                        st = os.stat(fd.path)
                        shm[st.st_ino] = st.st_size
            with open(f"/proc/{p}/maps") as f:
                for line in f:
                    parts = line.split(maxsplit=5)
                    if len(parts) == 6 and parts[5].startswith("/dev/shm/"):
                        lo, hi = (int(x, 16) for x in parts[0].split("-"))
                        inode = int(parts[4])
                        shm[inode] = max(shm.get(inode, 0), hi - lo)
    return {"rss": rss, "fds": fds, "threads": threads, "shm": sum(shm.values())}


@dataclass
class Consumer:
    kind: str
    pid: int
    counters: Any
    samples: list[dict[str, float]] = field(default_factory=list)


def growth(samples: list[dict[str, float]], metric: str, warmup: float) -> tuple[float, float]:
    """(growth, limit): the median of the last half of the samples after warm-up against that
    of the first half."""
    after = [s[metric] for s in samples if s["t"] >= warmup]
    if len(after) < 4:
        return 0.0, float("inf")
    half = len(after) // 2
    first, last = statistics.median(after[:half]), statistics.median(after[-half:])
    absolute, fraction = GROWTH_LIMITS[metric]
    return last - first, max(absolute, fraction * first)


def show(value: float, metric: str) -> str:
    return f"{value / MIB:.1f} MiB" if metric in ("rss", "shm") else f"{value:.0f}"


def table(consumers: list[Consumer], elapsed: float, total: float, warmup: float) -> Table:
    t = Table(title=f"soak: {elapsed / 60:.1f} of {total / 60:.1f} min (warm-up {warmup / 60:g})")
    for column in ("consumer", "frames", "fps", "twice", "older", "errors", "held", *METRICS):
        t.add_column(column, justify="right")
    for c in consumers:
        s = c.samples[-1] if c.samples else None
        fps = 0.0
        if len(c.samples) >= 2:
            a, b = c.samples[-2], c.samples[-1]
            fps = (b["frames"] - a["frames"]) / max(b["t"] - a["t"], 1e-9)
        figures = [show(s[m], m) if s else "-" for m in METRICS]
        for i, m in enumerate(METRICS):
            grown, limit = growth(c.samples, m, warmup)
            if grown > limit:
                figures[i] = f"[red]{figures[i]} (+{show(grown, m)})[/red]"
        t.add_row(
            c.kind,
            f"{c.counters[FRAMES]:,}",
            f"{fps:.0f}",
            str(c.counters[TWICE]),
            str(c.counters[OLDER]),
            str(c.counters[ERRORS]),
            str(c.counters[HELD]),
            *figures,
        )
    return t


def plot(consumers: list[Consumer], warmup: float, path: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(11, 7), sharex=True)
    units = {"rss": ("resident memory (MiB)", MIB), "shm": ("shared memory held (MiB)", MIB)}
    units |= {"fds": ("open fds", 1), "threads": ("threads", 1)}
    for ax, metric in zip(axes.flat, ("rss", "shm", "fds", "threads")):
        label, scale = units[metric]
        for c in consumers:
            ax.plot(
                [s["t"] / 60 for s in c.samples],
                [s[metric] / scale for s in c.samples],
                marker="o",
                markersize=3,
                label=c.kind,
            )
        ax.axvline(warmup / 60, color="grey", linestyle=":", linewidth=1)
        ax.set_ylabel(label)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
    for ax in axes[1]:
        ax.set_xlabel("minutes (dotted: end of warm-up)")
    axes[0][0].legend()
    fig.suptitle(title.replace("; ", "\n", 1), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# -- the run -------------------------------------------------------------------------------------


@contextlib.contextmanager
def processes(args: argparse.Namespace, url: str) -> Iterator[list[Consumer]]:
    context = multiprocessing.get_context("spawn")
    src_ids = stream_ids(args.streams)
    ready, stop = context.Event(), context.Event()
    producer = context.Process(
        target=produce, args=(url, src_ids, args.fps, args.width, args.height, ready), daemon=True
    )
    producer.start()
    if not ready.wait(300):
        producer.kill()
        raise RuntimeError("the producer did not start within 300 s")
    counters = {kind: context.Array("q", 5, lock=False) for kind in KINDS}
    children = [
        context.Process(
            target=consume_set,
            args=(url, src_ids, args.keep, args.fps, args.set_processes, counters["set"], stop),
        ),
        context.Process(
            target=consume_sharded,
            args=(url, src_ids, args.keep, args.fps, args.workers, counters["sharded"], stop),
        ),
    ]
    for child in children:
        child.start()
    lumo_frames = Path(sys.executable).with_name("lumo-frames")
    watch = subprocess.Popen(
        [str(lumo_frames), "watch", "--key", LumoData(src_ids[0]).redis_key, "--results"],
        env=dict(os.environ, LUMO_REDIS_URL=url),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    reader = threading.Thread(
        target=read_watch, args=(watch.stdout, counters["watch"]), daemon=True
    )
    reader.start()
    pids = {"set": children[0].pid, "sharded": children[1].pid, "watch": watch.pid}
    try:
        yield [Consumer(kind, int(pids[kind] or 0), counters[kind]) for kind in KINDS]
    finally:
        stop.set()
        watch.send_signal(signal.SIGINT)
        for child in children:
            child.join(60)
            if child.exitcode is None:
                child.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            watch.wait(30)
        if watch.poll() is None:
            watch.kill()
        reader.join(10)
        producer.kill()
        producer.join(10)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/status") as f:
            return not any(line.startswith("State:") and "Z" in line.split()[1] for line in f)
    except OSError:
        return False


def shm_space() -> tuple[int, int]:
    st = os.statvfs("/dev/shm")
    return st.f_bavail * st.f_frsize, st.f_blocks * st.f_frsize


def over_budget(consumers: list[Consumer], args: argparse.Namespace) -> str | None:
    """Why the run must stop before it harms the machine: a consumer holding more memory than
    ``--max-memory-mib``, or /dev/shm nearly full (a leak of shared memory is the machine's RAM)."""
    for c in consumers:
        if not alive(c.pid):
            return f"the {c.kind} consumer (pid {c.pid}) ended"
        held = sample(c.pid)
        if held["rss"] + held["shm"] > args.max_memory_mib * MIB:
            return (
                f"{c.kind} held {(held['rss'] + held['shm']) / MIB:.0f} MiB (resident + shared), "
                f"over --max-memory-mib {args.max_memory_mib}"
            )
    free, total = shm_space()
    if free < total // 4:
        return f"/dev/shm has {free / MIB:.0f} MiB of {total / MIB:.0f} MiB left"
    return None


def progress_line(consumers: list[Consumer], elapsed: float) -> str:
    parts = [f"{elapsed / 60:5.1f} min"]
    for c in consumers:
        s = c.samples[-1]
        parts.append(
            f"{c.kind}: {c.counters[FRAMES]} frames ({c.counters[HELD]} held), "
            f"rss {show(s['rss'], 'rss')}, fds {s['fds']:.0f}, threads {s['threads']:.0f}, "
            f"shm {show(s['shm'], 'shm')}"
        )
    return " | ".join(parts)


def run(args: argparse.Namespace, url: str, console: Console) -> tuple[list[Consumer], str | None]:
    """The consumers' samples, and why the run was stopped early (None: it ran its minutes)."""
    total, warmup, every = args.minutes * 60, args.warmup * 60, args.sample_every
    stopped = None
    live = Live(table([], 0, total, warmup), console=console, refresh_per_second=2)
    with (
        processes(args, url) as consumers,
        live if console.is_terminal else contextlib.nullcontext(),
    ):
        start = time.monotonic()
        next_sample = start
        while True:
            now = time.monotonic()
            if now >= next_sample:
                for c in consumers:
                    figures: dict[str, float] = dict(sample(c.pid))
                    figures.update(t=now - start, frames=c.counters[FRAMES], held=c.counters[HELD])
                    c.samples.append(figures)
                next_sample += every
                if not console.is_terminal:
                    console.print(progress_line(consumers, now - start), soft_wrap=True)
                if now - start >= total:
                    break
            stopped = over_budget(consumers, args)
            if stopped is not None:
                break
            if console.is_terminal:
                live.update(table(consumers, now - start, total, warmup))
            time.sleep(min(2.0, max(0.0, next_sample - time.monotonic())))
    return consumers, stopped


def verdict(consumers: list[Consumer], warmup: float) -> tuple[list[str], dict[str, Any]]:
    faults, figures = [], {}
    for c in consumers:
        row: dict[str, Any] = {
            "frames": c.counters[FRAMES],
            "twice": c.counters[TWICE],
            "older": c.counters[OLDER],
            "errors": c.counters[ERRORS],
            "held": [s["held"] for s in c.samples],
        }
        if c.counters[FRAMES] == 0:
            faults.append(f"{c.kind}: no frame handed out")
        for name in ("twice", "older"):
            if row[name]:
                faults.append(f"{c.kind}: {row[name]} frames handed out {name}")
        for metric in METRICS:
            after = [s[metric] for s in c.samples if s["t"] >= warmup]
            grown, limit = growth(c.samples, metric, warmup)
            row[metric] = {
                "first": c.samples[0][metric],
                "after_warmup": after[0] if after else None,
                "last": c.samples[-1][metric],
                "max": max(s[metric] for s in c.samples),
                "growth": grown,
                "limit": limit,
            }
            if grown > limit:
                faults.append(
                    f"{c.kind}: {metric} grew {show(grown, metric)} after warm-up "
                    f"(limit {show(limit, metric)})"
                )
        figures[c.kind] = row
    return faults, figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--streams", type=int, default=32)
    parser.add_argument("--fps", type=float, default=15.0)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--workers", type=int, default=4, help="the sharded poller's workers")
    parser.add_argument(
        "--set-processes", type=int, default=0, help="the set's worker processes (0: none)"
    )
    parser.add_argument("--keep", type=int, default=10, help="cycles of frames each caller keeps")
    parser.add_argument("--sample-every", type=float, default=30.0, metavar="S")
    parser.add_argument("--warmup", type=float, default=None, metavar="MINUTES",
                        help="minutes before the figures must be flat (default: a fifth of the "
                        "run, at least 1)")  # fmt: skip
    parser.add_argument("--max-memory-mib", type=int, default=4096, metavar="MIB",
                        help="stop the run when one consumer holds more (resident + shared memory; "
                        "default 4096), or when /dev/shm is three quarters full")  # fmt: skip
    parser.add_argument("--plot", type=Path, default=Path("soak_streams.png"))
    parser.add_argument("--json", type=Path, default=None, help="write the figures here")
    args = parser.parse_args(argv)
    if args.warmup is None:
        args.warmup = min(max(1.0, args.minutes / 5), args.minutes / 2)
    console = Console(stderr=True, width=None if sys.stderr.isatty() else 140)
    title = (
        f"{args.streams} streams of {args.width}x{args.height} JPEG at {args.fps:g} fps, "
        f"{args.minutes:g} min; FrameStreamSet, ShardedPoller ({args.workers} workers), "
        f"lumo-frames watch; callers keep {args.keep} cycles"
    )
    console.print(title)
    server = EmbeddedRedis().start()
    try:
        consumers, stopped = run(args, server.url, console)
    finally:
        server.stop()
    faults, figures = verdict(consumers, args.warmup * 60)
    if stopped is not None:
        faults.insert(0, f"stopped early: {stopped}")
    samples = {c.kind: c.samples for c in consumers}
    if args.json is not None:
        args.json.write_text(json.dumps({"title": title, "figures": figures, "samples": samples}))
    plot(consumers, args.warmup * 60, args.plot, title)
    elapsed = consumers[0].samples[-1]["t"] if consumers[0].samples else 0.0
    console.print(table(consumers, elapsed, args.minutes * 60, args.warmup * 60))
    console.print(f"plot: {args.plot}")
    for fault in faults:
        console.print(f"[red]FAULT[/red] {fault}")
    if not faults:
        console.print("flat after warm-up; every frame handed out once, in order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
