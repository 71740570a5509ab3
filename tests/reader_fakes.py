"""Small stand-ins for the reader's collaborators, recording how they are called."""

from __future__ import annotations

from typing import Any


class FakeStore:
    """A store client whose `read_lumo_data` answers `value` and records each call."""

    def __init__(self, value: Any = None) -> None:
        self.value = value
        self.calls: list[tuple[tuple, dict]] = []

    def read_lumo_data(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class FakeData:
    """A stream data object whose `parse_lumo_data` wraps the payload in a record."""

    def __init__(self, record: Any = None, error: BaseException | None = None) -> None:
        self.record = record
        self.error = error
        self.calls: list[tuple[tuple, dict]] = []

    def parse_lumo_data(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.error is not None:
            # A fresh exception each time, so tracebacks do not pile up across calls.
            raise type(self.error)(*self.error.args)
        if self.record is not None:
            return self.record
        return {**kwargs["data"], "frame": ("frame", kwargs["data"].get("meta"))}


def payload(ts: Any = 1.0, frame_id: Any = 1, **extra: Any) -> dict:
    return {"meta": {"ts": ts, "source": {"frame_id": frame_id}}, "frame": "AAAA", **extra}


def traceback_names(exc: BaseException) -> list[str]:
    """The code names of the exception's traceback entries, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def operation_entries(exc: BaseException) -> list[str]:
    """The reader's own entries in the traceback, by operation name."""
    prefix = "lumo_sdk.redis.frame_reader.FrameReader."
    return [n[len(prefix) :] for n in traceback_names(exc) if n.startswith(prefix)]
