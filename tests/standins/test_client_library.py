"""The client library stand-in: BaseClient, its auth helper, Inputs and the shared logger."""

import abc
import io
import logging
import threading
from unittest import mock

import grpc
import pytest

import vantor.client.auth as auth
from vantor.client.base import DEFAULT_BASE_URL, BaseClient
from vantor.client.input import Inputs
from vantor.utils import logging as vlogging
from vantor_grpc.grpc.api import resources_pb2

PAT = "pat-secret-0123456789"
TOKEN = "session-secret-abcdef"


@pytest.fixture(autouse=True)
def no_credentials_in_environment(monkeypatch):
    for name in ("VANTOR_PAT", "VANTOR_SESSION_TOKEN", "VANTOR_API_BASE", "VANTOR_USER_ID"):
        monkeypatch.delenv(name, raising=False)


def test_base_client_attributes():
    client = BaseClient(user_id="user-1", app_id="app-1", base="http://127.0.0.1:5000", pat=PAT)
    assert client.base == "http://127.0.0.1:5000"
    assert client.user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="app-1")
    assert client.auth_helper.metadata[0] == ("authorization", "Key " + PAT)
    assert type(BaseClient) is type
    assert "__slots__" not in vars(BaseClient) and "__getattr__" not in vars(BaseClient)


@pytest.mark.parametrize(
    "pat, token, expected",
    [
        (PAT, None, (("authorization", "Key " + PAT),)),
        (None, TOKEN, (("x-vantor-session-token", TOKEN),)),
        (PAT, TOKEN, (("authorization", "Key " + PAT), ("x-vantor-session-token", TOKEN))),
    ],
)
def test_metadata_pairs(pat, token, expected):
    client = BaseClient(user_id="u", app_id="", base="127.0.0.1:1", pat=pat, token=token)
    assert client.auth_helper.metadata == expected


def test_credentials_from_environment(monkeypatch):
    monkeypatch.setenv("VANTOR_PAT", PAT)
    assert BaseClient(user_id="u", base="127.0.0.1:1").auth_helper.metadata[0] == ("authorization", "Key " + PAT)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "No credentials"),
        ({"pat": ""}, ValueError, "pat must be a non-empty text"),
        ({"pat": PAT, "user_id": 7}, TypeError, "user_id must be a text"),
        ({"pat": PAT, "app_id": 7}, TypeError, "app_id must be a text"),
    ],
)
def test_bad_client_arguments(kwargs, error, message):
    kwargs = {"user_id": "u", "base": "127.0.0.1:1", **kwargs}
    with pytest.raises(error, match=message):
        BaseClient(**kwargs)


def test_default_base_url(monkeypatch):
    assert DEFAULT_BASE_URL == "https://api.vantor.com"
    assert BaseClient(user_id="u", pat=PAT).base == DEFAULT_BASE_URL
    monkeypatch.setenv("VANTOR_API_BASE", "https://api.staging.example.com")
    assert BaseClient(user_id="u", pat=PAT).base == "https://api.staging.example.com"


@pytest.mark.parametrize(
    "base, host, port, secure",
    [
        ("http://127.0.0.1:5000", "127.0.0.1", 5000, False),
        ("127.0.0.1:5000", "127.0.0.1", 5000, False),
        ("127.3.4.5:81/", "127.3.4.5", 81, False),
        ("localhost:7000", "localhost", 7000, False),
        ("http://[::1]:7001", "::1", 7001, False),
        ("https://127.0.0.1:7002", "127.0.0.1", 7002, True),
        ("https://api.example.com", "api.example.com", 443, True),
        ("https://api.example.com:8443/", "api.example.com", 8443, True),
        ("api.example.com", "api.example.com", 443, True),
        ("10.1.2.3:9000", "10.1.2.3", 9000, True),
    ],
)
def test_base_url_forms(base, host, port, secure):
    assert auth.parse_base_url(base) == (host, port, secure)


@pytest.mark.parametrize(
    "base, message",
    [
        ("", "non-empty"),
        (None, "non-empty"),
        ("ftp://api.example.com", "Unsupported scheme"),
        ("http://api.example.com:80", "Refusing a plain-text connection"),
        ("http://127.0.0.1", "needs a port"),
        ("127.0.0.1", "needs a port"),
        ("https://api.example.com/v2", "scheme, a host and a port only"),
        ("127.0.0.1:port", "Invalid port"),
        ("https://:443", "No host"),
    ],
)
def test_bad_base_urls(base, message):
    with pytest.raises(ValueError, match=message):
        auth.parse_base_url(base)


def test_channel_security_follows_the_address(monkeypatch):
    made = []
    monkeypatch.setattr(auth.grpc, "secure_channel",
                        lambda target, credentials, options=None: made.append(("secure", target, credentials)) or mock.MagicMock())
    monkeypatch.setattr(auth.grpc, "insecure_channel",
                        lambda target, options=None: made.append(("insecure", target, None)) or mock.MagicMock())
    for base in ("https://api.example.com", "http://127.0.0.1:5000", "[::1]:6000"):
        BaseClient(user_id="u", base=base, pat=PAT).auth_helper.get_stub_and_channel()
    assert [(kind, target) for kind, target, _ in made] == [
        ("secure", "api.example.com:443"), ("insecure", "127.0.0.1:5000"), ("insecure", "[::1]:6000")]
    assert isinstance(made[0][2], grpc.ChannelCredentials)


def test_each_stub_has_a_fresh_channel():
    helper = BaseClient(user_id="u", base="http://127.0.0.1:1", pat=PAT).auth_helper
    (stub_a, channel_a), (stub_b, channel_b) = helper.get_stub_and_channel(), helper.get_stub_and_channel()
    try:
        assert channel_a is not channel_b and stub_a is not stub_b
        assert callable(stub_a.ProcessRunnerItems) and callable(stub_a.PostAnnotations)
    finally:
        channel_a.close()
        channel_b.close()


class _HandlerWithArguments:
    """A second base whose constructor needs arguments, as an HTTP handler's does."""

    def __init__(self, request, client_address, server):
        raise AssertionError("must not be called by BaseClient")


class _Runner(BaseClient, _HandlerWithArguments, abc.ABC):
    def __init__(self):
        self.description = "runner"
        BaseClient.__init__(self, user_id="user-1", app_id="", base="http://127.0.0.1:1", pat=PAT, token=None)

    def __getattr__(self, name):
        return getattr(self.__dict__["description"], name)

    @abc.abstractmethod
    def predict(self):
        ...


def test_base_client_in_multiple_inheritance():
    class Model(_Runner):
        def predict(self):
            return 1

    model = Model()
    assert model.user_app_id.user_id == "user-1" and model.user_app_id.app_id == ""
    assert model.base == "http://127.0.0.1:1"
    assert model.auth_helper.metadata[0] == ("authorization", "Key " + PAT)
    assert model.upper() == "RUNNER"  # the subclass's fallback still answers


def test_inputs_client(local_api):
    client = Inputs(user_id="user-1", app_id="app-1", pat=PAT, base_url=local_api.base_url)
    try:
        assert client.user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="app-1")
        assert client.base == local_api.base_url
        assert callable(client.STUB.PostRunnerReplicaTaskMetrics)
        assert client.logger is vlogging.logger
        records = []

        class Adapter(logging.LoggerAdapter):
            def process(self, msg, kwargs):
                records.append(msg)
                return "[task] " + msg, kwargs

        client.logger = Adapter(vlogging.logger, {})
        annotation = resources_pb2.Annotation(input_id="input-1")
        assert client.upload_annotations([annotation], show_log=True) == []
        assert records == ["Uploaded %d annotations"]
        assert client.upload_annotations([]) == []
    finally:
        client._channel.close()


def test_inputs_rejects_unknown_arguments():
    with pytest.raises(TypeError):
        Inputs(user_id="u", app_id="a", pat=PAT, base_url="127.0.0.1:1", colour="blue")


# -- the shared logger ---------------------------------------------------------------


@pytest.fixture
def log_lines():
    """What the shared logger's own handler writes, while the test runs."""
    (handler,) = [h for h in vlogging.logger.handlers if isinstance(h, logging.StreamHandler)]
    stream = io.StringIO()
    previous = handler.setStream(stream)
    level = vlogging.logger.level
    vlogging.logger.setLevel(logging.DEBUG)
    try:
        yield lambda: stream.getvalue().splitlines()
    finally:
        handler.setStream(previous)
        vlogging.logger.setLevel(level)
        vlogging.clear_logger_context()


def test_shared_logger():
    assert isinstance(vlogging.logger, logging.Logger) and vlogging.logger.name == "vantor"
    assert any(isinstance(h, logging.StreamHandler) for h in vlogging.logger.handlers)


def test_logger_context_is_per_thread(log_lines):
    vlogging.set_logger_context(req_id="api-req-1", orig_req_id="runner-abc-p")
    vlogging.logger.info("with %s", "context")
    other = threading.Thread(target=lambda: vlogging.logger.info("other thread"), name="other-thread")
    other.start()
    other.join(10)
    vlogging.clear_logger_context()
    vlogging.logger.warning("cleared")
    vlogging.set_logger_context(req_id="same", orig_req_id="same")
    vlogging.logger.debug("one id")

    first, second, third, fourth = log_lines()
    assert first.endswith(" INFO MainThread [req_id=api-req-1 orig_req_id=runner-abc-p] vantor: with context")
    assert second.endswith(" INFO other-thread vantor: other thread")
    assert third.endswith(" WARNING MainThread vantor: cleared")
    assert fourth.endswith(" DEBUG MainThread [req_id=same] vantor: one id")
    assert vlogging.get_logger_context() == ("same", "same")


def test_no_credential_shows_in_logs(log_lines):
    client = BaseClient(user_id="u", base="http://127.0.0.1:1", pat=PAT, token=TOKEN)
    vlogging.logger.info("helper %r metadata %s", client.auth_helper, client.auth_helper.metadata)
    vlogging.logger.info("key is " + PAT)
    vlogging.logger.getChild("child").warning("token %s", TOKEN)
    try:
        raise RuntimeError("failed with " + TOKEN)
    except RuntimeError:
        vlogging.logger.exception("upload failed")
    text = "\n".join(log_lines())
    assert PAT not in text and TOKEN not in text
    assert "key is ***" in text and "token ***" in text and "RuntimeError: failed with ***" in text
    assert "ClientAuthHelper(base='http://127.0.0.1:1', secure=False)" in text
