"""docs/troubleshooting.md against the real messages: each one is made here, against a real
server, and must match an entry of the page; every entry of the page must be made here."""

from __future__ import annotations

import re
import time
import uuid
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
import orjson
import pytest
import redis

from lumo_sdk.cli import main
from lumo_sdk.redis import Encoder, FrameStream, LumoData, PayloadWarning, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader

PAGE = Path(__file__).resolve().parent.parent / "docs" / "troubleshooting.md"
ENTRY = re.compile(r"^### `(.+)`$", re.MULTILINE)
DEAD = "redis://127.0.0.1:1/0"


def templates() -> list[str]:
    return ENTRY.findall(PAGE.read_text(encoding="utf-8"))


def matches(template: str, message: str) -> bool:
    pattern = "".join(
        ".+?" if part.startswith("<") else re.escape(part)
        for part in re.split(r"(<[^>]+>)", template)
    )
    return re.fullmatch(pattern, message, re.DOTALL) is not None


class Made:
    """What the cases need: a server, a fresh key, and the CLI's last error line."""

    def __init__(self, url: str, store: RedisWrapper, capsys: pytest.CaptureFixture[str]) -> None:
        self.url, self.store, self.capsys = url, store, capsys

    def key(self) -> str:
        return f"lumo:trouble:{uuid.uuid4().hex[:8]}"

    def cli_error(self, *argv: str) -> str:
        try:
            main(list(argv))
        except SystemExit:
            pass
        err = self.capsys.readouterr().err.strip().splitlines()[-1]
        return err.split(": error: ", 1)[1]

    def read_error(self, value: bytes, encoder: str = Encoder.JPG, **data: object) -> str:
        key = self.key()
        self.store.client.set(key, value)
        stream = LumoData("cam", **data)  # type: ignore[arg-type]
        reader = FrameReader(self.store, key, stream, encoder)
        with pytest.raises(ValueError) as failed:
            reader.get_frame()
        return str(failed.value)

    def warning(self, ts: object) -> str:
        key = self.key()
        self.store.write_lumo_data(key, {"meta": {"ts": ts, "source": {"frame_id": 1}}})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            FrameStream(FrameReader(self.store, key, LumoData("cam"))).read(timeout=5)
        (said,) = [str(w.message) for w in caught if w.category is PayloadWarning]
        return said


def good(**meta: object) -> dict[str, object]:
    data = LumoData("cam").create_lumo_data(np.zeros((8, 8, 3), np.uint8))
    data["meta"].update(meta)
    return data


def _read_dead(m: Made) -> str:
    with RedisWrapper(DEAD, socket_connect_timeout=1) as dead:
        with pytest.raises(redis.ConnectionError) as failed:
            FrameReader(dead, "lumo:frames:cam-1", LumoData("cam-1")).get_frame()
    return str(failed.value)


def _hash(m: Made) -> str:
    key = m.key()
    m.store.client.hset(key, "a", "b")
    return m.cli_error("watch", "--key", key, "--seconds", "1", "--redis-url", m.url)


def _publish_over(m: Made) -> str:
    key = m.key()
    m.store.client.set(key, b"[1,")
    return m.cli_error("publish", "--synthetic", "--count", "1", "--key", key, "--redis-url", m.url)


def _timeout(m: Made) -> str:
    with pytest.raises(TimeoutError) as failed:
        FrameStream(FrameReader(m.store, m.key(), LumoData("cam"))).read(timeout=0.05)
    return str(failed.value)


def _raw(m: Made) -> str:
    data = good(encoder="raw", shape=[2, 2, 3])
    return m.read_error(orjson.dumps(data), Encoder.AUTO)


CASES: dict[str, Callable[[Made], str]] = {
    "no server": lambda m: m.cli_error("check", "k", "--redis-url", DEAD),
    "a read with no server": _read_dead,
    "a URL with a newline": lambda m: m.cli_error("check", "k", "--redis-url", "redis://h\n/0"),
    "another type": _hash,
    "not JSON": lambda m: m.read_error(b'{"meta": {"ts": 1,}'),
    "no stamps": lambda m: m.read_error(b'{"meta": {}, "frame": ""}'),
    "too large": lambda m: _too_large(m),
    "publish over a bad value": _publish_over,
    "invalid base64": lambda m: m.read_error(orjson.dumps({**good(), "frame": "QU I="})),
    "raw of another shape": _raw,
    "another encoder": lambda m: m.read_error(orjson.dumps(good(encoder="png"))),
    "too many pixels": lambda m: m.read_error(orjson.dumps(good()), max_pixels=10),
    "another version": lambda m: m.read_error(orjson.dumps(good(version=3))),
    "ts in milliseconds": lambda m: m.warning(time.time() * 1000),
    "ts as text": lambda m: m.warning("12:00"),
    "no new frame": _timeout,
}


def _too_large(m: Made) -> str:
    key = m.key()
    m.store.client.set(key, orjson.dumps(good()))
    with RedisWrapper(m.url, max_payload_bytes=100) as small:
        with pytest.raises(ValueError) as failed:
            small.read_lumo_data(key)
    return str(failed.value)


@pytest.fixture
def made(redis_url: str, redis_wrapper: RedisWrapper, capsys: pytest.CaptureFixture[str]) -> Made:
    return Made(redis_url, redis_wrapper, capsys)


@pytest.mark.parametrize("case", CASES)
def test_each_message_has_its_entry(case: str, made: Made) -> None:
    message = CASES[case](made)
    found = [t for t in templates() if matches(t, message)]
    assert len(found) == 1, f"{message!r} matches {found}"


def test_every_entry_is_a_message_the_cases_make(made: Made) -> None:
    messages = [make(made) for make in CASES.values()]
    assert [t for t in templates() if not any(matches(t, m) for m in messages)] == []
