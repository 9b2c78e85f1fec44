import concurrent.futures
import contextlib
import enum
import re
import signal
import sys
import threading

import pytest

from testlib.subproc import run_python

import vantor_protocol.utils.thread_pool_executor_limited_deque as tpe

QFB = tpe.QueueFullBehavior
Executor = tpe.ThreadPoolExecutorLimitedDeque
JOIN = 10.0  # bound of every join and event wait


@pytest.fixture
def fast_waits(monkeypatch):
    """Condition waits time out quickly, so re-tests after time-outs are cheap."""
    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 0.02)


@pytest.fixture
def hooks():
    """Records what reaches threading.excepthook and sys.unraisablehook.

    pytest installs hooks of its own for the duration of each test call, so
    these are installed from inside the test body: `with hooks() as seen:`.
    """

    @contextlib.contextmanager
    def install():
        seen = {"thread": [], "unraisable": [], "thread_event": threading.Event()}

        def excepthook(args):
            seen["thread"].append(args)
            seen["thread_event"].set()

        saved = threading.excepthook, sys.unraisablehook
        threading.excepthook = excepthook
        sys.unraisablehook = lambda u: seen["unraisable"].append(u.exc_value)
        try:
            yield seen
        finally:
            threading.excepthook, sys.unraisablehook = saved

    return install


class Gate:
    """A task that holds a worker until opened."""

    def __init__(self):
        self.started = threading.Event()
        self.opened = threading.Event()
        self.finished = threading.Event()

    def __call__(self, log=None):
        self.started.set()
        assert self.opened.wait(JOIN)
        if log is not None:
            log.append("gate")
        self.finished.set()

    def open(self):
        self.opened.set()


@pytest.fixture
def make():
    """Builds executors and gates; opens every gate and shuts every executor down afterwards."""
    made, gates = [], []

    def build(**kwargs):
        ex = Executor(**kwargs)
        made.append(ex)
        return ex

    def gate():
        g = Gate()
        gates.append(g)
        return g

    build.gate = gate
    yield build
    for g in gates:
        g.open()
    for ex in made:
        ex.shutdown(wait=True, cancel_futures=True)


def busy(ex, gate, log=None):
    """Occupies the executor's single worker with `gate`."""
    ex.submit(gate, log)
    assert gate.started.wait(JOIN)


class Thread(threading.Thread):
    """A thread that keeps its target's result or error."""

    def __init__(self, target, *args, **kwargs):
        super().__init__(daemon=True)
        self._fn, self._args, self._kwargs = target, args, kwargs
        self.result = self.error = None

    def run(self):
        try:
            self.result = self._fn(*self._args, **self._kwargs)
        except BaseException as e:  # noqa: B902 - kept for the test to inspect
            self.error = e

    def finish(self):
        self.join(JOIN)
        assert not self.is_alive(), "thread did not end in time"
        return self


def blocked_submitter(ex, event, fn, *args):
    """Starts a thread whose submit waits for room; returns once it waits."""
    t = Thread(ex.submit, fn, *args)
    t.start()
    assert event.wait(JOIN), "the submitter never waited for room"
    return t


# --- surface -----------------------------------------------------------------


def test_module_surface():
    assert issubclass(QFB, enum.Enum)
    assert [(m.name, m.value) for m in QFB] == [("DROP", "drop"), ("BLOCK", "block")]
    assert QFB.__module__ == tpe.__name__
    assert QFB.__qualname__ == "QueueFullBehavior"
    assert Executor.__module__ == tpe.__name__
    assert Executor.__bases__ == (object,)
    assert tpe._condition_wait_timeout_seconds == 3.0


def test_construction(make):
    with pytest.raises(TypeError):
        Executor(1, 2)
    ex = make(max_workers=2, max_queue_size=7)
    assert not isinstance(ex, concurrent.futures.Executor)
    assert isinstance(ex._executor, concurrent.futures.ThreadPoolExecutor)
    assert ex._executor._max_workers == 2
    assert (ex._max_workers, ex._max_queue_size) == (2, 7)
    assert ex._queue_full_behavior is QFB.BLOCK
    assert ex._block_callback is None and ex._drop_callback is None
    consumer = ex._consumer_thread
    assert consumer.daemon and consumer.is_alive()
    assert re.fullmatch(r"Thread-\d+ \(_consumer\)", consumer.name)
    sizes = (ex.get_pending_queue_size(), ex.get_in_progress_size(), ex.is_shutdown())
    assert sizes == (0, 0, False)


@pytest.mark.parametrize("size", [0, -1])
def test_queue_size_below_one_is_refused_before_any_thread(size):
    before = set(threading.enumerate())
    with pytest.raises(ValueError, match=r"^max_queue_size must be greater than 0$"):
        Executor(max_workers=1, max_queue_size=size)
    assert set(threading.enumerate()) <= before


def test_keyword_named_fn_goes_to_the_task(make):
    ex = make(max_workers=1, max_queue_size=1)
    got = []
    ex.submit(lambda *a, **k: got.append((a, k)), 1, fn=2)
    ex.wait_until_idle()
    assert got == [((1,), {"fn": 2})]
    with pytest.raises(TypeError):
        ex.submit()


# --- full queue: drop and block ------------------------------------------------


def test_drop_evicts_oldest_with_exact_arguments(make):
    dropped, ran = [], []
    ex = make(max_workers=1, max_queue_size=2, queue_full_behavior=QFB.DROP,
              drop_callback=lambda *a: dropped.append(a))
    gate = make.gate()
    busy(ex, gate)

    def task(name, *, tag):
        ran.append((name, tag))

    for name in "abcd":
        assert ex.submit(task, name, tag=name.upper()) is None
    assert dropped == [(task, ("a",), {"tag": "A"}), (task, ("b",), {"tag": "B"})]
    assert all(type(a) is tuple and type(k) is dict for _, a, k in dropped)
    assert ex.get_pending_queue_size() == 2
    gate.open()
    ex.wait_until_idle()
    assert ran == [("c", "C"), ("d", "D")]


@pytest.mark.parametrize("behavior", [QFB.BLOCK, QFB.DROP])
def test_queue_of_one_full(make, behavior):
    dropped, ran, waiting = [], [], threading.Event()
    ex = make(max_workers=1, max_queue_size=1, queue_full_behavior=behavior,
              block_callback=lambda *a: waiting.set(),
              drop_callback=lambda *a: dropped.append(a[1]))
    gate = make.gate()
    busy(ex, gate)
    ex.submit(ran.append, "first")
    if behavior is QFB.BLOCK:
        t = blocked_submitter(ex, waiting, ran.append, "second")
        assert t.is_alive() and ex.get_pending_queue_size() == 1
        gate.open()
        assert t.finish().error is None
        ex.wait_until_idle()
        assert (ran, dropped) == (["first", "second"], [])
    else:
        ex.submit(ran.append, "second")
        assert dropped == [("first",)] and not waiting.is_set()
        gate.open()
        ex.wait_until_idle()
        assert ran == ["second"]


def test_block_callback_before_every_wait(make, fast_waits):
    calls, enough = [], threading.Event()
    ex = None

    def on_block(fn, args, kwargs):
        # Runs with the lock held; the readers still work (re-entrant lock).
        calls.append((fn, args, kwargs, ex.get_pending_queue_size()))
        if len(calls) >= 3:
            enough.set()

    ran = []
    ex = make(max_workers=1, max_queue_size=1, block_callback=on_block)
    gate = make.gate()
    busy(ex, gate)
    ex.submit(ran.append, "pending")
    t = blocked_submitter(ex, enough, ran.append, "waiter")
    gate.open()
    assert t.finish().error is None
    ex.wait_until_idle()
    assert ran == ["pending", "waiter"]
    assert len(calls) >= 3
    assert all(c == (ran.append, ("waiter",), {}, 1) for c in calls)


def test_switching_to_drop_frees_a_waiting_submitter(make, fast_waits):
    dropped, waiting = [], threading.Event()
    ex = make(max_workers=1, max_queue_size=1, block_callback=lambda *a: waiting.set(),
              drop_callback=lambda fn, args, kwargs: dropped.append(args))
    gate = make.gate()
    busy(ex, gate)
    ex.submit(print, "old")
    t = blocked_submitter(ex, waiting, print, "new")
    ex._queue_full_behavior = QFB.DROP
    assert t.finish().error is None
    assert dropped == [("old",)]
    assert ex.get_pending_queue_size() == 1


def test_drop_callback_error_leaves_submit(make):
    ran = []

    def refuse(fn, args, kwargs):
        raise KeyError(args)

    ex = make(max_workers=1, max_queue_size=1, queue_full_behavior=QFB.DROP, drop_callback=refuse)
    gate = make.gate()
    busy(ex, gate, ran)
    ex.submit(ran.append, "evicted")
    with pytest.raises(KeyError, match="evicted"):
        ex.submit(ran.append, "refused")
    assert ex.get_pending_queue_size() == 0
    ex.submit(ran.append, "later")  # the lock was given back
    gate.open()
    ex.wait_until_idle()
    assert ran == ["gate", "later"]


def test_block_callback_error_leaves_submit_and_releases_the_lock(make):
    def refuse(fn, args, kwargs):
        raise LookupError("no room")

    ex = make(max_workers=1, max_queue_size=1, block_callback=refuse)
    gate = make.gate()
    busy(ex, gate)
    ex.submit(print, "pending")
    with pytest.raises(LookupError, match="no room"):
        ex.submit(print, "refused")
    reader = Thread(ex.get_pending_queue_size)
    reader.start()
    assert reader.finish().result == 1


# --- shutdown ------------------------------------------------------------------


@pytest.mark.parametrize("behavior", [QFB.BLOCK, QFB.DROP])
def test_submit_after_shutdown_is_refused(make, behavior):
    dropped, ran = [], []
    ex = make(max_workers=1, max_queue_size=1, queue_full_behavior=behavior,
              drop_callback=lambda *a: dropped.append(a))
    gate = make.gate()
    busy(ex, gate)
    ex.submit(ran.append, "pending")  # the queue is full now
    ex.shutdown(wait=False)
    assert ex.is_shutdown()
    with pytest.raises(RuntimeError, match=r"^Cannot submit new work after shutdown$"):
        ex.submit(ran.append, "late")
    assert dropped == [] and ex.get_pending_queue_size() == 1
    gate.open()
    # Without waiting or cancelling, the pending task still runs before the
    # inner pool closes.
    ex._consumer_thread.join(JOIN)
    ex._executor.shutdown(wait=True)
    assert ran == ["pending"]


@pytest.mark.parametrize(
    "wait, cancel",
    [(True, False), (True, True), (False, True), (False, False)],
    ids=["wait", "wait-cancel", "cancel", "neither"],
)
def test_shutdown_combinations(make, hooks, wait, cancel):
    with hooks() as seen:
        ran, dropped, waiting = [], [], threading.Event()
        ex = make(max_workers=1, max_queue_size=3, block_callback=lambda *a: waiting.set(),
                  drop_callback=lambda fn, args, kwargs: dropped.append(args[0]))
        gate = make.gate()
        busy(ex, gate, ran)
        for name in ("p1", "p2", "p3"):
            ex.submit(ran.append, name)
        submitter = blocked_submitter(ex, waiting, ran.append, "blocked")

        closer = Thread(ex.shutdown, wait=wait, cancel_futures=cancel)
        closer.start()
        # Whatever the combination, the waiting submitter is refused at once.
        assert isinstance(submitter.finish().error, RuntimeError)
        assert str(submitter.error) == "Cannot submit new work after shutdown"
        assert ex.is_shutdown()
        if wait:
            assert closer.is_alive(), "a waiting shutdown returned with a task in flight"
        else:
            assert closer.finish().error is None
            assert ex.get_in_progress_size() == 1 and not gate.finished.is_set()

        gate.open()
        assert closer.finish().error is None
        if wait:
            assert gate.finished.is_set()
            assert not ex._consumer_thread.is_alive()
        ex.wait_until_idle()
        ex._consumer_thread.join(JOIN)
        ex._executor.shutdown(wait=True)
        if cancel:
            assert (ran, dropped) == (["gate"], ["p1", "p2", "p3"])
        else:
            assert (ran, dropped) == (["gate", "p1", "p2", "p3"], [])
        assert seen["thread"] == [] and seen["unraisable"] == []
        settled = (list(ran), list(dropped))
        ex.shutdown()  # again: nothing more happens
        assert (ran, dropped) == settled


def test_cancelling_shutdown_sees_itself_shut_down_in_the_drop_callback(make):
    seen = []
    ex = None
    ex = make(max_workers=1, max_queue_size=2,
              drop_callback=lambda *a: seen.append(ex.is_shutdown()))
    gate = make.gate()
    busy(ex, gate)
    ex.submit(print, 1)
    ex.submit(print, 2)
    closer = Thread(ex.shutdown, cancel_futures=True)
    closer.start()
    gate.open()
    assert closer.finish().error is None
    assert seen == [True, True]


def test_drop_callback_error_in_shutdown_after_the_shutdown_completed(make, hooks):
    with hooks() as seen:
        reported, all_reported = [], threading.Event()

        def drop(fn, args, kwargs):
            reported.append(args[0])
            if len(reported) == 3:
                all_reported.set()
            raise ValueError(f"drop {args[0]}")

        ex = make(max_workers=1, max_queue_size=3, drop_callback=drop)
        gate = make.gate()
        busy(ex, gate)
        for i in (1, 2, 3):
            ex.submit(print, i)
        closer = Thread(ex.shutdown, wait=True, cancel_futures=True)
        closer.start()
        assert all_reported.wait(JOIN)
        gate.open()
        closer.finish()
        assert isinstance(closer.error, ValueError) and str(closer.error) == "drop 1"
        # Completed before the error left: every task reported once, the consumer
        # joined, the task in flight done and the inner pool closed.
        assert reported == [1, 2, 3]
        assert [str(e) for e in seen["unraisable"]] == ["drop 2", "drop 3"]
        assert not ex._consumer_thread.is_alive()
        assert gate.finished.is_set()
        with pytest.raises(RuntimeError):
            ex._executor.submit(print)


# --- wait_until_idle and task failures -----------------------------------------------


@pytest.mark.parametrize("event_state", [None, False, True])
def test_wait_until_idle_returns_at_once_when_idle(make, event_state):
    ex = make(max_workers=1, max_queue_size=1)
    event = None
    if event_state is not None:
        event = threading.Event()
        if event_state:
            event.set()
    assert ex.wait_until_idle(event) is None


def test_wait_until_idle_ends_on_the_event_or_when_idle(make, fast_waits):
    ex = make(max_workers=1, max_queue_size=2)
    gate = make.gate()
    busy(ex, gate)
    ex.submit(print, "pending")
    stop = threading.Event()
    waiter = Thread(ex.wait_until_idle, additional_stop_event=stop)
    idle_waiter = Thread(ex.wait_until_idle)
    waiter.start()
    idle_waiter.start()
    stop.set()
    assert waiter.finish().result is None
    assert ex.get_in_progress_size() == 1 and idle_waiter.is_alive()
    gate.open()
    assert idle_waiter.finish().error is None
    assert (ex.get_in_progress_size(), ex.get_pending_queue_size()) == (0, 0)


def test_a_failing_task_is_recorded_and_not_reported(make, hooks):
    with hooks() as seen:
        dropped = []
        ex = make(max_workers=1, max_queue_size=1, drop_callback=lambda *a: dropped.append(a))

        def fail():
            raise RuntimeError("task failed")

        ex.submit(fail)
        ex.wait_until_idle()
        assert ex.get_in_progress_size() == 0
        ex.shutdown()
        assert (dropped, seen["thread"], seen["unraisable"]) == ([], [], [])


# --- the inner pool refuses a task ---------------------------------------------------------


def test_refused_task_shuts_the_executor_down_and_reports_everything(make, hooks):
    with hooks() as seen:
        dropped, waiting = [], threading.Event()
        ex = make(max_workers=1, max_queue_size=2, block_callback=lambda *a: waiting.set(),
                  drop_callback=lambda fn, args, kwargs: dropped.append(args[0]))
        gate = make.gate()
        busy(ex, gate)
        ex.submit(print, "p1")
        ex.submit(print, "p2")
        submitter = blocked_submitter(ex, waiting, print, "blocked")
        idle_waiter = Thread(ex.wait_until_idle)
        idle_waiter.start()

        ex._executor.shutdown(wait=False)  # the pool now refuses every task
        gate.open()

        assert seen["thread_event"].wait(JOIN), "the consumer's error never reached excepthook"
        (report,) = seen["thread"]
        assert report.thread is ex._consumer_thread
        assert report.exc_type is RuntimeError
        # The waiting submitter either found room before the refusal (its task
        # is then reported too) or was refused itself: never left waiting.
        if submitter.finish().error is None:
            assert dropped == ["p1", "p2", "blocked"]
        else:
            assert dropped == ["p1", "p2"]
            assert isinstance(submitter.error, RuntimeError)
            assert str(submitter.error) == "Cannot submit new work after shutdown"
        assert idle_waiter.finish().error is None
        assert ex.is_shutdown()
        assert (ex.get_in_progress_size(), ex.get_pending_queue_size()) == (0, 0)
        with pytest.raises(RuntimeError, match="Cannot submit new work after shutdown"):
            ex.submit(print, "late")
        ex._consumer_thread.join(JOIN)
        assert not ex._consumer_thread.is_alive()
        reported = list(dropped)
        ex.shutdown()
        assert dropped == reported


# --- stress ---------------------------------------------------------------------------------


class Tracker:
    """Tasks that check the bounds of the executor while they run."""

    def __init__(self, max_workers, max_queue_size):
        self.lock = threading.Lock()
        self.inside = self.max_inside = 0
        self.ran = []
        self.dropped = []
        self.bounds_broken = []
        self.limits = (max_workers, max_queue_size)
        self.ex = None

    def task(self, ident):
        with self.lock:
            self.inside += 1
            self.max_inside = max(self.max_inside, self.inside)
        in_progress, pending = self.ex.get_in_progress_size(), self.ex.get_pending_queue_size()
        if in_progress > self.limits[0] or pending > self.limits[1]:
            self.bounds_broken.append((in_progress, pending))
        sum(range(200))
        with self.lock:
            self.inside -= 1
            self.ran.append(ident)

    def drop(self, fn, args, kwargs):
        with self.lock:
            self.dropped.append(args[0])


def submit_many(ex, fn, base, count):
    refused = []
    for i in range(count):
        try:
            ex.submit(fn, base + i)
        except RuntimeError:
            refused.append(base + i)
    return refused


@pytest.mark.parametrize("behavior", [QFB.BLOCK, QFB.DROP])
def test_many_submitters_bounded_concurrency(make, hooks, behavior):
    with hooks() as seen:
        threads, per_thread, workers, queue = 8, 150, 3, 5
        tr = Tracker(workers, queue)
        ex = tr.ex = make(max_workers=workers, max_queue_size=queue, queue_full_behavior=behavior,
                          drop_callback=tr.drop)
        submitters = [Thread(submit_many, ex, tr.task, t * per_thread, per_thread)
                      for t in range(threads)]
        for s in submitters:
            s.start()
        for s in submitters:
            assert s.finish().result == []
        ex.shutdown(wait=True)
        everything = set(range(threads * per_thread))
        assert len(tr.ran) == len(set(tr.ran)), "a task ran twice"
        assert len(tr.dropped) == len(set(tr.dropped)), "a task was dropped twice"
        assert not set(tr.ran) & set(tr.dropped)
        assert set(tr.ran) | set(tr.dropped) == everything, "a task was lost"
        if behavior is QFB.BLOCK:
            assert tr.dropped == []
        assert 1 <= tr.max_inside <= workers
        assert tr.bounds_broken == []
        assert seen["thread"] == [] and seen["unraisable"] == []


@pytest.mark.parametrize("wait", [True, False], ids=["wait", "no-wait"])
def test_cancelling_shutdown_under_load_settles_every_task_once(make, hooks, wait):
    with hooks() as seen:
        for round_ in range(15):
            tr = Tracker(2, 4)
            started = threading.Event()

            def task(ident, tr=tr, started=started):
                tr.task(ident)
                if len(tr.ran) >= 5:
                    started.set()

            ex = tr.ex = make(max_workers=2, max_queue_size=4, drop_callback=tr.drop)
            submitters = [Thread(submit_many, ex, task, t * 100, 100) for t in range(4)]
            for s in submitters:
                s.start()
            assert started.wait(JOIN)
            ex.shutdown(wait=wait, cancel_futures=True)
            refused = set()
            for s in submitters:
                refused.update(s.finish().result)
            ex.wait_until_idle()
            ex._consumer_thread.join(JOIN)
            ex._executor.shutdown(wait=True)
            accepted = set(range(400)) - refused
            assert len(tr.ran) == len(set(tr.ran)) and len(tr.dropped) == len(set(tr.dropped))
            assert not set(tr.ran) & set(tr.dropped), f"round {round_}: ran and dropped"
            assert set(tr.ran) | set(tr.dropped) == accepted, f"round {round_}: lost tasks"
            assert tr.max_inside <= 2 and tr.bounds_broken == []
        assert seen["thread"] == [] and seen["unraisable"] == []


# --- signals and interpreter exit ---------------------------------------------------------


class Interrupted(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_blocked_submit_on_the_main_thread_runs_signal_handlers(make):
    assert threading.current_thread() is threading.main_thread()
    ex = make(max_workers=1, max_queue_size=1)
    gate = make.gate()
    busy(ex, gate)
    ex.submit(print, "pending")

    def on_alarm(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            ex.submit(print, "never")  # the queue stays full: only the signal ends this
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    reader = Thread(ex.get_pending_queue_size)
    reader.start()
    assert reader.finish().result == 1, "the lock was not given back"


def test_interpreter_exit_does_not_hang_with_work_left():
    code = """
        import threading, time
        from vantor_protocol.utils.thread_pool_executor_limited_deque import (
            ThreadPoolExecutorLimitedDeque, QueueFullBehavior)
        ex = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=2,
                                            drop_callback=lambda *a: None)
        started = threading.Event()
        def slow():
            started.set()
            time.sleep(0.3)
        ex.submit(slow)
        started.wait(10)
        ex.submit(time.sleep, 0.1)
        ex.submit(time.sleep, 0.1)
        # A daemon thread stays blocked in submit while the interpreter exits.
        threading.Thread(target=ex.submit, args=(time.sleep, 0.1), daemon=True).start()
        print("exiting", flush=True)
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "exiting" in result.stdout
    assert "Fatal Python error" not in result.stderr


@pytest.mark.parametrize("run", range(4))
def test_interpreter_exit_while_daemon_threads_hammer_the_executor(run):
    # Daemon submitters, waiters and the consumers are all mid-call when the
    # interpreter finalises; the process must still exit cleanly.
    code = """
        import threading, time
        from vantor_protocol.utils.thread_pool_executor_limited_deque import (
            ThreadPoolExecutorLimitedDeque, QueueFullBehavior)
        executors = [
            ThreadPoolExecutorLimitedDeque(
                max_workers=2, max_queue_size=3, queue_full_behavior=behavior,
                block_callback=lambda *a: None, drop_callback=lambda *a: None)
            for behavior in (QueueFullBehavior.BLOCK, QueueFullBehavior.DROP)
        ]
        busy = threading.Barrier(7, timeout=10)
        def hammer(ex):
            ex.submit(sum, range(10))
            busy.wait()
            while True:
                try:
                    ex.submit(sum, range(1000))
                except RuntimeError:
                    return
        for ex in executors:
            for _ in range(3):
                threading.Thread(target=hammer, args=(ex,), daemon=True).start()
            threading.Thread(target=ex.wait_until_idle, daemon=True).start()
        busy.wait()
        if %d %% 2:
            executors[0].shutdown(wait=False, cancel_futures=True)
        print("exiting", flush=True)
    """ % run
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "exiting" in result.stdout
