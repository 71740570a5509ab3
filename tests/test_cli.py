"""The `lumo-frames` command, run for real as a subprocess against a real redis-server."""

from __future__ import annotations

import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest
import simplejpeg

from lumo_sdk import __version__
from lumo_sdk.cli import main
from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import bundled_executable, free_port
from lumo_sdk.synthetic import SyntheticStream

# Generous bounds for a subprocess on a busy shared machine: a hang fails, slowness does not.
RUN_TIMEOUT = 120


def cli(
    *args: str, env: dict[str, str] | None = None, cwd: str | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "lumo_sdk", *args],
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
        env=env,
        cwd=cwd,
    )


def error_line(proc: subprocess.CompletedProcess[str]) -> str:
    """The one line a failure prints on stderr."""
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("lumo-frames: error: "), lines[0]
    return lines[0]


class LineReader:
    """Reads a child's stdout in the background, so that a test can wait for a line."""

    def __init__(self, proc: subprocess.Popen[str]) -> None:
        self.lines: queue.Queue[str] = queue.Queue()
        self.seen: list[str] = []
        assert proc.stdout is not None
        stream = proc.stdout
        self.thread = threading.Thread(target=lambda: [self.lines.put(x) for x in stream])
        self.thread.start()

    def wait_for(self, pattern: str, timeout: float = 60.0) -> str:
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no line matching {pattern!r} in {self.seen}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(line)
            if re.search(pattern, line):
                return line


@contextmanager
def running(
    *args: str, env: dict[str, str] | None = None
) -> Iterator[tuple[subprocess.Popen[str], LineReader]]:
    """The command started in the background, with its output lines; killed if still running
    at the end."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "lumo_sdk", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    lines = LineReader(proc)
    try:
        yield proc, lines
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=RUN_TIMEOUT)
        lines.thread.join(timeout=RUN_TIMEOUT)
        for pipe in (proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()


def finished_output(proc: subprocess.Popen[str], lines: LineReader) -> tuple[str, str]:
    """A run that has ended: its whole stdout (the lines already seen and the rest) and its
    stderr."""
    assert proc.stderr is not None
    errors = proc.stderr.read()
    lines.thread.join(timeout=60)
    while not lines.lines.empty():
        lines.seen.append(lines.lines.get_nowait())
    return "".join(lines.seen), errors


def summary_rows(text: str) -> dict[str, dict[str, str]]:
    """The summary table of a run's plain output: row name -> column -> cell."""
    lines = text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.split()[:3] == ["stream", "polls", "new"]]
    assert starts, f"no summary table in:\n{text}"
    header = lines[starts[-1]].split()
    rows = {}
    for line in lines[starts[-1] + 1 :]:
        cells = line.split()
        if len(cells) != len(header):
            break
        rows[cells[0]] = dict(zip(header, cells))
    return rows


def summary_count(text: str, what: str) -> int:
    """A count from the summary table: the total row's, or the one stream's."""
    rows = summary_rows(text)
    row = rows.get("total") or next(iter(rows.values()))
    return int(row[what].replace(",", ""))


def write_jpeg(path: Path, image: np.ndarray, quality: int = 90) -> bytes:
    data = simplejpeg.encode_jpeg(image, quality=quality, colorspace="BGR")
    path.write_bytes(data)
    return data


@pytest.fixture
def private_tmpdir(tmp_path: Path) -> dict[str, str]:
    """An environment whose temporary folder is ours, to see what the child leaves behind."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    return {**os.environ, "TMPDIR": str(tmp)}


@pytest.fixture
def silent_server() -> Iterator[int]:
    """A TCP port that accepts connections and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


# -- usage -------------------------------------------------------------------------------


def test_version() -> None:
    proc = cli("--version")
    assert proc.returncode == 0
    assert proc.stdout.strip() == f"lumo-frames {__version__}"


@pytest.mark.parametrize("command", ["demo", "publish", "watch", "bench"])
def test_help_of_each_command(command: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exc:
        main([command, "--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith(f"usage: lumo-frames {command}")
    assert "--redis-url" in out


@pytest.mark.parametrize(
    ("argv", "complaint"),
    [
        (["fly"], "invalid choice"),
        (["demo", "--streams", "0"], "must be at least 1"),
        (["demo", "--fps", "-3"], "must be between 0.01 and 1000"),
        (["demo", "--fps", "nan"], "must be between 0.01 and 1000"),
        (["demo", "--size", "640by360"], "expected WxH"),
        (["demo", "--size", "10x10"], "width 64.."),
        (["demo", "--seconds", "soon"], "invalid number"),
        (["publish", "--key", "k"], "one of the arguments --images --video --synthetic"),
        (["publish", "--key", "k", "--synthetic", "--video", "v.mp4"], "not allowed with"),
        (["publish", "--synthetic"], "--key"),
        (["publish", "--key", "k", "--synthetic", "--quality", "101"], "between 1 and 100"),
        (["watch"], "--key"),
        (["watch", "--key", "k", "--every", "0"], "must be at least 1"),
        (["watch", "--key", "k", "--encoder", "gif"], "invalid choice"),
        (["watch", "--key", "lumo:frames:x\n"], "empty or with surrounding white space"),
        (["publish", "--key", " k", "--synthetic"], "empty or with surrounding white space"),
        (["watch", "--key", ""], "empty or with surrounding white space"),
        (["bench", "--quality", "0"], "between 1 and 100"),
    ],
)
def test_bad_usage_exits_2(
    argv: list[str], complaint: str, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(SystemExit) as exc:
        main(argv)
    assert exc.value.code == 2
    assert complaint in capsys.readouterr().err


def test_bad_usage_exit_status_from_the_console() -> None:
    proc = cli("demo", "--size", "huge")
    assert proc.returncode == 2
    assert "invalid size 'huge'" in proc.stderr


# -- demo ----------------------------------------------------------------------------------


def test_demo_on_its_embedded_server(private_tmpdir: dict[str, str]) -> None:
    proc = cli("demo", "--seconds", "2", "--streams", "2", env=private_tmpdir)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "cam0" in out and "cam1" in out
    assert summary_count(out, "new") > 0
    # what waiting for changes saved, against polling
    assert re.search(r"Waiting for changes: [\d,]+ reads for [\d,]+ new frames", out)
    assert "a poll every 0.01 s would have read the keys about" in out
    # the private server is stopped and its folder removed
    assert os.listdir(private_tmpdir["TMPDIR"]) == []


def test_demo_on_a_given_server(redis_url: str) -> None:
    proc = cli(
        "demo", "--seconds", "1", "--streams", "1", "--size", "320x180", "--redis-url", redis_url
    )
    assert proc.returncode == 0, proc.stderr
    assert summary_count(proc.stdout, "new") > 0


def test_demo_ctrl_c_prints_the_summary_and_stops_its_server(
    private_tmpdir: dict[str, str],
) -> None:
    with running("demo", "--seconds", "600", "--streams", "1", env=private_tmpdir) as (
        proc,
        lines,
    ):
        lines.wait_for(r"cam0: .* polls/s")  # the first figures: the run is under way
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
        lines.wait_for(r"^cam0 +[\d,]+ +[\d,]+ ")  # the summary's row
    assert os.listdir(private_tmpdir["TMPDIR"]) == []


def test_demo_producers_stop_with_a_killed_demo(redis_url: str) -> None:
    psutil = pytest.importorskip("psutil")
    demo = ("demo", "--seconds", "600", "--streams", "2", "--size", "320x180")
    with running(*demo, "--redis-url", redis_url) as (proc, lines):
        lines.wait_for(r"cam0: .* polls/s")  # the producers run
        producers = psutil.Process(proc.pid).children(recursive=True)
        assert producers, "the producers run in a process of their own"
        proc.kill()  # no chance to stop them itself
        _, alive = psutil.wait_procs(producers, timeout=30)
        assert alive == [], "the producers outlived the demo"


# -- publish and watch ---------------------------------------------------------------------


def test_publish_two_jpegs_then_watch_saves_them(
    redis_url: str, stream_key: str, tmp_path: Path
) -> None:
    synth = SyntheticStream(320, 240)
    originals = [write_jpeg(tmp_path / f"in{i}.jpg", synth.frame(i + 10)) for i in range(2)]
    saved = tmp_path / "saved"
    watch = (
        "watch", "--key", stream_key, "--save", str(saved), "--frames", "2",
        "--seconds", "90", "--redis-url", redis_url,
    )  # fmt: skip
    with running(*watch) as (watcher, lines):
        lines.wait_for("waiting for the key")  # polling before anything is published
        pub = cli(
            "publish", "--key", stream_key, "--fps", "2", "--redis-url", redis_url,
            "--images", str(tmp_path / "in0.jpg"), str(tmp_path / "in1.jpg"),
        )  # fmt: skip
        assert pub.returncode == 0, pub.stderr
        assert "Published 2 frames" in pub.stdout
        assert watcher.wait(timeout=90) == 0
        lines.wait_for("Saved 2 frames")
    files = sorted(saved.iterdir())
    assert [f.name for f in files] == ["frame-00000000.jpg", "frame-00000001.jpg"]
    for path, original, index in zip(files, originals, (10, 11)):
        got = simplejpeg.decode_jpeg(path.read_bytes(), colorspace="BGR")
        assert np.array_equal(got, simplejpeg.decode_jpeg(original, colorspace="BGR"))
        assert synth.read_counter(got) == index


def read_frame(redis_url: str, key: str, colorspace: str = "BGR", encoder: str = "jpg"):
    with RedisWrapper(redis_url) as store:
        reader = FrameReader(store, key, LumoData("check", colorspace=colorspace), encoder)
        return reader.receive_metadata()


@pytest.mark.parametrize("encoder", ["png", "raw"])
def test_publish_other_images_through_the_encoders(
    redis_url: str, stream_key: str, tmp_path: Path, encoder: str
) -> None:
    from PIL import Image

    rgb = SyntheticStream(200, 100).frame(7)
    Image.fromarray(rgb).save(tmp_path / "in.png")
    proc = cli(
        "publish", "--key", stream_key, "--images", str(tmp_path / "in.png"),
        "--encoder", encoder, "--redis-url", redis_url,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    is_new, frame, record = read_frame(redis_url, stream_key, "RGB", encoder)
    assert is_new
    assert record["meta"]["encoder"] == encoder
    assert np.array_equal(frame, rgb)  # lossless encoders: the very pixels


def test_publish_synthetic_counts_frames(redis_url: str, stream_key: str) -> None:
    proc = cli(
        "publish", "--key", stream_key, "--synthetic", "--count", "3", "--fps", "50",
        "--size", "320x180", "--redis-url", redis_url,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    is_new, frame, record = read_frame(redis_url, stream_key)
    assert is_new
    assert record["meta"]["source"]["frame_id"] == 2
    assert SyntheticStream(320, 180).read_counter(frame) == 2


def test_publish_video(redis_url: str, stream_key: str, tmp_path: Path) -> None:
    cv2 = pytest.importorskip("cv2")
    synth = SyntheticStream(320, 240)
    path = str(tmp_path / "clip.avi")
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (320, 240))
    assert writer.isOpened()
    for i in range(5):
        writer.write(synth.frame(i))
    writer.release()
    proc = cli(
        "publish", "--key", stream_key, "--video", path, "--fps", "50", "--redis-url", redis_url
    )
    assert proc.returncode == 0, proc.stderr
    assert "Published 5 frames" in proc.stdout
    _, frame, record = read_frame(redis_url, stream_key)
    assert record["meta"]["source"]["frame_id"] == 4
    assert synth.read_counter(frame) == 4


def test_watch_prints_result_fields(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    lumo = LumoData("check")
    results = {"detections": [{"label": "person", "score": 0.9}], "model": "yolo"}
    payload = lumo.create_lumo_data(SyntheticStream(128, 64).frame(1), results=results)
    redis_wrapper.write_lumo_data(stream_key, payload)
    proc = cli(
        "watch", "--key", stream_key, "--results", "--frames", "1", "--seconds", "60",
        "--redis-url", redis_url,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    line = json.loads(proc.stdout)  # stdout: one JSON line per new frame, and nothing else
    assert line == {
        "frame_id": payload["meta"]["source"]["frame_id"],
        "ts": payload["meta"]["ts"],
        "stream": stream_key,
        "results": results,
    }
    assert summary_count(proc.stderr, "new") == 1


# -- errors --------------------------------------------------------------------------------


@pytest.mark.parametrize("via", ["PATH", "LUMO_REDIS_SERVER"])
@pytest.mark.parametrize("command", [["demo"], ["bench", "--size", "320x180"]])
def test_no_redis_server_found(tmp_path: Path, via: str, command: list[str]) -> None:
    env = {k: v for k, v in os.environ.items() if k != "LUMO_REDIS_SERVER"}
    env["PATH"] = str(tmp_path)  # no redis-server there; the interpreter is run by full path
    if via == "LUMO_REDIS_SERVER":
        env["LUMO_REDIS_SERVER"] = str(tmp_path / "no-such-redis-server")
    elif bundled_executable("valkey-server") is not None:
        # with nothing on PATH the server extra's server is the one used
        if command != ["demo"]:
            pytest.skip("the server extra's valkey-server is found: the demo case shows it")
        assert cli("demo", "--seconds", "1", env=env).returncode == 0
        return
    proc = cli(*command, env=env)
    assert proc.returncode == 1
    line = error_line(proc)
    assert "apt-get install redis-server" in line
    assert "--redis-url" in line


NOT_ANSWERING = [
    ["watch", "--key", "lumo:frames:x", "--seconds", "1"],
    ["publish", "--key", "lumo:frames:x", "--synthetic", "--count", "1"],
    ["demo", "--seconds", "1"],
    ["bench"],
]


@pytest.mark.parametrize("command", NOT_ANSWERING, ids=lambda c: c[0])
@pytest.mark.parametrize("server", ["refusing", "silent"])
def test_server_that_does_not_answer(
    command: list[str], server: str, silent_server: int, tmp_path: Path
) -> None:
    port = free_port() if server == "refusing" else silent_server
    url_file = tmp_path / "url"
    url_file.write_text(f"redis://:s3cret-pass@127.0.0.1:{port}/0\n")
    url_file.chmod(0o600)
    proc = cli(*command, "--redis-url-file", str(url_file), "--timeout", "0.5")
    assert proc.returncode == 1
    line = error_line(proc)
    assert f"Redis at redis://:***@127.0.0.1:{port}/0 does not answer" in line
    assert "s3cret" not in proc.stderr + proc.stdout


def test_password_from_the_environment_stays_hidden() -> None:
    env = {**os.environ, "LUMO_REDIS_URL": f"redis://user:hunter2@127.0.0.1:{free_port()}/0"}
    proc = cli("watch", "--key", "lumo:frames:x", "--seconds", "1", env=env)
    assert proc.returncode == 1
    assert "redis://user:***@127.0.0.1" in error_line(proc)
    assert "hunter2" not in proc.stderr + proc.stdout


def test_key_that_never_appears(redis_url: str, stream_key: str) -> None:
    proc = cli("watch", "--key", stream_key, "--seconds", "1", "--redis-url", redis_url)
    assert proc.returncode == 1
    assert f"key {stream_key!r} did not appear within 1 s" in error_line(proc)


def test_watch_names_a_key_that_holds_no_payload(
    redis_url: str, redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    redis_wrapper.client.set(stream_key, b"not json")
    proc = cli("watch", "--key", stream_key, "--seconds", "5", "--redis-url", redis_url)
    assert proc.returncode == 1
    assert stream_key in error_line(proc)


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (None, "cannot read image"),
        (b"\xff\xd8\xff\xe0 broken", "is not a valid JPEG file"),
        (b"plain text, not an image", "cannot decode image"),
    ],
)
def test_publish_bad_image_file(
    redis_url: str, stream_key: str, tmp_path: Path, content: bytes | None, message: str
) -> None:
    path = tmp_path / "in.jpg"
    if content is not None:
        path.write_bytes(content)
    proc = cli("publish", "--key", stream_key, "--images", str(path), "--redis-url", redis_url)
    assert proc.returncode == 1
    line = error_line(proc)
    assert message in line and "in.jpg" in line


@pytest.fixture
def without(tmp_path: Path):
    """An environment in which the named top-level modules fail to import, as if absent."""

    def make(*modules: str) -> dict[str, str]:
        shadow = tmp_path / "shadow"
        shadow.mkdir(exist_ok=True)
        for name in modules:
            (shadow / f"{name}.py").write_text(f'raise ImportError("No module named {name!r}")\n')
        path = os.pathsep.join(p for p in (str(shadow), os.environ.get("PYTHONPATH")) if p)
        return {**os.environ, "PYTHONPATH": path}

    return make


@pytest.mark.parametrize(
    ("command", "module", "extra"),
    [
        (["bench", "--plot", "out.png"], "matplotlib", "plot"),
        (["publish", "--key", "lumo:frames:x", "--video", "clip.avi"], "cv2", "video"),
        (["publish", "--key", "lumo:frames:x", "--images", "in.png"], "PIL", "png"),
    ],
)
def test_missing_extra_says_how_to_install_it(
    command: Sequence[str], module: str, extra: str, without, tmp_path: Path, redis_url: str
) -> None:
    (tmp_path / "in.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    proc = cli(*command, "--redis-url", redis_url, env=without(module), cwd=str(tmp_path))
    assert proc.returncode == 1
    assert f"pip install 'lumo-frame-reader[{extra}]'" in error_line(proc)


# -- pieces --------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [(64, 32), (320, 240), (1920, 1080), (120, 480)])
@pytest.mark.parametrize("index", [0, 9, 123456, 1000003])
def test_synthetic_counter_survives_jpeg(size: tuple[int, int], index: int) -> None:
    synth = SyntheticStream(*size, stream=3)
    frame = synth.frame(index)
    assert frame.shape == (size[1], size[0], 3) and frame.dtype == np.uint8
    jpeg = simplejpeg.encode_jpeg(frame, quality=50, colorspace="BGR")
    assert synth.read_counter(simplejpeg.decode_jpeg(jpeg, colorspace="BGR")) == index % 10**6


def test_synthetic_frames_move() -> None:
    synth = SyntheticStream(320, 180)
    assert not np.array_equal(synth.frame(1), synth.frame(2))
    gray = SyntheticStream(320, 180, colorspace="GRAY").frame(5)
    assert gray.shape == (180, 320)
