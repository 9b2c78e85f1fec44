"""Stopping a task: with and without waiting, repeated, during the wait for
its time-of-day window, and within its deadline (the runner's grace period)
when its thread or its uploads do not finish."""
import datetime
import logging
import threading
import time

import pytest

import vantor_protocol.auto_annotation_task as aat
from testlib.logs import messages, wait_for
from testlib.runners import JOIN_TIMEOUT
from testlib.tasks import ShiftedWallClock, notice_names, task_children, task_concept, wait_done
from testlib.timescale import scaled

D = datetime.timedelta


@pytest.fixture(autouse=True)
def _trusted(trust_ca, watch_leaks):
    pass


def release_when_stopped(task, gate):
    """Opens the model's gate once the task's stop has begun."""
    threading.Thread(target=lambda: (task._stop.wait(JOIN_TIMEOUT), gate.set()), daemon=True).start()


def running(make_task, runner, video_server, **options):
    runner.gate = threading.Event()
    task = make_task(video_server.url("files/long.ts"), **options)
    task.start()
    assert runner.entered.wait(JOIN_TIMEOUT)
    return task


def test_a_task_that_never_started(make_task):
    task = make_task()
    task.stop(wait=False)
    assert task._stop.is_set() and task.executor.is_shutdown()
    assert not task.is_done() and task.thread is None and task.ffmpeg is None


@pytest.mark.parametrize("first, second", [(True, True), (True, False), (False, True), (False, False)])
def test_stopping_twice_raises_nothing(make_task, runner, video_server, first, second):
    task = running(make_task, runner, video_server)
    release_when_stopped(task, runner.gate)
    task.stop(wait=first)
    task.stop(wait=second)
    wait_done(task)
    assert task.ffmpeg.returncode is not None


def test_a_waiting_stop_ends_the_run_and_uploads_what_was_queued(make_task, runner, video_server, local_api):
    task = running(make_task, runner, video_server)
    release_when_stopped(task, runner.gate)
    task.stop(wait=True)
    assert task.is_done() and not task.thread.is_alive() and not task_children()
    assert task.ffmpeg.returncode is not None and task.executor.is_shutdown()
    names = notice_names(local_api.annotations())
    assert names == ["task-active"]  # no closing notice for a stopped task
    assert len(runner.frames) == 1
    assert local_api.metrics_calls(min_calls=1)


def test_a_stop_without_waiting_drops_the_queued_batches(make_task, runner, video_server, local_api, logs,
                                                         monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    local_api.delay_annotations(JOIN_TIMEOUT, times=1)  # the task-active notice hangs
    runner.gate = threading.Event()
    runner.gate.set()
    task = make_task(video_server.url("files/long.ts"))
    task.start()
    local_api.wait_held("annotations", 1)
    wait_for(lambda: task.executor.get_pending_queue_size() >= 3)
    started = time.monotonic()
    task.stop(wait=False)
    assert time.monotonic() - started < scaled(5.0)
    dropped = [m for m in messages(logs, logging.WARNING) if "due to stop signal" in m]
    assert dropped and all(m.endswith("annotations due to stop signal") for m in dropped)
    local_api.reset()
    wait_done(task)


def within(seconds):
    """A stop deadline `seconds` from now, as the runner's stop sets it."""
    return time.monotonic() + seconds


def test_a_bounded_stop_gives_up_on_a_model_that_holds_the_task_thread(make_task, runner, video_server, logs):
    task = running(make_task, runner, video_server)
    task._stop_deadline = within(0.3)
    started = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - started < scaled(10.0)  # the model holds its frame for JOIN_TIMEOUT
    assert task.thread.is_alive()
    assert ("[t1] the model is still predicting a frame when the stop's time is up; going on without the task "
            "thread") in messages(logs, logging.WARNING)
    assert task.ffmpeg.returncode is not None and task.executor.is_shutdown()
    runner.gate.set()
    wait_done(task)


def hold_after(runner, frames):
    """The model answers `frames` frames, then holds the next one until the returned
    event is set."""
    held = threading.Event()
    release = threading.Event()
    answer = runner.predict_output

    def predict(request):
        if len(runner.frames) > frames:
            held.set()
            release.wait(JOIN_TIMEOUT)
        return answer(request)

    runner.predict_output = predict
    return held, release


def test_a_bounded_stop_gives_up_on_the_uploads_once(make_task, runner, video_server, local_api, logs,
                                                     monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    local_api.delay_annotations(JOIN_TIMEOUT, times=1)  # the task-active notice is held
    held, release = hold_after(runner, 3)
    task = make_task(video_server.url("files/long.ts"))
    task.start()
    local_api.wait_held("annotations", 1)
    assert held.wait(JOIN_TIMEOUT)
    wait_for(lambda: task.executor.get_pending_queue_size() == 3)
    task._stop_deadline = within(0.3)
    started = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - started < scaled(10.0)
    said = [m for m in messages(logs, logging.WARNING) if "no time left for the uploads" in m]
    assert said == ["[t1] the stop has no time left for the uploads: 3 queued batches (3 annotations) not "
                    "uploaded, the upload call under way (1 annotation) abandoned"]
    assert len([m for m in messages(logs, logging.WARNING) if "due to stop signal" in m]) == 3
    assert task.executor.is_shutdown()
    # The runner's repeated stop (at exit) waits for none of it again and says nothing more.
    started = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - started < scaled(5.0)
    assert len([m for m in messages(logs, logging.WARNING) if "no time left for the uploads" in m]) == 1
    release.set()
    wait_done(task)
    local_api.reset()


def test_the_runners_stop_bounds_its_tasks_stop_by_its_grace_period(local_api, video_server, logs, monkeypatch):
    from testlib.runners import make_runner
    from testlib.tasks import ConceptModel, make_request

    monkeypatch.setenv("VANTOR_STOP_GRACE_PERIOD_SEC", "0.5")
    owner = make_runner(local_api, cls=ConceptModel)
    local_api.delay_annotations(JOIN_TIMEOUT, times=1)
    task = aat.AutoAnnotationTask("task-t1", make_request(video_server.url("files/v.mp4")), runner=owner,
                                  base_url=local_api.base_url)
    task.start()
    local_api.wait_held("annotations", 1)
    owner.auto_annotation_tasks["t1"] = task
    started = time.monotonic()
    owner.stop()
    assert time.monotonic() - started < scaled(10.0)
    assert task._stop_deadline <= time.monotonic()
    assert any(m.startswith("[t1] the stop has no time left for the uploads:") for m in messages(logs))
    wait_done(task)
    local_api.reset()


def test_a_stop_ends_the_wait_for_the_window_at_once(make_task, video_server, local_api, monkeypatch):
    ShiftedWallClock(monkeypatch).set_time_of_day(7, 50)
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_MAX_WAIT", D(minutes=30))
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL", D(minutes=5))
    task = make_task(video_server.url("files/v.mp4"), concepts=[task_concept(window=((8, 0), (9, 0)))])
    task.start()
    local_api.annotations(notice="task-inactive")
    started = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - started < scaled(10.0)
    assert task.is_done()
    assert notice_names(local_api.annotations()) == ["task-inactive"]


def test_a_waiting_stop_that_skips_the_refresher_still_joins_the_task_thread(make_task, runner, video_server):
    task = running(make_task, runner, video_server)
    release_when_stopped(task, runner.gate)
    task.stop(wait=True, skip_wait_concept_filter_refresher=True)
    assert not task.thread.is_alive() and task.is_done()
