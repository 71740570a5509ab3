"""The worker process of a :class:`~lumo_sdk.redis.sharded_poller.ShardedPoller`.

It builds its own stores and readers from the streams' descriptions, polls them with a
:class:`FramePoller` of its own (so each answer is the thread poller's), decodes JPEG frames
into shared memory, and answers each cycle as one message: per stream its answer, with
frames as references into the segments.

The messages both ways are :mod:`.sharded_messages`': from the caller's process ``Cycle``,
``Release`` (slots of a dropped answer, free again), ``StopWait`` (answer a waiting cycle
now) and ``Close``; back ``Ready`` or ``Failed`` once, then per cycle ``Answers`` or
``Raised``. A closed pipe (the caller's process gone) ends the worker too.
"""

from __future__ import annotations

import contextlib
import os
import signal
import time
from multiprocessing.connection import Connection
from typing import Any

from ..frame_reader import FrameReader  # type: ignore[import-untyped, unused-ignore]
from ..redis_wrapper import RedisWrapper
from . import sharded_messages as msg
from .sharded_memory import SharedFramePool
from .sharded_streams import StreamDef, open_store, pack_exception
from .threaded import FramePoller

# A waiting cycle waits in slices this long, looking between them for the caller's word that
# another worker has answered.
WAIT_SLICE = 0.01


class _Stop(BaseException):
    """SIGTERM in a worker: end as on a close, segments unlinked."""


def _on_sigterm(signum: int, frame: object) -> None:
    raise _Stop


def run(
    conn: Connection,
    prefix: str,
    streams: list[StreamDef],
    positions: list[tuple[Any, Any]],
    threads: int,
) -> None:
    """The worker's main: build, say ready, answer cycles until told to close."""
    # Ctrl-C reaches the whole process group: the caller's process ends us in order
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_sigterm)
    pool = SharedFramePool(prefix)
    stores: dict[Any, RedisWrapper] = {}
    poller = None
    try:
        try:
            readers = []
            for stream, (ts, frame_id) in zip(streams, positions):
                identity = stream.store_identity()
                if identity not in stores:
                    stores[identity] = open_store(stream)
                reader = FrameReader(
                    stores[identity], stream.redis_key, stream.make_data(pool), stream.encoder
                )
                reader._last_ts, reader._last_frame_id = ts, frame_id
                readers.append(reader)
            poller = FramePoller(readers, threads=threads, reuse_buffers=False)
        except Exception as exc:
            conn.send(msg.Failed(pack_exception(exc, streams[0] if streams else None)))
            return
        conn.send(msg.Ready(os.getpid()))
        _serve(conn, poller, streams, pool)
    except (_Stop, EOFError, BrokenPipeError, ConnectionResetError):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the clean-up below runs to its end
        if poller is not None:
            poller.close()
        for store in stores.values():
            with contextlib.suppress(Exception):
                store.close()
        pool.close()


def _serve(
    conn: Connection, poller: FramePoller, streams: list[StreamDef], pool: SharedFramePool
) -> None:
    while True:
        message = conn.recv()
        if isinstance(message, msg.Close):
            return
        if isinstance(message, msg.Release):
            pool.release_held(message.slots)
            continue
        if not isinstance(message, msg.Cycle):
            continue  # a StopWait that came after this worker had answered
        operation, timeout, rewind = message.operation, message.timeout, message.rewind
        pool.release_held(message.freed)
        if rewind is not None:
            # the caller dropped a late answer: its frames are to be answered again
            for reader, (ts, frame_id) in zip(poller.readers, rewind):
                reader._last_ts, reader._last_frame_id = ts, frame_id
        try:
            answers = _cycle(conn, poller, operation, timeout, rewind is not None)
        except Exception as exc:
            pool.end_cycle()
            conn.send(msg.Raised(pack_exception(exc)))
            continue
        encoded, announced, dropped = _encode(answers, streams, pool, operation)
        del answers
        pool.end_cycle()
        positions = [(r._last_ts, r._last_frame_id) for r in poller.readers]
        conn.send(msg.Answers(encoded, announced, dropped, pool.created, positions))


def _negative(answer: object) -> bool:
    return type(answer) is tuple and answer[0] is False and all(part is None for part in answer[1:])


def _cycle(
    conn: Connection, poller: FramePoller, operation: str, timeout: float | None, reread: bool
) -> Any:
    cycle = poller.get_frames if operation == "get_frame" else poller.receive_metadata
    if timeout is None:
        return cycle()
    if reread:
        # every stream read once: the waiting cycles see only keys changed from now on
        answers = cycle()
        if not all(map(_negative, answers)):
            return answers
    deadline = time.monotonic() + timeout
    while True:
        remaining = max(0.0, deadline - time.monotonic())
        answers = cycle(timeout=min(WAIT_SLICE, remaining))
        if remaining <= WAIT_SLICE or conn.poll() or not all(map(_negative, answers)):
            return answers


def _encode(
    answers: list[Any], streams: list[StreamDef], pool: SharedFramePool, operation: str
) -> tuple[list[msg.StreamAnswer], list[Any], list[int]]:
    """Answers as they cross to the caller's process; the segments mapped for the first
    time, and those this worker let go."""
    encoded: list[msg.StreamAnswer] = []
    announced = []
    for stream, answer in zip(streams, answers):
        if isinstance(answer, BaseException):
            encoded.append(msg.ErrorAnswer(pack_exception(answer, stream)))
            continue
        is_new, frame = answer[0], answer[1]
        record = answer[2] if operation == "receive_metadata" else None
        ref = pool.locate(frame)
        in_record = record is not None and record.get("frame") is frame and frame is not None
        if record is not None and in_record:
            record = dict(record)
            record["frame"] = None  # the frame goes once, as a reference
        if ref is not None:
            announce = pool.announce(ref)
            if announce is not None:
                announced.append(announce)
            encoded.append(msg.SharedAnswer(is_new, ref, record, in_record))
        else:
            encoded.append(msg.ValueAnswer(is_new, frame, record, in_record))
    dropped, pool.dropped = pool.dropped, []
    return encoded, announced, dropped
