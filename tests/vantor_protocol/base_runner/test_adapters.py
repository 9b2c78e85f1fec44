"""Work-item adapters end to end against the local API: how predict, generate
and stream items reach the model (chunks, permits, merging), the single-item
check of later messages, and auto-annotation items."""
import threading

import pytest

import vantor_protocol.base_runner as br
from testlib.logs import wait_for
from testlib.logwatch import LogWatch
from testlib.runners import JOIN_TIMEOUT, EchoRunner, make_runner, output_texts, running, text_output
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api.client import follow_up, make_item, make_response, stream_end

SUCCESS = status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success")


def expected_request(runner, item_id, output):
    return resources_pb2.PostRunnerItemOutputsRequest(
        user_app_id=runner.user_app_id, runner_item_id=item_id, runner_id="r1",
        nodepool_id="np1", compute_cluster_id="cc1", status=SUCCESS, runner_item_outputs=[output])


def texts_of(output):
    return [o.data.text.raw for o in output.multi_output_response.outputs]


@pytest.mark.parametrize("method, texts, follow_ups, expected", [
    ("unary", ["a", "b"], (), ["a,b"]),
    ("generate", ["a", "b", "c"], (), ["a", "b", "c"]),
    ("stream", ["a"], (follow_up(make_item("s-2", "stream")), follow_up(make_item("s-3", "stream")),
                       stream_end()), ["s-1", "s-2", "s-3"]),
])
def test_each_output_is_one_exact_request_in_order(local_api, monkeypatch, method, texts, follow_ups,
                                                  expected):
    monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", "")  # no limit: one chunk
    runner = make_runner(local_api)
    with running(runner):
        plan = local_api.enqueue_item(make_item("s-1", method, texts=texts), follow_ups=list(follow_ups))
        record = local_api.wait_call(plan)
    assert list(record.outputs) == [expected_request(runner, "s-1", text_output(t)) for t in expected]
    assert all(not r.runner_replica_id for r in record.outputs)
    assert record.request_side_closed


class ChunkRecorder(EchoRunner):
    """predict: one output per input, the status naming the call; generate:
    as many outputs as (inputs - 1) for a chunk of more than one input, else
    one; records each call's input count and the free permits meanwhile."""

    def __init__(self, *args, **kwargs):
        self.chunks = []
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        inputs = request.post_model_outputs_request.inputs
        self.chunks.append((len(inputs), self.input_semaphore._value))
        out = resources_pb2.RunnerItemOutput()
        out.multi_output_response.status.code = status_code_pb2.SUCCESS
        out.multi_output_response.status.description = f"call {len(self.chunks)}"
        for i in inputs:
            out.multi_output_response.outputs.add().data.text.raw = i.data.text.raw
        return out

    def runner_item_generate(self, request):
        inputs = request.post_model_outputs_request.inputs
        self.chunks.append((len(inputs), self.input_semaphore._value))
        name = "A" if len(self.chunks) == 1 else "B"
        for k in range(max(1, len(inputs) - 1)):
            out = text_output(f"{name}{k + 1}")
            out.multi_output_response.status.description = name
            yield out


@pytest.mark.parametrize("count, calls", [(4, [4]), (5, [4, 1]), (10, [4, 4, 2])])
def test_predict_chunks_hold_their_permits_one_at_a_time_and_merge(local_api, monkeypatch, count,
                                                                   calls):
    monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", "4")
    runner = make_runner(local_api, cls=ChunkRecorder)
    texts = [f"t{i}" for i in range(count)]
    with running(runner):
        outputs = local_api.wait_call(
            local_api.enqueue_item(make_item("p-1", texts=texts))).outputs
    assert runner.chunks == [(n, 4 - n) for n in calls]
    assert len(outputs) == 1
    merged = outputs[0].runner_item_outputs[0]
    # The first call's result, with the later calls' outputs appended in
    # chunk order and their statuses dropped.
    assert merged.multi_output_response.status.description == "call 1"
    assert texts_of(merged) == texts
    assert runner.input_semaphore._value == 4


def test_generate_chunks_merge_pass_by_pass_and_share_one_grant(local_api, monkeypatch):
    monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", "4")
    runner = make_runner(local_api, cls=ChunkRecorder)
    with running(runner):
        record = local_api.wait_call(local_api.enqueue_item(
            make_item("g-1", "generate", texts=[f"t{i}" for i in range(5)])), timeout=JOIN_TIMEOUT)
    # Chunk A (4 inputs) yields A1..A3, chunk B (1 input) B1. B's first pull
    # comes while A holds every permit: it must not wait for them.
    assert [n for n, _ in runner.chunks] == [4, 1]
    assert [texts_of(r.runner_item_outputs[0]) for r in record.outputs] == [["A1", "B1"], ["A2"], ["A3"]]
    assert record.outputs[0].runner_item_outputs[0].multi_output_response.status.description == "A"
    assert runner.input_semaphore._value == 4


class NullModel(EchoRunner):
    def runner_item_predict(self, request):
        return None


def test_a_null_result_for_every_chunk_posts_a_failure_for_the_item(local_api, monkeypatch):
    monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", "2")
    runner = make_runner(local_api, cls=NullModel)
    with running(runner):
        record = local_api.wait_call(local_api.enqueue_item(make_item("n-1", texts=["a", "b", "c"])))
    assert len(record.outputs) == 1
    assert record.outputs[0].runner_item_id == "n-1"
    assert record.outputs[0].status.code == status_code_pb2.RUNNER_PROCESSING_FAILED


def test_stream_items_go_to_the_model_whole_without_permits(local_api, monkeypatch):
    monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", "1")
    seen = []

    class Whole(EchoRunner):
        def runner_item_stream(self, request_iterator):
            for request in request_iterator:
                seen.append((len(request.post_model_outputs_request.inputs), self.input_semaphore._value))
                yield text_output(request.id)

    runner = make_runner(local_api, cls=Whole)
    with running(runner):
        local_api.wait_call(local_api.enqueue_item(make_item("w-1", "stream", texts=["x"] * 10),
                                                   follow_ups=[stream_end()]))
    assert seen == [(10, 1)]


def test_a_later_message_with_two_items_is_printed_masked_then_fails(local_api, capsys):
    secret = resources_pb2.RunnerItem(id="second")
    secret.auto_annotation_request.authorization_value = "secret-key-123"
    runner = make_runner(local_api)
    with running(runner):
        record = local_api.wait_call(local_api.enqueue_item(
            make_item("one", "stream"),
            follow_ups=[follow_up(make_response(items=[make_item("first", "stream"), secret]))]))
    printed = capsys.readouterr().out
    assert "secret-key-123" not in printed
    assert 'authorization_value: "***"' in printed and 'id: "first"' in printed
    assert output_texts(record.outputs[0]) == ["one"]
    failure = record.outputs[-1]
    assert failure.runner_item_id == "one"
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == "Expected one item. Please contact support@vantor.com"


# ---- auto-annotation items --------------------------------------------------

class FakeTask:
    """Stands in for AutoAnnotationTask; records what the adapter does."""
    made = []
    fail_in = None  # "init" or "start"

    def __init__(self, item_id, request, runner=None, base_url=None, **kwargs):
        if FakeTask.fail_in == "init":
            # (A ValueError would end the polling thread, by the failure policy.)
            raise NotImplementedError("Input source type 3 not supported.")
        self.item_id, self.request, self.runner, self.base_url = item_id, request, runner, base_url
        self.done = False
        self.calls = []
        FakeTask.made.append(self)

    def start(self):
        # The table lock is held while the task starts.
        self.calls.append(("start", self.runner.auto_annotation_tasks_lock.locked()))
        if FakeTask.fail_in == "start":
            raise RuntimeError("PyAV library is not installed.")
        out = resources_pb2.RunnerItemOutput()
        out.multi_output_response.status.code = status_code_pb2.SUCCESS
        out.multi_output_response.status.description = "Auto-annotation task started."
        return out

    def refresh(self, item_id, request):
        self.calls.append(("refresh", item_id, request.task.id))

    def is_done(self):
        return self.done

    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.calls.append(("stop", wait))


@pytest.fixture
def fake_tasks(monkeypatch):
    monkeypatch.setattr(br, "AutoAnnotationTask", FakeTask)
    monkeypatch.setattr(FakeTask, "made", [])
    monkeypatch.setattr(FakeTask, "fail_in", None)
    return FakeTask


def task_item(item_id, task_id="t1"):
    item = resources_pb2.RunnerItem(id=item_id)
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    request = item.auto_annotation_request
    request.task.id = task_id
    request.authorization_value = "task-key"
    return item


def lock_is_free(runner):
    lock = runner.auto_annotation_tasks_lock
    if not lock.acquire(blocking=False):
        return False
    lock.release()
    return True


def test_auto_annotation_start_refresh_and_replace(local_api, fake_tasks):
    runner = make_runner(local_api)
    with running(runner):
        started = local_api.wait_call(local_api.enqueue_item(task_item("task-t1-a")))
        first = fake_tasks.made[0]
        refreshed = local_api.wait_call(local_api.enqueue_item(task_item("task-t1-b")))
        # The primary lists its running task in its next stream-start request.
        later = local_api.calls(count=3)[-1]
        first.done = True
        replaced = local_api.wait_call(local_api.enqueue_item(task_item("task-t1-c")))
        table = dict(runner.auto_annotation_tasks)
        stopped_meanwhile = list(first.calls)
    assert (first.item_id, first.request.task.id, first.runner, first.base_url) == (
        "task-t1-a", "t1", runner, runner.base)
    [posted] = started.outputs
    assert posted.runner_item_id == "task-t1-a" and posted.status == SUCCESS
    assert posted.runner_item_outputs[0].multi_output_response.status.description == \
        "Auto-annotation task started."
    assert list(refreshed.outputs) == []
    assert later.stream_start.status.internal_details == "task runner item ids: task-t1-a"
    assert stopped_meanwhile == [("start", True), ("refresh", "task-t1-b", "t1"), ("stop", False)]
    second = fake_tasks.made[1]
    assert table == {"t1": second} and second.item_id == "task-t1-c"
    assert len(replaced.outputs) == 1 and second.calls[0] == ("start", True)
    assert lock_is_free(runner)


@pytest.mark.parametrize("fail_in, error", [("init", "Input source type 3 not supported."),
                                            ("start", "PyAV library is not installed.")])
def test_a_task_that_cannot_start_leaves_the_lock_released(local_api, fake_tasks, fail_in, error):
    fake_tasks.fail_in = fail_in
    runner = make_runner(local_api)
    with running(runner):
        record = local_api.wait_call(local_api.enqueue_item(task_item("task-t2-a", "t2")))
        assert lock_is_free(runner)
        assert runner.auto_annotation_tasks == {}
        # The next cycle takes the lock again for its stream-start request.
        after = local_api.wait_call(local_api.enqueue_item(make_item("after", texts=["x"])))
    [failure] = record.outputs
    assert failure.runner_item_id == "task-t2-a"
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == error
    assert len(after.outputs) == 1


class Gated(EchoRunner):
    """predict waits on a gate of its own per item id; records its thread."""

    def __init__(self, *args, **kwargs):
        self.gates, self.threads = {}, {}
        self.cond = threading.Condition()
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        with self.cond:
            self.threads[request.id] = threading.current_thread().name
            gate = self.gates.setdefault(request.id, threading.Event())
            self.cond.notify_all()
        gate.wait(JOIN_TIMEOUT)
        return text_output(request.id)

    def wait_entered(self, item_id):
        with self.cond:
            assert self.cond.wait_for(lambda: item_id in self.threads, JOIN_TIMEOUT)
            return self.threads[item_id]

    def release(self, item_id):
        with self.cond:
            self.gates.setdefault(item_id, threading.Event()).set()


def test_a_secondary_thread_refuses_auto_annotation_items(local_api, fake_tasks, monkeypatch):
    monkeypatch.setattr(br, "TIME_DELAY_BETWEEN_THREAD_STARTS", 0.01)
    runner = make_runner(local_api, cls=Gated, num_parallel_polls=2)
    with running(runner):
        local_api.calls(count=2)
        # Keep the primary thread (the pool's first worker) busy.
        local_api.enqueue_item(make_item("g1", texts=["a"]))
        busy = ["g1"]
        if not runner.wait_entered("g1").endswith("_0"):
            local_api.enqueue_item(make_item("g2", texts=["a"]))
            assert runner.wait_entered("g2").endswith("_0")
            runner.release("g1")
            busy = ["g2"]
        record = local_api.wait_call(local_api.enqueue_item(task_item("task-t3-a", "t3")))
        assert lock_is_free(runner)
        for item_id in busy:
            runner.release(item_id)
    [failure] = record.outputs
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == \
        "Auto-annotation tasks can only be handled by the primary runner thread."
    assert fake_tasks.made == [] and runner.auto_annotation_tasks == {}


class GatedGenerate(EchoRunner):
    """generate waits for `gate` before the last of its `outputs` outputs, as predict
    waits for it before its one output."""

    outputs = 9

    def runner_item_generate(self, request):
        for i in range(self.outputs):
            if i == self.outputs - 1:
                self.entered.set()
                self.gate.wait(JOIN_TIMEOUT)
            yield text_output(str(i))


@pytest.mark.parametrize("method, lines", [
    ("unary", ["run_iterator", "run_iterator just yielded 0"]),
    ("generate", ["generate_iterator", "generate_iterator before yield"] + ["generate_iterator AFTER yield"] * 9
     + ["generate_iterator before yield END_OF_QUEUE", "generate_iterator after yield END_OF_QUEUE"]),
])
def test_the_extra_lines_follow_an_item_through_its_adapter_and_the_drain(local_api, monkeypatch, method, lines):
    """The call ends while the model works; the output loop then drains the
    adapter past END_OF_QUEUE (for generate, the tenth value is looked at)."""
    monkeypatch.setattr(br, "EXTRA_LOGS", True)
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)  # its call is not this item's
    runner = make_runner(local_api, cls=GatedGenerate)
    runner.gate = threading.Event()
    with LogWatch() as logs, running(runner):
        plan = local_api.enqueue_item(make_item(f"x-{method}", method, texts=["a"]), end="reply")
        assert runner.entered.wait(JOIN_TIMEOUT)
        local_api.wait_call(plan)
        with runner._active_streams_lock:
            calls = list(runner._active_streams)
        wait_for(lambda: all(c.done() for c in calls))
        runner.gate.set()
        logs.wait_for("Draining remaining request items after abort")
    assert [m for m in logs.messages() if m.startswith(("run_iterator", "generate_iterator"))] == lines
