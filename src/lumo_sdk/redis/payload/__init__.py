"""The payload: the JSON object under each stream's key, and the only code that knows its keys.

Lives here: the layout and its accessors (``layout``, whose names this package offers), the
parse of a payload's text (``parse``, native where it can), and the test of a plausible
timestamp (``stamps``). What a reader will make of a whole payload, decode included, is
``lumo_sdk.redis.payload_check``'s: it needs the decoders, which import this package.

May import: the standard library, ``lumo_sdk.redis.errors`` and the native text helpers of
``_wire``.
"""

from __future__ import annotations

from . import layout
from .layout import *  # noqa: F403  (the layout's __all__ is the package's)

__all__ = list(layout.__all__)
