"""What becomes of an error that ends a request cycle: failure outputs with
their exact fields, errors that end the polling thread, connection-class
errors that lead to a new stub, and the process exit when they persist."""
import logging
import os
import pathlib

import grpc
import pytest

from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_local_api.client import make_item, make_plan

from vantor_protocol import base_runner as br
from testlib.cycle_support import FakeRpcError, ObservingRunner, ScriptedAuthHelper, StartThread
from testlib.hostile import BadRepr, BadStr, NotText
from testlib.logwatch import LogWatch
from testlib.runners import make_runner, output_texts, running, text_output
from testlib.subproc import run_python
from testlib.timescale import scaled

WAIT = scaled(20.0)
CODES = status_code_pb2
TESTS_DIR = str(pathlib.Path(__file__).resolve().parents[2])


@pytest.fixture(autouse=True)
def fast_runner(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.05)


def assert_traceback_lines(lines, last_line, frame_text):
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == ""  # the text after the final line feed
    assert lines[-2] == last_line
    assert any(frame_text in line for line in lines), lines


def test_model_error_becomes_a_failure_output_and_the_thread_goes_on(local_api):
    runner = make_runner(local_api, ObservingRunner)
    runner.predict_error = [RuntimeError("model failed")]
    local_api.enqueue_item(make_item("bad-1", texts=["x"]))
    local_api.enqueue_item(make_item("good-1", texts=["y"]))
    with LogWatch() as logs, running(runner):
        failed, = local_api.outputs("bad-1", timeout=WAIT)
        assert output_texts(local_api.outputs("good-1", timeout=WAIT)[0]) == ["y"]
    assert failed.runner_item_id == "bad-1"
    assert (failed.runner_id, failed.nodepool_id, failed.compute_cluster_id) == ("r1", "np1", "cc1")
    assert failed.user_app_id.user_id == "u1" and failed.runner_replica_id == ""
    status = failed.status
    assert status.code == CODES.RUNNER_PROCESSING_FAILED
    assert status.description == "Failed to process with runner"
    assert status.details == "model failed" and status.internal_details == "model failed"
    assert_traceback_lines(list(status.stack_trace), "RuntimeError: model failed", "in runner_item_predict")
    # The model's own output for the status is what is posted.
    assert len(failed.runner_item_outputs) == 1
    assert failed.runner_item_outputs[0].multi_output_response.status == status
    line = logs.wait_for("Failed to process with runner", level=logging.ERROR)
    assert line.exc_info and line.exc_info[0] is RuntimeError


def test_non_recoverable_grpc_error_of_the_runners_call_ends_the_thread(local_api):
    # Bad credentials, a call refused: the process is to fail fast.
    runner = make_runner(local_api, ObservingRunner)
    plan_id = local_api.enqueue(make_plan(no_reply=True, end="reply", abort=grpc.StatusCode.PERMISSION_DENIED,
                                          abort_details="not yours"))[0]
    with LogWatch() as logs:
        start = StartThread(runner)
        with start:
            error = start.wait_returned(WAIT)
            local_api.wait_call(plan_id, timeout=WAIT)
    # The error ended the primary thread and left start().
    assert isinstance(error, grpc.RpcError)
    assert error.code() == grpc.StatusCode.PERMISSION_DENIED
    assert logs.count("Encountered a non-recoverable gRPC error") == 1
    assert logs.count("Loop iteration: 1 for thread ") == 0


def test_non_recoverable_grpc_error_of_the_model_posts_and_the_thread_goes_on(local_api):
    # A model that calls a gRPC service of its own and gets an error back.
    runner = make_runner(local_api, ObservingRunner)
    runner.predict_error = [FakeRpcError(grpc.StatusCode.INTERNAL, "backend exploded")]
    plan_id = local_api.enqueue_item(make_item("rpc-1", texts=["x"]))
    local_api.enqueue_item(make_item("rpc-2", texts=["after"]))
    with LogWatch() as logs:
        start = StartThread(runner)
        with start:
            assert output_texts(local_api.outputs("rpc-2", timeout=WAIT)[0]) == ["after"]
            record = local_api.wait_call(plan_id, timeout=WAIT)
            assert not start.returned.is_set()
    assert start.error is None
    assert logs.count("Encountered a non-recoverable gRPC error") == 1
    failed, = record.outputs
    status = failed.status
    assert failed.runner_item_id == "rpc-1"
    assert status.code == CODES.RUNNER_PROCESSING_FAILED
    assert status.description == "Failed to process with runner due to gRPC error: backend exploded"
    assert status.details == "<FakeRpcError INTERNAL: backend exploded>" and status.internal_details == ""
    assert status.stack_trace[-1] == "" and status.stack_trace[0] == "Traceback (most recent call last):"
    assert record.request_side_closed


class _RaisingStub:
    """The runner's stub, whose work call raises `error` before it is made."""

    def __init__(self, stub, error):
        self._stub = stub
        self._error = error

    def ProcessRunnerItems(self, *args, **kwargs):
        raise self._error

    def __getattr__(self, name):
        return getattr(self._stub, name)


@pytest.mark.parametrize("where", ["runner_call", "status_output"])
def test_errors_that_end_the_thread_without_a_post(local_api, where):
    """A value error raised by the runner's own call, and an error raised
    while a failure is being posted, end the polling thread; the cycle's
    finally steps still run (the call is unregistered and its request side
    closed)."""
    runner = make_runner(local_api, ObservingRunner)
    if where == "runner_call":
        runner.stub = _RaisingStub(runner.stub, ValueError("bad input value"))
        expected = ValueError
    else:
        runner.predict_error = [RuntimeError("model failed")]
        runner.status_output_error = KeyError("no output for status")
        expected = KeyError
        plan_id = local_api.enqueue_item(make_item("v-1", texts=["x"]))
    start = StartThread(runner)
    with start:
        error = start.wait_returned(WAIT)
        if where == "status_output":
            record = local_api.wait_call(plan_id, timeout=WAIT)
    assert type(error) is expected
    assert len(runner._active_streams) == 0
    if where == "status_output":
        assert len(record.outputs) == 0
        assert record.request_side_closed and record.end_reason == "completed"
        assert runner.predict_calls == 1
    else:
        assert str(error) == "bad input value" and runner.predict_calls == 0


def test_closed_channel_value_error_is_a_connection_failure(local_api):
    runner = make_runner(local_api, ObservingRunner)
    runner.predict_error = [ValueError("Cannot invoke RPC: Channel closed!")]
    old_stub = runner.stub
    local_api.enqueue_item(make_item("cc-1", texts=["x"]))
    local_api.enqueue_item(make_item("cc-2", texts=["y"]))
    with LogWatch() as logs, running(runner):
        assert output_texts(local_api.outputs("cc-2", timeout=WAIT)[0]) == ["y"]
        assert len(local_api.outputs("cc-1", timeout=WAIT)) == 0
        warning = logs.wait_for("ValueError. This is a recoverable connection error.", level=logging.WARNING)
        assert warning.exc_info[0] is ValueError
        assert logs.count("Successfully created new gRPC channel.") == 1
        assert runner.stub is not old_stub


@pytest.mark.parametrize("code", ["UNAVAILABLE", "CANCELLED", "DEADLINE_EXCEEDED"])
def test_recoverable_server_errors_reconnect_without_posting(local_api, code):
    runner = make_runner(local_api, ObservingRunner)
    old_stub = runner.stub
    failing = local_api.enqueue(make_plan(no_reply=True, end="reply", abort=getattr(grpc.StatusCode, code)))[0]
    local_api.enqueue_item(make_item("r-2", texts=["again"]))
    with LogWatch() as logs, running(runner):
        record = local_api.wait_call(failing, timeout=WAIT)
        assert output_texts(local_api.outputs("r-2", timeout=WAIT)[0]) == ["again"]
        assert runner.stub is not old_stub
        # Counted before stop(), whose cancellation is one more such error.
        created = logs.count("Successfully created new gRPC channel.")
        recoverable = logs.count(f"Encountered a recoverable gRPC error: StatusCode.{code}. Reconnecting...")
        any_recoverable = logs.count("Encountered a recoverable gRPC error")
        timed_out = logs.count("Receive stream timed out waiting for next message. Forcing retry.")
        # A CANCELLED the runner did not cause is no quiet stop: it keeps its lines.
        receive_errors = logs.matching("gRPC error in receive_iterator", logging.ERROR)
    assert created == 1
    if code == "CANCELLED":
        assert len(receive_errors) == 1 and receive_errors[0].exc_info
    assert record.end_reason == f"aborted with {code}"
    assert len(record.outputs) == 0
    assert local_api.wait_item("r-2", timeout=WAIT).request_side_closed
    if code == "DEADLINE_EXCEEDED":
        # The receive side turns a passed deadline into a request-stream time-out.
        assert (timed_out, any_recoverable) == (1, 0)
    else:
        assert (timed_out, recoverable) == (0, 1)
    assert logs.count("Failed to process with runner") == 0


def test_recoverable_errors_are_counted_until_a_stub_is_made(local_api):
    runner = make_runner(local_api, ObservingRunner)
    unavailable = FakeRpcError(grpc.StatusCode.UNAVAILABLE, "connection reset")
    runner.predict_error = [unavailable, unavailable]
    runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[RuntimeError("no channel"), "real"])
    first_stub = runner.stub
    for i in (1, 2, 3):
        local_api.enqueue_item(make_item(f"n-{i}", texts=[str(i)]))
    with LogWatch() as logs, running(runner):
        assert output_texts(local_api.outputs("n-3", timeout=WAIT)[0]) == ["3"]
        logs.wait_count("Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE. Reconnecting...", 2)
        # First error: the creation failed, the count stays at 1 and the stub
        # is kept; second error: a new stub resets the count.
        failure = logs.wait_for("Failed to create new gRPC channel")
        assert failure.levelno == logging.ERROR and failure.exc_info
        assert runner.stub is not first_stub and runner._conn_error_count == 0
    assert [len(local_api.outputs(f"n-{i}")) for i in (1, 2)] == [0, 0]


def test_many_threads_failing_on_one_stub_replace_it_once(local_api):
    threads = 4
    runner = make_runner(local_api, ObservingRunner, num_parallel_polls=threads)
    old_stub = runner.stub
    with LogWatch() as logs, running(runner):
        local_api.calls(count=threads, timeout=WAIT)  # every thread holds a call on the first stub
        plans = local_api.enqueue(
            *[make_plan(no_reply=True, end="reply", abort=grpc.StatusCode.UNAVAILABLE) for _ in range(threads)])
        local_api.wait_calls_of(plans, timeout=WAIT)
        logs.wait_count("Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE", threads)
        local_api.enqueue_item(make_item("m-1", texts=["ok"]))
        assert output_texts(local_api.outputs("m-1", timeout=WAIT)[0]) == ["ok"]
        new_stub = runner.stub
        assert logs.count("Successfully created new gRPC channel.") == 1
    assert new_stub is not old_stub


EXIT_SCRIPT = """
import logging, sys, threading
from vantor_protocol import base_runner as br
from testlib.cycle_support import ScriptedAuthHelper
from testlib.runners import EchoRunner

br.VANTOR_CONTROL_CHANNEL_ENABLE = False
br.TIME_BEFORE_RETRY = 0.01
br.MAX_CONN_ERRORS = 3
runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat", base_url=sys.argv[1],
                    num_parallel_polls=1)
assert runner.max_conn_error_interval_sec == 0
if sys.argv[2] == "failing":
    runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, default=RuntimeError("no channel today"))
else:
    class StopAfter(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Encountered a recoverable gRPC error") :
                self.seen = getattr(self, "seen", 0) + 1
                if self.seen == 12:
                    threading.Thread(target=runner.stop).start()
    logging.getLogger("vantor").addHandler(StopAfter())
runner.start()
print("start returned", flush=True)
"""


@pytest.mark.parametrize("stubs", ["failing", "working"])
def test_persistent_connection_errors_end_the_process(local_api, stubs):
    local_api.stop_listener()  # every call fails at once with UNAVAILABLE
    env = {
        "MAX_CONN_ERROR_INTERVAL_SEC": "0",
        "PYTHONPATH": os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), TESTS_DIR) if p),
    }
    code = "import sys; sys.argv[1:] = %r\n" % [local_api.base_url, stubs] + EXIT_SCRIPT
    done = run_python(code, env=env, timeout=60)
    errors = done.stderr.count("Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE. Reconnecting...")
    fatal = "Exceeded max consecutive errors in the last 0 seconds. Exiting."
    if stubs == "failing":
        assert done.returncode == 1, done.stderr[-3000:]
        assert fatal in done.stderr
        # The fourth counted error is past the limit of 3; nothing runs after it.
        assert errors == 4
        assert done.stderr.rstrip().endswith(fatal)
        assert "start returned" not in done.stdout
    else:
        # Every error gets a new stub, which resets the count: no exit.
        assert done.returncode == 0, done.stderr[-3000:]
        assert fatal not in done.stderr and errors >= 12
        assert "start returned" in done.stdout


# ---- the model's own errors ------------------------------------------------------

class FaultyModel(ObservingRunner):
    """A model whose operations misbehave on items whose id starts with "bad":
    `fault` is "raise" (a ValueError before any output), "midway" (one output,
    then the ValueError), "none" (returns None) or "text" (returns a string)."""

    fault = "raise"

    def _bad(self, item_id):
        return item_id.startswith("bad")

    def runner_item_predict(self, request):
        if not self._bad(request.id):
            return super().runner_item_predict(request)
        if self.fault == "none":
            return None
        if self.fault == "text":
            return "not an output"
        raise ValueError("predict failed")

    def _outputs(self, item_id, texts):
        if not self._bad(item_id):
            for text in texts:
                yield text_output(text)
            return
        if self.fault == "midway":
            yield text_output("partial")
        raise ValueError("generate failed midway")

    def runner_item_generate(self, request):
        if self._bad(request.id) and self.fault == "none":
            return None
        if self._bad(request.id) and self.fault == "text":
            return "text"
        return self._outputs(request.id, [i.data.text.raw for i in request.post_model_outputs_request.inputs])

    def runner_item_stream(self, request_iterator):
        first = next(request_iterator)
        if self._bad(first.id) and self.fault == "none":
            return None
        return self._outputs(first.id, [first.id])


def serve_bad_then_good(local_api, runner, method="unary"):
    """Serves "bad-1", which the model fails, then "good-1" on the runner's polling
    thread, which is still serving; returns bad-1's call and the log lines."""
    bad = local_api.enqueue_item(make_item("bad-1", method=method, texts=["x"]))
    local_api.enqueue_item(make_item("good-1", method=method, texts=["y"]))
    with LogWatch() as logs:
        start = StartThread(runner)
        with start:
            good = local_api.outputs("good-1", timeout=WAIT)
            record = local_api.wait_call(bad, timeout=WAIT)
            assert not start.returned.is_set()
    assert start.error is None
    assert output_texts(good[0]) == (["good-1"] if method == "stream" else ["y"])
    return record, logs


def failure_of(call):
    """The failure output's status of a call, checked to be the last posted."""
    *before, failed = call.outputs
    assert failed.status.code == CODES.RUNNER_PROCESSING_FAILED
    return before, failed.status


@pytest.mark.parametrize("method, fault, details, partial", [
    ("unary", "raise", "predict failed", 0),
    ("unary", "none", "runner_item_predict() returned None (NoneType); expected a RunnerItemOutput", 0),
    ("unary", "text",
     "runner_item_predict() returned 'not an output' (str); expected a RunnerItemOutput", 0),
    ("generate", "raise", "generate failed midway", 0),
    ("generate", "midway", "generate failed midway", 1),
    ("generate", "none",
     "runner_item_generate() returned None (NoneType); expected an iterator of RunnerItemOutput messages", 0),
    ("generate", "text", "runner_item_generate() yielded 't' (str); expected RunnerItemOutput messages", 0),
    ("stream", "raise", "generate failed midway", 0),
    ("stream", "midway", "generate failed midway", 1),
    ("stream", "none",
     "runner_item_stream() returned None (NoneType); expected an iterator of RunnerItemOutput messages", 0),
])
def test_a_models_error_is_its_items_failure_and_the_thread_goes_on(local_api, method, fault, details, partial):
    # One polling thread: were it to end, the next item would never be served.
    runner = make_runner(local_api, FaultyModel)
    runner.fault = fault
    record, logs = serve_bad_then_good(local_api, runner, method)
    before, status = failure_of(record)
    # What the model gave before failing is posted as it was, never as the
    # item's success; the failure output comes last.
    assert [output_texts(o) for o in before] == [["partial"]] * partial
    assert status.description == "Failed to process with runner"
    assert status.details == details
    assert status.stack_trace[-1] == "" and status.stack_trace[-2].endswith(": " + details)
    if fault in ("raise", "midway"):
        assert status.stack_trace[0] == "Traceback (most recent call last):"
    line = logs.wait_for("Failed to process with runner", level=logging.ERROR)
    assert line.exc_info
    assert logs.count("Encountered a non-recoverable gRPC error") == 0


def test_many_failing_items_do_not_end_the_process(local_api):
    threads = 4
    runner = make_runner(local_api, FaultyModel, num_parallel_polls=threads)
    runner.fault = "midway"
    plans = [local_api.enqueue_item(make_item(f"bad-{i}", method="generate", texts=["x"])) for i in range(threads)]
    with running(runner) as thread:
        for call in local_api.wait_calls_of(plans, timeout=WAIT):
            assert failure_of(call)[1].details == "generate failed midway"
        local_api.enqueue_item(make_item("good-1", texts=["still here"]))
        assert output_texts(local_api.outputs("good-1", timeout=WAIT)[0]) == ["still here"]
        assert thread.is_alive()


def test_a_task_request_refused_by_its_constructor_is_the_items_failure(local_api):
    # A real task refuses an item id that does not name a task.
    item = make_item("bad-task")
    item.auto_annotation_request.task.id = "t1"
    bad = local_api.enqueue_item(item)
    local_api.enqueue_item(make_item("good-1", texts=["y"]))
    runner = make_runner(local_api, ObservingRunner)
    with running(runner) as thread:
        assert output_texts(local_api.outputs("good-1", timeout=WAIT)[0]) == ["y"]
        _, status = failure_of(local_api.wait_call(bad, timeout=WAIT))
        assert thread.is_alive()
    assert status.description == "Failed to process with runner"
    assert status.details == "item_id for auto annotation task must start with 'task-'."
    assert runner.auto_annotation_tasks == {}


class FailsOnSecondChunk(ObservingRunner):
    def runner_item_predict(self, request):
        texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
        if "boom" in texts:
            raise ValueError("chunk failed")
        return text_output(",".join(texts))


def test_a_chunked_item_whose_later_chunk_fails_posts_only_the_failure(local_api):
    # One polling thread, so a batch limit of one input: two chunks.
    runner = make_runner(local_api, FailsOnSecondChunk)
    assert runner.max_batch_inputs == 1
    bad = local_api.enqueue_item(make_item("bad-1", texts=["ok", "boom"]))
    with running(runner):
        record = local_api.wait_call(bad, timeout=WAIT)
    # The first chunk's answer is never posted as the item's success.
    failed, = record.outputs
    assert failed.status.code == CODES.RUNNER_PROCESSING_FAILED and failed.status.details == "chunk failed"


CUT = "\n\n[TRUNCATED - output exceeded size limit]"
LONGEST = 64 * 1024

HOSTILE = {
    # name: (error, details, the traceback's last line ends with)
    "str_raises": (lambda: BadStr("x"), "BadStr (its text could not be read: ValueError: no text)",
                   "BadStr: <exception str() failed>"),
    "repr_raises": (lambda: BadRepr("y"), "y", "BadRepr: y"),
    "str_is_not_text": (lambda: NotText("z"),
                        "NotText (its text could not be read: TypeError: __str__ returned non-string (type int))",
                        "NotText: <exception str() failed>"),
    # What os.fsdecode makes of a byte that is not UTF-8; protobuf cannot encode it.
    "lone_surrogate": (lambda: RuntimeError("bad \udcff byte"), "bad \\udcff byte",
                       "RuntimeError: bad \\udcff byte"),
    "very_long": (lambda: RuntimeError("m" * (3 * LONGEST)), "m" * LONGEST + CUT, None),
}


class HostileModel(ObservingRunner):
    """Raises `error()` for the items whose id begins with "bad", from each operation
    (from the sequences of generate and stream)."""

    error = None

    def runner_item_predict(self, request):
        if request.id.startswith("bad"):
            raise self.error()
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        if request.id.startswith("bad"):
            raise self.error()
        yield from super().runner_item_generate(request)

    def runner_item_stream(self, request_iterator):
        first = next(request_iterator)
        if first.id.startswith("bad"):
            raise self.error()
        yield text_output(first.id)


@pytest.mark.parametrize("method", ["unary", "generate", "stream"])
@pytest.mark.parametrize("hostile", list(HOSTILE))
def test_an_error_that_cannot_be_printed_is_still_its_items_failure(local_api, method, hostile, monkeypatch):
    make_error, details, last_line = HOSTILE[hostile]
    # The logging module prints the traceback's lone surrogate as it is, which the
    # test session's own log capture cannot send between its processes.
    monkeypatch.setattr(logging.getLogger("vantor"), "propagate", False)
    runner = make_runner(local_api, HostileModel)
    runner.error = make_error
    record, logs = serve_bad_then_good(local_api, runner, method)
    _, status = failure_of(record)
    assert status.description == "Failed to process with runner"
    assert status.details == details and status.internal_details == details
    trace = list(status.stack_trace)
    assert trace[0] == "Traceback (most recent call last):" and trace[-1] == ""
    if last_line is None:  # cut, and marked, within the same bound
        assert trace[-3:] == ["", CUT.strip(), ""] and trace[-4].startswith("RuntimeError: mmm")
        assert len("\n".join(trace)) == LONGEST + len(CUT) + 1
    else:
        assert trace[-2].endswith(last_line)
    # The error line is logged with the error, and prints.
    line = logs.wait_for("Failed to process with runner", level=logging.ERROR)
    assert type(line.exc_info[1]) is type(make_error())
    assert "Failed to process with runner" in logging.getLogger("vantor").handlers[0].format(line)


class HostileRpcError(FakeRpcError):
    """A gRPC error of the model's own that cannot be printed, nor its details read."""

    def details(self):
        raise ValueError("no details")

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("code", ["INTERNAL", "UNAVAILABLE"])
def test_a_grpc_error_of_the_model_that_cannot_be_printed(local_api, code):
    runner = make_runner(local_api, ObservingRunner)
    runner.predict_error = [HostileRpcError(getattr(grpc.StatusCode, code), "unused")]
    record, logs = serve_bad_then_good(local_api, runner)
    note = "HostileRpcError (its text could not be read: ValueError: no text)"
    if code == "INTERNAL":
        _, status = failure_of(record)
        assert status.description == "Failed to process with runner due to gRPC error: " + note
        assert status.details == note
    else:  # a connection-class error: nothing posted, the warning names what it could
        assert len(record.outputs) == 0
        warning = logs.wait_for("Cannot reach the API at", level=logging.WARNING)
        assert warning.rendered.endswith(f"({note}). Retrying until it answers.")


class ReprlessValue:
    def __repr__(self):
        raise ValueError("no repr")


class ReturnsValue(ObservingRunner):
    value = None

    def runner_item_predict(self, request):
        return self.value if request.id.startswith("bad") else super().runner_item_predict(request)


@pytest.mark.parametrize("value, shown", [
    (ReprlessValue(), "ReprlessValue (its repr could not be read: ValueError: no repr) (ReprlessValue)"),
    # Cut by characters: 200 of them, whatever their UTF-8 length.
    ("\u00e9" * 300, "'" + "\u00e9" * 199 + "... (str)"),
], ids=["repr_raises", "long_and_not_ascii"])
def test_a_value_that_is_not_an_output_is_named_whatever_its_text(local_api, value, shown):
    runner = make_runner(local_api, ReturnsValue)
    runner.value = value
    bad = local_api.enqueue_item(make_item("bad-1", texts=["x"]))
    local_api.enqueue_item(make_item("good-1", texts=["y"]))
    with running(runner):
        assert output_texts(local_api.outputs("good-1", timeout=WAIT)[0]) == ["y"]
        _, status = failure_of(local_api.wait_call(bad, timeout=WAIT))
    assert status.details == f"runner_item_predict() returned {shown}; expected a RunnerItemOutput"


def test_a_failure_of_the_policy_itself_ends_the_thread_after_the_cycles_final_steps(local_api, monkeypatch):
    """A C++ failure inside the policy (here its reading of a broken counter) is
    the thread's end, as the policy's other errors are, but only once the call
    is unregistered and the item no longer in flight: else a stop would wait
    its whole grace period for an item nobody serves."""
    monkeypatch.setenv("VANTOR_STOP_GRACE_PERIOD_SEC", "30")
    runner = make_runner(local_api, ObservingRunner)
    runner.predict_error = [FakeRpcError(grpc.StatusCode.UNAVAILABLE, "gone")]
    runner._last_successful_conn_time = "not a time"
    plan = local_api.enqueue_item(make_item("p-1", texts=["x"]))
    with LogWatch() as logs:
        start = StartThread(runner)
        with start:
            error = start.wait_returned(WAIT)
            local_api.wait_call(plan, timeout=WAIT)
            assert len(runner._active_streams) == 0
    assert isinstance(error, RuntimeError)
    assert logs.count("Waiting up to") == 0  # the stop found no item in flight
