"""A photo-like test frame: gradients, hard-edged shapes, texture and sensor noise, so that
its JPEG costs what a camera frame's does (a flat synthetic frame compresses far better)."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["photo_like_image"]


def photo_like_image(
    height: int = 1080, width: int = 1920, *, seed: int = 0
) -> npt.NDArray[np.uint8]:
    """Return an ``height x width x 3`` uint8 image; the same seed gives the same pixels."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    img = np.empty((height, width, 3), np.float32)
    # sky-to-ground gradients with slow colour waves, one per channel
    waves = ((40, 180, 3.0, 0.0), (70, 150, 2.0, 1.0), (110, 90, 4.0, 2.0))
    for c, (base, slope, freq, phase) in enumerate(waves):
        img[:, :, c] = (
            base
            + slope * y
            + 25 * np.sin(freq * np.pi * x + phase) * np.cos(2.5 * np.pi * y + phase)
        )
    yy, xx = np.mgrid[0:height, 0:width]
    # shaded discs and boxes with hard edges
    for _ in range(14):
        cy, cx = rng.integers(0, height), rng.integers(0, width)
        r = int(rng.integers(max(1, height // 20), max(2, height // 5)))
        color = rng.uniform(0, 255, 3).astype(np.float32)
        if rng.random() < 0.5:
            mask = (yy - cy) ** 2 + (xx - cx) ** 2 < r * r
        else:
            mask = (abs(yy - cy) < r) & (abs(xx - cx) < r * 1.6)
        shade = 0.75 + 0.25 * np.sin((xx[mask] + yy[mask]) / (r / 3.0))
        img[mask] = color * shade.astype(np.float32)[:, None]
    # texture at 4-pixel grain (foliage, fabric), then per-pixel sensor noise
    tex = rng.normal(0.0, 1.0, (height // 4 + 1, width // 4 + 1)).astype(np.float32)
    tex = np.kron(tex, np.ones((4, 4), np.float32))[:height, :width]
    img += 8.0 * tex[:, :, None]
    img += rng.normal(0.0, 2.0, (height, width, 3)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)
