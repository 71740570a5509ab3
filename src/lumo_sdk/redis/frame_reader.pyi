"""Types of the native module lumo_sdk.redis.frame_reader (see the module's own docstring)."""

# the module binds these typing names, as its annotation texts use them
from typing import Any as Any
from typing import Dict as Dict  # noqa: UP035
from typing import Optional as Optional
from typing import Protocol
from typing import Tuple as Tuple  # noqa: UP035

import numpy
import numpy.typing as npt

from .lumo_data import LumoData as LumoData
from .redis_wrapper import RedisWrapper as RedisWrapper
from .utils import Encoder as Encoder

np = numpy

# The reader enforces no collaborator's type: any object offering the one operation it calls
# serves (RedisWrapper and LumoData do).
class _Store(Protocol):
    def read_lumo_data(self, *, redis_key: str) -> dict[str, Any] | None: ...

class _StreamData(Protocol):
    def parse_lumo_data(
        self, *, data: dict[str, Any], version: int, encoder: str, with_base64: bool
    ) -> Any: ...

class FrameReader:
    """Stateful per-stream frame consumer backed by Redis."""

    _redis: Any
    _redis_key: str
    _data_manager: Any
    _encoder: str
    _last_ts: Any
    _last_frame_id: Any
    def __init__(
        self, redis: _Store, redis_key: str, data_manager: _StreamData, encoder: str = ...
    ) -> None: ...
    def _read_raw(self) -> dict[str, Any] | None: ...
    def _is_new(self, raw: dict[str, Any]) -> bool: ...
    def _decode(self, raw: dict[str, Any]) -> npt.NDArray[Any] | None: ...
    def get_frame(self) -> tuple[bool, npt.NDArray[Any] | None]: ...
    def receive_metadata(
        self,
    ) -> tuple[bool, npt.NDArray[Any] | None, dict[str, Any] | None]: ...
