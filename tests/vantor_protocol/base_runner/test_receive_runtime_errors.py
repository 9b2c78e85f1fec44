"""A runtime error while reading the call.

Only the executor's shut-down error (the runner or the host is shutting down)
ends the receive side quietly. Any other runtime error fails the work item with
a failure output: the outputs of a stream item posted before it must not be
followed by a closed request side as if the item had completed."""
from vantor_local_api.client import follow_up, make_item, stream_end

import vantor_protocol.base_runner as base_runner
from testlib.runners import EchoRunner, output_texts, running


class FailingCall:
    """A real call whose `fail_at`-th read raises `error`."""

    def __init__(self, call, fail_at, error):
        self._call = call
        self._reads = 0
        self._fail_at = fail_at
        self._error = error

    def __iter__(self):
        return self

    def __next__(self):
        self._reads += 1
        if self._reads == self._fail_at:
            raise self._error
        return next(self._call)

    def __getattr__(self, name):
        return getattr(self._call, name)


class FailingStub:
    def __init__(self, stub, fail_at, error):
        self._stub = stub
        self._fail_at = fail_at
        self._error = error

    def ProcessRunnerItems(self, *args, **kwargs):
        return FailingCall(self._stub.ProcessRunnerItems(*args, **kwargs), self._fail_at, self._error)


def stream_plan(item_id):
    return dict(
        follow_ups=[
            follow_up(make_item(item_id, "stream", texts=["second"]), 0.05),
            stream_end(0.05),
        ],
        end="reply",
    )


def run_one_stream_item(local_api, monkeypatch, item_id, error):
    monkeypatch.setattr(base_runner, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat",
                        base_url=local_api.base_url, num_parallel_polls=1)
    runner.stub = FailingStub(runner.stub, fail_at=2, error=error)
    plan = local_api.enqueue_item(make_item(item_id, "stream", texts=["first"]), **stream_plan(item_id))
    with running(runner):
        call = local_api.wait_call(plan, timeout=30)
    return list(call.outputs)


def test_other_runtime_error_fails_the_item(local_api, monkeypatch):
    outputs = run_one_stream_item(local_api, monkeypatch, "rt-error-1", RuntimeError("reader broke"))
    # The first message's output went out; then the failure, not a quiet end.
    assert len(outputs) == 2, outputs
    assert output_texts(outputs[0]) == ["rt-error-1"]
    assert outputs[0].status.description == "Success"
    failure = outputs[1]
    assert failure.runner_item_id == "rt-error-1"
    assert failure.status.description == "Failed to process with runner"
    assert failure.status.details == "reader broke"


def test_executor_shutdown_error_ends_quietly(local_api, monkeypatch):
    error = RuntimeError("cannot schedule new futures after shutdown")
    outputs = run_one_stream_item(local_api, monkeypatch, "rt-error-2", error)
    assert [output_texts(o) for o in outputs] == [["rt-error-2"]]
    assert all(o.status.description == "Success" for o in outputs)
