"""Annotation upload: batches from the batcher to the upload executor, the
upload job's outcome and metrics, the queue-full callbacks and the upload
watchdog."""
import datetime
import logging
import re
import threading

import grpc
import pytest
from vantor_grpc.grpc.api.status import status_code_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.logs import messages, wait_for
from testlib.runners import JOIN_TIMEOUT

D = datetime.timedelta


def prediction(task, ms):
    return task._make_annotations(D(milliseconds=ms), metadata=None)[0]


def notice(task, name="empty-frames"):
    return task._make_annotations(None, metadata={"runner_notice": name})[0]


def batch_sizes(api, min_annotations):
    return [len(c.request.annotations) for c in api.annotation_calls(min_annotations=min_annotations)]


def settle(task):
    task.executor.wait_until_idle()


def test_a_forced_drain_submits_full_batches_and_the_rest(make_task, local_api):
    task = make_task()
    b = aat.Batcher(batch_size=128, max_interval=D(hours=1))
    b.add([prediction(task, i) for i in range(300)])
    task._async_upload_annotations(b, force=True)
    assert batch_sizes(local_api, 300) == [128, 128, 44]
    settle(task)
    snapshot = task.metrics_collector.pop()
    assert (snapshot.annotations_uploaded, snapshot.batches_uploaded) == (300, 3)
    assert task._at_least_one_prediction_uploaded.is_set()


def test_unforced_uploads_wait_for_a_full_batch_or_the_interval(make_task, local_api):
    task = make_task()
    b = aat.Batcher(batch_size=128, max_interval=D(hours=1))
    b.get()
    b.add([prediction(task, i) for i in range(100)])
    task._async_upload_annotations(b)
    assert len(b.current_batch) == 100
    b.add([prediction(task, i) for i in range(200)])
    b.last_flush_time -= 7200  # the interval has passed
    task._async_upload_annotations(b)
    assert batch_sizes(local_api, 256) == [128, 128] and len(b.current_batch) == 44


def test_notices_alone_do_not_count_as_uploaded_predictions(make_task, local_api):
    task = make_task()
    task.executor.submit(task._upload_batch, [notice(task), notice(task, "task-active")])
    settle(task)
    assert not task._at_least_one_prediction_uploaded.is_set()
    task.executor.submit(task._upload_batch, [notice(task), prediction(task, 5)])
    settle(task)
    assert task._at_least_one_prediction_uploaded.is_set()
    assert task.metrics_collector.pop().annotations_uploaded == 4


class ResetCounter:
    def __init__(self, watchdog):
        self.count = 0
        self._reset = watchdog.reset

    def __call__(self):
        self.count += 1
        self._reset()


def test_a_partly_failed_batch_counts_what_went_up(make_task, local_api):
    task = make_task()
    resets = task.watchdog.reset = ResetCounter(task.watchdog)
    local_api.fail_annotations(failed_indices=[3, 7])
    task._upload_batch([prediction(task, i) for i in range(10)])
    snapshot = task.metrics_collector.pop()
    assert (snapshot.annotations_uploaded, snapshot.annotations_failed) == (8, 2)
    assert task._at_least_one_prediction_uploaded.is_set()  # eight predictions went up
    assert resets.count == 1
    assert snapshot.last_upload_latency is not None
    assert len(local_api.annotations()) == 8


def test_a_batch_whose_predictions_all_failed_sets_nothing(make_task, local_api):
    task = make_task()
    local_api.fail_annotations(failed_indices=[1])
    task._upload_batch([notice(task), prediction(task, 1)])
    snapshot = task.metrics_collector.pop()
    assert (snapshot.annotations_uploaded, snapshot.annotations_failed) == (1, 1)
    assert not task._at_least_one_prediction_uploaded.is_set()


@pytest.mark.parametrize("failure", [
    {"abort": grpc.StatusCode.INTERNAL, "abort_details": "down"},
    # The API may have taken a call whose answer did not come in time.
    {"abort": grpc.StatusCode.DEADLINE_EXCEEDED},
    {"status": status_code_pb2.FAILURE},
])
def test_a_failed_call_is_logged_and_counts_the_whole_batch(make_task, local_api, logs, failure):
    task = make_task()
    resets = task.watchdog.reset = ResetCounter(task.watchdog)
    local_api.fail_annotations(**failure)
    task._upload_batch([prediction(task, 40), prediction(task, 1000), prediction(task, 80)])
    assert "[t1 0:00:01] uploading batch of 3 annotations" in messages(logs, logging.INFO)
    failure = [r for r in logs.records if r.getMessage() == "[t1 0:00:01] failed to upload annotations"]
    assert len(failure) == 1 and failure[0].levelno == logging.ERROR and failure[0].exc_info
    assert task.metrics_collector.pop().annotations_failed == 3
    assert resets.count == 0
    assert len(local_api.annotation_calls()) == 1  # not sent again
    assert not [m for m in messages(logs) if "sending it again" in m]


def unavailable(local_api, times):
    local_api.fail_annotations(times=times, abort=grpc.StatusCode.UNAVAILABLE, abort_details="restarting")


def test_a_call_the_api_did_not_take_is_sent_again_until_it_goes_through(make_task, local_api, logs):
    task = make_task()
    resets = task.watchdog.reset = ResetCounter(task.watchdog)
    unavailable(local_api, 3)
    task._upload_batch([prediction(task, 40), prediction(task, 80)])
    calls = local_api.annotation_calls()
    assert [c.succeeded for c in calls] == [False, False, False, True]
    assert len(local_api.annotations()) == 2  # once, not once per attempt
    snapshot = task.metrics_collector.pop()
    assert (snapshot.annotations_uploaded, snapshot.annotations_failed, snapshot.batches_uploaded) == (2, 0, 1)
    assert task._at_least_one_prediction_uploaded.is_set()
    assert resets.count == 1  # the call that returned
    retries = [m for m in messages(logs, logging.WARNING) if "sending it again" in m]
    assert retries == [
        "[t1 0:00:00.080000] the API did not take the upload of 2 annotations (UNAVAILABLE); "
        f"sending it again in {pause} s" for pause in ("0.1", "0.2", "0.4")]
    assert not [m for m in messages(logs) if "failed to upload annotations" in m]


def test_an_outage_longer_than_the_retry_budget_fails_the_batches_after_it_at_once(make_task, local_api, logs,
                                                                                    monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_RETRY", D(seconds=0.3))
    task = make_task()
    unavailable(local_api, 1000)
    task._upload_batch([prediction(task, 40)])
    first = len(local_api.annotation_calls())
    assert first >= 2  # sent again for the budget's time
    budget = [m for m in messages(logs, logging.WARNING) if "retry budget" in m]
    assert len(budget) == 1
    assert re.fullmatch(r"\[t1\] the API has not taken an upload for \d+(\.\d+)? s, longer than the retry budget "
                        r"of 0.3 s: uploads are not sent again until one goes through", budget[0]), budget
    task._upload_batch([prediction(task, 80)])
    assert len(local_api.annotation_calls()) == first + 1  # one attempt
    assert task.metrics_collector.pop().annotations_failed == 2
    assert len([m for m in messages(logs) if "failed to upload annotations" in m]) == 2
    # A call that goes through ends the outage: the next one has a budget again.
    local_api.reset()
    task._upload_batch([prediction(task, 120)])
    unavailable(local_api, 1)
    task._upload_batch([prediction(task, 160)])
    assert [len(c.request.annotations) for c in local_api.annotation_calls() if c.succeeded] == [1, 1]


def test_a_stop_without_waiting_ends_the_pauses_of_a_call(make_task, local_api, logs):
    task = make_task()
    unavailable(local_api, 1000)
    uploading = threading.Thread(target=task._upload_batch, args=([prediction(task, 40)],))
    uploading.start()
    wait_for(lambda: any("sending it again" in m for m in messages(logs)))
    task.stop(wait=False)
    uploading.join(JOIN_TIMEOUT)
    assert not uploading.is_alive()
    assert task.metrics_collector.pop().annotations_failed == 1


def test_the_uploading_line_of_a_batch_without_frames_has_no_frame_time(make_task, logs):
    task = make_task()
    task._upload_batch([notice(task)])
    assert "[t1] uploading batch of 1 annotations" in messages(logs, logging.INFO)
    assert aat._get_annotations_batch_max_frame_time([notice(task)]) is None
    assert aat._get_annotations_batch_max_frame_time(
        [prediction(task, 40), notice(task), prediction(task, 1000), prediction(task, 80)]) == D(seconds=1)


@pytest.mark.parametrize(
    "stop, shutdown, reason",
    [(True, True, "stop signal"), (True, False, "stop signal"), (False, True, "shutdown"), (False, False, "overload")],
)
def test_dropped_batches_name_their_reason(make_task, logs, stop, shutdown, reason):
    task = make_task()
    if shutdown:
        task.executor.shutdown(wait=True)
    if stop:
        task._stop.set()
    task._on_upload_queue_full_drop(task._upload_batch, ([prediction(task, 2500), notice(task)],), {})
    assert messages(logs, logging.WARNING)[-1] == f"[t1 0:00:02.500000] dropping batch of 2 annotations due to {reason}"
    snapshot = task.metrics_collector.pop()
    assert (snapshot.annotations_dropped, snapshot.batches_dropped, snapshot.annotations_failed) == (2, 1, 0)


def test_a_blocked_submit_reports_each_wait(make_task, logs):
    task = make_task()
    task._on_upload_queue_full_block(task._upload_batch, ([prediction(task, 3000)] * 4,), {})
    assert messages(logs, logging.DEBUG)[-1] == "[t1 0:00:03] waiting to upload batch of 4 annotations due to full queue..."


def test_a_full_fixed_size_queue_blocks_the_submitter(make_task, local_api, logs, monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_QUEUE_SIZE", 1)
    task = make_task()
    task.executor._queue_full_behavior = aat.QueueFullBehavior.BLOCK
    local_api.delay_annotations(JOIN_TIMEOUT, times=1)
    b = aat.Batcher(batch_size=1, max_interval=D(hours=1))
    b.add([prediction(task, 0)])
    task._async_upload_annotations(b, force=True)
    local_api.wait_held("annotations", 1)  # the first batch is being uploaded
    b.add([prediction(task, 1), prediction(task, 2)])
    done = threading.Event()
    submitter = threading.Thread(target=lambda: (task._async_upload_annotations(b, force=True), done.set()))
    submitter.start()
    # The second batch waits in the queue, the third for room in it.
    wait_for(lambda: any("waiting to upload batch of 1 annotations due to full queue..." in m
                         for m in messages(logs)))
    assert not done.is_set() and task.executor.get_pending_queue_size() == 1
    local_api.reset()  # ends the held call: room again
    submitter.join(JOIN_TIMEOUT)
    assert done.is_set()


def test_the_watchdog_stops_a_task_whose_uploads_do_not_return(make_task, logs, monkeypatch):
    task = make_task()
    task._watchdog_timeout()
    assert messages(logs, logging.ERROR)[-1] == "[t1] stopping auto-annotation task due to not uploading a batch for 0:05:00"
    assert task._stop.is_set() and task.executor.is_shutdown()


def test_a_started_watchdog_fires_once_without_uploads(make_task, logs, monkeypatch):
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", D(milliseconds=200))
    task = make_task()
    task.watchdog.start()
    assert task._stop.wait(JOIN_TIMEOUT)
    assert "[t1] stopping auto-annotation task due to not uploading a batch for 0:00:00.200000" in messages(
        logs, logging.ERROR)


def test_only_livestream_uploads_adjust_the_drop_chance(make_task):
    task = make_task()
    task._upload_batch([notice(task)])
    assert task.metrics_collector.pop().current_frame_drop_chance == 0.0

    class Controller:
        def adjust(self):
            return 0.25

    task.frame_drop_chance_controller = Controller()
    task._upload_batch([notice(task)])
    assert task.metrics_collector.pop().current_frame_drop_chance == 0.25
