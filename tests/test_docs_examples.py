"""The code blocks of the documentation pages, run as a user would run them, against a real
server: each producer's frames must be what a reader reads and what the checker calls usable."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from lumo_sdk.redis import Encoder, FrameStream, LumoData, RedisWrapper
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.payload_check import check_payload
from lumo_sdk.redis.server import find_redis_cli

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def blocks(page: str, language: str) -> list[str]:
    text = (DOCS / page).read_text(encoding="utf-8")
    return [body for lang, body in BLOCK.findall(text) if lang == language]


@pytest.fixture
def cli_dir(tmp_path: Path) -> Path:
    """A folder whose redis-cli is the one the tests' servers come with."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "redis-cli").symlink_to(find_redis_cli())
    return folder


# Blocks that are not run, and why: installing is what the test run was made with.
NOT_RUN = {"pip install '.[server]'"}


def environment(redis_url: str, cli_dir: Path) -> dict[str, str]:
    env = {**os.environ, "LUMO_REDIS_URL": redis_url}
    env["PATH"] = f"{cli_dir}{os.pathsep}{Path(sys.executable).parent}{os.pathsep}{env['PATH']}"
    return env


def run(argv: list[str], redis_url: str, cli_dir: Path, cwd: Path) -> str:
    env = environment(redis_url, cli_dir)
    done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize(("language", "key"), [("python", "cam-1"), ("sh", "cam-2")])
def test_the_payload_pages_producers_write_what_a_reader_reads(
    language: str, key: str, redis_url: str, cli_dir: Path, tmp_path: Path
) -> None:
    (producer,) = [b for b in blocks("payload.md", language) if "frame_id" in b]
    stream = LumoData(key)
    with RedisWrapper(redis_url) as store:
        store.client.delete(stream.redis_key)
        script = tmp_path / ("producer.py" if language == "python" else "producer.sh")
        script.write_text(producer, encoding="utf-8")
        argv = (
            [sys.executable, str(script)] if language == "python" else ["bash", "-e", str(script)]
        )
        run(argv, redis_url, cli_dir, tmp_path)
        (value,) = store.read_many_raw([stream.redis_key])
        assert isinstance(value, bytes)
        report = check_payload(stream.redis_key, value)
        assert report.problems == [] and report.image_shape == [48, 64, 3]
        assert report.age is not None and 0 <= report.age < 60
        frame = FrameStream(FrameReader(store, stream.redis_key, stream, Encoder.AUTO)).read(5)
        assert frame.image is not None and frame.image.shape == (48, 64, 3)


def test_the_payload_pages_check_block_finds_both_producers_streams_usable(
    redis_url: str, cli_dir: Path, tmp_path: Path
) -> None:
    for language in ("python", "sh"):
        (producer,) = [b for b in blocks("payload.md", language) if "frame_id" in b]
        script = tmp_path / f"producer.{language}"
        script.write_text(producer, encoding="utf-8")
        run(
            [sys.executable if language == "python" else "bash", str(script)],
            redis_url,
            cli_dir,
            tmp_path,
        )
    (check,) = [b for b in blocks("payload.md", "sh") if b.startswith("lumo-frames check")]
    out = run(["bash", "-ec", check], redis_url, cli_dir, tmp_path)
    assert "lumo:frames:cam-1: usable" in out and "lumo:frames:cam-2: usable" in out


def test_the_quick_starts_blocks_run(redis_url: str, cli_dir: Path, tmp_path: Path) -> None:
    shell = [b for b in blocks("quickstart.md", "sh") if not any(n in b for n in NOT_RUN)]
    assert len(shell) == 1 and "lumo-frames demo" in shell[0]
    env = {k: v for k, v in environment(redis_url, cli_dir).items() if k != "LUMO_REDIS_URL"}
    demo = subprocess.run(
        ["bash", "-ec", shell[0]], env=env, capture_output=True, text=True, timeout=120
    )
    assert demo.returncode == 0 and "Summary" in demo.stdout, demo.stdout + demo.stderr
    producer, consumer = blocks("quickstart.md", "python")
    (tmp_path / "producer.py").write_text(producer, encoding="utf-8")
    (tmp_path / "consumer.py").write_text(consumer, encoding="utf-8")
    with RedisWrapper(redis_url) as store:  # the payload page's producer wrote RAW frames there
        store.client.delete(LumoData("cam-1").redis_key)
    env = environment(redis_url, cli_dir)
    reading = subprocess.Popen(
        [sys.executable, "consumer.py"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        run([sys.executable, "producer.py"], redis_url, cli_dir, tmp_path)
        out, err = reading.communicate(timeout=60)
    finally:
        if reading.poll() is None:
            reading.kill()
            reading.wait()
    assert reading.returncode == 0, err
    lines = out.splitlines()
    assert len(lines) == 10 and all("(360, 640, 3) [{'label': 'person'" in line for line in lines)
