"""Client of the local API server's admin service.

    api = LocalApi("127.0.0.1:40001", work_address="127.0.0.1:40000")
    plan_id = api.enqueue_item(make_item("item-1", texts=["hello"]))
    record = api.wait_call(plan_id, timeout=10)
    outputs = record.outputs       # PostRunnerItemOutputsRequest messages, in order
"""

import hashlib

import grpc

from vantor_grpc.grpc.api import resources_pb2, service_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api import admin_pb2, admin_pb2_grpc

DEFAULT_TIMEOUT = 10.0
# Extra time the admin call itself gets beyond the wait it asks for.
_RPC_MARGIN = 10.0

WORK = admin_pb2.CallRecord.WORK
CONTROL = admin_pb2.CallRecord.CONTROL

_ENDINGS = {
    "runner": admin_pb2.Ending.RUNNER_CLOSES,
    "reply": admin_pb2.Ending.AFTER_REPLY,
    "outputs": admin_pb2.Ending.AFTER_OUTPUTS,
}
_METHODS = {
    "unary": resources_pb2.UNARY_UNARY,
    "generate": resources_pb2.UNARY_STREAMING,
    "stream": resources_pb2.STREAMING_STREAMING,
}


def token_digest(value):
    """The digest under which the server records a credential's metadata value."""
    return hashlib.sha256(value.encode("utf-8")).hexdigest()


def make_item(item_id, method="unary", texts=(), inputs=None):
    """A work item: `method` is "unary", "generate", "stream" or a RunnerMethodType value."""
    item = resources_pb2.RunnerItem(id=item_id)
    item.processing_info.runner_method_type = _METHODS.get(method, method)
    request = item.post_model_outputs_request
    if inputs is not None:
        request.inputs.extend(inputs)
    for index, text in enumerate(texts):
        request.inputs.add(id=f"{item_id}-input-{index}").data.text.raw = text
    return item


def make_response(code=status_code_pb2.SUCCESS, description="", items=()):
    """A MultiRunnerItemResponse with a status and the given items."""
    return service_pb2.MultiRunnerItemResponse(
        status=status_pb2.Status(code=code, description=description), runner_items=list(items)
    )


def stream_end(gap=0.0):
    """The follow-up that ends the request stream of a stream item."""
    return follow_up(make_response(status_code_pb2.RUNNER_STREAM_END, "End of stream"), gap)


def follow_up(message, gap=0.0):
    """A further message of a call, sent `gap` seconds after the previous one.

    `message` is a RunnerItem (sent in a SUCCESS response) or a whole
    MultiRunnerItemResponse.
    """
    if isinstance(message, resources_pb2.RunnerItem):
        return admin_pb2.FollowUp(gap_seconds=gap, item=message)
    return admin_pb2.FollowUp(gap_seconds=gap, response=message)


def _code_number(code):
    if code is None:
        return 0
    if isinstance(code, grpc.StatusCode):
        return code.value[0]
    return int(code)


def make_plan(item=None, response=None, no_reply=False, metadata=None, omit_req_id=False, delay=0.0,
              follow_ups=(), end="runner", outputs=0, abort=None, abort_details=""):
    """A call plan.

    Reply with `item` (a SUCCESS response holding it), with a whole
    `response`, or with nothing (`no_reply`). `metadata`: initial metadata
    pairs (default: a fresh "req_id" unless `omit_req_id`). `delay`: seconds
    before the reply. `follow_ups`: further messages (see `follow_up`).
    `end`: "runner" (serve until the runner ends its request side),
    "reply" (end right after the reply and follow-ups) or "outputs" (end
    once `outputs` outputs arrived). `abort`: end with this gRPC status code
    instead of OK.
    """
    replies = sum(x is not None and x is not False for x in (item, response, no_reply or None))
    if replies != 1:
        raise ValueError("give exactly one of item, response, no_reply")
    plan = admin_pb2.CallPlan(
        omit_req_id=omit_req_id,
        delay_seconds=delay,
        follow_ups=list(follow_ups),
        ending=admin_pb2.Ending(
            when=_ENDINGS[end], outputs=outputs, abort_code=_code_number(abort), abort_details=abort_details
        ),
    )
    if item is not None:
        plan.item.CopyFrom(item)
    elif response is not None:
        plan.response.CopyFrom(response)
    else:
        plan.no_reply = True
    for key, value in metadata or ():
        plan.initial_metadata.add(key=key, value=value)
    return plan


class LocalApi:
    """Admin client of one local API server."""

    def __init__(self, admin_address, work_address=None, default_timeout=DEFAULT_TIMEOUT):
        self.admin_address = admin_address
        self.work_address = work_address
        self.default_timeout = default_timeout
        self._channel = grpc.insecure_channel(admin_address)
        self._stub = admin_pb2_grpc.AdminStub(self._channel)

    @property
    def base_url(self):
        """The API base URL of the work listener, for clients and runners."""
        return "http://" + self.work_address

    def close(self):
        self._channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _timeout(self, timeout):
        return self.default_timeout if timeout is None else timeout

    def _call(self, method, request, wait=0.0):
        return method(request, timeout=wait + _RPC_MARGIN)

    # -- plans --------------------------------------------------------------

    def enqueue(self, *plans):
        """Queue call plans; returns their ids in order."""
        response = self._call(self._stub.Enqueue, admin_pb2.EnqueueRequest(plans=list(plans)))
        return list(response.plan_ids)

    def enqueue_item(self, item, **options):
        """Queue one work item (see `make_plan` for the options); returns the plan id."""
        return self.enqueue(make_plan(item=item, **options))[0]

    def enqueue_response(self, response, **options):
        return self.enqueue(make_plan(response=response, **options))[0]

    def enqueue_status(self, code, description="", **options):
        """Queue a reply that has this status and no items."""
        return self.enqueue_response(make_response(code, description), **options)

    # -- work calls ---------------------------------------------------------

    def wait_calls_of(self, plan_ids, timeout=None, omit_outputs=False):
        """The finished calls that took these plans, in plan order."""
        timeout = self._timeout(timeout)
        response = self._call(
            self._stub.WaitPlans,
            admin_pb2.WaitPlansRequest(plan_ids=list(plan_ids), timeout_seconds=timeout, omit_outputs=omit_outputs),
            timeout,
        )
        if response.timed_out:
            raise TimeoutError(f"plans {list(plan_ids)} not served within {timeout} s")
        return list(response.calls)

    def wait_call(self, plan_id, timeout=None):
        """The finished call that took this plan (a CallRecord)."""
        return self.wait_calls_of([plan_id], timeout)[0]

    def wait_item(self, item_id, timeout=None):
        """The latest finished call that handed out this item id."""
        timeout = self._timeout(timeout)
        response = self._call(
            self._stub.WaitItem, admin_pb2.WaitItemRequest(item_id=item_id, timeout_seconds=timeout), timeout
        )
        if response.timed_out:
            raise TimeoutError(f"item {item_id!r} not completed within {timeout} s")
        return response.calls[-1]

    def outputs(self, item_id, timeout=None):
        """What the runner posted for this item, in order (the stream-start request excluded)."""
        return list(self.wait_item(item_id, timeout).outputs)

    def wait_outputs(self, plan_id, count, timeout=None):
        """The call of this plan once it has collected `count` outputs."""
        timeout = self._timeout(timeout)
        response = self._call(
            self._stub.WaitOutputs,
            admin_pb2.WaitOutputsRequest(plan_id=plan_id, count=count, timeout_seconds=timeout),
            timeout,
        )
        if response.timed_out:
            raise TimeoutError(f"plan {plan_id}: fewer than {count} outputs within {timeout} s")
        return response.calls[0]

    def calls(self, kind=WORK, count=0, timeout=None, omit_outputs=False):
        """The calls of a kind so far, after waiting until at least `count` have started."""
        timeout = self._timeout(timeout) if count else 0.0
        response = self._call(
            self._stub.WaitCalls,
            admin_pb2.WaitCallsRequest(kind=kind, count=count, timeout_seconds=timeout, omit_outputs=omit_outputs),
            timeout,
        )
        if response.timed_out:
            raise TimeoutError(f"fewer than {count} calls within {timeout} s")
        return list(response.calls)

    def control_calls(self, count=0, timeout=None):
        return self.calls(CONTROL, count, timeout)

    # -- control connections ------------------------------------------------

    def _send_control(self, request, timeout):
        request.timeout_seconds = self._timeout(timeout)
        return self._call(self._stub.SendControl, request, request.timeout_seconds).calls

    def cancel(self, item_id, timeout=None):
        """Send a cancellation of this item on every open control call (waiting for one);
        returns how many calls it went out on."""
        return self._send_control(admin_pb2.SendControlRequest(cancel_item_id=item_id), timeout)

    def send_control(self, response, timeout=None):
        """Send any MultiRunnerItemResponse on the open control calls."""
        return self._send_control(admin_pb2.SendControlRequest(response=response), timeout)

    def end_control_calls(self, timeout=0.0):
        """End the open control calls (with OK); returns how many there were."""
        return self._send_control(admin_pb2.SendControlRequest(end_calls=True), timeout)

    # -- annotations and metrics --------------------------------------------

    def _script(self, method, times, abort, abort_details, status, failed_indices, delay, notice=""):
        request = admin_pb2.ScriptUnaryRequest(
            method=method,
            times=times,
            abort_code=_code_number(abort),
            abort_details=abort_details,
            failed_indices=list(failed_indices),
            delay_seconds=delay,
            notice=notice,
        )
        if status is not None:
            request.status.CopyFrom(status if isinstance(status, status_pb2.Status) else status_pb2.Status(code=status))
        self._call(self._stub.ScriptUnary, request)

    def fail_annotations(self, times=1, abort=None, abort_details="", status=None, failed_indices=(),
                         delay=0.0, notice=""):
        """Make the next `times` annotation uploads fail: abort with a gRPC code, answer with a
        status, or report the annotations at `failed_indices` as failed; each after holding
        the call `delay` seconds. With `notice`, only uploads carrying that notice count."""
        self._script(admin_pb2.ScriptUnaryRequest.POST_ANNOTATIONS, times, abort, abort_details, status,
                     failed_indices, delay, notice)

    def delay_annotations(self, seconds, times=1):
        """Hold each of the next `times` annotation uploads `seconds` before it succeeds; a
        caller that gives up meanwhile leaves an abandoned record, nothing accepted."""
        self.fail_annotations(times=times, delay=seconds)

    def fail_metrics(self, times=1, abort=None, abort_details="", status=None, delay=0.0):
        """Make the next `times` metrics calls fail (abort or status), each after `delay` seconds."""
        self._script(admin_pb2.ScriptUnaryRequest.POST_RUNNER_REPLICA_TASK_METRICS, times, abort,
                     abort_details, status, (), delay)

    def delay_metrics(self, seconds, times=1):
        """Hold each of the next `times` metrics calls `seconds` before it succeeds."""
        self.fail_metrics(times=times, delay=seconds)

    def annotation_calls(self, min_annotations=0, notice="", timeout=None, min_calls=0):
        """Every finished annotation upload so far (AnnotationCall records), after waiting
        until `min_annotations` annotations were accepted, if given a notice of that name,
        and `min_calls` uploads finished."""
        wait = self._timeout(timeout) if (min_annotations or notice or min_calls) else 0.0
        response = self._call(
            self._stub.WaitAnnotations,
            admin_pb2.WaitAnnotationsRequest(min_annotations=min_annotations, notice=notice, timeout_seconds=wait,
                                             min_calls=min_calls),
            wait,
        )
        if response.timed_out:
            raise TimeoutError(f"annotations (at least {min_annotations}, notice {notice!r}, {min_calls} calls) "
                               f"not seen within {wait} s")
        return list(response.calls)

    def annotations(self, min_annotations=0, notice="", timeout=None):
        """The accepted annotations so far, in upload order."""
        accepted = []
        for call in self.annotation_calls(min_annotations, notice, timeout):
            failed = set(call.failed_indices)
            if call.succeeded or (failed and not call.abandoned):
                accepted.extend(a for i, a in enumerate(call.request.annotations) if i not in failed)
        return accepted

    def metrics_calls(self, min_calls=0, timeout=None):
        """Every finished metrics call so far (MetricsCall records), after waiting until
        there are `min_calls`."""
        wait = self._timeout(timeout) if min_calls else 0.0
        response = self._call(
            self._stub.WaitMetrics, admin_pb2.WaitMetricsRequest(min_calls=min_calls, timeout_seconds=wait), wait
        )
        if response.timed_out:
            raise TimeoutError(f"fewer than {min_calls} metrics uploads within {wait} s")
        return list(response.calls)

    def wait_held(self, kind, count=1, timeout=None):
        """Wait until `count` calls of `kind` ("annotations" or "metrics") are held by a
        script at once; returns how many are held."""
        wait = self._timeout(timeout)
        if kind == "annotations":
            method, request = self._stub.WaitAnnotations, admin_pb2.WaitAnnotationsRequest(
                min_holding=count, timeout_seconds=wait)
        elif kind == "metrics":
            method, request = self._stub.WaitMetrics, admin_pb2.WaitMetricsRequest(
                min_holding=count, timeout_seconds=wait)
        else:
            raise ValueError(f"kind must be 'annotations' or 'metrics', not {kind!r}")
        response = self._call(method, request, wait)
        if response.timed_out:
            raise TimeoutError(f"fewer than {count} held {kind} calls within {wait} s")
        return response.holding

    # -- server -------------------------------------------------------------

    def stop_listener(self):
        """Stop the work listener: open calls are cancelled and new ones refused."""
        self._call(self._stub.SetListener, admin_pb2.SetListenerRequest(serving=False), 30.0)

    def start_listener(self):
        """Listen again on the same work port."""
        response = self._call(self._stub.SetListener, admin_pb2.SetListenerRequest(serving=True), 30.0)
        self.work_address = response.work_address
        return self.work_address

    def reset(self):
        """Forget every plan, record and script."""
        self._call(self._stub.Reset, admin_pb2.Empty())
