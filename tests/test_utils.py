from __future__ import annotations

import subprocess
import sys

import pytest

from lumo_sdk.redis import Encoder, gen_redis_key_local, parse_redis_key


def test_encoder_names_are_plain_text() -> None:
    assert (Encoder.JPG, Encoder.PNG, Encoder.RAW) == ("jpg", "png", "raw")
    assert all(type(v) is str for v in (Encoder.JPG, Encoder.PNG, Encoder.RAW))


@pytest.mark.parametrize(
    ("args", "key"),
    [
        (("cam-1",), "lumo:frames:cam-1"),
        (("cam-1", "detections"), "lumo:detections:cam-1"),
        (("Kamera_ü.7", "frames"), "lumo:frames:Kamera_ü.7"),
    ],
)
def test_key_of_a_stream(args: tuple[str, ...], key: str) -> None:
    assert gen_redis_key_local(*args) == key
    src_id, module = parse_redis_key(key)
    assert gen_redis_key_local(src_id, module) == key and src_id == args[0]


@pytest.mark.parametrize(
    ("key", "words"),
    [
        ("frames:cam-1", "not a stream key of the form lumo:<module>:<src_id>"),
        ("lumo:frames", "not a stream key of the form"),
        ("lumo:a:b:c", "not a stream key of the form"),
        ("other:frames:cam-1", "not a stream key of the form"),
        ("lumo::cam-1", "module must not be empty"),
        ("lumo:frames:", "src_id must not be empty"),
        ("lumo:frames:cam 1", "white space"),
        ("lumo:frames:cam\x00", "control"),
    ],
)
def test_keys_not_made_by_gen_redis_key_local_are_refused(key: str, words: str) -> None:
    with pytest.raises(ValueError, match=repr(key).replace("\\", "\\\\")) as info:
        parse_redis_key(key)
    assert words in str(info.value)
    with pytest.raises(TypeError, match="must be a str"):
        parse_redis_key(b"lumo:frames:cam")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("src_id", "module", "part", "what"),
    [
        ("", "frames", "src_id", "empty"),
        ("cam:1", "frames", "src_id", "separator"),
        ("cam 1", "frames", "src_id", "white space"),
        ("cam\t1", "frames", "src_id", "white space"),
        ("cam\n", "frames", "src_id", "white space"),
        ("cam\x00", "frames", "src_id", "control"),
        ("cam\u200b1", "frames", "src_id", "control"),
        ("cam-1", "", "module", "empty"),
        ("cam-1", "a:b", "module", "separator"),
        ("cam-1", "a\x7fb", "module", "control"),
    ],
)
def test_bad_key_parts_are_named(src_id: str, module: str, part: str, what: str) -> None:
    with pytest.raises(ValueError, match=part) as info:
        gen_redis_key_local(src_id, module)
    assert what in str(info.value)


@pytest.mark.parametrize(("src_id", "module"), [(None, "frames"), (7, "frames"), ("cam", b"x")])
def test_key_parts_must_be_text(src_id: object, module: object) -> None:
    with pytest.raises(TypeError, match="must be a str"):
        gen_redis_key_local(src_id, module)  # type: ignore[arg-type]


def test_urls_and_keys_load_without_redis_py_or_numpy() -> None:
    """The command-line tool builds its help from lumo_sdk.redis.urls, without the heavy deps."""
    code = (
        "import sys; import lumo_sdk.redis.urls as u; u.mask_url('redis://:x@h');"
        "print(sorted(m for m in ('redis', 'numpy', 'orjson') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_every_exported_name_resolves() -> None:
    import lumo_sdk.redis as package

    for name in package.__all__:
        assert getattr(package, name) is not None, name
    assert "RedisWrapper" in dir(package)
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        package.nothing  # noqa: B018
