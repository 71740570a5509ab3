from __future__ import annotations

import functools
import io
import struct
import sys
import time
from typing import Any

import numpy as np
import pybase64
import pytest
import simplejpeg

from lumo_sdk.bench import photo_like_image
from lumo_sdk.redis import (
    Encoder,
    FrameDecodeError,
    ImageTooLargeError,
    LumoData,
    PayloadError,
    PayloadFormatError,
    UnsupportedEncoderError,
    UnsupportedVersionError,
)

COLORSPACES = ("BGR", "RGB", "GRAY")


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


@pytest.fixture(scope="module")
def photo() -> np.ndarray:
    """BGR photo-like image, large enough for a camera-like JPEG (about 200 KB)."""
    return photo_like_image(720, 1280, seed=3)


def in_colorspace(bgr: np.ndarray, colorspace: str) -> np.ndarray:
    if colorspace == "RGB":
        return np.ascontiguousarray(bgr[:, :, ::-1])
    if colorspace == "GRAY":
        return bgr[:, :, 1].copy()
    return bgr


def parse(data: LumoData, payload: dict[str, Any], encoder: str = Encoder.JPG) -> dict[str, Any]:
    return data.parse_lumo_data(data=payload, version=1, encoder=encoder, with_base64=True)


def test_payload_layout() -> None:
    data = LumoData("cam-1", "frames")
    frame = np.zeros((4, 6, 3), np.uint8)
    before = time.time()
    payload = data.create_lumo_data(frame, results={"detections": [{"label": "cat"}]})
    assert set(payload) == {"meta", "frame", "detections"}
    meta = payload["meta"]
    assert before <= meta["ts"] <= time.time()
    assert meta["source"] == {"frame_id": 0, "src_id": "cam-1", "module": "frames"}
    assert meta["encoder"] == "jpg"
    assert meta["shape"] == [4, 6, 3]
    assert simplejpeg.is_jpeg(pybase64.b64decode(payload["frame"]))
    assert payload["detections"] == [{"label": "cat"}]


def test_frame_ids_count_per_object_and_explicit_values_win() -> None:
    data = LumoData("cam-1")
    frame = np.zeros((2, 2, 3), np.uint8)
    ids = [data.create_lumo_data(frame)["meta"]["source"]["frame_id"] for _ in range(3)]
    assert ids == [0, 1, 2]
    payload = data.create_lumo_data(frame, ts=12.5, frame_id=77)
    assert (payload["meta"]["ts"], payload["meta"]["source"]["frame_id"]) == (12.5, 77)
    assert LumoData("cam-2").create_lumo_data(frame)["meta"]["source"]["frame_id"] == 0


@pytest.mark.parametrize("name", ["meta", "frame"])
def test_results_cannot_replace_the_payload_itself(name: str) -> None:
    with pytest.raises(ValueError, match=f"'{name}' is reserved"):
        LumoData("cam-1").create_lumo_data(np.zeros((2, 2, 3), np.uint8), results={name: 1})


@pytest.mark.parametrize(
    ("colorspace", "frame", "error", "match"),
    [
        ("BGR", np.zeros((4, 4, 3), np.float32), TypeError, "uint8"),
        ("BGR", [[0, 0]], TypeError, "uint8"),
        ("BGR", np.zeros((4, 4), np.uint8), ValueError, "H x W x 3"),
        ("RGB", np.zeros((4, 4, 4), np.uint8), ValueError, "H x W x 3"),
        ("GRAY", np.zeros((4, 4, 3), np.uint8), ValueError, "H x W"),
        ("BGR", np.zeros((0, 4, 3), np.uint8), ValueError, "empty"),
    ],
)
def test_create_refuses_bad_frames(
    colorspace: str, frame: Any, error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match):
        LumoData("cam-1", colorspace=colorspace).create_lumo_data(frame)


@pytest.mark.parametrize("colorspace", COLORSPACES)
@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.PNG, Encoder.RAW])
def test_round_trip_in_each_colorspace(photo: np.ndarray, colorspace: str, encoder: str) -> None:
    data = LumoData("cam-1", colorspace=colorspace)
    original = in_colorspace(photo, colorspace)
    payload = data.create_lumo_data(original, encoder=encoder, quality=90)
    record = parse(data, payload, encoder)
    frame = record["frame"]
    assert frame.dtype == np.uint8 and frame.flags.c_contiguous and frame.flags.writeable
    assert frame.shape == original.shape
    if encoder == Encoder.JPG:
        assert psnr(frame, original) > 35
    else:
        np.testing.assert_array_equal(frame, original)


@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.PNG, Encoder.RAW])
def test_consumer_colorspace_differs_from_producer(photo: np.ndarray, encoder: str) -> None:
    payload = LumoData("cam-1", colorspace="BGR").create_lumo_data(photo, encoder=encoder)
    rgb = parse(LumoData("cam-1", colorspace="RGB"), payload, encoder)["frame"]
    gray = parse(LumoData("cam-1", colorspace="GRAY"), payload, encoder)["frame"]
    assert rgb.flags.c_contiguous and gray.ndim == 2
    assert psnr(rgb, photo[:, :, ::-1]) > 35
    luma = photo[:, :, ::-1].astype(np.float64) @ [0.299, 0.587, 0.114]
    assert psnr(gray, np.clip(np.rint(luma), 0, 255)) > 35


def test_record_is_a_new_dict_with_every_entry(photo: np.ndarray) -> None:
    data = LumoData("cam-1")
    payload = data.create_lumo_data(photo, results={"score": 0.5})
    text = payload["frame"]
    record = parse(data, payload)
    assert record is not payload and payload["frame"] is text
    assert record["meta"] is payload["meta"] and record["score"] == 0.5
    assert isinstance(record["frame"], np.ndarray)


@pytest.mark.parametrize("payload", [{}, {"meta": {"ts": 1.0}}, {"frame": None, "x": 1}])
def test_payload_without_image_gives_none(payload: dict[str, Any]) -> None:
    record = parse(LumoData("cam-1"), payload)
    assert record["frame"] is None
    assert {k: v for k, v in record.items() if k != "frame"} == {
        k: v for k, v in payload.items() if k != "frame"
    }


def test_without_base64_frame_holds_the_encoded_bytes(photo: np.ndarray) -> None:
    data = LumoData("cam-1")
    payload = data.create_lumo_data(photo)
    binary = dict(payload, frame=pybase64.b64decode(payload["frame"]))
    record = data.parse_lumo_data(data=binary, version=1, encoder=Encoder.JPG, with_base64=False)
    np.testing.assert_array_equal(record["frame"], parse(data, payload)["frame"])
    with pytest.raises(PayloadFormatError, match="must be bytes"):
        data.parse_lumo_data(data=payload, version=1, encoder=Encoder.JPG, with_base64=False)


@functools.cache
def _jpeg_payload(height: int, width: int) -> str:
    return LumoData("cam-1").create_lumo_data(photo_like_image(height, width, seed=1))["frame"]


def jpeg_payload(height: int, width: int) -> dict[str, Any]:
    return {"meta": {"encoder": "jpg"}, "frame": _jpeg_payload(height, width)}


@pytest.mark.parametrize(
    ("size", "min_size", "expected"),
    [
        ((480, 640), None, (480, 640)),
        ((480, 640), (0, 0), (60, 80)),
        ((480, 640), (60, 80), (60, 80)),
        ((480, 640), (61, 10), (120, 160)),
        ((480, 640), (100, 100), (120, 160)),
        ((480, 640), (121, 160), (240, 320)),
        ((480, 640), (200, 330), (480, 640)),
        ((480, 640), (1000, 1000), (480, 640)),
        ((1080, 1920), (640, 640), (1080, 1920)),
        ((1080, 1920), (500, 900), (540, 960)),
        ((1080, 1920), (135, 240), (135, 240)),
        ((101, 203), (13, 26), (13, 26)),
    ],
)
@pytest.mark.parametrize("colorspace", COLORSPACES)
def test_min_size_picks_the_smallest_covering_dct_scale(
    size: tuple[int, int],
    min_size: tuple[int, int] | None,
    expected: tuple[int, int],
    colorspace: str,
) -> None:
    payload = jpeg_payload(*size)
    frame = parse(LumoData("cam-1", colorspace=colorspace, min_size=min_size), payload)["frame"]
    assert frame.shape[:2] == expected
    assert frame.ndim == (2 if colorspace == "GRAY" else 3)


@pytest.mark.parametrize("encoder", [Encoder.PNG, Encoder.RAW])
def test_min_size_leaves_lossless_frames_at_full_size(photo: np.ndarray, encoder: str) -> None:
    payload = LumoData("cam-1").create_lumo_data(photo, encoder=encoder)
    frame = parse(LumoData("cam-1", min_size=(10, 10)), payload, encoder)["frame"]
    assert frame.shape == photo.shape


def jpeg_claiming_size(height: int, width: int) -> bytes:
    """A small valid JPEG whose frame header is rewritten to claim another size: the body
    cannot hold that many pixels, so only a header-first check refuses it as too large."""
    jpeg = bytearray(simplejpeg.encode_jpeg(np.zeros((8, 8, 3), np.uint8), 90, "RGB", "420"))
    sof = jpeg.index(b"\xff\xc0")
    struct.pack_into(">HH", jpeg, sof + 5, height, width)
    return bytes(jpeg)


@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.PNG, Encoder.RAW])
def test_image_over_max_pixels_is_refused(photo: np.ndarray, encoder: str) -> None:
    payload = LumoData("cam-1").create_lumo_data(photo, encoder=encoder)
    with pytest.raises(ImageTooLargeError, match="max_pixels=1000"):
        parse(LumoData("cam-1", max_pixels=1000), payload, encoder)


def test_decompression_bomb_is_refused_from_its_header() -> None:
    bomb = jpeg_claiming_size(60000, 60000)
    payload = {"meta": {"source": {"frame_id": 9}}, "frame": pybase64.b64encode(bomb).decode()}
    with pytest.raises(ImageTooLargeError, match="60000x60000"):
        parse(LumoData("cam-1"), payload)


def _b64(raw: bytes) -> str:
    return pybase64.b64encode(raw).decode()


def _bad_payloads() -> list[Any]:
    good = LumoData("cam-1").create_lumo_data(photo_like_image(64, 64, seed=2))
    jpeg = pybase64.b64decode(good["frame"])
    raw = LumoData("cam-1").create_lumo_data(np.zeros((4, 4, 3), np.uint8), encoder=Encoder.RAW)
    png = LumoData("cam-1").create_lumo_data(np.zeros((4, 4, 3), np.uint8), encoder=Encoder.PNG)
    meta = good["meta"]

    def case(name: str, frame: Any, error: type[Exception], match: str, **kw: Any) -> Any:
        enc = kw.pop("encoder", Encoder.JPG)
        m = {**kw.pop("meta", meta)}
        m.setdefault("encoder", enc)
        return pytest.param({"meta": m, "frame": frame}, enc, error, match, id=name)

    return [
        case("base64-bad-chars", "@@@@", FrameDecodeError, "invalid base64"),
        case("base64-bad-padding", "QUJD", FrameDecodeError, "not a readable JPEG"),
        case("base64-truncated", good["frame"][:-3], FrameDecodeError, "invalid base64"),
        case("base64-non-ascii", "ÿÿÿÿ", FrameDecodeError, "invalid base64"),
        case("frame-not-text", 12345, PayloadFormatError, "base64 text"),
        case("not-a-jpeg", _b64(b"GIF89a" + b"\0" * 64), FrameDecodeError, "not a readable JPEG"),
        case("jpeg-truncated", _b64(jpeg[: len(jpeg) // 2]), FrameDecodeError, "corrupt JPEG"),
        case("jpeg-body-garbage", _b64(jpeg[:700] + b"\x00" * 300), FrameDecodeError, "JPEG"),
        case(
            "raw-shape-mismatch",
            raw["frame"],
            FrameDecodeError,
            "does not match shape",
            encoder=Encoder.RAW,
            meta={**raw["meta"], "shape": [4, 5, 3]},
        ),
        case(
            "raw-no-shape",
            raw["frame"],
            PayloadFormatError,
            "'shape'",
            encoder=Encoder.RAW,
            meta={"source": {"frame_id": 3}},
        ),
        case(
            "raw-bad-channels",
            raw["frame"],
            PayloadFormatError,
            "'shape'",
            encoder=Encoder.RAW,
            meta={**raw["meta"], "shape": [4, 2, 6]},
        ),
        case(
            "png-corrupt",
            _b64(pybase64.b64decode(png["frame"])[:40]),
            FrameDecodeError,
            "corrupt PNG",
            encoder=Encoder.PNG,
            meta=png["meta"],
        ),
        case(
            "encoder-mismatch",
            good["frame"],
            PayloadFormatError,
            "says encoder 'png'",
            meta={**meta, "encoder": "png"},
        ),
        pytest.param(
            {"meta": [1], "frame": "AAAA"},
            Encoder.JPG,
            PayloadFormatError,
            "'meta' is a list",
            id="meta-not-mapping",
        ),
    ]


@pytest.mark.parametrize(("payload", "encoder", "error", "match"), _bad_payloads())
def test_bad_inputs_raise_clear_errors(
    payload: dict[str, Any], encoder: str, error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match) as info:
        parse(LumoData("cam-1"), payload, encoder)
    assert isinstance(info.value, PayloadError) and isinstance(info.value, ValueError)
    assert "lumo:frames:cam-1" in str(info.value)


@pytest.mark.parametrize("version", [0, 2, "1", 1.5, True])
def test_unknown_version_is_named(version: Any) -> None:
    with pytest.raises(UnsupportedVersionError, match=repr(version)):
        LumoData("cam-1").parse_lumo_data(data={}, version=version, encoder="jpg")


@pytest.mark.parametrize("encoder", ["webp", "JPG", ""])
def test_unknown_encoder_is_named(encoder: str) -> None:
    with pytest.raises(UnsupportedEncoderError, match=repr(encoder)):
        LumoData("cam-1").parse_lumo_data(data={}, version=1, encoder=encoder)
    with pytest.raises(UnsupportedEncoderError, match=repr(encoder)):
        LumoData("cam-1").create_lumo_data(np.zeros((2, 2, 3), np.uint8), encoder=encoder)


def test_png_without_pillow_says_how_to_install(
    monkeypatch: pytest.MonkeyPatch, photo: np.ndarray
) -> None:
    payload = LumoData("cam-1").create_lumo_data(photo, encoder=Encoder.PNG)
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError, match=r"pip install 'Pillow>=10.2,<13'"):
        parse(LumoData("cam-1"), payload, Encoder.PNG)


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"colorspace": "BGRA"}, "colorspace"),
        ({"min_size": (10,)}, "min_size"),
        ({"min_size": (10, -1)}, "min_size"),
        ({"min_size": (10.0, 10)}, "min_size"),
        ({"max_pixels": 0}, "max_pixels"),
        ({"max_scans": 0}, "max_scans"),
        ({"fast_decode": 1}, "fast_decode"),
        ({"frame_pool": 3}, "frame_pool"),
        ({"src_id": "a b"}, "src_id"),
        ({"module": ""}, "module"),
    ],
)
def test_constructor_checks_its_arguments(kwargs: dict[str, Any], match: str) -> None:
    args = {"src_id": "cam-1", **kwargs}
    with pytest.raises(ValueError, match=match):
        LumoData(**args)


def test_png_bomb_is_refused_from_its_header(recwarn: pytest.WarningsRecorder) -> None:
    png = pybase64.b64decode(
        LumoData("cam-1").create_lumo_data(np.zeros((4, 4, 3), np.uint8), encoder="png")["frame"]
    )
    bomb = bytearray(png)
    struct.pack_into(">II", bomb, 16, 20000, 20000)  # IHDR width, height; CRC left stale
    payload = {"meta": {"encoder": "png"}, "frame": pybase64.b64encode(bytes(bomb)).decode()}
    with pytest.raises(ImageTooLargeError, match="20000x20000"):
        parse(LumoData("cam-1"), payload, Encoder.PNG)
    assert not [w for w in recwarn if "DecompressionBomb" in type(w.message).__name__]


def _pillow_jpeg(image: np.ndarray, **options: Any) -> bytes:
    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(image).save(buf, "JPEG", quality=90, **options)
    return buf.getvalue()


def _scan_starts(jpeg: bytes) -> list[int]:
    """Where each SOS marker of an encoder's JPEG starts (no FF DA pair elsewhere in it)."""
    return [i for i in range(len(jpeg) - 1) if jpeg[i : i + 2] == b"\xff\xda"]


def _with_scan_repeated(jpeg: bytes, scan: int, times: int) -> bytes:
    """``jpeg`` with its scan number ``scan`` (header and entropy-coded data) repeated."""
    starts = [*_scan_starts(jpeg), jpeg.rindex(b"\xff\xd9")]
    body = jpeg[starts[scan] : starts[scan + 1]]
    return jpeg[: starts[scan + 1]] + body * times + jpeg[starts[scan + 1] :]


def _with_comment_of_sos_pairs(jpeg: bytes, pairs: int) -> bytes:
    """``jpeg`` with a COM segment after SOI holding FF DA byte pairs, which are no markers."""
    body = b"\xff\xda" * pairs
    return jpeg[:2] + b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def _scan_cases() -> list[Any]:
    photo = photo_like_image(64, 96, seed=4)[:, :, ::-1].copy()
    progressive = _pillow_jpeg(photo, progressive=True)
    restarts = _pillow_jpeg(photo, progressive=True, restart_marker_blocks=1)
    return [
        # name, JPEG, its scans
        pytest.param(_pillow_jpeg(photo), 1, id="baseline"),
        pytest.param(progressive, 10, id="progressive"),
        pytest.param(restarts, 10, id="progressive-with-restart-markers"),
        pytest.param(_with_comment_of_sos_pairs(progressive, 40), 10, id="sos-pairs-in-comment"),
        pytest.param(_with_scan_repeated(progressive, 9, 30), 40, id="ac-scan-repeated"),
    ]


@pytest.mark.parametrize(("jpeg", "scans"), _scan_cases())
def test_max_scans_counts_the_scans_of_the_image(jpeg: bytes, scans: int) -> None:
    payload = {"meta": {"source": {"frame_id": 5}}, "frame": _b64(jpeg)}
    try:
        frame = parse(LumoData("cam-1", max_scans=scans), payload)["frame"]
    except FrameDecodeError as exc:  # a repeated scan is itself a bad progression
        assert "scans" not in str(exc) and "corrupt JPEG" in str(exc)
    else:
        assert frame.shape == (64, 96, 3)
    if scans > 1:
        with pytest.raises(FrameDecodeError, match=f"more than {scans - 1} scans") as info:
            parse(LumoData("cam-1", max_scans=scans - 1), payload)
        assert "frame 5 of stream 'lumo:frames:cam-1'" in str(info.value)


def test_a_baseline_jpeg_with_more_scans_fails_at_the_second() -> None:
    # not counted: the decoder itself stops at a second scan of a one-scan image
    baseline = _pillow_jpeg(photo_like_image(64, 96, seed=4))
    payload = {"frame": _b64(_with_scan_repeated(baseline, 0, 1000))}
    with pytest.raises(FrameDecodeError, match="corrupt JPEG"):
        parse(LumoData("cam-1"), payload)


@pytest.fixture(scope="module")
def scan_bomb() -> bytes:
    """A 7000x7000 flat grey progressive JPEG whose luma AC refinement scan is repeated 1000
    times: a few hundred KB that would keep the decoder busy for about a minute."""
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (7000, 7000), (128, 128, 128)).save(buf, "JPEG", progressive=True)
    return _with_scan_repeated(buf.getvalue(), 9, 1000)


def test_a_scan_bomb_is_refused_before_decoding(
    scan_bomb: bytes, redis_wrapper: Any, stream_key: str
) -> None:
    from lumo_sdk.redis.frame_reader import FrameReader

    data = LumoData(stream_key.rsplit(":", 1)[1])
    assert data.redis_key == stream_key
    payload = data.wrap_encoded(scan_bomb, (7000, 7000, 3), frame_id=3)
    redis_wrapper.write_lumo_data(stream_key, payload)
    reader = FrameReader(redis_wrapper, stream_key, data)
    with pytest.raises(FrameDecodeError, match=r"more than 16 scans \(max_scans=16\)") as info:
        reader.get_frame()
    assert f"frame 3 of stream {stream_key!r}" in str(info.value)
    assert reader.get_frame() == (False, None)


def test_fast_decode_trades_a_little_quality(photo: np.ndarray) -> None:
    payload = LumoData("cam-1").create_lumo_data(photo, quality=90)
    exact = parse(LumoData("cam-1"), payload)["frame"]
    fast = parse(LumoData("cam-1", fast_decode=True), payload)["frame"]
    assert fast.shape == exact.shape and fast.dtype == np.uint8
    assert not np.array_equal(fast, exact)
    assert psnr(fast, exact) > 35 and psnr(fast, photo) > 35
