"""Frames to publish: image files, a video (file, device or stream URL) or the synthetic
stream.

Each source yields `Item`s: either an already encoded JPEG (sent as it is) or a uint8 image
in BGR order (H x W x 3) or gray (H x W) that the stream data object encodes.
"""

from __future__ import annotations

import importlib
import itertools
import re
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

from .errors import CliError, missing_extra
from .options import Size

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "IMAGE_SUFFIXES",
    "Item",
    "Video",
    "image_items",
    "image_paths",
    "synthetic_items",
    "video_source",
]

# Larger files are refused before reading; the store client refuses payloads over 64 MiB.
_MAX_FILE_BYTES = 48 * 2**20
# the stream data object's default max_pixels: an image to decode that is larger is refused
# before it is decoded (a JPEG sent as it is is the readers' to judge)
_MAX_PIXELS = 50_000_000
# what a folder given to --images contributes: the files that name an image format
IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm")


@dataclass(frozen=True)
class Item:
    """A JPEG file to send as it is, with its (height, width, channels), or an image."""

    label: str
    jpeg: bytes | None = None
    shape: tuple[int, int, int] | None = None
    image: npt.NDArray[np.uint8] | None = None


def _natural_key(path: Path) -> list[Any]:
    """frame-2 before frame-10."""
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", path.name)]


def image_paths(names: Sequence[str]) -> list[Path]:
    """The files named, a folder standing for its image files (not hidden, in natural order)."""
    found: list[Path] = []
    for name in names:
        path = Path(name)
        if not path.is_dir():
            found.append(path)
            continue
        try:
            entries = list(path.iterdir())
        except OSError as exc:
            raise CliError(f"cannot list folder {name!r}: {exc.strerror or exc}") from None
        images = [
            p
            for p in entries
            if p.suffix.lower() in IMAGE_SUFFIXES and not p.name.startswith(".") and p.is_file()
        ]
        if not images:
            raise CliError(f"folder {name!r} holds no image files ({', '.join(IMAGE_SUFFIXES)})")
        found += sorted(images, key=_natural_key)
    return found


def _read_file(path: Path) -> bytes:
    """The file's bytes, at most the limit: a device or a file that grows is never read whole."""
    try:
        if path.exists() and not path.is_file():
            raise CliError(f"image {str(path)!r} is not a regular file")
        with path.open("rb") as f:
            data = f.read(_MAX_FILE_BYTES + 1)
    except OSError as exc:
        raise CliError(f"cannot read image {str(path)!r}: {exc.strerror or exc}") from None
    if len(data) > _MAX_FILE_BYTES:
        raise CliError(f"image {str(path)!r} is over the {_MAX_FILE_BYTES} byte limit")
    return data


def _jpeg_shape(path: Path, data: bytes) -> tuple[int, int, int]:
    """(height, width, channels) from the JPEG's header; a file without one is refused."""
    simplejpeg: Any = importlib.import_module("simplejpeg")  # ships no type information
    try:
        height, width, colorspace, _ = simplejpeg.decode_jpeg_header(data)
    except ValueError as exc:
        raise CliError(f"image {str(path)!r} is not a valid JPEG file: {exc}") from None
    return int(height), int(width), 1 if colorspace == "Gray" else 3


def _check_pixels(path: Path, width: int, height: int) -> None:
    if width * height > _MAX_PIXELS:
        raise CliError(
            f"image {str(path)!r} of {width}x{height} is over {_MAX_PIXELS} pixels, more than "
            "a stream's reader decodes by default"
        )


def _decode_jpeg(path: Path, data: bytes) -> npt.NDArray[np.uint8]:
    simplejpeg: Any = importlib.import_module("simplejpeg")
    try:
        image: npt.NDArray[np.uint8] = simplejpeg.decode_jpeg(data, colorspace="BGR")
    except ValueError as exc:
        raise CliError(f"image {str(path)!r} is not a valid JPEG file: {exc}") from None
    return image


def _what_it_is(data: bytes) -> str:
    """A few words on a file that no image reader took: empty, text, or its first bytes."""
    if not data:
        return "the file is empty"
    head = data[:512]
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError:
        text = ""
    if text and all(c.isprintable() or c.isspace() for c in text):
        return f"it holds text ({data[:24].decode('utf-8', 'replace')!r}...)"
    return f"it starts with the bytes {data[:8].hex(' ')}"


def _open_other(path: Path, data: bytes) -> Any:
    """The file opened by Pillow (its header read, nothing decoded), size checked."""
    try:
        import io

        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise missing_extra(f"reading the non-JPEG image {str(path)!r}", "png") from None
    try:
        with warnings.catch_warnings():
            # the pixel count is checked below, with a message that names the file
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            img = Image.open(io.BytesIO(data))
    except UnidentifiedImageError:
        # Pillow's own message names its in-memory buffer, not the file
        raise CliError(
            f"cannot decode image {str(path)!r}: not an image format that Pillow reads "
            f"(JPEG, PNG, BMP, GIF, TIFF, WebP, ...); {_what_it_is(data)}"
        ) from None
    except (OSError, ValueError, Image.DecompressionBombError) as exc:
        raise CliError(f"cannot decode image {str(path)!r}: damaged or truncated ({exc})") from None
    _check_pixels(path, *img.size)
    return img


def _check_other(path: Path, data: bytes) -> None:
    """Refuse a file that Pillow cannot read, or finds damaged, without decoding its pixels."""
    with _open_other(path, data) as img:
        try:
            img.verify()
        except Exception as exc:  # Pillow's checks raise several kinds, SyntaxError among them
            raise CliError(
                f"cannot decode image {str(path)!r}: damaged or truncated ({exc})"
            ) from None


def _decode_other(path: Path, data: bytes) -> npt.NDArray[np.uint8]:
    import numpy as np

    with _open_other(path, data) as img:
        try:
            img.load()
            if img.mode in ("L", "I;16", "I", "F", "1"):
                return np.ascontiguousarray(np.asarray(img.convert("L")))
            rgb = np.asarray(img.convert("RGB"))
        except (OSError, ValueError) as exc:
            raise CliError(
                f"cannot decode image {str(path)!r}: damaged or truncated ({exc})"
            ) from None
    return np.ascontiguousarray(rgb[:, :, ::-1])  # RGB to the stream's BGR


class _Source(NamedTuple):
    path: Path
    is_jpeg: bool


def image_items(names: Sequence[str], loop: bool, pass_jpeg: bool) -> Iterator[Item]:
    """Every file named, folders standing for their image files, in order, forever when
    `loop` is set. All are checked before the first is yielded; each is then read again when
    its turn comes, so that memory holds one file at a time, whatever the folder holds."""
    from lumo_sdk.redis.utils import JPEG_MAGIC

    sources: list[_Source] = []
    for path in image_paths(names):
        data = _read_file(path)
        if data.startswith(JPEG_MAGIC):
            height, width, _ = _jpeg_shape(path, data)
            if not pass_jpeg:
                _check_pixels(path, width, height)
            sources.append(_Source(path, True))
        else:
            _check_other(path, data)
            sources.append(_Source(path, False))
        del data
    for source in itertools.cycle(sources) if loop else sources:
        path = source.path
        data = _read_file(path)
        label = str(path)
        if not source.is_jpeg:
            yield Item(label=label, image=_decode_other(path, data))
            continue
        # checked again: the file may have changed since
        shape = _jpeg_shape(path, data)
        if pass_jpeg:
            yield Item(label=label, jpeg=data, shape=shape)
        else:
            height, width, _ = shape
            _check_pixels(path, width, height)
            yield Item(label=label, image=_decode_jpeg(path, data))


# How long OpenCV may take to open a stream, or to read one frame of it, before giving up.
_VIDEO_TIMEOUT_MS = 10_000


def video_source(text: str) -> int | str:
    """What --video names, as `cv2.VideoCapture` takes it: a device index ("0"), a stream URL
    (rtsp://, http://, ...) or a file (a path, a device such as /dev/video0 included)."""
    if text.isdigit():
        return int(text)
    if "://" in text:
        return text
    if not Path(text).exists():
        raise CliError(f"cannot read video {text!r}: no such file (a device index or URL?)")
    return text


class Video:
    """An open `cv2.VideoCapture`; use as a context manager. `loop` restarts a file at its end
    (a camera or a stream has none)."""

    def __init__(self, text: str, loop: bool) -> None:
        try:
            import cv2
        except ImportError:
            raise missing_extra("--video", "video") from None
        self._cv2 = cv2
        self.source = video_source(text)
        # a URL may carry a password: messages name it masked
        from lumo_sdk.redis.urls import mask_url

        self.label = mask_url(text) if isinstance(self.source, str) else f"device {text}"
        self._loop = loop and isinstance(self.source, str) and "://" not in self.source
        timeouts = [
            cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, _VIDEO_TIMEOUT_MS,
            cv2.CAP_PROP_READ_TIMEOUT_MSEC, _VIDEO_TIMEOUT_MS,
        ]  # fmt: skip
        self._capture = cv2.VideoCapture(self.source, cv2.CAP_ANY, timeouts)
        if not self._capture.isOpened():
            self._capture.release()
            raise CliError(f"cannot open video {self.label!r}: not a video OpenCV can read")

    def __enter__(self) -> Video:
        return self

    def __exit__(self, *exc: object) -> None:
        self._capture.release()

    def fps(self) -> float | None:
        """The frame rate the source declares, when it declares a sensible one."""
        fps = float(self._capture.get(self._cv2.CAP_PROP_FPS))
        return fps if 0.0 < fps <= 1000.0 else None

    def items(self) -> Iterator[Item]:
        import numpy as np

        index = 0
        while True:
            ok, frame = self._capture.read()
            if not ok:
                if self._loop and index > 0:
                    self._capture.set(self._cv2.CAP_PROP_POS_FRAMES, 0)
                    index = 0
                    continue
                if index == 0:
                    raise CliError(f"video {self.label!r} holds no frame OpenCV can decode")
                return
            yield Item(label=f"{self.label}#{index}", image=np.ascontiguousarray(frame))
            index += 1


def synthetic_items(size: Size) -> Iterator[Item]:
    from lumo_sdk.synthetic import SyntheticStream

    synth = SyntheticStream(size.width, size.height)
    for index in itertools.count():
        yield Item(label=f"synthetic#{index}", image=synth.frame(index))
