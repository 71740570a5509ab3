"""The bounded RESP2 reader of the cache's own connections: replies parsed across any split,
and every bound refused from a header or a line, before the body is held."""

from __future__ import annotations

import pytest
import redis

from lumo_sdk.redis._wire.cache_replies import (
    NOT_YET,
    BoundedReplies,
    ReplyBoundError,
    swapdb_calls,
)

MESSAGE = (
    b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*2\r\n$1\r\na\r\n$2\r\nbc\r\n"
    b"*2\r\n$4\r\npong\r\n$1\r\n7\r\n"
    b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*-1\r\n"
    b":42\r\n+OK\r\n-NOPERM no\r\n$-1\r\n*0\r\n"
    b"*2\r\n$-1\r\n$1\r\nx\r\n"
    b"*3\r\n*-1\r\n*0\r\n*1\r\n$0\r\n\r\n"
)
EXPECTED = [
    [b"message", b"__redis__:invalidate", [b"a", b"bc"]],
    [b"pong", b"7"],
    [b"message", b"__redis__:invalidate", None],
    42,
    b"OK",
    "NOPERM no",
    None,
    [],
    [None, b"x"],
    [None, [], [b""]],
]


def replies(reader: BoundedReplies) -> list[object]:
    out = []
    while (reply := reader.gets()) is not NOT_YET:
        out.append(str(reply) if isinstance(reply, redis.ResponseError) else reply)
    return out


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, 64, len(MESSAGE)])
def test_replies_split_anywhere_parse_the_same(chunk: int) -> None:
    reader = BoundedReplies()
    got: list[object] = []
    for at in range(0, len(MESSAGE), chunk):
        reader.feed(MESSAGE[at : at + chunk])
        got += replies(reader)
    assert got == EXPECTED
    assert not reader.partial()


@pytest.mark.parametrize(
    ("stream", "match"),
    [
        (b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*1\r\n$209715200\r\n", "bytes"),
        (b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*5000000\r\n", "elements"),
        (b"+" + b"A" * 70_000, "line"),
        (b"-" + b"E" * 70_000, "line"),
        (b"*1\r\n" * 10, "nested"),
        (b"$abc\r\n", "malformed"),
        (b"?x\r\n", "unknown"),
        (b"$3\r\nabcd\r\n", "CRLF"),
        # in an array whose bytes are all in
        (b"*2\r\n$1\r\na\r\n$01\r\nb\r\n", "malformed"),
        (b"*01\r\n$1\r\na\r\n", "malformed"),
        (b"*1\r\n$1\r\nab\r\n", "CRLF"),
        (b"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n$1\r\na\r\n", "nested"),
    ],
    ids=[
        "200 MB key",
        "5 million keys",
        "unterminated line",
        "long error",
        "deep",
        "length",
        "type",
        "terminator",
        "length in an array",
        "count",
        "terminator in an array",
        "deep, all in",
    ],
)
def test_a_reply_past_a_bound_is_refused_early(stream: bytes, match: str) -> None:
    reader = BoundedReplies(max_line=4096, max_bulk=2**16, max_elements=100_000, max_depth=4)
    with pytest.raises(ReplyBoundError, match=match):
        for at in range(0, len(stream), 4096):
            reader.feed(stream[at : at + 4096])
            replies(reader)


def test_a_whole_reply_is_bounded_too() -> None:
    reader = BoundedReplies(max_reply=10_000)
    keys = b"".join(b"$5\r\nkey%02d\r\n" % (i % 100) for i in range(1000))
    with pytest.raises(ReplyBoundError, match="more than 10000 bytes"):
        reader.feed(b"*1000\r\n")
        for at in range(0, len(keys), 1024):
            reader.feed(keys[at : at + 1024])
            replies(reader)


@pytest.mark.parametrize(
    ("info", "calls"),
    [
        (b"# Commandstats\r\ncmdstat_get:calls=5,usec=1\r\n", 0),
        (b"cmdstat_swapdb:calls=3,usec=10,usec_per_call=3.33\r\n", 3),
    ],
)
def test_swapdb_calls_are_read_from_the_commandstats(info: bytes, calls: int) -> None:
    assert swapdb_calls(info) == calls
