"""The output loop: its two abort paths and the check interval of streams."""
import logging
import threading
import uuid

import pytest

import vantor_protocol.base_runner as br
from testlib.runners import JOIN_TIMEOUT, EchoRunner, make_runner, output_texts, running, text_output
from testlib.logs import messages, wait_for
from testlib.logwatch import LogWatch
from vantor_local_api.client import make_item


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)
    monkeypatch.setattr(br, "_abort_callback", br._abort_callback)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, item_id):
        self.calls.append((item_id, threading.current_thread().name))


class WaitingPredict(EchoRunner):
    """predict returns only once `go` is set."""

    def __init__(self, *args, **kwargs):
        self.go = threading.Event()
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        self.entered.set()
        self.go.wait(JOIN_TIMEOUT)
        return text_output("late")


def test_a_unary_output_is_not_posted_once_the_call_has_ended(local_api, logs):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    item_id = f"u-{uuid.uuid4().hex}"
    runner = make_runner(local_api, cls=WaitingPredict)
    with running(runner):
        plan = local_api.enqueue_item(make_item(item_id, texts=["a"]), end="reply")
        assert runner.entered.wait(JOIN_TIMEOUT)
        record = local_api.wait_call(plan)
        with runner._active_streams_lock:
            calls = list(runner._active_streams)
        wait_for(lambda: all(c.done() for c in calls))
        runner.go.set()
        wait_for(lambda: recorder.calls)
    assert list(record.outputs) == []
    assert recorder.calls[0][0] == item_id and recorder.calls[0][1].startswith("abort-")
    lines = messages(logs)
    assert f"Abort item id '{item_id}'" in lines
    assert lines.index("Draining remaining output items from stream after abort") < \
        lines.index("Draining remaining request items after abort")


class CountingGenerator(EchoRunner):
    """generate: `total` outputs; before output `pause_at` it waits for
    `go`; before output `abort_at` it records the item as aborted."""

    total, pause_at, abort_at = 25, None, None

    def __init__(self, *args, **kwargs):
        self.go = threading.Event()
        self.taken = 0
        self.ended = threading.Event()
        super().__init__(*args, **kwargs)

    def runner_item_generate(self, request):
        try:
            for i in range(1, self.total + 1):
                if i == self.pause_at:
                    self.go.wait(JOIN_TIMEOUT)
                if i == self.abort_at:
                    br._trigger_abort(self, request.id)
                self.taken = i
                yield text_output(str(i))
        finally:
            self.ended.set()


def test_an_item_aborted_mid_stream_is_posted_up_to_the_next_tenth_value(local_api, logs):
    item_id = f"g-{uuid.uuid4().hex}"

    class Model(CountingGenerator):
        pause_at = 4

    runner = make_runner(local_api, cls=Model)
    with running(runner):
        plan = local_api.enqueue_item(make_item(item_id, "generate", texts=["a"]))
        local_api.wait_outputs(plan, 3)
        br._trigger_abort(runner, item_id)
        runner.go.set()
        record = local_api.wait_call(plan)
        assert runner.ended.wait(JOIN_TIMEOUT)
        # The runner goes on with its next item.
        after = local_api.wait_call(local_api.enqueue_item(make_item("next", texts=["b"])))
    assert runner.taken == 25  # the rest was taken from the model and dropped
    posted = [output_texts(r)[0] for r in record.outputs]
    assert 3 <= len(posted) <= 10 and posted == [str(i) for i in range(1, len(posted) + 1)]
    lines = messages(logs)
    assert f"Item {item_id} found in recently aborted IDs, cancelling result stream" in lines
    assert lines.index("Draining remaining output items from stream after abort detection") < \
        lines.index("Draining remaining request items after abort detection")
    assert len(after.outputs) == 1


def test_streams_are_checked_only_at_every_tenth_value(local_api, logs):
    item_id = f"g-{uuid.uuid4().hex}"

    class Model(CountingGenerator):
        abort_at = 21  # recorded once the 20th output was posted and checked

    runner = make_runner(local_api, cls=Model)
    with running(runner):
        record = local_api.wait_call(local_api.enqueue_item(make_item(item_id, "generate", texts=["a"])))
    assert [output_texts(r)[0] for r in record.outputs] == [str(i) for i in range(1, 26)]
    assert record.request_side_closed
    assert not any("found in recently aborted IDs" in m for m in messages(logs))



class Silent(EchoRunner):
    """A model whose generate and stream yield nothing."""

    def runner_item_generate(self, request):
        return iter(())

    def runner_item_stream(self, request_iterator):
        return iter(())


@pytest.mark.parametrize("method, operation", [("generate", "runner_item_generate"),
                                               ("stream", "runner_item_stream")])
def test_a_model_that_yields_nothing_completes_its_item_with_a_warning(local_api, method, operation):
    runner = make_runner(local_api, Silent)
    item_id = f"empty-{uuid.uuid4().hex[:8]}"
    local_api.enqueue_item(make_item(item_id, method=method, texts=["x"]))
    with LogWatch() as logs, running(runner):
        call = local_api.wait_item(item_id, timeout=JOIN_TIMEOUT)
        warning = logs.wait_for(f"{operation} yielded no outputs for item {item_id}")
    assert list(call.outputs) == [] and call.request_side_closed
    assert warning.levelno == logging.WARNING
    assert warning.rendered == f"{operation} yielded no outputs for item {item_id}: the item completes without outputs."
