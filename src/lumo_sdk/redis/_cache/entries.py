"""The client cache's kept answers: one entry per key, its pending read, and who watches it.

A pure structure: no I/O and no lock of its own (the cache's state lock guards all of it), so
it is tested without a server. Every change that leaves a watched key without a current entry
tells that key's waiters; a wholesale drop tells every waiter.

A watched key whose read ended without an entry (an error reply such as ``CLUSTERDOWN``, a read
the server did not track, a failed round trip) is tracked by nothing: no invalidation will ever
name it. :meth:`Entries.recheck` tells its waiters again once a pause has passed, so that they
read it again, and again while it stays so, until a read leaves it current.

Bounds: at most ``max_entries`` entries, and at most ``max_bytes`` of kept payloads. Past the
bytes bound the least recently used payloads are let go but their keys stay known as read and
tracked (a later read goes to the server, a wait still sleeps on them); past the entries bound
the least recently used entries go altogether, and their waiters are told.
"""

from __future__ import annotations

import copy
import heapq
import itertools
import math
from collections import OrderedDict
from typing import TYPE_CHECKING, Any, TypeVar

from ..._lazy import lazy_module
from . import _cache_hit
from ._cache_hit import fresh_copy
from .inbox import CLOSED
from .waiters import Waiter, WaiterIndex

# loaded at the first kept answer: the wrapper takes its default bounds from here, and importing
# it (the frame reader does) should not cost orjson's import
if TYPE_CHECKING:
    import orjson
else:
    orjson = lazy_module("orjson")

__all__ = [
    "DEFAULT_MAX_BYTES",
    "DEFAULT_MAX_ENTRIES",
    "FAILED",
    "MISSING",
    "PAYLOAD",
    "UNREAD",
    "Entries",
    "Entry",
    "fresh_error",
]

Payload = dict[str, Any]

# What an entry holds: the key was missing; a payload; read and tracked but not kept (not
# JSON that orjson writes back, or let go for room); the error that reading it raised (a bad
# or oversized payload, a key of another type), answered again while the key does not change
MISSING, PAYLOAD, UNREAD, FAILED = 0, 1, 2, 3
# the native read from memory (cached_answer) tells a known missing key and a kept payload by
# these kinds, and a closed data connection by the inbox's events: told once, from here
_cache_hit.bind(MISSING, PAYLOAD, CLOSED)
# top-level strings longer than this (the base64 image) are kept aside, not re-parsed
SHARED_TEXT = 256
# what an entry costs beyond its payload's text: the objects that hold it
_ENTRY_OVERHEAD = 200
DEFAULT_MAX_ENTRIES = 65_536
DEFAULT_MAX_BYTES = 256 * 2**20


_Error = TypeVar("_Error", bound=BaseException)


def fresh_error(exc: _Error) -> _Error:
    """A new exception of ``exc``'s type and arguments, with no traceback of its own yet."""
    try:
        return copy.copy(exc)
    except Exception:
        # a constructor that does not take back its own args: make one without calling it
        fresh = type(exc).__new__(type(exc))
        fresh.args = exc.args
        fresh.__dict__.update(vars(exc))
        return fresh


class Entry:
    """One key's cached answer: its payload's shell (everything but its long top-level
    strings, parsed from its JSON, so that it shares nothing with the payload it came from)
    and those strings kept aside. Each answer is a fresh copy of the shell's dicts and lists
    with the strings put back, so no kept container is ever handed out. Never changed once
    made."""

    __slots__ = ("error", "expires", "kind", "shell", "size", "strings")

    def __init__(
        self,
        kind: int,
        expires: float,
        skeleton: bytes = b"",
        strings: tuple[tuple[str, str], ...] = (),
        error: BaseException | None = None,
    ) -> None:
        self.kind = kind
        self.expires = expires
        self.shell: Payload | None = orjson.loads(skeleton) if skeleton else None
        self.strings = strings
        self.error = error
        # the shell's objects take a few times its JSON
        size = _ENTRY_OVERHEAD + 4 * len(skeleton)
        for _name, text in strings:
            size += len(text)
        self.size = size

    @classmethod
    def of(cls, payload: Payload | None, expires: float) -> Entry:
        if payload is None:
            return cls(MISSING, expires)
        # a loop, not a generator: each miss makes one, and a wake runs it cold
        long_strings = []
        shell = payload.copy()
        for name, value in payload.items():
            if type(value) is str and len(value) > SHARED_TEXT:
                long_strings.append((name, value))
                shell[name] = None  # keeps the key's place in the order
        strings = tuple(long_strings)
        try:
            skeleton = orjson.dumps(shell)
        except orjson.JSONEncodeError:  # not from orjson.loads after all: read it each time
            return cls(UNREAD, expires)
        return cls(PAYLOAD, expires, skeleton, strings)

    @classmethod
    def failed(cls, error: BaseException, expires: float) -> Entry:
        return cls(FAILED, expires, error=error)

    def answer(self) -> Payload | None:
        """A fresh payload (None for a missing key), or the kept error raised afresh."""
        if self.kind == PAYLOAD:
            payload: Payload = fresh_copy(self.shell, self.strings)
            return payload
        if self.error is not None:
            raise fresh_error(self.error) from None
        return None


class Entries:
    """Every key's entry, its pending read and its waiters. Its owner's lock guards it all."""

    def __init__(
        self, max_entries: int = DEFAULT_MAX_ENTRIES, max_bytes: int = DEFAULT_MAX_BYTES
    ) -> None:
        self.max_entries = max_entries
        self.max_bytes = max_bytes
        # least recently used first
        self._entries: OrderedDict[str, Entry] = OrderedDict()
        # the key last put or used: while it is kept, it is the most recently used already
        self._newest: str | None = None
        self._kept: dict[str, int] = {}  # the sizes of the payload entries
        self._bytes = 0
        self._pending: dict[str, object] = {}
        self._expiring: list[tuple[float, int, str]] = []  # a heap of finite expiries
        self._rechecks: list[tuple[float, int, str]] = []  # a heap of untracked keys' dues
        self._recheck_due: dict[str, float] = {}  # each key's soonest due in it
        self._order = itertools.count()
        self.watchers = WaiterIndex()

    def __len__(self) -> int:
        """How many payloads are kept."""
        return len(self._kept)

    @property
    def kept_bytes(self) -> int:
        return self._bytes

    def hit(self, key: str, now: float) -> Entry | None:
        """The entry that a read may answer from memory, marked as used."""
        entry = self._entries.get(key)
        if entry is None or entry.kind == UNREAD or now >= entry.expires:
            return None
        if key != self._newest:  # a stream polled again and again moves nothing
            self._entries.move_to_end(key)
            self._newest = key
        return entry

    def current(self, key: str, now: float) -> bool:
        """Whether the key was read and has not changed since, as far as is known."""
        entry = self._entries.get(key)
        return entry is not None and now < entry.expires

    def changed(self, keys: list[str], now: float) -> list[str]:
        """The ``keys`` that count as changed: no current entry."""
        return [key for key in keys if not self.current(key, now)]

    def soonest(self, keys: list[str]) -> float:
        """When the first entry of ``keys`` expires."""
        entries = self._entries
        return min((entries[k].expires for k in keys if k in entries), default=math.inf)

    # -- reads in flight ----------------------------------------------------------------

    def mark(self, key: str) -> object:
        """A read of ``key`` starts: its answer is kept only if nothing changes it meanwhile."""
        token = object()
        self._pending[key] = token
        return token

    def unmark(self, key: str, token: object) -> None:
        if self._pending.get(key) is token:
            del self._pending[key]

    def settle(self, key: str, token: object, entry: Entry | None) -> bool:
        """The read marked with ``token`` ended; keep ``entry`` (when given) if the key did not
        change since the mark. Answers whether the mark was still the key's."""
        if self._pending.get(key) is not token:
            return False
        del self._pending[key]
        if entry is not None:
            self._put(key, entry)
        return True

    def _put(self, key: str, entry: Entry) -> None:
        self._drop(key)
        if entry.kind == PAYLOAD and entry.size > self.max_bytes:
            entry = Entry(UNREAD, entry.expires)
        self._entries[key] = entry
        self._newest = key
        if entry.kind == PAYLOAD:
            self._kept[key] = entry.size
            self._bytes += entry.size
        if entry.expires < math.inf:
            heapq.heappush(self._expiring, (entry.expires, next(self._order), key))
        self._bound()

    def _drop(self, key: str) -> bool:
        entry = self._entries.pop(key, None)
        self._bytes -= self._kept.pop(key, 0)
        return entry is not None

    def _bound(self) -> None:
        entries, kept = self._entries, self._kept
        if self._bytes > self.max_bytes:
            excess, oldest = self._bytes - self.max_bytes, []
            for key in entries:  # least recently used first
                size = kept.get(key)
                if size is not None:
                    oldest.append(key)
                    excess -= size
                    if excess <= 0:
                        break
            for key in oldest:
                # let the payload go, keep the key known as read: nothing changed it
                self._bytes -= kept.pop(key)
                entries[key] = Entry(UNREAD, entries[key].expires)
        gone = []
        while len(entries) > self.max_entries:
            key, _entry = entries.popitem(last=False)
            self._bytes -= kept.pop(key, 0)
            gone.append(key)
        if gone:
            self.watchers.notify(gone)

    def next_expiry(self) -> float:
        """When the soonest expiry or recheck is due."""
        soonest = self._expiring[0][0] if self._expiring else math.inf
        if self._rechecks:
            soonest = min(soonest, self._rechecks[0][0])
        return soonest

    def recheck(self, key: str, due: float) -> bool:
        """``key``'s read left it untracked: tell its waiters at ``due`` unless a read made it
        current by then. Answers whether it was scheduled (only a watched key is)."""
        if not self.watchers.watched(key):
            return False
        if due < self._recheck_due.get(key, math.inf):
            self._recheck_due[key] = due
            heapq.heappush(self._rechecks, (due, next(self._order), key))
        return True

    def expire(self, now: float) -> float:
        """Drop the entries whose time to live ran out and tell their waiters, and those of
        the untracked keys whose recheck is due; answers when the next of either is due."""
        heap, entries = self._expiring, self._entries
        gone: list[str] = []
        while heap and heap[0][0] <= now:
            expires, _order, key = heapq.heappop(heap)
            entry = entries.get(key)
            if entry is not None and entry.expires == expires:
                self._drop(key)
                gone.append(key)
        if len(heap) > 2 * len(entries) + 64:  # the times of entries replaced since
            order = self._order
            heap[:] = [
                (e.expires, next(order), k) for k, e in entries.items() if e.expires < math.inf
            ]
            heapq.heapify(heap)
        rechecks = self._rechecks
        while rechecks and rechecks[0][0] <= now:
            due, _order, key = heapq.heappop(rechecks)
            if self._recheck_due.get(key) != due:
                continue  # a sooner one of the key's went first
            del self._recheck_due[key]
            if not self.current(key, now):  # still untracked: its waiters read it again
                gone.append(key)
        if gone:
            self.watchers.notify(gone)
        return self.next_expiry()

    # -- changes ------------------------------------------------------------------------

    def invalidate(self, keys: list[str]) -> None:
        """The server says ``keys`` changed: drop their entries and pending reads."""
        pending = self._pending
        for key in keys:
            pending.pop(key, None)
            self._drop(key)
        self.watchers.notify(keys)

    def clear(self) -> None:
        """Nothing read so far is tracked any more: drop everything, tell every waiter."""
        self._entries.clear()
        self._kept.clear()
        self._bytes = 0
        self._pending.clear()
        self._expiring.clear()
        self._rechecks.clear()  # every waiter reads every key again
        self._recheck_due.clear()
        self.watchers.notify_all()

    def watch(self, keys: list[str], waiter: Waiter, now: float) -> None:
        self.watchers.add(keys, waiter)
        changed = self.changed(keys, now)
        if changed:
            waiter.notify(changed)

    def unwatch(self, keys: list[str], waiter: Waiter) -> None:
        self.watchers.remove(keys, waiter)
