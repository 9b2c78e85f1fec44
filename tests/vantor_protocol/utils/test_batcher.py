import time
from datetime import timedelta

import pytest

from vantor_protocol.utils.batcher import Batcher

SECOND = timedelta(seconds=1)


class Clock:
    """Stands in for time.monotonic, moved by the test."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "monotonic", c)
    return c


def items(n, start=0):
    return [object() for _ in range(start, start + n)]


def test_class_attributes_and_documentation():
    assert Batcher.__module__ == "vantor_protocol.utils.batcher"
    assert Batcher.__bases__ == (object,)
    assert Batcher.add.__doc__ == "Adds items to the current batch."
    assert Batcher.get.__doc__ == (
        "Returns the current batch if it is ready to be flushed, otherwise None."
    )
    assert Batcher.peek_last.__doc__ == (
        "Returns the last item in the current batch without removing it."
    )
    b = Batcher(batch_size=128, max_interval=SECOND)
    assert vars(b) == {
        "batch_size": 128,
        "max_interval": SECOND,
        "current_batch": [],
        "last_flush_time": None,
    }


def test_new_batcher_peeks_none_and_starts_the_clock_on_first_get(clock):
    b = Batcher(128, SECOND)
    assert b.peek_last() is None
    clock.now += 100  # construction does not start the interval
    b.add(items(5))
    assert b.get() is None
    assert b.last_flush_time == clock.now


@pytest.mark.parametrize("pending, released, kept", [(128, 128, 0), (129, 128, 1)])
def test_full_batch_is_released_at_once(clock, pending, released, kept):
    b = Batcher(128, SECOND)
    added = items(pending)
    b.add(added)
    batch = b.get()
    assert batch is not b.current_batch
    assert len(batch) == released and all(x is y for x, y in zip(batch, added))
    assert len(b.current_batch) == kept
    assert all(x is y for x, y in zip(b.current_batch, added[released:]))


def test_forced_gets_drain_in_order_then_release_empty(clock):
    b = Batcher(4, SECOND)
    added = items(2 * 4 + 3)
    b.add(added)
    got = [b.get(force=True) for _ in range(4)]
    assert [len(batch) for batch in got] == [4, 4, 3, 0]
    flat = [x for batch in got for x in batch]
    assert len(flat) == len(added) and all(x is y for x, y in zip(flat, added))
    assert b.current_batch == []


def test_partial_batch_waits_for_the_interval(clock):
    b = Batcher(128, SECOND)
    assert b.get() is None
    b.add(items(5))
    clock.now += 0.999
    assert b.get() is None
    clock.now += 0.001
    batch = b.get()
    assert len(batch) == 5 and b.current_batch == []
    assert b.last_flush_time == clock.now
    assert b.get() is None


def test_due_release_with_nothing_pending_is_empty_and_restarts_interval(clock):
    b = Batcher(128, SECOND)
    assert b.get() is None
    clock.now += 1.5
    assert b.get() == []
    b.add(items(1))
    clock.now += 0.9  # 2.4 since the first get, 0.9 since the empty release
    assert b.get() is None
    clock.now += 0.1
    assert len(b.get()) == 1


def test_every_release_restarts_the_interval(clock):
    b = Batcher(2, SECOND)
    assert b.get() is None
    clock.now += 0.5
    b.add(items(3))
    assert len(b.get()) == 2  # by size, well before the interval
    clock.now += 0.7  # 1.2 since the first get, 0.7 since the release
    assert b.get() is None
    clock.now += 0.3
    assert len(b.get()) == 1
    clock.now += 0.1
    b.add(items(1))
    assert len(b.get(True)) == 1  # by force
    clock.now += 0.95
    b.add(items(1))
    assert b.get() is None


def test_zero_interval_releases_on_every_get(clock):
    b = Batcher(10, timedelta(0))
    assert b.get() == []
    b.add(items(2))
    assert len(b.get()) == 2
    assert b.get() == []


def test_add_and_peek_last(clock):
    b = Batcher(10, SECOND)
    b.add([])
    assert b.current_batch == [] and b.peek_last() is None
    first, second = object(), object()
    b.add([first, second])
    assert b.peek_last() is second
    assert len(b.current_batch) == 2 and b.current_batch[0] is first


@pytest.mark.parametrize(
    "batch_size, error, message",
    [
        (0, ValueError, "batch_size must be greater than 0"),
        (-5, ValueError, "batch_size must be greater than 0"),
        (1.5, TypeError, "batch_size must be an integer, not float"),
    ],
)
def test_unusable_batch_size_is_refused(batch_size, error, message):
    with pytest.raises(error) as info:
        Batcher(batch_size, SECOND)
    assert str(info.value) == message


def test_batch_size_set_below_one_later_is_refused_by_get(clock):
    b = Batcher(1, SECOND)
    b.add(items(3))
    b.batch_size = 0
    with pytest.raises(ValueError, match="^batch_size must be greater than 0$"):
        b.get(True)
    assert len(b.current_batch) == 3 and b.last_flush_time is None


def test_max_interval_must_be_a_duration():
    with pytest.raises(TypeError, match="^max_interval must be a datetime.timedelta, not float$"):
        Batcher(10, 1.0)


def test_interval_release_on_the_real_clock():
    # Real time.monotonic, short interval, bounded polling: only contents are
    # asserted. The batcher is passive, so there is no event to await.
    b = Batcher(100, timedelta(milliseconds=20))
    added = items(3)
    b.add(added)
    assert b.get() is None  # the first get starts the interval
    deadline = time.monotonic() + 10
    batch = b.get()
    while batch is None:
        assert time.monotonic() < deadline
        time.sleep(0.005)
        batch = b.get()
    assert len(batch) == 3 and all(x is y for x, y in zip(batch, added))
    assert b.current_batch == []
