"""``decode_jpeg`` and ``encode_jpeg``: the product's JPEG codec.

The encoder writes a restart marker at each MCU row, which lets the decoder cut a frame into
bands that decode on several cores at once. Decoded through libjpeg-turbo (simplejpeg), which
runs without the GIL; the cut is native and runs without it too.
"""

from __future__ import annotations

import functools
import importlib
import io
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import simplejpeg

from . import _jpeg_bands
from .band_pool import BandPool, shared_pool
from .threads import check_threads, default_threads

__all__ = ["COLORSPACES", "SUBSAMPLINGS", "decode_jpeg", "decode_jpeg_scaled", "encode_jpeg"]

COLORSPACES = ("BGR", "RGB", "GRAY")
# the chroma subsampling names, as in simplejpeg, and Pillow's numbers for them
SUBSAMPLINGS = {"444": 0, "422": 1, "420": 2}
_SCALES = (1, 2, 4, 8)
# fewer intervals than this per band and the context rows cost more than the extra core saves
_MIN_INTERVALS = 16
# two bands a thread: a thread that the machine's other load slows takes fewer, the others more
_BANDS_PER_THREAD = 2
_MAX_BANDS = 64  # the native split's own bound
# Below this a frame decodes in well under a millisecond on one core (and cannot make two bands
# of _MIN_INTERVALS rows at any common size): the pool's bookkeeping would cost more than it gains.
_MIN_SPLIT_BYTES = 48 * 1024


class _BandMismatch(Exception):
    """A band did not decode to the rows it stands for: the frame is decoded whole instead."""


def _ceil_div(a: int, b: int) -> int:
    return -(-a // b)


def _check_colorspace(colorspace: object) -> str:
    if colorspace not in COLORSPACES:
        raise ValueError(f"colorspace must be one of {COLORSPACES}, got {colorspace!r}")
    return str(colorspace)


def _decode_whole(
    data: Any, colorspace: str, scale: int, fast: bool, buffer: Any
) -> npt.NDArray[np.uint8]:
    min_h = min_w = 0
    if scale > 1:
        h, w, _, _ = simplejpeg.decode_jpeg_header(data)
        min_h, min_w = _ceil_div(h, scale), _ceil_div(w, scale)
    image: npt.NDArray[np.uint8] = simplejpeg.decode_jpeg(
        data,
        colorspace,
        fastdct=fast,
        fastupsample=fast,
        min_height=min_h,
        min_width=min_w,
        buffer=buffer,
    )
    return image


def _decode_piece(
    jpeg: bytes, into: npt.NDArray[np.uint8], colorspace: str, scale: int, fast: bool
) -> None:
    """Decode one band or seam into ``into``, which has exactly its rows."""
    rows, width, channels = into.shape
    try:
        image = simplejpeg.decode_jpeg(
            jpeg,
            colorspace,
            fastdct=fast,
            fastupsample=fast,
            min_height=rows if scale > 1 else 0,
            min_width=width if scale > 1 else 0,
            buffer=into,
        )
    except ValueError:
        raise _BandMismatch from None
    if image.shape != (rows, width, channels):
        raise _BandMismatch


def _decode_bands(
    cut: tuple[int, int, int, list[tuple[bytes, int, int]], list[tuple[bytes, int, int]]],
    pool: BandPool,
    helpers: int,
    colorspace: str,
    scale: int,
    fast: bool,
    buffer: Any,
) -> npt.NDArray[np.uint8] | None:
    height, width, interval_rows, bands, seams = cut
    shape = (_ceil_div(height, scale), _ceil_div(width, scale), 1 if colorspace == "GRAY" else 3)
    if buffer is None:
        out = np.empty(shape, np.uint8)
    else:
        out = np.frombuffer(buffer, np.uint8, count=shape[0] * shape[1] * shape[2]).reshape(shape)
    # every band edge is a whole number of MCU rows, so exact at 1/scale; only the frame's last
    # row may round up
    tasks: list[Callable[[], None]] = [
        functools.partial(
            _decode_piece,
            jpeg,
            out[first // scale : _ceil_div(end, scale)],
            colorspace,
            scale,
            fast,
        )
        for jpeg, first, end in bands
    ]
    # the rows each side of a band edge that chroma upsampling takes from the other band
    half = interval_rows // scale // 2
    seam_rows: list[tuple[npt.NDArray[np.uint8], int]] = []
    if half > 0:
        for jpeg, first, end in seams:
            rows = _ceil_div(end, scale) - first // scale
            seam = np.empty((rows, shape[1], shape[2]), np.uint8)
            seam_rows.append((seam, first // scale))
            tasks.append(functools.partial(_decode_piece, jpeg, seam, colorspace, scale, fast))
    try:
        pool.run(tasks, helpers)
    except _BandMismatch:
        return None
    edge = interval_rows // scale  # the band edge's row within its seam
    for seam, first in seam_rows:
        below = min(half, seam.shape[0] - edge)
        out[first + edge - half : first + edge + below] = seam[edge - half : edge + below]
    return out


def decode_jpeg_scaled(
    data: Any,
    colorspace: str = "BGR",
    threads: int | None = None,
    *,
    scale: int = 1,
    fast: bool = False,
    buffer: Any = None,
) -> npt.NDArray[np.uint8]:
    """``data`` decoded to an ``H x W x C`` array at 1/``scale`` of its size (DCT scaling),
    into ``buffer`` when one is given; ``fast``: the fast integer DCT and chroma upsampling.
    Raises ValueError for data that is not a JPEG libjpeg-turbo can read."""
    _check_colorspace(colorspace)
    n = default_threads() if threads is None else check_threads(threads)
    if scale not in _SCALES:
        raise ValueError(f"scale must be one of {_SCALES}, got {scale!r}")
    if n == 1 or len(data) < _MIN_SPLIT_BYTES:
        return _decode_whole(data, colorspace, scale, fast, buffer)
    pool = shared_pool()
    pool.enter()
    try:
        helpers = pool.helpers(n - 1)
        cut = (
            _jpeg_bands.split(
                data, min(_MAX_BANDS, _BANDS_PER_THREAD * (helpers + 1)), _MIN_INTERVALS
            )
            if helpers > 0
            else None
        )
        if cut is not None:
            image = _decode_bands(cut, pool, helpers, colorspace, scale, fast, buffer)
            if image is not None:
                return image
        return _decode_whole(data, colorspace, scale, fast, buffer)
    finally:
        pool.leave()


def decode_jpeg(
    data: Any, *, colorspace: str = "BGR", threads: int | None = None
) -> npt.NDArray[np.uint8]:
    """Decode a JPEG to a ``uint8`` array: ``H x W x 3`` in ``colorspace`` ("BGR", OpenCV's
    order, or "RGB"), or ``H x W`` for "GRAY".

    ``threads=1`` decodes on the calling thread; ``None`` uses up to ``$LUMO_DECODE_THREADS``
    threads, else as many as the cores this process may run on (at most 8). A frame with a
    restart marker at its MCU rows (as `encode_jpeg` writes) is cut into bands that decode at
    once on a pool of threads shared by the process, the caller taking a band itself; any other
    frame decodes on the calling thread. The pixels are the same whatever the threads.

    Raises:
        ValueError: ``data`` is not a JPEG that libjpeg-turbo can read, ``colorspace`` is none
            of those above, or ``threads`` (``$LUMO_DECODE_THREADS``) is not 1 to 64.
    """
    image = decode_jpeg_scaled(data, colorspace, threads)
    if colorspace == "GRAY":
        return image.reshape(image.shape[:2])
    return image


def encode_jpeg(
    image: npt.NDArray[np.uint8],
    *,
    quality: int = 85,
    colorspace: str = "BGR",
    subsampling: str = "420",
    restart_rows: int = 1,
) -> bytes:
    """Encode a ``uint8`` image (``H x W x 3`` in ``colorspace``, or ``H x W`` / ``H x W x 1``
    for "GRAY") as a baseline JPEG with a restart marker every ``restart_rows`` MCU rows
    (0: none), which lets `decode_jpeg` decode it on several cores.

    Raises:
        ValueError: ``image`` is not ``uint8`` of the shape ``colorspace`` asks, or
            ``colorspace``, ``quality`` (1 to 100), ``subsampling`` or ``restart_rows``
            (0 to 65535) is out of its range.
    """
    _check_colorspace(colorspace)
    if type(quality) is not int or not 1 <= quality <= 100:
        raise ValueError(f"quality must be an integer within 1..100, got {quality!r}")
    if subsampling not in SUBSAMPLINGS:
        raise ValueError(f"subsampling must be one of {tuple(SUBSAMPLINGS)}, got {subsampling!r}")
    if type(restart_rows) is not int or not 0 <= restart_rows <= 65535:
        raise ValueError(f"restart_rows must be an integer within 0..65535, got {restart_rows!r}")
    array = np.ascontiguousarray(image)
    gray = colorspace == "GRAY"
    if array.dtype != np.uint8 or not (
        (gray and (array.ndim == 2 or (array.ndim == 3 and array.shape[2] == 1)))
        or (not gray and array.ndim == 3 and array.shape[2] == 3)
    ):
        want = "H x W (or H x W x 1)" if gray else "H x W x 3"
        raise ValueError(
            f"a {colorspace} image must be uint8 {want}, got {array.dtype} of shape {array.shape}"
        )
    if restart_rows == 0:
        if gray:
            return bytes(
                simplejpeg.encode_jpeg(array.reshape(*array.shape[:2], 1), quality, "GRAY", "Gray")
            )
        return bytes(simplejpeg.encode_jpeg(array, quality, colorspace, subsampling))
    return _encode_with_restarts(array, quality, colorspace, subsampling, restart_rows)


def _opencv() -> Any:
    """OpenCV when it is installed (the video extra), else None."""
    if not _cv2:
        try:
            module: Any = importlib.import_module("cv2")
        except ImportError:
            module = None
        _cv2.append(module)
    return _cv2[0]


_cv2: list[Any] = []
# OpenCV's chroma sampling factors (IMWRITE_JPEG_SAMPLING_FACTOR_*)
_CV2_SAMPLING = {"444": 0x111111, "422": 0x211111, "420": 0x221111}


def _encode_with_restarts(
    array: npt.NDArray[np.uint8], quality: int, colorspace: str, subsampling: str, rows: int
) -> bytes:
    h, w = array.shape[:2]
    gray = colorspace == "GRAY"
    cv2 = _opencv() if colorspace != "RGB" else None
    # OpenCV's interval is in MCUs (16 pixels wide at 4:2:0 and 4:2:2, 8 otherwise), at most 65535
    mcu_width = 16 if not gray and subsampling in ("420", "422") else 8
    interval = rows * -(-w // mcu_width)
    if cv2 is not None and interval <= 0xFFFF:
        # a third less time than Pillow at 4K: no copy of the frame into Pillow's own layout
        ok, encoded = cv2.imencode(
            ".jpg",
            array.reshape(h, w) if gray else array,
            [
                cv2.IMWRITE_JPEG_QUALITY,
                quality,
                cv2.IMWRITE_JPEG_RST_INTERVAL,
                interval,
                cv2.IMWRITE_JPEG_SAMPLING_FACTOR,
                _CV2_SAMPLING[subsampling],
            ],
        )
        if ok:
            return bytes(encoded)
    from PIL import Image

    if gray:
        pil = Image.frombuffer("L", (w, h), array, "raw", "L", 0, 1)
    else:
        pil = Image.frombuffer("RGB", (w, h), array, "raw", colorspace, 0, 1)
    out = io.BytesIO()
    options: dict[str, Any] = {"quality": quality, "restart_marker_rows": rows}
    if not gray:
        options["subsampling"] = SUBSAMPLINGS[subsampling]
    pil.save(out, "JPEG", **options)
    return out.getvalue()
