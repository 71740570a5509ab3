"""The client cache's entries as a pure structure: fresh answers, the race with an
invalidation, expiries, the bounds on entries and bytes, and who is told of each change."""

from __future__ import annotations

import math

import pytest

from lumo_sdk.redis._cache.entries import PAYLOAD, UNREAD, Entries, Entry
from lumo_sdk.redis._cache.waiters import Waiter
from lumo_sdk.redis.errors import PayloadFormatError

BIG = "B" * 1000  # kept aside, not re-parsed


def payload(n: int, frame: str = BIG) -> dict[str, object]:
    return {"meta": {"ts": float(n), "source": {"frame_id": n}}, "frame": frame}


def kept(entries: Entries, key: str, n: int, expires: float = math.inf) -> None:
    token = entries.mark(key)
    assert entries.settle(key, token, Entry.of(payload(n), expires))


def test_each_answer_is_a_fresh_copy_in_the_same_order() -> None:
    entry = Entry.of(payload(1), math.inf)
    first = entry.answer()
    assert first == payload(1) and list(first) == list(payload(1))
    assert first is not None
    first["meta"]["ts"] = -1  # type: ignore[index]
    assert entry.answer() == payload(1)


def test_a_kept_error_is_raised_afresh() -> None:
    entry = Entry.failed(PayloadFormatError("bad payload for key 'k'"), math.inf)
    for _ in range(2):
        with pytest.raises(PayloadFormatError, match="'k'") as raised:
            entry.answer()
        assert raised.value.__traceback__ is not None


def test_an_invalidation_during_the_read_keeps_the_answer_out() -> None:
    entries = Entries()
    token = entries.mark("k")
    entries.invalidate(["k"])
    assert not entries.settle("k", token, Entry.of(payload(1), math.inf))
    assert entries.hit("k", 0.0) is None
    # a later read is kept
    kept(entries, "k", 2)
    assert entries.hit("k", 0.0) is not None


def test_an_expired_entry_is_not_answered_and_its_waiter_is_told() -> None:
    entries = Entries()
    kept(entries, "k", 1, expires=10.0)
    waiter = Waiter()
    entries.watch(["k"], waiter, now=0.0)
    assert waiter.take() == set()
    assert entries.hit("k", 9.0) is not None
    assert entries.hit("k", 10.0) is None
    assert entries.expire(9.0) == 10.0
    assert entries.expire(10.0) == math.inf
    assert waiter.take() == {"k"}


def test_the_bytes_bound_lets_payloads_go_but_keeps_their_keys_known() -> None:
    size = Entry.of(payload(0), math.inf).size
    entries = Entries(max_entries=100, max_bytes=3 * size)
    waiter = Waiter()
    for i in range(10):
        kept(entries, f"k{i}", i)
    entries.watch([f"k{i}" for i in range(10)], waiter, now=0.0)
    assert waiter.take() == set()  # nothing changed: a wait still sleeps on them
    assert len(entries) == 3 and entries.kept_bytes <= 3 * size
    assert [entries.hit(f"k{i}", 0.0) is not None for i in range(10)] == [False] * 7 + [True] * 3


def test_a_hit_makes_an_entry_the_last_to_go() -> None:
    size = Entry.of(payload(0), math.inf).size
    entries = Entries(max_bytes=2 * size)
    kept(entries, "old", 0)
    kept(entries, "new", 1)
    assert entries.hit("old", 0.0) is not None
    kept(entries, "newest", 2)
    assert entries.hit("new", 0.0) is None
    assert entries.hit("old", 0.0) is not None


@pytest.mark.parametrize(
    ("uses", "gone"),
    [
        (["a", "a", "b", "a", "a"], "b"),  # repeats of the last used key move nothing
        (["b", "b", "a"], "b"),
        (["a", "b", "b"], "a"),
    ],
)
def test_the_least_recently_used_goes_first_however_the_hits_repeat(
    uses: list[str], gone: str
) -> None:
    entries = Entries(max_entries=2)
    kept(entries, "a", 0)
    kept(entries, "b", 1)
    for key in uses:
        assert entries.hit(key, 0.0) is not None
    kept(entries, "c", 2)
    assert entries.hit(gone, 0.0) is None
    assert [k for k in "abc" if entries.hit(k, 0.0) is not None] == sorted({"a", "b", "c"} - {gone})


def test_the_entries_bound_drops_the_oldest_and_tells_its_waiters() -> None:
    entries = Entries(max_entries=2)
    waiter = Waiter()
    kept(entries, "a", 1)
    entries.watch(["a"], waiter, now=0.0)
    waiter.take()
    kept(entries, "b", 2)
    kept(entries, "c", 3)
    assert waiter.take() == {"a"}
    assert entries.hit("a", 0.0) is None


def test_a_payload_over_the_bytes_bound_is_read_each_time() -> None:
    entries = Entries(max_bytes=100)
    kept(entries, "k", 1)
    assert entries.hit("k", 0.0) is None
    assert entries.current("k", 0.0)
    assert len(entries) == 0


@pytest.mark.parametrize("kind", [PAYLOAD, UNREAD])
def test_clear_tells_every_waiter_everything(kind: int) -> None:
    entries = Entries()
    waiter = Waiter()
    token = entries.mark("k")
    entries.settle("k", token, Entry(kind, math.inf))
    entries.watch(["k"], waiter, now=0.0)
    entries.clear()
    assert waiter.take() is None
    assert not entries.current("k", 0.0)


def test_an_invalidation_tells_only_the_waiters_of_its_keys() -> None:
    entries = Entries()
    mine, other = Waiter(), Waiter()
    kept(entries, "a", 1)
    kept(entries, "b", 1)
    entries.watch(["a"], mine, now=0.0)
    entries.watch(["b"], other, now=0.0)
    entries.invalidate(["a"])
    assert mine.take() == {"a"}
    assert other.take() == set()


@pytest.mark.parametrize("read_again", [False, True])
def test_a_key_left_untracked_is_told_again_unless_read_meanwhile(read_again: bool) -> None:
    entries = Entries()
    waiter = Waiter()
    entries.watch(["k", "other"], waiter, 0.0)
    waiter.take()
    assert entries.recheck("k", 5.0)
    assert entries.recheck("k", 2.0)  # a sooner one replaces it
    assert not entries.recheck("unwatched", 1.0)
    assert entries.next_expiry() == 2.0
    if read_again:
        entries.settle("k", entries.mark("k"), Entry.of({"v": 1}, math.inf))
    assert entries.expire(1.9) == 2.0 and not waiter.pending()
    entries.expire(2.0)
    assert waiter.take() == (set() if read_again else {"k"})
    assert entries.expire(6.0) == math.inf and not waiter.pending()  # each key told once
