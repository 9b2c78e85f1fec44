import logging
import shutil
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import grpc
import grpc._server
import pytest
from grpc._cython import cygrpc

from testlib.subproc import run_python
from testlib.timescale import scaled
from vantor_protocol.utils.grpc_server import GRPCServer

WAIT = scaled(10.0)  # bound of every call and wait
SERVICE = "test.Echo"
ECHO = f"/{SERVICE}/Echo"
HOLD = f"/{SERVICE}/Hold"
MAX_LEN_KEY = cygrpc.ChannelArgKey.max_receive_message_length
PING = ("grpc.http2.min_ping_interval_without_data_ms", 60000)
KEEPALIVE = ("grpc.keepalive_permit_without_calls", 1)


class Handlers:
    """Raw-bytes handlers: Echo answers at once, Hold waits until released."""

    def __init__(self):
        self.held = threading.Event()
        self.release = threading.Event()

    def echo(self, request, context):
        return b"echo:" + request

    def hold(self, request, context):
        self.held.set()
        self.release.wait(WAIT)
        return b"released"

    def generic(self):
        return grpc.method_handlers_generic_handler(
            SERVICE,
            {
                "Echo": grpc.unary_unary_rpc_method_handler(self.echo),
                "Hold": grpc.unary_unary_rpc_method_handler(self.hold),
            },
        )


@pytest.fixture
def handlers():
    h = Handlers()
    yield h
    h.release.set()


@pytest.fixture
def make_server(handlers):
    made = []

    def make(workers=4, **kwargs):
        pool = ThreadPoolExecutor(workers)
        server = GRPCServer(pool, **kwargs)
        server.add_generic_rpc_handlers((handlers.generic(),))
        made.append((server, pool))
        return server

    yield make
    handlers.release.set()
    for server, pool in made:
        assert server.stop(None).wait(WAIT)
        pool.shutdown(wait=True)


@pytest.fixture
def no_tls_env(monkeypatch):
    monkeypatch.delenv("TLS_CERT_PATH", raising=False)
    monkeypatch.delenv("TLS_KEY_PATH", raising=False)
    return monkeypatch


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    d = tmp_path_factory.mktemp("tls")
    key, cert = d / "key.pem", d / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    garbage = d / "garbage.pem"
    garbage.write_bytes(b"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
    return {"key": key, "cert": cert, "garbage": garbage, "missing": d / "missing.pem"}


def port_lines(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records
            if r.name == "vantor" and "port" in str(r.msg)]


@pytest.fixture
def port_log(caplog):
    caplog.set_level(logging.INFO, logger="vantor")
    return lambda: port_lines(caplog)


def echo(channel, payload=b"hi"):
    return channel.unary_unary(ECHO)(payload, timeout=WAIT)


def test_class_surface():
    assert GRPCServer.__module__ == "vantor_protocol.utils.grpc_server"
    assert GRPCServer.__qualname__ == "GRPCServer"
    assert GRPCServer.__bases__ == (grpc._server._Server,)
    assert issubclass(GRPCServer, grpc.Server)


def test_module_loads_only_when_imported():
    result = run_python(
        """
        import sys
        import vantor_protocol, vantor_protocol.utils
        import vantor_protocol.utils.pid_controller
        assert "vantor_protocol.utils.grpc_server" not in sys.modules
        from vantor_protocol.utils.grpc_server import GRPCServer
        print(GRPCServer.__module__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "vantor_protocol.utils.grpc_server"


@pytest.mark.parametrize(
    "kwargs, extra_options, cap",
    [
        ({}, [], 14),
        ({"max_qsize": None}, [], None),
        ({"max_qsize": 0, "max_msg_length": 1024}, [], 4),
        ({"compression": grpc.Compression.NoCompression}, [], 14),
        ({"compression": grpc.Compression.Gzip},
         [("grpc.default_compression_algorithm", grpc.Compression.Gzip)], 14),
    ],
    ids=["defaults", "no_cap", "small", "no_compression", "gzip"],
)
def test_base_constructor_arguments(monkeypatch, kwargs, extra_options, cap):
    calls = []
    original = grpc._server._Server.__init__

    def spy(self, *args, **kw):
        calls.append((args, kw))
        original(self, *args, **kw)

    monkeypatch.setattr(grpc._server._Server, "__init__", spy)
    pool = ThreadPoolExecutor(4)
    try:
        server = GRPCServer(pool, **kwargs)
        assert len(calls) == 1
        args, kw = calls[0]
        assert kw == {}
        length = kwargs.get("max_msg_length", 67108864)
        compression = kwargs.get("compression")
        assert args[0] is pool
        assert args[1] == () and args[2] is None
        assert type(args[3]) is list
        assert args[3] == [(MAX_LEN_KEY, length), PING, KEEPALIVE] + extra_options
        assert args[4] == cap and args[5] is compression and args[6] is None
        assert server._state.maximum_concurrent_rpcs == cap
        assert list(vars(server)) == ["_state"]
        assert server.stop(None).wait(WAIT)
    finally:
        pool.shutdown(wait=True)


@pytest.mark.parametrize(
    "env",
    [{}, {"TLS_CERT_PATH": "/nonexistent/cert.pem", "TLS_KEY_PATH": "/nonexistent/key.pem"}],
    ids=["unset", "ignored"],
)
@pytest.mark.parametrize("enable_tls", [False, 0, None])
def test_insecure_port_serves(no_tls_env, make_server, port_log, env, enable_tls):
    for name, value in env.items():
        no_tls_env.setenv(name, value)
    server = make_server()
    if enable_tls is False:
        port = server.add_port_to_server("127.0.0.1:0")
    else:
        port = server.add_port_to_server("127.0.0.1:0", enable_tls=enable_tls)
    assert type(port) is int and port > 0
    assert port_log() == [("INFO", "Adding insecure port %s", ("127.0.0.1:0",))]
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        assert echo(channel) == b"echo:hi"


def test_maximum_received_message_size(no_tls_env, make_server):
    server = make_server(max_msg_length=1024, compression=grpc.Compression.Gzip)
    port = server.add_port_to_server("127.0.0.1:0")
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        assert echo(channel, b"x" * 1000) == b"echo:" + b"x" * 1000
        with pytest.raises(grpc.RpcError) as info:
            echo(channel, b"x" * 2000)
        assert info.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED


def test_rpcs_in_progress_capped_at_workers_plus_allowance(no_tls_env, make_server, handlers):
    server = make_server(workers=1, max_qsize=0)
    port = server.add_port_to_server("127.0.0.1:0")
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        held = channel.unary_unary(HOLD).future(b"", timeout=WAIT)
        assert handlers.held.wait(WAIT)
        with pytest.raises(grpc.RpcError) as info:
            echo(channel)
        assert info.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        handlers.release.set()
        assert held.result(timeout=WAIT) == b"released"
        assert echo(channel) == b"echo:hi"


def test_secure_port_serves_with_the_files_bytes(monkeypatch, make_server, port_log, tls_files):
    monkeypatch.setenv("TLS_CERT_PATH", str(tls_files["cert"]))
    monkeypatch.setenv("TLS_KEY_PATH", str(tls_files["key"]))
    seen = []
    original = grpc.ssl_server_credentials

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(grpc, "ssl_server_credentials", spy)
    server = make_server()
    port = server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    assert type(port) is int and port > 0
    assert port_log() == [("INFO", "Adding secure port %s", ("127.0.0.1:0",))]
    key, cert = tls_files["key"].read_bytes(), tls_files["cert"].read_bytes()
    assert len(seen) == 1
    (pairs,), kwargs = seen[0]
    assert kwargs == {} and [tuple(p) for p in pairs] == [(key, cert)]

    server.start()
    credentials = grpc.ssl_channel_credentials(root_certificates=cert)
    with grpc.secure_channel(f"127.0.0.1:{port}", credentials) as channel:
        assert echo(channel) == b"echo:hi"
    # The port speaks TLS only.
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        with pytest.raises(grpc.RpcError) as info:
            echo(channel)
        assert info.value.code() == grpc.StatusCode.UNAVAILABLE


@pytest.mark.parametrize(
    "key, cert, failing",
    [
        (None, "cert", ""),
        (None, None, ""),
        ("missing", "missing", "missing"),
        ("missing", "cert", "missing"),
        ("key", None, ""),
        ("key", "missing", "missing"),
    ],
    ids=["key_unset", "both_unset", "both_missing", "key_missing", "cert_unset", "cert_missing"],
)
def test_missing_tls_files(no_tls_env, make_server, port_log, tls_files, key, cert, failing):
    if key is not None:
        no_tls_env.setenv("TLS_KEY_PATH", str(tls_files[key]))
    if cert is not None:
        no_tls_env.setenv("TLS_CERT_PATH", str(tls_files[cert]))
    server = make_server()
    with pytest.raises(FileNotFoundError) as info:
        server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    assert info.value.filename == (str(tls_files[failing]) if failing else "")
    assert port_log() == []


@pytest.mark.parametrize("bad", ["key", "cert"])
def test_invalid_tls_file_fails_the_port_operation(no_tls_env, make_server, port_log, tls_files, bad):
    paths = {"key": tls_files["key"], "cert": tls_files["cert"], bad: tls_files["garbage"]}
    no_tls_env.setenv("TLS_KEY_PATH", str(paths["key"]))
    no_tls_env.setenv("TLS_CERT_PATH", str(paths["cert"]))
    server = make_server()
    with pytest.raises(RuntimeError) as info:
        server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    assert str(info.value).startswith("Failed to bind to address 127.0.0.1:0")
    assert port_log() == [("INFO", "Adding secure port %s", ("127.0.0.1:0",))]


def test_environment_read_at_each_call(no_tls_env, make_server, tls_files):
    server = make_server()
    no_tls_env.setenv("TLS_CERT_PATH", str(tls_files["cert"]))
    with pytest.raises(FileNotFoundError):
        server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    no_tls_env.setenv("TLS_KEY_PATH", str(tls_files["key"]))
    port = server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    server.start()
    credentials = grpc.ssl_channel_credentials(root_certificates=tls_files["cert"].read_bytes())
    with grpc.secure_channel(f"127.0.0.1:{port}", credentials) as channel:
        assert echo(channel) == b"echo:hi"
