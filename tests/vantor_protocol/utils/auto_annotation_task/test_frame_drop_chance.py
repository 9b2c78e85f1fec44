"""The frame-drop chance controller, against a real bounded executor."""
import threading
from datetime import timedelta

import pytest

from vantor_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from vantor_protocol.utils.pid_controller import PIDController
from vantor_protocol.utils.thread_pool_executor_limited_deque import (
    QueueFullBehavior,
    ThreadPoolExecutorLimitedDeque,
)
from testlib.timescale import scaled

WAIT = scaled(10.0)


class Backlog:
    """A real one-worker executor whose worker is held busy, so that submitted jobs wait."""

    def __init__(self, max_queue_size=500):
        self.executor = ThreadPoolExecutorLimitedDeque(
            max_workers=1, max_queue_size=max_queue_size, queue_full_behavior=QueueFullBehavior.DROP)
        self.release = threading.Event()
        started = threading.Event()
        self.executor.submit(lambda: (started.set(), self.release.wait(WAIT * 3)))
        assert started.wait(WAIT)

    def fill(self, pending):
        """Submits jobs until `pending` of them wait (the busy worker takes none)."""
        for _ in range(pending):
            self.executor.submit(lambda: None)
        assert self.executor.get_pending_queue_size() == pending

    def close(self):
        self.release.set()
        self.executor.shutdown(wait=True, cancel_futures=True)


@pytest.fixture
def backlog():
    made = []

    def make(max_queue_size=500):
        made.append(Backlog(max_queue_size))
        return made[-1]

    yield make
    for b in made:
        b.close()


class FakeExecutor:
    def __init__(self, max_queue_size, pending=0):
        self._max_queue_size = max_queue_size
        self.pending = pending

    def get_pending_queue_size(self):
        return self.pending


@pytest.mark.parametrize(
    "size, message",
    [
        (1, "queue_remaining_capacity must be greater than or equal with 1"),
        (0, "max_queue_size must be positive."),
        (-4, "max_queue_size must be positive."),
    ],
)
def test_refused_queue_sizes(size, message):
    with pytest.raises(ValueError) as raised:
        FrameDropChanceController(executor=FakeExecutor(size))
    assert str(raised.value) == message


def test_smallest_queue_and_the_real_executor_attribute(backlog):
    small = FrameDropChanceController(executor=backlog(max_queue_size=2).executor)
    assert small.queue_size_threshold == pytest.approx(0.2)


def test_construction_with_the_default_queue(monotonic):
    executor = FakeExecutor(500)
    c = FrameDropChanceController(executor=executor, update_interval=timedelta(seconds=5))
    assert c.executor is executor and c.updated_interval == timedelta(seconds=5)
    assert c.queue_size_threshold == 50.0
    assert (c.min_value, c.max_value) == (0.0, 0.9)
    assert c._current_value == 0.0 and c.get() == 0.0
    assert c._last_time_updated == timedelta(seconds=1000)
    assert isinstance(c._lock, type(threading.Lock()))
    pid = c._pid_controller
    assert isinstance(pid, PIDController)
    assert pid.kp == pytest.approx(0.4 / 450) and pid.kd == pytest.approx(0.2 / 500)
    assert pid.ki == pytest.approx(0.095 / 450) and pid.integral_decay_rate == 0.1
    assert pid.integral_min == pytest.approx(-0.8 / pid.ki)
    assert pid.integral_max == pytest.approx(0.1 / pid.ki)
    assert FrameDropChanceController(executor=executor).updated_interval == timedelta(seconds=1)


def test_adjust_waits_for_the_update_interval(monotonic):
    executor = FakeExecutor(500, pending=300)
    c = FrameDropChanceController(executor=executor, update_interval=timedelta(seconds=5))
    monotonic.now += 4.999999
    assert c.adjust() is None and c.get() == 0.0
    assert c._get_time_since_last_update() == timedelta(seconds=4.999999)
    monotonic.now += 0.000001
    assert c.adjust() == pytest.approx(0.375)
    assert c.adjust() is None  # the update restarted the interval
    assert c.get() == pytest.approx(0.375)
    assert c._last_time_updated == timedelta(seconds=1005)


@pytest.mark.parametrize("pending, chance", [(0, 0.0), (50, 0.0), (100, 0.075), (300, 0.375),
                                              (500, 0.675)])
def test_first_update_follows_a_real_backlog(monotonic, backlog, pending, chance):
    queue = backlog()
    queue.fill(pending)
    c = FrameDropChanceController(executor=queue.executor, update_interval=timedelta(seconds=5))
    monotonic.now += 5
    assert c.adjust() == pytest.approx(chance, abs=1e-6)


def test_full_queue_reaches_the_ceiling_at_the_seventh_update(monotonic, backlog):
    queue = backlog()
    queue.fill(500)
    c = FrameDropChanceController(executor=queue.executor, update_interval=timedelta(seconds=5))
    chances = []
    for _ in range(8):
        monotonic.now += 5
        chances.append(c.adjust())
    assert chances == pytest.approx([0.675, 0.58096, 0.658739, 0.729117, 0.792797, 0.850418, 0.9,
                                     0.9], abs=1e-6)


def test_chance_is_held_to_its_range(monotonic):
    c = FrameDropChanceController(executor=FakeExecutor(500))
    monotonic.now += 1
    c._set(-3.0)
    assert c.get() == 0.0 and c._last_time_updated == timedelta(seconds=1001)
    c._set(7.0)
    assert c.get() == 0.9
    c._set(0.25)
    assert c.get() == 0.25


def test_pid_step_is_one_unit_with_keyword_arguments(monotonic):
    c = FrameDropChanceController(executor=FakeExecutor(500, pending=120))
    calls = []

    class Recording:
        def compute(self, **kwargs):
            calls.append(kwargs)
            return -0.3

    c._pid_controller = Recording()
    monotonic.now += 1
    assert c.adjust() == 0.3
    assert calls == [{"setpoint": 50.0, "measured_value": 120}]


def test_adjust_holds_the_lock_while_it_asks_the_executor(monotonic):
    """The controller's lock is taken before the executor's; a reader waits for the update."""
    inside = threading.Event()
    release = threading.Event()

    class Slow(FakeExecutor):
        def get_pending_queue_size(self):
            inside.set()
            assert release.wait(WAIT)
            return 500

    c = FrameDropChanceController(executor=Slow(500))
    monotonic.now += 1
    result = []
    worker = threading.Thread(target=lambda: result.append(c.adjust()))
    worker.start()
    assert inside.wait(WAIT)
    assert c._lock.locked()
    release.set()
    worker.join(WAIT)
    assert result == [pytest.approx(0.675)] and not c._lock.locked()


def test_executor_error_reaches_the_caller_with_the_lock_released(monotonic):
    class Broken(FakeExecutor):
        def get_pending_queue_size(self):
            raise RuntimeError("executor gone")

    c = FrameDropChanceController(executor=Broken(500))
    monotonic.now += 1
    with pytest.raises(RuntimeError, match="executor gone"):
        c.adjust()
    assert not c._lock.locked()
    assert c.get() == 0.0 and c._last_time_updated == timedelta(seconds=1000)
