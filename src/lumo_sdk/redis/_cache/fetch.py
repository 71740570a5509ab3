"""The client cache's reads from the server: one pipelined round trip on the data connection
that tracks the keys and reads them, and the keeping of what it read.

The round trip is ``GET`` and ``PTTL`` of each key (one key's ``PTTL`` and ``GET`` read
natively once the connection's tracking is confirmed), after ``CLIENT TRACKING ON REDIRECT
<listener id>`` and ``CLIENT LIST ID <listener id>`` on the first round trip of each data
connection and each listener. Turning tracking on in the same round trip as the GET covers a
new data connection; the client list proves that the id names our listener on the very server
that ran the GET (ids are per server: after a restart or a Sentinel failover the old id may
name a stranger), and holds while neither connection ends; the time to live bounds the
entry, since an expiry is announced only when the server gets round to deleting the key.

Each key is marked pending before the round trip. An invalidation that arrives while it is in
flight removes the mark, and the answer is then handed out but not kept: the known race of
client-side caching, where the server invalidated the value before it was stored.
"""

from __future__ import annotations

import itertools
import time
from contextlib import AbstractContextManager
from typing import Any, Callable, TypeVar

import redis

from .._wire.replies import current_limit, timeout_typed
from ..errors import PayloadError, PayloadTooLargeError
from .data import Split
from .entries import Entry, fresh_error
from .link import Link, LinkId

__all__ = ["Fetcher", "Fill"]

Payload = dict[str, Any]
Parse = Callable[[str, bytes], Payload]
# (key, before, key_at, text, after): a value whose frame text was read into a str of its own
ParseSplit = Callable[[str, bytes, int, str, bytes], Payload]
T = TypeVar("T")


class Fill:
    """A value read from the server for one key, with what keeping it depends on."""

    __slots__ = ("error", "key", "link", "pttl", "raw", "sent", "token", "tracked")

    def __init__(
        self,
        key: str,
        token: object,
        link: LinkId | None,
        tracked: bool,
        raw: Any,
        pttl: Any,
        sent: float,
    ) -> None:
        self.key = key
        self.token = token
        self.link = link
        self.tracked = tracked
        self.raw = raw
        self.pttl = pttl
        self.sent = sent
        self.error: Exception | None = None  # the key's answer, its mark already settled


class Fetcher:
    """Reads keys through ``link``'s data connection and keeps what nothing changed since.

    ``parse(key, raw)`` turns stored bytes into the checked payload or raises (a
    :class:`PayloadError` is kept as the key's answer until it changes); ``guard()`` is
    entered around each round trip; a :class:`PayloadTooLargeError` with a ``size`` raised
    inside it is answered as ``too_large(key, size)``. ``parse_split`` parses a value whose
    frame text came in a str of its own (by default, joined and given to ``parse``)."""

    def __init__(
        self,
        link: Link,
        parse: Parse,
        guard: Callable[[], AbstractContextManager[Any]],
        too_large: Callable[[str, int], Exception] | None,
        parse_split: ParseSplit | None = None,
    ) -> None:
        self._link = link
        self._parse = parse
        self._parse_split = parse_split
        self._guard = guard
        self._too_large = too_large

    def fetch(self, keys: list[str], tokens: list[object], link: LinkId | None) -> list[Fill]:
        """Each key's value and time to live from one round trip that tracks them; a
        failure unmarks every key and raises."""
        try:
            if len(keys) == 1 and link is not None:
                fill = self._fetch_one(keys[0], tokens[0], link)
                if fill is not None:
                    return [fill]
            return self._fetch_refusing(keys, tokens, link)
        except BaseException:
            self._unmark(keys, tokens)
            raise

    def _fetch_one(self, key: str, token: object, link: LinkId) -> Fill | None:
        """The common miss, one key on a data connection whose tracking is confirmed, read
        natively; None where that read does not apply, or where it refused a value from its
        length (the connection closed under it, forgetting the marks): the general read
        then finds the key at fault."""
        sent = time.monotonic()
        try:
            with self._guard():
                answer = self._link.tracked_get(key, link, current_limit())
        except PayloadTooLargeError:
            return None
        if answer is None:
            return None
        return Fill(key, token, link, True, answer[0], answer[1], sent)

    def _unmark(self, keys: list[str], tokens: list[object]) -> None:
        """The reads of ``keys`` marked with ``tokens`` failed: each key as before them, and
        read again after a pause by whoever watches it (nothing tracks it)."""
        state = self._link
        with state.lock:
            for key, token in zip(keys, tokens):
                state.entries.unmark(key, token)
            state.untracked(keys)

    def _fetch_refusing(
        self, keys: list[str], tokens: list[object], link: LinkId | None
    ) -> list[Fill]:
        refused: dict[str, Exception] = {}
        # bounded: each turn finds a key at fault, or a value that changed under a writer
        for turn in itertools.count():
            sent = time.monotonic()
            remaining = [key for key in keys if key not in refused]
            try:
                tracked, answers = self.get_tracked(remaining, link, values=True)
                break
            except PayloadTooLargeError as exc:
                if turn > len(keys):
                    raise
                # refused from its length, the connection closed under it and took what it
                # tracked and every pending mark along: find the key at fault, then read the
                # others again, marked again (a few round trips while such a value is stored
                # and not yet known; once known, its error is answered from memory)
                culprit, size_error = self._culprit(remaining, exc)
                if culprit is not None:
                    refused[culprit] = self._refused(culprit, size_error)
                state = self._link
                with state.lock:
                    tokens = [state.entries.mark(key) for key in keys]
                    link = state.link
        token_of = dict(zip(keys, tokens))
        fills = {
            key: Fill(key, token_of[key], link, tracked, raw, pttl, sent)
            for key, (raw, pttl) in zip(remaining, answers)
        }
        if refused:
            culprits = list(refused)
            errors = [refused[key] for key in culprits]
            # each still counts as read, with its error, or a wait would hand it back at
            # once, again and again
            self._confirm_unread(culprits, [token_of[k] for k in culprits], link, errors)
            for key, error in zip(culprits, errors):
                fill = Fill(key, token_of[key], link, False, None, None, sent)
                fill.error = error
                fills[key] = fill
        return [fills[key] for key in keys]

    def _culprit(
        self, keys: list[str], exc: PayloadTooLargeError
    ) -> tuple[str | None, PayloadTooLargeError]:
        """The key whose value a round trip of ``keys`` refused, by halves; None when it is
        refused no more (the value changed)."""
        confirmed = len(keys) == 1  # the refused round trip read this key alone
        while len(keys) > 1:
            half = keys[: len(keys) // 2]
            try:
                self.get_tracked(half, None, values=True)
            except PayloadTooLargeError as refusal:
                keys, exc, confirmed = half, refusal, True
                continue
            keys, confirmed = keys[len(half) :], False
        if not confirmed:
            try:
                self.get_tracked(keys, None, values=True)
                return None, exc
            except PayloadTooLargeError as refusal:
                exc = refusal
        return keys[0], exc

    def finish(self, fill: Fill) -> Payload | None:
        """The payload of a value read from the server, kept when nothing changed it since."""
        # Each error is raised as a copy, and what is kept is never raised: a raised error's
        # traceback holds the frames it passed through, the cycle's decoded frames among
        # their locals, and one kept (or held by ``fill``, which those frames hold) would
        # keep them until the entry goes or a garbage collection finds the loop.
        if fill.error is not None:
            raise fresh_error(fill.error) from fill.error
        key, raw = fill.key, fill.raw
        if isinstance(raw, Exception):
            # the server's error for this key alone (a list, not a string): kept like a bad
            # payload's (PTTL tracked the key), or a wait would hand it back at once
            self.store(fill, None, error=raw)
            raise fresh_error(raw)
        try:
            if raw is None:
                payload = None
            elif type(raw) is Split:
                payload = self._split_payload(key, raw)
            else:
                payload = self._parse(key, raw)
        except PayloadError as exc:  # what the stored bytes are: the same at each read
            self.store(fill, None, error=fresh_error(exc))
            raise
        except BaseException:
            self._unmark([key], [fill.token])
            raise
        self.store(fill, payload)
        return payload  # the cache keeps its own copy

    def _split_payload(self, key: str, raw: Split) -> Payload:
        if self._parse_split is None:
            return self._parse(key, raw.joined())
        return self._parse_split(key, raw.before, raw.key_at, raw.text, raw.after)

    def _refused(self, redis_key: str, exc: PayloadTooLargeError) -> Exception:
        size = getattr(exc, "size", None)
        if self._too_large is None or type(size) is not int:
            return exc
        return self._too_large(redis_key, size)

    def _confirm_unread(
        self, keys: list[str], tokens: list[object], link: LinkId | None, errors: list[Exception]
    ) -> None:
        """Track ``keys`` with a PTTL each and keep their ``errors`` as their answers."""
        sent = time.monotonic()
        try:
            tracked, answers = self.get_tracked(keys, link, values=False)
        except Exception:
            self._unmark(keys, tokens)
            return
        for key, token, error, (_none, pttl) in zip(keys, tokens, errors, answers):
            # a value is there (PTTL is not -2): it is what was refused
            self.store(Fill(key, token, link, tracked, b"", pttl, sent), None, error=error)

    def get_tracked(
        self, keys: list[str], link: LinkId | None, *, values: bool
    ) -> tuple[bool, list[tuple[Any, Any]]]:
        """GET (when ``values``) and PTTL of ``keys`` in one round trip, tracked for ``link``
        when given; and whether the server confirmed the tracking, towards our listener."""
        commands: list[tuple[Any, ...]] = []
        for key in keys:
            if values:
                commands.append(("GET", key))
            commands.append(("PTTL", key))
        tracked, answers = self.round_trip(commands, link)
        if not values:
            return tracked, [(None, pttl) for pttl in answers]
        return tracked, list(zip(answers[0::2], answers[1::2]))

    def round_trip(
        self, commands: list[tuple[Any, ...]], link: LinkId | None = None
    ) -> tuple[bool, list[Any]]:
        """One round trip on the data connection, its keys tracked for ``link`` when given;
        and whether the server confirmed the tracking, towards our listener."""
        state = self._link
        if link is None:
            return False, self._guarded(lambda: state.round_trip(commands))
        return self._guarded(lambda: state.tracked_round_trip(commands, link))

    def _guarded(self, call: Callable[[], T]) -> T:
        """``call()`` inside the guard, a read timeout typed as such."""
        try:
            with self._guard():
                return call()
        except redis.ConnectionError as exc:
            typed = timeout_typed(exc)
            if typed is exc:
                raise
            raise typed from exc

    def store(self, fill: Fill, payload: Payload | None, *, error: Exception | None = None) -> None:
        raw, pttl, link = fill.raw, fill.pttl, fill.link
        # PTTL -2 with a value, or a TTL without one: the key changed between the two
        # commands, and the invalidation for it is on its way
        consistent = type(pttl) is int and (pttl == -2) == (raw is None)
        entry: Entry | None = None
        if fill.tracked and consistent and link is not None:
            entry = Entry.of(payload, 0.0) if error is None else Entry.failed(error, 0.0)
        state = self._link
        with state.lock:
            if entry is not None and link is not None and link.epoch == state.epoch:
                entry.expires = state.expiry(fill.sent, pttl)  # not handed out yet
            else:
                entry = None
            if not state.entries.settle(fill.key, fill.token, entry):
                return  # changed meanwhile: its waiters were told
            if entry is not None:
                state.wake_for(entry.expires)
            else:
                # not tracked (an error such as CLUSTERDOWN in the place of its PTTL, a
                # tracking the server did not confirm, a link renewed meanwhile): no
                # invalidation will name it
                state.untracked([fill.key])
