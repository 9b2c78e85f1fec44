"""start(), the polling pool, stop(), force_stop(), SIGTERM, SIGINT, the
exit-time stop and the process clean-up mode, against the local API server.
Where the main thread, signals or the exit status matter, the runner runs in
a child interpreter."""
import logging
import signal
import sys
import textwrap
import threading
import time
import uuid

import grpc
import psutil
import pytest

import vantor_protocol.base_runner as br
from vantor_local_api.client import make_item, make_plan
from vantor_protocol.utils.health import HealthProbeRequestHandler

from testlib.runners import JOIN_TIMEOUT, EchoRunner, child_env, make_runner, output_texts, running
from testlib.subproc import ChildPython
from testlib.timescale import scaled

WAIT = scaled(20.0)
EXIT_TIMEOUT = scaled(30.0)


@pytest.fixture(autouse=True)
def restore_process_state():
    """Runners built on the main thread take SIGTERM and threading's exit
    hooks; give them back after each test."""
    handler = signal.getsignal(signal.SIGTERM)
    hooks = list(threading._threading_atexits)
    yield
    signal.signal(signal.SIGTERM, handler)
    threading._threading_atexits[:] = hooks


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vantor"]


def request_id(call):
    return next(m.value for m in call.metadata if m.key == "x-request-id")


def leftover_threads(before):
    """Threads that still run and did not exist before (waiting briefly for
    threads that are ending right now)."""
    deadline = time.monotonic() + 10
    while True:
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra or time.monotonic() > deadline:
            return extra
        extra[0].join(0.1)


def new_id():
    """A fresh item id: aborted ids are remembered process-wide, so tests never reuse one."""
    return "item-" + uuid.uuid4().hex[:12]


def outputs_for(api, item_id):
    """Every output request posted for an item, over all calls so far."""
    return [o for call in api.calls() for o in call.outputs if o.runner_item_id == item_id]


# ---- start ----------------------------------------------------------------

def test_start_with_one_poll_runs_in_the_calling_thread(local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=1)
    seen = []
    runner.runner_item_predict = lambda request: (seen.append(threading.current_thread().name),
                                                  EchoRunner.runner_item_predict(runner, request))[1]
    before = set(threading.enumerate())
    with running(runner, api=local_api):
        plan = local_api.enqueue_item(make_item(new_id(), texts=["a"]))
        record = local_api.wait_call(plan, timeout=WAIT)
        assert [output_texts(o) for o in record.outputs] == [["a"]]
        assert seen == ["test-runner-start"]
        assert request_id(record).endswith("-p")
        assert not hasattr(runner, "pool")
        assert "pool" not in runner.__dict__
    assert "Starting 1 threads..." in messages(vantor_logs)
    assert not any(m.startswith("Sleeping for") for m in messages(vantor_logs))
    assert leftover_threads(before) == []


def test_start_with_four_polls(local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=4)
    before = set(threading.enumerate())
    with running(runner):
        calls = local_api.calls(count=4, timeout=WAIT)
        assert len(calls) == 4
        assert sorted(request_id(c).endswith("-p") for c in calls) == [False, False, False, True]
        pool = runner.pool
        assert pool._max_workers == 4
        workers = [t for t in threading.enumerate() if t.name.startswith(pool._thread_name_prefix + "_")]
        assert len(workers) == 4
        assert sum(t.name == "control-connection" and t.daemon for t in threading.enumerate()) == 1
        # Every polling thread serves items.
        plans = [local_api.enqueue_item(make_item(new_id(), texts=[str(i)])) for i in range(8)]
        records = local_api.wait_calls_of(plans, timeout=WAIT)
        assert sorted(output_texts(r.outputs[0])[0] for r in records) == [str(i) for i in range(8)]
    logs = messages(vantor_logs)
    assert "Starting 4 threads..." in logs
    assert "Primary thread index: 0" in logs
    assert [m for m in logs if m.startswith("Sleeping for")] == [
        f"Sleeping for 0.02 second before starting thread {i}" for i in (1, 2, 3, 4)]
    assert leftover_threads(before) == []


@pytest.mark.parametrize("enabled", [True, False])
def test_control_connection_switch(enabled, local_api, vantor_logs, monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", enabled)
    runner = make_runner(local_api, num_parallel_polls=1)
    with running(runner, api=local_api):
        local_api.calls(count=1, timeout=WAIT)
        if enabled:
            assert len(local_api.control_calls(count=1, timeout=WAIT)) == 1
            threads = [t for t in threading.enumerate() if t.name == "control-connection"]
            assert len(threads) == 1 and threads[0].daemon
        else:
            assert not any(t.name == "control-connection" for t in threading.enumerate())
    logs = messages(vantor_logs)
    if enabled:
        assert "Control connection thread started" in logs
    else:
        assert "Control connection thread disabled by VANTOR_CONTROL_CHANNEL_ENABLE" in logs
        assert local_api.control_calls() == []


def test_process_cleanup_off_and_elsewhere_than_linux(local_api, vantor_logs, monkeypatch):
    runner = make_runner(local_api)
    handler = signal.getsignal(signal.SIGTERM)
    runner._run_init_process()
    assert messages(vantor_logs)[-1] == "process cleanup not enabled"
    monkeypatch.setattr(br, "VANTOR_ENABLE_PROCESS_CLEANUP", True)
    monkeypatch.setattr(sys, "platform", "win32")
    vantor_logs.clear()
    runner._run_init_process()
    assert [(r.levelname, r.getMessage()) for r in vantor_logs.records] == [
        ("WARNING", "VANTOR_ENABLE_PROCESS_CLEANUP is only supported on Linux.")]
    assert signal.getsignal(signal.SIGTERM) is handler


# ---- stop and force_stop --------------------------------------------------------

@pytest.mark.parametrize("polls", [1, 4])
def test_stop_before_start(polls, local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=polls)
    HealthProbeRequestHandler.is_alive = True
    runner.stop()
    assert runner.is_stop is True and HealthProbeRequestHandler.is_alive is False
    thread = threading.Thread(target=runner.start)
    thread.start()
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    assert local_api.calls() == []
    assert messages(vantor_logs).count("Stopping runner...") == 1


def test_stop_while_threads_are_being_started(local_api, monkeypatch):
    # The staggered start is slowed down so that the stop lands between two
    # submissions: start() must end quietly, not fail on the shut-down pool.
    monkeypatch.setattr(br, "TIME_DELAY_BETWEEN_THREAD_STARTS", 0.5)
    runner = make_runner(local_api, num_parallel_polls=4)
    with running(runner) as thread:
        local_api.calls(count=1, timeout=WAIT)
    assert not thread.is_alive()
    assert len(local_api.calls()) < 4


def test_stop_during_work_in_flight(local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=4)
    runner.gate = threading.Event()
    before = set(threading.enumerate())
    start_thread = threading.Thread(target=runner.start)
    start_thread.start()
    item_id = new_id()
    try:
        local_api.enqueue_item(make_item(item_id, texts=["a"]))
        assert runner.entered.wait(WAIT)
        stopper = threading.Thread(target=runner.stop)
        stopper.start()
        # stop() waits for the model call in progress; let it finish.
        runner.gate.set()
        stopper.join(JOIN_TIMEOUT)
        assert not stopper.is_alive()
        start_thread.join(JOIN_TIMEOUT)
        assert not start_thread.is_alive()
    finally:
        runner.gate.set()
        runner.stop()
        start_thread.join(JOIN_TIMEOUT)
    assert runner.predict_calls == 1
    assert len(outputs_for(local_api, item_id)) <= 1
    assert HealthProbeRequestHandler.is_alive is False
    assert leftover_threads(before) == []
    assert br._abort_executor is None


def test_force_stop_returns_without_waiting_for_the_model(local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=4)
    runner.gate = threading.Event()
    before = set(threading.enumerate())
    start_thread = threading.Thread(target=runner.start)
    start_thread.start()
    item_id = new_id()
    try:
        local_api.enqueue_item(make_item(item_id, texts=["a"]))
        assert runner.entered.wait(WAIT)
        stopper = threading.Thread(target=runner.force_stop)
        stopper.start()
        stopper.join(JOIN_TIMEOUT)
        assert not stopper.is_alive()  # the model still runs: force_stop did not wait for it
        assert runner.is_stop and runner.gate.is_set() is False
    finally:
        runner.gate.set()
        start_thread.join(JOIN_TIMEOUT)
        if start_thread.is_alive():
            runner.stop()
    assert not start_thread.is_alive()
    logs = messages(vantor_logs)
    assert "Force stopping runner..." in logs and "Stopping runner..." not in logs
    assert runner.predict_calls == 1
    assert len(outputs_for(local_api, item_id)) <= 1
    # force_stop leaves the abort executor running (the cancelled call's
    # item was aborted); nothing else is left.
    assert [t for t in leftover_threads(before) if not t.name.startswith("abort-")] == []
    br.shutdown_abort_executor()


def test_stop_twice(local_api, vantor_logs):
    runner = make_runner(local_api, num_parallel_polls=4)
    with running(runner):
        local_api.calls(count=4, timeout=WAIT)
    runner.stop()  # again, after everything ended: completes without waiting
    assert not [t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")]
    # Said once per runner, however often it is stopped.
    assert messages(vantor_logs).count("Stopping runner...") == 1


def test_primary_thread_failure_leaves_start(local_api):
    # Only the primary thread is admitted, so the item reaches it; an error
    # raised while its failure is posted ends that thread and leaves start()
    # at once.
    class Failing(EchoRunner):
        def check_admission(self):
            return False

        def runner_item_predict(self, request):
            raise RuntimeError("model broke")

        def get_runner_item_output_for_status(self, status):
            raise ValueError("no output for status")

    runner = make_runner(local_api, cls=Failing, num_parallel_polls=2)
    errors = []

    def target():
        try:
            runner.start()
        except ValueError as e:
            errors.append(e)

    thread = threading.Thread(target=target)
    thread.start()
    try:
        local_api.enqueue_item(make_item(new_id(), texts=["a"]))
        thread.join(JOIN_TIMEOUT)
        assert not thread.is_alive()
        assert [str(e) for e in errors] == ["no output for status"]
        assert runner.is_stop is False  # the other thread goes on until stopped
    finally:
        runner.stop()
        thread.join(JOIN_TIMEOUT)


class _SnapshotSignallingSet(set):
    """The runner's set of live calls; tells when stop() takes its snapshot."""

    def __init__(self):
        super().__init__()
        self.iterated = threading.Event()

    def __iter__(self):
        self.iterated.set()
        return super().__iter__()


class _LateRegistering(EchoRunner):
    """Its next registration of a call waits until a stop() running on
    another thread has taken its snapshot of the live calls: the call opened
    by a polling thread that checked the stop flag just before it was set."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._active_streams = _SnapshotSignallingSet()
        self.arm = threading.Event()
        self.stopper = None

    def _register_stream(self, stream):
        if self.arm.is_set() and self.stopper is None:
            self.stopper = threading.Thread(target=self.stop, name="test-stopper")
            self.stopper.start()
            assert self._active_streams.iterated.wait(JOIN_TIMEOUT)
        super()._register_stream(stream)


def _run_late_registration(local_api, polls):
    runner = make_runner(local_api, cls=_LateRegistering, num_parallel_polls=polls)
    thread = threading.Thread(target=runner.start)
    thread.start()
    try:
        local_api.calls(count=polls, timeout=WAIT)
        runner.arm.set()
        local_api.enqueue_item(make_item(new_id(), texts=["a"]))  # ends one call: the next one comes late
        thread.join(10)
        return not thread.is_alive()
    finally:
        if thread.is_alive():
            for call in list(runner._active_streams):
                call.cancel()
            thread.join(JOIN_TIMEOUT)
        if runner.stopper is not None:
            runner.stopper.join(JOIN_TIMEOUT)


@pytest.mark.parametrize("polls", [1, 2])
def test_stop_cancels_a_call_registered_after_its_sweep(polls, local_api):
    assert _run_late_registration(local_api, polls)


class _HeldRegistration(EchoRunner):
    """Holds one thread's registration of its first call until a chosen point
    of a stop() that the test runs meanwhile, so that the registration meets
    each of stop()'s steps: setting the stop flag, taking the snapshot of the
    live calls, cancelling them. "racing" lets both go at the same moment."""

    def __init__(self, *args, held_thread, point, **kwargs):
        self._flag_set = threading.Event()
        super().__init__(*args, **kwargs)
        self._active_streams = _SnapshotSignallingSet()
        self.held_thread = held_thread
        self.point = point
        self.meet = threading.Barrier(2)
        self.stop_returned = threading.Event()
        self.holding = True

    @property
    def is_stop(self):
        return self.__dict__.get("_stop_flag", False)

    @is_stop.setter
    def is_stop(self, value):
        self.__dict__["_stop_flag"] = value
        if value:
            self._flag_set.set()

    def _register_stream(self, stream):
        if not (self.holding and threading.current_thread().name == self.held_thread):
            return super()._register_stream(stream)
        self.holding = False
        if self.point == "before-stop":
            super()._register_stream(stream)
            self.meet.wait(JOIN_TIMEOUT)
            return None
        self.meet.wait(JOIN_TIMEOUT)
        awaited = {"racing": None, "flag-set": self._flag_set,
                   "snapshot-taken": self._active_streams.iterated,
                   "stop-returned": self.stop_returned}[self.point]
        if awaited is not None:
            assert awaited.wait(JOIN_TIMEOUT)
        return super()._register_stream(stream)


@pytest.mark.parametrize("point, rounds", [("before-stop", 3), ("flag-set", 5), ("snapshot-taken", 3),
                                           ("stop-returned", 3), ("racing", 40)])
@pytest.mark.parametrize("held", ["control-connection", "polling"])
def test_stop_ends_a_thread_whenever_it_registers_its_call(held, point, rounds, local_api, monkeypatch):
    # The polling thread is the one start() runs on: one poll, started by running().
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", held == "control-connection")
    name = held if held == "control-connection" else "test-runner-start"
    for _ in range(rounds):
        runner = make_runner(local_api, cls=_HeldRegistration, held_thread=name, point=point)
        with running(runner):
            runner.meet.wait(JOIN_TIMEOUT)
            thread = next(t for t in threading.enumerate() if t.name == name)
            runner.stop()
            runner.stop_returned.set()
            thread.join(5.0)
            assert not thread.is_alive(), f"{name} outlived stop() ({point})"


def test_sigterm_in_single_poll_mode_at_random_moments(local_api, child):
    # The handler may run anywhere in the main thread's polling loop,
    # gRPC's own locked sections included.
    import random
    for attempt in range(3):
        local_api.reset()
        for _ in range(200):
            local_api.enqueue_item(make_item(new_id(), texts=["x"]))
        proc = child("""
            runner = build(1, EchoRunner)
            say("STARTING")
            runner.start()
            say("RETURNED")
        """)
        proc.expect("STARTING")
        local_api.calls(count=2, timeout=WAIT)
        time.sleep(random.uniform(0.0, 0.2))  # a random moment, not a synchronisation
        proc.proc.send_signal(signal.SIGTERM)
        proc.expect("RETURNED")
        assert proc.wait() == 0, proc.stderr()


class _FailingHandler(logging.Handler):
    def emit(self, record):
        try:
            raise OSError("stream closed")
        except OSError:
            self.handleError(record)


@pytest.mark.parametrize("switch", [True, False])
@pytest.mark.parametrize("method", ["stop", "force_stop"])
def test_logging_switch_restored(switch, method, local_api, monkeypatch, capsys):
    runner = make_runner(local_api)
    monkeypatch.setattr(logging, "raiseExceptions", switch)
    handler = _FailingHandler()
    br.logger.addHandler(handler)
    try:
        capsys.readouterr()
        getattr(runner, method)()
    finally:
        br.logger.removeHandler(handler)
    assert logging.raiseExceptions is switch
    assert "--- Logging error ---" not in capsys.readouterr().err


def test_suppress_logging_io_error_passes_exceptions_through(monkeypatch):
    monkeypatch.setattr(logging, "raiseExceptions", True)
    with pytest.raises(KeyError):
        with br._suppress_logging_io_error() as bound:
            assert bound is None and logging.raiseExceptions is False
            raise KeyError("x")
    assert logging.raiseExceptions is True


# ---- in a child interpreter ------------------------------------------------------

CHILD_HEADER = """
import faulthandler, os, signal, sys, threading, time
from testlib.runners import EchoRunner, text_output

# A child that does not exit in time is asked for every thread's stack.
faulthandler.register(signal.SIGUSR1, all_threads=True)

_say_lock = threading.Lock()

def say(word):
    # One write per line under a lock: print() writes the word and the
    # newline separately, so two threads' words could run together.
    with _say_lock:
        sys.stdout.write(word + "\\n")
        sys.stdout.flush()

class Runner(EchoRunner):
    def runner_item_predict(self, request):
        self.predict_calls += 1
        say("ENTERED")
        # The model works until the runner is told to stop.
        deadline = time.monotonic() + 30
        while not self.is_stop and time.monotonic() < deadline:
            time.sleep(0.01)
        return text_output("done")

def build(polls, cls=Runner):
    return cls("r1", "np1", "cc1", user_id="u1", pat="test-pat",
               base_url=os.environ["TEST_BASE_URL"], num_parallel_polls=polls)
"""


def assert_clean(stderr):
    """No uncaught thread error and no failed log write in a child's output."""
    assert "Exception in thread" not in stderr
    assert "Logging error" not in stderr


class Child(ChildPython):
    """A child interpreter running `code` after CHILD_HEADER against the local API."""

    expect_timeout = WAIT
    exit_timeout = EXIT_TIMEOUT

    def __init__(self, code, local_api, **env):
        super().__init__(CHILD_HEADER + textwrap.dedent(code), env=child_env(TEST_BASE_URL=local_api.base_url, **env))


@pytest.fixture
def child(local_api):
    made = []

    def spawn(code, **env):
        made.append(Child(code, local_api, **env))
        return made[-1]

    yield spawn
    for c in made:
        c.close()


def test_sigterm_during_work_in_flight(local_api, child):
    proc = child("""
        runner = build(4)
        runner.start()
        say("RETURNED %d" % runner.predict_calls)
        # The handler's stop finishes on a thread of its own; the abort job of
        # the item cancelled in flight ends on the abort executor, which the
        # stop shut down without waiting; a polling thread's waiting pool
        # ends with the read of its cancelled call, and gRPC's own thread of
        # the channel once the last call's events are in: nothing waits for
        # those.
        for t in threading.enumerate():
            if (t.name in ("runner-stop", "receive-wait") or t.name.startswith("abort-")
                    or t.name.endswith(" (_run)")):
                t.join(30)
        say("THREADS " + ",".join(sorted(t.name for t in threading.enumerate() if t.name != "control-connection")))
    """)
    item_id = new_id()
    local_api.enqueue_item(make_item(item_id, texts=["a"]))
    proc.expect("ENTERED")
    proc.proc.send_signal(signal.SIGTERM)
    proc.expect("RETURNED 1")
    proc.expect("THREADS MainThread")
    assert proc.wait() == 0
    err = proc.stderr()
    # Once, though the handler and then the exit-time stop both stop it.
    assert err.count("Stopping runner...") == 1
    assert_clean(err)
    # The item in flight finished within the grace period: its output is posted.
    assert len(outputs_for(local_api, item_id)) == 1


# ---- the stop grace period, under SIGTERM ------------------------------------

GRACE_HEADER = """
class Sleepy(EchoRunner):
    # Works `seconds` on every item, whatever the runner is told meanwhile.
    seconds = 1.0
    def runner_item_predict(self, request):
        say("ENTERED")
        time.sleep(self.seconds)
        return text_output("slept")

class Hanging(EchoRunner):
    # Never returns: a model stuck in native code, say.
    def runner_item_predict(self, request):
        say("ENTERED")
        threading.Event().wait()

class MissesTheSignal(Hanging):
    # With one polling thread the model runs on the main thread, the only
    # one that runs Python's signal handlers. This one's wait never wakes for
    # SIGTERM (the signal is blocked on its thread and goes to another one),
    # as happens when a signal comes just as a wait begins.
    def runner_item_predict(self, request):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        super().runner_item_predict(request)

class HoldsTheInterpreter(EchoRunner):
    # Stuck in native code that holds the GIL: no Python code runs again.
    def runner_item_predict(self, request):
        import ctypes
        api = ctypes.pythonapi
        api.PyThread_allocate_lock.restype = ctypes.c_void_p
        api.PyThread_acquire_lock.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lock = api.PyThread_allocate_lock()
        api.PyThread_acquire_lock(lock, 1)
        say("ENTERED")
        api.PyThread_acquire_lock(lock, 1)

runner = build(int(os.environ["TEST_POLLS"]), globals()[os.environ["TEST_MODEL"]])
runner.start()
say("RETURNED")
"""


def sigterm_and_time_exit(proc):
    """Sends SIGTERM; returns (exit status, seconds until the exit)."""
    began = time.monotonic()
    proc.proc.send_signal(signal.SIGTERM)
    code = proc.wait()
    return code, time.monotonic() - began


def sigterm_during_item(local_api, child, model, polls, **env):
    """A child runner of GRACE_HEADER with `model` takes one item; SIGTERM once
    the model has it. Returns (item id, exit status, seconds to exit, stderr)."""
    proc = child(GRACE_HEADER, TEST_POLLS=str(polls), TEST_MODEL=model, **env)
    local_api.calls(count=polls, timeout=WAIT)
    item_id = new_id()
    local_api.enqueue_item(make_item(item_id, texts=["a"]))
    proc.expect("ENTERED")
    code, took = sigterm_and_time_exit(proc)
    return item_id, code, took, proc.stderr()


@pytest.mark.parametrize("polls", [1, 4])
def test_sigterm_on_an_idle_runner_ends_at_once(local_api, child, polls):
    proc = child(GRACE_HEADER, TEST_POLLS=str(polls), TEST_MODEL="Sleepy")
    local_api.calls(count=polls, timeout=WAIT)
    code, took = sigterm_and_time_exit(proc)
    assert code == 0 and took < scaled(2.0), proc.stderr()
    err = proc.stderr()
    assert err.count("Stopping runner...") == 1
    # Nothing to wait for, nothing to report: a clean stop is no error.
    assert "Waiting up to" not in err
    assert " ERROR " not in err and " WARNING " not in err, err
    assert "Traceback" not in err and "reconnecting" not in err.lower()
    assert_clean(err)


@pytest.mark.parametrize("polls", [1, 4])
def test_sigterm_lets_the_item_in_flight_finish_and_post(local_api, child, polls):
    item_id, code, took, err = sigterm_during_item(local_api, child, "Sleepy", polls)
    assert code == 0, err
    assert took < 1.0 + scaled(4.0)  # the model's second, and room for the exit
    [posted] = outputs_for(local_api, item_id)
    assert output_texts(posted) == ["slept"]
    assert f"Waiting up to 25 s for the items in flight to finish: {item_id}" in err
    assert f"Abort item id" not in err and "giving up" not in err
    assert " ERROR " not in err, err
    assert_clean(err)


@pytest.mark.parametrize("model, polls, slack", [
    ("Hanging", 1, 2.0), ("Hanging", 4, 2.0),
    # One polling thread: the model runs on the main thread, and this one's
    # wait does not wake for the signal, so Python's handler cannot run there.
    ("MissesTheSignal", 1, 3.0)])
def test_sigterm_with_a_model_that_never_returns_ends_after_the_grace_period(local_api, child, model, polls,
                                                                             slack):
    grace = 2.0
    item_id, code, took, err = sigterm_during_item(local_api, child, model, polls,
                                                   VANTOR_STOP_GRACE_PERIOD_SEC=str(grace))
    assert code == 1, err
    assert grace <= took < grace + scaled(slack), err
    assert err.count("Stopping runner...") == 1, err
    assert f"Waiting up to 2 s for the items in flight to finish: {item_id}" in err
    warning = [line for line in err.splitlines()
               if "The stop grace period of 2 s has ended; giving up on the items in flight: " in line]
    assert len(warning) == 1 and " WARNING " in warning[0] and warning[0].endswith(item_id)
    assert outputs_for(local_api, item_id) == []
    assert_clean(err)


def test_sigterm_ends_a_model_that_holds_the_interpreter_for_good(local_api, child):
    grace = 1.0
    item_id, code, took, err = sigterm_during_item(local_api, child, "HoldsTheInterpreter", 1,
                                                   VANTOR_STOP_GRACE_PERIOD_SEC=str(grace))
    assert code == 1, err
    # The stop cannot run at all: the process ends once grace period, the
    # handler's delay and the stop's own margin have passed.
    assert grace + 10.0 <= took < grace + 10.25 + scaled(5.0), err
    assert "no stop of the runner finished within 11.2 s of SIGTERM (the model holds the interpreter);" \
           " exiting with status 1" in err
    assert outputs_for(local_api, item_id) == []


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_second_signal_during_the_wait_stops_at_once(local_api, child, signum):
    proc = child(GRACE_HEADER, TEST_POLLS="4", TEST_MODEL="Hanging", VANTOR_STOP_GRACE_PERIOD_SEC="600")
    local_api.calls(count=4, timeout=WAIT)
    item_id = new_id()
    local_api.enqueue_item(make_item(item_id, texts=["a"]))
    proc.expect("ENTERED")
    proc.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + WAIT
    while "Waiting up to 600 s" not in proc.stderr() and time.monotonic() < deadline:
        time.sleep(0.02)  # the child's log is all there is to watch
    began = time.monotonic()
    proc.proc.send_signal(signum)
    code = proc.wait()
    took = time.monotonic() - began
    err = proc.stderr()
    assert took < scaled(2.0), err
    if signum == signal.SIGTERM:
        assert code == 1, err
        assert err.count("Force stopping runner...") == 1
        assert f"Stopping without waiting; giving up on the items in flight: {item_id}" in err
    else:
        # Ctrl-C: the main thread's interrupt, which force-stops and exits.
        assert code == 130, err
        assert "KeyboardInterrupt caught by main thread. Shutting down..." in err
    assert_clean(err)


@pytest.mark.parametrize("polls, signame", [(1, "SIGTERM"), (4, "SIGTERM"), (4, "SIGINT")])
def test_signal_delivered_to_another_thread_still_reaches_start_on_the_main_thread(local_api, child, polls,
                                                                                     signame):
    # The kernel may hand a process's signal to any of its threads. The
    # main thread, waiting in start() for the polling threads, must still
    # run the handler soon after, not once its wait ends by itself (never).
    # SIGTERM has a backstop off the main thread too; Ctrl-C's
    # KeyboardInterrupt can only be raised on the main thread.
    proc = child("""
        polls = %d
        runner = build(polls)
        main = threading.main_thread().ident
        wchan = "/proc/self/task/" + str(threading.main_thread().native_id) + "/wchan"
        def in_a_wait_of_start():
            # Inside start() (no Python frame above the script's) and asleep
            # on a futex (a condition variable), not in a sleep between the
            # threads' starts nor in Python code.
            frame = sys._current_frames().get(main)
            if frame is None or frame.f_code.co_name != "<module>":
                return False
            with open(wchan) as f:
                return "futex" in f.read()
        def waiting_for_the_polling_threads():
            # Twice, 50 ms apart: a wait for the GIL would not last that long.
            return polls == 1 or (in_a_wait_of_start() and not time.sleep(0.05) and in_a_wait_of_start())
        def deliver():
            sys.stdin.readline()
            # Nothing signals where the main thread waits: look at its stack.
            deadline = time.monotonic() + 20
            while not waiting_for_the_polling_threads() and time.monotonic() < deadline:
                time.sleep(0.005)
            say("IN THE WAIT" if time.monotonic() < deadline else "NOT SEEN WAITING")
            signal.pthread_kill(threading.get_ident(), signal.%s)
        threading.Thread(target=deliver, name="deliver", daemon=True).start()
        runner.start()
        say("RETURNED")
    """ % (polls, signame))
    local_api.calls(count=polls, timeout=WAIT)
    proc.proc.stdin.write("go\n")
    proc.proc.stdin.flush()
    proc.expect("IN THE WAIT")
    err = proc.stderr
    if signame == "SIGTERM":
        proc.expect("RETURNED")
        assert proc.wait() == 0
        assert "Stopping runner..." in err()
    else:
        assert proc.wait() == 130
        assert "KeyboardInterrupt caught by main thread. Shutting down..." in err()
    assert_clean(err())


def test_exit_time_stop_ends_polling_threads(local_api, child):
    # The main thread ends while the polling threads run: the exit-time stop
    # must end them, or the interpreter would wait for them for ever.
    proc = child("""
        runner = build(4)
        threading.Thread(target=runner.start, name="host").start()
        sys.stdin.readline()
    """)
    local_api.calls(count=4, timeout=WAIT)
    proc.proc.stdin.write("go\n")
    proc.proc.stdin.flush()
    assert proc.wait() == 0
    assert "Stopping runner..." in proc.stderr()
    assert_clean(proc.stderr())


@pytest.mark.parametrize("ending", ["cancelled by the stop", "aborted by the server"])
def test_calls_ended_by_an_error_are_freed_without_the_cycle_collector(ending, local_api, child):
    # A gRPC call is its own RpcError, held by its traceback's frames. Left to
    # the cycle collector, it may be finalised while the interpreter exits,
    # after gRPC's daemon threads have ended holding the lock its finaliser
    # takes: the process then never exits. With the collector off, no call of
    # the runner may outlive start() and the control connection's end.
    polls = 1
    if ending == "aborted by the server":
        local_api.enqueue(make_plan(no_reply=True, end="reply", abort=grpc.StatusCode.UNAVAILABLE))
        polls = 2  # the aborted call, then the one after the reconnection
    proc = child("""
        import gc, grpc._channel
        gc.disable()
        runner = build(1)
        threading.Thread(target=lambda: (sys.stdin.readline(), runner.stop()), name="host-stop").start()
        runner.start()
        for t in threading.enumerate():
            if t.name == "control-connection":
                t.join(30)
        live = [o for o in gc.get_objects() if isinstance(o, grpc._channel._Rendezvous)]
        say("LIVE %d" % len(live))
    """)
    local_api.calls(count=polls, timeout=WAIT)
    local_api.control_calls(count=1, timeout=WAIT)
    proc.proc.stdin.write("go\n")
    proc.proc.stdin.flush()
    proc.expect("LIVE 0")
    assert proc.wait() == 0
    assert_clean(proc.stderr())


def test_runners_never_started_stop_silently_at_exit(local_api, child):
    proc = child("""
        runners = [build(4) for _ in range(3)]
        runners[1].stop()  # stopped by hand, still never started: said once
        say("BUILT")
    """)
    proc.expect("BUILT")
    assert proc.wait() == 0
    err = proc.stderr()
    assert err.count("Stopping runner...") == 1, err
    assert "Traceback" not in err
    assert_clean(err)


def test_a_runner_stopped_by_its_host_says_so_once(local_api, child):
    # The host's stop(), then the exit-time stop, then SIGTERM's: one line.
    proc = child("""
        runner = build(4)
        threading.Thread(target=lambda: (sys.stdin.readline(), runner.stop(), say("STOPPED")),
                         name="host-stop").start()
        runner.start()
        say("RETURNED")
        runner.stop()
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.2)
    """)
    local_api.calls(count=4, timeout=WAIT)
    proc.proc.stdin.write("go\n")
    proc.proc.stdin.flush()
    proc.expect("RETURNED")
    assert proc.wait() == 0
    err = proc.stderr()
    assert err.count("Stopping runner...") == 1, err
    assert " ERROR " not in err and " WARNING " not in err, err
    assert_clean(err)


def test_keyboard_interrupt_exits_with_130(local_api, child):
    proc = child("""
        runner = build(4)
        runner.start()
        say("RETURNED")
    """)
    local_api.calls(count=4, timeout=WAIT)
    proc.proc.send_signal(signal.SIGINT)
    assert proc.wait() == 130
    err = proc.stderr()
    assert "KeyboardInterrupt caught by main thread. Shutting down..." in err
    assert "Force stopping runner..." in err
    assert "Stopping runner..." not in err


@pytest.mark.parametrize("held, deliver", [("_active_streams_lock", "thread"),
                                           ("auto_annotation_tasks_lock", "thread"),
                                           ("_active_streams_lock", "process")])
def test_sigterm_while_main_thread_holds_a_runner_lock(held, deliver, local_api, child):
    # One poll on the main thread: the SIGTERM handler interrupts code that
    # holds a runner lock on that same thread and must not wait for it. A
    # signal sent to the process (not to the main thread) may be handled
    # later, anywhere in the loop, gRPC's locked sections included.
    send = ("signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)" if deliver == "thread"
            else "os.kill(os.getpid(), signal.SIGTERM)")
    proc = child(f"""
        class Holding(Runner):
            def _interrupted_holding_lock(self):
                with self.{held}:
                    {send}
                    for _ in range(100000):  # the handler runs here
                        pass
                    say("HANDLER RAN" if self.is_stop or "{deliver}" == "process" else "HANDLER LATE")

            def _register_stream(self, stream):
                if "{held}" == "_active_streams_lock":
                    self._interrupted_holding_lock()
                super()._register_stream(stream)

            def _task_runner_item_ids(self):
                if "{held}" == "auto_annotation_tasks_lock":
                    self._interrupted_holding_lock()
                return super()._task_runner_item_ids()

        runner = build(1, Holding)
        runner.start()
        say("RETURNED")
    """)
    proc.expect("HANDLER RAN")
    proc.expect("RETURNED")
    assert proc.wait() == 0
    assert "Stopping runner..." in proc.stderr()
    assert_clean(proc.stderr())


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the clean-up mode is Linux only")
def test_process_cleanup_terminates_children_on_sigterm(local_api, child):
    proc = child("""
        import subprocess
        kids = [subprocess.Popen(["sleep", "120"]),
                subprocess.Popen(["sh", "-c", "sleep 120 & wait"])]
        runner = build(1)
        threading.Thread(target=lambda: (time.sleep(0), say("PIDS " + " ".join(str(k.pid) for k in kids))),
                         daemon=True).start()
        runner.start()
        say("RETURNED")
    """, VANTOR_ENABLE_PROCESS_CLEANUP="true")
    local_api.calls(count=1, timeout=WAIT)
    # The children and the grandchild, as seen from here.
    tree = proc.children()
    assert len(tree) == 3
    proc.proc.send_signal(signal.SIGTERM)
    proc.expect("RETURNED")
    assert proc.wait() == 0
    gone, alive = psutil.wait_procs(tree, timeout=10)
    still = [p for p in alive if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]
    assert still == []
    err = proc.stderr()
    assert "process cleanup enabled" in err
    assert "Stopping runner..." in err


# The clean-up handler re-installs the default disposition from inside
# itself; memory it freed then would be read afterwards. glibc's allocator
# without its per-thread cache, filling freed blocks, turns such a read into
# a crash instead of luck.
FREED_MEMORY_FILLED = {"MALLOC_PERTURB_": "165", "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the clean-up mode is Linux only")
@pytest.mark.parametrize("allocator", [{}, FREED_MEMORY_FILLED], ids=["default", "freed-filled"])
def test_process_cleanup_without_a_stop_handler_still_ends_on_sigterm(local_api, child, allocator):
    # Built off the main thread, the runner installs no SIGTERM handler: the
    # clean-up handler kills the children and the signal then ends the
    # process as it would have without it.
    proc = child("""
        import subprocess
        kid = subprocess.Popen(["sleep", "120"])
        made = []
        t = threading.Thread(target=lambda: made.append(build(1)))
        t.start(); t.join()
        made[0].start()
        say("RETURNED")
    """, VANTOR_ENABLE_PROCESS_CLEANUP="true", **allocator)
    local_api.calls(count=1, timeout=WAIT)
    tree = proc.children()
    assert len(tree) == 1
    proc.proc.send_signal(signal.SIGTERM)
    assert proc.wait() == -signal.SIGTERM
    gone, alive = psutil.wait_procs(tree, timeout=10)
    assert [p for p in alive if p.is_running() and p.status() != psutil.STATUS_ZOMBIE] == []
