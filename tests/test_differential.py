"""The C++ FrameReader against the plain-Python model of the same contract.

Hypothesis builds sequences of polls over payloads made of JSON values (NaN, -0.0, huge integers,
booleans against 0 and 1, nested lists and objects in any key order, missing, null or wrongly kinded
"meta"/"source") and feeds them to both readers through small in-memory collaborators. After every
step the answers, the stream positions, the calls made on the collaborators and the exception types
and messages must be identical.

Profiles (registered in conftest.py): "dev" (default), "ci" (chosen when CI=true: thousands of
examples), "sanitizer" (fewer, for the ASan and valgrind runs); LUMO_HYPOTHESIS_PROFILE overrides
the choice.
"""

from __future__ import annotations

import os
import struct
from pathlib import Path
from typing import Any, Callable

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reader_model import PyFrameReader

from lumo_sdk.redis.frame_reader import FrameReader

ROOT = Path(__file__).resolve().parents[1]


def _profile_name() -> str:
    chosen = os.environ.get("LUMO_HYPOTHESIS_PROFILE")
    if chosen:
        return chosen
    return "ci" if os.environ.get("CI", "").lower() == "true" else "dev"


PROFILE = settings.get_profile(_profile_name())
# the simpler properties need fewer examples than the poll sequences
SMALL_PROFILE = settings(PROFILE, max_examples=max(100, PROFILE.max_examples // 3))


class DictSub(dict):
    pass


class StrSub(str):
    pass


# ----------------------------------------------------------------------------------------------
# collaborators


def rebuild(value: Any) -> Any:
    """A deep copy with new float objects, as a fresh JSON parse of the same text would give."""
    if type(value) is float:
        return struct.unpack("<d", struct.pack("<d", value))[0]
    if type(value) is list:
        return [rebuild(v) for v in value]
    if type(value) is dict:
        return {k: rebuild(v) for k, v in value.items()}
    if type(value) is DictSub:
        return DictSub({k: rebuild(v) for k, v in value.items()})
    return value


class FakeStore:
    """Answers read_lumo_data with the value it holds, either the same object or a fresh copy."""

    def __init__(self) -> None:
        self.value: Any = None
        self.fresh = False
        self.reads: list[Any] = []
        self.last: Any = None

    def read_lumo_data(self, *args: Any, **kwargs: Any) -> Any:
        self.reads.append((args, tuple(kwargs.items())))
        self.last = rebuild(self.value) if self.fresh else self.value
        return self.last


class BadGetRecord(dict):
    def get(self, *args: Any, **kwargs: Any) -> Any:
        raise KeyError(f"frame lookup refused for {args!r}")


class FakeDataManager:
    """Decodes by rule: the payload's "frame" entry says what the decode call does."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    def parse_lumo_data(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        data = kwargs["data"]
        frame = data.get("frame", "<absent>")
        if frame == "raise":
            raise ValueError(f"cannot decode the frame of a payload with {len(data)} entries")
        if frame == "no-record":
            return None
        record = {k: v for k, v in data.items() if k != "frame"}
        if frame == "bad-get":
            return BadGetRecord(record)
        if "frame" in data:
            record["frame"] = ("decoded", frame, kwargs.get("encoder"))
        return record


# ----------------------------------------------------------------------------------------------
# strategies

ABSENT = object()

# Values chosen so that equal-but-differently-typed pairs (5 and 5.0, True and 1, dicts in another
# key order, 2**53 and its float) collide often.
TRICKY = [
    None,
    0,
    1,
    5,
    -1,
    0.0,
    -0.0,
    1.0,
    5.0,
    True,
    False,
    "5",
    "",
    "1",
    float("nan"),
    float("inf"),
    float("-inf"),
    2**53,
    2**53 + 1,
    float(2**53),
    10**30,
    -(10**30),
    1e30,
    [],
    {},
    [1, 2.0],
    [1.0, 2],
    [True],
    [1],
    [float("nan")],
    {"a": 1, "b": 2},
    {"b": 2, "a": 1},
    {"a": [1, {"c": None}]},
    {"a": [1.0, {"c": None}]},
]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=4),
)
json_values = st.recursive(
    scalars,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
positions = st.one_of(st.sampled_from(TRICKY), st.sampled_from(TRICKY), json_values)
wrong_kinds = st.sampled_from([None, "text", 7, 0, 2.5, True, [], [1, 2], ["get"]])


@st.composite
def shuffled_dict(draw: st.DrawFn, entries: dict[str, Any]) -> dict[str, Any]:
    keys = [k for k, v in entries.items() if v is not ABSENT]
    order = draw(st.permutations(keys)) if keys else []
    return {k: entries[k] for k in order}


@st.composite
def sources(draw: st.DrawFn) -> Any:
    kind = draw(st.sampled_from(["absent", "dict", "dict", "dict", "wrong"]))
    if kind == "absent":
        return ABSENT
    if kind == "wrong":
        return draw(wrong_kinds)
    entries = {
        "frame_id": draw(st.one_of(st.just(ABSENT), positions)),
        "src_id": draw(st.one_of(st.just(ABSENT), st.text(max_size=3))),
        "module": draw(st.one_of(st.just(ABSENT), st.just("frames"))),
    }
    return draw(shuffled_dict(entries))


@st.composite
def metas(draw: st.DrawFn) -> Any:
    kind = draw(st.sampled_from(["absent", "dict", "dict", "dict", "dict", "wrong"]))
    if kind == "absent":
        return ABSENT
    if kind == "wrong":
        return draw(wrong_kinds)
    entries = {
        "ts": draw(st.one_of(st.just(ABSENT), positions)),
        "source": draw(sources()),
        "encoder": draw(st.one_of(st.just(ABSENT), st.sampled_from(["jpg", "png", None]))),
        "shape": draw(st.one_of(st.just(ABSENT), st.just([2, 3, 3]))),
    }
    return draw(shuffled_dict(entries))


@st.composite
def payloads(draw: st.DrawFn) -> dict[str, Any]:
    entries = {
        "meta": draw(metas()),
        "frame": draw(
            st.one_of(
                st.just(ABSENT),
                st.sampled_from(["AAAA", "BBBB", "raise", "no-record", "bad-get"]),
                st.none(),
            )
        ),
        "boxes": draw(st.one_of(st.just(ABSENT), json_values)),
        "score": draw(st.one_of(st.just(ABSENT), positions)),
    }
    return draw(shuffled_dict(entries))


store_values = st.one_of(
    payloads(),
    payloads(),
    payloads(),
    st.none(),
    payloads().map(DictSub),
    st.sampled_from([[], [{"meta": {"ts": 1}}], "payload", 3, b"{}"]),
)
raw_args = st.one_of(
    payloads(),
    payloads(),
    st.none(),
    payloads().map(DictSub),
    st.sampled_from([[], "raw", 0, (("meta", {}),)]),
)
encoders = st.one_of(
    st.sampled_from(["jpg", "png", "raw", ""]),
    st.text(max_size=3),
    st.sampled_from([None, 5, b"jpg"]),
    st.text(max_size=3).map(StrSub),
)
keys = st.one_of(
    st.sampled_from(["lumo:frames:cam-1", ""]),
    st.text(max_size=5),
    st.sampled_from([None, 3, b"lumo:frames:cam-1"]),
    st.text(max_size=5).map(StrSub),
)

steps = st.one_of(
    st.tuples(st.just("get_frame"), store_values, st.booleans()),
    st.tuples(st.just("receive_metadata"), store_values, st.booleans()),
    st.tuples(st.just("get_frame"), st.none(), st.just(False)),
    st.tuples(st.just("repeat"), st.sampled_from(["get_frame", "receive_metadata"]), st.booleans()),
    st.tuples(st.just("_is_new"), raw_args),
    st.tuples(st.just("_decode"), raw_args),
    st.tuples(st.just("reinit"), st.one_of(st.just(ABSENT), encoders)),
    st.tuples(st.just("set_encoder"), st.text(max_size=3)),
)


# ----------------------------------------------------------------------------------------------
# running both readers side by side


class Side:
    def __init__(self, cls: type, key: Any, encoder: Any) -> None:
        self.cls = cls
        self.store = FakeStore()
        self.manager = FakeDataManager()
        self.reader: Any = None
        self.construct_outcome = outcome(lambda: self._construct(key, encoder))

    def _construct(self, key: Any, encoder: Any) -> None:
        if encoder is ABSENT:
            self.reader = self.cls(self.store, key, self.manager)
        else:
            self.reader = self.cls(self.store, key, self.manager, encoder)

    def state(self) -> tuple[Any, ...]:
        if self.reader is None:
            return ("no reader",)
        fields = vars(self.reader)
        shown = [
            (name, type(value).__name__, repr(value))
            for name, value in fields.items()
            if name not in ("_redis", "_data_manager")
        ]
        return (
            list(fields),
            shown,
            fields.get("_redis") is self.store,
            fields.get("_data_manager") is self.manager,
        )


def outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        result = call()
    except Exception as exc:  # every failure is compared by type and message
        return ("raised", type(exc), str(exc))
    return ("returned", type(result).__name__, repr(result))


def run_step(side: Side, step: tuple[Any, ...], key_text: Any) -> tuple[Any, ...]:
    reader = side.reader
    store, manager = side.store, side.manager
    store.reads.clear()
    manager.calls.clear()
    kind = step[0]
    expected_data: Any = ABSENT
    if kind in ("get_frame", "receive_metadata"):
        store.value, store.fresh = step[1], step[2]
        result = outcome(getattr(reader, kind))
        expected_data = store.last
    elif kind == "repeat":
        store.fresh = step[2]
        result = outcome(getattr(reader, step[1]))
        expected_data = store.last
    elif kind in ("_is_new", "_decode"):
        result = outcome(lambda: getattr(reader, kind)(step[1]))
        expected_data = step[1]
    elif kind == "reinit":
        if step[1] is ABSENT:
            result = outcome(lambda: reader.__init__(store, key_text, manager))
        else:
            result = outcome(lambda: reader.__init__(store, key_text, manager, step[1]))
    elif kind == "set_encoder":
        reader._encoder = step[1]
        result = ("assigned",)
    else:  # pragma: no cover - the strategy makes no other step
        raise AssertionError(kind)

    reads = list(store.reads)
    calls = [
        (
            args,
            list(kw),
            kw.get("data") is expected_data,
            type(kw.get("version")).__name__,
            repr(kw.get("version")),
            repr(kw.get("encoder")),
            repr(kw.get("with_base64")),
        )
        for args, kw in manager.calls
    ]
    return (result, reads, calls, side.state())


valid_keys = st.one_of(st.sampled_from(["lumo:frames:cam-1", ""]), st.text(max_size=5))
valid_encoders = st.one_of(st.just(ABSENT), st.sampled_from(["jpg", "png", "raw", ""]))


@SMALL_PROFILE
@given(key=keys, encoder=st.one_of(st.just(ABSENT), encoders))
def test_construction_matches_model(key: Any, encoder: Any) -> None:
    native = Side(FrameReader, key, encoder)
    model = Side(PyFrameReader, key, encoder)
    assert native.construct_outcome == model.construct_outcome
    assert native.state() == model.state()


@PROFILE
@given(
    key=valid_keys,
    encoder=valid_encoders,
    sequence=st.lists(steps, min_size=2, max_size=30),
)
def test_reader_matches_model(key: Any, encoder: Any, sequence: list[tuple[Any, ...]]) -> None:
    native = Side(FrameReader, key, encoder)
    model = Side(PyFrameReader, key, encoder)
    assert native.construct_outcome == model.construct_outcome == ("returned", "NoneType", "None")
    assert native.state() == model.state()
    for index, step in enumerate(sequence):
        got = run_step(native, step, key)
        want = run_step(model, step, key)
        assert got == want, f"step {index} {step!r} differs"


@SMALL_PROFILE
@given(payload=payloads(), fresh=st.booleans(), repeats=st.integers(min_value=1, max_value=3))
def test_repeated_payload_matches_model(payload: dict[str, Any], fresh: bool, repeats: int) -> None:
    """The same payload polled several times: both readers agree on every answer."""
    native = Side(FrameReader, "lumo:frames:cam-1", ABSENT)
    model = Side(PyFrameReader, "lumo:frames:cam-1", ABSENT)
    for _ in range(repeats):
        for method in ("get_frame", "receive_metadata"):
            step = (method, payload, fresh)
            assert run_step(native, step, "k") == run_step(model, step, "k")


NAN = float("nan")


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh-copy", "same-object"])
@pytest.mark.parametrize(
    ("stored", "first", "second"),
    [
        ({"meta": {"ts": 5, "source": {"frame_id": 1}}, "frame": "AAAA"}, True, False),
        # a NaN equals nothing, not even the very same object
        ({"meta": {"ts": NAN}, "frame": "AAAA"}, True, True),
        ({"meta": {"ts": 1, "source": {"frame_id": NAN}}}, True, True),
        ({"meta": {}}, False, False),
        ({}, False, False),
    ],
)
def test_both_follow_value_equality(
    stored: dict[str, Any], first: bool, second: bool, fresh: bool
) -> None:
    for cls in (FrameReader, PyFrameReader):
        side = Side(cls, "lumo:frames:cam-1", ABSENT)
        side.store.value, side.store.fresh = stored, fresh
        assert side.reader.get_frame()[0] is first, cls
        assert side.reader.get_frame()[0] is second, cls
