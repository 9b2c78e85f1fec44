"""The control connection: its own ProcessRunnerItems call that listens for
cancellations, reopened whenever it ends, stopped with the runner."""
import logging
import re
import textwrap
import threading
import time
import uuid

import pytest

import vantor_protocol.base_runner as br
from testlib.runners import JOIN_TIMEOUT, EchoRunner, make_runner, running, text_output
from testlib.logs import messages, wait_for
from testlib.subproc import run_python
from testlib.timescale import scaled
from vantor_grpc.grpc.api import resources_pb2, service_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api.client import make_item, make_response, token_digest

REQ_ID = re.compile(r"runner-control-[0-9a-f]{32}")


@pytest.fixture(autouse=True)
def control_enabled(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", True)
    # Each test registers its own callback; the module's is restored after.
    monkeypatch.setattr(br, "_abort_callback", br._abort_callback)


class AbortRecorder:
    """An abort callback that records each call with its thread's name."""

    def __init__(self):
        self.calls = []
        self.called = threading.Event()

    def __call__(self, item_id):
        self.calls.append((item_id, threading.current_thread().name))
        self.called.set()

    def wait(self, item_id, timeout=JOIN_TIMEOUT):
        wait_for(lambda: any(c[0] == item_id for c in self.calls), timeout)


def request_id(call):
    return next(e.value for e in call.metadata if e.key == "x-request-id")


def control_thread():
    return next((t for t in threading.enumerate() if t.name == "control-connection"), None)


def test_start_request_request_ids_and_reconnect_after_the_server_ends_the_stream(local_api, logs):
    runner = make_runner(local_api)
    with running(runner):
        first = local_api.control_calls(count=1)[0]
        assert local_api.end_control_calls() == 1
        calls = local_api.control_calls(count=2)
        wait_for(lambda: "Control connection stream ended, reconnecting..." in messages(logs))
    expected = resources_pb2.PostRunnerItemOutputsRequest(
        user_app_id=runner.user_app_id, runner_id="control-r1",
        runner_replica_id=runner.runner_replica_id, nodepool_id="np1", compute_cluster_id="cc1",
        status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START,
                                 description="Control connection"))
    finished = local_api.control_calls()
    for call in finished[:2]:
        # Exactly the stream-start request: no item id, no internal details,
        # and nothing else is ever sent on the call.
        assert call.stream_start == expected
        assert not call.stream_start.status.internal_details
        assert list(call.outputs) == []
        keys = [e.key for e in call.metadata]
        assert keys.index("x-request-id") < keys.index("authorization")
        auth = next(e for e in call.metadata if e.key == "authorization")
        assert auth.sha256 == token_digest("Key test-pat")
        assert REQ_ID.fullmatch(request_id(call))
    assert request_id(finished[0]) != request_id(finished[1])
    assert finished[0].end_reason == "ended by the server"
    assert first.call_index == finished[0].call_index
    info = messages(logs, logging.INFO)
    assert "Starting control connection with runner_id: control-r1" in info
    assert info.count("Control connection established, listening for cancellations...") >= 2


class SlowGenerator(EchoRunner):
    """generate: three outputs, then waits until the item was aborted, then
    thirty more; `finished` is set once the model's sequence has ended."""

    def __init__(self, *args, **kwargs):
        self.aborted = threading.Event()
        self.finished = threading.Event()
        self.yielded = 0
        super().__init__(*args, **kwargs)

    def runner_item_generate(self, request):
        try:
            for i in range(33):
                if i == 3:
                    self.aborted.wait(JOIN_TIMEOUT)
                self.yielded += 1
                yield text_output(f"out-{i}")
        finally:
            self.finished.set()


def test_cancellation_on_the_control_stream_aborts_the_item_in_flight(local_api, logs):
    recorder = AbortRecorder()
    runner = make_runner(local_api, cls=SlowGenerator)

    def callback(item_id):
        recorder(item_id)
        runner.aborted.set()

    br.register_item_abort_callback(callback)
    with running(runner):
        local_api.control_calls(count=1)
        plan = local_api.enqueue_item(make_item("gen-1", method="generate", texts=["a"]))
        local_api.wait_outputs(plan, 3)
        assert local_api.cancel("gen-1") == 1
        recorder.wait("gen-1")
        record = local_api.wait_call(plan)
        assert runner.finished.wait(JOIN_TIMEOUT)
        # The runner goes on serving.
        after = local_api.enqueue_item(make_item("after-1", texts=["x"]))
        assert len(local_api.wait_call(after).outputs) == 1
    assert recorder.calls == [("gen-1", recorder.calls[0][1])]
    assert recorder.calls[0][1].startswith("abort-")
    # Posted up to the next tested (10th) value; the rest was taken from the
    # model and dropped.
    assert runner.yielded == 33
    assert 3 <= len(record.outputs) <= 10
    assert [o.runner_item_outputs[0].multi_output_response.outputs[0].data.text.raw
            for o in record.outputs] == [f"out-{i}" for i in range(len(record.outputs))]
    info = messages(logs, logging.INFO)
    assert "Cancellation received on control connection for item_id: gen-1" in info
    assert "Abort item id 'gen-1'" in info
    assert "Item gen-1 found in recently aborted IDs, cancelling result stream" in messages(logs)


def test_messages_that_are_not_cancellations_trigger_nothing(local_api, logs):
    recorder = AbortRecorder()
    br.register_item_abort_callback(recorder)
    tag = uuid.uuid4().hex
    cancelled = resources_pb2.RunnerItem(id=f"two-{tag}")
    cancelled.processing_info.status.code = status_code_pb2.RUNNER_ITEM_CANCELLED
    other = resources_pb2.RunnerItem(id=f"other-{tag}")
    other.processing_info.status.code = status_code_pb2.SUCCESS
    runner = make_runner(local_api)
    with running(runner):
        local_api.send_control(make_response(items=[cancelled, other]))
        local_api.send_control(make_response(items=[other]))
        local_api.send_control(make_response(status_code_pb2.RUNNER_ITEM_CANCELLED))
        local_api.cancel("")  # logged, then ignored by the trigger
        local_api.cancel(f"last-{tag}")
        local_api.cancel(f"last-{tag}")  # a duplicate: one abort
        recorder.wait(f"last-{tag}")
        wait_for(lambda: f"Skipping duplicate abort for item_id last-{tag}" in messages(logs))
    assert [c[0] for c in recorder.calls] == [f"last-{tag}"]
    received = [m for m in messages(logs, logging.INFO) if m.startswith("Cancellation received")]
    assert received == ["Cancellation received on control connection for item_id: ",
                        f"Cancellation received on control connection for item_id: last-{tag}",
                        f"Cancellation received on control connection for item_id: last-{tag}"]
    assert [m for m in messages(logs, logging.INFO) if m.startswith("Abort item id")] == [
        f"Abort item id 'last-{tag}'"]


def test_stop_ends_the_control_thread_promptly_and_quietly(local_api, logs):
    runner = make_runner(local_api)
    with running(runner):
        local_api.control_calls(count=1)
        thread = control_thread()
        assert thread is not None and thread.daemon
        began = time.monotonic()
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    # No pause follows a call that the stop cancelled.
    assert time.monotonic() - began < scaled(4.0)
    # The stop's own cancellation is no error: one debug line without a
    # traceback, no reconnecting line, then the thread's last line.
    control = [r for r in logs.records if r.threadName == "control-connection"]
    assert not [r for r in control if "reconnecting" in r.getMessage()]
    assert not [r for r in logs.records if r.levelno >= logging.WARNING]
    cancelled = [r for r in control if r.getMessage() == "Control connection cancelled: the runner is stopping."]
    assert len(cancelled) == 1 and cancelled[0].levelno == logging.DEBUG and not cancelled[0].exc_info
    assert control[-1].getMessage() == "Control connection stopped"


class FailingStub:
    def __init__(self):
        self.opened = threading.Event()

    def ProcessRunnerItems(self, *args, **kwargs):
        self.opened.set()
        raise ValueError("cannot open")


def test_an_attempt_that_fails_is_logged_and_retried_until_stop(local_api, logs):
    runner = make_runner(local_api)
    stub = FailingStub()
    runner.stub = stub
    thread = threading.Thread(target=br._start_control_connection, args=(runner,),
                              name="control-test", daemon=True)
    thread.start()
    try:
        assert stub.opened.wait(JOIN_TIMEOUT)
        wait_for(lambda: "Control connection error, reconnecting in 5s..." in messages(logs))
    finally:
        runner.stop()
        thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    error = next(r for r in logs.records
                 if r.getMessage() == "Control connection error, reconnecting in 5s...")
    assert error.levelno == logging.ERROR
    assert isinstance(error.exc_info[1], ValueError)
    assert "Control connection stopped" in messages(logs, logging.INFO)


def test_without_a_stub_the_thread_polls_silently(logs):
    class NoStubRunner:
        runner_id, runner_replica_id, nodepool_id, compute_cluster_id = "r9", "rep", "np", "cc"
        user_app_id = resources_pb2.UserAppIDSet(user_id="u")
        auth_helper = None
        stub = None
        is_stop = False

    runner = NoStubRunner()
    thread = threading.Thread(target=br._start_control_connection, kwargs={"base_runner": runner},
                              daemon=True)
    thread.start()
    wait_for(lambda: "Starting control connection with runner_id: control-r9" in messages(logs))
    runner.is_stop = True
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    assert [m for m in messages(logs) if "ontrol connection" in m] == [
        "Starting control connection with runner_id: control-r9", "Control connection stopped"]


# Exits the interpreter while the control connection is live. The control
# thread is a daemon: the interpreter may end it inside any Python call while
# it finalises, and nothing that it holds may be released then without the GIL.
# A slow log handler keeps the control thread inside one of its log calls, with
# the GIL given up, while the main thread goes on to finalise; a finaliser
# that sleeps then lets the control thread's wait end while the interpreter
# finalises (the thread is then unwound from inside that log call).
EXIT_CHILD = """
    import gc, logging, sys, threading, time
    sys.path.insert(0, {tests!r})
    import vantor_protocol.base_runner as br
    from vantor_local_api.client import LocalApi
    from testlib.runners import EchoRunner

    entered = threading.Event()

    class SlowHandler(logging.Handler):
        def handle(self, record):  # outside the handler's lock
            if threading.current_thread().name == "control-connection":
                if record.getMessage().startswith({slow_line!r}):
                    entered.set()
                    time.sleep(0.1)
            return True

        def emit(self, record):
            pass

    class SlowTeardown:
        # Collected by the finalising interpreter, which gives the GIL up
        # while this sleeps: the control thread's wait ends meanwhile.
        def __del__(self, sleep=time.sleep):
            sleep(0.5)

    logging.getLogger("vantor").addHandler(SlowHandler())
    logging.getLogger("vantor").setLevel(logging.INFO)
    api = LocalApi({admin!r}, work_address={work!r})
    before = len(api.control_calls())
    runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat",
                        base_url=api.base_url, num_parallel_polls=1)
    threading.Thread(target=runner.start).start()
    api.control_calls(count=before + 1, timeout=20)
    if {cancel!r}:
        api.cancel("item-at-exit", timeout=20)
        entered.wait(20)
    api.close()
    gc.disable()
    cycle = SlowTeardown()
    cycle.me = cycle  # left for the collection at finalisation
    del cycle
    print("exiting", flush=True)
"""


@pytest.mark.timeout(300)
@pytest.mark.parametrize("slow_line, cancel", [
    ("Control connection gRPC error", False),
    ("Cancellation received", True),
    ("Abort item id", True),  # inside _trigger_abort, on the control thread
], ids=["logging-the-stop", "logging-a-cancellation", "triggering-an-abort"])
def test_interpreter_exit_with_a_live_control_connection_is_clean(local_api, slow_line, cancel,
                                                                  request):
    tests = str(request.config.rootpath / "tests")
    code = textwrap.dedent(EXIT_CHILD).format(tests=tests, admin=local_api.admin_address,
                                              work=local_api.work_address, slow_line=slow_line,
                                              cancel=cancel)
    for run in range(10):
        child = run_python(code, timeout=60)
        assert child.returncode == 0, f"run {run}: exit {child.returncode}\n{child.stderr[-4000:]}"
        assert "exiting" in child.stdout
        for marker in ("Fatal Python error", "terminate called", "Segmentation"):
            assert marker not in child.stderr, f"run {run}:\n{child.stderr[-4000:]}"
