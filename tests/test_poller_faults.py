"""Faults of one server under the waiting pollers (FramePoller, ShardedPoller): each cycle ends
by its timeout, a stream's fault answered in its place, and fresh frames flow once the fault is
over. Each test starts its own server (it kills or freezes it)."""

from __future__ import annotations

import pytest
from fault_table import fault_rows, fresh_frames_flow_after

from lumo_sdk.redis.server import EmbeddedRedis


@pytest.mark.parametrize("kind", ["poller", "sharded"])
@pytest.mark.parametrize("fault", fault_rows())
def test_fresh_frames_flow_after_each_fault(server: EmbeddedRedis, fault: str, kind: str) -> None:
    fresh_frames_flow_after(server, fault, kind)
