"""MultiAcquireSemaphore: class facts, first-come-first-served grants with real
threads, interrupted waits that withdraw their request, and the permit bound."""
import _thread
import inspect
import signal
import threading
import time

import pytest

from vantor_protocol.base_runner import MultiAcquireSemaphore
from testlib.subproc import run_python
from testlib.timescale import scaled

WAIT = scaled(10.0)


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.001)


def waiting(sem):
    return sem._impl.waiting


class Acquirer:
    """A thread that asks for n permits and signals when it holds them."""

    def __init__(self, sem, n):
        self.n = n
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self._sem = sem

    def _run(self):
        self._sem.acquire(self.n)
        self.done.set()

    def start_queued(self, expected_waiting):
        """Starts the thread and returns once its request is in the queue."""
        self.thread.start()
        wait_until(lambda: waiting(self._sem) == expected_waiting)
        return self


def test_class_facts():
    cls = MultiAcquireSemaphore
    assert cls.__module__ == "vantor_protocol.base_runner"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == (
        "Semaphore that allows acquiring multiple permits at once and releasing multiple permits at once."
    )
    members = [name for name in vars(cls) if name in ("__init__", "acquire", "release")]
    assert members == ["__init__", "acquire", "release"]
    assert str(inspect.signature(cls.__init__)) == "(self, value)"
    assert str(inspect.signature(cls.acquire)) == "(self, n=1)"
    assert str(inspect.signature(cls.release)) == "(self, n=1)"


def test_value_is_required_and_counts_are_integers():
    with pytest.raises(TypeError):
        MultiAcquireSemaphore()
    sem = MultiAcquireSemaphore(2)
    with pytest.raises(TypeError):
        sem.acquire("1")
    with pytest.raises(TypeError):
        sem.release(1.5)
    assert sem._value == 2


def test_defaults_take_and_return_one_permit():
    sem = MultiAcquireSemaphore(2)
    sem.acquire()
    assert sem._value == 1
    sem.release()
    sem.release()
    # Returning permits never taken raises the count above the initial one.
    assert sem._value == 3
    with pytest.raises(AttributeError):
        sem._value = 5


# (initial permits, taken at once by the test, queued in this order,
#  release count, indexes of the queued requests granted by it, free after)
CASES = [
    pytest.param(4, [4], [1], 4, [0], 3, id="all-at-once-then-one-waits"),
    pytest.param(3, [], [4, 1], 1, [0], 0, id="small-waits-behind-large"),
    pytest.param(0, [], [1, 2, 5], 3, [0, 1], 0, id="grants-until-first-misfit"),
    pytest.param(0, [], [3, 1], 2, [], 2, id="head-misfit-blocks-all"),
    pytest.param(0, [], [1, 0], 1, [0, 1], 0, id="zero-granted-with-waiter-ahead"),
]


@pytest.mark.parametrize("initial, taken, queued, released, granted, free_after", CASES)
def test_grants_in_arrival_order(initial, taken, queued, released, granted, free_after):
    sem = MultiAcquireSemaphore(initial)
    for n in taken:
        sem.acquire(n)  # returns at once
    free_before = sem._value
    threads = [Acquirer(sem, n).start_queued(i + 1) for i, n in enumerate(queued)]
    # Queued requests wait even where free permits would cover them.
    assert sem._value == free_before
    assert not any(t.done.is_set() for t in threads)

    sem.release(released)
    for i in granted:
        assert threads[i].done.wait(WAIT), f"request {i} not granted"
    # The grants happened inside release(): what is still queued stays so.
    assert waiting(sem) == len(queued) - len(granted)
    assert sem._value == free_after
    for i, t in enumerate(threads):
        if i not in granted:
            assert not t.done.is_set(), f"request {i} overtook the queue"

    # Let the rest through so that no thread outlives the test.
    sem.release(sum(queued))
    for t in threads:
        t.thread.join(WAIT)
        assert not t.thread.is_alive()


def test_acquire_zero_with_nobody_waiting_is_immediate_even_with_nothing_free():
    sem = MultiAcquireSemaphore(0)
    sem.acquire(0)
    assert sem._value == 0
    assert waiting(sem) == 0


class _HandlerError(Exception):
    pass


def _raise_handler_error(signum, frame):
    raise _HandlerError("from the signal handler")


@pytest.mark.parametrize(
    "handler, expected",
    [(None, KeyboardInterrupt), (_raise_handler_error, _HandlerError)],
    ids=["keyboard-interrupt", "handler-exception"],
)
def test_interrupted_wait_on_main_thread_withdraws_its_request(handler, expected):
    assert threading.current_thread() is threading.main_thread()
    sem = MultiAcquireSemaphore(1)
    behind = Acquirer(sem, 1)

    def interrupter():
        # Once the main thread's request and one behind it are queued,
        # interrupt the main thread's wait.
        wait_until(lambda: waiting(sem) == 1)
        behind.start_queued(2)
        _thread.interrupt_main()

    previous = signal.getsignal(signal.SIGINT)
    if handler is not None:
        signal.signal(signal.SIGINT, handler)
    helper = threading.Thread(target=interrupter, daemon=True)
    try:
        helper.start()
        with pytest.raises(expected):
            sem.acquire(2)
    finally:
        signal.signal(signal.SIGINT, previous)
        helper.join(WAIT)
    # The withdrawn head no longer blocks the queue: the request behind it
    # fits into the one free permit and is granted at once.
    assert behind.done.wait(WAIT)
    assert waiting(sem) == 0
    assert sem._value == 0
    sem.release(1)
    assert sem._value == 1
    behind.thread.join(WAIT)


def test_wait_releases_the_gil():
    sem = MultiAcquireSemaphore(0)
    blocked = Acquirer(sem, 1).start_queued(1)
    # Python code keeps running on this thread while the other one waits.
    total = sum(range(100000))
    assert total == 4999950000
    assert not blocked.done.is_set()
    sem.release(1)
    assert blocked.done.wait(WAIT)
    blocked.thread.join(WAIT)


def test_many_threads_never_exceed_the_bound():
    permits = 4
    sem = MultiAcquireSemaphore(permits)
    lock = threading.Lock()
    state = {"in_use": 0, "peak": 0}
    errors = []

    def worker(i):
        try:
            for r in range(200):
                n = 1 + (i + r) % permits
                sem.acquire(n)
                with lock:
                    state["in_use"] += n
                    state["peak"] = max(state["peak"], state["in_use"])
                with lock:
                    state["in_use"] -= n
                sem.release(n)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert errors == []
    assert 1 <= state["peak"] <= permits
    assert sem._value == permits
    assert waiting(sem) == 0


@pytest.mark.parametrize("run", range(3))
def test_interpreter_exit_while_daemon_threads_contend_for_the_semaphore(run):
    # Daemon threads wait for the semaphore's lock without the GIL when the
    # interpreter finalises; those ended on the way back are parked, not
    # unwound, and the process exits cleanly. (Under the sanitizer build this
    # is the path whose catch once bound a reference to null.)
    code = """
        import threading
        from vantor_protocol.base_runner import MultiAcquireSemaphore
        sem = MultiAcquireSemaphore(4)
        busy = threading.Barrier(9, timeout=10)
        def contend():
            busy.wait()
            while True:
                sem.acquire(1)
                sem.release(1)
        for _ in range(8):
            threading.Thread(target=contend, daemon=True).start()
        busy.wait()
        print("exiting", flush=True)
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "exiting\n"
    assert "terminate called" not in result.stderr
    assert "Fatal Python error" not in result.stderr
