"""The reader's behaviour: construction rules, payload read, duplicate check, decode, polls."""

from __future__ import annotations

import math
from collections import OrderedDict

import pytest
from reader_fakes import FakeData, FakeStore, operation_entries, payload, traceback_names

from lumo_sdk.redis.frame_reader import FrameReader

NOTE = ". Subclasses of built-in types are not accepted"


class Text(str):
    pass


class Mapping(dict):
    pass


def make_reader(value=None, **data_kwargs):
    store, data = FakeStore(value), FakeData(**data_kwargs)
    return FrameReader(store, "lumo:frames:cam", data), store, data


# --- construction ---------------------------------------------------------------------------


def test_construction_stores_fields_and_starts_at_no_position():
    store, data = FakeStore(), FakeData()
    reader = FrameReader(store, "", data)
    assert reader._redis is store and reader._data_manager is data
    assert reader._redis_key == "" and reader._encoder == "jpg"
    assert (reader._last_ts, reader._last_frame_id) == (None, None)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"redis_key": None}, "Argument 'redis_key' has incorrect type (expected str, got NoneType)"),
        ({"redis_key": b"k"}, "Argument 'redis_key' has incorrect type (expected str, got bytes)"),
        ({"redis_key": Text("k")}, f"Argument 'redis_key' has incorrect type (expected str, got Text){NOTE}"),
        ({"encoder": None}, "Argument 'encoder' has incorrect type (expected str, got NoneType)"),
        ({"encoder": Text("jpg")}, f"Argument 'encoder' has incorrect type (expected str, got Text){NOTE}"),
        ({"redis_key": 1, "encoder": None}, "Argument 'redis_key' has incorrect type (expected str, got int)"),
    ],
)  # fmt: skip
def test_constructor_type_rules(kwargs, message):
    arguments = {"redis": None, "redis_key": "k", "data_manager": None, **kwargs}
    with pytest.raises(TypeError) as error:
        FrameReader(**arguments)
    assert str(error.value) == message
    assert operation_entries(error.value) == []


def test_failed_construction_stores_nothing_and_rerun_resets_position():
    reader, store, _ = make_reader(payload(ts=5))
    reader.get_frame()
    with pytest.raises(TypeError):
        reader.__init__(store, None, None)
    assert reader._last_ts == 5 and reader._redis_key == "lumo:frames:cam"
    other = FakeStore()
    reader.__init__(other, "k2", None, "png")
    assert (reader._redis, reader._redis_key, reader._encoder) == (other, "k2", "png")
    assert (reader._last_ts, reader._last_frame_id) == (None, None)


def test_failing_attribute_store_propagates_with_earlier_fields_kept():
    class Picky(FrameReader):
        def __setattr__(self, name, value):
            if name == "_encoder":
                raise RuntimeError("no encoder here")
            super().__setattr__(name, value)

    with pytest.raises(RuntimeError) as error:
        Picky(None, "k", "dm")
    assert operation_entries(error.value) == ["__init__"]


# --- payload read ---------------------------------------------------------------------------


@pytest.mark.parametrize("value", [None, {}, {"meta": {"ts": 1}}])
def test_read_raw_hands_over_the_store_answer(value):
    reader, store, _ = make_reader(value)
    assert reader._read_raw() is value
    assert store.calls == [((), {"redis_key": "lumo:frames:cam"})]


@pytest.mark.parametrize(
    ("value", "name"), [(Mapping(), "Mapping"), ([], "list"), ("{}", "str"), (OrderedDict(), "collections.OrderedDict")]
)  # fmt: skip
def test_read_raw_refuses_anything_but_a_dict(value, name):
    reader, _, _ = make_reader(value)
    with pytest.raises(TypeError, match=f"^Expected dict, got {name}$") as error:
        reader._read_raw()
    assert operation_entries(error.value) == ["_read_raw"]


def test_read_raw_uses_the_key_assigned_since():
    reader, store, _ = make_reader()
    reader._redis_key = "other"
    reader._read_raw()
    assert store.calls[-1][1] == {"redis_key": "other"}


def test_read_errors_reach_the_caller_with_our_entries():
    reader, _, _ = make_reader(ConnectionError("down"))
    with pytest.raises(ConnectionError) as error:
        reader.get_frame()
    assert operation_entries(error.value) == ["get_frame", "_read_raw"]
    assert traceback_names(error.value)[-1] == "read_lumo_data"
    assert (reader._last_ts, reader._last_frame_id) == (None, None)
    none_store = FrameReader(None, "k", None)
    with pytest.raises(AttributeError, match="read_lumo_data"):
        none_store.receive_metadata()


# --- duplicate check ------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    ("last", "new", "is_new"),
    [
        ((None, None), {}, False),
        ((None, None), {"meta": {}}, False),
        ((None, None), {"meta": {"ts": None, "source": {"frame_id": None}}}, False),
        ((None, None), {"meta": {"ts": 100}}, True),
        ((100, None), {"meta": {"ts": 100}}, False),
        ((1, 7), payload(ts=1, frame_id=8), True),
        ((1, 7), payload(ts=2, frame_id=7), True),
        ((5, 7), payload(ts=5.0, frame_id=7), False),
        ((1, 7), payload(ts=True, frame_id=7), False),
        ((0, 7), payload(ts=False, frame_id=7), False),
        ((5, 7), payload(ts="5", frame_id=7), True),
        ((None, 7), payload(ts=0, frame_id=7), True),
        ((None, 7), payload(ts="", frame_id=7), True),
        ((2**53, 7), payload(ts=2**53 + 1, frame_id=7), True),
        ((2**53 + 1, 7), payload(ts=float(2**53 + 1), frame_id=7), True),
        ((-0.0, 7), payload(ts=0, frame_id=7), False),
        ((NAN, 7), payload(ts=NAN, frame_id=7), True),
        ((10, 7), payload(ts=9, frame_id=7), True),
        ((1, [1, {"a": 2, "b": 3}]), payload(ts=1, frame_id=[1, {"b": 3, "a": 2}]), False),
        ((1, [1, 2]), payload(ts=1, frame_id=[1, 2, 3]), True),
        ((1, {"a": 1}), payload(ts=1, frame_id={"a": 1, "b": None}), True),
        ((100, 7), {"frame": "x"}, True),
    ],
)
def test_duplicate_check_equality(last, new, is_new):
    reader, _, _ = make_reader()
    reader._last_ts, reader._last_frame_id = last
    assert reader._is_new(new) is is_new
    meta = new.get("meta", {})
    expected = (meta.get("ts"), meta.get("source", {}).get("frame_id")) if is_new else last
    position = (reader._last_ts, reader._last_frame_id)
    assert position[0] is expected[0] and position[1] is expected[1]


def test_nan_ts_is_never_a_repeat_even_as_the_same_object():
    reader, _, _ = make_reader()
    raw = payload(ts=NAN)
    assert [reader._is_new(raw) for _ in range(3)] == [True, True, True]
    assert math.isnan(reader._last_ts)


def test_a_returning_payload_is_new_again():
    reader, _, _ = make_reader()
    a, b = payload(ts=1), payload(ts=2)
    assert [reader._is_new(p) for p in (a, b, a, a)] == [True, True, True, False]


@pytest.mark.parametrize(
    ("raw", "error"),
    [
        ({"meta": None}, AttributeError),
        ({"meta": "text"}, AttributeError),
        ({"meta": 3}, AttributeError),
        ({"meta": [1]}, AttributeError),
        ({"meta": {"ts": 2, "source": None}}, AttributeError),
        ({"meta": {"ts": 2, "source": "cam"}}, AttributeError),
    ],
)
def test_meta_or_source_of_the_wrong_kind_fails_and_keeps_position(raw, error):
    reader, _, _ = make_reader()
    reader._last_ts, reader._last_frame_id = 1, 1
    with pytest.raises(error, match="has no attribute 'get'") as info:
        reader._is_new(raw)
    assert (reader._last_ts, reader._last_frame_id) == (1, 1)
    assert operation_entries(info.value) == ["_is_new"]


@pytest.mark.parametrize(
    ("raw", "message"),
    [
        (None, "Argument 'raw' has incorrect type (expected dict, got NoneType)"),
        ([], "Argument 'raw' has incorrect type (expected dict, got list)"),
        (Mapping(meta={"ts": 1}), f"Argument 'raw' has incorrect type (expected dict, got Mapping){NOTE}"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("stage", ["_is_new", "_decode"])
def test_raw_type_rule(stage, raw, message):
    reader, _, data = make_reader()
    with pytest.raises(TypeError) as error:
        getattr(reader, stage)(raw)
    assert str(error.value) == message
    assert operation_entries(error.value) == []
    assert data.calls == [] and reader._last_ts is None


def test_mappings_that_are_not_dicts_answer_through_their_own_get():
    class Meta:
        def __init__(self):
            self.asked = []

        def get(self, *args):
            self.asked.append(args)
            return {"ts": 3, "source": {"frame_id": 9}}.get(*args)

    meta = Meta()
    reader, _, _ = make_reader()
    assert reader._is_new({"meta": meta}) is True
    assert meta.asked == [("ts",), ("source", {})]
    assert (reader._last_ts, reader._last_frame_id) == (3, 9)

    class Source(dict):
        def get(self, key, default=None):
            return "from-get"

    assert reader._is_new({"meta": {"ts": 3, "source": Source(frame_id=9)}}) is True
    assert reader._last_frame_id == "from-get"


def test_equality_errors_and_odd_truth_values_propagate():
    class Weird:
        def __eq__(self, other):
            raise ValueError("no comparing")

    reader, _, _ = make_reader()
    reader._last_ts = Weird()
    with pytest.raises(ValueError, match="no comparing") as error:
        reader._is_new(payload(ts=1))
    assert operation_entries(error.value) == ["_is_new"]


def test_failing_frame_id_store_keeps_the_new_ts():
    class Half(FrameReader):
        def __setattr__(self, name, value):
            if name == "_last_frame_id" and value == 2:
                raise RuntimeError("store failed")
            super().__setattr__(name, value)

    reader = Half(FakeStore(), "k", FakeData())
    with pytest.raises(RuntimeError):
        reader._is_new(payload(ts=9, frame_id=2))
    assert (reader._last_ts, reader._last_frame_id) == (9, None)


# --- decode ---------------------------------------------------------------------------------


def test_decode_calls_the_data_object_by_keyword_with_the_same_payload():
    reader, _, data = make_reader(record={"frame": "image"})
    raw: dict[str, object] = {}
    assert reader._decode(raw) == "image"
    ((args, kwargs),) = data.calls
    assert args == () and list(kwargs) == ["data", "version", "encoder", "with_base64"]
    assert kwargs["data"] is raw and kwargs["version"] == 1 and type(kwargs["version"]) is int
    assert kwargs["encoder"] == "jpg" and kwargs["with_base64"] is True


def test_decode_reads_data_manager_and_encoder_afresh():
    reader, _, first = make_reader()
    reader._decode({})
    second = FakeData(record={"frame": 2})
    reader._data_manager, reader._encoder = second, "png"
    assert reader._decode({}) == 2
    assert len(first.calls) == 1 and second.calls[0][1]["encoder"] == "png"


@pytest.mark.parametrize(
    ("record", "frame"),
    [({}, None), ({"frame": None}, None), ({"frame": "f"}, "f")],
)
def test_decode_answers_the_records_frame_entry(record, frame):
    reader, _, _ = make_reader(record=record)
    assert reader._decode({}) is frame


def test_record_that_is_not_a_mapping_but_offers_get():
    class Record:
        def get(self, key):
            return f"got {key}"

    reader, _, _ = make_reader(record=Record())
    assert reader._decode({}) == "got frame"


@pytest.mark.parametrize(
    ("mutate", "error", "calls"),
    [
        (lambda r: delattr(r, "_data_manager"), AttributeError, 0),
        (lambda r: delattr(r, "_encoder"), AttributeError, 0),
        (lambda r: setattr(r, "_data_manager", object()), AttributeError, 0),
        (lambda r: setattr(r._data_manager, "record", 0), AttributeError, 1),
        (lambda r: setattr(r._data_manager, "error", ValueError("bad jpeg")), ValueError, 1),
    ],
)
def test_decode_failures(mutate, error, calls):
    reader, _, data = make_reader()
    mutate(reader)
    with pytest.raises(error) as info:
        reader._decode({})
    assert operation_entries(info.value) == ["_decode"]
    assert len(data.calls) == calls


# --- polls ----------------------------------------------------------------------------------


@pytest.mark.parametrize("poll", ["get_frame", "receive_metadata"])
def test_missing_key_answers_the_shared_negative_result(poll):
    reader, store, data = make_reader(None)
    called = []
    reader._is_new = lambda raw: called.append(raw)
    first, second = getattr(reader, poll)(), getattr(reader, poll)()
    assert first is second
    assert first == ((False, None) if poll == "get_frame" else (False, None, None))
    assert called == [] and data.calls == [] and len(store.calls) == 2


def test_new_payload_then_repeat_decodes_once():
    raw = payload(ts=1, frame_id=1, detections=[1, 2])
    reader, store, data = make_reader(raw)
    is_new, frame = reader.get_frame()
    assert is_new is True and frame == ("frame", raw["meta"])
    assert reader.get_frame() == (False, None)
    assert reader.receive_metadata() == (False, None, None)
    assert len(store.calls) == 3 and len(data.calls) == 1


def test_receive_metadata_answers_the_record_itself():
    raw = payload(ts=1, detections=[1])
    record = {"frame": "img", "detections": [1]}
    reader, _, data = make_reader(raw, record=record)
    is_new, frame, got = reader.receive_metadata()
    assert (is_new, frame) == (True, "img") and got is record
    assert data.calls[0][1]["data"] is raw


def test_record_without_frame():
    reader, store, _ = make_reader(payload(ts=1), record={"meta": 1})
    assert reader.get_frame() == (True, None)
    store.value = payload(ts=2)
    assert reader.receive_metadata() == (True, None, {"meta": 1})


def test_empty_payload_reaches_the_duplicate_check():
    reader, _, _ = make_reader({})
    seen = []
    reader._is_new = lambda raw: seen.append(raw) or True
    assert reader.get_frame()[0] is True and seen == [{}]


def test_failed_decode_is_not_retried_while_the_payload_stays():
    reader, _, data = make_reader(payload(ts=1), error=ValueError("corrupt"))
    with pytest.raises(ValueError) as info:
        reader.get_frame()
    assert operation_entries(info.value) == ["get_frame", "_decode"]
    assert reader.get_frame() == (False, None)
    with pytest.raises(ValueError) as info:
        reader._last_ts = None
        reader.receive_metadata()
    assert operation_entries(info.value) == ["receive_metadata"]
    assert reader.receive_metadata() == (False, None, None)
    assert len(data.calls) == 2


@pytest.mark.parametrize(
    ("answer", "is_new"),
    [(True, True), (False, False), (None, False), (1, True), (0, False), ([], False), ("x", True)],
)
def test_duplicate_check_answers_count_by_truth(answer, is_new):
    reader, _, _ = make_reader(payload())
    reader._is_new = lambda raw: answer
    assert reader.get_frame()[0] is is_new
    assert reader.receive_metadata()[0] is is_new


def test_truth_test_errors_end_the_poll():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("ambiguous")

    reader, _, data = make_reader(payload())
    reader._is_new = lambda raw: NoTruth()
    with pytest.raises(RuntimeError) as info:
        reader.get_frame()
    assert operation_entries(info.value) == ["get_frame"] and data.calls == []


def test_replaced_stages_are_used_and_receive_metadata_keeps_its_own_decode():
    reader, _, _ = make_reader(payload(ts=1), record={"frame": "parsed"})
    reader._decode = lambda raw: "replaced"
    assert reader.get_frame() == (True, "replaced")
    reader._last_ts = None
    assert reader.receive_metadata() == (True, "parsed", {"frame": "parsed"})
    reader._read_raw = lambda: payload(ts=99)
    assert reader.get_frame() == (True, "replaced") and reader._last_ts == 99


def test_receive_metadata_passes_an_encoder_assigned_between_polls():
    reader, store, data = make_reader(payload(ts=1))
    reader.receive_metadata()
    reader._encoder = "raw"
    store.value = payload(ts=2)
    reader.receive_metadata()
    assert [c[1]["encoder"] for c in data.calls] == ["jpg", "raw"]


def test_a_stage_replaced_by_the_poll_itself_fails_cleanly():
    reader, _, _ = make_reader(payload())
    reader._read_raw = reader.get_frame
    with pytest.raises(RecursionError):
        reader.get_frame()
