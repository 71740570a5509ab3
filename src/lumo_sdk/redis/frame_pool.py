"""Reused output memory for decoded frames, bounded by what is held.

A frame decoded into a :class:`FramePool` is a view of one of its blocks. NumPy gives every
array made over a block, and every view of those, one owner object; the pool holds a weak
reference to it, and the block comes back to the pool when that owner goes, that is when the
frame, every view of it (slices, ``np.asarray``, ``memoryview``, ``frame.base``...) and every
record holding it are gone. A frame you keep never changes under you; a frame you drop gives
its block to a later frame of the same size, or, past the pool's bound, back to the system.
"""

from __future__ import annotations

import contextlib
import mmap
import sys
import threading
import weakref
from collections.abc import Iterator
from typing import Any, Union

import numpy as np

from .checks import check_positive_int

__all__ = ["FramePool", "active_decode_threads", "active_pool", "decoding_into"]

# Blocks this large are mapped on their own, so that one the pool lets go is unmapped at
# once: the allocator keeps freed heap memory resident, and a burst of frames (one waiting
# cycle over a thousand streams) would leave its whole size behind.
_MAPPED_FROM = 1 << 18

_Block = Union[mmap.mmap, bytearray]


def _refcount_when_free() -> int:
    """What ``sys.getrefcount`` shows for a block that only a local name holds."""
    block = bytearray(1)
    return sys.getrefcount(block)


_FREE = _refcount_when_free()


def _new_block(nbytes: int) -> _Block:
    return mmap.mmap(-1, nbytes) if nbytes >= _MAPPED_FROM else bytearray(nbytes)


class FramePool:
    """Output memory for decoded frames, reused once nobody holds the frames made in it.

    The pool's memory is the frames that you hold (which are yours, as any array) plus at
    most ``max_buffers`` blocks that nobody holds, kept for the next frames of their size;
    a block let go beyond those is freed. A frame that you copy out by other means than a
    Python reference (a raw pointer kept by native code without holding the array) is not
    covered: keep the array, or copy it.

    Args:
        max_buffers: how many free blocks the pool keeps at most. For a poller, its threads:
            the frames a cycle decodes while the caller still holds the previous ones.

    Thread-safe: polls on several threads may share one pool.
    """

    def __init__(self, max_buffers: int = 3) -> None:
        self.max_buffers = check_positive_int(max_buffers, "max_buffers")
        # One lock for the three fields below. Reentrant: a block comes back from a weakref
        # callback, which a garbage collection may run on a thread inside take().
        self._lock = threading.RLock()
        self._free: dict[int, list[_Block]] = {}  # free blocks by size
        self._kept = 0  # how many blocks _free holds
        # handed out: each block with the weakref to its owner, by the weakref's id (a
        # weakref hashes as its object, and a writable memoryview has no hash)
        self._out: dict[int, tuple[weakref.ref[Any], _Block]] = {}
        self._handed = 0  # blocks handed out since the pool was made

    def __repr__(self) -> str:
        held, limit = len(self._out), self.max_buffers
        return f"FramePool({self._kept} free, {held} held, max_buffers={limit})"

    def __len__(self) -> int:
        """How many free blocks the pool keeps."""
        return self._kept

    @property
    def held(self) -> int:
        """How many of its blocks frames still hold."""
        return len(self._out)

    @property
    def taken(self) -> int:
        """How many blocks the pool has handed out since it was made."""
        return self._handed

    def keep(self, max_buffers: int) -> None:
        """Keep at most ``max_buffers`` free blocks from now on; those beyond are freed now."""
        check_positive_int(max_buffers, "max_buffers")
        with self._lock:
            self.max_buffers = max_buffers
            excess = self._kept - max_buffers
            dropped: list[_Block] = []
            for blocks in self._free.values():
                while excess > 0 and blocks:
                    dropped.append(blocks.pop())
                    excess -= 1
            self._kept -= len(dropped)
        del dropped  # unmapped here, outside the lock

    def take(self, nbytes: int) -> np.ndarray[Any, Any]:
        """A 1-D ``uint8`` array of ``nbytes`` over a block that nothing else holds; the
        block comes back to the pool once the array and everything made from it are gone."""
        check_positive_int(nbytes, "nbytes")
        block = self._reusable(nbytes)
        if block is None:
            block = _new_block(nbytes)
        array: np.ndarray[Any, Any] = np.frombuffer(block, np.uint8)
        # every view of the array, and every array made over those, keeps this one owner
        owner = array.base
        with self._lock:
            ref = weakref.ref(owner, self._give_back)
            self._out[id(ref)] = (ref, block)
            self._handed += 1
        return array

    def _reusable(self, nbytes: int) -> _Block | None:
        with self._lock:
            blocks = self._free.get(nbytes)
            while blocks:
                block = blocks.pop()
                self._kept -= 1
                # a caller that kept the block itself (``frame.base.obj``) keeps it as theirs
                if sys.getrefcount(block) == _FREE:
                    return block
            return None

    def _give_back(self, ref: weakref.ref[Any]) -> None:
        with self._lock:
            handed = self._out.pop(id(ref), None)
            if handed is None or self._kept >= self.max_buffers:
                return
            block = handed[1]
            self._free.setdefault(len(block), []).append(block)
            self._kept += 1


_ACTIVE_POOL = threading.local()


def active_pool() -> FramePool | None:
    """The pool that :func:`decoding_into` set on this thread, if any."""
    pool: FramePool | None = getattr(_ACTIVE_POOL, "pool", None)
    return pool


def active_decode_threads() -> int | None:
    """The decode threads that :func:`decoding_into` set on this thread, if any."""
    threads: int | None = getattr(_ACTIVE_POOL, "threads", None)
    return threads


@contextlib.contextmanager
def decoding_into(pool: FramePool | None, *, threads: int | None = None) -> Iterator[None]:
    """Within the block, on this thread, JPEG frames of any :class:`LumoData` that has no
    ``frame_pool`` of its own are decoded into ``pool`` (None: fresh arrays), and those of
    any that sets no ``decode_threads`` on ``threads`` threads each (None: the decoder's
    default)."""
    previous = getattr(_ACTIVE_POOL, "pool", None), getattr(_ACTIVE_POOL, "threads", None)
    _ACTIVE_POOL.pool, _ACTIVE_POOL.threads = pool, threads
    try:
        yield
    finally:
        _ACTIVE_POOL.pool, _ACTIVE_POOL.threads = previous
