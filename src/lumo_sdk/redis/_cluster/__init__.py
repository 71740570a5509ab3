"""Redis Cluster and Sentinel: slots, masters, the clients of each topology, the Cluster cache.

Lives here: the slot map (``slots``), one client cache per master (``masters``), the
:class:`~lumo_sdk.redis._cluster.cache.ClusterCache` over them (``cache``) and the store
clients for ``redis+cluster://`` and ``redis+sentinel://`` URLs (``topology``).

May import: ``lumo_sdk.redis``'s leaf modules (``checks``, ``errors``, ``urls``), ``_cache``
and ``_wire`` (how a reply's timeout reads under each parser).
"""
