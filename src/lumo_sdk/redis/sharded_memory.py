"""Shared memory for frames decoded in a worker process and handed to the caller's process.

A worker decodes each JPEG frame straight into a segment of its :class:`SharedFramePool`;
the caller's process maps the segment once (:class:`FrameViews`), unlinks its name at once
(so nothing is left in ``/dev/shm`` by a process that dies later) and answers frames that
are views of it. A segment is written again only once the caller's process has reported it
free, that is when no frame or view of it is held there any more; a segment that either side
lets go stays mapped on the other side until its frames there are dropped.
"""

from __future__ import annotations

import contextlib
import sys
from multiprocessing import shared_memory
from typing import Any, NamedTuple

import numpy as np

from .lumo_data import FramePool

__all__ = ["FrameRef", "FrameViews", "SharedFramePool", "segment_name"]


class Segment(shared_memory.SharedMemory):
    """A segment whose mapping may outlive this object: frames made from it hold it."""

    def release(self) -> None:
        # While frames still view the mapping, closing it fails; the mapping then goes with
        # its last frame.
        with contextlib.suppress(BufferError):
            self.close()

    def __del__(self) -> None:
        self.release()


class FrameRef(NamedTuple):
    """Where a frame decoded by a worker lies: which segment, and the array's layout."""

    segment: int
    shape: tuple[int, ...]
    dtype: str


class Announce(NamedTuple):
    segment: int
    name: str
    size: int


def _mapping(segment: Segment) -> memoryview:
    buf = segment.buf
    assert buf is not None  # open until released
    return buf


def segment_name(prefix: str, number: int) -> str:
    # short: macOS allows 31 characters
    return f"{prefix}_{number}"


def _refcount_when_free() -> int:
    held = {0: np.empty(1, np.uint8)}
    return sys.getrefcount(held[0])


_FREE = _refcount_when_free()


class SharedFramePool(FramePool):
    """A worker's output memory: each buffer is a shared memory segment of its own.

    Args:
        prefix: the segments' names start with it (unique per worker and start).
        max_buffers: as for :class:`FramePool`; past it, a free segment is dropped, else the
            oldest one the caller holds is forgotten here (the caller's mapping keeps it).
    """

    def __init__(self, prefix: str, max_buffers: int) -> None:
        super().__init__(max_buffers)
        self.prefix = prefix
        self._count = 0
        self._segments: dict[int, tuple[Segment, np.ndarray[Any, Any]]] = {}
        self._free_segments: list[int] = []  # segments nothing uses, oldest first
        self._taken: dict[int, int] = {}  # address of a buffer taken this cycle: its segment
        self._held: set[int] = set()  # segments whose frames the caller's process holds
        self._announced: set[int] = set()
        self.dropped: list[int] = []  # segments let go since the last answer

    @property
    def created(self) -> int:
        return self._count

    def take(self, nbytes: int) -> np.ndarray[Any, Any]:
        with self._lock:
            for number in self._free_segments:
                buffer = self._segments[number][1]
                if buffer.nbytes == nbytes:
                    self._free_segments.remove(number)
                    return self._hand_out(number)
            if len(self._segments) >= self.max_buffers:
                self._drop_one()
            number = self._count
            self._count += 1
            segment = Segment(segment_name(self.prefix, number), create=True, size=nbytes)
            self._segments[number] = (segment, np.frombuffer(_mapping(segment), np.uint8)[:nbytes])
            return self._hand_out(number)

    def _hand_out(self, number: int) -> np.ndarray[Any, Any]:
        buffer = self._segments[number][1]
        self._taken[buffer.__array_interface__["data"][0]] = number
        return buffer

    def _drop_one(self) -> None:
        if self._free_segments:
            number = self._free_segments.pop(0)
        else:
            number = min(n for n in self._segments if n not in self._taken.values())
        self._held.discard(number)
        self._forget(number)

    def _forget(self, number: int) -> None:
        segment, _ = self._segments.pop(number)
        if number in self._announced:
            self._announced.discard(number)
            self.dropped.append(number)
        else:  # the other side never mapped it: its name is still ours to remove
            with contextlib.suppress(FileNotFoundError):
                segment.unlink()
        segment.release()

    def locate(self, frame: object) -> FrameRef | None:
        """The segment that a frame decoded this cycle views, or None (a frame to copy)."""
        if not isinstance(frame, np.ndarray) or not frame.flags.c_contiguous:
            return None
        number = self._taken.get(frame.__array_interface__["data"][0])
        if number is None or frame.nbytes > self._segments[number][1].nbytes:
            return None
        return FrameRef(number, tuple(frame.shape), frame.dtype.str)

    def announce(self, ref: FrameRef) -> Announce | None:
        """Mark the segment as held by the caller's process; its name, the first time."""
        self._held.add(ref.segment)
        if ref.segment in self._announced:
            return None
        self._announced.add(ref.segment)
        segment, buffer = self._segments[ref.segment]
        return Announce(ref.segment, segment.name, buffer.nbytes)

    def end_cycle(self) -> None:
        """Segments taken this cycle but handed to nobody are free again."""
        for number in self._taken.values():
            if number in self._segments and number not in self._held:
                self._free_segments.append(number)
        self._taken.clear()

    def release_held(self, numbers: list[int]) -> None:
        """The caller's process holds nothing of these any more."""
        for number in numbers:
            if number in self._held:
                self._held.discard(number)
                self._free_segments.append(number)

    def close(self) -> None:
        for number in list(self._segments):
            self._forget(number)
        self._free_segments.clear()


class FrameViews:
    """The caller's side: the worker's segments mapped, and frames made as views of them."""

    def __init__(self) -> None:
        self._buffers: dict[int, np.ndarray[Any, Any]] = {}
        self._held: set[int] = set()
        self._gone: set[int] = set()  # dropped by the worker: forget once free

    def attach(self, announce: Announce) -> None:
        segment = Segment(announce.name)
        try:
            # the whole mapping, not a slice: frames made from it name this array as their
            # base, so its reference count tells whether any are held
            self._buffers[announce.segment] = np.frombuffer(_mapping(segment), np.uint8)
        finally:
            # once both sides have it mapped, the name is no longer needed
            with contextlib.suppress(FileNotFoundError):
                segment.unlink()
            segment.release()

    def frame(self, ref: FrameRef) -> np.ndarray[Any, Any]:
        buffer = self._buffers[ref.segment]
        self._held.add(ref.segment)
        count = int(np.prod(ref.shape, dtype=np.int64))
        view: np.ndarray[Any, Any] = buffer[: count * np.dtype(ref.dtype).itemsize]
        return view.view(ref.dtype).reshape(ref.shape)

    def forget(self, numbers: list[int]) -> None:
        for number in numbers:
            self._gone.add(number)

    def freed(self) -> list[int]:
        """Segments handed out whose frames are no longer held here: the worker may reuse
        them. Segments the worker let go are dropped here too, once free."""
        buffers = self._buffers
        free = [n for n in self._held if sys.getrefcount(buffers[n]) == _FREE]
        for number in free:
            self._held.discard(number)
        for number in [n for n in self._gone if n not in self._held]:
            self._gone.discard(number)
            buffers.pop(number, None)
        return [n for n in free if n in buffers]

    def close(self) -> None:
        """Let go of every mapping; those whose frames the caller keeps go with the frames."""
        self._buffers.clear()
        self._held.clear()
        self._gone.clear()
