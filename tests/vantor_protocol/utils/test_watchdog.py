import threading
import time
from datetime import timedelta

import pytest

from testlib.subproc import run_python
from testlib.timescale import scaled
from vantor_protocol.utils.watchdog import Watchdog

WAIT = scaled(10.0)  # bound of every wait for something that must happen
LONG = timedelta(hours=1)  # an interval that never runs out during a test
SHORT = timedelta(milliseconds=20)


class Recorder:
    """A watchdog function that records its calls and signals the first one."""

    def __init__(self, body=None):
        self.calls = []
        self.called = threading.Event()
        self.body = body

    def __call__(self):
        self.calls.append(threading.current_thread())
        self.called.set()
        if self.body is not None:
            self.body()


def ended(watchdog):
    watchdog._thread.join(WAIT)
    return not watchdog._thread.is_alive()


def test_class_and_fresh_state():
    assert Watchdog.__module__ == "vantor_protocol.utils.watchdog"
    assert Watchdog.__bases__ == (object,)
    fn = Recorder()
    w = Watchdog(interval=SHORT, function=fn)
    assert w.interval == SHORT and w.function is fn
    assert list(vars(w))[:3] == ["interval", "function", "_thread"]
    assert isinstance(w._thread, threading.Thread)
    assert w._thread.daemon is True
    assert w._thread.name.startswith("Thread-")
    assert not w._thread.is_alive()
    assert w._stopped is False
    assert w._event.is_set() is False


@pytest.mark.parametrize(
    "interval, function, error, message",
    [
        (timedelta(0), print, ValueError, "interval must be greater than 0"),
        (timedelta(seconds=-1), print, ValueError, "interval must be greater than 0"),
        (timedelta(0), None, ValueError, "interval must be greater than 0"),
        (timedelta(seconds=1), None, ValueError, "function must be a callable"),
        (timedelta(seconds=1), "print", ValueError, "function must be a callable"),
        (1.0, print, TypeError, "interval must be a datetime.timedelta, not float"),
    ],
)
def test_constructor_refuses(interval, function, error, message):
    with pytest.raises(error) as info:
        Watchdog(interval, function)
    assert str(info.value) == message


def test_one_millisecond_is_accepted_and_fires():
    fn = Recorder()
    w = Watchdog(timedelta(milliseconds=1), fn)
    w.start()
    assert fn.called.wait(WAIT)
    assert ended(w)


def test_fires_once_on_its_own_thread_and_ignores_later_resets():
    fn = Recorder()
    w = Watchdog(SHORT, fn)
    started = time.monotonic()
    w.start()
    assert fn.called.wait(WAIT)
    fired = time.monotonic()
    assert ended(w)
    assert fn.calls == [w._thread]
    assert fired - started >= SHORT.total_seconds() - 0.001
    w.reset()
    w.stop(True)
    assert fn.calls == [w._thread]


def test_resets_postpone_the_call_until_an_interval_after_the_last_one():
    interval = timedelta(milliseconds=500)
    fired_at = []
    fired = threading.Event()

    def fn():
        fired_at.append(time.monotonic())
        fired.set()

    w = Watchdog(interval, fn)
    w.start()
    pace = threading.Event()  # never set: paces the resets, synchronises nothing
    last_reset = None
    deadline = time.monotonic() + 4 * interval.total_seconds()
    while time.monotonic() < deadline:
        last_reset = time.monotonic()
        w.reset()
        pace.wait(interval.total_seconds() / 10)
    # One-shot: a call during the resets would be earlier than the last reset.
    assert fired.wait(WAIT)
    assert ended(w)
    assert len(fired_at) == 1
    assert fired_at[0] - last_reset >= interval.total_seconds() - 0.001


def test_interval_is_read_anew_for_each_wait():
    fn = Recorder()
    w = Watchdog(LONG, fn)
    w.start()
    w.interval = SHORT
    w.reset()  # ends the long wait; the next one uses the new interval
    assert fn.called.wait(WAIT)
    assert ended(w)


def test_reset_before_start_then_fires_one_interval_later():
    fn = Recorder()
    w = Watchdog(SHORT, fn)
    w.reset()
    assert w._event.is_set()
    w.start()
    assert fn.called.wait(WAIT)
    assert ended(w)
    assert len(fn.calls) == 1


@pytest.mark.parametrize("wait", [True, False])
def test_stop_while_watching_ends_the_thread_without_a_call(wait):
    fn = Recorder()
    w = Watchdog(LONG, fn)
    w.start()
    w.stop(wait)
    assert w._stopped is True
    if wait:
        assert not w._thread.is_alive()
    assert ended(w)
    assert fn.calls == []


def test_stop_before_start_then_start_ends_at_once():
    fn = Recorder()
    w = Watchdog(LONG, fn)
    w.stop(False)
    w.stop(True)  # nothing to join yet
    w.start()
    assert ended(w)
    assert fn.calls == []


def test_stop_is_never_lost_to_racing_resets():
    # Resets race with the stop and cease once it has returned; a stop
    # swallowed by the clearing of a reset would leave the thread in its
    # hour-long wait with nothing left to wake it.
    for _ in range(200):
        fn = Recorder()
        w = Watchdog(LONG, fn)
        w.start()
        done = threading.Event()
        running = threading.Event()

        def resetter():
            running.set()
            while not done.is_set():
                w.reset()

        t = threading.Thread(target=resetter)
        t.start()
        assert running.wait(WAIT)
        w.stop(False)
        done.set()
        t.join(WAIT)
        assert ended(w)
        assert fn.calls == []


@pytest.mark.parametrize("wait", [True, False])
def test_stop_from_inside_the_function_returns(wait):
    returned = threading.Event()
    holder = {}

    def body():
        holder["w"].stop(wait)
        returned.set()

    fn = Recorder(body)
    w = holder["w"] = Watchdog(SHORT, fn)
    w.start()
    assert returned.wait(WAIT)
    assert ended(w)
    assert w._stopped is True


def test_stop_with_wait_while_firing_returns_after_the_function():
    entered = threading.Event()
    release = threading.Event()
    order = []

    def fn():
        entered.set()
        release.wait(WAIT)
        order.append("function returned")

    w = Watchdog(SHORT, fn)
    w.start()
    assert entered.wait(WAIT)
    stop_returned = threading.Event()

    def stopper():
        w.stop(True)
        order.append("stop returned")
        stop_returned.set()

    t = threading.Thread(target=stopper)
    t.start()
    # While the function runs, stop(True) must still be waiting.
    assert not stop_returned.wait(0.2)
    release.set()
    assert stop_returned.wait(WAIT)
    t.join(WAIT)
    assert order == ["function returned", "stop returned"]


def test_error_of_the_function_reaches_threading_excepthook(monkeypatch):
    seen = []
    reported = threading.Event()

    def hook(args):
        seen.append(args)
        reported.set()

    monkeypatch.setattr(threading, "excepthook", hook)

    def fn():
        raise RuntimeError("watchdog boom")

    w = Watchdog(SHORT, fn)
    w.start()
    assert reported.wait(WAIT)
    assert ended(w)
    (args,) = seen
    assert args.exc_type is RuntimeError
    assert str(args.exc_value) == "watchdog boom"
    assert args.thread is w._thread
    w.stop(True)  # nothing reaches the caller


def test_interpreter_exits_while_a_watchdog_waits_or_fires():
    # Daemon threads: neither a waiting watchdog nor one whose function is
    # still running holds up the exit or makes it fail, also when that
    # function keeps taking the GIL back while the interpreter finalises
    # (the interpreter ends the thread inside the function then).
    proc = run_python(
        """
        import threading
        import time
        from datetime import timedelta
        from vantor_protocol.utils.watchdog import Watchdog

        def spin(entered):
            entered.set()
            while True:
                time.sleep(0.0005)

        waiting = Watchdog(timedelta(hours=1), print)
        waiting.start()
        entered = threading.Event()
        firing = Watchdog(timedelta(milliseconds=1),
                          lambda: (entered.set(), threading.Event().wait(3600)))
        firing.start()
        spinning = []
        for _ in range(4):
            started = threading.Event()
            spinning.append(Watchdog(timedelta(milliseconds=1), lambda e=started: spin(e)))
            spinning[-1].start()
            assert started.wait(10)
        assert entered.wait(10)
        print("leaving")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "leaving\n"
