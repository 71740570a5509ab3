"""Faults of one server under `lumo-frames watch`, waiting for changes: it sees the frame written
after each, ends with its summary and exit 0, and prints no traceback."""

from __future__ import annotations

import os

import pytest
from fault_table import FAULTS, write_through_the_fault
from test_cli import finished_output, running, summary_rows

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis


@pytest.mark.parametrize("fault", [f for f in FAULTS if f != "sigstop-30s"])
def test_watch_hands_out_fresh_frames_after_each_fault(server: EmbeddedRedis, fault: str) -> None:
    """`lumo-frames watch` (waiting for changes) through the fault: it sees the frame written
    after it, ends with its summary and exit 0, and no traceback."""
    data = LumoData(f"watch-{fault}-{os.getpid()}")
    key = data.redis_key
    watch = ("watch", "--key", key, "--frames", "2", "--seconds", "60",
             "--timeout", "0.5", "--redis-url", server.url)  # fmt: skip
    with (
        RedisWrapper(server.url, socket_timeout=5.0, socket_connect_timeout=1.0) as producer,
        running(*watch) as (proc, lines),
    ):

        def write(frame_id: int) -> None:
            write_through_the_fault(producer, data, frame_id)

        write(1)
        lines.wait_for(r"age \d")
        FAULTS[fault](server, key)
        write(2)
        assert proc.wait(timeout=60) == 0
        out, errors = finished_output(proc, lines)
    assert "Traceback" not in errors, errors
    assert summary_rows(out)[key]["new"] == "2"
