"""Frames to publish: image files, a video file or the synthetic stream.

Each source yields `Item`s: either an already encoded JPEG (sent as it is) or a uint8 image
in BGR order (H x W x 3) or gray (H x W) that the stream data object encodes.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .errors import CliError, missing_extra
from .options import Size

__all__ = ["Item", "image_items", "synthetic_items", "video_items"]

_JPEG_MAGIC = b"\xff\xd8\xff"
# Larger files are refused before reading; the store client refuses payloads over 64 MiB.
_MAX_FILE_BYTES = 48 * 2**20


@dataclass(frozen=True)
class Item:
    label: str
    jpeg: bytes | None = None
    image: np.ndarray | None = None


def _read_file(path: Path) -> bytes:
    try:
        size = path.stat().st_size
        if size > _MAX_FILE_BYTES:
            raise CliError(f"image {str(path)!r} is {size} bytes, over the {_MAX_FILE_BYTES} limit")
        return path.read_bytes()
    except OSError as exc:
        raise CliError(f"cannot read image {str(path)!r}: {exc.strerror or exc}") from None


def _check_jpeg(path: Path, data: bytes) -> None:
    import simplejpeg

    try:
        simplejpeg.decode_jpeg_header(data)
    except ValueError as exc:
        raise CliError(f"image {str(path)!r} is not a valid JPEG file: {exc}") from None


def _decode_other(path: Path, data: bytes) -> np.ndarray:
    try:
        import io

        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise missing_extra(f"reading the non-JPEG image {str(path)!r}", "png") from None
    try:
        with Image.open(io.BytesIO(data)) as img:
            img.load()
            if img.mode in ("L", "I;16", "I", "F", "1"):
                return np.ascontiguousarray(np.asarray(img.convert("L")))
            rgb = np.asarray(img.convert("RGB"))
    except (UnidentifiedImageError, OSError, ValueError) as exc:
        raise CliError(f"cannot decode image {str(path)!r}: {exc}") from None
    return np.ascontiguousarray(rgb[:, :, ::-1])  # RGB to the stream's BGR


def image_items(paths: Sequence[str], loop: bool, pass_jpeg: bool) -> Iterator[Item]:
    """Every file in `paths`, in order (checked up front), forever when `loop` is set."""
    loaded: list[Item] = []
    for name in paths:
        path = Path(name)
        data = _read_file(path)
        if pass_jpeg and data[:3] == _JPEG_MAGIC:
            _check_jpeg(path, data)
            loaded.append(Item(label=name, jpeg=data))
        elif data[:3] == _JPEG_MAGIC:
            import simplejpeg

            loaded.append(Item(label=name, image=simplejpeg.decode_jpeg(data, colorspace="BGR")))
        else:
            loaded.append(Item(label=name, image=_decode_other(path, data)))
    yield from itertools.cycle(loaded) if loop else loaded


def video_items(path: str, loop: bool) -> Iterator[Item]:
    try:
        import cv2
    except ImportError:
        raise missing_extra("--video", "video") from None
    if not Path(path).is_file():
        raise CliError(f"cannot read video {path!r}: no such file")
    capture = cv2.VideoCapture(path)
    try:
        if not capture.isOpened():
            raise CliError(f"cannot open video {path!r}: not a video OpenCV can read")
        index = 0
        while True:
            ok, frame = capture.read()
            if not ok:
                if loop and index > 0:
                    capture.set(cv2.CAP_PROP_POS_FRAMES, 0)
                    index = 0
                    continue
                if index == 0:
                    raise CliError(f"video {path!r} holds no frame OpenCV can decode")
                return
            yield Item(label=f"{path}#{index}", image=np.ascontiguousarray(frame))
            index += 1
    finally:
        capture.release()


def video_fps(path: str) -> float | None:
    """The frame rate a video file declares, when it declares a sensible one."""
    try:
        import cv2
    except ImportError:
        raise missing_extra("--video", "video") from None
    capture = cv2.VideoCapture(path)
    try:
        fps = float(capture.get(cv2.CAP_PROP_FPS)) if capture.isOpened() else 0.0
    finally:
        capture.release()
    return fps if 0.0 < fps <= 1000.0 else None


def synthetic_items(size: Size) -> Iterator[Item]:
    from lumo_sdk.synthetic import SyntheticStream

    synth = SyntheticStream(size.width, size.height)
    for index in itertools.count():
        yield Item(label=f"synthetic#{index}", image=synth.frame(index))
