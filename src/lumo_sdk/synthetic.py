"""Synthetic moving frames with a visible frame counter, drawn with numpy alone.

Each frame is a drifting colour gradient, a bouncing square and, in the top left corner, the
frame number in seven-segment digits on a dark plate. The digits are big and flat so that they
survive JPEG compression and can be read back with `read_counter`, which lets a test (or a
person) check which frame a consumer actually got.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["COUNTER_DIGITS", "SyntheticStream", "draw_number", "read_counter"]

COUNTER_DIGITS = 6

# Segments in the usual order a..g: top, top right, bottom right, bottom, bottom left,
# top left, middle.
_SEGMENTS_OF_DIGIT = (
    "abcdef",
    "bc",
    "abdeg",
    "abcdg",
    "bcfg",
    "acdfg",
    "acdefg",
    "abc",
    "abcdefg",
    "abcdfg",
)


def _segment_boxes(h: int, w: int, t: int) -> dict[str, tuple[int, int, int, int]]:
    """Rows and columns (r0, r1, c0, c1) of each segment in a digit cell of h x w pixels."""
    mid = h // 2
    return {
        "a": (0, t, 0, w),
        "b": (0, mid, w - t, w),
        "c": (mid, h, w - t, w),
        "d": (h - t, h, 0, w),
        "e": (mid, h, 0, t),
        "f": (0, mid, 0, t),
        "g": (mid - t // 2, mid - t // 2 + t, 0, w),
    }


def _cell(digit_height: int) -> tuple[int, int, int, int]:
    """Height, width, stroke thickness and gap between digits for a given digit height."""
    h = max(digit_height, 14)
    w = max(h // 2, 4)
    t = max(h // 7, 2)
    gap = max(h // 5, 2)
    return h, w, t, gap


def draw_number(
    image: npt.NDArray[np.uint8],
    number: int,
    *,
    x: int,
    y: int,
    digit_height: int,
    digits: int = COUNTER_DIGITS,
    color: int | tuple[int, ...] = 255,
) -> None:
    """Draw `number` (modulo 10**digits, zero padded) into `image` in place, top left at (x, y)."""
    h, w, t, gap = _cell(digit_height)
    boxes = _segment_boxes(h, w, t)
    text = f"{number % 10**digits:0{digits}d}"
    for i, ch in enumerate(text):
        cx = x + i * (w + gap)
        for seg in _SEGMENTS_OF_DIGIT[int(ch)]:
            r0, r1, c0, c1 = boxes[seg]
            image[y + r0 : y + r1, cx + c0 : cx + c1] = color


def _read_digits(
    gray: npt.NDArray[np.uint8], *, x: int, y: int, digit_height: int, digits: int
) -> int | None:
    h, w, t, gap = _cell(digit_height)
    boxes = _segment_boxes(h, w, t)
    lookup = {frozenset(segs): d for d, segs in enumerate(_SEGMENTS_OF_DIGIT)}
    value = 0
    for i in range(digits):
        cx = x + i * (w + gap)
        lit: set[str] = set()
        for seg, (r0, r1, c0, c1) in boxes.items():
            # sample the middle of the stroke, away from the corners it shares with others
            r, c = y + (r0 + r1) // 2, cx + (c0 + c1) // 2
            if gray[r, c] > 127:
                lit.add(seg)
        digit = lookup.get(frozenset(lit))
        if digit is None:
            return None
        value = value * 10 + digit
    return value


class SyntheticStream:
    """Frames of one synthetic camera: ``frame(i)`` is frame number ``i``, H x W x 3 uint8.

    Channel order does not matter for the picture (the hues are arbitrary), so the frames fit
    a stream in either "BGR" or "RGB"; ``colorspace="GRAY"`` gives H x W frames.
    """

    def __init__(
        self, width: int, height: int, *, stream: int = 0, colorspace: str = "BGR"
    ) -> None:
        if width < 64 or height < 32:
            raise ValueError(f"synthetic frames need at least 64x32 pixels, got {width}x{height}")
        if colorspace not in ("BGR", "RGB", "GRAY"):
            raise ValueError(f"unknown colorspace {colorspace!r}: use 'BGR', 'RGB' or 'GRAY'")
        self.width = width
        self.height = height
        self.colorspace = colorspace
        self.digit_height = self._digit_height(width, height)
        self.counter_x = self.counter_y = max(self.digit_height // 4, 2)
        # A gradient twice as wide as the frame; a frame is a moving window on it, so that
        # drawing one costs a copy and a few slice fills, not a per-pixel computation.
        hue = (stream * 0.61803) % 1.0
        xs = np.linspace(0.0, 4.0 * np.pi, 2 * width, dtype=np.float32)
        ys = np.linspace(0.0, np.pi, height, dtype=np.float32)[:, None]
        phases = 2.0 * np.pi * (hue + np.array([0.0, 1.0 / 3.0, 2.0 / 3.0], dtype=np.float32))
        planes = [(0.5 + 0.35 * np.sin(xs[None, :] + ys + p)) * 200.0 + 20.0 for p in phases]
        self._base = np.ascontiguousarray(np.stack(planes, axis=-1).astype(np.uint8))
        self._square = max(min(width, height) // 6, 4)
        self._square_color = np.array(
            [int(255 * ((hue + k / 3.0) % 1.0)) for k in range(3)], dtype=np.uint8
        )

    @staticmethod
    def _digit_height(width: int, height: int) -> int:
        # Six digits in about a quarter of the width and an eighth of the height.
        by_height = height // 8
        by_width = (width // 4) * 10 // (COUNTER_DIGITS * 7)
        return max(min(by_height, by_width), 14)

    def _plate(self) -> tuple[int, int, int, int]:
        h, w, _, gap = _cell(self.digit_height)
        pad = self.counter_x
        return (
            0,
            self.counter_y + h + pad,
            0,
            self.counter_x + COUNTER_DIGITS * (w + gap) - gap + pad,
        )

    def frame(self, index: int) -> npt.NDArray[np.uint8]:
        """Frame number `index`: the gradient drifted, the square moved, the counter drawn."""
        w = self.width
        offset = (index * 4) % w
        out = self._base[:, offset : offset + w].copy()
        x1, y1, x2, y2 = self.square_box(index)
        out[y1:y2, x1:x2] = self._square_color
        r0, r1, c0, c1 = self._plate()
        out[r0:r1, c0:c1] = 16
        draw_number(out, index, x=self.counter_x, y=self.counter_y, digit_height=self.digit_height)
        if self.colorspace == "GRAY":
            return np.ascontiguousarray(out[:, :, 1])
        return out

    def square_box(self, index: int) -> tuple[int, int, int, int]:
        """Where frame ``index`` draws its moving square: ``(x1, y1, x2, y2)`` in pixels, the
        box a detector of it would report."""
        s = self._square
        x = _bounce(index * 5, self.width - s)
        y = _bounce(index * 3, self.height - s)
        return x, y, x + s, y + s

    def read_counter(self, image: npt.NDArray[np.uint8]) -> int | None:
        """The frame number drawn in `image` (a frame of this stream), or None if unreadable."""
        return read_counter(
            image, x=self.counter_x, y=self.counter_y, digit_height=self.digit_height
        )


def read_counter(
    image: npt.NDArray[np.uint8], *, x: int, y: int, digit_height: int, digits: int = COUNTER_DIGITS
) -> int | None:
    """Read a number drawn by `draw_number` back from `image` (colour or gray)."""
    gray: npt.NDArray[np.uint8] = image if image.ndim == 2 else image.max(axis=2)
    return _read_digits(gray, x=x, y=y, digit_height=digit_height, digits=digits)


def _bounce(step: int, span: int) -> int:
    """Position after `step` pixels of travel back and forth over 0..span."""
    if span <= 0:
        return 0
    period = 2 * span
    p = step % period
    return p if p <= span else period - p
