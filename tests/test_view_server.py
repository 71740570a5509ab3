"""`lumo-frames view` over HTTP: who may look, what /streams.json and /frame answer, bounds,
the latest-only hand-off to viewers, and a clean stop."""

from __future__ import annotations

import asyncio
import json
import signal
import time
import urllib.error
import urllib.request
import uuid
from collections.abc import Iterator
from typing import Any

import pytest

pytest.importorskip("aiohttp")

from view_process import WAIT, ViewProcess, publish, view_process

from lumo_sdk.cli import main
from lumo_sdk.redis import RedisWrapper
from lumo_sdk.view.hub import Hub
from lumo_sdk.view.tiles import Tile

TOKEN = "a-test-token-of-some-length"
BOX = {"detections": [{"label": "cup", "box": [10, 10, 60, 50], "score": 0.5}]}


def get(url: str, headers: dict[str, str] | None = None) -> tuple[int, dict[str, str], bytes]:
    request = urllib.request.Request(url, headers=headers or {})
    opener = urllib.request.build_opener(_NoRedirect)
    try:
        with opener.open(request, timeout=WAIT) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as exc:
        return exc.code, dict(exc.headers), exc.read()


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args: object, **kwargs: object) -> None:
        return None


def streams(url: str, **headers: str) -> dict[str, dict[str, object]]:
    status, _, body = get(url + "streams.json", headers)
    assert status == 200, body
    return {s["key"]: s for s in json.loads(body)["streams"]}


def wait_for(what: object, timeout: float = WAIT) -> None:
    deadline = time.monotonic() + timeout
    while not what():  # type: ignore[operator]
        assert time.monotonic() < deadline, "not seen in time"
        time.sleep(0.05)


@pytest.fixture(scope="module")
def prefix() -> str:
    return f"lumo:vs-{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def store(redis_url: str) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(redis_url)
    yield wrapper
    wrapper.close()


@pytest.fixture(scope="module")
def guarded(redis_url: str, prefix: str, store: RedisWrapper) -> Iterator[ViewProcess]:
    """A view with a token, small caps and one viewer at most."""
    publish(store, f"{prefix}:small", (0, 0, 255), 1, BOX, width=64, height=32)
    publish(store, f"{prefix}:big", (0, 0, 255), 1, BOX, width=320, height=180)
    for encoder in ("png", "raw"):
        publish(store, f"{prefix}:{encoder}", (0, 0, 255), 1, encoder=encoder, width=64, height=32)
    store.client.set(f"{prefix}:huge", b'{"meta": {"ts": 1}, "frame": "' + b"A" * 300_000 + b'"}')
    publish(store, f"{prefix}:going", (0, 0, 255), 1, width=64, height=32)
    with view_process(
        redis_url,
        "--pattern", f"{prefix}:*",
        "--max-pixels", "10000",
        "--max-payload-bytes", "200000",
        "--max-viewers", "1",
        token=TOKEN,  # from the environment, out of the process list
    ) as view:  # fmt: skip
        yield view


def test_every_request_needs_the_token(guarded: ViewProcess) -> None:
    base = guarded.url.split("?")[0]
    assert guarded.url.endswith(f"?token={TOKEN}")
    for path in ("", "streams.json", "static/view.js", "ws"):
        status, _, body = get(base + path)
        assert status == 401, path
        assert b"token" in body
        assert get(base + path, {"Authorization": "Bearer " + TOKEN[:-1] + "x"})[0] == 401
    assert get(base + "streams.json", {"Authorization": "Bearer " + TOKEN})[0] == 200
    # ?token= once: a cookie, and the token out of the address bar
    status, headers, _ = get(guarded.url)
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, headers, page = get(base, {"Cookie": cookie.split(";")[0]})
    assert status == 200 and b"/static/view.js" in page
    csp = headers["Content-Security-Policy"]
    assert "script-src 'self'" in csp and "unsafe-inline" not in csp


def test_streams_json_and_frame_and_the_caps(
    guarded: ViewProcess, prefix: str, store: RedisWrapper
) -> None:
    auth = {"Authorization": "Bearer " + TOKEN}
    base = guarded.url.split("?")[0]
    wait_for(lambda: len(streams(base, **auth)) == 6)
    listed = streams(base, **auth)
    small = listed[f"{prefix}:small"]
    assert small["state"] == "live" and small["frame_id"] == 1
    assert small["shape"] == [32, 64, 3] and small["encoder"] == "jpg"
    assert small["results"] == ["detections"] and isinstance(small["age"], float)
    big = listed[f"{prefix}:big"]
    assert big["state"] == "error" and "max_pixels=10000" in str(big["error"])
    status, headers, jpeg = get(base + f"frame?key={prefix}:small", auth)
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    assert jpeg.startswith(b"\xff\xd8")
    assert get(base + f"frame?key={prefix}:big", auth)[0] == 404
    huge = listed[f"{prefix}:huge"]
    assert huge["state"] == "error" and "max_payload_bytes" in str(huge["error"])
    # PNG and RAW frames are sent as JPEG, encoded once
    for encoder in ("png", "raw"):
        assert listed[f"{prefix}:{encoder}"]["encoder"] == encoder
        status, headers, jpeg = get(base + f"frame?key={prefix}:{encoder}", auth)
        assert status == 200 and jpeg.startswith(b"\xff\xd8")
    # a deleted key: gone
    store.client.delete(f"{prefix}:going")
    wait_for(lambda: streams(base, **auth)[f"{prefix}:going"]["state"] == "gone")


def test_the_viewers_are_bounded(guarded: ViewProcess) -> None:
    aiohttp = pytest.importorskip("aiohttp")
    base = guarded.url.split("?")[0]

    async def two() -> int:
        headers = {"Authorization": "Bearer " + TOKEN}
        async with aiohttp.ClientSession(headers=headers) as session:
            async with session.ws_connect(base + "ws") as first:
                hello = await first.receive_json(timeout=WAIT)
                assert hello["type"] == "clock"
                try:
                    async with session.ws_connect(base + "ws"):
                        return 101
                except aiohttp.WSServerHandshakeError as exc:
                    return exc.status

    assert asyncio.run(two()) == 503


def test_a_loopback_view_answers_its_own_origin_only(redis_url: str, prefix: str) -> None:
    with view_process(redis_url, "--pattern", f"{prefix}:none:*") as view:
        assert get(view.url + "streams.json")[0] == 200
        port = view.url.rsplit(":", 1)[1].strip("/")
        # a page elsewhere that renamed itself to this address (DNS rebinding)
        assert get(view.url + "streams.json", {"Host": f"evil.example:{port}"})[0] == 421
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13"}
        upgrade["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ=="
        assert get(view.url + "ws", {**upgrade, "Origin": "http://evil.example"})[0] == 403
        view.process.send_signal(signal.SIGTERM)
        assert view.process.wait(WAIT) == 143


@pytest.mark.parametrize(
    ("argv", "fragment"),
    [
        (["--host", "0.0.0.0"], "outside the loopback"),
        (["--host", "::"], "outside the loopback"),
        (["--host", "192.0.2.7"], "give --token"),
        (["--host", "view.example"], "outside the loopback"),
        (["--token", "short"], "at least 16 characters"),
        (["LUMO_VIEW_TOKEN=short"], "at least 16 characters"),
    ],
)
def test_an_exposed_bind_without_a_token_is_refused(
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
    argv: list[str],
    fragment: str,
) -> None:
    monkeypatch.delenv("LUMO_VIEW_TOKEN", raising=False)
    for word in [w for w in argv if w.startswith("LUMO_VIEW_TOKEN=")]:
        monkeypatch.setenv(*word.split("=", 1))
        argv = [w for w in argv if w != word]
    assert main(["view", *argv]) == 2
    assert fragment in capsys.readouterr().err


def test_the_demo_serves_its_streams_with_the_box_of_the_moving_square(redis_url: str) -> None:
    import struct

    from lumo_sdk.synthetic import SyntheticStream

    aiohttp = pytest.importorskip("aiohttp")
    argv = ("--view", "--streams", "1", "--size", "320x180", "--redis-url", redis_url)
    with view_process(redis_url, *argv, command="demo") as demo:

        async def first_frame() -> dict[str, object]:
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(demo.url + "ws") as ws:
                    while True:
                        message = await ws.receive(timeout=WAIT)
                        if message.type == aiohttp.WSMsgType.BINARY:
                            (length,) = struct.unpack(">I", message.data[:4])
                            header = json.loads(message.data[4 : 4 + length])
                            if header["state"] == "live":
                                return header  # type: ignore[no-any-return]

        header = asyncio.run(first_frame())
    assert str(header["key"]).startswith("lumo:demo:cam0-")
    (detection,) = header["boxes"]["detections"]  # type: ignore[index]
    assert detection["label"] == "square"
    expected = SyntheticStream(320, 180, stream=0).square_box(int(header["frame_id"]))  # type: ignore[call-overload]
    assert detection["box"] == [float(v) for v in expected]


def test_a_server_that_does_not_answer_is_said_at_once(
    capsys: pytest.CaptureFixture[str],
) -> None:
    import socket

    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    url = f"redis://:sekrit@127.0.0.1:{port}/0"
    assert main(["view", "--port", "0", "--redis-url", url]) == 1
    err = capsys.readouterr().err
    assert "does not answer" in err and "sekrit" not in err


def test_a_lost_server_shows_on_every_tile(server: Any) -> None:
    key = f"lumo:vs-{uuid.uuid4().hex[:8]}:cam"
    with RedisWrapper(server.url) as own:
        publish(own, key, (0, 0, 255), 1, width=64, height=32)
    with view_process(server.url, key) as view:
        wait_for(lambda: streams(view.url).get(key, {}).get("state") == "live")
        server.stop()
        wait_for(lambda: streams(view.url)[key]["state"] == "error")
        assert "does not answer" in str(streams(view.url)[key]["error"])


def test_a_viewer_that_does_not_read_holds_one_tile_per_stream() -> None:
    async def flood() -> tuple[int, list[str], bytes | None]:
        hub = Hub(max_viewers=2)
        viewer = hub.join()
        assert viewer is not None
        for i in range(500):
            for key in ("a", "b"):
                hub.put(Tile(key=key, state="live", arrived=0.0, frame_id=i, jpeg=b"x" * 10))
        return viewer.pending, await viewer.marked(), hub.message("a")

    pending, keys, message = asyncio.run(flood())
    assert pending == 2 and keys == ["a", "b"]
    assert message is not None and b'"frame_id":499' in message
