"""A `lumo-frames view` of the tests' own, as a user runs it: a process, its printed URL."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager

import numpy as np

from lumo_sdk.redis import LumoData, RedisWrapper

# the longest a test waits for something it caused to show
WAIT = 30.0


def solid(bgr: tuple[int, int, int], width: int = 320, height: int = 180) -> np.ndarray:
    image = np.zeros((height, width, 3), np.uint8)
    image[:] = bgr
    return image


def publish(
    store: RedisWrapper,
    key: str,
    bgr: tuple[int, int, int],
    frame_id: int,
    results: dict[str, object] | None = None,
    encoder: str = "jpg",
    **kwargs: object,
) -> None:
    data = LumoData("view-test").create_lumo_data(
        solid(bgr, **kwargs),  # type: ignore[arg-type]
        frame_id=frame_id,
        results=results,
        encoder=encoder,
    )
    store.write_lumo_data(key, data)


class ViewProcess:
    def __init__(self, process: subprocess.Popen[str], url: str) -> None:
        self.process = process
        self.url = url


@contextmanager
def view_process(
    redis_url: str, *args: str, command: str = "view", token: str | None = None
) -> Iterator[ViewProcess]:
    """`lumo-frames view --port 0 ARGS` (or another command that serves a view) on
    `redis_url` (and ``token`` in LUMO_VIEW_TOKEN), stopped with SIGTERM at the end."""
    env = {**os.environ, "LUMO_REDIS_URL": redis_url, "LUMO_VIEW_TOKEN": token or ""}
    process = subprocess.Popen(
        [sys.executable, "-m", "lumo_sdk", command, "--port", "0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    # the URL line, read on a thread so that a view that never prints fails the test in time
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.append(process.stdout.readline()))  # type: ignore[union-attr]
    reader.start()
    reader.join(WAIT)
    try:
        if not lines or "open " not in lines[0]:
            process.kill()
            raise AssertionError(f"the view printed no URL: {lines!r} {process.stderr.read()!r}")  # type: ignore[union-attr]
        yield ViewProcess(process, lines[0].split("open ", 1)[1].split()[0])
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for pipe in (process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()
