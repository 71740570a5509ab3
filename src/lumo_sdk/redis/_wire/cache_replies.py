"""A RESP2 reader with bounds, for the client cache's own connections (the listener's and the
checker's): every reply it reads costs at most a bounded amount of memory and work.

redis-py's parsers take any length a header announces. The cache's listener reads whatever the
server pushes (an invalidation naming a huge key, or listing millions), so it reads through
this instead: a line, a bulk string, an array's element count and a whole reply each have a
limit, and a reply past one raises :class:`ReplyBoundError` before its body is held. The
connection is then dropped; the cache empties itself, as for any lost link.
"""

from __future__ import annotations

import select
import time
from typing import Any

import redis

from .redis_internals import connection_socket
from .resp_framing import MAX_LINE, bad_line, length_of, line_over, strict_int

__all__ = ["NOT_YET", "BoundedReplies", "Peer", "ReplyBoundError", "swapdb_calls"]

_SWAPDB_CALLS = b"cmdstat_swapdb:calls="

_CHUNK = 65536  # bytes taken off a cache connection per receive
# an array whose bytes are all in and this few is read in one pass (a pub/sub message, a PONG)
_SMALL = 8192

# what gets() answers while the next reply is not complete yet
NOT_YET: Any = object()
"""What :meth:`BoundedReplies.gets` answers while a reply has not fully arrived."""


class ReplyBoundError(redis.ConnectionError):
    """A reply went past one of the reader's bounds; the connection must be dropped."""


class BoundedReplies:
    """Replies parsed from the bytes fed in, incrementally: a partial reply's elements are
    kept and parsing resumes where it stopped, so each byte is looked at about once."""

    def __init__(
        self,
        *,
        max_line: int = MAX_LINE,
        max_bulk: int = 2**16,
        max_elements: int = 100_000,
        max_reply: int = 8 * 2**20,
        max_depth: int = 4,
    ) -> None:
        self.max_line = max_line
        self.max_bulk = max_bulk
        self.max_elements = max_elements
        self.max_reply = max_reply
        self.max_depth = max_depth
        self._buf = bytearray()
        self._pos = 0  # where the next element starts
        self._stack: list[list[Any]] = []  # open arrays: [elements still to come, elements]
        self._taken = 0  # bytes of the reply in progress already parsed

    def partial(self) -> bool:
        """Whether part of a reply was received and the rest is still to come."""
        return bool(self._stack) or self._pos < len(self._buf)

    def feed(self, data: bytes) -> None:
        if self._pos > 65536 or self._pos == len(self._buf):
            del self._buf[: self._pos]
            self._pos = 0
        self._buf += data
        if self._taken + len(self._buf) - self._pos > self.max_reply:
            raise ReplyBoundError(f"a reply of more than {self.max_reply} bytes")

    def gets(self) -> Any:
        """The next complete reply (a server error as a :class:`redis.ResponseError`), or
        :data:`NOT_YET`."""
        buf, pos = self._buf, self._pos
        if not self._stack and pos < len(buf) and buf[pos] == 0x2A and len(buf) - pos <= _SMALL:
            at, value = self._small_array(bytes(buf[pos:]), 0, 1)
            if value is not NOT_YET:
                self._pos, self._taken = pos + at, 0
                return value
        while True:
            value = self._element()
            if value is NOT_YET:
                return NOT_YET
            stack = self._stack
            while stack:
                top = stack[-1]
                top[1].append(value)
                top[0] -= 1
                if top[0]:
                    value = NOT_YET
                    break
                value = stack.pop()[1]
            if value is not NOT_YET:
                self._taken = 0
                return value

    def _small_array(self, data: bytes, at: int, depth: int) -> tuple[int, Any]:
        """The array at ``data[at]`` when it is whole and plain (bulk strings, and at the top
        arrays of them or nulls), within the bounds, and where it ends; else NOT_YET, for the
        element-wise reader to take (and refuse, where it must) from the same bytes."""
        end = data.find(b"\r\n", at)
        count = _plain_count(data[at + 1 : end]) if end > at else None
        if count is None or count > self.max_elements or end - at - 1 > self.max_line:
            return at, NOT_YET
        at = end + 2
        items: list[Any] = []
        for _ in range(count):
            kind = data[at : at + 1]
            if kind == b"$":
                end = data.find(b"\r\n", at)
                size = _plain_count(data[at + 1 : end]) if end > at else None
                if size is None or size > self.max_bulk or end - at - 1 > self.max_line:
                    return at, NOT_YET
                body = end + 2
                if data[body + size : body + size + 2] != b"\r\n":
                    return at, NOT_YET
                items.append(data[body : body + size])
                at = body + size + 2
            elif kind == b"*" and depth == 1 and self.max_depth > 1:
                if data.startswith(b"*-1\r\n", at):
                    items.append(None)
                    at += 5
                    continue
                at, inner = self._small_array(data, at, 2)
                if inner is NOT_YET:
                    return at, NOT_YET
                items.append(inner)
            else:
                return at, NOT_YET
        return at, items

    def _element(self) -> Any:
        """The next element (an open array counts as none), or NOT_YET."""
        while True:
            buf, pos = self._buf, self._pos
            end = buf.find(b"\n", pos, pos + self.max_line + 2)
            if end < 0:
                if line_over(len(buf) - pos, buf[-1:] == b"\r", self.max_line):
                    raise ReplyBoundError(f"a reply line longer than {self.max_line} bytes")
                return NOT_YET
            end -= 1  # at the CR, where the line ends
            if end < pos or buf[end] != 0x0D or bad_line(buf[pos:end]):
                raise ReplyBoundError("a reply line with a CR or LF of its own")
            if end - pos > self.max_line:
                raise ReplyBoundError(f"a reply line longer than {self.max_line} bytes")
            kind, line = buf[pos], bytes(buf[pos + 1 : end])
            if kind == 0x2A:  # '*'
                count = self._count(line, self.max_elements, "elements")
                self._advance(end + 2)
                if count <= 0:
                    return None if count < 0 else []
                if len(self._stack) >= self.max_depth:
                    raise ReplyBoundError(f"a reply nested deeper than {self.max_depth}")
                self._stack.append([count, []])
                continue
            if kind == 0x24:  # '$'
                return self._bulk(line, end + 2)
            self._advance(end + 2)
            return _simple(kind, line)

    def _bulk(self, line: bytes, start: int) -> Any:
        size = self._count(line, self.max_bulk, "bytes in one string")
        if size < 0:
            self._advance(start)
            return None
        buf = self._buf
        if len(buf) < start + size + 2:
            return NOT_YET
        if buf[start + size : start + size + 2] != b"\r\n":
            raise ReplyBoundError("a bulk string not ended by CRLF")
        value = bytes(buf[start : start + size])
        self._advance(start + size + 2)
        return value

    def _count(self, line: bytes, limit: int, what: str) -> int:
        count = length_of(line)
        if count is None:
            raise ReplyBoundError(f"a malformed length {line[:32]!r}")
        if count > limit:
            raise ReplyBoundError(f"a reply of {count} {what}, over the limit of {limit}")
        return count

    def _advance(self, pos: int) -> None:
        self._taken += pos - self._pos
        self._pos = pos


def _plain_count(text: bytes) -> int | None:
    """A length or count of digits alone, as the framing reads it; None for anything else."""
    if not text.isdigit() or (text[0] == 0x30 and len(text) > 1):
        return None
    return int(text)


def _simple(kind: int, line: bytes) -> Any:
    if kind == 0x2B:  # '+'
        return line
    if kind == 0x2D:  # '-'
        return redis.ResponseError(line.decode("utf-8", "replace"))
    if kind == 0x3A:  # ':'
        value = strict_int(line)
        if value is None:
            raise ReplyBoundError(f"a malformed integer {line[:32]!r}")
        return value
    raise ReplyBoundError(f"an unknown reply type {bytes([kind])!r}")


class Peer:
    """A connection of the link's own: redis-py connects it (TLS, AUTH, the handshake), and
    its replies are read here, through the bounds."""

    def __init__(self, conn: Any, replies: BoundedReplies) -> None:
        self.conn = conn
        sock = connection_socket(conn)
        if sock is None:
            raise redis.ConnectionError("the cache's connection has no socket")
        self.sock = sock
        self.fd: int = sock.fileno()
        self.replies = replies
        self._waits = True  # its receives wait for bytes (until unblock)
        self._full = False  # the last receive filled its buffer: more may be waiting
        self._ready = select.poll()
        self._ready.register(self.fd, select.POLLIN)

    def unblock(self) -> None:
        """Once connected: plain sockets read and write without waiting (each is called when
        the socket is ready), which spares a poll of CPython's own around each; TLS keeps its
        timeout, as a record may arrive in parts."""
        if getattr(self.sock, "pending", None) is None:
            self.sock.setblocking(False)
            self._waits = False

    def send(self, *args: Any) -> None:
        try:
            self.sock.sendall(b"".join(self.conn.pack_command(*args)))
        except OSError as exc:  # a full buffer too: the server reads nothing more
            raise redis.ConnectionError(f"cannot send on the cache's connection: {exc}") from exc

    def receive(self) -> list[Any]:
        """The replies complete after one read of what has come in (TLS: all it holds)."""
        try:
            data = self.sock.recv(_CHUNK)
        except BlockingIOError:
            self._full = False
            return []
        self._full = len(data) == _CHUNK
        if not data:
            raise redis.ConnectionError("the server closed the cache's connection")
        self.replies.feed(data)
        pending = getattr(self.sock, "pending", None)  # TLS keeps decrypted bytes itself
        while pending is not None and pending():
            self.replies.feed(self.sock.recv(65536))
        answers = []
        while (reply := self.replies.gets()) is not NOT_YET:
            answers.append(reply)
        return answers

    def more(self, first: bool) -> bool:
        """Whether a :meth:`receive` may find something: a TLS socket (which waits) when it
        is readable; an unblocked one (which does not) at ``first``, then while its last
        receive filled its buffer. What comes in after is found by whoever polls next."""
        if self._waits:
            return self.readable()
        return first or self._full

    def readable(self) -> bool:
        pending = getattr(self.sock, "pending", None)
        return bool(self._ready.poll(0)) or (pending is not None and pending() > 0)

    def call(self, deadline: float, *args: Any) -> Any:
        """Send one command and answer its reply (a server error raised), by ``deadline``."""
        self.send(*args)
        while True:
            reply = self.replies.gets()
            if reply is not NOT_YET:
                break
            if time.monotonic() >= deadline:
                raise redis.TimeoutError(f"no answer to {args[0]} within the link's deadline")
            data = self.sock.recv(65536)
            if not data:
                raise redis.ConnectionError("the server closed the cache's connection")
            self.replies.feed(data)
        if isinstance(reply, redis.ResponseError):
            raise reply
        return reply

    def close(self) -> None:
        self.conn.disconnect()


def swapdb_calls(info: Any) -> int:
    if not isinstance(info, bytes):
        raise redis.ConnectionError(f"unexpected answer to INFO: {type(info).__name__}")
    at = info.find(_SWAPDB_CALLS)
    if at < 0:
        return 0
    start = at + len(_SWAPDB_CALLS)
    end = start
    while end < len(info) and 0x30 <= info[end] <= 0x39:
        end += 1
    return int(info[start:end] or b"0")
