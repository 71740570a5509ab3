"""Security of the store connection: secrets kept out of output, TLS, least-privilege ACL users.

Every server here is a real redis-server started by the test; the TLS certificates are made in the
test with the cryptography package.
"""

from __future__ import annotations

import datetime
import ipaddress
import logging
import os
import re
import time
import traceback
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable
from urllib.parse import quote

import numpy as np
import pytest
import redis
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from lumo_sdk.redis import LumoData, PayloadFormatError, RedisWrapper, gen_redis_key_local
from lumo_sdk.redis.frame_reader import FrameReader
from lumo_sdk.redis.server import EmbeddedRedis, bundled_executable, find_redis_server, free_port

SOCKET_TIMEOUT = 1.0
CONNECT_TIMEOUT = 1.0
# generous: room for two connection attempts and a loaded machine; a failed poll needs one
FAIL_BOUND = 2 * (SOCKET_TIMEOUT + CONNECT_TIMEOUT) + 2.0


def _frame(value: int = 90) -> np.ndarray:
    image = np.full((24, 32, 3), value, dtype=np.uint8)
    image[:, :16] = 255 - value
    return image


def _full_text(exc: BaseException) -> str:
    """The exception as anyone could see it: str, repr, args and the formatted chain."""
    parts = [str(exc), repr(exc), repr(exc.args)]
    parts += traceback.format_exception(type(exc), exc, exc.__traceback__)
    return "\n".join(parts)


# ----------------------------------------------------------------------------------------------
# passwords

PASSWORDS = [
    "Pw-q7Zt93kXv0aa",
    "p@ss:w/rd?#%&=+ with spaces",
]


@pytest.fixture(scope="module", params=PASSWORDS, ids=["plain", "needs-escaping"])
def password_server(request: pytest.FixtureRequest) -> Iterator[tuple[EmbeddedRedis, str]]:
    password = request.param
    with EmbeddedRedis(extra_args=["--requirepass", password]) as server:
        yield server, password


def _url_with(server: EmbeddedRedis, password: str, user: str = "") -> str:
    return f"redis://{quote(user, safe='')}:{quote(password, safe='')}@127.0.0.1:{server.port}/0"


def _forms(password: str) -> list[str]:
    """The password as text and in its URL-escaped forms: none of them may be shown."""
    return sorted({password, quote(password, safe=""), quote(password)})


def _assert_hidden(text: str, password: str) -> None:
    for form in _forms(password):
        assert form not in text, f"password form {form!r} shown in: {text[:500]!r}"


def test_password_never_in_repr_messages_or_logs(
    password_server: tuple[EmbeddedRedis, str],
    caplog: pytest.LogCaptureFixture,
    capsys: pytest.CaptureFixture[str],
) -> None:
    server, password = password_server
    caplog.set_level(logging.DEBUG)
    seen: list[str] = []
    url = _url_with(server, password)
    key = gen_redis_key_local("cam-sec")

    with RedisWrapper(
        url, socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=CONNECT_TIMEOUT
    ) as wrapper:
        seen += [repr(wrapper), str(wrapper), str(wrapper.url)]
        data = LumoData("cam-sec")
        wrapper.write_lumo_data(key, data.create_lumo_data(_frame(), frame_id=1))
        reader = FrameReader(wrapper, key, data)
        is_new, frame = reader.get_frame()
        assert is_new and frame is not None
        seen.append(repr(reader))
        # a payload error from an authenticated client names the key, never the password
        wrapper.client.set(key, b"{not json")
        with pytest.raises(PayloadFormatError) as bad_payload:
            reader.get_frame()
        seen.append(_full_text(bad_payload.value))

    # a wrong password: redis-py's authentication error
    wrong = RedisWrapper(
        _url_with(server, password + "-wrong"),
        socket_timeout=SOCKET_TIMEOUT,
        socket_connect_timeout=CONNECT_TIMEOUT,
    )
    with pytest.raises(redis.exceptions.AuthenticationError) as auth:
        FrameReader(wrong, key, LumoData("cam-sec")).get_frame()
    seen += [_full_text(auth.value), repr(wrong)]
    wrong.close()

    # a server that is not there: the connection error names the address only
    dead = RedisWrapper(
        f"redis://:{quote(password, safe='')}@127.0.0.1:{free_port()}/0",
        socket_timeout=SOCKET_TIMEOUT,
        socket_connect_timeout=CONNECT_TIMEOUT,
    )
    with pytest.raises(redis.exceptions.ConnectionError) as refused:
        dead.read_lumo_data(redis_key=key)
    seen += [_full_text(refused.value), repr(dead)]

    # an unsupported scheme and a password passed as an argument are refused without echoing it
    with pytest.raises(ValueError) as scheme:
        RedisWrapper(f"http://:{quote(password, safe='')}@127.0.0.1:1/0")
    seen.append(_full_text(scheme.value))
    with pytest.raises(TypeError) as as_argument:
        RedisWrapper(server.url, password=password)
    seen.append(_full_text(as_argument.value))

    out = capsys.readouterr()
    seen += [out.out, out.err, caplog.text]
    seen += [r.getMessage() for r in caplog.records]
    for text in seen:
        _assert_hidden(text, password)


def test_password_not_in_client_or_pool_repr(password_server: tuple[EmbeddedRedis, str]) -> None:
    """The redis-py client the wrapper exposes as ``client`` is logged by containers too."""
    server, password = password_server
    with RedisWrapper(_url_with(server, password), socket_timeout=SOCKET_TIMEOUT) as wrapper:
        assert wrapper.read_lumo_data(redis_key="lumo:frames:absent") is None
        pool = wrapper.client.connection_pool
        shown = [repr(wrapper.client), repr(pool), str(wrapper.client)]
        shown += [repr(c) for c in getattr(pool, "_available_connections", [])]
    for text in shown:
        _assert_hidden(text, password)


@pytest.mark.parametrize(
    "make_url",
    [
        lambda pw, path: f"unix://{path}?db=0&password={quote(pw, safe='')}",
        lambda pw, path: f"unix://user:{quote(pw, safe='')}@{path}?db=0",
    ],
    ids=["query", "userinfo"],
)
def test_password_hidden_for_unix_socket_urls(
    make_url: Callable[[str, str], str], tmp_path: Path
) -> None:
    password = PASSWORDS[1]
    wrapper = RedisWrapper(make_url(password, str(tmp_path / "no.sock")), socket_timeout=0.5)
    _assert_hidden(repr(wrapper) + str(wrapper.url), password)
    with pytest.raises(redis.exceptions.ConnectionError) as refused:
        wrapper.read_lumo_data(redis_key="lumo:frames:x")
    _assert_hidden(_full_text(refused.value), password)


def test_password_from_environment_hidden(
    password_server: tuple[EmbeddedRedis, str], monkeypatch: pytest.MonkeyPatch
) -> None:
    server, password = password_server
    monkeypatch.setenv("LUMO_REDIS_URL", _url_with(server, password))
    with RedisWrapper(socket_timeout=SOCKET_TIMEOUT) as wrapper:
        _assert_hidden(repr(wrapper) + str(wrapper.url), password)
        assert wrapper.read_lumo_data(redis_key="lumo:frames:absent") is None


# '/', '?' and '#' end the authority part: a parser takes the pieces for host, port or path
UNENCODED = ["Zq9x/Wv7k", "Zq9x#Wv7k", "Zq9x?Wv7k=Tb4m", "Zq9x@Wv7k/Tb4m#Hn2p"]
URL_FORMS = {
    "redis": "redis://:{pw}@127.0.0.1:6401/0",
    "REDIS": "REDIS://user:{pw}@127.0.0.1:6401",
    "rediss": "rediss://:{pw}@127.0.0.1:6401/0",
    "unix": "unix://:{pw}@/run/redis.sock?db=0",
    "redis+cluster": "redis+cluster://:{pw}@127.0.0.1:7000,127.0.0.1:7001/0",
    "redis+sentinel": "redis+sentinel://:{pw}@127.0.0.1:26379/svc/0",
}


@pytest.mark.parametrize("form", sorted(URL_FORMS))
@pytest.mark.parametrize("password", UNENCODED)
def test_unencoded_reserved_characters_in_a_password(form: str, password: str) -> None:
    """Such a URL is refused with a message that says what to do, and shows no piece of it."""
    with pytest.raises(ValueError) as refused:
        RedisWrapper(URL_FORMS[form].format(pw=password), socket_timeout=0.5)
    text = _full_text(refused.value)
    assert "percent-encode the user name and password" in str(refused.value)
    for piece in re.split(r"[/?#@=]", password):
        assert piece not in text, f"{piece!r} shown in: {text[:300]!r}"


# ----------------------------------------------------------------------------------------------
# TLS


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(path: Path, key: ec.EllipticCurvePrivateKey) -> None:
    path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
    )
    path.chmod(0o600)


def make_ca(folder: Path, name: str) -> tuple[Path, ec.EllipticCurvePrivateKey, x509.Certificate]:
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(name))
        .issuer_name(_name(name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    path = folder / f"{name}.crt"
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return path, key, cert


def make_server_cert(
    folder: Path, ca_key: ec.EllipticCurvePrivateKey, ca_cert: x509.Certificate
) -> tuple[Path, Path]:
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("localhost"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    cert_path, key_path = folder / "server.crt", folder / "server.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    _write_key(key_path, key)
    return cert_path, key_path


class TlsServer:
    def __init__(self, server: EmbeddedRedis, tls_port: int, ca: Path, other_ca: Path) -> None:
        self.server, self.tls_port, self.ca, self.other_ca = server, tls_port, ca, other_ca

    def url(self, scheme: str = "rediss", query: str = "") -> str:
        return f"{scheme}://127.0.0.1:{self.tls_port}/0" + (f"?{query}" if query else "")


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[TlsServer]:
    if find_redis_server() == bundled_executable("valkey-server"):
        pytest.skip(
            "the server extra's valkey-server is built without TLS: put a TLS-capable redis-server "
            "on PATH (Debian/Ubuntu: apt-get install redis-server; macOS: brew install redis) "
            "or set LUMO_REDIS_SERVER to one"
        )
    folder = tmp_path_factory.mktemp("tls")
    ca_path, ca_key, ca_cert = make_ca(folder, "lumo-test-ca")
    other_ca, _, _ = make_ca(folder, "some-other-ca")
    cert, key = make_server_cert(folder, ca_key, ca_cert)
    # The plain port stays open on loopback for the helper's PING wait; the tests use the TLS port.
    for attempt in range(3):
        tls_port = free_port()
        server = EmbeddedRedis(
            extra_args=[
                "--tls-port",
                str(tls_port),
                "--tls-cert-file",
                str(cert),
                "--tls-key-file",
                str(key),
                "--tls-ca-cert-file",
                str(ca_path),
                "--tls-auth-clients",
                "no",
            ]
        )
        try:
            server.start()
            break
        except RuntimeError:
            if attempt == 2:
                raise
    try:
        yield TlsServer(server, tls_port, ca_path, other_ca)
    finally:
        server.stop()


@pytest.mark.parametrize("ca_via", ["url-query", "keyword"])
def test_tls_with_ca_round_trip(tls_server: TlsServer, ca_via: str) -> None:
    options: dict[str, Any] = {}
    if ca_via == "url-query":
        url = tls_server.url(query=f"ssl_ca_certs={quote(str(tls_server.ca))}")
    else:
        url = tls_server.url()
        options["ssl_ca_certs"] = str(tls_server.ca)
    key = gen_redis_key_local(f"tls-{ca_via}")
    data = LumoData(f"tls-{ca_via}")
    with RedisWrapper(url, socket_timeout=5.0, socket_connect_timeout=5.0, **options) as wrapper:
        wrapper.write_lumo_data(key, data.create_lumo_data(_frame(), frame_id=7, quality=95))
        reader = FrameReader(wrapper, key, data)
        is_new, frame, record = reader.receive_metadata()
        assert is_new is True
        assert frame is not None and frame.shape == (24, 32, 3)
        assert np.abs(frame.astype(int) - _frame().astype(int)).mean() < 4
        assert record["meta"]["source"]["frame_id"] == 7
        assert reader.get_frame() == (False, None)
        # the connection really is TLS: the server reports the TLS port as the local address
        info = wrapper.client.client_info()
        assert str(info["laddr"]).endswith(f":{tls_server.tls_port}")


def refused_read(url: str, name: str, **options: Any) -> str:
    """The message of the ConnectionError that a reader's first poll through ``url`` raises,
    within the bound, leaving the reader's stream position untouched."""
    wrapper = RedisWrapper(
        url, socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=CONNECT_TIMEOUT, **options
    )
    reader = FrameReader(wrapper, f"lumo:frames:{name}", LumoData(name))
    start = time.monotonic()
    try:
        with pytest.raises(redis.exceptions.ConnectionError) as failed:
            reader.get_frame()
        assert time.monotonic() - start < FAIL_BOUND
        assert (reader._last_ts, reader._last_frame_id) == (None, None)
        return str(failed.value)
    finally:
        wrapper.close()


@pytest.mark.parametrize("which", ["other-ca", "system-cas"])
def test_tls_with_wrong_ca_fails_verification(tls_server: TlsServer, which: str) -> None:
    options: dict[str, Any] = {}
    if which == "other-ca":
        options["ssl_ca_certs"] = str(tls_server.other_ca)
    message = refused_read(tls_server.url(), "tls-wrong", **options)
    assert "certificate verify failed" in message


def test_plain_redis_to_tls_port_fails_clearly(tls_server: TlsServer) -> None:
    message = refused_read(tls_server.url(scheme="redis"), "tls-plain")
    assert f"127.0.0.1:{tls_server.tls_port}" in message, message
    assert any(word in message.lower() for word in ("closed", "reset", "timeout")), message


# ----------------------------------------------------------------------------------------------
# least privilege

READER_USER, READER_PW = "lumo-reader", "reader-pw-4c1e"
WRITER_USER, WRITER_PW = "lumo-writer", "writer-pw-92ab"


@pytest.fixture(scope="module")
def acl_server() -> Iterator[EmbeddedRedis]:
    with EmbeddedRedis() as server:
        admin = redis.Redis(host="127.0.0.1", port=server.port, socket_timeout=5)
        for user, pw, command in (
            (READER_USER, READER_PW, "+get"),
            (WRITER_USER, WRITER_PW, "+set"),
        ):
            admin.execute_command(
                "ACL", "SETUSER", user, "reset", "on", f">{pw}", "~lumo:*", "resetchannels",
                "-@all", command,
            )  # fmt: skip
        admin.close()
        yield server


@pytest.fixture
def acl_admin(acl_server: EmbeddedRedis) -> Iterator[redis.Redis]:
    admin = redis.Redis(host="127.0.0.1", port=acl_server.port, socket_timeout=5)
    admin.execute_command("ACL", "LOG", "RESET")
    yield admin
    admin.close()


def _text(value: Any) -> Any:
    return value.decode() if isinstance(value, bytes) else value


def _denials(admin: redis.Redis) -> list[dict[str, Any]]:
    """ACL LOG entries (denied commands and keys) as dicts of text."""
    denied = []
    for entry in admin.execute_command("ACL", "LOG"):
        pairs = entry.items() if isinstance(entry, dict) else zip(entry[::2], entry[1::2])
        denied.append({_text(k): _text(v) for k, v in pairs})
    return denied


def _wrapper_as(server: EmbeddedRedis, user: str, pw: str) -> RedisWrapper:
    return RedisWrapper(
        _url_with(server, pw, user),
        socket_timeout=SOCKET_TIMEOUT,
        socket_connect_timeout=CONNECT_TIMEOUT,
    )


def test_get_only_reader_and_set_only_writer_end_to_end(
    acl_server: EmbeddedRedis, acl_admin: redis.Redis
) -> None:
    key = gen_redis_key_local("acl-cam")
    data = LumoData("acl-cam")
    with (
        _wrapper_as(acl_server, WRITER_USER, WRITER_PW) as writer,
        _wrapper_as(acl_server, READER_USER, READER_PW) as reading,
    ):
        reader = FrameReader(reading, key, data)
        assert reader.get_frame() == (False, None)  # nothing published yet
        for frame_id in range(1, 4):
            writer.write_lumo_data(
                key, data.create_lumo_data(_frame(40 * frame_id), frame_id=frame_id)
            )
            is_new, frame = reader.get_frame()
            assert is_new is True and frame is not None and frame.shape == (24, 32, 3)
            assert reader.get_frame() == (False, None)
            assert reader.receive_metadata() == (False, None, None)
        writer.write_lumo_data(key, data.create_lumo_data(_frame(), frame_id=9), ttl=30)
        is_new, frame, record = reader.receive_metadata()
        assert is_new is True and record["meta"]["source"]["frame_id"] == 9
    # Neither client sent anything its user may not run: connect, AUTH, GET and SET only.
    assert _denials(acl_admin) == []


def test_acl_denials_are_seen(acl_server: EmbeddedRedis, acl_admin: redis.Redis) -> None:
    """The ACL LOG check can fail: writing as the reader, or reading outside lumo:*, is logged."""
    with _wrapper_as(acl_server, READER_USER, READER_PW) as reading:
        with pytest.raises(redis.exceptions.NoPermissionError):
            reading.write_lumo_data("lumo:frames:acl-cam", {"meta": {}})
        reader = FrameReader(reading, "other:frames:cam", LumoData("cam"))
        with pytest.raises(redis.exceptions.NoPermissionError):
            reader.get_frame()
        assert (reader._last_ts, reader._last_frame_id) == (None, None)
    with _wrapper_as(acl_server, WRITER_USER, WRITER_PW) as writer:
        with pytest.raises(redis.exceptions.NoPermissionError):
            FrameReader(writer, "lumo:frames:acl-cam", LumoData("acl-cam")).get_frame()
    denied = _denials(acl_admin)
    assert {e["username"] for e in denied} == {READER_USER, WRITER_USER}


def test_wrong_acl_password_is_an_authentication_error(acl_server: EmbeddedRedis) -> None:
    with _wrapper_as(acl_server, READER_USER, "not-the-password") as reading:
        with pytest.raises(redis.exceptions.AuthenticationError) as failed:
            FrameReader(reading, "lumo:frames:acl-cam", LumoData("acl-cam")).get_frame()
    _assert_hidden(_full_text(failed.value), "not-the-password")


# ----------------------------------------------------------------------------------------------
# the command-line tool


def _run_cli(args: list[str], env_url: str | None = None) -> tuple[int, str]:
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "LUMO_REDIS_URL"}
    if env_url is not None:
        env["LUMO_REDIS_URL"] = env_url
    code = "import sys; from lumo_sdk.cli import main; sys.exit(main(sys.argv[1:]))"
    done = subprocess.run(
        [sys.executable, "-c", code, *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    return done.returncode, done.stdout + done.stderr


def test_password_never_in_cli_output(password_server: tuple[EmbeddedRedis, str]) -> None:
    server, password = password_server
    good, wrong = _url_with(server, password), _url_with(server, password + "x")
    dead = f"redis://:{quote(password, safe='')}@127.0.0.1:{free_port()}/0"
    key = "lumo:frames:cli-sec"
    runs = [
        (["publish", "--synthetic", "--key", key, "--count", "2", "--redis-url", good], 0),
        (["watch", "--key", key, "--frames", "1", "--seconds", "10", "--redis-url", good], 0),
        (["watch", "--key", key, "--seconds", "2", "--timeout", "1", "--redis-url", wrong], 1),
        (["watch", "--key", key, "--seconds", "2", "--timeout", "1", "--redis-url", dead], 1),
        (["publish", "--synthetic", "--key", key, "--count", "1", "--redis-url", wrong], 1),
        (["watch", "--key", "lumo:frames:absent", "--seconds", "1", "--redis-url", good], 1),
        (["watch", "--key", key, "--redis-url", "http://:" + quote(password, safe="") + "@h/0"], 1),
    ]
    for args, status in runs:
        code, output = _run_cli(args)
        assert code == status, f"{args[:3]} exited {code}: {output[-500:]}"
        _assert_hidden(output, password)
    # the same through the environment variable
    code, output = _run_cli(["watch", "--key", key, "--seconds", "2", "--timeout", "1"], wrong)
    assert code == 1, output
    _assert_hidden(output, password)
