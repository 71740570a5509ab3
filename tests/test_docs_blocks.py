"""The python blocks of the guide pages, run against real servers with the few names each page
leaves to the reader's own code (a list of streams, a logger, a websocket), while frames are
published. A block that ends must end well; a poll loop, which never ends, must have read the
published keys through the server (its hits) and printed what it prints, without a traceback."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
import redis
from topology_fixtures import PASSWORD, Cluster, running

from lumo_sdk.redis import LumoData, RedisWrapper

DOCS = Path(__file__).resolve().parent.parent / "docs"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)

# The names the pages leave to the reader, as their prose describes them.
PRELUDE = """
import asyncio, logging
from lumo_sdk.redis import Encoder, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
log = logging.getLogger("docs")
streams = [LumoData(f"cam-{i}") for i in (1, 2)]
store = RedisWrapper(client_cache=True)
key = streams[0].redis_key
readers = [FrameReader(store, data.redis_key, data) for data in streams]


class _Socket:
    async def send_bytes(self, data):
        raise SystemExit(0)  # one frame sent: the example did its work


websocket = _Socket()
encode = lambda image: image.tobytes()  # noqa: E731
"""
# What follows a block that only defines something, to run it.
AFTER = {"async def camera(reader)": "asyncio.run(camera(readers[0]))\n"}
NAMES = [f"cam-{i}" for i in range(4)]


def page_blocks() -> list[tuple[str, int, str]]:
    found = []
    for page in sorted(DOCS.glob("*.md")):
        if page.name in ("payload.md", "quickstart.md"):
            continue  # run whole, as a user runs them, by test_docs_examples
        for n, block in enumerate(BLOCK.findall(page.read_text(encoding="utf-8"))):
            found.append((page.name, n, block))
    return found


class Publisher:
    """Frames under every demo name until stopped, through the given store."""

    def __init__(self, store: RedisWrapper) -> None:
        self.store, self.stop = store, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        image = np.zeros((48, 64, 3), np.uint8)
        data = {name: LumoData(name) for name in NAMES}
        while not self.stop.is_set():
            for d in data.values():
                self.store.write_lumo_data(d.redis_key, d.create_lumo_data(image))
            self.stop.wait(0.05)

    def __enter__(self) -> Publisher:
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.thread.join(timeout=10)


def hits(clients: list[redis.Redis]) -> int:
    return sum(int(c.info("stats")["keyspace_hits"]) for c in clients)


@pytest.fixture(scope="module")
def cluster() -> Iterator[Cluster]:
    with running(Cluster()) as topology:
        yield topology


@pytest.mark.parametrize(("page", "n", "block"), page_blocks(), ids=lambda v: str(v)[:20])
def test_a_guide_block_runs(
    page: str, n: int, block: str, redis_url: str, request: pytest.FixtureRequest, tmp_path: Path
) -> None:
    url = redis_url
    clients = [redis.Redis.from_url(redis_url)]
    if "redis+cluster://" in block:
        topology: Cluster = request.getfixturevalue("cluster")
        url = topology.url()
        block = re.sub(r"redis\+cluster://[^\"]+", url, block)
        clients = [redis.Redis(port=p, password=PASSWORD) for p in topology.ports]
    block = block.replace("redis://cache:6379/0", url)
    script = PRELUDE + block + "".join(v for k, v in AFTER.items() if k in block)
    (tmp_path / "block.py").write_text(script, encoding="utf-8")
    env = {**os.environ, "LUMO_REDIS_URL": url, "PYTHONUNBUFFERED": "1"}
    printed = tmp_path / "out.txt"
    with RedisWrapper(url) as store, Publisher(store):
        before = hits(clients)
        with printed.open("w") as sink:
            proc = subprocess.Popen(
                [sys.executable, "block.py"], cwd=tmp_path, env=env,
                stdout=sink, stderr=subprocess.PIPE, text=True,
            )  # fmt: skip
        try:
            deadline = time.monotonic() + 90
            while proc.poll() is None and time.monotonic() < deadline:
                if hits(clients) - before >= 8 and (
                    "print(" not in block or printed.stat().st_size
                ):
                    break
                time.sleep(0.1)
            ended = proc.poll() is not None
            if not ended:
                proc.terminate()
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert "Traceback" not in err, err
    if ended:
        assert proc.returncode == 0, err
    else:
        assert hits(clients) - before >= 8, "the loop read none of the published keys"
        if "print(" in block:
            assert printed.read_text().strip(), "the loop printed nothing"
