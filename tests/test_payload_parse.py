"""The split payload parse answers exactly what orjson.loads answers, errors included."""

from __future__ import annotations

import threading

import numpy as np
import orjson
import pytest
from hypothesis import given, settings
from payload_shapes import outcome, payloads, same

from lumo_sdk.redis import LumoData
from lumo_sdk.redis._wire._payload_text import frame_text
from lumo_sdk.redis.payload.parse import _split, loads_payload


@settings(max_examples=1000, deadline=None)
@given(payloads())
def test_the_split_parse_answers_what_orjson_answers(raw: bytes) -> None:
    expected = outcome(lambda: orjson.loads(raw))
    assert same(outcome(lambda: loads_payload(raw)), expected)
    # the same bytes inside a larger receive buffer
    buffer = bytearray(b"$123\r\n" + raw + b"\r\n+OK\r\n")
    assert same(outcome(lambda: loads_payload(buffer, 6, 6 + len(raw))), expected)


def test_a_producers_payload_takes_the_shortcut() -> None:
    data = LumoData("cam-1")
    built = data.create_lumo_data(np.zeros((64, 64, 3), np.uint8), results={"boxes": [[1, 2]]})
    built["frame"] *= 20  # past the size below which the whole parse is used
    raw = orjson.dumps(built)
    found = _split(raw, 0, len(raw))
    assert found == built and list(found) == list(built)


@pytest.mark.parametrize(
    "raw",
    [
        b'{"meta":{"ts":1},"frame":"' + b"A" * 5000 + b'\\u0041"}',  # an escape in the text
        b'{"meta":{"frame":"' + b"A" * 5000 + b'"},"frame":"AAAA"}',  # a nested "frame" first
        b'{"meta":{"ts":1} ,"frame" : "' + b"A" * 5000 + b'" }',  # spaces the shortcut reads
    ],
)
def test_where_the_shortcut_steps_aside_the_answer_is_thesame(raw: bytes) -> None:
    assert loads_payload(raw) == orjson.loads(raw)


@pytest.mark.parametrize(
    ("span", "expected"),
    [
        (b"QUJD+/==", "QUJD+/=="),
        (b"", ""),
        (b" ~\x7f", " ~\x7f"),  # DEL needs no escape in JSON
        (b"AB\\/C", None),  # an escape
        (b"AB\x1fC", None),  # a control character
        (b"AB\x00", None),
        ("é".encode(), None),  # UTF-8: the parser checks it
        (b"\xff", None),
        (b"A" * 200_000 + b"\\", None),  # past the size scanned without the GIL
        (b"A" * 200_000, "A" * 200_000),
        (b"A" * 200_000 + b"\x80", None),  # past the vectorised blocks
        (b"A" * 64 + b"\x1f" + b"A" * 64, None),  # at a block's first byte
        (b"A" * 127 + b"\\", None),  # at a block's last byte
        (b"\x80" + b"A" * 300, None),
    ],
)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_frame_text_copies_only_what_json_reads_as_it_is(
    span: bytes, expected: str | None, kind: type
) -> None:
    data = kind(b'"' + span + b'"')
    found = frame_text(data, 1, len(data))
    assert found == (None if expected is None else (expected, len(data) - 1))


@pytest.mark.parametrize("after", [0, 300_000])  # the str is cut from room for all of it
@pytest.mark.parametrize("before", [0, 1, 63, 64, 65, 200_000])
def test_frame_text_ends_at_the_first_quote_and_needs_one(before: int, after: int) -> None:
    data = b"x" + b"A" * before + b'"BC"' + b"Z" * after
    assert frame_text(data, 1, len(data)) == ("A" * before, before + 1)
    assert frame_text(data, 1, before + 1) is None  # the quote past the end is not seen
    end = before + 5
    assert frame_text(data[:end] + b"\\", before + 2, end) == ("BC", end - 1)


@pytest.mark.parametrize(("start", "end"), [(-1, 2), (3, 2), (0, 99)])
def test_frame_text_refuses_a_span_outside_its_buffer(start: int, end: int) -> None:
    with pytest.raises(ValueError, match="outside a buffer of 4 bytes"):
        frame_text(b"abcd", start, end)


def test_frame_text_of_a_buffer_written_meanwhile_is_a_well_formed_str() -> None:
    # another thread flips a byte of the text between plain and not while the scan and the
    # copy run without the GIL: the answer is None or exactly the bytes that were checked
    data = bytearray(b'"' + b"A" * 300_000 + b'"')
    stop = threading.Event()

    def flip() -> None:
        while not stop.is_set():
            data[150_000] = 0x80
            data[150_000] = 0x41

    writer = threading.Thread(target=flip)
    writer.start()
    try:
        for _ in range(600):
            found = frame_text(data, 1, len(data))
            if found is not None:
                text = found[0]
                assert text.isascii() and max(map(ord, text[149_990:150_010])) < 0x80
    finally:
        stop.set()
        writer.join()
