"""Shared memory for frames decoded in a worker process and handed to the caller's process.

A worker decodes each JPEG frame straight into a slot of an arena: a shared memory segment
cut into equal slots, one arena per frame size in use (more once those are full). The caller's
process maps an arena once (:class:`FrameViews`), unlinks its name at once (so nothing stays
in ``/dev/shm`` by name) and answers frames that view one slot each. Every frame handed out
gets an owner object of its own over its slot: the frame, its views, ``frame.base`` and
``frame.base.base`` (the owner itself) all hold it, and when the last of them goes a weakref
callback notes the slot as free; the next cycle tells the worker, which decodes a later frame
into it. Each side holds one file descriptor per mapped arena (the mapping's own), so fds and
memory follow the arenas, and the arenas follow the frames held: an arena with every slot free
is given back to the system (one spare per frame size in use is kept). A mapping that either
side lets go stays mapped on the other side until its frames there are dropped.
"""

from __future__ import annotations

import contextlib
import ctypes
import mmap
import os
import weakref
from collections import deque
from multiprocessing import shared_memory
from typing import Any, NamedTuple

import numpy as np

from ..lumo_data import FramePool

__all__ = ["Announce", "FrameRef", "FrameViews", "SharedFramePool", "segment_name"]

_PAGE = mmap.PAGESIZE
# An arena is cut into this many bytes' worth of slots (at least one, at most _MAX_SLOTS):
# pages are only backed once written, so slots nobody used yet cost no memory.
_ARENA_BYTES = 16 << 20
_MAX_SLOTS = 16
# An empty arena of a frame size not taken for this many cycles is given back too.
_SPARE_CYCLES = 8


class Segment(shared_memory.SharedMemory):
    """A named segment whose mapping outlives it: :meth:`detach` hands the mapping over and
    closes the segment's own descriptor, so the mapping's (which it dups) is the only one."""

    def detach(self) -> mmap.mmap:
        # the stdlib class keeps a descriptor and a memoryview beside the mapping; both go,
        # so the mapping alone (and whatever views it) decides how long the memory stays
        state = vars(self)
        mapping, buf, fd = state["_mmap"], state["_buf"], state["_fd"]
        state.update(_mmap=None, _buf=None, _fd=-1)
        if buf is not None:
            buf.release()
        if fd >= 0:
            os.close(fd)
        assert isinstance(mapping, mmap.mmap)
        return mapping

    def __del__(self) -> None:
        with contextlib.suppress(BufferError, OSError):
            self.close()


class FrameRef(NamedTuple):
    """Where a frame decoded by a worker lies: which arena and slot, and the array's layout."""

    arena: int
    slot: int
    shape: tuple[int, ...]
    dtype: str


class Announce(NamedTuple):
    """An arena the caller's process maps for the first time."""

    arena: int
    name: str
    slot_size: int
    slots: int


def segment_name(prefix: str, number: int) -> str:
    # short: macOS allows 31 characters
    return f"{prefix}_{number}"


def slot_size(nbytes: int) -> int:
    """A slot's size for frames of ``nbytes``: whole pages, so that each slot starts on one."""
    return max(_PAGE, -(-nbytes // _PAGE) * _PAGE)


def slots_per_arena(size: int) -> int:
    return max(1, min(_MAX_SLOTS, _ARENA_BYTES // size))


class _Arena:
    """The worker's side of one arena."""

    def __init__(self, prefix: str, number: int, size: int) -> None:
        self.number = number
        self.slot_size = size
        self.slots = slots_per_arena(size)
        self.segment = Segment(segment_name(prefix, number), create=True, size=size * self.slots)
        self.name = self.segment.name
        self.mapping: mmap.mmap | None = self.segment.detach()
        self.array: np.ndarray[Any, Any] = np.frombuffer(self.mapping, np.uint8)
        self.free = list(range(self.slots))  # lowest first, so the busy slots stay packed
        self.announced = False

    def buffer(self, slot: int, nbytes: int) -> np.ndarray[Any, Any]:
        start = slot * self.slot_size
        view: np.ndarray[Any, Any] = self.array[start : start + nbytes]
        return view

    def release(self) -> None:
        """Let go of the mapping: it is unmapped once nothing here views it any more. Its
        name is removed unless the caller's process mapped it (and so removed it already)."""
        if not self.announced:
            with contextlib.suppress(FileNotFoundError):
                self.segment.unlink()
        del self.array
        self.mapping = None


class SharedFramePool(FramePool):
    """A worker's output memory: slots of shared memory arenas.

    A slot is taken for one decode; it stays the caller's while the caller's process holds the
    frame made in it, and is free again once that process reports it dropped (or, for a frame
    handed to nobody, at the end of the cycle).

    Args:
        prefix: the arenas' names start with it (unique per worker and start).
    """

    def __init__(self, prefix: str) -> None:
        super().__init__(1)
        self.prefix = prefix
        self._count = 0
        self._arenas: dict[int, _Arena] = {}
        self._taken: dict[int, tuple[int, int]] = {}  # address of a buffer taken: its slot
        self._held: set[tuple[int, int]] = set()  # slots whose frames the caller holds
        self._cycle = 0
        self._used: dict[int, int] = {}  # slot size: the last cycle it was taken in
        self.dropped: list[int] = []  # announced arenas let go since the last answer

    @property
    def created(self) -> int:
        return self._count

    def take(self, nbytes: int) -> np.ndarray[Any, Any]:
        size = slot_size(nbytes)
        with self._lock:
            self._used[size] = self._cycle
            arena = next((a for a in self._arenas.values() if a.slot_size == size and a.free), None)
            if arena is None:
                arena = _Arena(self.prefix, self._count, size)
                self._count += 1
                self._arenas[arena.number] = arena
            slot = arena.free.pop(0)
            buffer = arena.buffer(slot, nbytes)
            self._taken[buffer.__array_interface__["data"][0]] = (arena.number, slot)
            return buffer

    def locate(self, frame: object) -> FrameRef | None:
        """The slot that a frame decoded this cycle views, or None (a frame to copy)."""
        if not isinstance(frame, np.ndarray) or not frame.flags.c_contiguous:
            return None
        where = self._taken.get(frame.__array_interface__["data"][0])
        if where is None or frame.nbytes > self._arenas[where[0]].slot_size:
            return None
        return FrameRef(where[0], where[1], tuple(frame.shape), frame.dtype.str)

    def announce(self, ref: FrameRef) -> Announce | None:
        """Mark the slot as held by the caller's process; the arena's name, the first time."""
        self._held.add((ref.arena, ref.slot))
        arena = self._arenas[ref.arena]
        if arena.announced:
            return None
        arena.announced = True
        return Announce(arena.number, arena.name, arena.slot_size, arena.slots)

    def end_cycle(self) -> None:
        """Slots taken this cycle but handed to nobody are free again; arenas nobody uses are
        given back, but for one spare per frame size taken lately."""
        with self._lock:
            for number, slot in self._taken.values():
                if (number, slot) not in self._held and number in self._arenas:
                    self._free_slot(number, slot)
            self._taken.clear()
            spares: set[int] = set()
            for arena in sorted(self._arenas.values(), key=lambda a: a.number):
                if len(arena.free) < arena.slots:
                    continue
                recent = self._cycle - self._used.get(arena.slot_size, -_SPARE_CYCLES) < (
                    _SPARE_CYCLES
                )
                if recent and arena.slot_size not in spares:
                    spares.add(arena.slot_size)
                    continue
                self._drop(arena)
            for size in [
                z for z, last in self._used.items() if self._cycle - last >= _SPARE_CYCLES
            ]:
                del self._used[size]  # sizes seen once do not pile up here either
            self._cycle += 1

    def release_held(self, slots: list[tuple[int, int]]) -> None:
        """The caller's process holds nothing of these any more."""
        with self._lock:
            for number, slot in slots:
                if (number, slot) in self._held:
                    self._held.discard((number, slot))
                    if number in self._arenas:
                        self._free_slot(number, slot)

    def _free_slot(self, number: int, slot: int) -> None:
        free = self._arenas[number].free
        free.append(slot)
        free.sort()

    def _drop(self, arena: _Arena) -> None:
        del self._arenas[arena.number]
        if arena.announced:
            self.dropped.append(arena.number)
        arena.release()

    def close(self) -> None:
        with self._lock:
            for arena in list(self._arenas.values()):
                self._drop(arena)


def _array_type(size: int) -> Any:
    return ctypes.c_ubyte * size


class FrameViews:
    """The caller's side: a worker's arenas mapped, and frames made over their slots."""

    def __init__(self) -> None:
        self._mappings: dict[int, tuple[mmap.mmap, int]] = {}  # arena: mapping, slot size
        # slots whose frames are all gone, noted by weakref callbacks (any thread)
        self._dropped: deque[tuple[int, int]] = deque()
        self._owners: dict[int, weakref.ref[Any]] = {}

    @property
    def arenas(self) -> int:
        return len(self._mappings)

    def attach(self, announce: Announce) -> None:
        segment = Segment(announce.name)
        try:
            # once both sides have it mapped, the name is no longer needed
            with contextlib.suppress(FileNotFoundError):
                segment.unlink()
            mapping = segment.detach()
        except BaseException:
            segment.close()
            raise
        self._mappings[announce.arena] = (mapping, announce.slot_size)

    def frame(self, ref: FrameRef) -> np.ndarray[Any, Any]:
        mapping, size = self._mappings[ref.arena]
        # the slot's owner: everything made from the frame holds it, down to the mapping
        owner = _array_type(size).from_buffer(mapping, ref.slot * size)
        owners, dropped, where = self._owners, self._dropped, (ref.arena, ref.slot)

        def gone(ref: weakref.ref[Any]) -> None:
            owners.pop(id(ref), None)
            dropped.append(where)

        handle = weakref.ref(owner, gone)
        owners[id(handle)] = handle
        count = int(np.prod(ref.shape, dtype=np.int64)) * np.dtype(ref.dtype).itemsize
        whole: np.ndarray[Any, Any] = np.frombuffer(owner, np.uint8)
        return whole[:count].view(ref.dtype).reshape(ref.shape)

    def freed(self) -> list[tuple[int, int]]:
        """Slots whose frames have all been dropped since the last call: the worker may
        decode into them again."""
        slots = []
        while self._dropped:
            slots.append(self._dropped.popleft())
        return slots

    def forget(self, numbers: list[int]) -> None:
        """Arenas the worker let go: their mappings go with the last frames made over them."""
        for number in numbers:
            self._mappings.pop(number, None)

    def close(self) -> None:
        """Let go of every mapping; those whose frames the caller keeps go with the frames."""
        self._mappings.clear()
        self._dropped.clear()
