"""The payload that each key last answered a batch read, on a store without tracking.

A poller without the client cache reads every stream's payload at every cycle, though most of
them did not change. Each value received is compared, byte for byte and still in the receive
buffer, with the payload kept from the key's last read (:func:`same_value`): a repeat is
answered from the kept parse, neither copied out nor parsed again; any other value is copied
out as before and kept once its reader parsed it. The comparison is exact, so an answer is
always that of the bytes the server sent now.

Bounds: at most ``max_keys`` keys and ``max_bytes`` of kept frame text, the least recently
read let go first.
"""

from __future__ import annotations

import math
import threading
from collections import OrderedDict
from typing import Any, Callable

from .._wire._payload_text import same_value
from .entries import PAYLOAD, SHARED_TEXT, Entry

__all__ = ["DEFAULT_MAX_BYTES", "DEFAULT_MAX_KEYS", "Received", "RecentPayloads", "Repeat"]

DEFAULT_MAX_KEYS = 4096
DEFAULT_MAX_BYTES = 64 * 2**20

Payload = dict[str, Any]
# what a batch read hands each value to: (the receive buffer, start, end) -> the answer
Taker = Callable[[memoryview, int, int], Any]


class Repeat:
    """A value that was byte for byte the key's kept payload: ``take`` answers a fresh copy
    of that payload's parse, as often as it is asked."""

    __slots__ = ("_entry",)
    from_memory = True  # a poller orders it after the values that may be new

    def __init__(self, entry: Entry) -> None:
        self._entry = entry

    def take(self) -> Payload:
        payload: Payload = self._entry.answer()  # type: ignore[assignment]
        return payload


class Received:
    """A value that differed from what was kept (or nothing was): its bytes, copied out of the
    receive buffer, for the store to parse and then :meth:`RecentPayloads.keep`."""

    __slots__ = ("key", "raw", "recent")
    from_memory = False

    def __init__(self, recent: RecentPayloads, key: str, raw: bytes) -> None:
        self.recent = recent
        self.key = key
        self.raw = raw


class _Kept:
    __slots__ = ("entry", "prefix", "suffix", "text")

    def __init__(self, entry: Entry, prefix: bytes, text: str, suffix: bytes) -> None:
        self.entry = entry
        self.prefix = prefix
        self.text = text
        self.suffix = suffix


class RecentPayloads:
    """Each key's last payload read in a batch (see the module): ``taker(key)`` for the read,
    ``keep`` once a received value is parsed. Safe to use from several threads."""

    def __init__(
        self,
        frame_key: str,
        *,
        max_keys: int = DEFAULT_MAX_KEYS,
        max_bytes: int = DEFAULT_MAX_BYTES,
    ) -> None:
        # where the long text starts, as writers lay it out: the first key, no space
        self._text_opener = b'"' + frame_key.encode() + b'":"'
        self._frame_key = frame_key
        self._max_keys = max_keys
        self._max_bytes = max_bytes
        self._kept: OrderedDict[str, _Kept] = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._kept)

    @property
    def kept_bytes(self) -> int:
        """The frame text kept, in bytes."""
        return self._bytes

    def taker(self, key: str) -> Taker:
        """What the batch read hands ``key``'s value to: a :class:`Repeat` where it is the
        kept payload, else a :class:`Received` holding a copy of its bytes."""
        kept_of = self._kept

        def take(view: memoryview, start: int, end: int) -> Any:
            kept = kept_of.get(key)
            if kept is not None and same_value(
                view, start, end, kept.prefix, kept.text, kept.suffix
            ):
                self.touch(key)
                return Repeat(kept.entry)
            return Received(self, key, view[start:end].tobytes())

        return take

    def keep(self, received: Received, payload: Any) -> None:
        """Keep ``payload``, the parse of ``received``, as its key's answer to a repeat."""
        key, raw = received.key, received.raw
        text = payload.get(self._frame_key) if type(payload) is dict else None
        if type(text) is not str or len(text) <= SHARED_TEXT or not text.isascii():
            self._drop(key)  # a short payload costs no more to copy than to compare
            return
        at = raw.find(self._text_opener)
        if at < 0:
            self._drop(key)
            return
        at += len(self._text_opener)
        prefix, suffix = raw[:at], raw[at + len(text) :]
        # the text must be where it was looked for: then prefix + text + suffix is raw
        if not same_value(raw, 0, len(raw), prefix, text, suffix):
            self._drop(key)
            return
        entry = Entry.of(payload, math.inf)
        if entry.kind != PAYLOAD:
            self._drop(key)
            return
        kept = _Kept(entry, prefix, text, suffix)
        with self._lock:
            old = self._kept.pop(key, None)
            if old is not None:
                self._bytes -= len(old.text)
            self._kept[key] = kept
            self._bytes += len(text)
            while self._kept and (
                len(self._kept) > self._max_keys or self._bytes > self._max_bytes
            ):
                _, gone = self._kept.popitem(last=False)
                self._bytes -= len(gone.text)

    def touch(self, key: str) -> None:
        """``key`` was read again: the last to be let go."""
        with self._lock:
            if key in self._kept:
                self._kept.move_to_end(key)

    def _drop(self, key: str) -> None:
        with self._lock:
            old = self._kept.pop(key, None)
            if old is not None:
                self._bytes -= len(old.text)

    def clear(self) -> None:
        with self._lock:
            self._kept.clear()
            self._bytes = 0
