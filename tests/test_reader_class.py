"""The module's namespace, the class and its operations as the host sees them."""

from __future__ import annotations

import inspect
import sys

import pytest
from reader_fakes import FakeData, FakeStore, traceback_names

import lumo_sdk.redis.frame_reader as frame_reader
from lumo_sdk.redis.frame_reader import FrameReader

OPERATIONS = ["__init__", "_read_raw", "_is_new", "_decode", "get_frame", "receive_metadata"]

ANNOTATIONS = {
    "__init__": {
        "redis": "RedisWrapper",
        "redis_key": "str",
        "data_manager": "LumoData",
        "encoder": "str",
        "return": "None",
    },
    "_read_raw": {"return": "Optional[Dict]"},
    "_is_new": {"raw": "Dict", "return": "bool"},
    "_decode": {"raw": "Dict", "return": "Optional[np.ndarray]"},
    "get_frame": {"return": "Tuple[bool, Optional[np.ndarray]]"},
    "receive_metadata": {"return": "Tuple[bool, Optional[np.ndarray], Optional[Dict[str, Any]]]"},
}

DOCS = {
    "__init__": None,
    "_read_raw": "Single Redis GET, returns the parsed JSON dict or None.",
    "_is_new": None,
    "_decode": None,
    "get_frame": (
        "Return (is_new, frame).\n\n"
        "        is_new=False means the frame in Redis hasn't changed since the last\n"
        "        call \u2014 the decode step is skipped entirely in that case.\n"
        "        frame is None when the key is missing or the producer hasn't started.\n"
        "        "
    ),
    "receive_metadata": (
        "Return (is_new, frame, full_data_dict).\n\n"
        "        Like get_frame() but also returns the full parsed payload (meta +\n"
        "        result fields) for containers that need inference results from upstream.\n"
        "        "
    ),
}

MODULE_DOC = (
    "\nFrameReader \u2014 single source of truth for consuming frames from Redis.\n\n"
    "Centralises the read \u2192 dedup-check \u2192 decode pipeline so every container\n"
    "gets the correct order for free:\n"
    "  1. GET from Redis  (always)\n"
    "  2. Check ts/frame_id from raw dict  (cheap, no decode)\n"
    "  3. base64 decode + JPEG decompress  (only when the frame is actually new)\n\n"
    "Previously this logic was duplicated in ~30 container-level get_frame()\n"
    "implementations, all of which decoded the frame before checking for duplicates.\n"
)

CLASS_DOC = (
    "Stateful per-stream frame consumer backed by Redis.\n\n"
    "    One instance per (redis_key, stream) \u2014 holds the last-seen ts/frame_id\n"
    "    so duplicate frames are detected before any expensive decode work.\n\n"
    "    Args:\n"
    "        redis:        Shared RedisWrapper instance.\n"
    "        redis_key:    The Redis key to read from (output of gen_redis_key_local).\n"
    "        data_manager: LumoData instance for this stream (carries src/module meta).\n"
    "        encoder:      Image encoder used by the producer. Default: JPEG.\n"
    "    "
)


def test_module_namespace_binds_exactly_the_public_names_in_order():
    import typing

    import numpy

    from lumo_sdk.redis.lumo_data import LumoData
    from lumo_sdk.redis.redis_wrapper import RedisWrapper
    from lumo_sdk.redis.utils import Encoder

    names = [n for n in vars(frame_reader) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "Optional", "Tuple", "Any", "Dict", "np",
        "RedisWrapper", "LumoData", "Encoder", "FrameReader",
    ]  # fmt: skip
    for name in ("Optional", "Tuple", "Any", "Dict"):
        assert getattr(frame_reader, name) is getattr(typing, name)
    assert frame_reader.np is numpy
    assert frame_reader.RedisWrapper is RedisWrapper and frame_reader.LumoData is LumoData
    assert frame_reader.Encoder is Encoder
    assert frame_reader.__name__ == "lumo_sdk.redis.frame_reader"
    assert frame_reader.__doc__ == MODULE_DOC
    assert frame_reader.__file__.endswith(".so")


def test_class_is_an_ordinary_class():
    assert type(FrameReader) is type
    assert FrameReader.__bases__ == (object,)
    assert FrameReader.__module__ == "lumo_sdk.redis.frame_reader"
    assert FrameReader.__qualname__ == FrameReader.__name__ == "FrameReader"
    assert FrameReader.__doc__ == CLASS_DOC
    assert "__slots__" not in vars(FrameReader)
    own = [n for n in vars(FrameReader) if n in OPERATIONS]
    assert own == OPERATIONS
    reader = FrameReader(None, "k", None)
    assert list(vars(reader)) == [
        "_redis", "_redis_key", "_data_manager", "_encoder", "_last_ts", "_last_frame_id",
    ]  # fmt: skip


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_report_function_attributes(name):
    func = vars(FrameReader)[name]
    assert func.__name__ == name
    assert func.__qualname__ == f"FrameReader.{name}"
    assert func.__module__ == "lumo_sdk.redis.frame_reader"
    assert func.__doc__ == DOCS[name]
    assert func.__annotations__ == ANNOTATIONS[name]
    assert list(func.__annotations__) == list(ANNOTATIONS[name])
    assert func.__kwdefaults__ is None
    assert func.__defaults__ == (("jpg",) if name == "__init__" else None)
    assert getattr(FrameReader, name) is func
    assert repr(func).startswith(f"<function FrameReader.{name} at 0x")


def test_default_encoder_is_the_value_read_at_load():
    from lumo_sdk.redis.utils import Encoder

    default = FrameReader.__init__.__defaults__[0]
    assert type(default) is str and default == Encoder.JPG
    reader = FrameReader(None, "k", None)
    assert reader._encoder is default


def test_signatures_show_parameters_default_and_annotations():
    init = inspect.signature(FrameReader.__init__)
    assert list(init.parameters) == ["self", "redis", "redis_key", "data_manager", "encoder"]
    assert init.parameters["encoder"].default == "jpg"
    assert init.return_annotation == "None"
    cls = inspect.signature(FrameReader)
    assert str(cls) == (
        "(redis: 'RedisWrapper', redis_key: 'str', data_manager: 'LumoData', "
        "encoder: 'str' = 'jpg') -> 'None'"
    )
    assert str(inspect.signature(FrameReader._is_new)) == "(self, raw: 'Dict') -> 'bool'"


def test_operations_bind_like_functions():
    reader = FrameReader(FakeStore(), "k", FakeData())
    bound = reader.get_frame
    assert bound.__self__ is reader and bound.__func__ is vars(FrameReader)["get_frame"]
    func = vars(FrameReader)["_is_new"]
    assert func.__get__(None, FrameReader) is func
    raw = {"meta": {"ts": 1}}
    # Both call paths of a method descriptor, and the plain function call.
    assert reader._is_new(raw) is True
    assert type(reader).__dict__["_is_new"].__get__(reader)(raw) is False
    assert FrameReader._is_new(reader, raw=raw) is False


def test_subclass_redefines_a_stage_and_calls_super():
    seen = []

    class Counting(FrameReader):
        def _decode(self, raw):
            seen.append(raw)
            return ("wrapped", super()._decode(raw))

    reader = Counting(FakeStore({"meta": {"ts": 1}}), "k", FakeData(record={"frame": "f"}))
    assert reader.get_frame() == (True, ("wrapped", "f"))
    assert seen == [{"meta": {"ts": 1}}]


class _Arguments:
    def __init__(self, redis, redis_key, data_manager, encoder="jpg"):
        pass

    def get_frame(self):
        pass

    def _is_new(self, raw):
        pass


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls(1),
        lambda cls: cls(),
        lambda cls: cls(1, "k", 3, "e", 5),
        lambda cls: cls(1, "k", 3, redis=4),
        lambda cls: cls(1, "k", 3, zzz=4),
        lambda cls: cls(1, "k", 3, "e", 5, redis=1),
        lambda cls: cls.get_frame(),
        lambda cls: cls.get_frame(1, 2),
        lambda cls: cls(None, "k", None)._is_new(),
        lambda cls: cls(None, "k", None)._is_new(1, 2),
        lambda cls: cls(None, "k", None).get_frame(raw=1),
        lambda cls: cls.__init__(),
    ],
)
def test_argument_errors_are_the_hosts(call):
    with pytest.raises(TypeError) as expected:
        call(_Arguments)
    with pytest.raises(TypeError) as ours:
        call(FrameReader)
    message = str(expected.value).replace("_Arguments.", "FrameReader.")
    assert str(ours.value) == message
    # Argument errors are raised before the operation runs: no entry of ours.
    assert "frame_reader.FrameReader" not in "".join(traceback_names(ours.value))


def test_arguments_by_keyword_in_any_order_equal_positional():
    store, data = FakeStore(), FakeData()
    by_position = FrameReader(store, "k", data, "png")
    by_keyword = FrameReader(encoder="png", data_manager=data, redis_key="k", redis=store)
    assert vars(by_position) == vars(by_keyword)


def test_reimport_runs_the_load_again():
    module = sys.modules.pop("lumo_sdk.redis.frame_reader")
    try:
        import lumo_sdk.redis.frame_reader as again

        assert again is not module
        assert again.FrameReader is not module.FrameReader
        assert type(again.FrameReader.get_frame) is not type(module.FrameReader.get_frame)
        reader = again.FrameReader(FakeStore({"meta": {"ts": 1}}), "k", FakeData())
        assert reader.get_frame()[0] is True
    finally:
        sys.modules["lumo_sdk.redis.frame_reader"] = module


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_are_weakly_referenced_copied_and_pickled_like_functions(name):
    import copy
    import gc
    import pickle
    import weakref

    func = vars(FrameReader)[name]
    assert weakref.ref(func)() is func
    reader = FrameReader(FakeStore(), "k", FakeData())
    method = weakref.WeakMethod(getattr(reader, name))
    assert method() == getattr(reader, name)
    del reader
    gc.collect()
    assert method() is None
    assert copy.copy(func) is func and copy.deepcopy(func) is func
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
