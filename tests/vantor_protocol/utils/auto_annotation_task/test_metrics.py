"""Task metrics: the record and its forms, the collector, and the uploader against the local API."""
import copy
import dataclasses
import logging
import threading
from datetime import datetime, timedelta, timezone

import grpc
import pytest
from google.protobuf import duration_pb2, timestamp_pb2, wrappers_pb2

from testlib.task_support import WAIT, assert_exits_cleanly
from vantor.client.input import Inputs
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_protocol.utils.auto_annotation_task import metrics as metrics_module
from vantor_protocol.utils.auto_annotation_task.logger import Logger
from vantor_protocol.utils.auto_annotation_task.metrics import (
    METRICS_DESIRED_ATTRS,
    MetricsCollector,
    MetricsUploader,
    TaskMetrics,
)
from vantor_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

PAT = "pat-metrics-0123456789"
TASK = "task-7f3a91"


def us(n):
    return timedelta(microseconds=n)


def s(x):
    return timedelta(seconds=x)


# -- TaskMetrics ----------------------------------------------------------------------------

FIELDS = [
    "frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded",
    "annotations_failed", "annotations_dropped", "batches_uploaded", "batches_failed",
    "batches_dropped", "avg_upload_latency", "max_upload_latency", "last_upload_latency",
    "avg_stream_delay", "max_stream_delay", "last_stream_delay", "upload_queue_size",
    "upload_in_progress_size", "current_frame_drop_chance", "start_frame_time", "end_frame_time",
    "start_time", "end_time",
]
STATISTICS = ["avg_upload_latency", "max_upload_latency", "last_upload_latency",
              "avg_stream_delay", "max_stream_delay", "last_stream_delay"]
PROTO_FORMS = [name + "_proto" for name in STATISTICS] + [
    "start_frame_time_proto", "end_frame_time_proto", "start_time_proto", "end_time_proto"]


def test_record_fields_defaults_and_value_semantics():
    assert TaskMetrics.__module__ == "vantor_protocol.utils.auto_annotation_task.metrics"
    assert TaskMetrics.__doc__ == "Metrics for an auto annotation task."
    assert metrics_module.__doc__ == "Metrics collection for auto annotation tasks."
    assert [f.name for f in dataclasses.fields(TaskMetrics)] == FIELDS
    m = TaskMetrics()
    for name in FIELDS:
        value = getattr(m, name)
        if name == "current_frame_drop_chance":
            assert value == 0.0 and isinstance(value, float)
        elif name.startswith(("avg", "max", "last", "start", "end")):
            assert value is None, name
        else:
            assert value == 0 and isinstance(value, int), name
    assert all(getattr(m, n + "_str") == "N/A" for n in STATISTICS)
    assert m.current_frame_drop_chance_str == "0.00%"
    assert all(getattr(m, form) is None for form in PROTO_FORMS)
    positional = TaskMetrics(*range(1, 23))
    assert positional.frames_processed == 1 and positional.end_time == 22
    assert TaskMetrics(frames_dropped=3) == TaskMetrics(0, 3)
    copied = copy.copy(positional)
    assert copied == positional and copied is not positional
    copied.frames_processed = 9
    assert positional.frames_processed == 1


def test_desired_attributes():
    assert METRICS_DESIRED_ATTRS == (
        "frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded",
        "annotations_failed", "annotations_dropped", "avg_upload_latency_str",
        "max_upload_latency_str", "last_upload_latency_str", "avg_stream_delay_str",
        "max_stream_delay_str", "last_stream_delay_str", "upload_in_progress_size",
        "upload_queue_size", "current_frame_drop_chance_str")


@pytest.mark.parametrize("value, text", [(None, "N/A"), (s(1.5), "1.500s"), (us(1500), "0.002s"),
                                         (s(-0.25), "-0.250s"), (s(90), "90.000s")])
def test_seconds_text(value, text):
    assert TaskMetrics._seconds_str(value) == text
    assert TaskMetrics(max_stream_delay=value).max_stream_delay_str == text


@pytest.mark.parametrize("chance, text", [(0.0, "0.00%"), (0.123456, "12.35%"), (0.9, "90.00%"),
                                          (1.0, "100.00%")])
def test_percent_text(chance, text):
    assert TaskMetrics(current_frame_drop_chance=chance).current_frame_drop_chance_str == text


@pytest.mark.parametrize("frame_time, millis", [(s(0), 0), (s(1.234), 1234), (s(1.001), 1000),
                                                (s(1.2345678), 1234), (s(3600), 3600000)])
def test_frame_time_form(frame_time, millis):
    m = TaskMetrics(start_frame_time=frame_time, end_frame_time=frame_time)
    assert m.start_frame_time_proto == wrappers_pb2.UInt64Value(value=millis)
    assert m.end_frame_time_proto.value == millis


def test_negative_frame_time_has_no_form():
    with pytest.raises(ValueError):
        TaskMetrics(start_frame_time=s(-1)).start_frame_time_proto


@pytest.mark.parametrize("value, seconds, nanos", [(s(1.5), 1, 500_000_000), (s(-0.25), 0, -250_000_000),
                                                   (s(-1.5), -1, -500_000_000), (s(0), 0, 0),
                                                   (timedelta(days=2, microseconds=7), 172800, 7000)])
def test_duration_form(value, seconds, nanos):
    proto = TaskMetrics._duration_proto(value)
    assert proto == duration_pb2.Duration(seconds=seconds, nanos=nanos)
    expected = duration_pb2.Duration()
    expected.FromTimedelta(value)
    assert proto == expected
    assert TaskMetrics._duration_proto(None) is None


@pytest.mark.parametrize(
    "instant, seconds, nanos",
    [
        (datetime(1970, 1, 1, 0, 0, 0, 250000, tzinfo=timezone.utc), 0, 250_000_000),
        (datetime(1969, 12, 31, 23, 59, 59, 750000, tzinfo=timezone.utc), -1, 750_000_000),
        (datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=timezone.utc), 1714564800, 123_456_000),
        (datetime(2024, 5, 1, 14, 0, 0, 1, tzinfo=timezone(timedelta(hours=2))), 1714564800, 1000),
        (datetime(1970, 1, 1, 0, 0, 1), 1, 0),  # naive: read as UTC
    ],
)
def test_timestamp_form(instant, seconds, nanos):
    assert TaskMetrics._timestamp_proto(instant) == timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos)
    assert TaskMetrics(end_time=instant).end_time_proto.seconds == seconds
    assert TaskMetrics._timestamp_proto(None) is None


def test_forms_are_built_anew_at_every_reading():
    m = TaskMetrics(avg_upload_latency=s(1))
    first, second = m.avg_upload_latency_proto, m.avg_upload_latency_proto
    assert first == second and first is not second
    m.avg_upload_latency = s(2)
    assert first.seconds == 1 and m.avg_upload_latency_proto.seconds == 2
    assert m.avg_upload_latency_str == "2.000s"


# -- MetricsCollector -------------------------------------------------------------------------


class Sizes:
    """Stands in for the upload executor's two size getters; fails on demand."""

    def __init__(self, pending=0, in_progress=0):
        self.pending = pending
        self.in_progress = in_progress
        self.fail = False

    def get_pending_queue_size(self):
        if self.fail:
            raise RuntimeError("executor unreachable")
        return self.pending

    def get_in_progress_size(self):
        return self.in_progress


@pytest.fixture
def executor():
    """A real upload executor with one worker held busy and two jobs waiting."""
    ex = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=10)
    release, started = threading.Event(), threading.Event()
    ex.submit(lambda: (started.set(), release.wait(WAIT * 3)))
    assert started.wait(WAIT)
    ex.submit(lambda: None)
    ex.submit(lambda: None)
    yield ex
    release.set()
    ex.shutdown(wait=True)


def test_new_collector_pops_an_empty_interval(wall_clock, executor):
    created = wall_clock.instant()
    c = MetricsCollector(upload_executor=executor)
    assert c._upload_executor is executor and c._m == TaskMetrics(start_time=created)
    assert (c.stream_delay_count, c.upload_latency_count) == (0, 0)
    assert isinstance(c._lock, type(threading.Lock()))
    wall_clock.now += 5
    snapshot = c.pop()
    assert snapshot == TaskMetrics(upload_queue_size=2, upload_in_progress_size=1, start_time=created,
                                   end_time=wall_clock.instant())
    assert snapshot.start_time.tzinfo == timezone.utc
    wall_clock.now += 5
    second = c.pop()
    assert second.start_time == snapshot.end_time and second.end_time == wall_clock.instant()
    assert c._m.upload_queue_size == 0 and c._m.end_time is None  # only the copies get them


def test_statistics_and_counters(wall_clock):
    c = MetricsCollector(upload_executor=Sizes())
    c.record_frame_processed(s(5), s(1))
    c.record_frame_processed(s(3), s(2))
    c.record_frame_skipped(s(4), s(3))
    c.record_frame_dropped(s(2))
    assert c.stream_delay_count == 3
    c.record_annotations_uploaded(10, s(1))
    c.record_annotations_failed(4, s(3))
    c.record_batch_dropped(0)
    c.record_batch_dropped(7)
    assert c.upload_latency_count == 2
    snapshot = c.pop()
    assert (snapshot.frames_processed, snapshot.frames_skipped, snapshot.frames_dropped) == (2, 1, 1)
    assert (snapshot.avg_stream_delay, snapshot.max_stream_delay, snapshot.last_stream_delay) == (
        s(2), s(3), s(3))
    assert (snapshot.start_frame_time, snapshot.end_frame_time) == (s(5), s(2))
    assert (snapshot.annotations_uploaded, snapshot.annotations_failed, snapshot.annotations_dropped) == (
        10, 4, 7)
    assert (snapshot.batches_uploaded, snapshot.batches_failed, snapshot.batches_dropped) == (1, 1, 2)
    assert (snapshot.avg_upload_latency, snapshot.max_upload_latency, snapshot.last_upload_latency) == (
        s(2), s(3), s(3))
    assert (c.stream_delay_count, c.upload_latency_count) == (0, 0)


@pytest.mark.parametrize("delays, mean", [([0, 3], 2), ([1, 2, 2], 1), ([5], 5), ([4, 1], 2)])
def test_mean_is_rounded_at_each_step_to_even(wall_clock, delays, mean):
    c = MetricsCollector(upload_executor=Sizes())
    for d in delays:
        c.record_frame_processed(s(0), us(d))
    assert c.pop().avg_stream_delay == us(mean)


def test_a_dropped_frame_moves_the_range_only(wall_clock):
    c = MetricsCollector(upload_executor=Sizes())
    c.record_frame_dropped(s(7))
    snapshot = c.pop()
    assert snapshot.frames_dropped == 1 and (snapshot.start_frame_time, snapshot.end_frame_time) == (
        s(7), s(7))
    assert snapshot.avg_stream_delay is None and snapshot.last_stream_delay is None


def test_chance_is_carried_across_intervals(wall_clock):
    c = MetricsCollector(upload_executor=Sizes())
    c.update_frame_drop_chance(0.25)
    assert c.pop().current_frame_drop_chance == 0.25
    assert c.pop().current_frame_drop_chance == 0.25


def test_snapshots_are_independent_of_the_collector(wall_clock):
    c = MetricsCollector(upload_executor=Sizes())
    c.record_frame_processed(s(1), s(1))
    snapshot = c.pop()
    c.record_frame_processed(s(2), s(2))
    assert snapshot.frames_processed == 1
    snapshot.frames_processed = 50
    assert c.pop().frames_processed == 1


def test_wrong_argument_kinds_raise_with_the_lock_released(wall_clock):
    c = MetricsCollector(upload_executor=Sizes())
    with pytest.raises(TypeError):
        c.record_frame_processed(s(1), 2.5)
    assert not c._lock.locked()
    assert c._m.frames_processed == 1  # the steps before the failing one stay applied
    assert c._m.last_stream_delay is None and c.stream_delay_count == 0  # the statistic is whole
    with pytest.raises(TypeError):
        c.record_annotations_uploaded("ten", s(1))
    assert not c._lock.locked()


def test_failed_size_read_loses_no_interval(wall_clock):
    sizes = Sizes(pending=4)
    c = MetricsCollector(upload_executor=sizes)
    started = c._m.start_time
    c.record_frame_processed(s(1), s(1))
    sizes.fail = True
    wall_clock.now += 5
    with pytest.raises(RuntimeError, match="executor unreachable"):
        c.pop()
    assert not c._lock.locked()
    c.record_frame_processed(s(2), s(2))
    sizes.fail = False
    wall_clock.now += 5
    snapshot = c.pop()
    assert snapshot.frames_processed == 2 and snapshot.start_time == started
    assert snapshot.avg_stream_delay == us(1_500_000) and snapshot.upload_queue_size == 4


def test_events_racing_snapshots_each_land_in_exactly_one():
    c = MetricsCollector(upload_executor=Sizes())
    per_thread = 3000
    go = threading.Barrier(5)
    snapshots = []
    done = threading.Event()

    def producer(n):
        go.wait(WAIT)
        for i in range(per_thread):
            c.record_frame_processed(s(i), us(i))
            c.record_annotations_uploaded(2, us(n))

    def popper():
        go.wait(WAIT)
        while not done.is_set():
            snapshots.append(c.pop())

    producers = [threading.Thread(target=producer, args=(n,)) for n in range(4)]
    consumer = threading.Thread(target=popper)
    for t in producers + [consumer]:
        t.start()
    for t in producers:
        t.join(60)
    done.set()
    consumer.join(60)
    snapshots.append(c.pop())
    assert sum(x.frames_processed for x in snapshots) == 4 * per_thread
    assert sum(x.annotations_uploaded for x in snapshots) == 8 * per_thread
    assert sum(x.batches_uploaded for x in snapshots) == 4 * per_thread
    for earlier, later in zip(snapshots, snapshots[1:]):
        assert later.start_time == earlier.end_time
    for x in snapshots:  # each snapshot's statistics agree with its own counts
        assert (x.avg_stream_delay is None) == (x.frames_processed == 0)


# -- MetricsUploader -----------------------------------------------------------------------------


@pytest.fixture
def task_log(captured):
    """The task's log adapter over a logger whose records are kept, and its Records."""
    return Logger(captured[0], TASK), captured[1]


class Recording(MetricsCollector):
    """A real collector that keeps every snapshot it hands out."""

    def __init__(self, upload_executor, fail_pops=0):
        super().__init__(upload_executor=upload_executor)
        self.snapshots = []
        self.fail_pops = fail_pops

    def pop(self):
        if self.fail_pops:
            self.fail_pops -= 1
            raise RuntimeError("pop failed")
        snapshot = super().pop()
        self.snapshots.append(snapshot)
        return snapshot


@pytest.fixture
def client(local_api):
    made = Inputs(user_id="user-1", app_id="app-1", pat=PAT, base_url=local_api.base_url)
    yield made
    made._channel.close()


def uploader(collector, client, log, interval=timedelta(hours=1)):
    return MetricsUploader(metrics_collector=collector, client=client, input_id="input-1",
                           task_id=TASK, model_version_id="version-1", upload_interval=interval,
                           logger=log)


def test_uploader_state(task_log):
    collector = MetricsCollector(upload_executor=Sizes())
    u = uploader(collector, object(), task_log[0], interval=s(5))
    assert (u._mc, u._task_id, u._upload_interval, u._logger) == (collector, TASK, s(5), task_log[0])
    assert isinstance(u._stop_event, threading.Event) and not u._stop_event.is_set()
    assert u._thread is None
    u.stop()  # before start: nothing to join
    assert u._stop_event.is_set()
    with pytest.raises(TypeError):
        MetricsUploader(collector, object(), "input-1", TASK, "version-1", s(5))


def test_stop_right_after_start_makes_exactly_the_final_upload(local_api, client, task_log):
    collector = Recording(Sizes(pending=3, in_progress=1))
    collector.record_frame_processed(s(1.5), us(412_000))
    collector.record_frame_dropped(s(2.25))
    collector.record_annotations_uploaded(5, us(800_000))
    collector.record_annotations_failed(3, us(390_000))
    collector.record_batch_dropped(2)
    collector.update_frame_drop_chance(0.125)
    u = uploader(collector, client, task_log[0])
    u.start()
    thread = u._thread
    assert thread.daemon and thread.name.startswith("Thread-") and thread.name.endswith("(_upload_loop)")
    u.stop()
    assert not thread.is_alive() and u._thread is thread
    (call,) = local_api.metrics_calls(min_calls=1, timeout=WAIT)
    assert call.succeeded
    request = call.request
    assert request.user_app_id == client.user_app_id
    (sent,) = request.runner_replica_task_metrics
    (snapshot,) = collector.snapshots
    expected = resources_pb2.RunnerReplicaTaskMetrics(
        task_id=TASK, start_time=snapshot.start_time_proto, end_time=snapshot.end_time_proto,
        start_frame_time=wrappers_pb2.UInt64Value(value=1500),
        end_frame_time=wrappers_pb2.UInt64Value(value=2250), frames_processed=1, frames_dropped=1,
        frames_skipped=0, annotations_uploaded=5, annotations_failed=5,
        avg_upload_latency=duration_pb2.Duration(nanos=595_000_000),
        max_upload_latency=duration_pb2.Duration(nanos=800_000_000),
        last_upload_latency=duration_pb2.Duration(nanos=390_000_000),
        avg_stream_delay=duration_pb2.Duration(nanos=412_000_000),
        max_stream_delay=duration_pb2.Duration(nanos=412_000_000),
        last_stream_delay=duration_pb2.Duration(nanos=412_000_000), upload_queue_size=3,
        current_frame_drop_chance=0.125)
    assert sent == expected
    assert task_log[1].messages(logging.DEBUG) == [
        "[task-7 0:00:02.250000] task metrics: frames_processed=1, frames_dropped=1, "
        "frames_skipped=0, annotations_uploaded=5, annotations_failed=3, annotations_dropped=2, "
        "avg_upload_latency=0.595s, max_upload_latency=0.800s, last_upload_latency=0.390s, "
        "avg_stream_delay=0.412s, max_stream_delay=0.412s, last_stream_delay=0.412s, "
        "upload_in_progress_size=1, upload_queue_size=3, current_frame_drop_chance=12.50%"]


def test_empty_interval_still_sends_a_message(local_api, client, task_log):
    collector = Recording(Sizes(pending=0, in_progress=0))
    u = uploader(collector, client, task_log[0])
    u.start()
    u.stop()
    (call,) = local_api.metrics_calls(min_calls=1, timeout=WAIT)
    (sent,) = call.request.runner_replica_task_metrics
    assert [fd.name for fd, _ in sent.ListFields()] == ["task_id", "start_time", "end_time"]
    assert task_log[1].messages(logging.DEBUG) == [
        "[task-7] task metrics: frames_processed=0, frames_dropped=0, frames_skipped=0, "
        "annotations_uploaded=0, annotations_failed=0, annotations_dropped=0, "
        "upload_in_progress_size=0, upload_queue_size=0, current_frame_drop_chance=0.00%"]


def test_uploads_every_interval_and_once_more_at_stop(local_api, client, task_log):
    collector = Recording(Sizes())
    u = uploader(collector, client, task_log[0], interval=timedelta(milliseconds=50))
    u.start()
    u.start()  # already running: still one thread
    thread = u._thread
    sent = 0
    for n in range(3):
        collector.record_frame_processed(s(n), us(10))
        sent += 1
        local_api.metrics_calls(min_calls=n + 1, timeout=WAIT)
    collector.record_frame_processed(s(9), us(10))
    sent += 1
    u.stop(wait=True, timeout=WAIT)
    assert not thread.is_alive() and u._thread is thread
    calls = local_api.metrics_calls()
    assert len(calls) == len(collector.snapshots) >= 4 and all(c.succeeded for c in calls)
    messages = [c.request.runner_replica_task_metrics[0] for c in calls]
    assert sum(m.frames_processed for m in messages) == sent  # the uploads tile the task's life
    for earlier, later in zip(messages, messages[1:]):
        assert later.start_time == earlier.end_time


def test_stop_without_waiting_still_makes_the_final_upload(local_api, client, task_log):
    collector = Recording(Sizes())
    u = uploader(collector, client, task_log[0])
    u.start()
    u.stop(False)
    local_api.metrics_calls(min_calls=1, timeout=WAIT)
    u._thread.join(WAIT)
    assert not u._thread.is_alive()
    # The event stays set: a start while stopping or after does not clear it...
    # ...unless the thread has ended, when start begins a new loop.
    u.start()
    assert not u._stop_event.is_set() and u._thread.is_alive()
    u.stop()
    assert len(local_api.metrics_calls(min_calls=2, timeout=WAIT)) == 2


def test_status_and_transport_failures_are_logged_and_lose_their_interval(local_api, client, task_log):
    collector = Recording(Sizes())
    log, lines = task_log
    u = uploader(collector, client, log, interval=timedelta(milliseconds=30))
    refused = status_pb2.Status(code=status_code_pb2.FAILURE, description="metrics store down")
    local_api.fail_metrics(status=refused)
    local_api.fail_metrics(abort=grpc.StatusCode.UNAVAILABLE, abort_details="no route")
    collector.record_frame_processed(s(4), us(1))
    u.start()
    lines.wait_for(lambda records: sum(r.levelno == logging.ERROR for r in records) >= 1)
    collector.record_frame_processed(s(5), us(1))
    local_api.metrics_calls(min_calls=3, timeout=WAIT)
    u.stop()
    warnings = lines.messages(logging.WARNING)
    assert warnings[0] == f"[task-7 0:00:04] Failed to upload task metrics: {refused}"
    errors = [r for r in lines.records if r.levelno == logging.ERROR]
    assert errors[0].getMessage() == "[task-7] Failed to upload task metrics"
    assert issubclass(errors[0].exc_info[0], grpc.RpcError)
    calls = local_api.metrics_calls()
    assert [c.succeeded for c in calls[:3]] == [False, False, True]
    messages = [c.request.runner_replica_task_metrics[0] for c in calls]
    assert messages[0].frames_processed == 1  # sent, refused, not sent again
    assert sum(m.frames_processed for m in messages[2:]) == 1  # only the next interval's


def test_errors_of_the_upload_step_do_not_end_the_thread(client, task_log):
    collector = Recording(Sizes(), fail_pops=2)
    log, lines = task_log
    u = uploader(collector, client, log, interval=timedelta(milliseconds=10))
    u.start()
    lines.wait_for(lambda records: sum(r.levelno == logging.ERROR for r in records) >= 2)
    assert u._thread.is_alive()
    u.stop()
    errors = [r for r in lines.records if r.levelno == logging.ERROR]
    assert [e.exc_info[0] for e in errors] == [RuntimeError, RuntimeError]


def test_a_hung_call_has_a_deadline(local_api, client, task_log, monkeypatch):
    """The first periodic call hangs: it fails at its deadline, and the final upload at stop
    still goes through well within the stop's wait."""
    monkeypatch.setattr(metrics_module, "_METRICS_CALL_TIMEOUT_SECONDS", 0.5)
    assert metrics_module._METRICS_CALL_TIMEOUT_SECONDS == 0.5
    collector = Recording(Sizes())
    log, lines = task_log
    local_api.delay_metrics(3600)
    u = uploader(collector, client, log, interval=timedelta(milliseconds=20))
    u.start()
    assert local_api.wait_held("metrics", timeout=WAIT) == 1
    collector.record_frame_processed(s(1), us(1))
    u.stop(wait=True, timeout=WAIT)
    assert not u._thread.is_alive()
    calls = local_api.metrics_calls(min_calls=2, timeout=WAIT)
    (abandoned,) = [c for c in calls if c.abandoned]
    (final,) = [c for c in calls if c.succeeded]
    assert final.request.runner_replica_task_metrics[0].frames_processed == 1
    errors = [r for r in lines.records if r.levelno == logging.ERROR]
    assert errors[0].exc_info[1].code() == grpc.StatusCode.DEADLINE_EXCEEDED


def test_the_last_upload_is_sent_again_while_the_api_does_not_take_it(local_api, client, task_log):
    collector = Recording(Sizes())
    log, lines = task_log
    local_api.fail_metrics(times=3, abort=grpc.StatusCode.UNAVAILABLE, abort_details="restarting")
    collector.record_annotations_failed(7, us(1))
    u = uploader(collector, client, log)
    u.start()
    u.stop(wait=True, timeout=WAIT)
    calls = local_api.metrics_calls()
    assert [c.succeeded for c in calls] == [False, False, False, True]
    assert {c.request.runner_replica_task_metrics[0].annotations_failed for c in calls} == {7}  # one snapshot
    assert len(collector.snapshots) == 1
    assert lines.messages(logging.WARNING) == [
        f"[task-7] the API did not take the last metrics upload (UNAVAILABLE); sending it again in {pause} s"
        for pause in ("0.1", "0.2", "0.4")]
    assert not lines.messages(logging.ERROR)


def test_the_last_upload_is_sent_again_within_the_stop_bound_only(local_api, client, task_log):
    collector = Recording(Sizes())
    log, lines = task_log
    local_api.fail_metrics(times=10_000, abort=grpc.StatusCode.UNAVAILABLE, abort_details="away")
    u = uploader(collector, client, log)
    u.start()
    u.stop(wait=False, timeout=0.3)
    u._thread.join(WAIT)
    assert not u._thread.is_alive()
    calls = local_api.metrics_calls()
    assert calls and not any(c.succeeded for c in calls)  # and no longer than the bound
    (error,) = [r for r in lines.records if r.levelno == logging.ERROR]
    assert error.getMessage() == "[task-7] Failed to upload task metrics"
    assert error.exc_info[1].code() == grpc.StatusCode.UNAVAILABLE


def test_other_failures_of_the_last_upload_are_not_sent_again(local_api, client, task_log):
    collector = Recording(Sizes())
    local_api.fail_metrics(abort=grpc.StatusCode.INTERNAL)
    u = uploader(collector, client, task_log[0])
    u.start()
    u.stop(wait=True, timeout=WAIT)
    assert [c.succeeded for c in local_api.metrics_calls()] == [False]


@pytest.mark.parametrize("timeout, said", [
    (0.2, "the metrics upload did not finish within 0.2 s of the stop; going on without it"),
    (0.0, "the stop had no time left for the metrics upload; going on without it")])
def test_a_stop_that_stops_waiting_for_the_uploader_says_so(local_api, client, task_log, timeout, said):
    log, lines = task_log
    local_api.delay_metrics(3600)
    u = uploader(Recording(Sizes()), client, log, interval=timedelta(milliseconds=20))
    u.start()
    local_api.wait_held("metrics", timeout=WAIT)  # a periodic upload, with the call's own deadline
    u.stop(wait=True, timeout=timeout)
    assert u._thread.is_alive()
    assert lines.messages(logging.WARNING) == [f"[task-7] {said}"]
    local_api.reset()  # ends the held call; the last upload follows
    u._thread.join(WAIT)
    assert not u._thread.is_alive()


def test_default_call_deadline_fits_the_stop_wait():
    assert 0 < metrics_module._METRICS_CALL_TIMEOUT_SECONDS * 2 <= 10.0


def test_interpreter_exits_while_the_uploader_runs():
    code = """
        import logging, sys, threading
        from datetime import timedelta
        from vantor_grpc.grpc.api.status import status_code_pb2
        from vantor_grpc.grpc.api import resources_pb2
        from vantor_protocol.utils.auto_annotation_task.logger import Logger
        from vantor_protocol.utils.auto_annotation_task.metrics import MetricsCollector, MetricsUploader
        from vantor_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

        logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
        posted = threading.Semaphore(0)

        class Response:
            class status:
                code = status_code_pb2.FAILURE

        class Stub:
            def PostRunnerReplicaTaskMetrics(self, request, timeout=None):
                posted.release()
                return Response()

        class Client:
            STUB = Stub()
            user_app_id = resources_pb2.UserAppIDSet(user_id="u", app_id="a")

        executor = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=5)
        for n in range(4):
            collector = MetricsCollector(upload_executor=executor)
            MetricsUploader(metrics_collector=collector, client=Client(), input_id="i",
                            task_id="t%d" % n, model_version_id="v", upload_interval=timedelta(0),
                            logger=Logger(logging.getLogger("t"), "task%d" % n)).start()
        for _ in range(200):
            assert posted.acquire(timeout=10)
        print("leaving", flush=True)
    """
    assert_exits_cleanly(code, "Failed to upload task metrics")
