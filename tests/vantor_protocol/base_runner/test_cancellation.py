"""Process-wide cancellation: the item-id context, the abort callback, the
recently aborted ids and the abort executor."""
import concurrent.futures
import logging
import threading
import uuid

import pytest

import vantor_protocol.base_runner as br
from testlib.runners import JOIN_TIMEOUT, EchoRunner, make_runner, running, text_output
from testlib.logs import messages, wait_for
from vantor_local_api.client import make_item


@pytest.fixture(autouse=True)
def restore_callback(monkeypatch):
    monkeypatch.setattr(br, "_abort_callback", br._abort_callback)


def fresh_id(prefix="item"):
    return f"{prefix}-{uuid.uuid4().hex}"


def recorded(item_id):
    with br._recently_aborted_lock:
        return item_id in br._recently_aborted_ids_set


class Recorder:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, item_id):
        with self.lock:
            self.calls.append((item_id, threading.current_thread().name))

    def ids(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def wait_count(self, item_id, n=1):
        wait_for(lambda: self.ids().count(item_id) >= n)


class FakeTask:
    def __init__(self, item_id):
        self.item_id = item_id
        self.stops = []

    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.stops.append(wait)


class TaskTable:
    """What the abort job uses of a runner: its task table and lock."""

    def __init__(self, **tasks):
        self.auto_annotation_tasks = dict(tasks)
        self.auto_annotation_tasks_lock = threading.Lock()


class ContextRunner(EchoRunner):
    def runner_item_predict(self, request):
        seen = {}
        worker = threading.Thread(target=lambda: seen.setdefault("thread", br.get_item_id()))
        worker.start()
        worker.join(JOIN_TIMEOUT)
        self.seen = (br.get_item_id(), seen["thread"])
        return text_output("ok")


def test_get_item_id_is_the_current_item_only_in_the_model_on_its_polling_thread(local_api):
    assert br.get_item_id() is None
    runner = make_runner(local_api, cls=ContextRunner)
    with running(runner):
        local_api.wait_call(local_api.enqueue_item(make_item("ctx-1", texts=["a"])))
    assert runner.seen == ("ctx-1", None)
    assert br.get_item_id() is None


def test_default_callback_logs_on_an_abort_thread(logs, monkeypatch):
    monkeypatch.setattr(br, "_abort_callback", br._default_abort_callback)
    item_id = fresh_id()
    br._trigger_abort(None, item_id)
    assert recorded(item_id)
    line = f"Item {item_id} was cancelled, but abort callback not implemented for this model"
    wait_for(lambda: line in messages(logs, logging.INFO))
    record = next(r for r in logs.records if r.getMessage() == line)
    assert record.threadName.startswith("abort-")
    assert f"Abort item id '{item_id}'" in messages(logs, logging.INFO)


def test_duplicates_are_skipped_and_an_evicted_id_aborts_again(logs):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    first = fresh_id("first")
    br._trigger_abort(None, first)
    br._trigger_abort(None, first)
    assert f"Skipping duplicate abort for item_id {first}" in messages(logs, logging.DEBUG)
    recorder.wait_count(first)
    assert recorder.ids().count(first) == 1
    assert all(name.startswith("abort-") for _, name in recorder.calls)
    logs.clear()
    others = [fresh_id("other") for _ in range(1000)]
    for other in others:
        br._trigger_abort(None, other)
    # 1000 newer ids have pushed the first one out.
    assert not recorded(first)
    assert len(br._recently_aborted_ids) == 1000
    assert set(br._recently_aborted_ids) == br._recently_aborted_ids_set
    br._trigger_abort(None, first)
    recorder.wait_count(first, 2)
    wait_for(lambda: len(recorder.ids()) == 1002)


@pytest.mark.parametrize("item_id", ["", None])
def test_an_empty_id_records_and_logs_nothing(item_id, logs):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    before = len(br._recently_aborted_ids)
    br._trigger_abort(None, item_id)
    assert len(br._recently_aborted_ids) == before
    assert messages(logs) == []


def test_without_a_callback_only_task_ids_are_recorded_and_their_task_stopped(logs):
    br.register_item_abort_callback(None)
    assert br._abort_callback is None
    plain = fresh_id()
    br._trigger_abort(TaskTable(), plain)
    assert not recorded(plain) and messages(logs) == []

    task_id = uuid.uuid4().hex
    item_id = f"task-{task_id}-run1"
    task = FakeTask(item_id)
    runner = TaskTable(**{task_id: task})
    br._trigger_abort(runner, item_id)
    assert recorded(item_id)
    wait_for(lambda: task.stops)
    assert task.stops == [False]
    assert task_id not in runner.auto_annotation_tasks
    assert f"Stopping auto-annotation task '{task_id}'" in messages(logs, logging.INFO)


def test_task_ids_that_do_not_match_a_stored_task(logs):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    task_id = uuid.uuid4().hex
    task = FakeTask(f"task-{task_id}-older")
    runner = TaskTable(**{task_id: task})

    other_run = f"task-{task_id}-newer"
    br._trigger_abort(runner, other_run)
    recorder.wait_count(other_run)
    assert task.stops == [] and runner.auto_annotation_tasks == {task_id: task}
    assert (f"Ignoring request to stop auto-annotation task with ID '{task_id}' because "
            f"cancellation item_id {other_run} does not match current task item_id "
            f"{task.item_id}.") in messages(logs, logging.WARNING)

    unknown = f"task-{uuid.uuid4().hex}"
    br._trigger_abort(runner, unknown)
    recorder.wait_count(unknown)

    # "task-" alone has no task id: the task step fails, the callback still runs.
    br._trigger_abort(runner, "task-")
    recorder.wait_count("task-")
    failure = next(r for r in logs.records
                   if r.getMessage() == "Stopping auto-annotation task raised exception for item_id task-")
    assert failure.levelno == logging.WARNING and isinstance(failure.exc_info[1], ValueError)
    assert not any(m.startswith("Stopping auto-annotation task '") for m in messages(logs))


def test_a_raising_callback_is_logged_and_the_next_abort_runs(logs):
    recorder = Recorder()
    failing = fresh_id("fails")

    def callback(item_id):
        recorder(item_id)
        if item_id == failing:
            raise RuntimeError("model could not abort")

    br.register_item_abort_callback(callback)
    br._trigger_abort(None, failing)
    line = f"Abort callback raised exception for item_id {failing}"
    wait_for(lambda: line in messages(logs, logging.WARNING))
    record = next(r for r in logs.records if r.getMessage() == line)
    assert isinstance(record.exc_info[1], RuntimeError)
    following = fresh_id("next")
    br._trigger_abort(None, following)
    recorder.wait_count(following)


def test_a_job_uses_the_callback_registered_when_it_was_triggered():
    release = threading.Event()
    blockers = [fresh_id("block") for _ in range(4)]
    br.register_item_abort_callback(lambda item_id: release.wait(JOIN_TIMEOUT))
    for blocker in blockers:  # every abort thread busy
        br._trigger_abort(None, blocker)
    at_trigger, later = Recorder(), Recorder()
    br.register_item_abort_callback(at_trigger)
    queued = fresh_id("queued")
    br._trigger_abort(None, queued)
    br.register_item_abort_callback(later)
    release.set()
    at_trigger.wait_count(queued)
    assert later.calls == []


def test_shutdown_twice_then_a_new_executor(monkeypatch):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    br._trigger_abort(None, fresh_id())
    old = br._abort_executor
    assert isinstance(old, concurrent.futures.ThreadPoolExecutor)
    br.shutdown_abort_executor()
    assert br._abort_executor is None
    br.shutdown_abort_executor()
    assert br._abort_executor is None
    item_id = fresh_id("after")
    br._trigger_abort(None, item_id)
    assert br._abort_executor is not None and br._abort_executor is not old
    recorder.wait_count(item_id)
    assert br._get_abort_executor() is br._abort_executor


def test_a_job_that_cannot_be_queued_leaves_the_id_unrecorded(monkeypatch):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    closed = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    closed.shutdown()
    monkeypatch.setattr(br, "_abort_executor", closed)
    item_id = fresh_id()
    with pytest.raises(RuntimeError, match="cannot schedule new futures"):
        br._trigger_abort(None, item_id)
    assert not recorded(item_id)
    monkeypatch.setattr(br, "_abort_executor", None)
    br._trigger_abort(None, item_id)  # a repeat reaches the model
    recorder.wait_count(item_id)
