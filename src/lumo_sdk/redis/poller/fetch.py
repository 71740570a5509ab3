"""One cycle's polls: the readers grouped by store, each store's keys read in one round trip,
and each payload handed to its reader's own poll (see :mod:`lumo_sdk.redis.poller.seam`)."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

from .._cache.recent import Received, Repeat
from .seam import BatchStore, position, target

__all__ = ["Group", "NewFirst", "Poll", "fetch", "group_readers", "polls_of"]


class Poll:
    """One reader's poll in a cycle: the reader, and where its payload comes from."""

    __slots__ = ("index", "key", "position", "reader", "store", "value")

    def __init__(
        self,
        index: int,
        reader: Any,
        store: BatchStore | None = None,
        key: str = "",
        value: Any = None,
    ) -> None:
        self.index = index
        self.reader = reader
        self.store = store  # None: the reader reads for itself
        self.key = key
        self.value = value
        # the stream position once the payload was fetched: a reader that someone else
        # polled since then must not be handed an older payload than it has seen
        self.position = position(reader) if store is not None else None

    def run(self, operation: str) -> Any:
        reader, store = self.reader, self.store
        try:
            if store is None or not _same_position(position(reader), self.position):
                self.value = None
                return getattr(reader, operation)()
            with store.prefetched({self.key: self.value}):
                self.value = None  # from here the store's context holds it, until it is read
                return getattr(reader, operation)()
        except Exception as exc:
            return exc


def _same_position(a: tuple[object, object], b: tuple[object, object] | None) -> bool:
    return b is not None and a[0] is b[0] and a[1] is b[1]


class Group:
    """The readers batched on one store: the indices of the readers of each key."""

    __slots__ = ("readers_of", "store")

    def __init__(self, store: BatchStore) -> None:
        self.store = store
        self.readers_of: dict[str, list[int]] = {}

    def first_reader(self) -> int:
        return min(min(indices) for indices in self.readers_of.values())


def group_readers(readers: Sequence[Any]) -> tuple[list[Group], list[int]]:
    """The readers by the store they are batched on, and those polled as they are."""
    groups: dict[int, Group] = {}
    own: list[int] = []
    for index, reader in enumerate(readers):
        store, key = target(reader)
        if store is None:
            own.append(index)
            continue
        group = groups.get(id(store))
        if group is None:
            group = groups[id(store)] = Group(store)
        group.readers_of.setdefault(key, []).append(index)
    return list(groups.values()), own


def fetch(store: BatchStore, keys: list[str]) -> tuple[list[Any], bool]:
    """Each key's value from one round trip, and whether the round trip failed (its error is
    then every key's value, for each stream's read to raise its own exception chained to it).

    A store made with ``client_cache=True`` answers through its cache's ``fetch_many``:
    unchanged keys from memory, the others in one round trip that also tracks them. Another
    store answers through its own ``fetch_many`` where it has one (a repeat answered from
    its last parse, uncopied), else its ``read_many_raw``."""
    if not keys:
        return [], False
    try:
        cache = store.client_cache
        if cache is not None:
            values = cache.fetch_many(keys)
        else:
            fetch_many = getattr(store, "fetch_many", None)
            values = fetch_many(keys) if fetch_many is not None else store.read_many_raw(keys)
        if len(values) != len(keys):
            raise RuntimeError(f"the store answered {len(values)} values for {len(keys)} keys")
    except Exception as exc:
        return [exc] * len(keys), True
    return values, False


_STORE_ANSWERS = (Repeat, Received)


def _shareable(value: Any) -> bool:
    """Whether one fetched value may be handed to several readers: an answer of the cache is
    taken once, so only the first reader of its key gets it, the others read for themselves.
    A store's own answers (bytes, a repeat or a received value) are read as often as asked."""
    return (
        value is None
        or type(value) is bytes
        or isinstance(value, BaseException)
        or type(value) in _STORE_ANSWERS
    )


def polls_of(
    group: Group, keys: Iterable[str], values: Iterable[Any], readers: Sequence[Any]
) -> list[Poll]:
    """The polls of the readers of ``keys``, each handed its key's value."""
    polls: list[Poll] = []
    store = group.store
    for key, value in zip(keys, values):
        indices = group.readers_of[key]
        polls.append(Poll(indices[0], readers[indices[0]], store, key, value))
        shared = _shareable(value)
        for index in indices[1:]:
            if shared:
                polls.append(Poll(index, readers[index], store, key, value))
            else:
                polls.append(Poll(index, readers[index]))
    return polls


class NewFirst:
    """Orders a cycle's polls likely new frames first (their payload was read from the server,
    or changed size), so that their decodes start while the repeats are parsed."""

    def __init__(self) -> None:
        self._sizes: dict[str, int] = {}  # each key's payload size at its last poll
        self.likely_new = 0  # of the polls the last order() put first

    def order(self, polls: list[Poll]) -> list[Poll]:
        sizes = self._sizes
        likely_new: list[Poll] = []
        others: list[Poll] = []
        for poll in polls:
            value = poll.value
            if poll.store is None:
                likely_new.append(poll)
                continue
            if type(value) is bytes:
                size = len(value)
                new = sizes.get(poll.key) != size
                sizes[poll.key] = size
            else:
                new = not getattr(value, "from_memory", False)
                sizes[poll.key] = -1
            (likely_new if new else others).append(poll)
        self.likely_new = len(likely_new)
        likely_new.extend(others)
        return likely_new
