"""Benchmark of one frame poll: lumo_sdk against the floor and the common redis-py way.

    lumo-frames bench [--size 1920x1080] [--quality 90] [--rounds 25] [--plot FILE.png] [--json]

(``python -m lumo_sdk.bench`` is the same command.) Without ``--redis-url`` a private
redis-server is started. Every case reads the same payload, a photo-like JPEG frame in the
SDK's JSON layout, from the same server in the same run:

- lumo_sdk, new frame: ``FrameReader.get_frame`` on a payload it has not seen (the reader's
  stream position is cleared before each call, outside the timed region, so each poll is a
  full read, check and decode of a new frame), decoding on one thread as the floor and the
  peers do (``benchmarks/bench_decode.py`` measures a frame's decode on several cores);
- lumo_sdk, repeat: ``get_frame`` on a payload it has already reported;
- lumo_sdk, cached repeat: the same on a ``RedisWrapper(url, client_cache=True)``, which
  answers an unchanged key from memory (when the store client offers it);
- floor, new frame: a redis-py GET of the payload plus a libjpeg-turbo decode of the JPEG
  bytes alone (no JSON, no base64), the least work any consumer must do;
- floor, repeat: a GET plus an orjson parse, the least work that can tell a repeat by reading;
- the common way: redis-py GET, ``json.loads``, ``base64.b64decode``, then ``cv2.imdecode``
  or Pillow, decoding on every poll;
- wake latency: a producer process's SET to the return of ``RedisWrapper.wait_for_change`` in
  this one, beside the producer's GET round trip of a tiny value (when the store client offers
  it).

Timing: ``time.perf_counter`` around each call, garbage collection off while timing. A round
runs every case once, for a number of calls that takes about ``sample_seconds``, in an order
rotated from round to round. The figure of a case is the median over rounds of its mean time
per call, with the interquartile range; a ratio is the median of the ratios within each round,
so that both sides of it saw the same moment of a shared machine. Rounds go on until the
median of every ratio is known within ``spread`` (its IQR over the square root of the number
of rounds, about the standard error of a median), or the round limit is reached.

The modules: :mod:`~lumo_sdk.bench.result` (the samples, ratios, table and JSON summary),
:mod:`~lumo_sdk.bench.runner` (a run, round by round), :mod:`~lumo_sdk.bench.cases` (what is
timed), :mod:`~lumo_sdk.bench.wake` with its producer process
:mod:`~lumo_sdk.bench.producer`, :mod:`~lumo_sdk.bench.plot`, and the helpers
:mod:`~lumo_sdk.bench.machine` and :mod:`~lumo_sdk.bench.frames` that the other benchmarks
share.
"""

from __future__ import annotations

from . import result
from .frames import photo_like_image
from .machine import describe_machine, machine, server_software
from .result import *  # noqa: F403 (a run's result: the names of result.__all__)
from .runner import BenchInterrupted, run

__all__ = [
    *result.__all__,
    "BenchInterrupted",
    "describe_machine",
    "machine",
    "photo_like_image",
    "run",
    "server_software",
]
