"""Who may look: the bind address, the token and the Host a request names.

The view shows every frame of every stream, so it listens on the loopback by default; any
other address needs a token, which every request then carries (``?token=`` once, kept in a
cookie, or an ``Authorization: Bearer`` header). Without a token a page on another site could
still reach a loopback server through the browser (DNS rebinding, a cross-site WebSocket), so
such a server answers only requests that name a loopback host and come from its own origin.
"""

from __future__ import annotations

import hmac
import ipaddress

__all__ = [
    "COOKIE",
    "MIN_TOKEN_CHARS",
    "bind_refusal",
    "is_loopback",
    "loopback_host_header",
    "token_matches",
    "token_refusal",
]

COOKIE = "lumo_view_token"
MIN_TOKEN_CHARS = 16
_LOOPBACK_NAMES = ("localhost", "localhost.", "ip6-localhost")


def is_loopback(host: str) -> bool:
    """Whether ``host`` (an address or ``localhost``) is on the loopback."""
    name = host.strip("[]").lower()
    if name in _LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False  # a name: it may resolve anywhere


def bind_refusal(host: str, token: str | None) -> str | None:
    """Why the view may not listen on ``host`` with ``token``, or None."""
    if token is None and not is_loopback(host):
        return (
            f"--host {host} is outside the loopback (127.0.0.0/8, ::1): anyone who can reach "
            "it would see every stream; give --token TOKEN (every request then needs it) or "
            "keep the default 127.0.0.1"
        )
    return None


def token_refusal(token: str) -> str | None:
    if len(token) < MIN_TOKEN_CHARS or token != token.strip():
        return (
            f"--token must be at least {MIN_TOKEN_CHARS} characters without surrounding "
            "white space (python3 -c 'import secrets; print(secrets.token_urlsafe())' "
            "makes one)"
        )
    return None


def token_matches(given: str | None, token: str) -> bool:
    """Whether ``given`` is ``token``, compared in constant time."""
    if given is None:
        return False
    return hmac.compare_digest(given.encode("utf-8", "replace"), token.encode("utf-8"))


def loopback_host_header(host_header: str | None) -> bool:
    """Whether a request's Host names a loopback host (any port)."""
    if not host_header:
        return False
    host = host_header.strip()
    if host.startswith("["):
        host = host[: host.find("]") + 1] if "]" in host else host
    elif host.count(":") == 1:
        host = host.split(":", 1)[0]
    return is_loopback(host)
