"""Credentials, API address and channel creation of a client."""

import ipaddress
import os
from urllib.parse import urlsplit

import grpc

from vantor.utils.logging import register_secret
from vantor_grpc.grpc.api import service_pb2_grpc

AUTHORIZATION_KEY = "authorization"
SESSION_TOKEN_KEY = "x-vantor-session-token"

# Large outputs (up to 128 MiB) and large inputs travel on the same channel.
_MAX_MESSAGE_LENGTH = 512 * 1024 * 1024
_CHANNEL_OPTIONS = (
    ("grpc.max_send_message_length", _MAX_MESSAGE_LENGTH),
    ("grpc.max_receive_message_length", _MAX_MESSAGE_LENGTH),
)


def is_loopback_host(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_base_url(base):
    """Split an API base URL into (host, port, secure).

    Accepted: "https://host[:port]", "http://<loopback>:port", "host:port"
    and "host" (TLS unless the host is a loopback address). Plain-text
    connections are refused for anything but loopback addresses.
    """
    if not isinstance(base, str) or not base.strip():
        raise ValueError("API base URL must be a non-empty text, got %r" % (base,))
    text = base.strip()
    has_scheme = "://" in text
    parts = urlsplit(text if has_scheme else "//" + text)
    scheme = parts.scheme.lower()
    if has_scheme and scheme not in ("http", "https"):
        raise ValueError(f"Unsupported scheme in API base URL {base!r}: use http or https")
    if parts.path not in ("", "/") or parts.query or parts.fragment or parts.username or parts.password:
        raise ValueError(f"API base URL {base!r} must be a scheme, a host and a port only")
    try:
        host = parts.hostname
        port = parts.port
    except ValueError as e:
        raise ValueError(f"Invalid port in API base URL {base!r}") from e
    if not host:
        raise ValueError(f"No host in API base URL {base!r}")
    loopback = is_loopback_host(host)
    if scheme == "https":
        secure = True
    elif scheme == "http":
        if not loopback:
            raise ValueError(
                f"Refusing a plain-text connection to {host}: use https for non-loopback addresses"
            )
        secure = False
    else:
        secure = not loopback
    if port is None:
        if not secure:
            raise ValueError(f"API base URL {base!r} needs a port")
        port = 443
    return host, port, secure


class _AuthorizedCallable:
    """A stub method that adds the client's credentials when the caller passes no metadata."""

    def __init__(self, callable_, metadata):
        self._callable = callable_
        self._metadata = metadata

    def _with_metadata(self, kwargs):
        if kwargs.get("metadata") is None:
            kwargs["metadata"] = self._metadata
        return kwargs

    def __call__(self, *args, **kwargs):
        return self._callable(*args, **self._with_metadata(kwargs))

    def with_call(self, *args, **kwargs):
        return self._callable.with_call(*args, **self._with_metadata(kwargs))

    def future(self, *args, **kwargs):
        return self._callable.future(*args, **self._with_metadata(kwargs))


class AuthorizedStub:
    """The API stub of one channel; every method sends the client's credentials."""

    def __init__(self, channel, metadata):
        stub = service_pb2_grpc.V2Stub(channel)
        self.ProcessRunnerItems = _AuthorizedCallable(stub.ProcessRunnerItems, metadata)
        self.PostRunnerReplicaTaskMetrics = _AuthorizedCallable(stub.PostRunnerReplicaTaskMetrics, metadata)
        self.PostAnnotations = _AuthorizedCallable(stub.PostAnnotations, metadata)


class ClientAuthHelper:
    """Credentials and address of a client; makes channels and stubs."""

    def __init__(self, user_id, app_id, base, pat=None, token=None, root_certificates_path=None):
        if pat is None:
            pat = os.environ.get("VANTOR_PAT") or None
        if token is None:
            token = os.environ.get("VANTOR_SESSION_TOKEN") or None
        for name, value in (("pat", pat), ("token", token)):
            if value is not None and (not isinstance(value, str) or not value.strip()):
                raise ValueError(f"{name} must be a non-empty text")
        if pat is None and token is None:
            raise ValueError("No credentials: pass pat or token, or set VANTOR_PAT or VANTOR_SESSION_TOKEN")
        register_secret(pat)
        register_secret(token)
        self.user_id = user_id or ""
        self.app_id = app_id or ""
        self.base = base
        self.host, self.port, self.secure = parse_base_url(base)
        self.root_certificates_path = root_certificates_path or os.environ.get("VANTOR_ROOT_CERTIFICATES")
        pairs = []
        if pat is not None:
            pairs.append((AUTHORIZATION_KEY, "Key " + pat))
        if token is not None:
            pairs.append((SESSION_TOKEN_KEY, token))
        self._metadata = tuple(pairs)

    @property
    def metadata(self):
        """(key, value) pairs to send with every call; the first one authenticates."""
        return self._metadata

    @property
    def target(self):
        host = self.host
        if ":" in host:  # IPv6 literal
            host = f"[{host}]"
        return f"{host}:{self.port}"

    def __repr__(self):
        # Never shows the credentials.
        return f"ClientAuthHelper(base={self.base!r}, secure={self.secure})"

    def get_channel(self):
        if not self.secure:
            return grpc.insecure_channel(self.target, options=_CHANNEL_OPTIONS)
        root_certificates = None
        if self.root_certificates_path:
            with open(self.root_certificates_path, "rb") as f:
                root_certificates = f.read()
        credentials = grpc.ssl_channel_credentials(root_certificates=root_certificates)
        return grpc.secure_channel(self.target, credentials, options=_CHANNEL_OPTIONS)

    def get_stub_and_channel(self):
        """A new channel to the API and a stub on it: (stub, channel)."""
        channel = self.get_channel()
        return AuthorizedStub(channel, self._metadata), channel
