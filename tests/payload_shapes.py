"""Payload shapes for the parse tests: members, separators and texts that JSON reads in many
ways, and the outcome of a parse to compare."""

from __future__ import annotations

import json
from typing import Any, Callable

import orjson
from hypothesis import strategies as st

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
def payloads(draw: st.DrawFn, extra_text: int = 0) -> bytes:
    comma = draw(st.sampled_from([b",", b", ", b" ,\n"]))
    head = [
        _member(draw(st.sampled_from(_KEYS)), draw(st.sampled_from(_SEPARATORS)), draw(_VALUES))
        for _ in range(draw(st.integers(0, 3)))
    ]
    tail = [
        _member(draw(st.sampled_from(_KEYS)), draw(st.sampled_from(_SEPARATORS)), draw(_VALUES))
        for _ in range(draw(st.integers(0, 3)))
    ]
    size = draw(st.integers(4096, 9000) | st.integers(0, 4096)) + extra_text
    text = (_B64 * (size // len(_B64) + 1))[:size].encode()
    at = draw(st.integers(0, size))
    text = text[:at] + draw(st.sampled_from(_INSERTS)) + text[at:]
    frame = draw(st.sampled_from([b'"frame"', b'"frame"', b'"fr\\u0061me"'])) + b':"' + text + b'"'
    raw = b"{" + comma.join([*head, frame, *tail]) + b"}"
    return draw(st.sampled_from(_MANGLES))(raw)


def outcome(parse: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        value = parse()
    except orjson.JSONDecodeError as exc:
        return ("error", str(exc), exc.pos)
    order = list(value) if isinstance(value, dict) else None
    return ("value", value, order, type(value.get("frame")) if isinstance(value, dict) else None)


def same(a: tuple[Any, ...], b: tuple[Any, ...]) -> bool:
    return orjson.dumps(a, default=repr) == orjson.dumps(b, default=repr)
