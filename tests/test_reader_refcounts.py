"""Every path, repeated many times, leaves the reference counts where they were."""

from __future__ import annotations

import gc
import sys

import pytest

from lumo_sdk.redis.frame_reader import FrameReader

ROUNDS = 20_000


class Store:
    def __init__(self, value):
        self.value = value

    def read_lumo_data(self, *, redis_key):
        if isinstance(self.value, BaseException):
            raise type(self.value)(*self.value.args)
        return self.value


class Data:
    def __init__(self, record):
        self.record = record

    def parse_lumo_data(self, *, data, version, encoder, with_base64):
        if isinstance(self.record, BaseException):
            raise type(self.record)(*self.record.args)
        return self.record


FRAME = object()
ENCODER = "".join(["j", "p", "g", "-refcount"])  # not interned: its count is ours alone
TS = 12345.5
FRAME_ID = 10**30


def make(raw, record):
    return FrameReader(Store(raw), "k", Data(record), ENCODER)


def new_frame(raw, record):
    reader = make(raw, record)

    def poll():
        reader._last_ts = None
        assert reader.get_frame()[1] is FRAME
        reader._last_ts = None
        assert reader.receive_metadata()[2] is record

    return poll


def repeat(raw, record):
    reader = make(raw, record)
    reader.get_frame()
    return lambda: reader.get_frame() is reader.receive_metadata()


def missing(raw, record):
    reader = make(None, record)
    return lambda: (reader.get_frame(), reader.receive_metadata())


def failing(call):
    def poll():
        try:
            call()
        except Exception:
            pass
        else:
            raise AssertionError("expected a failure")

    return poll


def decode_error(raw, record):
    reader = FrameReader(Store(raw), "k", Data(ValueError("corrupt")), ENCODER)

    def call():
        reader._last_ts = None
        reader.get_frame()

    return failing(call)


def read_error(raw, record):
    reader = FrameReader(Store(ConnectionError("down")), "k", Data(record), ENCODER)
    return failing(reader.receive_metadata)


def wrong_read_type(raw, record):
    reader = FrameReader(Store([raw]), "k", Data(record), ENCODER)
    return failing(reader.get_frame)


def wrong_raw_type(raw, record):
    reader = make(raw, record)
    return failing(lambda: reader._decode([raw]))


def bad_meta(raw, record):
    reader = FrameReader(Store({"meta": [TS]}), "k", Data(record), ENCODER)
    return failing(reader.get_frame)


def record_without_get(raw, record):
    reader = FrameReader(Store(raw), "k", Data(FRAME), ENCODER)

    def call():
        reader._last_ts = None
        reader.receive_metadata()

    return failing(call)


def argument_errors(raw, record):
    reader = make(raw, record)

    def poll():
        for call in (
            lambda: reader._is_new(raw, record),
            lambda: reader._decode(raw=raw, other=record),
            lambda: FrameReader(raw, ENCODER, record, ENCODER, encoder=ENCODER),
            lambda: FrameReader(raw, raw, record, ENCODER),
        ):
            failing(call)()

    return poll


PATHS = [
    new_frame, repeat, missing, decode_error, read_error, wrong_read_type,
    wrong_raw_type, bad_meta, record_without_get, argument_errors,
]  # fmt: skip


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p.__name__)
def test_no_references_are_leaked(path):
    raw = {"meta": {"ts": TS, "source": {"frame_id": FRAME_ID}}, "frame": "AAAA"}
    record = {"frame": FRAME}
    poll = path(raw, record)
    watched = [raw, record, FRAME, ENCODER, raw["meta"], TS, FRAME_ID]
    for _ in range(100):  # warm up caches (method lookups, tracebacks' frames)
        poll()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    objects_before = len(gc.get_objects())
    for _ in range(ROUNDS):
        poll()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert len(gc.get_objects()) - objects_before < 50
