"""`lumo-frames publish --images`, run as a subprocess against a real redis-server."""

from __future__ import annotations

import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest
import simplejpeg

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.synthetic import SyntheticStream

RUN_TIMEOUT = 120


def publish(redis_url: str, key: str, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "lumo_sdk", "publish", "--key", key, "--fps", "50", *args,
         "--redis-url", redis_url],
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )  # fmt: skip


def png_bytes(image: np.ndarray) -> bytes:
    import io

    from PIL import Image

    out = io.BytesIO()
    Image.fromarray(image[:, :, ::-1]).save(out, format="PNG")
    return out.getvalue()


def test_a_folder_stands_for_its_images_in_name_order(
    redis_url: str, stream_key: str, tmp_path: Path
) -> None:
    pytest.importorskip("PIL")
    synth = SyntheticStream(160, 96)
    folder = tmp_path / "shots"
    folder.mkdir()
    (folder / "frame-1.PNG").write_bytes(png_bytes(synth.frame(1)))
    for index in (2, 10):
        jpeg = simplejpeg.encode_jpeg(synth.frame(index), quality=90, colorspace="BGR")
        (folder / f"frame-{index}.jpg").write_bytes(jpeg)
    # not images: skipped, not refused
    (folder / "notes.txt").write_text("shot on a sunny day\n")
    (folder / ".frame-99.jpg").write_bytes(b"editor backup")
    (folder / "more.jpg").mkdir()

    proc = publish(redis_url, stream_key, "--images", str(folder))
    assert proc.returncode == 0, proc.stderr
    published = [
        line.split()[1] for line in proc.stdout.splitlines() if line.startswith("published")
    ]
    assert published == [str(folder / n) for n in ("frame-1.PNG", "frame-2.jpg", "frame-10.jpg")]
    with RedisWrapper(redis_url) as store:
        is_new, frame = FrameReader(store, stream_key, LumoData("check")).get_frame()
    assert is_new and synth.read_counter(frame) == 10


@pytest.mark.parametrize(
    ("files", "message"),
    [
        ({}, "holds no image files (.jpg, .jpeg, .png"),
        ({"readme.txt": b"hello"}, "holds no image files"),
    ],
)
def test_a_folder_without_images_is_refused(
    redis_url: str, stream_key: str, tmp_path: Path, files: dict[str, bytes], message: str
) -> None:
    folder = tmp_path / "empty"
    folder.mkdir()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    proc = publish(redis_url, stream_key, "--images", str(folder))
    assert proc.returncode == 1
    line = proc.stderr.strip()
    assert line.startswith(f"lumo-frames: error: folder {str(folder)!r} {message}"), line


def truncated_png() -> bytes:
    data = png_bytes(SyntheticStream(160, 96).frame(3))
    return data[: len(data) // 2]


def huge_png_header() -> bytes:
    """A PNG whose header says 10000 x 10000 pixels, with hardly any pixel data."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", 10000, 10000, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0" * 64)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def huge_jpeg_header() -> bytes:
    """A small JPEG whose frame header says 10000 x 10000 pixels."""
    jpeg = bytearray(simplejpeg.encode_jpeg(SyntheticStream(160, 96).frame(5), colorspace="BGR"))
    sof = jpeg.index(b"\xff\xc0")
    jpeg[sof + 5 : sof + 9] = struct.pack(">HH", 10000, 10000)
    return bytes(jpeg)


def valid_header_broken_body() -> bytes:
    jpeg = simplejpeg.encode_jpeg(SyntheticStream(160, 96).frame(4), quality=90, colorspace="BGR")
    return jpeg[: len(jpeg) // 3]


def test_a_device_is_not_read(redis_url: str, stream_key: str) -> None:
    # /dev/zero would never end: refused before a byte is read
    proc = publish(redis_url, stream_key, "--images", "/dev/zero")
    assert proc.returncode == 1
    assert proc.stderr.strip() == "lumo-frames: error: image '/dev/zero' is not a regular file"


@pytest.mark.parametrize(
    ("name", "content", "encoder", "says"),
    [
        ("notes.png", b"plain text, not an image\n", "jpg", "it holds text ('plain text, not an"),
        ("noise.png", bytes(range(7, 200)), "jpg", "it starts with the bytes 07 08 09 0a"),
        ("empty.png", b"", "jpg", "the file is empty"),
        ("half.png", None, "jpg", "damaged or truncated"),
        # decoded (not sent as it is) for another encoder: the decode's failure is named too
        ("half.jpg", b"jpeg", "png", "is not a valid JPEG file"),
        # refused before a pixel is decoded
        ("huge.png", b"huge png", "jpg", "of 10000x10000 is over 50000000 pixels"),
        ("huge.jpg", b"huge jpeg", "png", "of 10000x10000 is over 50000000 pixels"),
    ],
)
def test_a_file_that_is_not_a_readable_image_is_named_with_what_is_wrong(
    redis_url: str, stream_key: str, tmp_path: Path, name: str, content: bytes | None,
    encoder: str, says: str,
) -> None:  # fmt: skip
    pytest.importorskip("PIL")
    made = {
        b"jpeg": valid_header_broken_body,
        b"huge png": huge_png_header,
        b"huge jpeg": huge_jpeg_header,
    }
    content = truncated_png() if content is None else made.get(content, lambda c=content: c)()
    path = tmp_path / name
    path.write_bytes(content)
    proc = publish(redis_url, stream_key, "--images", str(path), "--encoder", encoder)
    assert proc.returncode == 1
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("lumo-frames: error: ") and repr(str(path)) in lines[0]
    assert says in lines[0]
    assert "BytesIO" not in lines[0] and " at 0x" not in lines[0]


@pytest.mark.parametrize(
    ("source", "complaint"),
    [
        ("97", "cannot open video 'device 97'"),
        ("rtsp://127.0.0.1:{port}/none", "cannot open video 'rtsp://127.0.0.1:"),
        ("rtsp://user:hunter2@127.0.0.1:{port}/none", "rtsp://user:***@127.0.0.1:"),
        ("no-such-clip.mp4", "no such file (a device index or URL?)"),
    ],
)
def test_video_takes_what_video_capture_takes(
    source: str, complaint: str, redis_url: str, stream_key: str
) -> None:
    pytest.importorskip("cv2")
    from lumo_sdk.redis.server import free_port

    proc = publish(redis_url, stream_key, "--video", source.format(port=free_port()))
    assert proc.returncode == 1, proc.stderr
    assert complaint in proc.stderr and "Traceback" not in proc.stderr
    assert "hunter2" not in proc.stderr


def test_publish_carries_on_when_the_server_comes_back(stream_key: str) -> None:
    from test_cli import running

    from lumo_sdk.redis.server import EmbeddedRedis

    server = EmbeddedRedis().start()
    try:
        argv = ("publish", "--synthetic", "--size", "128x64", "--fps", "20", "--key",
                stream_key, "--timeout", "0.5", "--redis-url", server.url)  # fmt: skip
        with running(*argv) as (proc, lines):
            lines.wait_for(r"^published \d+ frames")
            server.kill()
            lines.wait_for(r"lost: .*; retrying")
            server.restart()
            lines.wait_for("answers again")
            with RedisWrapper(server.url) as store:
                payload = store.read_lumo_data(redis_key=stream_key)
            assert payload is not None  # written after the restart
            proc.terminate()
            assert proc.wait(timeout=60) == 143
            lines.wait_for(r"^Published \d+ frames")
    finally:
        server.stop()


def test_publish_gives_up_on_a_server_that_stays_away(stream_key: str) -> None:
    from test_cli import running

    from lumo_sdk.redis.server import EmbeddedRedis

    server = EmbeddedRedis().start()
    try:
        argv = ("publish", "--synthetic", "--size", "128x64", "--fps", "20", "--key",
                stream_key, "--timeout", "0.5", "--retry-for", "1",
                "--redis-url", server.url)  # fmt: skip
        with running(*argv) as (proc, lines):
            lines.wait_for(r"^published \d+ frames")
            server.kill()
            assert proc.wait(timeout=60) == 1
            assert proc.stderr is not None
            err = proc.stderr.read()
    finally:
        server.stop()
    assert err.count("\n") == 1 and "gave up after 1 s" in err
    assert "refused; gave up" in err or "answer: " in err  # no ".;" between the two
    assert ".;" not in err
