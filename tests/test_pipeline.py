"""Producer -> Redis -> FrameReader -> frame, with the real store client and stream data."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np
import pytest

from lumo_sdk import bench
from lumo_sdk.bench import photo_like_image
from lumo_sdk.redis import Encoder, FrameDecodeError, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


class CountingLumoData(LumoData):
    """LumoData that counts its decodes."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.decodes = 0

    def parse_lumo_data(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        self.decodes += 1
        return super().parse_lumo_data(*args, **kwargs)


def gets_served(wrapper: RedisWrapper) -> int:
    """GET commands the server has answered so far, by its own count."""
    return int(wrapper.client.info("commandstats").get("cmdstat_get", {}).get("calls", 0))


@pytest.fixture(scope="module")
def full_hd() -> np.ndarray:
    return photo_like_image(1080, 1920, seed=5)


def test_round_trip_of_a_full_hd_frame(
    redis_wrapper: RedisWrapper, stream_key: str, full_hd: np.ndarray
) -> None:
    producer = LumoData("cam-1")
    payload = producer.create_lumo_data(full_hd, quality=90, results={"people": 2})
    redis_wrapper.write_lumo_data(stream_key, payload)
    reader = FrameReader(redis_wrapper, stream_key, LumoData("cam-1"))
    is_new, frame = reader.get_frame()
    assert is_new is True
    assert frame.shape == full_hd.shape and frame.dtype == np.uint8
    assert psnr(frame, full_hd) > 35


def test_unchanged_key_is_read_every_poll_and_decoded_once(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    producer = LumoData("cam-1")
    consumer = CountingLumoData("cam-1")
    reader = FrameReader(redis_wrapper, stream_key, consumer, Encoder.JPG)
    image = photo_like_image(120, 160, seed=1)
    redis_wrapper.write_lumo_data(stream_key, producer.create_lumo_data(image))
    before = gets_served(redis_wrapper)
    answers = [reader.get_frame()[0] for _ in range(5)]
    assert answers == [True, False, False, False, False]
    assert consumer.decodes == 1
    assert gets_served(redis_wrapper) - before == 5

    redis_wrapper.write_lumo_data(stream_key, producer.create_lumo_data(image))
    is_new, frame, record = reader.receive_metadata()
    assert is_new and frame is record["frame"] and consumer.decodes == 2
    assert reader.receive_metadata() == (False, None, None)
    assert consumer.decodes == 2


def test_missing_key(redis_wrapper: RedisWrapper, stream_key: str) -> None:
    consumer = CountingLumoData("cam-1")
    reader = FrameReader(redis_wrapper, stream_key, consumer)
    assert reader.get_frame() == (False, None)
    assert reader.receive_metadata() == (False, None, None)
    assert consumer.decodes == 0


def test_receive_metadata_carries_meta_and_results(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    producer = LumoData("cam-7", "frames")
    image = photo_like_image(96, 128, seed=2)
    results = {"detections": [{"label": "car", "box": [1, 2, 30, 40], "score": 0.9}]}
    redis_wrapper.write_lumo_data(
        stream_key, producer.create_lumo_data(image, ts=100.5, frame_id=41, results=results)
    )
    reader = FrameReader(redis_wrapper, stream_key, LumoData("cam-7"))
    is_new, frame, record = reader.receive_metadata()
    assert is_new and frame.shape == image.shape
    assert record["meta"]["ts"] == 100.5
    assert record["meta"]["source"] == {"frame_id": 41, "src_id": "cam-7", "module": "frames"}
    assert record["detections"] == results["detections"]


@pytest.mark.parametrize(
    ("colorspace", "min_size", "shape"),
    [
        ("BGR", None, (480, 640, 3)),
        ("RGB", None, (480, 640, 3)),
        ("GRAY", None, (480, 640)),
        ("BGR", (100, 100), (120, 160, 3)),
        ("RGB", (240, 320), (240, 320, 3)),
        ("GRAY", (1, 1), (60, 80)),
    ],
)
def test_colorspace_and_min_size_through_the_reader(
    redis_wrapper: RedisWrapper,
    stream_key: str,
    colorspace: str,
    min_size: tuple[int, int] | None,
    shape: tuple[int, ...],
) -> None:
    bgr = photo_like_image(480, 640, seed=4)
    redis_wrapper.write_lumo_data(stream_key, LumoData("cam-1").create_lumo_data(bgr))
    consumer = LumoData("cam-1", colorspace=colorspace, min_size=min_size)
    is_new, frame = FrameReader(redis_wrapper, stream_key, consumer).get_frame()
    assert is_new and frame.shape == shape and frame.flags.c_contiguous
    if min_size is None and colorspace != "GRAY":
        expected = bgr if colorspace == "BGR" else bgr[:, :, ::-1]
        assert psnr(frame, expected) > 33


@pytest.mark.parametrize("encoder", [Encoder.PNG, Encoder.RAW])
def test_lossless_encoders_through_the_reader(
    redis_wrapper: RedisWrapper, stream_key: str, encoder: str
) -> None:
    image = photo_like_image(60, 80, seed=6)
    redis_wrapper.write_lumo_data(
        stream_key, LumoData("cam-1").create_lumo_data(image, encoder=encoder)
    )
    is_new, frame = FrameReader(redis_wrapper, stream_key, LumoData("cam-1"), encoder).get_frame()
    assert is_new
    np.testing.assert_array_equal(frame, image)


def test_a_corrupt_frame_fails_once_then_reads_as_a_repeat(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    payload = LumoData("cam-1").create_lumo_data(photo_like_image(60, 80, seed=7))
    payload["frame"] = payload["frame"][: len(payload["frame"]) // 2]
    redis_wrapper.write_lumo_data(stream_key, payload)
    consumer = CountingLumoData("cam-1")
    reader = FrameReader(redis_wrapper, stream_key, consumer)
    with pytest.raises(FrameDecodeError, match="lumo:frames:cam-1"):
        reader.get_frame()
    assert reader.get_frame() == (False, None)
    assert consumer.decodes == 1


def small_run(redis_url: str, **options: Any) -> bench.BenchResult:
    settings: dict[str, Any] = {
        "size": (96, 64),
        "quality": 80,
        "redis_url": redis_url,
        "min_rounds": 2,
        "max_rounds": 2,
        "sample_seconds": 0.0005,
        "wake_samples": 5,
        **options,
    }
    return bench.run(**settings)


def test_benchmark_runs_every_way_on_a_small_frame(redis_url: str) -> None:
    messages: list[str] = []
    result = small_run(redis_url, progress=messages.append)
    assert any(m.startswith("round 2/2") for m in messages)
    costs = result.stage_costs()
    # the peers are in the bench extra, which a plain test install may lack
    assert list(costs) == [w for w in bench.WAYS if w not in result.missing]
    assert set(costs[bench.PACKAGE]) == {"GET", "parse", "check", "base64", "decode"}
    assert set(costs[bench.FLOOR]) == {"GET", "parse", "decode"}
    assert all(v > 0 for stages in costs.values() for v in stages.values())
    assert all(len(samples) == 2 for samples in result.polls.values())
    table = result.table()
    assert "96x64 JPEG frame at quality 80" in table
    for way in bench.WAYS:
        assert way in table
    for reason in result.missing.values():
        assert reason in table
    # the machine is stated; the library judges nothing
    assert f"CPython {sys.version.split()[0]}" in table or "Python" in result.machine
    assert f"lumo_sdk {result.machine['lumo_sdk']}" in table
    assert "cores" in table and ("redis-server" in table or "valkey-server" in table)
    assert not any(word in table for word in ("target", "MISS", " met "))
    names = [c.name for c in result.comparisons()]
    assert "new-frame poll: lumo_sdk / floor" in names
    assert "repeat poll: lumo_sdk / floor" in names


def test_benchmark_rows_of_the_client_cache(redis_url: str) -> None:
    result = small_run(redis_url)
    cached = result.poll(bench.PACKAGE, bench.CACHED)
    if bench.CACHED in result.missing:
        # the rows come with a store client that caches; until then the table says why not
        assert cached is None and result.wake is None
        assert f"lumo_sdk cached repeat poll: {result.missing[bench.CACHED]}" in result.table()
        pytest.skip(result.missing[bench.CACHED])
    assert cached is not None and cached.median > 0
    assert result.wake is not None
    assert len(result.wake.wake) == 5 and all(0 < s < 5 for s in result.wake.wake)
    assert "SET to the return of wait_for_change, 5 wakes:\n  p50 " in result.table()


@pytest.mark.parametrize(
    ("spread", "max_rounds", "rounds", "converged", "says"),
    [
        # the loosest spread: a median of two rounds is known within 100%
        (1.0, 6, 2, True, "2 interleaved rounds: every ratio's median known within 100%"),
        (1e-9, 3, 3, False, "3 interleaved rounds, the round limit; not every ratio's median"),
    ],
)
def test_benchmark_rounds_stop_at_a_small_spread_or_the_limit(
    redis_url: str, spread: float, max_rounds: int, rounds: int, converged: bool, says: str
) -> None:
    result = small_run(redis_url, spread=spread, max_rounds=max_rounds)
    assert (result.rounds, result.converged) == (rounds, converged)
    assert all(len(samples) == rounds for samples in result.polls.values())
    assert says in result.table()


def test_benchmark_says_when_a_peer_is_missing(
    redis_url: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "cv2", None)
    result = small_run(redis_url, size=(32, 32), min_rounds=1, max_rounds=1)
    assert bench.CV2 not in result.stage_costs()
    assert "redis-py+json+base64+cv2: opencv-python-headless not installed" in result.table()
    assert bench.PACKAGE in result.stage_costs() and bench.FLOOR in result.stage_costs()


NEW_PACKAGE = bench.Case(bench.PACKAGE, bench.NEW)
NEW_FLOOR = bench.Case(bench.FLOOR, bench.NEW)
NEW_CV2 = bench.Case(bench.CV2, bench.NEW)
REPEAT_PACKAGE = bench.Case(bench.PACKAGE, bench.REPEAT)
REPEAT_FLOOR = bench.Case(bench.FLOOR, bench.REPEAT)


@pytest.mark.parametrize(
    ("numerator", "denominator", "rounds", "note"),
    [
        # more work than the floor, yet under it: only noise can do that
        (NEW_PACKAGE, NEW_FLOOR, [0.97, 0.99, 1.01], "under 1 is noise"),
        (NEW_PACKAGE, NEW_FLOOR, [0.90, 0.92, 0.95], "under 1 is noise"),
        (NEW_PACKAGE, NEW_FLOOR, [0.98, 1.01, 1.04], "within noise of 1"),
        (NEW_PACKAGE, NEW_FLOOR, [1.10, 1.13, 1.15], ""),
        (NEW_PACKAGE, NEW_CV2, [0.80, 0.84, 0.86], ""),
        (NEW_PACKAGE, NEW_CV2, [0.95, 0.98, 1.03], "within noise of 1"),
        # a repeat poll parses less than the whole payload: under its baseline is a gain
        (REPEAT_PACKAGE, REPEAT_FLOOR, [0.42, 0.44, 0.45], ""),
    ],
)
def test_ratios_under_the_floor_are_called_noise(
    numerator: bench.Case, denominator: bench.Case, rounds: list[float], note: str
) -> None:
    result = bench.BenchResult(
        width=8,
        height=8,
        quality=90,
        jpeg_bytes=1,
        payload_bytes=1,
        rounds=len(rounds),
        converged=True,
        spread=0.05,
        calls={},
        polls={numerator: [r * 1e-3 for r in rounds], denominator: [1e-3] * len(rounds)},
        stages={},
    )
    (comparison,) = result.comparisons()
    assert comparison.ratio.median == pytest.approx(sorted(rounds)[1])
    assert comparison.note.startswith(note) and bool(comparison.note) == bool(note)
    assert comparison.note in result.table()
