"""Asking a lost server again: a growing pause, for a bounded time.

The frame streams and the command-line tool's watch and publish loops pace their tries at a
lost server alike. Standard library only, so that the commands' start-up stays light.
"""

from __future__ import annotations

import time

__all__ = ["Backoff"]

# A lost server is asked again after this, then twice as long each time, up to _LOST_PAUSE_MAX.
_LOST_PAUSE = 0.1
_LOST_PAUSE_MAX = 5.0


class Backoff:
    """The pauses before asking a lost server again: 0.1 s, doubling up to 5 s, for at most
    ``limit`` seconds since the first failure (None: for ever). :meth:`lost` after each
    failure, :meth:`answered` after each answer."""

    def __init__(self, limit: float | None) -> None:
        self.limit = limit
        self.lost_since: float | None = None
        self._pause = _LOST_PAUSE

    def lost(self, now: float | None = None) -> float | None:
        """The pause before the next try, or None to give up (and start over, for a caller
        that goes on)."""
        if now is None:
            now = time.monotonic()
        if self.lost_since is None:
            self.lost_since = now
            self._pause = _LOST_PAUSE
        lost_for = now - self.lost_since
        pause = self._pause
        if self.limit is not None:
            if lost_for >= self.limit:
                self.lost_since = None
                return None
            pause = min(pause, self.limit - lost_for)
        self._pause = min(self._pause * 2, _LOST_PAUSE_MAX)
        return max(0.0, pause)

    def answered(self) -> bool:
        """Note an answer; True when the server had been lost."""
        was_lost = self.lost_since is not None
        self.lost_since = None
        return was_lost
