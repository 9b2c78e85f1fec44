"""Helpers for tests of the request cycle and its connection handling.

- `ObservingRunner`: an EchoRunner that records, at the start of every
  request cycle (when the primary thread's stream-start request asks for the
  task item ids), what the previous cycle left behind on the polling thread:
  the item-id context and the set of live calls. Its model operations can be
  told to raise.
- `FakeRpcError`: a gRPC error with a chosen code and details, as a model
  operation (or the client library) would raise it.
- `ScriptedAuthHelper`: stands in for a client's `auth_helper`; each stub
  creation runs the next step of a script (the real creation, an error, a
  wrong result, a block), and every channel it hands out is wrapped so that
  its closing can be awaited.
- `start_in_thread`: runs `runner.start()` on a thread and keeps what it raised.
"""
import threading

import grpc

from vantor_protocol import base_runner as br

from testlib.runners import JOIN_TIMEOUT, EchoRunner, text_output


class FakeRpcError(grpc.RpcError):
    def __init__(self, code, details):
        super().__init__(details)
        self._code = code
        self._details = details

    def code(self):
        return self._code

    def details(self):
        return self._details

    def __str__(self):
        return f"<FakeRpcError {self._code.name}: {self._details}>"


class ObservingRunner(EchoRunner):
    """EchoRunner that records the state between cycles.

    `task_ids_text` is what `_task_runner_item_ids()` returns. Set
    `predict_error` (an exception, or a list of them consumed in order) to make
    predict raise; `status_output_error` to make
    `get_runner_item_output_for_status` raise.
    """

    def __init__(self, *args, **kwargs):
        self.task_ids_text = ""
        self.observations = []  # (item id context, live call count, thread id)
        self.seen_item_ids = []  # get_item_id() inside the model
        self.predict_error = None
        self.status_output_error = None
        self._observed = threading.Condition()
        super().__init__(*args, **kwargs)

    def _task_runner_item_ids(self):
        with self._active_streams_lock:
            live = len(self._active_streams)
        with self._observed:
            self.observations.append((br.get_item_id(), live, threading.get_ident()))
            self._observed.notify_all()
        return self.task_ids_text

    def wait_observations(self, count, timeout=JOIN_TIMEOUT):
        with self._observed:
            if not self._observed.wait_for(lambda: len(self.observations) >= count, timeout):
                raise AssertionError(f"only {len(self.observations)} cycles began within {timeout} s")
            return list(self.observations)

    def runner_item_predict(self, request):
        self.seen_item_ids.append(br.get_item_id())
        error = self.predict_error
        if isinstance(error, list):
            error = error.pop(0) if error else None
        if error is not None:
            self.predict_calls += 1
            self.entered.set()
            raise error
        return super().runner_item_predict(request)

    def get_runner_item_output_for_status(self, status):
        if self.status_output_error is not None:
            raise self.status_output_error
        return super().get_runner_item_output_for_status(status)


class ClosingChannel:
    """A real channel whose close() is recorded (and can be awaited)."""

    def __init__(self, channel):
        self.channel = channel
        self.closed = threading.Event()

    def close(self):
        self.closed.set()
        self.channel.close()

    def __getattr__(self, name):
        return getattr(self.channel, name)


class ScriptedAuthHelper:
    """An auth_helper whose stub creations follow a script.

    Each creation pops the next step; when the script is empty, `default` is
    used. A step is "real" (a real stub and channel), an exception instance
    (raised), a callable (called; its result returned), or ("block", event)
    (waits for the event, then makes a real stub). `calls` counts creations;
    `created` lists the (stub, ClosingChannel) pairs handed out.
    """

    def __init__(self, real, script=(), default="real"):
        self._real = real
        self.metadata = real.metadata
        self.script = list(script)
        self.default = default
        self.calls = 0
        self.created = []
        self._lock = threading.Lock()
        self.attempted = threading.Condition(self._lock)

    def _make_real(self):
        stub, channel = self._real.get_stub_and_channel()
        wrapped = ClosingChannel(channel)
        with self._lock:
            self.created.append((stub, wrapped))
            self.attempted.notify_all()
        return stub, wrapped

    def get_stub_and_channel(self):
        with self._lock:
            self.calls += 1
            step = self.script.pop(0) if self.script else self.default
            self.attempted.notify_all()
        if step == "real":
            return self._make_real()
        if isinstance(step, BaseException):
            raise step
        if isinstance(step, tuple) and step[0] == "block":
            step[1].wait(JOIN_TIMEOUT)
            return self._make_real()
        return step()

    def wait_created(self, count, timeout=JOIN_TIMEOUT):
        with self._lock:
            if not self.attempted.wait_for(lambda: len(self.created) >= count, timeout):
                raise AssertionError(f"only {len(self.created)} stubs made within {timeout} s")
            return list(self.created)

    def wait_calls(self, count, timeout=JOIN_TIMEOUT):
        with self._lock:
            if not self.attempted.wait_for(lambda: self.calls >= count, timeout):
                raise AssertionError(f"only {self.calls} stub creations within {timeout} s")


class StartThread:
    """`runner.start()` on a thread; `error` is what it raised, if anything."""

    def __init__(self, runner):
        self.runner = runner
        self.error = None
        self.returned = threading.Event()
        self.thread = threading.Thread(target=self._run, name="test-start")

    def _run(self):
        try:
            self.runner.start()
        except BaseException as e:  # inspected by the test
            self.error = e
        finally:
            self.returned.set()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.runner.stop()
        self.thread.join(JOIN_TIMEOUT)
        assert not self.thread.is_alive(), "start() did not return after stop()"
        return False

    def wait_returned(self, timeout=JOIN_TIMEOUT):
        assert self.returned.wait(timeout), "start() is still running"
        self.thread.join(timeout)
        return self.error


start_in_thread = StartThread

__all__ = [
    "ClosingChannel",
    "FakeRpcError",
    "ObservingRunner",
    "ScriptedAuthHelper",
    "StartThread",
    "start_in_thread",
    "text_output",
]
