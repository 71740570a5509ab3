"""Attributes and stages are looked up afresh at every use, whatever changed since."""

from __future__ import annotations

import pytest
from reader_fakes import FakeData, FakeStore, payload

from lumo_sdk.redis.frame_reader import FrameReader


def warmed(cls=FrameReader, value=None):
    store, data = FakeStore(payload(ts=1) if value is None else value), FakeData()
    reader = cls(store, "k", data)
    for _ in range(3):  # a new frame, then repeats
        reader.get_frame()
    return reader, store, data


def test_class_attributes_added_after_polls_take_effect():
    class Sub(FrameReader):
        pass

    reader, store, _ = warmed(Sub)
    other = FakeStore(payload(ts=2))
    Sub._redis = property(lambda self: other)  # a data descriptor wins over the instance
    assert reader.get_frame()[0] is True
    assert len(other.calls) == 1
    Sub._is_new = lambda self, raw: False
    other.value = payload(ts=3)
    assert reader.get_frame() == (False, None)
    del Sub._is_new, Sub._redis
    store.value = payload(ts=4)
    assert reader.get_frame()[0] is True


def test_instance_changes_take_effect():
    reader, store, _ = warmed()
    reader.__dict__ = {**reader.__dict__, "_redis_key": "replaced"}
    reader.get_frame()
    assert store.calls[-1][1] == {"redis_key": "replaced"}
    reader._is_new = lambda raw: True
    assert reader.get_frame()[0] is True
    del reader._is_new
    assert reader.get_frame() == (False, None)
    del reader._redis
    with pytest.raises(AttributeError, match="_redis"):
        reader.get_frame()


def test_changes_made_during_a_poll_are_seen_by_later_steps():
    reader, store, _ = warmed()

    class Rewinding(FakeStore):
        def read_lumo_data(self, **kwargs):
            reader._last_ts = None  # the same payload becomes new again
            return super().read_lumo_data(**kwargs)

    reader._redis = Rewinding(store.value)
    assert reader.get_frame()[0] is True


def test_getattribute_and_getattr_hooks_are_honoured():
    class Redirect(FrameReader):
        def __getattribute__(self, name):
            if name == "_redis_key":
                return "hooked"
            return super().__getattribute__(name)

    _, store, _ = warmed(Redirect)
    assert store.calls[-1][1] == {"redis_key": "hooked"}


def test_many_readers_keep_their_own_state():
    stores = [FakeStore(payload(ts=i)) for i in range(300)]
    readers = [FrameReader(s, f"k{i}", FakeData()) for i, s in enumerate(stores)]
    assert all(r.get_frame()[0] for r in readers)
    assert not any(r.get_frame()[0] for r in readers)
    for i in range(0, 300, 7):
        stores[i].value = payload(ts=-i - 1)
    answers = [r.get_frame()[0] for r in readers]
    assert answers == [i % 7 == 0 for i in range(300)]
    assert [s.calls[-1][1]["redis_key"] for s in stores] == [f"k{i}" for i in range(300)]


class _Stage:
    """A class attribute with __get__ that is not a plain method: the host calls its __get__."""

    def __get__(self, obj, cls=None):
        return lambda raw: ("via __get__", obj is not None)


def _swap_class(reader, sub):
    class Other(type(reader)):
        def _is_new(self, raw):
            return "other"

    reader.__class__ = Other


def _replace_dict(reader, sub):
    reader.__dict__ = {**reader.__dict__, "_last_ts": "rewound", "_encoder": "png"}


def _descriptor_stage(reader, sub):
    sub._decode = _Stage()


def _getattr_hook(reader, sub):
    sub.__getattr__ = lambda self, name: f"hooked {name}"
    del reader._last_frame_id


def _instance_stage(reader, sub):
    reader._is_new = lambda raw: True


def _bases_changed(reader, sub):
    class Mixin:
        def _decode(self, raw):
            return "mixin"

    sub.__bases__ = (Mixin, *sub.__bases__)


def _stage_deleted(reader, sub):
    del sub._read_raw


MID_POLL = [_swap_class, _replace_dict, _descriptor_stage, _getattr_hook, _instance_stage,
            _bases_changed, _stage_deleted]  # fmt: skip


def _poll_log(base, mutate):
    class Sub(base):
        def _read_raw(self):
            return base._read_raw(self)

    class Store:
        calls = 0

        def read_lumo_data(self, *, redis_key):
            Store.calls += 1
            if Store.calls == 2:
                mutate(reader, Sub)
            return {"meta": {"ts": Store.calls, "source": {"frame_id": redis_key}}}

    reader = Sub(Store(), "k", FakeData(record={"frame": "f"}))
    log = []
    for poll in ["get_frame", "receive_metadata"] * 3:
        try:
            log.append(repr(getattr(reader, poll)()))
        except Exception as exc:
            log.append(f"{type(exc).__name__}: {exc}")
        plain = (str, int, float, type(None))
        log.append(
            {k: v if isinstance(v, plain) else type(v).__name__ for k, v in vars(reader).items()}
        )
    return log


@pytest.mark.parametrize("mutate", MID_POLL, ids=lambda m: m.__name__.strip("_"))
def test_classes_and_instances_changed_during_a_poll_behave_as_in_python(mutate):
    from reader_model import PyFrameReader

    assert _poll_log(FrameReader, mutate) == _poll_log(PyFrameReader, mutate)
