"""The client cache: change-driven reads with server-assisted tracking.

Lives here: :class:`~lumo_sdk.redis._cache.client.ClientCache` (``client``), its kept answers
(``entries``, with the native fresh-answer step ``_cache_hit``), the link that brings
invalidations (``link``, over the data connection ``data`` and its ``inbox``), the reads that
fill it (``fetch``) and the waiters told of changes (``waiters``); ``recent``: each key's last
payload of a batch read on a store without tracking, so that a repeat is answered from its
parse; ``store_cache``: the
:class:`~lumo_sdk.redis._cache.store_cache.StoreCache` protocol that it and the Cluster cache
answer.

May import: ``lumo_sdk.redis``'s leaf modules (``checks``, ``errors``), ``_wire`` and
``lumo_sdk._lazy`` (orjson loaded on first use). The
Cluster cache, which builds on this, lives in ``_cluster``.
"""
