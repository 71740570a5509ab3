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


def _getattribute_hook(reader, sub):
    def redirected(self, name):
        return "hooked" if name == "_redis_key" else object.__getattribute__(self, name)

    sub.__getattribute__ = redirected


def _instance_stage(reader, sub):
    reader._is_new = lambda raw: True


def _bases_changed(reader, sub):
    class Mixin:
        def _decode(self, raw):
            return "mixin"

    sub.__bases__ = (Mixin, *sub.__bases__)


def _stage_deleted(reader, sub):
    del sub._read_raw


MID_POLL = [_swap_class, _replace_dict, _descriptor_stage, _getattr_hook, _getattribute_hook,
            _instance_stage, _bases_changed, _stage_deleted]  # fmt: skip


def _fields(reader: object) -> dict[str, object]:
    """The reader's own fields, plain values as they are and others by their type's name."""
    plain = (str, int, float, type(None))
    return {k: v if isinstance(v, plain) else type(v).__name__ for k, v in vars(reader).items()}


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
        log.append(_fields(reader))
    return log


@pytest.mark.parametrize("mutate", MID_POLL, ids=lambda m: m.__name__.strip("_"))
def test_classes_and_instances_changed_during_a_poll_behave_as_in_python(mutate):
    from reader_model import PyFrameReader

    assert _poll_log(FrameReader, mutate) == _poll_log(PyFrameReader, mutate)


# What a reader's own dict answers may be remembered between polls (3.12 and 3.13.1+, through a
# dict watcher); every way of changing the dict must still show at the next poll.
class _Alias(str):
    """A key that the dict takes as equal to the interned field name."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


def _store_attribute(reader, i):
    reader._last_ts = i  # a plain store, specialised by the interpreter after a few rounds


def _setattr(reader, i):
    setattr(reader, "_last_" + "ts", i)  # a name that is not the interned one


def _dict_item(reader, i):
    vars(reader)["".join(["_last", "_ts"])] = i


def _dict_update(reader, i):
    vars(reader).update(_last_ts=i, _redis_key=f"k{i}")


def _delete_and_restore(reader, i):
    del reader._redis_key
    with pytest.raises(AttributeError, match="_redis_key"):
        reader.get_frame()
    reader._redis_key = f"k{i}"


def _clear_and_reinit(reader, i):
    store = reader._redis
    vars(reader).clear()
    with pytest.raises(AttributeError):
        reader.get_frame()
    type(reader).__init__(reader, store, f"k{i}", FakeData())


def _alias_key(reader, i):
    vars(reader)[_Alias("_redis_key")] = f"k{i}"  # replaces the value under the existing key


def _foreign_key(reader, i):
    vars(reader)[i] = i  # a key of another kind: nothing is remembered for this dict any more
    reader._last_ts = i


def _pop_and_setdefault(reader, i):
    vars(reader).pop("_last_ts")
    vars(reader).setdefault("_last_ts", i)


def _instance_stage_toggled(reader, i):
    if i % 2:
        reader._is_new = lambda raw: True
    else:
        vars(reader).pop("_is_new", None)


def _replace_dict_keyed(reader, i):
    reader.__dict__ = {**vars(reader), "_last_ts": i, "_redis_key": f"k{i}"}


BETWEEN_POLLS = [_store_attribute, _setattr, _dict_item, _dict_update, _delete_and_restore,
                 _clear_and_reinit, _alias_key, _foreign_key, _pop_and_setdefault,
                 _instance_stage_toggled, _replace_dict_keyed]  # fmt: skip


def _between_polls_log(cls, mutate):
    store = FakeStore(payload(ts=1))
    reader = cls(store, "k", FakeData())
    log = []
    for i in range(60):  # repeats before and after, so that answers get remembered
        log.append((reader.get_frame()[0], reader.get_frame()[0]))
        mutate(reader, i)
        log.append((reader.get_frame()[0], store.calls[-1][1]["redis_key"]))
        log.append(_fields(reader))
    return log


@pytest.mark.parametrize("mutate", BETWEEN_POLLS, ids=lambda m: m.__name__.strip("_"))
def test_instance_dict_changed_between_polls_behaves_as_in_python(mutate):
    from reader_model import PyFrameReader

    assert _between_polls_log(FrameReader, mutate) == _between_polls_log(PyFrameReader, mutate)


def test_freed_readers_leave_no_answers_for_dicts_made_at_their_addresses():
    for i in range(2000):
        store = FakeStore(payload(ts=i))
        reader = FrameReader(store, f"k{i}", FakeData(), f"enc{i}")
        reader.get_frame()
        reader._last_ts = None
        reader.receive_metadata()
        assert store.calls[-1][1] == {"redis_key": f"k{i}"}
        del reader  # its dict goes, and another may be made at the same address


def test_a_reader_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    store = FakeStore(payload(ts=1))
    reader = FrameReader(store, "k", FakeData())
    store.reader = reader  # reader -> dict -> store -> reader
    for _ in range(3):
        reader.get_frame()
    gone = weakref.ref(reader)
    del reader, store
    gc.collect()
    assert gone() is None


def test_another_watcher_on_the_readers_dict_changes_nothing():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("no dict watchers on this Python")
    reader, store, _ = warmed()
    watcher = testcapi.add_dict_watcher(0)  # records events, raises nothing
    try:
        testcapi.watch_dict(watcher, vars(reader))
        for i in range(5):
            reader._redis_key = f"k{i}"
            assert reader.get_frame() == (False, None)
            assert store.calls[-1][1] == {"redis_key": f"k{i}"}
        testcapi.unwatch_dict(watcher, vars(reader))
        reader._redis_key = "after"
        reader.get_frame()
        assert store.calls[-1][1] == {"redis_key": "after"}
    finally:
        testcapi.clear_dict_watcher(watcher)
