"""Task notices: what is queued, when a repeat collapses, the inactivity
details and the time-of-day text; a stopped task sends none."""
import datetime

import pytest
from vantor_grpc.grpc.api.utils import time_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.tasks import ShiftedWallClock, frame_times, notice_names, task_concept

D = datetime.timedelta


def new_batcher():
    return aat.Batcher(batch_size=128, max_interval=D(hours=1))


@pytest.fixture
def task(make_task):
    t = make_task()
    calls = []
    original = t._async_upload_annotations

    def recording(batcher, force=False):
        calls.append(force)
        return original(batcher, force=force)

    t._async_upload_annotations = recording
    t.upload_calls = calls
    return t


def pending_notices(batcher):
    return notice_names(batcher.current_batch)


def test_a_repeat_of_the_pending_notice_collapses(task):
    b = new_batcher()
    b.get()  # starts the interval: unforced uploads find nothing due
    task._send_notice(D(seconds=1), "skipping-frames", b)
    task._send_notice(D(seconds=2), "skipping-frames", b)
    assert pending_notices(b) == ["skipping-frames"]
    assert frame_times(b.current_batch) == [1000]  # the first keeps its own frame time
    assert task.upload_calls == [False, False]
    task._send_notice(D(seconds=3), "predict-failure", b)
    b.add(task._make_annotations(D(seconds=4), metadata=None))
    task._send_notice(D(seconds=5), "predict-failure", b)
    assert pending_notices(b) == ["skipping-frames", "predict-failure", "predict-failure"]


def test_forced_notices_drain_so_the_next_one_is_queued_again(task, local_api):
    b = new_batcher()
    for _ in range(2):
        task._on_task_inactive(b, False)
    uploaded = local_api.annotations(min_annotations=2)
    assert notice_names(uploaded) == ["task-inactive", "task-inactive"]
    assert task.upload_calls == [True, True] and b.current_batch == []


def test_notice_annotations(task):
    b = new_batcher()
    task._send_notice(D(seconds=12.5), "empty-frames", b)
    task._send_notice(None, "task-failed", b, additional_metadata={"details": "boom"})
    timed, closing = b.current_batch
    assert dict(timed.data.metadata) == {"runner_notice": "empty-frames"}
    (frame,) = timed.data.frames
    assert frame.frame_info.time == 12500 and not frame.HasField("data")
    assert dict(closing.data.metadata) == {"runner_notice": "task-failed", "details": "boom"}
    assert not closing.data.frames


def test_the_inactivity_details_name_the_next_window(make_task, local_api, monkeypatch):
    ShiftedWallClock(monkeypatch).set_time_of_day(7)
    task = make_task(concepts=[task_concept(window=((10, 0), (11, 0))), task_concept("c2", window=((8, 0), (9, 0)))])
    task._on_task_inactive(new_batcher(), False)
    (uploaded,) = local_api.annotations(min_annotations=1)
    assert dict(uploaded.data.metadata) == {
        "runner_notice": "task-inactive",
        "details": "Task is inactive due to time_of_day_range. The task is scheduled to start at "
                   "the next active time of day: 8:00 UTC.",
    }


def test_a_stopped_task_sends_no_notice(task, local_api):
    b = new_batcher()
    task.stop(wait=False)
    task._send_notice(None, "task-completed", b, force=True)
    task._on_task_inactive(b, True)
    assert b.current_batch == [] and task.upload_calls == []
    assert local_api.annotation_calls() == []


@pytest.mark.parametrize(
    "tod, text",
    [((8, 0, 0, 0), "8:00"), ((8, 30, 15, 0), "8:30:15"), ((8, 30, 0, 500000000), "8:30:00.5"),
     ((0, 5, 0, 1), "0:05:00.000000001"), ((7, 5, 0, 0), "7:05"), ((7, 5, 9, 0), "7:05:09"),
     ((7, 5, 0, 120000000), "7:05:00.12"), ((13, 0, 0, 250000000), "13:00:00.25"), ((30, 99, 0, 0), "30:99")],
)
def test_format_time_of_day(tod, text):
    h, m, s, n = tod
    assert aat._format_time_of_day(time_pb2.TimeOfDay(hours=h, minutes=m, seconds=s, nanos=n)) == text
