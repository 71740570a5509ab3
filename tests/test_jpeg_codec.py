"""decode_jpeg on several cores: the same pixels as one thread, whatever the frame."""

from __future__ import annotations

import io

import numpy as np
import pytest
import simplejpeg
from PIL import Image
from thread_runs import run_on_threads

from lumo_sdk.redis import LumoData, decode_jpeg, encode_jpeg
from lumo_sdk.redis._jpeg import _jpeg_bands, codec
from lumo_sdk.redis._jpeg.codec import decode_jpeg_scaled
from lumo_sdk.redis._jpeg.threads import THREADS_ENV, default_threads
from lumo_sdk.redis.frame_pool import FramePool


@pytest.fixture(autouse=True)
def _small_bands(monkeypatch):
    # bands of 2 restart intervals, so that small frames cut into many
    monkeypatch.setattr(codec, "_MIN_INTERVALS", 2)
    monkeypatch.setattr(codec, "_MIN_SPLIT_BYTES", 0)


@pytest.fixture(params=["opencv", "pillow"])
def encoder(request, monkeypatch):
    """The encoder of restart markers: OpenCV where it is installed, else Pillow."""
    if request.param == "opencv":
        pytest.importorskip("cv2")
    else:
        monkeypatch.setattr(codec, "_opencv", lambda: None)
    return request.param


def _image(h: int, w: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // w, y * 255 // h, (x + y) % 256], axis=-1).astype(np.int16)
    img += rng.integers(-24, 24, size=img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8)


def _segments(jpeg: bytes) -> int:
    return sum(jpeg.count(bytes([0xFF, 0xD0 + n])) for n in range(8)) + 1


@pytest.mark.parametrize(
    "colorspace, subsampling",
    [("BGR", "420"), ("BGR", "422"), ("RGB", "444"), ("GRAY", "420")],
)
@pytest.mark.parametrize("h, w", [(720, 1280), (1000, 1001), (265, 97)])
@pytest.mark.parametrize("scale", [1, 2, 8])
def test_bands_decode_to_the_pixels_of_the_whole_frame(
    encoder, colorspace, subsampling, h, w, scale
):
    image = _image(h, w)
    if colorspace == "GRAY":
        image = image[:, :, 1]
    jpeg = encode_jpeg(image, colorspace=colorspace, subsampling=subsampling)
    assert _jpeg_bands.split(jpeg, 4, 2) is not None
    whole = simplejpeg.decode_jpeg(
        jpeg,
        colorspace,
        min_height=-(-h // scale) if scale > 1 else 0,
        min_width=-(-w // scale) if scale > 1 else 0,
    )
    for threads in (1, 2, 3, 8, 64):
        got = decode_jpeg_scaled(jpeg, colorspace, threads, scale=scale)
        assert got.shape == whole.shape
        assert np.array_equal(got, whole), threads


def test_the_public_decode_gives_gray_as_two_axes_and_colour_as_three(encoder):
    image = _image(512, 640)
    gray = decode_jpeg(encode_jpeg(image[:, :, 0], colorspace="GRAY"), colorspace="GRAY")
    assert gray.shape == (512, 640)
    colour = decode_jpeg(encode_jpeg(image), threads=4)
    assert colour.shape == (512, 640, 3)
    assert np.abs(colour.astype(int) - image).mean() < 12


@pytest.mark.parametrize(
    "subsampling, restart_rows, mcu_rows", [("420", 1, 16), ("444", 1, 8), ("420", 3, 16)]
)
def test_the_encoder_writes_a_restart_marker_every_restart_rows(
    encoder, subsampling, restart_rows, mcu_rows
):
    jpeg = encode_jpeg(_image(480, 640), subsampling=subsampling, restart_rows=restart_rows)
    at = jpeg.index(b"\xff\xdd")
    mcus_per_row = -(-640 // (16 if subsampling == "420" else 8))
    assert int.from_bytes(jpeg[at + 4 : at + 6], "big") == mcus_per_row * restart_rows
    assert _segments(jpeg) == -(-480 // (mcu_rows * restart_rows))


def test_restart_rows_0_writes_none_and_decodes_on_the_calling_thread():
    jpeg = encode_jpeg(_image(480, 640), restart_rows=0)
    assert b"\xff\xdd" not in jpeg
    assert _jpeg_bands.split(jpeg, 4, 1) is None
    assert np.array_equal(decode_jpeg(jpeg, threads=4), simplejpeg.decode_jpeg(jpeg, "BGR"))


def _pillow(image: np.ndarray, **options: object) -> bytes:
    out = io.BytesIO()
    Image.fromarray(image).save(out, "JPEG", quality=85, **options)
    return out.getvalue()


@pytest.mark.parametrize(
    "options",
    [
        {"progressive": True, "restart_marker_rows": 1},
        # an interval that is not whole MCU rows
        {"restart_marker_blocks": 7},
        {},
    ],
)
def test_frames_that_cannot_be_cut_decode_whole(options):
    jpeg = _pillow(_image(480, 640), **options)
    assert _jpeg_bands.split(jpeg, 4, 1) is None
    assert np.array_equal(decode_jpeg(jpeg, threads=8), simplejpeg.decode_jpeg(jpeg, "BGR"))


def _outcome(data: bytes, threads: int) -> object:
    try:
        return decode_jpeg(data, threads=threads)
    except ValueError as exc:
        return type(exc)


def _same(a: object, b: object) -> bool:
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.shape == b.shape and bool(np.array_equal(a, b))
    return a == b


def test_truncated_frames_fail_or_decode_as_on_one_thread():
    jpeg = encode_jpeg(_image(256, 320))
    for end in list(range(0, 700, 7)) + list(range(700, len(jpeg), len(jpeg) // 97)):
        data = jpeg[:end]
        assert _same(_outcome(data, 4), _outcome(data, 1)), end


def test_corrupted_frames_fail_or_decode_as_on_one_thread():
    jpeg = encode_jpeg(_image(256, 320))
    rng = np.random.default_rng(7)
    for _ in range(300):
        data = bytearray(jpeg)
        for at in rng.integers(2, len(data), size=int(rng.integers(1, 4))):
            data[at] = int(rng.integers(0, 256))
        assert _same(_outcome(bytes(data), 4), _outcome(bytes(data), 1))


def _patched(jpeg: bytes, marker: bytes, offset: int, value: bytes) -> bytes:
    at = jpeg.index(marker) + offset
    return jpeg[:at] + value + jpeg[at + len(value) :]


@pytest.mark.parametrize(
    "edit",
    [
        # a frame height far past the data, and a zero one (DNL)
        lambda j: _patched(j, b"\xff\xc0", 5, b"\xff\xff"),
        lambda j: _patched(j, b"\xff\xc0", 5, b"\x00\x00"),
        # markers out of order, a restart interval of one MCU, a zero-length segment
        lambda j: j.replace(b"\xff\xd1", b"\xff\xd3", 1),
        lambda j: _patched(j, b"\xff\xdd", 4, b"\x00\x01"),
        lambda j: _patched(j, b"\xff\xdd", 2, b"\x00\x00"),
        # 12-bit samples, an arithmetic-coded frame, a frame of 2 components
        lambda j: _patched(j, b"\xff\xc0", 4, b"\x0c"),
        lambda j: _patched(j, b"\xff\xc0", 1, b"\xc9"),
        lambda j: _patched(j, b"\xff\xc0", 9, b"\x02"),
        # the data cut before its end of image, and junk after it
        lambda j: j[:-2],
        lambda j: j + b"\x00" * 100 + b"\xff\xd9",
    ],
)
def test_hostile_frames_fail_cleanly_or_decode_as_on_one_thread(edit):
    data = edit(encode_jpeg(_image(256, 320)))
    assert _same(_outcome(data, 4), _outcome(data, 1))


def test_not_a_jpeg_is_a_value_error():
    with pytest.raises(ValueError):
        decode_jpeg(b"not a jpeg at all", threads=4)


def test_callers_on_many_threads_each_get_their_own_frame():
    frames = [encode_jpeg(_image(384, 512, seed=s)) for s in range(6)]
    expected = [simplejpeg.decode_jpeg(f, "BGR") for f in frames]
    failures: list[int] = []

    def decode_all(k: int) -> None:
        for i in range(20):
            n = (k + i) % len(frames)
            if not np.array_equal(decode_jpeg(frames[n], threads=4), expected[n]):
                failures.append(n)

    run_on_threads(decode_all, 6)
    assert failures == []


@pytest.mark.parametrize("value, expected", [("3", 3), (" 12 ", 12), ("1", 1), ("", None)])
def test_the_threads_environment_variable_sets_the_default(monkeypatch, value, expected):
    monkeypatch.setenv(THREADS_ENV, value)
    if expected is None:
        assert 1 <= default_threads() <= 8
    else:
        assert default_threads() == expected


@pytest.mark.parametrize("value", ["0", "-2", "four", "65", "1.5"])
def test_a_bad_threads_environment_variable_is_named(monkeypatch, value):
    monkeypatch.setenv(THREADS_ENV, value)
    with pytest.raises(ValueError, match=THREADS_ENV):
        decode_jpeg(encode_jpeg(_image(64, 64)))


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"threads": 0}, "threads"),
        ({"threads": True}, "threads"),
        ({"colorspace": "CMYK"}, "colorspace"),
    ],
)
def test_bad_decode_arguments_are_named(kwargs, match):
    with pytest.raises(ValueError, match=match):
        decode_jpeg(encode_jpeg(_image(64, 64)), **kwargs)


@pytest.mark.parametrize(
    "image, kwargs, match",
    [
        (_image(64, 64), {"quality": 0}, "quality"),
        (_image(64, 64), {"subsampling": "411"}, "subsampling"),
        (_image(64, 64), {"restart_rows": -1}, "restart_rows"),
        (_image(64, 64)[:, :, :2], {}, "H x W x 3"),
        (_image(64, 64).astype(np.uint16), {}, "uint8"),
        (_image(64, 64), {"colorspace": "GRAY"}, "H x W"),
    ],
)
def test_bad_encode_arguments_are_named(image, kwargs, match):
    with pytest.raises(ValueError, match=match):
        encode_jpeg(image, **kwargs)


def test_pooled_frames_decode_in_bands_into_the_pool_and_give_it_back():
    pool = FramePool(max_buffers=1)
    pooled = LumoData("cam-1", frame_pool=pool, decode_threads=4)
    payloads = [LumoData("cam-1").create_lumo_data(_image(512, 640, seed=s)) for s in (1, 2)]
    first = pooled.parse_lumo_data(payloads[0])["frame"]
    where = first.__array_interface__["data"][0]
    assert (len(pool), pool.held) == (0, 1)
    del first
    second = pooled.parse_lumo_data(payloads[1])["frame"]
    assert second.__array_interface__["data"][0] == where
    want = LumoData("cam-1", decode_threads=1).parse_lumo_data(payloads[1])["frame"]
    assert np.array_equal(second, want)


def test_a_small_frame_decodes_on_the_calling_thread_alone(monkeypatch):
    # a frame under the split's size never reaches the band pool, whose bookkeeping would cost
    # more than the decode
    monkeypatch.undo()
    image = np.full((64, 64, 3), 90, np.uint8)
    data = encode_jpeg(image)
    assert len(data) < codec._MIN_SPLIT_BYTES
    monkeypatch.setattr(codec, "shared_pool", None)  # a call would raise TypeError
    assert np.array_equal(decode_jpeg(data, threads=8), decode_jpeg(data, threads=1))
