"""Finished tasks leave the runner's task table: tasks served one after the
other by one runner, and runners started, made to cancel, complete and stop
tasks round after round. Nothing of a finished task is kept, and the
process's memory does not grow with the number of tasks served."""
import gc
import importlib
import logging
import threading
import tracemalloc
import weakref

import pytest
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_local_api.client import make_item

import vantor_protocol.auto_annotation_task as aat
from vantor_protocol import base_runner as br
from testlib import media
from testlib.logs import wait_for
from testlib.runners import JOIN_TIMEOUT, make_runner, running
from testlib.tasks import ConceptModel, concept_output, task_item, threads_of, wait_done


@pytest.fixture(autouse=True)
def _trusted(trust_ca, watch_leaks):
    pass


@pytest.fixture(scope="module")
def short_video(tmp_path_factory, ca):
    """Half a second of video: five frames, so that many tasks are quick to serve."""
    return media.make_video(tmp_path_factory.mktemp("short") / "short.mp4", seconds=0.5, rate=10)


@pytest.fixture
def server(ca, videos, short_video):
    with media.VideoServer(ca, files={"short.mp4": short_video, "long.ts": videos["long.ts"]}) as s:
        yield s


class QuietModel(ConceptModel):
    """Scores every frame without keeping it (ConceptModel keeps the frames it saw)."""

    def runner_item_predict(self, request):
        inputs = request.post_model_outputs_request.inputs
        if len(inputs) == 1 and inputs[0].data.image.base64:
            self.entered.set()
            return concept_output()
        return super().runner_item_predict(request)


@pytest.fixture
def made(monkeypatch):
    """Every task the runner makes, as (weak reference, its done event)."""
    tasks = []
    real = aat.AutoAnnotationTask

    def make_and_record(*args, **kwargs):
        task = real(*args, **kwargs)
        tasks.append((weakref.ref(task), task._done))
        return task

    monkeypatch.setattr(br, "AutoAnnotationTask", make_and_record)
    return tasks


def serve_task(local_api, made, url):
    """Sends one task item; once it is answered (the task started): (item id, the task's
    done event)."""
    item, _ = task_item(url)
    record = local_api.wait_call(local_api.enqueue_item(item), timeout=JOIN_TIMEOUT)
    assert record.outputs[0].status.code == status_code_pb2.SUCCESS, record.outputs
    return item.id, made[-1][1]


def next_cycle_began(local_api):
    """Serves a plain item, then waits for the primary thread's next call: it has
    listed the running tasks (and dropped the finished ones) by then."""
    record = local_api.wait_call(local_api.enqueue_item(make_item("plain", texts=["x"])),
                                 timeout=JOIN_TIMEOUT)
    work = [c.call_index for c in local_api.calls(omit_outputs=True)]
    local_api.calls(count=work.index(record.call_index) + 2, omit_outputs=True)


def table(runner):
    with runner.auto_annotation_tasks_lock:
        return dict(runner.auto_annotation_tasks)


def alive(made):
    gc.collect()
    return [ref() for ref, _ in made if ref() is not None]


@pytest.fixture
def quiet_log():
    """The "vantor" logger at WARNING: the test's log capture would keep the tasks'
    records."""
    log = logging.getLogger("vantor")
    level = log.level
    log.setLevel(logging.WARNING)  # setLevel, which also clears the logger's caches
    yield
    log.setLevel(level)


def test_tasks_served_one_after_another_are_not_kept(local_api, server, made, quiet_log):
    runner = make_runner(local_api, cls=QuietModel)
    url = server.url("files/short.mp4")
    count = 25
    with running(runner):
        for _ in range(3):  # first-use allocations (imports, caches, pools)
            assert serve_task(local_api, made, url)[1].wait(JOIN_TIMEOUT)
        next_cycle_began(local_api)
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(count):
                assert serve_task(local_api, made, url)[1].wait(JOIN_TIMEOUT)
            next_cycle_began(local_api)
            assert table(runner) == {}
            assert alive(made) == []
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
    # Kept, the finished tasks took 1.1 MB here; not kept, 0.25 MB.
    assert grown < 500_000, f"{grown} bytes more after {count} tasks"


def test_tasks_cancelled_completed_and_stopped_with_their_runner_are_not_kept(local_api, server, made):
    rounds = 4
    for _ in range(rounds):
        runner = make_runner(local_api, cls=QuietModel)
        with running(runner):
            item_id, cancelled = serve_task(local_api, made, server.url("live/600"))
            assert runner.entered.wait(JOIN_TIMEOUT)
            local_api.cancel(item_id)
            assert cancelled.wait(JOIN_TIMEOUT)
            assert serve_task(local_api, made, server.url("files/short.mp4"))[1].wait(JOIN_TIMEOUT)
            runner.entered.clear()
            _, stopped = serve_task(local_api, made, server.url("live/600"))
            assert runner.entered.wait(JOIN_TIMEOUT)  # running when the runner stops
        assert stopped.is_set()
        # The stopped runner is kept by its exit hook; its tasks are not.
        assert table(runner) == {}
    assert len(made) == 3 * rounds
    assert alive(made) == []


class _HeldImport:
    """Stands in for the task module's importlib: the task thread's first step
    (importing PyAV) waits until `go` is set."""

    def __init__(self):
        self.reached = threading.Event()
        self.go = threading.Event()

    def import_module(self, name):
        if name == "av" and threading.current_thread().name.endswith("(_run)"):
            self.reached.set()
            assert self.go.wait(JOIN_TIMEOUT)
        return importlib.import_module(name)

    def __getattr__(self, name):
        return getattr(importlib, name)


def test_a_task_stopped_before_its_thread_starts_its_workers_leaves_none_running(make_task, server,
                                                                               monkeypatch):
    held = _HeldImport()
    monkeypatch.setattr(aat, "importlib", held)
    task = make_task(server.url("files/short.mp4"))
    task.start()
    assert held.reached.wait(JOIN_TIMEOUT)
    task.stop(wait=False)  # as a cancellation does, before the task thread goes on
    held.go.set()
    wait_done(task)
    wait_for(lambda: not threads_of(task))
