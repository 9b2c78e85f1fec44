"""Health probes: the handler class, its flags, the probe server and its logging."""
import abc
import http.client
import http.server
import logging
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from testlib.logs import wait_for
from testlib.subproc import kill_showing_stacks, run_python
from testlib.timescale import scaled

import vantor.utils.logging  # noqa: F401  (sets up the shared logger before the fixtures adjust it)
import vantor_protocol.utils.health as health

Handler = health.HealthProbeRequestHandler
FLAGS = ("is_ready", "is_alive", "is_startup")
PROBES = [
    ("/healthz/liveness", "is_alive"),
    ("/healthz/readiness", "is_ready"),
    ("/healthz/startup", "is_startup"),
]
WAIT = scaled(10.0)


class _StartLine(logging.Handler):
    """Records the port of each "Health server running" line and signals it."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.event = threading.Event()
        self.records = []

    def emit(self, record):
        if record.msg == "Health server running on %s:%d":
            self.records.append(record)
            self.event.set()


@pytest.fixture(scope="module")
def server():
    """One probe server for the module, on a port the system chooses."""
    logger = logging.getLogger("vantor")
    watcher = _StartLine()
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(watcher)
    before = set(threading.enumerate())
    try:
        assert health.start_health_server_thread(0, "127.0.0.1") is None
        assert watcher.event.wait(WAIT), "the probe server did not start"
    finally:
        logger.removeHandler(watcher)
        logger.setLevel(old_level)
    (record,) = watcher.records
    host, port = record.args
    assert host == "127.0.0.1" and isinstance(port, int) and port > 0
    started = [t for t in threading.enumerate() if t not in before]
    yield {"port": port, "threads": started, "record": record}


@pytest.fixture
def flags():
    saved = {name: Handler.__dict__[name] for name in FLAGS}
    for name in FLAGS:
        setattr(Handler, name, False)
    yield
    for name, value in saved.items():
        setattr(Handler, name, value)


def get(port, path, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        return response, body
    finally:
        conn.close()


def raw_exchange(port, request):
    """Sends `request` on a fresh socket and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(request)
        chunks = []
        while True:
            data = sock.recv(4096)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


# --- the class -------------------------------------------------------------


def test_class_shape():
    assert Handler.__module__ == "vantor_protocol.utils.health"
    assert Handler.__qualname__ == "HealthProbeRequestHandler"
    assert Handler.__bases__ == (http.server.BaseHTTPRequestHandler,)
    assert type(Handler) is type
    own = [name for name in Handler.__dict__ if not name.startswith("__")]
    assert own == [
        "is_ready",
        "is_alive",
        "is_startup",
        "log_message",
        "do_GET",
        "handle_liveness_probe",
        "handle_readiness_probe",
        "handle_startup_probe",
    ]
    # BaseRunner combines it with other bases: no constructor or slots of its own.
    assert "__init__" not in Handler.__dict__ and "__slots__" not in Handler.__dict__
    for name in ("handle_liveness_probe", "handle_readiness_probe", "handle_startup_probe"):
        method = getattr(Handler, name)
        assert method.__annotations__ == {"return": bool}
        assert method.__name__ == name
        assert method.__qualname__ == "HealthProbeRequestHandler." + name
    assert "return" not in getattr(Handler.do_GET, "__annotations__", {})


def test_module_names():
    assert health.EXTRA_LOGS is False  # the tests run without the switch
    assert isinstance(health._server_running, bool)
    assert health.is_server_running() is health._server_running


def test_flags_are_read_on_the_class_only(flags):
    class Base:
        def __init__(self, value):
            self.value = value

    # The shape of BaseRunner: another base first, the abstract marker last.
    class Runner(Base, Handler, abc.ABC):
        is_alive = True

        @abc.abstractmethod
        def work(self):
            ...

    class Model(Runner):
        def work(self):
            return self.value

    model = Model(7)
    assert model.work() == 7
    model.is_ready = True
    model.is_startup = True
    assert model.handle_liveness_probe() is False
    assert model.handle_readiness_probe() is False
    assert model.handle_startup_probe() is False
    with pytest.raises(TypeError):
        Runner(1)

    Handler.is_alive = marker = object()
    assert model.handle_liveness_probe() is marker  # as stored, not converted


# --- the probes over HTTP --------------------------------------------------


@pytest.mark.parametrize("path,flag", PROBES)
def test_probe_follows_its_flag(server, flags, path, flag):
    port = server["port"]
    for value, status in [(False, 500), (True, 200), (0, 500), ("yes", 200), ("", 500)]:
        setattr(Handler, flag, value)
        others = [f for f in FLAGS if f != flag]
        for other in others:  # the other flags never matter
            setattr(Handler, other, not value)
        response, body = get(port, path)
        assert (response.status, body) == (status, b"")
        assert response.getheader("Content-Length") is None
        assert response.getheader("Content-Type") is None
        assert response.will_close


def test_flag_set_on_instance_or_subclass_is_not_consulted(server, flags):
    class Sub(Handler):
        is_alive = True

    instance = Handler.__new__(Handler)
    instance.is_alive = True
    assert instance.handle_liveness_probe() is False
    assert Sub.__new__(Sub).handle_liveness_probe() is False
    assert get(server["port"], "/healthz/liveness")[0].status == 500


@pytest.mark.parametrize(
    "path",
    [
        "/healthz/liveness?verbose=1",
        "/healthz/liveness/",
        "/HEALTHZ/LIVENESS",
        "/healthz/Readiness",
        "/healthz",
        "/healthz/",
        "/",
        "/healthz/other",
        "/healthz/startupx",
    ],
)
def test_unknown_paths_are_404(server, flags, path):
    for name in FLAGS:
        setattr(Handler, name, True)
    response, body = get(server["port"], path)
    assert (response.status, body) == (404, b"")


@pytest.mark.parametrize("method", ["HEAD", "POST", "PUT"])
def test_other_methods_are_501(server, flags, method):
    Handler.is_alive = True
    response, _ = get(server["port"], "/healthz/liveness", method=method)
    assert response.status == 501


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_connection_closes_after_one_response_despite_keep_alive(server, flags, version):
    Handler.is_ready = True
    request = (
        f"GET /healthz/readiness {version}\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
        f"GET /healthz/readiness {version}\r\nHost: x\r\n\r\n"
    ).encode()
    reply = raw_exchange(server["port"], request)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK\r\n")
    assert body == b""  # no body, and the second request was never answered
    assert reply.count(b"HTTP/1.") == 1


def test_idle_and_slow_clients_do_not_block_probes(server, flags):
    Handler.is_alive = True
    port = server["port"]
    idle = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    slow = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    try:
        slow.sendall(b"GET /healthz/liven")  # a request line that never ends
        for _ in range(3):
            assert get(port, "/healthz/liveness")[0].status == 200
        # The stalled connections are dropped by the server after its
        # per-connection time-out, without an answer.
        for sock in (idle, slow):
            sock.settimeout(30)
            assert sock.recv(4096) == b""
    finally:
        idle.close()
        slow.close()


def test_server_thread(server):
    (thread,) = [t for t in server["threads"] if "serve_health" in t.name]
    assert re.fullmatch(r"Thread-\d+ \(serve_health\)", thread.name)
    assert thread.daemon is True
    assert thread.is_alive()
    # The flag goes up just after the start line is logged (on the server's
    # thread); nothing signals it, so it is polled within a bound.
    deadline = time.monotonic() + WAIT
    while not health.is_server_running() and time.monotonic() < deadline:
        time.sleep(0.001)
    assert health.is_server_running() is True
    assert server["record"].levelno == logging.DEBUG
    assert server["record"].getMessage() == f"Health server running on 127.0.0.1:{server['port']}"


# --- log_message -----------------------------------------------------------


@pytest.fixture
def extra_logs(monkeypatch, vantor_logs):
    monkeypatch.setattr(health, "EXTRA_LOGS", True)
    return vantor_logs


def test_log_message_passes_format_and_arguments_unchanged(extra_logs):
    Handler.__new__(Handler).log_message('"%s" %s %s', "GET / HTTP/1.1", "404", "-")
    (record,) = [r for r in extra_logs.records if r.name == "vantor"]
    assert record.levelno == logging.DEBUG
    assert record.msg == '"%s" %s %s'
    assert record.args == ("GET / HTTP/1.1", "404", "-")


def test_log_message_silent_when_switch_is_off(monkeypatch, caplog):
    monkeypatch.setattr(health, "EXTRA_LOGS", False)
    caplog.set_level(logging.DEBUG, logger="vantor")
    Handler.__new__(Handler).log_message("%s", "x")
    assert caplog.records == []


class _Raising(logging.Filter):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def filter(self, record):
        if record.levelno == logging.DEBUG:
            raise self.exc
        return True


def test_log_message_reports_a_failing_logger(extra_logs):
    logger = logging.getLogger("vantor")
    failing = _Raising(ValueError("boom"))
    logger.addFilter(failing)
    try:
        Handler.__new__(Handler).log_message("%s-%d", "a", 1)
    finally:
        logger.removeFilter(failing)
    (record,) = [r for r in extra_logs.records if r.name == "vantor"]
    assert record.levelno == logging.ERROR
    assert record.getMessage() == (
        "Error during debug logging: boom. Format String: %s-%d, Arguments: ('a', 1)"
    )
    assert record.exc_info[0] is ValueError


def test_log_message_lets_interrupts_through(extra_logs):
    logger = logging.getLogger("vantor")
    failing = _Raising(KeyboardInterrupt())
    logger.addFilter(failing)
    try:
        with pytest.raises(KeyboardInterrupt):
            Handler.__new__(Handler).log_message("%s", "a")
    finally:
        logger.removeFilter(failing)


# --- load-time switch and server life, in fresh interpreters ---------------

PROBE_ONCE = """
import http.client, logging, threading
import vantor_protocol.utils.health as health

started = threading.Event()
class Watch(logging.Handler):
    def emit(self, record):
        if record.msg.startswith("Health server running"):
            self.port = record.args[1]
            started.set()
watch = Watch()
logging.getLogger("vantor").addHandler(watch)
logging.getLogger("vantor").setLevel(logging.DEBUG)
print("EXTRA_LOGS", health.EXTRA_LOGS)
health.start_health_server_thread(0, "127.0.0.1")
assert started.wait(10)
conn = http.client.HTTPConnection("127.0.0.1", watch.port, timeout=10)
conn.request("GET", "/healthz/liveness")
print("STATUS", conn.getresponse().status)
"""


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, False),
        ("", False),
        ("0", False),
        ("no", False),
        ("on", False),
        (" true", False),
        ("true", True),
        ("TrUe", True),
        ("YES", True),
        ("1", True),
    ],
)
def test_extra_logs_switch(value, expected):
    env = {"LOG_LEVEL": "DEBUG"}
    unset = ()
    if value is None:
        unset = ("EXTRA_LOGS",)
    else:
        env["EXTRA_LOGS"] = value
    result = run_python(PROBE_ONCE, env=env, unset=unset, timeout=60)
    assert result.returncode == 0, result.stderr
    assert f"EXTRA_LOGS {expected}" in result.stdout
    assert "STATUS 500" in result.stdout
    request_lines = re.findall(
        r"DEBUG .* vantor: \"GET /healthz/liveness HTTP/1.1\" 500 -\n", result.stderr
    )
    assert len(request_lines) == (1 if expected else 0), result.stderr
    if not expected:
        # Nothing of the HTTP layer reaches stderr, logged or printed.
        assert "healthz" not in result.stderr


def test_is_server_running_and_failed_bind():
    code = """
    import socket, threading
    import vantor_protocol.utils.health as health

    errors = []
    failed = threading.Event()
    def hook(args):
        errors.append((args.exc_type, args.thread.name))
        failed.set()
    threading.excepthook = hook

    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]

    # Binding fails: the error ends the thread, the flag stays down.
    health.start_health_server_thread(port, "127.0.0.1")
    assert failed.wait(10)
    assert errors[0][0] is OSError or issubclass(errors[0][0], OSError), errors
    print("AFTER_FAILED", health.is_server_running())
    try:
        health.serve_health("127.0.0.1", port)
    except OSError:
        print("DIRECT_FAILED", health.is_server_running())

    print("BEFORE", health.is_server_running())
    import http.client, logging
    started = threading.Event()
    class Watch(logging.Handler):
        def emit(self, record):
            if record.msg.startswith("Health server running"):
                self.port = record.args[1]
                started.set()
    watch = Watch()
    logging.getLogger("vantor").addHandler(watch)
    logging.getLogger("vantor").setLevel(logging.DEBUG)
    health.start_health_server_thread(address="127.0.0.1", port=0)
    assert started.wait(10)
    # An answered probe means the server is serving, which it does only
    # after raising the flag.
    conn = http.client.HTTPConnection("127.0.0.1", watch.port, timeout=10)
    conn.request("GET", "/healthz/readiness")
    assert conn.getresponse().status == 500
    print("AFTER", health.is_server_running(), health._server_running)
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [
        "AFTER_FAILED False",
        "DIRECT_FAILED False",
        "BEFORE False",
        "AFTER True True",
    ], result.stdout + result.stderr


def test_defaults_bind_port_8080_on_all_interfaces():
    code = """
    import logging, threading
    import vantor_protocol.utils.health as health

    done = threading.Event()
    outcome = []
    class Watch(logging.Handler):
        def emit(self, record):
            if record.msg.startswith("Health server running"):
                outcome.append(("started", record.levelname, record.getMessage()))
                done.set()
    logger = logging.getLogger("vantor")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Watch())
    def hook(args):
        outcome.append(("failed", str(args.exc_value)))
        done.set()
    threading.excepthook = hook
    health.start_health_server_thread()
    assert done.wait(30)
    if outcome[0][0] == "started":
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        conn.request("GET", "/healthz/startup")
        outcome.append(("status", conn.getresponse().status))
    print(outcome)
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    outcome = eval(result.stdout.strip())
    if outcome[0][0] == "failed":
        pytest.skip(f"port 8080 is taken on this machine: {outcome[0][1]}")
    assert outcome == [
        ("started", "DEBUG", "Health server running on localhost:8080"),
        ("status", 500),
    ]


def test_process_exits_cleanly_while_serving():
    # The serving thread and a connection thread are daemons blocked in the
    # server when the interpreter exits; repeated because a fault there shows
    # only on some exits.
    code = PROBE_ONCE + """
import socket
idle = socket.create_connection(("127.0.0.1", watch.port), timeout=10)
print("EXITING")
"""
    for _ in range(8):
        result = run_python(code, timeout=60)
        assert (result.returncode, "EXITING" in result.stdout) == (0, True), result.stderr


# The child holds its exit in a C exit handler that reads one byte from stdin
# (handlers run last registered first, so it runs right after the
# interpreter has finalised, before the C runtime's other handlers).
HELD_IN_EXIT = PROBE_ONCE + """
import ctypes
(serving,) = [t for t in threading.enumerate() if t.name.endswith("(serve_health)")]
libc = ctypes.CDLL(None)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
assert libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p).value, None, None) == 0
print("SERVING", watch.port, serving.native_id, flush=True)
"""


def _reads_stdin(pid):
    """Whether the main thread of `pid` is blocked in read(0, ...)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    return fields[:2] == ["0", "0x0"]


def _exit_waking_the_server_late():
    """Runs HELD_IN_EXIT and, once the child is held in its exit, wakes its
    serving thread with a connection. Returns (whether the serving thread
    was still there to be woken, the child's status, its stderr)."""
    proc = subprocess.Popen(
        [sys.executable, "-c", HELD_IN_EXIT],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        lines = []
        while not lines or not (lines[-1].startswith("SERVING") or lines[-1] == ""):
            lines.append(proc.stdout.readline())
        assert lines[-1].startswith("SERVING"), "".join(lines) + proc.communicate(timeout=scaled(60))[1]
        _, port, native_id = lines[-1].split()
        serving = f"/proc/{proc.pid}/task/{native_id}"
        wait_for(lambda: _reads_stdin(proc.pid) or proc.poll() is not None, timeout=scaled(60))
        assert proc.poll() is None, proc.communicate()[1]
        # It wakes every half second by itself and may have been ended while
        # the interpreter was still there; if not, it is woken now.
        woken_late = os.path.exists(serving)
        with socket.create_connection(("127.0.0.1", int(port)), timeout=scaled(10)):
            wait_for(lambda: not os.path.exists(serving) or proc.poll() is not None, timeout=scaled(60))
        _, err = proc.communicate("x", timeout=scaled(60))
    finally:
        if proc.poll() is None:
            kill_showing_stacks(proc)
    return woken_late, proc.returncode, err


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_serving_thread_woken_after_the_interpreter_is_gone_ends_quietly():
    # The serving thread wakes from its wait once the interpreter has
    # finalised and is ended as it tries to take the GIL back; the objects
    # its frames hold must be left alone then (there is no thread state left
    # to free them with: freeing one was a fatal error).
    late = 0
    for _ in range(10):
        woken_late, status, err = _exit_waking_the_server_late()
        assert status == 0, err
        late += woken_late
        if late == 3:
            break
    assert late >= 1, "the serving thread always ended before the interpreter did"
