"""Writing frames a stream carried to JPEG files that a person can open."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, cast

import numpy as np

from lumo_sdk.redis.payload import encoder_of, frame_id_of, frame_text_of
from lumo_sdk.redis.utils import JPEG_MAGIC, Encoder

__all__ = ["FrameSaver"]


class FrameSaver:
    """Writes frames into one folder as ``frame-<frame_id>.jpg``, never over an existing file.

    A payload that already carries a JPEG is written as it came (no second lossy encode);
    any other frame is encoded at `quality`.
    """

    def __init__(self, folder: str, colorspace: str, quality: int = 95) -> None:
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self._colorspace = colorspace
        self._quality = quality
        self.saved: list[Path] = []

    def save(
        self, frame: np.ndarray[Any, Any] | None, raw: dict[str, Any] | None, sequence: int
    ) -> Path | None:
        data = _jpeg_of_payload(raw) or (self._encode(frame) if frame is not None else None)
        if data is None:
            return None
        frame_id = _frame_id(raw)
        stem = f"frame-{frame_id if frame_id is not None else sequence:08d}"
        path = self._write_new(stem, data)
        self.saved.append(path)
        return path

    def _encode(self, frame: np.ndarray[Any, Any]) -> bytes:
        import simplejpeg

        if frame.ndim == 2:
            frame = frame[:, :, None]
        colorspace = "GRAY" if frame.shape[2] == 1 else self._colorspace
        data = simplejpeg.encode_jpeg(
            np.ascontiguousarray(frame), quality=self._quality, colorspace=colorspace
        )
        return cast(bytes, data)

    def _write_new(self, stem: str, data: bytes) -> Path:
        # The name comes from a number we format, never from text in the payload.
        for n in range(10_000):
            path = self.folder / (f"{stem}.jpg" if n == 0 else f"{stem}-{n}.jpg")
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                continue
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            return path
        raise FileExistsError(f"too many files named {stem}*.jpg in {self.folder}")


def _frame_id(raw: dict[str, Any] | None) -> int | None:
    value = frame_id_of(raw)
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    return None


def _jpeg_of_payload(raw: dict[str, Any] | None) -> bytes | None:
    """The JPEG bytes a payload carries, or None when it carries another encoding."""
    text = frame_text_of(raw)
    if encoder_of(raw) != Encoder.JPG or not isinstance(text, str):
        return None
    import pybase64

    try:
        data = pybase64.b64decode(text, validate=True)
    except ValueError:
        return None
    return data if data.startswith(JPEG_MAGIC) else None
