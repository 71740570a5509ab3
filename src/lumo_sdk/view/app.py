"""The view's web server (aiohttp): the page, its WebSocket, ``/streams.json`` and ``/frame``.

It runs on an event loop of its own thread (:class:`ViewServer`), beside the thread that
reads the streams, so that a command's main thread stays free for Ctrl-C and SIGTERM.
"""

from __future__ import annotations

import asyncio
import contextlib
import threading
import time
from collections.abc import Awaitable
from dataclasses import dataclass
from importlib import resources
from typing import Any, Callable

import orjson
from aiohttp import WSMsgType, web

from . import access
from .hub import Hub, Viewer
from .source import SourcePlan, StreamSource

__all__ = ["ViewOptions", "ViewServer", "make_app"]

# No inline script or style, nothing from elsewhere: the page's own files, its frames as blob:
# URLs, its WebSocket to the same origin.
CSP = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)
_HEADERS = {
    "Content-Security-Policy": CSP,
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Cache-Control": "no-store",
}
_STATIC = {
    "index.html": "text/html",
    "view.js": "text/javascript",
    "view.css": "text/css",
}
# How often each viewer is told the server's time (the page's clock offset, the ages).
_CLOCK_EVERY = 2.0
# What a page may send (nothing is expected; a close or a ping).
_MAX_INBOUND = 1024


@dataclass(frozen=True)
class ViewOptions:
    host: str
    port: int
    token: str | None
    stale_after: float
    max_viewers: int


def _static_files() -> dict[str, bytes]:
    folder = resources.files("lumo_sdk.view") / "static"
    return {name: (folder / name).read_bytes() for name in _STATIC}


def make_app(hub: Hub, options: ViewOptions) -> web.Application:
    files = _static_files()
    sockets: set[web.WebSocketResponse] = set()

    async def static(request: web.Request) -> web.StreamResponse:
        name = request.match_info.get("name", "index.html")
        if name not in files:
            raise web.HTTPNotFound(text="no such file")
        return web.Response(body=files[name], content_type=_STATIC[name], charset="utf-8")

    async def streams(request: web.Request) -> web.StreamResponse:
        now = time.time()
        listed = [t.summary(now, options.stale_after) for t in hub.tiles.values()]
        return web.Response(
            body=orjson.dumps({"now": now, "streams": listed}, default=repr),
            content_type="application/json",
        )

    async def frame(request: web.Request) -> web.StreamResponse:
        key = request.query.get("key")
        tile = None if key is None else hub.tiles.get(key)
        if tile is None or not tile.jpeg:
            raise web.HTTPNotFound(text="no frame under that key (see /streams.json)")
        return web.Response(body=tile.jpeg, content_type="image/jpeg")

    async def socket(request: web.Request) -> web.StreamResponse:
        viewer = hub.join()
        if viewer is None:
            raise web.HTTPServiceUnavailable(
                text=f"this view has {hub.max_viewers} viewers open, its most "
                "(--max-viewers): close one"
            )
        # no per-message deflate: JPEG does not shrink, and each viewer would pay for it
        ws = web.WebSocketResponse(heartbeat=20.0, max_msg_size=_MAX_INBOUND, compress=False)
        try:
            await ws.prepare(request)
            sockets.add(ws)
            await _serve(ws, hub, viewer, options)
        finally:
            hub.leave(viewer)
            sockets.discard(ws)
        return ws

    async def close_sockets(app: web.Application) -> None:
        for ws in list(sockets):
            await ws.close(code=1001, message=b"server stopping")

    app = web.Application(middlewares=[_guard(options)], client_max_size=_MAX_INBOUND)
    app.on_shutdown.append(close_sockets)
    app.router.add_get("/", static)
    app.router.add_get("/static/{name}", static)
    app.router.add_get("/streams.json", streams)
    app.router.add_get("/frame", frame)
    app.router.add_get("/ws", socket)
    return app


def _guard(options: ViewOptions) -> Any:
    """The middleware that refuses what may not look and puts the headers on every answer."""

    @web.middleware
    async def guard(
        request: web.Request, handler: Callable[[web.Request], Awaitable[web.StreamResponse]]
    ) -> web.StreamResponse:
        refusal = _refusal(request, options)
        if refusal is not None:
            status, text = refusal
            return web.Response(status=status, text=text, headers=_HEADERS)
        if options.token is not None and "token" in request.query and request.path == "/":
            # the token leaves the address bar (and the history) for a cookie
            answer: web.StreamResponse = web.HTTPSeeOther("/", headers=_HEADERS)
            answer.set_cookie(
                access.COOKIE, options.token, httponly=True, samesite="Strict", path="/"
            )
            return answer
        try:
            answer = await handler(request)
        except web.HTTPException as exc:
            exc.headers.update(_HEADERS)
            raise
        if not answer.prepared:
            answer.headers.update(_HEADERS)
        return answer

    return guard


def _refusal(request: web.Request, options: ViewOptions) -> tuple[int, str] | None:
    if options.token is None:
        if not access.loopback_host_header(request.host):
            return 421, "this view answers requests to a loopback host only"
    else:
        given = request.query.get("token") or request.cookies.get(access.COOKIE)
        bearer = request.headers.get("Authorization", "")
        if bearer.startswith("Bearer "):
            given = bearer[len("Bearer ") :]
        if not access.token_matches(given, options.token):
            return 401, (
                "401: this view needs its token: open the URL that lumo-frames view printed "
                "(?token=...), or send Authorization: Bearer TOKEN"
            )
    origin = request.headers.get("Origin")
    if (
        request.path == "/ws"
        and origin is not None
        and origin != f"{request.scheme}://{request.host}"
    ):
        return 403, "a WebSocket from another origin"
    return None


async def _serve(ws: web.WebSocketResponse, hub: Hub, viewer: Viewer, options: ViewOptions) -> None:
    """Send the viewer its marked tiles until it goes; read what it sends (closes, pings)."""

    async def clock() -> None:
        while True:
            hello = {"type": "clock", "now": time.time(), "stale_after": options.stale_after}
            await ws.send_str(orjson.dumps(hello).decode())
            await asyncio.sleep(_CLOCK_EVERY)

    async def tiles() -> None:
        while True:
            for key in await viewer.marked():
                message = hub.message(key)
                if message is not None:
                    await ws.send_bytes(message)

    senders = [asyncio.ensure_future(clock()), asyncio.ensure_future(tiles())]
    try:
        async for msg in ws:
            if msg.type == WSMsgType.ERROR:
                break
            if any(s.done() for s in senders):
                break
    finally:
        for sender in senders:
            sender.cancel()
        for sender in senders:
            with contextlib.suppress(asyncio.CancelledError, ConnectionError, RuntimeError):
                await sender


class ViewServer:
    """The view of ``plan``'s streams in ``store``, served on a thread of its own.

    :meth:`start` answers the URL once the server listens (OSError when it cannot);
    :meth:`stop` closes the viewers, stops the server and the reading of the streams.
    """

    def __init__(
        self,
        store: Any,
        plan: SourcePlan,
        options: ViewOptions,
        describe: Callable[[BaseException], str],
        warn: Callable[[str], None],
    ) -> None:
        self._store = store
        self._plan = plan
        self._options = options
        self._describe = describe
        self._warn = warn
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopping: asyncio.Event | None = None
        self._ready = threading.Event()
        self._failure: BaseException | None = None
        self._port = 0
        self._thread = threading.Thread(target=self._run, name="view-server", daemon=True)

    def start(self) -> str:
        self._thread.start()
        self._ready.wait()
        if self._failure is not None:
            raise self._failure
        host = self._options.host
        shown = f"[{host}]" if ":" in host else host
        return f"http://{shown}:{self._port}/"

    def stop(self) -> None:
        loop, stopping = self._loop, self._stopping
        if loop is not None and stopping is not None:
            with contextlib.suppress(RuntimeError):  # the loop ended already
                loop.call_soon_threadsafe(stopping.set)
        if self._thread.ident is not None:
            self._thread.join()

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.run_until_complete(self._main(loop))
        except BaseException as exc:
            self._failure = self._failure or exc
        finally:
            self._ready.set()
            loop.close()

    async def _main(self, loop: asyncio.AbstractEventLoop) -> None:
        self._stopping = asyncio.Event()
        hub = Hub(self._options.max_viewers)

        def publish(tile: Any) -> None:
            with contextlib.suppress(RuntimeError):  # the loop closed during a stop
                loop.call_soon_threadsafe(hub.put, tile)

        source = StreamSource(self._store, self._plan, publish, self._describe, self._warn)
        # no access log: a first request carries the token in its query
        runner = web.AppRunner(make_app(hub, self._options), access_log=None)
        await runner.setup()
        try:
            site = web.TCPSite(runner, self._options.host, self._options.port)
            try:
                await site.start()
            except OSError as exc:
                self._failure = exc
                return
            server = getattr(site, "_server", None)
            sockets = getattr(server, "sockets", None) or []
            self._port = sockets[0].getsockname()[1] if sockets else self._options.port
            source.start()
            self._ready.set()
            await self._stopping.wait()
        finally:
            source.stop()
            await runner.cleanup()
