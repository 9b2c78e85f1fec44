"""The task log adapter (Logger) and the frame event logger (FrameLogger)."""
import logging
import threading
from datetime import timedelta

import pytest

from vantor_protocol.utils.auto_annotation_task.logger import FrameLogger, Logger

TASK_ID = "d1b3c7e5-task"


# -- Logger ---------------------------------------------------------------------------


def test_logger_is_a_standard_adapter_with_the_task_id(captured):
    base, _ = captured
    adapter = Logger(base, TASK_ID)
    assert isinstance(adapter, logging.LoggerAdapter)
    assert Logger.__module__ == "vantor_protocol.utils.auto_annotation_task.logger"
    assert adapter.logger is base
    assert adapter.extra == {"task_id": TASK_ID}
    assert adapter.isEnabledFor(logging.DEBUG)


@pytest.mark.parametrize(
    "task_id, options, expected",
    [
        (TASK_ID, {}, "[d1b3c7] hello"),
        ("abc", {}, "[abc] hello"),  # shorter than six characters: whole
        (TASK_ID, {"frame_time": None}, "[d1b3c7] hello"),
        (TASK_ID, {"frame_time": timedelta(0)}, "[d1b3c7 0:00:00] hello"),
        (TASK_ID, {"frame_time": timedelta(seconds=12.5)}, "[d1b3c7 0:00:12.500000] hello"),
        (TASK_ID, {"frame_time": timedelta(seconds=1.04)}, "[d1b3c7 0:00:01.040000] hello"),
        (TASK_ID, {"frame_time": timedelta(minutes=5)}, "[d1b3c7 0:05:00] hello"),
        (TASK_ID, {"frame_time": timedelta(days=1, hours=2, minutes=3, seconds=4)},
         "[d1b3c7 1 day, 2:03:04] hello"),
    ],
)
def test_prefix(captured, task_id, options, expected):
    base, handler = captured
    Logger(base, task_id).info("hello", **options)
    assert handler.lines() == [("INFO", expected)]


@pytest.mark.parametrize(
    "task_id, args, message, expected",
    [
        (TASK_ID, ("value %s", 7), None, "[d1b3c7] value 7"),
        (TASK_ID, ("%(a)s and %(b)d", {"a": "x", "b": 2}), None, "[d1b3c7] x and 2"),
        # A "%" in the task id is shown as it is, with and without arguments.
        ("ab%sde-7", ("got %s", "it"), None, "[ab%sde] got it"),
        ("ab%dxyz", ("%d%%", 50), None, "[ab%dxy] 50%"),
        ("%(x)s12", ("plain",), None, "[%(x)s1] plain"),
        # A message without arguments is left as it is.
        (TASK_ID, ("100% done",), None, "[d1b3c7] 100% done"),
        (TASK_ID, (RuntimeError("not a string"),), None, "[d1b3c7] not a string"),
    ],
)
def test_arguments_are_applied_before_the_prefix(captured, task_id, args, message, expected):
    base, handler = captured
    Logger(base, task_id).warning(*args, frame_time=None)
    assert handler.lines() == [("WARNING", expected)]
    (record,) = handler.records
    assert record.getMessage() == expected


def test_malformed_arguments_are_reported_by_logging_not_raised(captured, capsys):
    base, handler = captured
    Logger(base, "ab%sd").info("%d items", "many")  # must not raise
    assert len(handler.records) == 1
    with pytest.raises(TypeError):
        handler.records[0].getMessage()


def test_disabled_level_runs_no_process_and_leaves_the_options(captured):
    base, handler = captured
    base.setLevel(logging.INFO)
    calls = []

    class Counting(Logger):
        def process(self, msg, kwargs):
            calls.append(dict(kwargs))
            return super().process(msg, kwargs)

    adapter = Counting(base, TASK_ID)
    options = {"frame_time": timedelta(seconds=3)}
    adapter.debug("hidden %s", 1, **options)
    adapter.log(logging.DEBUG, "hidden")
    assert calls == [] and handler.records == []
    assert options == {"frame_time": timedelta(seconds=3)}
    adapter.info("shown", frame_time=timedelta(seconds=3))
    assert calls == [{"frame_time": timedelta(seconds=3)}]
    assert handler.lines() == [("INFO", "[d1b3c7 0:00:03] shown")]


def test_process_takes_frame_time_out_of_the_callers_mapping(captured):
    base, _ = captured
    adapter = Logger(base, TASK_ID)
    options = {"frame_time": timedelta(seconds=2), "stacklevel": 2}
    text, returned = adapter.process("m", options)
    assert text == "[d1b3c7 0:00:02] m"
    assert returned is options and options == {"stacklevel": 2}
    assert adapter.process("m", {}) == ("[d1b3c7] m", {})


def test_records_carry_no_task_id_but_the_callers_extra_and_location(captured):
    base, handler = captured
    adapter = Logger(base, TASK_ID)
    adapter.info("one", extra={"stream": "cam-1"})
    try:
        raise ValueError("broken frame")
    except ValueError:
        adapter.exception("failed at %s", "frame 3", frame_time=timedelta(seconds=1))
    first, second = handler.records
    assert not hasattr(first, "task_id") and first.stream == "cam-1"
    assert first.funcName == "test_records_carry_no_task_id_but_the_callers_extra_and_location"
    assert second.levelno == logging.ERROR
    assert second.getMessage() == "[d1b3c7 0:00:01] failed at frame 3"
    assert second.exc_info[0] is ValueError
    formatted = logging.Formatter().format(second)
    assert "Traceback" in formatted and "ValueError: broken frame" in formatted


def test_threads_share_one_adapter(captured):
    """Every thread's lines carry its own frame time and arguments."""
    base, handler = captured
    adapter = Logger(base, TASK_ID)
    start = threading.Barrier(8)

    def worker(n):
        start.wait(10)
        for i in range(200):
            adapter.info("thread %d line %d", n, i, frame_time=timedelta(milliseconds=n + 1))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    lines = {r.getMessage() for r in handler.records}
    assert len(handler.records) == 1600
    assert lines == {f"[d1b3c7 0:00:00.{n + 1:03d}000] thread {n} line {i}"
                     for n in range(8) for i in range(200)}


# -- FrameLogger --------------------------------------------------------------------


class Collector:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def _record(self, *call):
        self.calls.append(call)
        if self.fail:
            raise RuntimeError("collector down")

    def record_frame_dropped(self, frame_time):
        self._record("dropped", frame_time)

    def record_frame_skipped(self, frame_time, delay):
        self._record("skipped", frame_time, delay)

    def record_frame_processed(self, frame_time, delay):
        self._record("processed", frame_time, delay)


def seconds(s):
    return timedelta(seconds=s)


def frame_logger(captured, interval=1.0, collector=None):
    base, handler = captured
    return FrameLogger(Logger(base, TASK_ID), interval, collector), handler


def test_fresh_frame_logger(captured, monotonic):
    adapter = Logger(captured[0], TASK_ID)
    fl = FrameLogger(adapter)
    assert vars(fl) == {
        "logger": adapter,
        "log_interval_seconds": 1.0,
        "_metrics_collector": None,
        "_dropped_count": 0,
        "_skipped_count": 0,
        "_processed_count": 0,
        "_last_frame_time": timedelta(0),
        "_last_drop_frame_chance": 0.0,
        "_last_flush_time": 1000.0,
        "_last_drop_data": (0.0,),
        "_last_skip_data": (timedelta(0),),
    }


def test_flush_reports_drops_then_skips_with_one_total(captured, monotonic):
    fl, handler = frame_logger(captured)
    for i in range(12):
        fl.drop(seconds(60 + i), 0.08 if i == 0 else 0.08 + i * 0.0001)
    for i in range(130):
        fl.process(seconds(62 + i * 0.01), timedelta(0), 0.08)
    fl.skip(seconds(64), seconds(31), 0.08)
    fl.skip(seconds(65.04), seconds(35.25), 0.08)
    # The first drop flushed against the initial 0.0: an empty interval, nothing logged.
    assert handler.records == []
    assert (fl._dropped_count, fl._processed_count, fl._skipped_count) == (12, 130, 2)
    monotonic.now += 1.0
    fl.process(seconds(65.04), seconds(2), 0.08)
    assert handler.lines() == [
        ("WARNING", "[d1b3c7 0:01:05.040000] dropped 12 out of 145 packets due to frame drop "
                    "chance of 8.11%"),
        ("WARNING", "[d1b3c7 0:01:05.040000] skipped 2 out of 145 packets due to excessive "
                    "delay of 35.250s"),
    ]
    assert (fl._dropped_count, fl._processed_count, fl._skipped_count) == (0, 0, 0)
    assert fl._last_flush_time == monotonic.now
    assert fl._last_drop_data == (0.08 + 11 * 0.0001,) and fl._last_skip_data == (seconds(35.25),)


def test_changed_chance_flushes_the_drops_counted_so_far(captured, monotonic):
    fl, handler = frame_logger(captured)
    fl.drop(seconds(1), 0.10)  # against 0.0: flushes an empty interval
    fl.drop(seconds(2), 0.10)
    fl.drop(seconds(3), 0.10)
    assert handler.records == []
    fl.drop(seconds(4), 0.20)
    assert handler.lines() == [
        ("WARNING", "[d1b3c7 0:00:03] dropped 3 out of 3 packets due to frame drop chance of "
                    "10.00%")]
    assert fl._dropped_count == 1 and fl._last_drop_data == (0.20,)
    monotonic.now += 1.0
    fl.process(seconds(5), timedelta(0), 0.20)
    assert handler.lines()[-1] == (
        "WARNING", "[d1b3c7 0:00:05] dropped 1 out of 2 packets due to frame drop chance of 20.00%")


@pytest.mark.parametrize(
    "first, second, flushes",
    [(0.30, 0.305, False), (0.30, 0.32, True), (0.0, 0.01, False), (0.0, 0.0, False)],
)
def test_chance_check_compares_with_the_previous_event(captured, monotonic, first, second, flushes):
    fl, handler = frame_logger(captured)
    fl._last_drop_frame_chance = first
    fl.skip(seconds(1), seconds(40), second)
    assert fl._last_drop_frame_chance == second
    # A flush triggered by the chance includes the skip just counted.
    assert handler.lines() == ([("WARNING", "[d1b3c7 0:00:01] skipped 1 out of 1 packets due to "
                                            "excessive delay of 40.000s")] if flushes else [])


def test_steps_of_at_most_one_point_never_flush(captured, monotonic):
    fl, handler = frame_logger(captured)
    chance = 0.0
    for i in range(100):
        chance += 0.009
        fl.drop(seconds(i), chance)
    assert handler.records == [] and fl._dropped_count == 100


def test_first_processed_packet_with_a_chance_resets_its_own_count(captured, monotonic):
    fl, handler = frame_logger(captured)
    fl.process(seconds(0), timedelta(0), 0.5)
    assert handler.records == [] and fl._processed_count == 0


def test_interval_of_only_processed_packets_logs_nothing(captured, monotonic):
    fl, handler = frame_logger(captured)
    for i in range(5):
        fl.process(seconds(i), timedelta(0), 0.0)
    monotonic.now += 1.0
    fl.process(seconds(6), timedelta(0), 0.0)
    assert handler.records == [] and fl._processed_count == 0


def test_time_check_needs_the_whole_interval(captured, monotonic):
    fl, handler = frame_logger(captured, interval=2.0)
    fl.drop(seconds(1), 0.0)
    monotonic.now += 1.999
    fl.drop(seconds(2), 0.0)
    assert handler.records == []
    monotonic.now += 0.001
    assert fl._flush_if_time_passed() is True
    assert handler.lines() == [
        ("WARNING", "[d1b3c7 0:00:02] dropped 2 out of 2 packets due to frame drop chance of 0.00%")]
    assert fl._flush_if_time_passed() is False
    assert fl._flush_if_frame_drop_chance_changed(0.5) is True
    assert fl._flush_if_frame_drop_chance_changed(0.505) is False


def test_zero_interval_flushes_every_event(captured, monotonic):
    fl, handler = frame_logger(captured, interval=0)
    fl.drop(seconds(1), 0.0)
    fl.skip(seconds(2), seconds(31), 0.0)
    fl.process(seconds(3), timedelta(0), 0.0)
    assert handler.lines() == [
        ("WARNING", "[d1b3c7 0:00:01] dropped 1 out of 1 packets due to frame drop chance of 0.00%"),
        ("WARNING", "[d1b3c7 0:00:02] skipped 1 out of 1 packets due to excessive delay of 31.000s"),
    ]


def test_every_event_reaches_the_collector_in_order(captured, monotonic):
    collector = Collector()
    fl, _ = frame_logger(captured, collector=collector)
    fl.drop(seconds(1), 0.2)
    fl.skip(seconds(2), seconds(33), 0.2)
    fl.process(seconds(3), seconds(1), 0.2)
    assert collector.calls == [
        ("dropped", seconds(1)),
        ("skipped", seconds(2), seconds(33)),
        ("processed", seconds(3), seconds(1)),
    ]


def test_errors_of_the_collector_and_the_adapter_reach_the_caller(captured, monotonic):
    fl, _ = frame_logger(captured, collector=Collector(fail=True))
    with pytest.raises(RuntimeError, match="collector down"):
        fl.process(seconds(1), timedelta(0), 0.0)
    assert fl._processed_count == 1  # counted before the collector call

    class Broken:
        def warning(self, *args, **kwargs):
            raise OSError("log disk full")

    broken = FrameLogger(Broken(), 0)
    with pytest.raises(OSError, match="log disk full"):
        broken.drop(seconds(1), 0.0)


def test_events_are_counted_in_a_real_metrics_collector(captured, monotonic):
    from vantor_protocol.utils.auto_annotation_task.metrics import MetricsCollector

    class Sizes:
        def get_pending_queue_size(self):
            return 0

        def get_in_progress_size(self):
            return 0

    collector = MetricsCollector(upload_executor=Sizes())
    fl, _ = frame_logger(captured, collector=collector)
    fl.process(seconds(1), seconds(0.5), 0.0)
    fl.drop(seconds(2), 0.0)
    fl.skip(seconds(3), seconds(31.5), 0.0)
    snapshot = collector.pop()
    assert (snapshot.frames_processed, snapshot.frames_dropped, snapshot.frames_skipped) == (1, 1, 1)
    assert (snapshot.start_frame_time, snapshot.end_frame_time) == (seconds(1), seconds(3))
    assert snapshot.avg_stream_delay == seconds(16) and snapshot.max_stream_delay == seconds(31.5)
