"""Streams described as data, so that a worker process can build their readers itself.

Readers and their connections cannot cross into another process; what can is a picklable
description of each stream: where its store is, its key, and the arguments of its
:class:`LumoData` and of its reader.
"""

from __future__ import annotations

import pickle
import traceback
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from ..lumo_data import FramePool, LumoData
from ..redis_wrapper import RedisWrapper
from ..urls import mask_url, mask_urls_in
from ..utils import Encoder

__all__ = ["StreamDef"]

# LumoData arguments that make sense in another process (a frame_pool is the worker's own)
_DATA_OPTIONS = frozenset(
    {"module", "colorspace", "min_size", "max_pixels", "max_scans", "fast_decode"}
)
# RedisWrapper arguments that are objects of this process, not descriptions
_LOCAL_STORE_OPTIONS = frozenset({"client", "connection_pool"})


@dataclass(frozen=True)
class StreamDef:
    """One stream as a worker process rebuilds it: ``FrameReader(RedisWrapper(url,
    **store_options), key, LumoData(src_id, **data_options), encoder)``.

    Args:
        url: the store's URL (``redis://...``, ``rediss://...``, or any form
            :class:`RedisWrapper` takes). It is handed to the worker, never printed: the
            description's ``repr`` masks its password.
        src_id: the stream's source, as for :class:`LumoData`.
        data_options: other :class:`LumoData` keyword arguments (``module``, ``colorspace``,
            ``min_size``, ``max_pixels``, ``max_scans``, ``fast_decode``).
        key: the key to read; by default the one :class:`LumoData` derives.
        encoder: the producer's encoder, as for the reader.
        store_options: :class:`RedisWrapper` keyword arguments (``client_cache=True`` for the
            waiting mode, ``socket_timeout``...). Streams of one worker whose URL and
            options are equal share one store, so their keys are read in one round trip.
    """

    url: str
    src_id: str
    data_options: Mapping[str, Any] = field(default_factory=dict)
    key: str | None = None
    encoder: str = Encoder.JPG
    store_options: Mapping[str, Any] = field(default_factory=dict)

    def __repr__(self) -> str:
        return (
            f"StreamDef({mask_url(self.url)!r}, {self.src_id!r}, key={self.redis_key!r}, "
            f"encoder={self.encoder!r})"
        )

    @property
    def redis_key(self) -> str:
        return self.key if self.key is not None else self.make_data().redis_key

    def make_data(self, frame_pool: FramePool | None = None) -> LumoData:
        return LumoData(self.src_id, **dict(self.data_options), frame_pool=frame_pool)

    def store_identity(self) -> tuple[str, tuple[tuple[str, str], ...]]:
        """What tells two streams' stores apart (options compared by their repr)."""
        options = tuple(sorted((name, repr(value)) for name, value in self.store_options.items()))
        return self.url, options

    def check(self, index: int) -> None:
        """Errors a worker would meet, found in the caller's process; they name the stream."""
        if type(self.url) is not str or not self.url:
            raise ValueError(f"stream {index}: url must be a non-empty str, got {self.url!r}")
        unknown = set(self.data_options) - _DATA_OPTIONS
        if unknown:
            raise ValueError(
                f"stream {index} ({self.src_id!r}): data_options takes {sorted(_DATA_OPTIONS)}, "
                f"not {sorted(unknown)}"
            )
        local = set(self.store_options) & _LOCAL_STORE_OPTIONS
        if local:
            raise ValueError(
                f"stream {index} ({self.src_id!r}): store_options {sorted(local)} are objects "
                "of this process; a worker makes its own connections from the URL"
            )
        if self.key is not None and type(self.key) is not str:
            raise ValueError(f"stream {index}: key must be a str or None, got {self.key!r}")
        if type(self.encoder) is not str:
            raise ValueError(f"stream {index}: encoder must be a str, got {self.encoder!r}")
        self.make_data()  # LumoData checks its own arguments
        for what, options in (
            ("store_options", self.store_options),
            ("data_options", self.data_options),
        ):
            unpicklable = [name for name, value in options.items() if not _pickles(value)]
            if unpicklable:
                raise TypeError(
                    f"stream {index} ({self.src_id!r}): {what} {sorted(unpicklable)} cannot be "
                    "pickled, and a worker process gets its options pickled"
                )

    def mask(self, text: str) -> str:
        return mask_urls_in(text, self.url)


def _pickles(value: object) -> bool:
    try:
        pickle.dumps(value)
    except Exception:
        return False
    return True


def open_store(stream: StreamDef) -> RedisWrapper:
    # a worker keeps no payloads to answer repeats from, unless told to: its few MiB of
    # frame text would be most of what the worker costs beyond the interpreter, and its own
    # GIL already keeps its cycle at the floor
    return RedisWrapper(stream.url, **{"repeat_memory_bytes": 0, **dict(stream.store_options)})


class RemoteTraceback(Exception):
    """Where, in a worker process, the exception it is the cause of was raised."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def pack_exception(exc: BaseException, stream: StreamDef | None = None) -> tuple[Any, ...]:
    """An exception as a worker sends it: itself with its cause and context where they
    pickle, and its traceback as text (masked of the stream's password)."""
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    if stream is not None:
        text = stream.mask(text)
    return (_picklable(exc), _picklable(exc.__cause__), _picklable(exc.__context__), text)


def unpack_exception(packed: tuple[Any, ...]) -> BaseException:
    exc, cause, context, text = packed
    remote = RemoteTraceback(f"\n\nin the worker process:\n{text}")
    if cause is not None:
        cause.__cause__ = remote
        exc.__cause__ = cause
    else:
        exc.__cause__ = remote
    if context is not None and context is not cause:
        exc.__context__ = context
    exc.__suppress_context__ = cause is not None or context is None
    assert isinstance(exc, BaseException)
    return exc


def _picklable(exc: BaseException | None) -> BaseException | None:
    """The exception if it survives a pickle round trip, else a RuntimeError naming it."""
    if exc is None:
        return None
    try:
        copy = pickle.loads(pickle.dumps(exc))
        if isinstance(copy, BaseException):
            return exc
    except Exception:
        pass
    return RuntimeError(f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}")
