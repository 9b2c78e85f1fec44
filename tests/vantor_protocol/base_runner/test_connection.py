"""Connection management: stub creation and replacement, the set of live
calls, the server going away and coming back, and replaced channels being
closed."""
import logging
import os
import threading
import time

import grpc
import pytest

from vantor_local_api.client import make_item, make_plan

from vantor_protocol import base_runner as br
from testlib.cycle_support import ObservingRunner, ScriptedAuthHelper
from testlib.logwatch import LogWatch
from testlib.runners import make_runner, output_texts, running
from testlib.timescale import scaled

WAIT = scaled(20.0)
CREATED = "Successfully created new gRPC channel."


@pytest.fixture(autouse=True)
def fast_runner(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.05)


@pytest.fixture
def runner(local_api):
    return make_runner(local_api, ObservingRunner)


def test_a_creation_installs_the_pair_and_resets_the_counters(runner):
    helper = runner.auth_helper = ScriptedAuthHelper(runner.auth_helper)
    runner._conn_error_count = 7
    runner._last_successful_conn_time = 0.0
    present = runner.stub
    before = time.time()
    with LogWatch() as logs:
        runner._update_stub()  # no argument: creates even though a stub is present
    stub, channel = helper.created[0]
    assert runner.stub is stub is not present and runner.channel is channel
    assert runner._conn_error_count == 0
    assert before <= runner._last_successful_conn_time <= time.time()
    assert logs.messages(logging.INFO) == [CREATED]


@pytest.mark.parametrize("result", ["three", "one", "raises"])
def test_a_failed_creation_changes_nothing(runner, result):
    steps = {"three": lambda: (object(), object(), object()), "one": lambda: (object(),),
             "raises": OSError("no route")}
    runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[steps[result]])
    runner._conn_error_count = 5
    stub, channel, when = runner.stub, runner.channel, runner._last_successful_conn_time
    with LogWatch() as logs:
        runner._update_stub()
    assert (runner.stub, runner.channel) == (stub, channel)
    assert (runner._conn_error_count, runner._last_successful_conn_time) == (5, when)
    error, = logs.matching("Failed to create new gRPC channel", logging.ERROR)
    assert error.rendered == "Failed to create new gRPC channel" and error.exc_info
    assert not runner.is_stop


@pytest.mark.parametrize("how", ["blocks", "raises_timeout"])
def test_a_creation_that_times_out_is_abandoned(runner, monkeypatch, how):
    monkeypatch.setattr(br, "GRPC_STREAM_READ_MESSAGE_TIMEOUT", 1)
    release = threading.Event()
    step = ("block", release) if how == "blocks" else TimeoutError("handshake timed out")
    helper = runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[step])
    stub, channel = runner.stub, runner.channel
    with LogWatch() as logs:
        began = time.monotonic()
        runner._update_stub()
        waited = time.monotonic() - began
        release.set()
        if how == "blocks":
            # The late result arrives and is discarded (its channel closed).
            late_stub, late_channel = helper.wait_created(1)[0]
            assert late_channel.closed.wait(WAIT)
    assert waited < WAIT
    assert (runner.stub, runner.channel) == (stub, channel)
    assert logs.messages(logging.WARNING) == ["Timed out creating new gRPC channel after 1 seconds."]
    assert logs.count(CREATED) == 0


@pytest.mark.parametrize("where", ["creation", "executor"])
def test_interpreter_shutdown_sets_the_stop_flag(runner, monkeypatch, where):
    text = "cannot schedule new futures after interpreter shutdown"
    if where == "creation":
        runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[RuntimeError(text)])
    else:
        class RefusingExecutor:
            def __init__(self, max_workers=None):
                pass

            def submit(self, fn, *args):
                raise RuntimeError(text)

            def shutdown(self, wait=True, cancel_futures=False):
                pass

        monkeypatch.setattr(br, "ThreadPoolExecutor", RefusingExecutor)
    stub = runner.stub
    with LogWatch() as logs:
        runner._update_stub()
    assert runner.is_stop is True and runner.stub is stub
    error, = logs.matching("Failed to create new gRPC channel", logging.ERROR)
    assert error.rendered == "Failed to create new gRPC channel due to interpreter shutdown"


def test_an_interrupt_passes_through_and_releases_the_lock(runner):
    runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        runner._update_stub()
    assert runner._stub_update_lock.acquire(blocking=False)
    runner._stub_update_lock.release()


def test_a_stale_stub_is_replaced_once(runner):
    release = threading.Event()
    helper = runner.auth_helper = ScriptedAuthHelper(runner.auth_helper, script=[("block", release)])
    stale = runner.stub
    with LogWatch() as logs:
        callers = [threading.Thread(target=runner._update_stub, args=(stale,)) for _ in range(3)]
        for t in callers:
            t.start()
        helper.wait_calls(1)
        release.set()
        for t in callers:
            t.join(WAIT)
        assert not any(t.is_alive() for t in callers)
        # A caller whose stub was replaced meanwhile returns at once.
        runner._update_stub(stale)
    assert helper.calls == 1 and logs.count(CREATED) == 1
    assert runner.stub is helper.created[0][0]


def test_live_call_registration(runner):
    call, other = object(), object()
    runner._unregister_stream(other)  # never registered: ignored
    runner._register_stream(call)
    runner._register_stream(call)
    assert runner._active_streams == {call}
    runner._unregister_stream(call)
    assert call not in runner._active_streams and len(runner._active_streams) == 0


def test_server_going_away_and_coming_back(local_api):
    runner = make_runner(local_api, ObservingRunner)
    local_api.enqueue_item(make_item("before-1", texts=["a"]))
    with LogWatch() as logs, running(runner):
        local_api.outputs("before-1", timeout=WAIT)
        local_api.stop_listener()
        logs.wait_count("Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE", 3)
        local_api.start_listener()
        local_api.enqueue_item(make_item("after-1", texts=["b"]))
        assert output_texts(local_api.outputs("after-1", timeout=WAIT)[0]) == ["b"]
    assert logs.count("Failed to process with runner") == 0


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_replaced_channels_are_closed(local_api):
    runner = make_runner(local_api, ObservingRunner)
    helper = runner.auth_helper = ScriptedAuthHelper(runner.auth_helper)
    rounds = 30

    def reconnect(count, probe):
        plans = local_api.enqueue(
            *[make_plan(no_reply=True, end="reply", abort=grpc.StatusCode.UNAVAILABLE) for _ in range(count)])
        local_api.wait_calls_of(plans, timeout=WAIT)
        local_api.enqueue_item(make_item(probe, texts=["p"]))
        local_api.outputs(probe, timeout=WAIT)  # served on the newest stub

    with running(runner):
        reconnect(5, "warm-up")  # every lazy pool and thread exists by now
        fds, threads = _open_fds(), threading.active_count()
        reconnect(rounds, "probe")
        created = helper.wait_created(5 + rounds)
        # Every replaced channel is closed once its calls have ended; only
        # the current one stays open.
        current = runner.channel
        for stub, channel in created:
            if channel is not current:
                assert channel.closed.wait(WAIT)
        assert not current.closed.is_set()
        grown_fds, grown_threads = _open_fds() - fds, threading.active_count() - threads
    assert grown_fds < 10, grown_fds
    assert grown_threads < 5, grown_threads


def test_runner_without_a_stub_keeps_asking_and_recovers(local_api, monkeypatch):
    from vantor.client.auth import ClientAuthHelper

    real = ClientAuthHelper.get_stub_and_channel
    allowed = threading.Event()
    attempts = []

    def gated(self):
        attempts.append(time.monotonic())
        if not allowed.is_set():
            raise ConnectionError("API not reachable")
        return real(self)

    monkeypatch.setattr(ClientAuthHelper, "get_stub_and_channel", gated)
    local_api.stop_listener()
    with LogWatch() as logs:
        runner = make_runner(local_api, ObservingRunner)
        assert runner.stub is None
        local_api.enqueue_item(make_item("late-1", texts=["c"]))
        with running(runner):
            # Each cycle without a stub asks for one first, then pauses 1 s.
            logs.wait_count("Loop iteration: 1 for thread ", 2)
            allowed.set()
            local_api.start_listener()
            assert output_texts(local_api.outputs("late-1", timeout=WAIT)[0]) == ["c"]
    began, completed = logs.matching("Loop iteration: 0 for thread ")
    failures = logs.matching("Failed to create new gRPC channel", logging.ERROR)
    assert len(failures) >= 3  # the constructor's, then one per cycle
    # The first cycle asked for a stub before its pause, not after it.
    assert began.created <= failures[1].created <= completed.created
    assert completed.created - failures[1].created >= 0.95
    assert "completed in 1." in completed.rendered
    # Without a stub no call was opened, so no call failed.
    first_stub = logs.wait_for(CREATED)
    assert not [r for r in logs.matching("Encountered a recoverable") if r.created < first_stub.created]


def test_an_unreachable_api_is_said_once_then_its_return(local_api):
    runner = make_runner(local_api, ObservingRunner)
    local_api.stop_listener()  # every call fails at once with UNAVAILABLE
    with LogWatch() as logs, running(runner):
        logs.wait_count("Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE", 3)
        unreachable = logs.matching("Cannot reach the API at ")
        local_api.start_listener()
        local_api.enqueue_item(make_item("back-1", texts=["b"]))
        assert output_texts(local_api.outputs("back-1", timeout=WAIT)[0]) == ["b"]
        back = logs.wait_for("The API at ")
    # One line of its own for the whole run of failures, naming the address.
    assert len(unreachable) == 1 and unreachable[0].levelno == logging.WARNING
    assert unreachable[0].rendered.startswith(f"Cannot reach the API at {runner.base} (")
    assert unreachable[0].rendered.endswith("). Retrying until it answers.")
    assert not unreachable[0].exc_info
    assert back.rendered == f"The API at {runner.base} answers again." and back.levelno == logging.INFO
    assert logs.count("Cannot reach the API at ") == 1
