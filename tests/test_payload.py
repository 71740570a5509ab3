"""The payload layout's accessors, the codec table, and readers that follow the payload."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from lumo_sdk.redis import (
    Encoder,
    LumoData,
    PayloadFormatError,
    RedisWrapper,
    UnsupportedEncoderError,
    payload,
)
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.lumo_data import CODECS

FULL = {
    "meta": {"ts": 1.5, "source": {"frame_id": 7}, "encoder": "png", "shape": [2, 3, 3]},
    "frame": "QUJD",
    "boxes": [1],
}


@pytest.mark.parametrize(
    ("value", "ts", "seconds", "frame_id", "encoder", "shape", "text"),
    [
        (FULL, 1.5, 1.5, 7, "png", [2, 3, 3], "QUJD"),
        ({}, None, None, None, None, None, None),
        ({"meta": []}, None, None, None, None, None, None),
        ({"meta": {"ts": True, "source": 3}}, True, None, None, None, None, None),
        ({"meta": {"ts": 2, "source": {"frame_id": "a"}}}, 2, 2.0, "a", None, None, None),
        ([1, 2], None, None, None, None, None, None),
        (None, None, None, None, None, None, None),
    ],
)
def test_accessors_answer_none_where_the_layout_is_missing(
    value: Any, ts: Any, seconds: Any, frame_id: Any, encoder: Any, shape: Any, text: Any
) -> None:
    assert payload.ts_of(value) == ts
    assert payload.ts_seconds(value) == seconds
    assert payload.frame_id_of(value) == frame_id
    assert payload.encoder_of(value) == encoder
    assert payload.shape_of(value) == shape
    assert payload.frame_text_of(value) == text


def test_build_payload_keeps_meta_then_frame_then_results() -> None:
    built = payload.build_payload(
        "QUJD",
        ts=1.0,
        frame_id=3,
        src_id="cam",
        module="m",
        encoder="jpg",
        shape=(1, 2, 3),
        results={"boxes": []},
    )
    assert list(built) == ["meta", "frame", "boxes"]
    assert payload.frame_id_of(built) == 3
    assert payload.result_fields(built) == {"boxes": []}


@pytest.mark.parametrize(
    ("name", "error"), [("meta", ValueError), ("frame", ValueError), (1, TypeError)]
)
def test_reserved_or_odd_result_names_are_refused(name: Any, error: type) -> None:
    with pytest.raises(error):
        payload.checked_results({name: 1})


def test_every_encoder_name_has_one_codec_row() -> None:
    assert set(CODECS) == set(Encoder.ALL)
    assert Encoder.AUTO not in CODECS


@pytest.mark.parametrize("encoder", Encoder.ALL)
def test_auto_decodes_with_the_encoder_the_payload_names(encoder: str) -> None:
    data = LumoData("cam-1", colorspace="RGB")
    image = np.zeros((8, 16, 3), np.uint8)
    image[:, 8:] = 255
    built = data.create_lumo_data(image, encoder=encoder)
    record = data.parse_lumo_data(data=built, version=1, encoder=Encoder.AUTO, with_base64=True)
    assert record["frame"].shape == (8, 16, 3)
    assert abs(int(record["frame"][0, 15, 0]) - 255) < 8


def test_auto_takes_jpeg_when_the_payload_names_no_encoder() -> None:
    data = LumoData("cam-1")
    built = data.create_lumo_data(np.zeros((8, 8, 3), np.uint8))
    del built["meta"]["encoder"]
    record = data.parse_lumo_data(data=built, version=1, encoder=Encoder.AUTO, with_base64=True)
    assert record["frame"].shape == (8, 8, 3)


@pytest.mark.parametrize("stated", ["webp", 5, ["jpg"]])
def test_auto_refuses_an_encoder_it_does_not_know(stated: Any) -> None:
    data = LumoData("cam-1")
    built = data.create_lumo_data(np.zeros((8, 8, 3), np.uint8))
    built["meta"]["encoder"] = stated
    with pytest.raises(UnsupportedEncoderError, match="the payload says encoder"):
        data.parse_lumo_data(data=built, version=1, encoder=Encoder.AUTO, with_base64=True)


def test_a_producer_cannot_encode_with_auto() -> None:
    with pytest.raises(UnsupportedEncoderError, match="is for readers"):
        LumoData("cam-1").create_lumo_data(np.zeros((8, 8, 3), np.uint8), encoder=Encoder.AUTO)


def test_a_reader_made_with_auto_reads_png_where_a_default_reader_refuses(
    redis_wrapper: RedisWrapper, stream_key: str
) -> None:
    data = LumoData("cam-1")
    redis_wrapper.write_lumo_data(
        stream_key, data.create_lumo_data(np.zeros((4, 4, 3), np.uint8), encoder=Encoder.PNG)
    )
    with pytest.raises(PayloadFormatError, match="says encoder 'png', the reader expects 'jpg'"):
        FrameReader(redis_wrapper, stream_key, data).get_frame()
    is_new, frame = FrameReader(redis_wrapper, stream_key, data, Encoder.AUTO).get_frame()
    assert is_new and frame.shape == (4, 4, 3)
