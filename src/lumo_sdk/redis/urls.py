"""Redis URLs and stream keys, as text: no client is made here.

The one place that reads every URL form the store client takes, masks passwords for messages,
and builds stream keys and takes them apart. Standard library only, so that anything may import
it (the command-line tool builds its help from it without loading redis-py).
"""

from __future__ import annotations

import re
import unicodedata
from dataclasses import dataclass, field
from urllib.parse import unquote, urlsplit

__all__ = [
    "CLUSTER_SCHEME",
    "DEFAULT_URL",
    "ENV_URL",
    "KEY_PREFIX",
    "KEY_SEPARATOR",
    "SCHEMES",
    "SENTINEL_SCHEME",
    "URL_FORMS",
    "TopologyURL",
    "check_url",
    "gen_redis_key_local",
    "mask_url",
    "mask_urls_in",
    "parse_redis_key",
    "parse_topology_url",
]

# Where RedisWrapper finds its URL when given none.
ENV_URL = "LUMO_REDIS_URL"
DEFAULT_URL = "redis://localhost:6379/0"
CLUSTER_SCHEME = "redis+cluster"
SENTINEL_SCHEME = "redis+sentinel"
URL_FORMS = {
    "redis": "redis://[[user]:password@]host[:port][/db]",
    "rediss": "rediss://[[user]:password@]host[:port][/db]",
    "unix": "unix://[[user]:password@]/path/to/redis.sock[?db=N]",
    CLUSTER_SCHEME: "redis+cluster://[[user]:password@]host:port[,host:port...][/0]",
    SENTINEL_SCHEME: (
        "redis+sentinel://[[user]:password@]host:port[,host:port...]/service_name[/db]"
    ),
}
SCHEMES = tuple(URL_FORMS)
_DEFAULT_PORTS = {CLUSTER_SCHEME: 6379, SENTINEL_SCHEME: 26379}
_ENCODE_PASSWORD = (
    "percent-encode the user name and password: '@' as %40, '/' as %2F, '?' as %3F, "
    "'#' as %23, '%' as %25 (urllib.parse.quote(password, safe=''))"
)

_MASK = "***"
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*)://")
_URL_IN_TEXT = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*://\S*")
_QUERY_PASSWORD = re.compile(r"([?&]password=)([^&#\s]*)", re.IGNORECASE)


def mask_url(url: str) -> str:
    """Return ``url`` with its password replaced by ``***``, for messages and reprs.

    Masks the password of the authority part, up to the last ``@`` (a password whose reserved
    characters were not percent-encoded is masked whole), and a ``password=`` query parameter
    (the form ``unix://`` URLs use). Never raises.
    """
    text = str(url)
    found = _SCHEME.match(text)
    if found is not None:
        start = found.end()
        userinfo, at, tail = text[start:].rpartition("@")
        user, colon, _password = userinfo.partition(":")
        if at and colon:
            text = f"{text[:start]}{user}:{_MASK}@{tail}"
    return _QUERY_PASSWORD.sub(rf"\1{_MASK}", text)


def mask_urls_in(text: str, *urls: str) -> str:
    """``text`` with every URL in it masked, and the passwords of ``urls`` wherever they occur.

    For error texts of other libraries, which may quote a URL, or only a part of one, in any
    form: each password of ``urls`` is removed as written and percent-decoded.
    """
    masked = _URL_IN_TEXT.sub(lambda m: mask_url(m.group(0)), str(text))
    secrets = {s for url in urls for s in _passwords(str(url)) if s}
    for secret in sorted(secrets, key=len, reverse=True):
        masked = masked.replace(secret, _MASK)
    return masked


def _passwords(url: str) -> set[str]:
    """Every text that may be (a part of) the password of ``url``, as written and decoded."""
    found: set[str] = set()
    scheme = _SCHEME.match(url)
    if scheme is not None:
        userinfo, at, _tail = url[scheme.end() :].rpartition("@")
        if at and ":" in userinfo:
            password = userinfo.partition(":")[2]
            # a URL parser stops at an unencoded '/', '?' or '#' and quotes the pieces
            found.update({password, *re.split(r"[/?#]", password)})
    try:
        # what a URL parser takes for the password when reserved characters were not encoded
        part = urlsplit(url).password
    except ValueError:
        part = None
    if part:
        found.add(part)
    found.update(m.group(2) for m in _QUERY_PASSWORD.finditer(url))
    return found | {unquote(s) for s in found}


def check_url(url: object) -> tuple[str, str]:
    """The scheme of a Redis URL, lower-cased, and the URL with it so.

    Schemes are case-insensitive: ``REDIS://`` is ``redis://``. Refuses, with a ValueError
    that names what is wrong and never the password: an unknown scheme, and a user name or
    password in which ``/``, ``?`` or ``#`` were not percent-encoded (they would end the
    authority part and send the password on as host, port or path). Cluster and Sentinel URLs
    are checked in full by :func:`parse_topology_url`.
    """
    if type(url) is not str:
        raise TypeError(f"a Redis URL must be a str, got {type(url).__name__}")
    found = _SCHEME.match(url)
    scheme = found.group(1).lower() if found is not None else ""
    if scheme not in URL_FORMS:
        named = f"scheme {scheme + '://'!r}" if found is not None else "no scheme"
        known = ", ".join(f"{s}://" for s in SCHEMES)
        raise ValueError(f"unsupported Redis URL: {named} (use {known})")
    url = scheme + url[len(scheme) :]
    rest = url[len(scheme) + 3 :]
    end = min((i for i in map(rest.find, "/?#") if i >= 0), default=len(rest))
    authority, after = rest[:end], rest[end:]
    # a unix socket's path may hold '@' when no user or password comes before it
    if "@" in after and (scheme != "unix" or authority):
        raise ValueError(f"malformed {scheme}:// URL: an '@' after the host; {_ENCODE_PASSWORD}")
    return scheme, url


@dataclass(frozen=True)
class TopologyURL:
    """The parts of a cluster or sentinel URL. ``repr`` never shows the password."""

    scheme: str
    hosts: list[tuple[str, int]]
    username: str | None
    password: str | None = field(repr=False)
    service_name: str | None
    db: int


def _malformed(scheme: str, why: str) -> ValueError:
    return ValueError(f"malformed {scheme}:// URL: {why} (expected {URL_FORMS[scheme]})")


def _parse_host(scheme: str, item: str) -> tuple[str, int]:
    default_port = _DEFAULT_PORTS[scheme]
    if item.startswith("["):  # [IPv6]:port
        end = item.find("]")
        if end < 0:
            raise _malformed(scheme, f"unclosed '[' in host {item!r}")
        host, rest = item[1:end], item[end + 1 :]
        if rest and not rest.startswith(":"):
            raise _malformed(scheme, f"unexpected {rest!r} after ']' in host {item!r}")
        port_text = rest[1:] if rest else None
    elif item.count(":") > 1:
        raise _malformed(scheme, f"IPv6 address {item!r} must be written as [address]:port")
    else:
        host, sep, port_text = item.partition(":")
        if not sep:
            port_text = None
    if not host:
        raise _malformed(scheme, f"empty host in {item!r}")
    if port_text is None:
        return host, default_port
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise _malformed(scheme, f"port {port_text!r} of host {host!r} is not within 1..65535")
    return host, int(port_text)


def parse_topology_url(url: str) -> TopologyURL:
    """Split a ``redis+cluster://`` or ``redis+sentinel://`` URL; ValueError names what is wrong.

    The user name and password come before the last ``@`` of the authority, so an unencoded
    ``@`` in the password is taken as part of it; ``/``, ``?`` and ``#`` must be encoded.
    """
    scheme, url = check_url(url)
    if scheme not in _DEFAULT_PORTS:
        known = ", ".join(f"{s}://" for s in _DEFAULT_PORTS)
        raise ValueError(f"not a cluster or sentinel URL: scheme {scheme + '://'!r} ({known})")
    rest = url[len(scheme) + 3 :]
    authority, _, path = rest.partition("/")
    if "?" in rest or "#" in rest:
        raise _malformed(scheme, "query options and fragments are not supported")
    userinfo, at, hostlist = authority.rpartition("@")
    username = password = None
    if at:
        user_text, colon, password_text = userinfo.partition(":")
        username = unquote(user_text) or None
        if colon:
            password = unquote(password_text)
    if not hostlist:
        raise _malformed(scheme, "no host")
    hosts = [_parse_host(scheme, item) for item in hostlist.split(",")]
    service_name, db = _parse_path(scheme, path)
    return TopologyURL(scheme, hosts, username, password, service_name, db)


def _parse_path(scheme: str, path: str) -> tuple[str | None, int]:
    """The service name (Sentinel) and database of a topology URL's path."""
    segments = path.split("/") if path else []
    if segments and segments[-1] == "":
        segments.pop()  # one trailing slash
    service_name = None
    db_text = None
    if scheme == CLUSTER_SCHEME:
        if len(segments) > 1:
            raise _malformed(scheme, f"unexpected path /{path}")
        db_text = segments[0] if segments else None
        if db_text is not None and db_text != "0":
            raise _malformed(scheme, f"a cluster has only database 0, got /{db_text}")
    else:
        if not segments or not segments[0]:
            raise _malformed(scheme, "no service name")
        if len(segments) > 2:
            raise _malformed(scheme, f"unexpected path /{path}")
        service_name = unquote(segments[0])
        db_text = segments[1] if len(segments) == 2 else None
        if db_text is not None and not db_text.isdigit():
            raise _malformed(scheme, f"database {db_text!r} is not a number")
    return service_name, int(db_text) if db_text else 0


# Stream keys: "lumo:<module>:<src_id>".
KEY_PREFIX = "lumo"
KEY_SEPARATOR = ":"


def _check_key_part(name: str, value: object) -> str:
    if type(value) is not str:
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")
    if not value:
        raise ValueError(f"{name} must not be empty")
    for ch in value:
        if ch == KEY_SEPARATOR:
            raise ValueError(f"{name} {value!r} must not contain the key separator {ch!r}")
        if ch.isspace() or unicodedata.category(ch) in ("Cc", "Cf"):
            raise ValueError(
                f"{name} {value!r} must not contain white space or control characters "
                f"(found U+{ord(ch):04X})"
            )
    return value


def gen_redis_key_local(src_id: str, module: str = "frames") -> str:
    """Return the key of one stream, for example ``"lumo:frames:cam-1"``.

    Each part must be a non-empty ``str`` without the separator ``":"``, white space or control
    characters, so that distinct ``(src_id, module)`` pairs never map to the same key.
    """
    _check_key_part("src_id", src_id)
    _check_key_part("module", module)
    return KEY_SEPARATOR.join((KEY_PREFIX, module, src_id))


def parse_redis_key(key: str) -> tuple[str, str]:
    """The ``(src_id, module)`` of a key made by :func:`gen_redis_key_local`.

    ValueError for any other key (TypeError for a non-str), so that
    ``gen_redis_key_local(*parse_redis_key(key)) == key`` whenever it answers.
    """
    if type(key) is not str:
        raise TypeError(f"a stream key must be a str, got {type(key).__name__}")
    parts = key.split(KEY_SEPARATOR)
    if len(parts) != 3 or parts[0] != KEY_PREFIX:
        raise ValueError(
            f"key {key!r} is not a stream key of the form "
            f"{KEY_PREFIX}{KEY_SEPARATOR}<module>{KEY_SEPARATOR}<src_id>"
        )
    _prefix, module, src_id = parts
    try:
        _check_key_part("src_id", src_id)
        _check_key_part("module", module)
    except ValueError as exc:
        raise ValueError(f"key {key!r} is not a stream key: {exc}") from None
    return src_id, module
