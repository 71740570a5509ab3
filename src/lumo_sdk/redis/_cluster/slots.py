"""What a Redis Cluster's masters say about its slots, for the cluster cache's topology check.

Each master is asked ``CLUSTER MYID`` and ``CLUSTER SLOTS`` in one round trip (its *view*).
A master is trusted for the slots it claims itself; the slots that no master that answered
claims go where the views name them (a new master, a master that did not answer).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

__all__ = ["SLOTS", "Ranges", "View", "covers", "merge", "parse_view", "route"]

SLOTS = 16384

Ranges = tuple[tuple[int, int], ...]


class View:
    """One master's answer: its own id, and each slot range with the master it names."""

    __slots__ = ("node_id", "ranges")

    def __init__(self, node_id: str, ranges: tuple[tuple[int, int, str, int, str], ...]) -> None:
        self.node_id = node_id
        self.ranges = ranges  # (start, end, host, port, master id)

    def claims(self) -> Ranges:
        """The slot ranges that this master names itself the master of."""
        return merge((s, e) for s, e, _h, _p, owner in self.ranges if owner == self.node_id)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, View) and (self.node_id, self.ranges) == (
            other.node_id,
            other.ranges,
        )

    def __hash__(self) -> int:
        return hash((self.node_id, self.ranges))


def merge(ranges: Iterable[tuple[int, int]]) -> Ranges:
    """``ranges`` sorted, the ones that touch or overlap joined."""
    joined: list[tuple[int, int]] = []
    for start, end in sorted(ranges):
        if joined and start <= joined[-1][1] + 1:
            if end > joined[-1][1]:
                joined[-1] = (joined[-1][0], end)
        else:
            joined.append((start, end))
    return tuple(joined)


def covers(outer: Ranges, inner: Ranges) -> bool:
    """Whether every slot of ``inner`` is in ``outer`` (both as :func:`merge` leaves them)."""
    i = 0
    for start, end in inner:
        while i < len(outer) and outer[i][1] < start:
            i += 1
        if i == len(outer) or outer[i][0] > start or outer[i][1] < end:
            return False
    return True


def _text(value: Any, what: str) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, str):
        return value
    raise ValueError(f"CLUSTER SLOTS answered a {what} that is not a string: {value!r:.80}")


def _slot(value: Any) -> int:
    if type(value) is not int or not 0 <= value < SLOTS:
        raise ValueError(f"CLUSTER SLOTS answered a slot out of 0..{SLOTS - 1}: {value!r:.80}")
    return value


def parse_view(myid: Any, reply: Any, asked_host: str) -> View:
    """The :class:`View` from the replies of ``CLUSTER MYID`` and ``CLUSTER SLOTS`` of the node
    at ``asked_host``; ValueError for an answer of another shape (a hostile or broken peer)."""
    node_id = _text(myid, "node id")
    if not isinstance(reply, list) or len(reply) > SLOTS:
        raise ValueError(f"CLUSTER SLOTS answered {type(reply).__name__}, not a list of ranges")
    ranges = []
    covered = 0  # slots named so far: past SLOTS, some are named twice
    for entry in reply:
        if not isinstance(entry, list) or len(entry) < 3 or not isinstance(entry[2], list):
            raise ValueError(f"CLUSTER SLOTS answered a range of another shape: {entry!r:.80}")
        start, end = _slot(entry[0]), _slot(entry[1])
        covered += end - start + 1
        if covered > SLOTS:
            raise ValueError(
                f"CLUSTER SLOTS answered overlapping ranges: more than {SLOTS} slots named, "
                f"by range {start}-{end}"
            )
        master = entry[2]
        if len(master) < 3 or type(master[1]) is not int or not 0 < master[1] < 65536:
            raise ValueError(f"CLUSTER SLOTS answered a master of another shape: {master!r:.80}")
        host = _text(master[0], "host")
        # an empty address: the node's own, as we reached it; "?": not known yet
        host = asked_host if host == "" else host
        if host != "?" and start <= end:
            ranges.append((start, end, host, master[1], _text(master[2], "node id")))
    ranges.sort()
    # a slot has one master: ranges that overlap are no cluster's answer, and would cost the
    # slot map a pass over each range's slots (16,384 of them 16,384 times over)
    for before, after in zip(ranges, ranges[1:]):
        if after[0] <= before[1]:
            raise ValueError(
                f"CLUSTER SLOTS answered overlapping ranges {before[0]}-{before[1]} and "
                f"{after[0]}-{after[1]}"
            )
    return View(node_id, tuple(ranges))


def route(views: Sequence[tuple[str, View]]) -> list[str]:
    """Each slot's master as ``host:port`` ("" where none is known), from the views of the
    masters that answered, each given with its own ``host:port``.

    A master's own claims win; the other slots go where the first view that names them says.
    """
    owner = [""] * SLOTS
    for _name, view in reversed(views):  # the first view's word is written last
        for start, end, host, port, _id in view.ranges:
            owner[start : end + 1] = [f"{host}:{port}"] * (end - start + 1)
    for name, view in views:
        for start, end in view.claims():
            owner[start : end + 1] = [name] * (end - start + 1)
    return owner
