"""Every reader of the store client frames a reply as hiredis does, however TCP splits it.

Each reply of the table is handed to hiredis's own reader and to ours (the client cache's
reader, the native GET with the Python reader that it hands over to, the Python reader
alone, the reply guard under redis-py's parser), whole and cut at every byte; each answers
what hiredis answers (a value, or a refusal). The GET readers refuse any reply that a GET
never gets; the bound on a line's length is ours (hiredis has none) and holds at every cut.
"""

from __future__ import annotations

import fcntl
import socket
import struct
import termios
import threading
import time
from typing import Any

import hiredis
import pytest
import redis

from lumo_sdk.redis._cache.recent import RecentPayloads
from lumo_sdk.redis._wire._payload_text import get_value
from lumo_sdk.redis._wire.cache_replies import NOT_YET, BoundedReplies, ReplyBoundError
from lumo_sdk.redis._wire.replies import BoundedSocket, ReplyRefused, WrongReply, read_replies
from lumo_sdk.redis._wire.resp_framing import MAX_LINE

REFUSED = "refused"
GET = b"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
CONTINUE = 3

# one row per framing rule; hiredis's answer is the expected one
REPLIES = [
    b"$5\r\nabcde\r\n",
    b"$5\r\na\r\nde\r\n",  # a CRLF inside a value is the value's
    b"$0\r\n\r\n",
    b"$-1\r\n",
    b"-ERR wrong type\r\n",
    b"-\r\n",
    b"+OK\r\n",
    b":-7\r\n",
    b":9223372036854775807\r\n",
    b"*2\r\n$1\r\na\r\n:-7\r\n",
    b"*0\r\n",
    b"*-1\r\n",
    b"$007\r\nabcdefg\r\n",
    b"$00\r\n\r\n",
    b"$+5\r\nabcde\r\n",
    b"$ 5\r\nabcde\r\n",
    b"$5 \r\nabcde\r\n",
    b"$-2\r\n",
    b"$-0\r\n",
    b"$\r\n",
    b"$5\nabcde\r\n",
    b"$9223372036854775808\r\n",
    b"*007\r\n",
    b"*-2\r\n",
    b":007\r\n",
    b":+5\r\n",
    b":-0\r\n",
    b":9223372036854775808\r\n",
    b"-E\rR\r\n",
    b"+O\nK\r\n",
    b"+OK\r\r\n",
]
GET_SHAPED = (b"$", b"-")


def _cuts(reply: bytes) -> list[list[bytes]]:
    return [[reply]] + [[reply[:at], reply[at:]] for at in range(1, len(reply))]


def _plain(value: Any) -> Any:
    """A reader's answer in terms that every reader shares."""
    if isinstance(value, Exception):
        return ("error", str(value))
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def hiredis_answer(chunks: list[bytes]) -> Any:
    reader = hiredis.Reader()
    try:
        for chunk in chunks:
            reader.feed(chunk)
        return _plain(reader.gets())
    except hiredis.ProtocolError:
        return REFUSED


def cache_answer(chunks: list[bytes]) -> Any:
    reader = BoundedReplies()
    try:
        answer = NOT_YET
        for chunk in chunks:
            reader.feed(chunk)
            if answer is NOT_YET:
                answer = reader.gets()
        return _plain(answer) if answer is not NOT_YET else "incomplete"
    except ReplyBoundError:
        return REFUSED


def guard_answer(chunks: list[bytes]) -> Any:
    a, b = socket.socketpair()
    with a, b:
        guard = BoundedSocket(a)
        try:
            for chunk in chunks:
                guard._follow(chunk, len(chunk))
        except (WrongReply, ReplyRefused):
            return REFUSED
        return "passed"


class SplitPeer:
    """The server's end of a socket pair: takes the command, sends the first chunk, and sends
    the next only once the reader took everything before it off the socket, so that each
    chunk arrives in a receive of its own."""

    def __init__(self, chunks: list[bytes]) -> None:
        self.ours, self._theirs = socket.socketpair()
        self.ours.settimeout(2.0)
        self._chunks = chunks
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _unread(self) -> int:
        out = fcntl.ioctl(self._theirs, termios.TIOCOUTQ, struct.pack("i", 0))
        return int(struct.unpack("i", out)[0])

    def _serve(self) -> None:
        try:
            self._theirs.recv(65536)
            for i, chunk in enumerate(self._chunks):
                if i:
                    deadline = time.monotonic() + 2.0
                    while self._unread() and time.monotonic() < deadline:
                        time.sleep(0.0002)
                self._theirs.sendall(chunk)
        except (OSError, ValueError):
            pass  # the reader refused the reply and closed its end

    def close(self) -> None:
        self._theirs.close()
        self._thread.join()
        self.ours.close()


def _get_reply(chunks: list[bytes], native: bool, kept: bool = False) -> Any:
    peer = SplitPeer(chunks)
    try:
        take = copy_out = lambda view, start, end: bytes(view[start:end])
        if kept:  # a batch read's taker, comparing each value with a kept payload first
            recent = RecentPayloads("frame")
            taker = recent.taker("k")
            take = lambda view, start, end: taker(view, start, end).raw  # noqa: E731
        if native:
            answer = get_value(peer.ours, GET, 2.0, 2**20)
            if answer[0] == 0:
                return None
            if answer[0] == 1:
                return answer[1]
            assert answer[0] == CONTINUE, answer
            received, left = answer[1], answer[2]
        else:
            peer.ours.sendall(GET)
            received, left = b"", 2.0
        takes = [take] if kept else None
        value = read_replies(
            peer.ours, 1, 2**20, copy_out, redis.ResponseError, received, left, takes=takes
        )[0]
        return _plain(value)
    except (WrongReply, ReplyRefused):
        return REFUSED
    finally:
        peer.close()


@pytest.mark.parametrize("reply", REPLIES, ids=[repr(r)[2:-1] for r in REPLIES])
def test_every_reader_frames_a_reply_as_hiredis_at_every_cut(reply: bytes) -> None:
    expected = hiredis_answer([reply])
    get_shaped = reply[:1] in GET_SHAPED
    for chunks in _cuts(reply):
        where = f"cut at {len(chunks[0])}"
        assert hiredis_answer(chunks) == expected, where
        assert cache_answer(chunks) == expected, where
        assert (guard_answer(chunks) == REFUSED) == (expected == REFUSED and reply[:1] in b"$*"), (
            where
        )
        wanted = expected if get_shaped else REFUSED
        assert _get_reply(chunks, native=True) == wanted, where
        assert _get_reply(chunks, native=False) == wanted, where
        assert _get_reply(chunks, native=False, kept=True) == wanted, where


@pytest.mark.parametrize("extra", [-1, 0, 1, 2])
def test_a_line_at_its_bound_has_one_answer_at_every_cut_near_its_end(extra: int) -> None:
    reply = b"-" + b"E" * (MAX_LINE - 1 + extra) + b"\r\n"  # the line: its kind and text
    expected = REFUSED if extra > 0 else ("error", "E" * (MAX_LINE - 1 + extra))
    for at in (None, len(reply) - 3, len(reply) - 2, len(reply) - 1, MAX_LINE):
        chunks = [reply] if at is None else [reply[:at], reply[at:]]
        where = f"cut at {at}"
        assert _get_reply(chunks, native=True) == expected, where
        assert _get_reply(chunks, native=False) == expected, where
        assert cache_answer(chunks) == expected, where
        assert (guard_answer(chunks) == REFUSED) == (extra > 0), where


@pytest.mark.parametrize("chunk", [4096, 65536, 300_000])
def test_a_batch_of_values_about_the_buffers_size_answers_each_byte_for_byte(chunk: int) -> None:
    # values about the receive buffer's size: the next reply's first bytes are moved to the
    # buffer's front, over bytes they overlap, at almost every value
    sizes = [40_000, 70_000, 100_000, 150_000, 150_000, 5, 90_000, 150_000, 149_000, 150_000]
    values = [bytes((i * 7 + n) % 251 for n in range(size)) for i, size in enumerate(sizes)]
    stream = b"".join(b"$%d\r\n%s\r\n" % (len(v), v) for v in values)
    peer = SplitPeer([stream[at : at + chunk] for at in range(0, len(stream), chunk)])
    try:
        peer.ours.sendall(GET * len(values))
        answers = read_replies(
            peer.ours, len(values), 2**20, lambda view, s, e: bytes(view[s:e]), redis.ResponseError
        )
    finally:
        peer.close()
    assert answers == values
