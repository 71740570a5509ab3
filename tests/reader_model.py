"""A plain-Python FrameReader with the same behaviour as the native one.

It is the baseline that the benchmarks measure the extension against, and the
model that the differential tests compare it with: same answers, same stream
positions, same exception types and messages.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import numpy as np

from lumo_sdk.redis.utils import Encoder

_NOT_NEW_PAIR = (False, None)
_NOT_NEW_TRIPLE = (False, None, None)
_SUBCLASS_NOTE = "Subclasses of built-in types are not accepted"
_HEAP_TYPE = 1 << 9


def _type_name(value: object) -> str:
    """The interpreter's tp_name: dotted for static types outside builtins."""
    cls = type(value)
    if cls.__flags__ & _HEAP_TYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def _argument_type_error(param: str, expected: type, value: object) -> TypeError:
    suffix = f". {_SUBCLASS_NOTE}" if isinstance(value, expected) else ""
    return TypeError(
        f"Argument '{param}' has incorrect type "
        f"(expected {expected.__name__}, got {_type_name(value)}){suffix}"
    )


class PyFrameReader:
    def __init__(self, redis: Any, redis_key: str, data_manager: Any, encoder: str = Encoder.JPG):
        if type(redis_key) is not str:
            raise _argument_type_error("redis_key", str, redis_key)
        if type(encoder) is not str:
            raise _argument_type_error("encoder", str, encoder)
        self._redis = redis
        self._redis_key = redis_key
        self._data_manager = data_manager
        self._encoder = encoder
        self._last_ts = None
        self._last_frame_id = None

    def _read_raw(self) -> Optional[Dict]:
        raw = self._redis.read_lumo_data(redis_key=self._redis_key)
        if raw is not None and type(raw) is not dict:
            raise TypeError(f"Expected dict, got {_type_name(raw)}")
        return raw

    def _is_new(self, raw: Dict) -> bool:
        if type(raw) is not dict:
            raise _argument_type_error("raw", dict, raw)
        meta = raw.get("meta", {})
        ts = meta.get("ts")
        frame_id = meta.get("source", {}).get("frame_id")
        if ts == self._last_ts and frame_id == self._last_frame_id:
            return False
        self._last_ts = ts
        self._last_frame_id = frame_id
        return True

    def _decode(self, raw: Dict) -> Optional[np.ndarray]:
        if type(raw) is not dict:
            raise _argument_type_error("raw", dict, raw)
        record = self._data_manager.parse_lumo_data(
            data=raw, version=1, encoder=self._encoder, with_base64=True
        )
        return record.get("frame")

    def get_frame(self) -> Tuple[bool, Optional[np.ndarray]]:
        raw = self._read_raw()
        if raw is None or not self._is_new(raw):
            return _NOT_NEW_PAIR
        return True, self._decode(raw)

    def receive_metadata(self) -> Tuple[bool, Optional[np.ndarray], Optional[Dict[str, Any]]]:
        raw = self._read_raw()
        if raw is None or not self._is_new(raw):
            return _NOT_NEW_TRIPLE
        record = self._data_manager.parse_lumo_data(
            data=raw, version=1, encoder=self._encoder, with_base64=True
        )
        return True, record.get("frame"), record
