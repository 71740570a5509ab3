"""A stream's next frames decoded while the one before is still decoding.

A 4K JPEG takes longer to decode on one core than a 30 fps stream leaves between two frames.
The stream reads and checks each payload on its own thread, in the order they come (the
reader's position moves as it would without this), and hands the payload's decode to one of
``depth`` threads of its own. Frames leave in the order they were read: a newer decode that
ended before an older one waits for it. A read that waited for a decode to end hands out the
oldest that ended (its caller keeps up; the next reads take the newer ones, so no decode's work
is thrown away); a read that finds several ended hands out the newest and drops the older, as a
stream that keeps only the latest frame would have skipped them. So frames leave in order, each
once, none older than one handed out before.
"""

from __future__ import annotations

import collections
import sys
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

__all__ = ["MAX_DECODE_AHEAD", "AheadDecodes", "check_decode_ahead", "decodes_ahead"]

MAX_DECODE_AHEAD = 16

_Decoded = tuple[Any, Any]  # (frame, record), as receive_metadata answers them


def check_decode_ahead(depth: object, reader: Any) -> int:
    """``depth`` as a count of decodes at once, or a ValueError naming what is wrong."""
    if type(depth) is not int or not 1 <= depth <= MAX_DECODE_AHEAD:
        raise ValueError(
            f"decode_ahead must be an integer within 1..{MAX_DECODE_AHEAD}, got {depth!r}"
        )
    if depth > 1 and not decodes_ahead(reader):
        raise ValueError(
            "decode_ahead above 1 needs a FrameReader whose receive_metadata is its own (the "
            f"stream reads and decodes through its stages), got {type(reader).__name__}"
        )
    return depth


def decodes_ahead(reader: Any) -> bool:
    """Whether the stream may split ``reader``'s poll into its read, on the stream's thread,
    and its decode, elsewhere: a reader whose poll is its own is read only as it reads itself."""
    # the native reader's module is loaded wherever one of its readers exists: nothing to
    # import here (a stream takes any reader)
    native = getattr(sys.modules.get("lumo_sdk.redis.frame_reader"), "FrameReader", None)
    return (
        native is not None
        and isinstance(reader, native)
        and type(reader).receive_metadata is native.receive_metadata
    )


class AheadDecodes:
    """The decodes under way of one stream's new payloads, in the order they were read.

    ``on_done`` is called from the decoding thread as each decode ends, to wake the stream.
    """

    def __init__(self, reader: Any, depth: int, on_done: Callable[[], None]) -> None:
        self._reader = reader
        self._depth = depth
        self._on_done = on_done
        self._pending: collections.deque[Future[_Decoded]] = collections.deque()
        self._threads: ThreadPoolExecutor | None = None
        self._lock = threading.Lock()
        self._closed = False
        self.dropped = 0  # frames decoded, then passed over for a newer one

    @property
    def full(self) -> bool:
        """Whether ``depth`` decodes are under way: the next payload waits for one to end."""
        return len(self._pending) >= self._depth

    def __len__(self) -> int:
        return len(self._pending)

    def receive_metadata(self) -> Any:
        """What a stream's Fetch step runs in place of the reader's own poll: the reader's
        payload when it is new (its position moved to it), else None; raises what the read
        raises. Its decode is :meth:`submit`'s."""
        reader = self._reader
        raw = reader._read_raw()
        if raw is None or not reader._is_new(raw):
            return None
        return raw

    def submit(self, raw: Any) -> None:
        """Decode ``raw`` on one of the stream's threads (started on first use)."""
        with self._lock:
            if self._closed:
                return
            if self._threads is None:
                self._threads = ThreadPoolExecutor(
                    max_workers=self._depth, thread_name_prefix="lumo-decode-ahead"
                )
            future = self._threads.submit(self._decode, raw)
        self._pending.append(future)
        future.add_done_callback(self._tell)

    def _tell(self, _: Future[_Decoded]) -> None:
        self._on_done()

    def _decode(self, raw: Any) -> _Decoded:
        # the two calls of the reader's own receive_metadata after its check
        reader = self._reader
        record = reader._data_manager.parse_lumo_data(
            data=raw, version=1, encoder=reader._encoder, with_base64=True
        )
        return record.get("frame"), record

    def take(self, waited: bool) -> _Decoded | None:
        """A frame of the decodes that ended in a row from the oldest under way, as ``(frame,
        record)``; None while the oldest still runs (a newer one that ended waits for it). For
        a read that ``waited`` for it, the oldest: its caller keeps up, and the newer ones follow
        at the next reads, so that no decode's work is thrown away. For a read that found them
        ended, the newest, the older dropped: its caller fell behind, and a stream that keeps
        only the latest frame skips the older. A decode that failed is raised in its place, the
        frames before it dropped."""
        pending = self._pending
        ended = 0
        for future in pending:
            if not future.done():
                break
            ended += 1
            if future.exception() is not None:
                break
        if ended == 0:
            return None
        if waited:
            ended = 1
        for _ in range(ended - 1):
            pending.popleft()
            self.dropped += 1
        return pending.popleft().result()

    def close(self) -> None:
        """Drop every decode under way and stop the threads (a running decode ends unseen)."""
        with self._lock:
            self._closed = True
            threads, self._threads = self._threads, None
        self._pending = collections.deque()  # a take() under way goes on with the old one
        if threads is not None:
            threads.shutdown(wait=False, cancel_futures=True)
