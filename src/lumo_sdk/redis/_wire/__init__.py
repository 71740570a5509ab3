"""The wire: RESP replies read with bounds, and the GET sent by native code.

Lives here: the framing rule and limits every reply reader applies (``resp_framing``), the
store client's reply bounds over redis-py's connections (``replies``), a bounded RESP2 reader
for the client cache's own connections (``cache_replies``), the native GET (``direct_gets``
over the native ``_payload_text``, which also parses a payload's text).

May import: the standard library, redis-py and ``lumo_sdk.redis.errors``; nothing else of
the package.
"""
