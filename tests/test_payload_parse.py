"""The split payload parse answers exactly what orjson.loads answers, errors included."""

from __future__ import annotations

import json
from typing import Any, Callable

import numpy as np
import orjson
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lumo_sdk.redis import LumoData
from lumo_sdk.redis._payload_text import frame_text
from lumo_sdk.redis.payload_parse import _split, loads_payload

_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
# raw JSON texts of keys: "fr\u0061me" is "frame" once parsed, a repeat the parse must see
_KEYS = [b'"meta"', b'"a"', b'"frame"', b'"fr\\u0061me"', b'"boxes"', b'"\\u00e9"']
_SEPARATORS = [b":", b": ", b" :", b"\t:\n"]
_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats() | st.text(max_size=8),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=8,
)
# what may sit in the frame text besides base64: each makes the shortcut step aside
_INSERTS = [b""] * 12 + [
    b"\\/",
    b'\\"',
    b"\\u0041",
    b"\x01",
    b"\x1f",
    "é".encode(),
    b"\xff",
    b"\x7f",
]
# ways to break the JSON around the frame
_MANGLES: list[Callable[[bytes], bytes]] = [lambda raw: raw] * 12 + [
    lambda raw: raw + b" \n",
    lambda raw: b" \r\n" + raw,
    lambda raw: raw + b"x",
    lambda raw: raw[:-1],
    lambda raw: raw.replace(b"{", b"{,", 1),
    lambda raw: raw[:-1] + b",}",
    lambda raw: raw.replace(b'"frame"', b'"frame" ', 1),
    lambda raw: b"[" + raw + b"]",
    lambda raw: raw[: len(raw) // 2],
    lambda raw: b'{"meta":' + raw + b"}",
    lambda raw: b"\xef\xbb\xbf" + raw,
    lambda raw: raw.replace(b"{", b"\x0c{", 1),
]


def _member(key: bytes, separator: bytes, value: Any) -> bytes:
    # the standard library writes what orjson refuses too (big integers, Infinity, NaN)
    return key + separator + json.dumps(value, ensure_ascii=False).encode()


@st.composite
def payloads(draw: st.DrawFn) -> bytes:
    comma = draw(st.sampled_from([b",", b", ", b" ,\n"]))
    head = [
        _member(draw(st.sampled_from(_KEYS)), draw(st.sampled_from(_SEPARATORS)), draw(_VALUES))
        for _ in range(draw(st.integers(0, 3)))
    ]
    tail = [
        _member(draw(st.sampled_from(_KEYS)), draw(st.sampled_from(_SEPARATORS)), draw(_VALUES))
        for _ in range(draw(st.integers(0, 3)))
    ]
    size = draw(st.integers(4096, 9000) | st.integers(0, 4096))
    text = (_B64 * (size // len(_B64) + 1))[:size].encode()
    at = draw(st.integers(0, size))
    text = text[:at] + draw(st.sampled_from(_INSERTS)) + text[at:]
    frame = draw(st.sampled_from([b'"frame"', b'"frame"', b'"fr\\u0061me"'])) + b':"' + text + b'"'
    raw = b"{" + comma.join([*head, frame, *tail]) + b"}"
    return draw(st.sampled_from(_MANGLES))(raw)


def _outcome(parse: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        value = parse()
    except orjson.JSONDecodeError as exc:
        return ("error", str(exc), exc.pos)
    order = list(value) if isinstance(value, dict) else None
    return ("value", value, order, type(value.get("frame")) if isinstance(value, dict) else None)


def _same(a: tuple[Any, ...], b: tuple[Any, ...]) -> bool:
    return orjson.dumps(a, default=repr) == orjson.dumps(b, default=repr)


@settings(max_examples=1000, deadline=None)
@given(payloads())
def test_the_split_parse_answers_what_orjson_answers(raw: bytes) -> None:
    expected = _outcome(lambda: orjson.loads(raw))
    assert _same(_outcome(lambda: loads_payload(raw)), expected)
    # the same bytes inside a larger receive buffer
    buffer = bytearray(b"$123\r\n" + raw + b"\r\n+OK\r\n")
    assert _same(_outcome(lambda: loads_payload(buffer, 6, 6 + len(raw))), expected)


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
def test_where_the_shortcut_steps_aside_the_answer_is_the_same(raw: bytes) -> None:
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
