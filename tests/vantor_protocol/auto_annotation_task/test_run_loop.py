"""The task thread's run, on real video through real ffmpeg, with uploads to
the local API server: outcomes and their closing notices, the time-of-day
window, and what a stop leaves behind."""
import datetime
import logging
import threading

import pytest
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_grpc.grpc.api.utils import time_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.logs import messages, wait_for
from testlib.runners import JOIN_TIMEOUT
from testlib.tasks import (ShiftedWallClock, concept_output, frame_times, notice_names, predictions,
                           task_children, task_concept, wait_done)

D = datetime.timedelta


@pytest.fixture(autouse=True)
def _trusted(trust_ca, watch_leaks):
    pass


def run(task):
    task.start()
    wait_done(task)


def test_a_whole_video_is_annotated_and_completed(make_task, video_server, local_api, runner):
    task = make_task(video_server.url("files/v.mp4"))
    run(task)
    uploaded = local_api.annotations()
    assert notice_names(uploaded) == ["task-active", "task-completed"]
    assert uploaded[0] is not None and "task-active" == uploaded[0].data.metadata["runner_notice"]
    assert uploaded[-1].data.metadata["runner_notice"] == "task-completed"
    preds = predictions(uploaded)
    assert frame_times(preds) == [i * 100 for i in range(30)]
    concept = preds[0].data.frames[0].data.concepts[0]
    assert (concept.id, concept.value, concept.metadata["prediction_score"]) == ("c1", 1.0, pytest.approx(0.9))
    assert all(frame.startswith(b"\xff\xd8") for frame in runner.frames)  # JPEG images
    metrics = local_api.metrics_calls(min_calls=1)
    assert sum(m.request.runner_replica_task_metrics[0].frames_processed for m in metrics) == 30
    assert task.executor.is_shutdown()


def test_sampled_frames_keep_the_video_time_line(make_task, video_server, local_api):
    run(make_task(video_server.url("files/v.mp4"), sample_ms=500))
    assert frame_times(predictions(local_api.annotations())) == [i * 500 for i in range(7)]


def test_a_failing_model_fails_the_task(make_task, video_server, local_api, runner, logs):
    runner.predict_output = lambda request: concept_output(code=status_code_pb2.FAILURE)
    run(make_task(video_server.url("files/v.mp4")))
    uploaded = local_api.annotations(notice="task-failed")
    names = notice_names(uploaded)
    assert names[0] == "task-active" and names[-1] == "task-failed" and "predict-failure" in names
    assert not predictions(uploaded)
    assert uploaded[-1].data.metadata["details"] == "All predictions failed."
    errors = messages(logs, logging.ERROR)
    assert "[t1 0:00:00] failed to predict frame: code: FAILURE\n" in errors
    assert "[t1] Auto-annotation task t1 failed." in errors


def test_a_model_that_raises_fails_the_task_with_its_message(make_task, video_server, local_api, runner):
    def broken(request):
        raise ValueError("the model fell over")

    runner.predict_output = broken
    run(make_task(video_server.url("files/v.mp4")))
    last = local_api.annotations(notice="task-failed")[-1]
    assert last.data.metadata["details"] == "the model fell over"


def test_predictions_filtered_away_complete_with_empty_frames(make_task, video_server, local_api, runner):
    runner.predict_output = lambda request: concept_output(scores=(("c1", 0.1), ("other", 0.99)))
    run(make_task(video_server.url("files/v.mp4")))
    names = notice_names(local_api.annotations(notice="task-completed"))
    assert names[0] == "task-active" and names[-1] == "task-completed" and "empty-frames" in names
    assert not predictions(local_api.annotations())


def test_kept_predictions_that_never_upload_fail_the_task(make_task, video_server, local_api, runner,
                                                          monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    runner.gate = threading.Event()
    task = make_task(video_server.url("files/v.mp4"), sample_ms=1000)
    task.start()
    local_api.annotations(notice="task-active")
    local_api.fail_annotations(times=4, status=status_code_pb2.FAILURE)  # the four frames' batches
    runner.gate.set()
    wait_done(task)
    uploaded = local_api.annotations(notice="task-failed")
    assert notice_names(uploaded) == ["task-active", "task-failed"] and not predictions(uploaded)
    assert uploaded[-1].data.metadata["details"] == "All predicted annotations failed."


def test_a_video_cut_off_mid_way_fails_the_task(make_task, video_server, local_api):
    run(make_task(video_server.url("cut/v.ts")))
    uploaded = local_api.annotations(notice="task-failed")
    assert "task-completed" not in notice_names(uploaded)
    details = uploaded[-1].data.metadata["details"]
    assert details.startswith("ffmpeg failed with exit code 1: ") and "Input/output error" in details


def test_a_video_gone_before_the_transcode_fails_with_ffmpegs_reason(make_task, video_server, local_api):
    run(make_task(video_server.url("once/v.mp4")))
    details = local_api.annotations(notice="task-failed")[-1].data.metadata["details"]
    assert details.startswith("ffmpeg failed with exit code 1: ") and "404" in details


def test_an_empty_video_completes(make_task, video_server, local_api, runner):
    run(make_task(video_server.url("files/empty.mp4")))
    assert notice_names(local_api.annotations(notice="task-completed"))[-1] == "task-completed"


def test_a_livestream_runs_until_its_source_ends(make_task, video_server, local_api):
    run(make_task(video_server.url("live/8")))
    uploaded = local_api.annotations(notice="task-completed")
    assert len(predictions(uploaded)) > 40


@pytest.fixture
def clock(monkeypatch):
    return ShiftedWallClock(monkeypatch)


def test_a_window_that_does_not_open_in_time_ends_without_a_word(make_task, video_server, local_api,
                                                                 clock, monkeypatch, logs):
    clock.set_time_of_day(7)
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_MAX_WAIT", D(minutes=30))
    task = make_task(video_server.url("files/v.mp4"), concepts=[task_concept(window=((8, 0), (9, 0)))])
    run(task)
    assert local_api.annotation_calls() == []
    assert task.executor.is_shutdown() and task.is_done() and not task._stop.is_set()
    assert "[t1] Auto-annotation task t1 done." in messages(logs, logging.INFO)


MOST = 2 ** 32 - 1


@pytest.mark.parametrize(
    "start", [(MOST, 0, 0, 0), (25, 0, 0, 0), (0, MOST, 0, 0), (MOST, MOST, MOST, MOST)],
    ids=["hours-2^32-1", "hours-25", "minutes-2^32-1", "every-field-2^32-1"])
def test_a_window_far_out_of_range_ends_the_wait_at_once_without_a_word(make_task, video_server,
                                                                        local_api, start):
    # A window of one instant (start inclusive, end exclusive) never opens; its start lies
    # beyond the maximum wait, so the task neither waits nor sends anything.
    concept = task_concept()
    h, m, s, n = start
    instant = time_pb2.TimeOfDay(hours=h, minutes=m, seconds=s, nanos=n)
    concept.auto_annotation_config.time_of_day_range.CopyFrom(time_pb2.TimeOfDayRange(
        start=instant, end=instant, is_start_inclusive=True, is_end_inclusive=False))
    task = make_task(video_server.url("files/v.mp4"), concepts=[concept])
    run(task)
    assert local_api.annotation_calls() == []
    assert task.is_done() and not task._stop.is_set()


class _OpenWindowOnRound(logging.Handler):
    """Moves the clock to `at` as the wait for the window logs its round
    `round_`, whatever the probe before the wait took."""

    def __init__(self, clock, round_, at):
        super().__init__(logging.DEBUG)
        self.clock, self.round, self.at, self.seen = clock, round_, at, 0

    def emit(self, record):
        if "Task is scheduled to start in " in record.getMessage():
            self.seen += 1
            if self.seen == self.round:
                self.clock.set_time_of_day(*self.at)


def test_the_wait_for_the_window_reports_each_round_then_runs(make_task, video_server, local_api, clock,
                                                              monkeypatch):
    # Five minutes early (within the longest wait); the clock moves to the
    # window's start while the second round is reported.
    clock.set_time_of_day(7, 55)
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL", D(milliseconds=300))
    opener = _OpenWindowOnRound(clock, 2, (8, 0))
    vantor = logging.getLogger("vantor")
    vantor.addHandler(opener)
    try:
        task = make_task(video_server.url("files/v.mp4"), concepts=[task_concept(window=((8, 0), (9, 0)))])
        run(task)
    finally:
        vantor.removeHandler(opener)
    names = notice_names(local_api.annotations(notice="task-completed"))
    rounds = names.index("task-active")
    assert rounds == 2 and set(names[:rounds]) == {"task-inactive"}
    assert names[-1] == "task-completed"


def test_a_window_that_closes_mid_run_stops_the_task(make_task, video_server, local_api, runner, clock,
                                                     monkeypatch):
    clock.set_time_of_day(8, 30)
    monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", D(milliseconds=50))
    runner.gate = threading.Event()
    task = make_task(video_server.url("files/long.ts"), concepts=[task_concept(window=((8, 0), (9, 0)))])
    task.start()
    runner.entered.wait(JOIN_TIMEOUT)
    clock.set_time_of_day(9, 0, 1)
    local_api.annotations(notice="task-inactive")
    runner.gate.set()
    wait_done(task)
    names = notice_names(local_api.annotations())
    assert names[0] == "task-active" and names[-1] == "task-inactive"
    assert "task-completed" not in names and task._stop.is_set()
    assert len(runner.frames) < 200


def test_a_window_closing_during_the_final_clean_up_changes_nothing(make_task, video_server, local_api,
                                                                    clock, monkeypatch):
    # The refresher's inactive edge comes while the task thread's clean-up waits for
    # the refresher thread: it must neither notice nor wait for the task thread.
    clock.set_time_of_day(8, 30)
    monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", D(milliseconds=20))
    task = make_task(video_server.url("files/v.mp4"), concepts=[task_concept(window=((8, 0), (9, 0)))])
    real_cleanup = task._cleanup

    def cleanup_after_the_window_closed(wait, skip_wait_concept_filter_refresher=False):
        clock.set_time_of_day(9, 0, 1)
        return real_cleanup(wait, skip_wait_concept_filter_refresher)

    task._cleanup = cleanup_after_the_window_closed
    run(task)
    assert notice_names(local_api.annotations())[-1] == "task-completed"
    assert not task._stop.is_set()


def test_a_stopped_task_predicts_nothing_more(make_task, video_server, local_api, runner):
    runner.gate = threading.Event()
    task = make_task(video_server.url("files/long.ts"))
    task.start()
    runner.entered.wait(JOIN_TIMEOUT)
    task.stop(wait=False)
    runner.gate.set()
    wait_done(task)
    assert len(runner.frames) == 1
    assert notice_names(local_api.annotations()) == ["task-active"]
    assert task.ffmpeg.returncode is not None and not task_children()


# Seconds each upload call is held: the queue of a task that ends on its own
# takes longer to go up than any fixed cut of it would allow.
SLOW_UPLOAD = 0.6


@pytest.mark.parametrize("ending", ["failure", "end-of-video", "window-closes"])
def test_nothing_queued_is_lost_when_a_task_ends_on_its_own(make_task, runner, video_server, local_api, logs,
                                                           monkeypatch, ending):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    local_api.delay_annotations(SLOW_UPLOAD, times=10_000)
    task = None
    options = {}
    predicted = 20
    if ending == "failure":
        closing = "task-failed"

        def predict(request):
            if len(runner.frames) == 21:
                raise RuntimeError("the model broke")
            return concept_output()
    elif ending == "end-of-video":
        closing = "task-completed"
        options["sample_ms"] = 150  # frames 0 to 3000 ms of the 3 s video
        predicted = 21
        predict = runner.predict_output
    else:
        closing = "task-inactive"
        clock = ShiftedWallClock(monkeypatch)
        clock.set_time_of_day(8, 30)
        monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", D(milliseconds=50))
        options["concepts"] = [task_concept(window=((8, 0), (9, 0)))]

        def predict(request):
            if len(runner.frames) < 21:
                return concept_output()
            # The window closes: the refresher queues its notice and stops
            # the task, which keeps nothing of this last frame.
            clock.set_time_of_day(9, 0, 1)
            assert task._stop.wait(JOIN_TIMEOUT)
            return concept_output(scores=())
    runner.predict_output = predict
    task = make_task(video_server.url("files/v.mp4"), **options)
    task.start()
    uploaded = local_api.annotations(notice=closing, timeout=120)
    wait_done(task, timeout=120)
    names = notice_names(uploaded)
    assert names[0] == "task-active" and names[-1] == closing
    assert "runner_notice" in uploaded[-1].data.metadata  # after every batch before it
    times = frame_times(predictions(uploaded))
    assert len(times) == predicted and times == sorted(set(times))
    assert not [m for m in messages(logs) if "dropping" in m or "failed to upload" in m]
    assert task.metrics_collector.pop().annotations_failed == 0
