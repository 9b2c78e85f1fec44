"""A runtime error while reading the call.

Only the executor's shut-down error (the runner or the host is shutting down)
ends the receive side quietly. Any other runtime error fails the work item with
a failure output: the outputs of a stream item posted before it must not be
followed by a closed request side as if the item had completed."""
from vantor_local_api.client import follow_up, make_item, stream_end

import vantor_protocol.base_runner as base_runner
from testlib.calls import HookedStub
from testlib.runners import EchoRunner, output_texts, running


def fail_read(at, error):
    """A read hook: the `at`-th read of every call raises `error`."""
    def hook(call_number, read_number):
        if read_number == at:
            raise error
    return hook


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
    runner.stub = HookedStub(runner.stub, fail_read(2, error))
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
