"""Auto-annotation end to end: work items through a running runner and the
local API server, real video from the loopback HTTPS server, real ffmpeg."""
import datetime
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading

import grpc
import psutil
import pytest
from vantor_grpc.grpc.api.status import status_code_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.hostile import BadStr
from testlib.logs import messages, wait_for
from testlib.runners import JOIN_TIMEOUT, child_env, make_runner, running
from testlib.tasks import (ConceptModel, ShiftedWallClock, concept_output, frame_times, notice_names,
                           predictions, task_children, task_concept, task_item, threads_of)
from testlib.timescale import scaled

D = datetime.timedelta


@pytest.fixture(autouse=True)
def _trusted(trust_ca, watch_leaks):
    pass


@pytest.fixture
def served(local_api):
    """A started ConceptModel runner: yields (runner, submit), submit(url, ...) -> (task_id, record)."""
    runner = make_runner(local_api, cls=ConceptModel)

    def submit(url, **request_options):
        item, task_id = task_item(url, **request_options)
        record = local_api.wait_call(local_api.enqueue_item(item))
        return task_id, record

    with running(runner):
        yield runner, submit


def the_task(runner, task_id):
    with runner.auto_annotation_tasks_lock:
        return runner.auto_annotation_tasks[task_id]


def test_a_video_is_annotated_completely(served, video_server, local_api):
    runner, submit = served
    task_id, record = submit(video_server.url("files/v.mp4"))
    (posted,) = record.outputs
    assert posted.runner_item_id == f"task-{task_id}" and posted.status.code == status_code_pb2.SUCCESS
    assert posted.runner_item_outputs[0].multi_output_response.status.description == "Auto-annotation task started."
    uploaded = local_api.annotations(notice="task-completed")
    assert notice_names(uploaded) == ["task-active", "task-completed"]
    preds = predictions(uploaded)
    assert frame_times(preds) == [i * 100 for i in range(30)]
    assert {a.task_id for a in uploaded} == {task_id} and {a.input_id for a in uploaded} == {"in1"}
    wait_for(lambda: the_task(runner, task_id).is_done())


def test_a_failing_model_ends_with_task_failed(served, video_server, local_api):
    runner, submit = served
    runner.predict_output = lambda request: concept_output(code=status_code_pb2.FAILURE)
    task_id, _ = submit(video_server.url("files/v.mp4"))
    last = local_api.annotations(notice="task-failed")[-1]
    assert last.task_id == task_id and last.data.metadata["details"] == "All predictions failed."


@pytest.mark.parametrize("error, details", [
    (BadStr(), "BadStr (its text could not be read: ValueError: no text)"),
    # A lone surrogate, which protobuf cannot encode: escaped, the rest kept.
    (RuntimeError("bad \udcff byte"), "bad \\udcff byte"),
])
def test_a_model_error_that_cannot_be_printed_still_ends_with_task_failed(served, video_server, local_api,
                                                                           monkeypatch, error, details):
    # The test session's own log capture cannot send a lone surrogate between its processes.
    monkeypatch.setattr(logging.getLogger("vantor"), "propagate", False)
    runner, submit = served

    def fail(request):
        raise error

    runner.predict_output = fail
    task_id, _ = submit(video_server.url("files/v.mp4"))
    last = local_api.annotations(notice="task-failed")[-1]
    assert last.task_id == task_id and last.data.metadata["details"] == details
    wait_for(lambda: the_task(runner, task_id).is_done())


def test_a_livestream_is_paced_with_drops_under_a_slow_upload_path(served, video_server, local_api, logs,
                                                                   monkeypatch):
    runner, submit = served
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_QUEUE_SIZE", 10)
    monkeypatch.setattr(aat, "FRAME_DROP_CHANCE_UPDATE_INTERVAL", D(milliseconds=50))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", D(milliseconds=200))
    local_api.delay_annotations(0.3, times=10_000)
    # Six seconds come at once, then fourteen at the pace of a live source:
    # time for the drop chance to follow the backlog.
    task_id, _ = submit(video_server.url("live/20"))

    def warned(text):
        return any(text in m for m in messages(logs, logging.WARNING))

    # Drops are logged in aggregate, at a flush that a later packet triggers
    # (the last interval is never logged): wait for one while the stream runs.
    wait_for(lambda: warned("packets due to frame drop chance of"))
    local_api.annotations(notice="task-completed", timeout=scaled(60))
    # The final metrics upload happens while the task stops.
    wait_for(lambda: the_task(runner, task_id).is_done())
    metrics = [m.request.runner_replica_task_metrics[0] for m in local_api.metrics_calls(min_calls=2)]
    assert sum(m.frames_dropped for m in metrics) > 0
    assert max(m.current_frame_drop_chance for m in metrics) > 0.0
    assert warned("annotations due to overload")
    processed = sum(m.frames_processed for m in metrics)
    assert processed + sum(m.frames_dropped for m in metrics) >= 190


def test_a_window_closing_mid_run_ends_with_task_inactive(served, video_server, local_api, monkeypatch):
    runner, submit = served
    clock = ShiftedWallClock(monkeypatch)
    clock.set_time_of_day(8, 30)
    monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", D(milliseconds=50))
    runner.gate = threading.Event()
    task_id, _ = submit(video_server.url("files/long.ts"), concepts=[task_concept(window=((8, 0), (9, 0)))])
    assert runner.entered.wait(JOIN_TIMEOUT)
    clock.set_time_of_day(9, 0, 1)
    inactive = local_api.annotations(notice="task-inactive")[-1]
    assert inactive.data.metadata["details"] == (
        "Task is inactive due to time_of_day_range. The task is scheduled to start at the next "
        "active time of day: 8:00 UTC.")
    runner.gate.set()
    wait_for(lambda: the_task(runner, task_id).is_done())
    assert "task-completed" not in notice_names(local_api.annotations())


def test_a_cancellation_stops_the_task_with_nothing_left_running(served, video_server, local_api):
    runner, submit = served
    runner.gate = threading.Event()
    task_id, _ = submit(video_server.url("files/long.ts"))
    assert runner.entered.wait(JOIN_TIMEOUT)
    task = the_task(runner, task_id)
    assert task_children()
    local_api.cancel(f"task-{task_id}")
    wait_for(lambda: task._stop.is_set())
    runner.gate.set()
    wait_for(task.is_done)
    assert task_id not in runner.auto_annotation_tasks
    assert task.ffmpeg.returncode is not None and not task_children()
    assert notice_names(local_api.annotations()) == ["task-active"]
    wait_for(lambda: not threads_of(task))


def test_the_upload_watchdog_stops_a_task_whose_uploads_hang(served, video_server, local_api, logs,
                                                             monkeypatch):
    runner, submit = served
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", D(seconds=1))
    local_api.delay_annotations(JOIN_TIMEOUT, times=10_000)
    task_id, _ = submit(video_server.url("files/long.ts"))
    task = the_task(runner, task_id)
    assert task._stop.wait(JOIN_TIMEOUT)
    assert f"[{task_id[:6]}] stopping auto-annotation task due to not uploading a batch for 0:00:01" in messages(
        logs, logging.ERROR)
    wait_for(task.is_done)
    assert not task_children()
    local_api.reset()  # ends the held upload


def test_task_metrics_are_uploaded_every_interval(served, video_server, local_api, monkeypatch):
    runner, submit = served
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", D(milliseconds=100))
    runner.gate = threading.Event()
    task_id, _ = submit(video_server.url("files/v.mp4"))
    assert len(local_api.metrics_calls(min_calls=2)) >= 2  # while the model holds the first frame
    runner.gate.set()
    local_api.annotations(notice="task-completed")
    wait_for(lambda: the_task(runner, task_id).is_done())
    calls = [m.request.runner_replica_task_metrics[0] for m in local_api.metrics_calls()]
    assert {m.task_id for m in calls} == {task_id}
    assert sum(m.frames_processed for m in calls) == 30
    for earlier, later in zip(calls, calls[1:]):
        assert earlier.end_time == later.start_time


CHILD = """
import os, signal, sys, threading
sys.path.insert(0, os.environ["TESTS_DIR"])
from testlib.runners import make_runner
from testlib.tasks import ConceptModel
from vantor_local_api.client import LocalApi

class Model(ConceptModel):
    def runner_item_predict(self, request):
        out = super().runner_item_predict(request)
        if len(self.frames) == 1:
            print("PREDICTING", flush=True)
        return out

api = LocalApi(os.environ["ADMIN"], work_address=os.environ["WORK"])
runner = make_runner(api, cls=Model)
if os.environ["END"] == "sigterm":
    runner.start()
else:
    threading.Thread(target=runner.start, name="runner-start").start()
    sys.stdin.readline()
    sys.exit(0)  # interpreter exit with the runner and its livestream task running
"""


@pytest.mark.parametrize("end", ["sigterm", "exit"])
def test_a_runner_serving_a_livestream_ends_on_sigterm_and_at_exit(local_api, video_server, trust_ca, end):
    if os.name != "posix":
        pytest.skip("needs SIGTERM")
    env = dict(os.environ)
    env.update(child_env(TESTS_DIR=os.path.dirname(os.path.dirname(os.path.dirname(__file__))),
                         ADMIN=local_api.admin_address, WORK=local_api.work_address, END=end,
                         VANTOR_FFMPEG_CA_FILE=trust_ca.ca_cert))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.PIPE)
    try:
        item, task_id = task_item(video_server.url("live/600"))
        local_api.enqueue_item(item)
        assert proc.stdout.readline().strip() == "PREDICTING"
        descendants = psutil.Process(proc.pid).children(recursive=True)
        assert any("mjpeg" in c.cmdline() for c in descendants)
        if end == "sigterm":
            proc.send_signal(signal.SIGTERM)
        else:
            proc.stdin.write("exit\n")
            proc.stdin.flush()
        proc.wait(JOIN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stderr = proc.stderr.read()
    assert proc.returncode == 0, stderr
    assert "Stopping runner..." in stderr and "Exception in thread" not in stderr
    assert not [c for c in descendants if c.is_running() and c.status() != psutil.STATUS_ZOMBIE]


def the_only_task(runner):
    with runner.auto_annotation_tasks_lock:
        (task,) = runner.auto_annotation_tasks.values()
    return task


def wait_uploads_idle(runner):
    executor = the_only_task(runner).executor
    wait_for(lambda: executor.get_pending_queue_size() == 0 and executor.get_in_progress_size() == 0)


def unavailable(local_api, times, **options):
    local_api.fail_annotations(times=times, abort=grpc.StatusCode.UNAVAILABLE, abort_details="restarting",
                               **options)


def resent(logs):
    return [m for m in messages(logs, logging.WARNING) if "(UNAVAILABLE); sending it again" in m]


def test_a_short_outage_of_the_api_loses_nothing(served, video_server, local_api, logs, monkeypatch):
    runner, submit = served
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    unavailable(local_api, 3)  # the first calls: the "task-active" notice
    unavailable(local_api, 2, notice="task-completed")  # and the last one

    def predict(request):
        frame = len(runner.frames)
        if frame == 10:
            # The API goes away between two calls, while the frames go on.
            wait_uploads_idle(runner)
            local_api.stop_listener()
        elif frame == 30:
            wait_uploads_idle(runner)
            unavailable(local_api, 2)  # the last prediction's calls
        return concept_output()

    runner.predict_output = predict
    submit(video_server.url("files/v.mp4"))
    wait_for(lambda: len(resent(logs)) >= 6)  # three before the outage, some during it
    local_api.start_listener()
    uploaded = local_api.annotations(notice="task-completed", timeout=scaled(90))
    assert notice_names(uploaded) == ["task-active", "task-completed"]
    assert frame_times(predictions(uploaded)) == [i * 100 for i in range(30)]  # each once, in order
    assert not [m for m in messages(logs) if "failed to upload annotations" in m]
    refused = [c for c in local_api.annotation_calls() if not c.succeeded]
    assert len(refused) >= 7 and not any(c.abandoned for c in refused)


def test_an_outage_longer_than_the_retry_budget_fails_the_batches(served, video_server, local_api, logs,
                                                                  monkeypatch):
    runner, submit = served
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_RETRY", D(seconds=0.3))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", D(hours=1))  # the last upload counts everything

    def predict(request):
        if len(runner.frames) == 1:
            wait_uploads_idle(runner)  # "task-active" went up
            local_api.stop_listener()
        return concept_output()

    runner.predict_output = predict
    task_id, _ = submit(video_server.url("files/v.mp4"))

    def said(text):
        return any(text in m for m in messages(logs))

    # Every prediction failed to go up, so the task failed ("All predicted
    # annotations failed."); its notice could not go up either. The last
    # metrics upload is sent again meanwhile.
    wait_for(lambda: said(f"Auto-annotation task {task_id} failed.")
             and said("the API did not take the last metrics upload (UNAVAILABLE); sending it again"), timeout=scaled(60))
    assert said("longer than the retry budget of 0.3 s")
    local_api.start_listener()
    (last,) = [m.request.runner_replica_task_metrics[0] for m in local_api.metrics_calls(min_calls=1, timeout=scaled(30))]
    assert (last.annotations_uploaded, last.annotations_failed) == (1, 31)  # 30 predictions, "task-failed"
    assert len([m for m in messages(logs) if "failed to upload annotations" in m]) == 31
    assert notice_names(local_api.annotations()) == ["task-active"]
    wait_for(lambda: the_task(runner, task_id).is_done())


def test_a_failed_start_gives_its_error_to_the_item_and_sends_nothing_of_its_own(served, video_server, local_api,
                                                                                 trust_ca, monkeypatch):
    runner, submit = served
    # A notice the start sent would be held here, and a waiting stop with it.
    local_api.delay_annotations(JOIN_TIMEOUT, times=10)
    monkeypatch.setattr(aat, "FFMPEG_CA_FILE", "")  # the system's trust store: no test CA there
    task_id, record = submit(video_server.url("files/v.mp4") + "?sig=s3cr3t")
    (failed,) = record.outputs
    status = failed.status
    assert failed.runner_item_id == f"task-{task_id}"
    assert status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert status.details.startswith("ffprobe failed with non-zero exit code: 1 (")
    assert "certificate" in status.details.lower() and "s3cr3t" not in status.details
    assert local_api.annotation_calls() == []
    assert task_id not in runner.auto_annotation_tasks
    assert not task_children()
    # The task-table lock is free: the next task starts and runs.
    monkeypatch.setattr(aat, "FFMPEG_CA_FILE", trust_ca.ca_cert)
    local_api.reset()
    task_id, record = submit(video_server.url("files/v.mp4"))
    assert record.outputs[0].status.code == status_code_pb2.SUCCESS
    local_api.annotations(notice="task-completed")
    wait_for(lambda: the_task(runner, task_id).is_done())
