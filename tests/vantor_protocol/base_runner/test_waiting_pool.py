"""The polling thread's waiting pool, seen from the runner: the blocking reads
of a call run on its worker; a read that does not come within the cycle's
budget is given up after the grace wait, the pool is replaced and the next
cycle reads on the new one; the workers are non-daemon threads that end with
their pools."""
import logging
import re
import threading
import time

from vantor_local_api.client import make_item

from vantor_protocol import base_runner as br
from testlib.calls import HookedStub
from testlib.logwatch import LogWatch
from testlib.runners import make_runner, output_texts, running, wait_parked
from testlib.timescale import scaled

WAIT = scaled(30.0)


class FirstReadStuck:
    """A read hook: the first read of the first call blocks until `release` is set."""

    def __init__(self):
        self.release = threading.Event()
        self.reading = threading.Event()

    def __call__(self, call_number, read_number):
        if call_number == 1 and read_number == 1:
            self.reading.set()
            self.release.wait(WAIT)


def waiting_workers():
    return [t for t in threading.enumerate() if t.name == "receive-wait" and t.is_alive()]


def wait_for_new_workers(before, count, timeout=WAIT):
    """The waiting workers started since `before`, once there are `count` of them
    (or when the time is up): a polling thread's call is registered a moment
    before its first read starts the worker."""
    deadline = time.monotonic() + timeout
    while True:
        workers = [t for t in waiting_workers() if t not in before]
        if len(workers) >= count or time.monotonic() >= deadline:
            return workers
        time.sleep(0.02)  # nothing signals a worker's start


def join_all(threads, timeout=WAIT):
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return [t for t in threads if t.is_alive()]


def test_a_read_that_never_comes_is_given_up_and_the_next_cycle_reads_on_a_new_pool(
        local_api, monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "GRPC_STREAM_FUTURE_TIMEOUT", 0.2)  # the poll step, read at loop start
    monkeypatch.setattr(br, "REQUEST_STREAM_TOTAL_TIMEOUT", 1.0)  # the cycle's budget
    runner = make_runner(local_api)
    stuck = FirstReadStuck()
    runner.stub = HookedStub(runner.stub, stuck)
    before = set(waiting_workers())
    try:
        with LogWatch() as logs:
            with running(runner):
                assert stuck.reading.wait(WAIT)
                began = time.monotonic()
                warning, = logs.wait_count("Timed out getting message after", 1, timeout=WAIT)
                gave_up_after = time.monotonic() - began
                # The first worker is still in its read; the new pool has a worker of its own.
                plan = local_api.enqueue_item(make_item("after-give-up", texts=["served"]))
                call = local_api.wait_call(plan, timeout=WAIT)
                assert output_texts(call.outputs[0]) == ["served"]
                assert len(set(waiting_workers()) - before) == 2
    finally:
        stuck.release.set()
    # Budget (1 s from the cycle's start) plus the 2 s grace wait, in 0.2 s steps.
    assert 2.0 <= gave_up_after <= 10.0, gave_up_after
    assert warning.levelno == logging.WARNING
    assert re.fullmatch(r"Timed out getting message after 1\.\ds\. Stream active: (True|False)\. "
                        r"Server may be slow or unresponsive\.", warning.rendered), warning.rendered
    assert logs.matching("Receive stream timed out waiting for next message. Forcing retry.",
                         logging.ERROR)
    # Both workers end: the replaced pool's once its read returns, the new one's with the runner.
    workers = [t for t in waiting_workers() if t not in before]
    assert all(not t.daemon for t in workers)
    assert join_all(workers) == []


def test_each_polling_thread_has_one_worker_and_none_is_left_after_stop(local_api, monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    runner = make_runner(local_api, num_parallel_polls=3)
    before = set(waiting_workers())
    with running(runner, api=local_api):
        plans = [local_api.enqueue_item(make_item(f"pool-{i}", texts=["x"])) for i in range(6)]
        for plan in plans:
            local_api.wait_call(plan, timeout=WAIT)
        wait_parked(runner, local_api)  # every call is open; a thread may not have begun its read yet
        workers = wait_for_new_workers(before, 3)
        assert len(workers) == 3
    assert join_all(workers) == []
