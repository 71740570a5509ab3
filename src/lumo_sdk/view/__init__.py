"""The live browser view of streams (``lumo-frames view``), behind the optional extra ``view``.

One thread reads every stream through the store's tracked cache (``source``) and turns each new
frame into a tile once (``tiles``); the asyncio side keeps the latest tile of each stream and
what each viewer has yet to be sent (``hub``) and serves the page, its WebSocket and the JSON
and JPEG endpoints (``app``), guarded by ``access``. The page itself is ``static/``.

May import :mod:`lumo_sdk.redis`, :mod:`lumo_sdk.cli.retry` and aiohttp; nothing in
:mod:`lumo_sdk.redis` imports this.
"""
