"""The request cycle against the local API server: the stream-start request,
the call metadata, request ids, and what every cycle leaves behind."""
import logging
import re

import pytest

from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_local_api.client import make_item, make_response, token_digest

from vantor_protocol import base_runner as br
from testlib.cycle_support import ObservingRunner, StartThread
from testlib.logwatch import LogWatch
from testlib.runners import make_runner, output_texts, running
from testlib.timescale import scaled

WAIT = scaled(20.0)
PRIMARY_ID = re.compile(r"^runner-[0-9a-f]{32}-p$")
OTHER_ID = re.compile(r"^runner-[0-9a-f]{32}$")


@pytest.fixture(autouse=True)
def fast_runner(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.05)


def app_metadata(record):
    """The call metadata the runner chose (the transport's user-agent left out)."""
    return [m for m in record.metadata if m.key != "user-agent"]


def request_id(record):
    return next(m.value for m in record.metadata if m.key == "x-request-id")


def test_stream_start_request_and_call_metadata(local_api):
    runner = make_runner(local_api, ObservingRunner, num_parallel_polls=2, token="session-tok")
    runner.task_ids_text = "task-7-item,task-9-item"
    # Both credentials are configured: only the first pair goes out.
    assert [k for k, _ in runner.auth_helper.metadata] == ["authorization", "x-vantor-session-token"]
    with running(runner):
        calls = local_api.calls(count=2, timeout=WAIT)
    by_kind = {bool(PRIMARY_ID.match(request_id(c))): c for c in calls[:2]}
    assert set(by_kind) == {True, False}, [request_id(c) for c in calls]
    assert OTHER_ID.match(request_id(by_kind[False]))

    for is_primary, record in by_kind.items():
        start = record.stream_start
        assert start.user_app_id.user_id == "u1" and start.user_app_id.app_id == ""
        assert (start.runner_id, start.nodepool_id, start.compute_cluster_id) == ("r1", "np1", "cc1")
        assert start.runner_replica_id == runner.runner_replica_id != ""
        assert start.status.code == status_code_pb2.RUNNER_STREAM_START
        assert start.status.description == "Success"
        assert start.status.internal_details == ("task-7-item,task-9-item" if is_primary else "")
        assert start.runner_item_id == "" and len(start.runner_item_outputs) == 0

        pairs = app_metadata(record)
        assert [m.key for m in pairs] == ["x-request-id", "authorization"]
        assert pairs[1].redacted and pairs[1].sha256 == token_digest("Key test-pat")


def test_every_cycle_has_a_new_request_id(local_api):
    runner = make_runner(local_api, ObservingRunner, num_parallel_polls=2)
    plans = [local_api.enqueue_response(make_response(status_code_pb2.RUNNER_NEEDS_RETRY)) for _ in range(6)]
    with running(runner):
        local_api.wait_calls_of(plans, timeout=WAIT)
        calls = local_api.calls(count=8, timeout=WAIT)
    ids = [request_id(c) for c in calls]
    assert len(set(ids)) == len(ids)
    primary = [i for i in ids if i.endswith("-p")]
    assert len(primary) >= 2
    for i in ids:
        assert PRIMARY_ID.match(i) or OTHER_ID.match(i), i
        assert len(i) == (41 if i.endswith("-p") else 39)


# Each ending: the plan, then what the call carried.
def _unary(item_id):
    return dict(item=make_item(item_id, texts=["a", "b"]))


ENDINGS = {
    "completed": (_unary("done-1"), "done-1"),
    "retry_before_any_item": (dict(response=make_response(status_code_pb2.RUNNER_NEEDS_RETRY)), None),
    "empty_reply": (dict(response=make_response(status_code_pb2.SUCCESS)), None),
    "model_error": (_unary("boom-1"), "boom-1"),
    "two_items": (dict(response=make_response(items=[make_item("x-1"), make_item("x-2")])), None),
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_after_every_cycle_the_item_context_is_clear_and_the_call_unregistered(local_api, ending):
    """Whatever way a cycle ends, the next cycle starts on a polling thread
    whose item-id context is None and whose runner has no live call left."""
    plan, item_id = ENDINGS[ending]
    runner = make_runner(local_api, ObservingRunner)
    if ending == "model_error":
        runner.predict_error = [RuntimeError("model failed")]
    plan_id = local_api.enqueue_item(**plan) if "item" in plan else local_api.enqueue_response(**plan)
    after = local_api.enqueue_item(make_item("after-1", texts=["z"]))
    with running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)
        assert output_texts(local_api.outputs("after-1", timeout=WAIT)[0]) == ["z"]
        observations = runner.wait_observations(3)
    # Cycle 1 took the plan, cycle 2 the next item, cycle 3 waits for more.
    assert [o[:2] for o in observations[:3]] == [(None, 0)] * 3
    assert len({o[2] for o in observations}) == 1  # one polling thread
    if item_id is not None:
        assert runner.seen_item_ids[0] == item_id  # the context was set during the item
    assert runner.seen_item_ids[-1] == "after-1"
    # The send iterator ended: the request side of a call that was not
    # cancelled was closed by the runner.
    if ending in ("retry_before_any_item", "empty_reply"):
        assert len(record.outputs) == 0  # the call was cancelled after the stream-start request
    else:
        assert record.request_side_closed and record.end_reason == "completed"
    with runner._active_streams_lock:
        assert len(runner._active_streams) == 0


def test_cycle_counter_and_debug_lines(local_api):
    """A reply that ends the receive side without work: only the stream-start
    request was sent, the counter grows, and the next cycle starts."""
    runner = make_runner(local_api, ObservingRunner)
    plan_id = local_api.enqueue_response(make_response(status_code_pb2.RUNNER_NEEDS_RETRY))
    with LogWatch() as logs, running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)
        logs.wait_for("Loop iteration: 1 for thread ")
        done = logs.wait_for("Loop iteration: 0 for thread ")
    assert len(record.outputs) == 0
    assert record.stream_start.status.code == status_code_pb2.RUNNER_STREAM_START
    completed = logs.matching("Loop iteration: 0 for thread ")
    assert len(completed) == 2 and "completed in" in completed[1].rendered
    assert completed[0] is done and completed[0].created <= completed[1].created


def test_debug_lines_follow_the_logger_level_from_cycle_to_cycle(local_api):
    # The level is asked once per cycle: the cycle that began with debug off
    # makes none of its debug lines, the next one (debug on by then) all.
    runner = make_runner(local_api, ObservingRunner)
    with LogWatch(level=logging.INFO) as logs, running(runner):
        local_api.calls(count=1, timeout=WAIT)
        logging.getLogger("vantor").setLevel(logging.DEBUG)
        plan_id = local_api.enqueue_response(make_response(status_code_pb2.RUNNER_NEEDS_RETRY))
        local_api.wait_call(plan_id, timeout=WAIT)
        logs.wait_for("Loop iteration: 1 for thread ")
    assert logs.count("Loop iteration: 0 for thread ") == 0


def test_streaming_item_gets_every_message_in_order(local_api):
    from vantor_local_api.client import follow_up, stream_end

    runner = make_runner(local_api, ObservingRunner)
    plan_id = local_api.enqueue_item(
        make_item("s-1", method="stream"),
        follow_ups=[follow_up(make_item("s-2", method="stream")), follow_up(make_item("s-3", method="stream")),
                    stream_end()],
    )
    with running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)
    assert [output_texts(o) for o in record.outputs] == [["s-1"], ["s-2"], ["s-3"]]
    assert all(o.runner_item_id == "s-1" for o in record.outputs)
    assert record.request_side_closed


class StopBeforeRegistration(ObservingRunner):
    """stop() lands after the cycle opened its call but before it registered it."""

    def _register_stream(self, stream):
        if not self.is_stop:
            self.stop()
        super()._register_stream(stream)


def test_stop_between_opening_and_registering_the_call_still_ends_it(local_api):
    # No plan is queued: the server holds the call open like a long poll, so
    # only a cancellation ends it before its deadline.
    runner = make_runner(local_api, StopBeforeRegistration)
    with LogWatch() as logs:
        thread = StartThread(runner)
        with thread:
            assert thread.wait_returned(10.0) is None
    assert logs.count("Loop iteration: 0 for thread ") == 2
    assert logs.count("Loop iteration: 1 for thread ") == 0
