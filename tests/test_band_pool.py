"""The band pool: every helper a frame is given runs at once, and a band's error reaches its
caller without keeping any worker."""

from __future__ import annotations

import threading

import pytest
from thread_runs import run_on_threads

from lumo_sdk.redis._jpeg.band_pool import BandPool

# a safety bound for a broken pool, never reached by a working one
_STUCK = 60.0


@pytest.mark.parametrize("helpers", [1, 3, 7])
def test_each_helper_runs_a_band_at_the_same_time_as_the_caller(helpers):
    pool = BandPool()
    assert pool.helpers(helpers) == helpers
    together = threading.Barrier(helpers + 1, timeout=_STUCK)
    ran: list[str] = []

    def band() -> None:
        together.wait()  # returns only once every helper and the caller hold a band
        ran.append(threading.current_thread().name)

    for _ in range(3):  # the same workers, frame after frame
        ran.clear()
        pool.run([band] * (helpers + 1), helpers)
        assert len(set(ran)) == helpers + 1
        assert pool.helpers(helpers) == helpers  # every worker idle again


def test_a_band_error_is_raised_to_its_caller_and_the_workers_stay_usable():
    pool = BandPool()
    pool.helpers(2)

    def fails() -> None:
        raise ValueError("band 2")

    done: list[int] = []
    with pytest.raises(ValueError, match="band 2"):
        pool.run([lambda: done.append(1), fails, lambda: done.append(3)], 2)
    assert sorted(done) == [1, 3]
    pool.run([lambda: done.append(4)] * 3, 2)
    assert len(done) == 5


def test_callers_at_once_share_the_idle_workers():
    pool = BandPool()
    pool.helpers(4)
    ran: list[int] = []
    given: list[int] = []

    def decode(k: int) -> None:
        for _ in range(50):
            pool.enter()
            try:
                n = pool.helpers(4)
                given.append(n + 1)
                pool.run([lambda: ran.append(1)] * (n + 1), n)
            finally:
                pool.leave()

    run_on_threads(decode, 4)
    assert len(ran) == sum(given)  # every band of every frame, once
