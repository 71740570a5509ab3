"""lumo_sdk.metrics: a reader's polls counted without changing its answers, and the commands'
metrics endpoint scraped during a run."""

from __future__ import annotations

import socket
import time
import urllib.request
from pathlib import Path

import pytest
from test_cli import running, summary_rows
from test_cli_watch import everything

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import free_port
from lumo_sdk.synthetic import SyntheticStream

prometheus_client = pytest.importorskip("prometheus_client")
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from lumo_sdk.metrics import InstrumentedReader, ReaderMetrics  # noqa: E402


def test_instrumented_reader_answers_what_the_reader_answers(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    registry = prometheus_client.CollectorRegistry()
    metrics = ReaderMetrics(registry)
    lumo = LumoData("check")
    plain = FrameReader(redis_wrapper, stream_key, lumo)
    counted = InstrumentedReader(redis_wrapper, stream_key, lumo, metrics=metrics, stream="s")
    frame = SyntheticStream(128, 64).frame(3)
    steps = [
        None,  # missing key
        lumo.create_lumo_data(frame, frame_id=1),
        "same",  # a repeat
        {"meta": {"ts": 1.0, "source": {"frame_id": 2}}, "frame": "!!not base64!!"},
    ]
    for step in steps:
        if isinstance(step, dict):
            redis_wrapper.write_lumo_data(stream_key, step)
        answers = []
        for reader in (plain, counted):
            try:
                answers.append(reader.get_frame())
            except Exception as exc:
                answers.append(type(exc))
        if isinstance(answers[0], tuple):
            assert answers[0][0] == answers[1][0]
            assert (answers[0][1] is None) == (answers[1][1] is None)
        else:
            assert answers[0] == answers[1]
    redis_wrapper.client.delete(stream_key)

    def value(name: str, **labels: str) -> float | None:
        return registry.get_sample_value(name, {"stream": "s", **labels})

    assert value("lumo_polls_total") == 4
    assert value("lumo_missing_keys_total") == 1
    assert value("lumo_new_frames_total") == 1
    assert value("lumo_repeats_total") == 1
    assert value("lumo_errors_total", kind="FrameDecodeError") == 1
    assert value("lumo_decode_seconds_count") == 1
    assert value("lumo_frame_age_seconds_count") == 1
    assert 0 <= (value("lumo_seconds_since_last_new_frame") or 0) < 60


def scrape(port: int) -> dict[str, float]:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        text = answer.read().decode()
    values = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name.startswith("lumo_"):
                kind = sample.labels.get("kind")
                values[sample.name + (f"[{kind}]" if kind else "")] = sample.value
    return values


def test_watch_serves_metrics_that_match_its_summary(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    port = free_port()
    lumo = LumoData("check")
    frame = SyntheticStream(128, 64).frame(1)
    watch = ("watch", "--key", stream_key, "--seconds", "6", "--metrics-port", str(port),
             "--redis-url", redis_url)  # fmt: skip
    with running(*watch) as (proc, lines):
        deadline = time.monotonic() + 30
        # the endpoint answers while the run goes on; the frames go out once the watch has read
        # the key (missing), or the first could be overwritten before it is ever read
        while True:
            try:
                if scrape(port).get("lumo_missing_keys_total", 0) >= 1:
                    break
            except OSError:
                pass
            assert time.monotonic() < deadline
            time.sleep(0.1)
        for i in range(3):
            redis_wrapper.write_lumo_data(stream_key, lumo.create_lumo_data(frame, frame_id=i))
            time.sleep(0.3)
        redis_wrapper.write_lumo_data(stream_key, {"meta": {"ts": 1.0, "source": {"frame_id": 9}},
                                                   "frame": "!!"})  # fmt: skip
        time.sleep(0.5)
        seen = scrape(port)
        assert proc.wait(timeout=60) == 0
        out = everything(lines)
    row = summary_rows(out)[stream_key]
    assert seen["lumo_new_frames_total"] == int(row["new"]) == 3
    assert seen["lumo_polls_total"] == int(row["polls"])
    assert seen["lumo_repeats_total"] == int(row["repeats"])
    assert seen["lumo_missing_keys_total"] == int(row["missing"])
    assert seen["lumo_errors_total[FrameDecodeError]"] == int(row["errors"]) == 1
    assert seen["lumo_decode_seconds_count"] == 3
    assert seen["lumo_frame_age_seconds_count"] == 3
    assert seen["lumo_seconds_since_last_new_frame"] > 0


def test_metrics_serve_on_loopback_by_default(redis_url: str) -> None:
    port = free_port()
    with running("demo", "--seconds", "4", "--streams", "1", "--size", "320x180",
                 "--metrics-port", str(port), "--redis-url", redis_url):  # fmt: skip
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.1)
        listening = [
            line.split()[1]
            for line in Path("/proc/net/tcp").read_text().splitlines()[1:]
            if line.split()[3] == "0A" and int(line.split()[1].split(":")[1], 16) == port
        ]
        assert listening == ["0100007F:" + f"{port:04X}"]  # 127.0.0.1 only
        while scrape(port).get("lumo_new_frames_total", 0) < 1:  # the demo is under way
            assert time.monotonic() < deadline
            time.sleep(0.1)
