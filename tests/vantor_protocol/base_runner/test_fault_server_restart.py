"""Fault injection: the API server killed while an item is in the model, and
a new one started on the same port after a while.

The runner must come back by itself (new stubs, short pauses), and every
item handed out by the new server gets exactly its outputs, each posted
once; the item that was in flight when the server died is never posted to
the new one.
"""
import logging
import socket
import sys
import threading
import time
import uuid

import pytest

from vantor_local_api.client import make_item
from vantor_local_api.process import LocalApiProcess

from testlib.logwatch import LogWatch
from testlib.runners import EchoRunner, output_texts, running
from testlib.timescale import scaled

WAIT = scaled(30.0)
ITEMS = 12


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(port):
    return LocalApiProcess(python=sys.executable, args=["--port", str(port)], startup_timeout=WAIT)


class GatedRunner(EchoRunner):
    """Holds the first predict call until `gate` is set."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.gate = threading.Event()
        self._first = True

    def runner_item_predict(self, request):
        if self._first:
            self._first = False
            self.entered.set()
            self.gate.wait(WAIT)
        return super().runner_item_predict(request)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("downtime", [2.0, 10.0], ids=["down-2s", "down-10s"])
def test_server_killed_mid_item_and_restarted_on_the_same_port(downtime):
    port = free_port()
    first = start_server(port)
    second = None
    runner = GatedRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat", base_url=first.api.base_url,
                         num_parallel_polls=2)
    try:
        with LogWatch() as logs, running(runner):
            # Ids are fresh per run: an aborted id stays on the process's
            # list of recently aborted items.
            run = uuid.uuid4().hex[:8]
            first.api.enqueue_item(make_item(f"inflight-{run}", texts=["lost"]))
            assert runner.entered.wait(WAIT), "the model never got the first item"
            first.process.kill()
            first.process.wait(WAIT)
            killed_at = time.monotonic()
            # The runner notices the dead server while it is down.
            logs.wait_for("Encountered a recoverable gRPC error", timeout=WAIT)
            runner.gate.set()  # the in-flight item ends while nobody listens
            time.sleep(max(0.0, downtime - (time.monotonic() - killed_at)))  # the outage itself

            second = start_server(port)
            api = second.api
            items = {}
            for n in range(ITEMS):
                if n % 3 == 2:
                    texts = [f"g{n}-a", f"g{n}-b"]  # within the batch limit: one chunk
                    item = make_item(f"after-{run}-{n}", "generate", texts=texts)
                    items[item.id] = [[t] for t in texts]
                else:
                    item = make_item(f"after-{run}-{n}", texts=[f"u{n}"])
                    items[item.id] = [[f"u{n}"]]
                api.enqueue_item(item)
            for item_id, expected in items.items():
                got = api.outputs(item_id, timeout=WAIT)
                assert [output_texts(r) for r in got] == expected, item_id
            reconnected = logs.matching("Successfully created new gRPC channel.", logging.INFO)
            assert reconnected, "the runner never made a new stub"

        # Every output the new server recorded, once each, and only for the
        # items it handed out.
        posted = [(r.runner_item_id, tuple(output_texts(r))) for c in api.calls() for r in c.outputs
                  if r.runner_item_id]
        assert len(posted) == len(set(posted)), "an output was posted twice"
        assert sorted(set(item_id for item_id, _ in posted)) == sorted(items)
        assert sum(len(v) for v in items.values()) == len(posted)
    finally:
        runner.gate.set()
        first.terminate()
        if second is not None:
            second.terminate()
