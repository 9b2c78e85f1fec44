"""The local API server: the platform's side of the runner protocols.

Work calls (`ProcessRunnerItems`) follow call plans that tests queue through
the admin service: each call reads the runner's stream-start request, takes
the oldest plan (waiting while there is none, like a long poll), answers as
the plan says and collects every request the runner posts afterwards. Calls
whose runner id begins with "control-" are control connections: they stay
open and carry the cancellations that tests send.

Annotation uploads and task metrics are recorded and can be made to fail or
to hang for a while.
Everything binds to loopback addresses only.
"""

import hashlib
import itertools
import threading
import time
import uuid
from collections import deque
from concurrent import futures
from queue import SimpleQueue

import grpc

from vantor_grpc.grpc.api import service_pb2, service_pb2_grpc
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api import admin_pb2, admin_pb2_grpc

CONTROL_PREFIX = "control-"
REQ_ID_KEY = "req_id"
CREDENTIAL_KEYS = ("authorization", "x-vantor-session-token")
_SENSITIVE_PARTS = ("authorization", "token", "secret", "password", "api-key")

_MAX_MESSAGE_LENGTH = 512 * 1024 * 1024
_SERVER_OPTIONS = (
    ("grpc.max_send_message_length", _MAX_MESSAGE_LENGTH),
    ("grpc.max_receive_message_length", _MAX_MESSAGE_LENGTH),
    ("grpc.so_reuseport", 1),
)
_MAX_WAIT = 3600.0
_GRPC_CODES = {code.value[0]: code for code in grpc.StatusCode}

Method = admin_pb2.ScriptUnaryRequest.Method
_WORK = admin_pb2.CallRecord.WORK
_CONTROL = admin_pb2.CallRecord.CONTROL
_AFTER_REPLY = admin_pb2.Ending.AFTER_REPLY
_AFTER_OUTPUTS = admin_pb2.Ending.AFTER_OUTPUTS
_RUNNER_STREAM_START = status_code_pb2.RUNNER_STREAM_START
_SUCCESS = status_code_pb2.SUCCESS

_TERMINATED = object()
_END = object()


def _is_sensitive(key):
    key = key.lower()
    return any(part in key for part in _SENSITIVE_PARTS)


def _metadata_entries(pairs):
    """Call metadata as records; credentials are kept as digests only."""
    entries = []
    for key, value in pairs or ():
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        if _is_sensitive(key):
            digest = hashlib.sha256(value.encode("utf-8")).hexdigest()
            entries.append(admin_pb2.MetadataEntry(key=key, redacted=True, sha256=digest))
        else:
            entries.append(admin_pb2.MetadataEntry(key=key, value=value))
    return entries


def _has_credentials(pairs):
    return any(key in CREDENTIAL_KEYS and value for key, value in pairs or ())


def _grpc_code(number):
    try:
        return _GRPC_CODES[number]
    except KeyError:
        raise ValueError(f"unknown gRPC status code {number}") from None


def _wait_limit(seconds):
    if seconds <= 0:
        return 0.0
    return min(seconds, _MAX_WAIT)


def _caller_gave_up():
    """The answer to a held unary call whose caller stopped waiting (nobody reads it)."""
    return status_pb2.Status(code=status_code_pb2.FAILURE, description="The caller gave up")


class _Call:
    """One ProcessRunnerItems call, as the admin side sees it."""

    __slots__ = (
        "index", "kind", "plan_id", "metadata", "stream_start", "replied", "item_ids", "outputs",
        "request_side_closed", "finished", "end_reason", "started_at", "finished_at",
        "control_messages_sent", "terminated", "reader_done", "cond",
    )

    def __init__(self, index, kind, metadata, stream_start, lock):
        self.index = index
        self.kind = kind
        self.plan_id = 0
        self.metadata = metadata  # raw pairs; turned into records when read
        self.stream_start = stream_start
        self.replied = False
        self.item_ids = []
        self.outputs = []
        self.request_side_closed = False
        self.finished = False
        self.end_reason = ""
        self.started_at = time.time()
        self.finished_at = 0.0
        self.control_messages_sent = 0
        self.terminated = threading.Event()
        self.reader_done = False
        # The call's own serving thread waits on this (for a plan, for its
        # reader), so a change to one call wakes only that call.
        self.cond = threading.Condition(lock)

    def to_proto(self, include_outputs=True):
        record = admin_pb2.CallRecord(
            call_index=self.index,
            kind=self.kind,
            plan_id=self.plan_id,
            metadata=_metadata_entries(self.metadata),
            stream_start=self.stream_start,
            replied=self.replied,
            item_ids=self.item_ids,
            request_side_closed=self.request_side_closed,
            finished=self.finished,
            end_reason=self.end_reason,
            started_at=self.started_at,
            finished_at=self.finished_at,
            control_messages_sent=self.control_messages_sent,
        )
        if include_outputs:
            record.outputs.extend(self.outputs)
        return record


class _ControlCall:
    __slots__ = ("call", "queue")

    def __init__(self, call):
        self.call = call
        self.queue = SimpleQueue()


class _UnaryScript:
    __slots__ = ("remaining", "request")

    def __init__(self, request):
        self.remaining = max(1, request.times)
        self.request = request


# What an admin wait can depend on. A change notifies only the waits that
# registered for its topic, so the cost of a change does not grow with the
# number of open calls or pending admin requests.
def _finished_topic(plan_id):
    return ("finished", plan_id)


def _outputs_topic(plan_id):
    return ("outputs", plan_id)


def _item_topic(item_id):
    return ("item", item_id)


def _calls_topic(kind):
    return ("calls", kind)


def _call_topic(call):
    return ("call", call.index)


_CONTROLS_TOPIC = ("controls",)
_ANNOTATIONS_TOPIC = ("annotations",)
_METRICS_TOPIC = ("metrics",)


class State:
    """Everything the server knows; shared by the work and admin services."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stopping = False
        # Work calls waiting for a plan, oldest first (dict as an ordered set).
        # An enqueued plan wakes one of them; the waker removes it, so a second
        # plan wakes the next call rather than the same one again.
        self.plan_waiters = {}
        # topic -> conditions of the admin waits that depend on it
        self.topic_waiters = {}
        # Events of the unary calls that a script holds; set to end the hold
        # early (reset, server stop).
        self.holds = set()
        self.holding = {Method.POST_ANNOTATIONS: 0, Method.POST_RUNNER_REPLICA_TASK_METRICS: 0}
        self._reset_locked()

    def _reset_locked(self):
        self.plans = deque()
        self.plan_ids = itertools.count(1)
        self.known_plans = set()
        self.call_indexes = itertools.count(1)
        self.calls = []
        self.calls_by_plan = {}
        self.calls_by_item = {}
        self.controls = []
        self.annotation_calls = []
        self.accepted_annotations = 0
        self.accepted_notices = set()
        self.metrics_calls = []
        self.scripts = {Method.POST_ANNOTATIONS: deque(), Method.POST_RUNNER_REPLICA_TASK_METRICS: deque()}
        self.annotation_ids = itertools.count(1)

    # -- wake-ups (with the lock held) ----------------------------------------

    def _notify(self, topic):
        conds = self.topic_waiters.get(topic)
        if conds:
            for cond in conds:
                cond.notify()

    def _notify_all_waiters(self):
        for conds in self.topic_waiters.values():
            for cond in conds:
                cond.notify()
        self._wake_plan_waiters(len(self.plan_waiters))

    def _wake_plan_waiters(self, count):
        waiters = self.plan_waiters
        while count > 0 and waiters:
            call = next(iter(waiters))
            del waiters[call]
            call.cond.notify()
            count -= 1

    def release_holds(self):
        """End every scripted hold of a unary call at once (lock held)."""
        for event in self.holds:
            event.set()

    def plans_added(self):
        """Wake as many plan-waiting calls as there are plans (lock held)."""
        self._wake_plan_waiters(len(self.plans))

    def reset(self):
        with self.lock:
            for control in self.controls:
                control.queue.put(_END)
            self.release_holds()
            self._reset_locked()
            self._notify_all_waiters()

    # -- calls ---------------------------------------------------------------

    def new_call(self, kind, metadata, stream_start):
        with self.lock:
            call = _Call(next(self.call_indexes), kind, metadata, stream_start, self.lock)
            self.calls.append(call)
            self._notify(_calls_topic(kind))
            return call

    def terminated(self, call):
        call.terminated.set()
        with self.lock:
            self.plan_waiters.pop(call, None)
            call.cond.notify_all()
            self._notify(_call_topic(call))

    def finish(self, call, reason):
        with self.lock:
            if not call.finished:
                call.finished = True
                call.finished_at = time.time()
                call.end_reason = reason
                if call.plan_id:
                    self._notify(_finished_topic(call.plan_id))
                for item_id in call.item_ids:
                    self._notify(_item_topic(item_id))

    def take_plan(self, call, deadline):
        """The oldest plan, waiting for one; None when the call ended or the server stops."""
        with self.lock:
            try:
                while not self.plans:
                    if call.terminated.is_set() or self.stopping:
                        return None
                    timeout = None if deadline is None else deadline - time.monotonic()
                    if timeout is not None and timeout <= 0:
                        return None
                    self.plan_waiters[call] = None
                    call.cond.wait(_MAX_WAIT if timeout is None else min(timeout, _MAX_WAIT))
            finally:
                # Woken by a timeout rather than by a plan: no longer waiting.
                self.plan_waiters.pop(call, None)
            plan_id, plan = self.plans.popleft()
            call.plan_id = plan_id
            self.calls_by_plan[plan_id] = call
            # A plan taken by a call that was not woken for it leaves the
            # waiter that was woken to wait again; and a plan still queued
            # while calls wait must wake one of them.
            if self.plans:
                self.plans_added()
            self._notify(_finished_topic(plan_id))
            self._notify(_outputs_topic(plan_id))
            return plan

    def set_items(self, call, item_ids):
        with self.lock:
            call.item_ids = list(item_ids)
            for item_id in call.item_ids:
                self.calls_by_item.setdefault(item_id, []).append(call)
                self._notify(_item_topic(item_id))

    def mark_replied(self, call):
        with self.lock:
            call.replied = True

    def add_output(self, call, request):
        with self.lock:
            call.outputs.append(request)
            call.cond.notify()
            self._notify(_outputs_topic(call.plan_id))
            return len(call.outputs)

    def read_outputs(self, call, request_iterator, limit=0):
        """Collect the runner's requests until it ends its request side (or `limit` of them)."""
        try:
            for request in request_iterator:
                if self.add_output(call, request) == limit:
                    return
            with self.lock:
                call.request_side_closed = True
        except Exception:  # the call was cancelled or ended
            pass
        finally:
            with self.lock:
                call.reader_done = True
                call.cond.notify_all()

    def wait_reader(self, call, outputs=0):
        """Wait until the reader is done (or has `outputs` outputs)."""
        with self.lock:
            while not call.reader_done and not (outputs and len(call.outputs) >= outputs):
                if call.terminated.is_set():
                    return
                call.cond.wait(_MAX_WAIT)

    # -- control connections ------------------------------------------------

    def add_control(self, control):
        with self.lock:
            self.controls.append(control)
            self._notify(_CONTROLS_TOPIC)

    def remove_control(self, control):
        with self.lock:
            if control in self.controls:
                self.controls.remove(control)

    def control_sent(self, call, sent):
        with self.lock:
            call.control_messages_sent += 1
            sent.set()
            self._notify(_call_topic(call))

    def open_controls(self, timeout):
        result = []

        def found():
            result[:] = [c for c in self.controls if not c.call.terminated.is_set()]
            return bool(result)

        self.wait_for(found, timeout, (_CONTROLS_TOPIC,))
        return result

    # -- admin waits --------------------------------------------------------

    def wait_for(self, predicate, timeout, topics):
        """Wait until predicate() holds; returns whether it does.

        `topics` name every change that can make the predicate true; only
        those changes (and a reset) wake this wait.
        """
        deadline = time.monotonic() + _wait_limit(timeout)
        with self.lock:
            if predicate():
                return True
            cond = threading.Condition(self.lock)
            topics = list(topics)
            waiters = self.topic_waiters
            for topic in topics:
                waiters.setdefault(topic, set()).add(cond)
            try:
                while True:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return False
                    cond.wait(remaining)
                    if predicate():
                        return True
            finally:
                for topic in topics:
                    conds = waiters.get(topic)
                    if conds is not None:
                        conds.discard(cond)
                        if not conds:
                            del waiters[topic]

    def pop_script(self, method, request=None):
        """The first script of `method` that applies to `request` (a script with a notice
        applies to the annotation uploads carrying that notice), counted as used once."""
        with self.lock:
            scripts = self.scripts[method]
            for script in scripts:
                if script.request.notice and not _carries_notice(request, script.request.notice):
                    continue
                script.remaining -= 1
                if script.remaining <= 0:
                    scripts.remove(script)
                return script.request
            return None


def _carries_notice(request, notice):
    for annotation in getattr(request, "annotations", ()):
        fields = annotation.data.metadata.fields
        if "runner_notice" in fields and fields["runner_notice"].string_value == notice:
            return True
    return False


class WorkService(service_pb2_grpc.V2Servicer):
    """The platform's API as a runner replica sees it."""

    def __init__(self, state, require_credentials=True):
        self.state = state
        self.require_credentials = require_credentials

    def _check_credentials(self, context, pairs):
        if self.require_credentials and not _has_credentials(pairs):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "Missing credentials: send an authorization key")

    def _hold(self, script, context, topic):
        """Hold a unary call as its script says; returns whether the caller still waits for
        the answer (False once it gave up: a deadline or a cancellation)."""
        if script is None or script.delay_seconds <= 0:
            return True
        state = self.state
        released = threading.Event()
        if not context.add_callback(released.set):
            return False  # the call has already ended
        with state.lock:
            state.holds.add(released)
            state.holding[script.method] += 1
            state._notify(topic)
        try:
            released.wait(_wait_limit(script.delay_seconds))
        finally:
            with state.lock:
                state.holds.discard(released)
                state.holding[script.method] -= 1
        return context.is_active()

    # -- ProcessRunnerItems ---------------------------------------------------

    def ProcessRunnerItems(self, request_iterator, context):
        pairs = context.invocation_metadata()
        self._check_credentials(context, pairs)
        try:
            first = next(request_iterator)
        except StopIteration:
            return
        except Exception:  # cancelled before the first request
            return
        if first.status.code != _RUNNER_STREAM_START:
            context.abort(
                grpc.StatusCode.INVALID_ARGUMENT,
                "The first request of ProcessRunnerItems must have status RUNNER_STREAM_START",
            )
        if first.runner_id.startswith(CONTROL_PREFIX):
            yield from self._control_call(first, pairs, context)
        else:
            yield from self._work_call(first, pairs, request_iterator, context)

    def _work_call(self, first, pairs, request_iterator, context):
        state = self.state
        call = state.new_call(_WORK, pairs, first)
        context.add_callback(lambda: state.terminated(call))
        reason = "cancelled by the runner"
        try:
            remaining = context.time_remaining()
            deadline = None if remaining is None else time.monotonic() + remaining
            plan = state.take_plan(call, deadline)
            if plan is None:
                if state.stopping and not call.terminated.is_set():
                    reason = "server stopping"
                    context.abort(grpc.StatusCode.UNAVAILABLE, "The API is shutting down")
                reason = "ended before a plan was taken"
                return
            self._send_initial_metadata(plan, context)
            if plan.delay_seconds > 0 and call.terminated.wait(plan.delay_seconds):
                return

            reply_kind = plan.WhichOneof("reply")
            if reply_kind in ("item", "response"):
                response = self._as_response(plan, reply_kind)
                state.set_items(call, [item.id for item in response.runner_items])
                yield response
                state.mark_replied(call)

            ending = plan.ending
            reader = None
            if plan.follow_ups:
                reader = threading.Thread(
                    target=state.read_outputs,
                    args=(call, request_iterator, ending.outputs if ending.when == _AFTER_OUTPUTS else 0),
                    name=f"outputs-{call.index}",
                    daemon=True,
                )
                reader.start()
                for follow_up in plan.follow_ups:
                    if follow_up.gap_seconds > 0 and call.terminated.wait(follow_up.gap_seconds):
                        return
                    yield self._as_response(follow_up, follow_up.WhichOneof("message"))

            if ending.when == _AFTER_REPLY:
                reason = "ended by the server after its reply"
            elif ending.when == _AFTER_OUTPUTS:
                if reader is None:
                    state.read_outputs(call, request_iterator, limit=ending.outputs)
                else:
                    state.wait_reader(call, outputs=ending.outputs)
                reason = "ended by the server after %d outputs" % len(call.outputs)
            else:
                if reader is None:
                    state.read_outputs(call, request_iterator)
                else:
                    state.wait_reader(call)
                if not call.request_side_closed:
                    return
                reason = "completed"
            if ending.abort_code:
                reason = "aborted with %s" % _grpc_code(ending.abort_code).name
                context.abort(_grpc_code(ending.abort_code), ending.abort_details)
        finally:
            state.finish(call, reason)

    @staticmethod
    def _send_initial_metadata(plan, context):
        if plan.initial_metadata:
            context.send_initial_metadata(tuple((e.key, e.value) for e in plan.initial_metadata))
        elif not plan.omit_req_id:
            context.send_initial_metadata(((REQ_ID_KEY, "local-" + uuid.uuid4().hex),))

    @staticmethod
    def _as_response(holder, which):
        if which == "item":
            return service_pb2.MultiRunnerItemResponse(
                status=status_pb2.Status(code=_SUCCESS, description="Ok"),
                runner_items=[holder.item],
            )
        return holder.response

    def _control_call(self, first, pairs, context):
        state = self.state
        call = state.new_call(_CONTROL, pairs, first)
        control = _ControlCall(call)
        context.add_callback(lambda: (state.terminated(call), control.queue.put(_TERMINATED)))
        context.send_initial_metadata(((REQ_ID_KEY, "local-" + uuid.uuid4().hex),))
        state.add_control(control)
        reason = "cancelled by the runner"
        try:
            while True:
                entry = control.queue.get()
                if entry is _TERMINATED:
                    return
                if entry is _END:
                    reason = "ended by the server"
                    return
                response, sent = entry
                yield response
                state.control_sent(call, sent)
        finally:
            state.remove_control(control)
            state.finish(call, reason)

    # -- unary calls ----------------------------------------------------------

    def PostAnnotations(self, request, context):
        pairs = context.invocation_metadata()
        self._check_credentials(context, pairs)
        state = self.state
        script = state.pop_script(Method.POST_ANNOTATIONS, request)
        record = admin_pb2.AnnotationCall(request=request, metadata=_metadata_entries(pairs))
        if not self._hold(script, context, _ANNOTATIONS_TOPIC):
            record.abandoned = True
            self._record_annotations(record)
            return service_pb2.MultiAnnotationResponse(status=_caller_gave_up())
        if script is not None and script.abort_code:
            self._record_annotations(record)
            context.abort(_grpc_code(script.abort_code), script.abort_details)
        if script is not None and script.status.code:
            self._record_annotations(record)
            return service_pb2.MultiAnnotationResponse(status=script.status)
        failed = set(script.failed_indices) if script is not None else set()
        failed &= set(range(len(request.annotations)))
        response = service_pb2.MultiAnnotationResponse(
            status=status_pb2.Status(
                code=status_code_pb2.MIXED_STATUS if failed else status_code_pb2.SUCCESS,
                description="Some annotations failed" if failed else "Ok",
            )
        )
        with state.lock:
            ids = [next(state.annotation_ids) for _ in request.annotations]
        for index, annotation in enumerate(request.annotations):
            stored = response.annotations.add()
            stored.CopyFrom(annotation)
            if index in failed:
                stored.status.Clear()
                stored.status.code = status_code_pb2.FAILURE
                stored.status.description = "Annotation rejected"
            elif not stored.id:
                stored.id = "annotation-%d" % ids[index]
        record.failed_indices.extend(sorted(failed))
        record.succeeded = not failed
        self._record_annotations(record)
        return response

    def _record_annotations(self, record):
        state = self.state
        failed = set(record.failed_indices)
        accepted = record.succeeded or bool(failed)
        with state.lock:
            state.annotation_calls.append(record)
            if accepted:
                for index, annotation in enumerate(record.request.annotations):
                    if index in failed:
                        continue
                    state.accepted_annotations += 1
                    fields = annotation.data.metadata.fields
                    if "runner_notice" in fields:
                        state.accepted_notices.add(fields["runner_notice"].string_value)
            state._notify(_ANNOTATIONS_TOPIC)

    def PostRunnerReplicaTaskMetrics(self, request, context):
        pairs = context.invocation_metadata()
        self._check_credentials(context, pairs)
        state = self.state
        script = state.pop_script(Method.POST_RUNNER_REPLICA_TASK_METRICS)
        record = admin_pb2.MetricsCall(request=request, metadata=_metadata_entries(pairs))
        if not self._hold(script, context, _METRICS_TOPIC):
            record.abandoned = True
            self._record_metrics(record)
            return service_pb2.BaseResponse(status=_caller_gave_up())
        record.succeeded = script is None or not (script.abort_code or script.status.code)
        self._record_metrics(record)
        if script is not None and script.abort_code:
            context.abort(_grpc_code(script.abort_code), script.abort_details)
        if script is not None and script.status.code:
            return service_pb2.BaseResponse(status=script.status)
        return service_pb2.BaseResponse(status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Ok"))

    def _record_metrics(self, record):
        state = self.state
        with state.lock:
            state.metrics_calls.append(record)
            state._notify(_METRICS_TOPIC)


class AdminService(admin_pb2_grpc.AdminServicer):
    def __init__(self, server):
        self.server = server
        self.state = server.state

    def Enqueue(self, request, context):
        state = self.state
        for plan in request.plans:
            for entry in plan.initial_metadata:
                if not entry.key:
                    context.abort(grpc.StatusCode.INVALID_ARGUMENT, "initial metadata keys must not be empty")
            for number in (plan.ending.abort_code,):
                if number and number not in _GRPC_CODES:
                    context.abort(grpc.StatusCode.INVALID_ARGUMENT, f"unknown gRPC status code {number}")
        with state.lock:
            ids = []
            for plan in request.plans:
                plan_id = next(state.plan_ids)
                state.plans.append((plan_id, plan))
                state.known_plans.add(plan_id)
                ids.append(plan_id)
            state.plans_added()
        return admin_pb2.EnqueueResponse(plan_ids=ids)

    def WaitPlans(self, request, context):
        state = self.state
        with state.lock:
            unknown = [p for p in request.plan_ids if p not in state.known_plans]
        if unknown:
            context.abort(grpc.StatusCode.NOT_FOUND, f"unknown plan ids {unknown}")

        def done():
            calls = state.calls_by_plan
            return all(p in calls and calls[p].finished for p in request.plan_ids)

        ok = state.wait_for(done, request.timeout_seconds, [_finished_topic(p) for p in set(request.plan_ids)])
        with state.lock:
            calls = [state.calls_by_plan[p].to_proto(not request.omit_outputs)
                     for p in request.plan_ids if p in state.calls_by_plan]
        return admin_pb2.CallsResponse(calls=calls, timed_out=not ok)

    def WaitItem(self, request, context):
        state = self.state

        def finished_calls():
            return [c for c in state.calls_by_item.get(request.item_id, ()) if c.finished]

        ok = state.wait_for(lambda: bool(finished_calls()), request.timeout_seconds, (_item_topic(request.item_id),))
        with state.lock:
            calls = [c.to_proto() for c in (finished_calls() or state.calls_by_item.get(request.item_id, ()))]
        return admin_pb2.CallsResponse(calls=calls, timed_out=not ok)

    def WaitOutputs(self, request, context):
        state = self.state
        with state.lock:
            if request.plan_id not in state.known_plans:
                context.abort(grpc.StatusCode.NOT_FOUND, f"unknown plan id {request.plan_id}")

        def reached():
            call = state.calls_by_plan.get(request.plan_id)
            return call is not None and len(call.outputs) >= request.count

        ok = state.wait_for(reached, request.timeout_seconds, (_outputs_topic(request.plan_id),))
        with state.lock:
            call = state.calls_by_plan.get(request.plan_id)
            calls = [call.to_proto()] if call is not None else []
        return admin_pb2.CallsResponse(calls=calls, timed_out=not ok)

    def WaitCalls(self, request, context):
        state = self.state

        def of_kind():
            return [c for c in state.calls if c.kind == request.kind]

        ok = state.wait_for(
            lambda: len(of_kind()) >= request.count, request.timeout_seconds, (_calls_topic(request.kind),)
        )
        with state.lock:
            calls = [c.to_proto(not request.omit_outputs) for c in of_kind()]
        return admin_pb2.CallsResponse(calls=calls, timed_out=not ok)

    def SendControl(self, request, context):
        action = request.WhichOneof("action")
        if action is None:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "no control action given")
        controls = self.state.open_controls(request.timeout_seconds)
        if action == "end_calls":
            for control in controls:
                control.queue.put(_END)
            return admin_pb2.SendControlResponse(calls=len(controls))
        if action == "cancel_item_id":
            response = service_pb2.MultiRunnerItemResponse(
                status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Ok")
            )
            item = response.runner_items.add(id=request.cancel_item_id)
            item.processing_info.status.code = status_code_pb2.RUNNER_ITEM_CANCELLED
            item.processing_info.status.description = "Cancelled by the caller"
        else:
            response = request.response
        sent = []
        for control in controls:
            event = threading.Event()
            control.queue.put((response, event))
            sent.append((control, event))
        # Report once the message is on its way on every call, or the call is gone.
        self.state.wait_for(
            lambda: all(e.is_set() or c.call.terminated.is_set() for c, e in sent),
            max(1.0, request.timeout_seconds),
            [_call_topic(c.call) for c, _ in sent],
        )
        delivered = sum(1 for _, event in sent if event.is_set())
        return admin_pb2.SendControlResponse(calls=delivered)

    def ScriptUnary(self, request, context):
        if request.abort_code and request.abort_code not in _GRPC_CODES:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, f"unknown gRPC status code {request.abort_code}")
        with self.state.lock:
            self.state.scripts[request.method].append(_UnaryScript(request))
        return admin_pb2.Empty()

    def WaitAnnotations(self, request, context):
        state = self.state

        def reached():
            return (
                state.accepted_annotations >= request.min_annotations
                and (not request.notice or request.notice in state.accepted_notices)
                and state.holding[Method.POST_ANNOTATIONS] >= request.min_holding
                and len(state.annotation_calls) >= request.min_calls
            )

        ok = state.wait_for(reached, request.timeout_seconds, (_ANNOTATIONS_TOPIC,))
        with state.lock:
            calls = list(state.annotation_calls)
            holding = state.holding[Method.POST_ANNOTATIONS]
        return admin_pb2.AnnotationCallsResponse(calls=calls, timed_out=not ok, holding=holding)

    def WaitMetrics(self, request, context):
        state = self.state
        def reached():
            return (
                len(state.metrics_calls) >= request.min_calls
                and state.holding[Method.POST_RUNNER_REPLICA_TASK_METRICS] >= request.min_holding
            )

        ok = state.wait_for(reached, request.timeout_seconds, (_METRICS_TOPIC,))
        with state.lock:
            calls = list(state.metrics_calls)
            holding = state.holding[Method.POST_RUNNER_REPLICA_TASK_METRICS]
        return admin_pb2.MetricsCallsResponse(calls=calls, timed_out=not ok, holding=holding)

    def SetListener(self, request, context):
        try:
            if request.serving:
                self.server.start_work()
            else:
                self.server.stop_work()
        except RuntimeError as e:
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, str(e))
        return admin_pb2.SetListenerResponse(work_address=self.server.work_address)

    def Reset(self, request, context):
        self.state.reset()
        return admin_pb2.Empty()


def _check_loopback(host):
    import ipaddress

    if host == "localhost":
        return
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        pass
    raise ValueError(f"the local API listens on loopback addresses only, not {host!r}")


class LocalApiServer:
    """The work listener and the admin listener, in this process."""

    def __init__(self, host="127.0.0.1", port=0, admin_port=0, workers=256, require_credentials=True):
        _check_loopback(host)
        self.host = host
        self.state = State()
        self.workers = workers
        self.require_credentials = require_credentials
        self._work_lock = threading.Lock()
        self._work_server = None
        self.work_port = port
        self._admin_server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=64, thread_name_prefix="admin"),
            options=_SERVER_OPTIONS,
        )
        admin_pb2_grpc.add_AdminServicer_to_server(AdminService(self), self._admin_server)
        self.admin_port = self._admin_server.add_insecure_port(self._address(admin_port))
        if not self.admin_port:
            raise RuntimeError(f"cannot listen on {self._address(admin_port)}")

    def _address(self, port):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{port}"

    @property
    def work_address(self):
        return self._address(self.work_port)

    @property
    def admin_address(self):
        return self._address(self.admin_port)

    def start(self):
        self.start_work()
        self._admin_server.start()
        return self

    def start_work(self):
        with self._work_lock:
            if self._work_server is not None:
                return
            server = grpc.server(
                futures.ThreadPoolExecutor(max_workers=self.workers, thread_name_prefix="work"),
                options=_SERVER_OPTIONS,
                maximum_concurrent_rpcs=None,
            )
            service_pb2_grpc.add_V2Servicer_to_server(WorkService(self.state, self.require_credentials), server)
            port = server.add_insecure_port(self._address(self.work_port))
            if not port or (self.work_port and port != self.work_port):
                raise RuntimeError(f"cannot listen on {self._address(self.work_port)}")
            self.work_port = port
            with self.state.lock:
                self.state.stopping = False
            server.start()
            self._work_server = server

    def stop_work(self, grace=None):
        with self._work_lock:
            server, self._work_server = self._work_server, None
            if server is None:
                return
            with self.state.lock:
                self.state.stopping = True
                self.state._wake_plan_waiters(len(self.state.plan_waiters))
                self.state.release_holds()
            server.stop(grace).wait(30)

    def stop(self):
        self.stop_work()
        self._admin_server.stop(None).wait(30)
