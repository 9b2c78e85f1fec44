"""Runner subclasses and helpers for tests that drive a BaseRunner.

`EchoRunner` answers predict with one output per input echoing its text,
generate with one output per input, and stream with one output per incoming
message. Hooks on the instance let a test block or observe the model:

    runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat",
                        base_url=local_api.base_url, num_parallel_polls=1)
    with running(runner) as thread:
        ...
"""
import contextlib
import os
import threading
import time

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

from vantor_protocol.base_runner import BaseRunner
from testlib.timescale import scaled

JOIN_TIMEOUT = scaled(30.0)
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_env(**extra):
    """Environment additions for a child interpreter that imports `testlib`."""
    path = os.environ.get("PYTHONPATH")
    env = {"PYTHONPATH": TESTS_DIR + (os.pathsep + path if path else "")}
    env.update(extra)
    return env


def text_output(text, code=status_code_pb2.SUCCESS):
    """A RunnerItemOutput with one output whose text is `text`."""
    output = resources_pb2.RunnerItemOutput()
    response = output.multi_output_response
    response.status.code = code
    response.outputs.add().data.text.raw = text
    return output


def output_texts(request):
    """The output texts of one PostRunnerItemOutputsRequest."""
    return [o.data.text.raw for item_output in request.runner_item_outputs
            for o in item_output.multi_output_response.outputs]


class EchoRunner(BaseRunner):
    """A model that echoes its inputs. `entered` is set when a predict call
    begins; when `gate` is set to an Event, predict waits for it first."""

    def __init__(self, *args, **kwargs):
        self.entered = threading.Event()
        self.gate = None
        self.predict_calls = 0
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        self.predict_calls += 1
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(JOIN_TIMEOUT)
        texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
        return text_output(",".join(texts))

    def runner_item_generate(self, request):
        for i in request.post_model_outputs_request.inputs:
            yield text_output(i.data.text.raw)

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            yield text_output(request.id)

    def get_runner_item_output_for_status(self, status):
        output = resources_pb2.RunnerItemOutput()
        output.multi_output_response.status.CopyFrom(status)
        return output


def make_runner(local_api, cls=EchoRunner, num_parallel_polls=1, **kwargs):
    """A runner of `cls` connected to the local API."""
    kwargs.setdefault("user_id", "u1")
    kwargs.setdefault("pat", "test-pat")
    return cls("r1", "np1", "cc1", base_url=local_api.base_url,
               num_parallel_polls=num_parallel_polls, **kwargs)


def wait_parked(runner, api, timeout=JOIN_TIMEOUT):
    """Waits until every polling thread of `runner` sits in a registered call
    that the server holds open waiting for work (no plan queued), so that a
    stop() issued now finds every call it must cancel. Polls: nothing signals
    a registration."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        open_calls = [c for c in api.calls(omit_outputs=True) if not c.finished and not c.replied]
        if len(open_calls) >= runner.num_parallel_polls and len(runner._active_streams) >= runner.num_parallel_polls:
            return
        time.sleep(0.02)
    raise TimeoutError("the runner's polling threads did not settle in waiting calls")


@contextlib.contextmanager
def running(runner, timeout=JOIN_TIMEOUT, api=None):
    """Runs `runner.start()` on a thread; on leaving, stops the runner and
    joins the thread (failing the test if it does not end in time). With
    `api`, the stop waits until the polling threads are parked in calls (see
    `wait_parked`) unless the block ended with an error."""
    errors = []

    def target():
        try:
            runner.start()
        except BaseException as e:  # reported when the block ends
            errors.append(e)

    thread = threading.Thread(target=target, name="test-runner-start")
    thread.start()
    ok = False
    try:
        yield thread
        ok = True
    finally:
        try:
            if ok and api is not None and thread.is_alive() and not runner.is_stop:
                wait_parked(runner, api)
        finally:
            runner.stop()
            thread.join(timeout)
    assert not thread.is_alive(), "start() did not return after stop()"
    if errors:
        raise errors[0]


__all__ = ["EchoRunner", "JOIN_TIMEOUT", "child_env", "make_runner", "output_texts", "running", "text_output", "wait_parked"]
