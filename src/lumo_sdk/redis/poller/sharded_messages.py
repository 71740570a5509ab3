"""What the sharded poller's caller and its workers say to each other over their pipes.

Each message is a NamedTuple: pickled as its class (once per message, by name) and its
fields, as cheap as the tagged tuples they replace, and read by field name and
``isinstance`` on both sides. Only :mod:`.sharded_worker` and
:mod:`lumo_sdk.redis.sharded_poller` use them.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Union

from .sharded_memory import Announce, FrameRef

# the caller's process to a worker ------------------------------------------------------------


class Cycle(NamedTuple):
    """Run one cycle. ``freed``: slots the caller let go of since the last; ``rewind``: the
    streams' positions to go back to (after the caller dropped a late answer), or None."""

    operation: str
    timeout: float | None
    freed: list[tuple[int, int]]
    rewind: list[tuple[Any, Any]] | None


class Release(NamedTuple):
    """Slots of an answer the caller dropped (it came too late): free again."""

    slots: list[tuple[int, int]]


class StopWait(NamedTuple):
    """Answer a waiting cycle now with what it has (another worker has answered)."""


class Close(NamedTuple):
    """End the worker."""


ToWorker = Union[Cycle, Release, StopWait, Close]

# a worker to the caller's process ------------------------------------------------------------


class Ready(NamedTuple):
    """The worker's readers are built."""

    pid: int


class Failed(NamedTuple):
    """The worker could not build its readers: the packed exception."""

    error: tuple[Any, ...]


class Raised(NamedTuple):
    """The whole cycle raised (not one stream's error): the packed exception."""

    error: tuple[Any, ...]


class SharedAnswer(NamedTuple):
    """A stream's answer whose frame is in a slot of the worker's shared memory.
    ``in_record``: the record's ``"frame"`` is that frame (sent once, as the reference)."""

    is_new: bool
    ref: FrameRef
    record: dict[str, Any] | None
    in_record: bool


class ValueAnswer(NamedTuple):
    """A stream's answer sent as it is (no frame, or one decoded outside shared memory)."""

    is_new: bool
    frame: Any
    record: dict[str, Any] | None
    in_record: bool


class ErrorAnswer(NamedTuple):
    """A stream's own error: the packed exception."""

    error: tuple[Any, ...]


StreamAnswer = Union[SharedAnswer, ValueAnswer, ErrorAnswer]


class Answers(NamedTuple):
    """A cycle's answers, one per stream of the worker in its order; the arenas mapped for the
    first time, those the worker let go, how many it made so far, and the streams' positions."""

    answers: list[StreamAnswer]
    announced: list[Announce]
    dropped: list[int]
    created: int
    positions: list[tuple[Any, Any]]


FromWorker = Union[Ready, Failed, Raised, Answers]
