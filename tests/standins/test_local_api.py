"""The local API server, driven by a raw gRPC runner client and read back through its admin service."""

import queue
import threading
import time
import uuid

import grpc
import pytest

from vantor.client.base import BaseClient
from vantor.client.input import Inputs
from vantor.errors import ApiError
from vantor_grpc.grpc.api import resources_pb2, service_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api.client import (
    CONTROL,
    WORK,
    follow_up,
    make_item,
    make_plan,
    make_response,
    stream_end,
    token_digest,
)
from testlib.timescale import scaled

PAT = "pat-0123456789abcdef"
WAIT = scaled(10.0)  # seconds: upper bound of every wait in these tests

_END = object()


def stream_start(runner_id="runner-1", code=status_code_pb2.RUNNER_STREAM_START, description="Success"):
    return service_pb2.PostRunnerItemOutputsRequest(
        user_app_id=resources_pb2.UserAppIDSet(user_id="user-1"),
        runner_id=runner_id,
        runner_replica_id="replica-1",
        nodepool_id="nodepool-1",
        compute_cluster_id="cluster-1",
        status=status_pb2.Status(code=code, description=description),
    )


def output_request(item_id, text):
    request = service_pb2.PostRunnerItemOutputsRequest(
        runner_item_id=item_id,
        runner_id="runner-1",
        status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
    )
    output = request.runner_item_outputs.add().multi_output_response
    output.status.code = status_code_pb2.SUCCESS
    output.outputs.add().data.text.raw = text
    return request


class RunnerCall:
    """One ProcessRunnerItems call as a runner makes it: a stream-start request first,
    then whatever the test sends; responses are read on a thread of their own."""

    def __init__(self, base_url, start=None, pat=PAT, with_credentials=True):
        self.client = BaseClient(user_id="user-1", base=base_url, pat=pat)
        self.stub, self.channel = self.client.auth_helper.get_stub_and_channel()
        self.request_id = "runner-" + uuid.uuid4().hex
        self._requests = queue.SimpleQueue()
        self._responses = queue.Queue()
        self.start = start if start is not None else stream_start()
        self._requests.put(self.start)
        metadata = [("x-request-id", self.request_id)]
        if with_credentials:
            metadata.append(self.client.auth_helper.metadata[0])
        self.opened_at = time.monotonic()
        self.call = self.stub.ProcessRunnerItems(self._send(), metadata=metadata, timeout=60)
        self.arrivals = []
        threading.Thread(target=self._read, daemon=True).start()

    def _send(self):
        while True:
            request = self._requests.get()
            if request is None:
                return
            yield request

    def _read(self):
        try:
            for response in self.call:
                self.arrivals.append(time.monotonic())
                self._responses.put(response)
            self._responses.put(_END)
        except grpc.RpcError as e:
            self._responses.put(e)

    def send(self, request):
        self._requests.put(request)

    def close(self):
        """End the request side, as a runner does after its last output."""
        self._requests.put(None)

    def next(self, timeout=WAIT):
        got = self._responses.get(timeout=timeout)
        assert isinstance(got, service_pb2.MultiRunnerItemResponse), f"expected a response, got {got!r}"
        return got

    def end(self, timeout=WAIT):
        """How the call ended: None when the server closed it with OK, else the RpcError."""
        got = self._responses.get(timeout=timeout)
        assert got is _END or isinstance(got, grpc.RpcError), f"expected the end of the call, got {got!r}"
        return None if got is _END else got

    def dispose(self):
        self.close()
        self.call.cancel()
        self.channel.close()


@pytest.fixture
def runner(local_api):
    """Opens RunnerCalls to the fixture's server; closes them afterwards."""
    opened = []

    def open_call(**kwargs):
        call = RunnerCall(local_api.base_url, **kwargs)
        opened.append(call)
        return call

    yield open_call
    for call in opened:
        call.dispose()


def metadata_of(record):
    return [(m.key, m.value, m.redacted, m.sha256) for m in record.metadata if m.key != "user-agent"]


# -- the request cycle ---------------------------------------------------------


def test_one_work_item_round_trip(local_api, runner):
    item = make_item("item-1", texts=["hello", "world"])
    plan_id = local_api.enqueue_item(item)

    call = runner()
    reply = call.next()
    assert reply.status.code == status_code_pb2.SUCCESS
    assert list(reply.runner_items) == [item]
    (req_id,) = [value for key, value in call.call.initial_metadata() if key == "req_id"]
    assert req_id.startswith("local-") and len(req_id) == len("local-") + 32

    outputs = [output_request("item-1", "first"), output_request("item-1", "second")]
    for request in outputs:
        call.send(request)
    call.close()
    assert call.end() is None

    record = local_api.wait_call(plan_id, timeout=WAIT)
    assert record.kind == WORK
    assert record.plan_id == plan_id
    assert record.stream_start == call.start
    assert list(record.item_ids) == ["item-1"]
    assert list(record.outputs) == outputs
    assert record.replied and record.request_side_closed and record.finished
    assert record.end_reason == "completed"
    assert metadata_of(record) == [
        ("x-request-id", call.request_id, False, ""),
        ("authorization", "", True, token_digest("Key " + PAT)),
    ]
    assert local_api.outputs("item-1", timeout=WAIT) == outputs


def test_idle_call_is_held_until_an_item_is_queued(local_api, runner):
    call = runner()
    (waiting,) = local_api.calls(WORK, count=1, timeout=WAIT)
    assert waiting.plan_id == 0 and not waiting.replied and not waiting.finished
    assert waiting.stream_start == call.start

    item = make_item("late-item")
    plan_id = local_api.enqueue_item(item)
    assert list(call.next().runner_items) == [item]
    call.close()
    assert call.end() is None
    assert local_api.wait_call(plan_id, timeout=WAIT).call_index == waiting.call_index


def test_plans_are_served_in_order_one_per_call(local_api, runner):
    plan_ids = local_api.enqueue(*[make_plan(item=make_item(f"item-{n}")) for n in range(3)])
    served = []
    for _ in plan_ids:
        call = runner()
        served.append(call.next().runner_items[0].id)
        call.close()
        assert call.end() is None
    assert served == ["item-0", "item-1", "item-2"]
    records = local_api.wait_calls_of(plan_ids, timeout=WAIT)
    assert [r.item_ids[0] for r in records] == served


@pytest.mark.parametrize("batched", [True, False], ids=["one-enqueue", "enqueue-each"])
def test_every_waiting_call_gets_one_plan(local_api, runner, batched):
    # Plans wake waiting calls one each: no plan may be left queued while a call waits.
    calls = [runner() for _ in range(4)]
    local_api.calls(WORK, count=len(calls), timeout=WAIT)
    items = [make_item(f"waited-{n}") for n in range(len(calls))]
    if batched:
        plan_ids = local_api.enqueue(*[make_plan(item=item) for item in items])
    else:
        plan_ids = [local_api.enqueue_item(item) for item in items]
    served = [call.next().runner_items[0].id for call in calls]
    assert sorted(served) == sorted(item.id for item in items)
    for call in calls:
        call.close()
        assert call.end() is None
    records = local_api.wait_calls_of(plan_ids, timeout=WAIT)
    assert sorted(r.call_index for r in records) == [1, 2, 3, 4]


def test_output_wait_is_woken_by_its_own_call(local_api, runner):
    from concurrent.futures import ThreadPoolExecutor

    first, second = local_api.enqueue(make_plan(item=make_item("one")), make_plan(item=make_item("two")))
    one, two = runner(), runner()
    calls = {call.next().runner_items[0].id: call for call in (one, two)}
    with ThreadPoolExecutor(max_workers=2) as pool:
        waits = {
            name: pool.submit(local_api.wait_outputs, plan, 1, WAIT) for name, plan in (("one", first), ("two", second))
        }
        # Another call's outputs and end leave this wait waiting, not failed.
        calls["two"].send(output_request("two", "x"))
        calls["two"].close()
        assert calls["two"].end() is None
        assert waits["two"].result(timeout=WAIT).outputs[0].runner_item_id == "two"
        assert local_api.wait_call(second, timeout=WAIT).finished
        assert not waits["one"].done()
        calls["one"].send(output_request("one", "y"))
        (output,) = waits["one"].result(timeout=WAIT).outputs
    assert output.runner_item_id == "one"
    calls["one"].close()
    assert calls["one"].end() is None


@pytest.mark.parametrize(
    "code, description",
    [
        (status_code_pb2.SUCCESS, "Nothing to do"),  # an empty response
        (status_code_pb2.RUNNER_NEEDS_RETRY, "Retry"),
        (status_code_pb2.RUNNER_ITEM_CANCELLED, "Cancelled"),
        (status_code_pb2.RUNNER_STREAM_END, "End of stream"),
        (status_code_pb2.CONN_DOES_NOT_EXIST, "Replica gone"),
        (status_code_pb2.FAILURE, "Internal failure"),
    ],
)
def test_scripted_status_reply(local_api, runner, code, description):
    plan_id = local_api.enqueue_status(code, description)
    call = runner()
    reply = call.next()
    assert reply == make_response(code, description)
    assert len(reply.runner_items) == 0
    call.close()
    assert call.end() is None
    record = local_api.wait_call(plan_id, timeout=WAIT)
    assert record.replied and list(record.item_ids) == [] and list(record.outputs) == []


def test_response_with_several_items_and_cancelled_item(local_api, runner):
    cancelled = make_item("item-c")
    cancelled.processing_info.status.code = status_code_pb2.RUNNER_ITEM_CANCELLED
    response = make_response(status_code_pb2.SUCCESS, "Ok", [make_item("item-a"), make_item("item-b")])
    first = local_api.enqueue_response(response)
    second = local_api.enqueue_item(cancelled)

    call = runner()
    assert call.next() == response
    call.close()
    assert call.end() is None
    call = runner()
    assert call.next().runner_items[0].processing_info.status.code == status_code_pb2.RUNNER_ITEM_CANCELLED
    call.close()
    assert call.end() is None
    assert list(local_api.wait_call(first, timeout=WAIT).item_ids) == ["item-a", "item-b"]
    assert list(local_api.wait_call(second, timeout=WAIT).item_ids) == ["item-c"]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"metadata": [("req_id", "req-7"), ("tracing-span-info", "span-9")]},
         [("req_id", "req-7"), ("tracing-span-info", "span-9")]),
        ({"metadata": [("req_id", "one"), ("req_id", "two")]}, [("req_id", "one"), ("req_id", "two")]),
        ({"omit_req_id": True}, []),
    ],
)
def test_scripted_initial_metadata(local_api, runner, options, expected):
    local_api.enqueue_item(make_item("item-m"), **options)
    call = runner()
    call.next()
    assert [(m.key, m.value) for m in call.call.initial_metadata()] == expected


def test_delay_before_reply(local_api, runner):
    plan_id = local_api.enqueue_item(make_item("slow"), delay=0.3)
    call = runner()
    call.next()
    assert call.arrivals[0] - call.opened_at >= 0.3
    call.close()
    assert call.end() is None
    assert local_api.wait_call(plan_id, timeout=WAIT).end_reason == "completed"


@pytest.mark.parametrize(
    "options, abort_code, details, reason, replied",
    [
        ({"no_reply": True, "end": "reply", "abort": grpc.StatusCode.UNAVAILABLE, "abort_details": "going away"},
         grpc.StatusCode.UNAVAILABLE, "going away", "aborted with UNAVAILABLE", False),
        ({"item": make_item("item-x"), "end": "outputs", "outputs": 1, "abort": grpc.StatusCode.INTERNAL,
          "abort_details": "broken"},
         grpc.StatusCode.INTERNAL, "broken", "aborted with INTERNAL", True),
        ({"item": make_item("item-x"), "end": "outputs", "outputs": 1, "abort": grpc.StatusCode.DEADLINE_EXCEEDED},
         grpc.StatusCode.DEADLINE_EXCEEDED, "", "aborted with DEADLINE_EXCEEDED", True),
    ],
)
def test_scripted_abort(local_api, runner, options, abort_code, details, reason, replied):
    (plan_id,) = local_api.enqueue(make_plan(**options))
    call = runner()
    if replied:
        assert call.next().runner_items[0].id == "item-x"
        call.send(output_request("item-x", "only"))
    error = call.end()
    assert error is not None and error.code() == abort_code and error.details() == details
    record = local_api.wait_call(plan_id, timeout=WAIT)
    assert record.end_reason == reason and record.replied == replied
    assert len(record.outputs) == (1 if replied else 0)


def test_server_ends_call_early(local_api, runner):
    plan_id = local_api.enqueue_item(make_item("item-e"), end="reply")
    call = runner()
    assert call.next().runner_items[0].id == "item-e"
    assert call.end() is None  # while the runner still has its request side open
    record = local_api.wait_call(plan_id, timeout=WAIT)
    assert record.end_reason == "ended by the server after its reply"
    assert not record.request_side_closed


def test_stream_item_with_follow_up_messages(local_api, runner):
    first = make_item("stream-1", method="stream", texts=["part 0"])
    second = make_item("stream-1", method="stream", texts=["part 1"])
    third = make_item("stream-1", method="stream", texts=["part 2"])
    plan_id = local_api.enqueue_item(
        first, follow_ups=[follow_up(second, gap=0.1), follow_up(third, gap=0.2), stream_end(gap=0.05)]
    )
    call = runner()
    assert call.next().runner_items[0] == first
    call.send(output_request("stream-1", "out 0"))
    assert call.next().runner_items[0] == second
    call.send(output_request("stream-1", "out 1"))
    assert call.next().runner_items[0] == third
    end = call.next()
    assert end.status.code == status_code_pb2.RUNNER_STREAM_END and len(end.runner_items) == 0
    # The server keeps each gap between its sends; the client sees them at
    # arrival, where a late read of one message shortens the next gap by as
    # much (seen: 0.0497 s for 0.05 s), so allow a few milliseconds of that.
    jitter = 0.01
    gaps = [b - a for a, b in zip(call.arrivals, call.arrivals[1:])]
    assert gaps[0] >= 0.1 - jitter and gaps[1] >= 0.2 - jitter and gaps[2] >= 0.05 - jitter
    assert call.arrivals[-1] - call.arrivals[0] >= 0.35 - jitter

    local_api.wait_outputs(plan_id, 2, timeout=WAIT)
    call.send(output_request("stream-1", "out 2"))
    call.close()
    assert call.end() is None
    record = local_api.wait_call(plan_id, timeout=WAIT)
    assert [o.runner_item_outputs[0].multi_output_response.outputs[0].data.text.raw for o in record.outputs] == [
        "out 0", "out 1", "out 2"]
    assert record.end_reason == "completed"


def test_call_without_credentials_is_refused(local_api, runner):
    call = runner(with_credentials=False)
    error = call.end()
    assert error.code() == grpc.StatusCode.UNAUTHENTICATED
    assert local_api.calls(WORK) == []


def test_first_request_must_start_the_stream(local_api, runner):
    call = runner(start=stream_start(code=status_code_pb2.SUCCESS))
    error = call.end()
    assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert "RUNNER_STREAM_START" in error.details()


# -- the control connection ----------------------------------------------------


def test_control_stream_carries_cancellations(local_api, runner):
    plan_id = local_api.enqueue_item(make_item("work-1"))
    control = runner(start=stream_start("control-runner-1", description="Control connection"))
    (record,) = local_api.control_calls(count=1, timeout=WAIT)
    assert record.kind == CONTROL and record.plan_id == 0
    assert record.stream_start.runner_id == "control-runner-1"

    assert local_api.cancel("work-7", timeout=WAIT) == 1
    message = control.next()
    assert len(message.runner_items) == 1
    cancelled = message.runner_items[0]
    assert cancelled.id == "work-7"
    assert cancelled.processing_info.status.code == status_code_pb2.RUNNER_ITEM_CANCELLED

    two_items = make_response(status_code_pb2.SUCCESS, "Ok", [make_item("a"), make_item("b")])
    assert local_api.send_control(two_items, timeout=WAIT) == 1
    assert control.next() == two_items

    # The control call took no plan: a work call still gets the item.
    work = runner()
    assert work.next().runner_items[0].id == "work-1"
    work.close()
    assert work.end() is None
    assert local_api.wait_call(plan_id, timeout=WAIT).kind == WORK

    assert local_api.end_control_calls() == 1
    assert control.end() is None
    (record,) = local_api.control_calls()
    assert record.finished and record.control_messages_sent == 2 and record.end_reason == "ended by the server"


def test_cancel_without_control_stream_reaches_nobody(local_api):
    assert local_api.cancel("nobody", timeout=0.2) == 0


# -- annotations and metrics -------------------------------------------------------


def notice(name, input_id="input-1"):
    annotation = resources_pb2.Annotation(input_id=input_id, task_id="task-1")
    annotation.status.code = status_code_pb2.ANNOTATION_SUCCESS
    annotation.data.metadata.update({"runner_notice": name})
    annotation.worker.model.model_version.id = "version-1"
    return annotation


@pytest.fixture
def inputs(local_api):
    client = Inputs(user_id="user-1", app_id="app-1", pat=PAT, base_url=local_api.base_url)
    yield client
    client._channel.close()


def test_annotation_upload_is_recorded(local_api, inputs):
    batch = [notice("task-active"), notice("empty-frames")]
    assert inputs.upload_annotations(batch, show_log=False) == []
    (call,) = local_api.annotation_calls(min_annotations=2, notice="empty-frames", timeout=WAIT)
    assert call.succeeded and list(call.failed_indices) == []
    assert list(call.request.annotations) == batch
    assert call.request.user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="app-1")
    assert metadata_of(call) == [("authorization", "", True, token_digest("Key " + PAT))]
    assert local_api.annotations() == batch


def test_annotation_upload_failures(local_api, inputs):
    batch = [notice("a"), notice("b"), notice("c")]

    local_api.fail_annotations(failed_indices=[0, 2])
    assert inputs.upload_annotations(batch) == [batch[0], batch[2]]

    local_api.fail_annotations(status=status_pb2.Status(code=status_code_pb2.FAILURE, description="Store down"))
    with pytest.raises(ApiError, match="Store down") as raised:
        inputs.upload_annotations(batch)
    assert raised.value.status.code == status_code_pb2.FAILURE

    local_api.fail_annotations(abort=grpc.StatusCode.UNAVAILABLE, abort_details="no store")
    with pytest.raises(grpc.RpcError) as raised:
        inputs.upload_annotations(batch)
    assert raised.value.code() == grpc.StatusCode.UNAVAILABLE

    assert inputs.upload_annotations(batch) == []  # the scripts are used up
    calls = local_api.annotation_calls()
    assert [(c.succeeded, list(c.failed_indices)) for c in calls] == [
        (False, [0, 2]), (False, []), (False, []), (True, [])]
    assert local_api.annotations() == [batch[1]] + batch


def test_a_script_with_a_notice_waits_for_an_upload_carrying_it(local_api, inputs):
    local_api.fail_annotations(times=2, abort=grpc.StatusCode.UNAVAILABLE, notice="task-completed")
    assert inputs.upload_annotations([notice("task-active")]) == []  # passes the script by
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as raised:
            inputs.upload_annotations([notice("empty-frames"), notice("task-completed")])
        assert raised.value.code() == grpc.StatusCode.UNAVAILABLE
    assert inputs.upload_annotations([notice("task-completed")]) == []
    assert [c.succeeded for c in local_api.annotation_calls()] == [True, False, False, True]


def test_task_metrics_are_recorded(local_api, inputs):
    metrics = resources_pb2.RunnerReplicaTaskMetrics(task_id="task-1", frames_processed=12, annotations_failed=5)
    metrics.start_frame_time.value = 0
    metrics.avg_upload_latency.FromMilliseconds(412)
    request = service_pb2.PostRunnerReplicaTaskMetricsRequest(
        user_app_id=inputs.user_app_id, runner_replica_task_metrics=[metrics]
    )
    # As the metrics uploader calls it: no metadata of its own.
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.SUCCESS

    local_api.fail_metrics(status=status_code_pb2.FAILURE)
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.FAILURE
    local_api.fail_metrics(abort=grpc.StatusCode.INTERNAL)
    with pytest.raises(grpc.RpcError) as raised:
        inputs.STUB.PostRunnerReplicaTaskMetrics(request)
    assert raised.value.code() == grpc.StatusCode.INTERNAL

    calls = local_api.metrics_calls(min_calls=3, timeout=WAIT)
    assert [c.succeeded for c in calls] == [True, False, False]
    assert calls[0].request == request
    assert calls[0].request.runner_replica_task_metrics[0].HasField("start_frame_time")
    assert metadata_of(calls[0]) == [("authorization", "", True, token_digest("Key " + PAT))]


def test_held_annotation_upload_answers_as_scripted_after_the_hold(local_api, inputs):
    batch = [notice("a"), notice("b")]
    local_api.fail_annotations(failed_indices=[1], delay=0.2)
    started = time.monotonic()
    assert inputs.upload_annotations(batch) == [batch[1]]
    assert time.monotonic() - started >= 0.2
    (call,) = local_api.annotation_calls()
    assert not call.abandoned and list(call.failed_indices) == [1]
    assert local_api.annotations() == [batch[0]]


def test_hold_ends_when_the_caller_gives_up(local_api, inputs):
    """A call held far longer than its deadline: the caller sees DEADLINE_EXCEEDED, the
    server records the call as abandoned (nothing accepted) as soon as the caller left,
    and the next call is served normally."""
    batch = [notice("held")]
    local_api.delay_annotations(3600)
    with pytest.raises(grpc.RpcError) as raised:
        inputs.STUB.PostAnnotations(
            service_pb2.PostAnnotationsRequest(user_app_id=inputs.user_app_id, annotations=batch), timeout=0.3)
    assert raised.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    (call,) = local_api.annotation_calls(min_calls=1, timeout=WAIT)
    assert call.abandoned and not call.succeeded and list(call.request.annotations) == batch
    assert local_api.annotations() == []
    assert inputs.upload_annotations(batch) == []
    assert local_api.annotations(min_annotations=1, notice="held", timeout=WAIT) == batch

    request = service_pb2.PostRunnerReplicaTaskMetricsRequest(user_app_id=inputs.user_app_id)
    local_api.delay_metrics(3600, times=1)
    local_api.fail_metrics(status=status_code_pb2.FAILURE, delay=0.1)
    with pytest.raises(grpc.RpcError) as raised:
        inputs.STUB.PostRunnerReplicaTaskMetrics(request, timeout=0.3)
    assert raised.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request, timeout=WAIT).status.code == status_code_pb2.FAILURE
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request, timeout=WAIT).status.code == status_code_pb2.SUCCESS
    calls = local_api.metrics_calls(min_calls=3, timeout=WAIT)
    assert [(c.abandoned, c.succeeded) for c in calls] == [(True, False), (False, False), (False, True)]


def test_server_stop_and_reset_release_held_calls(local_api_process):
    child = local_api_process
    client = Inputs(user_id="user-1", app_id="app-1", pat=PAT, base_url=child.api.base_url)
    request = service_pb2.PostRunnerReplicaTaskMetricsRequest(user_app_id=client.user_app_id)
    try:
        # A reset ends the hold and the call is answered as usual.
        child.api.delay_metrics(3600)
        future = client.STUB.PostRunnerReplicaTaskMetrics.future(request, timeout=60)
        assert child.api.wait_held("metrics", timeout=WAIT) == 1
        child.api.reset()
        assert future.result(timeout=WAIT).status.code == status_code_pb2.SUCCESS
        assert child.api.wait_held("metrics", count=0, timeout=WAIT) == 0

        # A held call does not keep the server from stopping on SIGTERM.
        child.api.delay_annotations(3600)
        batch = service_pb2.PostAnnotationsRequest(user_app_id=client.user_app_id, annotations=[notice("x")])
        future = client.STUB.PostAnnotations.future(batch, timeout=60)
        assert child.api.wait_held("annotations", timeout=WAIT) == 1
        assert child.terminate() == 0
        try:
            future.result(timeout=WAIT)
        except grpc.RpcError as e:
            assert e.code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED)
    finally:
        client._channel.close()


# -- the listener going away and coming back ---------------------------------------


def test_listener_stop_and_restart(local_api, runner):
    waiting = runner()
    local_api.calls(WORK, count=1, timeout=WAIT)
    address = local_api.work_address

    local_api.stop_listener()
    assert waiting.end().code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED)
    refused = runner()
    assert refused.end().code() == grpc.StatusCode.UNAVAILABLE

    assert local_api.start_listener() == address
    plan_id = local_api.enqueue_item(make_item("after-restart"))
    call = runner()
    assert call.next().runner_items[0].id == "after-restart"
    call.close()
    assert call.end() is None
    assert local_api.wait_call(plan_id, timeout=WAIT).end_reason == "completed"
    assert [c.finished for c in local_api.calls(WORK)] == [True, True]


def test_reset_forgets_everything(local_api, runner):
    local_api.enqueue_item(make_item("forgotten"))
    call = runner()
    call.next()
    call.close()
    call.end()
    local_api.reset()
    assert local_api.calls(WORK) == [] and local_api.annotation_calls() == []
    waiting = runner()
    (record,) = local_api.calls(WORK, count=1, timeout=WAIT)
    assert record.call_index == 1 and record.plan_id == 0
    waiting.dispose()


def test_wait_for_unserved_plan_times_out(local_api):
    plan_id = local_api.enqueue_status(status_code_pb2.SUCCESS)
    with pytest.raises(TimeoutError):
        local_api.wait_call(plan_id, timeout=0.2)


def test_server_process_announces_and_stops_on_sigterm():
    import sys

    from vantor_local_api.process import LocalApiProcess

    child = LocalApiProcess(python=sys.executable, startup_timeout=30)
    try:
        work_host, _, work_port = child.work_address.rpartition(":")
        admin_host, _, admin_port = child.admin_address.rpartition(":")
        assert work_host == admin_host == "127.0.0.1" and int(work_port) > 0 and int(admin_port) > 0
        assert work_port != admin_port
    finally:
        assert child.terminate() == 0


def test_server_refuses_non_loopback_addresses():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-m", "vantor_local_api", "--host", "0.0.0.0"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and done.stdout == ""
    assert "loopback addresses only" in done.stderr
