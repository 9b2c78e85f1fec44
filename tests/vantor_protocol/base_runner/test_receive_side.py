"""The receive side of a request cycle against the local API server: how each
reply is screened, the request ids taken from the call metadata, and the
gap limit between the messages of a request stream."""
import re
import threading
import time
import uuid

import pytest

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_local_api.client import follow_up, make_item, make_response, stream_end
from vantor.utils.logging import get_logger_context

from vantor_protocol import base_runner as br
from testlib.cycle_support import ObservingRunner, StartThread
from testlib.logwatch import LogWatch
from testlib.runners import make_runner, output_texts, running, text_output
from testlib.timescale import scaled

WAIT = scaled(20.0)
LONG_PAUSE = 60.0  # a pause that a row must not take: the test would time out
MEASURED_PAUSE = 0.6
# Messages the server sends after a reply that the runner must drain (or,
# when it cancels, never receive); long enough to tell the two apart.
LATER = 1.0
CODES = status_code_pb2


@pytest.fixture(autouse=True)
def fast_runner(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", LONG_PAUSE)
    monkeypatch.setattr(br, "TIME_TO_WAIT_FOR_DELETION", LONG_PAUSE)


@pytest.fixture
def abort_calls(monkeypatch):
    """Registers a recording abort callback (the module-wide one is restored)."""
    monkeypatch.setattr(br, "_abort_callback", br._abort_callback)
    calls = _Calls()
    called = calls.called

    def callback(item_id):
        calls.append(item_id)
        called.set()

    br.register_item_abort_callback(callback)
    return calls


class _Calls(list):
    def __init__(self):
        super().__init__()
        self.called = threading.Event()


def _uid(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def _cancelled_item(item_id):
    item = make_item(item_id, texts=["never"])
    item.processing_info.status.code = CODES.RUNNER_ITEM_CANCELLED
    return item


def _unknown_method_item(item_id):
    item = make_item(item_id, texts=["never"])
    item.processing_info.runner_method_type = resources_pb2.RUNNER_METHOD_TYPE_NOT_SET
    return item


def _later_message():
    return [follow_up(make_item("later-1", texts=["x"]), gap=LATER)]


# Each row: the reply (built from the row's item id), the plan's ending, the
# log lines (level, text), how the call ended on the server, what the runner
# posted, and which pause the row takes.
DRAINED = "ended by the server after its reply"
CANCELLED = "cancelled by the runner"
ROWS = {
    # The recently aborted test comes first: even a retry signal is drained.
    "recently_aborted": dict(
        reply=lambda i: make_response(CODES.RUNNER_NEEDS_RETRY, items=[make_item(i, texts=["q"])]),
        lines=[("DEBUG", "Item {id} found in recently aborted IDs, cancelling request stream"),
               ("DEBUG", "Draining remaining request items after abort detection")],
        end=DRAINED, posted=0, pause=None),
    "retry": dict(
        reply=lambda i: make_response(CODES.RUNNER_NEEDS_RETRY),
        lines=[("DEBUG", "Signalled to retry. Starting a new request...")],
        end=CANCELLED, posted=0, pause=None),
    # The item's own cancelled status wins over the reply's status.
    "cancelled_item": dict(
        reply=lambda i: make_response(CODES.CONN_DOES_NOT_EXIST, items=[_cancelled_item(i)]),
        lines=[("DEBUG", "Request was cancelled by user, stopping work. Starting a new request..."),
               ("DEBUG", "Draining remaining request items after cancellation")],
        end=DRAINED, posted=0, pause=None),
    "stream_end_first": dict(
        reply=lambda i: make_response(CODES.RUNNER_STREAM_END, "End of stream"),
        lines=[("DEBUG", "Signalled the end of request from the client. Breaking out of loop..."),
               ("ERROR", "Failed to process with runner")],
        end="completed", posted=1, pause=None),
    "connection_gone": dict(
        reply=lambda i: make_response(CODES.CONN_DOES_NOT_EXIST, "pod gone"),
        lines=[("INFO", "Runner got a CONN_DOES_NOT_EXIST status: code: CONN_DOES_NOT_EXIST")],
        end=CANCELLED, posted=0, pause="TIME_TO_WAIT_FOR_DELETION"),
    "not_success": dict(
        reply=lambda i: make_response(CODES.FAILURE, "bad day"),
        lines=[("ERROR", "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but "
                         "instead: code: FAILURE")],
        end=CANCELLED, posted=0, pause="TIME_BEFORE_RETRY"),
    # Two items, one of them cancelled: the reply's own status decides.
    "two_items_one_cancelled_not_success": dict(
        reply=lambda i: make_response(CODES.FAILURE, items=[_cancelled_item(i), make_item("other-1")]),
        lines=[("ERROR", "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status")],
        end=CANCELLED, posted=0, pause="TIME_BEFORE_RETRY"),
    "no_items": dict(
        reply=lambda i: make_response(CODES.SUCCESS),
        lines=[("ERROR", "No work to do. Waiting then starting a new request...")],
        end=CANCELLED, posted=0, pause=None),
    "more_than_one_item": dict(
        reply=lambda i: make_response(items=[make_item(i, texts=["a"]), make_item("second-1", texts=["b"])]),
        lines=[("ERROR", "Failed to process with runner")],
        end="completed", posted=1, pause=None),
    "unknown_method_type": dict(
        reply=lambda i: make_response(items=[_unknown_method_item(i)]),
        lines=[("ERROR", "Failed to process with runner")],
        end="completed", posted=1, pause=None),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_screening_of_replies(local_api, monkeypatch, abort_calls, row):
    spec = ROWS[row]
    item_id = _uid(row.replace("_", "-"))
    runner = make_runner(local_api, ObservingRunner)
    if spec["pause"]:
        monkeypatch.setattr(br, spec["pause"], MEASURED_PAUSE)
    if row == "recently_aborted":
        br._trigger_abort(runner, item_id)
        assert abort_calls.called.wait(WAIT) and abort_calls == [item_id]
        abort_calls.called.clear()

    ending = "runner" if spec["end"] == "completed" else "reply"
    follow_ups = _later_message() if ending == "reply" else ()
    plan_id = local_api.enqueue_response(spec["reply"](item_id), end=ending, follow_ups=follow_ups)
    local_api.enqueue_item(make_item("after-1", texts=["fine"]))
    with LogWatch() as logs, running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)
        # The thread goes on with the next cycle (within the wait: no long pause).
        assert output_texts(local_api.outputs("after-1", timeout=WAIT)[0]) == ["fine"]

    # The model never saw the screened reply's items.
    assert runner.seen_item_ids == ["after-1"]
    assert record.end_reason == spec["end"]
    assert len(record.outputs) == spec["posted"]

    found = []
    for level, text in spec["lines"]:
        matches = logs.matching(text.format(id=item_id), getattr(__import__("logging"), level))
        assert matches, (text, logs.messages()[-20:])
        found.append(matches[0])
    assert [r.created for r in found] == sorted(r.created for r in found)

    if row == "cancelled_item":
        assert abort_calls.called.wait(WAIT) and abort_calls == [item_id]
    elif row == "recently_aborted":
        assert abort_calls == [item_id]  # from the set-up only: no second abort

    if spec["pause"]:
        line = found[0]
        later = [r for r in logs.snapshot() if r.created >= line.created
                 and re.match(r"Loop iteration: \d+ for thread \d+$", r.rendered)]
        assert later, "no cycle after the paused one"
        assert later[0].created - line.created >= MEASURED_PAUSE - 0.05
    if row == "connection_gone":
        assert 'description: "pod gone"' in found[0].rendered
        assert found[0].rendered.endswith(". Waiting for pod to terminate...")

    if spec["posted"]:
        failed = record.outputs[0]
        status = failed.status
        assert status.code == CODES.RUNNER_PROCESSING_FAILED
        assert status.description == "Failed to process with runner"
        assert status.details and status.internal_details == status.details
        assert failed.runner_replica_id == ""
        assert failed.runner_item_outputs[0].multi_output_response.status == status
        if row == "more_than_one_item":
            assert failed.runner_item_id == ""
            assert status.details.startswith("More than one item is not supported currently.")
        elif row == "stream_end_first":
            assert failed.runner_item_id == ""
        else:
            assert failed.runner_item_id == item_id
        if row == "unknown_method_type":
            # The message names the item by its id, not by an iterator's repr.
            assert status.details == f"Unsupported runner method type 0 for item {item_id!r}."


def test_stop_ends_the_connection_gone_pause_at_once(local_api):
    # The 60 s pause of the fixture stands for the 300 s one.
    runner = make_runner(local_api, ObservingRunner)
    local_api.enqueue_response(make_response(CODES.CONN_DOES_NOT_EXIST, "pod gone"))
    with LogWatch() as logs:
        start = StartThread(runner)
        with start:
            logs.wait_for("Runner got a CONN_DOES_NOT_EXIST status")
            began = time.monotonic()
            runner.stop()
            assert start.wait_returned(scaled(10.0)) is None
            assert time.monotonic() - began < scaled(10.0)
    assert logs.count("Loop iteration: 1 for thread ") == 0


class ContextRecorder(ObservingRunner):
    """Records the thread's logging context as the model sees each input."""

    def __init__(self, *args, **kwargs):
        self.contexts = []
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        self.contexts.append(get_logger_context())
        return super().runner_item_predict(request)

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            self.contexts.append(get_logger_context())
            yield text_output(request.id)


UNSET = re.compile(r"^unset-rpc-[0-9a-f]{32}$")


def test_request_id_made_up_when_the_metadata_has_none(local_api):
    runner = make_runner(local_api, ContextRecorder)
    plan_id = local_api.enqueue_item(
        make_item("s-1", method="stream"),
        omit_req_id=True,
        follow_ups=[follow_up(make_item("s-2", method="stream")), stream_end()],
    )
    with LogWatch() as logs, running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)
    assert [output_texts(o) for o in record.outputs] == [["s-1"], ["s-2"]]
    ids = [req_id for req_id, _ in runner.contexts]
    assert len(ids) == 2 and all(UNSET.match(i) and len(i) == 42 for i in ids), ids
    assert ids[0] != ids[1]  # every reply of the call gets its own
    made = logs.matching("Got RPC initial metadata: req_id=unset-rpc-")
    assert len(made) == 3  # two items and the stream end
    assert made[0].rendered == f"Got RPC initial metadata: req_id={ids[0]}, span=None"
    # The cycle's own id stays beside it.
    assert all(orig.startswith("runner-") and orig.endswith("-p") for _, orig in runner.contexts)


def test_later_request_id_and_tracing_span_win(local_api):
    runner = make_runner(local_api, ContextRecorder)
    metadata = [("req_id", "first-id"), ("tracing-span-info", "span-a"), ("req_id", "second-id"),
                ("tracing-span-info", "span-b")]
    local_api.enqueue_item(make_item("u-1", texts=["x"]), metadata=metadata)
    with LogWatch() as logs, running(runner):
        local_api.outputs("u-1", timeout=WAIT)
    assert runner.contexts[0][0] == "second-id"
    assert logs.count("Got RPC initial metadata: req_id=second-id, span=span-b") == 1


def test_reply_keeps_its_own_request_id(local_api):
    runner = make_runner(local_api, ContextRecorder)
    first = make_response(items=[make_item("s-1", method="stream")])
    first.status.req_id = "own-1"
    second = make_response(items=[make_item("s-2", method="stream")])
    second.status.req_id = "own-2"
    local_api.enqueue_response(first, metadata=[("req_id", "md-id")],
                               follow_ups=[follow_up(second), stream_end()])
    with running(runner):
        local_api.outputs("s-1", timeout=WAIT)
    # The first message's own id becomes the cycle's context; later messages
    # keep theirs, while the logging context gets the metadata's id.
    assert [c[0] for c in runner.contexts] == ["own-1", "md-id"]


class SlowStream(ObservingRunner):
    """A stream model that takes `think` seconds before pulling its second item."""

    think = 0.0

    def runner_item_stream(self, request_iterator):
        for index, request in enumerate(request_iterator):
            yield text_output(request.id)
            if index == 0 and self.think:
                threading.Event().wait(self.think)


GAP_LIMIT = 1  # seconds, in place of the default 60
TOO_SLOW = ("Timeout waiting for runner item after 1 seconds. This could indicate the user is "
            "sending a request stream too slowly between chunks.")


@pytest.mark.parametrize("case", ["server_gap", "model_gap", "late_first_message"])
def test_gap_between_messages(local_api, monkeypatch, case):
    monkeypatch.setattr(br, "TIME_BETWEEN_STREAM_REQUESTS", GAP_LIMIT)
    runner = make_runner(local_api, SlowStream)
    stream = lambda i: make_item(i, method="stream")  # noqa: E731
    if case == "server_gap":
        ups = [follow_up(stream("g-2"), gap=0.0), follow_up(stream("g-3"), gap=GAP_LIMIT + 1.5), stream_end()]
        plan = dict(follow_ups=ups)
    elif case == "model_gap":
        runner.think = GAP_LIMIT + 1.5  # the second message is there at once
        plan = dict(follow_ups=[follow_up(stream("g-2")), stream_end()])
    else:  # the first message is exempt, however long it took
        plan = dict(delay=GAP_LIMIT + 1.5, follow_ups=[follow_up(stream("g-2")), stream_end()])
    plan_id = local_api.enqueue_item(stream("g-1"), **plan)
    with LogWatch() as logs, running(runner):
        record = local_api.wait_call(plan_id, timeout=WAIT)

    texts = [output_texts(o) for o in record.outputs]
    if case == "late_first_message":
        assert texts == [["g-1"], ["g-2"]]
        assert logs.count("Time between messages is too long") == 0
        return
    expected = [["g-1"], ["g-2"]] if case == "server_gap" else [["g-1"]]
    assert texts[:-1] == expected
    failed = record.outputs[-1]
    assert failed.runner_item_id == "g-1"
    status = failed.status
    assert status.code == CODES.RUNNER_PROCESSING_FAILED
    assert status.description == ("Receive queue in runner timed out waiting on a request from customer. "
                                  "Please send requests faster to the API.")
    assert status.details == TOO_SLOW and status.internal_details == TOO_SLOW
    assert status.stack_trace[0] == "Traceback (most recent call last):"
    assert status.stack_trace[-1] == ""
    assert status.stack_trace[-2] == "vantor_protocol.utils.constants.RequestStreamUserTooSlow: " + TOO_SLOW
    assert any(line.startswith("  File ") for line in status.stack_trace), status.stack_trace
    line = logs.wait_for("Time between messages is too long after first message: ")
    assert re.fullmatch(r"Time between messages is too long after first message: \d+\.\d{6}\. "
                        r"Stopping the receive_iterator\.", line.rendered)
    assert float(line.rendered.split(": ")[1].split(" ")[0].rstrip(".")) > GAP_LIMIT
    # The policy itself writes nothing for this error.
    assert logs.count("Failed to process with runner") == 0
    assert record.request_side_closed
