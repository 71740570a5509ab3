"""Bounds on what the server may send the store client, and how long a command may wait.

Every reply that the wrapper's connections read is bounded: its values by the reading call's
limit (``max_payload_bytes``), any line by :data:`MAX_LINE`, any aggregate by
:data:`MAX_ELEMENTS`, and the whole reply by the call's limit plus :data:`REPLY_SLACK`. A reply
past a bound is refused from what arrived so far, the connection closed under it. The replies
of a command must arrive within the socket's read timeout of sending it, however the server
spreads them out: the timeout bounds the command, not each receive.

Two readers apply these bounds. :class:`BoundedSocket` sits under redis-py's parser on every
connection the wrapper makes (pipelines of a cluster, sentinel lookups, handshakes); it
follows the reply framing as the bytes pass. :func:`read_replies` reads the wrapper's own GETs
on a single server: it reads each header once, refuses what is too large before a body
arrives and receives values straight into a buffer that the thread reuses.
"""

from __future__ import annotations

import contextlib
import inspect
import socket
import threading
import time
from collections.abc import Iterator, Sequence
from typing import Any, Callable, TypeVar

import redis
from redis.exceptions import RedisClusterException

from ..errors import PayloadTooLargeError
from .call_deadline import cut_round_trips, round_trip_cut
from .redis_internals import connection_socket, set_connection_socket
from .resp_framing import MAX_ELEMENTS, MAX_LINE, bad_line, length_of, line_over

__all__ = [
    "MAX_ELEMENTS",
    "MAX_LINE",
    "REPLY_SLACK",
    "WRITE_LIMIT",
    "BoundedSocket",
    "ReplyRefused",
    "StoreCall",
    "WrongReply",
    "bound_replies",
    "current_limit",
    "read_replies",
    "timeout_typed",
    "within_call_deadline",
]

REPLY_SLACK = 64 * 1024  # a reply's framing and parts that are not its largest value
# a reply to a call that sets no value limit (writes, handshakes)
DEFAULT_LIMIT = 64 * 2**20
_HEADER_PREFIX = 32  # a length header is shorter than this
_BUFFER_FLOOR = 64 * 1024  # a thread's receive buffer is at least this large
_HEADER_ROOM = 64  # a bulk string's header, "$<length>\r\n", is shorter than this
_BUFFER_KEPT = 8 * 2**20  # ...and is let go after a reply that used under a quarter of it
_FULL_TIMEOUT_FOR = 0.001  # seconds after a call began in which a receive keeps the full timeout
# what a write may be answered: a status, an error or a null; a handshake's map (RESP3 HELLO)
WRITE_LIMIT = 4096

T = TypeVar("T")

# The largest value that a reply on this thread may carry, while the wrapper reads payloads.
_REPLY_LIMIT = threading.local()


class ReplyRefused(PayloadTooLargeError):
    """A reply past a bound, refused before it was received in full; its connection is closed.

    ``what`` says which bound ("a value of 5000000 bytes"); ``size`` is the value's length when
    a value was too long, else None.
    """

    def __init__(self, what: str, size: int | None = None) -> None:
        super().__init__(f"the server's reply holds {what}, over this read's limit")
        self.what = what
        self.size = size


class WrongReply(redis.RedisError):
    """A reply of a type that the command never answers (``kind`` names it); the connection
    is closed under it."""

    def __init__(self, kind: str) -> None:
        super().__init__(f"the server answered with {kind}")
        self.kind = kind


class StoreCall:
    """Around each call to the server: this thread's reply limit, and read timeouts typed."""

    __slots__ = ("_limit", "_previous")

    def __init__(self, limit: int | None) -> None:
        self._limit = limit
        self._previous: int | None = None

    def __enter__(self) -> None:
        self._previous = getattr(_REPLY_LIMIT, "value", None)
        _REPLY_LIMIT.value = self._limit

    def __exit__(self, kind: object, exc: BaseException | None, tb: object) -> None:
        _REPLY_LIMIT.value = self._previous
        if isinstance(exc, redis.ConnectionError):
            typed = timeout_typed(exc)
            if typed is not exc:
                raise typed from exc


@contextlib.contextmanager
def within_call_deadline() -> Iterator[None]:
    """A read through redis-py's client, its commands cut at the reading call's deadline
    (:func:`~lumo_sdk.redis._wire.call_deadline.cut_round_trips`); the cluster client's
    "no reachable node" from a slot map refresh that the cut refused is the timeout it is."""
    with cut_round_trips():
        try:
            yield
        except RedisClusterException as exc:
            cut = round_trip_cut()
            if cut is None or time.monotonic() < cut:
                raise
            raise redis.TimeoutError(
                f"no answer from the cluster within the reading call's deadline ({exc})"
            ) from exc


def timeout_typed(exc: redis.ConnectionError) -> redis.RedisError:
    """redis-py's hiredis parser raises the builtin TimeoutError on a read timeout, which on
    Python 3.9 (where it is not socket.timeout) redis-py reports as a ConnectionError; the
    store client gives it back redis-py's TimeoutError, as other Pythons and parsers do."""
    if isinstance(exc.__context__, TimeoutError) and not isinstance(exc, redis.TimeoutError):
        return redis.TimeoutError(str(exc))
    return exc


def current_limit() -> int:
    """The largest value that a reply on this thread may carry now (inside a
    :class:`StoreCall`), as the readers apply it."""
    limit = _value_limit()
    return DEFAULT_LIMIT if limit is None else limit


def _value_limit() -> int | None:
    limit: int | None = getattr(_REPLY_LIMIT, "value", None)
    return limit


def _reply_limit(value_limit: int | None) -> int:
    return (DEFAULT_LIMIT if value_limit is None else value_limit) + REPLY_SLACK


def _close(sock: socket.socket) -> None:
    # Closed, not drained: the server's further writes fail and it drops the connection.
    # redis-py disconnects a connection whose read raised, and the pool makes a new one.
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class _Framing:
    """Where the byte stream stands in the reply framing: the bounds' bookkeeping."""

    __slots__ = ("line", "line_length", "offset", "open", "reply_start", "skip")

    def __init__(self) -> None:
        self.skip = 0  # bytes of the current body, and its CRLF, still to come
        self.line = bytearray()  # the start of a header line split between reads
        self.line_length = 0  # how long that line is so far
        self.open: list[int] = []  # elements still to come in each open aggregate
        self.offset = 0  # bytes followed before the current read
        self.reply_start = 0  # offset at which the current reply began


class BoundedSocket:
    """A connection's socket that follows the reply framing as it passes to the parser.

    It reads each element's header and skips the bodies, refusing a value, line, aggregate or
    reply past its bound (see the module's text) as soon as its header or its bytes show it;
    and it ends a command's wait for its replies at the read timeout after the command was
    sent. The socket is closed before a refused body arrives, so neither the parser nor the
    pool ever holds it.
    """

    __slots__ = ("_deadline", "_framing", "_recv", "_recv_into", "_shortened", "_sock", "_timeout")

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._framing = _Framing()
        self._timeout: float | None = sock.gettimeout()
        self._deadline: float | None = None
        self._shortened = False  # the socket's timeout is what is left of the command's
        # bound once: every command calls these, and __getattr__ is the slow way
        self._recv = sock.recv
        self._recv_into = sock.recv_into

    @property
    def raw(self) -> socket.socket:
        """The socket underneath, for a reader that applies the bounds itself."""
        return self._sock

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sock, name)

    def settimeout(self, value: float | None) -> None:
        self._timeout = value
        self._shortened = False
        self._sock.settimeout(value)

    def sendall(self, data: Any, *args: Any) -> None:
        if self._shortened:
            self._sock.settimeout(self._timeout)
            self._shortened = False
        cut = round_trip_cut()
        if cut is not None and time.monotonic() >= cut:
            # nothing sent: the reading call's time is up, however many retries redis-py had
            raise socket.timeout("no command sent past the reading call's deadline")
        self._sock.sendall(data, *args)
        timeout = self._timeout
        deadline = None if not timeout else time.monotonic() + timeout
        if cut is not None and (deadline is None or cut < deadline):
            deadline = cut
        self._deadline = deadline

    def recv(self, *args: Any) -> bytes:
        peek = len(args) >= 2 and args[1] & socket.MSG_PEEK
        late = not peek and self._wait_budget()
        try:
            data: bytes = self._recv(*args)
        except BlockingIOError:
            if not late:
                raise
            raise self._late() from None
        if not peek:
            self._follow(data, len(data))
        return data

    def recv_into(self, buffer: Any, *args: Any) -> int:
        peek = len(args) >= 2 and args[1] & socket.MSG_PEEK
        late = not peek and self._wait_budget()
        try:
            n: int = self._recv_into(buffer, *args)
        except BlockingIOError:
            if not late:
                raise
            raise self._late() from None
        if not peek:
            self._follow(buffer, n)
        return n

    def _late(self) -> socket.timeout:
        """Past the command's bound with nothing arrived: the connection is closed."""
        _close(self._sock)
        return socket.timeout("no complete reply within the read timeout")

    def _wait_budget(self) -> bool:
        """Shorten this receive's timeout to what is left of the command's; True when
        nothing is left, and the receive takes only what has already arrived (the replies of
        a pipeline's other nodes, read after a silent one's)."""
        deadline = self._deadline
        timeout = self._timeout
        if deadline is None or timeout == 0:
            return False  # a look at what is waiting (redis-py's can_read) waits for nothing
        left = deadline - time.monotonic()
        if left <= 0:
            self._sock.settimeout(0.0)
            self._shortened = True
            return True
        if timeout is None or left < timeout:
            self._sock.settimeout(left)
            self._shortened = True
        elif self._shortened:
            self._sock.settimeout(timeout)
            self._shortened = False
        return False

    def _follow(self, data: Any, n: int) -> None:
        """Take the ``n`` bytes at the start of ``data`` as the next bytes of the stream."""
        state = self._framing
        pos = state.skip
        if pos > n:
            state.skip = pos - n
        else:
            if not isinstance(data, (bytes, bytearray)):
                data = bytes(memoryview(data)[:n])
            state.skip = 0
            if pos:
                self._element_done(pos)
            while pos < n:
                pos = self._header(data, pos, n)
        state.offset += n
        if state.offset - state.reply_start > _reply_limit(_value_limit()):
            self._refuse(f"more than {_reply_limit(_value_limit())} bytes in one reply")

    def _header(self, data: bytes | bytearray, pos: int, n: int) -> int:
        """Read the header line at ``pos``; answer where the stream goes on in ``data``."""
        state = self._framing
        end = data.find(b"\n", pos, n)
        if end < 0:
            state.line += data[pos : min(n, pos + _HEADER_PREFIX - len(state.line))]
            state.line_length += n - pos
            if line_over(state.line_length, data[n - 1] == 0x0D):
                self._refuse(f"a line of more than {MAX_LINE} bytes")
            return n
        if line_over(state.line_length + end - pos, True):  # the line and its CR
            self._refuse(f"a line of more than {MAX_LINE} bytes")
        if state.line:
            head = bytes(state.line) + data[pos : min(end, pos + _HEADER_PREFIX)]
            state.line.clear()
        else:
            head = bytes(data[pos:end])
        state.line_length = 0
        pos = end + 1
        kind = head[:1]
        if kind and kind in b"*~>%|":
            self._aggregate(kind, _count(head), pos)
        elif kind and kind in b"$=!;":
            size = _count(head)
            if size < 0:
                self._element_done(pos)
                return pos
            limit = _value_limit()
            if limit is not None and size > limit and kind in b"$=":
                self._refuse(f"a value of {size} bytes", size)
            if pos + size + 2 > n:
                state.skip = pos + size + 2 - n
                return n
            pos += size + 2
            self._element_done(pos)
        else:
            self._element_done(pos)
        return pos

    def _aggregate(self, kind: bytes, count: int, pos: int) -> None:
        if count > MAX_ELEMENTS:
            self._refuse(f"an aggregate of {count} elements (at most {MAX_ELEMENTS})")
        if count <= 0:
            self._element_done(pos)
            return
        # a map's and an attribute's entries are pairs; an attribute precedes the reply that
        # it annotates, which closes it
        self._framing.open.append(count * 2 + (kind == b"|") if kind in b"%|" else count)

    def _element_done(self, pos: int) -> None:
        """An element ended at ``pos`` of the current read."""
        state = self._framing
        open_ = state.open
        while open_:
            open_[-1] -= 1
            if open_[-1]:
                return
            open_.pop()
        state.reply_start = state.offset + pos

    def _refuse(self, what: str, size: int | None = None) -> None:
        _close(self._sock)
        raise ReplyRefused(what, size)


def _count(head: bytes) -> int:
    """The length or count of a header line (``head``: the line with its CR)."""
    count = length_of(head[1:-1]) if head.endswith(b"\r") else None
    if count is None:
        # a streamed string or aggregate ("$?") too: no Redis server sends one
        raise WrongReply(f"a malformed length {head[:16]!r}")
    return count


def bound_replies(connection: Any) -> None:
    """The reply guard of the wrapper's connections, put on each socket before the handshake."""
    set_connection_socket(connection, BoundedSocket(connection_socket(connection)))


# -- the wrapper's own GETs ------------------------------------------------------------------


class _ThreadBuffer(threading.local):
    def __init__(self) -> None:
        self.data: bytearray | None = None
        self.busy = False


_BUFFERS = _ThreadBuffer()


class _Receiver:
    """Receives one call's replies into a buffer: headers read once, bodies landed whole."""

    __slots__ = (
        "buf", "deadline", "end", "shorten_below", "shortened", "sock", "start", "timeout", "view",
    )  # fmt: skip

    def __init__(
        self, sock: socket.socket, buf: bytearray, timeout: float | None, left: float | None
    ) -> None:
        self.sock = sock
        self.buf = buf
        self.view = memoryview(buf)
        self.start = self.end = 0
        self.timeout = timeout
        self.deadline = None if not timeout or left is None else time.monotonic() + left
        self.shortened = False  # the socket's timeout is what is left of the call's
        # each settimeout is a system call: a receive begun in the call's first moments keeps
        # the full timeout, which ends it at most that moment past the deadline
        self.shorten_below = 0.0 if not timeout else timeout - _FULL_TIMEOUT_FOR

    def fill(self) -> None:
        """Receive more bytes at the end of the buffer (grown when full)."""
        if self.end == len(self.buf):
            self.reserve(len(self.buf) - self.start + 1)
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no complete reply within the read timeout")
            if self.shortened or left < self.shorten_below:
                self.sock.settimeout(left)
                self.shortened = True
        n = self.sock.recv_into(self.view[self.end :])
        if not n:
            raise redis.ConnectionError("Connection closed by server.")
        self.end += n

    def reserve(self, size: int) -> None:
        """Room for ``size`` bytes from ``start``: what arrived moved to the front, or a larger
        buffer when even that is too small."""
        if len(self.buf) - self.start >= size:
            return
        held = self.end - self.start
        if len(self.buf) >= size:
            # same length, so the exported view stays valid; moved within the buffer (a
            # memoryview copy is a memmove): a bytearray slice would first copy out a
            # temporary, at these sizes its own mapping, faulted in and unmapped at each reply
            self.view[:held] = self.view[self.start : self.end]
            self.start, self.end = 0, held
            return
        # room for the next reply's header too, so that the same value again fits as it lands
        buf = bytearray(max(size + _HEADER_ROOM, len(self.buf) + len(self.buf) // 2))
        buf[:held] = self.view[self.start : self.end]
        self.view.release()
        self.buf, self.view = buf, memoryview(buf)
        self.start, self.end = 0, held

    def line(self) -> bytes:
        """The next line, without its CRLF."""
        searched = self.start
        while True:
            found = self.buf.find(b"\n", searched, self.end)
            if found >= 0:
                if found - 1 - self.start > MAX_LINE:
                    raise ReplyRefused(f"a line of more than {MAX_LINE} bytes")
                line = bytes(self.view[self.start : found - 1])
                if found == self.start or self.buf[found - 1] != 0x0D or bad_line(line):
                    raise WrongReply("a line with a CR or LF of its own")
                self.start = found + 1
                return line
            if line_over(self.end - self.start, self.buf[self.end - 1] == 0x0D):
                raise ReplyRefused(f"a line of more than {MAX_LINE} bytes")
            searched = self.end
            self.fill()

    def body(self, size: int) -> tuple[int, int]:
        """The span of the next ``size`` bytes and their CRLF, received in full."""
        self.reserve(size + 2)
        while self.end - self.start < size + 2:
            self.fill()
        start = self.start
        if self.buf[start + size : start + size + 2] != b"\r\n":
            raise WrongReply("a bulk string without its CRLF")
        self.start = start + size + 2
        return start, start + size


# what read_replies hands each value to: (the receive buffer, start, end) -> the answer
Taker = Callable[[memoryview, int, int], Any]


_FULL = object()  # read_replies' default: the socket's whole timeout is left


def read_replies(
    sock: socket.socket,
    count: int,
    limit: int,
    take: Taker,
    parse_error: Callable[[str], redis.RedisError],
    received: bytes = b"",
    seconds_left: float | object | None = _FULL,
    takes: Sequence[Taker] | None = None,
) -> list[Any]:
    """The replies to ``count`` GETs just sent on ``sock``: per reply, ``take(view, start,
    end)`` of its value (``takes[i]`` for the i-th reply, where given), None for a missing
    key, or the server's error for it.

    ``received`` holds the replies' first bytes where another reader took them off the socket
    already, and ``seconds_left`` what is left of the call's timeout then.

    A value over ``limit`` raises :class:`ReplyRefused` from its header, a reply that is no
    string :class:`WrongReply`, bytes left after the last reply :class:`WrongReply`, and a
    reply not in by the socket's timeout after the call began ``socket.timeout``; the caller
    must then drop the connection. ``take`` must not keep ``view``: the buffer is the
    thread's, reused by its next call.
    """
    buffers = _BUFFERS
    buf = buffers.data if not buffers.busy and buffers.data is not None else None
    if buf is None:
        buf = bytearray(_BUFFER_FLOOR)
    timeout = sock.gettimeout()
    left = timeout if seconds_left is _FULL else seconds_left
    receiver = _Receiver(sock, buf, timeout, left)  # type: ignore[arg-type]
    if received:
        receiver.reserve(len(received))
        receiver.buf[: len(received)] = received
        receiver.end = len(received)
    buffers.busy = True
    try:
        if takes is None:
            answers = [_one_reply(receiver, limit, take, parse_error) for _ in range(count)]
        else:
            answers = [_one_reply(receiver, limit, takes[i], parse_error) for i in range(count)]
        if receiver.end != receiver.start:
            raise WrongReply("more replies than commands sent")
        return answers
    finally:
        receiver.view.release()
        buffers.busy = False
        kept = receiver.buf
        if len(kept) > _BUFFER_KEPT and receiver.end < len(kept) // 4:
            kept = bytearray(_BUFFER_FLOOR)
        buffers.data = kept
        if receiver.shortened:
            sock.settimeout(timeout)


def _one_reply(receiver: _Receiver, limit: int, take: Taker, parse_error: Any) -> Any:
    while receiver.end == receiver.start:
        receiver.fill()
    if receiver.buf[receiver.start] not in _GET_REPLIES:
        # refused at its first byte: a GET answers nothing else, however long it goes on
        raise WrongReply(_kind_of(receiver.view[receiver.start : receiver.start + 1].tobytes()))
    head = receiver.line()
    kind = head[:1]
    if kind == b"$" or kind == b"!":
        size = _bulk_size(head)
        if size < 0:
            return None
        if kind == b"!":
            if size > MAX_LINE:
                raise ReplyRefused(f"an error of {size} bytes")
            start, end = receiver.body(size)
            return parse_error(bytes(receiver.view[start:end]).decode("utf-8", "replace"))
        if size > limit:
            raise ReplyRefused(f"a value of {size} bytes", size)
        start, end = receiver.body(size)
        return take(receiver.view, start, end)
    if head == b"_":
        return None
    if kind == b"-":
        return parse_error(head[1:].decode("utf-8", "replace"))
    raise WrongReply(_kind_of(head))


def _bulk_size(head: bytes) -> int:
    size = length_of(head[1:])
    if size is None:
        raise WrongReply(f"a malformed length {head[:16]!r}")
    return size


_GET_REPLIES = frozenset(b"$!_-")
_KINDS = {
    b":": "an integer",
    b",": "a double",
    b"(": "a big number",
    b"#": "a boolean",
    b"+": "a status line",
    b"*": "an array",
    b"%": "a map",
    b"~": "a set",
    b">": "a push message",
    b"|": "an attribute",
    b"=": "a verbatim string",
}


def _kind_of(head: bytes) -> str:
    return _KINDS.get(head[:1], f"an unknown reply type {head[:1]!r}")


def pool_connection_getter(pool: Any) -> Callable[[], Any]:
    """The call that takes a connection from ``pool``: redis-py 7 wants no command name, older
    versions one."""
    parameters = inspect.signature(pool.get_connection).parameters
    name = parameters.get("command_name")
    if name is not None and name.default is inspect.Parameter.empty:
        return lambda: pool.get_connection("GET")
    return pool.get_connection  # type: ignore[no-any-return]
