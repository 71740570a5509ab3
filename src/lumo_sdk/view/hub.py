"""The latest tile of each stream and, per viewer, which streams it has yet to be sent.

Latest-only: a viewer holds a set of keys, not a queue of frames. A new frame of a stream
replaces the stream's message and marks the key for every viewer; a viewer that is slow or
paused is sent, when it is ready again, the newest message of each marked stream, so that it
never holds more than one pending frame per stream. The messages are made once per new frame
and shared by all viewers. Used from the event loop's thread only.
"""

from __future__ import annotations

import asyncio

from .tiles import Tile

__all__ = ["Hub", "Viewer"]


class Viewer:
    """One open page: the keys whose newest message it has not been sent."""

    def __init__(self) -> None:
        self._pending: dict[str, None] = {}  # an ordered set
        self._ready = asyncio.Event()

    def mark(self, key: str) -> None:
        self._pending[key] = None
        self._ready.set()

    @property
    def pending(self) -> int:
        return len(self._pending)

    async def marked(self) -> list[str]:
        """The marked keys, once there are any; the marks are cleared."""
        await self._ready.wait()
        self._ready.clear()
        keys = list(self._pending)
        self._pending.clear()
        return keys


class Hub:
    """The tiles and the viewers; at most ``max_viewers`` viewers at a time."""

    def __init__(self, max_viewers: int) -> None:
        self.max_viewers = max_viewers
        self.tiles: dict[str, Tile] = {}
        self._messages: dict[str, bytes] = {}
        self._viewers: set[Viewer] = set()

    @property
    def viewers(self) -> int:
        return len(self._viewers)

    def put(self, tile: Tile) -> None:
        self.tiles[tile.key] = tile
        self._messages[tile.key] = tile.message()
        for viewer in self._viewers:
            viewer.mark(tile.key)

    def message(self, key: str) -> bytes | None:
        return self._messages.get(key)

    def join(self) -> Viewer | None:
        """A new viewer with every stream marked, or None when ``max_viewers`` are open."""
        if len(self._viewers) >= self.max_viewers:
            return None
        viewer = Viewer()
        for key in self.tiles:
            viewer.mark(key)
        self._viewers.add(viewer)
        return viewer

    def leave(self, viewer: Viewer) -> None:
        self._viewers.discard(viewer)
