"""`lumo-frames check`: one verdict per key against a real server, and its exit status."""

from __future__ import annotations

import json
import time
import uuid

import numpy as np
import orjson
import pytest

from lumo_sdk.cli import main
from lumo_sdk.redis import LumoData, RedisWrapper


def fresh(name: str) -> str:
    return f"lumo:check-{uuid.uuid4().hex[:8]}:{name}"


@pytest.fixture
def keys(redis_wrapper: RedisWrapper) -> dict[str, str]:
    """A usable payload, one in milliseconds, one with its frame under meta, a hash, none."""
    data = LumoData("cam").create_lumo_data(
        np.zeros((16, 24, 3), np.uint8), frame_id=9, results={"detections": []}
    )
    named = {n: fresh(n) for n in ("good", "millis", "nested", "hash", "missing")}
    client = redis_wrapper.client
    client.set(named["good"], orjson.dumps(data))
    client.set(
        named["millis"], orjson.dumps({**data, "meta": {**data["meta"], "ts": time.time() * 1e3}})
    )
    client.set(named["nested"], orjson.dumps({"meta": {**data["meta"], "frame": data["frame"]}}))
    client.hset(named["hash"], "a", "b")
    return named


def check(capsys: pytest.CaptureFixture[str], url: str, *argv: str) -> tuple[int, str, str]:
    status = main(["check", "--redis-url", url, *argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_a_usable_payload_is_described(
    capsys: pytest.CaptureFixture[str], redis_url: str, keys: dict[str, str]
) -> None:
    status, out, _ = check(capsys, redis_url, keys["good"])
    assert status == 0
    assert f"{keys['good']}: usable" in out
    assert "encoder jpg, image 16x24x3" in out and "frame_id 9" in out
    assert "result fields: detections (array)" in out


@pytest.mark.parametrize(
    ("name", "field", "fragment"),
    [
        ("millis", "meta.ts", "looks like milliseconds"),
        ("nested", "frame", "frame found under meta"),
        ("hash", "payload", "WRONGTYPE"),
        ("missing", "payload", "no value under this key"),
    ],
)
def test_each_problem_names_key_field_and_fix(
    capsys: pytest.CaptureFixture[str],
    redis_url: str,
    keys: dict[str, str],
    name: str,
    field: str,
    fragment: str,
) -> None:
    status, out, _ = check(capsys, redis_url, keys["good"], keys[name])
    assert status == 1
    assert f"{keys[name]}: NOT USABLE" in out
    assert f"  {field}: " in out and fragment in out and "    fix: " in out


def test_json_gives_one_object_per_key_in_order(
    capsys: pytest.CaptureFixture[str], redis_url: str, keys: dict[str, str]
) -> None:
    status, out, _ = check(capsys, redis_url, "--json", keys["good"], keys["millis"])
    assert status == 1
    good, millis = (json.loads(line) for line in out.splitlines())
    assert (good["key"], good["usable"], good["image_shape"]) == (keys["good"], True, [16, 24, 3])
    assert millis["usable"] is False
    assert [p["field"] for p in millis["problems"]] == ["meta.ts"]


def test_a_server_that_does_not_answer_is_status_2(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = check(capsys, "redis://127.0.0.1:1/0", "--timeout", "1", "k")
    assert status == 2 and out == ""
    assert "does not answer" in err


def test_no_key_is_a_usage_error(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exit_:
        main(["check"])
    assert exit_.value.code == 2
